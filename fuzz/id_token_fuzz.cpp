// fuzz-links: lib_app
// What the sign-in reads from the issuer: discovery metadata, the token
// answer, the JWKS and the ID token. With a fixed key and metadata, a token
// validates only when its signed header and claims are the genuine ones.
#include <openssl/evp.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/failure.hpp"
#include "app/server/openid.hpp"
#include "remote/identity/device_identity.hpp"

namespace {

using app::openid::base64Url;

constexpr char kIssuer[] = "https://issuer.example";

struct Fixture {
    app::openid::IssuerMetadata metadata;
    std::string jwks;
    std::string signingInput;
    std::string genuine;

    Fixture() {
        metadata.issuer = kIssuer;
        metadata.authorizationEndpoint = std::string(kIssuer) + "/authorize";
        metadata.tokenEndpoint = std::string(kIssuer) + "/token";
        metadata.jwksUri = std::string(kIssuer) + "/jwks";
        metadata.signingAlgorithms = {"ES256", "RS256", "HS256", "none"};
        std::vector<std::uint8_t> scalar(32, 0);
        scalar[31] = 7;
        const auto record = remote::identity::private_key_record_from_scalar(scalar);
        const auto key = remote::identity::import_private_key_record(record.span());
        const std::string x(reinterpret_cast<const char*>(record.data()) + 8, 32);
        const std::string y(reinterpret_cast<const char*>(record.data()) + 40, 32);
        jwks = R"({"keys":[{"kty":"EC","crv":"P-256","use":"sig","kid":"k1","x":")" + base64Url(x) + R"(","y":")" +
               base64Url(y) + R"("}]})";
        signingInput =
            base64Url(R"({"alg":"ES256","kid":"k1"})") + "." +
            base64Url(
                R"({"iss":"https://issuer.example","sub":"s","aud":"zerav-desktop","exp":4102444800,"nonce":"n"})");
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        std::size_t derSize = 0;
        std::vector<unsigned char> der(80);
        derSize = der.size();
        EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key.get());
        EVP_DigestSign(ctx, der.data(), &derSize, reinterpret_cast<const unsigned char*>(signingInput.data()),
                       signingInput.size());
        EVP_MD_CTX_free(ctx);
        remote::identity::Signature raw{};
        remote::identity::signature_from_der(std::span(der.data(), derSize), raw);
        genuine = signingInput + "." + base64Url(std::string(reinterpret_cast<const char*>(raw.data()), raw.size()));
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const Fixture fixture;
    if (size == 0) return 0;
    const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
    try {
        switch (data[0] % 4) {
        case 0: {
            // A token of the input against the fixed key.
            (void)app::openid::validateIdToken(rest, fixture.jwks, fixture.metadata, now);
            if (rest.substr(0, rest.rfind('.')) != fixture.signingInput) __builtin_trap();
            break;
        }
        case 1:
            // The genuine token against a key set of the input.
            (void)app::openid::validateIdToken(fixture.genuine, rest, fixture.metadata, now);
            break;
        case 2: (void)app::openid::parseMetadata(rest, kIssuer); break;
        default:
            (void)app::openid::parseTokenAnswer(rest, now);
            (void)app::openid::errorCode(rest);
            (void)app::openid::decodeForm(rest);
            break;
        }
    } catch (const app::FormatFailure&) {}
    return 0;
}
