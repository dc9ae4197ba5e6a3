// The process-wide values the Otter messaging half needs on every send, set
// by the registrations of OtterApi (OtterApi.h), and the operations on the
// four Otter pasteboards (OtterPasteboard.h) that the rest of the SDK uses.
// The values are kept in memory only; the sign-in object sets them anew at
// each start. Main thread only.
//
// The operations answer 0, or -1 when the pasteboard registry gives no board
// (or, for the object boards, when the value cannot be archived). Unreadable
// board content reads as absent (nil).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "OtterApi/OtterApiObject.h"
#include "OtterApi/internal/OtterPluginMetadata.h"
#include "platform/core/Value.h"

namespace otter {

// The scheme whose openability says the Otter app reads large data from the
// general pasteboard.
inline constexpr const char* kOtterGeneralPasteboardProbeURL = "motteropensdkapiV2://";

class OtterApiDatastore {
public:
    // The one store, made on first use.
    static std::shared_ptr<OtterApiDatastore> instance();

    // The app's plug-in scheme ("OT" and eight upper-case hexadecimal
    // digits), on which the Otter app answers. No scheme: the app is not
    // registered.
    std::optional<std::string> scheme;
    // The app's Otter connect app id.
    std::optional<std::string> appId;
    // The signed-in user's open id.
    std::optional<std::string> openId;
    // The app's display name.
    std::optional<std::string> appName;
    // The user's Otter number.
    std::optional<std::string> uin;
    // The access token, for the web share page.
    std::optional<std::string> webviewToken;

    // Leaves the record on the registration board: it replaces the stored
    // record with the same bundle identifier (the first such), else it is
    // appended. Stored elements that are not records are passed over. -1 for
    // no record.
    int32_t registerWithMetadata(const std::shared_ptr<OtterPluginMetadata>& metadata);

    // Replaces the advertisement board's items by these, in order (none: the
    // board is left empty).
    int32_t setAdItemArray(const std::optional<std::vector<std::shared_ptr<OtterApiAdItem>>>& items);
    // The stored items (elements that are not advertisement items are left
    // out); nullopt when the board holds no readable list.
    std::optional<std::vector<std::shared_ptr<OtterApiAdItem>>> getAdItemArray();

    // Stores the message on the message board; nullptr clears it.
    int32_t setApiMessage(const std::shared_ptr<OtterApiMessage>& message);
    std::shared_ptr<OtterApiMessage> getApiMessage();
    void clearApiMessage();

    // Stores the dictionary on the general pasteboard (under the large-data
    // board's type) when the Otter app reads it there
    // (isOtterSupportApiGeneralPastboard), else on the large-data board;
    // nullopt removes it from both.
    int32_t setApiLargeData(const std::optional<platform::Value::Dictionary>& data);
    // The dictionary on the large-data board / on the general pasteboard.
    std::optional<platform::Value::Dictionary> getApiLargeData();
    std::optional<platform::Value::Dictionary> getApiLargeDataByGeneralPastboard();
    void clearApiLargeData();

    // Whether kOtterGeneralPasteboardProbeURL can be opened.
    bool isOtterSupportApiGeneralPastboard();
};

}  // namespace otter
