/*
 * Runs a scriptable HTTP and HTTPS server that stands in for the Finch service. The listeners pass
 * each request to Impl::handle, which logs it with its parsed cookies, form fields and signature
 * verdict, then lets the quick-authorisation route, the open API or the route table answer. The
 * handlers shape their replies from scripts that the public setters replace at run time, and the
 * aid and upload handlers also keep what they received for the getters. One mutex guards the
 * scripts and logs, while the open API and the quick-authorisation route have locks of their own.
 * The fingerprint key is loaded before listening starts and freed only after the listeners have
 * ended.
 */
#include "tools/devserver/FinchServer.h"

#include <httplib.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <mutex>
#include <utility>

#include "platform/core/Crypto.h"
#include "platform/core/Text.h"
#include "tools/devserver/FinchOpenApi.h"
#include "tools/devserver/FinchQuickAuthRoute.h"
#include "tools/devserver/Listening.h"
#include "tools/devserver/Pages.h"
#include "tools/devserver/Query.h"

namespace devserver {

namespace {

using Reply = HTTPReply;

// "a=1; b=2" as pairs; the first of repeated names wins.
std::map<std::string, std::string> parseCookies(std::string_view header) {
    std::map<std::string, std::string> cookies;
    for (const std::string& item : platform::split(header, ";")) {
        const std::string pair = platform::trimWhitespace(item);
        if (pair.empty()) continue;
        const size_t eq = pair.find('=');
        // An item without "=" becomes a name with an empty value, as substr(0, npos) takes the
        // whole item. "a=1; b; a=2" gives a as "1" and b as "", because emplace leaves an existing
        // name alone.
        cookies.emplace(platform::trimWhitespace(std::string_view(pair).substr(0, eq)),
                        eq == std::string::npos ? std::string() : platform::trimWhitespace(std::string_view(pair).substr(eq + 1)));
    }
    return cookies;
}

// A page whose script navigates to `target` on the turn after it ran (or
// when `finishName` is called, with `wait`). Its state is the script object
// `stateName`: `sent` (the URLs it navigated to) and `error` (why it goes
// nowhere).
std::string scriptedPage(std::string_view title, const std::string& text, std::string_view stateName,
                         std::string_view finishName, const std::string& target, bool wait, const std::string& error) {
    // The title and the two script names go into the page unescaped, so callers must pass fixed
    // text for them. The text, the error and the target are escaped below and may come from a
    // request.
    const std::string state(stateName);
    const std::string finish(finishName);
    std::string html = "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\">\n"
                       "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
                       "<title>" + std::string(title) + "</title>\n</head><body>\n<h1>" + std::string(title) + "</h1>\n";
    html += "<p>" + pages::htmlText(error.empty() ? text : error) + "</p>\n";
    html += "<p><button onclick=\"" + finish + "()\">确定</button></p>\n";
    // The function does nothing without a target or with an error set. It pushes the URL to `sent`
    // before it sets location.href, so the record exists before the page starts to leave.
    html += "<script>\nvar " + state + " = { target: " + pages::jsString(target) + ", sent: [], error: " +
            pages::jsString(error) + " };\nfunction " + finish + "() {\n    if (!" + state + ".target || " + state +
            ".error) return;\n    " + state + ".sent.push(" + state + ".target);\n    location.href = " + state +
            ".target;\n}\n";
    // The timer lets the rest of the page load before it navigates. With `wait` no timer is set,
    // and only the button or an outside call of the function moves on.
    if (!wait) html += "if (!" + state + ".error) setTimeout(" + finish + ", 0);\n";
    html += "</script>\n</body></html>\n";
    return html;
}

// Neither argument is escaped here, so a caller that passes text from a request must escape it
// first, as downloadPage does.
std::string plainPage(std::string_view title, std::string_view text) {
    return "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\">\n<title>" + std::string(title) +
           "</title>\n</head><body>\n<h1>" + std::string(title) + "</h1>\n<p>" + std::string(text) +
           "</p>\n</body></html>\n";
}

std::string jsonText(std::string_view text) {
    // pages::jsString's literal escapes with \uXXXX only, so JSON reads it.
    return pages::jsString(text);
}

// The RSA private key of a PEM text; nullptr when it doesn't read.
EVP_PKEY* readPrivateKey(const std::string& pem) {
    // The BIO reads straight from the string's memory without copying it, so `pem` has to outlive
    // the read.
    BIO* bio = BIO_new_mem_buf(pem.data(), int(pem.size()));
    EVP_PKEY* key = bio ? PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(bio);
    // A failed read leaves entries in OpenSSL's per-thread error queue, which a later call on this
    // thread could mistake for its own.
    ERR_clear_error();
    return key;
}

// The fingerprint text of an "mfp" value: "01", then Base64 (lines broken
// by CR LF allowed) of RSA blocks, each the key's size, PKCS#1 v1.5.
std::optional<std::string> decryptFingerprint(EVP_PKEY* key, std::string_view mfp, std::string& error) {
    // The comma expression sets the reason and then returns nullopt, so each refusal below fills
    // `error` in the same statement.
    if (!key) return error = "no fingerprint key", std::nullopt;
    if (!mfp.starts_with("01")) return error = "no \"01\" prefix", std::nullopt;
    const std::string base64 = platform::replaceAll(std::string(mfp.substr(2)), "\r\n", "");
    const std::optional<platform::Data> blocks = platform::base64Decode(base64);
    // A value of just "01" ends here too, since no blocks are left to decrypt.
    if (!blocks || blocks->empty()) return error = "not Base64", std::nullopt;
    const size_t blockSize = size_t(EVP_PKEY_get_size(key));
    // With a 2048-bit key a block is 256 bytes: 512 bytes are two blocks, while 300 are refused.
    // The zero test comes first because the remainder would otherwise divide by zero.
    if (blockSize == 0 || blocks->size() % blockSize != 0) return error = "not whole blocks", std::nullopt;
    std::string plain;
    for (size_t offset = 0; offset < blocks->size(); offset += blockSize) {
        EVP_PKEY_CTX* context = EVP_PKEY_CTX_new(key, nullptr);
        bool ok = context && EVP_PKEY_decrypt_init(context) == 1 &&
                  EVP_PKEY_CTX_set_rsa_padding(context, RSA_PKCS1_PADDING) == 1;
        // A block that doesn't decrypt is an error, not random bytes (newer
        // OpenSSL answers those unless told otherwise; older ones don't know
        // the setting and fail anyway).
        if (ok) EVP_PKEY_CTX_ctrl_str(context, "rsa_pkcs1_implicit_rejection", "0");
        std::string block(blockSize, '\0');
        // Goes in as the room in the buffer and comes out as the length of the decrypted text,
        // which is shorter than the block because of the padding. Only that many bytes are
        // appended below.
        size_t length = block.size();
        ok = ok && EVP_PKEY_decrypt(context, reinterpret_cast<unsigned char*>(block.data()), &length,
                                    blocks->data() + offset, blockSize) == 1;
        // The context is freed before the result is looked at, so a failing block doesn't leak it.
        EVP_PKEY_CTX_free(context);
        ERR_clear_error();
        if (!ok) return error = "block " + std::to_string(offset / blockSize) + " doesn't decrypt", std::nullopt;
        plain.append(block, 0, length);
    }
    return plain;
}

}  // namespace

// Makes a seven-character signature: the last six hex digits of the first MD5, then one check
// digit. If the first digest ends in "a1b2c3", the second is taken over "a1b2c3a1b2" and its last
// digit is appended. The order of the joined fields matters, as they have no separators.
std::string finchSignature(std::string_view aid, std::string_view token, std::string_view appKey,
                           std::string_view timestamp) {
    const std::string text =
        std::string(aid) + std::string(token) + std::string(appKey) + std::string(kFinchSigningSalt) + std::string(timestamp);
    const std::string first = platform::Digest::md5Hex(text);
    const std::string six = first.substr(first.size() - 6);
    const std::string second = platform::Digest::md5Hex(six + six.substr(0, 4));
    return six + second.back();
}

// Parses the body as a multipart form, working around a missing type and a missing closing
// delimiter. Both pointers may be null. `closed` becomes true only when the body parses as it
// came, so a form that needed the repair below returns its parts with `closed` false.
std::optional<std::vector<FormPart>> readFinchForm(std::string_view contentType, std::string_view body, bool* closed,
                                                   std::string* error) {
    std::string type(contentType);
    // Only the lowered result is tested. `type` keeps its case for the parser, since boundaries
    // are case-sensitive.
    if (!platform::lowercase(type).starts_with("multipart/")) {
        // No multipart type: the boundary is what the body's first line names.
        const size_t lineEnd = body.find("\r\n");
        if (!body.starts_with("--") || lineEnd == std::string_view::npos) {
            if (error) *error = "not a multipart form";
            return std::nullopt;
        }
        // A body that starts with "--XYZ" and CR LF gives the boundary XYZ: the two dashes belong
        // to the delimiter, not to the boundary.
        type = "multipart/form-data; boundary=\"" + std::string(body.substr(2, lineEnd - 2)) + "\"";
    }
    auto parts = parseMultipartForm(type, body, error);
    if (closed) *closed = bool(parts);
    if (parts || !body.ends_with("\r\n")) return parts;
    // Ended after a delimiter line: read it closed there.
    std::string closedBody(body.substr(0, body.size() - 2));
    // The trailing CR LF was cut off, so a last line "--XYZ" now reads "--XYZ--", which is the
    // closing delimiter.
    closedBody += "--";
    // The second attempt's reason is dropped. If it fails as well, the caller sees why the body
    // failed as it was sent; if it succeeds, the first reason is cleared.
    std::string unused;
    parts = parseMultipartForm(type, closedBody, &unused);
    if (parts && error) error->clear();
    return parts;
}

// Holds the state that the listeners' threads and the public methods share. The mutex isn't
// recursive, so nothing that holds it may call checkSignature, record or a handler that locks it.
struct FinchServer::Impl {
    Options options;
    EVP_PKEY* fingerprintKey = nullptr;  // read at start; read-only afterwards

