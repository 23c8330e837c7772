#pragma once
// Where the administrator input service and the security service are found,
// and whom the input service serves. Every fixed path lies under a root
// folder, "/" outside tests.
//
// A service counts as installed when its systemd unit is in /etc/systemd/system
// or /usr/lib/systemd/system, and as running while a process holds a write
// lock on its pid file in its run folder; that lock holder (fcntl F_GETLK) is
// the service's process, whatever the file says.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <span>

namespace remote::input {

enum class Service { input, security };

struct ServicePaths {
    const char* unit;      // "zerav-input.service"
    const char* run_dir;   // "run/zerav-input" under the root
    const char* pid_file;  // "ZeravInput.pid"
    const char* socket;    // "Talvo.Zerav.Input.Service.v1"
};
const ServicePaths& service_paths(Service service) noexcept;

class ServiceRegistry {
public:
    explicit ServiceRegistry(std::filesystem::path root = "/") : root_(std::move(root)) {}

    const std::filesystem::path& root() const noexcept { return root_; }
    std::filesystem::path run_folder(Service service) const;
    std::filesystem::path pid_file(Service service) const;
    std::filesystem::path socket_path(Service service) const;

    // 0 and the service's pid when it runs; 1060 when its unit is not
    // installed; 1062 when its pid file is missing or not write-locked; 5
    // when the run folder is not root-owned or is writable by group or
    // others, or the pid file is not a root-owned regular file (links are not
    // followed); otherwise the errno's status of the failing step.
    std::uint32_t query(Service service, pid_t& pid) const;

private:
    std::filesystem::path root_;
};

// /etc/zerav-input/allowed-user: the one uid whose main program the input
// service serves, in decimal with at most one trailing newline.
inline constexpr std::size_t kAllowedUserBound = 368;
std::filesystem::path allowed_user_path(const std::filesystem::path& root);

// 0 and the uid; 2 when the file is missing; 234 when it holds more than 368
// bytes; 1337 when it does not hold a uid; 5 when the file or its folder is
// not root-owned or is writable by group or others, or the file is a link or
// not a regular file; otherwise the errno's status.
struct AllowedUser {
    std::uint32_t status = 0;
    uid_t uid = 0;
};
AllowedUser read_allowed_user(const std::filesystem::path& root = "/");

// The parse of the file's bytes alone: 0, 234 or 1337 as above.
AllowedUser parse_allowed_user(std::span<const std::uint8_t> bytes) noexcept;

}  // namespace remote::input
