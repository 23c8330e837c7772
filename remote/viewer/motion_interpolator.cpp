#include "remote/viewer/motion_interpolator.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <functional>
#include <mutex>
#include <new>
#include <stdexcept>
#include <stop_token>
#include <thread>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define REMOTE_WARP_AVX2 1
#endif

#include "remote/viewer/frames_similar.hpp"

namespace remote::viewer {

// Splits a run of items into chunks that the caller and the workers take in
// turn. One run at a time (the interpolator's single user).
class WorkerPool {
public:
    using Body = std::function<void(std::size_t begin, std::size_t end)>;

    explicit WorkerPool(unsigned threads) {
        workers_.reserve(threads > 0 ? threads - 1 : 0);
        for (unsigned i = 1; i < threads; ++i)
            workers_.emplace_back([this](std::stop_token stop) { work(std::move(stop)); });
    }

    ~WorkerPool() {
        for (auto& worker : workers_) worker.request_stop();
        workers_.clear();  // joins
    }

    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Calls body over [0, count) in chunks of `grain` items; returns when all
    // chunks are done and raises the first error a chunk raised.
    void run(std::size_t count, std::size_t grain, const Body& body) {
        if (count == 0) return;
        Job job(body, count, std::max<std::size_t>(grain, 1));
        job.chunks = (count + job.grain - 1) / job.grain;
        if (workers_.empty() || job.chunks == 1) {
            body(0, count);
            return;
        }
        {
            std::lock_guard lock(mutex_);
            job_ = &job;
            busy_ = workers_.size();
            generation_ += 1;
        }
        start_.notify_all();
        drain(job);
        {
            std::unique_lock lock(mutex_);
            done_.wait(lock, [&] { return busy_ == 0; });
            job_ = nullptr;
        }
        if (job.error) std::rethrow_exception(job.error);
    }

private:
    struct Job {
        Job(const Body& body_in, std::size_t count_in, std::size_t grain_in)
            : body(body_in), count(count_in), grain(grain_in) {}
        const Body& body;
        std::size_t count;
        std::size_t grain;
        std::size_t chunks = 0;
        std::atomic<std::size_t> next{0};
        std::mutex error_mutex;
        std::exception_ptr error;
    };

    static void drain(Job& job) {
        for (;;) {
            const std::size_t chunk = job.next.fetch_add(1, std::memory_order_relaxed);
            if (chunk >= job.chunks) return;
            const std::size_t begin = chunk * job.grain;
            try {
                job.body(begin, std::min(job.count, begin + job.grain));
            } catch (...) {
                std::lock_guard lock(job.error_mutex);
                if (!job.error) job.error = std::current_exception();
            }
        }
    }

    void work(std::stop_token stop) {
        std::uint64_t seen = 0;
        std::unique_lock lock(mutex_);
        for (;;) {
            if (!start_.wait(lock, stop, [&] { return generation_ != seen; })) return;
            seen = generation_;
            Job* job = job_;
            lock.unlock();
            drain(*job);
            lock.lock();
            if (--busy_ == 0) done_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable_any start_;
    std::condition_variable done_;
    Job* job_ = nullptr;
    std::size_t busy_ = 0;
    std::uint64_t generation_ = 0;
    std::vector<std::jthread> workers_;  // last: joined before the rest goes
};

namespace {

static_assert(std::endian::native == std::endian::little, "pixels are handled as little-endian words");

constexpr int kMaxLuma = 32640;  // 255 * 128
// Cost units (sums of 16 luminance differences) to the 0 ... 1 score scale.
constexpr double kCostScale = 1.0 / (16.0 * kMaxLuma);
constexpr double kLengthPenalty = 0.000001;
// Scores below 0.07 let a pixel blend. The warp reads scores in 1/4096
// (kScoreOne) and samples them with weights in 1/1024 (forward field at pixel
// centres) or 1/65536 (backward field at any position).
constexpr double kScoreOne = 4096.0;
constexpr std::int32_t kForwardScoreLimit = 293602;        // ceil(0.07 * 4096 * 1024)
constexpr std::int64_t kBackwardScoreLimit = 18'790'482;  // ceil(0.07 * 4096 * 65536)

// 0.299 R + 0.587 G + 0.114 B in 1/128 level steps (weights in 1/16384).
inline std::int16_t luma(const std::uint8_t* rgba) {
    return static_cast<std::int16_t>((4899 * rgba[0] + 9617 * rgba[1] + 1868 * rgba[2] + 64) >> 7);
}

// Sum over 16 points of |source - target|: the source's 16 values in order,
// the target's as four rows of four values `stride` apart.
inline int block_cost(const std::int16_t* source, const std::int16_t* target, std::size_t row_step) {
#if defined(__SSE2__)
    const __m128i s0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(source));
    const __m128i s1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(source + 8));
    const __m128i t0 = _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(target)),
                                          _mm_loadl_epi64(reinterpret_cast<const __m128i*>(target + row_step)));
    const __m128i t1 =
        _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(target + 2 * row_step)),
                           _mm_loadl_epi64(reinterpret_cast<const __m128i*>(target + 3 * row_step)));
    // Values are 0 ... 32640, so max - min is the absolute difference and fits.
    const __m128i d0 = _mm_sub_epi16(_mm_max_epi16(s0, t0), _mm_min_epi16(s0, t0));
    const __m128i d1 = _mm_sub_epi16(_mm_max_epi16(s1, t1), _mm_min_epi16(s1, t1));
    const __m128i ones = _mm_set1_epi16(1);
    __m128i sum = _mm_add_epi32(_mm_madd_epi16(d0, ones), _mm_madd_epi16(d1, ones));
    sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, _MM_SHUFFLE(1, 0, 3, 2)));
    sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, _MM_SHUFFLE(2, 3, 0, 1)));
    return _mm_cvtsi128_si32(sum);
