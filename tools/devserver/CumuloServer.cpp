/*
 * Imitates a file store in two halves: API calls answered with JSON through route, and a storage
 * server with its own port and thread that takes binary chunks and hands out files. An upload call
 * leaves a pending entry and gives out its check sum; chunk requests carry that check sum, and
 * when the data is complete and its SHA-1 agrees the entry becomes a stored file. A download call
 * issues a ticket, a URL with a cookie, which the storage server checks before it sends the bytes.
 * Both halves share the state in Impl under one mutex. An object can be started once, and scripted
 * replies take the place of computed ones.
 */
#include "tools/devserver/CumuloServer.h"

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "platform/core/Crypto.h"
#include "platform/core/Text.h"
#include "tools/devserver/Listening.h"
#include "tools/devserver/Query.h"
#include "tools/devserver/Uploads.h"

namespace devserver {

namespace {

using json = nlohmann::json;

constexpr uint8_t kMagic[4] = {0xAB, 0xCD, 0x98, 0x76};
constexpr uint32_t kCommand = 1000;
constexpr size_t kHeaderSize = 16;
// The block after the header: a 2-byte size and the 304-byte check sum, a 2-byte size and the
// 20-byte SHA-1, then total length, offset and chunk length of 4 bytes each: 2 + 304 + 2 + 20 + 12
// = 340.
constexpr size_t kBlockSize = 340;
constexpr size_t kCheckSumSize = 304;
constexpr size_t kSHA1Size = 20;
// The chunk's data starts here, at byte 356. The literal offsets in takeChunk (16, 18, 322, 324,
// 344, 348, 352) follow from this layout and must change with it.
constexpr size_t kHeadAndBlock = kHeaderSize + kBlockSize;
constexpr uint32_t kMaxChunk = 524288;

// The caller must have checked that four bytes exist at `at`; takeChunk does so by first refusing
// bodies under 356 bytes. Reading through uint8_t keeps bytes from 0x80 up from being
// sign-extended, and widening before the shift keeps the top byte out of a signed int's sign bit.
uint32_t bigEndian32(const std::string& bytes, size_t at) {
    const auto* p = reinterpret_cast<const uint8_t*>(bytes.data()) + at;
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

// The bytes 01 30 give 0x0130 = 304, the check-sum size a chunk request must state.
uint16_t bigEndian16(const std::string& bytes, size_t at) {
    const auto* p = reinterpret_cast<const uint8_t*>(bytes.data()) + at;
    return uint16_t(p[0] << 8 | p[1]);
}

void appendBigEndian32(std::string& out, uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(char(uint8_t(value >> shift)));
}

std::string magic() { return std::string(reinterpret_cast<const char*>(kMagic), sizeof(kMagic)); }

// A storage reply: magic, result code, zero, the body's length, the body.
std::string storageReply(int32_t resultCode, const std::string& body) {
    std::string reply = magic();
    appendBigEndian32(reply, uint32_t(resultCode));
    appendBigEndian32(reply, 0);
    appendBigEndian32(reply, uint32_t(body.size()));
    return reply + body;
}

// Five bytes: the status (0 when more data is wanted, 1 when the file is complete) and the offset
// to send next. After a first chunk of 524288 bytes the body is 00 00 08 00 00.
std::string chunkReplyBody(uint8_t status, uint32_t nextOffset) {
    std::string body(1, char(status));
    appendBigEndian32(body, nextOffset);
    return body;
}

std::string hexUpper(const std::string& bytes) {
    return platform::hexEncode(std::string_view(bytes), true);
}

std::string apiReply(const json& value) { return value.dump(); }

// An API failure shows only in "ret": route still sends it with HTTP status 200.
std::string failure(int ret, const std::string& msg) { return apiReply(json{{"ret", ret}, {"msg", msg}}); }

// The kind of an API path's operation ("upload_photo" -> "photo").
std::string kindOf(std::string_view operation) {
    for (std::string_view kind : {"photo", "video", "music"})
        if (operation.ends_with(kind)) return std::string(kind);
    // Operations that end otherwise have no kind, "get_photo_thumb" and "delete_record" among
    // them; answer relies on the empty result to tell these apart.
    return {};
}

}  // namespace

// The methods that build API replies, and takeChunk and computedReply, expect the caller to hold
// the mutex. It is not recursive, so they must not lock it again; route, chunkRequest and
// downloadRequest take it.
struct CumuloServer::Impl {
    // Read and written under the mutex too, though declared above it. When false, an upload's
    // bytes are dropped once its SHA-1 has been checked, so the stored file keeps its size and
    // digest but has no content to download.
    bool keepFiles = true;
    std::unique_ptr<httplib::Server> storage;
    std::thread thread;
    std::atomic<bool> listenEnded{false};
    std::string host;
    int port = 0;
    bool started = false;

