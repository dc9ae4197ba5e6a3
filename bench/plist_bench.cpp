// Property lists and keyed archives of about 1 MiB through our API, beside
// the same bytes handled by libplist alone (its tree only, no conversion).
#include <benchmark/benchmark.h>
#include <plist/plist.h>

#include <cstdlib>
#include <string>

#include "platform/core/KeyedArchive.h"
#include "platform/core/PropertyList.h"

using namespace platform;

namespace {

// A catalogue of items, as a seller's listing cache might hold it.
Value catalogue(int items) {
    Value::Array list;
    for (int i = 0; i < items; ++i) {
        Data thumb(48);
        for (size_t b = 0; b < thumb.size(); ++b) thumb[b] = uint8_t(i * 31 + b);
        list.push_back(Value::dictionary({
            {"id", i},
            {"title", "Item number " + std::to_string(i) + " with a longer title"},
            {"price", 10.5 + i * 0.25},
            {"available", i % 3 != 0},
            {"tags", Value::array({"new", "sale", "tag" + std::to_string(i % 17)})},
            {"thumb", Value(thumb)},
            {"listed", Value(Date{600000000.0 + i})},
        }));
    }
    return Value::dictionary({{"items", Value(std::move(list))}, {"version", 3}});
}

struct Fixture {
    Value plistValue = catalogue(6300);
    Data plistBytes = *PropertyList::write(plistValue, PropertyListFormat::Binary);
    Value archiveValue = catalogue(3600);
    Data archiveBytes = *KeyedArchiver::archivedDataWithRootObject(archiveValue);
};

const Fixture& fixture() {
    static const Fixture f;
    return f;
}

plist_t libplistTree(const Data& bytes) {
    plist_t root = nullptr;
    plist_from_bin(reinterpret_cast<const char*>(bytes.data()), uint32_t(bytes.size()), &root);
    return root;
}

void libplistRead(benchmark::State& state, const Data& bytes) {
    for (auto _ : state) {
        plist_t root = libplistTree(bytes);
        benchmark::DoNotOptimize(root);
        plist_free(root);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes.size()));
}

void libplistWrite(benchmark::State& state, const Data& bytes) {
    plist_t root = libplistTree(bytes);
    for (auto _ : state) {
        char* out = nullptr;
        uint32_t length = 0;
        plist_to_bin(root, &out, &length);
        benchmark::DoNotOptimize(out);
        std::free(out);
    }
    plist_free(root);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes.size()));
}

void BM_PlistRead_Ours(benchmark::State& state) {
    const Data& bytes = fixture().plistBytes;
    for (auto _ : state) benchmark::DoNotOptimize(PropertyList::read(bytes));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes.size()));
    state.counters["bytes"] = double(bytes.size());
}
void BM_PlistRead_Libplist(benchmark::State& state) { libplistRead(state, fixture().plistBytes); }

void BM_PlistWrite_Ours(benchmark::State& state) {
    const Value& value = fixture().plistValue;
    for (auto _ : state) benchmark::DoNotOptimize(PropertyList::write(value, PropertyListFormat::Binary));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(fixture().plistBytes.size()));
}
void BM_PlistWrite_Libplist(benchmark::State& state) { libplistWrite(state, fixture().plistBytes); }

void BM_ArchiveRead_Ours(benchmark::State& state) {
    const Data& bytes = fixture().archiveBytes;
    for (auto _ : state) benchmark::DoNotOptimize(KeyedUnarchiver::unarchivedValue(bytes));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes.size()));
    state.counters["bytes"] = double(bytes.size());
}
void BM_ArchiveRead_Libplist(benchmark::State& state) { libplistRead(state, fixture().archiveBytes); }

void BM_ArchiveWrite_Ours(benchmark::State& state) {
    const Value& value = fixture().archiveValue;
    for (auto _ : state) benchmark::DoNotOptimize(KeyedArchiver::archivedDataWithRootObject(value));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(fixture().archiveBytes.size()));
}
void BM_ArchiveWrite_Libplist(benchmark::State& state) { libplistWrite(state, fixture().archiveBytes); }

}  // namespace

BENCHMARK(BM_PlistRead_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlistRead_Libplist)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlistWrite_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlistWrite_Libplist)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ArchiveRead_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ArchiveRead_Libplist)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ArchiveWrite_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ArchiveWrite_Libplist)->Unit(benchmark::kMillisecond);
