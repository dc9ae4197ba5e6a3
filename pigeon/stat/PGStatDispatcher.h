// PGStatDispatcher: sends the statistics client's events to the statistics
// service, one HTTP POST per batch, on its own serial queue "HttpDispatcher",
// tells the caller whether the batch arrived and hands the service's reply to
// the online configuration.
//
// Wire format: POST to the report URL, time-out 10 s, "Connection:
// keep-alive", "Content-Type: json". The plain body is "[" + the events' JSON
// texts joined by "," + "]". Shorter than 256 bytes it is sent RC4-enciphered
// with "Content-Encoding: rc4"; from 256 bytes on the sent body is the plain
// length (4 bytes, big-endian) followed by the gzip stream, all of it
// enciphered, with "Content-Encoding: rc4,gzip". A reply body is deciphered
// when its "Content-Encoding" contains "rc4" (any case).
//
// One dispatcher per process, made on first use (safe from any thread) and
// never destroyed.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/Data.h"

namespace platform {
class DispatchQueue;
}

namespace pigeon {

class PGStatEvent;

// The Info.plist key naming the statistics service's host ("host:port"), and
// the host used without it.
inline constexpr const char* kPGStatServiceHostInfoKey = "PGStatServiceHost";
inline constexpr const char* kPGStatBuiltInServiceHost = "127.0.0.1:8086";
// The report endpoint's path on that host (plain HTTP).
inline constexpr const char* kPGStatReportPath = "/hstat/report";

// Nobody waits on a report: it may take this many seconds in all, by the
// replaceable clock (a service trickling its reply cannot hold the
// dispatcher's queue), and its reply this many bytes (a JSON object with the
// online configuration, some hundred bytes). Past either the batch has not
// arrived; a longer reply is refused before it is collected.
inline constexpr double kPGStatReportTotalTimeout = 60;
inline constexpr int64_t kPGStatReportMaxReplySize = 64 * 1024;

class PGStatDispatcher {
public:
    using Callback = std::function<void(bool arrived)>;

    static std::shared_ptr<PGStatDispatcher> getInstance();

    // Queues the send of a batch of JSON texts; the callback runs on the
    // dispatcher's queue. An empty batch does nothing, and no callback follows.
    void send(std::vector<std::string> events, Callback callback);
    // Sends one event (toJsonString()); one without JSON text (logged "error
    // json format") or too long to report (type 3 exempt) is dropped and
    // reported as arrived at once.
    void sendEvent(const std::shared_ptr<PGStatEvent>& event, Callback callback);
    // Builds and sends one request synchronously; true when the batch
    // arrived. *responseData gets the (deciphered) reply body, or none.
    bool nsRequest(const platform::Data& plainBody, std::optional<platform::Data>* responseData);
    void close() {}

    // The report URL: statReportURL of the configuration, else
    // "http://" + the service host + kPGStatReportPath.
    static std::string reportURL();
    // Local time now as "yyyy/MM/dd HH:mm:ss:SSS".
    static std::string GetCurTime();
    // Each non-empty piece between ";" as "http://" + piece with "," → ":".
    static std::vector<std::string> splitSpeedString(const std::string& text);

    const std::shared_ptr<platform::DispatchQueue>& taskQueue() const { return taskQueue_; }

    PGStatDispatcher();
    PGStatDispatcher(const PGStatDispatcher&) = delete;
    PGStatDispatcher& operator=(const PGStatDispatcher&) = delete;

private:
    // nsRequest's work; it needs nothing of the dispatcher, so queued sends
    // hold no pointer to it.
    static bool sendRequest(const platform::Data& plainBody, std::optional<platform::Data>* responseData);

    std::shared_ptr<platform::DispatchQueue> taskQueue_;
};

}  // namespace pigeon
