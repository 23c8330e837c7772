// test-labels: net
// Sessions between two zerav-probe processes over poor links: host and viewer
// in network namespaces of the test's own, the link made slow, lossy or
// jittery by link-shaper (every packet of the viewer's side goes through an
// NFQUEUE queue), or the viewer put behind a NAT in a router namespace
// between the two. Each row says whether an honest viewer must connect.
//
// Switches, as the engine's attack table has them:
//   OMBRIX_LINK_RUNS=N     sessions per row and probe (default 1, and then
//                          only the rows marked for every run)
//   OMBRIX_LINK_ROW=TEXT   only the row named TEXT, or else those whose
//                          name contains it
//   OMBRIX_LINK_PROBES=P:Q zerav-probe programs to compare, used in turn
//                          session by session (default: the one built here);
//                          the rows' expectations hold for the first only
// Each row prints, per probe, how many sessions connected, how long the
// viewer took from "connecting" to a verified transport and from its start
// to "connecting" (discovery and signaling), and how those that failed ended.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tools/session_probe_test_support.hpp"

namespace {

using remote::tools::testing::LiveProbe;
using remote::tools::testing::run_probe;
using remote::tools::testing::sh;
using remote::tools::testing::TempFolder;

enum class Nat { none, port, address };

struct Link {
    const char* name;
    double delay_ms = 0;  // one way, each direction
    double jitter_ms = 0;
    double loss_percent = 0;  // each direction
    double burst = 1;         // packets per run of losses
    Nat nat = Nat::none;
    bool block_udp = false;  // every UDP datagram of the viewer's side dropped
    bool stress = false;     // stress-ng --cpu 8 beside the sessions
    bool every_run = false;  // also when no runs are asked for
    enum class Expect { connects, host_gives_up, measured } expect = Expect::measured;
};

// Host 10.213.9.1 and viewer 10.213.10.2 with a router between them
// (10.213.9.2 and 10.213.10.1), or host 10.213.9.1 and viewer 10.213.9.2 on
// one veth pair. Removed with the object.
class Topology {
public:
    explicit Topology(Nat nat) : suffix_(std::to_string(::getpid())), routed_(nat != Nat::none) {
        host_ = "zla" + suffix_;
        viewer_ = "zlv" + suffix_;
        router_ = "zlr" + suffix_;
        ok_ = sh("ip netns add " + host_) == 0 && sh("ip netns add " + viewer_) == 0;
        if (!routed_) {
            ok_ = ok_ && veth(host_, "zha", "10.213.9.1/24", viewer_, "zvb", "10.213.9.2/24");
            viewer_address_ = "10.213.9.2";
        } else {
            ok_ = ok_ && sh("ip netns add " + router_) == 0 &&
                  veth(host_, "zha", "10.213.9.1/24", router_, "zra", "10.213.9.2/24") &&
                  veth(router_, "zrb", "10.213.10.1/24", viewer_, "zvb", "10.213.10.2/24") &&
                  sh(in(router_) + "sysctl -w net.ipv4.ip_forward=1") == 0 &&
                  sh(in(viewer_) + "ip route add default via 10.213.10.1") == 0;
            viewer_address_ = "10.213.10.2";
            // Only answers come back in through the router, as through a
            // home router's NAT.
            const std::string forward = in(router_) + "iptables -A FORWARD -i zra" + suffix_ + " -o zrb" + suffix_;
            ok_ = ok_ && sh(forward + " -m conntrack --ctstate ESTABLISHED,RELATED -j ACCEPT") == 0 &&
                  sh(forward + " -j DROP") == 0;
            if (nat == Nat::port) {
                // The viewer's address stays; its UDP source ports are
                // mapped into another range. The host routes back to it.
                ok_ = ok_ &&
                      sh(in(router_) + "iptables -t nat -A POSTROUTING -o zra" + suffix_ +
                         " -p udp -j SNAT --to-source 10.213.10.2:20000-29999 --random") == 0 &&
                      sh(in(host_) + "ip route add 10.213.10.0/24 via 10.213.9.2") == 0;
            } else {
                // Everything of the viewer's leaves with the router's address.
                ok_ =
                    ok_ && sh(in(router_) + "iptables -t nat -A POSTROUTING -o zra" + suffix_ + " -j MASQUERADE") == 0;
            }
        }
    }
    ~Topology() {
        sh("ip netns delete " + host_);
        sh("ip netns delete " + viewer_);
        if (routed_) sh("ip netns delete " + router_);
    }
    Topology(const Topology&) = delete;
    Topology& operator=(const Topology&) = delete;

