#pragma once
// Byte buffers for channel messages. Some messages carry passwords, so every
// buffer is wiped when it is freed, including the old storage left behind when
// a vector grows.

#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

#include <openssl/crypto.h>

namespace toolkit {

template <class T>
struct WipingAllocator {
    using value_type = T;

    WipingAllocator() noexcept = default;
    template <class U>
    WipingAllocator(const WipingAllocator<U>&) noexcept {}

    T* allocate(std::size_t count) { return std::allocator<T>{}.allocate(count); }
    void deallocate(T* pointer, std::size_t count) noexcept {
        if (pointer != nullptr) OPENSSL_cleanse(pointer, count * sizeof(T));
        std::allocator<T>{}.deallocate(pointer, count);
    }

    template <class U>
    bool operator==(const WipingAllocator<U>&) const noexcept { return true; }
};

using MessageBytes = std::vector<std::uint8_t, WipingAllocator<std::uint8_t>>;

}  // namespace toolkit
