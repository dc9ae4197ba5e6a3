// The development server's program, run as a person runs it: a port that
// another server holds is refused in one line with a non-zero status,
// whichever of its listeners asks for it, and the server that holds it goes
// on serving; a restart takes its port again while the last run's
// connections still wait out their close; a bad accounts file is one line and
// status 2 before anything starts.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/Subprocess.h"
#include "tests/support/TestSupport.h"

#ifndef TOVARAN_DEVSERVER_PROGRAM
#error "TOVARAN_DEVSERVER_PROGRAM names the built development server"
#endif

namespace {

constexpr auto kTimeout = std::chrono::seconds(60);
constexpr const char* kProgram = TOVARAN_DEVSERVER_PROGRAM;

// Every listener's option, each on an ephemeral port unless `taken` names
// it with a port of its own.
std::vector<std::string> arguments(const std::map<std::string, int>& taken = {}) {
    std::vector<std::string> argv{kProgram};
    for (const char* option :
         {"--port", "--otter-port", "--finch-port", "--analytics-port", "--analytics-fallback-port"}) {
        const auto found = taken.find(option);
        argv.insert(argv.end(), {option, std::to_string(found == taken.end() ? 0 : found->second)});
    }
    return argv;
}

// A server program running beside the test, with the ports its banner
// names, by the option that sets each.
struct Server {
    std::unique_ptr<testsupport::RunningProcess> process;
    std::map<std::string, int> ports;
};

// Starts the program and reads its banner to the last line; no ports when
// the program ended before it.
Server start(const std::vector<std::string>& argv) {
    Server server{std::make_unique<testsupport::RunningProcess>(argv), {}};
    const std::regex address("http://127\\.0\\.0\\.1:([0-9]+)/");
    auto portsIn = [&](const std::string& line) {
        std::vector<int> found;
        for (std::sregex_iterator at(line.begin(), line.end(), address), end; at != end; ++at)
            found.push_back(std::stoi((*at)[1]));
        return found;
    };
    while (const auto line = server.process->readLine()) {
        const auto found = portsIn(*line);
        if (line->starts_with("tovaran-devserver: serving on ") && found.size() == 1) {
            server.ports["--port"] = found[0];
        } else if (line->starts_with("  Otter server: ") && found.size() == 1) {
            server.ports["--otter-port"] = found[0];
        } else if (line->starts_with("  Finch server: ") && found.size() == 1) {
            server.ports["--finch-port"] = found[0];
        } else if (line->starts_with("  analytics log service: ") && found.size() == 2) {
            server.ports["--analytics-port"] = found[0];
            server.ports["--analytics-fallback-port"] = found[1];
            return server;
        }
    }
    server.ports.clear();
    return server;
}

// What a server program that should not start wrote, standard output and
// error together, and its exit status: read until its output ends or until
// its banner says that it serves after all (it is then stopped).
struct Refusal {
    std::vector<std::string> lines;
    int exitCode = -1;
};
Refusal refusal(const std::vector<std::string>& argv) {
    std::vector<std::string> shell{"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1"};
    shell.insert(shell.end(), argv.begin(), argv.end());
    testsupport::RunningProcess process(shell);
    Refusal refused;
    while (const auto line = process.readLine()) {
        refused.lines.push_back(*line);
        if (line->starts_with("tovaran-devserver: serving on ")) {
            process.kill(SIGTERM);
            break;
        }
    }
    refused.exitCode = process.wait();
    return refused;
}

// A GET of `path` on a connection of its own, read until the server closes
// it; the status line.
std::string get(int port, const std::string& path) {
    const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(uint16_t(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string reply;
    if (::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
        if (::send(socket, request.data(), request.size(), MSG_NOSIGNAL) == ssize_t(request.size())) {
            char buffer[4096];
            for (ssize_t n; (n = ::recv(socket, buffer, sizeof buffer, 0)) > 0;) reply.append(buffer, size_t(n));
        }
    }
    ::close(socket);
    return reply.substr(0, reply.find("\r\n"));
}

// Whether a TCP socket of this machine's loopback tables with this local
// port waits out its close (TIME_WAIT).
bool waitsOutItsClose(int port) {
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, peer, state;
        fields >> slot >> local >> peer >> state;
        if (state == "06" && std::stoi(local.substr(local.find(':') + 1), nullptr, 16) == port) return true;
    }
    return false;
}

TEST(DevServerProgramTest, APortAnotherServerHoldsIsRefusedInOneLine) {
    Server first = start(arguments());
    ASSERT_EQ(first.ports.size(), 5u) << "the first server did not start";
    const struct {
        const char* option;
        const char* server;  // how the error names the listener's server
    } cases[] = {
        {"--port", ""},
        {"--otter-port", "Otter server: "},
        {"--finch-port", "Finch server: "},
        {"--analytics-port", "analytics service: "},
        {"--analytics-fallback-port", "analytics service: "},
    };
    for (const auto& c : cases) {
        const int port = first.ports.at(c.option);
        const Refusal second = refusal(arguments({{c.option, port}}));
        EXPECT_EQ(second.lines, std::vector<std::string>{std::string("tovaran-devserver: ") + c.server +
                                                         "cannot listen on 127.0.0.1:" + std::to_string(port) +
                                                         ": the port is already in use"})
            << c.option;
        EXPECT_EQ(second.exitCode, 1) << c.option;
    }
    // The first server still answers on its port, and says so.
    EXPECT_EQ(get(first.ports.at("--port"), "/still-there"), "HTTP/1.1 404 Not Found");
    EXPECT_TRUE(first.process->waitForLine("GET /still-there"));
}

TEST(DevServerProgramTest, ARestartTakesThePortWhileTheLastRunsConnectionsWaitOutTheirClose) {
    Server first = start(arguments());
    ASSERT_EQ(first.ports.size(), 5u) << "the first server did not start";
    const int port = first.ports.at("--port");
    // The server closes the connection first, so its side of it waits out
    // the close on the server's port.
    EXPECT_EQ(get(port, "/before"), "HTTP/1.1 404 Not Found");
    first.process->kill(SIGTERM);
    EXPECT_TRUE(first.process->waitForLine("tovaran-devserver: stopped"));
    EXPECT_EQ(first.process->wait(), 0);
    ASSERT_TRUE(waitsOutItsClose(port)) << "no connection on port " << port << " waits out its close";

    Server again = start(arguments({{"--port", port}}));
    ASSERT_EQ(again.ports.size(), 5u) << "the restart did not start";
    EXPECT_EQ(again.ports.at("--port"), port);
    EXPECT_EQ(get(port, "/after"), "HTTP/1.1 404 Not Found");
}

TEST(DevServerProgramTest, ABadAccountsFileIsOneLineBeforeAnythingStarts) {
    testsupport::TempDir folder;
    const std::string missing = (folder.path() / "missing.json").string();
    const std::string notJSON = (folder.path() / "not.json").string();
    const std::string badSeller = (folder.path() / "seller.json").string();
    std::ofstream(notJSON) << "[";
    std::ofstream(badSeller) << R"([{"phone":"1380000000","password":"p","isHaveShop":"1"}])";
    const std::string program = "tovaran-devserver: --accounts ";
    const struct {
        std::string file;
        std::string error;  // the line's start; it ends with its one line break
    } cases[] = {
        {missing, program + "cannot read " + missing + ": No such file or directory\n"},
        {folder.path().string(), program + "cannot read " + folder.path().string() + ": Is a directory\n"},
        {notJSON, program + notJSON + ": not JSON: JSON text is malformed around line 1, column 2"},
        {badSeller, program + badSeller + ": seller 0: \"phone\" must be a string of 11 digits\n"},
    };
    for (const auto& c : cases) {
        auto argv = arguments();
        argv.insert(argv.end(), {"--accounts", c.file});
        const auto result = testsupport::runProcess(argv, {}, kTimeout);
        EXPECT_FALSE(result.timedOut) << c.file << ": the server started";
        EXPECT_EQ(result.exitCode, 2) << c.file;
        EXPECT_EQ(result.err.rfind(c.error, 0), 0u) << result.err;
        EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
        EXPECT_TRUE(result.err.ends_with("\n")) << result.err;
        EXPECT_EQ(result.out, "") << c.file;
    }
}

}  // namespace