    mutable std::mutex mutex;  // guards everything below
    std::string error;
    // Starts as a copy of the option, so that setAppKey can change it under the lock while
    // requests are being served.
    std::string appKey;
    AidScript aidScript;
    SignInScript signInScript;
    ShareScript shareScript;
    UploadReply uploadReply = UploadReply::Data;
    WidgetScript widgetScript;
    std::vector<Request> log;
    std::vector<AidFetch> aidFetches;
    std::vector<PhotoUpload> uploads;
    // The open API (its own lock): asked first for every request.
    FinchOpenApi openApi;
    FinchQuickAuthRoute quickAuth;  // its own lock

    HTTPListeners listeners;

    ~Impl() {
        listeners.end();  // its threads use the key and the rest
        EVP_PKEY_free(fingerprintKey);
    }

    using Handler = Reply (Impl::*)(const Request&);
    // Ties an exact method and path to a member function. The first match wins, and one handler
    // may serve several paths.
    struct Route {
        std::string_view method;
        std::string_view path;
        Handler handler;
    };

    static const std::vector<Route>& routes() {
        // Never destroyed: the server's threads read it.
        static const auto& table = *new std::vector<Route>{
            {"GET", kFinchAuthorizePath, &Impl::signInPage},
            {"GET", kFinchAidPath, &Impl::aid},
            {"GET", kFinchRevokePath, &Impl::revoke},
            {"GET", kFinchSharePagePath, &Impl::sharePage},
            {"POST", kFinchPhotoUploadPath, &Impl::photoUpload},
            {"GET", kFinchFollowWidgetPath, &Impl::widgetPage},
            {"GET", kFinchCommentWidgetPath, &Impl::widgetPage},
            {"GET", kFinchDownloadPagePath, &Impl::downloadPage},
            {"GET", kFinchAppStorePagePath, &Impl::appStorePage},
        };
        return table;
    }

