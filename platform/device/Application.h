// The application object: the one app of this process, its delegate and life
// cycle, opening URLs in the other apps of the device, push-notification
// registration, background tasks and a few plain properties of the app's
// presentation (badge, status bar, network activity indicator).
//
// Life cycle. launch() makes the app run: the delegate is told that launching
// will finish and did finish, then that the app became active; each step is
// also posted as a notification of the default centre (after the delegate
// was told), with the application as the object. run() then serves the main
// run loop until terminate(). The steps of a running app are driven by the
// host (a test, or the shell's stand-in of the system):
//
//   inactive --becomeActive--> active --resignActive--> inactive
//   active/inactive --enterBackground--> background (resigning active first)
//   background --enterForeground--> active (will enter foreground, then become active)
//   any --terminate--> not running, state background (resigning active first when active)
//
// A step asked for in a state it doesn't start from does nothing and answers
// false. All of this runs on the main thread, where the delegate is called.
//
// Other apps. The device (Device.h) knows which apps are installed and which
// URL schemes each declares. openURL() hands a URL to the app that owns its
// scheme: this process's own app (the main bundle's CFBundleURLTypes) first,
// then the device's apps (http and https go to whichever installed app, the
// browser, declares them). Apps that live in this process as objects
// (StandInApp, and the Application itself once launched) receive the URL
// asynchronously on the main run loop, with the bundle identifier of the app
// that opened it. A URL opened in an installed app without a running object
// is only recorded. Every URL opened between apps is recorded, in order
// (openedURLs()). Opening another app does not move this app through the
// background: hosts drive those steps themselves.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/Data.h"
#include "platform/core/Error.h"
#include "platform/core/URL.h"
#include "platform/core/Value.h"
#include "platform/files/Bundle.h"

namespace platform {

class Application;
class Sandbox;
// Windows are defined with the views; the application only lists them.
class Window;

enum class ApplicationState : int64_t {
    Active = 0,
    Inactive = 1,
    Background = 2,
};

// Notifications of the life cycle, posted by the application with itself as
// the object.
inline constexpr const char* kApplicationDidFinishLaunchingNotification = "ApplicationDidFinishLaunchingNotification";
inline constexpr const char* kApplicationDidBecomeActiveNotification = "ApplicationDidBecomeActiveNotification";
inline constexpr const char* kApplicationWillResignActiveNotification = "ApplicationWillResignActiveNotification";
inline constexpr const char* kApplicationDidEnterBackgroundNotification = "ApplicationDidEnterBackgroundNotification";
inline constexpr const char* kApplicationWillEnterForegroundNotification =
    "ApplicationWillEnterForegroundNotification";
inline constexpr const char* kApplicationWillTerminateNotification = "ApplicationWillTerminateNotification";

// Keys of the launch options dictionary.
// The URL (as text) the app is launched to open, its opener's bundle
// identifier and the opener's annotation.
inline constexpr const char* kApplicationLaunchOptionsURLKey = "ApplicationLaunchOptionsURLKey";
inline constexpr const char* kApplicationLaunchOptionsSourceApplicationKey =
    "ApplicationLaunchOptionsSourceApplicationKey";
inline constexpr const char* kApplicationLaunchOptionsAnnotationKey = "ApplicationLaunchOptionsAnnotationKey";
// The push notification (its dictionary) the app is launched for.
inline constexpr const char* kApplicationLaunchOptionsRemoteNotificationKey =
    "ApplicationLaunchOptionsRemoteNotificationKey";

// Kinds of alert a push notification may bring, as bits. The older
// registration takes remote notification types, the newer one user
// notification settings; both use the same bits.
using NotificationTypes = uint32_t;
inline constexpr NotificationTypes kRemoteNotificationTypeNone = 0;
inline constexpr NotificationTypes kRemoteNotificationTypeBadge = 1u << 0;
inline constexpr NotificationTypes kRemoteNotificationTypeSound = 1u << 1;
inline constexpr NotificationTypes kRemoteNotificationTypeAlert = 1u << 2;
inline constexpr NotificationTypes kUserNotificationTypeNone = 0;
inline constexpr NotificationTypes kUserNotificationTypeBadge = 1u << 0;
inline constexpr NotificationTypes kUserNotificationTypeSound = 1u << 1;
inline constexpr NotificationTypes kUserNotificationTypeAlert = 1u << 2;

// What the user is asked to allow: the kinds of alert and the identifiers of
// the action categories.
struct UserNotificationSettings {
    NotificationTypes types = kUserNotificationTypeNone;
    std::vector<std::string> categories;

