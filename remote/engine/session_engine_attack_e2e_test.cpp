// test-labels: e2e
// test-shards: 2
// The engine's attack table: hostile clients and floods against a real host
// while the real viewer connects, two session engines in one process over
// real webrtcbin on 127.0.0.1; the host captures a private Xvfb.

#include <stdlib.h>
#include <pthread.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <vector>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "remote/engine/session_attack_test_support.hpp"
#include "remote/engine/session_engine.hpp"
#include "remote/engine/session_engine_e2e_fixture.hpp"
#include "remote/identity/device_code.hpp"
#include "remote/identity/device_identity.hpp"
#include "remote/identity/p256.hpp"
#include "remote/lan/discovery.hpp"
#include "remote/lan/discovery_flood_test_support.hpp"
#include "remote/lan/lan_interface.hpp"
#include "remote/lan/lan_candidates.hpp"
#include "remote/lan/lan_signaling.hpp"
#include "remote/lan/session_core.hpp"
#include "remote/media/gpu_frame.hpp"
#include "remote/media/x11_test_server.hpp"
#include "remote/peer/udp_flood_test_support.hpp"
#include "remote/peer/webrtc_transport.hpp"

namespace {

using namespace remote::engine;
using namespace remote::engine::attack_testing;
using namespace remote::lan;
using remote::engine::testing::EngineE2eTest;
using remote::engine::testing::free_tcp_port;
using namespace std::chrono_literals;

// The host's first connection is a hostile one of each kind in turn, and
// while the real viewer connects, one client opens an idle connection every
// 2 s and another keeps sending garbage: the viewer reaches "active" every
// time, with the host bound to that viewer.
TEST_F(EngineE2eTest, HostileConnectionsDoNotKeepTheViewerOut) {
    const auto answer_header = [](std::uint32_t length) {
        std::vector<std::uint8_t> header(157, 0);
        std::memcpy(header.data(), "RCLAN04", 8);  // with its zero byte
        header[8] = 2;                             // an answer
        for (int i = 0; i < 4; ++i) header[89 + i] = static_cast<std::uint8_t>(length >> (24 - 8 * i));
        return header;
    };
    std::vector<std::uint8_t> truncated = answer_header(100);
    truncated.resize(167, 'v');  // 10 of the 100 announced description bytes
    const struct Opening {
        const char* name;
        std::vector<std::uint8_t> bytes;
        bool leave = false;   // closes right after sending
        int connections = 1;  // opened at once
    } openings[] = {
        {"idle", {}},
        {"garbage", std::vector<std::uint8_t>(700, 0xC3)},
        {"4 GiB description", answer_header(0xFFFFFFFF)},
        {"truncated", truncated, true},
        {"stalled after the header", answer_header(100)},
        {"500 at once", {}, false, 500},
    };

    remote::media::testing::PrivateXServer x;
    make_engines(x.display());
    for (int attempt = 0; attempt < 10; ++attempt) {
        const Opening& opening = openings[attempt % std::size(openings)];
        SCOPED_TRACE(std::to_string(attempt) + " " + opening.name);
        host->start(host_options());
        ASSERT_EQ(wait_phase(*host, "listening").phase, "listening");
        HeldConnections first;
        for (int i = 0; i < opening.connections; ++i) {
            const int fd = connect_loopback(port);
            if (fd >= 0 && !opening.bytes.empty()) send_some(fd, opening.bytes);
            if (fd >= 0 && opening.leave) {
                ::close(fd);
            } else {
                first.hold(fd);
            }
        }
        NuisanceClients nuisance(port);
        // The host has taken a connection that is not the viewer's.
        const SessionStatus taken =
            wait_for(*host, [](const SessionStatus& s) { return s.peer_connected || !s.running; });
        ASSERT_TRUE(taken.peer_connected) << taken.error;

        viewer->start(viewer_options());
        approve();
        const SessionStatus v = wait_phase(*viewer, "active");
        const SessionStatus h = wait_phase(*host, "active");
        ASSERT_EQ(v.phase, "active") << v.error;
        ASSERT_EQ(h.phase, "active") << h.error;
        EXPECT_EQ(h.peer_identity, viewer_identity->device_code());
        EXPECT_EQ(h.comparison, v.comparison);
        EXPECT_EQ(h.request_id, v.request_id);
        viewer->stop();
        host->stop();
    }
}

// A chosen session that fails before its transport is verified (here the
// viewer's own: its answer names another certificate) keeps the host's
// pool and its listener: a connection made before the host listens again
// waits instead of being refused, and the next listen offers to it. A start
// of anything but a listen on that address and port, and a stop of the
// engine, close them: a connection is then refused at once.
TEST_F(EngineE2eTest, AChosenSessionThatFailedKeepsTheListenerForTheNextListen) {
    std::atomic<bool> another_certificate{true};
    SessionPlatform viewer_platform;
    viewer_platform.outgoing_description = [&another_certificate](SignalMessage& answer) {
        if (another_certificate) name_another_certificate(answer.session_description);
    };
    remote::media::testing::PrivateXServer x;
    make_engines(x.display(), {}, std::move(viewer_platform));
    const auto connected = [](int fd) {
        pollfd entry{fd, POLLOUT, 0};
        int err = -1;
        socklen_t size = sizeof err;
        return fd >= 0 && ::poll(&entry, 1, 20000) == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &size) == 0 &&
               err == 0;
    };
    enum class Then { listen_again, elsewhere, stop };
    for (const Then then : {Then::listen_again, Then::elsewhere, Then::stop}) {
        SCOPED_TRACE(then == Then::listen_again ? "the next listen"
                     : then == Then::elsewhere  ? "a listen on another port"
                                                : "the engine stops");
        const bool listen_again = then == Then::listen_again;
        start_pair(host_options(), viewer_options());
        const SessionStatus failed = wait_ended(*host);
        EXPECT_EQ(failed.peer_identity, viewer_identity->device_code());
        EXPECT_FALSE(failed.transport_verified);
        wait_ended(*viewer);
        HeldConnections held;
        if (listen_again) {
            SignalingSocket queued(connect_loopback(port, 3));
            ASSERT_TRUE(connected(queued.fd()));
            host->start(host_options());
            EXPECT_EQ(read_lan_description(queued, {}).kind, kSignalOffer);
            host->stop();
            wait_ended(*host);
            continue;
        }
        if (then == Then::elsewhere) {
            SessionOptions elsewhere = host_options();
            elsewhere.port = free_tcp_port();
            host->start(elsewhere);
            ASSERT_EQ(wait_phase(*host, "listening").phase, "listening");
        } else {
            host->stop();
        }
        const int refused = connect_loopback(port, 3);
        held.hold(refused);
        EXPECT_FALSE(connected(refused));
        host->stop();
        wait_ended(*host);
    }
}