    // Recomputes the signature from the logged values and compares it with the one sent. It locks
    // the mutex itself to copy the key, so the caller mustn't hold it.
    Signature checkSignature(const Request& request) const {
        // The SDK puts a POST's text parameters in the URL as well as the body.
        std::map<std::string, std::string> values = request.queryValues;
        // insert keeps names that are already there, so where the URL and the body disagree the
        // URL's value is the one checked.
        values.insert(request.formFields.begin(), request.formFields.end());
        auto sign = values.find("oauth_sign");
        if (sign == values.end()) return Signature::Absent;
        std::string key;
        {
            std::lock_guard lock(mutex);
            key = appKey;
        }
        // Without a key there is nothing to compare with, so a signature that was sent is reported
        // as unchecked rather than wrong.
        if (key.empty()) return Signature::Unchecked;
        // A refresh_token takes the token's place in the signed text whenever it is present, even
        // if an access_token was sent too.
        const std::string token =
            values.count("refresh_token") ? values.at("refresh_token") : valueOf(values, "access_token");
        const std::string expected =
            finchSignature(valueOf(values, "aid"), token, key, valueOf(values, "oauth_timestamp"));
        return sign->second == expected ? Signature::Valid : Signature::Invalid;
    }

    // Turns the library's request into the logged form and returns a copy, so the handlers work on
    // it without the lock even if the log grows or is cleared meanwhile.
    Request record(const httplib::Request& req, bool https) {
        Request entry;
        entry.https = https;
        entry.method = req.method;
        setTarget(entry, req.target);
        for (const auto& [name, value] : req.headers) {
            // This value wins whichever header comes first: the assignment overwrites an earlier
            // Content-Type, and the emplace below doesn't replace one already stored.
            if (name == kFormContentTypeHeader) {
                entry.headers["Content-Type"] = value;
            } else if (name != "REMOTE_ADDR" && name != "REMOTE_PORT" && name != "LOCAL_ADDR" && name != "LOCAL_PORT") {
                entry.headers.emplace(name, value);
            }
        }
        if (req.has_header("Cookie")) entry.cookies = parseCookies(req.get_header_value("Cookie"));
        entry.body = req.body;
        if (req.method == "POST" && !req.body.empty()) {
            auto type = entry.headers.find("Content-Type");
            if (auto parts = readFinchForm(type == entry.headers.end() ? "" : type->second, req.body)) {
                for (const FormPart& part : *parts) {
                    // Parts with a filename are files and are left out of the fields, and so out
                    // of the signature check. The first of repeated names wins.
                    if (!part.filename) entry.formFields.emplace(part.name, part.content);
                }
            }
        }
        // Has to follow the query and form parsing, whose values it reads, and come before the
        // lock below, which it takes itself.
        entry.signature = checkSignature(entry);
        std::lock_guard lock(mutex);
        log.push_back(entry);
        return entry;
    }

