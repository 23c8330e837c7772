#include "remote/media/libav_h264_decoder.hpp"

#include <libyuv/convert_from.h>

#include <cstring>
#include <limits>
#include <stdexcept>

namespace remote::media {

LibavH264Decoder::LibavH264Decoder(std::uint32_t width, std::uint32_t height,
                                   std::span<const std::uint8_t> sequence_header, std::string step)
    : width_(width), height_(height), step_(std::move(step)) {
    quiet_av_logging();
    const AVCodec* codec = avcodec_find_decoder_by_name("h264");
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
    set_bt601_limited(c);
    if (!sequence_header.empty()) {
        if (sequence_header.size() > static_cast<std::size_t>(std::numeric_limits<int>::max() - 64))
            throw std::invalid_argument("H.264 sequence header is too large");
        c.extradata = static_cast<std::uint8_t*>(av_mallocz(sequence_header.size() + AV_INPUT_BUFFER_PADDING_SIZE));
        if (!c.extradata) throw_av_failure("Set remote H.264 sequence header", AVERROR(ENOMEM));
        std::memcpy(c.extradata, sequence_header.data(), sequence_header.size());
        c.extradata_size = static_cast<int>(sequence_header.size());
    }
    check_av(avcodec_open2(&c, codec, nullptr), "Open libavcodec H.264 decoder");
    packet_ = make_av_packet("Allocate received H.264 packet");
    frame_ = make_av_frame("Allocate decoded H.264 picture");
}

void LibavH264Decoder::decode(std::span<const std::uint8_t> unit, std::int64_t time, bool keyframe,
                              const Sink& sink) {
    if (unit.size() > static_cast<std::size_t>(std::numeric_limits<int>::max() - AV_INPUT_BUFFER_PADDING_SIZE))
        throw std::invalid_argument("H.264 packet must have bytes and positive media duration");
    check_av(av_new_packet(packet_.get(), static_cast<int>(unit.size())), "Allocate received H.264 buffer");
    std::memcpy(packet_->data, unit.data(), unit.size());
    packet_->pts = time;
    packet_->dts = time;
    if (keyframe) packet_->flags |= AV_PKT_FLAG_KEY;
    int result = avcodec_send_packet(context_.get(), packet_.get());
    if (result == AVERROR(EAGAIN)) {
        // Not accepting input until its pictures are taken.
        receive_all(sink);
        result = avcodec_send_packet(context_.get(), packet_.get());
    }
    av_packet_unref(packet_.get());
    check_av(result, step_);
    receive_all(sink);
}

void LibavH264Decoder::drain(const Sink& sink) {
    const int result = avcodec_send_packet(context_.get(), nullptr);
    if (result != AVERROR_EOF) check_av(result, step_);
    receive_all(sink);
}

void LibavH264Decoder::receive_all(const Sink& sink) {
    for (;;) {
        const int result = avcodec_receive_frame(context_.get(), frame_.get());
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
