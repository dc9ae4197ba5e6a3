/*
 * Checks an application object that moves through launch, foreground, background and termination,
 * opens URLs between apps, registers for push and tracks background tasks. A recording delegate
 * turns callbacks into text lines or stored values, and the tests compare these with expected
 * lists. Replies, pushes and expiration handlers travel through the main run loop, so tests first
 * check that nothing has arrived yet and then run the loop. The current sandbox, device, clock,
 * log sink and shared application are process-wide, so the fixture sets up what it needs before
 * each test and clears them afterwards.
 */
#include "platform/device/Application.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/core/Clock.h"
#include "platform/core/Log.h"
#include "platform/device/Device.h"
#include "platform/files/Bundle.h"
#include "platform/files/Sandbox.h"
#include "platform/threads/NotificationCenter.h"
#include "platform/threads/RunLoop.h"
#include "tests/support/TestSupport.h"

using platform::Application;
using platform::ApplicationDelegate;
using platform::ApplicationState;
using platform::AppBundleInfo;
using platform::Data;
using platform::Device;
using platform::Error;
using platform::RunLoop;
using platform::Sandbox;
using platform::StandInApp;
using platform::URL;
using platform::Value;

namespace {

// SetUp writes this identifier into the client's bundle, and the URL tests then expect it back as
// the receiving or sending application.
constexpr const char* kClientId = "com.tovaran.seller";

// A malformed URL is reported with its text but does not stop the test; the caller then gets null.
std::shared_ptr<const URL> appURL(const char* text) {
    auto u = URL::create(text);
    EXPECT_TRUE(u) << text;
    return u;
}

// Puts all the schemes into one URL type, whose first field is left empty. Both arguments are
// taken by value and moved into the result.
AppBundleInfo appInfo(std::string identifier, std::vector<std::string> schemes) {
    AppBundleInfo info;
    info.identifier = std::move(identifier);
    info.name = "App";
    info.urlTypes.push_back({"", std::move(schemes)});
    return info;
}

// Turns null into the text "(null)", so a missing URL shows up as a readable mismatch instead of a
// null dereference.
std::string urlText(const std::shared_ptr<const URL>& u) { return u ? u->absoluteString() : "(null)"; }

// The switch has no default, which lets a compiler warn when a state is added; the "?" is reached
// only for a value outside the three listed.
const char* stateName(ApplicationState s) {
    switch (s) {
        case ApplicationState::Active:
            return "active";
        case ApplicationState::Inactive:
            return "inactive";
        case ApplicationState::Background:
            return "background";
    }
    return "?";
}

// Writes down every call it gets, with the application's state at the time.
class RecordingAppDelegate : public ApplicationDelegate {
public:
    // Besides the delegate's calls, this list takes the "post ..." lines from observeLifeCycle(),
    // so a single comparison proves the order between callbacks and notifications.
    std::vector<std::string> events;
    // These two flags stand for a delegate that lacks one or both of the URL methods; the
    // respondsTo... overrides below report them.
    bool answersOpenURL = true;
    bool answersHandleOpenURL = true;
    // The optionals tell "not delivered yet" apart from a delivered value, which the run-loop
    // tests use as their waiting condition.
    std::optional<Data> token;
    std::optional<Error> registrationError;
    std::vector<Value> pushes;
    std::optional<platform::UserNotificationSettings> settings;

    // Reads the state at the moment of the call, so "willTerminate(inactive)" proves that the app
    // had already left the active state by then.
    void note(const std::string& what, Application& app) {
        events.push_back(what + "(" + stateName(app.applicationState()) + ")");
    }

    bool willFinishLaunchingWithOptions(Application& app, const Value&) override {
        note("willFinishLaunching", app);
        return true;
    }
    bool didFinishLaunchingWithOptions(Application& app, const Value&) override {
        note("didFinishLaunching", app);
        return true;
    }
    void applicationDidBecomeActive(Application& app) override { note("didBecomeActive", app); }
    void applicationWillResignActive(Application& app) override { note("willResignActive", app); }
    void applicationDidEnterBackground(Application& app) override { note("didEnterBackground", app); }
    void applicationWillEnterForeground(Application& app) override { note("willEnterForeground", app); }
    void applicationWillTerminate(Application& app) override { note("willTerminate", app); }

