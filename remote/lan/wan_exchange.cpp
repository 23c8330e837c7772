#include "remote/lan/wan_exchange.hpp"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "remote/common/text.hpp"

namespace remote::lan {

namespace {

bool known_incoming_type(std::string_view type) noexcept {
    return type == "offer" || type == "answer" || type == "proof";
}

}  // namespace

std::string wan_description_metadata(const SignalMessage& message) {
    std::vector<std::uint8_t> header;
    header.reserve(kWanHeaderSize);
    ByteWriter writer(header);
    write_signal_fields(writer, message);
    writer.bytes(message.public_key);
    return hex_lower(header);
}

SignalMessage parse_wan_description(const WanMessage& message) {
    const std::vector<std::uint8_t> header = parse_hex_exact(message.metadata, kWanHeaderSize);
    // parse_hex_exact gave exactly the fields' size, so no read here runs short.
    ByteReader reader(header, kWanRoleText, ShortRead::runtime_error);
    SignalMessage out;
    read_signal_fields(reader, out);
    const bool offer = message.type == "offer" && out.kind == kSignalOffer;
    const bool answer = message.type == "answer" && out.kind == kSignalAnswer;
    if (!offer && !answer) throw std::runtime_error(std::string(kWanRoleText));
    reader.copy_to(out.public_key);
    if (message.payload.empty() || message.payload.find('\0') != std::string::npos) {
        throw std::runtime_error(std::string(kWanSdpText));
    }
    out.session_description = message.payload;
    return out;
}

identity::Signature parse_wan_proof(const WanMessage& message) {
    if (message.type != "proof") throw std::runtime_error(std::string(kWanProofTypeText));
    const std::vector<std::uint8_t> bytes = parse_hex_exact(message.payload, kDeviceProofSize);
    identity::Signature proof{};
    std::copy(bytes.begin(), bytes.end(), proof.begin());
    return proof;
}

WanExchange::WanExchange(Clock now) : now_(std::move(now)) {}

void WanExchange::deliver(WanMessage message) {
    if (message.payload.size() > kMaxSignalDescription || message.metadata.size() > kMaxWanMetadata ||
        !known_incoming_type(message.type)) {
        throw std::invalid_argument(std::string(kWanInvalidMessageText));
    }
    {
        std::lock_guard lock(mutex_);
        if (incoming_.size() >= kWanQueueLimit) throw std::runtime_error(std::string(kWanIncomingFullText));
        incoming_.push_back(std::move(message));
    }
    arrived_.notify_all();
}

std::vector<WanMessage> WanExchange::drain_outgoing() {
    std::lock_guard lock(mutex_);
    std::vector<WanMessage> out(std::make_move_iterator(outgoing_.begin()), std::make_move_iterator(outgoing_.end()));
    outgoing_.clear();
    return out;
}

void WanExchange::queue_outgoing(WanMessage message) {
    std::lock_guard lock(mutex_);
    if (outgoing_.size() >= kWanQueueLimit) throw std::runtime_error(std::string(kWanOutgoingFullText));
    outgoing_.push_back(std::move(message));
}

void WanExchange::send_description(const SignalMessage& message) {
    queue_outgoing({message.kind == kSignalOffer ? "offer" : "answer", message.session_description,
                    wan_description_metadata(message)});
}

void WanExchange::send_proof(const identity::Signature& proof) {
    queue_outgoing({"proof", hex_lower(proof), ""});
}

void WanExchange::report_path(bool relayed) { queue_outgoing({"direct", relayed ? "relay" : "direct", ""}); }

WanMessage WanExchange::next_incoming(std::stop_token stop) {
    const auto start = now_();
    std::unique_lock lock(mutex_);
    for (;;) {
        if (!incoming_.empty()) {
            WanMessage message = std::move(incoming_.front());
            incoming_.pop_front();
            return message;
        }
        if (stop.stop_requested()) throw std::runtime_error("Connection cancelled locally");
        if (now_() - start >= kWanReceiveLimit) throw std::runtime_error(std::string(kWanTimeoutText));
        arrived_.wait_for(lock, kWanWaitSlice);
    }
}

SignalMessage WanExchange::receive_description(std::stop_token stop) {
    return parse_wan_description(next_incoming(stop));
}

identity::Signature WanExchange::receive_proof(std::stop_token stop) { return parse_wan_proof(next_incoming(stop)); }

}  // namespace remote::lan