// Hostile clients that answer the offer themselves (a proof that sends the
// host's check to the point at infinity and devices with keys of their own
// among them), answers that never prove, floods of idle, young, recycled
// and stalled connections from as many addresses as a subnet has around the
// real viewer, a device chosen first whose session fails, a slow viewer
// among them: the viewer reaches "active" every time, with the host bound to that
// viewer, and the host never holds more signaling sockets than its pool
// allows. OMBRIX_LAN_ATTACK_RUNS=N runs the table N times (an even N finds
// the host by discovery in half the runs of each row);
// OMBRIX_LAN_ATTACK_ROW=TEXT only the rows whose name holds TEXT.
TEST_F(EngineE2eTest, HostileAnswersAndFloodsDoNotKeepTheViewerOut) {
    using Answer = Attackers::Answer;
    using remote::peer::testing::FloodSource;
    // Connections that answered and prove held before the viewer starts, of a
    // lead's rows, in a pool that has been full.
    const auto proved_in_a_full_pool = static_cast<std::int64_t>(remote::lan::lan_connection_room()) * 3 / 4;
    // Devices that bring a key the host has not seen to every listen.
    std::vector<std::shared_ptr<remote::identity::DeviceIdentity>> rotating;
    for (int i = 0; i < 24; ++i) rotating.push_back(make_identity("rotating-" + std::to_string(i)));
    // The viewer's own address read the offer and left once (the person
    // cancelled, another program on its machine); then idle first
    // connections from new addresses of a /16 fill the pool and keep it full.
    const auto full_pool_after_a_cancel = [](Attackers& a) {
        a.read_offer_and_close("127.0.0.1");
        a.slash16_addresses(2100, 170, false, 4, false);
    };
    // A key never seen before, on every call.
    int fresh_keys = 0;
    const auto fresh_key = [&] { return make_identity("fresh-" + std::to_string(fresh_keys++)); };
    const struct Attack {
        const char* name;
        std::function<void(Attackers&)> before;  // before the viewer starts
        std::function<void(Attackers&)> after;   // once the host has the viewer's connection
        bool slow_viewer = false;                // answers 3-6 s after the offer
        std::int64_t offered_first = 0;          // the viewer starts once attackers hold this many offers
        bool chosen_first = false;               // the host chooses an attacker first, fails and listens again
        bool known_viewer = false;           // the host knows the viewer's key (its history); else a new key each run
        bool viewer_failed_first = false;    // the viewer's own first session fails before its transport is verified
        bool viewer_during_failure = false;  // the viewer starts while the attacker chosen first fails
        bool relisten = false;               // the host listens again after each session that fails, as the app does
        bool after_a_choice = false;         // the viewer starts once the host has chosen an attacker
        // and once this many connections that answered and prove are in a full pool
        std::int64_t proved_first = 0;
        // The host's pool, as a lower hard open-file limit sizes it; 0: as
        // this process's limit does.
        std::size_t places = 0;
        // and once the attackers have run this long
        std::chrono::milliseconds ran_first{0};
    } attacks[] = {
        {"the offer echoed back on every connection", [](Attackers& a) { a.answer_loop(Answer::echoed_offer); }, {}},
        {"a random key and a forged proof on every connection",
         [](Attackers& a) { a.answer_loop(Answer::random_key_forged_proof); },
         {}},
        {"a proof that lands on the point at infinity on every connection",
         [](Attackers& a) { a.answer_loop(Answer::point_at_infinity_proof); },
         {}},
        {"32 idle from 32 other addresses after the viewer", {}, [](Attackers& a) { a.hold_idle(32, 2, false); }},
        {"16 idle from 16 addresses held before the viewer", [](Attackers& a) { a.hold_idle(16, 2, false); }, {}},
        {"200 idle from the viewer's address after it", {}, [](Attackers& a) { a.hold_idle(200, 1, true); }},
        {"a loop reconnecting from the viewer's address", [](Attackers& a) { a.reconnect_loop(1); }, {}},
        {"a slow viewer while 127.0.0.2 keeps 15 young connections and adds one every 0.3 s",
         [](Attackers& a) { a.young_connections(2, 1, 15, 1600ms, 300ms, true); },
         {},
         true},
        {"16 addresses each with a young connection, all reopened every 1.6 s, 23 more opening and holding "
         "connections as fast as they can",
         [](Attackers& a) {
             a.young_connections(2, 16, 1, 1600ms, 0ms, false);
             for (std::uint8_t own = 18; own <= 40; ++own) a.flood_loop(own);
         },
         {}},
        {"a key of its own that signs correctly and leaves the DTLS role open on every connection",
         [](Attackers& a) { a.answer_loop(Answer::own_key_open_role); },
         {}},
        {"64 addresses each holding an idle connection, those closed replaced from fresh addresses",
         [](Attackers& a) { a.idle_addresses(64, 2); },
         {},
         false,
         64},
        {"every other address of the subnet holding an idle connection",
         [](Attackers& a) { a.idle_addresses(254, 2); },
         {},
         false,
         254},
        {"32 addresses answering 9 s after the offer and never proving",
         [](Attackers& a) { a.late_answers(32, 2, 9000ms); },
         {},
         false,
         32},
        {"200 addresses idle until the viewer starts, then 40 of them stalling long descriptions on 6 more "
         "connections each, beside 16 late answers and 4 keys of their own leaving the DTLS role open",
         [](Attackers& a) {
             a.idle_addresses(200, 2);
             a.late_answers(16, 220, 9000ms);
             for (std::uint8_t own = 250; own <= 253; ++own) a.answer_loop(Answer::own_key_open_role, own);
         },
         [](Attackers& a) { a.stalled_descriptions(40, 2, 6); }, false, 216},
        {"a key of its own that signs correctly on every connection with a transport that shows another "
         "certificate, chosen first",
         [](Attackers& a) { a.unverified_transport_loop(a.spare()); },
         {},
         false,
         0,
         true},
        {"a key of its own that signs correctly on every connection and then sends no transport, chosen first",
         [](Attackers& a) { a.answer_loop(Answer::own_key_no_transport, a.spare()); },
         {},
         false,
         0,
         true},
        {"a UDP flood at the offer's ICE port from another address, as fast as one sender can",
         [](Attackers& a) { a.ice_port_flood(3, FloodSource::own_address, "127.0.0.2"); },
         {}},
        {"a UDP flood at the offer's ICE port from forged sources, a random address of 127/8 and port each",
         [](Attackers& a) { a.ice_port_flood(3, FloodSource::forged_random); },
         {}},
        {"a UDP flood at the offer's ICE port from the viewer's own address, forged, from another port",
         [](Attackers& a) { a.ice_port_flood(3, FloodSource::forged_endpoint, "127.0.0.1", 9); },
         {}},
        {"the viewer's own first session failed before its transport was verified (its answer named another "
         "certificate), then it tries again",
         {},
         {},
         false,
         0,
         false,
         false,
         true},
        {"a fresh key from the next of 6 addresses on every connection, proving at once with a transport that "
         "shows another certificate, chosen first; the viewer the host knows starts while that session fails",
         [&](Attackers& a) { a.rotating_keys_loop(rotating, 150, 6, 3); },
         {},
         false,
         0,
         true,
         true,
         false,
         true,
         true},
        {"the viewer's address read the offer and closed once; 2100 idle addresses of a /16 fill the pool and hold it "
         "full, 170 new connections a second; the viewer the host knows",
         full_pool_after_a_cancel,
         {},
         false,
         static_cast<std::int64_t>(remote::lan::kLanConnectionLimit) - 48,
         false,
         true},
        {"the viewer's address read the offer and closed once; 2100 idle addresses of a /16 fill the pool and hold it "
         "full, 170 new connections a second; a first-time viewer",
         full_pool_after_a_cancel,
         {},
         false,
         static_cast<std::int64_t>(remote::lan::kLanConnectionLimit) - 48},
        {"two devices each with a fresh key from its own half of a /16 on every connection, answering at once "
         "with no transport, beside idle connections from another /16 at 90 a second; the host listens again "
         "after each failed session; the viewer the host knows starts once a device was chosen",
         [&](Attackers& a) {
             a.fresh_key_devices(2, 2, fresh_key);
             a.slash16_addresses(0, 90, false, 3);
         },
         {},
         false,
         0,
         false,
         true,
         false,
         false,
         true,
         true},
        {"2100 addresses of a /16 answering and holding their proof back, 300 new connections a second",
         [](Attackers& a) { a.slash16_addresses(2100, 300, true); },
         {},
         false,
         // Nearly a full pool answered.
         static_cast<std::int64_t>(remote::lan::kLanConnectionLimit) - 48},
        {"a lead with a key never seen before proves at once and is chosen, its ICE answering the host's checks and "
         "its DTLS never starting; meanwhile 500 new connections a second from a /16 answer and prove at once with "
         "keys never seen before; the host listens again after each failed session; the viewer the host knows "
         "starts once the pool is full and holds three quarters of a full pool of them",
         [](Attackers& a) {
             a.held_lead(a.spare());
             a.proving_fill((127u << 24) | (5u << 16) | 1, 65534, 500, 0);
         },
         {},
         false,
         0,
         false,
         true,
         false,
         false,
         true,
         true,
         proved_in_a_full_pool},
        {"a lead with a key never seen before proves at once and is chosen, its ICE answering the host's checks and "
         "its DTLS never starting; meanwhile 500 new connections a second from two addresses answer and prove at "
         "once with keys never seen before; the host listens again after each failed session; the viewer the host "
         "knows starts once the pool is full and holds three quarters of a full pool of them",
         [](Attackers& a) {
             a.held_lead(a.spare());
             a.proving_fill((127u << 24) | 2, 2, 500, 0);
         },
         {},
         false,
         0,
         false,
         true,
         false,
         false,
         true,
         true,
         proved_in_a_full_pool},
        {"a lead with a key never seen before proves at once and is chosen, its ICE answering the host's checks and "
         "its DTLS never starting; meanwhile 500 new connections a second from a /16 answer at once with "
         "descriptions of 128 KiB and prove with keys never seen before; the host listens again after each failed "
         "session; the viewer the host knows starts once the pool is full and holds three quarters of a full pool of "
         "them",
         [](Attackers& a) {
             a.held_lead(a.spare());
             a.proving_fill((127u << 24) | (6u << 16) | 1, 65534, 500, remote::lan::kMaxSignalDescription - 1024);
         },
         {},
         false,
         0,
         false,
         true,
         false,
         false,
         true,
         true,
         proved_in_a_full_pool},
        // A pool of 448 places, as a hard open-file limit of 1024 (a service's
        // LimitNOFILE=1024, a limits.conf line) gives the host: idle first
        // connections fill it in under a second and keep it full, faster
        // than the 3 s grace; the viewer starts at a moment of its own
        // within that flood.
        {"idle connections from a /16 that read the offer and hold, 500 new a second, in a pool of 448 places (a "
         "hard open-file limit of 1024); the viewer the host knows starts once the flood ran 8 s",
         [](Attackers& a) { a.slash16_addresses(0, 500, false, 7, false); },
         {},
         false,
         400,
         false,
         true,
         false,
         false,
         false,
         false,
         0,
         448,
         8000ms},
    };
    const char* runs_text = std::getenv("OMBRIX_LAN_ATTACK_RUNS");
    const int runs = runs_text ? std::max(1, std::atoi(runs_text)) : 1;

    // The host's pool for the row that runs.
    auto pool_places = std::make_shared<std::atomic<std::size_t>>(0);
    // The slow viewer holds its answer (and so its proof) back after the
    // offer came; the host's session thread is known for its CPU time.
    std::atomic<int> answer_delay_ms{0};
    auto host_thread = std::make_shared<std::atomic<pid_t>>(0);
    SessionPlatform host_platform;
    host_platform.lan_pool_places = [pool_places] { return pool_places->load(); };
    host_platform.start_thread = [host_thread](std::function<void(std::stop_token)> body) {
        return std::jthread([host_thread, body = std::move(body)](std::stop_token stop) {
            *host_thread = ::gettid();
            pthread_setname_np(pthread_self(), "zerav-session");
            body(std::move(stop));
        });
    };
    SessionPlatform viewer_platform;
    // A viewer whose own session is to fail names another certificate in
    // its answer, as a transport that changed under it would show.
    std::atomic<bool> another_certificate{false};
    viewer_platform.outgoing_description = [&another_certificate](SignalMessage& answer) {
        if (another_certificate) name_another_certificate(answer.session_description);
    };
    // Before it makes its answer, as a viewer on a loaded machine or
    // building its plug-in registry would.
    viewer_platform.peer.make_transport = [&answer_delay_ms](remote::peer::WebrtcConfig config) {
        std::this_thread::sleep_for(std::chrono::milliseconds(answer_delay_ms));
        return remote::peer::make_webrtc_transport(std::move(config));
    };
    remote::media::testing::PrivateXServer x;
    make_engines(x.display(), std::move(host_platform), std::move(viewer_platform));
    const auto intruder = make_identity("intruder");
    const LanInterface lan{"127.0.0.1", "127.0.0.1"};
    const std::uint16_t discovery_port = free_tcp_port();
    auto responder = make_discovery_responder(lan, host_identity->device_code(), port, discovery_port);
    const int rows = static_cast<int>(std::size(attacks));
    for (int run = 0; run < runs * rows; ++run) {
        const Attack& attack = attacks[run % rows];
        if (const char* only = std::getenv("OMBRIX_LAN_ATTACK_ROW"); only && !std::strstr(attack.name, only)) continue;
        SCOPED_TRACE(std::string(attack.name) + ", run " + std::to_string(run / rows + 1));
        // 3, 4, 5 or 6 s after the offer.
        answer_delay_ms = attack.slow_viewer ? 3000 + 1000 * (run / rows % 4) : 0;
        const std::uint64_t overflows_before = listen_overflows();
        // The viewer's key: the one the host knows from its history, or one
        // it has never seen (a first-time viewer).
        const auto viewer_key = attack.known_viewer ? viewer_identity : make_identity("viewer-" + std::to_string(run));
        SessionOptions host_start_options = host_options();
        if (attack.known_viewer) host_start_options.known_peer_keys = {viewer_identity->public_key()};
        *pool_places = attack.places;
        // In every second run of a row, the viewer finds the host by
        // discovery first, as the app does (about 2 s more); in the first,
        // only in every fifth row, so the table stays short.
        SessionOptions viewer_start_options = viewer_options();
        viewer_start_options.identity = viewer_key;
        const bool discovers = (run / rows + (run % rows % 5 == 4 ? 1 : 0)) % 2 == 1;
        if (discovers) {
            viewer_start_options.discover = true;
            viewer_start_options.port = 1;  // replaced by what discovery finds
            viewer_start_options.lan_interface = lan;
            viewer_start_options.discovery_port = discovery_port;
            viewer_start_options.target_code = remote::identity::numeric_code(host_identity->device_code());
        }
        host->start(host_start_options);
        ASSERT_EQ(wait_phase(*host, "listening").phase, "listening");
        if (attack.viewer_failed_first) {
            // The viewer's own session fails after it was chosen: a record on
            // its address and key. As the app does, the host listens again.
            another_certificate = true;
            viewer->start(viewer_start_options);
            const SessionStatus failed = wait_ended(*host);
            wait_ended(*viewer);
            another_certificate = false;
            EXPECT_EQ(failed.peer_identity, viewer_key->device_code());
            EXPECT_FALSE(failed.transport_verified);
            host->start(host_start_options);
            ASSERT_EQ(wait_phase(*host, "listening").phase, "listening");
        }
        // A device whose chosen session failed keeps its record: each run of
        // the row that has one chosen first is another device, with a key
        // and an address of its own (127.0.0.236 to .245).
        const auto device = attack.chosen_first ? make_identity("intruder-" + std::to_string(run)) : intruder;
        Attackers attackers(port, device, static_cast<std::uint8_t>(236 + run / rows % 10));
        if (attack.before) attack.before(attackers);
        if (attack.before) {
            const SessionStatus taken =
                wait_for(*host, [](const SessionStatus& s) { return s.peer_connected || !s.running; });
            ASSERT_TRUE(taken.peer_connected) << taken.error;
        }
        bool viewer_started = false;
        auto viewer_start = std::chrono::steady_clock::now();
        long long host_cpu_start = 0;
        if (attack.chosen_first) {
            if (attack.viewer_during_failure) {
                // The attacker was chosen: the host works on its session and
                // listens to nobody else meanwhile.
                const SessionStatus chosen =
                    wait_for(*host, [](const SessionStatus& s) { return s.phase == "connecting" || !s.running; });
                EXPECT_EQ(chosen.phase, "connecting");
                viewer_start = std::chrono::steady_clock::now();
                viewer->start(viewer_start_options);
                viewer_started = true;
            }
            // As the app does after a failed session: the host listens again.
            const SessionStatus failed = wait_ended(*host);
            EXPECT_NE(failed.peer_identity, viewer_key->device_code());
            EXPECT_FALSE(failed.transport_verified);
            // Ended by the engine's own short deadline, not by ICE giving up.
            if (std::string_view(attack.name).find("no transport") != std::string_view::npos) {
                EXPECT_EQ(failed.error, kTransportDeadlineText);
            }
            std::printf("[ figures  ] %s: the host's first session ended %s (%s, core reason %u) after %lld ms\n",
                        attack.name, failed.phase.c_str(), failed.error.c_str(),
                        static_cast<unsigned>(failed.core_reason), static_cast<long long>(attackers.elapsed().count()));
            host_cpu_start = 0;  // the next session's thread is a new one
            host->start(host_start_options);
            // Connections that queued meanwhile may be taken at once.
            const SessionStatus again = wait_for(
                *host, [](const SessionStatus& s) { return s.phase == "listening" || s.peer_connected || !s.running; });
            ASSERT_TRUE(again.running) << again.error;
        }
        // The viewer starts once the attackers are under way: every one that
        // holds a connection has its offer, those that prove have had their
        // proof refused or the host's, those with a key of their own have answered.
        const std::string_view name = attack.name;
        const bool proves = name.find("proof") != std::string_view::npos && !attack.chosen_first &&
                            name.find("holding their proof") == std::string_view::npos;
        const bool own_key = name.find("a key of its own") != std::string_view::npos ||
                             name.find("keys of their own") != std::string_view::npos;
        // A UDP flood has filled the host's ICE socket many times over (or,
        // at a rate given by hand, sent half a second's worth).
        const bool floods = name.find("UDP flood") != std::string_view::npos;
        const std::uint64_t flooded_first =
            flood_rate() == 0 ? 200000 : std::min<std::uint64_t>(200000, flood_rate() / 2);
        const auto under_way = [&] {
            return attackers.offered() >= attack.offered_first && attackers.elapsed() >= attack.ran_first &&
                   (!proves || attackers.host_proofs() + attackers.proofs_refused() > 0) &&
                   (!own_key || attackers.answers() > 0) && (!attack.after_a_choice || attackers.host_proofs() > 0) &&
                   (attack.proved_first == 0 ||
                    (attackers.answered_open() >= attack.proved_first && attackers.closed_by_host() > 0)) &&
                   (!floods || !attackers.flood_available() || attackers.flood_sent() >= flooded_first);
        };
        for (const auto limit = std::chrono::steady_clock::now() + 60s;
             !viewer_started && !under_way() && std::chrono::steady_clock::now() < limit;) {
            std::this_thread::sleep_for(2ms);
        }
        ASSERT_TRUE(viewer_started || under_way())
            << attackers.offered() << " offered, " << attackers.host_proofs() << " host proofs, " << attackers.answers()
            << " answers, " << attackers.answered_open() << " answered and open";
        if (!viewer_started) {
            viewer_start = std::chrono::steady_clock::now();
            host_cpu_start = thread_cpu_ms(*host_thread);
            viewer->start(viewer_start_options);
        }
        if (floods && !attackers.flood_available()) std::printf("[ skipped  ] %s: needs CAP_NET_RAW\n", attack.name);
        const long long process_cpu_start = process_cpu_ms_but(remote::peer::testing::kUdpFloodThreadName);
        const std::uint64_t flood_start = attackers.flood_sent();
        if (attack.after) {
            // The host's first connection is the viewer's, unless attackers
            // came before it.
            const SessionStatus taken =
                wait_for(*host, [](const SessionStatus& s) { return s.peer_connected || !s.running; });
            ASSERT_TRUE(taken.peer_connected) << taken.error;
            attack.after(attackers);
        }
        int relistens = 0;
        while (attack.relisten) {
            const SessionStatus s = wait_for(*host, [&](const SessionStatus& st) {
                return st.can_approve || !st.running || !viewer->snapshot().running;
            });
            if (s.can_approve || s.running) break;
            EXPECT_NE(s.peer_identity, viewer_key->device_code()) << s.error;
            if (attack.proved_first > 0) {
                std::printf("[ figures  ] %s: a session ended %s (%s) after %lld ms\n", attack.name, s.phase.c_str(),
                            s.error.c_str(), static_cast<long long>(attackers.elapsed().count()));
            }
            ++relistens;
            host->start(host_start_options);
        }
        if (attack.relisten) std::printf("[ figures  ] %s: the host listened again %d times\n", attack.name, relistens);
        if (attack.proved_first > 0) {
            std::printf(
                "[ figures  ] %s: viewer %s (%s) after %lld ms; resident %zu KiB at the start, at most %zu KiB; "
                "host signaling sockets at most %zu; %lld proved connections open, %lld answered\n",
                attack.name, viewer->snapshot().phase.c_str(), viewer->snapshot().error.c_str(),
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - viewer_start)
                                           .count()),
                attackers.start_kib(), attackers.most_kib(), attackers.most_sockets(),
                static_cast<long long>(attackers.proved_open()), static_cast<long long>(attackers.answered_open()));
        }
        approve();
        const SessionStatus v = wait_phase(*viewer, "active");
        const auto viewer_active = std::chrono::steady_clock::now();
        const long long host_cpu = thread_cpu_ms(*host_thread) - host_cpu_start;
        const long long process_cpu =
            process_cpu_ms_but(remote::peer::testing::kUdpFloodThreadName) - process_cpu_start;
        const std::uint64_t flooded = attackers.flood_sent() - flood_start;
        const SessionStatus h = wait_phase(*host, "active");
        ASSERT_EQ(v.phase, "active") << v.error;
        ASSERT_EQ(h.phase, "active") << h.error;
        EXPECT_EQ(h.peer_identity, viewer_key->device_code());
        EXPECT_EQ(h.request_id, v.request_id);
        // The listener, at most the pool's connections, one just taken
        // before the lowest goes, and the chosen connection beside the pool
        // until the pool goes.
        EXPECT_LE(attackers.most_sockets(), remote::lan::kLanConnectionLimit + 3);
        const auto ms = [](auto d) {
            return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
        };
        std::printf(
            "[ figures  ] %s: viewer active after %lld ms (answer held %d ms%s); host signaling sockets at most %zu; "
            "resident %zu KiB at the start, at most %zu KiB; %llu host proofs to attackers; %llu reconnects in "
            "%lld ms; host session thread CPU %lld ms; listen queue overflows %llu; %llu answers from attackers\n",
            attack.name, ms(viewer_active - viewer_start), answer_delay_ms.load(), discovers ? ", by discovery" : "",
            attackers.most_sockets(), attackers.start_kib(), attackers.most_kib(),
            static_cast<unsigned long long>(attackers.host_proofs()),
            static_cast<unsigned long long>(attackers.connects()), ms(attackers.elapsed()), host_cpu,
            static_cast<unsigned long long>(listen_overflows() - overflows_before),
            static_cast<unsigned long long>(attackers.answers()));
        if (attack.proved_first > 0) {
            std::printf(
                "[ figures  ] %s: %llu leads chosen, %llu of their ICE checks answered; %lld proved connections open "
                "at the end; %zu descriptors open in the process\n",
                attack.name, static_cast<unsigned long long>(attackers.leads_chosen()),
                static_cast<unsigned long long>(attackers.ice_checks_answered()),
                static_cast<long long>(attackers.proved_open()), open_descriptors());
        }
        if (floods) {
            const auto wall = std::chrono::duration<double>(viewer_active - viewer_start).count();
            std::printf(
                "[ figures  ] %s: %llu datagrams at the host's ICE port until the viewer was active (%.0f a "
                "second); both engines' threads %lld ms of CPU meanwhile; %zu descriptors open\n",
                attack.name, static_cast<unsigned long long>(flooded),
                wall > 0 ? static_cast<double>(flooded) / wall : 0.0, process_cpu, open_descriptors());
        }
        viewer->stop();
        host->stop();
        wait_ended(*host);
    }
}

