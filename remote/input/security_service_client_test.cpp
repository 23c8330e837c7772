// test-labels: unit
// The security-service client against stand-in service processes under a
// private root folder.
#include <gtest/gtest.h>

#include <string>

#include "remote/input/admin_pipe_formats.hpp"
#include "remote/input/service_clients.hpp"
#include "remote/input/service_test_support.hpp"

namespace {

using namespace remote::input;
using namespace remote::input::testing;

std::vector<std::uint8_t> reply_bytes(std::uint32_t status) {
    SecurityServiceReply reply;
    reply.status = status;
    return bytes_of(reply);
}

TEST(SecurityService, ServiceState) {
    ServiceRoot root;
    const ServiceEndpoint endpoint = security_service_endpoint(root.path());
    EXPECT_EQ(request_security_service(0, endpoint), 1060u);
    root.install(Service::security);
    EXPECT_EQ(request_security_service(0, endpoint), 1062u);
    EXPECT_EQ(request_security_service(2, endpoint), 87u) << "the command is checked before the service";
}

TEST(SecurityService, ExchangeOutcomes) {
    auto other_magic = reply_bytes(0);
    other_magic[3] = '2';
    auto nine = reply_bytes(0);
    nine.push_back(0);
    struct Case {
        const char* name;
        std::uint32_t command;
        std::optional<std::vector<std::uint8_t>> reply;
        std::uint32_t result;
        std::string report;  // after the 8-byte request
    } cases[] = {
        {"probe answered 0", 0, reply_bytes(0), 0, " ack:5a535331"},
        {"action answered 1234", 1, reply_bytes(1234), 1234, " ack:5a535331"},
        {"another magic", 0, other_magic, 13, " ack:"},
        {"nine bytes", 0, nine, 13, " ack:"},
        {"silent", 0, std::nullopt, 1460, ""},
    };
    for (const Case& c : cases) {
        ServiceRoot root;
        root.install(Service::security);
        StandInService service(root.registry(), Service::security, Script{true, true, c.reply});
        ServiceEndpoint endpoint = security_service_endpoint(root.path());
        if (!c.reply) endpoint.reply_timeout_ms = 100;
        EXPECT_EQ(request_security_service(c.command, endpoint), c.result) << c.name;
        SecurityServiceRequest request;
        request.command = c.command;
        EXPECT_EQ(service.report(), hex(bytes_of(request)) + c.report) << c.name;
    }
}

TEST(SecurityService, AnotherServerProcessReceivesNothing) {
    ServiceRoot root;
    root.install(Service::security);
    StandInService holder(root.registry(), Service::security, Script{true, false, {}});
    StandInService other(root.registry(), Service::security, Script{false, true, reply_bytes(0)});
    EXPECT_EQ(request_security_service(1, security_service_endpoint(root.path())), 5u);
    EXPECT_EQ(other.report(), " ack:");
}

}  // namespace