    // An announced upload that is not complete yet. It leaves the map when its data is complete,
    // whether the SHA-1 agrees or not.
    struct Pending {
        std::string fileId, kind, name;
        std::string sha1;  // 20 bytes, from the API's "sha"
        std::optional<uint64_t> size;  // from the API's "size", when it is a number
        std::string checkSum;          // 304 bytes
        std::string bytes;             // received so far
        // Equal to bytes.size() while chunks arrive. Since a chunk may not start beyond it,
        // everything below it has been filled.
        uint64_t received = 0;
    };
    struct Ticket {
        std::string fileId, cookieName, cookieValue;
    };

    mutable std::mutex mutex;  // guards everything below
    // Shared by uploads, putFile and download tickets, so file ids are distinct but may skip: an
    // upload "f1", then a download, then an upload "f3".
    uint64_t counter = 0;
    std::map<std::string, std::string> apiBodies;
    std::deque<ChunkScript> scripts;
    std::map<std::string, Pending> pending;  // by check sum bytes
    std::map<std::string, Ticket> tickets;   // by encrypt URL
    std::vector<File> stored;
    std::map<std::string, std::string> recordStore;
    std::vector<Chunk> chunkLog;
    std::vector<Download> downloadLog;
    std::vector<BlogPost> blogLog;

    // --- The API -----------------------------------------------------------------------

    struct Call {
        std::string path;
        std::map<std::string, std::string> values;  // query and text fields
        std::vector<FormPart> parts;
        std::string contentType;
    };

    // Touches no shared state, so route can run it before locking. It fails only when a multipart
    // body cannot be parsed.
    static std::optional<Call> readCall(const httplib::Request& req, std::string* error) {
        Call call;
        const size_t question = req.target.find('?');
        // Without a "?" `question` is npos, and substr then takes the whole target.
        call.path = decodePercent(std::string_view(req.target).substr(0, question));
        if (question != std::string::npos) call.values = parseQuery(std::string_view(req.target).substr(question + 1), true);
        call.contentType = req.has_header(kFormContentTypeHeader) ? req.get_header_value(kFormContentTypeHeader)
                                                                   : req.get_header_value("Content-Type");
        if (platform::lowercase(call.contentType).starts_with("multipart/form-data")) {
            auto parts = parseMultipartForm(call.contentType, req.body, error);
            if (!parts) return std::nullopt;
            call.parts = std::move(*parts);
            // Only parts without a file name become values; file parts are found through filePart.
            // emplace keeps what is already there, so a query value wins over a form field of the
            // same name, and the first of two equal fields wins.
            for (const FormPart& part : call.parts)
                if (!part.filename) call.values.emplace(part.name, part.content);
        } else if (req.method == "POST") {
            for (auto& [name, value] : parseQuery(req.body, true)) call.values.emplace(name, value);
        }
        return call;
    }

    // Skips a text field of the same name. The pointer reaches into call.parts and lasts only as
    // long as the call.
    const FormPart* filePart(const Call& call, std::string_view name) const {
        for (const FormPart& part : call.parts)
            if (part.name == name && part.filename) return &part;
        return nullptr;
    }

