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

TEST(FreshMemory, ALargeBufferIsAdvisedBeforeItsFirstTouchAndKeepsItsBytes) {
    std::vector<std::uint8_t> buffer = {1, 2, 3};
    const std::size_t bytes = std::size_t{1920} * 1080 * 4;
    remote::resize_fresh(buffer, bytes);
    ASSERT_EQ(buffer.size(), bytes);
    EXPECT_EQ(buffer[0], 1);
    EXPECT_EQ(buffer[2], 3);
    EXPECT_EQ(buffer[3], 0);
    EXPECT_EQ(buffer[bytes - 1], 0);
    // The middle of the buffer lies in a whole 2 MiB page of it.
    EXPECT_NE(vm_flags_at(buffer.data() + bytes / 2).find(" hg"), std::string::npos);

    // Within its capacity the buffer stays where it is.
    const std::uint8_t* const data = buffer.data();
    remote::resize_fresh(buffer, 16);
    remote::resize_fresh(buffer, bytes);
    EXPECT_EQ(buffer.data(), data);
    EXPECT_EQ(buffer[bytes - 1], 0);
}

TEST(FreshMemory, RangesWithoutAWholeHugePageAreLeftAlone) {
    std::vector<std::uint8_t> small(64 * 1024);
    EXPECT_FALSE(remote::advise_huge_pages(small.data(), small.size()));
    EXPECT_FALSE(remote::advise_huge_pages(nullptr, std::size_t{16} << 20));
    std::vector<std::uint8_t> large(std::size_t{6} << 20);
    EXPECT_TRUE(remote::advise_huge_pages(large.data(), large.size()));
}

}  // namespace
