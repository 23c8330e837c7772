#pragma once
// The viewer's queue of accepted sound packets. It bounds latency: a fourth
// packet arriving while three wait replaces them all, and packets that waited
// more than 100 ms are dropped before playing.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

namespace remote::audio {

struct ReceivedPacket {
    std::vector<std::uint8_t> bytes;
    std::int64_t arrival_ns = 0;  // steady clock
};

class ReceivedQueue {
public:
    static constexpr std::size_t kMaxWaiting = 2;  // more than this many waiting: flush
    static constexpr std::int64_t kMaxAgeNs = 100'000'000;

    // Appends the packet; when more than two already wait, they are dropped
    // first. Returns the number dropped.
    std::size_t push(std::vector<std::uint8_t> packet, std::int64_t arrival_ns);

    // Drops packets from the front that arrived more than 100 ms before
    // `now_ns`. Returns the number dropped.
    std::size_t drop_stale(std::int64_t now_ns);

    bool empty() const noexcept { return packets_.empty(); }
    std::size_t size() const noexcept { return packets_.size(); }
    const ReceivedPacket& front() const { return packets_.front(); }
    void pop_front() { packets_.pop_front(); }
    void clear() noexcept { packets_.clear(); }

private:
    std::deque<ReceivedPacket> packets_;
};

}  // namespace remote::audio
