#pragma once
// Small libavcodec helpers shared by the H.264 encoder and decoders: the
// failure form, owning handles for codec contexts, frames and packets, and
// the stream's fixed colour signalling (BT.601, limited range).

#include <cstdint>
#include <memory>
#include <string_view>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

namespace remote::media {

// Throws std::runtime_error "<step> failed (AVERROR <err>: <libavutil text>)".
[[noreturn]] void throw_av_failure(std::string_view step, int err);

// Throws through throw_av_failure when `result` is negative; returns it otherwise.
int check_av(int result, std::string_view step);

struct AvCodecContextFree {
    void operator()(AVCodecContext* context) const noexcept;
};
struct AvFrameFree {
    void operator()(AVFrame* frame) const noexcept { av_frame_free(&frame); }
};
struct AvPacketFree {
    void operator()(AVPacket* packet) const noexcept;
};
using AvCodecContextPtr = std::unique_ptr<AVCodecContext, AvCodecContextFree>;
using AvFramePtr = std::unique_ptr<AVFrame, AvFrameFree>;
using AvPacketPtr = std::unique_ptr<AVPacket, AvPacketFree>;

// New empty frame or packet; running out of memory raises through
// throw_av_failure with `step` and AVERROR(ENOMEM).
AvFramePtr make_av_frame(std::string_view step);
AvPacketPtr make_av_packet(std::string_view step);

// New context for `codec`; raises like make_av_frame.
AvCodecContextPtr make_av_context(const AVCodec* codec, std::string_view step);

// Marks the context's pictures as BT.601 (SMPTE 170M) matrix with limited
// (16..235) range, as every NV12 picture of the pipeline is.
void set_bt601_limited(AVCodecContext& context) noexcept;

// Threads a codec context may use: the machine's cores, at most four, so that
// one session leaves room for capture, conversion and the network.
int codec_thread_count() noexcept;
// Lowers that cap for the codecs opened from now on (at least 1): for
// programs that open many short-lived codecs, such as the decoder's fuzzer.
void limit_codec_threads(int threads) noexcept;

// Quiets libavcodec's informational logging once per process; errors still print.
void quiet_av_logging() noexcept;

}  // namespace remote::media
