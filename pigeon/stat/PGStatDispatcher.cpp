/*
 * Delivers events to the statistics service over HTTP and hands its replies to the online
 * configuration. sendEvent filters a single event and passes it to send, which joins a batch into
 * one JSON array on the dispatcher's queue. sendRequest then packs, enciphers and posts the body
 * and deciphers the reply. The callback learns the result first, and only then does PGStatReply
 * read the reply. Retrying and storing are left to the caller, which has only the callback's flag
 * to go by.
 */
#include "pigeon/stat/PGStatDispatcher.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>
#include <utility>

#include "pigeon/internal/PGStatDebug.h"
#include "pigeon/internal/PGStatReply.h"
#include "pigeon/stat/PGStatConfig.h"
#include "pigeon/stat/PGStatDataConfig.h"
#include "pigeon/stat/PGStatEvent.h"
#include "pigeon/stat/PGStatHelper.h"
#include "pigeon/stat/PGStatTime.h"
#include "platform/core/ClassName.h"
#include "platform/core/Date.h"
#include "platform/core/Error.h"
#include "platform/core/Format.h"
#include "platform/core/JSON.h"
#include "platform/core/Log.h"
#include "platform/core/Text.h"
#include "platform/core/URL.h"
#include "platform/files/Bundle.h"
#include "platform/net/URLConnection.h"
#include "platform/net/URLRequest.h"
#include "platform/net/URLResponse.h"
#include "platform/threads/Dispatch.h"

