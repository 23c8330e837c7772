#pragma once
// The test server's own HTTP/1.1 pieces: a bounded request-head reader, the
// byte form of an answer, and form and percent coding. Every answer closes
// its connection.

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace remote::test_server {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
    std::string method;
    std::string target;  // as sent
    std::string path;    // target up to "?"
    std::string query;   // after "?", raw
    HeaderList headers;  // names in lower case, in order
    std::string body;

    // The first header of that (lower-case) name, or empty.
    std::string header(std::string_view name) const;
};

struct HttpResponse {
    int status = 200;
    HeaderList headers;  // without Content-Length and Connection
    std::string body;
};

inline constexpr std::size_t kMaxRequestHead = 65536;
inline constexpr std::size_t kMaxRequestBody = 4 * 1024 * 1024;

enum class HeadState { incomplete, complete, malformed };

// Reads a request head from the start of `bytes`. On complete, `head_size` is
// the size up to and including the blank line and `body_size` the announced
// Content-Length (0 when absent). Transfer-Encoding is refused as malformed.
HeadState read_request_head(std::string_view bytes, HttpRequest& request, std::size_t& head_size,
                            std::size_t& body_size);

std::string reason_phrase(int status);
// Status line and headers, then Content-Length and "Connection: close".
std::string response_head(const HttpResponse& response, std::size_t content_length);

// Percent-encodes every byte outside A-Z a-z 0-9 "-" "." "_" "~".
std::string percent_encode(std::string_view text);
// "%XX" decoded; "+" becomes a blank when `plus_is_blank`. Malformed escapes stay as they are.
std::string percent_decode(std::string_view text, bool plus_is_blank);
// application/x-www-form-urlencoded pairs, in order.
std::vector<std::pair<std::string, std::string>> parse_form(std::string_view text);

}  // namespace remote::test_server