    bool ok() const { return ok_; }
    std::vector<std::string> in_host() const { return {"ip", "netns", "exec", host_}; }
    std::vector<std::string> in_viewer() const { return {"ip", "netns", "exec", viewer_}; }
    const std::string& viewer_address() const { return viewer_address_; }
    // The viewer's end of its link, where the shaping happens.
    std::string viewer_link() const { return "zvb" + suffix_; }
    // Runs `command` in the viewer's namespace.
    bool in_viewer_run(const std::string& command) const { return sh(in(viewer_) + command) == 0; }

private:
    static std::string in(const std::string& name) { return "ip netns exec " + name + " "; }
    bool veth(const std::string& a, const std::string& a_link, const std::string& a_address, const std::string& b,
              const std::string& b_link, const std::string& b_address) {
        const std::string la = a_link + suffix_, lb = b_link + suffix_;
        const bool made = sh("ip link add " + la + " netns " + a + " type veth peer name " + lb + " netns " + b) == 0 &&
                          sh("ip -n " + a + " addr add " + a_address + " dev " + la) == 0 &&
                          sh("ip -n " + b + " addr add " + b_address + " dev " + lb) == 0 &&
                          sh("ip -n " + a + " link set " + la + " up") == 0 &&
                          sh("ip -n " + b + " link set " + lb + " up") == 0 &&
                          sh("ip -n " + a + " link set lo up") == 0 && sh("ip -n " + b + " link set lo up") == 0;
        // The carrier comes up shortly after; until then no LAN address qualifies.
        for (int i = 0; made && i < 250; ++i) {
            if (sh("ip -n " + a + " link show " + la + " | grep -q 'state UP'") == 0 &&
                sh("ip -n " + b + " link show " + lb + " | grep -q 'state UP'") == 0)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    std::string suffix_, host_, viewer_, router_, viewer_address_;
    bool routed_ = false;
    bool ok_ = false;
};

// One session's outcome as the viewer and the host printed it.
struct Outcome {
    bool connected = false;
    std::optional<double> connecting_ms;  // viewer: "connecting" to "connected", or to its failure
    std::optional<double> started_ms;     // viewer: its first line (its start) to "connecting": discovery and signaling
    std::string viewer_error, host_error;
};

std::optional<std::int64_t> line_time(const remote::tools::testing::ProbeRun& run, const std::string& phase) {
    for (const auto& line : run.lines) {
        if (line.value("phase", "") == phase && line.contains("steadyNs")) return line["steadyNs"].get<std::int64_t>();
    }
    return std::nullopt;
}

std::string line_error(const remote::tools::testing::ProbeRun& run) {
    for (const auto& line : run.lines) {
        if (line.value("phase", "") == "failed") return line.value("error", "");
    }
    return {};
}

struct Profiles {
    std::string host, viewer, code;
};

Outcome one_session(const Topology& net, const std::string& probe, const Profiles& profiles) {
    LiveProbe host({"host", "--bind", "10.213.9.1", "--profile", profiles.host, "--timeout", "90"}, net.in_host(),
                   probe);
    Outcome out;
    if (!host.wait_phase("listening", std::chrono::minutes(2))) {
        out.host_error = "the host did not listen: " + host.output();
        return out;
    }
    LiveProbe viewer({"viewer", "--bind", net.viewer_address(), "--host", "10.213.9.1", "--profile", profiles.viewer,
                      "--code", profiles.code, "--timeout", "90"},
                     net.in_viewer(), probe);
    const auto viewer_run = viewer.finish();
    // The viewer's stop reaches the host, or its failure the host's own limit.
    const auto host_run = host.finish();
    out.connected = viewer_run.exit_code == 0 && line_time(viewer_run, "connected").has_value();
    const auto connecting = line_time(viewer_run, "connecting");
    const auto end = out.connected ? line_time(viewer_run, "connected") : line_time(viewer_run, "failed");
    if (connecting && end) out.connecting_ms = static_cast<double>(*end - *connecting) / 1e6;
    // Its start (the first line it wrote) to "connecting": discovery and LAN signaling.
    for (const auto& line : viewer_run.lines) {
        if (!connecting || !line.contains("steadyNs")) continue;
        const double ms = static_cast<double>(*connecting - line["steadyNs"].get<std::int64_t>()) / 1e6;
        out.started_ms = std::max(out.started_ms.value_or(0), ms);
    }
    out.viewer_error = line_error(viewer_run);
    out.host_error = line_error(host_run);
    return out;
}

// Starts link-shaper in the viewer's namespace on its queue 0, which the
// viewer's link in both directions goes through; stops it at the end.
class Shaper {
public:
    Shaper(const Topology& net, const Link& link, std::uint64_t seed)
        : process_(command(net, link, seed), net.in_viewer(), LINK_SHAPER) {
        ready_ = process_.wait_text("ready", std::chrono::minutes(1));
        const std::string queue = " -j NFQUEUE --queue-num 0";
        ready_ = ready_ && net.in_viewer_run("iptables -A OUTPUT -o " + net.viewer_link() + queue) &&
                 net.in_viewer_run("iptables -A INPUT -i " + net.viewer_link() + queue);
    }
    ~Shaper() {
        process_.signal(SIGTERM);
        process_.finish();
    }
    bool ready() const { return ready_; }

private:
    static std::vector<std::string> command(const Topology&, const Link& link, std::uint64_t seed) {
        const auto number = [](double value) {
            char text[32];
            std::snprintf(text, sizeof text, "%g", value);
            return std::string(text);
        };
        return {"--queue",  "0",
                "--delay",  number(link.delay_ms),
                "--jitter", number(link.jitter_ms),
                "--loss",   number(link.loss_percent),
                "--burst",  number(link.burst),
                "--seed",   std::to_string(seed)};
    }
    LiveProbe process_;
    bool ready_ = false;
};

// A row named exactly `wanted`, or else every row whose name contains it.
template <class Links>
bool selected(std::string_view name, std::string_view wanted, const Links& links) {
    for (const auto& link : links) {
        if (link.name == wanted) return name == wanted;
    }
    return name.find(wanted) != std::string_view::npos;
}

std::vector<std::string> probes_to_compare() {
    std::vector<std::string> out;
    const char* text = std::getenv("OMBRIX_LINK_PROBES");
    std::string rest = text ? text : "";
    while (!rest.empty()) {
        const auto colon = rest.find(':');
        out.push_back(rest.substr(0, colon));
        rest = colon == std::string::npos ? std::string() : rest.substr(colon + 1);
    }
    if (out.empty()) out.push_back(ZERAV_PROBE);
    return out;
}

TEST(SessionLinkNetns, AnHonestViewerConnectsOverPoorLinksAndBehindNat) {
    if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    remote::tools::testing::use_own_display();
    using Expect = Link::Expect;
    const Link links[] = {
        {.name = "no shaping", .expect = Expect::connects},
        {.name = "40 ± 10 ms", .delay_ms = 40, .jitter_ms = 10, .expect = Expect::connects},
        {.name = "150 ± 40 ms, 2 % loss",
         .delay_ms = 150,
         .jitter_ms = 40,
         .loss_percent = 2,
         .every_run = true,
         .expect = Expect::connects},
        {.name = "stress-ng --cpu 8 and 150 ± 40 ms, 2 % loss",
         .delay_ms = 150,
         .jitter_ms = 40,
         .loss_percent = 2,
         .stress = true},
        {.name = "250 ms, 5 % loss", .delay_ms = 250, .loss_percent = 5},
        {.name = "10 % loss", .loss_percent = 10},
        {.name = "bursty loss, 10 % in runs of 4", .loss_percent = 10, .burst = 4},
        {.name = "20 ± 5 ms, 20 % loss", .delay_ms = 20, .jitter_ms = 5, .loss_percent = 20},
        {.name = "a NAT that rewrites the viewer's UDP source port",
         .nat = Nat::port,
         .every_run = true,
         .expect = Expect::connects},
        {.name = "a NAT that rewrites the viewer's source address",
         .nat = Nat::address,
         .every_run = true,
         .expect = Expect::connects},
        {.name = "every UDP datagram of the viewer dropped", .block_udp = true, .expect = Expect::host_gives_up},
    };
    const char* runs_text = std::getenv("OMBRIX_LINK_RUNS");
    const int runs = runs_text ? std::max(1, std::atoi(runs_text)) : 1;
    const char* only = std::getenv("OMBRIX_LINK_ROW");
    const std::vector<std::string> probes = probes_to_compare();

    // Each probe's own profiles: older ones may keep them otherwise.
    TempFolder folder;
    std::vector<Profiles> profiles;
    for (std::size_t p = 0; p < probes.size(); ++p) {
        Profiles made;
        made.host = folder.string() + "/host" + std::to_string(p);
        made.viewer = folder.string() + "/viewer" + std::to_string(p);
        made.code = run_probe({"identity", "--profile", made.host}, {}, probes[p]).lines.at(0).at("numericCode");
        profiles.push_back(std::move(made));
    }

    std::uint64_t seed = 1;
    for (const Link& link : links) {
        if (only ? !selected(link.name, only, links) : (!runs_text && !link.every_run)) continue;
        SCOPED_TRACE(link.name);
        Topology net(link.nat);
        ASSERT_TRUE(net.ok()) << "could not set up the namespaces";
        std::optional<LiveProbe> stress;
        if (link.stress)
            stress.emplace(std::vector<std::string>{"--cpu", "8"}, std::vector<std::string>{"env"}, "stress-ng");
        if (link.block_udp) {
            ASSERT_TRUE(net.in_viewer_run("iptables -A OUTPUT -p udp -o " + net.viewer_link() + " -j DROP"));
            ASSERT_TRUE(net.in_viewer_run("iptables -A INPUT -p udp -i " + net.viewer_link() + " -j DROP"));
        }
        std::optional<Shaper> shaper;
        if (link.delay_ms > 0 || link.loss_percent > 0) {
            shaper.emplace(net, link, seed++);
            ASSERT_TRUE(shaper->ready()) << "link-shaper did not start";
        }
        std::vector<std::vector<Outcome>> outcomes(probes.size());
        for (int run = 0; run < runs; ++run) {
            for (std::size_t p = 0; p < probes.size(); ++p) {
                SCOPED_TRACE(probes[p] + ", session " + std::to_string(run + 1));
                Outcome outcome = one_session(net, probes[p], profiles[p]);
                if (p == 0 && link.expect == Expect::connects) {
                    EXPECT_TRUE(outcome.connected)
                        << "viewer: " << outcome.viewer_error << "; host: " << outcome.host_error;
                }
                if (p == 0 && link.expect == Expect::host_gives_up) {
                    EXPECT_FALSE(outcome.connected);
                    EXPECT_EQ(outcome.host_error, "Encrypted transport connection deadline exceeded");
                }
                outcomes[p].push_back(std::move(outcome));
            }
        }
        if (stress) {
            stress->signal(SIGTERM);
            stress->finish();
        }
        for (std::size_t p = 0; p < probes.size(); ++p) {
            std::vector<double> times, whole;
            // How failed sessions ended, and the viewer's times from
            // "connecting" to its failure.
            std::map<std::string, std::vector<double>> endings;
            int connected = 0;
            for (const Outcome& o : outcomes[p]) {
                if (o.started_ms) whole.push_back(*o.started_ms);
                if (o.connected) {
                    ++connected;
                    if (o.connecting_ms) times.push_back(*o.connecting_ms);
                } else {
                    auto& ending = endings["viewer \"" + o.viewer_error + "\", host \"" + o.host_error + "\""];
                    ending.push_back(o.connecting_ms.value_or(-1));  // -1: it never reached "connecting"
                }
            }
            const auto ms = [](double value) { return std::to_string(static_cast<int>(value)) + " ms"; };
            std::sort(times.begin(), times.end());
            std::sort(whole.begin(), whole.end());
            std::string line = "[ link     ] " + std::string(link.name) + " | " + probes[p] + " | connected " +
                               std::to_string(connected) + "/" + std::to_string(outcomes[p].size());
            if (!times.empty()) {
                line += " | connecting to connected: median " + ms(times[times.size() / 2]) + ", longest " +
                        ms(times.back());
            }
            if (!whole.empty()) {
                line += " | start to connecting: median " + ms(whole[whole.size() / 2]) + ", longest " + ms(whole.back());
            }
            for (auto& [ending, after] : endings) {
                std::sort(after.begin(), after.end());
                line += " | " + ending + " x" + std::to_string(after.size());
                if (after.back() >= 0) {
                    const auto first = std::find_if(after.begin(), after.end(), [](double v) { return v >= 0; });
                    line += " after " + ms(*first) + (*first == after.back() ? "" : " to " + ms(after.back()));
                }
            }
            std::printf("%s\n", line.c_str());
        }
        std::fflush(stdout);
    }
}

}  // namespace
