#include "remote/media/av_helpers.hpp"

#include "remote/media/avcodec_library.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

extern "C" {
#include <libavutil/error.h>
#include <libavutil/log.h>
}

namespace remote::media {

void throw_av_failure(std::string_view step, int err) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(err, text, sizeof text);
    std::string message(step);
    message += " failed (AVERROR ";
    message += std::to_string(err);
    message += ": ";
    message += text;
    message += ')';
    throw std::runtime_error(message);
}

int check_av(int result, std::string_view step) {
    if (result < 0) throw_av_failure(step, result);
    return result;
}

// An object to free means the library was opened: these cannot throw.
void AvCodecContextFree::operator()(AVCodecContext* context) const noexcept {
    avcodec_library().avcodec_free_context(&context);
}

void AvPacketFree::operator()(AVPacket* packet) const noexcept { avcodec_library().av_packet_free(&packet); }

AvFramePtr make_av_frame(std::string_view step) {
    AvFramePtr frame(av_frame_alloc());
    if (!frame) throw_av_failure(step, AVERROR(ENOMEM));
    return frame;
}

AvPacketPtr make_av_packet(std::string_view step) {
    AvPacketPtr packet(avcodec_library().av_packet_alloc());
    if (!packet) throw_av_failure(step, AVERROR(ENOMEM));
    return packet;
}

AvCodecContextPtr make_av_context(const AVCodec* codec, std::string_view step) {
    AvCodecContextPtr context(avcodec_library().avcodec_alloc_context3(codec));
    if (!context) throw_av_failure(step, AVERROR(ENOMEM));
    return context;
}

void set_bt601_limited(AVCodecContext& context) noexcept {
    context.colorspace = AVCOL_SPC_SMPTE170M;
    context.color_range = AVCOL_RANGE_MPEG;
}

namespace {
std::atomic<int> thread_cap{4};
}  // namespace

int codec_thread_count() noexcept {
    const int cores = static_cast<int>(std::thread::hardware_concurrency());
    return std::clamp(cores, 1, thread_cap.load(std::memory_order_relaxed));
}

void limit_codec_threads(int threads) noexcept {
    thread_cap.store(std::clamp(threads, 1, 4), std::memory_order_relaxed);
}

void quiet_av_logging() noexcept {
    static std::once_flag once;
    std::call_once(once, [] {
        if (av_log_get_level() > AV_LOG_ERROR) av_log_set_level(AV_LOG_ERROR);
    });
}

}  // namespace remote::media
