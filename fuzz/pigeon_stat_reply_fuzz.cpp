// Bytes of a statistics report's reply, read as the dispatcher reads them:
// deciphered when the first input byte is odd (the reply said "rc4"), then
// read as JSON, and an object handed to the online configuration, whose
// holder lives in a temporary sandbox.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "pigeon/internal/PGStatReply.h"
#include "pigeon/stat/PGStatDataConfig.h"
#include "platform/files/Sandbox.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    auto sandbox = platform::Sandbox::createTemporary();
    if (!sandbox) std::abort();
    platform::Sandbox::setCurrent(sandbox);
    pigeon::PGStatDataConfigHolder::initSingleton([] {});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const platform::Data body(data + 1, data + size);
    pigeon::PGStatReply::handleReply(body, (data[0] & 1) != 0);
    return 0;
}