    bool respondsToOpenURL() const override { return answersOpenURL; }
    bool respondsToHandleOpenURL() const override { return answersHandleOpenURL; }
    // Writes down the source as well as the URL but not the state, so these lines differ in form
    // from those made by note().
    bool openURL(Application&, const std::shared_ptr<const URL>& u, const std::optional<std::string>& source,
                 const Value&) override {
        events.push_back("openURL " + urlText(u) + " from " + source.value_or("(null)"));
        return true;
    }
    bool handleOpenURL(Application&, const std::shared_ptr<const URL>& u) override {
        events.push_back("handleOpenURL " + urlText(u));
        return true;
    }

    void didRegisterUserNotificationSettings(Application&, const platform::UserNotificationSettings& s) override {
        settings = s;
    }
    void didRegisterForRemoteNotificationsWithDeviceToken(Application&, const Data& t) override { token = t; }
    void didFailToRegisterForRemoteNotificationsWithError(Application&, const Error& e) override {
        registrationError = e;
    }
    void didReceiveRemoteNotification(Application&, const Value& userInfo) override { pushes.push_back(userInfo); }
};

// A stand-in app that answers every URL by opening the client's scheme.
class EchoApp : public StandInApp {
public:
    EchoApp()
        : StandInApp(appInfo("com.example.echo", {"echoapp"})) {}

    std::vector<std::string> received;
    bool handleOpenURL(const std::shared_ptr<const URL>& u, const std::string& sourceBundleId) override {
        received.push_back(urlText(u) + " from " + sourceBundleId);
        return openURL(URL::create("tovaranseller://reply?to=" + u->query().value_or("")));
    }
};

// Gives each test a client app with its own sandbox and device under one temporary directory.
// Members are destroyed in reverse order of declaration, so the directory goes after the device
// and the application that were made on it.
class ApplicationTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto sandbox = Sandbox::create((tmp.path() / "client").string());
        ASSERT_TRUE(sandbox);
        // The scheme is registered in mixed case while the tests open "tovaranseller", so delivery
        // to the client already depends on case being ignored.
        ASSERT_TRUE(platform::Bundle::writeAppBundle(sandbox->bundlePath(), appInfo(kClientId, {"TovaranSeller"})));
        Sandbox::setCurrent(sandbox);
        device = Device::create((tmp.path() / "device").string());
        ASSERT_TRUE(device);
        Device::setCurrent(device);
        // The sandbox and the device are made current before this, so the new shared application
        // is created with both in place. The list of opened URLs is static and has to be emptied
        // separately.
        Application::resetSharedApplication();
        Application::clearOpenedURLs();
        app = Application::sharedApplication();
    }
    void TearDown() override {
        // Comes first because the observer blocks hold this fixture and a reference to a delegate
        // local to the test, which is gone by now.
        platform::NotificationCenter::defaultCenter()->removeObserver(this);
        // Lets nothing queued for this test run into the next one.
        app.reset();
        // Drops the shared application after the fixture's own reference and before the drain,
        // while the sandbox and the device are still current for whatever the queued work needs.
        Application::resetSharedApplication();
        drain();
        Application::clearOpenedURLs();
        platform::Clock::setCurrent(nullptr);
        // A test's sink writes into a vector on its own stack, so it must not stay installed after
        // that test, even one that stopped at a failed assertion.
        platform::setLogSink(nullptr);
        Device::setCurrent(nullptr);
        Sandbox::setCurrent(nullptr);
    }

    // Records the life-cycle notifications in the delegate's list of events.
    void observeLifeCycle(RecordingAppDelegate& delegate) {
        // Registers the same block for all six notifications, with the fixture as observer so that
        // TearDown can remove them in one call. The delegate is captured by reference and must
        // live until the last notification has been posted.
        for (const char* name :
             {platform::kApplicationDidFinishLaunchingNotification, platform::kApplicationDidBecomeActiveNotification,
              platform::kApplicationWillResignActiveNotification, platform::kApplicationDidEnterBackgroundNotification,
              platform::kApplicationWillEnterForegroundNotification,
              platform::kApplicationWillTerminateNotification}) {
            platform::NotificationCenter::defaultCenter()->addObserver(
                name, nullptr,
                [this, &delegate](const platform::Notification& n) {
                    // The object posted must be the fixture's own application, so this helper does
                    // not suit a test that launches a replacement.
                    EXPECT_EQ(n.objectAs<Application>(), app);
                    delegate.events.push_back("post " + n.name);
                },
                this);
        }
    }

    bool runUntil(const std::function<bool()>& condition) { return RunLoop::main()->runUntil(condition, 10); }
    // Runs what the main run loop holds now (performs run in order).
    void drain() {
        // Queues a marker behind the work already waiting and runs until it is reached. Work that
        // those blocks queue in their turn lands after the marker and may still be pending on
        // return. Waiting is also what keeps the reference to the local flag valid.
        bool done = false;
        RunLoop::main()->perform([&] { done = true; });
        ASSERT_TRUE(runUntil([&] { return done; }));
    }

    testsupport::TempDir tmp;
    std::shared_ptr<Device> device;
    std::shared_ptr<Application> app;
};