#else
    int sum = 0;
    for (int row = 0; row < 4; ++row)
        for (int k = 0; k < 4; ++k) sum += std::abs(int{source[row * 4 + k]} - int{target[row * row_step + k]});
    return sum;
#endif
}

inline std::uint32_t load_pixel(const std::uint8_t* p) {
    std::uint32_t value;
    std::memcpy(&value, p, 4);
    return value;
}

#if !defined(__SSE2__)
// RGBA pixel <-> four 16-bit lanes (R, B, G, A), room for 8-bit weights.
inline std::uint64_t spread(std::uint32_t p) {
    return (p & 0x00FF00FFu) | (static_cast<std::uint64_t>(p & 0xFF00FF00u) << 24);
}

inline std::uint32_t gather(std::uint64_t lanes) {
    return static_cast<std::uint32_t>((lanes & 0x00FF00FFu) | ((lanes >> 24) & 0xFF00FF00u));
}

constexpr std::uint64_t kLaneMask = 0x00FF00FF00FF00FFull;
constexpr std::uint64_t kLaneHalf = 0x0080008000800080ull;

// (x * (256 - w) + y * w) / 256 per lane, rounded; lanes hold 0 ... 255.
inline std::uint64_t lerp_lanes(std::uint64_t x, std::uint64_t y, std::uint32_t w) {
    return ((x * (256 - w) + y * w + kLaneHalf) >> 8) & kLaneMask;
}

// Bilinear sample at (x, y) in 1/256 pixel, both inside the picture; the
// right and lower neighbours are clamped to the last column and row.
inline std::uint64_t sample(const std::uint8_t* pixels, std::uint32_t width, std::uint32_t height, std::int32_t x,
                            std::int32_t y) {
    const std::uint32_t x0 = static_cast<std::uint32_t>(x) >> 8;
    const std::uint32_t y0 = static_cast<std::uint32_t>(y) >> 8;
    const std::uint32_t fx = static_cast<std::uint32_t>(x) & 255;
    const std::uint32_t fy = static_cast<std::uint32_t>(y) & 255;
    const std::uint8_t* row0 = pixels + std::size_t{y0} * width * 4;
    if ((fx | fy) == 0) return spread(load_pixel(row0 + x0 * 4));
    const std::uint32_t x1 = std::min(x0 + 1, width - 1);
    const std::uint32_t y1 = std::min(y0 + 1, height - 1);
    const std::uint8_t* row1 = pixels + std::size_t{y1} * width * 4;
    const std::uint64_t top = lerp_lanes(spread(load_pixel(row0 + x0 * 4)), spread(load_pixel(row0 + x1 * 4)), fx);
    if (fy == 0) return top;
    const std::uint64_t bottom =
        lerp_lanes(spread(load_pixel(row1 + x0 * 4)), spread(load_pixel(row1 + x1 * 4)), fx);
    return lerp_lanes(top, bottom, fy);
}

#endif

// Samples a at (ax, ay) and b at (bx, by) as sample() does and blends them
// with b's weight t8 in 1/256 as lerp_lanes() does; returns the RGBA word.
#if defined(__SSE2__)
// A lerp with weight 0 returns its first input exactly, so the eight 16-bit
// lanes always take every step; each lane's sum stays below 65536.
inline __m128i lerp_epi16(__m128i x, __m128i y, __m128i w) {
    const __m128i rest = _mm_sub_epi16(_mm_set1_epi16(256), w);
    const __m128i sum = _mm_add_epi16(_mm_add_epi16(_mm_mullo_epi16(x, rest), _mm_mullo_epi16(y, w)),
                                      _mm_set1_epi16(128));
    return _mm_srli_epi16(sum, 8);
}

inline std::uint32_t sample_blend(const std::uint8_t* a, const std::uint8_t* b, std::uint32_t width,
                                  std::uint32_t height, std::int32_t ax, std::int32_t ay, std::int32_t bx,
                                  std::int32_t by, std::uint32_t t8) {
    const std::size_t row_bytes = std::size_t{width} * 4;
    const std::uint32_t ax0 = static_cast<std::uint32_t>(ax) >> 8;
    const std::uint32_t ay0 = static_cast<std::uint32_t>(ay) >> 8;
    const std::uint32_t bx0 = static_cast<std::uint32_t>(bx) >> 8;
    const std::uint32_t by0 = static_cast<std::uint32_t>(by) >> 8;
    const std::uint8_t* a0 = a + ay0 * row_bytes;
    const std::uint8_t* a1 = a + std::min(ay0 + 1, height - 1) * row_bytes;
    const std::uint8_t* b0 = b + by0 * row_bytes;
    const std::uint8_t* b1 = b + std::min(by0 + 1, height - 1) * row_bytes;
    const std::size_t ac0 = std::size_t{ax0} * 4;
    const std::size_t ac1 = std::size_t{std::min(ax0 + 1, width - 1)} * 4;
    const std::size_t bc0 = std::size_t{bx0} * 4;
    const std::size_t bc1 = std::size_t{std::min(bx0 + 1, width - 1)} * 4;
    const auto word = [](const std::uint8_t* p) { return _mm_cvtsi32_si128(static_cast<int>(load_pixel(p))); };
    // Left neighbours [a top, a bottom, b top, b bottom], right ones likewise.
    const __m128i left = _mm_unpacklo_epi64(_mm_unpacklo_epi32(word(a0 + ac0), word(a1 + ac0)),
                                            _mm_unpacklo_epi32(word(b0 + bc0), word(b1 + bc0)));
    const __m128i right = _mm_unpacklo_epi64(_mm_unpacklo_epi32(word(a0 + ac1), word(a1 + ac1)),
                                             _mm_unpacklo_epi32(word(b0 + bc1), word(b1 + bc1)));
    const __m128i zero = _mm_setzero_si128();
    const __m128i from_a = lerp_epi16(_mm_unpacklo_epi8(left, zero), _mm_unpacklo_epi8(right, zero),
                                      _mm_set1_epi16(static_cast<short>(ax & 255)));
    const __m128i from_b = lerp_epi16(_mm_unpackhi_epi8(left, zero), _mm_unpackhi_epi8(right, zero),
                                      _mm_set1_epi16(static_cast<short>(bx & 255)));
    // [a top, b top] towards [a bottom, b bottom].
    const __m128i fy = _mm_unpacklo_epi64(_mm_set1_epi16(static_cast<short>(ay & 255)),
                                          _mm_set1_epi16(static_cast<short>(by & 255)));
    const __m128i both = lerp_epi16(_mm_unpacklo_epi64(from_a, from_b), _mm_unpackhi_epi64(from_a, from_b), fy);
    const __m128i blended =
        lerp_epi16(both, _mm_unpackhi_epi64(both, both), _mm_set1_epi16(static_cast<short>(t8)));
    return static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm_packus_epi16(blended, blended)));
}
#else
inline std::uint32_t sample_blend(const std::uint8_t* a, const std::uint8_t* b, std::uint32_t width,
                                  std::uint32_t height, std::int32_t ax, std::int32_t ay, std::int32_t bx,
                                  std::int32_t by, std::uint32_t t8) {
    return gather(lerp_lanes(sample(a, width, height, ax, ay), sample(b, width, height, bx, by), t8));
}
#endif

