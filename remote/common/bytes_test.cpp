// test-labels: unit
#include "remote/common/bytes.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using remote::ByteReader;
using remote::ByteWriter;
using remote::ShortRead;
using Bytes = std::vector<std::uint8_t>;

constexpr std::string_view kShort = "Truncated test message";

struct IntegerCase {
    const char* name;
    Bytes wire;
    std::uint64_t value;
    std::function<std::uint64_t(ByteReader&)> read;
    std::function<void(ByteWriter&, std::uint64_t)> write;
};

std::vector<IntegerCase> integer_cases() {
    return {
        {"u8", {0xA5}, 0xA5, [](ByteReader& r) { return r.u8(); },
         [](ByteWriter& w, std::uint64_t v) { w.u8(std::uint8_t(v)); }},
        {"u16_le", {0x34, 0x12}, 0x1234, [](ByteReader& r) { return r.u16_le(); },
         [](ByteWriter& w, std::uint64_t v) { w.u16_le(std::uint16_t(v)); }},
        {"u16_be", {0x12, 0x34}, 0x1234, [](ByteReader& r) { return r.u16_be(); },
         [](ByteWriter& w, std::uint64_t v) { w.u16_be(std::uint16_t(v)); }},
        {"u16_le high bit", {0xFE, 0xFF}, 0xFFFE, [](ByteReader& r) { return r.u16_le(); },
         [](ByteWriter& w, std::uint64_t v) { w.u16_le(std::uint16_t(v)); }},
        {"u32_le", {0x78, 0x56, 0x34, 0x12}, 0x12345678, [](ByteReader& r) { return r.u32_le(); },
         [](ByteWriter& w, std::uint64_t v) { w.u32_le(std::uint32_t(v)); }},
        {"u32_be", {0x12, 0x34, 0x56, 0x78}, 0x12345678, [](ByteReader& r) { return r.u32_be(); },
         [](ByteWriter& w, std::uint64_t v) { w.u32_be(std::uint32_t(v)); }},
        {"u32_be high bit", {0x80, 0x00, 0x00, 0x01}, 0x80000001, [](ByteReader& r) { return r.u32_be(); },
         [](ByteWriter& w, std::uint64_t v) { w.u32_be(std::uint32_t(v)); }},
        {"u64_le", {0xEF, 0xCD, 0xAB, 0x89, 0x67, 0x45, 0x23, 0x01}, 0x0123456789ABCDEF,
         [](ByteReader& r) { return r.u64_le(); }, [](ByteWriter& w, std::uint64_t v) { w.u64_le(v); }},
        {"u64_be", {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}, 0x0123456789ABCDEF,
         [](ByteReader& r) { return r.u64_be(); }, [](ByteWriter& w, std::uint64_t v) { w.u64_be(v); }},
        {"u64_le high bit", {0x01, 0, 0, 0, 0, 0, 0, 0x80}, 0x8000000000000001,
         [](ByteReader& r) { return r.u64_le(); }, [](ByteWriter& w, std::uint64_t v) { w.u64_le(v); }},
    };
}

TEST(ByteReaderWriter, EveryWidthAndOrderReadsAndWritesItsWireBytes) {
    for (const auto& c : integer_cases()) {
        SCOPED_TRACE(c.name);
        // A leading byte shows the field is read from where the reader stands.
        Bytes wire{0x99};
        wire.insert(wire.end(), c.wire.begin(), c.wire.end());
        ByteReader reader(wire, kShort);
        EXPECT_EQ(reader.u8(), 0x99);
        EXPECT_EQ(c.read(reader), c.value);
        EXPECT_TRUE(reader.at_end());

        Bytes appended{0x99};
        ByteWriter grow(appended);
        c.write(grow, c.value);
        EXPECT_EQ(appended, wire);
        EXPECT_EQ(grow.written(), c.wire.size());

        Bytes fixed(c.wire.size());
        ByteWriter into{std::span<std::uint8_t>(fixed)};
        c.write(into, c.value);
        EXPECT_EQ(fixed, c.wire);
    }
}

TEST(ByteReaderWriter, ReadPastTheEndThrowsTheCallersTextAndDoesNotMove) {
    for (const auto& c : integer_cases()) {
        SCOPED_TRACE(c.name);
        Bytes one_short(c.wire.begin(), c.wire.end() - 1);
        one_short.insert(one_short.begin(), 0x99);
        ByteReader reader(one_short, kShort);
        reader.skip(1);
        try {
            c.read(reader);
            ADD_FAILURE() << "read past the end succeeded";
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()), kShort);
        }
        EXPECT_EQ(reader.position(), 1u);
        EXPECT_EQ(reader.remaining(), c.wire.size() - 1);
    }
}