    std::string upload(const Call& call, const std::string& kind) {
        // A "sha" that is not 20 bytes of hex is kept empty: no chunk matches it.
        std::string shaText = valueOf(call.values, "sha");
        // Lets a digest written in groups with spaces between them be decoded.
        std::erase(shaText, ' ');
        const auto sha = platform::hexDecode(shaText);
        Pending entry;
        entry.fileId = "f" + std::to_string(++counter);
        entry.kind = kind;
        entry.name = valueOf(call.values, "name");
        if (sha && sha->size() == kSHA1Size) entry.sha1.assign(sha->begin(), sha->end());
        const std::string size = valueOf(call.values, "size");
        // At most 11 digits, so stoull can neither overflow nor meet a sign. Any other text leaves
        // the size unset, and the first chunk taken then fixes it.
        if (!size.empty() && size.size() < 12 && size.find_first_not_of("0123456789") == std::string::npos)
            entry.size = std::stoull(size);
        // The check sum is only a lookup key made from the counter: with counter 1 it starts 134,
        // 141, 148. As 131 is odd, the first byte differs for any 256 counter values in a row.
        for (size_t i = 0; i < kCheckSumSize; ++i) entry.checkSum.push_back(char(uint8_t(counter * 131 + i * 7 + 3)));
        const json answer{{"ret", 0},
                          {"data",
                           {{"file_id", entry.fileId},
                            {"csum", hexUpper(entry.checkSum)},
                            {"host", storageHostPortLocked()},
                            {"port", std::to_string(port)}}}};
        // Must come after the answer is built, since the move empties the entry's strings. The key
        // is copied from entry.checkSum, which computedReply later uses to erase the entry.
        pending[entry.checkSum] = std::move(entry);
        return apiReply(answer);
    }

    // The pointer reaches into `stored`: use it under the same lock and before a file is added or
    // removed.
    const File* findFile(const std::string& fileId) const {
        for (const File& file : stored)
            if (file.fileId == fileId) return &file;
        return nullptr;
    }

    std::string download(const Call& call) {
        const std::string fileId = valueOf(call.values, "file_id");
        if (!findFile(fileId)) return failure(100016, "no such file");
        const std::string number = std::to_string(++counter);
        // The counter makes the URL differ for each call, even for the same file. It holds only
        // letters and digits, so it passes through a request path without percent-encoding.
        const std::string url = "dl" + number + "x" + platform::Digest::md5Hex(fileId + number);
        Ticket ticket{fileId, "FTN5K", "c" + platform::Digest::sha1Hex(url)};
        const json answer{{"ret", 0},
                          {"data",
                           {{"dl_encrypt_url", url},
                            {"dl_cookie_name", ticket.cookieName},
                            {"dl_cookie_value", ticket.cookieValue},
                            {"dl_svr_host", host},
                            {"dl_svr_port", port}}}};
        // Tickets are not used up by a download, so one URL and cookie can serve repeated
        // requests.
        tickets[url] = std::move(ticket);
        return apiReply(answer);
    }

    std::string list(const Call& call, const std::string& kind) {
        const std::string offsetText = valueOf(call.values, "offset");
        const std::string numberText = valueOf(call.values, "number");
        const size_t offset = offsetText.empty() ? 0 : size_t(std::strtoull(offsetText.c_str(), nullptr, 10));
        const size_t number = numberText.empty() ? 20 : size_t(std::strtoull(numberText.c_str(), nullptr, 10));
        json list = json::array();
        size_t total = 0;
        for (const File& file : stored) {
            if (file.kind != kind) continue;
            // Before the increment `total` is this file's index within its kind, and it goes on
            // counting past the page. With 5 photos, offset 2 and number 2, the list holds indexes
            // 2 and 3 and "total" is 5.
            if (total >= offset && list.size() < number)
                list.push_back({{"file_id", file.fileId}, {"name", file.name}, {"size", file.size}});
            ++total;
        }
        return apiReply(json{{"ret", 0}, {"data", {{"total", total}, {"list", list}}}});
    }

    // The kind must match as well as the id, so delete_video does not remove a photo. Tickets
    // already issued stay, but downloadRequest then finds no file and answers kStorageUnknownFile.
    std::string remove(const Call& call, const std::string& kind) {
        const std::string fileId = valueOf(call.values, "file_id");
        auto found = std::find_if(stored.begin(), stored.end(),
                                  [&](const File& file) { return file.fileId == fileId && file.kind == kind; });
        if (found == stored.end()) return failure(100016, "no such file");
        stored.erase(found);
        return apiReply(json{{"ret", 0}});
    }

