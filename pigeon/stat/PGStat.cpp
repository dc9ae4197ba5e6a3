/*
 * Turns tracking calls into statistics events and decides whether each is sent, stored or dropped.
 * A tracking call checks the switches and its arguments, usually takes a session number from
 * pgstatEnsureSession(), and passes its event to pgstatDispatchEvent(), which caches a limited
 * number until the client exists. pgstatReportEvent() then applies the session's quota and moves
 * the work to the task queue, where pgstatReportEventOnQueue() chooses the route by strategy and
 * network. Session, early cache and timing tables are process-wide, each under its own lock.
 * Application notifications keep the session and the current page's timing up to date.
 */
#include "pigeon/stat/PGStat.h"

#include <cstdlib>
#include <deque>
#include <functional>
#include <map>
#include <mutex>

#include "pigeon/internal/PGOptionalText.h"
#include "pigeon/internal/PGStatDebug.h"
#include "pigeon/stat/PGStatConfig.h"
#include "pigeon/stat/PGStatDataConfig.h"
#include "pigeon/stat/PGStatDispatcher.h"
#include "pigeon/stat/PGStatEvent.h"
#include "pigeon/stat/PGStatHelper.h"
#include "pigeon/stat/PGStatReachability.h"
#include "pigeon/stat/PGStatStore.h"
#include "pigeon/stat/PGStatTime.h"
#include "platform/core/Format.h"
#include "platform/core/Log.h"
#include "platform/device/Application.h"
#include "platform/device/Device.h"
#include "platform/files/UserDefaults.h"
#include "platform/threads/Dispatch.h"
#include "platform/threads/NotificationCenter.h"

