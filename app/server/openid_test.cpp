// test-labels: unit
// What the sign-in reads from the issuer, against keys made here with OpenSSL.

#include "app/server/openid.hpp"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <nlohmann/json.hpp>

#include "app/core/failure.hpp"
#include "remote/identity/p256.hpp"

namespace app::openid {
namespace {

using Json = nlohmann::ordered_json;
constexpr char kIssuer[] = "https://issuer.example";
const auto kNow = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));

struct Key {
    EVP_PKEY* pkey;
    Json jwk;
    ~Key() { EVP_PKEY_free(pkey); }
};

std::string bignum(EVP_PKEY* key, const char* name) {
    BIGNUM* value = nullptr;
    EVP_PKEY_get_bn_param(key, name, &value);
    std::string out(static_cast<std::size_t>(BN_num_bytes(value)), '\0');
    BN_bn2bin(value, reinterpret_cast<unsigned char*>(out.data()));
    BN_free(value);
    return out;
}

std::unique_ptr<Key> ecKey(const std::string& kid) {
    auto key = std::make_unique<Key>();
    key->pkey = EVP_EC_gen("P-256");
    unsigned char point[65];
    std::size_t size = 0;
    EVP_PKEY_get_octet_string_param(key->pkey, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point, &size);
    key->jwk = {{"kty", "EC"},
                {"crv", "P-256"},
                {"kid", kid},
                {"x", base64Url(std::string(reinterpret_cast<char*>(point) + 1, 32))},
                {"y", base64Url(std::string(reinterpret_cast<char*>(point) + 33, 32))}};
    return key;
}

std::unique_ptr<Key> rsaKey(const std::string& kid) {
    auto key = std::make_unique<Key>();
    key->pkey = EVP_RSA_gen(2048);
    key->jwk = {{"kty", "RSA"},
                {"kid", kid},
                {"use", "sig"},
                {"n", base64Url(bignum(key->pkey, OSSL_PKEY_PARAM_RSA_N))},
                {"e", base64Url(bignum(key->pkey, OSSL_PKEY_PARAM_RSA_E))}};
    return key;
}

std::string sign(const Key& key, const std::string& input, bool ec) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    std::size_t size = 0;
    EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key.pkey);
    EVP_DigestSign(ctx, nullptr, &size, reinterpret_cast<const unsigned char*>(input.data()), input.size());
    std::vector<unsigned char> der(size);
    EVP_DigestSign(ctx, der.data(), &size, reinterpret_cast<const unsigned char*>(input.data()), input.size());
    EVP_MD_CTX_free(ctx);
    if (!ec) return std::string(reinterpret_cast<char*>(der.data()), size);
    remote::identity::Signature raw{};
    EXPECT_TRUE(remote::identity::signature_from_der(std::span(der.data(), size), raw));
    return std::string(reinterpret_cast<const char*>(raw.data()), raw.size());
}

Json claims() {
    return {{"iss", kIssuer},       {"sub", "someone"},     {"aud", "zerav-desktop"}, {"azp", "zerav-desktop"},
            {"exp", 1'700'000'100}, {"iat", 1'700'000'000}, {"nonce", "n1"}};
}

std::string token(const Key& key, const Json& header, const Json& payload) {
    const std::string input = base64Url(header.dump()) + "." + base64Url(payload.dump());
    return input + "." + base64Url(sign(key, input, header.value("alg", "") == "ES256"));
}

IssuerMetadata metadata() {
    IssuerMetadata out;
    out.issuer = kIssuer;
    out.signingAlgorithms = {"ES256", "RS256", "HS256", "none"};
    return out;
}

