#include "remote/common/fresh_memory.hpp"

#include <sys/mman.h>

namespace remote {

namespace {

std::size_t whole_huge_pages(std::size_t bytes) noexcept {
    return (bytes + kHugePageBytes - 1) & ~(kHugePageBytes - 1);
}

}  // namespace

void* allocate_fresh(std::size_t bytes) {
    if (bytes < kFreshMappingBytes) return ::operator new(bytes);
    if (bytes > std::numeric_limits<std::size_t>::max() - 2 * kHugePageBytes) throw std::bad_alloc();
    const std::size_t size = whole_huge_pages(bytes);
    // One huge page more than needed, so that a 2 MiB boundary lies in the
    // first one; the parts before it and after the buffer are given back.
    void* const mapped =
        ::mmap(nullptr, size + kHugePageBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) throw std::bad_alloc();
    const auto begin = reinterpret_cast<std::uintptr_t>(mapped);
    const std::uintptr_t aligned = (begin + kHugePageBytes - 1) & ~std::uintptr_t{kHugePageBytes - 1};
    if (aligned > begin) ::munmap(mapped, aligned - begin);
    const std::uintptr_t end = begin + size + kHugePageBytes;
    if (end > aligned + size) ::munmap(reinterpret_cast<void*>(aligned + size), end - (aligned + size));
    ::madvise(reinterpret_cast<void*>(aligned), size, MADV_HUGEPAGE);
    return reinterpret_cast<void*>(aligned);
}

void release_fresh(void* data, std::size_t bytes) noexcept {
    if (data == nullptr) return;
    if (bytes < kFreshMappingBytes) {
        ::operator delete(data);
        return;
    }
    ::munmap(data, whole_huge_pages(bytes));
}

}  // namespace remote
