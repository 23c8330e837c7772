#pragma once
// Bounds-checked reading and writing of binary fields: unsigned integers of 8,
// 16, 32 and 64 bits in either byte order, fixed-size byte runs and "the
// rest". Every codec of peer messages and private files goes through these
// two, so no codec indexes raw offsets itself.
//
// A read past the end throws the exception kind and the text the codec gave
// the reader, so each codec keeps its own failure texts. A write past the end
// of a fixed buffer is a fault of the caller and throws std::out_of_range.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <type_traits>
#include <vector>

namespace remote {

namespace byte_order {

template <class T>
T load_le(const std::uint8_t* p) noexcept {
    static_assert(std::is_unsigned_v<T>);
    T value = 0;
    for (std::size_t i = sizeof(T); i-- > 0;) value = static_cast<T>(value << 8 | p[i]);
    return value;
}

template <class T>
T load_be(const std::uint8_t* p) noexcept {
    static_assert(std::is_unsigned_v<T>);
    T value = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) value = static_cast<T>(value << 8 | p[i]);
    return value;
}

template <class T>
void store_le(std::uint8_t* p, T value) noexcept {
    static_assert(std::is_unsigned_v<T>);
    for (std::size_t i = 0; i < sizeof(T); ++i) p[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

template <class T>
void store_be(std::uint8_t* p, T value) noexcept {
    static_assert(std::is_unsigned_v<T>);
    for (std::size_t i = 0; i < sizeof(T); ++i) p[i] = static_cast<std::uint8_t>(value >> (8 * (sizeof(T) - 1 - i)));
}

}  // namespace byte_order

// Which exception a read past the end throws (with the codec's own text).
enum class ShortRead { invalid_argument, runtime_error };

// Reads fields in order from the front of a byte span.
class ByteReader {
public:
    // `short_text` is the text of every read past the end; it must outlive the
    // reader (codecs pass their named constants or literals).
    ByteReader(std::span<const std::uint8_t> bytes, std::string_view short_text,
               ShortRead kind = ShortRead::invalid_argument) noexcept
        : bytes_(bytes), short_text_(short_text), kind_(kind) {}

    std::uint8_t u8() { return *take(1); }
    std::uint16_t u16_le() { return byte_order::load_le<std::uint16_t>(take(2)); }
    std::uint32_t u32_le() { return byte_order::load_le<std::uint32_t>(take(4)); }
    std::uint64_t u64_le() { return byte_order::load_le<std::uint64_t>(take(8)); }
    std::uint16_t u16_be() { return byte_order::load_be<std::uint16_t>(take(2)); }
    std::uint32_t u32_be() { return byte_order::load_be<std::uint32_t>(take(4)); }
    std::uint64_t u64_be() { return byte_order::load_be<std::uint64_t>(take(8)); }

    // The next `count` bytes, as a view into the reader's span.
    std::span<const std::uint8_t> bytes(std::size_t count) { return {take(count), count}; }

    // The next out.size() bytes, copied into `out`.
    void copy_to(std::span<std::uint8_t> out);

    // The next N bytes as an array.
    template <std::size_t N>
    std::array<std::uint8_t, N> array() {
        std::array<std::uint8_t, N> out{};
        copy_to(out);
        return out;
    }

    void skip(std::size_t count) { take(count); }

    // Reads as many bytes as `expected` holds; whether they are the same.
    bool match(std::span<const std::uint8_t> expected) {
        const std::uint8_t* p = take(expected.size());
        return std::equal(expected.begin(), expected.end(), p);
    }
    bool match(std::string_view expected) {
        const std::uint8_t* p = take(expected.size());
        return std::equal(expected.begin(), expected.end(), p,
                          [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; });
    }

    // Everything not read yet (possibly nothing); the reader is at its end after.
    std::span<const std::uint8_t> rest() noexcept {
        const auto out = bytes_.subspan(position_);
        position_ = bytes_.size();
        return out;
    }

    std::size_t position() const noexcept { return position_; }
    std::size_t remaining() const noexcept { return bytes_.size() - position_; }
    bool at_end() const noexcept { return position_ == bytes_.size(); }

    // Throws what a read past the end throws; for codecs whose length checks
    // fail with the same text.
    [[noreturn]] void fail() const;

private:
    // The next `count` bytes; throws without moving when fewer are left.
    const std::uint8_t* take(std::size_t count) {
        if (remaining() < count) fail();
        const std::uint8_t* p = bytes_.data() + position_;
        position_ += count;
        return p;
    }

    std::span<const std::uint8_t> bytes_;
    std::string_view short_text_;
    ShortRead kind_;
    std::size_t position_ = 0;
};

// Writes fields in order, either appended to a vector or into a fixed buffer.
class ByteWriter {
public:
    // Appends to `out` (which keeps what it already held).
    explicit ByteWriter(std::vector<std::uint8_t>& out) noexcept : grow_(&out) {}
    // Writes into `out` from its start; a write past its end throws
    // std::out_of_range and writes nothing.
    explicit ByteWriter(std::span<std::uint8_t> out) noexcept : fixed_(out) {}

    void u8(std::uint8_t value) { *take(1) = value; }
    void u16_le(std::uint16_t value) { byte_order::store_le(take(2), value); }
    void u32_le(std::uint32_t value) { byte_order::store_le(take(4), value); }
    void u64_le(std::uint64_t value) { byte_order::store_le(take(8), value); }
    void u16_be(std::uint16_t value) { byte_order::store_be(take(2), value); }
    void u32_be(std::uint32_t value) { byte_order::store_be(take(4), value); }
    void u64_be(std::uint64_t value) { byte_order::store_be(take(8), value); }

    void bytes(std::span<const std::uint8_t> data);
    // The text's bytes as they are: no length, no terminator.
    void text(std::string_view data);
    void zeros(std::size_t count);

    // Bytes written through this writer so far.
    std::size_t written() const noexcept { return written_; }

private:
    // Room for the next `count` bytes.
    std::uint8_t* take(std::size_t count);

    std::vector<std::uint8_t>* grow_ = nullptr;
    std::span<std::uint8_t> fixed_;
    std::size_t written_ = 0;
};

}  // namespace remote
