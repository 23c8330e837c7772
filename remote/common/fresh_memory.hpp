#pragma once
// Large pixel buffers in huge pages. The first touch of fresh memory costs a
// page fault for every 4 KiB page, and on a virtual machine a fault is slow:
// a 1080p RGBA picture (8.3 MB) took 25-30 ms to zero on an idle machine and
// up to 90 ms under load, against under 1 ms in 2 MiB pages. Buffers that
// are made while video is already flowing (the first frames of a session)
// come from FreshAllocator: a buffer of 1 MiB or more gets a mapping of its
// own, whole 2 MiB pages on a 2 MiB boundary, advised for transparent huge
// pages before its first touch (a 720p NV12 picture, 1.4 MB, takes one huge
// page: some memory spent to spare 350 faults). Advice on a buffer from the
// ordinary heap helps little: the heap places it off the 2 MiB boundaries
// and only its whole pages inside can become huge pages. Mappings given back
// are kept, within a bound, for the next buffer of their size. Where the
// system has huge pages off ("never") the advice is ignored and nothing else
// changes.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>
#include <vector>

namespace remote {

inline constexpr std::size_t kHugePageBytes = std::size_t{2} << 20;
// Buffers from this size on get a mapping of their own.
inline constexpr std::size_t kFreshMappingBytes = std::size_t{1} << 20;
// Mappings given back are kept for reuse by a buffer of the same whole huge
// pages, up to this many bytes in all; beyond, they are unmapped.
inline constexpr std::size_t kKeptFreshBytes = std::size_t{64} << 20;

// `bytes` of memory aligned for any fundamental type, its contents undefined;
// from kFreshMappingBytes on, whole huge pages of a mapping of their own (see
// above), or a kept one of the same size. Throws std::bad_alloc.
void* allocate_fresh(std::size_t bytes);
// Gives back what allocate_fresh(bytes) returned, with the same `bytes`. Its
// memory may be handed out again as it is: a new buffer's bytes are not
// zero unless it zeroes them (FreshBytes' resize does).
void release_fresh(void* data, std::size_t bytes) noexcept;

template <class T>
struct FreshAllocator {
    using value_type = T;

    FreshAllocator() noexcept = default;
    template <class U>
    FreshAllocator(const FreshAllocator<U>&) noexcept {}

    T* allocate(std::size_t count) {
        if (count > std::numeric_limits<std::size_t>::max() / sizeof(T)) throw std::bad_array_new_length();
        return static_cast<T*>(allocate_fresh(count * sizeof(T)));
    }
    void deallocate(T* data, std::size_t count) noexcept { release_fresh(data, count * sizeof(T)); }

    template <class U>
    bool operator==(const FreshAllocator<U>&) const noexcept {
        return true;
    }
};

// Pixel bytes; resize() zeroes what it adds, which touches every new page.
using FreshBytes = std::vector<std::uint8_t, FreshAllocator<std::uint8_t>>;

}  // namespace remote