TEST_F(ApplicationTest, LifeCycleStepsTellTheDelegateThenPostInOrder) {
    auto delegate = std::make_shared<RecordingAppDelegate>();
    observeLifeCycle(*delegate);
    using Step = bool (Application::*)();
    // The rows form one continuous session: each starts in the state the previous row left, so
    // they cannot be reordered or dropped singly. A refused step must leave the state as it was
    // and produce no events.
    const struct {
        const char* name;
        // Fits the steps that take no arguments; launch() takes some, so it is called separately
        // before the loop.
        Step step;
        bool accepted;
        ApplicationState after;
        std::vector<std::string> events;
    } steps[] = {
        {"resign", &Application::resignActive, true, ApplicationState::Inactive,
         {"willResignActive(active)", "post ApplicationWillResignActiveNotification"}},
        {"resign twice", &Application::resignActive, false, ApplicationState::Inactive, {}},
        {"become active", &Application::becomeActive, true, ApplicationState::Active,
         {"didBecomeActive(active)", "post ApplicationDidBecomeActiveNotification"}},
        {"foreground while active", &Application::enterForeground, false, ApplicationState::Active, {}},
        {"background", &Application::enterBackground, true, ApplicationState::Background,
         {"willResignActive(active)", "post ApplicationWillResignActiveNotification",
          "didEnterBackground(background)", "post ApplicationDidEnterBackgroundNotification"}},
        {"become active from background", &Application::becomeActive, false, ApplicationState::Background, {}},
        {"foreground", &Application::enterForeground, true, ApplicationState::Active,
         {"willEnterForeground(background)", "post ApplicationWillEnterForegroundNotification",
          "didBecomeActive(active)", "post ApplicationDidBecomeActiveNotification"}},
        {"terminate", &Application::terminate, true, ApplicationState::Background,
         {"willResignActive(active)", "post ApplicationWillResignActiveNotification", "willTerminate(inactive)",
          "post ApplicationWillTerminateNotification"}},
        {"terminate twice", &Application::terminate, false, ApplicationState::Background, {}},
    };

    EXPECT_FALSE(app->becomeActive()) << "not launched yet";
    ASSERT_TRUE(app->launch(delegate));
    // Both launch callbacks see the inactive state, and didBecomeActive is sent only after the
    // change to active. Each notification follows the callback it belongs to.
    EXPECT_EQ(delegate->events,
              (std::vector<std::string>{"willFinishLaunching(inactive)", "didFinishLaunching(inactive)",
                                        "post ApplicationDidFinishLaunchingNotification", "didBecomeActive(active)",
                                        "post ApplicationDidBecomeActiveNotification"}));
    EXPECT_FALSE(app->launch(delegate)) << "already running";

    for (const auto& s : steps) {
        // Starts every row with an empty list, so a row is compared with its own events only.
        delegate->events.clear();
        // The member pointer is applied through get() because shared_ptr has no ->* operator.
        EXPECT_EQ((app.get()->*s.step)(), s.accepted) << s.name;
        EXPECT_EQ(app->applicationState(), s.after) << s.name;
        EXPECT_EQ(delegate->events, s.events) << s.name;
    }
    EXPECT_FALSE(app->isRunning());
}

