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

namespace standin {

inline constexpr const char* kOtterAppBundleIdentifier = "com.heron.motter";
// The board names, each also the type of the board's one item.
inline constexpr const char* kOtterRegistrationBoard = "com.heron.motter.api.registerAppPlugin";
inline constexpr const char* kOtterLargeDataBoard = "com.heron.motter.api.apiLargeData";

// The schemes apps probe, beyond "motter": the share API, its second
// version (large data on the general pasteboard), the wallet, friends, chat,
// game binding, data line and group tribe.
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

    // The answer: its error code, the URL opened and whether opening worked.
    std::optional<int32_t> answeredError;
    std::string answerURL;
    bool answerOpened = false;

    // A decoded value; none when the key is absent or did not decode.
    std::optional<std::string> value(const std::string& key) const;
};

class OtterApp : public platform::StandInApp {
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

    // Installs the app on the current device with its current schemes and
    // makes this object receive its URLs (launch() installs it with the
    // schemes it was made with). False with the error when that fails.
    bool install(platform::Error* error = nullptr);
    // Stops receiving URLs and removes the app from the current device.
    bool uninstall(platform::Error* error = nullptr);

    // The schemes owned beyond "motter". Setting them re-installs the app
    // when it is running on the current device; false when that fails.
    std::vector<std::string> probeSchemes() const;
    bool setProbeSchemes(std::vector<std::string> schemes, platform::Error* error = nullptr);

    void setMode(Mode mode);
    Mode mode() const;

    // Every URL opened in the app since it was made (or the last clear), in
    // order.
    std::vector<OtterAppRequest> received() const;
    void clearReceived();

    // The readable records on the current device's registration board, in
    // order (empty when there is no board or it does not read).
    static std::vector<OtterRegistration> registrations();

    bool handleOpenURL(const std::shared_ptr<const platform::URL>& url, const std::string& sourceBundleId) override;

private:
    platform::AppBundleInfo currentBundleInfo() const;

    mutable std::mutex mutex_;
    std::vector<std::string> probeSchemes_;
    Mode mode_ = Mode::Success;
    std::vector<OtterAppRequest> received_;
};

// Makes an Otter app with the schemes and installs it on the current device;
// nullptr with the error when the install fails.
std::shared_ptr<OtterApp> installOtterApp(std::vector<std::string> probeSchemes = otterAppProbeSchemes(),
                                          platform::Error* error = nullptr);

}  // namespace standin
