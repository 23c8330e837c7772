// test-labels: unit
#include "remote/identity/p256.hpp"

#include <gtest/gtest.h>

#include "remote/identity/device_code.hpp"
#include "remote/identity/device_identity.hpp"
#include "remote/identity/identity_test_support.hpp"
#include "remote/identity/infinity_proof_test_support.hpp"

namespace remote::identity {
namespace {

using testing::CraftedProof;
using testing::key_generator;

class P256Test : public testing::ScratchFolder {};

TEST(Sha256, KnownAnswers) {
    const Digest empty = sha256({});
    EXPECT_EQ(empty[0], 0xE3);
    EXPECT_EQ(empty[31], 0x55);
    const std::uint8_t abc[] = {'a', 'b', 'c'};
    const Digest d = sha256(abc);
    EXPECT_EQ(d[0], 0xBA);
    EXPECT_EQ(d[1], 0x78);
    EXPECT_EQ(d[31], 0xAD);
}

TEST(ImportPublicKey, RefusesPointsOffTheGroup) {
    const PublicKey good = key_generator();
    PublicKey off_curve = good;
    off_curve[63] ^= 1;
    PublicKey zeros{};
    PublicKey x_above_p = good;
    std::fill(x_above_p.begin(), x_above_p.begin() + 32, 0xFF);
    EXPECT_TRUE(import_public_key(good));
    for (const PublicKey& bad : {off_curve, zeros, x_above_p}) EXPECT_FALSE(import_public_key(bad));
    EXPECT_NO_THROW(require_valid_public_key(good, "bad key"));
    try {
        require_valid_public_key(off_curve, "bad key");
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "bad key");
    }
}

TEST_F(P256Test, SignAndVerifyIncludingFlippedBitsAndForeignKeys) {
    const DeviceIdentity identity(root() / "profile");
    const Digest digest = sha256(std::vector<std::uint8_t>{1, 2, 3});
    const Signature sig = identity.sign(digest);
    EXPECT_TRUE(verify_signature(identity.public_key(), digest, sig));

    for (int bit : {0, 7, 255, 256, 511}) {
        Signature flipped = sig;
        flipped[static_cast<std::size_t>(bit / 8)] ^= static_cast<std::uint8_t>(1u << (bit % 8));
        EXPECT_FALSE(verify_signature(identity.public_key(), digest, flipped)) << bit;
    }
    Digest other = digest;
    other[31] ^= 0x80;
    EXPECT_FALSE(verify_signature(identity.public_key(), other, sig));
    EXPECT_FALSE(verify_signature(key_generator(), digest, sig));

    PublicKey off_curve = identity.public_key();
    off_curve[10] ^= 0x04;
    EXPECT_FALSE(verify_signature(off_curve, digest, sig));
    EXPECT_FALSE(verify_signature(PublicKey{}, digest, sig));

    // r or s of zero, or all ones (above the group order), are wrong signatures.
    Signature zeros{};
    Signature ones;
    ones.fill(0xFF);
    EXPECT_FALSE(verify_signature(identity.public_key(), digest, zeros));
    EXPECT_FALSE(verify_signature(identity.public_key(), digest, ones));
}

// A peer's key and proof that OpenSSL cannot even finish checking are a proof
// that does not verify: never a throw, whatever the bytes.
TEST(VerifySignature, HostileKeysAndProofsDoNotVerifyAndNeverThrow) {
    const Digest digest = sha256(std::vector<std::uint8_t>{'p', 'r', 'o', 'o', 'f'});
    const CraftedProof infinity = testing::point_at_infinity_proof(digest);
    ASSERT_TRUE(import_public_key(infinity.key));  // a genuine key: only the proof is hostile
    // The group order n of P-256.
    const std::array<std::uint8_t, 32> n = {0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF,
                                            0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xBC, 0xE6, 0xFA, 0xAD, 0xA7, 0x17,
                                            0x9E, 0x84, 0xF3, 0xB9, 0xCA, 0xC2, 0xFC, 0x63, 0x25, 0x51};
    const auto with = [&](std::size_t at, std::array<std::uint8_t, 32> value) {
        Signature s = infinity.proof;
        std::copy(value.begin(), value.end(), s.begin() + static_cast<std::ptrdiff_t>(at));
        return s;
    };
    std::array<std::uint8_t, 32> n_plus_1 = n, ones{}, zero{};
    n_plus_1[31] += 1;
    ones.fill(0xFF);
    PublicKey off_curve = infinity.key;
    off_curve[63] ^= 1;
    PublicKey x_above_p = infinity.key;
    std::fill(x_above_p.begin(), x_above_p.begin() + 32, 0xFF);
    Digest zero_digest{};

    const struct Case {
        const char* name;
        PublicKey key;
        Digest digest;
        Signature proof;
    } cases[] = {
        {"the proof that lands on the point at infinity", infinity.key, digest, infinity.proof},
        {"the same proof for another digest", infinity.key, sha256(std::vector<std::uint8_t>{1}), infinity.proof},
        {"the same proof for a digest of zero", infinity.key, zero_digest, infinity.proof},
        {"a key off the curve", off_curve, digest, infinity.proof},
        {"a key with x above p", x_above_p, digest, infinity.proof},
        {"the key of zeros", PublicKey{}, digest, infinity.proof},
        {"r zero", infinity.key, digest, with(0, zero)},
        {"s zero", infinity.key, digest, with(32, zero)},
        {"r and s zero", infinity.key, digest, Signature{}},
        {"r equal to n", infinity.key, digest, with(0, n)},
        {"s equal to n", infinity.key, digest, with(32, n)},
        {"r above n", infinity.key, digest, with(0, n_plus_1)},
        {"s above n", infinity.key, digest, with(32, n_plus_1)},
        {"s all ones", infinity.key, digest, with(32, ones)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bool valid = true;
        EXPECT_NO_THROW(valid = verify_signature(c.key, c.digest, c.proof));
        EXPECT_FALSE(valid);
    }
}

TEST_F(P256Test, SignaturesWithLeadingZeroBytesStaySixtyFourBytes) {
    const DeviceIdentity identity(root() / "profile");
    bool r_zero = false;
    bool s_zero = false;
    Digest digest{};
    // About one signature in 128 has r[0] == 0 or s[0] == 0.
    for (std::uint32_t i = 0; i < 5000 && !(r_zero && s_zero); ++i) {
        digest[0] = static_cast<std::uint8_t>(i);
        digest[1] = static_cast<std::uint8_t>(i >> 8);
        const Signature sig = identity.sign(digest);
        if (sig[0] != 0 && sig[32] != 0) continue;
        r_zero = r_zero || sig[0] == 0;
        s_zero = s_zero || sig[32] == 0;
        ASSERT_TRUE(verify_signature(identity.public_key(), digest, sig));
    }
    EXPECT_TRUE(r_zero);
    EXPECT_TRUE(s_zero);
}

TEST(SignatureDer, RoundTripsAndRefusesWideValues) {
    Signature raw{};
    raw[31] = 1;     // r = 1 (one-byte INTEGER)
    raw[32] = 0x80;  // s with top bit set (needs a 0x00 sign byte in DER)
    std::size_t size = 0;
    const auto der = signature_to_der(raw, size);
    Signature back{};
    ASSERT_TRUE(signature_from_der(std::span(der.data(), size), back));
    EXPECT_EQ(back, raw);
    EXPECT_FALSE(signature_from_der(std::span(der.data(), size - 1), back));
    // INTEGER r of 33 significant bytes does not fit the raw form.
    std::vector<std::uint8_t> wide = {0x30, 0x26, 0x02, 0x21, 0x01};
    wide.insert(wide.end(), 32, 0x00);
    wide.insert(wide.end(), {0x02, 0x01, 0x01});
    EXPECT_FALSE(signature_from_der(wide, back));
}

TEST(AuthenticationDigest, IsSha256OfTheFixedLayout) {
    Digest transcript{};
    transcript.fill(0xAB);
    const PublicKey host = testing::key_48765();
    const PublicKey viewer = testing::key_50170();
    std::vector<std::uint8_t> input;
    const std::string label = "zerav device authentication 1";
    input.insert(input.end(), label.begin(), label.end());
    input.push_back(0x02);
    input.insert(input.end(), transcript.begin(), transcript.end());
    input.insert(input.end(), host.begin(), host.end());
    input.insert(input.end(), viewer.begin(), viewer.end());
    input.push_back(0x03);
    ASSERT_EQ(input.size(), 191u);
    EXPECT_EQ(authentication_digest(false, transcript, host, viewer), sha256(input));
    EXPECT_NE(authentication_digest(true, transcript, host, viewer), sha256(input));
    EXPECT_NE(authentication_digest(false, transcript, viewer, host), sha256(input));
}

}  // namespace
}  // namespace remote::identity
