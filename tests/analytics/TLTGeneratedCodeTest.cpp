// The records beside the code that the Thrift compiler generated from their
// schema: the generated C++ types read what the records write and write it
// again to the same bytes, and the records read what they write.
#include <gtest/gtest.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>

#include "TallyRecords_types.h"
#include "analytics/records/TLTRecords.h"
#include "tests/analytics/TLTRecordsTestSupport.h"

using namespace analytics;
using apache::thrift::protocol::TBinaryProtocol;
using apache::thrift::transport::TMemoryBuffer;

namespace {

// Decodes the bytes into the caller's generated record and returns what that record writes back,
// leaving it filled for field checks. The input buffer only observes the bytes, without copying or
// owning them, so they must outlive the read; the const_cast is there because its constructor
// takes a non-const pointer.
template <class Generated>
platform::Data throughGenerated(const platform::Data& bytes, Generated& record) {
    auto in = std::make_shared<TMemoryBuffer>(const_cast<uint8_t*>(bytes.data()), static_cast<uint32_t>(bytes.size()));
    TBinaryProtocol reader(in);
    record.read(&reader);
    auto out = std::make_shared<TMemoryBuffer>();
    TBinaryProtocol writer(out);
    record.write(&writer);
    const std::string written = out->getBufferAsString();
    return platform::Data(written.begin(), written.end());
}

TEST(TLTGeneratedCodeTest, GeneratedTypesReadWhatTheRecordsWrite) {
    const auto entry = tltest::sampleLogEntry();
    const platform::Data bytes = TLTEncode(*entry);
    tally_records::UALogEntry generated;
    // This call also fills the generated entry, so it has to come before the field checks.
    EXPECT_EQ(tltest::hex(throughGenerated(bytes, generated)), tltest::hex(bytes));
    ASSERT_EQ(generated.sessions.size(), 2u);
    EXPECT_EQ(generated.sessions[0].pages[1].page_name, "Cart");
    EXPECT_TRUE(generated.sessions[0].__isset.locations);
    EXPECT_EQ(generated.device_info.resolution.height, 1334);
    EXPECT_FALSE(generated.device_info.is_jailbroken);
    // Together with the line above this shows an explicit false, since an unset flag would read
    // false too.
    EXPECT_TRUE(generated.device_info.__isset.is_jailbroken);
    EXPECT_EQ(generated.instant_msgs[0].events[1].properties.at("price").long_value, int64_t{1} << 40);
    EXPECT_TRUE(generated.instant_msgs[0].__isset.game_events);
    // Set but empty: the list was written with count zero rather than dropped.
    EXPECT_TRUE(generated.instant_msgs[0].game_events.empty());
    EXPECT_EQ(generated.control_policy.latent.interval, 600);

    // Reuses the sample entry's imprint, so a nested struct containing a map also makes the round
    // trip.
    TLTResponse response(kTLTAllFields, 1, std::string("ok"), entry->imprint());
    const platform::Data responseBytes = TLTEncode(response);
    tally_records::Response generatedResponse;
    EXPECT_EQ(tltest::hex(throughGenerated(responseBytes, generatedResponse)), tltest::hex(responseBytes));
    EXPECT_EQ(generatedResponse.imprint.property.at("codex").guid, "g1");
}

}  // namespace
