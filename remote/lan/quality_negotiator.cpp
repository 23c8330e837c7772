#include "remote/lan/quality_negotiator.hpp"

#include <algorithm>
#include <exception>
#include <limits>
#include <stdexcept>
#include <utility>

#include "remote/common/bytes.hpp"

namespace remote::lan {

namespace {

constexpr std::uint32_t kMaxMonitor = 15;


struct QualityMessage {
    std::uint8_t type = 0;
    std::uint32_t id = 0;
    std::uint32_t boundary = 0;
    QualityFormat format;  // types 1 and 2
};

// Layout: "ZQV1" or "ZQV2", type u8, binding, transaction id u32, RTP
// boundary u32, then by type: height choice, fps, with "ZQV2" the monitor,
// and for a prepared format width, height, bitrate, profile-level (u32 each,
// little-endian) and the sequence header as the rest.
QualityMessage decode(std::span<const std::uint8_t> bytes, bool version2, const Bytes32& binding) {
    if (bytes.size() < kQualityHeaderSize || bytes.size() > kMaxQualityMessage) {
        throw std::invalid_argument(std::string(kQualityNotBoundText));
    }
    ByteReader reader(bytes, kQualityTruncatedText);
    const bool family = reader.match(std::string_view("ZQV"));
    const std::uint8_t version = reader.u8();
    QualityMessage m;
    m.type = reader.u8();
    const bool bound = reader.match(binding);
    if (!family || (version != '1' && version != '2') || !bound) {
        throw std::invalid_argument(std::string(kQualityNotBoundText));
    }
    m.id = reader.u32_le();
    m.boundary = reader.u32_le();
    if (m.id == 0) throw std::invalid_argument(std::string(kQualityInvalidIdText));
    if (m.type == 0 || m.type > kQualityAbortTimeout) {
        throw std::invalid_argument(std::string(kQualityUnknownMessageText));
    }
    if (m.boundary != 0 && m.type != kQualityCommittedBoundary) {
        throw std::invalid_argument(std::string(kQualityUnexpectedBoundaryText));
    }

    if (m.type == kQualityRequest || m.type == kQualityPreparedFormat) {
        m.format.height_choice = reader.u32_le();
        m.format.fps = reader.u32_le();
        if (!valid_height_choice(m.format.height_choice) || !valid_quality_fps(m.format.fps)) {
            throw std::invalid_argument(std::string(kQualityUnsupportedChoiceText));
        }
        if (version2) {
            m.format.monitor = reader.u32_le();
            if (m.format.monitor > kMaxMonitor) throw std::invalid_argument(std::string(kQualityInvalidMonitorText));
        }
    }
    if (m.type == kQualityPreparedFormat) {
        m.format.width = reader.u32_le();
        m.format.height = reader.u32_le();
        m.format.bitrate = reader.u32_le();
        m.format.profile_level = reader.u32_le();
        const auto header = reader.rest();
        if (header.empty() || header.size() > kMaxQualitySequenceHeader) {
            throw std::invalid_argument(std::string(kQualityInvalidSequenceHeaderText));
        }
        m.format.sequence_header.assign(header.begin(), header.end());
    }
    if (!reader.at_end()) throw std::invalid_argument(std::string(kQualityUnexpectedPayloadText));
    return m;
}

}  // namespace

QualityNegotiator::QualityNegotiator(bool host, const Bytes32& binding, std::uint32_t negotiated_profile_level,
                                     QualityCallbacks callbacks, bool monitor_selection, Clock now)
    : host_(host),
      monitor_selection_(monitor_selection),
      binding_(binding),
      negotiated_profile_level_(negotiated_profile_level),
      callbacks_(std::move(callbacks)),
      now_(std::move(now)) {}

void QualityNegotiator::enter(std::uint32_t state) {
    state_ = state;
    if (state == kQualityIdle) return;
    const auto span = state >= kQualityCommitted ? kQualityActivateDeadline : kQualityPrepareDeadline;
    deadline_ = now_() + span;
}

void QualityNegotiator::abort_locally(const std::string& text) {
    state_ = kQualityIdle;
    error_ = text;
    if (callbacks_.discard) callbacks_.discard();
}

void QualityNegotiator::send(std::uint8_t type, std::uint32_t boundary) {
    std::vector<std::uint8_t> out;
    ByteWriter writer(out);
    writer.text(monitor_selection_ ? "ZQV2" : "ZQV1");
    writer.u8(type);
    writer.bytes(binding_);
    writer.u32_le(current_id_);
    writer.u32_le(boundary);
    if (type == kQualityRequest || type == kQualityPreparedFormat) {
        writer.u32_le(pending_.height_choice);
        writer.u32_le(pending_.fps);
        if (monitor_selection_) writer.u32_le(pending_.monitor);
    }
    if (type == kQualityPreparedFormat) {
        writer.u32_le(pending_.width);
        writer.u32_le(pending_.height);
        writer.u32_le(pending_.bitrate);
        writer.u32_le(pending_.profile_level);
        writer.bytes(pending_.sequence_header);
    }
    if (callbacks_.send) callbacks_.send(std::move(out));
}

void QualityNegotiator::request(std::uint32_t height_choice, std::uint32_t fps, std::uint32_t monitor) {
    if (monitor > kMaxMonitor || (monitor != 0 && !monitor_selection_)) {
        throw std::invalid_argument(std::string(kQualityMonitorUnavailableText));
    }
    if (!valid_height_choice(height_choice) || !valid_quality_fps(fps)) {
        throw std::invalid_argument(std::string(kQualityUnsupportedChoiceText));
    }
    if (host_ || state_ != kQualityIdle) throw std::invalid_argument(std::string(kQualityRequestPendingText));
    if (last_id_ == std::numeric_limits<std::uint32_t>::max()) {
        throw std::invalid_argument(std::string(kQualityIdsExhaustedText));
    }
    current_id_ = last_id_ = last_id_ + 1;
    pending_ = QualityFormat{};
    pending_.height_choice = height_choice;
    pending_.monitor = monitor;
    pending_.fps = fps;
    error_.clear();
    enter(kQualityRequested);
    send(kQualityRequest);
}

void QualityNegotiator::receive_request(std::uint32_t id, std::uint32_t choice, std::uint32_t fps,
                                        std::uint32_t monitor) {
    if (id <= last_id_) return;  // a repeated or older request
    if (state_ != kQualityIdle) throw std::invalid_argument(std::string(kQualityOverlappingRequestText));
    current_id_ = last_id_ = id;
    pending_ = QualityFormat{};
    pending_.height_choice = choice;
    pending_.monitor = monitor;
    pending_.fps = fps;
    error_.clear();
    try {
        if (callbacks_.select_monitor) callbacks_.select_monitor(monitor);
        if (!callbacks_.prepare) throw std::runtime_error(std::string(kQualityChangeUnavailableText));
        QualityFormat format = callbacks_.prepare(choice, fps);
        format.monitor = monitor;
        validate_quality_format(format, negotiated_profile_level_);
        pending_ = std::move(format);
    } catch (const std::exception& e) {
        abort_locally(e.what());
        send(kQualityAbortFailure);
        return;
    }
    enter(kQualityPrepared);
    send(kQualityPreparedFormat);
}

void QualityNegotiator::receive(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < 4 || bytes[3] != (monitor_selection_ ? '2' : '1')) {
        throw std::invalid_argument(std::string(kQualityUnnegotiatedText));
    }
    const QualityMessage m = decode(bytes, monitor_selection_, binding_);

