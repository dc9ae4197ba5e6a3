#include "platform/device/Application.h"

#include <algorithm>

#include "platform/core/Clock.h"
#include "platform/core/Log.h"
#include "platform/core/Text.h"
#include "platform/device/Device.h"
#include "platform/threads/NotificationCenter.h"
#include "platform/threads/RunLoop.h"

namespace platform {

// --- ApplicationDelegate defaults -------------------------------------------

bool ApplicationDelegate::willFinishLaunchingWithOptions(Application&, const Value&) { return true; }
// launch() hands over the URL in its options only when both launching calls answer true, so these
// defaults let it through for a delegate that overrides neither.
bool ApplicationDelegate::didFinishLaunchingWithOptions(Application&, const Value&) { return true; }
void ApplicationDelegate::applicationDidBecomeActive(Application&) {}
void ApplicationDelegate::applicationWillResignActive(Application&) {}
void ApplicationDelegate::applicationDidEnterBackground(Application&) {}
void ApplicationDelegate::applicationWillEnterForeground(Application&) {}
void ApplicationDelegate::applicationWillTerminate(Application&) {}
// Overriding this alone isn't enough to receive URLs: receiveURL() asks respondsToOpenURL() first,
// and that answers false by default.
bool ApplicationDelegate::openURL(Application&, const std::shared_ptr<const URL>&, const std::optional<std::string>&,
                                  const Value&) {
    return false;
}
bool ApplicationDelegate::handleOpenURL(Application&, const std::shared_ptr<const URL>&) { return false; }
void ApplicationDelegate::didRegisterUserNotificationSettings(Application&, const UserNotificationSettings&) {}
void ApplicationDelegate::didRegisterForRemoteNotificationsWithDeviceToken(Application&, const Data&) {}
void ApplicationDelegate::didFailToRegisterForRemoteNotificationsWithError(Application&, const Error&) {}
void ApplicationDelegate::didReceiveRemoteNotification(Application&, const Value&) {}

namespace {

struct SharedApplication {
    std::mutex mutex;
    std::shared_ptr<Application> application;
};
// Never destroyed, like the running apps below: the application (and its
// delegate, with all it holds) stays until the process has ended, and other
// threads may open URLs or post to it while the process exits.
SharedApplication& shared() {
    static auto& s = *new SharedApplication;
    return s;
}

// The stand-in apps running in this process, by bundle identifier, and the
// record of every URL opened between apps. Each record has a serial number
// (openedSerials, in step with opened), so that a delivery that runs later
// finds its record even after the record was cleared or grew.
struct RunningApps {
    std::mutex mutex;
    // Weak, so the table doesn't keep an app alive. An entry can therefore be expired when it is
    // looked up, and the readers allow for that.
    std::map<std::string, std::weak_ptr<StandInApp>, std::less<>> running;
    std::vector<OpenedURL> opened;
    std::vector<uint64_t> openedSerials;
    // Goes on counting when the records are cleared. With records 1 and 2 cleared, the next URL
    // gets 3, so a late delivery of 2 finds nothing instead of marking the wrong record.
    uint64_t nextSerial = 1;
};
RunningApps& runningApps() {
    static auto& r = *new RunningApps;
    return r;
}

// Marks the record as received: its receiver has been handed the URL.
void markReceived(uint64_t serial) {
    auto& r = runningApps();
    std::lock_guard lock(r.mutex);
    auto it = std::find(r.openedSerials.begin(), r.openedSerials.end(), serial);
    // The position of the serial is also the index of its record. A serial that was cleared
    // meanwhile isn't found, and nothing is marked.
    if (it != r.openedSerials.end()) r.opened[size_t(it - r.openedSerials.begin())].delivered = true;
}

// Empty when there is no main bundle or it has no identifier. As an opener, the empty string
// becomes nullopt in receiveURL().
std::string mainBundleIdentifier() {
    auto bundle = Bundle::main();
    return bundle ? bundle->bundleIdentifier().value_or("") : "";
}

// Whether this process's app declares the scheme in its Info.plist.
bool mainBundleDeclares(std::string_view scheme) {
    auto bundle = Bundle::main();
    if (!bundle) return false;
    // Expects an array of URL types, each holding an array of scheme strings. Entries of another
    // shape are passed over, so one malformed type doesn't hide the schemes of the next.
    const auto& info = bundle->infoDictionary();
    auto types = info.find(kBundleURLTypesKey);
    if (types == info.end() || !types->second.isArray()) return false;
    for (const Value& type : *types->second.asArray()) {
        const Value& schemes = type[kBundleURLSchemesKey];
        if (!schemes.isArray()) continue;
        for (const Value& s : *schemes.asArray())
            if (s.isString() && equalsIgnoringCase(*s.asString(), scheme)) return true;
    }
    return false;
}

// Whether two references are to the same object, without taking a reference
// (which, dropped under a lock, could run a destructor that wants the lock).
template <class A, class B>
bool sameOwner(const A& a, const B& b) {
    // Neither pointer ordering before the other means they share a control block. This works
    // between weak and shared pointers, and on a weak one that has expired. Two empty pointers
    // also count as the same.
    return !a.owner_before(b) && !b.owner_before(a);
}

struct SchemeOwner {
    std::string bundleIdentifier;
    bool thisProcessApp = false;
};

// The app that takes URLs of the scheme: this process's app first, then the
// device's apps.
std::optional<SchemeOwner> ownerOfScheme(std::string_view scheme) {
    if (scheme.empty()) return std::nullopt;
    if (mainBundleDeclares(scheme)) return SchemeOwner{mainBundleIdentifier(), true};
    if (auto app = Device::current()->appForURLScheme(scheme)) return SchemeOwner{app->bundleIdentifier, false};
    return std::nullopt;
}

// A null URL, a URL without a scheme and a scheme nobody declares all give nullopt, which both
// canOpenURL() and openURLAs() turn into false.
std::optional<SchemeOwner> ownerOfURL(const std::shared_ptr<const URL>& url) {
    if (!url) return std::nullopt;
    auto scheme = url->scheme();
    if (!scheme) return std::nullopt;
    return ownerOfScheme(*scheme);
}

}  // namespace

// --- Opening URLs between apps ----------------------------------------------

bool Application::openURL(const std::shared_ptr<const URL>& url) { return openURLAs(url, mainBundleIdentifier()); }

// Uses the same lookup as openURLAs() but records nothing. True means that an app owns the scheme,
// not that one is running to receive the URL.
bool Application::canOpenURL(const std::shared_ptr<const URL>& url) const { return ownerOfURL(url).has_value(); }

// Answers a copy taken under the lock, so a later delivery doesn't change the delivered flags the
// caller already holds.
std::vector<OpenedURL> Application::openedURLs() {
    auto& r = runningApps();
    std::lock_guard lock(r.mutex);
    return r.opened;
}

void Application::clearOpenedURLs() {
    auto& r = runningApps();
    std::lock_guard lock(r.mutex);
    // Both vectors are emptied under one lock, because markReceived() uses a position in one as an
    // index into the other.
    r.opened.clear();
    r.openedSerials.clear();
}

bool Application::receiveURL(const std::shared_ptr<const URL>& url, const std::string& sourceApplication,
                             const Value& annotation) {
    // Holds a reference to the delegate for the whole call, so it stays alive even if
    // setDelegate() replaces it meanwhile. The mutex is already released when the delegate runs.
    auto d = delegate();
    if (!d) return false;
    std::optional<std::string> source;
    if (!sourceApplication.empty()) source = sourceApplication;
    // The choice rests on what the delegate says it responds to, not on the result: when openURL
    // answers false, handleOpenURL isn't tried.
    if (d->respondsToOpenURL()) return d->openURL(*this, url, source, annotation);
    if (d->respondsToHandleOpenURL()) return d->handleOpenURL(*this, url);
    return false;
}

// Answers true as soon as the scheme has an owner, even when no receiver is running and the URL is
// only recorded. The order is: take a serial, prepare the delivery, append the record, queue the
// delivery.
bool Application::openURLAs(const std::shared_ptr<const URL>& url, const std::string& source) {
    auto owner = ownerOfURL(url);
    if (!owner) return false;

    auto& r = runningApps();
    std::function<void()> delivery;
    // Released after the lock: it may be the last reference to the app.
    std::shared_ptr<StandInApp> receiver;
    uint64_t serial;
    {
        // Taken ahead of the record because the delivery captures it by value. Two threads may
        // append their records in the other order, say 8 before 7, which is why markReceived()
        // searches by equality and doesn't rely on sorting.
        std::lock_guard lock(r.mutex);
        serial = r.nextSerial++;
    }
    // The record says "delivered" once the receiver has the URL, not when
    // the delivery is queued: until then the receiver hasn't acted on it, and
    // a receiver that goes away meanwhile never gets it.
    if (owner->thisProcessApp) {
        // Makes the application if there is none yet. Such a fresh one isn't running, so the URL
        // is only recorded.
        auto app = Application::sharedApplication();
        if (app->isRunning()) {
            std::weak_ptr<Application> weak = app;
            delivery = [weak, url, source, serial] {
                // Checked again when the block runs: the app may have been terminated or reset
                // since it was queued, and the record then keeps delivered as false.
                if (auto a = weak.lock(); a && a->isRunning()) {
                    // Marked before the hand-over, so a receiver that reads openedURLs() from its
                    // handler already sees this URL as delivered.
                    markReceived(serial);
                    a->receiveURL(url, source, Value());
                }
            };
        }
    }

    {
        std::lock_guard lock(r.mutex);
        if (!owner->thisProcessApp) {
            auto it = r.running.find(owner->bundleIdentifier);
            if (it != r.running.end()) {
                // Taking a reference here can make this the last owner. ~StandInApp() locks the
                // same non-recursive mutex, so dropping the reference inside this block could
                // deadlock.
                if ((receiver = it->second.lock())) {
                    std::weak_ptr<StandInApp> weak = receiver;
                    delivery = [weak, url, source, serial] {
                        if (auto a = weak.lock(); a && a->isRunning()) {
                            markReceived(serial);
                            a->handleOpenURL(url, source);
                        }
                    };
                } else {
                    // The object is gone but its entry is still there. It is removed, and the URL
                    // is only recorded.
                    r.running.erase(it);
                }
            }
        }
        // Starts as not delivered; markReceived() changes that from within the queued block. The
        // serial is pushed under the same lock to keep the two vectors in step.
        r.opened.push_back({url, owner->bundleIdentifier, source, false});
        r.openedSerials.push_back(serial);
    }
    // Queued only after the record exists. When this is called off the main thread, the delivery
    // could otherwise run first, find no serial and leave the record undelivered for good.
    if (delivery) RunLoop::main()->perform(std::move(delivery));
    return true;
}

// --- The shared application -------------------------------------------------

Application::Application(Private) {}

Application::~Application() = default;

// The lock is held while the object is made, so threads racing for the first use all get the same
// one.
std::shared_ptr<Application> Application::sharedApplication() {
    auto& s = shared();
    std::lock_guard lock(s.mutex);
    if (!s.application) s.application = std::make_shared<Application>(Private{});
    return s.application;
}

void Application::resetSharedApplication() {
    // Declared outside the locked block so that the old application is released after the lock.
    // Its destruction may also destroy the delegate, whose destructor could call
    // sharedApplication() and would block on this mutex.
    std::shared_ptr<Application> old;
    auto& s = shared();
    {
        std::lock_guard lock(s.mutex);
        old = std::move(s.application);
    }
}

// Returns an owning copy, so callers can use the delegate after the mutex is released.
std::shared_ptr<ApplicationDelegate> Application::delegate() const {
    std::lock_guard lock(mutex_);
    return delegate_;
}

void Application::setDelegate(std::shared_ptr<ApplicationDelegate> delegate) {
    std::lock_guard lock(mutex_);
    delegate_ = std::move(delegate);
}

bool Application::isRunning() const {
    std::lock_guard lock(mutex_);
    return running_;
}

ApplicationState Application::applicationState() const {
    std::lock_guard lock(mutex_);
    return state_;
}

void Application::post(const char* name, Value userInfo) {
    // shared_from_this() needs the application to be held by a shared pointer, as
    // sharedApplication() arranges. Call this without holding mutex_, since observers may query
    // the application.
    NotificationCenter::defaultCenter()->post(name, shared_from_this(), std::move(userInfo));
}

// --- Life cycle ----------------------------------------------------------------

bool Application::launch(std::shared_ptr<ApplicationDelegate> delegate, Value launchOptions) {
    if (!delegate) return false;
    {
        std::lock_guard lock(mutex_);
        if (running_) {
            log("Application: launch of an application that is already running");
            return false;
        }
        delegate_ = delegate;
        // Set before the delegate is called, so its launch callbacks see a running, inactive app.
        // A launch() from inside them is refused by the check above.
        running_ = true;
        state_ = ApplicationState::Inactive;
    }
    if (!RunLoop::isMainThread()) log("Application: launched off the main thread");

    // Both calls go to the delegate passed in, even if the first one installs another through
    // setDelegate(). The second is made whatever the first answered.
    const bool will = delegate->willFinishLaunchingWithOptions(*this, launchOptions);
    const bool did = delegate->didFinishLaunchingWithOptions(*this, launchOptions);
    post(kApplicationDidFinishLaunchingNotification, launchOptions.isDictionary() ? launchOptions : Value());

    // A callback or observer may have terminated the app, hence the isRunning() check. The launch
    // URL goes straight to receiveURL(), before the app is active, so it doesn't appear in
    // openedURLs().
    if (will && did && isRunning()) {
        if (const std::string* text = launchOptions[kApplicationLaunchOptionsURLKey].asString()) {
            if (auto url = URL::create(*text))
                receiveURL(url, launchOptions[kApplicationLaunchOptionsSourceApplicationKey].stringValue(),
                           launchOptions[kApplicationLaunchOptionsAnnotationKey]);
        }
    }
    // Needs no check here: becomeActive() does nothing if a callback has terminated the app or
    // already made it active.
    becomeActive();
    return did;
}

// Each pass gets a deadline 1e9 seconds ahead, about 31 years, so in practice the deadline doesn't
// end it; terminate() wakes the loop for that reason.
int Application::run() {
    auto loop = RunLoop::main();
    if (!loop->isCurrent()) {
        log("Application: run() called off the main thread");
        return 0;
    }
    {
        std::lock_guard lock(mutex_);
        // A run() nested inside another returns at once and leaves inRun_ to the outer one.
        if (!running_ || inRun_) return 0;
        inRun_ = true;
    }
    // One pass at a time, so that a terminate() from any depth of nested
    // runs ends the loop once control comes back here.
    while (isRunning()) loop->runMode(kRunLoopDefaultMode, Date::now().addingTimeInterval(1e9));
    std::lock_guard lock(mutex_);
    inRun_ = false;
    return 0;
}

bool Application::terminate() {
    // During the calls below the app still counts as running; running_ is cleared only after the
    // delegate and the observers have heard of the termination.
    if (!isRunning()) return false;
    if (applicationState() == ApplicationState::Active) resignActive();
    if (auto d = delegate()) d->applicationWillTerminate(*this);
    post(kApplicationWillTerminateNotification);
    bool wake;
    {
        std::lock_guard lock(mutex_);
        running_ = false;
        state_ = ApplicationState::Background;
        // Read under the same lock that clears running_. As run() tests running_ and sets inRun_
        // under one lock too, either run() sees the app stopped or this sees that a wake-up is
        // needed.
        wake = inRun_;
    }
    if (wake) RunLoop::main()->wakeUp();
    return true;
}

bool Application::becomeActive() {
    {
        std::lock_guard lock(mutex_);
        if (!running_ || state_ != ApplicationState::Inactive) return false;
        // Changed before the delegate hears of it, unlike in resignActive(). Test and change share
        // one lock, so of two concurrent callers only one goes on to tell the delegate.
        state_ = ApplicationState::Active;
    }
    if (auto d = delegate()) d->applicationDidBecomeActive(*this);
    post(kApplicationDidBecomeActiveNotification);
    return true;
}

bool Application::resignActive() {
    {
        std::lock_guard lock(mutex_);
        if (!running_ || state_ != ApplicationState::Active) return false;
    }
    // The app is still active while it is told it will resign.
    if (auto d = delegate()) d->applicationWillResignActive(*this);
    post(kApplicationWillResignActiveNotification);
    std::lock_guard lock(mutex_);
    // The state may have moved on during the callbacks. Only an app that is still active becomes
    // inactive, so a background state isn't overwritten.
    if (state_ == ApplicationState::Active) state_ = ApplicationState::Inactive;
    return true;
}

bool Application::enterBackground() {
    // An active app has to pass through inactive first, so the delegate hears of resigning before
    // it hears of the background. The state is then tested afresh under the lock.
    if (applicationState() == ApplicationState::Active) resignActive();
    {
        std::lock_guard lock(mutex_);
        if (!running_ || state_ != ApplicationState::Inactive) return false;
        state_ = ApplicationState::Background;
        // The starting point for backgroundTimeRemaining(), taken from the monotonic clock so that
        // changes of the wall-clock time don't matter.
        backgroundSince_ = Clock::current()->monotonic();
    }
    if (auto d = delegate()) d->applicationDidEnterBackground(*this);
    post(kApplicationDidEnterBackgroundNotification);
    return true;
}

bool Application::enterForeground() {
    {
        std::lock_guard lock(mutex_);
        if (!running_ || state_ != ApplicationState::Background) return false;
    }
    // Still in the background while it is told it will leave it.
    if (auto d = delegate()) d->applicationWillEnterForeground(*this);
    post(kApplicationWillEnterForegroundNotification);
    {
        std::lock_guard lock(mutex_);
        // When a callback has already taken the app out of the background, there is nothing left
        // to do and the step still counts as made.
        if (state_ != ApplicationState::Background) return true;
        // becomeActive() starts only from inactive, so this state has to be set before it is
        // called.
        state_ = ApplicationState::Inactive;
    }
    becomeActive();
    return true;
}

// --- Push notifications ----------------------------------------------------------

void Application::performWithDelegate(std::function<void(Application&, ApplicationDelegate&)> fn) {
    // Held weakly so that queued work doesn't keep a reset application alive. The delegate is
    // looked up when the block runs: one set in the meantime gets the call, and without one fn
    // isn't run.
    std::weak_ptr<Application> weak = weak_from_this();
    RunLoop::main()->perform([weak, fn = std::move(fn)] {
        auto app = weak.lock();
        if (!app) return;
        if (auto d = app->delegate()) fn(*app, *d);
    });
}

void Application::registerUserNotificationSettings(UserNotificationSettings notificationSettings) {
    {
        std::lock_guard lock(mutex_);
        // Stored as a copy because the argument is moved into the block below.
        // currentUserNotificationSettings() answers the new value at once, before the delegate has
        // heard of it.
        notificationSettings_ = notificationSettings;
    }
    performWithDelegate([settings = std::move(notificationSettings)](Application& app, ApplicationDelegate& d) {
        d.didRegisterUserNotificationSettings(app, settings);
    });
}

std::optional<UserNotificationSettings> Application::currentUserNotificationSettings() const {
    std::lock_guard lock(mutex_);
    return notificationSettings_;
}

void Application::registerForRemoteNotificationTypes(NotificationTypes types) {
    std::lock_guard lock(mutex_);
    // Replaces the earlier types and doesn't add to them: badge and sound (1 | 2 = 3) followed by
    // alert (4) leaves 4.
    remoteTypes_ = types;
    remoteRequested_ = true;
}

NotificationTypes Application::enabledRemoteNotificationTypes() const {
    std::lock_guard lock(mutex_);
    return remoteTypes_;
}

void Application::registerForRemoteNotifications() {
    std::lock_guard lock(mutex_);
    // Only notes the request, which is what lets deliverDeviceToken() and failToRegister()
    // through. The types recorded earlier stay as they are.
    remoteRequested_ = true;
}

void Application::unregisterForRemoteNotifications() {
    std::lock_guard lock(mutex_);
    // With the request withdrawn, a later token or failure is refused until the app asks again.
    remoteRequested_ = false;
    remoteRegistered_ = false;
    remoteTypes_ = kRemoteNotificationTypeNone;
}

bool Application::isRegisteredForRemoteNotifications() const {
    std::lock_guard lock(mutex_);
    return remoteRegistered_;
}

bool Application::hasRequestedRemoteNotifications() const {
    std::lock_guard lock(mutex_);
    return remoteRequested_;
}

bool Application::deliverDeviceToken(Data deviceToken) {
    // Answering doesn't use up the request, so another token can be delivered later without a new
    // one.
    if (!hasRequestedRemoteNotifications()) return false;
    performWithDelegate([token = std::move(deviceToken)](Application& app, ApplicationDelegate& d) {
        {
            // Locked only for the flag: the delegate is called after the release and may ask
            // isRegisteredForRemoteNotifications(), which takes the same mutex and already answers
            // true.
            std::lock_guard lock(app.mutex_);
            app.remoteRegistered_ = true;
        }
        d.didRegisterForRemoteNotificationsWithDeviceToken(app, token);
    });
    return true;
}

bool Application::failToRegister(Error error) {
    if (!hasRequestedRemoteNotifications()) return false;
    performWithDelegate([error = std::move(error)](Application& app, ApplicationDelegate& d) {
        {
            std::lock_guard lock(app.mutex_);
            // A failure also ends a registration that an earlier token had established.
            app.remoteRegistered_ = false;
        }
        d.didFailToRegisterForRemoteNotificationsWithError(app, error);
    });
    return true;
}

void Application::deliverRemoteNotification(Value userInfo) {
    // Unlike a token or a failure, this needs no earlier request; it needs only a delegate when
    // the block runs.
    performWithDelegate([userInfo = std::move(userInfo)](Application& app, ApplicationDelegate& d) {
        d.didReceiveRemoteNotification(app, userInfo);
    });
}

// --- Background tasks -------------------------------------------------------------

BackgroundTaskIdentifier Application::beginBackgroundTaskWithExpirationHandler(std::function<void()> handler) {
    std::lock_guard lock(mutex_);
    // Counting starts at 1, which keeps 0 free for kBackgroundTaskInvalid. Numbers aren't used
    // again after a task ends.
    const BackgroundTaskIdentifier id = nextTask_++;
    // An empty handler is stored as a null pointer. Such a task still appears in backgroundTasks()
    // and still expires.
    tasks_.push_back({id, handler ? std::make_shared<std::function<void()>>(std::move(handler)) : nullptr});
    return id;
}

void Application::endBackgroundTask(BackgroundTaskIdentifier identifier) {
    std::lock_guard lock(mutex_);
    // erase_if answers how many tasks it removed, so 0 means an unknown identifier, a task already
    // ended or kBackgroundTaskInvalid.
    if (std::erase_if(tasks_, [&](const BackgroundTask& t) { return t.identifier == identifier; }) == 0)
        logFormat("Application: can't end background task %llu: no such task", (unsigned long long)identifier);
}

double Application::backgroundTimeRemaining() const {
    std::lock_guard lock(mutex_);
    if (state_ != ApplicationState::Background) return kBackgroundTimeRemainingUnlimited;
    // With the background entered at 100 s on the monotonic clock, 150 s gives 180 - 50 = 130
    // left. At 300 s the difference is -20, which is raised to 0.
    return std::max(0.0, kBackgroundTimeAllowance - (Clock::current()->monotonic() - backgroundSince_));
}

std::vector<BackgroundTaskIdentifier> Application::backgroundTasks() const {
    std::lock_guard lock(mutex_);
    std::vector<BackgroundTaskIdentifier> ids;
    for (const auto& t : tasks_) ids.push_back(t.identifier);
    return ids;
}

size_t Application::expireBackgroundTasks() {
    // Gathered under the lock and queued after it is released, so the run loop isn't called with
    // mutex_ held.
    std::vector<std::pair<BackgroundTaskIdentifier, std::shared_ptr<std::function<void()>>>> due;
    {
        std::lock_guard lock(mutex_);
        for (auto& t : tasks_) {
            if (t.expired) continue;
            // Keeps a second call from queuing the handler again. The task itself stays in tasks_
            // until endBackgroundTask() removes it, which is how the block below can tell that it
            // wasn't ended.
            t.expired = true;
            due.push_back({t.identifier, std::move(t.handler)});
        }
    }
    std::weak_ptr<Application> weak = weak_from_this();
    for (auto& entry : due) {
        RunLoop::main()->perform([weak, id = entry.first, handler = entry.second] {
            auto app = weak.lock();
            if (!app) return;
            // Runs without mutex_ held, because a handler normally calls endBackgroundTask(),
            // which locks it. The list is read afterwards so that this counts.
            if (handler && *handler) (*handler)();
            auto left = app->backgroundTasks();
            if (std::find(left.begin(), left.end(), id) != left.end())
                logFormat("Application: background task %llu expired and was not ended", (unsigned long long)id);
        });
    }
    // Counts the tasks newly marked as expired, with or without a handler. The handlers themselves
    // run later, on the main run loop.
    return due.size();
}

// --- Windows ------------------------------------------------------------------------

std::vector<std::shared_ptr<Window>> Application::windows() const {
    std::lock_guard lock(mutex_);
    // Holds owning pointers, so the listed windows stay alive while the caller uses them. Windows
    // already destroyed are left out.
    std::vector<std::shared_ptr<Window>> out;
    for (const auto& w : windows_)
        if (auto window = w.lock()) out.push_back(std::move(window));
    return out;
}

std::shared_ptr<Window> Application::keyWindow() const {
    std::lock_guard lock(mutex_);
    return keyWindow_.lock();
}

void Application::addWindow(const std::shared_ptr<Window>& window) {
    if (!window) return;
    std::lock_guard lock(mutex_);
    // Drops destroyed windows first, so the list doesn't grow with dead entries. A window already
    // listed keeps its place and isn't added twice.
    std::erase_if(windows_, [](const auto& w) { return w.expired(); });
    for (const auto& w : windows_)
        if (sameOwner(w, window)) return;
    windows_.push_back(window);
}

void Application::removeWindow(const std::shared_ptr<Window>& window) {
    std::lock_guard lock(mutex_);
    // Also clears out destroyed windows. A null argument matches no live window, so it does no
    // more than that.
    std::erase_if(windows_, [&](const auto& w) { return w.expired() || sameOwner(w, window); });
    if (sameOwner(keyWindow_, window)) keyWindow_.reset();
}

void Application::setKeyWindow(const std::shared_ptr<Window>& window) {
    // Called before locking, since addWindow() takes the same non-recursive mutex. A null window
    // isn't added, but it still clears the key window below.
    addWindow(window);
    std::lock_guard lock(mutex_);
    keyWindow_ = window;
}

// --- Stand-in apps --------------------------------------------------------------------

StandInApp::StandInApp(AppBundleInfo bundleInfo) : info_(std::move(bundleInfo)) {}

StandInApp::~StandInApp() {
    auto& r = runningApps();
    std::lock_guard lock(r.mutex);
    auto it = r.running.find(info_.identifier);
    // The entry of an object that is going away has expired; leave one of a
    // newer object alone.
    if (it != r.running.end() && it->second.expired()) r.running.erase(it);
}

bool StandInApp::launch(Error* error) {
    std::weak_ptr<StandInApp> weak = weak_from_this();
    // The weak pointer is also empty while a constructor is running, so a subclass can't launch
    // itself from its own constructor.
    if (weak.expired()) {
        logFormat("StandInApp: %s can't run: it isn't held by a shared pointer", info_.identifier.c_str());
        return false;
    }
    // Installing comes before registering, so a failed install leaves any earlier receiver for
    // this identifier in place.
    auto installed = Device::current()->installApp(info_, error);
    if (!installed) return false;
    {
        std::lock_guard lock(mutex_);
        sandbox_ = installed->sandbox;
    }
    auto& r = runningApps();
    std::lock_guard lock(r.mutex);
    // Replaces an earlier object with the same identifier. That object's isRunning() turns false
    // from here on, and deliveries still queued for it are dropped.
    r.running[info_.identifier] = weak;
    return true;
}

void StandInApp::terminate() {
    auto& r = runningApps();
    std::lock_guard lock(r.mutex);
    auto it = r.running.find(info_.identifier);
    // Removes the entry only if it is this object's own. After a newer object has taken over the
    // identifier, terminating the older one changes nothing.
    if (it != r.running.end() && sameOwner(it->second, weak_from_this())) r.running.erase(it);
}

// There is no flag in the object: it runs exactly while the table's entry for its identifier
// refers to it, so launch() of another object can end it.
bool StandInApp::isRunning() const {
    auto& r = runningApps();
    std::lock_guard lock(r.mutex);
    auto it = r.running.find(info_.identifier);
    return it != r.running.end() && sameOwner(it->second, weak_from_this());
}

std::shared_ptr<Sandbox> StandInApp::sandbox() const {
    std::lock_guard lock(mutex_);
    return sandbox_;
}

bool StandInApp::openURL(const std::shared_ptr<const URL>& url) {
    return Application::openURLAs(url, info_.identifier);
}

bool StandInApp::canOpenURL(const std::shared_ptr<const URL>& url) const { return ownerOfURL(url).has_value(); }

}  // namespace platform
