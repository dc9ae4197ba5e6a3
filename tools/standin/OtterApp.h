// The Otter app of the stand-in device: the other end of the client's Otter
// SDK messaging, for the tests and the demo.
//
// It always owns the scheme "motter" and, as set, the schemes by which apps
// probe what it supports (otterAppProbeSchemes(); all of them unless told
// otherwise). A share reaches it as
//
//   motterapi://share/to_fri?key=value&key=value...
//
// escaped once as a whole and split raw here: the query is cut at every "&"
// and each piece at its first "=" (pieces without one are skipped, a later
// key replaces an earlier one); then each value's percent escapes are decoded
// and the texts (title, description, URLs, display names, a text's
// "file_data", ...) are read as standard Base64 of UTF-8 bytes. A value that
// does not decode is left out of the decoded values and its key listed.
//
// Large data of a share is a keyed archive of a dictionary under the item type
// "com.heron.motter.api.apiLargeData": on the general pasteboard when the
// share says "generalpastboard" "1", else on the named pasteboard of that
// name. It is read, not removed.
//
// The caller is looked up on the registration board
// "com.heron.motter.api.registerAppPlugin" (a keyed archive of an
// "OtterDataArray" whose "array" holds one keyed archive of an
// "OtterPluginMetadata" record per app) by the share's "callback_name": the
// first record whose scheme equals it. The archives are read by a small
// reader of the archive layout of its own (no archive classes registered);
// an element that does not read as such a record is skipped.
//
// A share is answered, unless the mode says nothing, by opening
// "<callback_name>://response_from_otter?error=<code>" (0 success, -4 the
// user cancelled, -1 failure) as the Otter app; only a caller whose
// "callback_name" is a URL scheme and has a record on the registration board
// gets an answer. Other URLs are only recorded.
//
// Sign-on. A sign-in handed over by an app reaches it as
//
//   motterOpensdkSSoLogin://SSoLogin/<caller scheme>/<key>?generalpastboard=1|0
//
// (escaped once as a whole). The request dictionary is a keyed archive of
// property-list values: on the general pasteboard under the item type <key>
// for "generalpastboard" "1", else on the named pasteboard <key> under the
// item type "ozappDataType". It is read with the same reader as the boards
// and recorded. The app then answers as scripted (setSignOnReply): it writes
// the reply dictionary under the same key and form (the reply may choose the
// other form) and opens
//
//   <caller scheme>://ozapp/<source>/<answer>?generalpastboard=1|0
//
// A reply may carry "response_data": an answer record archived under the
// class name "APIResponse" (its three 32-bit integers, then "errorMsg",
// "jsonResponse" and "message").
//
// URLs are handled on the main thread; the mode, the schemes and the record
// may be used from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/Data.h"
#include "platform/core/Error.h"
#include "platform/core/URL.h"
#include "platform/core/Value.h"
#include "platform/device/Application.h"
#include "tools/standin/ProbedApp.h"

namespace standin {

inline constexpr const char* kOtterAppBundleIdentifier = "com.heron.motter";
// The board names, each also the type of the board's one item.
inline constexpr const char* kOtterRegistrationBoard = "com.heron.motter.api.registerAppPlugin";
inline constexpr const char* kOtterLargeDataBoard = "com.heron.motter.api.apiLargeData";

// The sign-on URL's scheme and host, and the item type of a dictionary on a
// named pasteboard.
inline constexpr const char* kOtterSignOnScheme = "motterOpensdkSSoLogin";
inline constexpr const char* kOtterSignOnHost = "SSoLogin";
inline constexpr const char* kOtterSignOnNamedType = "ozappDataType";

// An answer record the app sends as "response_data".
struct OtterAnswerRecord {
    int32_t detailRetCode = 0;
    int32_t retCode = 0;
    int32_t seq = 0;
    std::optional<std::string> errorMsg;
    std::optional<platform::Value::Dictionary> jsonResponse;
    std::optional<std::string> message;
};
// The record as a keyed archive with the class name "APIResponse".
std::optional<platform::Data> archiveAnswerRecord(const OtterAnswerRecord& record);

// How the app answers a sign-on.
struct OtterSignOnReply {
    // False: reads and records the request, answers nothing.
    bool answers = true;
    // The path of the answer URL: "/<source>/<answer>".
    std::string source = "otter";
    std::string answer = "0";
    // The reply dictionary ("access_token", "openid", "expires_in",
    // "encrytoken", "user_cancelled", anything else).
    platform::Value::Dictionary values;
    // Archived into the dictionary as "response_data".
    std::optional<OtterAnswerRecord> responseData;
    // The reply's form; none: the request's.
    std::optional<bool> onGeneralPasteboard;

