// test-labels: unit
// The host's wait for an answer over real loopback connections: hostile
// connections are closed and forgotten, and the first real answer for the
// session whose proof verifies is chosen, whatever came before or beside it.
#include "remote/lan/lan_candidates.hpp"

#include <arpa/inet.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace remote::lan;
using namespace std::chrono_literals;

constexpr const char* kLoopback = "127.0.0.1";
// A safety net against a hang only: steps return as soon as anything moves.
constexpr int kStepLimit = 3000;

// A clock that the test moves on by hand.
struct ManualClock {
    std::shared_ptr<std::atomic<std::int64_t>> millis = std::make_shared<std::atomic<std::int64_t>>(0);
    SignalingClock signaling() const {
        return SignalingClock{
            [m = millis] { return std::chrono::steady_clock::time_point{} + std::chrono::milliseconds(m->load()); }};
    }
    void jump(std::chrono::milliseconds by) const { millis->fetch_add(by.count()); }
};

SignalMessage message(std::uint8_t kind, std::uint8_t session, std::string sdp) {
    SignalMessage m;
    m.kind = kind;
    m.session_id.fill(session);
    m.nonce.fill(static_cast<std::uint8_t>(0x30 + kind));
    m.width = 1280;
    m.height = 720;
    m.frame_rate = 30;
    m.profile_level_id = 0x42C033;
    m.session_description = std::move(sdp);
    m.public_key.fill(static_cast<std::uint8_t>(0xA0 + kind));
    return m;
}

const SignalMessage kOffer = message(kSignalOffer, 0x11, "v=0\r\na=offer\r\n");
const SignalMessage kAnswer = message(kSignalAnswer, 0x11, "v=0\r\na=answer\r\n");

remote::identity::Signature filled(std::uint8_t value) {
    remote::identity::Signature proof{};
    proof.fill(value);
    return proof;
}
const remote::identity::Signature kHostProof = filled(0x5C);
const remote::identity::Signature kViewerProof = filled(0x6D);

// The host's check: an answer for the offer is taken on to the proofs, and
// only the viewer's proof verifies.
std::optional<LanProofExchange> for_the_offer(const SignalMessage& m) {
    if (m.kind != kSignalAnswer || m.session_id != kOffer.session_id) return std::nullopt;
    return LanProofExchange{kHostProof, [](const remote::identity::Signature& p) { return p == kViewerProof; }};
}

std::vector<std::uint8_t> answer_then_proof(const remote::identity::Signature& proof = kViewerProof,
                                            const SignalMessage& answer = kAnswer) {
    std::vector<std::uint8_t> bytes = encode_lan_description(answer);
    const auto message = encode_lan_proof(proof);
    bytes.insert(bytes.end(), message.begin(), message.end());
    return bytes;
}

void send_bytes(const SignalingSocket& socket, std::vector<std::uint8_t> bytes) {
    if (!bytes.empty()) transfer_exact(socket, bytes.data(), bytes.size(), SignalDirection::send, {});
}

// The host end went away: after the offer, the client reads an end of stream
// or a reset.
bool closed_by_host(const SignalingSocket& socket) {
    std::vector<std::uint8_t> buffer(4096);
    const auto limit = std::chrono::steady_clock::now() + 30s;  // a safety net: throws instead of hanging
    for (;;) {
        wait_socket_ready(socket, SignalDirection::receive, {}, limit);
        const ssize_t got = ::recv(socket.fd(), buffer.data(), buffer.size(), 0);
        if (got == 0) return true;
        if (got < 0 && errno != EAGAIN && errno != EINTR) return true;
    }
}

// Open, with nothing from the host yet (a connection in the listen queue).
bool still_waiting(const SignalingSocket& socket) {
    std::uint8_t byte = 0;
    return ::recv(socket.fd(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) < 0 && errno == EAGAIN;
}

// Bytes that have arrived for the client and wait to be read.
std::size_t waiting_bytes(const SignalingSocket& socket) {
    std::vector<std::uint8_t> buffer(65536);
    const ssize_t got = ::recv(socket.fd(), buffer.data(), buffer.size(), MSG_PEEK | MSG_DONTWAIT);
    return got > 0 ? static_cast<std::size_t>(got) : 0;
}

struct Pool {
    explicit Pool(std::size_t limit = kLanConnectionLimit, std::size_t large = kLanLargeDescriptions,
                  std::shared_ptr<LanRecords> records = {}) {
        SignalingSocket listener = listen_lan_signaling(kLoopback, 0);
        port = listener.local_port();
        candidates = std::make_unique<LanViewerCandidates>(std::move(listener), limit, clock.signaling(), large,
                                                           std::move(records));
    }
    SignalingSocket connect(const char* from = kLoopback) const { return connect_lan_host(from, kLoopback, port, {}); }
    // Steps (each moved on by `jump` first) until `done` holds or an answer is
    // chosen, at most `steps` times.
    std::optional<LanAnswer> step_until(const std::function<bool()>& done, std::chrono::seconds jump = 0s,
                                        int steps = kStepLimit) {
        for (int i = 0; i < steps && !done(); ++i) {
            clock.jump(jump);
            if (auto chosen = candidates->step(for_the_offer, {})) return chosen;
        }
        return std::nullopt;
    }

    ManualClock clock;
    std::uint16_t port = 0;
    std::unique_ptr<LanViewerCandidates> candidates;
};

std::vector<std::uint8_t> header_then(std::size_t extra, std::uint32_t length) {
    std::vector<std::uint8_t> bytes = encode_lan_description(kAnswer);
    bytes[89] = static_cast<std::uint8_t>(length >> 24);
    bytes[90] = static_cast<std::uint8_t>(length >> 16);
    bytes[91] = static_cast<std::uint8_t>(length >> 8);
    bytes[92] = static_cast<std::uint8_t>(length);
    bytes.resize(kLanDescriptionHeaderSize + extra);
    return bytes;
}

// Each kind of hostile first connection is refused (closed, not chosen) while
// the host keeps listening; the real viewer after it is chosen with its
// answer and proof, and gets the same offer and the host's proof.
TEST(LanViewerCandidates, AHostileFirstConnectionIsClosedAndTheViewerAfterItChosen) {
    const std::vector<std::uint8_t> offer = encode_lan_description(kOffer);
    const std::vector<std::uint8_t> kAnswerBytes = encode_lan_description(kAnswer);
    std::vector<std::uint8_t> with_nul = kAnswerBytes;
    with_nul[kLanDescriptionHeaderSize + 2] = 0;
    std::vector<std::uint8_t> bad_proof_version = answer_then_proof();
    bad_proof_version[kAnswerBytes.size()] = 'X';
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        bool close_after = false;      // the client leaves after sending
        std::chrono::seconds jump{0};  // time passing per step until the host refuses it
    } cases[] = {
        {"garbage", std::vector<std::uint8_t>(600, 0xA5)},
        {"4 GiB description", header_then(0, 0xFFFFFFFF)},
        {"length 0", header_then(0, 0)},
        {"NUL in the description", with_nul},
        {"another session's answer", encode_lan_description(message(kSignalAnswer, 0x22, "v=0\r\n"))},
        {"the offer sent back", encode_lan_description(message(kSignalOffer, 0x11, "v=0\r\n"))},
        {"an answer with a forged proof", answer_then_proof(filled(0x01))},
        {"an answer with a proof of another version", bad_proof_version},
        {"truncated, then gone", header_then(10, 100), true},
        {"an answer and its proof, then gone unread", answer_then_proof(), true},
        {"gone at once", {}, true},
        {"idle", {}, false, 7s},
        {"stalled inside the header", {kAnswerBytes.begin(), kAnswerBytes.begin() + 50}, false, 7s},
        {"stalled inside the description", header_then(10, 100), false, 7s},
        {"an answer, then no proof", kAnswerBytes, false, 7s},
    };
    // The hostile bytes go out before the host has even accepted: the host
    // sends its offer first and reads only then, whatever already arrived.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Pool pool;
        pool.candidates->set_offer(offer);
        SignalingSocket hostile = pool.connect();
        send_bytes(hostile, c.bytes);
        if (c.close_after) hostile.reset();
        EXPECT_FALSE(pool.step_until([&] { return pool.candidates->dropped() == 1; }, c.jump));
        ASSERT_EQ(pool.candidates->dropped(), 1u);
        EXPECT_EQ(pool.candidates->pending(), 0u);
        if (hostile.valid()) {
            EXPECT_EQ(read_lan_description(hostile, {}), kOffer);
            EXPECT_TRUE(closed_by_host(hostile));
        }

        SignalingSocket viewer = pool.connect();
        send_bytes(viewer, answer_then_proof());
        std::optional<LanAnswer> chosen = pool.step_until([] { return false; });
        ASSERT_TRUE(chosen);
        EXPECT_EQ(chosen->answer, kAnswer);
        EXPECT_EQ(chosen->proof, kViewerProof);
        EXPECT_EQ(read_lan_description(viewer, {}), kOffer);
        EXPECT_EQ(read_lan_proof(viewer, {}), kHostProof);
    }
}

