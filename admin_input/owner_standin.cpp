// A stand-in for the main program in the administrator input helper's tests,
// driven line by line on stdin; it answers each command with one line.
//   owner_standin client <helper>   AdminInputClient with the helper started
//                                   directly; prints "connected <pid>" or
//                                   "failed <text>"; then
//                                   "event T A B C D V", "text <hex>",
//                                   "release" → "ok <armed> <injected>
//                                   <released> <refused> <failures>
//                                   <held keys> <held buttons> <last error>"
//                                   or "error <text>"
//   owner_standin raw [<helper> [<watch pid>]]
//                                   its own socket; prints "socket <name>",
//                                   starts the helper when given ("helper
//                                   <pid>"), then "connected" or "timeout";
//                                   "send <hex>" → "reply <length> <status>
//                                   <armed> <injected>", "closed" or
//                                   "timeout"; "wait" → "exit <status>"
//   owner_standin service <root>    as client, with the helper started by the
//                                   input service under <root>; "again"
//                                   builds another client ("connected <pid>"
//                                   or "failed <text>"), "drop" ends the
//                                   current one ("dropped")
//   owner_standin host-service <root>
//                                   HostInput::start_admin_helper_via_service;
//                                   prints "started 1" or "started 0"; then
//                                   "event ..." applies through HostInput
//   owner_standin idle              prints "ready"
// "quit" (or the end of stdin) ends it. The socket is found through
// $XDG_RUNTIME_DIR.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "remote/common/process.hpp"
#include "remote/common/runtime_folder.hpp"
#include "remote/input/admin_input_client.hpp"
#include "remote/input/host_input.hpp"

namespace {

using namespace remote::input;

void say(const std::string& line) {
    std::cout << line << std::endl;
}

std::string bytes_from_hex(const std::string& hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(char(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

std::string stats_line(const HostInputStats& s) {
    std::ostringstream out;
    out << "ok " << unsigned(s.armed) << ' ' << s.injected << ' ' << s.released << ' ' << s.refused << ' '
        << s.failures << ' ' << s.held_keys << ' ' << s.held_buttons << ' ' << s.last_error;
    return out.str();
}

// "T A B C D V": the event's five fields and the virtual-desktop flag.
RcInputEvent read_event(std::istream& in, bool& virtual_desktop) {
    RcInputEvent e{};
    int v = 0;
    in >> e.type >> e.a >> e.b >> e.c >> e.d >> v;
    virtual_desktop = v != 0;
    return e;
}

std::unique_ptr<AdminInputClient> connect(HelperLauncher& launcher) {
    try {
        auto c = std::make_unique<AdminInputClient>(launcher);
        say("connected " + std::to_string(c->helper_pid()));
        return c;
    } catch (const std::exception& e) {
        say(std::string("failed ") + e.what());
        return nullptr;
    }
}

int client(HelperLauncher& launcher, bool keep_going) {
    std::unique_ptr<AdminInputClient> c = connect(launcher);
    if (!c && !keep_going) return 0;
    for (std::string line; std::getline(std::cin, line);) {
        std::istringstream in(line);
        std::string command;
        in >> command;
        if (command == "quit") break;
        try {
            if (command == "again") {
                std::unique_ptr<AdminInputClient> next = connect(launcher);
                if (next) c = std::move(next);
            } else if (command == "drop") {
                c.reset();
                say("dropped");
            } else if (!c) {
                say("error no client");
            } else if (command == "event") {
                bool virtual_desktop = false;
                const RcInputEvent e = read_event(in, virtual_desktop);
                say(stats_line(c->send_event(e, virtual_desktop)));
            } else if (command == "text") {
                std::string hex;
                in >> hex;
                say(stats_line(c->send_text(bytes_from_hex(hex))));
            } else if (command == "release") {
                say(stats_line(c->release()));
            } else {
                say("unknown");
            }
        } catch (const std::exception& e) {
            say(std::string("error ") + e.what());
        }
    }
    return 0;
}

int host_service(const std::string& root) {
    HostInput input;
    const bool started = input.start_admin_helper_via_service(root);
    say(started ? "started 1" : "started 0");
    for (std::string line; std::getline(std::cin, line);) {
        std::istringstream in(line);
        std::string command;
        in >> command;
        if (command == "quit") break;
        try {
            if (command == "event") {
                bool virtual_desktop = false;
                const RcInputEvent e = read_event(in, virtual_desktop);
                input.apply(e, virtual_desktop);
                say(stats_line(input.stats()));
            } else {
                say("unknown");
            }
        } catch (const std::exception& e) {
            say(std::string("error ") + e.what());
        }
    }
    return 0;
}

int raw(int argc, char** argv) {
    const std::string name = helper_socket_name(new_helper_guid());
    const std::string path = (remote::runtime_folder() / name).string();
    const int listener = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    if (::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 1) != 0) {
        say("failed bind");
        return 1;
    }
    say("socket " + name);
    pid_t helper = -1;
    if (argc >= 3) {
        std::vector<std::string> args{name, std::to_string(::getpid())};
        if (argc >= 4) args.push_back(argv[3]);
        const remote::SpawnOutcome outcome = remote::spawn_process(argv[2], args);
        helper = outcome.pid;
        say("helper " + std::to_string(helper));
    }
    pollfd p{listener, POLLIN, 0};
    if (::poll(&p, 1, 10000) != 1) {
        say("timeout");
    } else {
        say("connected");
    }
    const int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ::unlink(path.c_str());
    for (std::string line; std::getline(std::cin, line);) {
        std::istringstream in(line);
        std::string command;
        in >> command;
        if (command == "quit") break;
        if (command == "send") {
            std::string hex;
            in >> hex;
            const std::string bytes = bytes_from_hex(hex);
            ::send(connection, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            pollfd r{connection, POLLIN, 0};
            if (::poll(&r, 1, 3000) != 1) {
                say("timeout");
                continue;
            }
            InputHelperReply reply{};
            const ssize_t n = ::recv(connection, &reply, sizeof reply, MSG_TRUNC);
            if (n <= 0) {
                say("closed");
                continue;
            }
            say("reply " + std::to_string(n) + " " + std::to_string(reply.status) + " " +
                std::to_string(unsigned(reply.stats.armed)) + " " + std::to_string(reply.stats.injected));
        } else if (command == "wait") {
            int status = 0;
            if (helper > 0 && ::waitpid(helper, &status, 0) == helper && WIFEXITED(status)) {
                say("exit " + std::to_string(WEXITSTATUS(status)));
            } else {
                say("exit signal");
            }
        } else {
            say("unknown");
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc >= 2 ? argv[1] : "";
    if (mode == "client" && argc == 3) {
        DirectLauncher launcher(argv[2]);
        return client(launcher, false);
    }
    if (mode == "service" && argc == 3) {
        ServiceLauncher launcher(input_service_endpoint(argv[2]));
        return client(launcher, true);
    }
    if (mode == "host-service" && argc == 3) return host_service(argv[2]);
    if (mode == "raw") return raw(argc, argv);
    if (mode == "idle") {
        say("ready");
        for (std::string line; std::getline(std::cin, line) && line != "quit";) {
        }
        return 0;
    }
    return 2;
}