    // --- The install id -------------------------------------------------------------

    Reply aid(const Request& request) {
        AidFetch fetch;
        fetch.query = request.queryValues;
        if (auto mfp = request.queryValues.find("mfp"); mfp != request.queryValues.end()) {
            fetch.mfp = mfp->second;
            // Done before the lock is taken, so slow RSA work doesn't hold up other requests. A
            // failure is only noted in the fetch; the scripted reply doesn't depend on it.
            fetch.fingerprint = decryptFingerprint(fingerprintKey, mfp->second, fetch.fingerprintError);
        }
        // Held to the end, so the reply and the fetch that records it come from the same script.
        std::lock_guard lock(mutex);
        Reply reply{200, kJSONContentType, ""};
        const AidScript& s = aidScript;
        switch (s.reply) {
            case AidReply::AidAndSub:
                reply.body = "{\"aid\":" + jsonText(s.aid) + ",\"sub\":" + jsonText(s.sub) + "}";
                break;
            case AidReply::Error:
                reply.body =
                    "{\"error\":" + jsonText(s.error) + ",\"error_code\":" + std::to_string(s.errorCode) + "}";
                break;
            case AidReply::NeitherKey: reply.body = R"({"result":"ok"})"; break;
            case AidReply::NotJSON: reply = Reply{200, kTextContentType, "aid service is resting"}; break;
            case AidReply::ServerError: reply = Reply{500, kTextContentType, "internal server error"}; break;
        }
        fetch.reply = reply.body;
        aidFetches.push_back(std::move(fetch));
        return reply;
    }

