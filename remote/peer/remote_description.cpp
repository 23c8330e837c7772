#include "remote/peer/remote_description.hpp"

#include <arpa/inet.h>

#include <optional>
#include <stdexcept>
#include <vector>

namespace remote::peer {
namespace {

struct Attribute {
    std::string_view name;
    std::string_view value;  // after the first ':', empty when there is none
};

struct MediaEntry {
    std::string_view media;
    std::string_view port;
    std::vector<std::string_view> formats;
    std::vector<Attribute> attributes;
};

struct Sdp {
    std::vector<Attribute> session_attributes;
    std::vector<MediaEntry> media;
};

std::vector<std::string_view> split_spaces(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && text[i] == ' ') ++i;
        std::size_t start = i;
        while (i < text.size() && text[i] != ' ') ++i;
        if (i > start) out.push_back(text.substr(start, i - start));
    }
    return out;
}

Sdp read_sdp(std::string_view text) {
    Sdp sdp;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(pos, end - pos);
        pos = end + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty()) continue;
        if (line.size() < 2 || line[1] != '=' || line[0] < 'a' || line[0] > 'z') {
            throw std::invalid_argument(kSdpMalformedText);
        }
        const std::string_view value = line.substr(2);
        if (line[0] == 'm') {
            auto fields = split_spaces(value);
            if (fields.size() < 3) throw std::invalid_argument(kSdpMalformedText);
            MediaEntry entry;
            entry.media = fields[0];
            entry.port = fields[1];
            entry.formats.assign(fields.begin() + 3, fields.end());
            sdp.media.push_back(std::move(entry));
        } else if (line[0] == 'a') {
            Attribute attribute;
            std::size_t colon = value.find(':');
            attribute.name = value.substr(0, colon);
            if (colon != std::string_view::npos) attribute.value = value.substr(colon + 1);
            (sdp.media.empty() ? sdp.session_attributes : sdp.media.back().attributes).push_back(attribute);
        }
    }
    return sdp;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

std::optional<std::uint32_t> decimal(std::string_view text, std::uint32_t max) {
    if (text.empty() || text.size() > 10) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (value > max) return std::nullopt;
    return static_cast<std::uint32_t>(value);
}

template <class Fn>
void for_each_attribute(const Sdp& sdp, std::string_view name, Fn&& fn) {
    for (const auto& a : sdp.session_attributes) {
        if (a.name == name) fn(a.value);
    }
    for (const auto& entry : sdp.media) {
        for (const auto& a : entry.attributes) {
            if (a.name == name) fn(a.value);
        }
    }
}

// "<foundation> <component> <transport> <priority> <address> <port> typ <type> ..."
void check_candidate(std::string_view value, const DescriptionContract& contract) {
    auto fields = split_spaces(value);
    if (fields.size() < 8 || fields[6] != "typ") throw std::invalid_argument(kCandidateKindText);
    const std::string_view type = fields[7];
    const bool type_allowed = type == "host" || (contract.allow_public_candidates && type == "srflx") ||
                              (contract.allow_public_candidates && contract.relays_configured && type == "relay");
    if (!type_allowed || !equals_ignoring_case(fields[2], "udp")) throw std::invalid_argument(kCandidateKindText);
    const std::string address(fields[4]);
    in_addr parsed{};
    if (address.size() > 15 || inet_pton(AF_INET, address.c_str(), &parsed) != 1) {
        throw std::invalid_argument(kCandidateKindText);
    }
    auto port = decimal(fields[5], 65535);
    if (!port || *port == 0) throw std::invalid_argument(kCandidateKindText);
    if (!contract.allow_public_candidates && !is_private_ipv4(address)) throw std::invalid_argument(kCandidateKindText);
}

std::optional<std::string_view> single_attribute(const MediaEntry& entry, std::string_view name) {
    std::optional<std::string_view> found;
    for (const auto& a : entry.attributes) {
        if (a.name != name) continue;
        if (found) return std::nullopt;
        found = a.value;
    }
    return found;
}

