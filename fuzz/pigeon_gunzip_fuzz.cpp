// Bytes given to the statistics client's gunzip: it answers 0 with at most
// its output limit, or -1; and the same bytes gzipped must gunzip back to
// themselves.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "pigeon/stat/PGStatHelper.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using pigeon::PGStatHelper;
    const platform::Data input(data, data + size);
    platform::Data out;
    const int result = PGStatHelper::GUnzip(input, &out);
    if (result != 0 && result != -1) std::abort();
    if (result == 0 && out.size() > PGStatHelper::kGUnzipOutputLimit) std::abort();

    platform::Data zipped, back;
    if (PGStatHelper::GZip(input, &zipped) != 0) {
        if (!input.empty()) std::abort();
        return 0;
    }
    if (PGStatHelper::GUnzip(zipped, &back) != 0 || back != input) std::abort();
    return 0;
}
