// FNAidManager: keeper of the SDK's install identifier, the "aid" by which
// the Finch servers know this installation. The SDK asks the aid endpoint
// for it once (GET "http://<kFinchAidHostInfoKey host>/oauth2/getaid.json",
// signed, with the encrypted device fingerprint "mfp", the app key, the
// bundle id and the key hash) and keeps the answer in the settings store
// under "FINCHSDKAID" (and the reply's "sub" under "FINCHSDKSUB") across
// launches; once kept it is never fetched again.
//
// Status: kFNAidStatusNone (no aid, no fetch running), kFNAidStatusFetching,
// kFNAidStatusKnown. A fetch starts only from None; each fetch ends in Known
// (an aid arrived, or one was stored already) or None, so a later lookup can
// fetch again.
//
// Replies (JSON, read with the SDK's codec): a text "aid" is stored, told
// with kFinchSDKGetAidSucessNotification (payload: the aid as std::string)
// and ends the fetch; a text "sub" is stored whatever else the reply holds.
// Values of another kind count as absent. An "error" (any value but null)
// without an aid is a failure whose error has the text as its domain
// (kFNAidManagerErrorDomain when it is no text), code kFNAidReplyErrorCode
// and the reply as details. A reply that is no dictionary, or holds neither
// an aid nor an error, is a failure of kFNAidManagerErrorDomain, code
// kFNAidUnexpectedReplyErrorCode (details: the reply dictionary, or the
// text under "reply"). A failed connection is a failure with the
// connection's error. Every failure is told with
// kFinchSDKGetAidFailNotification (payload: the platform::Error); a fetch
// tagged kFNSDKAidFetchRequestIfErrorWillRetry is then retried, at most
// kFNAidMaxRetryCount times in a row by one process-wide counter.
// Notifications go to the default notification centre, on the thread of the
// callback (the main thread).
//
// Threads: the request is made on the main queue and calls back on the main
// thread. Lookups may come from any thread; the status is atomic, so two
// lookups never start two fetches.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "FinchSDK/FNHttpRequest.h"
#include "platform/core/Error.h"

namespace finch {

class FinchSDK3rdApp;

// The settings-store keys.
inline constexpr const char* kFNAidSettingsKey = "FINCHSDKAID";
inline constexpr const char* kFNSubSettingsKey = "FINCHSDKSUB";

// The tags of the fetch requests.
inline constexpr const char* kFNSDKAidFetchRequestIfErrorWillRetry = "FNSDKAidFetchRequestIfErrorWillRetry";
inline constexpr const char* kFNSDKAidFetchRequestNoRetry = "FNSDKAidFetchRequestNoRetry";

inline constexpr const char* kFinchSDKGetAidSucessNotification = "kFinchSDKGetAidSucessNotification";
inline constexpr const char* kFinchSDKGetAidFailNotification = "kFinchSDKGetAidFailNotification";

// The aid endpoint's path on the kFinchAidHostInfoKey host (plain http).
inline constexpr const char* kFNAidFetchPath = "/oauth2/getaid.json";
// The longest reply a fetch (a request with one of the tags above) takes:
// the reply is a JSON object of an aid and a sub of some dozens of bytes. A
// longer one fails the fetch before it is collected.
inline constexpr int64_t kFNAidMaxReplySize = 8 * 1024;

// The code of a failure the reply's "error" reports.
inline constexpr int64_t kFNAidReplyErrorCode = 10008;
// The domain of a reply failure without a text to name its domain.
inline constexpr const char* kFNAidManagerErrorDomain = "FNAidManagerErrorDomain";
// The code of a reply that is no dictionary or holds neither aid nor error.
inline constexpr int64_t kFNAidUnexpectedReplyErrorCode = 10009;

// Retries of retry-tagged fetches in a row, process-wide.
inline constexpr int64_t kFNAidMaxRetryCount = 3;

inline constexpr int64_t kFNAidStatusNone = 0;
inline constexpr int64_t kFNAidStatusFetching = 1;
inline constexpr int64_t kFNAidStatusKnown = 2;

class FNAidManager : public FNHttpRequestDelegate, public std::enable_shared_from_this<FNAidManager> {
public:
    // The process's manager, made once (never destroyed).
    static std::shared_ptr<FNAidManager> sharedInstance();

    // A manager whose status is Known when an aid is stored, else None. The
    // process uses sharedInstance(); other managers serve tests.
    FNAidManager();

    // The stored aid and sub: the texts under the settings keys (a value of
    // another kind reads as none). A setter does nothing for none or for the
    // value already stored.
    std::optional<std::string> aid() const;
    void setAid(const std::optional<std::string>& aid);
    std::optional<std::string> sub() const;
    void setSub(const std::optional<std::string>& sub);

    // The stored aid; without one, fetchAid(false) is started and the answer
    // is none.
    std::optional<std::string> advertisementIdentifier();
    // At registration: a given app replaces `app`; then the lookup above. An
    // aid found is set as the app's aid; else fetchAid(true), which finds the
    // fetch the lookup started and does nothing.
    void fetchAidIfNeededWithApp(const std::shared_ptr<FinchSDK3rdApp>& app);
    // Starts a fetch when the status is None (status := Fetching): the
    // parameters are made now, the request on the main queue, tagged
    // kFNSDKAidFetchRequestIfErrorWillRetry when `retry`, else
    // kFNSDKAidFetchRequestNoRetry.
    void fetchAid(bool retry);
    // Below kFNAidMaxRetryCount retries in a row: fetchAid(true) and one more
    // counted; otherwise the count goes back to 0 and nothing is fetched.
    void retryFetchAidSinceErrorHappened();
    // The device fingerprint: "01" followed by the Base64 text (with line
    // breaks) of the JSON object below, encrypted by FNMFPRSA with the
    // default certificate; none without it. Keys (one whose value is missing
    // is left out):
    //   "1"  system name and version, "<name>,<version>"
    //   "8"  the device unique identifier (finchsdk_openUniqueIdentifier),
    //        only below system 7
    //   "11" the advertising identifier, when the device has the advertising
    //        framework (Device::advertisingIdentifier)
    //   "12" the vendor identifier, only above system 5
    //   "14" the device model
    //   "16" the main screen's bounds in whole points, "<width>*<height>"
    //   "18" the device's name
    //   "19" "wifi" when the internet is reachable over Wi-Fi, else "mobile"
    std::optional<std::string> generateMFPString() const;

    // The request's callbacks; requests without one of the two fetch tags
    // are ignored.
    void didFailWithError(const std::shared_ptr<FNHttpRequest>& request, const platform::Error& error) override;
    void didFinishLoadingWithResult(const std::shared_ptr<FNHttpRequest>& request,
                                    const std::optional<std::string>& result) override;
    bool respondsToDidFailWithError() const override { return true; }
    bool respondsToDidFinishLoadingWithResult() const override { return true; }

    // The app whose key and bundle id go into the fetch and whose aid is set
    // when one arrives. Set on the main thread.
    std::shared_ptr<FinchSDK3rdApp> app;
    // kFNAidStatusNone, kFNAidStatusFetching or kFNAidStatusKnown.
    std::atomic<int64_t> aidStatus{kFNAidStatusNone};

private:
    // Ends a fetch that brought no aid: status Known with a stored aid, else
    // None; the failure told; a retry-tagged fetch retried.
    void fetchFailed(const std::shared_ptr<FNHttpRequest>& request, const platform::Error& error);
};

}  // namespace finch
