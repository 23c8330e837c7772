#pragma once
// Failures of the Talvo sign-in: every failure of TalvoIdentity::signIn is a
// TalvoSignInException with a Korean message; cancellation is its subclass.

#include <string>
#include <string_view>

#include "app/core/failure.hpp"

namespace app {

class TalvoSignInException : public Failure {
public:
    explicit TalvoSignInException(const std::string& message) : Failure(message) {}
    const char* message() const noexcept { return what(); }

    // The message for an OAuth "error" code of the issuer.
    static TalvoSignInException oauth(std::string_view code);
};

class TalvoSignInCancelled : public TalvoSignInException {
public:
    TalvoSignInCancelled() : TalvoSignInException(kText) {}
    static constexpr char kText[] = "Talvo 로그인을 취소했습니다.";
};

}  // namespace app
