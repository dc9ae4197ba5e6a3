/*
 * Builds and reads the byte messages and plain-http URLs of a chunked upload and a download,
 * without sending anything itself. Upload settings pass through readUploadInfo, which yields a
 * host and a decoded checksum; chunkRequestBody frames one piece of the data, and parseChunkReply
 * turns the answer into a kind and, where there is one, the next offset. Downloads use
 * readDownloadInfo for the URL and cookie, and downloadErrorCode to recognise an answer that is a
 * bare header. No state is kept between calls, so tracking the offset is left to the caller.
 */
#include "HeronOpenApi_IOS/internal/CumuloStorage.h"

#include <algorithm>
#include <limits>

#include "platform/core/Text.h"
#include "platform/core/URL.h"

namespace otter {

std::optional<platform::Data> HRDataFromHexString(std::string_view text) {
    // Upper-casing and dropping spaces come first, so "ab 0c" reaches the decoder as "AB0C"; other
    // separators are left in.
    std::string digits = platform::uppercase(text);
    std::erase(digits, ' ');
    return platform::hexDecode(digits);
}

namespace cumulo {

namespace {

void putBigEndian32(uint8_t* at, uint32_t value) {
    at[0] = uint8_t(value >> 24);
    at[1] = uint8_t(value >> 16);
    at[2] = uint8_t(value >> 8);
    at[3] = uint8_t(value);
}

void putBigEndian16(uint8_t* at, uint16_t value) {
    at[0] = uint8_t(value >> 8);
    at[1] = uint8_t(value);
}

uint32_t bigEndian32(const uint8_t* at) {
    return uint32_t(at[0]) << 24 | uint32_t(at[1]) << 16 | uint32_t(at[2]) << 8 | uint32_t(at[3]);
}

// The size test must come first, since std::equal would otherwise read past the end of a short
// reply.
bool opensWithMagic(std::span<const uint8_t> bytes) {
    return bytes.size() >= sizeof(kMagic) && std::equal(std::begin(kMagic), std::end(kMagic), bytes.begin());
}

// The pointer refers into the dictionary and is valid only as long as that entry; nullptr stands
// for a missing key and for a value that is not text.
const std::string* textIn(const platform::Value::Dictionary& dictionary, const char* key) {
    auto found = dictionary.find(key);
    return found == dictionary.end() ? nullptr : found->second.asString();
}

bool present(const platform::Value::Dictionary& dictionary, const char* key) {
    auto found = dictionary.find(key);
    return found != dictionary.end() && !found->second.isNull();
}

// The explicit length 3 keeps the NUL in the search set; without it the view would end before that
// character.
bool breaksHeaderLine(std::string_view text) { return text.find_first_of(std::string_view("\r\n\0", 3)) != text.npos; }

// A URL the storage step may use: plain http to a host, without user,
// query or fragment.
std::shared_ptr<const platform::URL> storageURL(const std::string& text) {
    auto url = platform::URL::create(text);
    if (!url || url->scheme() != "http" || !url->host() || url->host()->empty()) return nullptr;
    // Settings text pasted into a URL can shift its parts: a host holding "?" or "#" would turn
    // the handler path into a query or fragment, and is turned down here.
    if (url->user() || url->query() || url->fragment()) return nullptr;
    return url;
}

}  // namespace

std::optional<platform::Data> chunkRequestBody(std::span<const uint8_t> checkSum, std::span<const uint8_t> sha1,
                                               uint64_t totalLength, uint64_t offset,
                                               std::span<const uint8_t> chunk) {
    constexpr uint64_t kMax32 = std::numeric_limits<uint32_t>::max();
    // Lengths and offsets travel as 32-bit fields, so larger values are refused here instead of
    // being cut by the casts below.
    if (sha1.size() != kSHA1Size || totalLength > kMax32 || offset > kMax32 || chunk.size() > kChunkSize) {
        return std::nullopt;
    }
    // The header and block are zero-filled, the chunk copied once behind them.
    platform::Data body;
    body.reserve(kHeaderSize + kBlockSize + chunk.size());
    body.resize(kHeaderSize + kBlockSize);
    uint8_t* at = body.data();
    std::copy(std::begin(kMagic), std::end(kMagic), at);
    putBigEndian32(at + 4, kRequestCommand);
    putBigEndian32(at + 8, 0);
    // The length field counts the block and the chunk but not the header, the same rule
    // parseChunkReply applies to replies.
    putBigEndian32(at + 12, uint32_t(kBlockSize + chunk.size()));
    at += kHeaderSize;
    putBigEndian16(at, uint16_t(kCheckSumFieldSize));
    // A longer checksum is cut to the field size and a shorter one is zero-padded, so the fields
    // behind it keep their positions.
    std::copy_n(checkSum.begin(), std::min(checkSum.size(), kCheckSumFieldSize), at + 2);  // the rest stays zero
    at += 2 + kCheckSumFieldSize;
    putBigEndian16(at, uint16_t(kSHA1Size));
    std::copy(sha1.begin(), sha1.end(), at + 2);
    at += 2 + kSHA1Size;
    putBigEndian32(at, uint32_t(totalLength));
    putBigEndian32(at + 4, uint32_t(offset));
    putBigEndian32(at + 8, uint32_t(chunk.size()));
    // The reserve above already covers the chunk, so this append does not reallocate.
    body.insert(body.end(), chunk.begin(), chunk.end());
    return body;
}

// A reply that is too short, lacks the magic or is truncated returns with the kind ChunkReply
// starts out with; callers must look at the kind before using other fields.
ChunkReply parseChunkReply(std::span<const uint8_t> reply) {
    ChunkReply parsed;
    if (reply.size() < kHeaderSize || !opensWithMagic(reply)) return parsed;
    const uint32_t length = bigEndian32(reply.data() + 12);
    // Subtracting from the size, known to be at least kHeaderSize, cannot wrap, whereas adding a
    // huge length could on a 32-bit size type. Bytes beyond the stated length are ignored.
    if (reply.size() - kHeaderSize < length) return parsed;
    parsed.resultCode = int32_t(bigEndian32(reply.data() + 4));
    if (parsed.resultCode != 0) {
        parsed.kind = ChunkReply::Kind::Refused;
        return parsed;
    }
    const std::span<const uint8_t> body = reply.subspan(kHeaderSize, length);
    if (body.empty()) return parsed;
    parsed.status = body[0];
    switch (parsed.status) {
    case 0:
        // One status byte plus a four-byte offset: the body 00 00 04 00 00 gives status 0 and next
        // offset 262144.
        if (body.size() < 5) return parsed;
        parsed.nextOffset = bigEndian32(body.data() + 1);
        parsed.kind = ChunkReply::Kind::Next;
        break;
    case 1:
        parsed.kind = ChunkReply::Kind::Finished;
        break;
    case 2:
        parsed.kind = ChunkReply::Kind::Again;
        break;
    default:
        parsed.kind = ChunkReply::Kind::UnknownStatus;
        break;
    }
    return parsed;
}

std::optional<int32_t> downloadErrorCode(std::span<const uint8_t> reply) {
    // Only a reply of exactly header size counts, so anything longer yields none even when it
    // opens with the magic. The code returned may be 0.
    if (reply.size() != kHeaderSize || !opensWithMagic(reply)) return std::nullopt;
    return int32_t(bigEndian32(reply.data() + 4));
}

std::optional<UploadInfo> readUploadInfo(const platform::Value::Dictionary& info) {
    const std::string* csum = textIn(info, "csum");
    const std::string* host = textIn(info, "host");
    // "file_id" and "port" only have to be present and not null; their values are not read here.
    if (!csum || !host || host->empty() || !present(info, "file_id") || !present(info, "port")) return std::nullopt;
    auto checkSum = HRDataFromHexString(*csum);
    if (!checkSum) return std::nullopt;
    UploadInfo read{*host, std::move(*checkSum)};
    auto url = storageURL(uploadURL(read));
    // Parsing the built URL back catches a host that carries a path: "a/b" would put "/b" in front
    // of the handler path and fail the comparison.
    if (!url || url->path() != kHandlerPath) return std::nullopt;
    return read;
}

std::string uploadURL(const UploadInfo& info) { return "http://" + info.host + std::string(kHandlerPath); }

std::optional<DownloadInfo> readDownloadInfo(const platform::Value::Dictionary& data) {
    const std::string* encryptURL = textIn(data, "dl_encrypt_url");
    const std::string* cookieName = textIn(data, "dl_cookie_name");
    const std::string* cookieValue = textIn(data, "dl_cookie_value");
    const std::string* host = textIn(data, "dl_svr_host");
    if (!encryptURL || !cookieName || !cookieValue || !host) return std::nullopt;
    if (encryptURL->empty() || cookieName->empty() || cookieValue->empty() || host->empty()) return std::nullopt;
    // A line break or NUL in either part could end the cookie's header line early.
    if (breaksHeaderLine(*cookieName) || breaksHeaderLine(*cookieValue)) return std::nullopt;

    auto found = data.find("dl_svr_port");
    if (found == data.end()) return std::nullopt;
    const platform::Value& portValue = found->second;
    std::string port;
    int64_t portNumber = 0;
    if (portValue.isInteger()) {
        portNumber = portValue.integerValue();
        port = std::to_string(portNumber);
    } else if (const std::string* text = portValue.asString();
               text && !text->empty() && text->size() <= 5 && text->find_first_not_of("0123456789") == text->npos) {
        port = *text;
        portNumber = std::stoll(port);
    }
    if (portNumber < 1 || portNumber > 65535) return std::nullopt;

    DownloadInfo read;
    read.url = "http://" + *host + ":" + port + std::string(kHandlerPath) + "/" + *encryptURL + "/";
    read.cookie = *cookieName + "=" + *cookieValue;
    auto url = storageURL(read.url);
    // The port must survive parsing: with host "h/x" and port 8080, ":8080" lands in the path, the
    // URL has no port and the settings are refused.
    if (!url || url->port() != portNumber) return std::nullopt;
    const auto path = url->path();
    if (!path || !path->starts_with(std::string(kHandlerPath) + "/")) return std::nullopt;
    return read;
}

}  // namespace cumulo
}  // namespace otter
