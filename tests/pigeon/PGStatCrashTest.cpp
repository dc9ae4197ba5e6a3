// Crash safety of the statistics store, with real processes: a child program
// (the statistics client on a device folder) stores a numbered run of events
// and sends them in batches to a loopback statistics service; the test kills
// it with SIGKILL at chosen points and at seeded random ones, checks the
// store file with Python's sqlite3, starts the child again on the same folder
// and lets it drain. Every numbered event must reach the service and nothing
// may stay in the store. The wire format carries no batch identity, so the
// one batch whose acknowledgement the kill cut off goes again, whole, once;
// no other event may arrive twice.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/core/JSON.h"
#include "tests/support/PythonPlist.h"
#include "tests/support/Subprocess.h"
#include "tests/support/TestSupport.h"
#include "tools/devserver/StatService.h"

#ifndef TOVARAN_STAT_CRASH_CHILD
#error "TOVARAN_STAT_CRASH_CHILD names the built crash child program"
#endif

namespace {

// One accepted batch: the numbers of its numbered events.
using Batch = std::vector<int>;

// A statistics service on a raw loopback socket, so the test knows exactly
// when a request arrived and when its 200 was written. A hook runs at each
// request before it is answered; it may tell the service to drop the
// request unanswered (the child is dead by then).
class CrashService {
public:
    enum class Action { answer, drop };
    // The request's number (1, 2, ...), returns what to do. `afterWrite`, when
    // set by the hook, runs once the 200 is written.
    using Hook = std::function<Action(int request, std::function<void()>& afterWrite)>;

    CrashService() {
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int yes = 1;
        setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener_, 16) != 0)
            throw std::runtime_error("CrashService: cannot listen");
        socklen_t length = sizeof address;
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }

    ~CrashService() {
        stopping_ = true;
        shutdown(listener_, SHUT_RDWR);
        thread_.join();
        for (auto& connection : connections_) connection.join();
        close(listener_);
    }

    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/hstat/report"; }

    void setHook(Hook hook) {
        std::lock_guard lock(mutex_);
        hook_ = std::move(hook);
    }

    // The batches answered with 200, in order.
    std::vector<Batch> accepted() const {
        std::lock_guard lock(mutex_);
        return accepted_;
    }

    std::vector<std::string> problems() const {
        std::lock_guard lock(mutex_);
        return problems_;
    }

private:
    void serve() {
        while (!stopping_) {
            pollfd waiting{listener_, POLLIN, 0};
            if (poll(&waiting, 1, 100) <= 0) continue;
            const int connection = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection < 0) continue;
            // Each connection on a thread of its own, as kept-alive ones stay
            // open between requests: one request after another.
            connections_.emplace_back([this, connection] {
                while (handle(connection)) {
                }
                close(connection);
            });
        }
    }

    // Reads and answers one request; false when the connection is done.
    bool handle(int connection) {
        std::string data;
        size_t headerEnd = std::string::npos;
        char buffer[65536];
        while ((headerEnd = data.find("\r\n\r\n")) == std::string::npos) {
            if (!readSome(connection, buffer, sizeof buffer, data)) return false;
        }
        const std::string head = data.substr(0, headerEnd);
        size_t length = 0;
        std::string encoding;
        size_t lineStart = head.find("\r\n");
        while (lineStart != std::string::npos && lineStart < head.size()) {
            size_t lineEnd = head.find("\r\n", lineStart + 2);
            std::string line = head.substr(lineStart + 2, (lineEnd == std::string::npos ? head.size() : lineEnd) -
                                                               lineStart - 2);
            const size_t colon = line.find(':');
            if (colon != std::string::npos) {
                std::string name = line.substr(0, colon);
                for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                std::string value = line.substr(colon + 1);
                while (!value.empty() && value.front() == ' ') value.erase(0, 1);
                if (name == "content-length") length = std::stoul(value);
                if (name == "content-encoding") encoding = value;
            }
            lineStart = lineEnd;
        }
        std::string body = data.substr(headerEnd + 4);
        while (body.size() < length) {
            if (!readSome(connection, buffer, sizeof buffer, body)) return false;
        }

        Hook hook;
        int number = 0;
        {
            std::lock_guard lock(mutex_);
            hook = hook_;
            number = ++requests_;
        }
        std::function<void()> afterWrite;
        const Action action = hook ? hook(number, afterWrite) : Action::answer;
        if (action == Action::drop) return false;

        Batch batch;
        auto plain = devserver::decodeStatReport(encoding, body);
        auto events = plain ? platform::JSON::read(std::string_view(*plain)) : std::nullopt;
        {
            std::lock_guard lock(mutex_);
            if (!events || !events->isArray()) {
                problems_.push_back("undecodable batch");
            } else {
                for (const auto& event : *events->asArray()) {
                    const auto* id = event["ei"].asString();
                    if (id && id->size() > 1 && (*id)[0] == 'n') batch.push_back(std::stoi(id->substr(1)));
                }
            }
        }
        const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
        if (write(connection, reply.data(), reply.size()) != static_cast<ssize_t>(reply.size())) return false;
        {
            std::lock_guard lock(mutex_);
            accepted_.push_back(batch);
        }
        if (afterWrite) afterWrite();
        return true;
    }

    bool readSome(int connection, char* buffer, size_t size, std::string& into) {
        for (;;) {
            if (stopping_) return false;
            pollfd readable{connection, POLLIN, 0};
            const int ready = poll(&readable, 1, 100);
            if (ready == 0) continue;
            if (ready < 0) return false;
            const ssize_t n = read(connection, buffer, size);
            if (n <= 0) return false;
            into.append(buffer, static_cast<size_t>(n));
            return true;
        }
    }

    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
    std::vector<std::thread> connections_;  // used by the accepting thread only
    mutable std::mutex mutex_;
    Hook hook_;
    int requests_ = 0;
    std::vector<Batch> accepted_;
    std::vector<std::string> problems_;
};