namespace pigeon {

namespace {

using EventPtr = std::shared_ptr<PGStatEvent>;

std::shared_ptr<PGStatConfig> config() { return PGStatConfig::getInstance(); }
// The local switch, which the version check in startWithAppkey() can turn off. Tracking calls for
// applications ask serverEnabled() as well; the life-cycle handlers and direct page calls ask only
// this one.
bool statEnabled() { return config()->statEnable; }
bool serverEnabled() { return PGStatHelper::getInstance()->checkPGStatEnable(); }
// Session and timing code keeps times as unsigned 32-bit seconds, so differences are taken in
// unsigned arithmetic.
uint32_t nowSeconds32() { return static_cast<uint32_t>(pgstatNowSeconds()); }

// --- The singleton --------------------------------------------------------------

// Guards the making of the singleton. Recursive: making it re-enters the
// client (the stored online configuration may record an error event), and
// that call gets the object being made.
std::recursive_mutex& creationMutex() {
    static auto& mutex = *new std::recursive_mutex;
    return mutex;
}

// Null until getInstance() has made the client. The pointer is stored with release and loaded with
// acquire order, so a thread that sees it also sees the constructed object behind it.
std::atomic<std::shared_ptr<PGStat>*>& published() {
    static std::atomic<std::shared_ptr<PGStat>*> instance{nullptr};
    return instance;
}

// --- Sessions -------------------------------------------------------------------

// The session state.
struct SessionState {
    std::mutex mutex;
    uint32_t sessionId = 0;
    uint32_t lastActivity = 0;
    int64_t nextMidnight = 0;
    uint32_t reportCount = 0;
};

SessionState& session() {
    // Created with new and never deleted, like the cache and the tables below, so threads still
    // running at process exit find it intact.
    static auto& state = *new SessionState;
    return state;
}

// Set by the first addition report of the process. Unforced calls stop once it is set; a new
// session and reportOtter() force their way past it.
std::atomic<bool>& additionReported() {
    static std::atomic<bool> reported{false};
    return reported;
}

// The events reported before the start, in order.
struct EarlyCache {
    std::mutex mutex;
    std::vector<EventPtr> events;
};

EarlyCache& earlyCache() {
    static auto& cache = *new EarlyCache;
    return cache;
}

// The open timed page views and timed events (page or key → start time).
struct TimingTable {
    std::mutex mutex;
    std::map<std::string, uint32_t> entries;
};

TimingTable& timedPages() {
    static auto& table = *new TimingTable;
    return table;
}

std::atomic<bool> timedEventsMade{false};

TimingTable& timedEvents() {
    static auto& table = *new TimingTable;
    timedEventsMade = true;
    return table;
}

void pgstatReportEvent(EventPtr event);

void pgstatDispatchEvent(EventPtr event) {
    // Started means that getInstance() has published the client, not that startWithAppkey() was
    // called. Publishing comes before init(), so an event recorded during init() passes this test
    // and is reported instead of cached.
    if (!PGStat::isStarted()) {
        platform::log("[WARN]PGStat's init method is NOT invoked.");
        auto& cache = earlyCache();
        std::lock_guard lock(cache.mutex);
        // The earliest events are the ones kept: once the cache is full, each new one is dropped
        // with an error line.
        if (cache.events.size() < kPGStatEarlyEventCacheLimit)
            cache.events.push_back(std::move(event));
        else
            platform::log("[ERROR]Too many cached sending events befor PGStat started.");
        return;
    }
    {
        // Cached events are reported before the new one, which keeps their order.
        // pgstatReportEvent() takes the session lock while the cache lock is held, so code that
        // holds the session lock must not dispatch events.
        auto& cache = earlyCache();
        std::lock_guard lock(cache.mutex);
        for (auto& cached : cache.events) pgstatReportEvent(std::move(cached));
        cache.events.clear();
    }
    pgstatReportEvent(std::move(event));
}

// A fresh session number: resets the session's report count, reseeds the
// generator with now and moves the next local midnight. Called with the
// session state's lock held.
uint32_t pgstatNewSessionId() {
    auto& state = session();
    // The quota in pgstatReportEvent() counts per session, so it starts again here.
    state.reportCount = 0;
    const int64_t t = pgstatNowSeconds();
    srandom(static_cast<unsigned>(t));
    const std::tm local = pgstatLocalTime(t);
    // Subtracting the time of day gives today's midnight, and 86400 seconds more the next one. At
    // 15:30:10 the time of day is 55810 seconds, so the boundary lies 30590 seconds ahead.
    state.nextMidnight = t - (local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec) + 86400;
    return static_cast<uint32_t>(random());
}

// Reports the configured otter value, at most once per process unless forced. The flag is set even
// when there is no value yet, so a value that arrives later must be reported with force, as
// reportOtter() does.
void pgstatReportAdditionEvent(bool force, const std::optional<std::string>& appkey, bool isRealTime) {
    if (!statEnabled()) return;
    if (!force && additionReported()) return;
    additionReported() = true;
    if (!config()->otter) return;
    auto event = std::make_shared<PGStatAdditionEvent>();
    {
        // Reads the session number without the session check, because pgstatOnNewSession() calls
        // this function and a check here could open sessions from within that report. The number
        // is 0 while no session has been opened.
        auto& state = session();
        std::lock_guard lock(state.mutex);
        event->sid = state.sessionId;
    }
    event->appkey = appkey;
    event->isRealTime = isRealTime;
    pgstatDispatchEvent(event);
}

void pgstatOnNewSession(uint32_t sessionId, const std::optional<std::string>& appkey, bool isRealTime) {
    // Under strategy 3 events wait in the store until a session starts, so a new session is the
    // moment to send what earlier ones left. This comes before the new session's own event is
    // dispatched. A session number of 0 sends nothing.
    if (sessionId != 0 && config()->reportStrategy == 3) PGStatStore::getInstance()->sendCachedEvents(-1);
    auto event = std::make_shared<PGStatSessionEnv>();
    event->sid = sessionId;
    event->appkey = appkey;
    event->isRealTime = isRealTime;
    pgstatDispatchEvent(event);
    // Forced, because the addition event is due once for each new session. It is never marked
    // real-time, even when the session event is.
    pgstatReportAdditionEvent(true, appkey, false);
}

// The session check; returns the session number. The state is changed under
// its lock; the events of a new session are reported after it is released, so
// reporting (which takes the early-event cache's lock, then this one) never
// waits on a lock held in the other order.
uint32_t pgstatEnsureSession(bool checkIdle, const std::optional<std::string>& appkey, bool isRealTime) {
    auto& state = session();
    std::vector<uint32_t> opened;
    uint32_t current = 0;
    {
        std::lock_guard lock(state.mutex);
        const uint32_t now = nowSeconds32();
        // Collects the numbers instead of reporting them, since the state's lock is still held
        // here.
        auto open = [&] {
            state.sessionId = pgstatNewSessionId();
            opened.push_back(state.sessionId);
        };
        // The two reasons exclude each other, so a session that is both idle too long and past
        // midnight is replaced once. The first check of a process opens a session either way,
        // since lastActivity and nextMidnight both start at 0. Callers that pass false for
        // checkIdle still get a new session after midnight.
        if (checkIdle && now - state.lastActivity >= config()->sessionTimeoutSecs)
            open();
        else if (static_cast<int64_t>(now) >= state.nextMidnight)
            open();
        // Every check counts as activity, also one that skips the idle test, so the idle time runs
        // from the latest call of any kind.
        state.lastActivity = now;
        // 0 stands for no session, so a drawn number of 0 is replaced by another draw.
        if (state.sessionId == 0) {
            platform::log("session == 0");
            open();
        }
        current = state.sessionId;
    }
    for (uint32_t sessionId : opened) pgstatOnNewSession(sessionId, appkey, isRealTime);
    return current;
}

uint32_t pgstatTouchSession(bool checkIdle, const std::optional<std::string>& appkey) {
    return pgstatEnsureSession(checkIdle, appkey, false);
}

// --- The report decision ------------------------------------------------------

void storeOnly(const EventPtr& event) {
    PGStatStore::getInstance()->storeEvent(event, [] {});
}

// Sends the event at once when nothing waits in the store; otherwise it goes
// behind the stored events.
void pgstatSendNow(const EventPtr& event, int32_t max) {
    auto store = PGStatStore::getInstance();
    // The direct way is taken only with an empty store; otherwise this event would overtake older
    // ones. After a successful send the store is flushed as well, for events that were stored in
    // the meantime, and after a failure the event is stored for a later attempt. The callback
    // holds its own reference to the event, so it does not depend on the caller's.
    if (store->storedEventCount() == 0) {
        PGStatDispatcher::getInstance()->sendEvent(event, [event, max](bool success) {
            if (success)
                PGStatStore::getInstance()->sendCachedEvents(max);
            else
                storeOnly(event);
        });
        return;
    }
    store->storeEvent(event, [] { PGStatStore::getInstance()->sendCachedEvents(-1); });
}

// Sends one batch once enough events wait. With a minimum of 30, 29 stored events only give a
// debug line, and the 30th makes the function request a send of 30.
void pgstatSendStoredBatch() {
    auto store = PGStatStore::getInstance();
    const uint32_t minimum = config()->minBatchReportCount;
    const uint32_t stored = store->storedEventCount();
    if (stored >= minimum)
        store->sendCachedEvents(static_cast<int32_t>(minimum));
    else
        pgstatDebugLog(platform::stringWithFormat("Stored event count:%d", static_cast<int32_t>(stored)));
}

void pgstatPeriodicSend() {
    auto defaults = platform::UserDefaults::standardUserDefaults();
    const int64_t last = defaults->integerForKey(kPGStatDataSentTimestampKey);
    const uint32_t now = nowSeconds32();
    // No time recorded yet: the period starts now, and nothing is sent until it has passed once.
    if (last == 0) {
        defaults->setInteger(now, kPGStatDataSentTimestampKey);
        defaults->synchronize();
        return;
    }
    // Computed in 64 bits, so a long period does not overflow and a clock set back gives a
    // negative difference, which sends nothing. A period of 60 minutes sends from 3600 seconds on.
    // The time is recorded when the send is requested, without waiting for its outcome.
    if (static_cast<int64_t>(now) - last >= static_cast<int64_t>(config()->sendPeriodMinutes) * 60) {
        PGStatStore::getInstance()->sendCachedEvents(-1);
        defaults->setInteger(now, kPGStatDataSentTimestampKey);
        defaults->synchronize();
    }
}

// Chooses the event's route; runs on the task queue. The switch is tested again because it may
// have been turned off after the event was queued.
void pgstatReportEventOnQueue(const EventPtr& event) {
    if (!statEnabled()) return;
    if (pgstatDebugEnabled()) platform::log("Report event :" + event->toJsonString());
    int32_t strategy = config()->reportStrategy;
    // Real-time events use strategy 1 whatever is configured. That includes strategy 7, so such an
    // event is stored when there is no network instead of being discarded.
    if (event->isRealTime) strategy = 1;
    bool wifi = false;
    {
        auto reachability = PGStatReachability::reachabilityForInternetConnection();
        wifi = reachability && reachability->isReachableViaWiFi();
        const bool reachable = reachability && reachability->isReachable();
        // Strategy 7 never uses the store: without WiFi the event is lost, and with it the event
        // gets a single send whose result is ignored.
        if (strategy == 7 && !wifi) {
            pgstatDebugLog("Disard event since no active wifi network.");
            return;
        }
        // The other strategies keep the event. Returning here also means that the cases below run
        // with a network present, and that the batch and period tests are skipped while offline.
        if (strategy != 7 && !reachable) {
            pgstatDebugLog("Store event since no active network.");
            storeOnly(event);
            return;
        }
    }
    // On WiFi, smart reporting turns the storing strategies into immediate sending. With strategy
    // 2, for example, an event is sent at once on WiFi but waits for a full batch on another
    // network.
    if (strategy != 7 && config()->smartReporting && wifi) strategy = 1;
    auto store = PGStatStore::getInstance();
    switch (strategy) {
    case 1:
        pgstatSendNow(event, -1);
        break;
    case 2:
        // The batch test runs in the store's callback, so that the count it reads can include this
        // event.
        store->storeEvent(event, [] { pgstatSendStoredBatch(); });
        break;
    case 3:
    // Nothing is sent from here. For strategy 3 the sends come from init() and
    // pgstatOnNewSession(); for strategy 6 they have to be asked for, as by commitCachedStats().
    case 6:
        storeOnly(event);
        break;
    case 4:
        if (wifi)
            pgstatSendNow(event, -1);
        else
            storeOnly(event);
        break;
    case 5:
        // Stored first, so that a send that falls due now can take this event along.
        storeOnly(event);
        pgstatPeriodicSend();
        break;
    case 7:
        PGStatDispatcher::getInstance()->sendEvent(event, [event](bool) {});
        break;
    default:
        pgstatDebugLog(platform::stringWithFormat("Not supported report strategy:%d", strategy));
        break;
    }
}

// Counts the event against its session's quota and queues it. It is called with the early-cache
// lock held when cached events are passed on, so it must not take that lock itself.
void pgstatReportEvent(EventPtr event) {
    if (!event) {
        pgstatDebugLog("[WARN]NULL event to report.");
        return;
    }
    {
        auto& state = session();
        std::lock_guard lock(state.mutex);
        const int32_t max = config()->maxSessionStatReportCount;
        // With a limit of 3, the first three events of a session pass and the rest are dropped
        // without a message. The session and addition events count too. A limit of 0 or less means
        // no limit.
        if (max > 0 && state.reportCount >= static_cast<uint32_t>(max)) return;
        ++state.reportCount;
    }
    PGStat::getInstance()->taskQueue()->async([event = std::move(event)] { pgstatReportEventOnQueue(event); });
}

// --- Timed keys ---------------------------------------------------------------

// A part of a timed key that keeps its bounds: "<length>:<text>".
std::string bounded(const std::string& text) { return std::to_string(text.size()) + ":" + text; }

// An interval within one second is reported as 1, so a duration of 0 remains the mark of untimed
// events: start 100 and end 100 give 1, start 100 and end 130 give 30.
uint32_t durationSince(uint32_t start) {
    const uint32_t now = nowSeconds32();
    const uint32_t elapsed = now - start;
    return elapsed == 0 ? 1 : elapsed;
}

enum class TimedKind { Args, Props };

}  // namespace

// --- The singleton ----------------------------------------------------------------

PGStat::PGStat() : taskQueue_(platform::DispatchQueue::create("HeronAnalysis")) {}

PGStat::~PGStat() {
    // The client installs no handler of uncaught exceptions, so it leaves the
    // process's alone.
}

std::shared_ptr<PGStat> PGStat::getInstance() {
    // The usual path takes no lock. The test is repeated under the mutex because another thread
    // may have made the client while this one waited.
    if (auto* instance = published().load(std::memory_order_acquire)) return *instance;
    std::lock_guard lock(creationMutex());
    if (auto* instance = published().load(std::memory_order_acquire)) return *instance;
    // Never destroyed: the queues and observers may use it while the process exits.
    auto* instance = new std::shared_ptr<PGStat>(new PGStat());
    // Published before init() runs: init() can come back to getInstance(), and that nested call
    // must find this object instead of making a second one.
    published().store(instance, std::memory_order_release);
    (*instance)->init();
    return *instance;
}

bool PGStat::isStarted() { return published().load(std::memory_order_acquire) != nullptr; }

// Runs once, from getInstance(), with the creation mutex held. The store is launched before the
// strategy 3 flush, which sends what an earlier run left behind.
void PGStat::init() {
    auto helper = PGStatHelper::getInstance();
    helper->setPGStatEnableFlag(true);
    auto store = PGStatStore::getInstance();
    PGStatDataConfigHolder::initSingleton([] {});
    helper->getUser();
    store->launch();
    if (config()->reportStrategy == 3) store->sendCachedEvents(-1);

    auto center = platform::NotificationCenter::defaultCenter();
    // Pairs each notification with a member that takes no arguments. The handler named for
    // entering the background "will" is bound to the notification sent after the move.
    const std::pair<const char*, void (PGStat::*)()> handlers[] = {
        {platform::kApplicationWillResignActiveNotification, &PGStat::onWillApplicationResignActive},
        {platform::kApplicationDidEnterBackgroundNotification, &PGStat::onWillApplicationEnterBackground},
        {platform::kApplicationDidBecomeActiveNotification, &PGStat::onDidApplicationBecomeActive},
        {platform::kApplicationWillEnterForegroundNotification, &PGStat::onWillApplicationEnterForeground},
        {platform::kApplicationWillTerminateNotification, &PGStat::onWillApplicationWillTerminate},
    };
    for (const auto& entry : handlers) {
        // The raw this pointer may stay in the observer because the client is never destroyed.
        auto handler = entry.second;
        center->addObserver(entry.first, nullptr,
                            [this, handler](const platform::Notification&) { (this->*handler)(); }, this);
    }
    (void)config()->autoExceptionCaught.load();  // read at start; installs nothing
}

// --- Start and sessions ---------------------------------------------------------

void PGStat::startWithAppkey(const std::optional<std::string>& appkey) {
    auto settings = config();
    {
        // Guards the read and rewrite of the key, so that two threads starting at once cannot lose
        // one of their keys.
        static auto& keyMutex = *new std::mutex;
        std::lock_guard lock(keyMutex);
        if (!settings->statEnable) return;
        if (!nonEmpty(appkey)) {
            pgstatDebugLog("[ERROR]Failed to start PGStat sdk with nil/empty appkey.");
            return;
        }
        // Later keys are appended: starting with "A" and then "B" leaves "A|B".
        if (!settings->appkey)
            settings->appkey = *appkey;
        else
            settings->appkey = *settings->appkey + "|" + *appkey;
    }
    pgstatDebugLog("PGStat instance started");
    // The client is made after the key is set, since init() may already send stored events. The
    // session check follows and dispatches the first session's events, which also releases the
    // early cache.
    getInstance();
    pgstatEnsureSession(true, std::nullopt, false);
}

bool PGStat::startWithAppkey(const std::optional<std::string>& appkey, const std::string& checkedSdkVersion) {
    // The caller passes the version that it was built against. If that is newer than this SDK, the
    // whole client is switched off. A result of true speaks only of the versions; the key may
    // still have been refused.
    if (platform::compareVersions(checkedSdkVersion, kPGStatVersion) > 0) {
        pgstatDebugLog(platform::stringWithFormat(
            "[ERROR]Current SDK's version %@ is lower than expected %@, use latest PGStat SDK instead.",
            std::string(kPGStatVersion), checkedSdkVersion));
        config()->statEnable = false;
        return false;
    }
    startWithAppkey(appkey);
    return true;
}

void PGStat::commitCachedStats(int32_t count) {
    // The started test keeps this call from launching the store before there is a client.
    if (statEnabled() && isStarted()) PGStatStore::getInstance()->sendCachedEvents(count);
}

void PGStat::startNewSession() { startNewSession(false); }

// Goes by the ordinary check: a session that is within its timeout and before midnight simply
// continues. To force a new one, call stopSession() first. The real-time flag matters only when a
// session is opened.
void PGStat::startNewSession(bool isRealTime) {
    if (statEnabled()) pgstatEnsureSession(true, std::nullopt, isRealTime);
}

void PGStat::stopSession() {
    if (!isStarted()) return;
    auto& state = session();
    std::lock_guard lock(state.mutex);
    // Makes the idle time as long as the clock itself, so the next check that tests idleness opens
    // a new session. Checks that skip the idle test keep the old number and set the activity time
    // again, which cancels the stop.
    state.lastActivity = 0;
}

std::string PGStat::getPGStatUDID() { return PGStatStore::getInstance()->getPGStatSlotUDID(); }

// Makes the client when there is none, and from then on isStarted() is true.
std::shared_ptr<platform::DispatchQueue> PGStat::getTaskQueue() { return getInstance()->taskQueue(); }

// --- Page views -------------------------------------------------------------------

void PGStat::trackDirectPageViewBegin(const std::optional<std::string>& page,
                                      const std::optional<std::string>& appkey) {
    if (!statEnabled()) return;
    if (!nonEmpty(page)) {
        pgstatDebugLog("[ERROR]Failed to trace nil/empty page.");
        return;
    }
    pgstatDebugLog("Trace begin page:" + *page);
    // Comes before the session check below, so before the first session this event carries the
    // number 0.
    pgstatReportAdditionEvent(false, appkey, false);
    bool added = false;
    {
        auto& table = timedPages();
        std::lock_guard lock(table.mutex);
        // A page that is already open keeps its first start time. Pages stay in the table until
        // they are ended, so views that never end use up the limit on parallel entries.
        if (table.entries.count(*page)) {
            pgstatDebugLog("[ERROR]Duplicate entry page " + *page);
        } else if (table.entries.size() >= config()->maxParallelTimingEvents) {
            pgstatDebugLog("[ERROR]Too many parallel page events in memory.");
        } else {
            pgstatDebugLog("set timedPageDis success," + *page);
            table.entries[*page] = nowSeconds32();
            added = true;
        }
    }
    // Called after the table's lock is released, and only for a page that was really added.
    if (added) pgstatTouchSession(true, appkey);
}

// Ends a timed view and reports it. The current page is left set, which lets
// onDidApplicationBecomeActive() open the view again after an interruption.
void PGStat::trackDirectPageViewEnd(const std::optional<std::string>& page, const std::optional<std::string>& appkey,
                                    bool isRealTime) {
    if (!statEnabled()) return;
    if (!nonEmpty(page)) {
        pgstatDebugLog("[ERROR]Failed to trace nil/empty page.");
        return;
    }
    std::shared_ptr<PGStatPageView> event;
    {
        auto& table = timedPages();
        std::lock_guard lock(table.mutex);
        auto it = table.entries.find(*page);
        // Also the result of a second end for one view, since the first removed the entry.
        if (it == table.entries.end()) {
            pgstatDebugLog("[ERROR]NULL entry for page:" + *page);
            return;
        }
        auto self = getInstance();
        event = std::make_shared<PGStatPageView>();
        event->page = page;
        // Must be read before setLastPage() below; otherwise the page would be its own referrer.
        event->refer = self->lastPage();
        // No idle test, so a page viewed for longer than the session timeout does not start a
        // session by ending. The check may take the early-cache and session locks while the table
        // is locked, so code that holds either must not ask for this table.
        event->sid = pgstatTouchSession(false, appkey);
        event->duration = durationSince(it->second);
        event->appkey = appkey;
        event->isRealTime = isRealTime;
        table.entries.erase(it);
        self->setLastPage(page);
    }
    pgstatDispatchEvent(event);
}

void PGStat::trackPageViewBegin(const std::optional<std::string>& page) { trackPageViewBegin(page, std::nullopt); }

void PGStat::trackPageViewBegin(const std::optional<std::string>& page, const std::optional<std::string>& appkey) {
    if (!serverEnabled() || !statEnabled()) return;
    if (!nonEmpty(page)) {
        pgstatDebugLog("[ERROR]Failed to trace nil/empty page.");
        return;
    }
    auto self = getInstance();
    // Remembering the page is what lets the life-cycle handlers pause and resume its timing;
    // trackDirectPageViewBegin() alone does not do that.
    self->setPGStatCurrentPage(page);
    trackDirectPageViewBegin(self->PGStatCurrentPage(), appkey);
}

void PGStat::trackPageViewEnd(const std::optional<std::string>& page) { trackPageViewEnd(page, std::nullopt, false); }

void PGStat::trackPageViewEnd(const std::optional<std::string>& page, const std::optional<std::string>& appkey,
                              bool isRealTime) {
    if (!serverEnabled() || !statEnabled()) return;
    trackDirectPageViewEnd(page, appkey, isRealTime);
    // Cleared whichever page was named, even if that page had no open entry, so no view is resumed
    // on the next activation.
    getInstance()->setPGStatCurrentPage(std::nullopt);
}

// --- Errors -----------------------------------------------------------------------

void PGStat::trackException(const std::optional<PGStatException>& exception) {
    trackException(exception, std::nullopt, false);
}

void PGStat::trackException(const std::optional<PGStatException>& exception, const std::optional<std::string>& appkey,
                            bool isRealTime) {
    if (!serverEnabled() || !statEnabled()) return;
    if (!exception) {
        pgstatDebugLog("[ERROR]Failed to trace nil exception.");
        return;
    }
    auto event = std::make_shared<PGStatErrorEvent>();
    // A number of its own, drawn without touching the current session (its
    // report count and midnight stay as they are).
    event->sid = static_cast<uint32_t>(random());
    platform::Value::Array symbols;
    for (const auto& symbol : exception->callStackSymbols) symbols.emplace_back(symbol);
    // The text is the exception's description, a line break and the printed list of call stack
    // symbols.
    event->error = exception->description() + "\n" + platform::Value(symbols).description();
    // Tells exceptions (1) from the plain error texts of trackError() (0).
    event->attr = 1;
    event->appkey = appkey;
    event->isRealTime = isRealTime;
    pgstatDispatchEvent(event);
}

void PGStat::trackError(const std::optional<std::string>& error) { trackError(error, std::nullopt, false); }

void PGStat::trackError(const std::optional<std::string>& error, const std::optional<std::string>& appkey,
                        bool isRealTime) {
    if (!serverEnabled() || !statEnabled()) return;
    if (!nonEmpty(error)) {
        pgstatDebugLog("[ERROR]Failed to trace nil/empty error.");
        return;
    }
    auto event = std::make_shared<PGStatErrorEvent>();
    event->error = error;
    event->attr = 0;
    // Unlike an exception, an error text belongs to the current session and counts as activity in
    // it.
    event->sid = pgstatTouchSession(false, appkey);
    event->appkey = appkey;
    event->isRealTime = isRealTime;
    pgstatDispatchEvent(event);
}

// --- Custom events ----------------------------------------------------------------

std::string PGStat::pgstatTimedEventKey(const std::string& eventId, const Args& args) {
    // Lengths keep neighbouring parts apart: for event "buy", arguments printing as "ab" and "c"
    // give "buy[2:ab1:c", while "a" and "bc" give "buy[1:a2:bc". Nil and empty arguments give the
    // same key. The end call must pass arguments that print like those of the begin call, or it
    // finds no entry.
    std::string key = eventId + "[";
    if (args)
        for (const auto& arg : *args) key += bounded(arg.description());
    return key;
}

std::string PGStat::pgstatTimedKeyValueEventKey(const std::string& eventId, const Props& props) {
    // The brace, where the other key has a bracket, keeps dictionary events apart from argument
    // events of the same id in the shared table.
    std::string key = eventId + "{";
    if (props)
        for (const auto& [name, value] : *props) key += bounded(name) + bounded(value.description());
    return key;
}

namespace {

// Only records the start time. No session is touched here; the event takes the session number
// current at its end. Callers must have checked the id, since the messages dereference it.
void timedBegin(const std::optional<std::string>& eventId, const std::string& key,
                const std::optional<std::string>& appkey) {
    pgstatReportAdditionEvent(false, appkey, false);
    auto& table = timedEvents();
    std::lock_guard lock(table.mutex);
    // The first start time stands: begins at 100 and 110 with an end at 130 give a duration of 30.
    if (table.entries.count(key)) {
        pgstatDebugLog("[ERROR]Duplicate key " + key + " for event_id:" + *eventId);
        return;
    }
    // This limit applies to the event table alone; open pages are counted in a table of their own.
    if (table.entries.size() >= config()->maxParallelTimingEvents) {
        pgstatDebugLog("[ERROR]Too many parallel events in memory.");
        return;
    }
    table.entries[key] = nowSeconds32();
}

void timedEnd(const std::optional<std::string>& eventId, const std::string& key,
              const std::function<void(PGStatCustomEvent&)>& fill, const std::optional<std::string>& appkey,
              bool isRealTime) {
    // Before the first timed begin there can be no entry, so this returns without creating the
    // table and without a message.
    if (!timedEventsMade) return;
    std::shared_ptr<PGStatCustomEvent> event;
    {
        auto& table = timedEvents();
        std::lock_guard lock(table.mutex);
        auto it = table.entries.find(key);
        if (it == table.entries.end()) {
            pgstatDebugLog("[ERROR]NULL key " + key + " for event_id:" + *eventId);
            return;
        }
        event = std::make_shared<PGStatCustomEvent>();
        event->eventID = eventId;
        // Runs within this call, so the callers' lambdas may capture their arguments by reference.
        fill(*event);
        event->sid = pgstatTouchSession(false, appkey);
        event->isRealTime = isRealTime;
        event->duration = durationSince(it->second);
        event->appkey = appkey;
        // Erased after the duration was read through the iterator. The entry is then gone, so the
        // same key can be begun again.
        table.entries.erase(it);
    }
    pgstatDispatchEvent(event);
}

// An untimed custom event (duration 0) with its arguments or dictionary.
void reportUntimed(const std::optional<std::string>& eventId, const std::function<void(PGStatCustomEvent&)>& fill,
                   const std::optional<std::string>& appkey, bool isRealTime) {
    pgstatReportAdditionEvent(false, std::nullopt, false);
    auto event = std::make_shared<PGStatCustomEvent>();
    event->eventID = eventId;
    fill(*event);
    event->sid = pgstatTouchSession(false, appkey);
    event->appkey = appkey;
    event->duration = 0;
    event->isRealTime = isRealTime;
    pgstatDispatchEvent(event);
}

// Unlike the early returns for bad arguments, a closed switch drops the call without a debug line.
bool customGuards() { return serverEnabled() && statEnabled(); }

bool requireEventId(const std::optional<std::string>& eventId) {
    if (nonEmpty(eventId)) return true;
    pgstatDebugLog("[ERROR]Failed to trace nil/empty event_id.");
    return false;
}

}  // namespace

void PGStat::trackCustomEvent(const std::optional<std::string>& eventId, const Args& args) {
    trackCustomEvent(eventId, args, std::nullopt, false);
}

void PGStat::trackCustomEvent(const std::optional<std::string>& eventId, const Args& args,
                              const std::optional<std::string>& appkey, bool isRealTime) {
    if (!customGuards()) return;
    // Only a nil id is refused here; an empty one passes, unlike in the begin, end and key-value
    // calls.
    if (!eventId) {
        pgstatDebugLog("[ERROR]Failed to trace nil event_id.");
        return;
    }
    reportUntimed(eventId, [&](PGStatCustomEvent& event) { event.args = args; }, appkey, isRealTime);
}

void PGStat::trackCustomEventBegin(const std::optional<std::string>& eventId, const Args& args) {
    trackCustomEventBegin(eventId, args, std::nullopt);
}

void PGStat::trackCustomEventBegin(const std::optional<std::string>& eventId, const Args& args,
                                   const std::optional<std::string>& appkey) {
    if (!customGuards() || !requireEventId(eventId)) return;
    timedBegin(eventId, pgstatTimedEventKey(*eventId, args), appkey);
}

void PGStat::trackCustomEventEnd(const std::optional<std::string>& eventId, const Args& args) {
    trackCustomEventEnd(eventId, args, std::nullopt, false);
}

void PGStat::trackCustomEventEnd(const std::optional<std::string>& eventId, const Args& args,
                                 const std::optional<std::string>& appkey, bool isRealTime) {
    if (!customGuards() || !requireEventId(eventId)) return;
    timedEnd(eventId, pgstatTimedEventKey(*eventId, args), [&](PGStatCustomEvent& event) { event.args = args; },
             appkey, isRealTime);
}

void PGStat::trackCustomKeyValueEvent(const std::optional<std::string>& eventId, const Props& props) {
    trackCustomKeyValueEvent(eventId, props, std::nullopt, false);
}

void PGStat::trackCustomKeyValueEvent(const std::optional<std::string>& eventId, const Props& props,
                                      const std::optional<std::string>& appkey, bool isRealTime) {
    if (!customGuards() || !requireEventId(eventId)) return;
    reportUntimed(eventId, [&](PGStatCustomEvent& event) { event.kvs = props; }, appkey, isRealTime);
}

void PGStat::trackCustomKeyValueEventBegin(const std::optional<std::string>& eventId, const Props& props) {
    trackCustomKeyValueEventBegin(eventId, props, std::nullopt);
}

void PGStat::trackCustomKeyValueEventBegin(const std::optional<std::string>& eventId, const Props& props,
                                           const std::optional<std::string>& appkey) {
    if (!customGuards() || !requireEventId(eventId)) return;
    timedBegin(eventId, pgstatTimedKeyValueEventKey(*eventId, props), appkey);
}

void PGStat::trackCustomKeyValueEventEnd(const std::optional<std::string>& eventId, const Props& props) {
    trackCustomKeyValueEventEnd(eventId, props, std::nullopt, false);
}

void PGStat::trackCustomKeyValueEventEnd(const std::optional<std::string>& eventId, const Props& props,
                                         const std::optional<std::string>& appkey, bool isRealTime) {
    if (!customGuards() || !requireEventId(eventId)) return;
    timedEnd(eventId, pgstatTimedKeyValueEventKey(*eventId, props),
             [&](PGStatCustomEvent& event) { event.kvs = props; }, appkey, isRealTime);
}

// --- Other reports ----------------------------------------------------------------

void PGStat::reportOtter(const std::optional<std::string>& otter) { reportOtter(otter, std::nullopt, false); }

void PGStat::reportOtter(const std::optional<std::string>& otter, const std::optional<std::string>& appkey,
                         bool isRealTime) {
    if (!customGuards()) return;
    // Set before the reports, because pgstatReportAdditionEvent() sends nothing without a value.
    // Nil therefore clears the value and reports nothing.
    config()->otter = otter;
    pgstatTouchSession(false, appkey);
    // If the check above opened a new session, that session has already reported the value once,
    // and this forced report adds another.
    pgstatReportAdditionEvent(true, appkey, isRealTime);
}

void PGStat::reportAccount(const std::optional<std::string>& account, uint32_t type,
                           const std::optional<std::string>& ext) {
    reportAccount(account, type, ext, std::nullopt, false);
}

void PGStat::reportAccount(const std::optional<std::string>& account, uint32_t type,
                           const std::optional<std::string>& ext, const std::optional<std::string>& appkey,
                           bool isRealTime) {
    if (!customGuards()) return;
    auto settings = config();
    settings->account = account;
    // Only the low eight bits are kept, read as a signed number: 300 becomes 44 and 200 becomes
    // -56.
    settings->accountType = static_cast<int8_t>(type & 0xFF);
    settings->accountExt = ext;
    pgstatTouchSession(false, appkey);
    // A nil account has by now replaced the stored one, but no event goes out for it.
    if (!statEnabled() || !settings->account) return;
    auto event = std::make_shared<PGStatAccountEvent>();
    {
        auto& state = session();
        std::lock_guard lock(state.mutex);
        event->sid = state.sessionId;
    }
    event->appkey = appkey;
    event->isRealTime = isRealTime;
    pgstatDispatchEvent(event);
}

void PGStat::reportAppMonitorStat(const std::shared_ptr<PGStatAppMonitorStat>& stat) {
    reportAppMonitorStat(stat, std::nullopt, false);
}

void PGStat::reportAppMonitorStat(const std::shared_ptr<PGStatAppMonitorStat>& stat,
                                  const std::optional<std::string>& appkey, bool isRealTime) {
    if (!customGuards()) return;
    // The interface name has to be present, though it may be empty.
    if (!stat || !stat->interface) {
        pgstatDebugLog(
            "[ERROR]Invalid arguments for reportAppMonitorStat:NULL stat object or null interface name in stat "
            "object.");
        return;
    }
    auto event = std::make_shared<PGStatMonitorStatEvent>();
    event->stat = stat;
    event->sid = pgstatTouchSession(false, appkey);
    event->appkey = appkey;
    event->isRealTime = isRealTime;
    pgstatDispatchEvent(event);
}

void PGStat::trackGameUser(const std::optional<std::string>& uid, const std::optional<std::string>& world,
                           const std::optional<std::string>& level) {
    trackGameUser(uid, world, level, std::nullopt, false);
}

void PGStat::trackGameUser(const std::optional<std::string>& uid, const std::optional<std::string>& world,
                           const std::optional<std::string>& level, const std::optional<std::string>& appkey,
                           bool isRealTime) {
    if (!customGuards()) return;
    // Only the uid is required; world and level may be nil and are passed on as they are.
    if (!uid) {
        pgstatDebugLog("[ERROR]Invalid arguments for trackGameUser: null uid.");
        return;
    }
    auto event = std::make_shared<PGStatGameUserEvent>();
    event->sid = pgstatTouchSession(false, appkey);
    event->uid = uid;
    event->world = world;
    event->level = level;
    event->appkey = appkey;
    event->isRealTime = isRealTime;
    pgstatDispatchEvent(event);
}

// --- The singleton's state ---------------------------------------------------------

std::optional<std::string> PGStat::PGStatCurrentPage() const {
    // The caller gets a copy made under the lock, so it can use the page while another thread sets
    // a new one.
    std::lock_guard lock(pageMutex_);
    return currentPage_;
}

void PGStat::setPGStatCurrentPage(std::optional<std::string> page) {
    std::lock_guard lock(pageMutex_);
    currentPage_ = std::move(page);
}

std::optional<std::string> PGStat::lastPage() const {
    std::lock_guard lock(pageMutex_);
    return lastPage_;
}

// Set whenever a view ends, also when the application's loss of focus ends it. A page that is
// resumed afterwards therefore has itself as referrer.
void PGStat::setLastPage(std::optional<std::string> page) {
    std::lock_guard lock(pageMutex_);
    lastPage_ = std::move(page);
}

// --- Life cycle ------------------------------------------------------------------------

void PGStat::onWillApplicationEnterForeground() {
    // Tests the idle time, which runs from the last check, often the one made on entering the
    // background. With a timeout of 30, leaving at 100 and returning at 125 continues the session,
    // while returning at 130 opens a new one.
    if (statEnabled()) pgstatEnsureSession(true, std::nullopt, false);
}

void PGStat::onWillApplicationEnterBackground() {
    // No idle test: leaving should not open a session for having been idle, but it does renew the
    // activity time from which the absence is measured.
    if (statEnabled()) pgstatEnsureSession(false, std::nullopt, false);
}

void PGStat::onDidApplicationBecomeActive() {
    if (!statEnabled()) return;
    pgstatEnsureSession(true, std::nullopt, false);
    // Starts timing the current page afresh after onWillApplicationResignActive() ended it. The
    // direct call is used because the current page is already set.
    if (auto page = PGStatCurrentPage()) trackDirectPageViewBegin(page, std::nullopt);
}

void PGStat::onWillApplicationResignActive() {
    if (!statEnabled()) return;
    pgstatEnsureSession(false, std::nullopt, false);
    // Ends the view but keeps the page as the current one, so time spent inactive is not counted.
    // A page begun at 100, interrupted from 130 to 200 and ended at 215 gives two events, of 30
    // and 15 seconds.
    if (auto page = PGStatCurrentPage()) {
        pgstatDebugLog("nil != [[PGStat getInstance] currentPage] ,currentPage is " + *page);
        trackDirectPageViewEnd(page, std::nullopt, false);
    }
}

void PGStat::onWillApplicationWillTerminate() {
    pgstatDebugLog("PGStat shutdown.");
    // Closes the store whether or not statistics are enabled; open page views and timed events are
    // not reported from here.
    PGStatStore::getInstance()->close();
}

}  // namespace pigeon
