// The Finch SDK's JSON codec beside the JSON libraries a C++ program would
// otherwise use, on documents made here (the same bytes for every side):
//   Reply    a 1 MiB API reply: 500 user records (ids, names, texts in two
//            scripts, URLs, counts, booleans, a small nested object and
//            arrays each), as a user list reply carries them;
//   Strings  a 1 MiB document of long texts with escapes ("\n", "\"", "\/",
//            "\u" escapes and surrogate pairs) and raw non-ASCII text;
//   Small    10,000 replies of about 200 bytes each (one operation decodes
//            or writes all of them).
//
// Decoding (each side reads the bytes into its tree, walks the tree counting
// its values, so that nothing is skipped, and frees it; every side must count
// the same number):
//   *_Finch          FNSDKJSONDecoder::objectWithUTF8String, one decoder
//                    reused for every document, as the SDK intends;
//   *_FinchPerCall   (Small) finchsdk_objectFromFNSDKJSONData, the category
//                    function the SDK calls per reply: a decoder per call;
//   *_Nlohmann       nlohmann::json::parse;
//   *_RapidJSON      rapidjson::Document::Parse with its default flags, a new
//                    document per parse (a careful user's default);
//   *_Simdjson       simdjson::dom::parser::parse, one parser reused; the
//                    input is padded once beforehand, as its users keep it.
// Writing (each side writes the tree it decoded, made before the loop, to
// compact JSON text; every output must read back to the same count):
//   *_Finch          finchsdk_FNSDKJSONString;
//   *_Nlohmann       nlohmann::json::dump;
//   *_RapidJSON      rapidjson::Writer over a StringBuffer.
//
// Counters: what bench/Measure.h reports for the timed loop (processor time
// of the process, peak_MiB: its peak resident memory while the loop ran; the
// allocator's free memory is handed back before each loop so that the peak
// shows that case's own memory beside the documents), and, from one more
// operation after the loop, heap_peak_KiB (the most heap the operation holds
// at once above what was in use when it began, counted by this program's
// malloc) and allocs/op (its calls to the malloc family).
// Repetitions are interleaved at random (10 of each, in one process); the run
// ends with the ratios of the medians, Finch over each baseline.
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <simdjson.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "FinchSDK/FNSDKJSONCodec/FNSDKJCCollections.h"
#include "FinchSDK/FNSDKJSONCodec/FNSDKJSONCodec.h"
#include "FinchSDK/FNSDKJSONCodec/FNSDKJSONDecoder.h"
#include "bench/JsonBench.h"
#include "bench/Measure.h"
#include "bench/Ratios.h"


