#pragma once
// The page the browser shows after the sign-in redirect: one HTML document
// in Korean whose one style and one script element carry the answer's CSP
// nonce.

#include <string>
#include <string_view>

namespace app {

std::string loginResultPage(std::string_view message, std::string_view styleNonce, bool success);

// HTML escaping of a text: & < > " '.
std::string escapeHtml(std::string_view text);

}  // namespace app
