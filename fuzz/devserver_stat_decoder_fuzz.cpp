// A report body as the development server's statistics service decodes it:
// the first input byte picks the Content-Encoding, the rest is the body. A
// batch that decodes is a JSON array whose text, sent again without
// encipherment, decodes to itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "tools/devserver/StatService.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    static const char* const encodings[] = {"rc4", "rc4,gzip", "gzip", "", "RC4, GZIP", "rc4,br"};
    const std::string encoding = encodings[data[0] % (sizeof encodings / sizeof *encodings)];
    const std::string body(reinterpret_cast<const char*>(data + 1), size - 1);
    std::string error;
    const auto plain = devserver::decodeStatReport(encoding, body, &error);
    if (!plain) {
        if (error.empty()) std::abort();
        return 0;
    }
    if (devserver::decodeStatReport("", *plain) != plain) std::abort();
    return 0;
}
