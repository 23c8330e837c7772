#include "admin_input/input_helper.hpp"

#include <fcntl.h>
#include <grp.h>
#include <openssl/crypto.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <xcb/xinput.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <string>

#include "remote/common/errors.hpp"
#include "remote/input/ipc.hpp"

namespace remote::input::helper {

namespace {

template <typename T>
struct FreeDeleter {
    void operator()(T* p) const { std::free(p); }
};
template <typename T>
using Reply = std::unique_ptr<T, FreeDeleter<T>>;

// The numbers of a "Name:\t1\t2 ..." line of /proc/<pid>/status.
std::optional<std::vector<unsigned long>> status_numbers(std::string_view text, std::string_view name) {
    std::size_t at = 0;
    for (;;) {
        if (text.compare(at, name.size(), name) == 0 && at + name.size() < text.size() && text[at + name.size()] == ':') break;
        at = text.find('\n', at);
        if (at == std::string_view::npos) return std::nullopt;
        ++at;
    }
    const std::size_t end = std::min(text.find('\n', at), text.size());
    std::vector<unsigned long> out;
    std::size_t i = at + name.size() + 1;
    while (i < end) {
        while (i < end && (text[i] == ' ' || text[i] == '\t')) ++i;
        if (i >= end) break;
        unsigned long value = 0;
        std::size_t digits = 0;
        while (i < end && text[i] >= '0' && text[i] <= '9') {
            if (value > (ULONG_MAX - 9) / 10) return std::nullopt;
            value = value * 10 + unsigned(text[i] - '0');
            ++i;
            ++digits;
        }
        if (digits == 0) return std::nullopt;
        out.push_back(value);
    }
    return out;
}

}  // namespace

bool valid_socket_name(std::string_view name) noexcept {
    return name.starts_with(kHelperSocketPrefix) && name.size() <= kMaxSocketName &&
           name.find('/') == std::string_view::npos;
}

std::uint32_t parse_process_id(const char* text, pid_t& id) noexcept {
    id = 0;
    const char* p = text;
    while (*p != '\0' && std::isspace(static_cast<unsigned char>(*p))) ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') {
        negative = *p == '-';
        ++p;
    }
    if (*p < '0' || *p > '9') return status::kInvalidData;
    std::uint64_t value = 0;
    while (*p >= '0' && *p <= '9') {
        value = value * 10 + std::uint64_t(*p - '0');
        if (value > std::uint64_t(INT32_MAX)) return status::kInvalidData;
        ++p;
    }
    if (*p != '\0' || value == 0 || negative) return status::kInvalidParameter;
    id = pid_t(value);
    return status::kSuccess;
}

std::uint32_t parse_arguments(int argc, const char* const* argv, Arguments& out) noexcept {
    if (argc != 3 && argc != 4) return status::kInvalidParameter;
    if (!valid_socket_name(argv[1])) return status::kInvalidParameter;
    try {
        out.name = argv[1];
    } catch (const std::exception&) {
        return status::kNotEnoughMemory;
    }
    if (const std::uint32_t r = parse_process_id(argv[2], out.owner); r != 0) return r;
    out.watch = 0;
    if (argc == 4) {
        if (const std::uint32_t r = parse_process_id(argv[3], out.watch); r != 0) return r;
    }
    return status::kSuccess;
}

std::optional<OwnerIds> parse_owner_status(std::string_view text) {
    const auto uid = status_numbers(text, "Uid");
    const auto gid = status_numbers(text, "Gid");
    const auto groups = status_numbers(text, "Groups");
    if (!uid || uid->size() < 2 || !gid || gid->empty() || !groups) return std::nullopt;
    OwnerIds ids;
    ids.uid = uid_t((*uid)[0]);
    ids.euid = uid_t((*uid)[1]);
    ids.gid = gid_t((*gid)[0]);
    for (unsigned long g : *groups) ids.groups.push_back(gid_t(g));
    if ((*uid)[0] != ids.uid || (*uid)[1] != ids.euid || (*gid)[0] != ids.gid) return std::nullopt;
    return ids;
}