TEST_F(ApplicationTest, RunServesTheMainRunLoopUntilTerminated) {
    auto delegate = std::make_shared<RecordingAppDelegate>();
    EXPECT_EQ(app->run(), 0) << "returns at once when not launched";
    ASSERT_TRUE(app->launch(delegate));
    bool nestedRunEnded = false;
    // Terminating from inside a nested run still ends run().
    RunLoop::main()->perform([&] {
        nestedRunEnded = RunLoop::main()->runUntil([&] { return !app->isRunning(); }, 10);
    });
    // Queued behind the block above, so it is the nested runUntil() that executes it. Terminating
    // makes the nested condition true, that block returns, and the outer run() then has to notice
    // that the app has ended.
    RunLoop::main()->perform([&] { app->terminate(); });
    EXPECT_EQ(app->run(), 0);
    EXPECT_TRUE(nestedRunEnded);
    EXPECT_FALSE(app->isRunning());
}

TEST_F(ApplicationTest, LaunchOptionsURLIsOpenedBeforeTheAppBecomesActive) {
    auto delegate = std::make_shared<RecordingAppDelegate>();
    Value options = Value::dictionary({{platform::kApplicationLaunchOptionsURLKey, "tovaranseller://launch?a=1"},
                                       {platform::kApplicationLaunchOptionsSourceApplicationKey, "com.example.echo"}});
    ASSERT_TRUE(app->launch(delegate, options));
    // The URL is opened after didFinishLaunching and before the app becomes active. The test does
    // not run the loop, so this delivery has to happen inside launch(), unlike an openURL() call
    // between apps.
    EXPECT_EQ(delegate->events, (std::vector<std::string>{"willFinishLaunching(inactive)", "didFinishLaunching(inactive)",
                                                          "openURL tovaranseller://launch?a=1 from com.example.echo",
                                                          "didBecomeActive(active)"}));
}

TEST_F(ApplicationTest, AnotherAppAnswersThroughTheRunLoop) {
    auto delegate = std::make_shared<RecordingAppDelegate>();
    ASSERT_TRUE(app->launch(delegate));
    auto echo = std::make_shared<EchoApp>();
    ASSERT_TRUE(echo->launch());
    EXPECT_TRUE(echo->isRunning());
    ASSERT_TRUE(echo->sandbox());
    EXPECT_NE(echo->sandbox()->homeDirectory(), Sandbox::current()->homeDirectory());
    delegate->events.clear();

    ASSERT_TRUE(app->openURL(appURL("EchoApp://ask?q=7")));
    EXPECT_TRUE(echo->received.empty()) << "delivered on the run loop, not at once";
    // The entry is made as soon as the URL is accepted, and its delivered flag changes only later,
    // once the receiver has been given the URL.
    ASSERT_EQ(Application::openedURLs().size(), 1u);
    EXPECT_FALSE(Application::openedURLs()[0].delivered) << "recorded as delivered before the app had it";
    ASSERT_TRUE(runUntil([&] { return !delegate->events.empty(); }));
    EXPECT_EQ(echo->received, std::vector<std::string>{"EchoApp://ask?q=7 from com.tovaran.seller"});
    EXPECT_EQ(delegate->events, std::vector<std::string>{"openURL tovaranseller://reply?to=q=7 from com.example.echo"});

    // Taken again after the loop has run. The request comes first and the reply second, with the
    // roles of sender and receiver swapped between the two.
    const auto opened = Application::openedURLs();
    ASSERT_EQ(opened.size(), 2u);
    EXPECT_EQ(urlText(opened[0].url), "EchoApp://ask?q=7");
    EXPECT_EQ(opened[0].application, "com.example.echo");
    EXPECT_EQ(opened[0].sourceApplication, kClientId);
    EXPECT_TRUE(opened[0].delivered);
    EXPECT_EQ(opened[1].application, kClientId);
    EXPECT_EQ(opened[1].sourceApplication, "com.example.echo");
    EXPECT_TRUE(opened[1].delivered);
}

