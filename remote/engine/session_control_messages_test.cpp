// test-labels: unit
#include "remote/engine/session_control_messages.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace remote::engine;
using remote::Bytes32;
using Bytes = std::vector<std::uint8_t>;

Bytes32 binding_of(std::uint8_t seed) {
    Bytes32 b{};
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(seed + i);
    return b;
}

// The exception's text, prefixed "runtime: " or "argument: " by its kind.
std::string failure(const std::function<void()>& call) {
    try {
        call();
    } catch (const std::invalid_argument& e) {
        return std::string("argument: ") + e.what();
    } catch (const std::runtime_error& e) {
        return std::string("runtime: ") + e.what();
    }
    return "";
}

TEST(HostRestoreMessage, LayoutAndRoundTrip) {
    const Bytes32 binding = binding_of(0x10);
    Bytes out = {0xEE};  // appended after what the vector held
    encode_host_restore_message(out, binding, 0x0102030405060708ull);
    ASSERT_EQ(out.size(), 1 + kHostRestoreMessageSize);
    const Bytes message(out.begin() + 1, out.end());
    EXPECT_EQ(std::string(message.begin(), message.begin() + 4), "ZHR1");
    EXPECT_EQ(Bytes(message.begin() + 4, message.begin() + 36), Bytes(binding.begin(), binding.end()));
    EXPECT_EQ(Bytes(message.begin() + 36, message.end()), (Bytes{8, 7, 6, 5, 4, 3, 2, 1}));
    for (std::uint64_t generation : {0ull, 1ull, 0xFFFFFFFFFFFFFFFFull}) {
        Bytes m;
        encode_host_restore_message(m, binding, generation);
        EXPECT_EQ(decode_host_restore_message(m, binding), generation);
    }
}

TEST(HostRestoreMessage, RefusedShapes) {
    const Bytes32 binding = binding_of(0x10);
    Bytes good;
    encode_host_restore_message(good, binding, 9);
    struct Case {
        const char* name;
        std::function<void(Bytes&)> change;
    } cases[] = {
        {"43 bytes", [](Bytes& m) { m.pop_back(); }},
        {"45 bytes", [](Bytes& m) { m.push_back(0); }},
        {"empty", [](Bytes& m) { m.clear(); }},
        {"binding byte", [](Bytes& m) { m[20] ^= 1; }},
        {"last binding byte", [](Bytes& m) { m[35] ^= 0x80; }},
        {"magic", [](Bytes& m) { m[3] = '2'; }},
        {"other magic", [](Bytes& m) { std::copy_n("ZKS1", 4, m.begin()); }},
    };
    for (const auto& c : cases) {
        Bytes m = good;
        c.change(m);
        EXPECT_EQ(failure([&] { decode_host_restore_message(m, binding); }),
                  "runtime: Invalid host control restoration")
            << c.name;
    }
    EXPECT_EQ(failure([&] { decode_host_restore_message(good, binding_of(0x11)); }),
              "runtime: Invalid host control restoration");
}

TEST(SystemKeyMessage, LayoutAndRoundTrip) {
    const Bytes32 binding = binding_of(0x40);
    Bytes message;
    encode_system_key_message(message, binding, {0x1122334455667788ull, 0x1E, 5});
    ASSERT_EQ(message.size(), kSystemKeyMessageSize);
    EXPECT_EQ(std::string(message.begin(), message.begin() + 4), "ZKS1");
    EXPECT_EQ(Bytes(message.begin() + 4, message.begin() + 36), Bytes(binding.begin(), binding.end()));
    EXPECT_EQ(Bytes(message.begin() + 36, message.end()),
              (Bytes{0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11, 0x1E, 0, 0, 0, 5, 0, 0, 0}));

    const SystemKeyStatus records[] = {{0, 0, 0}, {7, 31, 0}, {1, 16, 1460}, {~0ull, 1, 0xFFFFFFFF}};
    for (const auto& record : records) {
        Bytes m;
        encode_system_key_message(m, binding, record);
        EXPECT_EQ(decode_system_key_message(m, binding), record) << record.generation;
    }
}

TEST(SystemKeyMessage, RefusedPermissionsAndShapes) {
    const Bytes32 binding = binding_of(0x40);
    Bytes untouched = {1, 2};
    EXPECT_EQ(failure([&] {
                  encode_system_key_message(untouched, binding, {1, 32, 0});
              }),
              "argument: Invalid system key permissions");
    EXPECT_EQ(untouched, (Bytes{1, 2}));

    Bytes good;
    encode_system_key_message(good, binding, {3, 31, 0});
    struct Case {
        const char* name;
        std::function<void(Bytes&)> change;
        const char* text;
    } cases[] = {
        {"permission 32", [](Bytes& m) { m[44] = 32; }, "runtime: Invalid system key permission bits"},
        {"permission high byte", [](Bytes& m) { m[47] = 1; }, "runtime: Invalid system key permission bits"},
        {"51 bytes", [](Bytes& m) { m.pop_back(); }, "runtime: Invalid system key status"},
        {"53 bytes", [](Bytes& m) { m.push_back(0); }, "runtime: Invalid system key status"},
        {"magic", [](Bytes& m) { m[0] = 'Y'; }, "runtime: Invalid system key status"},
        {"binding", [](Bytes& m) { m[4] ^= 1; }, "runtime: Invalid system key status"},
        // A bad length wins over bad bits: nothing is read before the length check.
        {"short with bad bits",
         [](Bytes& m) {
             m[44] = 0xFF;
             m.pop_back();
         },
         "runtime: Invalid system key status"},
    };
    for (const auto& c : cases) {
        Bytes m = good;
        c.change(m);
        EXPECT_EQ(failure([&] { decode_system_key_message(m, binding); }), c.text) << c.name;
    }
}

}  // namespace
