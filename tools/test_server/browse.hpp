#pragma once

#include <string>
#include <vector>

namespace remote::test_server {

// "browse URL [--ca FILE] [--page FILE] [--exit N] [--linger S]": the browser
// stand-in of sign-in tests. GETs the authorization address without following
// redirects, then GETs the "Location" it answers (the app's loopback) and
// writes that answer's status line and body to --page. Exits 0 (3 when the
// first answer is no redirect or a request fails); --exit N exits N instead;
// --linger S stays S seconds before exiting. --ca adds a trusted CA (PEM).
int browse(const std::vector<std::string>& args);

}  // namespace remote::test_server