    // --- Token revoke ---------------------------------------------------------------------

    Reply revoke(const Request&) { return Reply{200, kJSONContentType, R"({"result":"true"})"}; }

    // --- The sign-in page ----------------------------------------------------------------

    Reply signInPage(const Request& request) {
        SignInScript s;
        {
            std::lock_guard lock(mutex);
            s = signInScript;
        }
        const std::string redirect = valueOf(request.queryValues, "redirect_uri");
        std::string error;
        // The page shows a single error, and a missing client_id is named before a missing
        // redirect_uri.
        if (valueOf(request.queryValues, "client_id").empty()) error = "client_id missing";
        else if (redirect.empty()) error = "redirect_uri missing";
        std::string target;
        const QueryPairs token{{"access_token", s.accessToken},
                          {"expires_in", s.expiresIn},
                          {"uid", s.uid},
                          {"refresh_token", s.refreshToken}};
        const std::string queryMark = redirect.find('?') == std::string::npos ? "?" : "&";
        switch (s.end) {
            case SignInEnd::Fragment:
            // Wait has the same target as Fragment. The difference is made further down, where
            // scriptedPage gets `wait` and leaves out its timer.
            case SignInEnd::Wait: target = redirect + "#" + joinQuery(token); break;
            case SignInEnd::Query: target = redirect + queryMark + joinQuery(token); break;
            case SignInEnd::Error:
                target = redirect + queryMark +
                         joinQuery({{"error", s.error}, {"error_code", s.errorCode}, {"error_description", "用户取消授权"}});
                break;
        }
        // An empty redirect_uri would leave a target such as "#access_token=...". Clearing it
        // keeps the page's state free of a URL that it must not open.
        if (!error.empty()) target.clear();
        return Reply{200, kHTMLContentType,
                     scriptedPage("雀博帐号登录", "授权后应用将获得你的昵称、头像和关注关系。", "finchSignIn",
                                  "finishSignIn", target, s.end == SignInEnd::Wait, error)};
    }

    // --- The share page and its upload ----------------------------------------------------

    Reply sharePage(const Request& request) {
        ShareScript s;
        {
            std::lock_guard lock(mutex);
            s = shareScript;
        }
        QueryPairs pairs;
        // An unset code leaves the pair out altogether, which differs from sending an empty one.
        if (s.code) pairs.emplace_back("code", *s.code);
        pairs.emplace_back("uid", s.uid);
        pairs.emplace_back("access_token", s.accessToken);
        pairs.emplace_back("expires_in", s.expiresIn);
        const std::string target = "finchapp://browser/close?" + joinQuery(pairs);
        // Request values are joined in raw here because scriptedPage escapes the whole text.
        std::string text = "分享：" + valueOf(request.queryValues, "title");
        if (const std::string picture = valueOf(request.queryValues, "picinfo"); !picture.empty()) {
            text += "（图片 " + picture + "）";
        }
        return Reply{200, kHTMLContentType,
                     scriptedPage("雀博分享", text, "finchShare", "finishShare", target, s.wait, "")};
    }

