// Decoding hostile answers: lengths and counts on the wire that the bytes
// cannot hold are refused before room is made for them, and deep nesting
// stops at the protocol's limit, so a short body cannot make the decoder
// allocate much or recurse deeply.
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "analytics/records/TLTRecords.h"
#include "tests/analytics/TLTRecordsTestSupport.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TLT_HAVE_MALLOC_HOOKS 1
#include <sanitizer/allocator_interface.h>
#endif
#endif

using namespace analytics;
using tltest::wire;

namespace {

#ifdef TLT_HAVE_MALLOC_HOOKS
std::atomic<bool> recording{false};
std::atomic<size_t> largest{0};

void onMalloc(const volatile void*, size_t size) {
    if (!recording.load(std::memory_order_relaxed)) return;
    size_t seen = largest.load(std::memory_order_relaxed);
    while (size > seen && !largest.compare_exchange_weak(seen, size)) {
    }
}
void onFree(const volatile void*) {}

// The largest single allocation that the work made.
size_t largestAllocation(const std::function<void()>& work) {
    static const int installed = __sanitizer_install_malloc_and_free_hooks(onMalloc, onFree);
    (void)installed;
    largest = 0;
    recording = true;
    work();
    recording = false;
    return largest;
}
#endif

// Four bytes, big-endian.
std::vector<tltest::Part> be32(uint32_t n) {
    return {int(n >> 24), int((n >> 16) & 0xff), int((n >> 8) & 0xff), int(n & 0xff)};
}

platform::Data join(std::initializer_list<platform::Data> parts) {
    platform::Data out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

platform::Data count(uint32_t n) {
    const auto parts = be32(n);
    platform::Data out;
    for (const auto& p : parts) out.insert(out.end(), p.bytes.begin(), p.bytes.end());
    return out;
}

struct HostileCase {
    const char* name;
    std::function<bool(const platform::Data&)> decode;
    platform::Data bytes;
};

const std::vector<HostileCase>& hostileCases() {
    static const std::vector<HostileCase> cases = {
        {"a session list of a million records in a few bytes",
         [](const platform::Data& b) { return static_cast<bool>(TLTDecoded<TLTUALogEntry>(b)); },
         join({wire({0x0f, 0x00, 0x07, 0x0c}), count(1u << 20), wire({0x00})})},
        {"a list whose element type is the stop code",
         [](const platform::Data& b) { return static_cast<bool>(TLTDecoded<TLTUALogEntry>(b)); },
         join({wire({0x0f, 0x00, 0x06, 0x00}), count(1u << 20), wire({0x00, 0x00})})},
        {"an imprint map of a million entries",
         [](const platform::Data& b) { return static_cast<bool>(TLTDecoded<TLTResponse>(b)); },
         join({wire({0x0c, 0x00, 0x03, 0x0d, 0x00, 0x01, 0x0b, 0x0c}), count(1u << 20), wire({"k", 0x00})})},
        {"a message of 16 MiB in a few bytes",
         [](const platform::Data& b) { return static_cast<bool>(TLTDecoded<TLTResponse>(b)); },
         join({wire({0x0b, 0x00, 0x02}), count(1u << 24), wire({'o', 'k', 0x00})})},
        {"an imprint key of 16 MiB",
         [](const platform::Data& b) { return static_cast<bool>(TLTDecoded<TLTImprint>(b)); },
         join({wire({0x0d, 0x00, 0x01, 0x0b, 0x0c, 0, 0, 0, 1}), count(1u << 24), wire({'k', 0x00, 0x00})})},
        {"a skipped string of 16 MiB under an unknown id",
         [](const platform::Data& b) { return static_cast<bool>(TLTDecoded<TLTResponse>(b)); },
         join({wire({0x0b, 0x00, 0x63}), count(1u << 24), wire({0x00})})},
        {"a skipped list of a million empty elements",
         [](const platform::Data& b) { return static_cast<bool>(TLTDecoded<TLTResponse>(b)); },
         join({wire({0x0f, 0x00, 0x63, 0x00}), count(1u << 20), wire({0x00})})},
        {"a negative list count",
         [](const platform::Data& b) { return static_cast<bool>(TLTDecoded<TLTUALogEntry>(b)); },
         join({wire({0x0f, 0x00, 0x07, 0x0c}), count(0xffffffffu), wire({0x00})})},
    };
    return cases;
}

// Without the address sanitizer's allocation hooks (the thread sanitizer's
// build) the inputs are still refused; only the allocation sizes go unseen.
TEST(TLTHostileInputTest, LengthsBeyondTheBytesLeftAreRefusedBeforeAllocating) {
    for (const auto& c : hostileCases()) {
        SCOPED_TRACE(c.name);
        bool decoded = true;
#ifdef TLT_HAVE_MALLOC_HOOKS
        const size_t largestBytes = largestAllocation([&] { decoded = c.decode(c.bytes); });
        EXPECT_LT(largestBytes, 64u * 1024u);
#else
        decoded = c.decode(c.bytes);
#endif
        EXPECT_FALSE(decoded);
    }
}

#undef TLT_HAVE_MALLOC_HOOKS

TEST(TLTHostileInputTest, DeepNestingStopsAtTheLimit) {
    // Unknown struct fields nested 10,000 deep, then the stops.
    platform::Data bytes;
    for (int n = 0; n < 10000; ++n) bytes.insert(bytes.end(), {0x0c, 0x00, 0x63});
    bytes.insert(bytes.end(), 10001, 0x00);
    EXPECT_EQ(TLTDecoded<TLTResponse>(bytes), nullptr);

    // 63 levels are read.
    platform::Data fine;
    for (int n = 0; n < 62; ++n) fine.insert(fine.end(), {0x0c, 0x00, 0x63});
    fine.insert(fine.end(), 63, 0x00);
    EXPECT_NE(TLTDecoded<TLTResponse>(fine), nullptr);
}

TEST(TLTHostileInputTest, CountsThatFitTheBytesAreRead) {
    // Two empty sessions take exactly two bytes after the header.
    const auto entry = TLTDecoded<TLTUALogEntry>(join({wire({0x0f, 0x00, 0x07, 0x0c}), count(2), wire({0x00, 0x00, 0x00})}));
    ASSERT_NE(entry, nullptr);
    ASSERT_TRUE(entry->sessions());
    EXPECT_EQ(entry->sessions()->size(), 2u);
    // A message that ends the input exactly.
    const auto response = TLTDecoded<TLTResponse>(wire({0x0b, 0x00, 0x02, "ok", 0x00}));
    ASSERT_NE(response, nullptr);
    EXPECT_EQ(response->msg(), "ok");
}

}  // namespace
