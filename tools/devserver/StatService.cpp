/*
 * Receives statistics reports, decodes them, logs them and answers as scripted. handle() passes
 * the body through decodeStatReport(), which deciphers, inflates and checks that the result is a
 * JSON array, then stores the report and picks the reply under the mutex of State. A reply may
 * hold the handler on a condition variable until release() or shutdown(). The decoding helpers
 * return nullopt and a reason for bad input, while a failure of the cipher library is thrown and
 * becomes the report's error in handle().
 */
#include "tools/devserver/StatService.h"

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <zlib.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>
#include <ostream>
#include <sstream>
#include <stdexcept>

#include "platform/core/Text.h"
#include "tools/devserver/Listening.h"

namespace devserver {

namespace {

// The largest plain text a batch may declare; the client sends far less.
constexpr size_t kMaxPlainSize = 16u << 20;
// Deeper JSON than this is refused before it is parsed.
constexpr int kMaxJSONDepth = 256;

// Strips spaces and tabs at both ends; text of nothing else becomes empty, which
// decodeStatReport() skips.
std::string trim(const std::string& text) {
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// RC4 comes from OpenSSL's legacy provider, loaded into a library context of
// the service's own so the rest of the process keeps its default algorithms.
// Made once and never freed.
EVP_CIPHER* rc4Cipher() {
    // Initialised once even when several threads arrive together. If the initialiser throws, the
    // next call tries again.
    static EVP_CIPHER* const cipher = [] {
        OSSL_LIB_CTX* context = OSSL_LIB_CTX_new();
        // Loading a provider by name switches off OpenSSL's automatic loading of the default one
        // in that context, so both are named.
        if (!context || !OSSL_PROVIDER_load(context, "legacy") || !OSSL_PROVIDER_load(context, "default")) {
            throw std::runtime_error("OpenSSL's legacy provider is not available");
        }
        EVP_CIPHER* found = EVP_CIPHER_fetch(context, "RC4", nullptr);
        if (!found) throw std::runtime_error("OpenSSL has no RC4");
        return found;
    }();
    return cipher;
}

// Whether a body made this many levels of arrays and objects deep would
// exceed the limit (strings are skipped).
bool tooDeep(const std::string& text) {
    // The scan is a loop, whereas dump() in parseBatch() recurses once for each level; the limit
    // bounds that stack use. 256 nested arrays pass, the 257th opening bracket is refused.
    int depth = 0;
    bool inString = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            // Skips the escaped character, so that \" does not end the string and brackets after
            // it are not counted.
            if (c == '\\') ++i;
            else if (c == '"') inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > kMaxJSONDepth) return true;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return false;
}

// The 4-byte big-endian length, then the gzip stream of exactly that many bytes.
std::optional<std::string> inflateBatch(const std::string& body, std::string* error) {
    // The helpers write *error without a null check; callers pass a string of their own.
    if (body.size() < 4) {
        *error = "gzip body shorter than its 4-byte length";
        return std::nullopt;
    }
    // The step through uint8_t prevents sign extension, which would set the upper bits for bytes
    // from 0x80 on. The bytes 00 00 01 2C declare 300.
    const auto byte = [&](size_t i) { return uint32_t(uint8_t(body[i])); };
    const uint32_t declared = byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
    // Checked before the buffer is allocated, since the length comes from the sender. Exactly
    // 16777216 bytes are still accepted.
    if (declared > kMaxPlainSize) {
        *error = "declared plain length " + std::to_string(declared) + " is beyond " + std::to_string(kMaxPlainSize);
        return std::nullopt;
    }
    z_stream stream{};
    // Window bits 31: a gzip stream and nothing else.
    if (inflateInit2(&stream, 31) != Z_OK) {
        *error = "inflateInit2 failed";
        return std::nullopt;
    }
    // With 5 declared the buffer has 6 bytes. A stream of 6 can end normally and fails the length
    // comparison below; a longer one fills the buffer without reaching its end and is reported as
    // going beyond the declared length.
    std::string plain(size_t(declared) + 1, '\0');  // one byte more shows a longer stream
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data() + 4));
    stream.avail_in = uInt(body.size() - 4);
    stream.next_out = reinterpret_cast<Bytef*>(plain.data());
    stream.avail_out = uInt(plain.size());
    const int status = inflate(&stream, Z_FINISH);
    const size_t produced = stream.total_out;
    const size_t leftOver = stream.avail_in;
    inflateEnd(&stream);
    // Z_FINISH asks for the whole stream in one call, so any status but Z_STREAM_END means that
    // input or output space ran out or the data is damaged.
    if (status != Z_STREAM_END) {
        *error = produced > declared ? "gzip stream inflates beyond the declared length " + std::to_string(declared)
                                     : "gzip stream broken or cut short (zlib status " + std::to_string(status) + ")";
        return std::nullopt;
    }
    // inflate() stops at the end of the first gzip member, so a second member appended to it is
    // refused here as well.
    if (leftOver != 0) {
        *error = std::to_string(leftOver) + " bytes after the gzip stream";
        return std::nullopt;
    }
    if (produced != declared) {
        *error = "declared plain length " + std::to_string(declared) + ", inflated " + std::to_string(produced);
        return std::nullopt;
    }
    // Drops the spare byte.
    plain.resize(produced);
    return plain;
}

