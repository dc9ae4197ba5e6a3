// Binary property lists and keyed archives of about 1 MiB (a seller's
// catalogue of 6300 items: 1.0 MiB; of 3600 items as a keyed archive:
// 0.9 MiB): our reading and writing beside libplist's own, on the same bytes.
//
// What each pair compares:
//   PlistRead_Ours       PropertyList::read: the input check, our reader
//                        building the Value tree, and freeing that tree.
//   PlistRead_Libplist   plist_from_bin on the same bytes and plist_free of
//                        its tree, as a careful user of libplist would: no
//                        input check and no conversion.
//   ArchiveRead_Ours     KeyedUnarchiver::unarchivedValue: the property-list
//                        read above, then resolving the archive's object graph
//                        into the Value it stands for, and freeing both.
//   ArchiveRead_LibplistParseOnly
//                        plist_from_bin and plist_free of the archive's bytes
//                        (libplist has no archives: this is only its parse,
//                        none of the object-graph work ours does; the row's
//                        name says so).
//   *Write_Ours          PropertyList::write / archivedDataWithRootObject of
//                        the value the bytes were made from.
//   PlistWrite_Libplist  plist_to_bin of libplist's tree of the same bytes
//                        (made once, outside the loop) and free of the output.
//   ArchiveWrite_LibplistWriteOnly
//                        the same for the archive's bytes: only the
//                        property-list writing, none of the graph building
//                        (objects numbered, classes described) ours does.
//
// Every case reports, beside wall time ("Time"; "CPU" is the processor time
// of the whole process, as is cpu_ms/op), what bench/Measure.h reports for
// the timed loop (peak_MiB: the process's peak resident memory while it ran,
// which holds the fixtures and what earlier cases left with the allocator;
// start_MiB; switches/op), and, from one more operation after the loop:
//   heap_peak_KiB  the most heap the operation holds at once, above what was
//                  in use when it began, counted by this program's malloc
//                  (which passes every call on to the C library's); allocs/op
//                  are its calls to malloc, calloc, realloc and the aligned
//                  forms. This is the memory one read costs.
// The allocator's free memory is not handed back between cases: a heap
// trimmed before a loop makes the next allocation-heavy operations grow and
// shrink it again, page by page, every time.
// Repetitions are interleaved at random by default (10 of each, in one
// process), and the run ends with the ratios of the medians, ours over
// libplist's, in wall time, processor time and each side's own memory (here
// the heap one operation holds at most; bench/Ratios.h).
#include <benchmark/benchmark.h>
#include <plist/plist.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "bench/HeapCounter.h"
#include "bench/Measure.h"
#include "bench/Ratios.h"
#include "platform/core/KeyedArchive.h"
#include "platform/core/PropertyList.h"


using namespace platform;

namespace {

// The timed loop, with the processor time and resident memory of
// bench/Measure.h; then, outside it, one more operation with its heap
// counted (heap_peak_KiB, allocs/op).
template <class Op>
void measure(benchmark::State& state, size_t bytes, Op&& op) {
    bench::ProcessMeter meter;
    for (auto _ : state) op();
    meter.report(state);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));

    bench::countHeap(state, op);
}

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
    auto op = [&] {
        plist_t root = libplistTree(bytes);
        benchmark::DoNotOptimize(root);
        plist_free(root);
    };
    measure(state, bytes.size(), op);
}

void libplistWrite(benchmark::State& state, const Data& bytes) {
    plist_t root = libplistTree(bytes);
    auto op = [&] {
        char* out = nullptr;
        uint32_t length = 0;
        plist_to_bin(root, &out, &length);
        benchmark::DoNotOptimize(out);
        std::free(out);
    };
    measure(state, bytes.size(), op);
    plist_free(root);
}

void BM_PlistRead_Ours(benchmark::State& state) {
    const Data& bytes = fixture().plistBytes;
    measure(state, bytes.size(), [&] {
        auto value = PropertyList::read(bytes);
        if (!value) std::abort();
        benchmark::DoNotOptimize(value);
    });
}
void BM_PlistRead_Libplist(benchmark::State& state) { libplistRead(state, fixture().plistBytes); }

void BM_PlistWrite_Ours(benchmark::State& state) {
    measure(state, fixture().plistBytes.size(),
         [&] { benchmark::DoNotOptimize(PropertyList::write(fixture().plistValue, PropertyListFormat::Binary)); });
}
void BM_PlistWrite_Libplist(benchmark::State& state) { libplistWrite(state, fixture().plistBytes); }

void BM_ArchiveRead_Ours(benchmark::State& state) {
    const Data& bytes = fixture().archiveBytes;
    measure(state, bytes.size(), [&] {
        auto value = KeyedUnarchiver::unarchivedValue(bytes);
        if (!value) std::abort();
        benchmark::DoNotOptimize(value);
    });
}
void BM_ArchiveRead_LibplistParseOnly(benchmark::State& state) { libplistRead(state, fixture().archiveBytes); }

void BM_ArchiveWrite_Ours(benchmark::State& state) {
    measure(state, fixture().archiveBytes.size(),
         [&] { benchmark::DoNotOptimize(KeyedArchiver::archivedDataWithRootObject(fixture().archiveValue)); });
}
void BM_ArchiveWrite_LibplistWriteOnly(benchmark::State& state) { libplistWrite(state, fixture().archiveBytes); }

}  // namespace

#define PLIST_BENCHMARK(name) BENCHMARK(name)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime()
PLIST_BENCHMARK(BM_PlistRead_Ours);
PLIST_BENCHMARK(BM_PlistRead_Libplist);
PLIST_BENCHMARK(BM_PlistWrite_Ours);
PLIST_BENCHMARK(BM_PlistWrite_Libplist);
PLIST_BENCHMARK(BM_ArchiveRead_Ours);
PLIST_BENCHMARK(BM_ArchiveRead_LibplistParseOnly);
PLIST_BENCHMARK(BM_ArchiveWrite_Ours);
PLIST_BENCHMARK(BM_ArchiveWrite_LibplistWriteOnly);

int main(int argc, char** argv) {
    return bench::runWithRatios(argc, argv,
                                {.repetitions = 10,
                                 .heading = "ours / libplist",
                                 // The archive rows are named for what the
                                 // baseline does: libplist has no archives.
                                 .pairs = bench::pairsBySuffixes({{"_Ours", "_Libplist"},
                                                                  {"_Ours", "_LibplistParseOnly"},
                                                                  {"_Ours", "_LibplistWriteOnly"}}),
                                 .beforeRun = nullptr});
}