bool video_matches(const MediaEntry& entry, bool is_offer, const std::string& expected_fmtp) {
    if (entry.media != "video") return false;
    if (single_attribute(entry, "mid") != std::optional<std::string_view>("screen")) return false;
    auto port = decimal(entry.port.substr(0, entry.port.find('/')), 65535);
    if (!port || *port == 0) return false;  // removed

    int directions = 0;
    std::string_view direction = "sendrecv";
    for (const auto& a : entry.attributes) {
        if (a.name == "sendonly" || a.name == "recvonly" || a.name == "sendrecv" || a.name == "inactive") {
            ++directions;
            direction = a.name;
        }
    }
    if (directions > 1 || direction != (is_offer ? "sendonly" : "recvonly")) return false;

    if (entry.formats.size() != 1 || entry.formats[0] != "96") return false;
    int rtpmaps = 0;
    std::vector<std::string_view> fmtps;
    for (const auto& a : entry.attributes) {
        auto space = a.value.find(' ');
        if (space == std::string_view::npos) continue;
        if (a.value.substr(0, space) != "96") continue;
        const std::string_view rest = a.value.substr(space + 1);
        if (a.name == "rtpmap") {
            ++rtpmaps;
            if (rest != "H264/90000") return false;
        } else if (a.name == "fmtp") {
            fmtps.push_back(rest);
        }
    }
    return rtpmaps == 1 && fmtps.size() == 1 && fmtps[0] == expected_fmtp;
}

}  // namespace

bool is_private_ipv4(std::string_view address) {
    if (address.starts_with("127.") || address.starts_with("10.") || address.starts_with("192.168.")) return true;
    if (!address.starts_with("172.")) return false;
    std::string_view rest = address.substr(4);
    std::size_t dot = rest.find('.');
    if (dot == std::string_view::npos) return false;
    auto second = decimal(rest.substr(0, dot), 255);
    return second && *second >= 16 && *second <= 31;
}

Bytes32 parse_sha256_fingerprint(std::string_view algorithm, std::string_view value) {
    if (!equals_ignoring_case(algorithm, "sha-256") || value.size() != 95) {
        throw std::runtime_error(kFingerprintAlgorithmText);
    }
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    Bytes32 out{};
    for (std::size_t i = 0; i < out.size(); ++i) {
        const int high = nibble(value[3 * i]);
        const int low = nibble(value[3 * i + 1]);
        if (high < 0 || low < 0 || (i + 1 < out.size() && value[3 * i + 2] != ':')) {
            throw std::runtime_error(kFingerprintEncodingText);
        }
        out[i] = static_cast<std::uint8_t>(high * 16 + low);
    }
    return out;
}

Bytes32 validate_remote_description(std::string_view text, bool is_offer, const DescriptionContract& contract) {
    if (text.empty() || text.size() > kMaxSdpBytes) throw std::invalid_argument(kSdpLengthText);
    const Sdp sdp = read_sdp(text);

    std::vector<std::string_view> candidates;
    for_each_attribute(sdp, "candidate", [&](std::string_view v) { candidates.push_back(v); });
    const std::size_t max_candidates = contract.allow_public_candidates ? 16 : 1;
    if (candidates.empty() || candidates.size() > max_candidates) throw std::invalid_argument(kCandidateCountText);
    for (std::string_view candidate : candidates) check_candidate(candidate, contract);

    std::size_t applications = 0;
    for (const auto& entry : sdp.media) applications += entry.media == "application" ? 1 : 0;
    if (sdp.media.size() != 2 || applications == 0) throw std::invalid_argument(kEntriesText);

    const std::string expected_fmtp =
        "profile-level-id=" + contract.profile_level_id + ";packetization-mode=1;level-asymmetry-allowed=0";
    std::size_t videos = 0;
    for (const auto& entry : sdp.media) {
        if (entry.media == "application") continue;
        if (!video_matches(entry, is_offer, expected_fmtp)) throw std::invalid_argument(kH264ContractText);
        ++videos;
    }
    if (videos != 1) throw std::invalid_argument(kOneVideoText);

    if (!is_offer) {
        bool setup = false;
        bool open_role = false;
        for_each_attribute(sdp, "setup", [&](std::string_view v) {
            setup = true;
            open_role = open_role || (v != "active" && v != "passive");
        });
        if (!setup || open_role) throw std::invalid_argument(kAnswerSetupText);
    }

    std::optional<Bytes32> fingerprint;
    bool conflicting = false;
    bool any = false;
    for_each_attribute(sdp, "fingerprint", [&](std::string_view v) {
        any = true;
        const std::size_t space = v.find(' ');
        const std::string_view algorithm = v.substr(0, space);
        const std::string_view value = space == std::string_view::npos ? std::string_view() : v.substr(space + 1);
        const Bytes32 digest = parse_sha256_fingerprint(algorithm, value);
        if (fingerprint && *fingerprint != digest) conflicting = true;
        fingerprint = digest;
    });
    if (!any) throw std::invalid_argument(kNoFingerprintText);
    if (conflicting) throw std::runtime_error(kFingerprintConflictText);
    return *fingerprint;
}

}  // namespace remote::peer
