#pragma once
// Synthesizes the picture between two received frames so that the presenter
// can show a slower source at a higher display rate.
//
// prepare() estimates block motion in both directions (one integer vector per
// 16 x 16 block, found by a coarse search over a +-32 pixel grid and three
// refinement steps on luminance); render() warps both frames towards a phase t
// with bilinear sampling and blends them, or keeps the nearer frame's pixel
// where the two motion fields disagree or match poorly. The work runs on the
// CPU in fixed point, rows split over a small pool of worker threads; the
// calling thread takes part.
//
// One thread at a time: the presenter's presentation thread.

#include <cstdint>
#include <memory>
#include <vector>

#include "remote/viewer/published_frame.hpp"

namespace remote::viewer {

// A synthesized picture: width * height * 4 bytes, rows packed, R G B A.
struct InterpolatedPicture {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    FreshBytes pixels;
};

// The motion of one 16 x 16 block: its vector in whole pixels and the match
// score of that vector (mean absolute luminance difference in 0 ... 1 plus a
// tiny length penalty).
struct BlockMotion {
    std::int16_t vx = 0;
    std::int16_t vy = 0;
    float score = 0;
};

class WorkerPool;

class MotionInterpolator {
public:
    static constexpr std::uint32_t kBlockSize = 16;

    // threads: how many threads share the work, the caller included; 0 picks
    // default_threads(). A failure to start a worker propagates (std::system_error).
    explicit MotionInterpolator(unsigned threads = 0);
    ~MotionInterpolator();
    MotionInterpolator(const MotionInterpolator&) = delete;
    MotionInterpolator& operator=(const MotionInterpolator&) = delete;

    // The hardware's thread count, at most 4 (at least 1).
    static unsigned default_threads();
    unsigned threads() const noexcept { return threads_; }

    // Loads the pair a (phase 0) and b (phase 1) and estimates the motion
    // between them. Dissimilar or malformed frames are refused with
    // std::invalid_argument "Incompatible interpolation pair" (the previous
    // pair stays usable). Buffers are sized per frame size and reused; a
    // failed allocation raises "Allocate interpolation texture", and any
    // failure after the pair was accepted leaves the interpolator unprepared.
    void prepare(const PublishedFrame& a, const PublishedFrame& b);

    // The picture at phase t of the last prepared pair; std::invalid_argument
    // "Invalid interpolation phase" before any successful prepare or for t
    // outside 0 ... 1 (NaN included).
    InterpolatedPicture render(float t);

private:
    friend struct MotionInterpolatorTestAccess;

    // Luminance of a frame in 1/128 steps of an 8-bit level (0 ... 32640),
    // padded by kPad pixels of edge replication on every side so that every
    // fetch of the motion search is an exact clamped fetch without a bounds
    // check, and split into four column phases: phase r holds the padded
    // columns 4j + r. The search reads its four sample columns (4 pixels
    // apart) as four consecutive values of one phase.
    struct LumaPlanes {
        std::vector<std::int16_t> values;
        std::size_t stride = 0;      // values per phase row
        std::size_t phase_size = 0;  // values per phase
        const std::int16_t* at(int x, int y) const noexcept {
            return values.data() + static_cast<std::size_t>(x & 3) * phase_size +
                   static_cast<std::size_t>(y) * stride + static_cast<std::size_t>(x >> 2);
        }
    };
    static constexpr int kPad = 48;  // >= search reach 39 + sample reach 6, a multiple of 4

    void size_for(std::uint32_t width, std::uint32_t height);
    void build_luma(const PublishedFrame& frame, LumaPlanes& planes);
    void search(const LumaPlanes& source, const LumaPlanes& target, std::vector<BlockMotion>& field,
                std::uint32_t block_row) const;
    void warp_row(std::uint32_t y, std::uint32_t t12, bool nearer_b, bool vectorised, std::uint8_t* out,
                  std::vector<std::int32_t>& scratch) const;

    unsigned threads_;
    std::unique_ptr<WorkerPool> pool_;

    std::uint32_t width_ = 0;  // 0: not prepared
    std::uint32_t height_ = 0;
    std::uint32_t grid_width_ = 0;
    std::uint32_t grid_height_ = 0;
    std::vector<std::uint8_t> a_;  // copies of the pair's RGBA pixels
    std::vector<std::uint8_t> b_;
    LumaPlanes luma_a_;
    LumaPlanes luma_b_;
    std::vector<BlockMotion> forward_;   // a -> b, grid_width_ * grid_height_
    std::vector<BlockMotion> backward_;  // b -> a
    // The fields' scores in 1/4096, taken by render().
    std::vector<std::int32_t> forward_score_;
    std::vector<std::int32_t> backward_score_;
    // The backward field's vectors as one 32-bit word each (vx in the low,
    // vy in the high 16 bits), and whether every vector of both fields is
    // short enough (at most 255 pixels per axis) for the vectorised warp's
    // 32-bit arithmetic.
    std::vector<std::int32_t> backward_vectors_;
    bool short_vectors_ = false;
    // Horizontal sampling of the motion grid per output column: the two grid
    // columns and the weight of the second in 1/32.
    std::vector<std::int32_t> column_first_;
    std::vector<std::int32_t> column_second_;
    std::vector<std::int32_t> column_weight_;
};

}  // namespace remote::viewer