    // Reads the upload, decodes its picture and answers by the scripted reply. Parsing and
    // decoding work on a local record, and the lock is taken only to choose the answer and store
    // it.
    Reply photoUpload(const Request& request) {
        PhotoUpload upload;
        auto type = request.headers.find("Content-Type");
        upload.contentType = type == request.headers.end() ? "" : type->second;
        upload.body = request.body;
        std::string reason;
        auto parts = readFinchForm(upload.contentType, upload.body, &upload.closed, &reason);
        // A form that can't be read gets its reason back and isn't added to the uploads; only the
        // request log shows it.
        if (!parts) return Reply{400, kTextContentType, "bad form: " + reason};
        upload.parts = std::move(*parts);
        for (const FormPart& part : upload.parts) {
            if (!part.filename) upload.fields.emplace(part.name, part.content);
        }
        upload.img = valueOf(upload.fields, "img");
        if (!upload.img.empty()) {
            // Line breaks are removed before decoding. If the text still isn't Base64, `picture`
            // stays unset and the upload is answered with the error below, even when the script
            // asks for data.
            if (auto bytes = platform::base64Decode(platform::replaceAll(upload.img, "\r\n", ""))) {
                upload.picture = platform::stringFromData(*bytes);
            }
        }
        // Covers both the count used in the reference and the push that raises it, so two uploads
        // at once can't get the same number.
        std::lock_guard lock(mutex);
        Reply reply{200, kJSONContentType, ""};
        if (uploadReply == UploadReply::ServerError) {
            reply = Reply{500, kTextContentType, "internal server error"};
        } else if (uploadReply == UploadReply::NoData || !upload.picture) {
            reply.body = R"({"error":"upload failed","error_code":20001})";
        } else {
            const std::string digest = platform::Digest::hexString(platform::Digest::sha256(*upload.picture));
            // The first upload gives "finchpic_1_" and the first 12 hex digits of the picture's
            // SHA-256. Numbering starts at 1 again after clear().
            upload.reference = "finchpic_" + std::to_string(uploads.size() + 1) + "_" + digest.substr(0, 12);
            reply.body = "{\"data\":" + jsonText(upload.reference) + "}";
        }
        // Moved last, because the reply is built from the upload's reference.
        uploads.push_back(std::move(upload));
        return reply;
    }

    // --- The widget pages ------------------------------------------------------------------

    Reply widgetPage(const Request& request) {
        WidgetScript s;
        {
            std::lock_guard lock(mutex);
            s = widgetScript;
        }
        // Two paths lead to this handler, so the path is passed on along with the script and the
        // query.
        return Reply{200, kHTMLContentType, finchWidgetPage(request.path, s, request.queryValues)};
    }

    // --- Download pages ------------------------------------------------------------------------

    Reply downloadPage(const Request& request) {
        return Reply{200, kHTMLContentType,
                     plainPage("下载雀博客户端", "雀博客户端 appID " + pages::htmlText(valueOf(request.queryValues, "appID")))};
    }
    Reply appStorePage(const Request&) {
        return Reply{200, kHTMLContentType, plainPage("雀博 - App Store", "雀博：分享身边的新鲜事")};
    }

    Reply route(const Request& request) {
        // Asked before the table, so a request that the open API answers doesn't reach the
        // handlers here.
        if (auto reply = openApi.answer(request)) return *reply;
        for (const Route& r : routes()) {
            if (r.method == request.method && r.path == request.path) return (this->*r.handler)(request);
        }
        return notFoundReply();
    }

    // Entry point for both listeners, run on their threads. Recording comes first, so a request is
    // in the log before its answer goes out, even when the connection is then dropped.
    void handle(const httplib::Request& req, httplib::Response& res, bool https) {
        const Request request = record(req, https);
        // Quick authorisation redirects or drops the connection: it answers itself.
        if (request.method == "GET" && request.path == kFinchQuickAuthorizePath)
            return quickAuth.answer(req, request, res);
        sendReply(res, route(request));
    }
};

FinchServer::FinchServer(Options options) : impl_(std::make_unique<Impl>()) {
    impl_->options = std::move(options);
    impl_->appKey = impl_->options.appKey;
}

FinchServer::~FinchServer() { stop(); }

// Loads the keys, sets up TLS and only then listens, since requests may arrive as soon as the
// listeners run. Each failure stores its reason for error() and returns false; success clears it.
bool FinchServer::start(const std::string& host, int port, int httpsPort) {
    Impl& s = *impl_;
    // Takes the mutex, so it must not be called while that is held.
    auto fail = [&](const std::string& reason) {
        std::lock_guard lock(s.mutex);
        s.error = reason;
        return false;
    };
    if (s.listeners.started()) return fail("the server already ran");
    if (!s.options.fingerprintKeyPEM.empty()) {
        s.fingerprintKey = readPrivateKey(s.options.fingerprintKeyPEM);
        if (!s.fingerprintKey) return fail("unreadable fingerprint key");
    }
    std::string reason;
    if (!s.listeners.makeTLS(s.options.certificatePEM, s.options.keyPEM, reason)) return fail(reason);
    // Captures Impl by reference, so the listeners must have ended before Impl goes away. The
    // destructors see to that.
    auto handler = [&s](const httplib::Request& req, httplib::Response& res, bool https) { s.handle(req, res, https); };
    if (!s.listeners.listen(host, port, httpsPort, handler, reason)) {
        // Ends whatever listen() had already brought up before the failure is reported.
        stop();
        return fail(reason);
    }
    std::lock_guard lock(s.mutex);
    s.error.clear();
    return true;
}

// The destructor calls this too, and ~Impl ends the listeners once more before it frees the key.
void FinchServer::stop() { impl_->listeners.end(); }

std::string FinchServer::error() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->error;
}