    std::string record(const Call& call, std::string_view operation) {
        const std::string key = valueOf(call.values, "key");
        // Handled before the key check because it is the one operation here that needs no key.
        if (operation == "query_all_record") {
            json keys = json::array();
            for (const auto& [name, value] : recordStore) keys.push_back(name);
            return apiReply(json{{"ret", 0}, {"data", {{"keys", keys}}}});
        }
        if (key.empty()) return failure(100001, "no key");
        const bool exists = recordStore.contains(key);
        if (operation == "check_record") return apiReply(json{{"ret", 0}, {"data", {{"exist", exists ? 1 : 0}}}});
        if (operation == "get_record") {
            if (!exists) return failure(100016, "no such record");
            // The value is arbitrary posted bytes, and dump() throws on text that is not UTF-8,
            // hence validUTF8.
            return apiReply(json{{"ret", 0}, {"data", {{"key", key}, {"value", platform::validUTF8(recordStore[key])}}}});
        }
        if (operation == "delete_record") {
            if (!exists) return failure(100016, "no such record");
            recordStore.erase(key);
            return apiReply(json{{"ret", 0}});
        }
        // From here on the operation writes. The value has to be sent as a file part; a plain text
        // field is not accepted.
        const FormPart* value = filePart(call, "value");
        if (!value) return failure(100001, "no value");
        if (operation == "create_record" && exists) return failure(100017, "record exists");
        if (operation == "modify_record" && !exists) return failure(100016, "no such record");
        recordStore[key] = value->content;
        return apiReply(json{{"ret", 0}});
    }

    std::string blog(const Call& call, const httplib::Request& req) {
        BlogPost post;
        post.path = call.path;
        post.contentType = call.contentType;
        post.fields = call.values;
        if (const FormPart* pic = filePart(call, "pic")) {
            post.picName = pic->filename;
            post.pic = pic->content;
        }
        (void)req;
        blogLog.push_back(std::move(post));
        // The id is the number of posts so far, counted after this one was added: the first gets
        // "1".
        return apiReply(json{{"ret", 0}, {"data", {{"id", std::to_string(blogLog.size())}}}});
    }

    // The token and openid need only be present; their values are not compared with anything.
    // route has already made sure that the target starts with one of the two prefixes.
    std::string answer(const Call& call, const httplib::Request& req) {
        if (valueOf(call.values, "access_token").empty() || valueOf(call.values, "openid").empty())
            return failure(100014, "token invalid");
        if (call.path.starts_with(kBlogPrefix)) {
            const std::string_view operation = std::string_view(call.path).substr(kBlogPrefix.size());
            if (req.method == "POST" && (operation == "add_t" || operation == "add_pic_t")) return blog(call, req);
            return failure(100001, "no such operation");
        }
        const std::string_view operation = std::string_view(call.path).substr(kCumuloPrefix.size());
        const std::string kind = kindOf(operation);
        if (operation.starts_with("upload_") && !kind.empty()) return upload(call, kind);
        // The thumbnail operation is named apart because kindOf gives it no kind. It gets a ticket
        // for the full file.
        if ((operation.starts_with("download_") && !kind.empty()) || operation == "get_photo_thumb")
            return download(call);
        // Dropping the 5 characters of "_list" leaves "get_photo", which kindOf can read.
        if (operation.starts_with("get_") && operation.ends_with("_list") ) return list(call, kindOf(operation.substr(0, operation.size() - 5)));
        // "delete_record" has no kind, so it passes this line and reaches record below.
        if (operation.starts_with("delete_") && !kind.empty()) return remove(call, kind);
        if (operation.ends_with("_record")) return record(call, operation);
        return failure(100001, "no such operation");
    }

    // --- The storage server ---------------------------------------------------------------

    std::string storageHostPortLocked() const { return hostPortText(host, port); }

