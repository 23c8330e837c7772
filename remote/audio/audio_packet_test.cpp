// test-labels: unit
#include "remote/audio/audio_packet.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>
#include <stdexcept>
#include <string>
#include <vector>

#include "remote/audio/audio_codec.hpp"
#include "remote/audio/audio_endpoint.hpp"
#include "remote/audio/endpoint_monitor.hpp"
#include "remote/audio/received_queue.hpp"

namespace {

using namespace remote::audio;

SessionBinding test_binding(std::uint8_t seed) {
    SessionBinding binding{};
    for (std::size_t i = 0; i < binding.size(); ++i) {
        binding[i] = static_cast<std::uint8_t>(seed + i * 7);
    }
    return binding;
}

// magic + binding + sequence + payload.
std::vector<std::uint8_t> packet_of(std::string_view magic, const SessionBinding& binding, std::uint64_t sequence,
                                    std::vector<std::uint8_t> payload) {
    std::vector<std::uint8_t> packet(kPacketHeaderSize);
    write_packet_header(packet, magic, binding, sequence);
    packet.insert(packet.end(), payload.begin(), payload.end());
    return packet;
}

// TOC bytes: configuration 31 (CELT full band, 20 ms), stereo, code 0 (one
// frame) / code 1 (two equal frames: 40 ms) / code 3 (needs a count byte);
// configuration 30 is 10 ms.
constexpr std::uint8_t kToc20ms = 0xFC;
constexpr std::uint8_t kToc40ms = 0xFD;
constexpr std::uint8_t kTocCode3 = 0xFF;
constexpr std::uint8_t kToc10ms = 0xF4;

std::vector<std::uint8_t> opus_payload(std::uint8_t toc, std::size_t size) {
    std::vector<std::uint8_t> payload(size, 0);
    payload[0] = toc;
    return payload;
}

std::vector<std::int16_t> tone(double hz, std::int16_t amplitude) {
    std::vector<std::int16_t> samples(kFrameSamples);
    for (std::size_t frame = 0; frame < kFrameSampleFrames; ++frame) {
        const double value = amplitude * std::sin(2 * std::numbers::pi * hz * static_cast<double>(frame) / kSampleRate);
        samples[2 * frame] = samples[2 * frame + 1] = static_cast<std::int16_t>(value);
    }
    return samples;
}

TEST(AudioPacket, CheckTable) {
    const SessionBinding binding = test_binding(1);
    SessionBinding other = binding;
    other[31] ^= 0x01;
    std::vector<std::uint8_t> pcm(kFrameBytes, 0x11);
    std::vector<std::uint8_t> pcm_short(kFrameBytes - 1, 0x11);
    std::vector<std::uint8_t> pcm_long(kFrameBytes + 1, 0x11);
    struct Case {
        const char* name;
        std::vector<std::uint8_t> packet;
        std::int32_t kind;
        std::uint64_t last;
        bool accepted;
    } cases[] = {
        {"opus 44 bytes (empty payload)", packet_of("ZOP1", binding, 1, {}), kCodecOpus, 0, false},
        {"opus 45 bytes, valid 20 ms", packet_of("ZOP1", binding, 1, {kToc20ms}), kCodecOpus, 0, true},
        {"opus 1319 bytes", packet_of("ZOP1", binding, 1, opus_payload(kToc20ms, 1275)), kCodecOpus, 0, true},
        {"opus 1320 bytes", packet_of("ZOP1", binding, 1, opus_payload(kToc20ms, 1276)), kCodecOpus, 0, false},
        {"opus 40 ms", packet_of("ZOP1", binding, 1, {kToc40ms}), kCodecOpus, 0, false},
        {"opus 10 ms", packet_of("ZOP1", binding, 1, {kToc10ms}), kCodecOpus, 0, false},
        {"opus invalid (code 3 without count)", packet_of("ZOP1", binding, 1, {kTocCode3}), kCodecOpus, 0, false},
        {"opus invalid (two frames, odd split)", packet_of("ZOP1", binding, 1, {kToc40ms, 0}), kCodecOpus, 0, false},
        {"pcm 3883 bytes", packet_of("ZPC1", binding, 1, pcm_short), kCodecPcm, 0, false},
        {"pcm 3884 bytes", packet_of("ZPC1", binding, 1, pcm), kCodecPcm, 0, true},
        {"pcm 3885 bytes", packet_of("ZPC1", binding, 1, pcm_long), kCodecPcm, 0, false},
        {"pcm small", packet_of("ZPC1", binding, 1, {1, 2}), kCodecPcm, 0, false},
        {"pcm magic on opus session", packet_of("ZPC1", binding, 1, pcm), kCodecOpus, 0, false},
        {"opus magic on pcm session", packet_of("ZOP1", binding, 1, {kToc20ms}), kCodecPcm, 0, false},
        {"other magic", packet_of("ZOP2", binding, 1, {kToc20ms}), kCodecOpus, 0, false},
        {"other session's binding (opus)", packet_of("ZOP1", other, 1, {kToc20ms}), kCodecOpus, 0, false},
        {"other session's binding (pcm)", packet_of("ZPC1", other, 1, pcm), kCodecPcm, 0, false},
        {"sequence 0", packet_of("ZOP1", binding, 0, {kToc20ms}), kCodecOpus, 0, false},
        {"sequence repeated", packet_of("ZOP1", binding, 5, {kToc20ms}), kCodecOpus, 5, false},
        {"sequence older", packet_of("ZOP1", binding, 4, {kToc20ms}), kCodecOpus, 5, false},
        {"sequence next", packet_of("ZOP1", binding, 6, {kToc20ms}), kCodecOpus, 5, true},
        {"sequence jump", packet_of("ZPC1", binding, 1000, pcm), kCodecPcm, 5, true},
        {"sequence max", packet_of("ZOP1", binding, std::numeric_limits<std::uint64_t>::max(), {kToc20ms}), kCodecOpus,
         std::numeric_limits<std::uint64_t>::max() - 1, true},
        {"empty", {}, kCodecOpus, 0, false},
    };
    for (const Case& c : cases) {
        const auto result = check_audio_packet(c.packet, c.kind, binding, c.last);
        EXPECT_EQ(result.has_value(), c.accepted) << c.name;
        if (result && c.packet.size() >= kPacketHeaderSize) {
            EXPECT_EQ(*result, packet_sequence(c.packet)) << c.name;
        }
    }
}

TEST(AudioPacket, SequenceIsLittleEndianAtByte36) {
    const std::vector<std::uint8_t> packet = packet_of("ZOP1", test_binding(3), 0x0102030405060708ull, {kToc20ms});
    EXPECT_EQ(std::memcmp(packet.data(), "ZOP1", 4), 0);
    EXPECT_EQ(packet[36], 0x08);
    EXPECT_EQ(packet[43], 0x01);
    EXPECT_EQ(packet[4], test_binding(3)[0]);
    EXPECT_EQ(packet[35], test_binding(3)[31]);
}

TEST(AudioCodec, OpusRoundTripKeepsTheTone) {
    const SessionBinding binding = test_binding(9);
    AudioCodec encoder(kCodecOpus, true);
    AudioCodec decoder(kCodecOpus, false);
    const std::vector<std::int16_t> input = tone(1000, 8000);
    std::vector<std::int16_t> output(kFrameSamples);
    double energy = 0;
    for (std::uint64_t sequence = 1; sequence <= 10; ++sequence) {
        const std::vector<std::uint8_t> packet = encoder.encode(binding, sequence, input);
        ASSERT_GE(packet.size(), kMinPacketSize);
        ASSERT_LE(packet.size(), kMaxOpusPacketSize);
        ASSERT_EQ(check_audio_packet(packet, kCodecOpus, binding, sequence - 1), sequence);
        decoder.decode(packet, output);
        energy = 0;
        for (std::int16_t sample : output) {
            energy += static_cast<double>(sample) * sample;
        }
    }
    const double rms = std::sqrt(energy / kFrameSamples);
    EXPECT_GT(rms, 8000 / std::sqrt(2.0) * 0.7);
    EXPECT_LT(rms, 8000 / std::sqrt(2.0) * 1.3);
}

TEST(AudioCodec, PcmRoundTripIsExact) {
    const SessionBinding binding = test_binding(2);
    AudioCodec encoder(kCodecPcm, true);
    AudioCodec decoder(kCodecPcm, false);
    std::vector<std::int16_t> input(kFrameSamples);
    for (std::size_t i = 0; i < input.size(); ++i) {
        input[i] = static_cast<std::int16_t>(i * 37 - 30000);
    }
    input[0] = -32768;
    input[1] = 32767;
    const std::vector<std::uint8_t> packet = encoder.encode(binding, 7, input);
    ASSERT_EQ(packet.size(), kPcmPacketSize);
    EXPECT_EQ(std::memcmp(packet.data(), "ZPC1", 4), 0);
    EXPECT_EQ(packet[44], 0x00);  // -32768 little-endian
    EXPECT_EQ(packet[45], 0x80);
    EXPECT_EQ(packet, make_pcm_packet(binding, 7, input));
    std::vector<std::int16_t> output(kFrameSamples);
    decoder.decode(packet, output);
    EXPECT_EQ(output, input);
}

TEST(AudioCodec, ContractErrors) {
    const SessionBinding binding = test_binding(4);
    AudioCodec opus_encoder(kCodecOpus, true);
    AudioCodec opus_decoder(kCodecOpus, false);
    AudioCodec pcm_decoder(kCodecPcm, false);
    const std::vector<std::int16_t> frame(kFrameSamples);
    const std::vector<std::int16_t> short_frame(kFrameSamples - 1);
    std::vector<std::int16_t> out(kFrameSamples);
    std::vector<std::int16_t> short_out(kFrameSamples - 2);
    const auto message = [](auto&& call) -> std::string {
        try {
            call();
        } catch (const std::exception& error) {
            return error.what();
        }
        return "";
    };
    EXPECT_EQ(message([&] { opus_encoder.encode(binding, 0, frame); }), "Audio encoder frame contract");
    EXPECT_EQ(message([&] { opus_encoder.encode(binding, 1, short_frame); }), "Audio encoder frame contract");
    EXPECT_EQ(message([&] { opus_decoder.encode(binding, 1, frame); }), "Audio encoder frame contract");
    EXPECT_EQ(message([&] { make_pcm_packet(binding, 0, frame); }), "Invalid audio packet");
    EXPECT_EQ(message([&] { make_pcm_packet(binding, 1, short_frame); }), "Invalid audio packet");

    const std::vector<std::uint8_t> good = opus_encoder.encode(binding, 1, frame);
    EXPECT_EQ(message([&] { opus_encoder.decode(good, out); }), "Audio decoder frame contract");
    EXPECT_EQ(message([&] { opus_decoder.decode(good, short_out); }), "Audio decoder frame contract");
    EXPECT_EQ(message([&] { opus_decoder.decode(packet_of("ZOP1", binding, 1, {}), out); }),
              "Audio decoder frame contract");
    EXPECT_EQ(message([&] { pcm_decoder.decode(packet_of("ZPC1", binding, 1, std::vector<std::uint8_t>(100)), out); }),
              "PCM frame size");
    EXPECT_EQ(message([&] { opus_decoder.decode(packet_of("ZOP1", binding, 1, {kToc40ms}), out); }),
              "Opus: buffer too small");
    EXPECT_EQ(message([&] { opus_decoder.decode(packet_of("ZOP1", binding, 1, {kToc10ms}), out); }),
              "Opus frame duration mismatch");
    EXPECT_EQ(message([&] { opus_decoder.decode(packet_of("ZOP1", binding, 1, {kTocCode3}), out); }),
              "Opus: corrupted stream");
}

TEST(ReceivedQueue, FourthPacketFlushesTheThreeWaiting) {
    ReceivedQueue queue;
    EXPECT_EQ(queue.push({1}, 0), 0u);
    EXPECT_EQ(queue.push({2}, 1), 0u);
    EXPECT_EQ(queue.push({3}, 2), 0u);
    EXPECT_EQ(queue.push({4}, 3), 3u);
    ASSERT_EQ(queue.size(), 1u);
    EXPECT_EQ(queue.front().bytes, std::vector<std::uint8_t>{4});
    EXPECT_EQ(queue.push({5}, 4), 0u);
    EXPECT_EQ(queue.size(), 2u);
}

TEST(ReceivedQueue, PacketsOlderThan100MsAreDropped) {
    constexpr std::int64_t ms = 1'000'000;
    ReceivedQueue queue;
    queue.push({1}, 0);
    queue.push({2}, 10 * ms);
    queue.push({3}, 50 * ms);
    EXPECT_EQ(queue.drop_stale(100 * ms), 0u);       // exactly 100 ms old stays
    EXPECT_EQ(queue.drop_stale(100 * ms + 1), 1u);   // one nanosecond more goes
    EXPECT_EQ(queue.drop_stale(150 * ms + 1), 2u);
    EXPECT_TRUE(queue.empty());
}

TEST(AudioVolume, Table) {
    struct Case {
        std::uint32_t volume;
        std::int16_t in;
        std::int16_t out;
    } cases[] = {
        {100, 12345, 12345}, {100, -32768, -32768}, {0, 32767, 0},     {0, -32768, 0},
        {50, 3, 1},          {50, -3, -1},          {50, -32768, -16384}, {99, 32767, 32439},
        {1, 99, 0},          {1, -99, 0},           {1, -100, -1},     {33, 10, 3},
    };
    for (const Case& c : cases) {
        std::int16_t sample[1] = {c.in};
        apply_volume(sample, c.volume);
        EXPECT_EQ(sample[0], c.out) << c.volume << " " << c.in;
    }
    std::int16_t sample[1] = {1};
    try {
        apply_volume(sample, 101);
        FAIL() << "volume 101 accepted";
    } catch (const std::invalid_argument& error) {
        EXPECT_STREQ(error.what(), "Audio volume must be 0..100");
    }
}

TEST(AudioEndpointId, Table) {
    struct Case {
        std::string id;
        const char* error;  // nullptr: accepted
        std::u16string utf16;
    } cases[] = {
        {"", nullptr, u""},
        {"speakers", nullptr, u"speakers"},
        {"alsa_output.pci-0000_00_1f.3.analog-stereo", nullptr, u"alsa_output.pci-0000_00_1f.3.analog-stereo"},
        {"\xEC\x8A\xA4\xED\x94\xBC\xEC\xBB\xA4", nullptr, u"\uC2A4\uD53C\uCEE4"},
        {"\xF0\x9F\x94\x8A", nullptr, u"\U0001F50A"},
        {std::string(1024, 'a'), nullptr, std::u16string(1024, u'a')},
        {std::string(1025, 'a'), "Invalid audio endpoint identifier", u""},
        {std::string("sp\0k", 4), "Invalid audio endpoint identifier", u""},
        {std::string(1, '\0'), "Invalid audio endpoint identifier", u""},
        {"\xC0\xAF", "Invalid audio endpoint UTF-8", u""},         // overlong
        {"\xED\xA0\x80", "Invalid audio endpoint UTF-8", u""},     // surrogate
        {"\xF4\x90\x80\x80", "Invalid audio endpoint UTF-8", u""}, // above U+10FFFF
        {"abc\xE2\x82", "Invalid audio endpoint UTF-8", u""},      // cut short
        {"\xFF", "Invalid audio endpoint UTF-8", u""},
    };
    for (const Case& c : cases) {
        if (c.error == nullptr) {
            EXPECT_EQ(endpoint_id_from_utf8(c.id), c.utf16) << c.id;
            continue;
        }
        try {
            endpoint_id_from_utf8(c.id);
            ADD_FAILURE() << "accepted: " << c.id;
        } catch (const std::invalid_argument& error) {
            EXPECT_STREQ(error.what(), c.error) << c.id;
        }
    }
}

TEST(AudioNegotiation, Table) {
    const std::string both = "v=0\r\na=x-zerav-audio-opus:1\r\na=x-zerav-audio-pcm:1\r\n";
    const std::string pcm_only = "v=0\r\na=x-zerav-audio-pcm:1\r\n";
    const std::string no_crlf = "v=0\r\na=x-zerav-audio-opus:1";
    const std::string lf_only = "v=0\na=x-zerav-audio-opus:1\n";
    struct Case {
        std::string a, b;
        bool opus;
    } cases[] = {
        {both, both, true},
        {both, pcm_only, false},
        {pcm_only, both, false},
        {both, no_crlf, false},
        {no_crlf, no_crlf, false},
        {lf_only, both, false},
        {"a=x-zerav-audio-opus:1\r\n", "a=x-zerav-audio-opus:1\r\n", true},
        {"", "", false},
        {"a=x", both, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(negotiate_audio_opus(c.a, c.b), c.opus) << c.a << " | " << c.b;
    }
}

TEST(EndpointMonitor, CountsOnlyChangesOfTheSelectedOutput) {
    int calls = 0;
    EndpointMonitor monitor([&] { ++calls; });
    // Default output: every device change and a default change count.
    monitor.device_changed("headphones");
    monitor.device_changed("");
    monitor.default_changed();
    EXPECT_EQ(monitor.change_count(), 3u);
    // A selected output: only its own changes.
    monitor.select("headphones");
    monitor.device_changed("speakers");
    monitor.device_changed("");
    monitor.default_changed();
    EXPECT_EQ(monitor.change_count(), 3u);
    monitor.device_changed("headphones");
    EXPECT_EQ(monitor.change_count(), 4u);
    EXPECT_EQ(calls, 4);
    EXPECT_THROW(monitor.select(std::string(1025, 'x')), std::invalid_argument);
    monitor.device_changed("headphones");
    EXPECT_EQ(monitor.change_count(), 5u);  // the selection stayed
}

}  // namespace