    static UserNotificationSettings settingsForTypes(NotificationTypes types, std::vector<std::string> categories = {}) {
        return {types, std::move(categories)};
    }
    bool operator==(const UserNotificationSettings&) const = default;
};

enum class StatusBarAnimation : int64_t { None = 0, Fade = 1, Slide = 2 };

// Background tasks are known by a number; 0 is no task.
using BackgroundTaskIdentifier = uint64_t;
inline constexpr BackgroundTaskIdentifier kBackgroundTaskInvalid = 0;
// What backgroundTimeRemaining() answers while the app is in the foreground.
inline constexpr double kBackgroundTimeRemainingUnlimited = std::numeric_limits<double>::max();
// The time an app is given in the background before its tasks expire.
inline constexpr double kBackgroundTimeAllowance = 180.0;

// The application's delegate. Every operation has a default: launching
// answers true, the others do nothing (the open-URL forms answer false).
// The two open-URL forms are only called when the delegate says it answers
// them; the newer one (openURL) is preferred.
class ApplicationDelegate {
public:
    virtual ~ApplicationDelegate() = default;

    virtual bool willFinishLaunchingWithOptions(Application& application, const Value& launchOptions);
    virtual bool didFinishLaunchingWithOptions(Application& application, const Value& launchOptions);
    virtual void applicationDidBecomeActive(Application& application);
    virtual void applicationWillResignActive(Application& application);
    virtual void applicationDidEnterBackground(Application& application);
    virtual void applicationWillEnterForeground(Application& application);
    virtual void applicationWillTerminate(Application& application);

    // A URL another app (or a kit acting for one) opened in this app, with
    // the opener's bundle identifier (nullopt when unknown) and its
    // annotation (null when none). Answers whether the app took the URL.
    virtual bool openURL(Application& application, const std::shared_ptr<const URL>& url,
                         const std::optional<std::string>& sourceApplication, const Value& annotation);
    // The older form, without the opener.
    virtual bool handleOpenURL(Application& application, const std::shared_ptr<const URL>& url);
    // Whether this delegate answers openURL / handleOpenURL (false unless overridden).
    virtual bool respondsToOpenURL() const { return false; }
    virtual bool respondsToHandleOpenURL() const { return false; }

    virtual void didRegisterUserNotificationSettings(Application& application,
                                                     const UserNotificationSettings& notificationSettings);
    virtual void didRegisterForRemoteNotificationsWithDeviceToken(Application& application, const Data& deviceToken);
    virtual void didFailToRegisterForRemoteNotificationsWithError(Application& application, const Error& error);
    // A push notification's dictionary ("aps" and the sender's own keys).
    virtual void didReceiveRemoteNotification(Application& application, const Value& userInfo);
};

// One URL opened in an app of the device.
struct OpenedURL {
    std::shared_ptr<const URL> url;
    // The bundle identifier of the app it was opened in (empty for this
    // process's app when the main bundle has none).
    std::string application;
    // The opener's bundle identifier (empty when unknown).
    std::string sourceApplication;
    // Whether an object of this process received it (a running stand-in app
    // or the launched Application). False while the delivery waits on the
    // main run loop, and for good when the URL was only recorded or its
    // receiver stopped before the delivery ran.
    bool delivered = false;
};

class Application : public std::enable_shared_from_this<Application> {
public:
    // The process's application, made on first use. Thread-safe.
    static std::shared_ptr<Application> sharedApplication();
    // Drops the shared application (for tests): the next sharedApplication()
    // makes a fresh one. Work already queued for the old one is dropped.
    static void resetSharedApplication();

