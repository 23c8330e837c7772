// test-labels: unit
#include "remote/lan/sha256.hpp"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <random>
#include <string>
#include <vector>

#include "remote/common/text.hpp"

namespace {

using namespace remote::lan;
using remote::hex_lower;

struct BlockPath {
    const char* name;
    Sha256BlockFn fn;
};

class Sha256Paths : public testing::TestWithParam<BlockPath> {
protected:
    void SetUp() override {
        if (GetParam().fn == sha256_blocks_extensions && !sha256_cpu_has_extensions())
            GTEST_SKIP() << "this processor has no SHA extensions";
    }
    std::string digest_hex(const std::string& message, std::size_t chunk = 0) {
        Sha256 hash(GetParam().fn);
        if (chunk == 0) {
            hash.update(message.data(), message.size());
        } else {
            for (std::size_t i = 0; i < message.size(); i += chunk)
                hash.update(message.data() + i, std::min(chunk, message.size() - i));
        }
        const auto digest = hash.finish();
        return hex_lower(digest.data(), digest.size());
    }
};

TEST_P(Sha256Paths, NistVectors) {
    EXPECT_EQ(digest_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(digest_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    const std::string two_blocks = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
    EXPECT_EQ(digest_hex(two_blocks), "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
    EXPECT_EQ(digest_hex(two_blocks, 1), "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
    EXPECT_EQ(digest_hex("abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmno"
                         "pqrsmnopqrstnopqrstu"),
              "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1");
    EXPECT_EQ(digest_hex(std::string(1000000, 'a'), 997),
              "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST_P(Sha256Paths, MatchesOpenSslOnRandomLengths) {
    std::mt19937 rng(12345);
    for (int round = 0; round < 300; ++round) {
        const std::size_t size = rng() % 2048;
        std::string message(size, '\0');
        for (auto& ch : message) ch = static_cast<char>(rng());
        unsigned char expected[SHA256_DIGEST_LENGTH];
        SHA256(reinterpret_cast<const unsigned char*>(message.data()), message.size(), expected);
        EXPECT_EQ(digest_hex(message, 1 + rng() % 130), hex_lower(expected, sizeof expected)) << "size " << size;
    }
}

INSTANTIATE_TEST_SUITE_P(Both, Sha256Paths,
                         testing::Values(BlockPath{"portable", sha256_blocks_portable},
                                         BlockPath{"extensions", sha256_blocks_extensions}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Sha256, DefaultPathAgreesWithPortable) {
    const std::string message(777, 'x');
    Sha256 portable(sha256_blocks_portable);
    portable.update(message.data(), message.size());
    const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(message.data()), message.size());
    EXPECT_EQ(sha256(bytes), portable.finish());
}

}  // namespace