TEST_F(ApplicationTest, DelegateIsGivenTheNewerOpenFormWhenItAnswersIt) {
    const struct {
        bool answersOpenURL, answersHandleOpenURL;
        std::vector<std::string> expected;
    } cases[] = {
        {true, true, {"openURL tovaranseller://x from com.tovaran.seller"}},
        {false, true, {"handleOpenURL tovaranseller://x"}},
        {false, false, {}},
    };
    for (const auto& c : cases) {
        auto delegate = std::make_shared<RecordingAppDelegate>();
        delegate->answersOpenURL = c.answersOpenURL;
        delegate->answersHandleOpenURL = c.answersHandleOpenURL;
        // Each case needs a new application, because launch() is refused on one that is already
        // running. The fixture's app still points to the earlier object, so the calls below go
        // through fresh.
        Application::resetSharedApplication();
        auto fresh = Application::sharedApplication();
        ASSERT_TRUE(fresh->launch(delegate));
        delegate->events.clear();
        // The app opens its own scheme: it is the receiver too.
        ASSERT_TRUE(fresh->openURL(appURL("tovaranseller://x")));
        drain();
        EXPECT_EQ(delegate->events, c.expected);
    }
}

TEST_F(ApplicationTest, CanOpenURLAnswersFromTheInstalledAppsIgnoringCase) {
    // Installing is enough: no object for this app is ever launched, and the client has not been
    // launched either, yet its scheme can be opened.
    ASSERT_TRUE(device->installApp(appInfo("com.example.pigeon", {"pg123"})));
    // Web addresses get no special treatment here. They are refused like the unknown scheme until
    // an app that registers http and https is installed further down.
    const struct {
        const char* url;
        bool expected;
    } before[] = {
        {"pg123://app", true},         {"PG123://app", true},  {"tovaranseller://", true},
        {"TOVARANSELLER://x", true},   {"motter://", false},   {"http://shop.example.com/", false},
        {"https://shop.example.com/", false},
    };
    for (const auto& c : before) EXPECT_EQ(app->canOpenURL(appURL(c.url)), c.expected) << c.url;
    EXPECT_FALSE(app->canOpenURL(nullptr));
    // openURL() refuses the same URLs that canOpenURL() answers with false, and it accepts null as
    // an argument and returns false.
    EXPECT_FALSE(app->openURL(appURL("motter://")));
    EXPECT_FALSE(app->openURL(appURL("https://shop.example.com/")));
    EXPECT_FALSE(app->openURL(nullptr));
    EXPECT_TRUE(Application::openedURLs().empty()) << "refused opens are not recorded";

    ASSERT_TRUE(device->installApp(appInfo("com.example.browser", {"http", "https"})));
    EXPECT_TRUE(app->canOpenURL(appURL("https://shop.example.com/")));
    EXPECT_TRUE(app->canOpenURL(appURL("HTTP://shop.example.com/")));
}

TEST_F(ApplicationTest, URLsForAppsWithoutARunningObjectAreRecorded) {
    ASSERT_TRUE(device->installApp(appInfo("com.example.browser", {"http", "https"})));
    auto echo = std::make_shared<EchoApp>();
    ASSERT_TRUE(echo->launch());
    echo->terminate();
    EXPECT_FALSE(echo->isRunning());

    // Covers three receivers in turn: an app that was only installed, one that was launched and
    // terminated, and one whose object the test has let go. All three opens are accepted because
    // the app stays installed on the device.
    ASSERT_TRUE(app->openURL(appURL("https://shop.example.com/install")));
    ASSERT_TRUE(app->openURL(appURL("echoapp://after-terminate")));
    auto gone = std::make_shared<EchoApp>();
    ASSERT_TRUE(gone->launch());
    gone.reset();
    ASSERT_TRUE(app->openURL(appURL("echoapp://after-release")));

    const auto opened = Application::openedURLs();
    ASSERT_EQ(opened.size(), 3u);
    EXPECT_EQ(opened[0].application, "com.example.browser");
    EXPECT_EQ(opened[1].application, "com.example.echo");
    EXPECT_EQ(urlText(opened[2].url), "echoapp://after-release");
    for (const auto& o : opened) EXPECT_FALSE(o.delivered) << urlText(o.url);
    drain();
    EXPECT_TRUE(echo->received.empty());
}

