// test-labels: audio
// Runs against the sound server of scripts/test-env: null sinks stand in for
// the host's and the viewer's outputs, parec and pacat play and listen.
#include "remote/audio/system_audio.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <numbers>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "remote/audio/audio_endpoint.hpp"
#include "remote/audio/audio_test_support.hpp"

namespace {

using namespace remote::audio;
using namespace remote::audio::testing;
using namespace std::chrono_literals;

SessionBinding binding_of(std::uint8_t seed) {
    SessionBinding binding{};
    binding.fill(seed);
    return binding;
}

// Records the sequence numbers a host hands to its sink.
class SequenceLog {
public:
    void add(std::span<const std::uint8_t> packet) {
        const std::lock_guard lock(mutex_);
        sequences_.push_back(packet_sequence(packet));
    }
    std::size_t size() const {
        const std::lock_guard lock(mutex_);
        return sequences_.size();
    }
    bool consecutive_from_one() const {
        const std::lock_guard lock(mutex_);
        for (std::size_t i = 0; i < sequences_.size(); ++i) {
            if (sequences_[i] != i + 1) {
                return false;
            }
        }
        return true;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::uint64_t> sequences_;
};

class SystemAudioTest : public ::testing::TestWithParam<std::int32_t> {};

TEST_P(SystemAudioTest, ToneTravelsFromHostOutputToViewerOutput) {
    const std::int32_t kind = GetParam();
    NullSink host_output(unique_name("host"));
    NullSink viewer_output(unique_name("viewer"));
    const SessionBinding binding = binding_of(0x5A);
    SystemAudio viewer(false, binding, {}, kind, viewer_output.name());
    SystemAudio host(true, binding, [&](std::span<const std::uint8_t> packet) { viewer.push_received(packet); }, kind,
                     host_output.name());
    viewer.set_enabled(true);
    host.set_enabled(true);
    ASSERT_TRUE(wait_until([&] { return host.stats().active && viewer.stats().active; }))
        << host.stats().error << " / " << viewer.stats().error;

    Listener listener(viewer_output.monitor());
    TonePlayer tone(host_output.name());
    EXPECT_TRUE(listener.hear(is_1khz_tone, 10)) << "no 1 kHz tone on the viewer's output";

    const AudioStats sent = host.stats();
    const AudioStats played = viewer.stats();
    EXPECT_TRUE(sent.error.empty()) << sent.error;
    EXPECT_TRUE(played.error.empty()) << played.error;
    EXPECT_GT(sent.packets, 10u);
    EXPECT_GT(played.packets, 10u);
    if (kind == kCodecPcm) {
        EXPECT_EQ(sent.bytes, sent.packets * kPcmPacketSize);
        EXPECT_EQ(played.bytes, played.packets * kPcmPacketSize);
    } else {
        EXPECT_LE(sent.bytes, sent.packets * kMaxOpusPacketSize);
        EXPECT_GE(sent.bytes, sent.packets * kMinPacketSize);
    }

    // The viewer's own volume: at 0 every played sample is zero.
    viewer.set_volume(0);
    EXPECT_TRUE(listener.hear(is_silent, 10)) << "volume 0 still plays sound";
    viewer.set_volume(100);
    EXPECT_TRUE(listener.hear(is_1khz_tone, 10)) << "no tone after restoring the volume";
}

INSTANTIATE_TEST_SUITE_P(Codecs, SystemAudioTest, ::testing::Values(kCodecOpus, kCodecPcm),
                         [](const auto& info) { return info.param == kCodecOpus ? "Opus" : "Pcm"; });

TEST(SystemAudio, DefaultOutputIsTheServersDefaultSink) {
    const auto outputs = list_audio_outputs();
    const auto speakers = std::find_if(outputs.begin(), outputs.end(), [](const AudioEndpoint& e) { return e.id == "speakers"; });
    const auto headphones =
        std::find_if(outputs.begin(), outputs.end(), [](const AudioEndpoint& e) { return e.id == "headphones"; });
    ASSERT_NE(speakers, outputs.end());
    ASSERT_NE(headphones, outputs.end());
    EXPECT_LT(speakers, headphones);  // the server's order
    EXPECT_EQ(speakers->name, "Speakers");
    EXPECT_EQ(headphones->name, "Headphones");
    EXPECT_TRUE(speakers->is_default);
    EXPECT_FALSE(headphones->is_default);
    EXPECT_EQ(std::count_if(outputs.begin(), outputs.end(), [](const AudioEndpoint& e) { return e.is_default; }), 1);
    for (const AudioEndpoint& e : outputs) {
        EXPECT_EQ(e.id.find(".monitor"), std::string::npos) << "a source listed as output: " << e.id;
    }

    SequenceLog log;
    SystemAudio host(true, binding_of(1), [&](std::span<const std::uint8_t> p) { log.add(p); }, kCodecOpus, "");
    host.set_enabled(true);
    EXPECT_TRUE(wait_until([&] { return host.stats().active && log.size() >= 3; })) << host.stats().error;
    EXPECT_TRUE(log.consecutive_from_one());
}

TEST(SystemAudio, OutputDeviceErrorsRecoverAndSequencesContinue) {
    NullSink output(unique_name("out"));
    SequenceLog log;
    SystemAudio host(true, binding_of(2), [&](std::span<const std::uint8_t> p) { log.add(p); }, kCodecOpus,
                     output.monitor());
    host.set_enabled(true);
    ASSERT_TRUE(wait_until([&] { return host.stats().error == "System audio requires an output device"; }))
        << host.stats().error;
    EXPECT_FALSE(host.stats().active);
    EXPECT_EQ(host.stats().packets, 0u);

    // Another device clears the error.
    host.select_endpoint(output.name());
    ASSERT_TRUE(wait_until([&] { return host.stats().active && host.stats().error.empty() && log.size() >= 3; }))
        << host.stats().error;

    // Switching off and on again: a new device session, sequences go on.
    host.set_enabled(false);
    ASSERT_TRUE(wait_until([&] { return !host.stats().active; }));
    const std::size_t before = log.size();
    host.set_enabled(true);
    ASSERT_TRUE(wait_until([&] { return host.stats().active && log.size() >= before + 3; })) << host.stats().error;

    // A device that does not exist yet, then appears, then goes away again.
    const std::string later = unique_name("later");
    host.select_endpoint(later);
    ASSERT_TRUE(wait_until([&] { return host.stats().error == "Selected system output (PulseAudio 5)"; }))
        << host.stats().error;
    EXPECT_FALSE(host.stats().active);
    {
        NullSink appeared(later);
        const std::size_t waiting = log.size();
        ASSERT_TRUE(wait_until([&] { return host.stats().active && log.size() >= waiting + 3; })) << host.stats().error;
        EXPECT_TRUE(host.stats().error.empty());
    }
    ASSERT_TRUE(wait_until([&] { return host.stats().error == "Selected system output (PulseAudio 5)"; }))
        << host.stats().error;
    EXPECT_FALSE(host.stats().active);

    // The error text stays while off and is cleared by switching on.
    host.set_enabled(false);
    host.select_endpoint(output.name());
    EXPECT_EQ(host.stats().error, "Selected system output (PulseAudio 5)");
    const std::size_t resumed = log.size();
    host.set_enabled(true);
    ASSERT_TRUE(wait_until([&] { return host.stats().active && log.size() >= resumed + 3; })) << host.stats().error;
    EXPECT_TRUE(host.stats().error.empty());
    host.set_enabled(false);
    ASSERT_TRUE(wait_until([&] { return !host.stats().active; }));
    EXPECT_TRUE(log.consecutive_from_one());
}

TEST(SystemAudio, ViewerQueueAndPacketChecks) {
    NullSink output(unique_name("queue"));
    const SessionBinding binding = binding_of(3);
    // Playing to a source fails, so nothing leaves the queue.
    SystemAudio viewer(false, binding, {}, kCodecPcm, output.monitor());
    const std::vector<std::int16_t> frame(kFrameSamples, 100);
    viewer.push_received(make_pcm_packet(binding, 1, frame));  // disabled: ignored
    EXPECT_EQ(viewer.stats().dropped, 0u);
    viewer.set_enabled(true);
    ASSERT_TRUE(wait_until([&] { return viewer.stats().error == "System audio requires an output device"; }))
        << viewer.stats().error;
    for (std::uint64_t sequence = 1; sequence <= 3; ++sequence) {
        viewer.push_received(make_pcm_packet(binding, sequence, frame));
    }
    EXPECT_EQ(viewer.stats().dropped, 0u);
    viewer.push_received(make_pcm_packet(binding, 4, frame));  // a fourth flushes the three waiting
    EXPECT_EQ(viewer.stats().dropped, 3u);
    viewer.push_received(make_pcm_packet(binding, 4, frame));  // repeated sequence
    EXPECT_EQ(viewer.stats().dropped, 4u);
    viewer.push_received(make_pcm_packet(binding_of(4), 5, frame));  // another session
    EXPECT_EQ(viewer.stats().dropped, 5u);
    std::vector<std::uint8_t> cut = make_pcm_packet(binding, 6, frame);
    cut.pop_back();
    viewer.push_received(cut);
    EXPECT_EQ(viewer.stats().dropped, 6u);
    EXPECT_EQ(viewer.stats().packets, 0u);
}

TEST(SystemAudio, ViewerDropsPacketsOlderThan100Ms) {
    NullSink output(unique_name("stale"));
    const SessionBinding binding = binding_of(5);
    const std::thread::id test_thread = std::this_thread::get_id();
    // Packets are stamped at 0; the audio thread always sees 101 ms later.
    SystemAudio viewer(false, binding, {}, kCodecPcm, output.name(), [test_thread]() -> std::int64_t {
        return std::this_thread::get_id() == test_thread ? 0 : 101'000'000;
    });
    viewer.set_enabled(true);
    ASSERT_TRUE(wait_until([&] { return viewer.stats().active; })) << viewer.stats().error;
    const std::vector<std::int16_t> frame(kFrameSamples, 100);
    viewer.push_received(make_pcm_packet(binding, 1, frame));
    ASSERT_TRUE(wait_until([&] { return viewer.stats().dropped == 1; }));
    EXPECT_EQ(viewer.stats().packets, 0u);
}

TEST(SystemAudio, SettingsErrors) {
    SystemAudio host(true, binding_of(6), {}, kCodecOpus, "");
    SystemAudio viewer(false, binding_of(6), {}, kCodecOpus, "");
    try {
        viewer.set_volume(101);
        ADD_FAILURE() << "volume 101 accepted";
    } catch (const std::invalid_argument& error) {
        EXPECT_STREQ(error.what(), "Audio volume must be 0..100");
    }
    try {
        host.set_volume(50);
        ADD_FAILURE() << "host volume accepted";
    } catch (const std::logic_error& error) {
        EXPECT_STREQ(error.what(), "Audio volume belongs to the receiver");
    }
    EXPECT_NO_THROW(viewer.set_volume(0));
    EXPECT_THROW(viewer.select_endpoint(std::string(1025, 'a')), std::invalid_argument);
    EXPECT_THROW(viewer.select_endpoint(std::string("a\0b", 3)), std::invalid_argument);
    host.push_received(make_pcm_packet(binding_of(6), 1, std::vector<std::int16_t>(kFrameSamples)));
    EXPECT_EQ(host.stats().dropped, 0u);
}

}  // namespace
