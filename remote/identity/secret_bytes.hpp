#pragma once
// A byte buffer for keys and plaintexts that is wiped before its memory is
// given back.

#include <openssl/crypto.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace remote::identity {

// Test seam: when set, sees every buffer right after it was wiped and before
// its memory is given back (tests show that nothing leaves unwiped).
using WipeObserver = void (*)(const std::uint8_t* data, std::size_t size);
inline std::atomic<WipeObserver> secret_wipe_observer{nullptr};

class SecretBytes {
public:
    SecretBytes() = default;
    explicit SecretBytes(std::size_t size) : bytes_(size, 0) {}
    explicit SecretBytes(std::span<const std::uint8_t> bytes) : bytes_(bytes.begin(), bytes.end()) {}
    SecretBytes(const SecretBytes&) = delete;
    SecretBytes& operator=(const SecretBytes&) = delete;
    SecretBytes(SecretBytes&& other) noexcept : bytes_(std::move(other.bytes_)) { other.bytes_.clear(); }
    SecretBytes& operator=(SecretBytes&& other) noexcept {
        if (this != &other) {
            wipe();
            bytes_ = std::move(other.bytes_);
            other.bytes_.clear();
        }
        return *this;
    }
    ~SecretBytes() { wipe(); }

    // Wipes the contents and makes the buffer empty.
    void wipe() noexcept {
        if (!bytes_.empty()) {
            OPENSSL_cleanse(bytes_.data(), bytes_.size());
            if (const WipeObserver observe = secret_wipe_observer.load(std::memory_order_relaxed)) {
                observe(bytes_.data(), bytes_.size());
            }
        }
        bytes_.clear();
    }
    // Wipes the old contents, then holds `size` zero bytes. Never reallocates
    // over live secret bytes without wiping them first.
    void reset(std::size_t size) {
        wipe();
        std::vector<std::uint8_t>().swap(bytes_);
        bytes_.assign(size, 0);
    }
    // Shrinks to `size` bytes (size <= this->size()), wiping the cut tail.
    void truncate(std::size_t size) noexcept {
        if (size >= bytes_.size()) return;
        OPENSSL_cleanse(bytes_.data() + size, bytes_.size() - size);
        bytes_.resize(size);
    }

    std::uint8_t* data() noexcept { return bytes_.data(); }
    const std::uint8_t* data() const noexcept { return bytes_.data(); }
    std::size_t size() const noexcept { return bytes_.size(); }
    bool empty() const noexcept { return bytes_.empty(); }
    std::span<const std::uint8_t> span() const noexcept { return {bytes_.data(), bytes_.size()}; }
    std::span<std::uint8_t> span() noexcept { return {bytes_.data(), bytes_.size()}; }

private:
    std::vector<std::uint8_t> bytes_;
};

}  // namespace remote::identity