#if defined(REMOTE_WARP_AVX2) && defined(__SSE2__)
// What one row of the warp reads; see MotionInterpolator::warp_row.
struct WarpSpan {
    const std::int32_t* row_vx;
    const std::int32_t* row_vy;
    const std::int32_t* row_score;
    const std::int32_t* column_first;
    const std::int32_t* column_second;
    const std::int32_t* column_weight;
    const std::int32_t* backward_vectors;  // vx | vy << 16
    const std::int32_t* backward_score;
    const std::uint8_t* a;
    const std::uint8_t* b;
    const std::uint8_t* nearer;
    std::uint8_t* out;
    std::uint32_t width;
    std::uint32_t height;
    std::int32_t grid_width;
    std::int32_t last_grid_column;
    std::int32_t last_grid_row;
    std::int32_t py;
    std::uint32_t t12;
    std::uint32_t t8;
};

bool have_avx2() {
    static const bool supported = __builtin_cpu_supports("avx2");
    return supported;
}

#define REMOTE_AVX2 __attribute__((target("avx2"), always_inline)) inline

// Lanes with 0 <= v < limit.
REMOTE_AVX2 __m256i inside(__m256i v, __m256i limit) {
    return _mm256_andnot_si256(_mm256_cmpgt_epi32(_mm256_setzero_si256(), v), _mm256_cmpgt_epi32(limit, v));
}

REMOTE_AVX2 __m256i gather(const std::int32_t* base, __m256i index) {
    return _mm256_i32gather_epi32(reinterpret_cast<const int*>(base), index, 4);
}

// x * x_weight + y * y_weight per lane.
REMOTE_AVX2 __m256i mix(__m256i x, __m256i x_weight, __m256i y, __m256i y_weight) {
    return _mm256_add_epi32(_mm256_mullo_epi32(x, x_weight), _mm256_mullo_epi32(y, y_weight));
}

// The signed low 16 bits of each lane.
REMOTE_AVX2 __m256i low_half(__m256i v) { return _mm256_srai_epi32(_mm256_slli_epi32(v, 16), 16); }

REMOTE_AVX2 __m256i clamp_lanes(__m256i v, __m256i last) {
    return _mm256_min_epi32(_mm256_max_epi32(v, _mm256_setzero_si256()), last);
}

REMOTE_AVX2 int below_half(__m128i x, __m128i xw, __m128i y, __m128i yw, __m256d limit) {
    const __m256d sum = _mm256_add_pd(_mm256_mul_pd(_mm256_cvtepi32_pd(x), _mm256_cvtepi32_pd(xw)),
                                      _mm256_mul_pd(_mm256_cvtepi32_pd(y), _mm256_cvtepi32_pd(yw)));
    return _mm256_movemask_pd(_mm256_cmp_pd(sum, limit, _CMP_LT_OQ));
}

// Bit per lane where x * xw + y * yw < limit, exactly (products below 2^53).
REMOTE_AVX2 int below(__m256i x, __m256i xw, __m256i y, __m256i yw, __m256d limit) {
    return below_half(_mm256_castsi256_si128(x), _mm256_castsi256_si128(xw), _mm256_castsi256_si128(y),
                      _mm256_castsi256_si128(yw), limit) |
           (below_half(_mm256_extracti128_si256(x, 1), _mm256_extracti128_si256(xw, 1),
                       _mm256_extracti128_si256(y, 1), _mm256_extracti128_si256(yw, 1), limit)
            << 4);
}

// (x * (256 - w) + y * w + 128) >> 8 per 16-bit lane, as lerp_lanes().
REMOTE_AVX2 __m256i lerp_words(__m256i x, __m256i y, __m256i w) {
    const __m256i rest = _mm256_sub_epi16(_mm256_set1_epi16(256), w);
    const __m256i sum = _mm256_add_epi16(_mm256_add_epi16(_mm256_mullo_epi16(x, rest), _mm256_mullo_epi16(y, w)),
                                         _mm256_set1_epi16(128));
    return _mm256_srli_epi16(sum, 8);
}

