// The OpenID Connect issuer: discovery, authorize (PKCE S256, loopback
// redirect of a native app), token (form body), JWKS with one ES256 key.

#include <regex>

#include "tools/test_server/test_server.hpp"

namespace remote::test_server {

namespace {

constexpr char kClientId[] = "zerav-desktop";

std::int64_t seconds_since_epoch(Clock::time_point when) {
    return std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch()).count();
}

// The pairs of a query or form; false when a name occurs twice.
bool single_pairs(std::string_view text, std::map<std::string, std::string>& out) {
    for (auto& [name, value] : parse_form(text))
        if (!out.emplace(std::move(name), std::move(value)).second) return false;
    return true;
}

HttpResponse page(int status, const std::string& text) {
    HttpResponse response;
    response.status = status;
    response.headers = {{"Content-Type", "text/plain; charset=utf-8"}, {"Cache-Control", "no-store"}};
    response.body = text;
    return response;
}

HttpResponse redirect(const std::string& location) {
    HttpResponse response;
    response.status = 302;
    response.headers = {{"Location", location}, {"Cache-Control", "no-store"}};
    return response;
}

// Codes hold "+", "/" and "=" so that clients must encode and decode them.
std::string new_authorization_code() { return "zc+" + base64_standard(random_bytes(25)) + "/x="; }

}  // namespace

HttpResponse TestServer::discovery() {
    const std::string origin = modes_.jwks_other_origin ? other_origin_ + "/issuer" : issuer();
    Json metadata = {
        {"issuer", issuer()},
        {"authorization_endpoint", issuer() + "/authorize"},
        {"token_endpoint", issuer() + "/token"},
        {"jwks_uri", origin + "/jwks"},
        {"response_types_supported", {"code"}},
        {"subject_types_supported", {"public"}},
        {"id_token_signing_alg_values_supported", {"ES256"}},
        {"code_challenge_methods_supported", {"S256"}},
        {"grant_types_supported", {"authorization_code"}},
        {"token_endpoint_auth_methods_supported", {"none"}},
    };
    if (!modes_.no_scopes_supported) metadata["scopes_supported"] = {"openid", "profile", "email"};
    return json_answer(200, metadata);
}

HttpResponse TestServer::jwks() {
    const std::string& xy = signing_key_.public_xy();
    return json_answer(200, {{"keys",
                              {{{"kty", "EC"},
                                {"crv", "P-256"},
                                {"x", base64url(xy.substr(0, 32))},
                                {"y", base64url(xy.substr(32))},
                                {"use", "sig"},
                                {"alg", "ES256"},
                                {"kid", kid_}}}}});
}

HttpResponse TestServer::authorize(const HttpRequest& request) {
    std::map<std::string, std::string> query;
    if (!single_pairs(request.query, query)) return page(400, "a parameter occurs twice");
    const auto get = [&](const char* name) {
        const auto found = query.find(name);
        return found == query.end() ? std::string() : found->second;
    };
    // Without a known client and a loopback redirect of its own there is nobody to redirect to.
    static const std::regex loopback(R"(http://127\.0\.0\.1:([1-9][0-9]{0,4})/callback)");
    std::smatch port;
    const std::string redirect_uri = get("redirect_uri");
    if (get("client_id") != kClientId) return page(400, "unknown client");
    if (!std::regex_match(redirect_uri, port, loopback) || std::stoi(port[1]) > 65535)
        return page(400, "redirect_uri is not a loopback callback of this client");

    const std::string state = get("state");
    const auto fail = [&](const std::string& error) {
        std::string location = redirect_uri + "?error=" + percent_encode(error);
        if (!state.empty()) location += "&state=" + percent_encode(state);
        return redirect(location);
    };
    static const std::regex challenge_form(R"([A-Za-z0-9_-]{43})");
    if (get("response_type") != "code") return fail("unsupported_response_type");
    if (get("code_challenge_method") != "S256" || !std::regex_match(get("code_challenge"), challenge_form) ||
        state.empty() || get("nonce").empty())
        return fail("invalid_request");
    if (modes_.access_denied) return fail("access_denied");

    const std::string code = new_authorization_code();
    codes_[code] = AuthorizationCode{redirect_uri,
                                     get("code_challenge"),
                                     get("nonce"),
                                     modes_.subject,
                                     get("scope"),
                                     Clock::now() + std::chrono::seconds(lifetimes_.code)};
    return redirect(redirect_uri + "?code=" + percent_encode(code) + "&state=" + percent_encode(state));
}