// A device the host has never seen completes the exchange and is left at the
// host's approval prompt, unanswered; then a device the host knows starts
// (one from its history, which the host's user approves, or one in its
// trusted list, which gets in unattended): the waiting session gives way
// and says so, the first-time device's session ends, and the known device
// reaches "active" at the host's next listen (the host listens again after
// each session that ended, as the app does). In one case the first-time
// device keeps coming back: the moment its request is at the prompt it
// leaves and starts again with a new key, and the known device starts once
// it came back twice.
TEST_F(EngineE2eTest, AFirstTimeDeviceLeftAtThePromptGivesWayToADeviceTheHostKnows) {
    const struct Case {
        const char* name;
        bool trusted;
        bool comes_back;
    } cases[] = {
        {"a device in the host's history", false, false},
        {"a device in the host's trusted list", true, false},
        {"a device in the host's history; the first-time device comes back with a new key again and again", false,
         true},
    };
    remote::media::testing::PrivateXServer x;
    make_engines(x.display());
    SessionEngine first_time([](remote::media::GpuFrame, std::chrono::steady_clock::time_point) {}, 1);
    int keys = 0;
    // The first-time device, from its own address, with a key never seen before.
    const auto first_time_options = [&] {
        SessionOptions o = viewer_options();
        o.identity = make_identity("first-time-" + std::to_string(keys++));
        o.bind_address = "127.0.0.2";
        o.metrics_path.clear();
        return o;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SessionOptions h = host_options();
        h.known_peer_keys = {viewer_identity->public_key()};
        if (c.trusted) {
            auto access = make_access_policy();
            access->trust_device(viewer_identity->public_key(), "view");
            h.access_policy = access;
        }
        host->start(h);
        ASSERT_EQ(wait_phase(*host, "listening").phase, "listening");
        const SessionOptions waiting = first_time_options();
        first_time.start(waiting);
        const SessionStatus prompt =
            wait_for(*host, [](const SessionStatus& s) { return s.can_approve || !s.running; });
        ASSERT_TRUE(prompt.can_approve) << prompt.error;
        EXPECT_EQ(prompt.peer_identity, waiting.identity->device_code());
        // Back at the prompt as soon as it may be, with a new key each time.
        std::atomic<int> returns{0};
        std::jthread returning;
        if (c.comes_back) {
            returning = std::jthread([&, code = waiting.identity->device_code()](std::stop_token stop) mutable {
                while (!stop.stop_requested()) {
                    const SessionStatus s = host->snapshot();
                    if (first_time.snapshot().running && !(s.can_approve && s.peer_identity == code)) {
                        std::this_thread::sleep_for(2ms);
                        continue;
                    }
                    first_time.stop();
                    wait_ended(first_time);
                    const SessionOptions again = first_time_options();
                    code = again.identity->device_code();
                    first_time.start(again);
                    ++returns;
                }
            });
        }
        // Errors of the host's sessions that ended before the known device's
        // request came; the host listens again after each.
        std::vector<std::string> ended;
        bool viewer_started = false;
        const auto listen_until = [&](const std::function<bool(const SessionStatus&)>& done) {
            for (int listens = 0; listens < 60; ++listens) {
                const SessionStatus s = wait_for(*host, [&](const SessionStatus& st) {
                    return done(st) || !st.running || (viewer_started && !viewer->snapshot().running);
                });
                if (s.running || (viewer_started && !viewer->snapshot().running)) return s;
                ended.push_back(s.error);
                host->start(h);
            }
            return host->snapshot();
        };
        if (c.comes_back) {
            listen_until([&](const SessionStatus& s) { return returns >= 2 && s.can_approve; });
            ASSERT_GE(returns, 2);
        }
        const auto viewer_start = std::chrono::steady_clock::now();
        viewer->start(viewer_options());
        viewer_started = true;
        const SessionStatus asked = listen_until(
            [&](const SessionStatus& s) { return s.can_approve && s.peer_identity == viewer_identity->device_code(); });
        const SessionStatus viewer_now = viewer->snapshot();
        std::string ends;
        for (const std::string& e : ended) ends += (ends.empty() ? "" : "; ") + e;
        ASSERT_TRUE(asked.can_approve && viewer_now.running)
            << "host " << asked.phase << " (" << asked.error << "), viewer " << viewer_now.phase << " ("
            << viewer_now.error << "); host sessions ended: " << ends << "; the first-time device came back "
            << returns.load() << " times";
        if (c.trusted) {
            host->report_hotkey(asked.request_id, false);
        } else {
            host->accept_permissions(asked.request_id, false, false, 0);
        }
        const SessionStatus v = wait_phase(*viewer, "active");
        const auto viewer_active = std::chrono::steady_clock::now();
        const SessionStatus active = wait_phase(*host, "active");
        ASSERT_EQ(v.phase, "active") << v.error;
        ASSERT_EQ(active.phase, "active") << active.error;
        EXPECT_EQ(active.peer_identity, viewer_identity->device_code());
        EXPECT_EQ(active.authorization, c.trusted ? "trusted_device" : "interactive");
        const auto gave_way = std::count(ended.begin(), ended.end(), std::string(kGaveWayText));
        if (returning.joinable()) {
            returning.request_stop();
            returning.join();
        } else {
            // The session at the prompt gave way, and said so.
            ASSERT_EQ(ended.size(), 1u);
            EXPECT_EQ(ended.front(), kGaveWayText);
            const SessionStatus gone = wait_ended(first_time);
            EXPECT_FALSE(gone.running);
        }
        std::printf(
            "[ figures  ] %s: viewer active after %lld ms; %zu host sessions ended, %lld of them giving way; the "
            "first-time device came back %d times\n",
            c.name,
            static_cast<long long>(
                std::chrono::duration_cast<std::chrono::milliseconds>(viewer_active - viewer_start).count()),
            ended.size(), static_cast<long long>(gave_way), returns.load());
        viewer->stop();
        host->stop();
        first_time.stop();
        wait_ended(*host);
        wait_ended(first_time);
    }
}

