#include <algorithm>
#include <climits>
#include <cstring>
#include <stdexcept>

#include "remote/media/av_helpers.hpp"
#include "remote/media/avcodec_library.hpp"
#include "remote/media/h264_encoder_backend.hpp"

extern "C" {
#include <libavutil/buffer.h>
#include <libavutil/opt.h>
}

namespace remote::media {
namespace {

constexpr std::int64_t kTimeBase = 10'000'000;  // 100 ns units

// x264 counts rates in kbit/s; below a few kbit/s its VBV would switch off,
// so tiny contract rates (the contract accepts 1 bit/s) encode at this floor.
constexpr std::int64_t kMinimumCodecBitrate = 16'000;

// Rate control. The VBV buffer decides how large a keyframe may be. With a
// buffer of a frame or two every IDR of a desktop picture is forced to the
// coarsest quantiser and text turns to blocks until later P-frames repair it
// (a 720p text picture at 4 Mbit/s: 16 dB PSNR with two frames, 26 dB with
// half a second, 44 dB with one second). One second of buffer lets an IDR
// take about a second's budget and arrive legible, at the cost of up to a
// second of queueing on a link that carries exactly the mean rate; that cost
// is paid only around keyframes (stream start and loss recovery), while the
// long-run rate stays the mean rate the network budget asked for.
void apply_rate(AVCodecContext& context, std::uint32_t bitrate) {
    const std::int64_t rate = std::max<std::int64_t>(bitrate, kMinimumCodecBitrate);
    context.bit_rate = rate;
    context.rc_max_rate = rate;
    context.rc_buffer_size = static_cast<int>(std::min<std::int64_t>(rate, INT_MAX));
}

void release_owner(void* opaque, std::uint8_t*) noexcept {
    delete static_cast<std::shared_ptr<const void>*>(opaque);
}

class Libx264Backend final : public H264EncoderBackend {
public:
    explicit Libx264Backend(const H264EncoderSettings& settings) : settings_(settings) {
        quiet_av_logging();
        const AVCodec* codec = avcodec_library().avcodec_find_encoder_by_name("libx264");
        if (!codec) throw std::runtime_error("libavcodec has no libx264 H.264 encoder");
        context_ = make_av_context(codec, "Create libx264 H.264 encoder");
        AVCodecContext& c = *context_;
        c.width = static_cast<int>(settings.width);
        c.height = static_cast<int>(settings.height);
        c.pix_fmt = AV_PIX_FMT_NV12;
        c.time_base = AVRational{1, static_cast<int>(kTimeBase)};
        c.framerate = AVRational{static_cast<int>(std::min<std::uint32_t>(settings.fps, INT_MAX)), 1};
        c.max_b_frames = 0;
        c.gop_size = 1 << 30;  // keyframes on request only
        c.thread_count = codec_thread_count();
        c.thread_type = FF_THREAD_SLICE;
        set_bt601_limited(c);
        apply_rate(c, settings.bitrate);
        // No global header: SPS and PPS travel in-band in front of every IDR.
        c.flags &= ~AV_CODEC_FLAG_GLOBAL_HEADER;
        check_av(av_opt_set(c.priv_data, "profile", "baseline", 0), "Set libx264 baseline profile");
        check_av(av_opt_set(c.priv_data, "preset", "ultrafast", 0), "Set libx264 preset");
        check_av(av_opt_set(c.priv_data, "tune", "zerolatency", 0), "Set libx264 low latency");
        check_av(av_opt_set_int(c.priv_data, "forced-idr", 1, 0), "Set libx264 forced IDR");
        check_av(avcodec_library().avcodec_open2(&c, codec, nullptr), "Open libx264 H.264 encoder");
        frame_ = make_av_frame("Allocate libx264 input frame");
        packet_ = make_av_packet("Allocate libx264 output packet");
    }

    std::string name() const override { return "libx264 H.264 encoder"; }

    bool send(const Nv12Picture& picture, std::int64_t time, bool idr) override {
        AVFrame& f = *frame_;
        av_frame_unref(&f);
        f.format = AV_PIX_FMT_NV12;
        f.width = static_cast<int>(settings_.width);
        f.height = static_cast<int>(settings_.height);
        f.data[0] = const_cast<std::uint8_t*>(picture.luma);
        f.linesize[0] = static_cast<int>(picture.luma_pitch);
        f.data[1] = const_cast<std::uint8_t*>(picture.chroma);
        f.linesize[1] = static_cast<int>(picture.chroma_pitch);
        if (picture.owner) {
            // Zero copy: libavcodec references the caller's memory.
            auto* owner = new std::shared_ptr<const void>(picture.owner);
            f.buf[0] = av_buffer_create(const_cast<std::uint8_t*>(picture.luma),
                                        std::size_t{picture.luma_pitch} * settings_.height, release_owner, owner,
                                        AV_BUFFER_FLAG_READONLY);
            if (!f.buf[0]) {
                delete owner;
                throw_av_failure("Wrap NV12 picture for libx264", AVERROR(ENOMEM));
            }
        }
        f.pts = time;
        f.pict_type = idr ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
        f.color_range = AVCOL_RANGE_MPEG;
        f.colorspace = AVCOL_SPC_SMPTE170M;
        const int result = avcodec_library().avcodec_send_frame(context_.get(), &f);
        av_frame_unref(&f);
        if (result == AVERROR(EAGAIN)) return false;
        check_av(result, "Submit NV12 picture to libx264");
        return true;
    }

    void end_input() override {
        const int result = avcodec_library().avcodec_send_frame(context_.get(), nullptr);
        if (result != AVERROR_EOF) check_av(result, "End libx264 input");
    }

    std::optional<EncodedPacket> receive() override {
        const int result = avcodec_library().avcodec_receive_packet(context_.get(), packet_.get());
        if (result == AVERROR(EAGAIN) || result == AVERROR_EOF) return std::nullopt;
        check_av(result, "Read libx264 H.264 output");
        EncodedPacket out;
        out.bytes.assign(packet_->data, packet_->data + packet_->size);
        out.time = packet_->pts;
        avcodec_library().av_packet_unref(packet_.get());
        return out;
    }

    void set_bitrate(std::uint32_t bitrate) override {
        // libx264 reconfigures its rate control before the next picture when
        // these differ from what it runs with.
        apply_rate(*context_, bitrate);
    }

private:
    H264EncoderSettings settings_;
    AvCodecContextPtr context_;
    AvFramePtr frame_;
    AvPacketPtr packet_;
};

}  // namespace

std::unique_ptr<H264EncoderBackend> open_libx264_backend(const H264EncoderSettings& settings) {
    return std::make_unique<Libx264Backend>(settings);
}

}  // namespace remote::media
