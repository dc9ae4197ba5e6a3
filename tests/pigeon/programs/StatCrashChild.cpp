// The statistics client on a device folder, for the crash-safety test: it
// stores a numbered run of custom events ("n<number>"), then sends every
// stored event in batches to the loopback statistics service and exits once
// the store is empty. The test kills it with SIGKILL at chosen moments and
// starts it again on the same folder to let it drain.
//
//   StatCrashChild FOLDER REPORT_URL FIRST COUNT
//       FOLDER holds the client's sandbox ("client") and the device
//       ("device"); both are made on the first run and reused after.
//       Events FIRST .. FIRST+COUNT-1 are stored (COUNT may be 0). Prints
//       "stored <n>" once event n is in the store, "storedall" before the
//       sending starts and "drained" at the end.
//
// Exit status 0 when drained, 2 when the set-up failed, 3 when the store
// could not be drained.
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "pigeon/stat/PGStat.h"
#include "pigeon/stat/PGStatConfig.h"
#include "pigeon/stat/PGStatDispatcher.h"
#include "pigeon/stat/PGStatStore.h"
#include "platform/device/Device.h"
#include "platform/files/Bundle.h"
#include "platform/files/Sandbox.h"
#include "platform/net/Reachability.h"
#include "platform/threads/Dispatch.h"

namespace {

struct Rows {
    bool read = false;  // false: the count could not be taken (the store was busy)
    int waiting = 0;
    int inFlight = 0;
};

// Counts the rows on a connection of its own, waiting while the store's
// connection holds its lock.
Rows countRows() {
    Rows rows;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(pigeon::PGStatStore::databasePath().c_str(), &db, SQLITE_OPEN_READONLY, nullptr) ==
        SQLITE_OK) {
        sqlite3_busy_timeout(db, 10000);
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db, "select status, count(*) from events group by status", -1, &statement,
                               nullptr) == SQLITE_OK) {
            int result = SQLITE_ROW;
            while ((result = sqlite3_step(statement)) == SQLITE_ROW) {
                const int status = sqlite3_column_int(statement, 0);
                const int count = sqlite3_column_int(statement, 1);
                (status == 2 ? rows.inFlight : rows.waiting) += count;
            }
            rows.read = result == SQLITE_DONE;
        }
        sqlite3_finalize(statement);
    }
    sqlite3_close(db);
    return rows;
}

void say(const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: StatCrashChild FOLDER REPORT_URL FIRST COUNT\n");
        return 2;
    }
    const std::filesystem::path folder = argv[1];
    const std::string reportURL = argv[2];
    const int first = std::atoi(argv[3]);
    const int count = std::atoi(argv[4]);

    auto sandbox = platform::Sandbox::create((folder / "client").string());
    if (!sandbox) return 2;
    if (!std::filesystem::exists(sandbox->bundlePath() + "/Info.plist")) {
        platform::AppBundleInfo info;
        info.identifier = "com.tovaran.statcrash";
        info.name = "App";
        if (!platform::Bundle::writeAppBundle(sandbox->bundlePath(), info)) return 2;
    }
    auto device = platform::Device::create((folder / "device").string());
    if (!device) return 2;
    platform::Sandbox::setCurrent(sandbox);
    platform::Device::setCurrent(device);
    platform::Reachability::setNetworkState(platform::Reachability::NetworkState::Cellular);

    auto config = pigeon::PGStatConfig::getInstance();
    config->statReportURL = reportURL;
    config->reportStrategy = 6;  // store only; the sending below is explicit
    config->maxLoadEventCount = 5;

    pigeon::PGStat::startWithAppkey(std::string("HSTATcrash"));
    auto heron = pigeon::PGStat::getTaskQueue();
    auto store = pigeon::PGStatStore::getInstance();
    auto dispatcher = pigeon::PGStatDispatcher::getInstance();
    for (int n = first; n < first + count; ++n) {
        pigeon::PGStat::trackCustomEvent("n" + std::to_string(n), std::nullopt);
        heron->sync([] {});
        store->taskQueue()->sync([] {});
        say("stored " + std::to_string(n));
    }
    heron->sync([] {});
    store->taskQueue()->sync([] {});
    say("storedall");

    // Sends until nothing is left, one round of batches at a time (a round
    // goes on batch after batch until nothing waits or a send fails). A new
    // round starts only once the last one has stopped: its rows no longer
    // change from one look to the next and none is in flight. A store that cannot be drained within
    // a minute ends the run (status 3).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    pigeon::PGStat::commitCachedStats(-1);
    Rows last;
    for (;;) {
        if (std::chrono::steady_clock::now() > deadline) {
            say("stuck");
            return 3;
        }
        store->taskQueue()->sync([] {});
        dispatcher->taskQueue()->sync([] {});
        store->taskQueue()->sync([] {});
        const Rows rows = countRows();
        if (!rows.read) continue;
        if (rows.waiting == 0 && rows.inFlight == 0) break;
        if (last.read && rows.inFlight == 0 && last.inFlight == 0 && rows.waiting == last.waiting)
            pigeon::PGStat::commitCachedStats(-1);
        last = rows;
    }
    say("drained");
    return 0;
}