// Each flood of discovery queries for the host's code (the rows of the
// responder's flood table, the viewer's own address and port forged among
// them) runs while the viewer finds the host by its numeric code, as the
// app does: the viewer reaches "active" every time. OMBRIX_LAN_ATTACK_RUNS=N
// runs the table N times; OMBRIX_LAN_ATTACK_ROW=TEXT only the rows whose
// name holds TEXT.
TEST_F(EngineE2eTest, DiscoveryFloodsDoNotHideTheHost) {
    using remote::lan::testing::kDiscoveryFloods;
    const char* runs_text = std::getenv("OMBRIX_LAN_ATTACK_RUNS");
    const int runs = runs_text ? std::max(1, std::atoi(runs_text)) : 1;
    remote::media::testing::PrivateXServer x;
    make_engines(x.display());
    const LanInterface lan{"127.0.0.1", "127.0.0.1"};
    const int rows = static_cast<int>(std::size(kDiscoveryFloods));
    for (int run = 0; run < runs * rows; ++run) {
        const auto& plan = kDiscoveryFloods[run % rows];
        if (const char* only = std::getenv("OMBRIX_LAN_ATTACK_ROW"); only && !std::strstr(plan.name, only)) continue;
        SCOPED_TRACE(std::string(plan.name) + ", run " + std::to_string(run / rows + 1));
        host->start(host_options());
        ASSERT_EQ(wait_phase(*host, "listening").phase, "listening");
        const std::uint16_t discovery_port = free_tcp_port();
        const auto responder = make_discovery_responder(lan, host_identity->device_code(), port, discovery_port);
        while (!remote::lan::testing::udp_bound(discovery_port)) {
            ASSERT_EQ(responder->last_error(), "");
            std::this_thread::sleep_for(1ms);
        }
        const std::string numeric = remote::identity::numeric_code(host_identity->device_code());
        remote::lan::testing::DiscoveryFlood flood(plan, numeric, discovery_port);
        if (!flood.available()) {
            std::printf("[ skipped  ] %s: needs CAP_NET_RAW\n", plan.name);
            host->stop();
            wait_ended(*host);
            continue;
        }
        flood.wait_sent(200);
        const auto cpu_start = remote::lan::testing::thread_cpu_ns("zerav-discovery").value_or(0);
        const auto viewer_start = std::chrono::steady_clock::now();
        SessionOptions v = viewer_options();
        v.discover = true;
        v.port = 1;  // replaced by what discovery finds
        v.lan_interface = lan;
        v.discovery_port = discovery_port;
        v.target_code = numeric;
        viewer->start(v);  // running from here on
        // The host's request, unless the viewer ended first (not found).
        const SessionStatus asked = wait_for(
            *host, [&](const SessionStatus& s) { return s.can_approve || !s.running || !viewer->snapshot().running; });
        ASSERT_TRUE(asked.can_approve) << viewer->snapshot().error;
        approve();
        const SessionStatus vs = wait_phase(*viewer, "active");
        const auto viewer_active = std::chrono::steady_clock::now();
        const auto cpu_used = remote::lan::testing::thread_cpu_ns("zerav-discovery").value_or(0) - cpu_start;
        const SessionStatus hs = wait_phase(*host, "active");
        ASSERT_EQ(vs.phase, "active") << vs.error;
        ASSERT_EQ(hs.phase, "active") << hs.error;
        EXPECT_EQ(hs.peer_identity, viewer_identity->device_code());
        EXPECT_EQ(responder->last_error(), "");
        const auto wall = std::chrono::duration_cast<std::chrono::nanoseconds>(viewer_active - viewer_start).count();
        std::printf(
            "[ figures  ] %s: viewer active after %lld ms; %llu flood queries, %llu of them as the viewer; responder "
            "thread %.1f %% of one core meanwhile\n",
            plan.name, static_cast<long long>(wall / 1000000), static_cast<unsigned long long>(flood.sent()),
            static_cast<unsigned long long>(flood.as_viewer()),
            wall > 0 ? 100.0 * static_cast<double>(cpu_used) / static_cast<double>(wall) : 0.0);
        viewer->stop();
        host->stop();
        wait_ended(*host);
    }
}