OwnerEnvironment parse_owner_environment(std::span<const std::uint8_t> bytes) {
    if (bytes.size() > kEnvironBound) bytes = bytes.first(kEnvironBound);
    OwnerEnvironment env;
    const std::string_view all(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    std::size_t at = 0;
    while (at < all.size()) {
        const std::size_t end = all.find('\0', at);
        if (end == std::string_view::npos) break;  // cut off by the bound
        const std::string_view entry = all.substr(at, end - at);
        at = end + 1;
        const std::size_t eq = entry.find('=');
        if (eq == std::string_view::npos) continue;
        const std::string_view name = entry.substr(0, eq);
        const std::string_view value = entry.substr(eq + 1);
        if (value.size() > kEnvironValueBound) continue;
        std::optional<std::string>* slot = name == "DISPLAY"           ? &env.display
                                           : name == "XAUTHORITY"      ? &env.xauthority
                                           : name == "HOME"            ? &env.home
                                           : name == "XDG_RUNTIME_DIR" ? &env.xdg_runtime_dir
                                                                       : nullptr;
        if (slot != nullptr && !slot->has_value()) *slot = std::string(value);
    }
    return env;
}

std::optional<std::string> read_proc_file(pid_t pid, const char* name, std::size_t bound) {
    const std::string path = "/proc/" + std::to_string(pid) + "/" + name;
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return std::nullopt;
    std::string out;
    std::array<char, 8192> buffer;
    while (out.size() < bound) {
        const ssize_t n = ::read(fd.get(), buffer.data(), std::min(buffer.size(), bound - out.size()));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        out.append(buffer.data(), std::size_t(n));
    }
    return out;
}

std::uint32_t drop_privileges(const OwnerIds& ids) noexcept {
    if (::setgroups(ids.groups.size(), ids.groups.data()) != 0) return win32_status_from_errno(errno);
    if (::setresgid(ids.gid, ids.gid, ids.gid) != 0) return win32_status_from_errno(errno);
    if (::setresuid(ids.uid, ids.uid, ids.uid) != 0) return win32_status_from_errno(errno);
    uid_t r = 0, e = 0, s = 0;
    gid_t gr = 0, ge = 0, gs = 0;
    if (::getresuid(&r, &e, &s) != 0 || r != ids.uid || e != ids.uid || s != ids.uid) return status::kAccessDenied;
    if (::getresgid(&gr, &ge, &gs) != 0 || gr != ids.gid || ge != ids.gid || gs != ids.gid) return status::kAccessDenied;
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return win32_status_from_errno(errno);
    return status::kSuccess;
}

bool display_reads_kernel_devices(xcb_connection_t* conn) {
    static constexpr char kDeviceNode[] = "Device Node";
    Reply<xcb_intern_atom_reply_t> atom(
        xcb_intern_atom_reply(conn, xcb_intern_atom(conn, 1, sizeof kDeviceNode - 1, kDeviceNode), nullptr));
    if (!atom || atom->atom == XCB_ATOM_NONE) return false;  // no driver ever named it
    const xcb_query_extension_reply_t* ext = xcb_get_extension_data(conn, &xcb_input_id);
    if (!ext || !ext->present) return false;
    Reply<xcb_input_xi_query_version_reply_t> version(
        xcb_input_xi_query_version_reply(conn, xcb_input_xi_query_version(conn, 2, 2), nullptr));
    if (!version || version->major_version < 2) return false;
    Reply<xcb_input_xi_query_device_reply_t> devices(
        xcb_input_xi_query_device_reply(conn, xcb_input_xi_query_device(conn, XCB_INPUT_DEVICE_ALL), nullptr));
    if (!devices) return false;
    for (auto it = xcb_input_xi_query_device_infos_iterator(devices.get()); it.rem; xcb_input_xi_device_info_next(&it)) {
        Reply<xcb_input_xi_list_properties_reply_t> properties(xcb_input_xi_list_properties_reply(
            conn, xcb_input_xi_list_properties(conn, it.data->deviceid), nullptr));
        if (!properties) continue;
        const xcb_atom_t* atoms = xcb_input_xi_list_properties_properties(properties.get());
        const int count = xcb_input_xi_list_properties_properties_length(properties.get());
        for (int i = 0; i < count; ++i) {
            if (atoms[i] == atom->atom) return true;
        }
    }
    return false;
}

InputHelperReply handle_request(HostInput& input, std::span<const std::uint8_t> message) {
    InputHelperReply reply;
    std::optional<InputHelperRequest> request = decode_helper_request(message);
    if (!request || !validate_helper_request(*request)) {
        reply.status = status::kInvalidData;
        if (request) OPENSSL_cleanse(request->text.data(), request->text.size());
        return reply;
    }
    try {
        const auto kind = HelperRequestKind(request->kind);
        if (kind == HelperRequestKind::release) {
            input.revoke_control();
        } else {
            input.grant_control();
            if (kind == HelperRequestKind::text) {
                input.commit_text(std::string_view(request->text.data(), request->text_length));
            } else {
                input.apply(request->event, kind == HelperRequestKind::event_virtual_desktop);
            }
        }
        reply.stats = input.stats();
    } catch (const std::exception&) {
        std::uint32_t last = 0;
        try {
            last = input.stats().last_error;
        } catch (const std::exception&) {
        }
        reply.status = last != 0 ? last : status::kInvalidState;
        reply.stats = HostInputStats{};
    }
    OPENSSL_cleanse(request->text.data(), request->text.size());
    return reply;
}

std::uint32_t serve(int socket, HostInput& input, std::span<const int> end_fds, const LoopOptions& options) {
    std::array<std::uint8_t, sizeof(InputHelperRequest) + 1> buffer{};
    std::vector<pollfd> fds;
    std::uint32_t result = status::kSuccess;
    for (;;) {
        fds.assign(1, pollfd{socket, POLLIN, 0});
        for (int fd : end_fds) fds.push_back(pollfd{fd, POLLIN, 0});
        const int r = ::poll(fds.data(), fds.size(), options.idle_ms);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) break;
        if (r == 0) {
            try {
                input.revoke_control();
                continue;
            } catch (const std::exception&) {
                result = status::kInvalidData;
                break;
            }
        }
        bool ended = false;
        for (std::size_t i = 1; i < fds.size(); ++i) ended = ended || (fds[i].revents != 0);
        if (ended) break;
        std::size_t length = 0;
        if (receive_message(socket, buffer, length, 0) != 0 || length == 0 || length > sizeof(InputHelperRequest)) {
            break;  // the connection ended, or a message that does not fit the request
        }
        const InputHelperReply reply = handle_request(input, std::span(buffer.data(), length));
        OPENSSL_cleanse(buffer.data(), buffer.size());
        if (send_message(socket, record_bytes(reply), options.reply_ms) != 0) break;
    }
    OPENSSL_cleanse(buffer.data(), buffer.size());
    try {
        input.revoke_control();
    } catch (const std::exception&) {
        // Ending anyway: the input device or connection goes with the process,
        // and with it whatever it still holds.
    }
    return result;
}

}  // namespace remote::input::helper
