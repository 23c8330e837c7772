#pragma once
// Large pixel buffers in huge pages. The first touch of fresh memory costs a
// page fault for every 4 KiB page, and on a virtual machine a fault is slow:
// a 1080p RGBA picture (8.3 MB) took 25-30 ms to zero on an idle machine and
// up to 90 ms under load, against about 1 ms in 2 MiB pages. Buffers that
// are made while video is already flowing (the first frames of a session)
// ask the kernel for transparent huge pages; where the system has them off
// ("never") the advice is ignored and nothing else changes.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace remote {

// Asks for huge pages over the whole 2 MiB-aligned pages inside
// [data, data + bytes); a range holding none of them is left alone.
// Returns whether advice was given.
bool advise_huge_pages(void* data, std::size_t bytes) noexcept;

// Resizes `buffer` to `bytes` as std::vector::resize does (what it held
// stays, new bytes are zero); when it must grow past its capacity, the new
// memory is advised before its first touch.
void resize_fresh(std::vector<std::uint8_t>& buffer, std::size_t bytes);

}  // namespace remote
