// test-labels: unit
#include "remote/input/admin_pipe_formats.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "remote/common/errors.hpp"
#include "remote/input/ipc.hpp"

#include <signal.h>

namespace {

using namespace remote::input;

InputHelperRequest event_request(std::uint32_t kind, RcInputEvent event) {
    InputHelperRequest r;
    r.kind = kind;
    r.event = event;
    return r;
}

TEST(AdminPipeFormats, EventValidationAtTheEdges) {
    struct Case {
        const char* name;
        RcInputEvent event;
        bool valid;
    } cases[] = {
        {"move at the far corner", {1, 65535, 65535, 0, 0}, true},
        {"move past x", {1, 65536, 0, 0, 0}, false},
        {"move with a negative x (unsigned)", {1, -1, 0, 0, 0}, false},
        {"move with c set", {1, 0, 0, 1, 0}, false},
        {"button 1 down", {2, 0, 0, 1, 1}, true},
        {"button 3 up", {2, 65535, 65535, 3, 0}, true},
        {"button 0", {2, 0, 0, 0, 1}, false},
        {"button 4", {2, 0, 0, 4, 1}, false},
        {"button state 2", {2, 0, 0, 1, 2}, false},
        {"button with b past", {2, 0, 65536, 1, 1}, false},
        {"wheel +12000", {3, 0, 0, 12000, 0}, true},
        {"wheel -12000 horizontal", {3, 0, 0, -12000, 1}, true},
        {"wheel 0", {3, 0, 0, 0, 0}, true},
        {"wheel +12001", {3, 0, 0, 12001, 0}, false},
        {"wheel -12001", {3, 0, 0, -12001, 0}, false},
        {"wheel axis 2", {3, 0, 0, 10, 2}, false},
        {"key repeat 32", {4, 1, 1, 1, 32}, true},
        {"key repeat 33", {4, 1, 0, 0, 33}, false},
        {"key 127", {4, 127, 0, 0, 0}, true},
        {"key 0", {4, 0, 0, 0, 0}, false},
        {"key 128", {4, 128, 0, 0, 0}, false},
        {"key extended 2", {4, 30, 2, 0, 0}, false},
        {"key up 2", {4, 30, 0, 2, 0}, false},
        {"release all", {5, 0, 0, 0, 0}, true},
        {"release all with a value", {5, 0, 0, 0, 1}, false},
        {"heartbeat", {6, 0, 0, 0, 0}, true},
        {"heartbeat with a value", {6, 1, 0, 0, 0}, false},
        {"system keys", {7, 1, 0, 0, 0}, false},
        {"type 0", {0, 0, 0, 0, 0}, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(validate_helper_request(event_request(1, c.event)), c.valid) << c.name << " kind 1";
        EXPECT_EQ(validate_helper_request(event_request(4, c.event)), c.valid) << c.name << " kind 4";
    }
}

TEST(AdminPipeFormats, KindsAndTextLengths) {
    struct Case {
        const char* name;
        std::uint32_t kind;
        std::uint32_t text_length;
        bool valid;
    } cases[] = {
        {"release", 3, 0, true},           {"release with text", 3, 1, false},
        {"text of 1", 2, 0 + 1, true},     {"text of 4096", 2, 4096, true},
        {"text of 0", 2, 0, false},        {"text of 4097", 2, 4097, false},
        {"event with text", 1, 1, false},  {"kind 0", 0, 0, false},
        {"kind 5", 5, 0, false},           {"kind 4 heartbeat", 4, 0, true},
    };
    for (const Case& c : cases) {
        InputHelperRequest r = event_request(c.kind, RcInputEvent{6, 0, 0, 0, 0});
        r.text_length = c.text_length;
        EXPECT_EQ(validate_helper_request(r), c.valid) << c.name;
    }
    InputHelperRequest wrong_magic = event_request(3, {});
    wrong_magic.magic = kServiceMagic;
    EXPECT_FALSE(validate_helper_request(wrong_magic));
}

TEST(AdminPipeFormats, GuidForms) {
    struct Case {
        const char* name;
        std::string text;
        bool valid;
    } cases[] = {
        {"upper case", "{0123ABCD-4567-89EF-ABCD-0123456789AB}", true},
        {"lower case", "{0123abcd-4567-89ef-abcd-0123456789ab}", true},
        {"37 characters", "{0123ABCD-4567-89EF-ABCD-0123456789A}", false},
        {"39 characters", "{0123ABCD-4567-89EF-ABCD-0123456789ABC}", false},
        {"a missing dash", "{0123ABCD-4567089EF-ABCD-0123456789AB}", false},
        {"no braces", "00123ABCD-4567-89EF-ABCD-0123456789AB0", false},
        {"not hexadecimal", "{0123ABCG-4567-89EF-ABCD-0123456789AB}", false},
        {"a NUL inside", std::string("{0123ABCD-4567-89EF-ABCD-0123456789A\0}", 38), false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(is_helper_guid(c.text), c.valid) << c.name;
        const HelperLaunchRequest request = make_launch_request(c.text);
        EXPECT_EQ(launch_request_guid(request).has_value(), c.valid) << c.name;
    }
    for (int i = 0; i < 4; ++i) {
        const std::string guid = new_helper_guid();
        EXPECT_TRUE(is_helper_guid(guid)) << guid;
        EXPECT_EQ(guid.find_first_of("abcdef"), std::string::npos) << guid;
    }
    // The launch request must end its text with a NUL unit.
    HelperLaunchRequest unterminated = make_launch_request("{0123ABCD-4567-89EF-ABCD-0123456789AB}");
    unterminated.terminator = u'}';
    EXPECT_FALSE(launch_request_guid(unterminated).has_value());
    HelperLaunchRequest reserved = make_launch_request("{0123ABCD-4567-89EF-ABCD-0123456789AB}");
    reserved.reserved = 0xFFFF;  // not read
    EXPECT_TRUE(launch_request_guid(reserved).has_value());
}

TEST(AdminPipeFormats, RecordBytesOnTheWire) {
    const HelperLaunchRequest request = make_launch_request("{0123ABCD-4567-89EF-ABCD-0123456789AB}");
    const auto bytes = record_bytes(request);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes.data()), 4), "ZIS1");
    EXPECT_EQ(bytes[4], '{');
    EXPECT_EQ(bytes[5], 0);
    EXPECT_EQ(bytes[6], '0');
    EXPECT_EQ(bytes[4 + 2 * 37], '}');
    EXPECT_EQ(bytes[80], 0);
    EXPECT_EQ(bytes[81], 0);

