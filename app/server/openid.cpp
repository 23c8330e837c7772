#include "app/server/openid.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <QUrl>

#include <algorithm>
#include <cctype>
#include <limits>
#include <memory>

#include "app/core/failure.hpp"
#include "app/core/json_value.hpp"
#include "remote/common/text.hpp"
#include "remote/identity/p256.hpp"

namespace app::openid {

namespace {

[[noreturn]] void fail(const char* text) { throw FormatFailure(text); }

Json parseObject(std::string_view body, const char* text) {
    try {
        Json value = parseJson(body);
        if (!value.is_object()) fail(text);
        return value;
    } catch (const FormatFailure&) {
        fail(text);
    }
}

std::string textOf(const Json& object, const char* key, const char* text) {
    const Json* value = jsonField(object, key);
    if (!value || !value->is_string()) fail(text);
    return value->get<std::string>();
}

std::optional<std::vector<std::string>> textList(const Json& object, const char* key, const char* text) {
    const Json* value = jsonField(object, key);
    if (!value) return std::nullopt;
    if (!value->is_array()) fail(text);
    std::vector<std::string> out;
    for (const Json& item : *value) {
        if (!item.is_string()) fail(text);
        out.push_back(item.get<std::string>());
    }
    return out;
}

// The text at `key`, or empty when absent or of another kind.
std::string stringField(const Json& object, const char* key) {
    const Json* value = jsonField(object, key);
    return value && value->is_string() ? value->get<std::string>() : std::string();
}

struct Origin {
    QString scheme;
    QString host;
    int port = -1;
    bool operator==(const Origin&) const = default;
};

std::optional<Origin> originOf(const std::string& address) {
    const QUrl url(QString::fromStdString(address), QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty()) return std::nullopt;
    const QString scheme = url.scheme().toLower();
    if (scheme != "https" && scheme != "http") return std::nullopt;
    return Origin{scheme, url.host().toLower(), url.port(scheme == "https" ? 443 : 80)};
}

// Seconds since 1970 as a JSON integer (or a whole number) within a sane range.
std::optional<std::int64_t> seconds(const Json& value) {
    if (value.is_number_integer()) return value.get<std::int64_t>();
    if (value.is_number_float()) {
        const double number = value.get<double>();
        if (number >= -1e15 && number <= 1e15) return static_cast<std::int64_t>(number);
    }
    return std::nullopt;
}

struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
    void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
    void operator()(OSSL_PARAM_BLD* bld) const { OSSL_PARAM_BLD_free(bld); }
    void operator()(OSSL_PARAM* params) const { OSSL_PARAM_free(params); }
    void operator()(BIGNUM* number) const { BN_free(number); }
};

bool verifyEs256(const Json& key, std::string_view input, std::string_view signature) {
    if (stringField(key, "crv") != "P-256") return false;
    const auto x = decodeBase64Url(stringField(key, "x"));
    const auto y = decodeBase64Url(stringField(key, "y"));
    if (!x || !y || x->size() != 32 || y->size() != 32 || signature.size() != 64) return false;
    remote::identity::PublicKey point{};
    std::copy(x->begin(), x->end(), point.begin());
    std::copy(y->begin(), y->end(), point.begin() + 32);
    if (!remote::identity::import_public_key(point)) return false;
    remote::identity::Signature raw{};
    std::copy(signature.begin(), signature.end(), raw.begin());
    const auto digest =
        remote::identity::sha256(std::span(reinterpret_cast<const std::uint8_t*>(input.data()), input.size()));
    return remote::identity::verify_signature(point, digest, raw);
}

bool verifyRs256(const Json& key, std::string_view input, std::string_view signature) {
    const auto n = decodeBase64Url(stringField(key, "n"));
    const auto e = decodeBase64Url(stringField(key, "e"));
    if (!n || !e || n->size() < 256 || n->size() > 1024 || e->empty() || e->size() > 8) return false;
    std::unique_ptr<BIGNUM, PkeyFree> modulus(
        BN_bin2bn(reinterpret_cast<const unsigned char*>(n->data()), static_cast<int>(n->size()), nullptr));
    std::unique_ptr<BIGNUM, PkeyFree> exponent(
        BN_bin2bn(reinterpret_cast<const unsigned char*>(e->data()), static_cast<int>(e->size()), nullptr));
    std::unique_ptr<OSSL_PARAM_BLD, PkeyFree> build(OSSL_PARAM_BLD_new());
    if (!modulus || !exponent || !build || !OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_N, modulus.get()) ||
        !OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_E, exponent.get()))
        return false;
    std::unique_ptr<OSSL_PARAM, PkeyFree> params(OSSL_PARAM_BLD_to_param(build.get()));
    std::unique_ptr<EVP_PKEY_CTX, PkeyFree> import(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    EVP_PKEY* raw = nullptr;
    if (!params || !import || EVP_PKEY_fromdata_init(import.get()) != 1 ||
        EVP_PKEY_fromdata(import.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get()) != 1)
        return false;
    std::unique_ptr<EVP_PKEY, PkeyFree> rsa(raw);
    std::unique_ptr<EVP_MD_CTX, PkeyFree> ctx(EVP_MD_CTX_new());
    return ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, rsa.get()) == 1 &&
           EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                            reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
}

}  // namespace

