#include "remote/common/band_pool.hpp"

#include <algorithm>
#include <utility>

namespace remote {

BandPool::BandPool(std::size_t helpers) {
    threads_.reserve(helpers);
    try {
        for (std::size_t i = 0; i < helpers; ++i) threads_.emplace_back([this] { serve(); });
    } catch (...) {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        for (auto& thread : threads_) thread.join();
        throw;
    }
}

BandPool::~BandPool() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (auto& thread : threads_) thread.join();
}

BandPool& BandPool::shared() {
    // Never destroyed: a conversion may still run on some thread while the
    // process exits, and the idle helpers end with the process.
    static BandPool* const pool = [] {
        const unsigned cores = std::thread::hardware_concurrency();
        return new BandPool(cores > 1 ? std::min(3u, cores - 1) : 0u);
    }();
    return *pool;
}

void BandPool::for_bands(int rows, int step, const std::function<void(int, int)>& work) {
    if (rows <= 0) return;
    step = std::max(step, 1);
    const int parts = static_cast<int>(bands());
    int band_rows = (rows + parts - 1) / parts;
    band_rows = (band_rows + step - 1) / step * step;
    const int band_count = (rows + band_rows - 1) / band_rows;

    std::unique_lock run(run_mutex_, std::try_to_lock);
    if (!run.owns_lock() || band_count <= 1) {
        work(0, rows);
        return;
    }
    std::unique_lock lock(mutex_);
    work_ = &work;
    rows_ = rows;
    band_rows_ = band_rows;
    band_count_ = band_count;
    next_band_ = 0;
    finished_bands_ = 0;
    error_ = nullptr;
    ++generation_;
    lock.unlock();
    wake_.notify_all();
    lock.lock();
    work_bands(lock);
    // Helpers that took no band yet never will; those that did are waited for,
    // so none touches `work` after the return.
    done_.wait(lock, [this] { return finished_bands_ == band_count_ && joined_helpers_ == 0; });
    work_ = nullptr;
    const std::exception_ptr error = std::exchange(error_, nullptr);
    lock.unlock();
    run.unlock();
    if (error) std::rethrow_exception(error);
}

void BandPool::work_bands(std::unique_lock<std::mutex>& lock) {
    while (next_band_ < band_count_) {
        const int first = next_band_++ * band_rows_;
        const int count = std::min(band_rows_, rows_ - first);
        const std::function<void(int, int)>& work = *work_;
        lock.unlock();
        std::exception_ptr error;
        try {
            work(first, count);
        } catch (...) {
            error = std::current_exception();
        }
        lock.lock();
        if (error && !error_) error_ = error;
        ++finished_bands_;
    }
}

void BandPool::serve() {
    std::uint64_t seen = 0;
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [&] { return stopping_ || (work_ != nullptr && generation_ != seen); });
        if (stopping_) return;
        seen = generation_;
        ++joined_helpers_;
        work_bands(lock);
        --joined_helpers_;
        if (joined_helpers_ == 0) done_.notify_one();
    }
}

}  // namespace remote