    if (m.type == kQualityRequest) {
        if (!host_) throw std::invalid_argument(std::string(kQualityViewerOnlyText));
        receive_request(m.id, m.format.height_choice, m.format.fps, m.format.monitor);
        return;
    }
    if (m.id != current_id_ || state_ == kQualityIdle) return;  // stale

    if (m.type == kQualityAbortFailure || m.type == kQualityAbortTimeout) {
        if (state_ == kQualityCommitted || state_ == kQualityActivated) {
            throw std::invalid_argument(std::string(kQualityNoRollbackText));
        }
        abort_locally(std::string(kQualityPeerFailedText));
        return;
    }

    if (host_) {
        if (m.type == kQualityCommit && state_ == kQualityPrepared) {
            const std::uint32_t boundary = callbacks_.commit ? callbacks_.commit() : 0;
            enter(kQualityCommitted);
            send(kQualityCommittedBoundary, boundary);
        } else if (m.type == kQualityActivatedMessage && state_ == kQualityCommitted) {
            if (callbacks_.host_activate) callbacks_.host_activate();
            enter(kQualityActivated);
        } else if (m.type == kQualityDone && state_ == kQualityActivated) {
            enter(kQualityIdle);
        } else {
            throw std::invalid_argument(std::string(kQualityOrderingText));
        }
        return;
    }

    if (m.type == kQualityPreparedFormat && state_ == kQualityRequested) {
        if (m.format.height_choice != pending_.height_choice || m.format.fps != pending_.fps ||
            m.format.monitor != pending_.monitor) {
            throw std::invalid_argument(std::string(kQualityHostChangedText));
        }
        try {
            validate_quality_format(m.format, negotiated_profile_level_);
            if (callbacks_.apply) callbacks_.apply(m.format);
        } catch (const std::exception& e) {
            abort_locally(e.what());
            send(kQualityAbortFailure);
            return;
        }
        pending_ = m.format;
        enter(kQualityCommitting);
        send(kQualityCommit);
    } else if (m.type == kQualityCommittedBoundary && state_ == kQualityCommitting) {
        if (callbacks_.viewer_activate) callbacks_.viewer_activate(m.boundary);
        enter(kQualityActivated);
        send(kQualityActivatedMessage);
    } else {
        throw std::invalid_argument(std::string(kQualityOrderingText));
    }
}

void QualityNegotiator::finish() {
    if (host_ || state_ != kQualityActivated) return;
    send(kQualityDone);
    enter(kQualityIdle);
}

void QualityNegotiator::check_deadline() {
    if (state_ == kQualityIdle || now_() < deadline_) return;
    if (state_ >= kQualityCommitting) {
        throw std::runtime_error(std::string(kQualityActivationDeadlineText));
    }
    send(kQualityAbortTimeout);
    abort_locally(std::string(kQualityTimedOutText));
}

}  // namespace remote::lan