std::string base64Url(std::string_view bytes, bool pad) { return remote::base64_encode(bytes, true, pad); }

std::optional<std::string> decodeBase64Url(std::string_view text) { return remote::base64url_decode(text); }

std::string percentEncode(std::string_view text) { return remote::percent_encode(text); }

std::vector<std::pair<std::string, std::string>> decodeForm(std::string_view text) { return remote::form_decode(text); }

std::string discoveryAddress(std::string_view issuer) {
    std::string base(issuer);
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base + "/.well-known/openid-configuration";
}

IssuerMetadata parseMetadata(std::string_view body, std::string_view configuredIssuer) {
    const Json object = parseObject(body, kMetadataText);
    IssuerMetadata metadata;
    metadata.issuer = textOf(object, "issuer", kMetadataText);
    if (metadata.issuer != configuredIssuer) fail(kMetadataText);
    metadata.authorizationEndpoint = textOf(object, "authorization_endpoint", kMetadataText);
    metadata.tokenEndpoint = textOf(object, "token_endpoint", kMetadataText);
    metadata.jwksUri = textOf(object, "jwks_uri", kMetadataText);
    const auto origin = originOf(metadata.issuer);
    if (!origin) fail(kMetadataText);
    for (const std::string* endpoint : {&metadata.authorizationEndpoint, &metadata.tokenEndpoint, &metadata.jwksUri})
        if (originOf(*endpoint) != origin) fail(kMetadataText);
    metadata.scopesSupported = textList(object, "scopes_supported", kMetadataText);
    metadata.signingAlgorithms =
        textList(object, "id_token_signing_alg_values_supported", kMetadataText).value_or(std::vector<std::string>{});
    return metadata;
}

std::string authorizationScope(const IssuerMetadata& metadata) {
    std::string scope = "openid";
    if (metadata.scopesSupported) {
        for (const char* extra : {"profile", "email"})
            if (std::find(metadata.scopesSupported->begin(), metadata.scopesSupported->end(), extra) !=
                metadata.scopesSupported->end())
                scope += std::string(" ") + extra;
    }
    return scope;
}

std::optional<std::string> errorCode(std::string_view body) {
    try {
        const Json object = parseJson(body);
        if (!object.is_object()) return std::nullopt;
        const Json* error = jsonField(object, "error");
        if (error && error->is_string()) return error->get<std::string>();
    } catch (const FormatFailure&) {}
    return std::nullopt;
}

TokenAnswer parseTokenAnswer(std::string_view body, std::chrono::system_clock::time_point answeredAt) {
    const Json object = parseObject(body, kTokenAnswerText);
    TokenAnswer answer;
    answer.accessToken = textOf(object, "access_token", kTokenAnswerText);
    if (answer.accessToken.empty()) fail(kTokenAnswerText);
    std::string type = textOf(object, "token_type", kTokenAnswerText);
    std::transform(type.begin(), type.end(), type.begin(), [](unsigned char ch) { return std::tolower(ch); });
    if (type != "bearer") fail(kTokenAnswerText);
    constexpr std::int64_t kMaxSeconds = std::numeric_limits<std::int32_t>::max();
    if (const Json* at = jsonField(object, "expires_at")) {
        const auto value = seconds(*at);
        if (!value || *value < 0 || *value > std::int64_t{253402300799}) fail(kTokenAnswerText);
        answer.expiresAt = std::chrono::system_clock::time_point(std::chrono::seconds(*value));
    } else if (const Json* in = jsonField(object, "expires_in")) {
        const auto value = seconds(*in);
        if (!value || *value < 0 || *value > kMaxSeconds) fail(kTokenAnswerText);
        answer.expiresAt =
            std::chrono::time_point_cast<std::chrono::seconds>(answeredAt) + std::chrono::seconds(*value);
    } else {
        fail(kTokenAnswerText);
    }
    if (const Json* id = jsonField(object, "id_token")) {
        if (!id->is_string()) fail(kTokenAnswerText);
        answer.idToken = id->get<std::string>();
    }
    return answer;
}