    // Checks one chunk request and stores its chunk; the problem, or "" when it was taken.
    std::string takeChunk(const std::string& body, Chunk& chunk, Pending*& upload) {
        upload = nullptr;
        chunk.head = body.substr(0, kHeadAndBlock);
        chunk.bodySize = body.size();
        if (body.size() < kHeadAndBlock) return "shorter than the header and block";
        if (body.compare(0, 4, magic()) != 0) return "wrong magic";
        if (bigEndian32(body, 4) != kCommand) return "header field 2 is not 1000";
        if (bigEndian32(body, 8) != 0) return "header field 3 is not 0";
        // The header's length counts everything after the header: 1000 data bytes make a body of
        // 1356, a header length of 1340 and a chunk length of 1000.
        if (bigEndian32(body, 12) != body.size() - kHeaderSize) return "header length does not match the body";
        if (bigEndian16(body, 16) != kCheckSumSize) return "check-sum size is not 304";
        if (bigEndian16(body, 322) != kSHA1Size) return "SHA-1 size is not 20";
        chunk.totalLength = bigEndian32(body, 344);
        chunk.offset = bigEndian32(body, 348);
        chunk.length = bigEndian32(body, 352);
        if (chunk.length != body.size() - kHeadAndBlock) return "chunk length does not match the body";
        if (chunk.length == 0 || chunk.length > kMaxChunk) return "chunk length out of range";
        auto found = pending.find(body.substr(18, kCheckSumSize));
        if (found == pending.end()) return "no upload has this check sum";
        Pending& entry = found->second;
        if (body.compare(324, kSHA1Size, entry.sha1) != 0) return "SHA-1 differs from the announced one";
        if (entry.size && *entry.size != chunk.totalLength) return "data length differs from the announced size";
        // An offset below `received` is allowed, so a client may resend a chunk; the bytes are
        // written again in place.
        if (uint64_t(chunk.offset) > entry.received) return "chunk leaves a gap";
        // Added in 64 bits, because offset and length together can exceed 32 bits and would wrap
        // to a small number.
        if (uint64_t(chunk.offset) + chunk.length > chunk.totalLength) return "chunk reaches past the data";
        const uint64_t end = uint64_t(chunk.offset) + chunk.length;
        // Grows only to this chunk's end, so a large announced total reserves no memory by itself.
        // The resize must precede the memcpy.
        if (entry.bytes.size() < end) entry.bytes.resize(end);
        std::memcpy(entry.bytes.data() + chunk.offset, body.data() + kHeadAndBlock, chunk.length);
        // max keeps a resent early chunk from moving the progress back: with 1048576 received,
        // resending the first 524288 bytes leaves it at 1048576.
        entry.received = std::max(entry.received, end);
        // Holds later chunks to the same total when the API gave no size, and computedReply reads
        // it without a check.
        entry.size = chunk.totalLength;
        upload = &entry;
        return {};
    }

    // The computed reply after a chunk was taken: the next offset, or the end.
    std::string computedReply(Pending& entry) {
        if (entry.received < *entry.size) return storageReply(0, chunkReplyBody(0, uint32_t(entry.received)));
        const platform::Data digest = platform::Digest::sha1(std::string_view(entry.bytes));
        // A copy, because erasing the pending element destroys the entry together with its
        // checkSum. The reference must not be used after either erase.
        const std::string pendingKey = entry.checkSum;
        if (std::string(digest.begin(), digest.end()) != entry.sha1) {
            // A mismatch ends the upload: later chunks with this check sum find nothing, and the
            // client has to announce it again.
            pending.erase(pendingKey);
            return storageReply(kStorageSHA1Mismatch, {});
        }
        File file{entry.fileId, entry.kind, entry.name, platform::Digest::hexString(digest), entry.received, {}};
        if (keepFiles) file.bytes = std::move(entry.bytes);
        stored.push_back(std::move(file));
        pending.erase(pendingKey);
        return storageReply(0, chunkReplyBody(1, 0));
    }

