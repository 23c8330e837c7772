#pragma once
// The two stream types that travel between the H.264 encoder, the transport
// and the decoder.

#include <cstdint>
#include <vector>

namespace remote::media {

// The fixed contract of one H.264 stream. The profile-level is not kept here:
// read it from the sequence header with scan_annexb where it is needed.
struct H264Format {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t fps = 0;
    std::uint32_t bitrate = 0;                  // mean bitrate in bit/s
    std::vector<std::uint8_t> sequence_header;  // Annex B SPS and PPS
};

// One access unit in Annex B form.
struct EncodedPacket {
    std::vector<std::uint8_t> bytes;
    std::int64_t time = 0;      // media time in 100 ns
    std::int64_t duration = 0;  // in 100 ns
    bool keyframe = false;      // carries an IDR slice
};

}  // namespace remote::media
