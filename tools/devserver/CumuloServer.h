// The Otter open platform's cloud storage and microblog, for development:
// the storage API's paths under "/cumulo" and the microblog's under "/t",
// answered on the Otter server's listeners (OtterServer routes them here),
// and a storage server of its own on a loopback port of plain HTTP that
// speaks the chunk layout of uploads and serves downloads.
//
// API paths (GET unless said; every call needs "access_token" and "openid",
// else {"ret":100014,"msg":"token invalid"}):
//   /cumulo/upload_{photo,video,music}?sha=&md5=&size=&name=&upload_type=
//       {"ret":0,"data":{"file_id","csum","host","port"}}: "host" is the
//       storage server's "host:port" (the client puts the host alone in the
//       URL), "csum" 304 bytes of hex that name the upload
//   /cumulo/download_{photo,video,music}, /cumulo/get_photo_thumb ?file_id=
//       {"ret":0,"data":{"dl_encrypt_url","dl_cookie_name","dl_cookie_value",
//       "dl_svr_host","dl_svr_port"}}; an unknown file {"ret":100016,...}
//   /cumulo/get_{photo,video,music}_list?offset=&number=
//       {"ret":0,"data":{"total":N,"list":[{"file_id","name","size"},...]}}
//       the finished uploads of that kind, in upload order
//   /cumulo/delete_{photo,video,music}?file_id=   {"ret":0}, or 100016 unknown
//   /cumulo/check_record, get_record, delete_record ?key=
//   POST /cumulo/create_record, modify_record (multipart: key, value file)
//   /cumulo/query_all_record
//   POST /t/add_t (form), POST /t/add_pic_t (multipart with "pic")
//       {"ret":0,"data":{"id":"<n>"}}; every post is kept as received
// The API answers can be replaced whole per path (setApiReplyBody).
//
// Storage server ("http://<storageHostPort()>"):
//   POST /fxn_handler          one chunk: the 16-byte header (magic AB CD 98
//       76, 1000, 0, the length of the rest), the 340-byte block (304, check
//       sum, 20, SHA-1, data length, offset, chunk length) and the chunk; it
//       checks every field against the upload its check sum names and that
//       the chunk is the next one, stores it, and answers status 0 with the
//       next offset, or status 1 once the data is whole and its SHA-1 is the
//       one announced (result code 1 for a SHA-1 that differs, 2 for a chunk
//       that does not read or fit). Scripted replies (scriptChunkReply) take
//       the place of the computed ones, in order, one per chunk.
//   POST /fxn_handler/<dl_encrypt_url>/   the file, when the Cookie names the
//       cookie handed out with that URL; otherwise a 16-byte error header
//       (result code 403 for a wrong cookie, 404 for an unknown URL).
//
// Thread-safe: the listeners' threads answer while the test scripts and reads.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace httplib {
struct Request;
}

namespace devserver {

inline constexpr std::string_view kCumuloPrefix = "/cumulo/";
inline constexpr std::string_view kBlogPrefix = "/t/";
inline constexpr std::string_view kStoragePath = "/fxn_handler";
// The storage server's result codes of its own.
inline constexpr int32_t kStorageSHA1Mismatch = 1;
inline constexpr int32_t kStorageBadChunk = 2;
inline constexpr int32_t kStorageWrongCookie = 403;
inline constexpr int32_t kStorageUnknownFile = 404;

class CumuloServer {
public:
    struct Reply {
        int status = 200;
        std::string contentType;
        std::string body;
    };

    // One chunk request as the storage server read it.
    struct Chunk {
        std::string head;  // the header and the block: the first 356 bytes (fewer if the body is shorter)
        uint32_t totalLength = 0, offset = 0, length = 0;
        size_t bodySize = 0;
        std::string problem;  // why it was refused; empty when it was taken
        std::string userAgent, connection, pragma;
    };

    // A scripted reply to the next chunk: a raw reply, or the fields of one.
    struct ChunkScript {
        std::optional<std::string> raw;  // sent as it is
        int32_t resultCode = 0;
        uint8_t status = 0;
        uint32_t nextOffset = 0;
        bool store = true;  // the chunk is still checked and stored
    };

    // One download request as received.
    struct Download {
        std::string encryptURL;
        std::string cookie;  // the Cookie header as sent
        std::string userAgent, acceptEncoding;
        std::string method;
    };

    // One microblog post as received.
    struct BlogPost {
        std::string path;  // "/t/add_t" or "/t/add_pic_t"
        std::string contentType;
        std::map<std::string, std::string> fields;  // query and form text fields
        std::optional<std::string> picName;         // the "pic" part's file name
        std::string pic;                            // its bytes
    };

    // A stored file.
    struct File {
        std::string fileId, kind, name;
        std::string sha1Hex;  // lower case
        uint64_t size = 0;
        std::string bytes;  // empty when files are not kept
    };

    CumuloServer();
    ~CumuloServer();  // stops
    CumuloServer(const CumuloServer&) = delete;
    CumuloServer& operator=(const CumuloServer&) = delete;

    // Starts the storage server on host (an ephemeral port); false with the
    // reason when it cannot listen.
    bool start(const std::string& host, std::string* error = nullptr);
    void stop();
    std::string storageHostPort() const;
    int storagePort() const;

    // The API's answer to a request of the Otter server's listeners; none when
    // the path is not under /cumulo/ or /t/.
    std::optional<Reply> route(const httplib::Request& req);

    // --- Scripts ---------------------------------------------------------------------
    // Whether uploaded files are kept (for listing and download; the default).
    // Off, a finished upload keeps its size and SHA-1 only, and the chunk log
    // no header bytes (a benchmark's long runs).
    void setKeepFiles(bool keep);
    // Replaces the answer of an API path ("/cumulo/upload_photo") whole; none
    // goes back to the computed one.
    void setApiReplyBody(const std::string& path, std::optional<std::string> body);
    // The next chunks' replies, in order.
    void scriptChunkReply(ChunkScript script);
    // A file in the store, as if uploaded; returns its file id.
    std::string putFile(const std::string& kind, const std::string& name, std::string bytes);

    // --- What arrived --------------------------------------------------------------------
    std::vector<Chunk> chunks() const;
    std::vector<Download> downloads() const;
    std::vector<BlogPost> blogPosts() const;
    std::vector<File> files() const;  // finished uploads and put files, in order
    std::map<std::string, std::string> records() const;  // the key-value records

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace devserver
