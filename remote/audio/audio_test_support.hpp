#pragma once
// Test helpers for system sound against a PulseAudio server: child
// processes, null sinks of a test's own, a 1 kHz tone played into a sink, a
// listener on a source in 20 ms windows with tone and silence checks, and a
// private PulseAudio daemon for tests that must not share the machine's.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <numbers>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "remote/audio/audio_packet.hpp"
#include "testing/child_process.hpp"
#include "testing/temp_folder.hpp"

namespace remote::audio::testing {

using namespace std::chrono_literals;

// A safety net against a hang only: every wait ends on what it waits for,
// which a loaded machine can delay by many seconds. Reaching it fails the test.
inline constexpr auto kPatience = 60s;

inline bool wait_until(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// A child process, ended (SIGTERM) and reaped when destroyed; optionally with
// its standard output on a pipe.
class Child {
public:
    // `input`, when given, becomes the child's standard input; with
    // `quiet` its errors go nowhere.
    Child(const std::vector<std::string>& args, bool capture_output, int input = -1, bool quiet = false)
        : child_(args, options(capture_output, input, quiet)) {}
    ~Child() { child_.stop(SIGTERM); }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // Waits for the child to end; its exit status (-1 when a signal ended it).
    int wait() {
        const int status = child_.wait();
        return status < 1000 ? status : -1;
    }
    // Reads up to `size` bytes, waiting at most until `deadline`; 0 at the end.
    std::size_t read_some(void* data, std::size_t size, std::chrono::steady_clock::time_point deadline) {
        pollfd fd{child_.output_fd(), POLLIN, 0};
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || poll(&fd, 1, static_cast<int>(left.count())) <= 0) {
            return 0;
        }
        const ssize_t got = read(fd.fd, data, size);
        return got > 0 ? static_cast<std::size_t>(got) : 0;
    }

private:
    static test_support::ChildOptions options(bool capture_output, int input, bool quiet) {
        test_support::ChildOptions o;
        o.search_path = true;
        if (capture_output) o.output = test_support::ChildOptions::Stream::pipe;
        if (quiet) o.errors = test_support::ChildOptions::Stream::discard;
        if (input >= 0) o.descriptors = {{input, STDIN_FILENO}};
        return o;
    }

    test_support::ChildProcess child_;
};

// The program's output; with `quiet` its errors go nowhere.
inline std::string run_output(const std::vector<std::string>& args, bool quiet = false) {
    Child child(args, true, -1, quiet);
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

inline std::string unique_name(const char* role) {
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

// Plays a 1 kHz tone (amplitude 8000, both channels) into a sink until
// destroyed, however long the test takes: a thread keeps feeding pacat's
// standard input, which takes the sound at its own pace.
class TonePlayer {
public:
    explicit TonePlayer(const std::string& sink) {
        int fds[2] = {-1, -1};
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) throw std::runtime_error("socketpair failed");
        feed_ = fds[0];
        try {
            child_ = std::make_unique<Child>(
                std::vector<std::string>{"pacat", "--playback", "--device=" + sink, "--format=s16le", "--rate=48000",
                                         "--channels=2", "--latency-msec=20"},
                false, fds[1]);
        } catch (...) {
            close(fds[0]);
            close(fds[1]);
            throw;
        }
        close(fds[1]);
        // 20 ms hold whole periods of 1 kHz, so the block repeats seamlessly.
        std::vector<std::int16_t> block(2 * kFrameSampleFrames);
        for (std::size_t frame = 0; frame < kFrameSampleFrames; ++frame) {
            const auto value = static_cast<std::int16_t>(
                8000 * std::sin(2 * std::numbers::pi * 1000.0 * static_cast<double>(frame) / kSampleRate));
            block[2 * frame] = block[2 * frame + 1] = value;
        }
        writer_ = std::jthread([this, block = std::move(block)](std::stop_token stop) {
            const auto* bytes = reinterpret_cast<const char*>(block.data());
            const std::size_t size = block.size() * sizeof(std::int16_t);
            while (!stop.stop_requested()) {
                for (std::size_t sent = 0; sent < size;) {
                    const ssize_t n = send(feed_, bytes + sent, size - sent, MSG_NOSIGNAL);
                    if (n < 0 && errno == EINTR) continue;
                    if (n <= 0) return;  // pacat is gone or the feed was shut
                    sent += static_cast<std::size_t>(n);
                }
            }
        });
    }
    ~TonePlayer() {
        writer_.request_stop();
        shutdown(feed_, SHUT_RDWR);
        writer_.join();
        child_.reset();
        close(feed_);
    }
    TonePlayer(const TonePlayer&) = delete;
    TonePlayer& operator=(const TonePlayer&) = delete;

private:
    int feed_ = -1;
    std::unique_ptr<Child> child_;
    std::jthread writer_;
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
inline bool is_1khz_tone(const std::vector<std::int16_t>& window) {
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

inline bool is_silent(const std::vector<std::int16_t>& window) {
    return std::all_of(window.begin(), window.end(), [](std::int16_t s) { return s == 0; });
}

// A PulseAudio daemon of the test's own on a socket in a temporary folder,
// with no modules but the socket's. While it lives, PULSE_SERVER of this
// process names it, so every client the process makes connects there.
class PrivatePulseServer {
public:
    PrivatePulseServer() {
        socket_ = dir_.string() + "/native";
        const std::string config = dir_.string() + "/default.pa";
        {
            std::ofstream out(config);
            out << "load-module module-native-protocol-unix auth-anonymous=1 socket=" << socket_ << "\n";
        }
        if (const char* old = std::getenv("PULSE_SERVER")) previous_ = old;
        // The daemon keeps its runtime files and cookie in the folder.
        test_support::ChildOptions options;
        options.search_path = true;
        options.inherit_environment = false;
        options.environment = {"HOME=" + dir_.string(), "XDG_RUNTIME_DIR=" + dir_.string(),
                               "PULSE_RUNTIME_PATH=" + dir_.string(), "PULSE_STATE_PATH=" + dir_.string(),
                               "PATH=/usr/bin:/bin"};
        daemon_.emplace(std::vector<std::string>{"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1",
                                                 "--use-pid-file=no", "--disallow-exit", "--disable-shm=yes", "-F",
                                                 config, "--log-target=stderr", "--log-level=error"},
                        options);
        ::setenv("PULSE_SERVER", ("unix:" + socket_).c_str(), 1);
        // Asked until it answers; pactl's complaints meanwhile (no socket
        // yet, connection refused) are no news.
        if (!wait_until([&] {
                try {
                    run_output({"pactl", "info"}, true);
                    return true;
                } catch (const std::exception&) {
                    return false;
                }
            })) {
            stop();
            throw std::runtime_error("the private pulseaudio did not answer");
        }
    }
    ~PrivatePulseServer() { stop(); }
    PrivatePulseServer(const PrivatePulseServer&) = delete;
    PrivatePulseServer& operator=(const PrivatePulseServer&) = delete;

private:
    void stop() {
        if (previous_.empty()) {
            ::unsetenv("PULSE_SERVER");
        } else {
            ::setenv("PULSE_SERVER", previous_.c_str(), 1);
        }
        if (daemon_) daemon_->stop(SIGTERM);
        daemon_.reset();
    }
    test_support::TempFolder dir_{"remote-pulse"};
    std::optional<test_support::ChildProcess> daemon_;
    std::string socket_, previous_;
};

}  // namespace remote::audio::testing
