#pragma once
// A small set of persistent worker threads that splits a picture's rows into
// horizontal bands and works them in parallel, the calling thread taking its
// share. Used by the per-frame pixel conversions at large sizes, where one
// core alone spends a millisecond or more on every frame.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace remote {

class BandPool {
public:
    // `helpers` worker threads besides the caller; 0 works every band on the caller.
    explicit BandPool(std::size_t helpers);
    ~BandPool();
    BandPool(const BandPool&) = delete;
    BandPool& operator=(const BandPool&) = delete;

    // The most bands one call splits into (the helpers and the caller).
    std::size_t bands() const noexcept { return threads_.size() + 1; }

    // Calls work(first_row, row_count) over consecutive bands that cover rows
    // [0, rows) exactly once; every band but the last starts and ends on a
    // multiple of `step` (2 keeps the chroma rows of 4:2:0 pictures whole).
    // Returns when every band is done; the first exception a band threw is
    // then rethrown. While another caller is using the pool, the whole range
    // runs as one band on the calling thread.
    void for_bands(int rows, int step, const std::function<void(int, int)>& work);

    // The process's pool: three helpers, made on first use.
    static BandPool& shared();

private:
    void serve();
    void work_bands(std::unique_lock<std::mutex>& lock);

    std::mutex run_mutex_;  // one for_bands call at a time
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable done_;
    // The current call, guarded by mutex_; work_ is null between calls.
    const std::function<void(int, int)>* work_ = nullptr;
    std::uint64_t generation_ = 0;
    int rows_ = 0;
    int band_rows_ = 0;
    int band_count_ = 0;
    int next_band_ = 0;
    int finished_bands_ = 0;
    int joined_helpers_ = 0;
    std::exception_ptr error_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

// The shared pool when a picture of `rows` rows gains from bands, else null.
// Below this size the hand-off costs about as much as it saves.
inline constexpr int kBandedMinRows = 720;
inline BandPool* band_pool_for(int rows) { return rows >= kBandedMinRows ? &BandPool::shared() : nullptr; }

}  // namespace remote
