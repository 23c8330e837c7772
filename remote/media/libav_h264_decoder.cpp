#include "remote/media/libav_h264_decoder.hpp"

#include <libyuv/convert_from.h>

extern "C" {
#include <libavutil/imgutils.h>
}

#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>

#include "remote/common/fresh_memory.hpp"
#include "remote/media/avcodec_library.hpp"

namespace remote::media {

// The decoder's pictures, all three planes in one buffer from FreshAllocator:
// libavcodec's own buffers come from the heap, and each of the first pictures
// of a stream would fault its 3 MB in 4 KiB page by page (15-20 ms a 1080p
// picture on a virtual machine), while the session's first frames wait.
// The layout follows libavcodec's default one (aligned dimensions, strides a
// multiple of the decoder's alignment, padding behind the planes).
class LibavH264Decoder::PicturePool {
public:
    PicturePool() = default;
    PicturePool(const PicturePool&) = delete;
    PicturePool& operator=(const PicturePool&) = delete;
    ~PicturePool() { av_buffer_pool_uninit(&pool_); }

    static int get_buffer(AVCodecContext* context, AVFrame* frame, int flags) {
        auto* self = static_cast<PicturePool*>(context->opaque);
        if (self == nullptr || (frame->format != AV_PIX_FMT_YUV420P && frame->format != AV_PIX_FMT_YUVJ420P))
            return avcodec_library().avcodec_default_get_buffer2(context, frame, flags);
        return self->get(*context, *frame);
    }

private:
    // Extra bytes behind the last plane, as libavcodec's own buffers have,
    // for SIMD reads past a row's end.
    static constexpr std::size_t kPadding = 16 + 64;

    int get(AVCodecContext& context, AVFrame& frame) {
        const auto format = static_cast<AVPixelFormat>(frame.format);
        if (pool_ == nullptr || frame.width != width_ || frame.height != height_ || format != format_) {
            if (const int result = lay_out(context, frame.width, frame.height, format); result < 0) return result;
        }
        AVBufferRef* buffer = av_buffer_pool_get(pool_);
        if (buffer == nullptr) return AVERROR(ENOMEM);
        frame.buf[0] = buffer;
        av_image_fill_pointers(frame.data, format_, aligned_height_, buffer->data, linesize_);
        for (int plane = 0; plane < 4; ++plane) frame.linesize[plane] = linesize_[plane];
        frame.extended_data = frame.data;
        return 0;
    }

    int lay_out(AVCodecContext& context, int width, int height, AVPixelFormat format) {
        int w = width, h = height;
        int stride_align[AV_NUM_DATA_POINTERS] = {};
        avcodec_library().avcodec_align_dimensions2(&context, &w, &h, stride_align);
        int linesize[4] = {};
        for (;;) {
            if (const int result = av_image_fill_linesizes(linesize, format, w); result < 0) return result;
            bool aligned = true;
            for (int plane = 0; plane < 4; ++plane)
                aligned = aligned && (stride_align[plane] <= 0 || linesize[plane] % stride_align[plane] == 0);
            if (aligned) break;
            w += w & ~(w - 1);  // the lowest set bit: the next better aligned width
        }
        std::uint8_t* planes[4] = {};
        const int bytes = av_image_fill_pointers(planes, format, h, nullptr, linesize);
        if (bytes < 0) return bytes;
        av_buffer_pool_uninit(&pool_);
        pool_ = av_buffer_pool_init2(static_cast<std::size_t>(bytes) + kPadding, nullptr, &allocate, nullptr);
        if (pool_ == nullptr) return AVERROR(ENOMEM);
        std::memcpy(linesize_, linesize, sizeof linesize_);
        width_ = width;
        height_ = height;
        aligned_height_ = h;
        format_ = format;
        return 0;
    }

    static AVBufferRef* allocate(void*, std::size_t bytes) {
        void* data = nullptr;
        try {
            data = allocate_fresh(bytes);
        } catch (const std::bad_alloc&) {
            return nullptr;
        }
        std::memset(data, 0, bytes);
        // The size travels in the buffer's opaque value, for release_fresh.
        AVBufferRef* buffer =
            av_buffer_create(static_cast<std::uint8_t*>(data), bytes, &release, reinterpret_cast<void*>(bytes), 0);
        if (buffer == nullptr) release_fresh(data, bytes);
        return buffer;
    }

    static void release(void* bytes, std::uint8_t* data) { release_fresh(data, reinterpret_cast<std::size_t>(bytes)); }

