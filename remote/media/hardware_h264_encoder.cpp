#include "remote/media/hardware_h264_encoder.hpp"

#include <algorithm>
#include <stdexcept>

#include "remote/media/annexb_scan.hpp"

namespace remote::media {
namespace {

constexpr std::uint32_t kBaselineProfile = 66;
constexpr std::uint32_t kMinLiveBitrate = 100'000;
constexpr std::uint32_t kMaxBitrate = 32'000'000;

bool contract_holds(std::uint32_t width, std::uint32_t height, std::uint32_t fps, std::uint32_t bitrate) {
    const auto side_ok = [](std::uint32_t v) { return v >= 48 && v <= 2560 && v % 2 == 0; };
    if (!side_ok(width) || !side_ok(height)) return false;
    if ((width + 15) / 16 * ((height + 15) / 16) > 14400) return false;
    if (fps != 30 && fps != 60 && fps != 90 && fps != 120 && fps != 144) return false;
    return bitrate >= 1 && bitrate <= kMaxBitrate;
}

// Position just past the start code at `p`, or 0 when none starts there.
std::size_t skip_start_code(std::span<const std::uint8_t> b, std::size_t p) {
    if (p + 3 <= b.size() && b[p] == 0 && b[p + 1] == 0 && b[p + 2] == 1) return p + 3;
    if (p + 4 <= b.size() && b[p] == 0 && b[p + 1] == 0 && b[p + 2] == 0 && b[p + 3] == 1) return p + 4;
    return 0;
}

}  // namespace

std::vector<std::uint8_t> extract_parameter_sets(std::span<const std::uint8_t> unit) {
    static constexpr std::uint8_t kStartCode[] = {0, 0, 0, 1};
    std::vector<std::uint8_t> out;
    std::size_t begin = skip_start_code(unit, 0);
    while (begin != 0 && begin < unit.size()) {
        // The unit ends at the next start code (a zero in front of 00 00 01
        // belongs to a four-byte start code), or at the end.
        std::size_t end = begin;
        std::size_t next = 0;
        for (; end < unit.size(); ++end) {
            if ((next = skip_start_code(unit, end)) != 0) break;
        }
        const std::uint8_t type = unit[begin] & 0x1F;
        if (type == 7 || type == 8) {
            out.insert(out.end(), std::begin(kStartCode), std::end(kStartCode));
            out.insert(out.end(), unit.begin() + static_cast<std::ptrdiff_t>(begin),
                       unit.begin() + static_cast<std::ptrdiff_t>(end));
        }
        begin = next;
    }
    return out;
}

HardwareH264Encoder::HardwareH264Encoder(GpuDevice& device, std::uint32_t width, std::uint32_t height,
                                         std::uint32_t fps, std::uint32_t bitrate)
    : HardwareH264Encoder(device, width, height, fps, bitrate, nullptr) {}

HardwareH264Encoder::HardwareH264Encoder(GpuDevice& device, std::uint32_t width, std::uint32_t height,
                                         std::uint32_t fps, std::uint32_t bitrate,
                                         const H264EncoderBackendFactory& backend)
    : device_(&device), width_(width), height_(height), frame_duration_(0) {
    if (!contract_holds(width, height, fps, bitrate))
        throw std::invalid_argument(
            "GPU H.264 requires even dimensions 48..2560, at most 14400 macroblocks, supported FPS up to 144, "
            "and bitrate up to 32 Mbps");
    frame_duration_ = 10'000'000 / static_cast<std::int64_t>(fps);
    format_ = H264Format{width, height, fps, bitrate, {}};
    const H264EncoderSettings settings{width, height, fps, bitrate};
    backend_ = backend ? backend(settings) : open_libx264_backend(settings);
    if (!backend_) throw std::runtime_error("No H.264 encoder backend could be opened");
    name_ = backend_->name();
    prepare_sequence_header();
}

HardwareH264Encoder::~HardwareH264Encoder() = default;
HardwareH264Encoder::HardwareH264Encoder(HardwareH264Encoder&&) noexcept = default;
HardwareH264Encoder& HardwareH264Encoder::operator=(HardwareH264Encoder&&) noexcept = default;

// The backend publishes SPS and PPS only in-band, so one black frame is
// encoded before the stream starts and its parameter sets become the header.
void HardwareH264Encoder::prepare_sequence_header() {
    auto texture = device_->create_texture({.width = width_,
                                            .height = height_,
                                            .format = TextureFormat::nv12,
                                            .bind_flags = texture_bind::render_target | texture_bind::shader_resource},
                                           "Create synthetic NV12 encoder preparation frame");
    auto pixels = texture->slice(0);
    std::fill(pixels.begin(), pixels.begin() + static_cast<std::ptrdiff_t>(texture->chroma_offset()), 16);
    std::fill(pixels.begin() + static_cast<std::ptrdiff_t>(texture->chroma_offset()), pixels.end(), 128);
    device_->record_write(*texture);

    const Nv12Picture picture{pixels.data(), texture->row_pitch(), pixels.data() + texture->chroma_offset(),
                              texture->row_pitch(), texture};
    std::vector<EncodedPacket> packets;
    // The preparation packet is scanned like every other, but its SPS is the
    // one that sets the negotiated profile-level.
    send(picture, -frame_duration_, packets);
    if (packets.size() == 1) {
        format_.sequence_header = extract_parameter_sets(packets.front().bytes);
    }
    if (packets.size() != 1 || format_.sequence_header.empty())
        throw std::runtime_error("Hardware encoder did not provide SPS/PPS after its preparation frame");
    const AnnexBInfo info = scan_annexb(format_.sequence_header);
    if (!info.has_sps || !info.has_pps || !info.profile_level || (*info.profile_level >> 16) != kBaselineProfile)
        throw std::runtime_error("Hardware H.264 sequence header is not Baseline SPS/PPS");
    profile_level_ = info.profile_level;
    encoded_bytes_ = 0;
    encoded_packets_ = 0;
    keyframe_requested_ = true;
}

void HardwareH264Encoder::collect(std::vector<EncodedPacket>& out) {
    while (auto packet = backend_->receive()) {
        const AnnexBInfo info = scan_annexb(packet->bytes);
        if (info.has_sps) {
            // The first SPS (the preparation frame's) fixes the profile-level.
            if (!profile_level_) profile_level_ = info.profile_level;
            if (info.profile_level != profile_level_)
                throw std::runtime_error("Hardware encoder changed the negotiated SPS profile/level");
        }
        packet->duration = frame_duration_;
        packet->keyframe = info.idr;
        encoded_bytes_ += packet->bytes.size();
        encoded_packets_ += 1;
        out.push_back(std::move(*packet));
    }
}

void HardwareH264Encoder::send(const Nv12Picture& picture, std::int64_t time, std::vector<EncodedPacket>& out) {
    const bool idr = keyframe_requested_;
    if (!backend_->send(picture, time, idr)) {
        collect(out);
        if (!backend_->send(picture, time, idr))
            throw std::runtime_error("H.264 encoder refused input after its output was read");
    }
    keyframe_requested_ = false;
    collect(out);
}

std::vector<EncodedPacket> HardwareH264Encoder::submit(const GpuFrame& frame) {
    if (drained_) throw std::logic_error("Cannot submit GPU frames after H.264 drain");
    if (!frame.texture || frame.width != width_ || frame.height != height_)
        throw std::invalid_argument("GPU input does not match the fixed H.264 dimensions");
    const TextureDesc& desc = frame.texture->desc();
    if (desc.format != TextureFormat::nv12 || desc.width != width_ || desc.height != height_ ||
        frame.texture->device_id() != device_->id() ||
        std::uint64_t{frame.subresource} >= std::uint64_t{desc.mip_levels} * desc.array_size)
        throw std::invalid_argument("Encoder input must be an NV12 texture on the selected GPU");
    if (frame.subresource >= desc.array_size)  // a mip level other than 0 is not kept in memory
        throw std::invalid_argument("Encoder input must be an NV12 texture on the selected GPU");
    auto pixels = frame.texture->slice(frame.subresource);
    const Nv12Picture picture{pixels.data(), frame.texture->row_pitch(), pixels.data() + frame.texture->chroma_offset(),
                              frame.texture->row_pitch(), frame.texture};
    std::vector<EncodedPacket> out;
    send(picture, frame.time, out);
    return out;
}

std::vector<EncodedPacket> HardwareH264Encoder::poll() {
    std::vector<EncodedPacket> out;
    if (!drained_) collect(out);
    return out;
}

std::vector<EncodedPacket> HardwareH264Encoder::drain() {
    std::vector<EncodedPacket> out;
    if (drained_) return out;
    drained_ = true;
    backend_->end_input();
    collect(out);
    return out;
}

void HardwareH264Encoder::request_keyframe() {
    if (drained_) throw std::logic_error("Cannot request a keyframe after H.264 drain");
    keyframe_requested_ = true;
}

void HardwareH264Encoder::set_bitrate(std::uint32_t bitrate) {
    if (drained_ || bitrate < kMinLiveBitrate || bitrate > kMaxBitrate)
        throw std::invalid_argument("Invalid live encoder bitrate");
    backend_->set_bitrate(bitrate);
    format_.bitrate = bitrate;
}

}  // namespace remote::media
