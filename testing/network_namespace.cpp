#include "testing/network_namespace.hpp"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <exception>
#include <thread>

namespace test_support {

namespace {

bool run_quietly(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

}  // namespace

NetworkNamespace::NetworkNamespace(const std::string& prefix) : name_(prefix + "-" + std::to_string(::getpid())) {
    if (!run_quietly("ip netns add " + name_)) return;
    made_ = true;
    if (!run_quietly("ip -n " + name_ + " link set lo up")) {
        run_quietly("ip netns delete " + name_);
        made_ = false;
    }
}

NetworkNamespace::~NetworkNamespace() {
    if (made_) run_quietly("ip netns delete " + name_);
}

void in_network_namespace(const std::string& name, const std::function<void()>& body) {
    std::thread worker([&] {
        const int fd = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0) << name;
        const int entered = ::setns(fd, CLONE_NEWNET);
        ::close(fd);
        ASSERT_EQ(entered, 0) << name;
        try {
            body();
        } catch (const std::exception& error) {
            ADD_FAILURE() << "in " << name << ": " << error.what();
        }
    });
    worker.join();
}

}  // namespace test_support
