// test-labels: unit
#include "remote/common/band_pool.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using remote::BandPool;

// Runs one call and checks the bands it was given: every row exactly once,
// no more bands than the pool has, and every band but the last on `step`.
void expect_bands_cover(BandPool& pool, int rows, int step) {
    std::mutex mutex;
    std::vector<std::pair<int, int>> bands;
    std::vector<int> hits(static_cast<std::size_t>(std::max(rows, 0)), 0);
    pool.for_bands(rows, step, [&](int first, int count) {
        std::lock_guard lock(mutex);
        bands.emplace_back(first, count);
        for (int row = first; row < first + count; ++row) ++hits.at(static_cast<std::size_t>(row));
    });
    const std::string where = "rows " + std::to_string(rows) + " step " + std::to_string(step) + " bands " +
                              std::to_string(pool.bands());
    EXPECT_TRUE(std::all_of(hits.begin(), hits.end(), [](int h) { return h == 1; })) << where;
    EXPECT_LE(bands.size(), pool.bands()) << where;
    std::sort(bands.begin(), bands.end());
    for (std::size_t i = 0; i + 1 < bands.size(); ++i) {
        EXPECT_GT(bands[i].second, 0) << where;
        EXPECT_EQ(bands[i].first % step, 0) << where;
        EXPECT_EQ(bands[i].second % step, 0) << where;
    }
}

TEST(BandPool, BandsCoverEveryRowOnceOnStepBoundaries) {
    struct Case {
        std::size_t helpers;
        int rows;
        int step;
    };
    const Case cases[] = {
        {3, 1080, 2}, {3, 720, 2},  {3, 7, 2},  {3, 2, 2},  {3, 1, 2},   {3, 0, 2},
        {3, 1081, 2}, {3, 13, 1},   {3, 10, 4}, {1, 1080, 2}, {1, 3, 2}, {0, 1080, 2},
        {5, 11, 2},   {7, 1000, 16},
    };
    for (const Case& c : cases) {
        BandPool pool(c.helpers);
        expect_bands_cover(pool, c.rows, c.step);
        expect_bands_cover(pool, c.rows, c.step);  // the same pool again
    }
}

TEST(BandPool, LargePictureRunsOnMoreThanOneThread) {
    BandPool pool(3);
    // Every band waits until a second thread has joined in, so the call can
    // only return when the helpers really work bands.
    std::mutex mutex;
    std::vector<std::thread::id> threads;
    std::atomic<int> started{0};
    pool.for_bands(1080, 2, [&](int, int) {
        ++started;
        {
            std::lock_guard lock(mutex);
            if (std::find(threads.begin(), threads.end(), std::this_thread::get_id()) == threads.end())
                threads.push_back(std::this_thread::get_id());
        }
        while (started.load() < 2) std::this_thread::yield();
    });
    EXPECT_GE(threads.size(), 2u);
}

TEST(BandPool, FirstErrorIsRethrownAfterAllBandsAndThePoolStaysUsable) {
    BandPool pool(3);
    std::atomic<int> done{0};
    EXPECT_THROW(pool.for_bands(1080, 2,
                                [&](int first, int) {
                                    ++done;
                                    if (first == 0) throw std::runtime_error("band failed");
                                }),
                 std::runtime_error);
    EXPECT_EQ(done.load(), 4);
    expect_bands_cover(pool, 1080, 2);
}

TEST(BandPool, PoolsAreDestroyedIdleBusyAndAfterManyCalls) {
    for (int round = 0; round < 50; ++round) {
        BandPool never_used(3);
        BandPool used(3);
        for (int call = 0; call < round % 5; ++call) expect_bands_cover(used, 64 + round, 2);
    }
    auto pool = std::make_unique<BandPool>(2);
    for (int call = 0; call < 500; ++call) {
        std::atomic<int> rows{0};
        pool->for_bands(37, 2, [&](int, int count) { rows += count; });
        ASSERT_EQ(rows.load(), 37);
    }
    pool.reset();
    expect_bands_cover(BandPool::shared(), 1080, 2);
}

TEST(BandPool, CallersOnSeveralThreadsEachGetTheirWholeRange) {
    BandPool pool(3);
    std::vector<std::thread> callers;
    std::atomic<bool> failed{false};
    for (int t = 0; t < 4; ++t)
        callers.emplace_back([&, t] {
            for (int call = 0; call < 200; ++call) {
                const int rows = 100 + t * 17 + call % 9;
                std::vector<std::atomic<int>> hits(static_cast<std::size_t>(rows));
                pool.for_bands(rows, 2, [&](int first, int count) {
                    for (int row = first; row < first + count; ++row) ++hits[static_cast<std::size_t>(row)];
                });
                for (auto& h : hits)
                    if (h.load() != 1) failed = true;
            }
        });
    for (auto& caller : callers) caller.join();
    EXPECT_FALSE(failed.load());
}

}  // namespace