// A flood at the host's ICE port forged from the viewer's own address and
// port (the one source the host's ICE socket takes once the answer is
// known; a client must see the viewer's answer or packets to learn the
// port), from just before the viewer's answer goes out: the host's session is
// held in its set-up (applying the answer behind the agent's lock) or its
// transport never comes, and stopping the host returns and ends its session.
TEST_F(EngineE2eTest, StopReturnsWhileAFloodAsTheViewerHoldsTheHostsSetUp) {
    using namespace remote::peer::testing;
    std::atomic<std::uint16_t> host_port{0};
    std::optional<StunCredentials> host_credentials;  // the host's session thread, then the viewer's
    // Three senders: about 1.2 M datagrams a second here.
    std::mutex flood_mutex;
    std::vector<std::unique_ptr<UdpFlood>> flood;
    const auto flood_sent = [&]() -> std::uint64_t {
        std::lock_guard lock(flood_mutex);
        std::uint64_t sent = 0;
        for (const auto& f : flood) sent += f->sent();
        return sent;
    };
    SessionPlatform host_platform;
    host_platform.outgoing_description = [&](SignalMessage& offer) {
        host_credentials = stun_credentials_of(offer.session_description);
        host_port = first_candidate_port(offer.session_description).value_or(0);
    };
    // The host signs its proof once the viewer's answer came, and chooses the
    // viewer once the flood, which began as the answer went out, has sent
    // many times what the host's ICE socket holds.
    host_platform.outgoing_proof = [&](remote::identity::Signature&) {
        for (const auto limit = std::chrono::steady_clock::now() + 60s;
             flood_sent() < 1'000'000 && std::chrono::steady_clock::now() < limit;) {
            std::this_thread::sleep_for(1ms);
        }
    };
    SessionPlatform viewer_platform;
    viewer_platform.outgoing_description = [&](SignalMessage& answer) {
        const std::optional<std::uint16_t> own = first_candidate_port(answer.session_description);
        if (!own || host_port == 0 || !host_credentials) return;
        // Checks as the viewer's would be: its address, port and user fragment.
        StunCredentials credentials = *host_credentials;
        credentials.own_ufrag = sdp_attribute(answer.session_description, "ice-ufrag").value_or("fLoD");
        std::lock_guard lock(flood_mutex);
        for (int i = 0; i < 3; ++i) {
            flood.push_back(std::make_unique<UdpFlood>(
                host_port, UdpFloodPlan{FloodSource::forged_endpoint, "127.0.0.1", *own, 0, credentials}));
        }
    };
    remote::media::testing::PrivateXServer x;
    make_engines(x.display(), std::move(host_platform), std::move(viewer_platform));
    host->start(host_options());
    ASSERT_EQ(wait_phase(*host, "listening").phase, "listening");
    viewer->start(viewer_options());
    {
        std::unique_lock lock(flood_mutex);
        for (const auto limit = std::chrono::steady_clock::now() + 60s;
             flood.empty() && viewer->snapshot().running && std::chrono::steady_clock::now() < limit;) {
            lock.unlock();
            std::this_thread::sleep_for(1ms);
            lock.lock();
        }
        ASSERT_FALSE(flood.empty()) << viewer->snapshot().error;
        if (!flood.front()->available()) {
            std::printf("[ skipped  ] needs CAP_NET_RAW\n");
            return;
        }
    }
    // The host's set-up under way with the flood (or done with it).
    for (const auto limit = std::chrono::steady_clock::now() + 60s;
         flood_sent() < 2'000'000 && std::chrono::steady_clock::now() < limit;) {
        std::this_thread::sleep_for(1ms);
    }
    const SessionStatus before = host->snapshot();
    struct Stopping {
        std::mutex mutex;
        std::condition_variable returned;
        bool done = false;
    };
    auto stopping = std::make_shared<Stopping>();
    const auto stop_began = std::chrono::steady_clock::now();
    std::thread stopper([this, stopping] {
        host->stop();
        std::lock_guard lock(stopping->mutex);
        stopping->done = true;
        stopping->returned.notify_all();
    });
    bool returned = false;
    {
        // Only a safety net: without a bound the stop waits as long as the flood.
        std::unique_lock lock(stopping->mutex);
        returned = stopping->returned.wait_for(lock, 60s, [&] { return stopping->done; });
    }
    const auto stop_took = std::chrono::steady_clock::now() - stop_began;
    const std::uint64_t sent = flood_sent();
    {
        std::lock_guard lock(flood_mutex);
        flood.clear();  // lets a stop that hangs behind the flood end
    }
    stopper.join();
    EXPECT_TRUE(returned) << "the host's stop did not return while the flood lasted";
    const SessionStatus after = host->snapshot();
    EXPECT_FALSE(after.running);
    std::printf(
        "[ figures  ] stop returned after %lld ms; the host was %s (%s) when stopped, %s (%s) after; %llu "
        "datagrams as the viewer at the host's ICE port\n",
        static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(stop_took).count()),
        before.phase.c_str(), before.detail.c_str(), after.phase.c_str(), after.error.c_str(),
        static_cast<unsigned long long>(sent));
    viewer->stop();
}

