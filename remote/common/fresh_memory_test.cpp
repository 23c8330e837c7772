// test-labels: unit
#include "remote/common/fresh_memory.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

namespace {

// The VmFlags line of the mapping that holds `address`, from /proc/self/smaps.
std::string vm_flags_at(const void* address) {
    const auto at = reinterpret_cast<std::uintptr_t>(address);
    std::ifstream smaps("/proc/self/smaps");
    std::string line;
    bool inside = false;
    while (std::getline(smaps, line)) {
        std::uintptr_t from = 0, to = 0;
        char dash = 0;
        std::istringstream head(line);
        if (head >> std::hex >> from >> dash >> to && dash == '-') {
            inside = from <= at && at < to;
            continue;
        }
        if (inside && line.rfind("VmFlags:", 0) == 0) return line;
    }
    return {};
}

bool advised_at(const void* address) { return vm_flags_at(address).find(" hg") != std::string::npos; }

TEST(FreshMemory, LargeBuffersLieInWholeAdvisedHugePagesAndKeepTheirBytes) {
    constexpr std::size_t kPage = remote::kHugePageBytes;
    for (const std::size_t bytes : {remote::kFreshMappingBytes, std::size_t{1280} * 720 * 3 / 2, kPage, kPage + 1,
                                    std::size_t{1920} * 1080 * 4, 5 * kPage - 64}) {
        SCOPED_TRACE(bytes);
        remote::FreshBytes buffer = {1, 2, 3};
        buffer.resize(bytes);
        ASSERT_EQ(buffer.size(), bytes);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(buffer.data()) % kPage, 0u);
        EXPECT_EQ(buffer[0], 1);
        EXPECT_EQ(buffer[2], 3);
        EXPECT_EQ(buffer[3], 0);
        EXPECT_EQ(buffer[bytes - 1], 0);
        // From the first byte to the last whole huge page's end.
        EXPECT_TRUE(advised_at(buffer.data()));
        EXPECT_TRUE(advised_at(buffer.data() + bytes - 1));
        EXPECT_TRUE(advised_at(buffer.data() + (bytes + kPage - 1) / kPage * kPage - 1));

        // Within its capacity the buffer stays where it is.
        const std::uint8_t* const data = buffer.data();
        buffer.resize(16);
        buffer.resize(bytes);
        EXPECT_EQ(buffer.data(), data);
        EXPECT_EQ(buffer[bytes - 1], 0);
    }
}

TEST(FreshMemory, AGivenBackBufferServesTheNextOfItsSize) {
    const std::size_t bytes = std::size_t{1920} * 1080 * 4;
    void* data = remote::allocate_fresh(bytes);
    ASSERT_NE(data, nullptr);
    static_cast<std::uint8_t*>(data)[bytes - 1] = 1;
    remote::release_fresh(data, bytes);
    // The same whole huge pages (8.3 MB takes five), whatever the exact size.
    void* again = remote::allocate_fresh(bytes - 4096);
    EXPECT_EQ(again, data);
    remote::release_fresh(again, bytes - 4096);

    // A FreshBytes on a kept mapping still starts zeroed.
    remote::FreshBytes buffer(bytes);
    EXPECT_EQ(static_cast<void*>(buffer.data()), data);
    EXPECT_EQ(buffer[bytes - 1], 0);
}

TEST(FreshMemory, ABufferBeyondWhatIsKeptIsUnmappedWhole) {
    const std::size_t bytes = remote::kKeptFreshBytes + 1;
    void* data = remote::allocate_fresh(bytes);
    ASSERT_NE(data, nullptr);
    static_cast<std::uint8_t*>(data)[bytes - 1] = 1;
    remote::release_fresh(data, bytes);
    // Nothing of it, nor of the huge page mapped beyond it to align it, stays mapped.
    EXPECT_EQ(vm_flags_at(data), "");
    EXPECT_EQ(vm_flags_at(static_cast<std::uint8_t*>(data) + bytes - 1), "");
}

TEST(FreshMemory, SmallBuffersComeFromTheHeap) {
    remote::FreshBytes small(remote::kFreshMappingBytes - 1, 7);
    EXPECT_FALSE(advised_at(small.data()));
    EXPECT_EQ(small.back(), 7);
}

}  // namespace
