// zerav-test-server: the product server and sign-in issuer for tests, on
// 127.0.0.1 only. Never installed or shipped.
//
//   zerav-test-server [--port N] [--control] [--tls CERT KEY] [--relay HOST:PORT:USER:PASSWORD]...
//                     [--release VERSION BUILD PACKAGE-FILE] [--signed-release METADATA-FILE PACKAGE-FILE]
//       prints one JSON line {"server", "issuer", "releaseKey"} and serves until killed;
//       "releaseKey" is the key of the release it signs (--release) and is left out with
//       --signed-release, whose key is the one scripts/sign-release names.
//   zerav-test-server browse URL [--ca FILE] [--page FILE] [--exit N] [--linger S]
//       the browser stand-in of sign-in tests (see browse.cpp).

#include <QCoreApplication>

#include <charconv>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "tools/test_server/browse.hpp"
#include "tools/test_server/test_server.hpp"

namespace {

bool parse_int(const std::string& text, long long& out) {
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && ptr == text.data() + text.size();
}

int usage() {
    std::cerr << "usage: zerav-test-server [--port N] [--control] [--tls CERT KEY] [--relay HOST:PORT:USER:PASSWORD]\n"
                 "                         [--release VERSION BUILD PACKAGE-FILE]\n"
                 "                         [--signed-release METADATA-FILE PACKAGE-FILE]\n"
                 "       zerav-test-server browse URL [--ca FILE] [--page FILE] [--exit N] [--linger S]\n";
    return 2;
}

bool parse_relay(const std::string& text, remote::test_server::Relay& relay) {
    std::vector<std::string> parts;
    std::size_t at = 0;
    for (int i = 0; i < 3; ++i) {
        const std::size_t colon = text.find(':', at);
        if (colon == std::string::npos) return false;
        parts.push_back(text.substr(at, colon - at));
        at = colon + 1;
    }
    parts.push_back(text.substr(at));
    long long port = 0;
    if (!parse_int(parts[1], port) || port < 1 || port > 65535) return false;
    relay = {parts[0], static_cast<int>(port), parts[2], parts[3]};
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    QCoreApplication app(argc, argv);
    if (!args.empty() && args[0] == "browse") return remote::test_server::browse(args);

    remote::test_server::ServerOptions options;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const auto more = [&](std::size_t count) { return i + count < args.size(); };
        long long value = 0;
        if (args[i] == "--port" && more(1) && parse_int(args[i + 1], value) && value >= 0 && value <= 65535) {
            options.port = static_cast<int>(value);
            ++i;
        } else if (args[i] == "--control") {
            options.control = true;
        } else if (args[i] == "--tls" && more(2)) {
            options.tls_certificate = args[i + 1];
            options.tls_key = args[i + 2];
            i += 2;
        } else if (args[i] == "--relay" && more(1)) {
            remote::test_server::Relay relay;
            if (!parse_relay(args[i + 1], relay)) return usage();
            options.relays.push_back(relay);
            ++i;
        } else if (args[i] == "--release" && more(3) && parse_int(args[i + 2], value)) {
            options.release_version = args[i + 1];
            options.release_build = value;
            options.package_file = args[i + 3];
            i += 3;
        } else if (args[i] == "--signed-release" && more(2)) {
            // Metadata made by scripts/sign-release, served as it is.
            options.signed_metadata_file = args[i + 1];
            options.package_file = args[i + 2];
            i += 2;
        } else {
            return usage();
        }
    }
    remote::test_server::TestServer server(options);
    std::string error;
    if (!server.start(error)) {
        std::cerr << "zerav-test-server: " << error << "\n";
        return 1;
    }
    std::cout << server.start_line().dump() << std::endl;
    return QCoreApplication::exec();
}
