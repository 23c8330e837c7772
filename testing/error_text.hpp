#pragma once
// The text of what a call throws, for tests that go on to use the text
// itself (log it, compare it with another failure's text). A test that only
// checks the message uses testing::ThrowsMessage<E>(...) instead.

#include <exception>
#include <string>
#include <utility>

namespace test_support {

// what() of the `E` that `call` throws; "" when it returns. Exceptions of
// other types pass through.
template <class E = std::exception, class Call>
std::string error_of(Call&& call) {
    try {
        std::forward<Call>(call)();
    } catch (const E& e) {
        return e.what();
    }
    return "";
}

}  // namespace test_support
