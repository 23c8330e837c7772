// fuzz-links: lib_admin_input_helper
// The owner's /proc files as the helper reads them: the environment (NUL-ended
// entries, the first 256 KiB, values of at most 4096 bytes) and the status
// (Uid, Gid and Groups lines). The first input byte picks the parser.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "admin_input/input_helper.hpp"

namespace {

void check_value(const std::optional<std::string>& value) {
    if (!value) return;
    if (value->size() > remote::input::helper::kEnvironValueBound) __builtin_trap();
    if (value->find('\0') != std::string::npos) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace remote::input::helper;
    if (size < 1) return 0;
    const std::span<const std::uint8_t> rest(data + 1, size - 1);
    if (data[0] & 1) {
        const OwnerEnvironment env = parse_owner_environment(rest);
        for (const auto* v : {&env.display, &env.xauthority, &env.home, &env.xdg_runtime_dir}) check_value(*v);
    } else {
        const std::string_view text(reinterpret_cast<const char*>(rest.data()), rest.size());
        const auto ids = parse_owner_status(text);
        if (ids && ids->groups.size() > rest.size()) __builtin_trap();
        pid_t id = 0;
        const std::string id_text(text.substr(0, text.find('\0')));
        if (parse_process_id(id_text.c_str(), id) == 0 && id <= 0) __builtin_trap();
    }
    return 0;
}
