// Statistics and certificates of the webrtcbin transport.
#include "remote/peer/webrtc_stats.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

namespace remote::peer {
namespace gst {
namespace {

// ---------------------------------------------------------------------------
// Statistics. Candidate entries are matched by id only: webrtcbin 1.22.0
// files the local and remote candidates of a pair under each other's type.

struct StatsWalk {
    std::vector<const GstStructure*> entries;
};

gboolean collect_stats(GQuark, const GValue* value, gpointer data) {
    if (G_VALUE_HOLDS(value, GST_TYPE_STRUCTURE)) {
        static_cast<StatsWalk*>(data)->entries.push_back(gst_value_get_structure(value));
    }
    return TRUE;
}

std::optional<std::string> stats_string(const GstStructure* s, const char* field) {
    const gchar* value = gst_structure_get_string(s, field);
    if (!value) return std::nullopt;
    return std::string(value);
}

std::string candidate_type_name(const GstStructure* s) {
    auto text = stats_string(s, "candidate-type");
    if (!text) return "unknown";
    if (*text == "host" || *text == "srflx" || *text == "prflx" || *text == "relay") return *text;
    if (*text == "server-reflexive") return "srflx";
    if (*text == "peer-reflexive") return "prflx";
    if (*text == "relayed") return "relay";
    return "unknown";
}

WebrtcCandidate candidate_from(const GstStructure* s) {
    WebrtcCandidate candidate;
    candidate.type = candidate_type_name(s);
    if (auto address = stats_string(s, "address"))
        candidate.address = *address;
    else if (auto ip = stats_string(s, "ip"))
        candidate.address = *ip;
    guint port = 0;
    if (gst_structure_get_uint(s, "port", &port) && port <= 65535) candidate.port = static_cast<std::uint16_t>(port);
    return candidate;
}

}  // namespace

WebrtcStats read_webrtc_stats(GstElement* webrtc, std::chrono::steady_clock::time_point deadline,
                              const std::stop_token& stop) {
    WebrtcStats out;
    Promise promise;
    g_signal_emit_by_name(webrtc, "get-stats", nullptr, promise.get());
    if (promise.wait_until(deadline, stop) != GST_PROMISE_RESULT_REPLIED) return out;
    const GstStructure* reply = gst_promise_get_reply(promise.get());
    if (!reply) return out;
    StatsWalk walk;
    gst_structure_foreach(reply, collect_stats, &walk);
    auto by_id = [&](const std::string& id) -> const GstStructure* {
        for (const GstStructure* s : walk.entries) {
            auto entry_id = stats_string(s, "id");
            if (entry_id && *entry_id == id) return s;
        }
        return nullptr;
    };
    auto type_of = [](const GstStructure* s) {
        GstWebRTCStatsType type = GstWebRTCStatsType(0);
        gst_structure_get(s, "type", GST_TYPE_WEBRTC_STATS_TYPE, &type, nullptr);
        return type;
    };
    const GstStructure* pair = nullptr;
    for (const GstStructure* s : walk.entries) {
        if (type_of(s) == GST_WEBRTC_STATS_TRANSPORT) {
            if (auto id = stats_string(s, "selected-candidate-pair-id")) pair = by_id(*id);
        }
        if (type_of(s) == GST_WEBRTC_STATS_REMOTE_INBOUND_RTP) {
            gdouble rtt = 0;
            if (gst_structure_get_double(s, "round-trip-time", &rtt) && rtt >= 0) out.rtt_ms = rtt * 1000.0;
        }
    }
    if (!pair) {
        for (const GstStructure* s : walk.entries) {
            if (type_of(s) == GST_WEBRTC_STATS_CANDIDATE_PAIR) {
                pair = s;
                break;
            }
        }
    }
    if (pair) {
        if (auto id = stats_string(pair, "local-candidate-id")) {
            if (const GstStructure* s = by_id(*id)) out.local = candidate_from(s);
        }
        if (auto id = stats_string(pair, "remote-candidate-id")) {
            if (const GstStructure* s = by_id(*id)) out.remote = candidate_from(s);
        }
    }
    return out;
}

}  // namespace gst

std::optional<std::array<std::uint8_t, 32>> certificate_sha256(std::string_view pem) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    if (!bio) return std::nullopt;
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (!cert) return std::nullopt;
    std::array<std::uint8_t, 32> digest{};
    unsigned int length = 0;
    bool ok = X509_digest(cert, EVP_sha256(), digest.data(), &length) == 1 && length == digest.size();
    X509_free(cert);
    if (!ok) return std::nullopt;
    return digest;
}

std::string fingerprint_hex(const std::array<std::uint8_t, 32>& digest) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(95);
    for (std::size_t i = 0; i < digest.size(); ++i) {
        if (i) out.push_back(':');
        out.push_back(kHex[digest[i] >> 4]);
        out.push_back(kHex[digest[i] & 15]);
    }
    return out;
}

}  // namespace remote::peer