// The array's elements, compact and with their keys in the order sent.
std::optional<std::vector<std::string>> parseBatch(const std::string& text, std::string* error) {
    if (tooDeep(text)) {
        *error = "JSON nested deeper than " + std::to_string(kMaxJSONDepth);
        return std::nullopt;
    }
    // With exceptions turned off, a syntax error comes back as a discarded value. ordered_json
    // keeps the keys as sent, where the plain json type would sort them.
    nlohmann::ordered_json root = nlohmann::ordered_json::parse(text, nullptr, false);
    if (root.is_discarded()) {
        *error = "not JSON";
        return std::nullopt;
    }
    if (!root.is_array()) {
        *error = "JSON is not an array";
        return std::nullopt;
    }
    std::vector<std::string> events;
    for (const auto& element : root) {
        // -1 selects compact output, false leaves non-ASCII characters unescaped, and replace
        // keeps dump() from throwing on invalid UTF-8.
        events.push_back(element.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
    }
    return events;
}

}  // namespace

// RC4 XORs the body with a key stream, so the same call enciphers and deciphers. The key stream
// starts afresh on each call, so a body has to be passed whole, not in pieces.
std::string statRC4(const std::string& body) {
    if (body.empty()) return body;
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    std::string out(body.size(), '\0');
    int written = 0;
    const std::string_view key(kStatRC4Key);
    // The order matters: choose the cipher without a key, set the key length, then give the key.
    // RC4's default length is 16 bytes, so without the middle step only half of the 32-byte key
    // would be used. A null context ends the chain before any call uses it.
    const bool ok = context && EVP_CipherInit_ex2(context, rc4Cipher(), nullptr, nullptr, 1, nullptr) == 1 &&
                    EVP_CIPHER_CTX_set_key_length(context, int(key.size())) == 1 &&
                    EVP_CipherInit_ex2(context, nullptr, reinterpret_cast<const unsigned char*>(key.data()), nullptr,
                                       1, nullptr) == 1 &&
                    EVP_CipherUpdate(context, reinterpret_cast<unsigned char*>(out.data()), &written,
                                     reinterpret_cast<const unsigned char*>(body.data()), int(body.size())) == 1 &&
                    size_t(written) == body.size();
    // Freed before the check, so the failure path releases it too; null is allowed.
    EVP_CIPHER_CTX_free(context);
    if (!ok) throw std::runtime_error("RC4 failed");
    return out;
}

std::optional<std::string> decodeStatReport(const std::string& contentEncoding, const std::string& body,
                                            std::string* error) {
    std::string reason;
    auto fail = [&](std::string why) -> std::optional<std::string> {
        // The caller may pass no error string. On success *error is left untouched.
        if (error) *error = std::move(why);
        return std::nullopt;
    };
    bool rc4 = false, gzip = false;
    std::stringstream tokens(platform::lowercase(contentEncoding));
    for (std::string token; std::getline(tokens, token, ',');) {
        token = trim(token);
        // A repeated "rc4" or "gzip" fails its own test and falls through to the error. "identity"
        // and empty items are ignored, so "RC4, gzip," is accepted.
        if (token == "rc4" && !rc4) rc4 = true;
        else if (token == "gzip" && !gzip) gzip = true;
        else if (!token.empty() && token != "identity") return fail("unknown Content-Encoding \"" + contentEncoding + "\"");
    }
    // The order of the tokens is not considered: the cipher is always the outer layer and comes
    // off first. The 4-byte length is expected before the gzip stream even when nothing is
    // enciphered.
    std::string plain = rc4 ? statRC4(body) : body;
    if (gzip) {
        auto inflated = inflateBatch(plain, &reason);
        if (!inflated) return fail(reason);
        plain = std::move(*inflated);
    }
    // Parsed only as a check; the caller gets the text itself, and handle() parses it again for
    // the events.
    if (!parseBatch(plain, &reason)) return fail(reason);
    return plain;
}

std::string StatReport::header(const std::string& name) const {
    const std::string wanted = platform::lowercase(name);
    for (const auto& [key, value] : headers) {
        if (platform::lowercase(key) == wanted) return value;
    }
    return {};
}

std::string formatStatReport(const StatReport& report) {
    std::ostringstream out;
    out << "stat report: sent " << report.sentSize << " bytes";
    if (report.decoded()) out << ", plain " << report.plainSize << " bytes, " << report.events.size() << " events";
    out << "\n";
    for (const auto& [name, value] : report.headers) out << "  " << name << ": " << value << "\n";
    if (!report.decoded()) out << "  error: " << report.error << "\n";
    // Events are numbered from 1.
    for (size_t i = 0; i < report.events.size(); ++i) out << "  [" << i + 1 << "] " << report.events[i] << "\n";
    return out.str();
}

