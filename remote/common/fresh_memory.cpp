#include "remote/common/fresh_memory.hpp"

#include <sys/mman.h>

#include <iterator>
#include <mutex>
#include <utility>
#include <vector>

namespace remote {

namespace {

std::size_t whole_huge_pages(std::size_t bytes) noexcept {
    return (bytes + kHugePageBytes - 1) & ~(kHugePageBytes - 1);
}

// Mappings given back, kept for the next buffer of their size: some pictures
// are made and dropped at the frame rate (synthesized frames, uploads), and a
// kept mapping has its pages already, as the heap's reused memory has.
struct KeptMappings {
    std::mutex mutex;
    std::vector<std::pair<void*, std::size_t>> mappings;  // oldest first
    std::size_t bytes = 0;
};

KeptMappings& kept() {
    // Never destroyed: buffers may be given back while the program exits.
    static KeptMappings* const mappings = new KeptMappings;
    return *mappings;
}

void* take_kept(std::size_t size) {
    KeptMappings& k = kept();
    std::lock_guard lock(k.mutex);
    for (auto it = k.mappings.rbegin(); it != k.mappings.rend(); ++it) {
        if (it->second != size) continue;
        void* const data = it->first;
        k.mappings.erase(std::next(it).base());
        k.bytes -= size;
        return data;
    }
    return nullptr;
}

bool keep(void* data, std::size_t size) noexcept {
    KeptMappings& k = kept();
    std::lock_guard lock(k.mutex);
    if (k.bytes + size > kKeptFreshBytes) return false;
    try {
        k.mappings.emplace_back(data, size);
    } catch (const std::bad_alloc&) {
        return false;
    }
    k.bytes += size;
    return true;
}

}  // namespace

void* allocate_fresh(std::size_t bytes) {
    if (bytes < kFreshMappingBytes) return ::operator new(bytes);
    if (bytes > std::numeric_limits<std::size_t>::max() - 2 * kHugePageBytes) throw std::bad_alloc();
    const std::size_t size = whole_huge_pages(bytes);
    if (void* const data = take_kept(size)) return data;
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
    const std::size_t size = whole_huge_pages(bytes);
    if (!keep(data, size)) ::munmap(data, size);
}

}  // namespace remote