    // A signed-in user; "expires_in" only when given.
    static OtterSignOnReply token(std::string accessToken, std::string openId,
                                  std::optional<platform::Value> expiresIn = std::nullopt,
                                  std::optional<std::string> encryToken = std::nullopt);
    // The user cancelled ("user_cancelled" "YES").
    static OtterSignOnReply cancelled();
    // An answer word (or number) with an answer record.
    static OtterSignOnReply named(std::string answer, OtterAnswerRecord record);
};

// The schemes apps probe, beyond "motter": the share API, its second
// version (large data on the general pasteboard), the wallet, friends, chat,
// game binding, data line, group tribe and sign-on.
const std::vector<std::string>& otterAppProbeSchemes();

// One app's record on the registration board.
struct OtterRegistration {
    int64_t apiVersion = 0;
    std::string scheme;
    std::string displayName;
    std::string bundleIdentifier;
    std::string version;
    std::map<std::string, platform::Data> iconFiles;

    bool operator==(const OtterRegistration&) const = default;
};

// One URL opened in the Otter app, what it read for it and its answer.
struct OtterAppRequest {
    // The URL as opened and the opener's bundle identifier.
    std::string url;
    std::string sourceApplication;
    // The URL split raw: scheme, host, path ("" when absent) and the query's
    // pairs as they arrived.
    std::string scheme;
    std::string host;
    std::string path;
    std::map<std::string, std::string> query;
    // The pairs decoded (escapes, then Base64 for the texts), and the keys
    // whose values did not decode.
    std::map<std::string, std::string> values;
    std::vector<std::string> undecodable;

    // Whether it is a share (motterapi://share/to_fri).
    bool isShare = false;
    // Where the large data was looked for (the general pasteboard, else the
    // named board) and what was found: none when the item is missing or
    // does not read as an archived dictionary.
    bool largeDataOnGeneralPasteboard = false;
    std::optional<platform::Value::Dictionary> largeData;
    // The caller's record found by "callback_name".
    std::optional<OtterRegistration> caller;

    // Whether it is a sign-on (motterOpensdkSSoLogin://SSoLogin/...), the
    // caller's scheme and the key from its path, where the request was
    // looked for and what was found (none: missing or unreadable).
    bool isSignOn = false;
    std::string callerScheme;
    std::string signOnKey;
    bool signOnOnGeneralPasteboard = false;
    std::optional<platform::Value::Dictionary> signOnRequest;

    // The answer: its error code, the URL opened and whether opening worked.
    std::optional<int32_t> answeredError;
    std::string answerURL;
    bool answerOpened = false;

    // A decoded value; none when the key is absent or did not decode.
    std::optional<std::string> value(const std::string& key) const;
};

class OtterApp : public ProbedApp {
public:
    // How the app answers a share.
    enum class Mode {
        Success,     // error 0
        UserCancel,  // error -4
        Failure,     // error -1
        Nothing,     // reads and records the share, answers nothing
    };
    static constexpr int32_t kErrorSuccess = 0;
    static constexpr int32_t kErrorFailure = -1;
    static constexpr int32_t kErrorUserCancel = -4;

    // The app "com.heron.motter" owning "motter" and the given probe
    // schemes. Answers Success at first.
    explicit OtterApp(std::vector<std::string> probeSchemes = otterAppProbeSchemes());
    // install(), uninstall() and the probe schemes (those beyond "motter"): ProbedApp.

    void setMode(Mode mode);
    Mode mode() const;
    // How the next sign-ons are answered (a token reply at first).
    void setSignOnReply(OtterSignOnReply reply);

    // Every URL opened in the app since it was made (or the last clear), in
    // order.
    std::vector<OtterAppRequest> received() const;
    void clearReceived();

    // The readable records on the current device's registration board, in
    // order (empty when there is no board or it does not read).
    static std::vector<OtterRegistration> registrations();

    bool handleOpenURL(const std::shared_ptr<const platform::URL>& url, const std::string& sourceBundleId) override;

private:

    mutable std::mutex mutex_;
    Mode mode_ = Mode::Success;
    OtterSignOnReply signOnReply_ = OtterSignOnReply::token("otter-token", "otter-openid");
    // Reads a sign-on's request and answers it as scripted.
    void answerSignOn(OtterAppRequest& r);
    std::vector<OtterAppRequest> received_;
};

// Makes an Otter app with the schemes and installs it on the current device;
// nullptr with the error when the install fails.
std::shared_ptr<OtterApp> installOtterApp(std::vector<std::string> probeSchemes = otterAppProbeSchemes(),
                                          platform::Error* error = nullptr);

}  // namespace standin
