// fuzz-links: lib_remote_lan
// A run of peer "ZQV1"/"ZQV2" messages into one quality negotiator (host or
// viewer, with or without monitor selection) with recording callbacks and a
// clock the input moves forward. The reader must never read outside a
// message; a format the host sends and a format the viewer applies must pass
// the format rules; a refused message or an expired committed step ends the
// run as it ends the session. Each message is a two-byte length and that many
// bytes; the magic, binding and current transaction id are filled in for most
// messages so the ordering rules are reached.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "remote/lan/quality_negotiator.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace remote::lan;
    using remote::Bytes32;
    if (size < 2) return 0;
    constexpr std::uint32_t kProfileLevel = 0x42C033;
    Bytes32 binding{};
    binding.fill(0x5A);
    const bool host = (data[0] & 1) != 0;
    const bool monitors = (data[0] & 2) != 0;
    const bool failing = (data[0] & 4) != 0;
    auto now = std::chrono::steady_clock::time_point{};
    std::size_t sent = 0;

    QualityCallbacks callbacks;
    callbacks.send = [&](std::vector<std::uint8_t> m) {
        if (m.size() < kQualityHeaderSize || m.size() > kMaxQualityMessage) __builtin_trap();
        ++sent;
    };
    callbacks.prepare = [&](std::uint32_t choice, std::uint32_t fps) {
        if (failing) throw std::runtime_error("prepare failed");
        QualityFormat f = compute_quality_format(1920, 1080, choice, fps);
        f.profile_level = kProfileLevel;
        f.sequence_header = {0, 0, 0, 1, 0x67, 0x42, 0xC0, 0x33, 0, 0, 0, 1, 0x68, 0xCE};
        return f;
    };
    callbacks.apply = [&](const QualityFormat& f) {
        try {
            validate_quality_format(f, kProfileLevel);
        } catch (const std::invalid_argument&) {
            __builtin_trap();
        }
        if (failing) throw std::runtime_error("apply failed");
    };
    callbacks.commit = [] { return std::uint32_t{90000}; };
    QualityNegotiator negotiator(host, binding, kProfileLevel, callbacks, monitors, [&] { return now; });

    try {
        if (!host) negotiator.request(720, 60, 0);
        std::size_t at = 2;
        while (at + 2 <= size) {
            std::size_t length = std::size_t(data[at]) | std::size_t(data[at + 1] & 0x1F) << 8;
            const bool raw = (data[at + 1] & 0x80) != 0;
            const bool next_id = (data[at + 1] & 0x40) != 0;
            now += std::chrono::seconds(data[at + 1] & 0x20 ? 6 : 0);
            at += 2;
            length = std::min(length, size - at);
            std::vector<std::uint8_t> message(data + at, data + at + length);
            at += length;
            if (!raw && message.size() >= kQualityHeaderSize) {
                std::copy_n(monitors ? "ZQV2" : "ZQV1", 4, message.begin());
                std::copy(binding.begin(), binding.end(), message.begin() + 5);
                const std::uint32_t id = negotiator.current_id() + (next_id ? 1 : 0);
                for (int i = 0; i < 4; ++i) message[37 + i] = std::uint8_t(id >> (8 * i));
                message[4] = std::uint8_t(message[4] % 9);
            }
            negotiator.receive(message);
            if (negotiator.state() > kQualityActivated) __builtin_trap();
            negotiator.check_deadline();
            if (!host) {
                negotiator.finish();
                if (negotiator.state() == kQualityIdle) negotiator.request(1080, 30, 0);
            }
        }
    } catch (const std::invalid_argument&) {
    } catch (const std::runtime_error&) {}
    return 0;
}
