// test-labels: unit
#include "remote/identity/server_proof.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "remote/identity/identity_test_support.hpp"

namespace remote::identity {
namespace {

// Digests computed independently (sha256sum):
//   hex text of key_48765()  -> af7e0e...; "T-1_x" -> 9edfdc...
TEST(ServerProofText, RegistrationAndAuthenticationTexts) {
    const PublicKey key = testing::key_48765();
    const std::string key_digest = "af7e0ec2a8a5b380e5a73f0027c10276c0ba47e8d0c254b1c93491b53004ab2f";
    EXPECT_EQ(server_proof_text("auth", "c1", "n-_9", key, "ignored +"),
              "zerav-device-auth-v1\nc1\nn-_9\n" + key_digest);
    EXPECT_EQ(server_proof_text("register", "c1", "n-_9", key, "T-1_x"),
              "zerav-device-register-v1\nc1\nn-_9\n" + key_digest + "\n" + "9edfdcc4c8522d85b6332bfcd40b762ece56d48de5bbf7bf3b208231d55861cd");
}

TEST(ServerProofText, RefusesFieldsOutsideTheUrlSafeAlphabetAndLength) {
    const PublicKey key = testing::key_48765();
    const std::string longest(128, 'a');
    EXPECT_NO_THROW(server_proof_text("auth", longest, longest, key, ""));
    struct Case {
        const char* purpose;
        std::string challenge;
        std::string nonce;
        std::string ticket;
    };
    const Case refused[] = {
        {"login", "c", "n", ""},       {"auth", "", "n", ""},          {"auth", "c", longest + "a", ""},
        {"auth", "c", "n+", ""},       {"auth", "c=", "n", ""},        {"register", "c", "n", ""},
        {"register", "c", "n", "t/"},  {"Auth", "c", "n", ""},
    };
    for (const Case& c : refused) {
        try {
            server_proof_text(c.purpose, c.challenge, c.nonce, key, c.ticket);
            ADD_FAILURE() << c.purpose << " " << c.challenge << " " << c.nonce << " " << c.ticket;
        } catch (const std::invalid_argument& error) {
            EXPECT_STREQ(error.what(), "Invalid server challenge");
        }
    }
}

}  // namespace
}  // namespace remote::identity