namespace {

using finch::FNSDKJCValue;
using nlohmann::json;

// ---------------------------------------------------------------------------
// The documents.
// ---------------------------------------------------------------------------

using bench::Random;

const char* const kWords[] = {"shop",   "order",  "photo", "summer", "sale",  "new",     "hand-made", "ceramic",
                              "linen",  "coffee", "tea",   "garden", "city",  "weekend", "market",    "delivery",
                              "review", "thanks", "great", "fresh",  "local", "gift",    "price",     "today"};
// Characters of a second script, as UTF-8 (three bytes each).
const char* const kHan[] = {"\xE4\xB8\xAD", "\xE6\x96\x87", "\xE5\xBA\x97", "\xE9\x93\xBA", "\xE5\xA5\xBD",
                            "\xE7\x9A\x84", "\xE6\x98\xAF", "\xE4\xBA\xBA", "\xE5\xB8\x82", "\xE5\x9C\xBA",
                            "\xE8\x8C\xB6", "\xE8\x8A\xB1", "\xE5\xA4\xA9", "\xE6\x96\xB0", "\xE5\x8C\x97",
                            "\xE4\xBA\xAC", "\xE4\xB8\x8A", "\xE6\xB5\xB7", "\xE5\x92\x96", "\xE5\x95\xA1"};

// Words of both scripts up to about `bytes` bytes.
std::string prose(Random& random, size_t bytes) {
    std::string out;
    while (out.size() < bytes) {
        if (!out.empty()) out += random.chance(10) ? ", " : " ";
        if (random.chance(35)) {
            for (uint64_t n = 2 + random.below(4); n; --n) out += random.pick(kHan);
        } else {
            out += random.pick(kWords);
        }
    }
    return out;
}

std::string inQuotes(const std::string& text) { return "\"" + text + "\""; }

std::string userRecord(Random& random, int index) {
    const uint64_t id = 5000000000000000ull + random.below(999999999999ull);
    const std::string handle = std::string(random.pick(kWords)) + "_" + std::to_string(random.below(100000));
    std::string u = "{";
    u += "\"id\":" + std::to_string(id);
    u += ",\"id_text\":" + inQuotes(std::to_string(id));
    u += ",\"handle\":" + inQuotes(handle);
    u += ",\"display_name\":" + inQuotes(prose(random, 12));
    u += ",\"location\":" + inQuotes(prose(random, 10));
    u += ",\"bio\":" + inQuotes(prose(random, 360 + random.below(240)));
    u += ",\"homepage\":" + inQuotes("https://shop.example.com/" + handle);
    u += ",\"avatar_url\":" + inQuotes("https://img.example.com/avatar/180/" + std::to_string(id) + ".jpg");
    u += ",\"avatar_large_url\":" + inQuotes("https://img.example.com/avatar/720/" + std::to_string(id) + ".jpg");
    u += ",\"gender\":" + inQuotes(random.chance(50) ? "f" : "m");
    u += ",\"followers\":" + std::to_string(random.below(2000000));
    u += ",\"following\":" + std::to_string(random.below(3000));
    u += ",\"posts\":" + std::to_string(random.below(40000));
    u += ",\"likes\":" + std::to_string(random.below(90000));
    u += ",\"joined_at\":" + inQuotes("2019-0" + std::to_string(1 + random.below(9)) + "-1" +
                                    std::to_string(random.below(10)) + "T08:15:42+08:00");
    u += std::string(",\"verified\":") + (random.chance(20) ? "true" : "false");
    u += std::string(",\"is_following\":") + (random.chance(30) ? "true" : "false");
    u += std::string(",\"follows_you\":") + (random.chance(30) ? "true" : "false");
    u += ",\"rank\":" + std::to_string(random.below(40));
    u += ",\"score\":" + std::to_string(random.below(10000) / 100.0).substr(0, 5);
    u += ",\"lang\":" + inQuotes(random.chance(70) ? "zh-cn" : "en");
    u += ",\"remark\":\"\"";
    u += ",\"badges\":[";
    for (uint64_t b = 0, n = random.below(4); b < n; ++b) {
        if (b) u += ',';
        u += inQuotes(random.pick(kWords));
    }
    u += "]";
    u += ",\"settings\":{\"allow_messages\":" + std::string(random.chance(60) ? "true" : "false") +
         ",\"allow_comments\":" + std::string(random.chance(80) ? "true" : "false") +
         ",\"privacy_level\":" + std::to_string(random.below(3)) + "}";
    u += ",\"last_post\":{";
    u += "\"id\":" + std::to_string(4000000000000000ull + random.below(999999999999ull));
    u += ",\"created_at\":" + inQuotes("2024-06-1" + std::to_string(random.below(10)) + "T1" +
                                     std::to_string(random.below(10)) + ":0" + std::to_string(random.below(10)) +
                                     ":00+08:00");
    u += ",\"text\":" + inQuotes(prose(random, 200 + random.below(160)));
    u += ",\"source\":" + inQuotes("phone app");
    u += ",\"reposts\":" + std::to_string(random.below(500));
    u += ",\"comments\":" + std::to_string(random.below(800));
    u += ",\"picture_ids\":[";
    for (uint64_t p = 0, n = random.below(4); p < n; ++p) {
        if (p) u += ',';
        u += inQuotes(std::to_string(random.next() % 100000000000ull) + "ab");
    }
    u += "]";
    u += random.chance(30) ? ",\"geo\":{\"type\":\"Point\",\"coordinates\":[39.9" + std::to_string(random.below(1000)) +
                                 ",116.3" + std::to_string(random.below(1000)) + "]}"
                           : ",\"geo\":null";
    u += "}";
    u += ",\"recent_followers\":[";
    for (uint64_t f = 0, n = 2 + random.below(4); f < n; ++f) {
        const uint64_t follower = 5000000000000000ull + random.below(999999999999ull);
        if (f) u += ',';
        u += "{\"id\":" + std::to_string(follower) + ",\"handle\":" +
             inQuotes(std::string(random.pick(kWords)).append("_").append(std::to_string(random.below(100000)))) +
             ",\"avatar_url\":" +
             inQuotes(std::string("https://img.example.com/avatar/50/").append(std::to_string(follower)).append(".jpg")) +
             "}";
    }
    u += "]";
    u += ",\"position\":" + std::to_string(index);
    u += "}";
    return u;
}

std::string replyDocument() {
    Random random(1);
    std::string out = "{\"users\":[";
    for (int i = 0; i < 500; ++i) {
        if (i) out += ',';
        out += userRecord(random, i);
    }
    out += "],\"next_cursor\":500,\"previous_cursor\":0,\"total_number\":86213,\"has_more\":true}";
    return out;
}

// The JSON escapes the long texts draw from.
const char* const kEscapes[] = {"\\n",      "\\\"",     "\\\\",          "\\/",
                                "\\t",      "\\u00e9",  "\\u4e2d\\u6587", "\\ud83d\\ude00",
                                "\\r\\n",   "\\u2014"};

std::string escapedText(Random& random, size_t bytes) { return bench::escapedText(random, bytes, kEscapes, prose); }

std::string stringsDocument() {
    Random random(2);
    std::string out = "[";
    for (int i = 0; i < 2400; ++i) {
        out += i ? ",{" : "{";
        out += "\"author\":" + inQuotes(prose(random, 10));
        out += ",\"text\":" + inQuotes(escapedText(random, 250 + random.below(200)));
        out += ",\"link\":" + inQuotes("https:\\/\\/shop.example.com\\/p\\/" + std::to_string(i));
        out += "}";
    }
    return out + "]";
}

std::vector<std::string> smallReplies() {
    Random random(3);
    std::vector<std::string> out;
    for (int i = 0; i < 10000; ++i) {
        std::string r = "{\"code\":0,\"message\":\"ok\",\"data\":{";
        r += "\"id\":" + std::to_string(100000 + random.below(900000));
        r += ",\"user\":" + inQuotes(std::string("u").append(std::to_string(random.below(10000000))));
        r += ",\"name\":" + inQuotes(prose(random, 8));
        r += ",\"count\":" + std::to_string(random.below(100));
        r += ",\"time\":" + std::to_string(1718090000 + i);
        r += std::string(",\"unread\":") + (random.chance(50) ? "true" : "false");
        r += ",\"ratio\":0." + std::to_string(1 + random.below(98));
        r += ",\"tags\":[\"" + std::string(random.pick(kWords)) + "\",\"" + random.pick(kWords) + "\"]";
        r += ",\"url\":" + inQuotes("https://shop.example.com/o/" + std::to_string(random.below(1000000)));
        r += "}}";
        out.push_back(std::move(r));
    }
    return out;
}

struct Document {
    std::vector<std::string> texts;                // one, or the 10,000 small replies
    std::vector<platform::Data> data;              // the same bytes, for the category function
    std::vector<simdjson::padded_string> padded;  // the same bytes, padded for simdjson
    size_t bytes = 0;
    mutable std::optional<size_t> values;          // counted once, by expectedCount
};

Document makeDocument(std::vector<std::string> texts) {
    Document d;
    d.texts = std::move(texts);
    for (const auto& t : d.texts) {
        d.data.emplace_back(t.begin(), t.end());
        d.padded.emplace_back(t);
        d.bytes += t.size();
    }
    return d;
}

enum DocumentKind { kReply, kStrings, kSmall };
const char* const kDocumentNames[] = {"Reply", "Strings", "Small"};

const Document& document(DocumentKind kind) {
    static const Document* documents[3] = {};
    if (!documents[kind]) {
        switch (kind) {
            case kReply:
                documents[kind] = new Document(makeDocument({replyDocument()}));
                break;
            case kStrings:
                documents[kind] = new Document(makeDocument({stringsDocument()}));
                break;
            case kSmall:
                documents[kind] = new Document(makeDocument(smallReplies()));
                break;
        }
    }
    return *documents[kind];
}

// ---------------------------------------------------------------------------
// Counting the values of each side's tree (every value, the roots included;
// keys are not values).
// ---------------------------------------------------------------------------

size_t count(const FNSDKJCValue& v) {
    size_t n = 1;
    if (const auto* array = v.asArray()) {
        const finch::FNSDKJCArray& a = **array;
        for (size_t i = 0, end = a.count(); i < end; ++i) n += count(a.objectAtIndex(i));
    } else if (const auto* dictionary = v.asDictionary()) {
        const finch::FNSDKJCDictionary& d = **dictionary;
        const finch::FNSDKJCHashTableEntry* entries = d.entries();
        for (size_t slot = 0, end = d.capacity(); slot < end; ++slot)
            if (!entries[slot].isFree()) n += count(entries[slot].object);
    }
    return n;
}

size_t count(const json& v) { return bench::countValues(v); }

size_t count(const rapidjson::Value& v) {
    size_t n = 1;
    if (v.IsArray()) {
        for (const auto& item : v.GetArray()) n += count(item);
    } else if (v.IsObject()) {
        for (const auto& member : v.GetObject()) n += count(member.value);
    }
    return n;
}

size_t count(simdjson::dom::element v) {
    size_t n = 1;
    simdjson::dom::array array;
    simdjson::dom::object object;
    if (v.get_array().get(array) == simdjson::SUCCESS) {
        for (simdjson::dom::element item : array) n += count(item);
    } else if (v.get_object().get(object) == simdjson::SUCCESS) {
        for (simdjson::dom::key_value_pair field : object) n += count(field.value);
    }
    return n;
}

// The values of a document, as nlohmann-json reads them: what every side must count.
size_t expectedCount(const Document& d) {
    if (d.values) return *d.values;
    size_t n = 0;
    for (const auto& t : d.texts) n += count(json::parse(t));
    d.values = n;
    return n;
}

// ---------------------------------------------------------------------------
// Measuring.
// ---------------------------------------------------------------------------

// The timed loop (one operation: every text of the document), with the
// processor time and resident memory of bench/Measure.h; then, outside it, one
// more operation with its heap counted. `op` answers the values it counted,
// which must be `expected`.
void measure(benchmark::State& state, const Document& d, size_t expected, const std::function<size_t()>& op) {
    bench::measureCounted(state, d.bytes, expected, op,
                          [&](bench::ProcessMeter& meter) { meter.report(state, double(d.texts.size()), "reply"); });
}

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "finch_json_bench: %s\n", what.c_str());
    std::abort();
}

