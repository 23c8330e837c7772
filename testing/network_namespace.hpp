#pragma once
// A network namespace of a test's own and a way to run test code inside it.
// Nothing a test does there reaches the machine's own network: its
// interfaces, addresses, routes and per-namespace settings
// (/proc/sys/net/...) are the namespace's alone. Needs root (CAP_SYS_ADMIN)
// and iproute2; a test checks for root and skips itself without it.

#include <functional>
#include <string>

namespace test_support {

// A named network namespace ("ip netns add"), named `prefix` and this
// process's id so that tests running side by side never share one, its
// loopback interface up. made() is false when it could not be made, and then
// nothing of it is left. The destructor deletes it, and with it every
// interface moved into it and every socket left in it.
class NetworkNamespace {
public:
    explicit NetworkNamespace(const std::string& prefix);
    ~NetworkNamespace();
    NetworkNamespace(const NetworkNamespace&) = delete;
    NetworkNamespace& operator=(const NetworkNamespace&) = delete;

    bool made() const noexcept { return made_; }
    const std::string& name() const noexcept { return name_; }

private:
    std::string name_;
    bool made_ = false;
};

// Runs `body` on a thread of its own that has entered the named network
// namespace, and returns once the body has: every socket the body opens, and
// every thread it starts, lives in that namespace. When entering fails the
// body does not run and the test has a failure; an exception that leaves the
// body is a failure with its text.
void in_network_namespace(const std::string& name, const std::function<void()>& body);

}  // namespace test_support
