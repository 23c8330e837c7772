#pragma once
// Helpers shared by the identity tests: a private scratch folder per test,
// with the user-protection key folder pointed into it.

#include <stdlib.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "remote/identity/p256.hpp"
#include "testing/temp_folder.hpp"

namespace remote::identity::testing {

class ScratchFolder : public ::testing::Test {
protected:
    void SetUp() override {
        // Keys of the current user live under the scratch folder.
        ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    }
    const std::filesystem::path& root() const { return root_; }

private:
    test_support::TempFolder temp_{"identity-test"};
    std::filesystem::path root_ = temp_.path();
};

inline std::vector<std::uint8_t> read_all(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_all(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline unsigned mode_of(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0xFFFF;
    return st.st_mode & 07777;
}

inline std::vector<std::filesystem::path> folder_entries(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> out;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) out.push_back(entry.path().filename());
    return out;
}

inline PublicKey key_from_hex(const std::string& hex) {
    PublicKey key{};
    for (std::size_t i = 0; i < key.size(); ++i)
        key[i] = static_cast<std::uint8_t>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
    return key;
}

// Public keys of the private scalars 48765 and 50170 (computed independently);
// their numeric codes are both 352436973.
inline PublicKey key_48765() {
    return key_from_hex(
        "88408599d8b632ed5e3a9e12be32b7e21b56fedac1edc0e27dd15a0f5db4d7d9"
        "36d870f827ab8aad965f343f44a4ca3496d2a9589b81f3eee9c976d30e1f8396");
}
inline PublicKey key_50170() {
    return key_from_hex(
        "26a1f740a7cb082cb141b88b6e7cc8979e0fe12c78d9d6db82d3e634fcf0d9bd"
        "d626abaafecc2fe2cacff4b27e8f5b25ebe6e5a54836204e8cddcd752f4aab11");
}
// The generator point (private scalar 1).
inline PublicKey key_generator() {
    return key_from_hex(
        "6b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296"
        "4fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51f5");
}

}  // namespace remote::identity::testing
