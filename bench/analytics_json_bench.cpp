// The analytics SDK's JSON reader and writer beside nlohmann-json, on
// documents made here (the same bytes for both sides):
//   Reply    a 1 MiB reply: 2,000 configuration and share-count records
//            (ids, texts in two scripts, URLs, integer and decimal numbers,
//            booleans, nulls, a nested object and arrays each);
//   Strings  a 1 MiB document of long texts with escapes ("\n", "\"", "\/",
//            "\u" escapes and surrogate pairs) and raw non-ASCII text.
//
// Reading (each side reads the bytes into its tree, walks the tree counting
// its values so that nothing is skipped, and frees it; both must count the
// same):
//   *_Analytics   TLANJsonParser::objectWithString, a new reader per
//                 document, as the SDK's JSON shortcut makes one per reply;
//   *_Nlohmann    nlohmann::json::parse.
// Writing (each side writes the tree it read, made before the loop, to
// compact JSON text; every output must read back to the same count):
//   *_Analytics   TLANJsonWriter::stringWithObject, a new writer per document;
//   *_Nlohmann    nlohmann::json::dump.
//
// Counters: what bench/Measure.h reports for the timed loop (processor time
// of the process; peak_MiB, its peak resident memory while the loop ran, the
// allocator's free memory handed back before each loop), and, from one more
// operation after the loop, heap_peak_KiB and allocs/op (bench/HeapCounter.h).
// Repetitions are interleaved at random (10 of each, in one process); the run
// ends with the ratios of the medians, analytics over nlohmann-json.
//
// Build and run (Release, no sanitizers, pinned):
//   cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DTOVARAN_SANITIZE=OFF
//         -DTOVARAN_BENCH=ON -DTOVARAN_TESTS=OFF
//   ninja -C build-release analytics_json_bench
//   taskset -c 4,5 build-release/bench/analytics_json_bench
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "analytics/TLANJsonParser.h"
#include "analytics/TLANJsonWriter.h"
#include "bench/JsonBench.h"
#include "bench/Ratios.h"

namespace {

using analytics::TLANJsonValue;
using nlohmann::json;

using bench::Random;

const char* const kWords[] = {"shop",  "order",  "photo", "summer", "sale",   "new",     "channel", "version",
                              "linen", "coffee", "tea",   "garden", "update", "weekend", "market",  "delivery",
                              "share", "thanks", "great", "fresh",  "local",  "gift",    "price",   "today"};
const char* const kHan[] = {"\xE4\xB8\xAD", "\xE6\x96\x87", "\xE5\xBA\x97", "\xE9\x93\xBA", "\xE5\xA5\xBD",
                            "\xE7\x9A\x84", "\xE6\x98\xAF", "\xE4\xBA\xBA", "\xE5\xB8\x82", "\xE5\x9C\xBA"};

std::string prose(Random& random, size_t bytes) {
    std::string out;
    while (out.size() < bytes) {
        if (!out.empty()) out += ' ';
        if (random.chance(30)) {
            for (uint64_t n = 2 + random.below(4); n; --n) out += random.pick(kHan);
        } else {
            out += random.pick(kWords);
        }
    }
    return out;
}

std::string quoted(const std::string& text) { return "\"" + text + "\""; }

std::string record(Random& random, int index) {
    const uint64_t id = 5000000000000000ull + random.below(999999999999ull);
    std::string r = "{";
    r += "\"id\":" + std::to_string(id);
    r += ",\"appkey\":" + quoted(std::to_string(random.next()).substr(0, 12) + "ab" + std::to_string(index));
    r += ",\"name\":" + quoted(prose(random, 12));
    r += ",\"description\":" + quoted(prose(random, 200 + random.below(120)));
    r += ",\"url\":" + quoted("https://stat.example.com/app/" + std::to_string(id));
    r += ",\"version\":" + quoted("4." + std::to_string(random.below(10)) + "." + std::to_string(random.below(30)));
    r += ",\"count\":" + std::to_string(random.below(2000000));
    r += ",\"interval\":" + std::to_string(random.below(600));
    r += ",\"ratio\":0." + std::to_string(1 + random.below(9998));
    r += ",\"latency\":" + std::to_string(random.below(100)) + "." + std::to_string(random.below(100)) + "e-1";
    r += std::string(",\"enabled\":") + (random.chance(50) ? "true" : "false");
    r += std::string(",\"update\":") + (random.chance(20) ? "true" : "false");
    r += ",\"note\":" + std::string(random.chance(40) ? "null" : quoted(prose(random, 20)));
    r += ",\"params\":{\"policy\":" + std::to_string(random.below(8)) +
         ",\"channel\":" + quoted(random.pick(kWords)) + ",\"only_wifi\":" + (random.chance(50) ? "true" : "false") +
         "}";
    r += ",\"tags\":[";
    for (uint64_t t = 0, n = random.below(5); t < n; ++t) r += (t ? "," : "") + quoted(random.pick(kWords));
    r += "],\"counts\":[";
    for (uint64_t t = 0, n = 2 + random.below(6); t < n; ++t) r += (t ? "," : "") + std::to_string(random.below(100000));
    r += "]}";
    return r;
}

std::string replyDocument() {
    Random random(1);
    std::string out = "{\"status\":200,\"records\":[";
    for (int i = 0; out.size() < (1u << 20) - 600; ++i) out += (i ? "," : "") + record(random, i);
    return out + "],\"next\":null,\"has_more\":false}";
}

// The JSON escapes the long texts draw from.
const char* const kEscapes[] = {"\\n",     "\\\"",    "\\\\",           "\\/",           "\\t",
                                "\\u00e9", "\\u4e2d", "\\ud83d\\ude00", "\\r\\n",        "\\u2014"};

std::string escapedText(Random& random, size_t bytes) { return bench::escapedText(random, bytes, kEscapes, prose); }

std::string stringsDocument() {
    Random random(2);
    std::string out = "[";
    for (int i = 0; out.size() < (1u << 20) - 600; ++i) {
        out += i ? ",{" : "{";
        out += "\"author\":" + quoted(prose(random, 10));
        out += ",\"text\":" + quoted(escapedText(random, 250 + random.below(200)));
        out += ",\"link\":" + quoted("https:\\/\\/shop.example.com\\/p\\/" + std::to_string(i));
        out += "}";
    }
    return out + "]";
}

enum DocumentKind { kReply, kStrings };
const char* const kDocumentNames[] = {"Reply", "Strings"};

const std::string& document(DocumentKind kind) {
    static const std::string documents[] = {replyDocument(), stringsDocument()};
    return documents[kind];
}

// Values of each side's tree (every value, the root included; keys are not values).
size_t count(const TLANJsonValue& v) {
    size_t n = 1;
    if (const auto* array = v.asArray()) {
        for (const auto& item : *array) n += count(item);
    } else if (const auto* dictionary = v.asDictionary()) {
        for (const auto& member : *dictionary) n += count(member.second);
    }
    return n;
}

size_t count(const json& v) { return bench::countValues(v); }

size_t expectedCount(DocumentKind kind) {
    static size_t counts[2] = {};
    if (!counts[kind]) counts[kind] = count(json::parse(document(kind)));
    return counts[kind];
}

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "analytics_json_bench: %s\n", what);
    std::abort();
}