    // The reply is chosen in this order: a script's raw bytes, a script's codes, the refusal of a
    // bad chunk, the computed reply. Each request uses up one script, whichever upload it belongs
    // to, and is logged whatever the answer.
    void chunkRequest(const httplib::Request& req, httplib::Response& res) {
        Chunk chunk;
        chunk.userAgent = req.get_header_value("User-Agent");
        chunk.connection = req.get_header_value("Connection");
        chunk.pragma = req.get_header_value("Pragma");
        std::lock_guard lock(mutex);
        std::optional<ChunkScript> script;
        if (!scripts.empty()) {
            script = std::move(scripts.front());
            scripts.pop_front();
        }
        std::string reply;
        Pending* upload = nullptr;
        chunk.head = req.body.substr(0, kHeadAndBlock);
        chunk.bodySize = req.body.size();
        // A script without `store` leaves the chunk unread, which is why head and bodySize are set
        // above. With `store` the data is kept but computedReply is not run, so even a last chunk
        // leaves the upload pending until an unscripted one is taken.
        if (!script || script->store) chunk.problem = takeChunk(req.body, chunk, upload);
        if (script && script->raw) {
            reply = *script->raw;
        } else if (script) {
            reply = storageReply(script->resultCode, script->resultCode ? std::string()
                                                                        : chunkReplyBody(script->status, script->nextOffset));
        } else if (!chunk.problem.empty()) {
            reply = storageReply(kStorageBadChunk, {});
        } else {
            // `upload` is set here: no script means takeChunk ran, and an empty problem means it
            // reached its end.
            reply = computedReply(*upload);
        }
        if (!keepFiles) chunk.head.clear();
        chunkLog.push_back(std::move(chunk));
        res.set_content(reply, "application/octet-stream");
    }

