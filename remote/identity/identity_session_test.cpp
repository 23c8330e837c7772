// test-labels: unit
#include "remote/identity/identity_session.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "remote/identity/identity_test_support.hpp"

namespace remote::identity {
namespace {

namespace fs = std::filesystem;
using testing::folder_entries;
using testing::mode_of;
using testing::read_all;
using testing::write_all;

class IdentitySessionTest : public testing::ScratchFolder {
protected:
    fs::path profile() const { return root() / "profile"; }
    fs::path file() const { return identity_session_path(profile()); }
};

TEST_F(IdentitySessionTest, RoundTripsAndClears) {
    EXPECT_EQ(file(), profile() / "talvo-session.dpapi");
    EXPECT_EQ(read_identity_session(profile()), "");
    for (const std::string& text : {std::string("s"), std::string("{\"token\":\"abc\"}\0tail", 20), std::string(32768, 'x')}) {
        write_identity_session(profile(), text);
        EXPECT_EQ(read_identity_session(profile()), text);
    }
    EXPECT_EQ(mode_of(profile()), 0700u);
    EXPECT_EQ(mode_of(file()), 0600u);
    EXPECT_EQ(folder_entries(profile()), std::vector<fs::path>{"talvo-session.dpapi"});
    // The file holds no plaintext.
    const auto blob = read_all(file());
    EXPECT_EQ(std::string(blob.begin(), blob.end()).find("xxxxxxxx"), std::string::npos);

    clear_identity_session(profile());
    EXPECT_FALSE(fs::exists(file()));
    clear_identity_session(profile());
    EXPECT_EQ(read_identity_session(profile()), "");
}

TEST_F(IdentitySessionTest, RefusesEmptyAndOversizedTexts) {
    for (std::size_t size : {std::size_t{0}, std::size_t{32769}}) {
        try {
            write_identity_session(profile(), std::string(size, 'a'));
            ADD_FAILURE() << size;
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "Invalid Talvo session size");
        }
    }
    EXPECT_FALSE(fs::exists(file()));
}

TEST_F(IdentitySessionTest, ReadFailureTable) {
    fs::create_directories(profile());
    const UserProtection foreign(root() / "other-user");
    const std::string text = "session";
    const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    const std::string_view entropy = "zerav talvo session entropy 1";
    std::vector<std::uint8_t> foreign_blob;
    ASSERT_EQ(foreign.protect(bytes, std::span(reinterpret_cast<const std::uint8_t*>(entropy.data()), entropy.size()),
                              "", foreign_blob),
              0);
    std::vector<std::uint8_t> other_entropy_blob;
    ASSERT_EQ(UserProtection().protect(bytes, {}, "", other_entropy_blob), 0);
    std::vector<std::uint8_t> empty_plain_blob;
    ASSERT_EQ(UserProtection().protect({}, std::span(reinterpret_cast<const std::uint8_t*>(entropy.data()), entropy.size()),
                                       "", empty_plain_blob),
              0);

    struct Case {
        const char* name;
        std::vector<std::uint8_t> file;
        const char* text;
    } cases[] = {
        {"zero bytes", {}, "Saved Talvo session is invalid"},
        {"65537 bytes", std::vector<std::uint8_t>(65537, 1), "Saved Talvo session is invalid"},
        {"another user's key", foreign_blob, "Cannot unlock saved Talvo session for this user"},
        {"other entropy", other_entropy_blob, "Cannot unlock saved Talvo session for this user"},
        {"garbage", std::vector<std::uint8_t>(100, 1), "Cannot unlock saved Talvo session for this user"},
        {"empty plaintext", empty_plain_blob, "Saved Talvo session is invalid"},
    };
    for (const Case& c : cases) {
        write_all(file(), c.file);
        try {
            read_identity_session(profile());
            ADD_FAILURE() << c.name;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), c.text) << c.name;
        }
        EXPECT_EQ(read_all(file()), c.file) << c.name;  // nothing deletes it
    }
}

TEST_F(IdentitySessionTest, FolderInPlaceOfTheFile) {
    fs::create_directories(file() / "x");
    EXPECT_THROW(read_identity_session(profile()), fs::filesystem_error);  // file_size of a folder
    try {
        write_identity_session(profile(), "s");
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Cannot replace protected Talvo session");
    }
    EXPECT_EQ(folder_entries(profile()), std::vector<fs::path>{"talvo-session.dpapi"});
    try {
        clear_identity_session(profile());
        FAIL();
    } catch (const fs::filesystem_error& e) {
        EXPECT_NE(std::string(e.what()).find("remove"), std::string::npos) << e.what();
    }
    EXPECT_TRUE(fs::is_directory(file() / "x"));
}

TEST_F(IdentitySessionTest, ProfileFolderThatIsAFileCannotBeSaved) {
    write_all(root() / "profile", {1});
    try {
        write_identity_session(profile(), "s");
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Cannot save protected Talvo session");
    }
}

}  // namespace
}  // namespace remote::identity
