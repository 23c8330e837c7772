#pragma once
// The app's saved sign-in session: an opaque text of 1..32768 bytes kept
// protected for the current user in "talvo-session.dpapi" in the profile
// folder (nothing but the protected blob, 1..65536 bytes).

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "remote/identity/user_protection.hpp"

namespace remote::identity {

inline constexpr std::string_view kIdentitySessionFileName = "talvo-session.dpapi";
inline constexpr std::size_t kMaxIdentitySessionSize = 32768;
inline constexpr std::size_t kMaxIdentitySessionFileSize = 65536;

inline constexpr std::string_view kSessionInvalidText = "Saved Talvo session is invalid";
inline constexpr std::string_view kSessionReadText = "Cannot read saved Talvo session";
inline constexpr std::string_view kSessionUnlockText = "Cannot unlock saved Talvo session for this user";
inline constexpr std::string_view kSessionSizeText = "Invalid Talvo session size";
inline constexpr std::string_view kSessionProtectText = "Cannot protect Talvo session";
inline constexpr std::string_view kSessionSaveText = "Cannot save protected Talvo session";
inline constexpr std::string_view kSessionReplaceText = "Cannot replace protected Talvo session";

std::filesystem::path identity_session_path(const std::filesystem::path& profile_folder);

// The saved text, or an empty text when no file exists.
std::string read_identity_session(const std::filesystem::path& profile_folder,
                                  const UserProtection& protection = UserProtection());
// Protects the text (1..32768 bytes, else std::invalid_argument) and replaces the file.
void write_identity_session(const std::filesystem::path& profile_folder, std::string_view session,
                            const UserProtection& protection = UserProtection());
// Deletes the file; a missing file is no error.
void clear_identity_session(const std::filesystem::path& profile_folder);

}  // namespace remote::identity
