#pragma once
// The per-user runtime folder: where this user's processes meet (instance
// locks, the administrator input helper's socket).

#include <sys/types.h>

#include <filesystem>

namespace remote {

// `xdg_runtime_dir` (the value of $XDG_RUNTIME_DIR, or null) when it is an
// absolute path to a directory, not a symbolic link, owned by `uid` and
// without any group or other access. Otherwise "ombrix-runtime-<uid>" in the
// system's temporary folder, created 0700 when missing, and held to the same
// rule. Throws std::runtime_error "Create runtime folder failed (errno N)" or
// "Runtime folder is not private" when neither can be had.
std::filesystem::path runtime_folder_for(const char* xdg_runtime_dir, uid_t uid);

// runtime_folder_for($XDG_RUNTIME_DIR, the effective uid).
std::filesystem::path runtime_folder();

}  // namespace remote