// Eight RGBA pixels from x towards y, weight w (0 ... 256, one per pixel as
// 16-bit words w | w << 16) in 1/256.
REMOTE_AVX2 __m256i lerp_pixels(__m256i x, __m256i y, __m256i w_low, __m256i w_high) {
    const __m256i zero = _mm256_setzero_si256();
    const __m256i low = lerp_words(_mm256_unpacklo_epi8(x, zero), _mm256_unpacklo_epi8(y, zero), w_low);
    const __m256i high = lerp_words(_mm256_unpackhi_epi8(x, zero), _mm256_unpackhi_epi8(y, zero), w_high);
    return _mm256_packus_epi16(low, high);
}

// Per-pixel weights (0 ... 255 in int32 lanes) spread to the 16-bit words of
// the unpacked low and high pixel pairs.
REMOTE_AVX2 void spread_weights(__m256i w, __m256i& low, __m256i& high) {
    const __m256i words = _mm256_or_si256(w, _mm256_slli_epi32(w, 16));
    low = _mm256_unpacklo_epi32(words, words);
    high = _mm256_unpackhi_epi32(words, words);
}

// The pixels at `index` and index + 1 for eight lanes; `last` lanes take the
// second for both.
REMOTE_AVX2 void pixel_pairs(const std::uint8_t* pixels, __m256i index, __m256i last, __m256i& left,
                             __m256i& right) {
    const auto* base = reinterpret_cast<const long long*>(pixels);
    const __m256 low = _mm256_castsi256_ps(_mm256_i32gather_epi64(base, _mm256_castsi256_si128(index), 4));
    const __m256 high = _mm256_castsi256_ps(_mm256_i32gather_epi64(base, _mm256_extracti128_si256(index, 1), 4));
    // shuffle_ps leaves the lanes in the order 0 1 4 5 2 3 6 7.
    const __m256i even = _mm256_castps_si256(_mm256_shuffle_ps(low, high, _MM_SHUFFLE(2, 0, 2, 0)));
    const __m256i odd = _mm256_castps_si256(_mm256_shuffle_ps(low, high, _MM_SHUFFLE(3, 1, 3, 1)));
    right = _mm256_permute4x64_epi64(odd, _MM_SHUFFLE(3, 1, 2, 0));
    left = _mm256_blendv_epi8(_mm256_permute4x64_epi64(even, _MM_SHUFFLE(3, 1, 2, 0)), right, last);
}

// sample() for eight positions in 1/256 pixel; lanes outside `chosen` read
// pixel 0.
REMOTE_AVX2 __m256i sample_lanes(const std::uint8_t* pixels, __m256i x, __m256i y, __m256i chosen,
                                 __m256i width_m1, __m256i height_m1, __m256i width) {
    const __m256i c255 = _mm256_set1_epi32(255);
    const __m256i x0 = _mm256_srli_epi32(x, 8);
    const __m256i y0 = _mm256_srli_epi32(y, 8);
    const __m256i y1 = _mm256_min_epi32(_mm256_add_epi32(y0, _mm256_set1_epi32(1)), height_m1);
    const __m256i row0 = _mm256_and_si256(_mm256_mullo_epi32(y0, width), chosen);
    const __m256i row1 = _mm256_and_si256(_mm256_mullo_epi32(y1, width), chosen);
    // Each pair of horizontal neighbours is one 8-byte read of columns c and
    // c + 1, c = min(x0, width - 2); at the last column both are the right one.
    const __m256i column = _mm256_and_si256(_mm256_min_epi32(x0, _mm256_sub_epi32(width_m1, _mm256_set1_epi32(1))),
                                            chosen);
    const __m256i last = _mm256_cmpeq_epi32(x0, width_m1);
    __m256i p00;
    __m256i p01;
    __m256i p10;
    __m256i p11;
    pixel_pairs(pixels, _mm256_add_epi32(row0, column), last, p00, p01);
    pixel_pairs(pixels, _mm256_add_epi32(row1, column), last, p10, p11);
    __m256i fx_low;
    __m256i fx_high;
    __m256i fy_low;
    __m256i fy_high;
    spread_weights(_mm256_and_si256(x, c255), fx_low, fx_high);
    spread_weights(_mm256_and_si256(y, c255), fy_low, fy_high);
    return lerp_pixels(lerp_pixels(p00, p01, fx_low, fx_high), lerp_pixels(p10, p11, fx_low, fx_high), fy_low,
                       fy_high);
}

