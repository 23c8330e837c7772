#include "remote/common/bytes.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace remote {

void ByteReader::fail() const {
    if (kind_ == ShortRead::runtime_error) throw std::runtime_error(std::string(short_text_));
    throw std::invalid_argument(std::string(short_text_));
}

void ByteReader::copy_to(std::span<std::uint8_t> out) {
    if (out.empty()) return;
    const std::uint8_t* p = take(out.size());
    std::copy_n(p, out.size(), out.begin());
}

std::uint8_t* ByteWriter::take(std::size_t count) {
    if (grow_ != nullptr) {
        const std::size_t at = grow_->size();
        grow_->resize(at + count);
        written_ += count;
        return grow_->data() + at;
    }
    if (fixed_.size() - written_ < count) throw std::out_of_range("Field written past the end of its buffer");
    std::uint8_t* p = fixed_.data() + written_;
    written_ += count;
    return p;
}

void ByteWriter::bytes(std::span<const std::uint8_t> data) {
    if (data.empty()) return;
    std::uint8_t* p = take(data.size());
    std::copy(data.begin(), data.end(), p);
}

void ByteWriter::text(std::string_view data) {
    if (data.empty()) return;
    std::uint8_t* p = take(data.size());
    std::transform(data.begin(), data.end(), p, [](char c) { return static_cast<std::uint8_t>(c); });
}

void ByteWriter::zeros(std::size_t count) {
    if (count == 0) return;
    std::uint8_t* p = take(count);
    std::fill_n(p, count, std::uint8_t{0});
}

}  // namespace remote
