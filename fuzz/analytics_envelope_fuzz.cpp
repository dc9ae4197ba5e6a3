// Decodes the input as an envelope (TLEnvelope), as the upload worker's peer
// reads an envelope file. Whatever decodes must encode, decode again and
// encode to the same bytes, with the same text form.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "analytics/records/TLTRecords.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const platform::Data input(data, data + size);
    const auto record = analytics::TLTDecoded<analytics::TLEnvelope>(input);
    if (!record) return 0;
    const auto once = analytics::TLTEncodeWhole(*record);
    if (!once) abort();
    const auto again = analytics::TLTDecoded<analytics::TLEnvelope>(*once);
    if (!again) abort();
    if (analytics::TLTEncode(*again) != *once) abort();
    if (again->description() != record->description()) abort();
    return 0;
}