// The warp's per-pixel decisions for eight pixels at a time, the same
// arithmetic as the scalar loop: every intermediate fits 32 bits for vectors
// of at most 255 pixels, and the two 64-bit comparisons are exact in double
// precision (all values stay below 2^53). Returns the first column not done.
__attribute__((target("avx2"))) std::int32_t warp_span_avx2(const WarpSpan& s) {
    const std::int32_t end = static_cast<std::int32_t>(s.width & ~7u);
    const __m256i one = _mm256_set1_epi32(1);
    const __m256i c32 = _mm256_set1_epi32(32);
    const __m256i c255 = _mm256_set1_epi32(255);
    const __m256i c256 = _mm256_set1_epi32(256);
    const __m256i c1920 = _mm256_set1_epi32(1920);
    const __m256i lane_x = _mm256_setr_epi32(0, 256, 512, 768, 1024, 1280, 1536, 1792);
    const __m256i t_a = _mm256_set1_epi32(static_cast<std::int32_t>(s.t12));
    const __m256i t_b = _mm256_set1_epi32(4096 - static_cast<std::int32_t>(s.t12));
    const __m256i limit_x = _mm256_set1_epi32(static_cast<std::int32_t>(s.width) * 256);
    const __m256i limit_y = _mm256_set1_epi32(static_cast<std::int32_t>(s.height) * 256);
    const __m256i py = _mm256_set1_epi32(s.py);
    const __m256i forward_limit = _mm256_set1_epi32(kForwardScoreLimit);
    const __m256i last_column = _mm256_set1_epi32(s.last_grid_column);
    const __m256i last_row = _mm256_set1_epi32(s.last_grid_row);
    const __m256i grid_width = _mm256_set1_epi32(s.grid_width);
    const __m256d backward_limit = _mm256_set1_pd(static_cast<double>(kBackwardScoreLimit));
    const __m256d length_limit = _mm256_set1_pd(9.0 * 4294967296.0);
    const __m256i alpha = _mm256_set1_epi32(static_cast<std::int32_t>(0xFF000000u));
    const __m256i lane_bit = _mm256_setr_epi32(1, 2, 4, 8, 16, 32, 64, 128);
    const __m256i width_m1 = _mm256_set1_epi32(static_cast<std::int32_t>(s.width) - 1);
    const __m256i height_m1 = _mm256_set1_epi32(static_cast<std::int32_t>(s.height) - 1);
    const __m256i width = _mm256_set1_epi32(static_cast<std::int32_t>(s.width));
    const __m256i t8_words = _mm256_set1_epi16(static_cast<short>(s.t8));
    for (std::int32_t x = 0; x < end; x += 8) {
        const __m256i kept = _mm256_or_si256(
            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s.nearer + std::size_t(x) * 4)), alpha);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(s.out + std::size_t(x) * 4), kept);
        const __m256i i0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s.column_first + x));
        const __m256i i1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s.column_second + x));
        const __m256i wx = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s.column_weight + x));
        const __m256i wx_rest = _mm256_sub_epi32(c32, wx);
        const __m256i forward_score = mix(gather(s.row_score, i0), wx_rest, gather(s.row_score, i1), wx);
        const __m256i moving = _mm256_cmpgt_epi32(forward_limit, forward_score);
        if (_mm256_testz_si256(moving, moving)) continue;
        const __m256i fvx = mix(gather(s.row_vx, i0), wx_rest, gather(s.row_vx, i1), wx);
        const __m256i fvy = mix(gather(s.row_vy, i0), wx_rest, gather(s.row_vy, i1), wx);
        const __m256i px = _mm256_add_epi32(_mm256_set1_epi32(x * 256), lane_x);
        const __m256i ax = _mm256_sub_epi32(px, _mm256_srai_epi32(_mm256_mullo_epi32(t_a, fvx), 14));
        const __m256i ay = _mm256_sub_epi32(py, _mm256_srai_epi32(_mm256_mullo_epi32(t_a, fvy), 14));
        const __m256i bx = _mm256_add_epi32(px, _mm256_srai_epi32(_mm256_mullo_epi32(t_b, fvx), 14));
        const __m256i by = _mm256_add_epi32(py, _mm256_srai_epi32(_mm256_mullo_epi32(t_b, fvy), 14));
        const __m256i valid =
            _mm256_and_si256(_mm256_and_si256(moving, _mm256_and_si256(inside(ax, limit_x), inside(ay, limit_y))),
                             _mm256_and_si256(inside(bx, limit_x), inside(by, limit_y)));
        if (_mm256_testz_si256(valid, valid)) continue;
        const __m256i gu = _mm256_sub_epi32(bx, c1920);
        const __m256i gv = _mm256_sub_epi32(by, c1920);
        const __m256i gu_cell = _mm256_srai_epi32(gu, 12);
        const __m256i gv_cell = _mm256_srai_epi32(gv, 12);
        const __m256i bi0 = clamp_lanes(gu_cell, last_column);
        const __m256i bi1 = clamp_lanes(_mm256_add_epi32(gu_cell, one), last_column);
        const __m256i row0 = _mm256_mullo_epi32(clamp_lanes(gv_cell, last_row), grid_width);
        const __m256i row1 = _mm256_mullo_epi32(clamp_lanes(_mm256_add_epi32(gv_cell, one), last_row), grid_width);
        const __m256i bwx = _mm256_and_si256(_mm256_srai_epi32(gu, 4), c255);
        const __m256i bwy = _mm256_and_si256(_mm256_srai_epi32(gv, 4), c255);
        const __m256i bwx_rest = _mm256_sub_epi32(c256, bwx);
        const __m256i bwy_rest = _mm256_sub_epi32(c256, bwy);
        const __m256i k00 = _mm256_add_epi32(row0, bi0);
        const __m256i k01 = _mm256_add_epi32(row0, bi1);
        const __m256i k10 = _mm256_add_epi32(row1, bi0);
        const __m256i k11 = _mm256_add_epi32(row1, bi1);
        __m256i top;
        __m256i bottom;
        top = mix(gather(s.backward_score, k00), bwx_rest, gather(s.backward_score, k01), bwx);
        bottom = mix(gather(s.backward_score, k10), bwx_rest, gather(s.backward_score, k11), bwx);
        int blend = below(top, bwy_rest, bottom, bwy, backward_limit);
        blend &= _mm256_movemask_ps(_mm256_castsi256_ps(valid));
        if (blend == 0) continue;
        const __m256i v00 = gather(s.backward_vectors, k00);
        const __m256i v01 = gather(s.backward_vectors, k01);
        const __m256i v10 = gather(s.backward_vectors, k10);
        const __m256i v11 = gather(s.backward_vectors, k11);
        top = mix(low_half(v00), bwx_rest, low_half(v01), bwx);
        bottom = mix(low_half(v10), bwx_rest, low_half(v11), bwx);
        const __m256i sx = _mm256_add_epi32(_mm256_slli_epi32(fvx, 6), mix(top, bwy_rest, bottom, bwy));
        top = mix(_mm256_srai_epi32(v00, 16), bwx_rest, _mm256_srai_epi32(v01, 16), bwx);
        bottom = mix(_mm256_srai_epi32(v10, 16), bwx_rest, _mm256_srai_epi32(v11, 16), bwx);
        const __m256i sy = _mm256_add_epi32(_mm256_slli_epi32(fvy, 6), mix(top, bwy_rest, bottom, bwy));
        blend &= below(sx, sx, sy, sy, length_limit);
        if (blend == 0) continue;
        const __m256i chosen = _mm256_cmpeq_epi32(_mm256_and_si256(_mm256_set1_epi32(blend), lane_bit), lane_bit);
        const __m256i from_a = sample_lanes(s.a, ax, ay, chosen, width_m1, height_m1, width);
        const __m256i from_b = sample_lanes(s.b, bx, by, chosen, width_m1, height_m1, width);
        const __m256i colours = _mm256_or_si256(lerp_pixels(from_a, from_b, t8_words, t8_words), alpha);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(s.out + std::size_t(x) * 4),
                            _mm256_blendv_epi8(kept, colours, chosen));
    }
    return end;
}
#undef REMOTE_AVX2
#endif

}  // namespace

