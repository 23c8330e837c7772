#pragma once
// The OpenID Connect pieces of the sign-in that read what the issuer sends:
// discovery metadata, the token answer and the ID token with its JWKS.
// Every failure is a FormatFailure with a text of our own (never one that
// quotes the input: answers carry tokens).

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace app::openid {

inline constexpr char kClientId[] = "zerav-desktop";
inline constexpr char kMetadataText[] = "인증 서버 정보가 올바르지 않습니다.";
inline constexpr char kTokenAnswerText[] = "인증 서버의 토큰 응답이 올바르지 않습니다.";
inline constexpr char kIdTokenText[] = "인증 서버의 로그인 응답을 확인하지 못했습니다.";

struct IssuerMetadata {
    std::string issuer;
    std::string authorizationEndpoint;
    std::string tokenEndpoint;
    std::string jwksUri;
    std::optional<std::vector<std::string>> scopesSupported;
    std::vector<std::string> signingAlgorithms;  // "id_token_signing_alg_values_supported"
};

// "<issuer>/.well-known/openid-configuration", without a doubled "/".
std::string discoveryAddress(std::string_view issuer);

// Parses the metadata and checks it: "issuer" equals the configured issuer;
// the three endpoints exist and lie on the issuer's origin (scheme, host, port).
IssuerMetadata parseMetadata(std::string_view body, std::string_view configuredIssuer);

// "openid", then "profile" and "email" when "scopes_supported" lists them.
std::string authorizationScope(const IssuerMetadata& metadata);

struct TokenAnswer {
    std::string accessToken;
    std::chrono::system_clock::time_point expiresAt;
    std::optional<std::string> idToken;
};

// "access_token" text, "token_type" "bearer" in any case, an expiry from
// "expires_at" (seconds since 1970) or else "expires_in" after `answeredAt`,
// in whole seconds.
TokenAnswer parseTokenAnswer(std::string_view body, std::chrono::system_clock::time_point answeredAt);

// The "error" code of an issuer's JSON error answer, if the body is one.
std::optional<std::string> errorCode(std::string_view body);

struct IdTokenClaims {
    std::string subject;  // may be empty: the caller checks it
    std::optional<std::string> nonce;
};

// Checks the ID token's signature with the JWKS key it names and the
// algorithms the metadata lists that we implement (ES256, RS256; never
// "none" or an HMAC), then "iss", "aud", "azp" and "exp" against `now`.
IdTokenClaims validateIdToken(std::string_view idToken, std::string_view jwksBody, const IssuerMetadata& metadata,
                              std::chrono::system_clock::time_point now);

// Base64url of bytes without padding, and the decoding (padding optional);
// nullopt for characters outside the alphabet.
std::string base64Url(std::string_view bytes, bool pad = false);
std::optional<std::string> decodeBase64Url(std::string_view text);

// Percent-encodes every byte outside A-Z a-z 0-9 "-" "." "_" "~".
std::string percentEncode(std::string_view text);
// Form decoding of a query ("+" is a blank); pairs in order.
std::vector<std::pair<std::string, std::string>> decodeForm(std::string_view text);

}  // namespace app::openid