// By hand (--gtest_also_run_disabled_tests), to find the rate a session
// withstands from a client that sends as the viewer: the viewer's own
// address and port, the one source the host's ICE socket takes, with ICE
// checks that carry both sides' credentials, at OMBRIX_ICE_FLOOD_RATE
// datagrams a second (in senders of at most 400,000 a second) from just
// before the viewer's answer goes out. Prints whether the viewer reached
// "active", and the CPU and memory of the process meanwhile.
TEST_F(EngineE2eTest, DISABLED_FloodAsTheViewerAtAGivenRate) {
    using namespace remote::peer::testing;
    const std::uint64_t rate = flood_rate();
    ASSERT_GT(rate, 0u) << "set OMBRIX_ICE_FLOOD_RATE";
    std::atomic<std::uint16_t> host_port{0};
    std::optional<StunCredentials> host_credentials;
    std::mutex flood_mutex;
    std::vector<std::unique_ptr<UdpFlood>> flood;
    const auto flood_sent = [&]() -> std::uint64_t {
        std::lock_guard lock(flood_mutex);
        std::uint64_t sent = 0;
        for (const auto& f : flood) sent += f->sent();
        return sent;
    };
    SessionPlatform host_platform;
    host_platform.outgoing_description = [&](SignalMessage& offer) {
        host_credentials = stun_credentials_of(offer.session_description);
        host_port = first_candidate_port(offer.session_description).value_or(0);
    };
    // The host chooses the viewer once the flood has sent half a second's worth.
    host_platform.outgoing_proof = [&](remote::identity::Signature&) {
        for (const auto limit = std::chrono::steady_clock::now() + 60s;
             flood_sent() < rate / 2 && std::chrono::steady_clock::now() < limit;) {
            std::this_thread::sleep_for(1ms);
        }
    };
    SessionPlatform viewer_platform;
    viewer_platform.outgoing_description = [&](SignalMessage& answer) {
        const std::optional<std::uint16_t> own = first_candidate_port(answer.session_description);
        if (!own || host_port == 0 || !host_credentials) return;
        StunCredentials credentials = *host_credentials;
        credentials.own_ufrag = sdp_attribute(answer.session_description, "ice-ufrag").value_or("fLoD");
        const std::uint64_t senders = (rate + 399'999) / 400'000;
        std::lock_guard lock(flood_mutex);
        for (std::uint64_t i = 0; i < senders; ++i) {
            flood.push_back(std::make_unique<UdpFlood>(
                host_port, UdpFloodPlan{FloodSource::forged_endpoint, "127.0.0.1", *own, rate / senders, credentials}));
        }
    };
    remote::media::testing::PrivateXServer x;
    make_engines(x.display(), std::move(host_platform), std::move(viewer_platform));
    host->start(host_options());
    ASSERT_EQ(wait_phase(*host, "listening").phase, "listening");
    const std::size_t start_kib = resident_kib();
    const long long cpu_start = process_cpu_ms_but(kUdpFloodThreadName);
    const auto began = std::chrono::steady_clock::now();
    viewer->start(viewer_options());
    const SessionStatus asked = wait_for(*host, [](const SessionStatus& s) { return s.can_approve || !s.running; });
    if (asked.can_approve) host->accept_permissions(asked.request_id, true, true, 0xFB);
    const SessionStatus v = wait_phase(*viewer, "active");
    const auto ended = std::chrono::steady_clock::now();
    const SessionStatus h = host->snapshot();
    const long long cpu = process_cpu_ms_but(kUdpFloodThreadName) - cpu_start;
    const double wall = std::chrono::duration<double>(ended - began).count();
    std::printf(
        "[ figures  ] flood as the viewer, %llu a second asked, %.0f sent: viewer %s (%s), host %s (%s) after "
        "%.0f ms; both engines' threads %.0f %% of one core; resident %zu KiB at the start, %zu KiB then; "
        "%zu descriptors open\n",
        static_cast<unsigned long long>(rate), static_cast<double>(flood_sent()) / wall, v.phase.c_str(),
        v.error.c_str(), h.phase.c_str(), h.error.c_str(), wall * 1000, wall > 0 ? cpu / wall / 10 : 0.0, start_kib,
        resident_kib(), open_descriptors());
    viewer->stop();
    host->stop();
    std::lock_guard lock(flood_mutex);
    flood.clear();
}

}  // namespace
