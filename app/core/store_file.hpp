#pragma once
// Reading and writing the app's store files in the profile folder.
//
// A store file is read whole after its size was checked against the store's
// bound, and written whole: a random temporary beside it, flushed, renamed
// over the file, folder flushed, mode 0600. File failures stay
// remote::identity::FileError.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "app/core/json_value.hpp"

namespace app {

// The file's bytes, or nullopt when it does not exist. A file above `limit`
// fails with FormatFailure `too_large` before any byte of it is read.
std::optional<std::vector<std::uint8_t>> readStoreFile(const std::filesystem::path& path, std::size_t limit,
                                                       std::string_view too_large);

// The file's JSON document; bytes that are no JSON document fail with
// FormatFailure `malformed`.
Json parseStoreDocument(std::span<const std::uint8_t> bytes, std::string_view malformed);

// Puts `document` in place of the file.
void writeStoreFile(const std::filesystem::path& path, std::string_view document);

}  // namespace app
