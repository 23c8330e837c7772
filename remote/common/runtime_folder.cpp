#include "remote/common/runtime_folder.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "remote/common/errors.hpp"

namespace remote {

namespace {

bool private_folder(const std::filesystem::path& path, uid_t uid) noexcept {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return false;
    return S_ISDIR(st.st_mode) && st.st_uid == uid && (st.st_mode & 077) == 0;
}

}  // namespace

std::filesystem::path runtime_folder_for(const char* xdg_runtime_dir, uid_t uid) {
    if (xdg_runtime_dir != nullptr && xdg_runtime_dir[0] == '/' && private_folder(xdg_runtime_dir, uid)) {
        return xdg_runtime_dir;
    }
    std::error_code ec;
    std::filesystem::path temp = std::filesystem::temp_directory_path(ec);
    if (ec || !temp.is_absolute()) temp = "/tmp";
    const std::filesystem::path own = temp / ("ombrix-runtime-" + std::to_string(uid));
    if (::mkdir(own.c_str(), 0700) != 0 && errno != EEXIST) throw_last_errno("Create runtime folder");
    if (!private_folder(own, uid)) throw std::runtime_error("Runtime folder is not private");
    return own;
}

std::filesystem::path runtime_folder() { return runtime_folder_for(std::getenv("XDG_RUNTIME_DIR"), ::geteuid()); }

}  // namespace remote