    void downloadRequest(const httplib::Request& req, httplib::Response& res) {
        Download entry;
        entry.method = req.method;
        entry.cookie = req.get_header_value("Cookie");
        entry.userAgent = req.get_header_value("User-Agent");
        entry.acceptEncoding = req.get_header_value("Accept-Encoding");
        std::string path = req.path.substr(kStoragePath.size() + 1);
        if (path.ends_with('/')) path.pop_back();
        entry.encryptURL = path;
        std::lock_guard lock(mutex);
        // Logged before any check, so refused downloads appear in the log as well.
        downloadLog.push_back(entry);
        auto ticket = tickets.find(path);
        if (ticket == tickets.end()) return res.set_content(storageReply(kStorageUnknownFile, {}), "application/octet-stream");
        bool cookieMatches = false;
        // The header may carry several cookies, as in "a=1; FTN5K=c...". Leading spaces go, and
        // one pair must then match the ticket's name and value exactly.
        for (const std::string& pair : platform::split(entry.cookie, ";")) {
            std::string trimmed = pair;
            trimmed.erase(0, trimmed.find_first_not_of(' '));
            cookieMatches = cookieMatches || trimmed == ticket->second.cookieName + "=" + ticket->second.cookieValue;
        }
        const File* file = findFile(ticket->second.fileId);
        if (!cookieMatches || !file) {
            // A wrong cookie is reported ahead of a missing file.
            return res.set_content(storageReply(cookieMatches ? kStorageUnknownFile : kStorageWrongCookie, {}),
                                   "application/octet-stream");
        }
        // On success the body is the file's bare bytes, without the header that storageReply puts
        // before refusals.
        res.set_content(file->bytes, "application/octet-stream");
    }
};

CumuloServer::CumuloServer() : impl_(std::make_unique<Impl>()) {}

void CumuloServer::setKeepFiles(bool keep) {
    std::lock_guard lock(impl_->mutex);
    impl_->keepFiles = keep;
}

// The handlers use this object and a joinable thread may not be destroyed, so the server must have
// ended before impl_ goes.
CumuloServer::~CumuloServer() { stop(); }

bool CumuloServer::start(const std::string& host, std::string* error) {
    Impl& s = *impl_;
    if (s.started) {
        if (error) *error = "the storage server already ran";
        return false;
    }
    // Not reset by a failure or by stop(), so a second start on the same object is refused.
    s.started = true;
    s.host = host;
    s.storage = std::make_unique<httplib::Server>();
    httplib::Server& server = *s.storage;
    // Chunks come one after another on a kept connection; an idle one is let
    // go after a second, so stop() waits no longer than that.
    server.set_keep_alive_max_count(1u << 20);
    server.set_keep_alive_timeout(1);
    server.set_tcp_nodelay(true);
    // 4 MiB is well above the largest good request (356 + 524288 = 524644 bytes), so a moderately
    // oversized chunk still reaches takeChunk and is logged with its problem.
    server.set_payload_max_length(4u << 20);
    // The client sends its chunks with the URL loader's default form type;
    // httplib would refuse a form body over 8 KiB before any handler runs, so
    // the type is set aside first (the storage server reads bytes).
    server.set_pre_routing_handler([](const httplib::Request& req, httplib::Response&) {
        if (req.has_header("Content-Type")) {
            auto& request = const_cast<httplib::Request&>(req);
            request.headers.emplace("X-Devserver-Content-Type", req.get_header_value("Content-Type"));
            request.headers.erase("Content-Type");
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });
    const std::string prefix(kStoragePath);
    server.Post(prefix, [this](const httplib::Request& req, httplib::Response& res) { impl_->chunkRequest(req, res); });
    server.Post(prefix + "/.+", [this](const httplib::Request& req, httplib::Response& res) {
        impl_->downloadRequest(req, res);
    });
    std::string bindError;
    const int port = bindServer(server, host, 0, &bindError);
    if (port <= 0 || !runAcceptingLoop(server, s.thread, s.listenEnded)) {
        if (error) *error = port <= 0 ? bindError : "the storage server did not start";
        // Called without the mutex held, as stop() may wait for a handler that needs it.
        stop();
        return false;
    }
    std::lock_guard lock(s.mutex);
    // Until this point the port reads as 0, in storagePort and in upload answers alike.
    s.port = port;
    return true;
}

// Does nothing before start or on a second call. It takes no lock: join waits for running
// handlers, and these lock the mutex themselves.
void CumuloServer::stop() {
    Impl& s = *impl_;
    if (!s.storage) return;
    s.storage->stop();
    if (s.thread.joinable()) s.thread.join();
    s.storage.reset();
}

std::string CumuloServer::storageHostPort() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->storageHostPortLocked();
}

int CumuloServer::storagePort() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->port;
}

// nullopt means the target belongs to neither API and is left to the caller.
std::optional<CumuloServer::Reply> CumuloServer::route(const httplib::Request& req) {
    const std::string_view target = req.target;
    if (!target.starts_with(kCumuloPrefix) && !target.starts_with(kBlogPrefix)) return std::nullopt;
    std::string reason;
    auto call = Impl::readCall(req, &reason);
    if (!call) return Reply{400, "text/plain; charset=utf-8", "bad form: " + reason};
    std::lock_guard lock(impl_->mutex);
    // A scripted body replaces the whole operation: the token is not checked and no state changes.
    // The lookup uses the decoded path without its query.
    if (auto scripted = impl_->apiBodies.find(call->path); scripted != impl_->apiBodies.end()) {
        return Reply{200, kJSONContentType, scripted->second};
    }
    return Reply{200, kJSONContentType, impl_->answer(*call, req)};
}

void CumuloServer::setApiReplyBody(const std::string& path, std::optional<std::string> body) {
    std::lock_guard lock(impl_->mutex);
    if (body) {
        impl_->apiBodies[path] = std::move(*body);
    } else {
        impl_->apiBodies.erase(path);
    }
}

// Scripts queue up and are used in the order given, one per chunk request.
void CumuloServer::scriptChunkReply(ChunkScript script) {
    std::lock_guard lock(impl_->mutex);
    impl_->scripts.push_back(std::move(script));
}

// Stores a file as if it had been uploaded, skipping the chunks. It keeps the bytes whatever
// setKeepFiles says; digest and size are taken before the bytes are moved.
std::string CumuloServer::putFile(const std::string& kind, const std::string& name, std::string bytes) {
    std::lock_guard lock(impl_->mutex);
    File file;
    file.fileId = "f" + std::to_string(++impl_->counter);
    file.kind = kind;
    file.name = name;
    file.sha1Hex = platform::Digest::sha1Hex(bytes);
    file.size = bytes.size();
    file.bytes = std::move(bytes);
    impl_->stored.push_back(file);
    return file.fileId;
}

// Like the getters below, returns a copy made under the lock, so the caller can read it while
// requests go on arriving.
std::vector<CumuloServer::Chunk> CumuloServer::chunks() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->chunkLog;
}

std::vector<CumuloServer::Download> CumuloServer::downloads() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->downloadLog;
}

std::vector<CumuloServer::BlogPost> CumuloServer::blogPosts() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->blogLog;
}

// Completed files only; uploads still waiting for chunks are not among them.
std::vector<CumuloServer::File> CumuloServer::files() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->stored;
}

std::map<std::string, std::string> CumuloServer::records() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->recordStore;
}

}  // namespace devserver
