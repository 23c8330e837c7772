// link-shaper: a poor network link for tests, made of the packets the kernel
// hands to an NFQUEUE queue. Each packet is dropped at random or held for a
// delay of its own and then let through, so a test that sends a network
// namespace's traffic to the queue (iptables ... -j NFQUEUE --queue-num N)
// gets a lossy, slow, jittery link without the kernel's own shaping (this
// kernel has none). Runs until SIGTERM or SIGINT.
//
//   link-shaper --queue N [--delay MS] [--jitter MS] [--loss PERCENT]
//               [--burst PACKETS] [--seed S]
//
// --delay and --jitter: each packet waits delay plus a uniform draw from
// [-jitter, +jitter] milliseconds (at least 0); packets may overtake each
// other, as on a real link with jitter. --loss: the share of packets
// dropped. --burst: losses come in runs of this many packets on average (a
// two-state link, good and bad, whose bad state drops everything), at the
// same share; 1 drops each packet on its own. Prints "ready" once the queue
// is bound, and on exit a line with the packets seen and dropped.

#include <arpa/inet.h>
#include <libnetfilter_queue/libnetfilter_queue.h>
#include <linux/netfilter.h>
#include <poll.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <queue>
#include <random>
#include <string_view>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Settings {
    int queue = -1;
    double delay_ms = 0;
    double jitter_ms = 0;
    double loss = 0;  // 0..1
    double burst = 1;
    std::uint64_t seed = 1;
};

struct Held {
    Clock::time_point release;
    std::uint32_t id;
    bool operator>(const Held& other) const { return release > other.release; }
};

struct Shaper {
    Settings settings;
    std::mt19937_64 random;
    bool bad = false;  // the bursty link's state
    std::priority_queue<Held, std::vector<Held>, std::greater<>> held;
    nfq_q_handle* queue = nullptr;
    std::uint64_t seen = 0, dropped = 0;

    double uniform() { return std::uniform_real_distribution<double>(0, 1)(random); }

    bool lose() {
        const double p = settings.loss;
        if (p <= 0) return false;
        if (settings.burst <= 1) return uniform() < p;
        // Two states: bad drops everything and lasts `burst` packets on
        // average; good turns bad so often that bad's share is `p`.
        const double leave_bad = 1 / settings.burst;
        const double enter_bad = std::min(1.0, p * leave_bad / (1 - std::min(p, 0.99)));
        bad = bad ? uniform() >= leave_bad : uniform() < enter_bad;
        return bad;
    }

    Clock::duration delay() {
        double ms = settings.delay_ms;
        if (settings.jitter_ms > 0) ms += (uniform() * 2 - 1) * settings.jitter_ms;
        ms = std::max(ms, 0.0);
        return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double, std::milli>(ms));
    }

    void release_due(Clock::time_point now) {
        while (!held.empty() && held.top().release <= now) {
            nfq_set_verdict(queue, held.top().id, NF_ACCEPT, 0, nullptr);
            held.pop();
        }
    }
};

int on_packet(nfq_q_handle* queue, nfgenmsg*, nfq_data* data, void* context) {
    auto& shaper = *static_cast<Shaper*>(context);
    const nfqnl_msg_packet_hdr* header = nfq_get_msg_packet_hdr(data);
    if (!header) return 0;
    const std::uint32_t id = ntohl(header->packet_id);
    ++shaper.seen;
    if (shaper.lose()) {
        ++shaper.dropped;
        return nfq_set_verdict(queue, id, NF_DROP, 0, nullptr);
    }
    const Clock::duration wait = shaper.delay();
    if (wait <= Clock::duration::zero()) return nfq_set_verdict(queue, id, NF_ACCEPT, 0, nullptr);
    shaper.held.push({Clock::now() + wait, id});
    return 0;
}

volatile sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

bool parse(std::string_view text, double& out) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
    return error == std::errc() && end == text.data() + text.size() && out >= 0;
}

int usage() {
    std::fprintf(stderr,
                 "usage: link-shaper --queue N [--delay MS] [--jitter MS] [--loss PERCENT] [--burst PACKETS] "
                 "[--seed S]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    Settings settings;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string_view name = argv[i];
        double value = 0;
        if (!parse(argv[i + 1], value)) return usage();
        if (name == "--queue" && value <= 65535) {
            settings.queue = static_cast<int>(value);
        } else if (name == "--delay") {
            settings.delay_ms = value;
        } else if (name == "--jitter") {
            settings.jitter_ms = value;
        } else if (name == "--loss" && value <= 100) {
            settings.loss = value / 100;
        } else if (name == "--burst" && value >= 1) {
            settings.burst = value;
        } else if (name == "--seed") {
            settings.seed = static_cast<std::uint64_t>(value);
        } else {
            return usage();
        }
    }
    if (settings.queue < 0 || argc % 2 == 0) return usage();

    struct sigaction action {};
    action.sa_handler = on_signal;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);

    Shaper shaper;
    shaper.settings = settings;
    shaper.random.seed(settings.seed);
    nfq_handle* handle = nfq_open();
    if (!handle) {
        std::fprintf(stderr, "link-shaper: nfq_open failed: %s\n", std::strerror(errno));
        return 1;
    }
    shaper.queue = nfq_create_queue(handle, static_cast<std::uint16_t>(settings.queue), on_packet, &shaper);
    if (!shaper.queue || nfq_set_mode(shaper.queue, NFQNL_COPY_META, 0) < 0) {
        std::fprintf(stderr, "link-shaper: binding queue %d failed: %s\n", settings.queue, std::strerror(errno));
        nfq_close(handle);
        return 1;
    }
    nfq_set_queue_maxlen(shaper.queue, 65536);
    const int fd = nfq_fd(handle);
    std::printf("ready\n");
    std::fflush(stdout);

    std::vector<char> buffer(1 << 16);
    while (!g_stop) {
        int timeout_ms = -1;
        if (!shaper.held.empty()) {
            const auto left = shaper.held.top().release - Clock::now();
            timeout_ms =
                static_cast<int>(std::max<std::int64_t>(0, std::chrono::ceil<std::chrono::milliseconds>(left).count()));
        }
        pollfd entry{fd, POLLIN, 0};
        const int ready = ::poll(&entry, 1, timeout_ms);
        if (ready > 0) {
            // Everything queued now, without waiting again.
            for (;;) {
                const ssize_t size = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
                if (size <= 0) break;
                nfq_handle_packet(handle, buffer.data(), static_cast<int>(size));
            }
        }
        shaper.release_due(Clock::now());
    }
    // What is still held goes through: the link ends, not its packets.
    while (!shaper.held.empty()) {
        nfq_set_verdict(shaper.queue, shaper.held.top().id, NF_ACCEPT, 0, nullptr);
        shaper.held.pop();
    }
    std::printf("{\"seen\":%llu,\"dropped\":%llu}\n", static_cast<unsigned long long>(shaper.seen),
                static_cast<unsigned long long>(shaper.dropped));
    nfq_destroy_queue(shaper.queue);
    nfq_close(handle);
    return 0;
}
