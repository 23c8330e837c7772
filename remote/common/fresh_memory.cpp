#include "remote/common/fresh_memory.hpp"

#include <sys/mman.h>

#include <utility>

namespace remote {

namespace {

constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;

}  // namespace

bool advise_huge_pages(void* data, std::size_t bytes) noexcept {
    const auto begin = reinterpret_cast<std::uintptr_t>(data);
    const std::uintptr_t first = (begin + kHugePage - 1) & ~(kHugePage - 1);
    const std::uintptr_t last = (begin + bytes) & ~(kHugePage - 1);
    if (data == nullptr || last <= first) return false;
    return ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE) == 0;
}

void resize_fresh(std::vector<std::uint8_t>& buffer, std::size_t bytes) {
    if (buffer.capacity() < bytes) {
        std::vector<std::uint8_t> fresh;
        fresh.reserve(bytes);
        advise_huge_pages(fresh.data(), bytes);
        fresh.assign(buffer.begin(), buffer.end());
        buffer = std::move(fresh);
    }
    buffer.resize(bytes);
}

}  // namespace remote
