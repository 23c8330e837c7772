#include "remote/identity/server_proof.hpp"

#include <stdexcept>

#include "remote/common/text.hpp"

namespace remote::identity {

namespace {

std::string hex_digest(std::string_view text) {
    const Digest digest = sha256(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    return remote::hex_lower(digest);
}

}  // namespace

bool is_server_challenge_field(std::string_view text) noexcept {
    if (text.empty() || text.size() > kMaxServerChallengeField) return false;
    for (const char ch : text) {
        const bool ok =
            (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-' || ch == '_';
        if (!ok) return false;
    }
    return true;
}

std::string server_proof_text(std::string_view purpose, std::string_view challenge_id, std::string_view nonce,
                              const PublicKey& public_key, std::string_view ticket) {
    const bool registering = purpose == "register";
    if ((!registering && purpose != "auth") || !is_server_challenge_field(challenge_id) ||
        !is_server_challenge_field(nonce) || (registering && !is_server_challenge_field(ticket))) {
        throw std::invalid_argument(std::string(kInvalidServerChallengeText));
    }
    std::string text(registering ? kServerProofRegisterLabel : kServerProofAuthLabel);
    text.append(challenge_id).append("\n").append(nonce).append("\n");
    text += hex_digest(remote::hex_lower(public_key));
    if (registering) text.append("\n").append(hex_digest(ticket));
    return text;
}

}  // namespace remote::identity