unsigned MotionInterpolator::default_threads() {
    return std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
}

MotionInterpolator::MotionInterpolator(unsigned threads)
    : threads_(threads != 0 ? threads : default_threads()), pool_(std::make_unique<WorkerPool>(threads_)) {}

MotionInterpolator::~MotionInterpolator() = default;

void MotionInterpolator::size_for(std::uint32_t width, std::uint32_t height) {
    if (width == width_ && height == height_) return;
    width_ = 0;  // unusable until every buffer has its new size
    height_ = 0;
    try {
        grid_width_ = (width + kBlockSize - 1) / kBlockSize;
        grid_height_ = (height + kBlockSize - 1) / kBlockSize;
        const std::size_t pixels = std::size_t{width} * height;
        a_.assign(pixels * 4, 0);
        b_.assign(pixels * 4, 0);
        const std::size_t stride = (std::size_t{width} + 2 * kPad + 3) / 4;
        const std::size_t padded_rows = std::size_t{height} + 2 * kPad;
        for (LumaPlanes* planes : {&luma_a_, &luma_b_}) {
            planes->stride = stride;
            planes->phase_size = stride * padded_rows;
            planes->values.assign(planes->phase_size * 4, 0);
        }
        const std::size_t blocks = std::size_t{grid_width_} * grid_height_;
        forward_.assign(blocks, BlockMotion{});
        backward_.assign(blocks, BlockMotion{});
        column_first_.resize(width);
        column_second_.resize(width);
        column_weight_.resize(width);
        const std::int32_t last = static_cast<std::int32_t>(grid_width_) - 1;
        for (std::uint32_t x = 0; x < width; ++x) {
            // Grid texel coordinate (x + 0.5) / 16 - 0.5 in 1/32.
            const std::int32_t u = 2 * static_cast<std::int32_t>(x) - 15;
            column_first_[x] = std::clamp(u >> 5, 0, last);
            column_second_[x] = std::clamp((u >> 5) + 1, 0, last);
            column_weight_[x] = u & 31;
        }
    } catch (const std::bad_alloc&) {
        throw std::runtime_error("Allocate interpolation texture");
    }
    width_ = width;
    height_ = height;
}

void MotionInterpolator::build_luma(const PublishedFrame& frame, LumaPlanes& planes) {
    const std::uint32_t width = frame.width;
    const std::uint32_t height = frame.height;
    const std::size_t stride = planes.stride;
    pool_->run(height, 16, [&](std::size_t begin, std::size_t end) {
        std::vector<std::int16_t> row(std::size_t{width} + 2 * kPad);
        for (std::size_t y = begin; y < end; ++y) {
            const std::uint8_t* source = frame.pixels.data() + y * width * 4;
            for (std::uint32_t x = 0; x < width; ++x) row[kPad + x] = luma(source + std::size_t{x} * 4);
            std::fill(row.begin(), row.begin() + kPad, row[kPad]);
            std::fill(row.begin() + kPad + width, row.end(), row[kPad + width - 1]);
            // Padded rows that replicate this one: its own, and the padding above
            // the first or below the last row.
            const std::size_t first = y == 0 ? 0 : y + kPad;
            const std::size_t last = y + 1 == height ? height + 2 * kPad - 1 : y + kPad;
            for (std::size_t phase = 0; phase < 4; ++phase) {
                std::int16_t* out = planes.values.data() + phase * planes.phase_size + first * stride;
                const std::size_t columns = (row.size() - phase + 3) / 4;
                for (std::size_t j = 0; j < columns; ++j) out[j] = row[4 * j + phase];
                for (std::size_t j = columns; j < stride; ++j) out[j] = row.back();
                for (std::size_t r = first + 1; r <= last; ++r)
                    std::memcpy(out + (r - first) * stride, out, stride * sizeof(std::int16_t));
            }
        }
    });
}

