// The cloud-storage records' wire work, apart from their state: the
// hexadecimal decoding of check sums and SHA-1 digests, the storage
// server's chunk layout (request body and reply), and the reading of the
// storage API's first answer (the storage server's address, the file's
// check sum, the download cookie).
//
// Every reader here takes foreign bytes: it reads only inside the given
// span, answers malformed input with a refusal, and never throws. Stateless;
// any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/core/Data.h"
#include "platform/core/Value.h"

namespace otter {

// The bytes of a hexadecimal text: the text is upper-cased and its blanks
// (spaces) removed; then every pair of digits 0-9, A-F gives one byte, high
// digit first. An odd number of digits or any other character gives nothing;
// an empty text gives empty bytes.
std::optional<platform::Data> HRDataFromHexString(std::string_view text);

namespace cumulo {

// The magic that opens a chunk request and the storage server's replies.
inline constexpr uint8_t kMagic[4] = {0xAB, 0xCD, 0x98, 0x76};
// The value of the request header's second field.
inline constexpr uint32_t kRequestCommand = 1000;
// The request header, the block after it and the block's two fields.
inline constexpr size_t kHeaderSize = 16;
inline constexpr size_t kBlockSize = 340;
inline constexpr size_t kCheckSumFieldSize = 304;
inline constexpr size_t kSHA1Size = 20;
// The chunk size of an upload.
inline constexpr uint64_t kChunkSize = 524288;
// The path of the storage server's handler.
inline constexpr std::string_view kHandlerPath = "/fxn_handler";
// The storage requests' header fields.
inline constexpr const char* kUserAgent = "HR_OTTERF_IOS";

// The body of one chunk request: the 16-byte header, the 340-byte block
// (check sum cut to 304 bytes or zero-filled, SHA-1, the whole data's
// length, the chunk's offset and length) and the chunk; integers
// big-endian. Nothing when a length or offset does not fit the layout's 32
// bits (the server would read a wrong place), or the SHA-1 is not 20 bytes.
std::optional<platform::Data> chunkRequestBody(std::span<const uint8_t> checkSum, std::span<const uint8_t> sha1,
                                               uint64_t totalLength, uint64_t offset,
                                               std::span<const uint8_t> chunk);

// The storage server's reply to one chunk.
struct ChunkReply {
    enum class Kind {
        Malformed,      // too short, wrong magic, body shorter than announced or than its fields
        Refused,        // a result code other than 0 (resultCode)
        Next,           // status 0: send the chunk at nextOffset
        Finished,       // status 1
        Again,          // status 2: send the current chunk again
        UnknownStatus,  // any other status
    };
    Kind kind = Kind::Malformed;
    int32_t resultCode = 0;
    uint8_t status = 0;
    uint32_t nextOffset = 0;
};
ChunkReply parseChunkReply(std::span<const uint8_t> reply);

// The download reply: exactly 16 bytes that open with the magic are the
// server's error header, whose result code (the big-endian integer at
// offset 4) is returned; anything else is the file.
std::optional<int32_t> downloadErrorCode(std::span<const uint8_t> reply);

// What an upload needs of the first answer's "data".
struct UploadInfo {
    std::string host;    // "host": where the chunks go, as the server wrote it
    platform::Data checkSum;  // "csum", hex-decoded
};
// Reads "csum", "file_id", "host" and "port": all four must be there, "csum"
// and "host" texts, the check sum must decode, and "http://<host>/fxn_handler"
// must be a URL of that host with exactly that path. Nothing otherwise.
std::optional<UploadInfo> readUploadInfo(const platform::Value::Dictionary& info);
// "http://<host>/fxn_handler" (the "port" is required, but not part of the URL).
std::string uploadURL(const UploadInfo& info);

// What a download needs of the first answer's "data".
struct DownloadInfo {
    std::string url;  // "http://<dl_svr_host>:<dl_svr_port>/fxn_handler/<dl_encrypt_url>/"
    std::string cookie;  // "<dl_cookie_name>=<dl_cookie_value>"
};
// Reads "dl_encrypt_url", "dl_cookie_name", "dl_cookie_value" and
// "dl_svr_host" (non-empty texts) and "dl_svr_port" (a number or a text of
// digits). Nothing when one is missing or empty, when a cookie part would
// break its header line (CR, LF, NUL), or when the URL does not parse to that
// host and port under the handler's path.
std::optional<DownloadInfo> readDownloadInfo(const platform::Value::Dictionary& data);

}  // namespace cumulo
}  // namespace otter