// Decoding.

void decodeFinch(benchmark::State& state, DocumentKind kind) {
    const Document& d = document(kind);
    auto decoder = finch::FNSDKJSONDecoder::decoder();
    measure(state, d, expectedCount(d), [&] {
        size_t n = 0;
        for (const auto& t : d.texts) {
            const auto value = decoder->objectWithUTF8String(t.data(), t.size());
            if (!value) fail("the Finch decoder refused a document");
            n += count(*value);
        }
        return n;
    });
}

void decodeFinchPerCall(benchmark::State& state, DocumentKind kind) {
    const Document& d = document(kind);
    measure(state, d, expectedCount(d), [&] {
        size_t n = 0;
        for (const auto& data : d.data) {
            const auto value = finch::finchsdk_objectFromFNSDKJSONData(data);
            if (!value) fail("finchsdk_objectFromFNSDKJSONData refused a document");
            n += count(*value);
        }
        return n;
    });
}

void decodeNlohmann(benchmark::State& state, DocumentKind kind) {
    const Document& d = document(kind);
    measure(state, d, expectedCount(d), [&] {
        size_t n = 0;
        for (const auto& t : d.texts) n += count(json::parse(t.begin(), t.end()));
        return n;
    });
}

void decodeRapidJSON(benchmark::State& state, DocumentKind kind) {
    const Document& d = document(kind);
    measure(state, d, expectedCount(d), [&] {
        size_t n = 0;
        for (const auto& t : d.texts) {
            rapidjson::Document doc;
            doc.Parse(t.data(), t.size());
            if (doc.HasParseError()) fail("RapidJSON refused a document");
            n += count(doc);
        }
        return n;
    });
}