// A run of the child, its standard output read line by line.
class Child : public testsupport::RunningProcess {
public:
    Child(const std::string& folder, const std::string& url, int first, int count)
        : RunningProcess({TOVARAN_STAT_CRASH_CHILD, folder, url, std::to_string(first), std::to_string(count)}) {}
    void killNow() { kill(SIGKILL); }
};

constexpr int kEvents = 40;

// Where a run is killed.
struct KillPoint {
    enum Kind { afterStored, holdingRequest, afterAcknowledged } kind;
    int at;  // the stored event's number, or the request's number
};

std::string describe(const KillPoint& point) {
    static const char* names[] = {"after stored event", "while holding request", "after acknowledging request"};
    return std::string(names[point.kind]) + " " + std::to_string(point.at);
}

// The store file as Python's sqlite3 reads it: "ok", then one line per
// status with its count.
std::string inspectStore(const std::string& folder) {
    const std::string script = R"(
import glob, sqlite3, sys
paths = glob.glob(sys.argv[1] + '/client/Documents/.heron_pgo_analysis.db')
if not paths:
    print('nofile'); sys.exit(0)
db = sqlite3.connect(paths[0])
print(db.execute('pragma integrity_check').fetchone()[0])
for status, count in db.execute('select status, count(*) from events group by status order by status'):
    print(status, count)
)";
    return testsupport::runPython(script, {folder}).out;
}