    HelperLaunchReply reply;
    reply.status = 0x01020304;
    reply.helper_pid = 0x0A0B0C0D;
    const std::vector<std::uint8_t> expected{'Z', 'I', 'S', '1', 4, 3, 2, 1, 0x0D, 0x0C, 0x0B, 0x0A};
    const auto reply_bytes = record_bytes(reply);
    EXPECT_EQ(std::vector<std::uint8_t>(reply_bytes.begin(), reply_bytes.end()), expected);

    // Exact size and magic, nothing else.
    EXPECT_TRUE(decode_launch_reply(expected).has_value());
    std::vector<std::uint8_t> longer = expected;
    longer.push_back(0);
    EXPECT_FALSE(decode_launch_reply(longer).has_value());
    EXPECT_FALSE(decode_launch_reply(std::span(expected).first(11)).has_value());
    std::vector<std::uint8_t> other = expected;
    other[3] = '2';
    EXPECT_FALSE(decode_launch_reply(other).has_value());
}

TEST(AdminPipeFormats, ExitStatusTable) {
    struct Case {
        std::uint32_t status;
        int exit_code;
        std::uint32_t read_back;
    } cases[] = {
        {5, 5, 5},       {87, 87, 87},    {13, 13, 13},   {123, 123, 123},
        {740, 124, 740}, {1460, 125, 1359}, {124, 125, 1359}, {995, 125, 1359},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(helper_exit_code(c.status), c.exit_code) << c.status;
        EXPECT_EQ(helper_end_status(CLD_EXITED, c.exit_code), c.read_back) << c.status;
    }
    EXPECT_EQ(helper_exit_code(0), 0);
    struct End {
        const char* name;
        int code;
        int value;
        std::uint32_t status;
    } ends[] = {
        {"pkexec refused", CLD_EXITED, 126, remote::status::kCancelled},
        {"pkexec dismissed or missing", CLD_EXITED, 127, remote::status::kCancelled},
        {"exit 0 before connecting", CLD_EXITED, 0, remote::status::kProcessAborted},
        {"killed", CLD_KILLED, SIGKILL, remote::status::kProcessAborted},
        {"dumped", CLD_DUMPED, SIGSEGV, remote::status::kProcessAborted},
    };
    for (const End& e : ends) EXPECT_EQ(helper_end_status(e.code, e.value), e.status) << e.name;
}

}  // namespace
