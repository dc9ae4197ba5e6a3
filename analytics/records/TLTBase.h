// The family of the analytics SDK's wire records (the TLT classes): what the
// SDK uploads and what the statistics service answers, encoded with the
// Thrift binary protocol over a memory buffer (libthrift).
//
// Every record has one member per wire field plus an "is set" flag per field,
// with accessors named from the wire names: `start_time()`,
// `setStart_time(v)` (stores and marks the field set, an absent value too),
// `start_timeIsSet()`, `unsetStart_time()` (an object field is emptied, a
// number keeps its value; either way the flag is cleared). A new record has
// every flag clear. Object values: text is std::optional<std::string>, bytes
// std::optional<platform::Data>, a nested record std::shared_ptr, a list
// std::optional<std::vector<...>>, a map std::optional<std::map<std::string,
// ...>>; "absent" is nil.
//
// Wire rules (`write`, `read`):
//   - A field goes on the wire only when its flag is set and, for an object
//     field, it holds a value: an absent text, record, list or map stays off,
//     while a set list or map of zero elements is written (list header with
//     element type struct, map header with key type string and value type
//     struct). Fields go in id order, then the field stop.
//   - Reading takes a field whose id and wire type match the schema and skips
//     every other (unknown ids, wrong types) with libthrift's skip. A nested
//     record is read into a new record; a repeated map key or field keeps the
//     later value. The element types of lists and maps are not looked at.
//   - `read` and `write` raise libthrift's exceptions on malformed input (a
//     record read partly keeps what it got). The SDK calls them only through
//     TLTEncode and TLTDecode below, which catch, log and go on.
//   - `validate` raises TProtocolException "Required field 'x' is not set."
//     for the first required field whose flag is clear; nothing calls it.
//   - `description()` shows every field in id order: Latent(latency:30,interval:0).
//
// Keyed coding (platform::KeyedArchive): every set field under its wire name;
// an absent object value of a set field is encoded as nil and decodes as set.
//
// Records are plain objects without locks; one thread at a time uses one.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/Data.h"
#include "platform/core/Error.h"
#include "platform/core/KeyedArchive.h"

namespace apache::thrift::protocol {
class TProtocol;
}

namespace analytics {

using TLTProtocol = apache::thrift::protocol::TProtocol;

// libthrift's binary protocol over a memory buffer, its writes called
// directly rather than through TLTProtocol's virtual ones (TLTEncode's road).
class TLTMemoryWriter;
// The bounded binary reader over a memory buffer of one input (TLTDecode's
// road), its reads called directly.
class TLTMemoryReader;

// The operations every record has.
class TLTBase : public platform::Coding {
public:
    // Fills the record from the protocol; raises libthrift's exceptions.
    virtual uint32_t read(TLTProtocol* iprot) = 0;
    // The same through the bounded memory reader.
    virtual uint32_t read(TLTMemoryReader& reader) = 0;
    // Encodes the record to the protocol; raises libthrift's exceptions.
    virtual uint32_t write(TLTProtocol* oprot) const = 0;
    // The same bytes as write(), through the memory writer.
    virtual uint32_t write(TLTMemoryWriter& writer) const = 0;
    // Raises TProtocolException at the first unset required field.
    virtual void validate() const = 0;
    virtual std::string description() const = 0;
    // The record's Thrift struct name ("Response").
    virtual const char* thriftName() const = 0;
};

// Tag of the all-fields constructors: TLTLatent(kTLTAllFields, 30, 0) sets
// every field, an absent object value included.
struct TLTAllFields {};
inline constexpr TLTAllFields kTLTAllFields{};

// The record encoded with the binary protocol into a fresh memory buffer. An
// exception while encoding is logged ("Exception occurred: %@, %@") and the
// bytes written before it are the result.
platform::Data TLTEncode(const TLTBase& record);
// The same encoding when it runs to its end; nothing, with the error (domain
// "TLTErrorDomain", code 2), when an exception cut it short (logged as
// above), so that no caller takes a cut-off record for a whole one.
std::optional<platform::Data> TLTEncodeWhole(const TLTBase& record, platform::Error* error = nullptr);

// Decodes the bytes into the record with the binary protocol, whose limits
// come from the bytes' length: a text, list or map whose length on the wire
// exceeds the bytes left is refused before anything is allocated, and
// nesting stops at 64 levels. An exception (short, malformed or hostile
// input) is logged as above; the record keeps the fields read before it, and
// the result is false with the error (domain "TLTErrorDomain", code 1).
bool TLTDecode(TLTBase& record, const platform::Data& bytes, platform::Error* error = nullptr);

// The decoded record, or nullptr with the error (nothing half-read).
template <class R>
std::shared_ptr<R> TLTDecoded(const platform::Data& bytes, platform::Error* error = nullptr) {
    auto record = std::make_shared<R>();
    return TLTDecode(*record, bytes, error) ? record : nullptr;
}

inline constexpr const char* kTLTErrorDomain = "TLTErrorDomain";

}  // namespace analytics
