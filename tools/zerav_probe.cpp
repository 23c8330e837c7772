// zerav-probe: developer probes of the native code.
//
//   zerav-probe identity --profile DIR
//       creates or loads the device identity in DIR and prints one JSON
//       object: {"publicKey": 128 lower-case hex digits (X||Y),
//       "deviceCode": ..., "numericCode": ...}.
//
//   zerav-probe thumbnail IN OUT
//       writes the 160×100 device-image bitmap (48054 bytes) of the picture
//       IN to OUT.

#include <cstdio>
#include <exception>
#include <string>
#include <string_view>

#include "remote/common/text.hpp"
#include "remote/identity/device_code.hpp"
#include "remote/identity/device_identity.hpp"
#include "remote/identity/device_image.hpp"

namespace {

int usage() {
    std::fprintf(stderr, "usage: zerav-probe identity --profile DIR\n"
                         "       zerav-probe thumbnail IN OUT\n");
    return 2;
}

int identity(int argc, char** argv) {
    std::string profile;
    for (int i = 2; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--profile" && i + 1 < argc) {
            profile = argv[++i];
        } else {
            return usage();
        }
    }
    if (profile.empty()) return usage();
    const remote::identity::DeviceIdentity device(profile);
    const std::string code = device.device_code();
    const std::string out = "{\"publicKey\":" + remote::json_quote(remote::lan::hex_lower(device.public_key())) +
                            ",\"deviceCode\":" + remote::json_quote(code) +
                            ",\"numericCode\":" + remote::json_quote(remote::identity::numeric_code(code)) + "}\n";
    std::fwrite(out.data(), 1, out.size(), stdout);
    return 0;
}

int thumbnail(int argc, char** argv) {
    if (argc != 4) return usage();
    const auto bitmap = remote::identity::decode_thumbnail(argv[2]);
    remote::identity::save_thumbnail_file(argv[3], bitmap);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    const std::string_view command = argv[1];
    try {
        if (command == "identity") return identity(argc, argv);
        if (command == "thumbnail") return thumbnail(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "zerav-probe: %s\n", e.what());
        return 1;
    }
    return usage();
}