void measure(benchmark::State& state, size_t bytes, size_t expected, const std::function<size_t()>& op) {
    bench::measureCounted(state, bytes, expected, op, [&](bench::ProcessMeter& meter) { meter.report(state); });
}

void readAnalytics(benchmark::State& state, DocumentKind kind) {
    const std::string& d = document(kind);
    measure(state, d.size(), expectedCount(kind), [&] {
        analytics::TLANJsonParser parser;
        const auto value = parser.objectWithString(d);
        if (!value) fail("the analytics reader refused a document");
        return count(*value);
    });
}

void readNlohmann(benchmark::State& state, DocumentKind kind) {
    const std::string& d = document(kind);
    measure(state, d.size(), expectedCount(kind), [&] { return count(json::parse(d.begin(), d.end())); });
}

// Writing: the output's length is what the loop answers; it must read back
// to the document's count (checked once, before the loop).
template <class Write>
void measureWrite(benchmark::State& state, DocumentKind kind, Write&& write) {
    const std::string once = write();
    if (count(json::parse(once)) != expectedCount(kind)) state.SkipWithError("the output reads back otherwise");
    measure(state, document(kind).size(), once.size(), [&] { return write().size(); });
}

void writeAnalytics(benchmark::State& state, DocumentKind kind) {
    const TLANJsonValue tree = *analytics::TLANJsonParser().objectWithString(document(kind));
    measureWrite(state, kind, [&] {
        analytics::TLANJsonWriter writer;
        auto text = writer.stringWithObject(tree);
        if (!text) fail("the analytics writer refused a tree");
        return std::move(*text);
    });
}

void writeNlohmann(benchmark::State& state, DocumentKind kind) {
    const json tree = json::parse(document(kind));
    measureWrite(state, kind, [&] { return tree.dump(); });
}

void registerBenchmarks() {
    using Case = void (*)(benchmark::State&, DocumentKind);
    struct Named {
        const char* name;
        Case run;
    };
    const Named cases[] = {{"Read_%s_Analytics", readAnalytics},
                           {"Read_%s_Nlohmann", readNlohmann},
                           {"Write_%s_Analytics", writeAnalytics},
                           {"Write_%s_Nlohmann", writeNlohmann}};
    for (DocumentKind kind : {kReply, kStrings}) {
        for (const auto& c : cases) {
            char name[64];
            std::snprintf(name, sizeof name, c.name, kDocumentNames[kind]);
            benchmark::RegisterBenchmark(name, c.run, kind)
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime()
                ->MeasureProcessCPUTime();
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    registerBenchmarks();
    return bench::runWithRatios(argc, argv,
                                {.repetitions = 10,
                                 .heading = "analytics / nlohmann-json",
                                 .pairs = bench::pairsBySuffix("_Analytics", "_Nlohmann"),
                                 .beforeRun = [] {
                                     for (DocumentKind kind : {kReply, kStrings})
                                         benchmark::AddCustomContext(std::string("bytes_") + kDocumentNames[kind],
                                                                     std::to_string(document(kind).size()));
                                 }});
}
