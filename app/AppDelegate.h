// The application delegate: the root of the client. At launch it holds for
// about a second, installs the image cache as the process-wide URL cache,
// registers the Pigeon, analytics and Finch SDKs, asks the platform server for
// its address and version, picks the first screen from the stored
// credentials, shows the window and asks for push notifications. For the rest
// of the process it keeps the settings page openers read, stores the push
// token, shows push alerts, clears the badge, routes the URLs through which
// other apps return to the client and reports Pigeon shares.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "FinchSDK/FinchSDK.h"
#include "pigeon/PGApi.h"
#include "platform/core/Value.h"
#include "platform/device/Application.h"
#include "platform/graphics/Geometry.h"
#include "platform/graphics/Image.h"
#include "platform/threads/Timer.h"
#include "platform/ui/Alert.h"
#include "platform/ui/View.h"

namespace tovaran {

// The SDKs' registered ids and keys.
inline constexpr const char* kPigeonAppId = "lo4q2j49i6z03r5b22";
inline constexpr const char* kTallyAppKey = "7c31e9a04b2d58f6e0a1c3b9";
inline constexpr const char* kFinchAppKey = "3920175846";
// The analytics report policy the client starts with.
inline constexpr int32_t kTallyReportPolicy = 6;
// How long the launch is held, in seconds of the replaceable clock.
inline constexpr double kLaunchHoldSeconds = 1.0;
// The login check's and the share report's time-out, in seconds.
inline constexpr double kServerRequestTimeout = 10.0;
// Nobody waits on those two requests' answers: each may take this many
// seconds in all, by the replaceable clock (a server trickling its reply
// cannot hold the launch's check), and its reply this many bytes (the login
// check's is a JSON object of four short texts). Past either it fails as a
// server that was not reached does.
inline constexpr double kServerRequestTotalTimeout = 30.0;
inline constexpr int64_t kServerReplyMaxSize = 64 * 1024;

class AppDelegate : public platform::ApplicationDelegate,
                    public platform::AlertViewDelegate,
                    public pigeon::PGApiDelegate,
                    public finch::FinchSDKDelegate,
                    public std::enable_shared_from_this<AppDelegate> {
public:
    AppDelegate() = default;
    ~AppDelegate() override;

    // The running application's delegate (nullptr when it isn't an AppDelegate).
    static std::shared_ptr<AppDelegate> shared();

    // Pigeon scene of the next link share: 0 a friend's chat, 1 moments, 2 favourites.
    int32_t _scene = 0;
    // The Finch access token and user id from the last Finch share response
    // that carried them (memory only).
    std::optional<std::string> fntoken;
    std::optional<std::string> fnCurrentUserID;
    // The launch hold's timer and its mark.
    std::shared_ptr<platform::Timer> connectionTimer;
    bool done = false;
    // The application's only window.
    std::shared_ptr<platform::Window> window;

    // Host (optionally ":port") and version path segment of the platform
    // server; never empty after the launch. Thread-safe.
    std::string serverAddress() const;
    void setServerAddress(std::string serverAddress);
    std::string serverVersion() const;
    void setServerVersion(std::string serverVersion);
    // Whether successful Pigeon shares are reported to the server.
    bool statisticShare() const { return statisticShare_.load(); }
    void setStatisticShare(bool statisticShare) { statisticShare_.store(statisticShare); }

    // --- The application's delegate -------------------------------------------------------
    bool didFinishLaunchingWithOptions(platform::Application& application, const platform::Value& launchOptions) override;
    void applicationWillEnterForeground(platform::Application& application) override;
    void didRegisterForRemoteNotificationsWithDeviceToken(platform::Application& application,
                                                          const platform::Data& deviceToken) override;
    void didReceiveRemoteNotification(platform::Application& application, const platform::Value& userInfo) override;
    bool handleOpenURL(platform::Application& application, const std::shared_ptr<const platform::URL>& url) override;
    bool openURL(platform::Application& application, const std::shared_ptr<const platform::URL>& url,
                 const std::optional<std::string>& sourceApplication, const platform::Value& annotation) override;
    bool respondsToOpenURL() const override { return true; }
    bool respondsToHandleOpenURL() const override { return true; }

    // --- Badge ----------------------------------------------------------------------------------
    // 1, then 0: clears the badge on every return to the foreground.
    void clearBadge();
    void countDownBadge();
    void setBadge(int64_t number);

    void timerFired(platform::Timer& timer);

    // The login check: the reply's JSON object, or nullopt when no usable
    // reply came (no body, not JSON, not an object, a value that isn't text).
    std::optional<platform::Value::Dictionary> getInitialConfig(const std::optional<std::string>& phone,
                                                                const std::optional<std::string>& password);

    // Routes a returning URL: the Otter sign-in SDK's, the Finch SDK's, else
    // the Pigeon SDK's; answers the handler's answer.
    bool routeOpenURL(const std::shared_ptr<const platform::URL>& url);

    // --- Sharing -------------------------------------------------------------------------------
    // The share targets themselves are app/ShareTargets.h; the delegate keeps
    // the Pigeon scene they share in and reports their answers.
    // Keeps 0, 1 or 2 as the Pigeon scene; other values change nothing.
    void changeScene(int32_t scene);
    // The share-result report; true when a body came back.
    bool sendShareResult(int32_t code);

    // --- The SDKs' callbacks --------------------------------------------------------------------
    // Requests from Pigeon (content, show, launch) are left unanswered.
    void onReq(const std::shared_ptr<pigeon::BaseReq>& req) override;
    // A successful share's answer (errCode 0) is reported to the server when
    // the login check asked for share statistics, with its errCode as the
    // code. Other answers, sign-in answers among them, are no share.
    void onResp(const std::shared_ptr<pigeon::BaseResp>& resp) override;
    bool respondsToOnReq() const override { return true; }
    bool respondsToOnResp() const override { return true; }
    void didReceiveFinchRequest(const std::shared_ptr<finch::FNBaseRequest>& request) override;
    void didReceiveFinchResponse(const std::shared_ptr<finch::FNBaseResponse>& response) override;

private:
    mutable std::mutex mutex_;
    std::string serverAddress_;
    std::string serverVersion_;
    std::atomic<bool> statisticShare_{false};
};

}  // namespace tovaran
