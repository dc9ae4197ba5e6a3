// The statistics event store writing 100,000 events, beside SQLite used
// directly on the same rows in the same run.
//
// What each case does, per iteration, on a fresh database file in the same
// Documents folder (the default journal and synchronous settings for all):
//   Store_Ours            PGStatStore::storeEvent for every event, then a wait
//                         until the store's queue has drained: the JSON text
//                         of each event (toJsonString), the queue hop, the
//                         store lock and the prepared insert, one commit per
//                         event.
//   Store_SQLite          a prepared insert of the same texts, status,
//                         send count and time stamps, bound, stepped and
//                         reset per row: one commit per row, as the store does.
//   Store_SQLiteOneCommit the same rows inside one transaction (a floor: the
//                         store commits per event by design).
//   EventJson             toJsonString alone for every event: the part of
//                         Store_Ours that the SQLite cases get ready-made.
// Opening, creating the table and removing the previous file are left out
// of the timing. Every case reports what bench/Measure.h reports (processor
// time of the whole process, peak resident memory ...), and the run ends
// with the ratios of ours over each SQLite case: wall time, processor time
// and peak memory.
//
// One commit per row costs a file sync: on a disk that takes about a
// millisecond a row, so one repetition of the two per-row cases takes a few
// minutes. --benchmark_repetitions=N interleaves N of each at random.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench/Measure.h"
#include "bench/Ratios.h"
#include "pigeon/stat/PGStatConfig.h"
#include "pigeon/stat/PGStatEvent.h"
#include "pigeon/stat/PGStatStore.h"
#include "platform/files/Sandbox.h"
#include "platform/threads/Dispatch.h"

namespace {

constexpr int kEvents = 100000;

struct Fixture {
    std::shared_ptr<platform::Sandbox> sandbox;
    std::vector<std::shared_ptr<pigeon::PGStatEvent>> events;
    std::vector<std::string> texts;  // the events' JSON texts, as the store writes them
};

Fixture makeFixture() {
    Fixture f;
    f.sandbox = platform::Sandbox::createTemporary();
    platform::Sandbox::setCurrent(f.sandbox);
    auto config = pigeon::PGStatConfig::getInstance();
    config->maxStoreEventCount = UINT32_MAX;
    config->maxReportEventLength = UINT32_MAX;
    f.events.reserve(kEvents);
    f.texts.reserve(kEvents);
    for (int i = 0; i < kEvents; ++i) {
        auto event = std::make_shared<pigeon::PGStatCustomEvent>();
        event->ts = uint32_t(1'700'000'000 + i / 10);
        event->sid = uint32_t(1 + i / 500);
        event->eventID = "order_submit";
        event->kvs = platform::Value::Dictionary{{"sku", platform::Value(int64_t(100000 + i))},
                                                 {"shop", platform::Value(std::string("north-market"))}};
        f.texts.push_back(event->toJsonString(false));
        f.events.push_back(std::move(event));
    }
    pigeon::PGStatStore::getInstance();  // opened once, outside every loop
    return f;
}

Fixture& fixture() {
    static auto& f = *new Fixture(makeFixture());
    return f;
}

int64_t storedRows(const std::string& path) {
    sqlite3* db = nullptr;
    int64_t count = -1;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db, "select count(*) from events", -1, &statement, nullptr) == SQLITE_OK &&
            sqlite3_step(statement) == SQLITE_ROW)
            count = sqlite3_column_int64(statement, 0);
        sqlite3_finalize(statement);
    }
    sqlite3_close(db);
    return count;
}

void expectRows(benchmark::State& state, const std::string& path) {
    bench::expectCount(state, "rows", kEvents, storedRows(path));
}

void BM_Store_Ours(benchmark::State& state) {
    Fixture& f = fixture();
    auto store = pigeon::PGStatStore::getInstance();
    bench::ProcessMeter meter;
    for (auto _ : state) {
        meter.pause();
        store->deleteDB();
        store->initDB();
        meter.resume();
        for (const auto& event : f.events) store->storeEvent(event, [] {});
        store->taskQueue()->sync([] {});
    }
    meter.report(state, kEvents, "event");
    store->closeDB();
    expectRows(state, pigeon::PGStatStore::databasePath());
}

void sqliteInserts(benchmark::State& state, bool oneTransaction) {
    Fixture& f = fixture();
    const std::string path = f.sandbox->documentsDirectory() + "/raw.db";
    bench::ProcessMeter meter;
    for (auto _ : state) {
        meter.pause();
        for (const char* suffix : {"", "-journal"}) std::filesystem::remove(path + suffix);
        sqlite3* db = nullptr;
        sqlite3_open(path.c_str(), &db);
        sqlite3_exec(db,
                     "create table if not exists events(event_id INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL, "
                     "content TEXT, status INTEGER, send_count INTEGER, ts INTEGER)",
                     nullptr, nullptr, nullptr);
        meter.resume();
        sqlite3_stmt* insert = nullptr;
        sqlite3_prepare_v2(db, "insert into events(content, status, send_count,ts) values(?, ?, ?, ?)", -1, &insert,
                           nullptr);
        if (oneTransaction) sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
        for (int i = 0; i < kEvents; ++i) {
            const std::string& text = f.texts[size_t(i)];
            sqlite3_bind_text64(insert, 1, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
            sqlite3_bind_int64(insert, 2, 1);
            sqlite3_bind_int64(insert, 3, 0);
            sqlite3_bind_int64(insert, 4, f.events[size_t(i)]->ts);
            if (sqlite3_step(insert) != SQLITE_DONE) {
                state.SkipWithError(sqlite3_errmsg(db));
                break;
            }
            sqlite3_clear_bindings(insert);
            sqlite3_reset(insert);
        }
        if (oneTransaction) sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
        sqlite3_finalize(insert);
        sqlite3_close(db);
    }
    meter.report(state, kEvents, "event");
    expectRows(state, path);
}

// The events' JSON texts alone, which Store_Ours pays and the SQLite cases
// were handed ready-made.
void BM_EventJson(benchmark::State& state) {
    Fixture& f = fixture();
    bench::ProcessMeter meter;
    for (auto _ : state)
        for (const auto& event : f.events) benchmark::DoNotOptimize(event->toJsonString(false));
    meter.report(state, kEvents, "event");
}

void BM_Store_SQLite(benchmark::State& state) { sqliteInserts(state, false); }
void BM_Store_SQLiteOneCommit(benchmark::State& state) { sqliteInserts(state, true); }

}  // namespace

#define STORE_BENCHMARK(name) \
    BENCHMARK(name)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime()->Iterations(1)
STORE_BENCHMARK(BM_Store_Ours);
STORE_BENCHMARK(BM_Store_SQLite);
STORE_BENCHMARK(BM_Store_SQLiteOneCommit);
STORE_BENCHMARK(BM_EventJson);

int main(int argc, char** argv) {
    return bench::runWithRatios(argc, argv,
                                {.heading = "ours / ...",
                                 .pairs = bench::oneAgainstEach("BM_Store_Ours", "BM_Store_"),
                                 .beforeRun = fixture});
}
