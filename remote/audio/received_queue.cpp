#include "remote/audio/received_queue.hpp"

#include <utility>

namespace remote::audio {

std::size_t ReceivedQueue::push(std::vector<std::uint8_t> packet, std::int64_t arrival_ns) {
    std::size_t dropped = 0;
    if (packets_.size() > kMaxWaiting) {
        dropped = packets_.size();
        packets_.clear();
    }
    packets_.push_back(ReceivedPacket{std::move(packet), arrival_ns});
    return dropped;
}

std::size_t ReceivedQueue::drop_stale(std::int64_t now_ns) {
    std::size_t dropped = 0;
    while (!packets_.empty() && now_ns - packets_.front().arrival_ns > kMaxAgeNs) {
        packets_.pop_front();
        ++dropped;
    }
    return dropped;
}

}  // namespace remote::audio