// A client that answers for the session before the viewer and then proves
// nothing (or a forged proof, or stalls) does not hold the viewer up: the
// viewer's answer and proof are taken meanwhile and chosen, and only the
// viewer is sent the host's proof.
TEST(LanViewerCandidates, AnAnswerWithoutAValidProofDoesNotHoldUpTheViewer) {
    const std::vector<std::uint8_t> offer = encode_lan_description(kOffer);
    const struct {
        const char* name;
        std::vector<std::uint8_t> bytes;
        std::uint64_t dropped;  // the client, once its answer was read
    } cases[] = {
        {"a forged proof", answer_then_proof(filled(0x01)), 1},
        {"no proof", encode_lan_description(kAnswer), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Pool pool;
        pool.candidates->set_offer(offer);
        SignalingSocket viewer = pool.connect();
        SignalingSocket hostile = pool.connect("127.0.0.2");
        send_bytes(hostile, c.bytes);
        // The client's answer is complete first: it had the offer and was
        // read, and dropped if its proof failed.
        EXPECT_FALSE(pool.step_until(
            [&] { return waiting_bytes(hostile) == offer.size() && pool.candidates->dropped() == c.dropped; }));
        EXPECT_FALSE(pool.step_until([] { return false; }, 0s, 3));
        send_bytes(viewer, answer_then_proof());
        // (A client still on its way would keep a new key's choice open for
        // a while if the host knew a key that could prove meanwhile.)
        std::optional<LanAnswer> chosen = pool.step_until([] { return false; }, 1s);
        ASSERT_TRUE(chosen);
        EXPECT_EQ(chosen->proof, kViewerProof);
        EXPECT_EQ(read_lan_description(viewer, {}), kOffer);
        EXPECT_EQ(read_lan_proof(viewer, {}), kHostProof);
        EXPECT_EQ(waiting_bytes(hostile), offer.size());  // no proof of the host's
    }
}

// A viewer that has sent everything closes its sending end at once; what it
// sent before is still read, its proof chosen and the host's proof sent to
// it. The host sends its proof only once the viewer's has verified.
TEST(LanViewerCandidates, AViewerThatClosesAfterTheProofsIsChosen) {
    const std::vector<std::uint8_t> offer = encode_lan_description(kOffer);
    Pool pool;
    pool.candidates->set_offer(offer);
    SignalingSocket viewer = pool.connect();
    send_bytes(viewer, encode_lan_description(kAnswer));
    EXPECT_FALSE(pool.step_until([&] { return waiting_bytes(viewer) == offer.size(); }));
    EXPECT_FALSE(pool.step_until([] { return false; }, 0s, 3));
    EXPECT_EQ(waiting_bytes(viewer), offer.size());  // the answer alone earns no proof
    write_lan_proof(viewer, kViewerProof, {});
    ::shutdown(viewer.fd(), SHUT_WR);
    std::optional<LanAnswer> chosen = pool.step_until([] { return false; });
    ASSERT_TRUE(chosen);
    EXPECT_EQ(chosen->proof, kViewerProof);
    EXPECT_EQ(read_lan_description(viewer, {}), kOffer);
    EXPECT_EQ(read_lan_proof(viewer, {}), kHostProof);
}

TEST(LanViewerCandidates, ConnectionsBeforeTheOfferWaitForIt) {
    Pool pool;
    SignalingSocket early = pool.connect();
    pool.step_until([&] { return pool.candidates->pending() == 1; });
    ASSERT_EQ(pool.candidates->pending(), 1u);
    // No deadline runs before there is something to send.
    for (int i = 0; i < 3; ++i) {
        pool.clock.jump(30s);
        EXPECT_FALSE(pool.candidates->step(for_the_offer, {}));
    }
    EXPECT_EQ(pool.candidates->pending(), 1u);
    pool.candidates->set_offer(encode_lan_description(kOffer));
    send_bytes(early, answer_then_proof());
    std::optional<LanAnswer> chosen = pool.step_until([] { return false; });
    ASSERT_TRUE(chosen);
    EXPECT_EQ(read_lan_description(early, {}), kOffer);
}

// A viewer that connected first keeps its place in a full pool, whoever
// comes after it and from wherever: a newcomer from a crowded address is
// taken and that address's newest makes room; first connections of other
// addresses wait in the listen queue while every place is young.
TEST(LanViewerCandidates, AViewerThatCameFirstKeepsItsPlace) {
    constexpr std::size_t kLimit = 4;
    constexpr int kFlood = 20;
    const struct {
        const char* name;
        std::function<std::string(int)> address;  // of the i-th client after the viewer
        std::uint64_t taken;                      // of the viewer and the flood, while all are young
    } cases[] = {
        {"each from its own address", [](int i) { return "127.0.0." + std::to_string(i + 2); }, kLimit},
        {"from the viewer's address", [](int) { return std::string(kLoopback); }, kFlood + 1},
        {"from one other address", [](int) { return std::string("127.0.0.2"); }, kFlood + 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Pool pool(kLimit);
        pool.candidates->set_offer(encode_lan_description(kOffer));
        SignalingSocket viewer = pool.connect();
        pool.step_until([&] { return pool.candidates->accepted() == 1; });
        std::vector<SignalingSocket> flood;
        for (int i = 0; i < kFlood; ++i) flood.push_back(pool.connect(c.address(i).c_str()));
        pool.step_until([&] { return pool.candidates->accepted() == kFlood + 1 || pool.candidates->queueing(); });
        EXPECT_EQ(pool.candidates->accepted(), c.taken);
        EXPECT_EQ(pool.candidates->pending(), kLimit);
        for (std::size_t i = c.taken - 1; i < flood.size(); ++i) EXPECT_TRUE(still_waiting(flood[i])) << i;
        send_bytes(viewer, answer_then_proof());
        std::optional<LanAnswer> chosen = pool.step_until([] { return false; }, 1s);
        ASSERT_TRUE(chosen);
        EXPECT_EQ(chosen->answer, kAnswer);
        EXPECT_EQ(read_lan_description(viewer, {}), kOffer);
    }
}

// A viewer that connected first and is the only one of its address keeps
// its place against floods from other addresses that know the rules: one
// address keeping young connections and adding more while the viewer is
// slow to answer; fresh addresses, one connection each, while the viewer is
// between its answer and its proof; and every offered place held by an
// address of its own, each recycled, while more addresses connect and leave
// as fast as they can. The listener keeps taking connections throughout.
TEST(LanViewerCandidates, AFirstViewerKeepsItsPlaceAgainstFloodsFromOtherAddresses) {
    constexpr std::size_t kLimit = 4;
    constexpr std::size_t kWaiting = 8;
    const auto address = [](int host) { return "127.0.0." + std::to_string(host); };
    const struct Case {
        const char* name;
        bool viewer_first;  // else it comes after the holders
        bool answer_first;  // the viewer's answer before the flood, its proof after
        std::function<void(Pool&, std::vector<SignalingSocket>&)> flood;
    } cases[] = {
        {"one other address, young and growing, past the grace", true, false,
         [](Pool& pool, std::vector<SignalingSocket>& held) {
             // Past the grace and short of the viewer's deadline, it reopens
             // the connections it holds and adds one more.
             for (int round = 0; round < 6; ++round) {
                 for (auto& socket : held) socket = pool.connect("127.0.0.2");
                 held.push_back(pool.connect("127.0.0.2"));
                 const std::uint64_t seen = pool.candidates->accepted() + held.size();
                 pool.step_until([&] { return pool.candidates->accepted() >= seen; });
                 pool.clock.jump(2s);
             }
         }},
        {"fresh addresses while the viewer is proving", true, true,
         [&](Pool& pool, std::vector<SignalingSocket>& held) {
             for (int host = 2; host < 40; ++host) {
                 held.push_back(pool.connect(address(host).c_str()));
                 pool.step_until([&] {
                     return pool.candidates->accepted() == static_cast<std::uint64_t>(host) ||
                            pool.candidates->queueing();
                 });
             }
         }},
        {"a recycled place for each of four addresses, 16 more connecting and leaving", false, false,
         [&](Pool& pool, std::vector<SignalingSocket>& held) {
             for (int round = 0; round < 5; ++round) {
                 for (int host = 2; host < 6; ++host) {
                     held.at(static_cast<std::size_t>(host - 2)) = pool.connect(address(host).c_str());
                 }
                 for (int host = 6; host < 22; ++host) pool.connect(address(host).c_str());  // closed at once
                 const std::uint64_t seen = pool.candidates->accepted() + 20;
                 pool.step_until([&] { return pool.candidates->accepted() >= seen; });
             }
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Pool pool(kLimit + kWaiting);
        pool.candidates->set_offer(encode_lan_description(kOffer));
        std::vector<SignalingSocket> held;
        SignalingSocket viewer;
        if (c.viewer_first) {
            viewer = pool.connect();
            pool.step_until([&] { return pool.candidates->accepted() == 1; });
        } else {
            for (int host = 2; host < 6; ++host) held.push_back(pool.connect(address(host).c_str()));
            pool.step_until([&] { return pool.candidates->offered() == kLimit; });
        }
        if (c.answer_first) {
            send_bytes(viewer, encode_lan_description(kAnswer));
            pool.step_until([&] { return pool.candidates->answered() == 1; });
            ASSERT_EQ(pool.candidates->answered(), 1u);
        }
        c.flood(pool, held);
        const std::uint64_t before = pool.candidates->accepted();
        if (!c.viewer_first) {
            viewer = pool.connect();
            pool.step_until([&] { return pool.candidates->accepted() > before; });
        }
        const std::size_t offer_size = encode_lan_description(kOffer).size();
        pool.step_until([&] { return waiting_bytes(viewer) >= offer_size; });
        EXPECT_LE(pool.candidates->pending(), kLimit + kWaiting);
        ASSERT_GE(waiting_bytes(viewer), offer_size);  // its offer came: it kept or got its place
        EXPECT_EQ(read_lan_description(viewer, {}), kOffer);
        if (c.answer_first) {
            write_lan_proof(viewer, kViewerProof, {});
        } else {
            send_bytes(viewer, answer_then_proof());
        }
        std::optional<LanAnswer> chosen = pool.step_until([] { return false; }, 1s);
        ASSERT_TRUE(chosen);
        EXPECT_EQ(chosen->proof, kViewerProof);
        EXPECT_EQ(read_lan_proof(viewer, {}), kHostProof);
        // Those that waited in the listen queue are taken as places age.
        pool.clock.jump(kLanArrivalShield);
        pool.step_until([&] { return pool.candidates->accepted() > 20u; });
        EXPECT_GT(pool.candidates->accepted(), 20u);
    }
}

// Connections that were gone before the host took them, all in one burst
// ahead of the viewer (a loop on the viewer's own address), leave before
// anything that still waits: the viewer is not refused as the newest.
TEST(LanViewerCandidates, ConnectionsGoneBeforeTheyWereTakenDoNotCrowdOutTheViewer) {
    Pool pool(12);
    pool.candidates->set_offer(encode_lan_description(kOffer));
    for (int i = 0; i < 40; ++i) pool.connect();  // closed at once
    SignalingSocket viewer = pool.connect();
    send_bytes(viewer, answer_then_proof());
    std::optional<LanAnswer> chosen = pool.step_until([] { return false; }, 1s);
    ASSERT_TRUE(chosen);
    EXPECT_EQ(pool.candidates->accepted(), 41u);
    EXPECT_EQ(read_lan_description(viewer, {}), kOffer);
}

// A full pool of connections that had their offer and said nothing for the
// arrival grace gives way to a later viewer, the one that waited longest
// first.
TEST(LanViewerCandidates, StaleConnectionsMakeRoomForALaterViewer) {
    constexpr std::size_t kLimit = 4;
    Pool pool(kLimit);
    pool.candidates->set_offer(encode_lan_description(kOffer));
    std::vector<SignalingSocket> idle;
    for (std::size_t i = 0; i < kLimit; ++i) {
        idle.push_back(pool.connect(("127.0.0." + std::to_string(i + 2)).c_str()));
        pool.step_until([&] { return pool.candidates->accepted() == i + 1; });
    }
    SignalingSocket viewer = pool.connect();
    send_bytes(viewer, answer_then_proof());
    pool.clock.jump(kLanArrivalGrace);
    std::optional<LanAnswer> chosen = pool.step_until([] { return false; }, 1s);
    ASSERT_TRUE(chosen);
    EXPECT_EQ(chosen->proof, kViewerProof);
    EXPECT_EQ(pool.candidates->dropped(), 1u);
    EXPECT_EQ(read_lan_description(idle.front(), {}), kOffer);
    EXPECT_TRUE(closed_by_host(idle.front()));
}

// Five hundred connections at once from another device, then the viewer:
// the pool never holds more than its limit and the viewer is chosen.
TEST(LanViewerCandidates, AFloodOfConnectionsLeavesRoomForTheViewer) {
    Pool pool;
    pool.candidates->set_offer(encode_lan_description(kOffer));
    std::atomic<bool> viewer_sent{false};
    std::size_t most = 0;
    std::jthread clients([&] {
        std::vector<SignalingSocket> flood;
        for (int i = 0; i < 500; ++i) flood.push_back(pool.connect("127.0.0.2"));
        SignalingSocket viewer = pool.connect();
        // Set before the send: the pool may choose the answer before this
        // thread runs again.
        viewer_sent = true;
        send_bytes(viewer, answer_then_proof());
        EXPECT_EQ(read_lan_description(viewer, {}), kOffer);
    });
    std::optional<LanAnswer> chosen;
    for (int i = 0; i < kStepLimit && !chosen; ++i) {
        pool.clock.jump(1s);  // the flood's connections keep the choice open for its window
        chosen = pool.candidates->step(for_the_offer, {});
        most = std::max(most, pool.candidates->pending());
    }
    ASSERT_TRUE(chosen);
    EXPECT_TRUE(viewer_sent);
    EXPECT_EQ(chosen->answer, kAnswer);
    EXPECT_LE(most, kLanConnectionLimit);
    EXPECT_GE(pool.candidates->accepted(), 501u);
}

// However many other addresses hold connections, and whatever they do with
// them, the viewer's connection, the first of its address, is taken and
// sent the offer at once and chosen: every other address of the subnet
// holding an idle connection; 64 addresses each holding four; 32 answers
// for the session that hold their proof back; long descriptions stalled
// halfway in every place for them. The pool stays within its bounds.
TEST(LanViewerCandidates, TheViewerIsOfferedAtOnceWhateverOtherAddressesHold) {
    const auto address = [](int host) { return "127.0.0." + std::to_string(host); };
    const std::vector<std::uint8_t> offer = encode_lan_description(kOffer);
    const struct Case {
        const char* name;
        int addresses;                    // from 127.0.0.2 on
        int each;                         // connections per address
        std::vector<std::uint8_t> bytes;  // what each sends
        // Whatever the others could make the pool do has happened.
        std::function<bool(Pool&, std::vector<SignalingSocket>&)> settled;
    } cases[] = {
        {"253 addresses, one idle connection each",
         253,
         1,
         {},
         [&](Pool&, std::vector<SignalingSocket>& held) { return waiting_bytes(held.back()) == offer.size(); }},
        {"64 addresses, four idle connections each",
         64,
         4,
         {},
         [&](Pool&, std::vector<SignalingSocket>& held) { return waiting_bytes(held.back()) == offer.size(); }},
        {"32 answers holding their proof back", 32, 1, encode_lan_description(kAnswer),
         [&](Pool& pool, std::vector<SignalingSocket>&) { return pool.candidates->answered() == 32; }},
        {"long descriptions stalled in every place", 24, 1, header_then(100, 100000),
         [](Pool& pool, std::vector<SignalingSocket>&) { return pool.candidates->large() == kLanLargeDescriptions; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Pool pool(kLanConnectionLimit);
        pool.candidates->set_offer(offer);
        std::vector<SignalingSocket> held;
        // Taken as they come, so the kernel's queue never fills.
        for (int host = 2; host < 2 + c.addresses; ++host) {
            for (int i = 0; i < c.each; ++i) {
                held.push_back(pool.connect(address(host).c_str()));
                send_bytes(held.back(), c.bytes);
                pool.step_until([&] { return pool.candidates->accepted() == held.size(); });
            }
        }
        const std::uint64_t others = static_cast<std::uint64_t>(c.addresses * c.each);
        ASSERT_EQ(pool.candidates->accepted(), others);
        // Whatever the others could make the pool do has happened: answers
        // were read, long descriptions took every place for them.
        pool.step_until([&] { return c.settled(pool, held); });
        ASSERT_TRUE(c.settled(pool, held));
        EXPECT_LE(pool.candidates->pending(), kLanConnectionLimit);
        EXPECT_LE(pool.candidates->large(), kLanLargeDescriptions);
        SignalingSocket viewer = pool.connect();
        send_bytes(viewer, answer_then_proof());
        std::optional<LanAnswer> chosen = pool.step_until([] { return false; }, 1s);
        ASSERT_TRUE(chosen);
        EXPECT_EQ(chosen->proof, kViewerProof);
        EXPECT_EQ(read_lan_description(viewer, {}), kOffer);
        EXPECT_EQ(pool.candidates->pending(), std::min<std::size_t>(others, kLanConnectionLimit));
    }
}

// Whatever earlier connections from the viewer's address did in an earlier
// pool (which shares its records with this one), the viewer keeps its place
// in a full pool like any other arrival: the oldest connection past its
// grace goes. Neither what an
// honest viewer may do (a cancel, another program on its machine reading
// the offer) nor what no viewer sends (a malformed message, an answer the
// host refuses, a proof that does not decode or verify), which only closes
// its own connection, ranks the address afterwards.
TEST(LanViewerCandidates, NothingAnEarlierConnectionDidRanksItsAddress) {
    std::vector<std::uint8_t> bad_proof_version = answer_then_proof();
    bad_proof_version[encode_lan_description(kAnswer).size()] = 'X';
    const struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;  // what three earlier connections from the viewer's address sent
        bool read_offer;                  // they read the offer before they left
    } cases[] = {
        {"closed at once", {}, false},
        {"read the offer and closed", {}, true},
        {"an answer without its proof, then closed", encode_lan_description(kAnswer), true},
        {"garbage", std::vector<std::uint8_t>(600, 0xA5), false},
        {"another session's answer", encode_lan_description(message(kSignalAnswer, 0x22, "v=0\r\n")), false},
        {"a proof that does not decode", bad_proof_version, false},
        {"a proof that does not verify", answer_then_proof(filled(0x01)), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto records = std::make_shared<LanRecords>();
        {
            Pool first(kLanConnectionLimit, kLanLargeDescriptions, records);
            first.candidates->set_offer(encode_lan_description(kOffer));
            for (int i = 0; i < 3; ++i) {
                SignalingSocket earlier = first.connect();
                send_bytes(earlier, c.bytes);
                if (c.read_offer) {
                    first.step_until([&] { return waiting_bytes(earlier) > 0; });
                    read_lan_description(earlier, {});
                }
                if (c.bytes.empty() || c.read_offer) earlier.reset();
                first.step_until([&] { return first.candidates->dropped() == static_cast<std::uint64_t>(i + 1); });
            }
            ASSERT_EQ(first.candidates->dropped(), 3u);
        }
        Pool pool(2, kLanLargeDescriptions, records);
        pool.candidates->set_offer(encode_lan_description(kOffer));
        SignalingSocket other = pool.connect("127.0.0.2");
        pool.step_until([&] { return pool.candidates->accepted() == 1; });
        SignalingSocket third = pool.connect("127.0.0.3");
        pool.step_until([&] { return pool.candidates->accepted() == 2; });
        pool.clock.jump(kLanArrivalGrace);
        SignalingSocket viewer = pool.connect();
        pool.step_until([&] { return pool.candidates->dropped() == 1; });
        ASSERT_EQ(pool.candidates->dropped(), 1u);
        EXPECT_TRUE(closed_by_host(other));  // the oldest past its grace
        send_bytes(viewer, answer_then_proof());
        std::optional<LanAnswer> chosen = pool.step_until([] { return false; }, 1s);
        ASSERT_TRUE(chosen);
        EXPECT_EQ(chosen->address, ntohl(inet_addr(kLoopback)));
    }
}

// A record (a chosen connection whose session then failed before its
// transport was verified) only makes its address or key yield: alone, such
// a candidate is chosen after `kLanRecordedWait`; a candidate without a
// record that proves within that wait is chosen instead; a key the host has
// verified before is chosen at once, record or not, and ahead of a new key
// that proved first; a record runs out, and a verified transport clears it.
// While a known key that took the host comes back, a new key waits
// `kLanReturnWait` for it, however alone.
TEST(LanViewerCandidates, ARecordDelaysAChoiceAndAKnownKeyGoesFirst) {
    SignalMessage other_key = kAnswer;
    other_key.public_key.fill(0xB7);
    const std::uint32_t recorded_address = ntohl(inet_addr("127.0.0.2"));
    enum class Then { none, expire, verified, forgotten, returning };
    struct Client {
        const char* from;
        const SignalMessage* answer;
    };
    const struct Case {
        const char* name;
        Client first;                  // proves first
        std::optional<Client> second;  // proves once the first is held
        bool known;                    // kAnswer's key is one the host knows
        Then then;                     // what happens to the record before
        std::size_t waits;             // 0: chosen at once; else the chosen one waits
        int chosen;                    // 0 the first, 1 the second
    } cases[] = {
        {"the recorded address alone", {"127.0.0.2", &other_key}, {}, false, Then::none, 1, 0},
        {"the recorded key alone", {"127.0.0.3", &kAnswer}, {}, false, Then::none, 1, 0},
        {"a recorded client, then a viewer without a record",
         {"127.0.0.2", &kAnswer},
         Client{"127.0.0.3", &other_key},
         false,
         Then::none,
         0,
         1},
        {"a record that ran out", {"127.0.0.2", &kAnswer}, {}, false, Then::expire, 0, 0},
        {"a record cleared by a verified transport", {"127.0.0.2", &kAnswer}, {}, false, Then::verified, 0, 0},
        {"a known key with a record", {"127.0.0.2", &kAnswer}, {}, true, Then::none, 0, 0},
        {"a key removed from the known ones, with a record", {"127.0.0.2", &kAnswer}, {}, true, Then::forgotten, 1, 0},
        {"a new key alone while a known key comes back", {"127.0.0.3", &other_key}, {}, true, Then::returning, 1, 0},
        {"a new key, then the known key that comes back",
         {"127.0.0.3", &other_key},
         Client{"127.0.0.4", &kAnswer},
         true,
         Then::returning,
         0,
         1},
        {"a new key, then a known key",
         {"127.0.0.3", &other_key},
         Client{"127.0.0.4", &kAnswer},
         true,
         Then::none,
         0,
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto records = std::make_shared<LanRecords>();
        Pool pool(kLanConnectionLimit, kLanLargeDescriptions, records);
        records->chosen_failed(recorded_address, kAnswer.public_key, pool.clock.signaling().now());
        if (c.known) records->set_known({kAnswer.public_key});
        if (c.then == Then::expire) pool.clock.jump(kLanRecordLife);
        if (c.then == Then::verified) records->transport_verified(recorded_address, kAnswer.public_key);
        if (c.then == Then::forgotten) records->set_known({other_key.public_key});
        if (c.then == Then::returning) records->known_returns(pool.clock.signaling().now());
        pool.candidates->set_offer(encode_lan_description(kOffer));
        SignalingSocket first = pool.connect(c.first.from);
        SignalingSocket second;
        // The second is on its way while the first proves, so a new key
        // waits for it.
        if (c.second) second = pool.connect(c.second->from);
        send_bytes(first, answer_then_proof(kViewerProof, *c.first.answer));
        std::optional<LanAnswer> chosen = pool.step_until([&] { return pool.candidates->verified() == 1; });
        if (c.second) {
            ASSERT_FALSE(chosen);
            send_bytes(second, answer_then_proof(kViewerProof, *c.second->answer));
            chosen = pool.step_until([&] { return pool.candidates->verified() == 2; });
        }
        if (c.waits > 0) {
            EXPECT_FALSE(chosen);
            EXPECT_FALSE(pool.step_until([] { return false; }, 0s, 3));
            pool.clock.jump(std::max(kLanRecordedWait, kLanReturnWait));
            chosen = pool.step_until([] { return false; });
        } else if (!chosen) {
            chosen = pool.step_until([] { return false; }, 0s, 3);
        }
        ASSERT_TRUE(chosen);
        const Client& winner = c.chosen == 0 ? c.first : *c.second;
        const SignalingSocket& won = c.chosen == 0 ? first : second;
        EXPECT_EQ(chosen->address, ntohl(inet_addr(winner.from)));
        EXPECT_EQ(chosen->answer.public_key, winner.answer->public_key);
        EXPECT_EQ(read_lan_description(won, {}), kOffer);
        EXPECT_EQ(read_lan_proof(won, {}), kHostProof);
        if (c.second) {
            const SignalingSocket& lost = c.chosen == 0 ? second : first;
            EXPECT_EQ(waiting_bytes(lost), encode_lan_description(kOffer).size());  // no proof of the host's
        }
    }
}

// Fresh keys that fill every place and all prove while the host awaits a
// known key back (each then held for it) leave the known viewer that comes
// next in the listen queue, not taken and closed at once with its try; once
// one of them is chosen and the others are parked, the viewer is taken,
// sent the offer, and proves as the key the host knows.
TEST(LanViewerCandidates, AFullPoolOfVerifiedNewKeysLeavesTheViewerQueued) {
    constexpr std::size_t kLimit = 4;
    auto records = std::make_shared<LanRecords>();
    Pool pool(kLimit, kLanLargeDescriptions, records);
    records->set_known({kAnswer.public_key});
    records->known_returns(pool.clock.signaling().now());
    pool.candidates->set_offer(encode_lan_description(kOffer));
    std::vector<SignalingSocket> fresh;
    for (std::size_t i = 0; i < kLimit; ++i) {
        SignalMessage answer = kAnswer;
        answer.public_key.fill(static_cast<std::uint8_t>(0xC0 + i));
        fresh.push_back(pool.connect(("127.0.0." + std::to_string(i + 2)).c_str()));
        send_bytes(fresh.back(), answer_then_proof(kViewerProof, answer));
    }
    ASSERT_FALSE(pool.step_until([&] { return pool.candidates->verified() == kLimit; }));
    ASSERT_EQ(pool.candidates->verified(), kLimit);

    SignalingSocket viewer = pool.connect();
    EXPECT_FALSE(pool.step_until([&] { return pool.candidates->queueing() || pool.candidates->dropped() > 0; }));
    EXPECT_TRUE(pool.candidates->queueing());
    EXPECT_EQ(pool.candidates->dropped(), 0u);
    EXPECT_FALSE(pool.step_until([] { return false; }, 0s, 3));
    EXPECT_EQ(pool.candidates->accepted(), kLimit);
    EXPECT_TRUE(still_waiting(viewer));

    // One new key is chosen once the wait for the known key is over.
    pool.clock.jump(kLanReturnWait);
    std::optional<LanAnswer> chosen = pool.step_until([] { return false; });
    ASSERT_TRUE(chosen);
    EXPECT_NE(chosen->answer.public_key, kAnswer.public_key);
    pool.candidates->hold_choices();
    EXPECT_EQ(pool.candidates->parked(), kLimit - 1);
    const std::size_t offer = encode_lan_description(kOffer).size();
    EXPECT_FALSE(pool.step_until([&] { return waiting_bytes(viewer) == offer; }));
    EXPECT_EQ(read_lan_description(viewer, {}), kOffer);
    send_bytes(viewer, answer_then_proof());
    EXPECT_FALSE(pool.step_until([&] { return pool.candidates->known_proved(); }));
    EXPECT_TRUE(pool.candidates->known_proved());
}

// A full pool never pushes out the first connection of an address that
// arrives: the first connections that have waited past the arrival grace go
// before it, whatever they did (idle, an answer holding its proof back, a
// long description stalled), and so do those past the shield while none has
// had its grace, or a client's on its own address that came before it;
// connections that arrive after it within its shield go before it. A pool
// full of first connections all newer than the shield takes no arrival:
// the arrivals wait in the listen queue, in their order, and are taken as
// the places have their shield. (Before, such a pool turned the newest
// arrival away, so bursts timed every shield and a little kept every try
// out; before the shield, a pool full of first connections within their
// grace did: a flood of `limit` / 3 s.)
TEST(LanViewerCandidates, AFirstConnectionIsNotPushedOutOnItsArrival) {
    constexpr std::size_t kLimit = 16;
    const auto loopback = [](int host) {
        return "127.0." + std::to_string(host / 250) + "." + std::to_string(host % 250 + 2);
    };
    const struct Case {
        const char* name;
        int before;                       // addresses connected before the viewer
        std::vector<std::uint8_t> bytes;  // what each sends
        std::chrono::milliseconds aged;   // how long they have waited when the viewer comes
        int after;                        // addresses connecting after it, within its shield
        bool own_before = false;          // a client on the viewer's own address came first and holds on
    } cases[] = {
        {"more idle addresses than the pool holds", 40, {}, kLanArrivalGrace, 0},
        {"answers holding their proof back", 40, encode_lan_description(kAnswer), kLanArrivalGrace, 0},
        {"long descriptions stalled", 40, header_then(100, 100000), kLanArrivalGrace, 0},
        {"fresh addresses after it", 0, {}, 0ms, 40},
        {"older addresses, then fresh ones after it", 40, {}, kLanArrivalGrace, 40},
        {"older addresses within their grace, then fresh ones after it", 40, {}, kLanArrivalShield, 40},
        {"a pool full of arrivals past the shield, within the grace", 40, {}, kLanArrivalShield, 0},
        {"a pool full of arrivals within the shield: it waits its turn", 40, {}, 0ms, 0},
        {"a client on its own address before the others, all aged", 40, {}, kLanArrivalGrace, 0, true},
        {"a client on its own address before the others, all within their grace", 40, {}, kLanArrivalShield, 0, true},
        {"a client on its own address before the others, fresh ones after it", 40, {}, kLanArrivalShield, 40, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Pool pool(kLimit);
        pool.candidates->set_offer(encode_lan_description(kOffer));
        std::vector<SignalingSocket> held;
        // Each is taken, or waits in the listen queue behind those before it.
        const auto bring = [&](int from, int count) {
            for (int i = from; i < from + count; ++i) {
                const std::uint64_t taken = pool.candidates->accepted() + 1;
                held.push_back(pool.connect(loopback(i).c_str()));
                send_bytes(held.back(), c.bytes);
                pool.step_until([&] { return pool.candidates->accepted() == taken || pool.candidates->queueing(); });
            }
        };
        if (c.own_before) {
            held.push_back(pool.connect());
            pool.step_until([&] { return pool.candidates->accepted() == 1; });
        }
        bring(0, c.before);
        EXPECT_EQ(pool.candidates->pending(), std::min<std::size_t>(held.size(), kLimit));
        EXPECT_EQ(pool.candidates->queueing(), held.size() > kLimit);
        pool.clock.jump(c.aged);
        SignalingSocket viewer = pool.connect();
        // Those that waited before it are taken first, a pool's places a
        // shield; then it is.
        for (int i = 0; i < kStepLimit && pool.candidates->accepted() < held.size() + 1; ++i) {
            pool.candidates->step(for_the_offer, {}, 0ms);
            if (pool.candidates->accepted() < held.size() + 1 && pool.candidates->queueing()) {
                EXPECT_TRUE(still_waiting(viewer));
                pool.clock.jump(kLanArrivalShield);
            }
        }
        ASSERT_EQ(pool.candidates->accepted(), held.size() + 1);
        bring(1000, c.after);
        EXPECT_LE(pool.candidates->pending(), kLimit);
        send_bytes(viewer, answer_then_proof());
        std::optional<LanAnswer> chosen = pool.step_until([] { return false; }, 1s);
        ASSERT_TRUE(chosen);
        EXPECT_EQ(chosen->address, ntohl(inet_addr(kLoopback)));
        EXPECT_EQ(read_lan_description(viewer, {}), kOffer);
        EXPECT_EQ(read_lan_proof(viewer, {}), kHostProof);
    }
}

// After the choice the pool goes on through the chosen session's set-up:
// connections are taken, sent the offer and read, and none is chosen; a key
// the host knows that proves is reported. Once the session is over, those
// that had its offer close, and those that come since wait, with no
// deadline, for the next offer, which they are sent at once.
TEST(LanViewerCandidates, AfterTheChoiceThePoolReadsOnAndChoosesNone) {
    SignalMessage known_answer = kAnswer;
    known_answer.public_key.fill(0xB7);
    auto records = std::make_shared<LanRecords>();
    records->set_known({known_answer.public_key});
    Pool pool(kLanConnectionLimit, kLanLargeDescriptions, records);
    pool.candidates->set_offer(encode_lan_description(kOffer));
    SignalingSocket first_time = pool.connect("127.0.0.2");
    send_bytes(first_time, answer_then_proof(kViewerProof, kAnswer));
    std::optional<LanAnswer> chosen = pool.step_until([] { return false; });
    ASSERT_TRUE(chosen);  // alone: at once
    pool.candidates->hold_choices();

    SignalingSocket another = pool.connect("127.0.0.3");
    send_bytes(another, answer_then_proof(kViewerProof, kAnswer));
    EXPECT_FALSE(pool.step_until([&] { return pool.candidates->parked() == 1; }));
    EXPECT_EQ(pool.candidates->verified(), 0u);
    EXPECT_FALSE(pool.step_until([] { return false; }, 1s, 5));
    EXPECT_FALSE(pool.candidates->known_proved());
    SignalingSocket known = pool.connect("127.0.0.4");
    send_bytes(known, answer_then_proof(kViewerProof, known_answer));
    EXPECT_FALSE(pool.step_until([&] { return pool.candidates->known_proved(); }));
    EXPECT_TRUE(pool.candidates->known_proved());
    EXPECT_EQ(waiting_bytes(known), encode_lan_description(kOffer).size());  // no proof of the host's

    pool.candidates->withdraw_offer();
    EXPECT_EQ(pool.candidates->pending(), 0u);
    for (const SignalingSocket* had_offer : {&another, &known}) {
        EXPECT_EQ(read_lan_description(*had_offer, {}), kOffer);
        EXPECT_TRUE(closed_by_host(*had_offer));
    }
    SignalingSocket next = pool.connect("127.0.0.5");
    pool.step_until([&] { return pool.candidates->pending() == 1; });
    pool.clock.jump(kLanTransferLimit * 3);
    EXPECT_FALSE(pool.step_until([] { return false; }, 0s, 3));
    EXPECT_EQ(pool.candidates->pending(), 1u);
    EXPECT_EQ(pool.candidates->offered(), 0u);
    EXPECT_EQ(waiting_bytes(next), 0u);

    SignalMessage next_offer = kOffer;
    next_offer.session_id.fill(0x33);
    pool.candidates->set_offer(encode_lan_description(next_offer));
    pool.step_until([&] { return waiting_bytes(next) > 0; });
    EXPECT_EQ(read_lan_description(next, {}), next_offer);
}

// A connection that proves with a key the host does not know while a chosen
// session sets up can never be chosen in that listen: it keeps the place and
// rank it had before it proved, so a full pool of them drops the oldest or
// the crowded address's newest, never the viewer that arrives; the viewer
// whose key the host knows proves and takes over. (A held proof once kept
// its place for the whole set-up, and the arrival was the one dropped.)
TEST(LanViewerCandidates, ProofsDuringASetUpDoNotCrowdOutAnArrival) {
    constexpr std::size_t kLimit = 8;
    SignalMessage known_answer = kAnswer;
    known_answer.public_key.fill(0xB7);
    const struct {
        const char* name;
        int addresses;                   // the fill's, each of 127.0.1.<n>
        std::chrono::milliseconds aged;  // how long the fill waited when the viewer comes
    } cases[] = {
        {"new addresses, older than the grace", kLimit, kLanArrivalGrace},
        {"two addresses, young", 2, 0ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto records = std::make_shared<LanRecords>();
        records->set_known({known_answer.public_key});
        Pool pool(kLimit, kLanLargeDescriptions, records);
        pool.candidates->set_offer(encode_lan_description(kOffer));
        SignalingSocket lead = pool.connect("127.0.0.2");
        send_bytes(lead, answer_then_proof(kViewerProof, kAnswer));
        ASSERT_TRUE(pool.step_until([] { return false; }));
        pool.candidates->hold_choices();

        std::vector<SignalingSocket> fill;
        for (std::size_t i = 0; i < kLimit; ++i) {
            const std::string from = "127.0.1." + std::to_string(1 + i % static_cast<std::size_t>(c.addresses));
            fill.push_back(pool.connect(from.c_str()));
            send_bytes(fill.back(), answer_then_proof(kViewerProof, kAnswer));
            pool.step_until([&] { return pool.candidates->parked() == i + 1; });
        }
        ASSERT_EQ(pool.candidates->parked(), kLimit);
        EXPECT_EQ(pool.candidates->verified(), 0u);
        pool.clock.jump(c.aged);

        SignalingSocket viewer = pool.connect();
        // The host sent it something, or closed it.
        const auto heard = [&] {
            char byte = 0;
            const ssize_t got = ::recv(viewer.fd(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
            return got >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
        };
        pool.step_until([&] { return pool.candidates->accepted() == kLimit + 2 && heard(); });
        EXPECT_EQ(pool.candidates->pending(), kLimit);
        ASSERT_GT(waiting_bytes(viewer), 0u) << "the arrival was closed";
        EXPECT_EQ(read_lan_description(viewer, {}), kOffer);
        send_bytes(viewer, answer_then_proof(kViewerProof, known_answer));
        EXPECT_FALSE(pool.step_until([&] { return pool.candidates->known_proved(); }));
        EXPECT_TRUE(pool.candidates->known_proved());
    }
}

// Once the chosen device waits for the host's user, which may take long, a
// connection that proves with a key the host does not know is closed at
// once (its viewer tries again a few times and gives up soon), as are those
// parked before; a key the host knows still proves and is reported.
TEST(LanViewerCandidates, WhileTheChosenDeviceWaitsForTheUserUnknownProofsClose) {
    SignalMessage known_answer = kAnswer;
    known_answer.public_key.fill(0xB7);
    auto records = std::make_shared<LanRecords>();
    records->set_known({known_answer.public_key});
    Pool pool(kLanConnectionLimit, kLanLargeDescriptions, records);
    pool.candidates->set_offer(encode_lan_description(kOffer));
    SignalingSocket lead = pool.connect("127.0.0.2");
    send_bytes(lead, answer_then_proof());
    ASSERT_TRUE(pool.step_until([] { return false; }));
    pool.candidates->hold_choices();
    SignalingSocket before = pool.connect("127.0.0.3");
    send_bytes(before, answer_then_proof());
    pool.step_until([&] { return pool.candidates->parked() == 1; });

    const std::uint64_t dropped = pool.candidates->dropped();
    pool.candidates->refuse_unknown_proofs();
    EXPECT_EQ(pool.candidates->parked(), 0u);
    EXPECT_EQ(pool.candidates->dropped(), dropped + 1);
    SignalingSocket after = pool.connect("127.0.0.4");
    send_bytes(after, answer_then_proof());
    SignalingSocket known = pool.connect("127.0.0.5");
    send_bytes(known, answer_then_proof(kViewerProof, known_answer));
    EXPECT_FALSE(
        pool.step_until([&] { return pool.candidates->known_proved() && pool.candidates->dropped() == dropped + 2; }));
    ASSERT_TRUE(pool.candidates->known_proved());
    ASSERT_EQ(pool.candidates->dropped(), dropped + 2);
    for (const SignalingSocket* unknown : {&before, &after}) {
        EXPECT_EQ(read_lan_description(*unknown, {}), kOffer);
        EXPECT_TRUE(closed_by_host(*unknown));
    }
    EXPECT_EQ(waiting_bytes(known), encode_lan_description(kOffer).size());  // open, no proof of the host's
}

// The line the host writes at start: the pool's places, the flood a viewer
// that proves within the shield holds against, and under a limit too low
// for the promised flood, what to raise.
TEST(LanConnectionRoom, TheStartLineSaysTheFloodThePoolHoldsAgainst) {
    const struct {
        std::size_t places;
        unsigned long limit;
        std::size_t bound;
        bool warns;
    } cases[] = {{448, 1024, 806, false}, {960, 2048, 1728, false}, {2048, 8192, 3686, false},
                 {192, 512, 345, true},   {278, 684, 500, false},   {277, 682, 498, true},
                 {16, 160, 28, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.limit);
        EXPECT_EQ(lan_flood_bound(c.places), c.bound);
        const std::string line = lan_pool_notice(c.places, c.limit);
        EXPECT_NE(
            line.find(std::to_string(c.places) + " connections under an open-file limit of " + std::to_string(c.limit)),
            std::string::npos)
            << line;
        EXPECT_NE(line.find("up to " + std::to_string(c.bound) +
                            " new connections a second from other addresses, "
                            "steady, in bursts or timed"),
                  std::string::npos)
            << line;
        EXPECT_EQ(line.find("raise the hard open-file limit to at least 684") != std::string::npos, c.warns) << line;
    }
}

// What the host remembers between listens is bounded and holds a /16 by
// whole addresses: every address of one keeps its record, and one of
// another /16 with the same low bits is another address; past the bound the
// address met longest ago goes. A record runs out after `kLanRecordLife`,
// and a verified transport clears the address's and the key's. A recorded
// key is kept until `kLanRecordedKeys` newer failures; the known keys are
// those given last.
TEST(LanRecords, RemembersASlashSixteenAndForgets) {
    LanRecords records;
    const auto now = std::chrono::steady_clock::time_point{} + 1h;
    const auto key = [](std::uint32_t n) {
        remote::identity::PublicKey k{};
        for (std::size_t i = 0; i < 4; ++i) k[i] = static_cast<std::uint8_t>(n >> (8 * i));
        k[63] = 0x5A;
        return k;
    };
    const auto unrecorded = key(99999);  // only addresses' records count below
    const std::uint32_t base = ntohl(inet_addr("10.7.0.0"));
    for (std::uint32_t host = 0; host < 65536; ++host) records.chosen_failed(base + host, key(0), now);
    records.chosen_failed(base + 17, key(0), now);  // met again
    std::size_t recorded = 0;
    for (std::uint32_t host = 0; host < 65536; ++host)
        recorded += records.recorded(base + host, unrecorded, now) ? 1 : 0;
    EXPECT_EQ(recorded, 65536u);
    EXPECT_FALSE(records.recorded(base + 17, unrecorded, now + kLanRecordLife));
    EXPECT_FALSE(records.recorded(base + 65536 + 5, unrecorded, now));  // the same low bits, another address

    // Another /16 beside it: its addresses take the places met longest ago,
    // and leave the first one's records as they were.
    const std::uint32_t beside = ntohl(inet_addr("10.8.0.0"));
    for (std::uint32_t host = 0; host < 100; ++host) records.chosen_failed(beside + host, key(0), now);
    EXPECT_EQ(records.addresses(), kLanAddressMemory);
    EXPECT_FALSE(records.recorded(base + 0, unrecorded, now));
    EXPECT_FALSE(records.recorded(base + 100, unrecorded, now));  // 17 was met again since
    EXPECT_TRUE(records.recorded(base + 101, unrecorded, now));
    EXPECT_TRUE(records.recorded(beside + 99, unrecorded, now));

    EXPECT_TRUE(records.recorded(base + 17, key(0), now));
    records.transport_verified(base + 17, key(0));
    EXPECT_FALSE(records.recorded(base + 17, key(0), now));
    EXPECT_TRUE(records.recorded(base + 102, unrecorded, now));  // only its own address

    for (std::uint32_t n = 1; n <= kLanRecordedKeys + 1; ++n)
        records.chosen_failed(base, key(n), now + std::chrono::seconds(n));
    EXPECT_FALSE(records.recorded(base + 1, key(1), now + 1h));
    EXPECT_TRUE(records.recorded(base + 1, key(2), now + 1h));

    EXPECT_FALSE(records.knows_any());
    records.set_known({key(1), key(2)});
    EXPECT_TRUE(records.known(key(1)) && records.known(key(2)));
    records.set_known({key(2)});
    EXPECT_FALSE(records.known(key(1)));
    EXPECT_TRUE(records.known(key(2)));
    records.set_known({});
    EXPECT_FALSE(records.knows_any());
}

// A process out of descriptors cannot take the next connection: the pool
// rests and takes it later instead of ending the wait, and the viewer
// waiting in the kernel's queue meanwhile is chosen.
TEST(LanViewerCandidates, RunningOutOfDescriptorsDoesNotEndTheWait) {
    Pool pool;
    pool.candidates->set_offer(encode_lan_description(kOffer));
    SignalingSocket first = pool.connect("127.0.0.2");
    SignalingSocket viewer = pool.connect();
    send_bytes(viewer, answer_then_proof());
    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
    // Every descriptor below the limit in use: the holes below the highest
    // one filled, the limit at the next.
    int highest = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        highest = std::max(highest, std::stoi(entry.path().filename().string()));
    }
    std::vector<int> fillers;
    int lowest = ::dup(0);
    for (; lowest >= 0 && lowest <= highest; lowest = ::dup(0)) fillers.push_back(lowest);
    ASSERT_GT(lowest, highest);
    ::close(lowest);
    rlimit tight = before;
    tight.rlim_cur = static_cast<rlim_t>(lowest);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    const int spare = ::dup(0);
    const int err = errno;
    bool threw = false;
    for (int i = 0; i < 3; ++i) {
        try {
            pool.candidates->step(for_the_offer, {});
        } catch (const std::exception&) {
            threw = true;
        }
    }
    const std::uint64_t taken = pool.candidates->accepted();
    if (spare >= 0) ::close(spare);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
    for (int fd : fillers) ::close(fd);
    EXPECT_LT(spare, 0);
    EXPECT_EQ(err, EMFILE);
    EXPECT_FALSE(threw);
    EXPECT_EQ(taken, 0u);
    std::optional<LanAnswer> chosen = pool.step_until([] { return false; }, 1s);
    ASSERT_TRUE(chosen);
    EXPECT_EQ(chosen->proof, kViewerProof);
    EXPECT_EQ(pool.candidates->accepted(), 2u);
}

TEST(LanViewerCandidates, StopEndsTheWait) {
    Pool pool;
    std::stop_source stop;
    stop.request_stop();
    try {
        pool.candidates->step(for_the_offer, stop.get_token());
        ADD_FAILURE() << "the step went on after a stop";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), kCancelledText);
    }
}

}  // namespace