namespace pigeon {

namespace {

// Plain bodies of this many bytes and more are gzipped before enciphering.
constexpr size_t kGZipThreshold = 256;
constexpr double kReportTimeout = 10;

// The text is built only while debug messages are on, but the arguments are evaluated either way.
template <class... Args>
void debugLogWithFormat(std::string_view format, const Args&... args) {
    if (pgstatDebugEnabled()) platform::log(platform::stringWithFormat(format, args...));
}

// A reply body as text for the log (invalid UTF-8 shown as U+FFFD).
std::string replyText(const platform::Data& body) {
    return platform::validUTF8(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
}

}  // namespace

// ---- The reply ----

bool PGStatReply::isEnciphered(const std::optional<std::string>& contentEncoding) {
    if (!contentEncoding) return false;
    const std::string& text = *contentEncoding;
    // Finds "rc4" in any letter case anywhere in the header: "gzip, RC4" matches, "gzip" does not.
    // Writing the bound as i + 3 keeps short texts out of the loop, where size() - 3 would wrap
    // round.
    for (size_t i = 0; i + 3 <= text.size(); ++i) {
        if ((text[i] == 'r' || text[i] == 'R') && (text[i + 1] == 'c' || text[i + 1] == 'C') && text[i + 2] == '4')
            return true;
    }
    return false;
}

void PGStatReply::handleBody(const platform::Data& body) {
    // A reply the service garbled must not undo a batch that arrived: whatever
    // goes wrong in reading it is logged and dropped.
    try {
        platform::Error error;
        platform::JSONReadingOptions options;
        options.mutableLeaves = true;
        const auto value = platform::JSON::read(body, options, &error);
        if (!value) {
            debugLogWithFormat("Decode JSON error :%@", error);
            return;
        }
        const auto* dictionary = value->asDictionary();
        if (dictionary == nullptr) return;
        debugLogWithFormat("online cfg is %@", *value);
        if (auto holder = PGStatDataConfigHolder::getInstance()) holder->updateOnlineConfig(*dictionary);
    } catch (const std::exception& exception) {
        debugLogWithFormat("Caught %@%@", platform::className(typeid(exception)), std::string(exception.what()));
    } catch (...) {
        debugLogWithFormat("Caught %@%@", std::string("unknown exception"), std::string());
    }
}

void PGStatReply::handleReply(const platform::Data& body, bool rc4) {
    // The cipher works in place, so the caller's body is copied first. Replies from sendRequest
    // are already plain and go to handleBody directly: RC4 is its own inverse, and a second pass
    // would encipher them again.
    platform::Data plain = body;
    if (rc4) PGStatHelper::ChiperRC4(plain);
    handleBody(plain);
}

// ---- The dispatcher ----

std::shared_ptr<PGStatDispatcher> PGStatDispatcher::getInstance() {
    static const auto& instance = *new std::shared_ptr<PGStatDispatcher>(std::make_shared<PGStatDispatcher>());
    return instance;
}

PGStatDispatcher::PGStatDispatcher() : taskQueue_(platform::DispatchQueue::create("HttpDispatcher")) {}

void PGStatDispatcher::send(std::vector<std::string> events, Callback callback) {
    // An empty batch returns without calling the callback. Events are only joined with commas, so
    // each must already be a complete JSON text.
    if (events.empty()) return;
    // The work holds nothing of the dispatcher but its own queue's hold on it.
    taskQueue_->async([events = std::move(events), callback = std::move(callback)] {
        std::string text = "[";
        for (size_t i = 0; i < events.size(); ++i) {
            if (i > 0) text += ",";
            text += events[i];
        }
        text += "]";
        std::optional<platform::Data> reply;
        if (!sendRequest(platform::dataFromString(text), &reply)) {
            if (callback) callback(false);
            return;
        }
        debugLogWithFormat("Send stat request success");
        // Called before the reply is read, so the caller has its result before a new configuration
        // can change the settings.
        if (callback) callback(true);
        if (reply) PGStatReply::handleBody(*reply);
    });
}

void PGStatDispatcher::sendEvent(const std::shared_ptr<PGStatEvent>& event, Callback callback) {
    if (!event) return;
    std::string text = event->toJsonString();
    // An event that makes no JSON text would go out as the batch "[]", which
    // the service refuses: it is dropped here as the store drops it, and
    // counted as sent so that the caller neither stores nor retries it.
    if (text.empty()) {
        platform::log("error json format");
        if (callback) callback(true);
        return;
    }
    const size_t length = platform::utf16Length(text);
    // The limit counts UTF-16 units, not bytes: at the default of 4096, a text of 4096 passes and
    // one of 4097 is dropped. Error events are exempt. A dropped event's callback runs on the
    // caller's thread, a sent one's on the queue.
    if (length > PGStatConfig::getInstance()->maxReportEventLength && event->getType() != kPGStatEventTypeError) {
        debugLogWithFormat("[ERROR]Too large event content length to report:%lu", static_cast<unsigned long>(length));
        if (callback) callback(true);
        return;
    }
    send({std::move(text)}, std::move(callback));
}

bool PGStatDispatcher::nsRequest(const platform::Data& plainBody, std::optional<platform::Data>* responseData) {
    return sendRequest(plainBody, responseData);
}

// Blocks the calling thread until the exchange is over, which is why send runs it on the queue;
// nsRequest blocks its own caller. On success responseData stays empty when the reply has no body.
bool PGStatDispatcher::sendRequest(const platform::Data& plainBody, std::optional<platform::Data>* responseData) {
    if (responseData) responseData->reset();
    debugLogWithFormat("Send stat events to access server.");
    platform::URLRequest request(platform::URL::create(reportURL()),
                                 platform::URLRequestCachePolicy::UseProtocolCachePolicy, kReportTimeout);
    request.totalTimeoutInterval = kPGStatReportTotalTimeout;
    request.maximumBodySize = kPGStatReportMaxReplySize;
    request.HTTPMethod = "POST";
    request.setValue("keep-alive", "Connection");
    request.setValue("json", "Content-Type");

    platform::Data body;
    if (plainBody.size() < kGZipThreshold) {
        body = plainBody;
        request.setValue("rc4", "Content-Encoding");
    } else {
        platform::Data zipped;
        if (PGStatHelper::GZip(plainBody, &zipped) != 0) {
            debugLogWithFormat("Failed to gzip data.");
            return false;
        }
        // The plain length goes before the gzip data, highest byte first: 1000 bytes give 00 00 03
        // E8. It is enciphered with the rest, so a receiver must decipher before reading it.
        const uint64_t length = plainBody.size();
        body = {static_cast<uint8_t>(length >> 24), static_cast<uint8_t>(length >> 16),
                static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
        body.insert(body.end(), zipped.begin(), zipped.end());
        request.setValue("rc4,gzip", "Content-Encoding");
    }
    PGStatHelper::ChiperRC4(body);
    request.setHTTPBody(std::move(body));

    std::shared_ptr<const platform::URLResponse> response;
    platform::Error error;
    std::optional<platform::Data> data;
    {
        // The queue's worker waits for the network here.
        platform::BlockingScope blocking;
        data = platform::URLConnection::sendSynchronousRequest(request, &response, &error);
    }
    const auto http = std::dynamic_pointer_cast<const platform::HTTPURLResponse>(response);
    if (!data || !http) {
        debugLogWithFormat("Failed to send request for reason:%@", error);
        return false;
    }
    // Only 200 counts as delivered; with another 2xx status send still passes false to its
    // callback.
    if (http->statusCode() != 200) {
        debugLogWithFormat("Receive invalid response:%ld", static_cast<long>(http->statusCode()));
        if (!data->empty()) debugLogWithFormat("[ERROR]%@", replyText(*data));
        return false;
    }
    if (data->empty()) return true;
    if (PGStatReply::isEnciphered(http->valueForHTTPHeaderField("Content-Encoding"))) PGStatHelper::ChiperRC4(*data);
    const std::string text = replyText(*data);
    debugLogWithFormat("Report response content is %@ with length:%lu", text,
                       static_cast<unsigned long>(platform::utf16Length(text)));
    if (responseData) *responseData = std::move(data);
    return true;
}

std::string PGStatDispatcher::reportURL() {
    // A configured URL is used whole. The Info dictionary's entry is only a host and gets its
    // scheme and path below; a missing, empty or non-text entry leaves the built-in host.
    if (auto url = PGStatConfig::getInstance()->statReportURL.get()) return *url;
    std::string host = kPGStatBuiltInServiceHost;
    if (auto bundle = platform::Bundle::main()) {
        if (auto value = bundle->objectForInfoDictionaryKey(kPGStatServiceHostInfoKey)) {
            if (const auto* text = value->asString(); text && !text->empty()) host = *text;
        }
    }
    return "http://" + host + kPGStatReportPath;
}

std::string PGStatDispatcher::GetCurTime() {
    const double now = platform::Date::now().timeIntervalSince1970();
    const double seconds = std::floor(now);
    // At 12.25 seconds, floor gives 12 and the remainder 250 milliseconds; the cap keeps the field
    // to three digits.
    const int millis = std::min(999, static_cast<int>((now - seconds) * 1000));
    const std::tm local = pgstatLocalTime(static_cast<int64_t>(seconds));
    char text[64];
    std::snprintf(text, sizeof text, "%04d/%02d/%02d %02d:%02d:%02d:%03d", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, millis);
    return text;
}

// The text "a,80;;b;" gives a:80 and b, each with the scheme in front; empty pieces are left out.
// After a final ";" the loop runs once more at start == size(), where substr gives an empty text.
std::vector<std::string> PGStatDispatcher::splitSpeedString(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find(';', start);
        if (end == std::string::npos) end = text.size();
        std::string piece = text.substr(start, end - start);
        if (!piece.empty()) {
            for (char& c : piece) {
                if (c == ',') c = ':';
            }
            out.push_back("http://" + piece);
        }
        start = end + 1;
    }
    return out;
}

}  // namespace pigeon
