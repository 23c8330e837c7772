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

extern char** environ;

namespace {

using namespace remote::audio;
using namespace std::chrono_literals;

// A generous bound for things that take milliseconds; reaching it fails the test.
constexpr auto kPatience = 15s;

bool wait_until(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// A child process, killed and reaped when destroyed; optionally with its
// standard output on a pipe.
class Child {
public:
    Child(const std::vector<std::string>& args, bool capture_output) {
        std::vector<char*> argv;
        for (const std::string& arg : args) {
            argv.push_back(const_cast<char*>(arg.c_str()));
        }
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        int fds[2] = {-1, -1};
        if (capture_output) {
            if (pipe2(fds, O_CLOEXEC) != 0) {
                throw std::runtime_error("pipe failed");
            }
            posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        }
        const int result = posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (capture_output) {
            close(fds[1]);
            out_ = fds[0];
        }
        if (result != 0) {
            throw std::runtime_error("cannot start " + args[0]);
        }
    }
    ~Child() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int status = 0;
            waitpid(pid_, &status, 0);
        }
        if (out_ >= 0) {
            close(out_);
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // Waits for the child to end; its exit status.
    int wait() {
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    // Reads up to `size` bytes, waiting at most until `deadline`; 0 at the end.
    std::size_t read_some(void* data, std::size_t size, std::chrono::steady_clock::time_point deadline) {
        pollfd fd{out_, POLLIN, 0};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || poll(&fd, 1, static_cast<int>(left.count())) <= 0) {
            return 0;
        }
        const ssize_t got = read(out_, data, size);
        return got > 0 ? static_cast<std::size_t>(got) : 0;
    }

private:
    pid_t pid_ = -1;
    int out_ = -1;
};

std::string run_output(const std::vector<std::string>& args) {
    Child child(args, true);
    std::string text;
    char buffer[256];
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    for (;;) {
        const std::size_t got = child.read_some(buffer, sizeof buffer, deadline);
        if (got == 0) {
            break;
        }
        text.append(buffer, got);
    }
    if (child.wait() != 0) {
        throw std::runtime_error(args[0] + " failed");
    }
    return text;
}

std::string unique_name(const char* role) {
    static int counter = 0;
    return std::string("remote_audio_") + role + "_" + std::to_string(getpid()) + "_" + std::to_string(++counter);
}

// A null sink of our own, so that parallel tests don't hear each other.
class NullSink {
public:
    explicit NullSink(std::string name) : name_(std::move(name)) {
        std::string module = run_output({"pactl", "load-module", "module-null-sink", "sink_name=" + name_, "rate=48000",
                                         "sink_properties=device.description=" + name_});
        module.erase(std::remove(module.begin(), module.end(), '\n'), module.end());
        module_ = module;
    }
    ~NullSink() { unload(); }
    void unload() {
        if (!module_.empty()) {
            run_output({"pactl", "unload-module", module_});
            module_.clear();
        }
    }
    const std::string& name() const { return name_; }
    std::string monitor() const { return name_ + ".monitor"; }

private:
    std::string name_;
    std::string module_;
};

// Plays a 1 kHz tone (amplitude 8000, both channels) into a sink for 20 s or
// until destroyed.
class TonePlayer {
public:
    explicit TonePlayer(const std::string& sink) {
        char dir[] = "/tmp/remote-audio-tone.XXXXXX";
        if (mkdtemp(dir) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        dir_ = dir;
        path_ = dir_ + "/tone.raw";
        std::ofstream out(path_, std::ios::binary);
        for (std::size_t frame = 0; frame < 20 * kSampleRate; ++frame) {
            const auto value = static_cast<std::int16_t>(
                8000 * std::sin(2 * std::numbers::pi * 1000.0 * static_cast<double>(frame) / kSampleRate));
            out.write(reinterpret_cast<const char*>(&value), 2);
            out.write(reinterpret_cast<const char*>(&value), 2);
        }
        out.close();
        child_ = std::make_unique<Child>(std::vector<std::string>{"pacat", "--playback", "--device=" + sink,
                                                                  "--format=s16le", "--rate=48000", "--channels=2",
                                                                  "--latency-msec=20", path_},
                                         false);
    }
    ~TonePlayer() {
        child_.reset();
        std::remove(path_.c_str());
        rmdir(dir_.c_str());
    }

private:
    std::string dir_, path_;
    std::unique_ptr<Child> child_;
};

// Listens to a source in 20 ms windows.
class Listener {
public:
    explicit Listener(const std::string& source)
        : child_({"parec", "--device=" + source, "--format=s16le", "--rate=48000", "--channels=2", "--latency-msec=20"},
                 true) {}

    // Reads windows until `want` of them in a row satisfy `match`; false when
    // the bound passes first.
    bool hear(const std::function<bool(const std::vector<std::int16_t>&)>& match, int want) {
        const auto deadline = std::chrono::steady_clock::now() + kPatience;
        std::vector<std::int16_t> window(kFrameSamples);
        int run = 0;
        while (std::chrono::steady_clock::now() < deadline) {
            std::size_t filled = 0;
            auto* bytes = reinterpret_cast<std::uint8_t*>(window.data());
            while (filled < kFrameBytes) {
                const std::size_t got = child_.read_some(bytes + filled, kFrameBytes - filled, deadline);
                if (got == 0) {
                    return false;
                }
                filled += got;
            }
            run = match(window) ? run + 1 : 0;
            if (run >= want) {
                return true;
            }
        }
        return false;
    }

private:
    Child child_;
};

// Share of the left channel's energy at 1 kHz (bin 20 of 960), with its RMS.
bool is_1khz_tone(const std::vector<std::int16_t>& window) {
    const double coefficient = 2 * std::cos(2 * std::numbers::pi * 20 / kFrameSampleFrames);
    double s1 = 0, s2 = 0, energy = 0;
    for (std::size_t i = 0; i < kFrameSampleFrames; ++i) {
        const double x = window[2 * i];
        energy += x * x;
        const double s0 = x + coefficient * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    const double power = s1 * s1 + s2 * s2 - coefficient * s1 * s2;
    const double rms = std::sqrt(energy / kFrameSampleFrames);
    return rms > 1000 && 2 * power / (kFrameSampleFrames * energy) > 0.8;
}

bool is_silent(const std::vector<std::int16_t>& window) {
    return std::all_of(window.begin(), window.end(), [](std::int16_t s) { return s == 0; });
}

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
