#pragma once
// A hostile proof for tests and fuzz seeds: a key the attacker owns and a
// signature that sends the verifier to the point at infinity.
//
// With the key Q = d·G and the digest e the verifier checks, r = −e·d⁻¹ mod n
// and s = 1 give u1 = e and u2 = r, so u1·G + u2·Q = (e + r·d)·G = (e − e)·G,
// the point at infinity. Every input of e is on the wire, so any client can
// make this proof for the digest it is asked to sign.

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <stdexcept>

#include "remote/identity/p256.hpp"

namespace remote::identity::testing {

struct CraftedProof {
    PublicKey key{};
    Signature proof{};
};

// The key d·G of a private scalar derived from `seed` (the same whatever the
// digest), and the proof (−e·d⁻¹ mod n, 1) for `digest`. Throws for a digest
// of zero, for which no such proof exists.
inline CraftedProof point_at_infinity_proof(const Digest& digest, std::uint32_t seed = 7) {
    const auto need = [](bool ok) {
        if (!ok) throw std::runtime_error("Craft point-at-infinity proof");
    };
    const std::unique_ptr<EC_GROUP, decltype(&EC_GROUP_free)> group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1),
                                                                    &EC_GROUP_free);
    const std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_new(), &BN_CTX_free);
    need(group && ctx);
    const BIGNUM* n = EC_GROUP_get0_order(group.get());
    using Number = std::unique_ptr<BIGNUM, decltype(&BN_free)>;
    Number d(BN_new(), &BN_free), e(BN_bin2bn(digest.data(), 32, nullptr), &BN_free), r(BN_new(), &BN_free);
    need(d && e && r && BN_set_word(d.get(), 0xC0FFEEu + seed) == 1);
    const std::unique_ptr<EC_POINT, decltype(&EC_POINT_free)> q(EC_POINT_new(group.get()), &EC_POINT_free);
    need(q && EC_POINT_mul(group.get(), q.get(), d.get(), nullptr, nullptr, ctx.get()) == 1);
    std::array<std::uint8_t, 65> point{};
    need(EC_POINT_point2oct(group.get(), q.get(), POINT_CONVERSION_UNCOMPRESSED, point.data(), point.size(),
                            ctx.get()) == point.size());
    CraftedProof out;
    std::copy(point.begin() + 1, point.end(), out.key.begin());
    // r = n − (e·d⁻¹ mod n); e ≡ 0 would make r zero, which no SHA-256 gives.
    const Number inverse(BN_mod_inverse(nullptr, d.get(), n, ctx.get()), &BN_free);
    need(inverse && BN_mod_mul(r.get(), e.get(), inverse.get(), n, ctx.get()) == 1 && !BN_is_zero(r.get()) &&
         BN_sub(r.get(), n, r.get()) == 1 && BN_bn2binpad(r.get(), out.proof.data(), 32) == 32);
    out.proof[63] = 1;
    return out;
}

}  // namespace remote::identity::testing