    AVBufferPool* pool_ = nullptr;
    int linesize_[4] = {};
    int width_ = 0;
    int height_ = 0;
    int aligned_height_ = 0;
    AVPixelFormat format_ = AV_PIX_FMT_NONE;
};

LibavH264Decoder::LibavH264Decoder(std::uint32_t width, std::uint32_t height,
                                   std::span<const std::uint8_t> sequence_header, std::string step)
    : width_(width), height_(height), step_(std::move(step)), pictures_(std::make_unique<PicturePool>()) {
    quiet_av_logging();
    const AVCodec* codec = avcodec_library().avcodec_find_decoder_by_name("h264");
    if (!codec) throw std::runtime_error("libavcodec has no H.264 decoder");
    context_ = make_av_context(codec, "Create libavcodec H.264 decoder");
    AVCodecContext& c = *context_;
    c.flags |= AV_CODEC_FLAG_LOW_DELAY;
    c.thread_type = FF_THREAD_SLICE;  // frame threads would hold pictures back
    c.thread_count = codec_thread_count();
    // Pictures of the contract and nothing much bigger: the decoder checks its
    // allocation, which is the picture rounded up to whole macroblocks plus
    // edge padding (1366x768 allocates 1408x768). Pictures that pass this
    // bound but differ from the contract are refused once decoded.
    const auto padded = [](std::uint32_t side) { return std::int64_t{(side + 15) / 16 * 16} + 64; };
    c.max_pixels = padded(width) * padded(height);
    c.pkt_timebase = AVRational{1, 10'000'000};
    c.opaque = pictures_.get();
    c.get_buffer2 = &PicturePool::get_buffer;
    set_bt601_limited(c);
    if (!sequence_header.empty()) {
        if (sequence_header.size() > static_cast<std::size_t>(std::numeric_limits<int>::max() - 64))
            throw std::invalid_argument("H.264 sequence header is too large");
        c.extradata = static_cast<std::uint8_t*>(av_mallocz(sequence_header.size() + AV_INPUT_BUFFER_PADDING_SIZE));
        if (!c.extradata) throw_av_failure("Set remote H.264 sequence header", AVERROR(ENOMEM));
        std::memcpy(c.extradata, sequence_header.data(), sequence_header.size());
        c.extradata_size = static_cast<int>(sequence_header.size());
    }
    check_av(avcodec_library().avcodec_open2(&c, codec, nullptr), "Open libavcodec H.264 decoder");
    packet_ = make_av_packet("Allocate received H.264 packet");
    frame_ = make_av_frame("Allocate decoded H.264 picture");
}

LibavH264Decoder::~LibavH264Decoder() = default;
LibavH264Decoder::LibavH264Decoder(LibavH264Decoder&&) noexcept = default;
LibavH264Decoder& LibavH264Decoder::operator=(LibavH264Decoder&&) noexcept = default;

void LibavH264Decoder::decode(std::span<const std::uint8_t> unit, std::int64_t time, bool keyframe,
                              const Sink& sink) {
    if (unit.size() > static_cast<std::size_t>(std::numeric_limits<int>::max() - AV_INPUT_BUFFER_PADDING_SIZE))
        throw std::invalid_argument("H.264 packet must have bytes and positive media duration");
    check_av(avcodec_library().av_new_packet(packet_.get(), static_cast<int>(unit.size())),
             "Allocate received H.264 buffer");
    std::memcpy(packet_->data, unit.data(), unit.size());
    packet_->pts = time;
    packet_->dts = time;
    if (keyframe) packet_->flags |= AV_PKT_FLAG_KEY;
    int result = avcodec_library().avcodec_send_packet(context_.get(), packet_.get());
    if (result == AVERROR(EAGAIN)) {
        // Not accepting input until its pictures are taken.
        receive_all(sink);
        result = avcodec_library().avcodec_send_packet(context_.get(), packet_.get());
    }
    avcodec_library().av_packet_unref(packet_.get());
    check_av(result, step_);
    receive_all(sink);
}

void LibavH264Decoder::drain(const Sink& sink) {
    const int result = avcodec_library().avcodec_send_packet(context_.get(), nullptr);
    if (result != AVERROR_EOF) check_av(result, step_);
    receive_all(sink);
}

void LibavH264Decoder::receive_all(const Sink& sink) {
    for (;;) {
        const int result = avcodec_library().avcodec_receive_frame(context_.get(), frame_.get());
        if (result == AVERROR(EAGAIN) || result == AVERROR_EOF) return;
        check_av(result, step_);
        const AVFrame& f = *frame_;
        const bool layout_ok = f.format == AV_PIX_FMT_YUV420P || f.format == AV_PIX_FMT_YUVJ420P;
        if (!layout_ok || f.width != static_cast<int>(width_) || f.height != static_cast<int>(height_)) {
            av_frame_unref(frame_.get());
            throw std::runtime_error("Decoded H.264 picture differs from the fixed stream contract");
        }
        try {
            sink(f);
        } catch (...) {
            av_frame_unref(frame_.get());
            throw;
        }
        av_frame_unref(frame_.get());
    }
}

void copy_to_nv12(const AVFrame& frame, std::uint8_t* luma, std::uint32_t luma_pitch, std::uint8_t* chroma,
                  std::uint32_t chroma_pitch) {
    libyuv::I420ToNV12(frame.data[0], frame.linesize[0], frame.data[1], frame.linesize[1], frame.data[2],
                       frame.linesize[2], luma, static_cast<int>(luma_pitch), chroma,
                       static_cast<int>(chroma_pitch), frame.width, frame.height);
}

}  // namespace remote::media
