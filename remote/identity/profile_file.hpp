#pragma once
// The file primitives of the profile folder: every identity, history, access
// and image file is written through write_file_atomically and read through
// read_bounded_file.
//
// Files are created 0600 and folders 0700. A write goes to a fresh temporary
// file beside the target (opened with O_EXCL), is flushed to disk, then
// published onto the target and the folder is flushed. A publish with
// replace = false never overwrites: it uses renameat2(RENAME_NOREPLACE), or
// link + unlink where the file system lacks it.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace remote::identity {

// Step texts of the file primitives (the text of a FileError begins with one).
namespace file_step {
inline constexpr std::string_view kTempName = "Create identity/history temporary filename";
inline constexpr std::string_view kCreateTemp = "Create identity/history temporary file";
inline constexpr std::string_view kWriteTemp = "Write identity/history temporary file";
inline constexpr std::string_view kFlushTemp = "Flush identity/history temporary file";
inline constexpr std::string_view kClose = "Close identity/history file";
inline constexpr std::string_view kPublish = "Publish identity/history file";
inline constexpr std::string_view kFlushFolder = "Flush identity/history folder";
inline constexpr std::string_view kOpen = "Open identity/history file";
inline constexpr std::string_view kSize = "Read identity/history file size";
inline constexpr std::string_view kRead = "Read identity/history file";
}  // namespace file_step

// A failed step of the file primitives: std::runtime_error whose text is
// "<step> failed (errno N)", or one of the fixed texts below with error 0.
class FileError : public std::runtime_error {
public:
    FileError(std::string_view step, int error);
    FileError(std::string_view step, int error, const std::string& text);
    std::string_view step() const noexcept { return step_; }
    int error() const noexcept { return error_; }

private:
    std::string_view step_;  // one of file_step::*
    int error_;
};

inline constexpr std::string_view kWriteIncompleteText = "Identity/history file write was incomplete";
inline constexpr std::string_view kExceedsLimitText = "Identity/history file exceeds its format limit";
inline constexpr std::string_view kEndedEarlyText = "Identity/history file ended before its declared size";

// Writes `bytes` to `path` as described above. With replace = false an
// existing target fails the publish step (FileError error EEXIST) and is left
// as it was. On any failure after the temporary file exists it is removed.
void write_file_atomically(const std::filesystem::path& path, std::span<const std::uint8_t> bytes, bool replace);

// Writes a report's text to `path` with write_file_atomically, replacing a
// file of that name. A failure throws std::runtime_error with `create_text`
// when the temporary file could not be made (no folder, an unwritable one)
// and with `write_text` when a later write, flush or publish failed.
void write_report_atomically(const std::filesystem::path& path, std::string_view text, std::string_view create_text,
                             std::string_view write_text);

// The whole content of a regular file of at most `limit` bytes; nullopt when
// the file does not exist. An empty file is an empty, present content. Reads
// loop until the size seen when the file was opened.
std::optional<std::vector<std::uint8_t>> read_bounded_file(const std::filesystem::path& path, std::size_t limit);

// Creates `folder` and its missing parents with mode 0700. Throws
// std::filesystem::filesystem_error naming "create_directories" and the path.
void create_private_directories(const std::filesystem::path& folder);

// As create_private_directories, for a folder that only this user may
// enter: the folder itself (not a link) must belong to the effective user,
// else std::filesystem::filesystem_error with EPERM; a wider mode than 0700
// is set back to 0700.
void create_own_private_directories(const std::filesystem::path& folder);

}  // namespace remote::identity
