// Decodes the input as the statistics service's answer (TLTResponse), as a
// log entry (TLTUALogEntry) and as a stored imprint (TLTImprint). Whatever
// decodes must encode, decode again and encode to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "analytics/records/TLTRecords.h"

namespace {

template <class R>
void roundTrip(const platform::Data& input) {
    const auto record = analytics::TLTDecoded<R>(input);
    if (!record) return;
    const platform::Data once = analytics::TLTEncode(*record);
    const auto again = analytics::TLTDecoded<R>(once);
    if (!again) abort();
    if (analytics::TLTEncode(*again) != once) abort();
    if (again->description() != record->description()) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const platform::Data input(data, data + size);
    roundTrip<analytics::TLTResponse>(input);
    roundTrip<analytics::TLTUALogEntry>(input);
    roundTrip<analytics::TLTImprint>(input);
    return 0;
}
