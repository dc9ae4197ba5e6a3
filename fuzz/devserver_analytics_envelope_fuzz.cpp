// A posted body as the development server's analytics log service reads it
// on its own: a body that reads as an envelope reads again to the same
// envelope and the same findings once the envelope is written again; one
// that checks carries a log entry of exactly its length.
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "tools/devserver/AnalyticsService.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    std::string error;
    const auto reading = devserver::readAnalyticsEnvelope(body, {}, &error);
    if (!reading) {
        if (error.empty()) std::abort();
        return 0;
    }
    if (reading->failures.empty() &&
        (!reading->logEntry || reading->plainEntity.size() != size_t(reading->envelope.length))) {
        std::abort();
    }
    auto buffer = std::make_shared<apache::thrift::transport::TMemoryBuffer>();
    apache::thrift::protocol::TBinaryProtocol protocol(buffer);
    reading->envelope.write(&protocol);
    const std::string written = buffer->getBufferAsString();
    const auto again = devserver::readAnalyticsEnvelope(written);
    if (!again || !(again->envelope == reading->envelope) || again->failures != reading->failures ||
        again->plainEntity != reading->plainEntity) {
        std::abort();
    }
    return 0;
}