struct StatService::State {
    mutable std::mutex mutex;
    std::condition_variable released;
    StatReply reply;
    std::vector<StatReport> reports;
    // Not owned; handle() writes to it with the mutex held, so reports do not interleave.
    std::ostream* output = nullptr;
    // Handlers now inside the wait in handle().
    size_t held = 0;
    uint64_t releases = 0;  // counts release() calls; a held report waits for the next one
    bool shuttingDown = false;
};

StatService::StatService() : state_(std::make_unique<State>()) {}
StatService::~StatService() = default;

void StatService::setReply(StatReply reply) {
    std::lock_guard lock(state_->mutex);
    state_->reply = std::move(reply);
}

StatReply StatService::reply() const {
    std::lock_guard lock(state_->mutex);
    return state_->reply;
}

void StatService::resetReply() { setReply(StatReply{}); }

size_t StatService::heldCount() const {
    std::lock_guard lock(state_->mutex);
    return state_->held;
}

void StatService::release() {
    {
        std::lock_guard lock(state_->mutex);
        // Changed under the mutex so that a handler cannot test the old count and then miss the
        // notification before it begins to wait.
        ++state_->releases;
    }
    state_->released.notify_all();
}

// A held handler occupies its server thread, so this has to come before waiting for the server's
// threads to end. The flag is never reset: later reports are answered without being held.
void StatService::shutdown() {
    {
        std::lock_guard lock(state_->mutex);
        state_->shuttingDown = true;
    }
    state_->released.notify_all();
}

std::vector<StatReport> StatService::reports() const {
    std::lock_guard lock(state_->mutex);
    return state_->reports;
}

size_t StatService::reportCount() const {
    std::lock_guard lock(state_->mutex);
    return state_->reports.size();
}

void StatService::clearReports() {
    std::lock_guard lock(state_->mutex);
    state_->reports.clear();
}

// Once this returns, no handler is still writing to the previous stream, since the writing happens
// under the same mutex.
void StatService::setOutput(std::ostream* output) {
    std::lock_guard lock(state_->mutex);
    state_->output = output;
}

void StatService::handle(const httplib::Request& request, httplib::Response& response) {
    StatReport report;
    for (const auto& [name, value] : request.headers) {
        // httplib adds the peer's address and port as headers of its own.
        if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT") continue;
        report.headers.emplace_back(name, value);
    }
    report.sentBody = request.body;
    report.sentSize = request.body.size();
    std::string error;
    try {
        // The reason for bad input arrives through error; a cipher failure arrives as an
        // exception. Either way the report is still logged and answered.
        if (auto plain = decodeStatReport(request.get_header_value("Content-Encoding"), request.body, &error)) {
            report.plainText = std::move(*plain);
            report.plainSize = report.plainText.size();
            // Dereferenced without a test because decodeStatReport() has just parsed the same text
            // as an array.
            report.events = *parseBatch(report.plainText, &error);
        }
    } catch (const std::exception& exception) {
        error = exception.what();
    }
    // Even an empty array decodes to "[]", so empty plain text means failure. decoded() looks at
    // error alone, so a failure must not leave it empty.
    if (report.plainText.empty() && error.empty()) error = "nothing decoded";
    report.error = report.plainText.empty() ? error : std::string();

    StatReply reply;
    std::unique_lock lock(state_->mutex);
    // The reply is fixed here, before the hold: a setReply() while this report waits affects later
    // reports only.
    reply = state_->reply;
    // Logged before the wait, so the caller can read a report that is still being held.
    state_->reports.push_back(report);
    if (state_->output) {
        *state_->output << formatStatReport(report);
        state_->output->flush();
    }
    // A report that failed to decode gets 400 whatever the script says; hold and closeWithoutReply
    // do not apply to it.
    if (!report.decoded()) {
        lock.unlock();
        response.status = 400;
        response.set_content("bad report: " + report.error + "\n", "text/plain; charset=utf-8");
        return;
    }
    if (reply.hold && !state_->shuttingDown) {
        ++state_->held;
        // Remembering the count lets one release() free the handlers waiting now and no later
        // ones. With releases at 3, a held report waits until it is 4; a report arriving after
        // that sees 4 and waits for 5.
        const uint64_t seen = state_->releases;
        // wait() gives up the mutex while it sleeps, so other reports, heldCount() and release()
        // can proceed.
        state_->released.wait(lock, [&] { return state_->releases != seen || state_->shuttingDown; });
        --state_->held;
    }
    // The reply is a local copy, so enciphering and answering need no lock.
    lock.unlock();

    if (reply.closeWithoutReply) {
        shutDownConnection(request);
        // Whatever httplib now writes goes nowhere; the status is for its log.
        response.status = 500;
        return;
    }
    response.status = reply.status;
    if (reply.rc4) {
        response.set_header("Content-Encoding", "rc4");
        response.set_content(statRC4(reply.body), "json");
    } else {
        response.set_content(reply.body, "json");
    }
}

}  // namespace devserver
