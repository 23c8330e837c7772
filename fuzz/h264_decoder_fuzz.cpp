// fuzz-links: lib_remote_media
// fuzz-runs: 3000
// Peer bytes into the viewer's H.264 decoder: a mode byte, then (for a new
// decoder) a sequence header and a few access units, each behind a 16-bit
// little-endian length.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <vector>

extern "C" {
#include <libavutil/log.h>
}

#include "remote/media/av_helpers.hpp"
#include "remote/media/dxva_h264_decoder.hpp"

namespace {

bool take(const std::uint8_t*& data, std::size_t& size, std::vector<std::uint8_t>& out) {
    if (size < 2) return false;
    std::size_t length = data[0] | (std::size_t{data[1]} << 8);
    data += 2;
    size -= 2;
    if (length > size) length = size;
    out.assign(data, data + length);
    data += length;
    size -= length;
    return true;
}

void check(const std::vector<remote::media::GpuFrame>& frames) {
    for (const auto& frame : frames) {
        if (frame.width != 64 || frame.height != 48 || frame.texture->desc().width != 64) __builtin_trap();
    }
}

}  // namespace

// The first byte's low bit: 1 opens a new decoder with the sequence header
// that follows and drains it at the end; 0 feeds the units to a long-lived
// decoder, so that state carried from earlier units is exercised too.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    av_log_set_level(AV_LOG_QUIET);
    remote::media::limit_codec_threads(1);
    static remote::media::GpuDevice device;
    static std::unique_ptr<remote::media::DxvaH264Decoder> shared;
    if (size < 1) return 0;
    const bool fresh = data[0] & 1;
    ++data;
    --size;
    remote::media::H264Format format{64, 48, 30, 100'000, {}};
    try {
        std::unique_ptr<remote::media::DxvaH264Decoder> own;
        if (fresh) {
            if (!take(data, size, format.sequence_header)) return 0;
            own = std::make_unique<remote::media::DxvaH264Decoder>(device, format);
        } else if (!shared) {
            shared = std::make_unique<remote::media::DxvaH264Decoder>(device, format);
        }
        remote::media::DxvaH264Decoder& decoder = fresh ? *own : *shared;
        remote::media::EncodedPacket packet;
        packet.duration = 333'333;
        for (int i = 0; i < 8 && take(data, size, packet.bytes); ++i) {
            packet.keyframe = (i == 0);
            try {
                check(decoder.submit(packet));
            } catch (const std::invalid_argument&) {
            } catch (const std::runtime_error&) {}
            packet.time += packet.duration;
        }
        if (fresh) check(decoder.drain());
    } catch (const std::invalid_argument&) {
    } catch (const std::runtime_error&) {}
    return 0;
}