void MotionInterpolator::search(const LumaPlanes& source, const LumaPlanes& target, std::vector<BlockMotion>& field,
                                std::uint32_t block_row) const {
    const int cy = static_cast<int>(std::min(block_row * kBlockSize + 8, height_ - 1));
    const std::size_t row_step = 4 * target.stride;  // sample rows are 4 pixels apart
    for (std::uint32_t block_column = 0; block_column < grid_width_; ++block_column) {
        const int cx = static_cast<int>(std::min(block_column * kBlockSize + 8, width_ - 1));
        // The 16 points c + (x, y), x, y in {-6, -2, 2, 6}, in padded coordinates.
        const int x0 = cx - 6 + kPad;
        const int y0 = cy - 6 + kPad;
        alignas(16) std::int16_t points[16];
        for (int row = 0; row < 4; ++row) std::memcpy(points + 4 * row, source.at(x0, y0 + 4 * row), 8);
        const auto cost = [&](int vx, int vy) { return block_cost(points, target.at(x0 + vx, y0 + vy), row_step); };

        int best_x = 0;
        int best_y = 0;
        double best = cost(0, 0) * kCostScale;
        const auto consider = [&](int vx, int vy) {
            const double score = cost(vx, vy) * kCostScale + kLengthPenalty * (vx * vx + vy * vy);
            if (score < best) {
                best = score;
                best_x = vx;
                best_y = vy;
            }
        };
        for (int vy = -32; vy <= 32; vy += 8)
            for (int vx = -32; vx <= 32; vx += 8) consider(vx, vy);
        for (int step : {4, 2, 1}) {
            const int around_x = best_x;
            const int around_y = best_y;
            for (int dy = -1; dy <= 1; ++dy)
                for (int dx = -1; dx <= 1; ++dx) consider(around_x + dx * step, around_y + dy * step);
        }
        field[std::size_t{block_row} * grid_width_ + block_column] =
            BlockMotion{static_cast<std::int16_t>(best_x), static_cast<std::int16_t>(best_y), static_cast<float>(best)};
    }
}

void MotionInterpolator::prepare(const PublishedFrame& a, const PublishedFrame& b) {
    if (!frames_similar(a, b)) throw std::invalid_argument("Incompatible interpolation pair");
    try {
        size_for(a.width, a.height);
        const std::size_t row_bytes = std::size_t{width_} * 4;
        pool_->run(height_, 64, [&](std::size_t begin, std::size_t end) {
            std::memcpy(a_.data() + begin * row_bytes, a.pixels.data() + begin * row_bytes, (end - begin) * row_bytes);
            std::memcpy(b_.data() + begin * row_bytes, b.pixels.data() + begin * row_bytes, (end - begin) * row_bytes);
        });
        build_luma(a, luma_a_);
        build_luma(b, luma_b_);
        // Forward field rows first, then backward ones, one block row per chunk.
        pool_->run(std::size_t{grid_height_} * 2, 1, [&](std::size_t begin, std::size_t end) {
            for (std::size_t item = begin; item < end; ++item) {
                const auto block_row = static_cast<std::uint32_t>(item % grid_height_);
                if (item < grid_height_)
                    search(luma_a_, luma_b_, forward_, block_row);
                else
                    search(luma_b_, luma_a_, backward_, block_row);
            }
        });
    } catch (...) {
        width_ = 0;
        height_ = 0;
        throw;
    }
}

