#include "app/core/store_file.hpp"

#include <string>

#include "app/core/failure.hpp"
#include "remote/identity/profile_file.hpp"

namespace app {

std::optional<std::vector<std::uint8_t>> readStoreFile(const std::filesystem::path& path, std::size_t limit,
                                                       std::string_view too_large) {
    try {
        return remote::identity::read_bounded_file(path, limit);
    } catch (const remote::identity::FileError& error) {
        if (error.error() == 0 && std::string_view(error.what()) == remote::identity::kExceedsLimitText) {
            throw FormatFailure(std::string(too_large));
        }
        throw;
    }
}

Json parseStoreDocument(std::span<const std::uint8_t> bytes, std::string_view malformed) {
    try {
        return parseJson(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    } catch (const FormatFailure&) {
        throw FormatFailure(std::string(malformed));
    }
}

void writeStoreFile(const std::filesystem::path& path, std::string_view document) {
    remote::identity::write_file_atomically(
        path, std::span(reinterpret_cast<const std::uint8_t*>(document.data()), document.size()), true);
}

}  // namespace app
