/*
 * Sends the queued envelope files one after another by blocking HTTP POSTs. The main loop takes
 * the front path, postDataWithFile tries that file at each endpoint in turn, and postDataToServer
 * makes a single attempt and judges the answer. The three share envelopeFilePaths: a true result
 * means the path has been taken off the list, and the loop relies on this to move forward. A false
 * result ends the run, and the files stay on disk unless the job's defcon is set.
 */
#include "analytics/internal/TLANWorker.h"

#include <algorithm>
#include <cstdint>

#include "analytics/TallyHosts.h"
#include "analytics/internal/TLANHelpers.h"
#include "analytics/internal/TLANJournal.h"
#include "analytics/internal/TLANUtil.h"
#include "analytics/internal/TallyApp.h"
#include "analytics/internal/TallyConfig.h"
#include "analytics/internal/TallyJob.h"
#include "analytics/internal/TallySession.h"
#include "analytics/internal/TallyThrift.h"
#include "analytics/internal/TallyUtility.h"
#include "platform/core/Error.h"
#include "platform/core/Files.h"
#include "platform/core/Format.h"
#include "platform/core/Text.h"
#include "platform/core/URL.h"
#include "platform/net/URLConnection.h"
#include "platform/net/URLResponse.h"

namespace analytics {

namespace {

constexpr const char* kLogPath = "/app_logs";

// The endpoints in the order they are tried.
std::vector<std::string> logEndpoints() {
    return {"http://" + tallyHost(kTallyLogHostInfoKey) + kLogPath,
            "http://" + tallyHost(kTallyLogFallbackHostInfoKey) + kLogPath};
}

std::string escaped(const std::string& text) {
    // Text is made valid UTF-8 before it is escaped; if escaping gives no result, an empty string
    // stands in, so the header is still built.
    return platform::percentEscape(platform::validUTF8(text)).value_or(std::string());
}

}  // namespace

void TLANWorker::main() {
    auto app = TallyApp::sharedInstance();
    if (app->backgroundTaskEnabled) app->activeBackgroundTask();
    while (!envelopeFilePaths.empty()) {
        // This has to be a copy: postDataToServer erases the matching list entry while it still
        // holds the path by reference.
        const std::string path = envelopeFilePaths.front();
        // A delivered file has left the list.
        if (!postDataWithFile(path)) break;
        // Checked after a delivery, so a run that starts in the background still tries its first
        // file.
        if (TallySession::sharedInstance()->appInBackGround) break;
    }
    // Both ways out of the loop, an empty list and a break, pass through here, so the flag is
    // cleared after a failed upload too.
    TallyJob::sharedInstance()->jobRunning = false;
}

bool TLANWorker::postDataWithFile(const std::string& path) {
    for (const auto& endpoint : logEndpoints()) {
        if (postDataToServer(endpoint, path)) return true;
        auto job = TallyJob::sharedInstance();
        // Looked at only after a failed attempt. A set defcon also keeps the fallback endpoint
        // from being tried.
        if (job->defcon != 0) {
            // The service asked to back off: the data is given up rather
            // than retried.
            for (const auto& file : envelopeFilePaths) TLANJournal::removeFile(file);
            envelopeFilePaths.clear();
            return false;
        }
        // With a latency of 1 or more the fallback is skipped as well, but unlike the case above
        // the files and the list are kept.
        if (job->latency >= 1) return false;
    }
    return false;
}

platform::URLRequest TLANWorker::setupRequest(const std::string& url) {
    platform::URLRequest request(platform::URL::create(url),
                                 platform::URLRequestCachePolicy::ReloadIgnoringLocalAndRemoteCacheData);
    request.totalTimeoutInterval = kTLANUploadTotalTimeout;
    request.maximumBodySize = kTLANUploadMaxAnswerSize;
    request.setValue("envelope", "Msg-Type");
    request.setValue("envelope", "Content-Type");
    const auto appKey = TallyApp::sharedInstance()->appid.get();
    request.setValue(platform::stringWithFormat("%@/%@ %@/%@ %@/%@ %@", TLANUtil::sdkTypeString(),
                                                TLANUtil::sdkVersionString(), escaped(TLANUtil::appDisplayNameString()),
                                                escaped(TLANUtil::appVersionString()), TLANUtil::deviceModelString(),
                                                TLANUtil::osVersionString(), TLANUtil::md5(appKey.value_or(""))),
                     "X-Tally-Sdk");
    // Multiplying before the cast keeps the fraction of a second: 1700000000.25 becomes
    // 1700000000250 milliseconds.
    request.setValue(platform::stringWithFormat("%lld", static_cast<long long>(nowSince1970() * 1000)), "X-Tally-UTC");
    return request;
}

bool TLANWorker::postDataToServer(const std::string& url, const std::string& withFile) {
    auto body = platform::readFile(withFile);
    if (!body) {
        // Gone since the job checked it (another job delivered it): nothing
        // is left to send.
        std::erase(envelopeFilePaths, withFile);
        return true;
    }
    auto request = setupRequest(url);
    request.setHTTPBody(std::move(body));
    request.HTTPMethod = "POST";

    const auto start = static_cast<int64_t>(nowSince1970());
    std::shared_ptr<const platform::URLResponse> response;
    platform::Error error;
    const auto data = platform::URLConnection::sendSynchronousRequest(request, &response, &error);
    // The clock may be set while the request runs, making the difference negative or huge. The
    // bounds lie inside the int32_t range, as converting a double outside it is undefined: 2592000
    // seconds would give 2.592e9 and is cut to 2.0e9.
    const double elapsed = std::clamp((nowSince1970() - static_cast<double>(start)) * 1000, -2.0e9, 2.0e9);
    const auto usedTime = static_cast<int32_t>(elapsed);

    // Every attempt counts as a post, whatever its outcome.
    TallyConfig::setLastPostDate();
    TallyThrift::sharedInstance()->clearControlPolicy();

    if (!data || data->empty()) {
        TallyConfig::incrementRequest(false, usedTime);
        // An empty body fails the attempt as well, but only missing data has its error logged.
        if (!data) TLANLogLine("(Error   Applog) %@", error.description());
        return false;
    }
    const auto http = std::dynamic_pointer_cast<const platform::HTTPURLResponse>(response);
    // A missing or non-HTTP response casts to null and gets status 0, which then fails the check
    // for 200.
    const int64_t status = http ? http->statusCode() : 0;
    if (status != 200) {
        TLANLogLine("(Response Applog) {\"fail\": \"statusCode\":%d}", static_cast<int>(status));
        TallyConfig::incrementRequest(false, usedTime);
        return false;
    }
    auto thrift = TallyThrift::sharedInstance();
    platform::Error notAnAnswer;
    // Two results come back: a domain in the error means the body was no answer at all, otherwise
    // the bool tells acceptance from refusal.
    const bool accepted = thrift->verifyResponseData(*data, &notAnAnswer);
    if (!notAnAnswer.domain.empty()) {
        // Not the service's answer (a portal's sign-in page, a proxy's notice
        // answer 200 too): the envelope never reached the service and stays
        // for a later attempt.
        TLANLogLine("(Response Applog) {\"fail\": \"error\"}");
        TallyConfig::incrementRequest(false, usedTime);
        return false;
    }
    if (accepted) {
        TLANLogLine("(Response Applog) {\"success\": \"ok\"}");
        thrift->saveIdTracking();
    } else {
        TLANLogLine("(Response Applog) {\"fail\": \"error\"}");
    }
    // A refusal is counted as an unsuccessful request, yet the file is removed and true returned,
    // so neither the fallback nor a later job sends it again.
    TallyConfig::incrementRequest(accepted, usedTime);
    TLANJournal::removeFile(withFile);
    std::erase(envelopeFilePaths, withFile);
    return true;
}

}  // namespace analytics