void MotionInterpolator::warp_row(std::uint32_t y, std::uint32_t t12, bool nearer_b, bool vectorised, std::uint8_t* out,
                                  std::vector<std::int32_t>& scratch) const {
    const std::int32_t width = static_cast<std::int32_t>(width_);
    const std::int32_t height = static_cast<std::int32_t>(height_);
    const std::int32_t grid_width = static_cast<std::int32_t>(grid_width_);
    const std::int32_t last_grid_row = static_cast<std::int32_t>(grid_height_) - 1;

    // The forward field between this row's two grid rows: vectors in 1/32 pixel.
    const std::int32_t v = 2 * static_cast<std::int32_t>(y) - 15;
    const std::int32_t wy = v & 31;
    const BlockMotion* upper = forward_.data() + std::clamp(v >> 5, 0, last_grid_row) * grid_width;
    const BlockMotion* lower = forward_.data() + std::clamp((v >> 5) + 1, 0, last_grid_row) * grid_width;
    const std::int32_t* upper_score = forward_score_.data() + (upper - forward_.data());
    const std::int32_t* lower_score = forward_score_.data() + (lower - forward_.data());
    std::int32_t* row_vx = scratch.data();
    std::int32_t* row_vy = row_vx + grid_width;
    std::int32_t* row_score = row_vy + grid_width;
    for (std::int32_t i = 0; i < grid_width; ++i) {
        row_vx[i] = upper[i].vx * (32 - wy) + lower[i].vx * wy;
        row_vy[i] = upper[i].vy * (32 - wy) + lower[i].vy * wy;
        row_score[i] = upper_score[i] * (32 - wy) + lower_score[i] * wy;
    }

    const std::uint32_t t8 = (t12 + 8) >> 4;  // blend weight of b in 1/256
    const std::uint8_t* nearer = (nearer_b ? b_.data() : a_.data()) + std::size_t{y} * width_ * 4;
    const std::int32_t limit_x = width * 256;
    const std::int32_t limit_y = height * 256;
    const std::int32_t py = static_cast<std::int32_t>(y) * 256;
    const std::int32_t last_grid_column = grid_width - 1;
    std::int32_t x = 0;
#if defined(REMOTE_WARP_AVX2) && defined(__SSE2__)
    if (vectorised) {
        const WarpSpan span{row_vx, row_vy, row_score, column_first_.data(), column_second_.data(),
                            column_weight_.data(), backward_vectors_.data(), backward_score_.data(),
                            a_.data(), b_.data(), nearer, out, width_, height_, grid_width, last_grid_column,
                            last_grid_row, py, t12, t8};
        x = warp_span_avx2(span);
    }
#else
    (void)vectorised;
#endif
    for (; x < width; ++x) {
        std::uint32_t colour = load_pixel(nearer + std::size_t(x) * 4);
        const std::int32_t i0 = column_first_[x];
        const std::int32_t i1 = column_second_[x];
        const std::int32_t wx = column_weight_[x];
        if (row_score[i0] * (32 - wx) + row_score[i1] * wx < kForwardScoreLimit) {
            // Forward vector in 1/1024 pixel; a = p - t v and b = p + (1 - t) v in 1/256.
            const std::int32_t fvx = row_vx[i0] * (32 - wx) + row_vx[i1] * wx;
            const std::int32_t fvy = row_vy[i0] * (32 - wx) + row_vy[i1] * wx;
            const std::int32_t ax = x * 256 - ((static_cast<std::int32_t>(t12) * fvx) >> 14);
            const std::int32_t ay = py - ((static_cast<std::int32_t>(t12) * fvy) >> 14);
            const std::int32_t bx = x * 256 + ((static_cast<std::int32_t>(4096 - t12) * fvx) >> 14);
            const std::int32_t by = py + ((static_cast<std::int32_t>(4096 - t12) * fvy) >> 14);
            if (ax >= 0 && ax < limit_x && ay >= 0 && ay < limit_y && bx >= 0 && bx < limit_x && by >= 0 &&
                by < limit_y) {
                // Backward field at b: grid texel coordinate (b + 0.5) / 16 - 0.5
                // in 1/4096, weights in 1/256.
                const std::int32_t gu = bx - 1920;
                const std::int32_t gv = by - 1920;
                const std::int32_t bi0 = std::clamp(gu >> 12, 0, last_grid_column);
                const std::int32_t bi1 = std::clamp((gu >> 12) + 1, 0, last_grid_column);
                const std::int32_t bj0 = std::clamp(gv >> 12, 0, last_grid_row);
                const std::int32_t bj1 = std::clamp((gv >> 12) + 1, 0, last_grid_row);
                const std::int32_t bwx = (gu >> 4) & 255;
                const std::int32_t bwy = (gv >> 4) & 255;
                const std::size_t k00 = std::size_t(bj0) * grid_width_ + bi0;
                const std::size_t k01 = std::size_t(bj0) * grid_width_ + bi1;
                const std::size_t k10 = std::size_t(bj1) * grid_width_ + bi0;
                const std::size_t k11 = std::size_t(bj1) * grid_width_ + bi1;
                const BlockMotion& m00 = backward_[k00];
                const BlockMotion& m01 = backward_[k01];
                const BlockMotion& m10 = backward_[k10];
                const BlockMotion& m11 = backward_[k11];
                const std::int64_t backward_score =
                    std::int64_t{backward_score_[k00] * (256 - bwx) + backward_score_[k01] * bwx} * (256 - bwy) +
                    std::int64_t{backward_score_[k10] * (256 - bwx) + backward_score_[k11] * bwx} * bwy;
                // Backward vector in 1/65536 pixel; forward + backward must stay below 3 pixels.
                const std::int64_t rvx = std::int64_t{(m00.vx * (256 - bwx) + m01.vx * bwx)} * (256 - bwy) +
                                         std::int64_t{(m10.vx * (256 - bwx) + m11.vx * bwx)} * bwy;
                const std::int64_t rvy = std::int64_t{(m00.vy * (256 - bwx) + m01.vy * bwx)} * (256 - bwy) +
                                         std::int64_t{(m10.vy * (256 - bwx) + m11.vy * bwx)} * bwy;
                const std::int64_t sx = std::int64_t{fvx} * 64 + rvx;
                const std::int64_t sy = std::int64_t{fvy} * 64 + rvy;
                if (backward_score < kBackwardScoreLimit && sx * sx + sy * sy < 9 * (std::int64_t{1} << 32)) {
                    colour = sample_blend(a_.data(), b_.data(), width_, height_, ax, ay, bx, by, t8);
                }
            }
        }
        colour |= 0xFF000000u;
        std::memcpy(out + std::size_t(x) * 4, &colour, 4);
    }
}

InterpolatedPicture MotionInterpolator::render(float t) {
    if (width_ == 0 || !(t >= 0.0f && t <= 1.0f)) throw std::invalid_argument("Invalid interpolation phase");
    InterpolatedPicture picture;
    picture.width = width_;
    picture.height = height_;
    picture.pixels.assign(std::size_t{width_} * height_ * 4, 0);
    const auto t12 = static_cast<std::uint32_t>(std::lround(t * 4096.0f));
    const bool nearer_b = t >= 0.5f;
    const std::size_t row_bytes = std::size_t{width_} * 4;
    const auto quantize = [](const std::vector<BlockMotion>& field, std::vector<std::int32_t>& scores) {
        scores.resize(field.size());
        for (std::size_t k = 0; k < field.size(); ++k)
            scores[k] = static_cast<std::int32_t>(std::clamp(std::lround(field[k].score * kScoreOne), 0L, 1L << 20));
    };
    quantize(forward_, forward_score_);
    quantize(backward_, backward_score_);
    bool vectorised = false;
#if defined(REMOTE_WARP_AVX2) && defined(__SSE2__)
    if (have_avx2()) {
        const auto is_short = [](const BlockMotion& m) { return std::abs(m.vx) <= 255 && std::abs(m.vy) <= 255; };
        short_vectors_ = std::all_of(forward_.begin(), forward_.end(), is_short) &&
                         std::all_of(backward_.begin(), backward_.end(), is_short);
        vectorised = short_vectors_ && std::size_t{width_} * height_ <= (std::size_t{1} << 28);
        backward_vectors_.resize(backward_.size());
        for (std::size_t k = 0; k < backward_.size(); ++k)
            backward_vectors_[k] = static_cast<std::int32_t>(static_cast<std::uint16_t>(backward_[k].vx) |
                                                             std::uint32_t{static_cast<std::uint16_t>(backward_[k].vy)}
                                                                 << 16);
    }
#endif
    pool_->run(height_, 8, [&](std::size_t begin, std::size_t end) {
        std::vector<std::int32_t> scratch(std::size_t{grid_width_} * 3);
        for (std::size_t y = begin; y < end; ++y)
            warp_row(static_cast<std::uint32_t>(y), t12, nearer_b, vectorised, picture.pixels.data() + y * row_bytes,
                     scratch);
    });
    return picture;
}

}  // namespace remote::viewer