void decodeSimdjson(benchmark::State& state, DocumentKind kind) {
    const Document& d = document(kind);
    simdjson::dom::parser parser;
    measure(state, d, expectedCount(d), [&] {
        size_t n = 0;
        for (const auto& p : d.padded) {
            simdjson::dom::element root;
            if (parser.parse(p).get(root)) fail("simdjson refused a document");
            n += count(root);
        }
        return n;
    });
}

// Writing: each side writes the trees it decoded; the outputs must read back
// to the document's count (checked once, before the loop).

void checkWritten(benchmark::State& state, const std::vector<std::string>& outputs, size_t expected) {
    size_t n = 0;
    for (const auto& o : outputs) n += count(json::parse(o));
    if (n != expected) state.SkipWithError("the output reads back otherwise");
}

// Writing one tree after another; `write` answers the output's length.
template <class Tree, class Write>
void measureWrite(benchmark::State& state, const Document& d, const std::vector<Tree>& trees, Write&& write) {
    const size_t expected = expectedCount(d);
    std::vector<std::string> outputs;
    for (const auto& tree : trees) outputs.push_back(write(tree));
    checkWritten(state, outputs, expected);
    // The written bytes stand in for the values here: every output is written.
    size_t total = 0;
    for (const auto& output : outputs) total += output.size();
    outputs.clear();
    measure(state, d, total, [&] {
        size_t n = 0;
        for (const auto& tree : trees) n += write(tree).size();
        return n;
    });
}