TEST_F(ApplicationTest, AURLWhoseReceiverStopsBeforeItArrivesIsNeverDelivered) {
    auto delegate = std::make_shared<RecordingAppDelegate>();
    ASSERT_TRUE(app->launch(delegate));
    auto echo = std::make_shared<EchoApp>();
    ASSERT_TRUE(echo->launch());
    // Unlike the test above, the receiver is running when the URL is accepted, so a delivery is
    // already queued when it stops. Whether it still runs has to be checked again when that
    // delivery comes up.
    ASSERT_TRUE(app->openURL(appURL("echoapp://stopped")));
    echo->terminate();
    // The client opens its own scheme, then ends before the URL arrives.
    ASSERT_TRUE(app->openURL(appURL("tovaranseller://ended")));
    ASSERT_TRUE(app->terminate());
    // Terminating has itself put lines into the list; clearing them leaves only what the drain
    // might add.
    delegate->events.clear();
    drain();
    EXPECT_TRUE(echo->received.empty());
    EXPECT_TRUE(delegate->events.empty());
    const auto opened = Application::openedURLs();
    ASSERT_EQ(opened.size(), 2u);
    for (const auto& o : opened) EXPECT_FALSE(o.delivered) << urlText(o.url);
}

TEST_F(ApplicationTest, PushRegistrationAndNotificationsReachTheDelegateOnTheRunLoop) {
    auto delegate = std::make_shared<RecordingAppDelegate>();
    ASSERT_TRUE(app->launch(delegate));
    const Data token{0x0a, 0x1b, 0x2c, 0x3d};
    // A token or a failure is taken only after the app has asked to register, and the false result
    // tells the caller that it was refused.
    EXPECT_FALSE(app->deliverDeviceToken(token)) << "the app has not asked for a token";
    EXPECT_FALSE(app->failToRegister(Error("PushErrorDomain", 3010)));

    const auto settings = platform::UserNotificationSettings::settingsForTypes(
        platform::kUserNotificationTypeBadge | platform::kUserNotificationTypeSound |
        platform::kUserNotificationTypeAlert);
    app->registerUserNotificationSettings(settings);
    app->registerForRemoteNotifications();
    EXPECT_EQ(app->currentUserNotificationSettings(), settings);
    // Asking and being registered are separate: the request is noted at once, while registration
    // waits for a token to be delivered.
    EXPECT_TRUE(app->hasRequestedRemoteNotifications());
    EXPECT_FALSE(app->isRegisteredForRemoteNotifications());

    ASSERT_TRUE(app->deliverDeviceToken(token));
    EXPECT_FALSE(delegate->token) << "delivered on the run loop";
    ASSERT_TRUE(runUntil([&] { return delegate->token.has_value(); }));
    // The settings were registered before the token was sent, so they need no wait of their own
    // once the token is here.
    EXPECT_EQ(delegate->settings, settings);
    EXPECT_EQ(*delegate->token, token);
    EXPECT_TRUE(app->isRegisteredForRemoteNotifications());

    // A failure after a successful registration is accepted too, and it takes the registered state
    // away again, as the check below shows.
    ASSERT_TRUE(app->failToRegister(Error("PushErrorDomain", 3010)));
    const Value push = Value::dictionary({{"aps", Value::dictionary({{"alert", "新订单"}, {"badge", 1}})}});
    app->deliverRemoteNotification(push);
    // Waits for both results at once, so the checks that follow can read the optional and the list
    // without further tests.
    ASSERT_TRUE(runUntil([&] { return delegate->registrationError && !delegate->pushes.empty(); }));
    EXPECT_EQ(delegate->registrationError->code, 3010);
    EXPECT_FALSE(app->isRegisteredForRemoteNotifications());
    EXPECT_EQ(delegate->pushes, std::vector<Value>{push});

    // The older form records the types and asks for a token as well.
    app->unregisterForRemoteNotifications();
    // Unregistering withdraws the request itself, so the token accepted at the end shows that the
    // older call has made a new one.
    EXPECT_FALSE(app->hasRequestedRemoteNotifications());
    app->registerForRemoteNotificationTypes(platform::kRemoteNotificationTypeBadge |
                                            platform::kRemoteNotificationTypeAlert);
    EXPECT_EQ(app->enabledRemoteNotificationTypes(),
              platform::kRemoteNotificationTypeBadge | platform::kRemoteNotificationTypeAlert);
    EXPECT_TRUE(app->deliverDeviceToken(token));
}