int FinchServer::port() const { return impl_->listeners.port(); }
int FinchServer::httpsPort() const { return impl_->listeners.httpsPort(); }
std::string FinchServer::hostPort() const { return impl_->listeners.hostPort(); }
std::string FinchServer::httpsHostPort() const { return impl_->listeners.hostPort(true); }
std::string FinchServer::url(std::string_view pathAndQuery) const { return impl_->listeners.url(false, pathAndQuery); }
std::string FinchServer::httpsURL(std::string_view pathAndQuery) const { return impl_->listeners.url(true, pathAndQuery); }

// This getter and those like it return copies taken under the lock. To change one field, read the
// script, edit the copy and set it back; another setter's change in between would be overwritten.
FinchServer::AidScript FinchServer::aidScript() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->aidScript;
}

void FinchServer::setAidScript(AidScript script) {
    std::lock_guard lock(impl_->mutex);
    impl_->aidScript = std::move(script);
}

FinchServer::SignInScript FinchServer::signInScript() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->signInScript;
}

void FinchServer::setSignInScript(SignInScript script) {
    std::lock_guard lock(impl_->mutex);
    impl_->signInScript = std::move(script);
}

FinchServer::ShareScript FinchServer::shareScript() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->shareScript;
}

void FinchServer::setShareScript(ShareScript script) {
    std::lock_guard lock(impl_->mutex);
    impl_->shareScript = std::move(script);
}

void FinchServer::setUploadReply(UploadReply reply) {
    std::lock_guard lock(impl_->mutex);
    impl_->uploadReply = reply;
}

FinchServer::WidgetScript FinchServer::widgetScript() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->widgetScript;
}

void FinchServer::setWidgetScript(WidgetScript script) {
    std::lock_guard lock(impl_->mutex);
    impl_->widgetScript = std::move(script);
}

// Goes without Impl's mutex, since the route locks for itself.
FinchServer::QuickAuthScript FinchServer::quickAuthScript() const { return impl_->quickAuth.script(); }

void FinchServer::setQuickAuthScript(QuickAuthScript script) { impl_->quickAuth.setScript(std::move(script)); }

void FinchServer::setAppKey(std::string appKey) {
    std::lock_guard lock(impl_->mutex);
    impl_->appKey = std::move(appKey);
}

std::vector<FinchServer::Request> FinchServer::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->log;
}

// Compares the path exactly and returns copies in the order in which the requests were logged.
std::vector<FinchServer::Request> FinchServer::requestsTo(std::string_view path) const {
    std::lock_guard lock(impl_->mutex);
    std::vector<Request> found;
    std::copy_if(impl_->log.begin(), impl_->log.end(), std::back_inserter(found),
                 [&](const Request& r) { return r.path == path; });
    return found;
}

std::vector<FinchServer::AidFetch> FinchServer::aidFetches() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->aidFetches;
}

std::vector<FinchServer::PhotoUpload> FinchServer::uploads() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->uploads;
}

// Hands out a reference rather than a copy, so it is valid only as long as the server object.
FinchOpenApi& FinchServer::openApi() { return impl_->openApi; }

// Empties the three records but leaves the scripts, the app key and the last error as they are.
// The open API isn't touched here.
void FinchServer::clear() {
    std::lock_guard lock(impl_->mutex);
    impl_->log.clear();
    impl_->aidFetches.clear();
    impl_->uploads.clear();
}

}  // namespace devserver