void writeFinch(benchmark::State& state, DocumentKind kind) {
    const Document& d = document(kind);
    std::vector<FNSDKJCValue> trees;
    auto decoder = finch::FNSDKJSONDecoder::decoder();
    for (const auto& t : d.texts) trees.push_back(*decoder->objectWithUTF8String(t.data(), t.size()));
    measureWrite(state, d, trees, [](const FNSDKJCValue& tree) {
        auto out = finch::finchsdk_FNSDKJSONString(tree);
        if (!out) fail("the Finch serializer refused a tree");
        return std::move(*out);
    });
}

void writeNlohmann(benchmark::State& state, DocumentKind kind) {
    const Document& d = document(kind);
    std::vector<json> trees;
    for (const auto& t : d.texts) trees.push_back(json::parse(t));
    measureWrite(state, d, trees, [](const json& tree) { return tree.dump(); });
}

void writeRapidJSON(benchmark::State& state, DocumentKind kind) {
    const Document& d = document(kind);
    std::vector<rapidjson::Document> trees(d.texts.size());
    for (size_t i = 0; i < d.texts.size(); ++i) trees[i].Parse(d.texts[i].data(), d.texts[i].size());
    measureWrite(state, d, trees, [](const rapidjson::Document& tree) {
        rapidjson::StringBuffer buffer;
        rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
        tree.Accept(writer);
        return std::string(buffer.GetString(), buffer.GetSize());
    });
}

// Finch's cases beside each baseline of the same operation and document.
std::vector<bench::RatioPair> finchPairs(const std::vector<std::string>& names) {
    std::vector<bench::RatioPair> pairs;
    for (const auto& name : names) {
        for (const char* ours : {"_Finch", "_FinchPerCall"}) {
            const size_t at = name.rfind(ours);
            if (at == std::string::npos || at + std::strlen(ours) != name.size()) continue;
            const std::string stem = name.substr(0, at);
            for (const char* baseline : {"_RapidJSON", "_Nlohmann", "_Simdjson"}) {
                if (std::find(names.begin(), names.end(), stem + baseline) == names.end()) continue;
                const std::string variant = ours + 6;  // "" or "PerCall"
                pairs.push_back({stem + (variant.empty() ? "" : "_" + variant) + "/" + (baseline + 1), name,
                                 stem + baseline});
            }
        }
    }
    return pairs;
}

void registerBenchmarks() {
    using Case = void (*)(benchmark::State&, DocumentKind);
    struct Named {
        const char* name;
        Case run;
    };
    const Named decoders[] = {{"Decode_%s_Finch", decodeFinch},
                              {"Decode_%s_Nlohmann", decodeNlohmann},
                              {"Decode_%s_RapidJSON", decodeRapidJSON},
                              {"Decode_%s_Simdjson", decodeSimdjson}};
    const Named writers[] = {{"Write_%s_Finch", writeFinch},
                             {"Write_%s_Nlohmann", writeNlohmann},
                             {"Write_%s_RapidJSON", writeRapidJSON}};
    auto add = [](const Named& c, DocumentKind kind) {
        char name[64];
        std::snprintf(name, sizeof name, c.name, kDocumentNames[kind]);
        benchmark::RegisterBenchmark(name, c.run, kind)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime()
            ->MeasureProcessCPUTime();
    };
    for (DocumentKind kind : {kReply, kStrings, kSmall}) {
        for (const auto& c : decoders) add(c, kind);
        if (kind == kSmall) add({"Decode_%s_FinchPerCall", decodeFinchPerCall}, kind);
        for (const auto& c : writers) add(c, kind);
    }
}

}  // namespace

int main(int argc, char** argv) {
    registerBenchmarks();
    return bench::runWithRatios(argc, argv,
                                {.repetitions = 10,
                                 .heading = "Finch / baseline",
                                 .pairs = finchPairs,
                                 .beforeRun = [] {
                                     for (DocumentKind kind : {kReply, kStrings, kSmall})
                                         benchmark::AddCustomContext(
                                             std::string("bytes_") + kDocumentNames[kind],
                                             std::to_string(document(kind).bytes));
                                 }});
}
