#include "remote/engine/session_metrics_report.hpp"

#include <array>
#include <charconv>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <system_error>

#include "remote/common/text.hpp"
#include "remote/identity/profile_file.hpp"

namespace remote::engine {
namespace {

class ReportLines {
public:
    ReportLines() { text_ = "{\r\n"; }

    void string(std::string_view key, std::string_view value) { member(key, json_quote(value)); }
    void boolean(std::string_view key, bool value) { member(key, value ? "true" : "false"); }
    void integer(std::string_view key, std::uint64_t value) { member(key, std::to_string(value)); }
    // The shortest of fixed and exponent form with six significant digits and
    // no trailing zeros (printf's %.6g), whatever locale the process runs in.
    void number(std::string_view key, double value) {
        std::array<char, 64> digits{};
        const auto [end, ec] =
            std::to_chars(digits.data(), digits.data() + digits.size(), value, std::chars_format::general, 6);
        if (ec != std::errc()) throw std::runtime_error(std::string(kMetricsWriteText));
        member(key, std::string_view(digits.data(), static_cast<std::size_t>(end - digits.data())));
    }

    std::string finish() {
        text_ += "\r\n}\r\n";
        return std::move(text_);
    }

private:
    void member(std::string_view key, std::string_view value) {
        if (!first_) text_ += ",\r\n";
        first_ = false;
        text_ += "  ";
        text_ += json_quote(key);
        text_ += ": ";
        text_ += value;
    }

    std::string text_;
    bool first_ = true;
};

}  // namespace

std::string format_metrics_report(const SessionStatus& s) {
    ReportLines r;
    r.integer("schema_version", 1);
    r.string("role", s.role);
    r.string("selected_ice_path", s.selected_ice_path);
    r.string("phase", s.phase);
    r.string("transport", "WebRTC DTLS-SRTP media; authenticated DTLS DataChannel control");
    r.boolean("actual_peer_fingerprint_verified", s.transport_verified);
    r.boolean("device_signature_verified", s.device_signature_verified);
    r.string("authorization", s.authorization);
    r.boolean("local_confirmed", s.local_confirmed);
    r.boolean("peer_confirmed", s.peer_confirmed);
    r.integer("captured_frames", s.captured_frames);
    r.integer("sent_access_units", s.sent_access_units);
    r.integer("received_access_units", s.received_access_units);
    r.integer("decoded_frames", s.decoded_frames);
    r.integer("sent_h264_bytes", s.sent_h264_bytes);
    r.integer("rejected_preapproval_frames", s.rejected_preapproval_frames);
    r.integer("incomplete_frames", s.incomplete_frames);
    r.integer("video_backlog_drops", s.video_backlog_drops);
    r.integer("recovery_requests", s.recovery_requests);
    r.number("active_elapsed_ms", s.active_elapsed_ms);
    r.integer("core_reason", s.core_reason);
    r.string("control_phase", s.control_phase);
    r.integer("control_generation", s.control_generation);
    r.integer("input_sent", s.input_sent);
    r.integer("input_received", s.input_received);
    r.integer("input_applied", s.input_applied);
    r.integer("input_released", s.input_released);
    r.integer("text_sent", s.text_sent);
    r.integer("text_received", s.text_received);
    r.integer("text_applied", s.text_applied);
    r.integer("clipboard_sent", s.clipboard_sent);
    r.integer("clipboard_received", s.clipboard_received);
    r.integer("held_keys", s.held_keys);
    r.integer("held_buttons", s.held_buttons);
    r.string("input_error", s.input_error);
    r.boolean("desktop_pixels_saved", false);
    r.string("error", s.error);
    return r.finish();
}

void write_metrics_report(const SessionOptions& options, const SessionStatus& status) {
    if (options.metrics_path.empty()) return;
    identity::write_report_atomically(options.metrics_path, format_metrics_report(status), kMetricsCreateText,
                                      kMetricsWriteText);
}

}  // namespace remote::engine
