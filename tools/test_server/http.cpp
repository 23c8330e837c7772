#include "tools/test_server/http.hpp"

#include <cctype>
#include <charconv>

#include "remote/common/text.hpp"

namespace remote::test_server {

namespace {

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return out;
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

}  // namespace

std::string HttpRequest::header(std::string_view name) const {
    for (const auto& [key, value] : headers)
        if (key == name) return value;
    return {};
}

HeadState read_request_head(std::string_view bytes, HttpRequest& request, std::size_t& head_size,
                            std::size_t& body_size) {
    const std::size_t end = bytes.find("\r\n\r\n");
    if (end == std::string_view::npos) return HeadState::incomplete;
    head_size = end + 4;
    body_size = 0;
    std::string_view head = bytes.substr(0, end);
    const std::size_t line_end = head.find("\r\n");
    const std::string_view request_line = head.substr(0, line_end);
    const std::size_t first = request_line.find(' ');
    const std::size_t last = request_line.rfind(' ');
    if (first == std::string_view::npos || first == last) return HeadState::malformed;
    request = HttpRequest{};
    request.method = request_line.substr(0, first);
    request.target = request_line.substr(first + 1, last - first - 1);
    if (request_line.substr(last + 1).substr(0, 5) != "HTTP/" || request.target.empty()) return HeadState::malformed;
    const std::size_t mark = request.target.find('?');
    request.path = request.target.substr(0, mark);
    if (mark != std::string::npos) request.query = request.target.substr(mark + 1);

    std::string_view rest = line_end == std::string_view::npos ? std::string_view() : head.substr(line_end + 2);
    while (!rest.empty()) {
        const std::size_t next = rest.find("\r\n");
        const std::string_view line = rest.substr(0, next);
        rest = next == std::string_view::npos ? std::string_view() : rest.substr(next + 2);
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0) return HeadState::malformed;
        request.headers.emplace_back(lower(line.substr(0, colon)), std::string(trim(line.substr(colon + 1))));
    }
    if (!request.header("transfer-encoding").empty()) return HeadState::malformed;
    const std::string length = request.header("content-length");
    if (!length.empty()) {
        const auto [ptr, ec] = std::from_chars(length.data(), length.data() + length.size(), body_size);
        if (ec != std::errc() || ptr != length.data() + length.size()) return HeadState::malformed;
    }
    return HeadState::complete;
}

std::string reason_phrase(int status) {
    switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 307: return "Temporary Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 413: return "Payload Too Large";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Status";
    }
}

std::string response_head(const HttpResponse& response, std::size_t content_length) {
    std::string out = "HTTP/1.1 " + std::to_string(response.status) + " " + reason_phrase(response.status) + "\r\n";
    for (const auto& [name, value] : response.headers) out += name + ": " + value + "\r\n";
    out += "Content-Length: " + std::to_string(content_length) + "\r\nConnection: close\r\n\r\n";
    return out;
}

std::string percent_encode(std::string_view text) { return remote::percent_encode(text); }

std::string percent_decode(std::string_view text, bool plus_is_blank) {
    return remote::percent_decode(text, plus_is_blank);
}

std::vector<std::pair<std::string, std::string>> parse_form(std::string_view text) { return remote::form_decode(text); }

}  // namespace remote::test_server
