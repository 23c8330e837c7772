#include "remote/viewer/pixel_stock.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

namespace remote::viewer {
namespace {

using namespace std::chrono_literals;

// Waits (without sleeping) until the stock holds `count`; false after a
// generous limit.
bool holds(PixelStock& stock, std::size_t count) {
    const auto limit = std::chrono::steady_clock::now() + 20s;
    while (stock.ready() != count) {
        if (std::chrono::steady_clock::now() > limit) return false;
        std::this_thread::yield();
    }
    return true;
}

TEST(PixelStock, GivesTheMadeBuffersOfItsSizeOnly) {
    PixelStock stock;
    EXPECT_TRUE(stock.take(64).empty());
    stock.prepare(64, 3);
    ASSERT_TRUE(holds(stock, 3));
    EXPECT_TRUE(stock.take(32).empty()) << "another size";
    for (int k = 0; k < 3; ++k) {
        const FreshBytes buffer = stock.take(64);
        ASSERT_EQ(buffer.size(), 64u);
        EXPECT_TRUE(std::all_of(buffer.begin(), buffer.end(), [](std::uint8_t v) { return v == 0; }));
    }
    EXPECT_TRUE(stock.take(64).empty()) << "used up";

    // A new size drops what is left of the old one.
    stock.prepare(64, 2);
    ASSERT_TRUE(holds(stock, 2));
    stock.prepare(16, 1);
    ASSERT_TRUE(holds(stock, 1));
    EXPECT_TRUE(stock.take(64).empty());
    EXPECT_EQ(stock.take(16).size(), 16u);

    for (const auto& [bytes, count] : {std::pair<std::size_t, std::size_t>{0, 3}, {64, 0}}) {
        stock.prepare(bytes, count);
        EXPECT_EQ(stock.ready(), 0u);
        EXPECT_TRUE(stock.take(bytes).empty());
    }
}

// Clearing, and destroying, while large buffers are still being made stop
// the making and leave nothing behind.
TEST(PixelStock, ClearAndDestructionStopTheMaking) {
    PixelStock stock;
    stock.prepare(std::size_t{16} << 20, 64);
    stock.clear();
    EXPECT_EQ(stock.ready(), 0u);
    EXPECT_TRUE(stock.take(std::size_t{16} << 20).empty());
    stock.prepare(std::size_t{16} << 20, 64);
}

}  // namespace
}  // namespace remote::viewer