void runScenario(const KillPoint& point) {
    SCOPED_TRACE(describe(point));
    testsupport::TempDir folder;
    CrashService service;
    std::atomic<pid_t> victim{0};
    std::atomic<bool> killed{false};
    std::optional<Batch> cutOff;  // the batch acknowledged to a dead child

    // The child's process id, once the spawn has answered (never 0 when a
    // signal is sent: kill(0, ...) would signal this whole process group).
    auto child = [&] {
        pid_t pid = 0;
        while ((pid = victim.load()) <= 0) std::this_thread::yield();
        return pid;
    };
    if (point.kind != KillPoint::afterStored) {
        service.setHook([&, at = point.at](int request, std::function<void()>& afterWrite) {
            if (request != at || killed) return CrashService::Action::answer;
            // Marked before the signal: the test's wait may return at once.
            if (point.kind == KillPoint::holdingRequest) {
                killed = true;
                kill(child(), SIGKILL);
                return CrashService::Action::drop;
            }
            // Stopped before the 200 goes out, killed once it is written: the
            // child never reads the acknowledgement.
            killed = true;
            kill(child(), SIGSTOP);
            afterWrite = [&] { kill(child(), SIGKILL); };
            return CrashService::Action::answer;
        });
    }

    {
        Child first(folder.path().string(), service.url(), 1, kEvents);
        victim = first.pid();
        if (point.kind == KillPoint::afterStored) {
            ASSERT_TRUE(first.waitForLine("stored " + std::to_string(point.at)));
            killed = true;
            first.killNow();
        }
        const int status = first.wait();
        if (!killed) {
            // The kill point was never reached (fewer requests than asked).
            EXPECT_EQ(status, 0);
        } else {
            EXPECT_EQ(status, -1);
        }
    }
    if (point.kind == KillPoint::afterAcknowledged && killed) cutOff = service.accepted().back();
    service.setHook(nullptr);

    const std::string inspection = inspectStore(folder.path().string());
    if (inspection != "nofile\n") {
        EXPECT_EQ(inspection.substr(0, 3), "ok\n") << inspection;
        for (size_t at = inspection.find('\n') + 1; at < inspection.size();) {
            const size_t end = inspection.find('\n', at);
            const int status = std::stoi(inspection.substr(at, end - at));
            EXPECT_TRUE(status == 1 || status == 2) << inspection;
            at = end + 1;
        }
    }

    Child second(folder.path().string(), service.url(), 0, 0);
    ASSERT_TRUE(second.waitForLine("drained"));
    EXPECT_EQ(second.wait(), 0);
    EXPECT_TRUE(service.problems().empty());

    std::map<int, int> arrivals;
    for (const auto& batch : service.accepted())
        for (int n : batch) ++arrivals[n];
    // Numbers the kill stopped before they were stored never existed.
    int stored = kEvents;
    if (point.kind == KillPoint::afterStored) {
        stored = 0;
        while (stored < kEvents && arrivals.count(stored + 1)) ++stored;
        EXPECT_GE(stored, point.at);
    }
    const std::set<int> repeated = cutOff ? std::set<int>(cutOff->begin(), cutOff->end()) : std::set<int>{};
    for (int n = 1; n <= stored; ++n) {
        const int expected = repeated.count(n) ? 2 : 1;
        EXPECT_EQ(arrivals[n], expected) << "event " << n;
    }
    for (const auto& [n, times] : arrivals) EXPECT_LE(n, stored) << "event " << n << " arrived " << times;
    EXPECT_EQ(inspectStore(folder.path().string()).substr(0, 3), "ok\n");
    const std::string after = inspectStore(folder.path().string());
    EXPECT_EQ(after, "ok\n") << "rows left in the store";
    if (::testing::Test::HasFailure()) {
        std::string batches;
        for (const auto& batch : service.accepted()) {
            batches += "[";
            for (int n : batch) batches += std::to_string(n) + " ";
            batches += "] ";
        }
        ADD_FAILURE() << "batches accepted: " << batches;
    }
}

TEST(PGStatCrashTest, KillsAtEachPointLoseNothingAndRepeatOnlyTheCutOffBatch) {
    if (!testsupport::pythonPlistAvailable()) GTEST_SKIP() << "python3 is not available";
    const std::vector<KillPoint> points = {
        {KillPoint::afterStored, 17},
        {KillPoint::holdingRequest, 1},
        {KillPoint::holdingRequest, 3},
        {KillPoint::afterAcknowledged, 1},
        {KillPoint::afterAcknowledged, 4},
    };
    for (const auto& point : points) runScenario(point);
}

TEST(PGStatCrashTest, KillsAtSeededRandomMoments) {
    if (!testsupport::pythonPlistAvailable()) GTEST_SKIP() << "python3 is not available";
    std::mt19937 random(20261212);
    for (int round = 0; round < 6; ++round) {
        KillPoint point{};
        switch (random() % 3) {
        case 0:
            point = {KillPoint::afterStored, int(random() % kEvents) + 1};
            break;
        case 1:
            point = {KillPoint::holdingRequest, int(random() % 9) + 1};
            break;
        default:
            point = {KillPoint::afterAcknowledged, int(random() % 9) + 1};
            break;
        }
        runScenario(point);
    }
}

}  // namespace