HttpResponse TestServer::token(const HttpRequest& request) {
    std::map<std::string, std::string> form;
    const auto error = [](const std::string& code) { return json_answer(400, {{"error", code}}); };
    if (!single_pairs(request.body, form)) return error("invalid_request");
    if (form["grant_type"] != "authorization_code") return error("unsupported_grant_type");
    if (form["client_id"] != kClientId) return error("invalid_client");
    const auto found = codes_.find(form["code"]);
    if (found == codes_.end()) return error("invalid_grant");
    const AuthorizationCode code = found->second;
    codes_.erase(found);  // single use, also when the exchange fails
    if (modes_.invalid_grant || Clock::now() >= code.expiry || form["redirect_uri"] != code.redirect_uri ||
        base64url(sha256(form["code_verifier"])) != code.challenge)
        return error("invalid_grant");

    const std::string access_token = base64url(random_bytes(32));
    access_tokens_[access_token] = Expiring{code.subject, Clock::now() + std::chrono::seconds(lifetimes_.access_token)};
    Json answer = {{"access_token", access_token},
                   {"token_type", modes_.token_type_mac ? "mac" : "Bearer"},
                   {"expires_in", lifetimes_.access_token},
                   {"scope", code.scope}};
    // Like any OpenID provider: no "openid" scope, no ID token.
    bool openid = false;
    for (std::size_t at = 0; at <= code.scope.size();) {
        const std::size_t blank = std::min(code.scope.find(' ', at), code.scope.size());
        openid = openid || code.scope.substr(at, blank - at) == "openid";
        at = blank + 1;
    }
    if (openid) answer["id_token"] = id_token(code);
    return json_answer(200, answer);
}

std::string TestServer::id_token(const AuthorizationCode& code) {
    const Clock::time_point now = Clock::now();
    const Clock::time_point issued = modes_.expired_id_token ? now - std::chrono::minutes(10) : now;
    const Clock::time_point expiry = modes_.expired_id_token ? now - std::chrono::minutes(5) : now + std::chrono::minutes(5);
    const Json claims = {{"iss", issuer()},
                         {"sub", code.subject},
                         {"aud", modes_.wrong_audience ? "another-client" : kClientId},
                         {"azp", kClientId},
                         {"exp", seconds_since_epoch(expiry)},
                         {"iat", seconds_since_epoch(issued)},
                         {"nonce", modes_.wrong_nonce ? code.nonce + "x" : code.nonce}};
    const std::string payload = base64url(claims.dump());
    if (modes_.alg_none) return base64url(Json{{"alg", "none"}, {"typ", "JWT"}}.dump()) + "." + payload + ".";
    if (modes_.hs256) {
        // The known forgery: HMAC keyed with public key material (here the x coordinate).
        const std::string input = base64url(Json{{"alg", "HS256"}, {"typ", "JWT"}, {"kid", kid_}}.dump()) + "." + payload;
        return input + "." + base64url(hmac_sha256(signing_key_.public_xy().substr(0, 32), input));
    }
    const std::string input = base64url(Json{{"alg", "ES256"}, {"typ", "JWT"}, {"kid", kid_}}.dump()) + "." + payload;
    return input + "." + base64url(signing_key_.sign(input));
}

}  // namespace remote::test_server
