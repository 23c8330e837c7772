#pragma once

#include <string>
#include <vector>

namespace remote::test_server {

// "browse URL [--ca FILE] [--page FILE] [--exit N] [--linger S]": the browser
// stand-in of sign-in tests, started the way the app starts xdg-open.
// GETs the authorization address without following redirects; then, like
// xdg-open handing the address to a browser, it leaves the visit of the
// "Location" (the app's loopback) to a detached process of its own, which
// writes that answer's status code, a line feed and its body to --page, and
// exits 0 (3 when the first answer is no redirect or fails). --exit N
// (N not 0) exits N without visiting the loopback: a launcher that failed.
// --linger S stays S seconds before exiting, as an xdg-open that started the
// browser itself does. --ca trusts that CA (PEM) in addition.
// "browse --visit URL [--ca FILE] [--page FILE]" is the detached visit.
int browse(const std::vector<std::string>& args);

}  // namespace remote::test_server