TEST_F(ApplicationTest, BackgroundTasksExpireThroughTheirHandlersOnTheRunLoop) {
    auto clock = std::make_shared<platform::ManualClock>();
    // The manual clock moves only when advance() is called, so the remaining time can be compared
    // exactly. It has to be current before the app enters the background, where the allowance
    // starts to count.
    platform::Clock::setCurrent(clock);
    std::vector<std::string> lines;
    // The sink is handed a string_view, so each line is copied into a string that stays valid
    // after the call.
    platform::setLogSink([&](std::string_view line) { lines.emplace_back(line); });
    ASSERT_TRUE(app->launch(std::make_shared<RecordingAppDelegate>()));

    int firstCalls = 0, secondCalls = 0;
    // Declared ahead of the calls because the first handler ends its own task by number. It
    // captures the variable by reference and runs later on the loop, when the assignment has long
    // been made.
    platform::BackgroundTaskIdentifier first = 0, second = 0;
    first = app->beginBackgroundTaskWithExpirationHandler([&] {
        ++firstCalls;
        app->endBackgroundTask(first);
    });
    // Never ends its task, on purpose: the second task shows what happens when a handler runs and
    // the task is left open.
    second = app->beginBackgroundTaskWithExpirationHandler([&] { ++secondCalls; });
    EXPECT_NE(first, platform::kBackgroundTaskInvalid);
    EXPECT_NE(second, platform::kBackgroundTaskInvalid);
    EXPECT_NE(first, second);
    EXPECT_EQ(app->backgroundTasks(), (std::vector<platform::BackgroundTaskIdentifier>{first, second}));

    // Before the background is entered there is no limit; from then on the value counts down from
    // the allowance.
    EXPECT_EQ(app->backgroundTimeRemaining(), platform::kBackgroundTimeRemainingUnlimited);
    ASSERT_TRUE(app->enterBackground());
    EXPECT_DOUBLE_EQ(app->backgroundTimeRemaining(), platform::kBackgroundTimeAllowance);
    clock->advance(30);
    EXPECT_DOUBLE_EQ(app->backgroundTimeRemaining(), platform::kBackgroundTimeAllowance - 30);
    clock->advance(1000);
    // After 30 + 1000 units in the background the allowance is used up, and the result stops at 0
    // instead of turning negative.
    EXPECT_EQ(app->backgroundTimeRemaining(), 0);

    // Returns how many tasks were newly expired, 2 here and 0 when called again. Tasks already
    // expired are not counted twice, even if they are still in the list.
    EXPECT_EQ(app->expireBackgroundTasks(), 2u);
    EXPECT_EQ(firstCalls + secondCalls, 0) << "handlers run on the run loop";
    ASSERT_TRUE(runUntil([&] { return firstCalls == 1 && secondCalls == 1; }));
    // The first task is gone because its handler ended it. The second stays listed although it has
    // expired, until someone ends it.
    EXPECT_EQ(app->backgroundTasks(), std::vector<platform::BackgroundTaskIdentifier>{second});
    EXPECT_EQ(app->expireBackgroundTasks(), 0u) << "a task expires once";

    app->endBackgroundTask(second);
    // The repeated call is deliberate: ending a number that is no longer listed changes nothing
    // and writes the second expected log line.
    app->endBackgroundTask(second);
    platform::setLogSink(nullptr);
    EXPECT_TRUE(app->backgroundTasks().empty());
    // Exactly two lines: one for the task whose handler did not end it, then one for the repeated
    // end. The first task, which ended itself, must leave no line.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("expired and was not ended"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("no such task"), std::string::npos) << lines[1];
}

}  // namespace
