#pragma once
// SHA-256 (FIPS 180-4) of the session core, with a portable block function and
// one on the x86 SHA extensions, chosen once per process from CPUID.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace remote::lan {

using Sha256Digest = std::array<std::uint8_t, 32>;
using Sha256BlockFn = void (*)(std::uint32_t state[8], const std::uint8_t* blocks, std::size_t count);

// Compress `count` 64-byte blocks into `state`.
void sha256_blocks_portable(std::uint32_t state[8], const std::uint8_t* blocks, std::size_t count);
// The same on the SHA extensions; call only when sha256_cpu_has_extensions().
void sha256_blocks_extensions(std::uint32_t state[8], const std::uint8_t* blocks, std::size_t count);

// SHA plus SSE2, SSSE3 and SSE4.1; probed on first use and cached for the process.
bool sha256_cpu_has_extensions() noexcept;

class Sha256 {
public:
    Sha256() noexcept;  // uses the block function chosen for this processor
    explicit Sha256(Sha256BlockFn blocks) noexcept;

    void update(const void* data, std::size_t size) noexcept;
    void update(std::span<const std::uint8_t> bytes) noexcept { update(bytes.data(), bytes.size()); }
    void update_u32_le(std::uint32_t value) noexcept;
    Sha256Digest finish() noexcept;

private:
    Sha256BlockFn blocks_;
    std::uint32_t state_[8];
    std::uint8_t buffer_[64];
    std::size_t buffered_ = 0;
    std::uint64_t total_ = 0;
};

Sha256Digest sha256(std::span<const std::uint8_t> bytes) noexcept;

}  // namespace remote::lan