TEST(IdToken, OnlyListedAsymmetricAlgorithmsWithTheNamedKeyAndGoodClaimsValidate) {
    const auto ec = ecKey("e1");
    const auto other = ecKey("e2");
    const auto rsa = rsaKey("r1");
    const std::string jwks = Json{{"keys", {other->jwk, ec->jwk, rsa->jwk}}}.dump();
    const Json es = {{"alg", "ES256"}, {"kid", "e1"}};
    const Json rs = {{"alg", "RS256"}, {"kid", "r1"}};

    const auto valid = validateIdToken(token(*ec, es, claims()), jwks, metadata(), kNow);
    EXPECT_EQ(valid.subject, "someone");
    EXPECT_EQ(valid.nonce, "n1");
    EXPECT_NO_THROW(validateIdToken(token(*rsa, rs, claims()), jwks, metadata(), kNow));
    Json audiences = claims();
    audiences["aud"] = {"other", "zerav-desktop"};
    audiences.erase("azp");
    EXPECT_NO_THROW(validateIdToken(token(*ec, es, audiences), jwks, metadata(), kNow));

    const std::string input =
        base64Url(Json{{"alg", "HS256"}, {"kid", "e1"}}.dump()) + "." + base64Url(claims().dump());
    Json encryptionKey = ec->jwk;
    encryptionKey["use"] = "enc";
    const std::string encryptionOnly = Json{{"keys", Json::array({encryptionKey})}}.dump();
    struct Case {
        const char* name;
        std::string token;
        std::string jwks;
        std::vector<std::string> algorithms;
    };
    const auto with = [&](const char* key, Json value) {
        Json changed = claims();
        changed[key] = std::move(value);
        return token(*ec, es, changed);
    };
    const Case refused[] = {
        {"alg none", base64Url(R"({"alg":"none"})") + "." + base64Url(claims().dump()) + ".", jwks, {}},
        {"HS256 keyed with x", input + "." + base64Url(std::string(32, 'x')), jwks, {}},
        {"ES256 not listed", token(*ec, es, claims()), jwks, {"RS256"}},
        {"another key's kid", token(*ec, {{"alg", "ES256"}, {"kid", "e2"}}, claims()), jwks, {}},
        {"no kid, two EC keys", token(*ec, {{"alg", "ES256"}}, claims()), jwks, {}},
        {"use enc", token(*ec, es, claims()), encryptionOnly, {}},
        {"wrong issuer", with("iss", "https://evil.example"), jwks, {}},
        {"wrong audience", with("aud", "other"), jwks, {}},
        {"audience list without us", with("aud", {"a", "b"}), jwks, {}},
        {"azp of another", with("azp", "other"), jwks, {}},
        {"expired", with("exp", 1'700'000'000), jwks, {}},
        {"exp as text", with("exp", "4102444800"), jwks, {}},
        {"changed claims", token(*ec, es, claims()).replace(0, 0, ""), jwks, {}},
    };
    for (const Case& c : refused) {
        IssuerMetadata listed = metadata();
        if (!c.algorithms.empty()) listed.signingAlgorithms = c.algorithms;
        std::string tok = c.token;
        if (std::string(c.name) == "changed claims") {
            // Same signature over other claims.
            Json changed = claims();
            changed["sub"] = "admin";
            const std::size_t first = tok.find('.');
            const std::size_t second = tok.rfind('.');
            tok = tok.substr(0, first) + "." + base64Url(changed.dump()) + tok.substr(second);
        }
        EXPECT_THROW(validateIdToken(tok, c.jwks, listed, kNow), FormatFailure) << c.name;
    }
    // With no kid the single key of the type is taken.
    const std::string single = Json{{"keys", {ec->jwk, rsa->jwk}}}.dump();
    EXPECT_NO_THROW(validateIdToken(token(*ec, {{"alg", "ES256"}}, claims()), single, metadata(), kNow));
}

TEST(Metadata, IssuerAndEndpointsOnItsOriginAndTheScope) {
    const auto body = [](Json changes) {
        Json metadata = {{"issuer", kIssuer},
                         {"authorization_endpoint", "https://issuer.example/authorize"},
                         {"token_endpoint", "https://issuer.example:443/token"},
                         {"jwks_uri", "https://ISSUER.example/jwks"},
                         {"scopes_supported", {"email", "openid", "phone"}}};
        if (changes.is_object()) metadata.update(changes);
        return metadata.dump();
    };
    const IssuerMetadata parsed = parseMetadata(body(Json::object()), kIssuer);
    EXPECT_EQ(authorizationScope(parsed), "openid email");
    Json without = Json::parse(body(Json::object()));
    without.erase("scopes_supported");
    EXPECT_EQ(authorizationScope(parseMetadata(without.dump(), kIssuer)), "openid");
    EXPECT_EQ(discoveryAddress("https://a.example/tenant/"),
              "https://a.example/tenant/.well-known/openid-configuration");

    const Json refused[] = {
        {{"issuer", "https://issuer.example/"}},
        {{"jwks_uri", "https://keys.example/jwks"}},
        {{"token_endpoint", "http://issuer.example/token"}},
        {{"authorization_endpoint", "https://issuer.example:8443/authorize"}},
        {{"jwks_uri", 5}},
        {{"scopes_supported", "openid"}},
    };
    for (const Json& change : refused)
        EXPECT_THROW(parseMetadata(body(change), kIssuer), FormatFailure) << change.dump();
    Json missing = Json::parse(body(Json::object()));
    missing.erase("token_endpoint");
    EXPECT_THROW(parseMetadata(missing.dump(), kIssuer), FormatFailure);
}

TEST(TokenAnswer, BearerInAnyCaseAndAnExpiry) {
    const auto at = std::chrono::system_clock::time_point(std::chrono::milliseconds(1'700'000'000'600));
    const TokenAnswer answer =
        parseTokenAnswer(R"({"access_token":"t","token_type":"BeArEr","expires_in":60,"id_token":"x.y.z"})", at);
    EXPECT_EQ(answer.accessToken, "t");
    EXPECT_EQ(answer.expiresAt, std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'060)));
    EXPECT_EQ(answer.idToken, "x.y.z");
    EXPECT_EQ(
        parseTokenAnswer(R"({"access_token":"t","token_type":"bearer","expires_at":1800000000,"expires_in":5})", at)
            .expiresAt,
        std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000)));
    for (const char* refused :
         {R"({"access_token":"t","token_type":"mac","expires_in":60})", R"({"access_token":"t","token_type":"Bearer"})",
          R"({"access_token":5,"token_type":"Bearer","expires_in":60})",
          R"({"access_token":"t","token_type":"Bearer","expires_in":99999999999})",
          R"({"access_token":"t","token_type":"Bearer","expires_in":60,"id_token":1})", "[]"})
        EXPECT_THROW(parseTokenAnswer(refused, at), FormatFailure) << refused;
    EXPECT_EQ(errorCode(R"({"error":"invalid_grant"})"), "invalid_grant");
    EXPECT_EQ(errorCode("not json"), std::nullopt);
}

TEST(Encoding, PercentEncodingLeavesNoPlusAndFormDecodingTakesPlusAsBlank) {
    EXPECT_EQ(percentEncode("a+b/c=d&e f~"), "a%2Bb%2Fc%3Dd%26e%20f~");
    const auto pairs = decodeForm("code=a%2Bb+c&state=x&&empty");
    ASSERT_EQ(pairs.size(), 3u);
    EXPECT_EQ(pairs[0].second, "a+b c");
    EXPECT_EQ(pairs[2].first, "empty");
    EXPECT_EQ(base64Url(std::string(32, '\xff'), true).size(), 44u);
    EXPECT_EQ(decodeBase64Url(base64Url("\x01\x02\x03\x04")), std::string("\x01\x02\x03\x04"));
    EXPECT_EQ(decodeBase64Url("a+b"), std::nullopt);
}

}  // namespace
}  // namespace app::openid
