// Feeds the input to the cloud-storage records' readers of foreign bytes: the
// storage server's chunk reply and download reply, and the storage API's
// first answer (parsed as JSON, its "data" read for an upload and for a
// download). Checks what a reader accepts: a chunk reply it reads has the
// magic and enough bytes for what it reports; an upload address makes a URL
// of the handler; a download cookie has no line break. A chunk body built
// from the input reads back field by field.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <span>
#include <string_view>

#include "HeronOpenApi_IOS/internal/CumuloStorage.h"
#include "platform/core/JSON.h"
#include "platform/core/URL.h"

namespace {

void check(bool condition) {
    if (!condition) __builtin_trap();
}

uint32_t bigEndian32(const uint8_t* at) {
    return uint32_t(at[0]) << 24 | uint32_t(at[1]) << 16 | uint32_t(at[2]) << 8 | uint32_t(at[3]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace otter::cumulo;
    const std::span<const uint8_t> bytes(data, size);

    const ChunkReply reply = parseChunkReply(bytes);
    if (reply.kind != ChunkReply::Kind::Malformed) {
        check(size >= kHeaderSize && std::memcmp(data, kMagic, 4) == 0);
        check(size - kHeaderSize >= bigEndian32(data + 12));
        if (reply.kind == ChunkReply::Kind::Refused) check(reply.resultCode != 0);
        if (reply.kind == ChunkReply::Kind::Next) check(bigEndian32(data + 12) >= 5);
    }
    if (downloadErrorCode(bytes)) check(size == kHeaderSize);

    if (auto json = platform::JSON::read(platform::Data(bytes.begin(), bytes.end()))) {
        const platform::Value* info = json->isDictionary() ? json->find("data") : nullptr;
        if (info && info->isDictionary()) {
            if (auto upload = readUploadInfo(*info->asDictionary())) {
                auto url = platform::URL::create(uploadURL(*upload));
                check(url && url->path() == std::string(kHandlerPath));
            }
            if (auto download = readDownloadInfo(*info->asDictionary())) {
                check(download->cookie.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos);
                check(platform::URL::create(download->url) != nullptr);
            }
        }
    }

    // A chunk body of the input: the layout reads back.
    if (size >= kSHA1Size) {
        const auto sha = bytes.first(kSHA1Size);
        const auto rest = bytes.subspan(kSHA1Size);
        const auto chunk = rest.first(std::min<size_t>(rest.size(), 64));
        const auto checkSum = rest.subspan(chunk.size());
        auto body = chunkRequestBody(checkSum, sha, size, 3, chunk);
        check(body && body->size() == kHeaderSize + kBlockSize + chunk.size());
        check(bigEndian32(body->data() + 12) == kBlockSize + chunk.size());
        check(std::memcmp(body->data() + 324, sha.data(), kSHA1Size) == 0);
        check(bigEndian32(body->data() + 344) == size && bigEndian32(body->data() + 348) == 3);
        check(std::equal(chunk.begin(), chunk.end(), body->begin() + 356));
        const size_t kept = std::min(checkSum.size(), kCheckSumFieldSize);
        check(std::equal(checkSum.begin(), checkSum.begin() + long(kept), body->begin() + 18));
        for (size_t i = 18 + kept; i < 322; ++i) check((*body)[i] == 0);
    }
    return 0;
}