TEST(ByteReaderWriter, ReadPastTheEndThrowsTheKindTheCallerChose) {
    const Bytes three{1, 2, 3};
    ByteReader file(three, "Truncated file", ShortRead::runtime_error);
    try {
        file.u32_le();
        ADD_FAILURE() << "read past the end succeeded";
    } catch (const std::invalid_argument&) {
        ADD_FAILURE() << "wrong exception kind";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Truncated file");
    }
    ByteReader empty({}, kShort);
    EXPECT_THROW(empty.u8(), std::invalid_argument);
    EXPECT_THROW(empty.fail(), std::invalid_argument);
}

TEST(ByteReaderWriter, ByteRunsAndTheRest) {
    const Bytes wire{1, 2, 3, 4, 5, 6, 7, 8, 9};
    struct Case {
        const char* name;
        std::function<Bytes(ByteReader&)> read;
        Bytes expected;
        std::size_t position_after;
    } cases[] = {
        {"bytes", [](ByteReader& r) { const auto s = r.bytes(3); return Bytes(s.begin(), s.end()); }, {1, 2, 3}, 3},
        {"array", [](ByteReader& r) { const auto a = r.array<4>(); return Bytes(a.begin(), a.end()); },
         {1, 2, 3, 4}, 4},
        {"copy_to", [](ByteReader& r) { Bytes out(2); r.copy_to(out); return out; }, {1, 2}, 2},
        {"skip then rest", [](ByteReader& r) { r.skip(6); const auto s = r.rest(); return Bytes(s.begin(), s.end()); },
         {7, 8, 9}, 9},
        {"bytes to the end", [](ByteReader& r) { const auto s = r.bytes(9); return Bytes(s.begin(), s.end()); },
         wire, 9},
        {"rest at the end is empty",
         [](ByteReader& r) { r.skip(9); const auto s = r.rest(); return Bytes(s.begin(), s.end()); }, {}, 9},
        {"no bytes", [](ByteReader& r) { const auto s = r.bytes(0); return Bytes(s.begin(), s.end()); }, {}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ByteReader reader(wire, kShort);
        EXPECT_EQ(c.read(reader), c.expected);
        EXPECT_EQ(reader.position(), c.position_after);
    }

    const std::function<void(ByteReader&)> past_end[] = {
        [](ByteReader& r) { r.bytes(10); },
        [](ByteReader& r) { r.array<10>(); },
        [](ByteReader& r) { Bytes out(10); r.copy_to(out); },
        [](ByteReader& r) { r.skip(10); },
        [](ByteReader& r) { r.skip(9); r.u8(); },
    };
    for (const auto& read : past_end) {
        ByteReader reader(wire, kShort);
        EXPECT_THROW(read(reader), std::invalid_argument);
    }
}

TEST(ByteReaderWriter, MatchReadsTheExpectedRunAndSaysWhetherItIsThere) {
    const Bytes wire{'Z', 'Q', 1, 2};
    const Bytes one_two{1, 2};
    const Bytes one_three{1, 3};
    ByteReader reader(wire, kShort);
    EXPECT_TRUE(reader.match(std::string_view("ZQ")));
    EXPECT_FALSE(reader.match(one_three));  // consumed all the same
    EXPECT_TRUE(reader.at_end());
    ByteReader again(wire, kShort);
    EXPECT_FALSE(again.match(std::string_view("ZX")));
    EXPECT_TRUE(again.match(one_two));
    ByteReader short_run(wire, kShort);
    EXPECT_THROW(short_run.match(std::string_view("ZQ\x01\x02\x03")), std::invalid_argument);
    EXPECT_EQ(short_run.position(), 0u);
}

TEST(ByteReaderWriter, FixedBufferRefusesWritesPastItsEndAndKeepsItsBytes) {
    Bytes buffer(6, 0xEE);
    ByteWriter writer{std::span<std::uint8_t>(buffer)};
    writer.u16_be(0x0102);
    writer.text("ab");
    EXPECT_THROW(writer.u32_le(1), std::out_of_range);
    EXPECT_THROW(writer.bytes(Bytes{1, 2, 3}), std::out_of_range);
    writer.zeros(2);
    EXPECT_THROW(writer.u8(1), std::out_of_range);
    EXPECT_EQ(buffer, (Bytes{0x01, 0x02, 'a', 'b', 0, 0}));
    EXPECT_EQ(writer.written(), 6u);
}

TEST(ByteReaderWriter, GrowingWriterAppendsRunsAfterWhatTheVectorHeld) {
    Bytes out{0xAA};
    ByteWriter writer(out);
    writer.bytes(Bytes{1, 2});
    writer.bytes({});
    writer.text("Z");
    writer.text("");
    writer.zeros(3);
    EXPECT_EQ(out, (Bytes{0xAA, 1, 2, 'Z', 0, 0, 0}));
    EXPECT_EQ(writer.written(), 6u);
}

}  // namespace