    // Made by sharedApplication() only.
    struct Private {
        explicit Private() = default;
    };
    explicit Application(Private);
    ~Application();
    Application(const Application&) = delete;
    Application& operator=(const Application&) = delete;

    // --- Life cycle (main thread) -------------------------------------------

    // Takes the delegate (held for the life of the app) and launches: will
    // finish launching, did finish launching (and its notification), the URL
    // of the launch options when there is one and both answered true, then
    // becomes active. Answers didFinishLaunchingWithOptions' answer; false
    // without launching when the app is already running or there is no
    // delegate.
    bool launch(std::shared_ptr<ApplicationDelegate> delegate, Value launchOptions = {});
    // Serves the main run loop until terminate(); answers 0. Returns at once
    // when the app isn't running.
    int run();
    // Tells the delegate the app will terminate and ends run(). False when
    // the app isn't running.
    bool terminate();
    bool becomeActive();
    bool resignActive();
    bool enterBackground();
    bool enterForeground();

    bool isRunning() const;
    ApplicationState applicationState() const;
    std::shared_ptr<ApplicationDelegate> delegate() const;
    void setDelegate(std::shared_ptr<ApplicationDelegate> delegate);

    // --- Other apps (thread-safe) -------------------------------------------

    // Opens the URL in the app that owns its scheme, with this app (the main
    // bundle's identifier) as the opener. False for no URL, a URL without a
    // scheme or a scheme no app owns.
    bool openURL(const std::shared_ptr<const URL>& url);
    // Whether some app owns the URL's scheme.
    bool canOpenURL(const std::shared_ptr<const URL>& url) const;

    // Every URL opened between apps since the start (or the last clear), in
    // order. Process-wide.
    static std::vector<OpenedURL> openedURLs();
    static void clearOpenedURLs();

    // --- Push notifications ---------------------------------------------------

    // Records the settings; the delegate hears of them on the main run loop.
    void registerUserNotificationSettings(UserNotificationSettings notificationSettings);
    std::optional<UserNotificationSettings> currentUserNotificationSettings() const;
    // The older form: records the types and asks for a device token.
    void registerForRemoteNotificationTypes(NotificationTypes types);
    NotificationTypes enabledRemoteNotificationTypes() const;
    // Asks for a device token (see deliverDeviceToken).
    void registerForRemoteNotifications();
    void unregisterForRemoteNotifications();
    // Whether a device token was handed to the app since it last asked.
    bool isRegisteredForRemoteNotifications() const;
    // Whether the app asked for a device token (and didn't unregister).
    bool hasRequestedRemoteNotifications() const;

    // The push service's side, for tests. The token and the failure answer a
    // request: they are handed to the delegate on the main run loop when the
    // app asked for a token, and refused (false) otherwise. A push
    // notification is always handed over.
    bool deliverDeviceToken(Data deviceToken);
    bool failToRegister(Error error);
    void deliverRemoteNotification(Value userInfo);

    // --- Presentation (plain values, main thread) -----------------------------

    int64_t applicationIconBadgeNumber = 0;
    bool statusBarHidden = false;
    bool networkActivityIndicatorVisible = false;
    bool idleTimerDisabled = false;
    void setStatusBarHidden(bool hidden, StatusBarAnimation withAnimation) {
        (void)withAnimation;
        statusBarHidden = hidden;
    }

    // --- Background tasks (thread-safe) ---------------------------------------

    // Starts a task that keeps the app running in the background; the
    // handler is called on the main run loop if the task's time runs out.
    BackgroundTaskIdentifier beginBackgroundTaskWithExpirationHandler(std::function<void()> handler);
    // Ends the task (an unknown identifier is logged and ignored).
    void endBackgroundTask(BackgroundTaskIdentifier identifier);
    // kBackgroundTimeRemainingUnlimited in the foreground; in the background
    // what is left of kBackgroundTimeAllowance, by the replaceable clock.
    double backgroundTimeRemaining() const;
    // The tasks begun and not ended, in order.
    std::vector<BackgroundTaskIdentifier> backgroundTasks() const;
    // Lets the time of the outstanding tasks run out, for tests: each
    // handler not yet called is called on the main run loop (a task its
    // handler doesn't end is logged). Answers the number of tasks expired.
    size_t expireBackgroundTasks();