IdTokenClaims validateIdToken(std::string_view idToken, std::string_view jwksBody, const IssuerMetadata& metadata,
                              std::chrono::system_clock::time_point now) {
    const std::size_t first = idToken.find('.');
    const std::size_t second = idToken.find('.', first == std::string_view::npos ? first : first + 1);
    if (first == std::string_view::npos || second == std::string_view::npos ||
        idToken.find('.', second + 1) != std::string_view::npos)
        fail(kIdTokenText);
    const auto headerText = decodeBase64Url(idToken.substr(0, first));
    const auto payloadText = decodeBase64Url(idToken.substr(first + 1, second - first - 1));
    const auto signature = decodeBase64Url(idToken.substr(second + 1));
    if (!headerText || !payloadText || !signature) fail(kIdTokenText);
    const Json header = parseObject(*headerText, kIdTokenText);
    const Json claims = parseObject(*payloadText, kIdTokenText);

    // Only what the issuer lists and we implement; "none" and HMAC never.
    const std::string alg = textOf(header, "alg", kIdTokenText);
    if ((alg != "ES256" && alg != "RS256") ||
        std::find(metadata.signingAlgorithms.begin(), metadata.signingAlgorithms.end(), alg) ==
            metadata.signingAlgorithms.end())
        fail(kIdTokenText);
    const char* keyType = alg == "ES256" ? "EC" : "RSA";

    const Json jwks = parseObject(jwksBody, kIdTokenText);
    const Json* keys = jsonField(jwks, "keys");
    if (!keys || !keys->is_array()) fail(kIdTokenText);
    const Json* kidValue = jsonField(header, "kid");
    if (kidValue && !kidValue->is_string()) fail(kIdTokenText);
    const Json* chosen = nullptr;
    std::size_t candidates = 0;
    for (const Json& key : *keys) {
        if (!key.is_object() || stringField(key, "kty") != keyType) continue;
        const Json* use = jsonField(key, "use");
        if (use && (!use->is_string() || use->get<std::string>() != "sig")) continue;
        if (kidValue) {
            const Json* kid = jsonField(key, "kid");
            if (kid && kid->is_string() && *kid == *kidValue) {
                chosen = &key;
                candidates = 1;
                break;
            }
        } else {
            chosen = &key;
            ++candidates;
        }
    }
    if (!chosen || candidates != 1) fail(kIdTokenText);
    const std::string_view input = idToken.substr(0, second);
    const bool valid =
        alg == "ES256" ? verifyEs256(*chosen, input, *signature) : verifyRs256(*chosen, input, *signature);
    if (!valid) fail(kIdTokenText);

    if (textOf(claims, "iss", kIdTokenText) != metadata.issuer) fail(kIdTokenText);
    const Json* aud = jsonField(claims, "aud");
    bool audience = false;
    if (aud && aud->is_string()) {
        audience = *aud == kClientId;
    } else if (aud && aud->is_array()) {
        for (const Json& item : *aud) audience = audience || (item.is_string() && item == kClientId);
    }
    if (!audience) fail(kIdTokenText);
    if (const Json* azp = jsonField(claims, "azp"); azp && !(azp->is_string() && *azp == kClientId)) fail(kIdTokenText);
    const Json* exp = jsonField(claims, "exp");
    const auto expiry = exp ? seconds(*exp) : std::nullopt;
    const auto nowSeconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    if (!expiry || *expiry <= nowSeconds) fail(kIdTokenText);

    IdTokenClaims out;
    const Json* sub = jsonField(claims, "sub");
    if (sub && sub->is_string()) out.subject = sub->get<std::string>();
    const Json* nonce = jsonField(claims, "nonce");
    if (nonce && nonce->is_string()) out.nonce = nonce->get<std::string>();
    return out;
}

}  // namespace app::openid
