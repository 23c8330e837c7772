#pragma once
// The Talvo account sign-in: OpenID Connect authorization code with PKCE,
// a loopback redirect on 127.0.0.1 and the default browser, and the saved
// sign-in session kept by the runner. The access token goes into
// "X-Talvo-Authorization" of the device API.
//
// All of it runs on the GUI thread. One restore and one sign-in at a time,
// each shared by concurrent callers; destroying the identity destroys its
// running steps.

#include <QList>
#include <QSslCertificate>

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/core/channel_client.hpp"
#include "app/core/clock.hpp"
#include "app/server/http_call.hpp"
#include "app/stores/identity_session_store.hpp"
#include "app/server/loopback_reply.hpp"
#include "app/server/openid.hpp"
#include "app/server/talvo_sign_in_exception.hpp"
#include "app/core/task.hpp"

namespace app {

inline constexpr char kSignInRequiredText[] = "Talvo 로그인이 필요합니다. 서버 연결 화면에서 로그인해 주세요.";
inline constexpr char kBrowserFailedText[] = "기본 브라우저를 열 수 없습니다.";
inline constexpr char kSignInDoneText[] = "ZERAV 앱으로 돌아가 주세요.";
inline constexpr char kSignInUncheckedText[] = "로그인 응답을 확인하지 못했습니다. ZERAV 앱에서 다시 시도해 주세요.";

// "host:port" of an address as a person reads it, the port spelled out even
// when it is the scheme's default ("[::1]:443" for an IPv6 host).
std::string hostAndPort(const std::string& url);

// One cancellable sign-in (`_SignInAttempt`; C++ reserves names that begin
// with an underscore and a capital letter).
class SignInAttempt {
public:
    // TalvoSignInCancelled once cancelled.
    void check() const;
    // The completion's value, or TalvoSignInCancelled as soon as the attempt
    // is cancelled, whichever comes first.
    template <class T>
    Task<T> wait(Completion<T>& step) {
        check();
        const int id =
            onCancel([done = step.resolver()] { done.fail(std::make_exception_ptr(TalvoSignInCancelled())); });
        struct Remove {
            SignInAttempt* attempt;
            int id;
            ~Remove() { attempt->listeners_.erase(id); }
        } remove{this, id};
        co_return co_await step;
    }
    // Signals cancellation once.
    void cancel();
    bool cancelled() const noexcept { return cancelled_; }

private:
    int onCancel(std::function<void()> listener);
    bool cancelled_ = false;
    int nextId_ = 1;
    std::map<int, std::function<void()>> listeners_;
};

// Starts the browser program with the address as its only argument (no
// shell). A non-zero exit fails with kBrowserFailedText; a program still
// running after 10 s counts as launched and is left running.
Task<void> launchBrowser(std::string program, std::string address, Clock& clock);

class TalvoIdentity {
public:
    struct Settings {
        std::string issuer;                          // AppSettings::signInIssuer()
        std::uint16_t redirectPort = kRedirectPort;  // 0 in tests: any free port
        std::string browserProgram = "xdg-open";
        // Test-only: certificate authorities trusted in place of the system store.
        QList<QSslCertificate> trustedCertificates;
    };
    using BrowserLauncher = std::function<Task<void>(std::string address)>;

    // `channel` is "remote.lan_media"; both must outlive the identity.
    TalvoIdentity(ChannelClient& channel, Clock& clock, Settings settings);
    ~TalvoIdentity();
    TalvoIdentity(const TalvoIdentity&) = delete;
    TalvoIdentity& operator=(const TalvoIdentity&) = delete;

    // An access token exists and expires more than 15 s from now.
    bool signedIn() const;
    // The access token while signed in; else StateFailure kSignInRequiredText.
    std::string requireToken() const;

    // Reads the saved session once in this run (shared by concurrent callers).
    Task<void> restore();
    // Signs in unless signed in; concurrent callers share the one sign-in.
    // Fails with TalvoSignInException.
    Task<void> signIn();
    // Cancels the running sign-in and waits until it has ended.
    Task<void> cancelSignIn();
    // Forgets the token and removes the saved session.
    Task<void> clear();

    bool restored() const noexcept { return restored_; }
    bool signingIn() const noexcept { return signingIn_; }
    std::optional<std::chrono::system_clock::time_point> expiresAt() const { return expiresAt_; }

    // Opens the sign-in address; launchBrowser with the settings' program by default.
    BrowserLauncher browserLauncher;

private:
    struct Shared {
        bool running = false;
        std::vector<Completion<>::Resolver> waiters;
    };
    static Task<void> join(Shared& operation);
    static void settle(Shared& operation, std::exception_ptr error);

    Task<void> runRestore();
    Task<void> runSignIn(std::shared_ptr<SignInAttempt> attempt);
    Task<void> steps(SignInAttempt& attempt, std::unique_ptr<LoopbackReply>& reply, const char*& label);
    Task<HttpAnswer> fetch(SignInAttempt& attempt, HttpRequestSpec spec);

    Clock& clock_;
    Settings settings_;
    WindowsIdentitySessionStore store_;
    std::optional<std::string> accessToken_;
    std::optional<std::chrono::system_clock::time_point> expiresAt_;
    bool restored_ = false;
    Shared restoring_;
    Shared signing_;
    bool signingIn_ = false;
    std::shared_ptr<SignInAttempt> attempt_;
    TaskScope scope_;
};

}  // namespace app