    // --- Windows (main thread) -------------------------------------------------

    // The app's visible windows in order, and the key one; held weakly.
    std::vector<std::shared_ptr<Window>> windows() const;
    std::shared_ptr<Window> keyWindow() const;
    // Kept up to date by the windows as they are shown, made key and hidden.
    void addWindow(const std::shared_ptr<Window>& window);
    void removeWindow(const std::shared_ptr<Window>& window);
    void setKeyWindow(const std::shared_ptr<Window>& window);

private:
    friend class StandInApp;
    struct BackgroundTask {
        BackgroundTaskIdentifier identifier;
        std::shared_ptr<std::function<void()>> handler;
        bool expired = false;
    };

    // Hands the URL to the app that owns its scheme, as the opener `source`.
    static bool openURLAs(const std::shared_ptr<const URL>& url, const std::string& source);
    // Hands a URL opened in this app to the delegate; what it answered.
    bool receiveURL(const std::shared_ptr<const URL>& url, const std::string& sourceApplication, const Value& annotation);
    void post(const char* name, Value userInfo = {});
    // Runs fn with the delegate on the main run loop, unless the app went away.
    void performWithDelegate(std::function<void(Application&, ApplicationDelegate&)> fn);

    mutable std::mutex mutex_;
    std::shared_ptr<ApplicationDelegate> delegate_;
    bool running_ = false;
    bool inRun_ = false;
    ApplicationState state_ = ApplicationState::Inactive;
    double backgroundSince_ = 0;

    std::optional<UserNotificationSettings> notificationSettings_;
    NotificationTypes remoteTypes_ = kRemoteNotificationTypeNone;
    bool remoteRequested_ = false;
    bool remoteRegistered_ = false;

    BackgroundTaskIdentifier nextTask_ = 1;
    std::vector<BackgroundTask> tasks_;

    std::vector<std::weak_ptr<Window>> windows_;
    std::weak_ptr<Window> keyWindow_;
};

// An app of the device that lives in this process as an object: the sharing
// platforms' apps and the browser are written as subclasses. It declares its
// bundle (identifier and URL schemes), is installed on the current device by
// launch(), receives the URLs opened in it on the main run loop, and opens
// URLs in other apps as itself. Held by std::shared_ptr.
class StandInApp : public std::enable_shared_from_this<StandInApp> {
public:
    explicit StandInApp(AppBundleInfo bundleInfo);
    virtual ~StandInApp();
    StandInApp(const StandInApp&) = delete;
    StandInApp& operator=(const StandInApp&) = delete;

    const AppBundleInfo& bundleInfo() const { return info_; }
    const std::string& bundleIdentifier() const { return info_.identifier; }

    // Installs the app on the current device (again, when it is installed:
    // its home stays) and makes this object the receiver of the URLs opened
    // in it, in place of any earlier one. False (with the error) when the
    // install fails; false with a log line when the object isn't held by a
    // std::shared_ptr.
    bool launch(Error* error = nullptr);
    // Stops receiving URLs; the app stays installed.
    void terminate();
    bool isRunning() const;

    // The app's own sandbox on the device (nullptr before launch).
    std::shared_ptr<Sandbox> sandbox() const;

    // A URL opened in this app, with the opener's bundle identifier (empty
    // when unknown). Called on the main thread.
    virtual bool handleOpenURL(const std::shared_ptr<const URL>& url, const std::string& sourceBundleId) = 0;

    // Opens the URL in the app that owns its scheme, with this app as the
    // opener. False as Application::openURL is.
    bool openURL(const std::shared_ptr<const URL>& url);
    bool canOpenURL(const std::shared_ptr<const URL>& url) const;

private:
    const AppBundleInfo info_;
    mutable std::mutex mutex_;
    std::shared_ptr<Sandbox> sandbox_;
};

}  // namespace platform
