// `tovaran demo`: the client's main road against the development server and
// the development Otter server, walked as a seller would and printed step by
// step: every screen as it appears and every request the servers see, as it
// arrives, and what the stand-in apps on the device received and answered.
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <string_view>

#include "app/AppDelegate.h"
#include "app/ClientInstall.h"
#include "app/CenterPageContentViewController.h"
#include "app/CommonWebviewController.h"
#include "app/CustomURLCache.h"
#include "app/Endpoints.h"
#include "app/EntranceViewController.h"
#include "app/ICKImageCropViewController.h"
#include "app/PageOpening.h"
#include "app/ui/ICKImageScrollView.h"
#include "pigeon/stat/PGStatDispatcher.h"
#include "pigeon/stat/PGStatStore.h"
#include "platform/device/Application.h"
#include "platform/core/Clock.h"
#include "platform/core/Files.h"
#include "platform/core/PropertyList.h"
#include "platform/core/Text.h"
#include "platform/files/Sandbox.h"
#include "platform/files/UserDefaults.h"
#include "platform/graphics/Image.h"
#include "platform/net/Reachability.h"
#include "platform/threads/Dispatch.h"
#include "platform/net/URLCache.h"
#include "platform/ui/Alert.h"
#include "platform/ui/ImagePicker.h"
#include "platform/web/WebView.h"
#include "tools/console/ClientSession.h"
#include "tools/console/Console.h"
#include "tools/devserver/AnalyticsService.h"
#include "tools/devserver/FinchServer.h"
#include "tools/devserver/StatService.h"
#include "tools/devserver/Uploads.h"

using namespace platform;

using namespace tovaran;

namespace tovaran::console {

namespace {

// Every step heading prints this as its total. The step numbers themselves are written into the
// step methods, so a step added to walk() needs this count and the numbers after it changed as
// well.
constexpr int kSteps = 20;
// Typed into the sign-in page, then compared with what the client stored (step 2) and with the
// user name on the uploaded picture (step 8). signIn() puts both values between single quotes in a
// script, so neither may contain a quote or a backslash.
constexpr const char* kSeller = "13800000001";
constexpr const char* kSellerPassword = "tovaran1";
// The orders page must show exactly this many pictures on both visits of step 3. The text of the
// wait for the cache folder spells the number out by itself and has to be changed along with it.
constexpr size_t kOrderPictures = 20;
// The labels here are compared whole with the text on the client's buttons. A label that changes
// in the client makes the step fail with "the panel offers no ..." or "no ... to tap" until it is
// changed here too.
constexpr const char* kPigeonFriends = "鸽信好友";
constexpr const char* kFromLibrary = "从相册选择";
constexpr const char* kOtterFriends = "Otter好友";
constexpr const char* kOtterZone = "Otter空间";
constexpr const char* kFinch = "鸟舍雀博";
// How long the seller looks at each screen the road shows: the device's
// clock moves on by as much, so the pages' views have their durations.
constexpr double kSecondsOnAScreen = 2;
// The SDK refuses a share title longer than this many UTF-16 units.
constexpr size_t kOtterTitleLimit = 128;
// The client's returning schemes for Otter: the sign-in SDK's and the Otter
// app's answers.
const std::string kHeronScheme = std::string("heron") + kOtterAppId;

// A step that did not come about; the message says what was missing.
struct StepFailed {
    // Printed after "demo failed at step N (title): ", so it reads as the end of that sentence and
    // needs no step name of its own.
    std::string reason;
};

// A photo as a phone takes it in portrait: 640 x 480 sensor pixels (a
// gradient with a mark in one corner) and the orientation "right" in its
// EXIF data, read back from its JPEG bytes.
std::shared_ptr<const Image> portraitPhoto() {
    // Wider than high on purpose: the pixels stay in the sensor's landscape layout, and only the
    // orientation tells that the picture stands upright.
    constexpr int32_t kWidth = 640, kHeight = 480;
    // Four bytes per pixel, row by row without padding: 640 * 480 * 4 = 1,228,800 bytes. Widening
    // to size_t first keeps the product out of 32-bit arithmetic.
    std::vector<uint8_t> rgba(size_t(kWidth) * kHeight * 4);
    for (int32_t y = 0; y < kHeight; ++y)
        for (int32_t x = 0; x < kWidth; ++x) {
            // Byte offset of the pixel: for x = 2, y = 1 it is (1 * 640 + 2) * 4 = 2568. The four
            // bytes from there are red, green, blue and alpha.
            uint8_t* p = &rgba[(size_t(y) * kWidth + x) * 4];
            // An 80 x 80 square at the start of the first rows. Being in one corner only, it shows
            // which way the picture was turned or cropped, which an even picture would hide.
            const bool mark = x < 80 && y < 80;
            // Red grows with x and green with y, scaled to stay within a byte: x = 320 gives 320 *
            // 255 / 640 = 127, and the last column, 639, gives 254. The product is taken before
            // the division, since x / 640 alone would be 0 throughout.
            p[0] = mark ? 255 : uint8_t(x * 255 / kWidth);
            p[1] = mark ? 40 : uint8_t(y * 255 / kHeight);
            p[2] = 160;
            p[3] = 255;
        }
    auto sensor = Image::create(kWidth, kHeight, std::move(rgba));
    // The trip through JPEG bytes makes the client's picture one that was decoded from a file,
    // with its orientation read from the data, instead of one that was only set up in memory. The
    // result is null when the encoding yields no data.
    auto jpeg = JPEGRepresentation(sensor->imageWithOrientation(ImageOrientation::Right), 0.9);
    return jpeg ? Image::imageWithData(*jpeg) : nullptr;
}

// Two decimals for the crop screen's figures, so 0.5 prints as "0.50". snprintf cuts the text at
// 31 characters, far more than zoom factors, offsets and screen rectangles take.
std::string formatNumber(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", value);
    return text;
}

// The search goes on behind the text just put in, so a replacement that contains the searched text
// is not replaced again. With " " to "%20", "a b c" has its first hit at 1, becomes "a%20b c", and
// the next search starts at 4 and finds the blank at 5. `from` must not be empty, because an empty
// text is found at every position.
std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// Goes by the path, so a page's load, the image cache's background fill and a share's thumbnail
// request all count as pictures alike. The counts before and after an action rely on that.
bool isPicture(const devserver::DevServer::Request& request) {
    return request.path.find("/TovaranPellora/img/") != std::string::npos;
}

// A device clock that runs with the real one and can be set forward, as a
// seller may set the phone's time: dates, timers and delayed work read it.
class ShiftedClock final : public Clock {
public:
    // Adds the shift to the real time, so between two settings the clock runs at its normal pace:
    // with a shift of 91 it stays 91 s ahead.
    Date now() const override { return Date::fromUnixTime(system_.now().timeIntervalSince1970() + shift_.load()); }
    // Gets the same shift as now(). If only the date moved, anything that measures by the
    // monotonic time would not notice that the clock was set forward.
    double monotonic() const override { return system_.monotonic() + shift_.load(); }
    // Adds to the earlier shifts: two screens of 2 s and then 91 s make 95 s. Reading and writing
    // the shift are two separate steps, so the clock must be set from one thread, as the road
    // does. The seconds must not be negative, or the monotonic time would run backwards.
    void forward(double seconds) { shift_ = shift_.load() + seconds; }

private:
    SystemClock system_;
    // Atomic because the clock becomes the current one for the whole process: a thread that asks
    // for the time while the road sets it gets the old shift or the new one, not a mixture.
    std::atomic<double> shift_{0};
};

// What the analytics service decoded of one envelope, as lines.
std::vector<std::string> describeAnalyticsEnvelope(const devserver::AnalyticsEnvelope& envelope) {
    std::vector<std::string> lines;
    // The first failure is read only for an envelope that was not accepted, and counts on a
    // refused one having at least one failure listed.
    lines.push_back("envelope " + std::to_string(envelope.serial()) + "  guid " + envelope.guid() + "  codex " +
                    std::to_string(envelope.codex()) + "  " + std::to_string(envelope.body.size()) + " bytes" +
                    (envelope.accepted() ? "  accepted" : "  REFUSED: " + envelope.failures.front()));
    // An envelope whose log entry could not be had is still told by its summary line, which
    // carries the reason when it was refused.
    if (!envelope.logEntry) return lines;
    const auto& entry = *envelope.logEntry;
    // The __isset flags tell a field that was sent from one that merely holds its default. Without
    // the test, an envelope with no activation would show one at 0 ms.
    if (entry.__isset.activate_msg) lines.push_back("  activation at " + std::to_string(entry.activate_msg.ts) + " ms");
    for (const auto& journal : entry.id_tracking.journals)
        lines.push_back("  id journal " + journal.domain + ": " + (journal.__isset.old_id ? journal.old_id : "(none)") +
                        " -> " + journal.new_id);
    for (const auto& session : entry.sessions) {
        lines.push_back("  session " + session.id + "  " + std::to_string(session.start_time) + " .. " +
                        std::to_string(session.end_time) + " ms (" + std::to_string(session.duration) + " ms)");
        // Every page of the shell reports under one name: the views are
        // counted and their time summed per name.
        std::map<std::string, std::pair<size_t, int64_t>> pages;
        // The references reach into the map's entry, which starts at zero views and zero time when
        // a name first comes up. Two views of one page with 2000 ms each end as (2, 4000).
        for (const auto& page : session.pages) {
            auto& [count, total] = pages[page.page_name];
            ++count;
            total += page.duration;
        }
        for (const auto& [name, views] : pages)
            lines.push_back("    " + std::to_string(views.first) + " view(s) of page " + name + ", " +
                            std::to_string(views.second) + " ms in all");
    }
    // These messages carry a session's id but stand beside the sessions in the entry, so each line
    // names the session it belongs to.
    for (const auto& message : entry.instant_msgs) {
        for (const auto& event : message.events)
            lines.push_back("  event " + event.name + " x" + std::to_string(event.acc) + " (session " + message.id + ")");
        for (const auto& event : message.game_events)
            lines.push_back("  game event " + event.name + " (session " + message.id + ")");
        for (const auto& error : message.errors)
            lines.push_back("  error at " + std::to_string(error.ts) + " ms (session " + message.id + ")");
    }
    return lines;
}

// A usage report the Otter server took, as one line.
std::string describeOtterReport(const devserver::OtterServer::Report& report) {
    // A missing key prints as "-", which keeps it apart from a key that was sent with an empty
    // value.
    auto value = [](const std::map<std::string, std::string>& values, const char* key) {
        auto found = values.find(key);
        return found == values.end() ? std::string("-") : found->second;
    };
    // A check report has its values in the decoded record and a statistics report in the query of
    // its request, so each kind is looked up in its own map. A value sought in the wrong one would
    // print as "-".
    switch (report.kind) {
        case devserver::OtterServer::ReportKind::Check:
            return "check report: cmd " + value(report.record, "cmd") + ", code " + value(report.record, "code") +
                   ", result " + value(report.record, "result") + ", share_type " + value(report.record, "share_type");
        case devserver::OtterServer::ReportKind::Statistics:
            return "statistics report: act_type " + value(report.query, "act_type") + ", type " +
                   value(report.query, "type") + ", to_type " + value(report.query, "to_type") + ", result " +
                   value(report.query, "result") + ", report_type " + value(report.query, "report_type") +
                   ", app_id " + value(report.query, "app_id");
        case devserver::OtterServer::ReportKind::Numeric:
            return "numeric report";
    }
    // Reached only by a kind without a case above; it keeps the function returning a text for it.
    return "report";
}

// One object is one walk along the road. The step methods talk to the client through session_, and
// hand pages to one another through the page members, so they run in the order walk() gives. A
// step notes the counts it is about to change, acts, waits with waitFor() and then checks. The
// first thing missing leaves through fail() and ends the walk in run().
class Demo {
public:
    // Returns the process's exit status: 0 for a complete road, 1 when the preparation or a step
    // failed, 2 for wrong usage.
    int run(int argc, char** argv);

private:
    // The steps in their fixed order; a StepFailed thrown by one of them passes through to run().
    void walk();
    void startUp();
    void signIn();
    void orders();
    void orderDetail();
    void orderNotes();
    void share();
    void statistics();
    void photo();
    void otterSignIn();
    void otterShare(bool zone);
    void otterLongTitle();
    void otterBrowser();
    void otterWebShare();
    void finchStart();
    void finchShare();
    void finchComposer();
    void signOut();
    void analyticsActivation();
    void analyticsSessions();

    // Pushes a page container for the orders page, as the personal centre's
    // tile opens it (with the stored seller's credentials, so the page knows
    // the shop) and the query after them, and waits until it has loaded.
    std::shared_ptr<CommonViewController> openOrdersPage(const std::string& query, const std::string& what);
    // Calls share() on the page and taps the panel's target with the label.
    void tapShareTarget(const std::shared_ptr<CommonViewController>& page, const std::string& label);
    // Pops page containers until `page` is on top.
    void backTo(const std::shared_ptr<ViewController>& page, const std::string& what);
    // The Otter server's reports from index `from` on, printed; those of the kind.
    std::vector<devserver::OtterServer::Report> otterReportsSince(size_t from, devserver::OtterServer::ReportKind kind);
    // Waits until the client has been handed a URL opened after `from` (an
    // index of Application::openedURLs()) whose text starts with `prefix`.
    std::string waitForReturningURL(size_t from, const std::string& prefix, const std::string& what);

    void step(int number, const std::string& title);
    // Since it does not return, the code behind a check may use what was checked, such as a
    // pointer or an index, without another test. The exception is caught in run() only.
    [[noreturn]] void fail(const std::string& reason) { throw StepFailed{reason}; }
    void printRequests();
    // Prints what the analytics service decoded of the envelope.
    void printEnvelope(const devserver::AnalyticsEnvelope& envelope);
    void showScreen();
    // Tells one thing the seller does or the road finds out, placed after the requests that came
    // before it.
    void note(const std::string& text);
    void waitFor(const std::function<bool()>& condition, const std::string& what);
    std::shared_ptr<CommonViewController> waitForPage(const std::string& fragment, const std::string& what);
    // Waits for the stack to come to rest with a T on top.
    template <class T>
    std::shared_ptr<T> waitForTop(const std::string& what);
    size_t pictureRequests();
    // The value in the client's user defaults, or nothing when the key is not stored. Comparing
    // the result with a text therefore also fails for a missing key.
    std::optional<std::string> stored(const char* key);

    // Holds the device, the client and the development servers. The page members below point into
    // the running client, so run() lets go of them before it shuts the session down.
    ClientSession session_;
    // The step under way with its title below, kept so that run() can name the place when a step
    // fails.
    int step_ = 0;
    std::string stepTitle_;
    // The orders page of the second visit in step 3, used until step 8 goes back from it.
    std::shared_ptr<CommonViewController> ordersPage_;
    // Opened in step 8 and left on the stack beneath the Otter and Finch pages. Those steps return
    // to it with backTo(), and step 18 signs out from it.
    std::shared_ptr<CommonViewController> settingsPage_;
    // Opened by step 10 and shared from again in steps 11 and 13; step 14 pops it and lets it go.
    std::shared_ptr<CommonViewController> otterPage_;
    // Shared with the platform, which takes it as its current clock in run(), while the road keeps
    // this reference to move it forward.
    std::shared_ptr<ShiftedClock> clock_ = std::make_shared<ShiftedClock>();
};

// What arrived since the last output is printed first, so late requests appear under the step that
// caused them and not under the new heading. The step is recorded before the title is printed, for
// the message of a failure.
void Demo::step(int number, const std::string& title) {
    printRequests();
    step_ = number;
    stepTitle_ = title;
    std::cout << "\n== " << number << "/" << kSteps << "  " << title << " ==\n";
}

// Called before and after nearly everything that is printed, so requests appear close to the
// action that led to them. The steps' checks do not depend on this output: they read the lists and
// counts the servers keep themselves.
void Demo::printRequests() {
    for (const auto& request : session_.takeRequests())
        std::cout << "  server  " << request.method << " " << request.target << "\n";
    for (const auto& request : session_.takeOtterRequests())
        std::cout << "  otter   " << request.method << " " << request.target << "\n";
    for (const auto& request : session_.takeFinchRequests())
        std::cout << "  finch   " << request.method << (request.https ? " https " : " ") << request.target << "\n";
    // What the SDKs said on their own, as the road tells every outcome.
    for (const auto& line : ClientSession::describeSDKOutput(session_.takeStandardOutputLines()))
        std::cout << "  -> " << line << "\n";
    // Flushed at once, so the walk can be followed while it waits and its lines are out before a
    // failure is written to the other stream.
    std::cout.flush();
}

void Demo::showScreen() {
    printRequests();
    // The summary without the console's commands: the road types none.
    for (const auto& line : session_.describeScreen(false)) std::cout << "  " << line << "\n";
    std::cout.flush();
    // Moved only after the screen was printed, so the time counts for the page that is on top now.
    // Step 20 fails when the page views add up to no time at all, and this is what gives them
    // their durations.
    clock_->forward(kSecondsOnAScreen);
}

// Requests come out ahead of the note, which keeps the output in the order of events: what the
// last action caused, then what is said or done next.
void Demo::note(const std::string& text) {
    printRequests();
    std::cout << "  -> " << text << "\n";
    std::cout.flush();
}

// Waits until the condition holds and prints the requests as they come in meanwhile. Running out
// of time ends the step, so the caller may take the condition as met on return. `what` is worded
// to fit "no ... within N s". The condition is evaluated repeatedly, so it may look and remember
// what it found, but must not act on the client.
void Demo::waitFor(const std::function<bool()>& condition, const std::string& what) {
    if (!session_.waitFor(condition, kWaitSeconds, [this] { printRequests(); }))
        fail("no " + what + " within " + std::to_string(int(kWaitSeconds)) + " s");
    printRequests();
}

// The fragment is a piece of the page's address, such as "orderDetail.html", and is repeated in
// the failure to show which page was expected. The result is never null, because fail() does not
// return.
std::shared_ptr<CommonViewController> Demo::waitForPage(const std::string& fragment, const std::string& what) {
    auto page = session_.waitForPage(fragment, kWaitSeconds, [this] { printRequests(); });
    if (!page) fail("no " + what + " (" + fragment + ") within " + std::to_string(int(kWaitSeconds)) + " s");
    return page;
}

// A controller can be on top while its animation is still running, and a tap or Back() at that
// moment would meet a moving stack, so both the type and the rest are required. `found` is set
// anew at each look, so a controller seen in an earlier look is not returned by mistake.
template <class T>
std::shared_ptr<T> Demo::waitForTop(const std::string& what) {
    std::shared_ptr<T> found;
    waitFor(
        [&] {
            auto nav = session_.navigation();
            found = std::dynamic_pointer_cast<T>(session_.top());
            return nav && !nav->isTransitioning() && found;
        },
        what);
    return found;
}

// Counts over all requests the server has kept since its start, so a single number says little:
// callers compare one count with a later one.
size_t Demo::pictureRequests() {
    size_t count = 0;
    for (const auto& request : session_.server()->requests()) count += isPicture(request) ? 1 : 0;
    return count;
}

std::optional<std::string> Demo::stored(const char* key) {
    return UserDefaults::standardUserDefaults()->stringForKey(key);
}

// --- The road -------------------------------------------------------------------------------------

void Demo::startUp() {
    // Depends on a device without stored credentials: only then does the login check lead to the
    // entrance, which the step waits for.
    step(1, "Start-up and login check (nothing stored)");
    note("launching the client (it holds the launch for a second)");
    if (!session_.launch()) fail("the client did not launch");
    printRequests();
    // Looked at without waiting, so the login check must have reached the server by the time
    // launch() returns.
    if (session_.server()->loginChecks().empty()) fail("the server saw no login check");
    waitForTop<EntranceViewController>("entrance");
    showScreen();
    note("no seller stored: the entrance");
}

// Signs in through the page's own script, as a tap on its form would, and takes the personal
// centre on top as the sign that it worked. The stored credentials are checked as well, since
// openOrdersPage() builds later addresses from them and step 8 expects the name in the upload.
void Demo::signIn() {
    step(2, "Sign in");
    auto entrance = waitForTop<EntranceViewController>("entrance");
    note("tap the entrance's sign-in button");
    if (!tapView(entrance->signInButton)) fail("the sign-in button took no tap");
    auto login = waitForPage(kLoginPagePath, "sign-in page");
    showScreen();
    note(std::string("signIn('") + kSeller + "','" + kSellerPassword + "') on the sign-in page");
    session_.js(std::string("signIn('") + kSeller + "','" + kSellerPassword + "')");
    waitForTop<CenterPageContentViewController>("personal centre after the bridge's jump to \"center\"");
    showScreen();
    // A key that was not stored differs from any text, so this catches missing values as well as
    // wrong ones.
    if (stored("username") != kSeller || stored("password") != kSellerPassword || stored("isHaveShop") != "1")
        fail("the seller's credentials were not stored");
    note(std::string("stored: username ") + kSeller + ", password " + kSellerPassword + ", isHaveShop 1");
}

// Opens the orders page twice and compares the server's picture requests. The first visit fills
// the image cache; the second must show the same number of pictures without a single new request.
// The page of the second visit stays open for the steps that follow.
void Demo::orders() {
    step(3, "Orders page, then again from the image cache");
    auto center = waitForTop<CenterPageContentViewController>("personal centre");
    note("tap the orders tile");
    if (!tapView(center->bt2ImageView)) fail("the orders tile took no tap");
    auto page = waitForPage(kStockOrderListPath, "orders page");
    showScreen();
    // Copied, because the list serves below to look up each picture's file in the cache folder.
    const std::vector<std::string> pictures = page->webView->loadedImageURLs();
    note(std::to_string(pictures.size()) + " pictures on the page");
    if (pictures.size() != kOrderPictures) fail("the orders page shows " + std::to_string(pictures.size()) + " pictures");

    // The image cache fetches each picture it didn't have once more in the
    // background and writes it to its folder; those fills end first.
    auto cache = std::dynamic_pointer_cast<CustomURLCache>(URLCache::sharedURLCache());
    if (!cache) fail("the image cache is not installed");
    const std::string folder = cache->diskPath() + "/" + CustomURLCache::cacheFolder();
    // Both conditions are needed: a fetch still noted in the cache could send a request later, and
    // a finished one is of use to the second visit only when its file is there.
    waitFor(
        [&] {
            if (!cache->responseDictionary().empty()) return false;
            for (const auto& url : pictures)
                if (!std::filesystem::exists(folder + "/" + cache->cacheRequestFileName(url))) return false;
            return true;
        },
        "20 pictures in the image cache's folder");
    // Taken only now that the fills are over. Counted earlier, a fill still on its way would raise
    // the second count, and the step would report pictures fetched again although the cache
    // worked.
    const size_t before = pictureRequests();
    note("the image cache holds all " + std::to_string(pictures.size()) + " pictures in " + folder);
    // The same picture asked for twice is two requests but one path, so this set gives the number
    // of pictures behind the count above: a page load and a background fill of one picture add 2
    // there and 1 here.
    std::set<std::string> distinct;
    for (const auto& request : session_.server()->requests())
        if (isPicture(request)) distinct.insert(request.path);
    note("picture requests the server saw: " + std::to_string(before) + ", for " + std::to_string(distinct.size()) +
         " pictures (the page's loads and the image cache's background fills)");

    note("Back()");
    page->Back();
    waitForTop<CenterPageContentViewController>("personal centre after Back()");
    showScreen();

    note("tap the orders tile again");
    if (!tapView(center->bt2ImageView)) fail("the orders tile took no tap");
    // Kept in the member, unlike the page of the first visit, because steps 4 to 8 go on with this
    // one.
    ordersPage_ = waitForPage(kStockOrderListPath, "orders page (second visit)");
    showScreen();
    const size_t again = ordersPage_->webView->loadedImageURLs().size();
    const size_t after = pictureRequests();
    note(std::to_string(again) + " pictures on the page; picture requests the server saw: " + std::to_string(after) +
         (after == before ? " (unchanged: all answered from the image cache)" : ""));
    // Checked before the request count, since a page that showed no pictures at all would leave
    // that count unchanged too and pass for a working cache.
    if (again != kOrderPictures) fail("the orders page shows " + std::to_string(again) + " pictures the second time");
    if (after != before)
        fail("the pictures were fetched again (" + std::to_string(before) + " -> " + std::to_string(after) + ")");
}

// Goes from the orders page to an order and back. The return has to bring up the same page
// container, not a new one, because the callback is looked for in the log of that page's script.
void Demo::orderDetail() {
    step(4, "Order detail and back with a callback");
    note("openOrder(1001) on the orders page");
    ordersPage_->webView->stringByEvaluatingJavaScriptFromString("openOrder(1001)");
    auto detail = waitForPage("orderDetail.html", "order-detail page after the bridge's \"jump\"");
    showScreen();
    note("back() on the order-detail page");
    detail->webView->stringByEvaluatingJavaScriptFromString("back()");
    waitFor(
        [&] {
            // Compares the container itself, so another orders page on top would not do.
            auto nav = session_.navigation();
            return nav && !nav->isTransitioning() && session_.top() == ordersPage_;
        },
        "orders page after the bridge's \"pop\"");
    showScreen();
    // The callback may run after the pop has ended, so it gets a wait of its own. The script's
    // result comes back as text, which is why a boolean is compared with "true".
    waitFor([&] { return ordersPage_->webView->stringByEvaluatingJavaScriptFromString(
                             "tovaranLog.indexOf('orderUpdated') >= 0") == "true"; },
            "\"orderUpdated\" in the orders page's tovaranLog");
    note("orders page's tovaranLog: " +
         ordersPage_->webView->stringByEvaluatingJavaScriptFromString("tovaranLog.join(', ')"));
}

void Demo::orderNotes() {
    step(5, "Order notes fetched through the bridge's \"getUrl\"");
    // A plain pointer is enough here: ordersPage_ owns the web view and is not changed in this
    // step.
    auto* web = ordersPage_->webView.get();
    note("fetchOrders() on the orders page");
    // Emptying the log first makes its entry 0 the answer to this fetch and not an entry left from
    // step 4, such as "orderUpdated".
    web->stringByEvaluatingJavaScriptFromString("tovaranLog = []; fetchOrders()");
    // The page writes its count after the reply has come, so "3" shows that the whole way worked:
    // request, bridge, callback and display.
    waitFor([&] { return web->stringByEvaluatingJavaScriptFromString(
                             "document.getElementById('orderCount').innerHTML") == "3"; },
            "order notes on the orders page");
    note("the page received: " + web->stringByEvaluatingJavaScriptFromString("tovaranLog[0]"));
    note("the page shows " + web->stringByEvaluatingJavaScriptFromString(
                                 "document.getElementById('orderNotes').innerHTML"));

    note("fetchMissing() on the orders page (a path the server doesn't have)");
    // Searches the client's recent log for the text it writes when a fetch fails, and gives the
    // first such line or an empty text. The wait and the note below both use it.
    auto failureLine = [&]() -> std::string {
        for (const auto& line : session_.recentLogLines())
            if (line.find("发生错误！") != std::string::npos) return line;
        return {};
    };
    web->stringByEvaluatingJavaScriptFromString("tovaranLog = []; fetchMissing()");
    waitFor([&] { return !failureLine().empty(); }, "the client's log line for the failed fetch");
    note("the client logged: " + failureLine());
    // Read only after the client has logged the failure, when the outcome of the fetch is known.
    // The log was emptied just before, so a length of "0" means this fetch led to no call into the
    // page.
    const std::string calls = web->stringByEvaluatingJavaScriptFromString("tovaranLog.length");
    note("calls the page got: " + calls);
    if (calls != "0") fail("the page was called for a missing path");
}

// Follows one share all the way: the panel, the thumbnail, the message in the Pigeon app, the
// returning URL and the report to the server. The counts are taken before the first action, so
// that anything beyond them belongs to this share.
void Demo::share() {
    step(6, "Share the shop to Pigeon friends");
    auto* server = session_.server();
    auto pigeon = session_.pigeon();
    const size_t received = pigeon->received().size();
    const size_t reports = server->hitCount(kShareResultPath);

    note("share() on the orders page");
    ordersPage_->webView->stringByEvaluatingJavaScriptFromString("share()");
    std::shared_ptr<ShareActivityView> panel;
    // The condition also keeps the panel it found, so the buttons below come from the very panel
    // that ended the wait.
    waitFor([&] { return (panel = session_.sharePanel()) != nullptr; }, "share panel after the bridge's \"share\"");
    showScreen();
    std::shared_ptr<ButtonView> target;
    for (const auto& button : panel->buttonArray)
        if (button->text == kPigeonFriends) target = button;
    if (!target) fail(std::string("the panel offers no \"") + kPigeonFriends + "\"");

    note(std::string("tap \"") + kPigeonFriends + "\"");
    // Marks where this tap's requests begin in the server's list; what lies from this index on is
    // searched for the thumbnail.
    const size_t requestsBefore = server->requests().size();
    if (!target->imageButton->tap()) fail(std::string("\"") + kPigeonFriends + "\" took no tap");
    panel.reset();
    // The client loads the thumbnail before it leaves the message for Pigeon;
    // the load goes through the image cache like every picture's.
    const std::string thumbnailURL = ordersPage_->webView->shareImgLink;
    note("the share's picture: " + thumbnailURL);
    // One copy of the list for the whole search, so requests that arrive meanwhile do not change
    // it under the loop.
    const auto seen = server->requests();
    std::vector<devserver::DevServer::Request> thumbnails;
    for (size_t i = requestsBefore; i < seen.size(); ++i)
        if (isPicture(seen[i])) thumbnails.push_back(seen[i]);
    for (const auto& request : thumbnails) note("thumbnail request the server saw: " + request.method + " " + request.target);
    // No request is in order when the cache answered. That is not taken for granted: the file for
    // exactly this picture has to be in the cache's folder, otherwise the thumbnail came from
    // nowhere and the step fails.
    if (thumbnails.empty()) {
        auto cache = std::dynamic_pointer_cast<CustomURLCache>(URLCache::sharedURLCache());
        const std::string file = cache ? cache->diskPath() + "/" + CustomURLCache::cacheFolder() + "/" +
                                             cache->cacheRequestFileName(thumbnailURL)
                                       : std::string();
        if (file.empty() || !std::filesystem::exists(file))
            fail("the thumbnail was neither requested from the server nor in the image cache");
        note("thumbnail request: none reached the server; the image cache answered it (stored on the orders "
             "page's first visit)");
    }

    waitFor([&] { return pigeon->received().size() > received; }, "message in the Pigeon app");
    // The system switches to Pigeon: the client resigns active and enters
    // the background (its statistics client reports the move, step 7).
    note("the Pigeon app takes the screen: the client resigns active and enters the background");
    // Only after the message has arrived, as the switch of apps would happen on a phone. Step 7
    // depends on this move: it is what makes the client record "onBackground_PG" and send its
    // batch.
    if (!Application::sharedApplication()->enterBackground()) fail("the client did not enter the background");
    // `received` was the number of messages before the share, which makes it the index of the
    // first new one: with none before, it is message 0.
    const standin::PigeonMessage message = pigeon->received().at(received);
    note("the Pigeon app received:");
    for (const auto& line : ClientSession::describePigeonMessage(message)) std::cout << "       " << line << "\n";
    if (!message.dictionary) fail("the Pigeon app found no message on the pasteboard");
    if (message.appId != kPigeonAppId) fail("the message is for app id \"" + message.appId + "\"");
    if (message.scene != 0) fail("the message goes to scene " + std::to_string(message.scene) + ", not to friends");
    if (!message.webpageUrl() || message.webpageUrl()->find("way=1") == std::string::npos)
        fail("the message carries no web page with way=1");
    if (!message.thumbData) fail("the message carries no thumbnail");
    // Both values are needed below: the result is printed, and the answer's URL is the one the
    // next wait looks for.
    if (!message.answeredResult || !message.answerOpened) fail("the Pigeon app did not answer");
    note("the Pigeon app answered " + std::to_string(*message.answeredResult) + " and opened " + message.answerURL);

    waitFor(
        [&] {
            // A URL counts only when it was delivered as well as opened, and it must be the very
            // answer of this message, so an earlier return to the client is not taken for it.
            for (const auto& opened : Application::openedURLs())
                if (opened.delivered && opened.url && opened.url->absoluteString() == message.answerURL) return true;
            return false;
        },
        "returning URL handed to the client");
    note("the returning URL went to the client; its application delegate routes it to the Pigeon SDK");
    // The report is sent only after the client has read Pigeon's answer, so a count above the one
    // from before the tap shows that the way back worked too.
    waitFor([&] { return server->hitCount(kShareResultPath) > reports; },
            "share-result report (the login check asked for statistics)");
    for (const auto& request : server->requests()) {
        if (request.path.find(kShareResultPath) == std::string::npos) continue;
        const auto code = request.queryValues.find("code");
        const std::string value = code == request.queryValues.end() ? std::string("(none)") : code->second;
        note("onResp arrived: the share was reported with code " + value);
        if (value != "0") fail("the share-result report has code " + value + ", not 0");
    }
}

// Checks the batch that step 6 set off by sending the client to the background, then brings the
// client back. It expects one batch with two events in the order they were recorded, and an empty
// store afterwards.
void Demo::statistics() {
    step(7, "Statistics batch sent when the client went to the background");
    auto& service = session_.server()->statService();
    note("the device is on the mobile network: the start's session event waited in the store; "
         "\"onBackground_PG\" goes out at once behind it");
    waitFor([&] { return service.reportCount() > 0; }, "statistics batch at the development server");
    // The store deletes what was sent once the dispatcher has the 200.
    pigeon::PGStatDispatcher::getInstance()->taskQueue()->sync([] {});
    // Waiting on the two queues with empty blocks lets the work queued before them finish. The
    // dispatcher comes first because it asks for the deletion; the store's queue waited on first
    // could be idle before the deletion was even queued.
    pigeon::PGStatStore::getInstance()->taskQueue()->sync([] {});
    const auto reports = service.reports();
    note("the development server decoded " + std::to_string(reports.size()) + " batch(es):");
    for (const auto& report : reports) {
        std::istringstream lines(devserver::formatStatReport(report));
        for (std::string line; std::getline(lines, line);) std::cout << "       " << line << "\n";
    }
    // Two batches would mean that the stored event and the background event went out separately,
    // so not more than one is accepted either.
    if (reports.size() != 1) fail("the statistics service got " + std::to_string(reports.size()) + " batches, not 1");
    const auto& batch = reports.front();
    // Tested before the events are looked at, because an undecoded batch has nothing reliable to
    // count; the size in turn is tested before the events 0 and 1 are read.
    if (!batch.decoded()) fail("the batch did not decode: " + batch.error);
    if (batch.events.size() != 2) fail("the batch holds " + std::to_string(batch.events.size()) + " events, not 2");
    // Looks for the event's type in the JSON as it was sent, so it depends on there being no blank
    // after the colon.
    if (batch.events[0].find("\"et\":2") == std::string::npos)
        fail("the batch does not start with the stored session event");
    if (batch.events[1].find("\"ei\":\"onBackground_PG\"") == std::string::npos)
        fail("the batch's second event is not \"onBackground_PG\"");
    auto store = pigeon::PGStatStore::getInstance();
    // Asks for the number of events in two ways and requires zero from both, so neither may still
    // show an event that has been sent.
    if (store->getStoredEventsNum() != 0 || store->storedEventCount() != 0)
        fail("events are left in the statistics store");
    note("the statistics store is empty");
    note("the seller comes back to the client: it enters the foreground");
    if (!Application::sharedApplication()->enterForeground()) fail("the client did not come back to the foreground");
}

// Follows a picture from the library to the server. The generated photo goes through the picker
// and the crop screen, the saved file is read back and measured, and the upload is compared with
// that file. On the way the step leaves the orders page and opens the settings page that later
// steps return to.
void Demo::photo() {
    step(8, "Avatar from the photo library: crop, save, preview, upload");
    note("Back()");
    ordersPage_->Back();
    // The page has been told to go, so the road gives up its reference as well; otherwise the
    // member would keep the popped container alive.
    ordersPage_.reset();
    auto center = waitForTop<CenterPageContentViewController>("personal centre after Back()");
    showScreen();
    note("tap the settings tile");
    if (!tapView(center->bt6ImageView)) fail("the settings tile took no tap");
    settingsPage_ = waitForPage(kSetUpPath, "settings page");
    showScreen();

    note("uploadAvatar() on the settings page: the bridge's \"upload\"");
    settingsPage_->webView->stringByEvaluatingJavaScriptFromString("uploadAvatar()");
    std::shared_ptr<ActionSheet> sheet;
    waitFor(
        [&] {
            auto sheets = ActionSheet::visibleActionSheets();
            if (!sheets.empty()) sheet = sheets.front();
            return sheet != nullptr;
        },
        "action sheet of \"upload\"");
    std::string buttons;
    // The titles are numbered from 1 for the reader, while the sheet's own indexes start at 0.
    for (int64_t i = 0; i < sheet->numberOfButtons(); ++i)
        buttons += (i ? ", " : "") + std::to_string(i + 1) + " " + sheet->buttonTitleAtIndex(i).value_or("");
    note("action sheet \"" + sheet->title + "\": " + buttons);
    note(std::string("tap \"") + kFromLibrary + "\"");
    // -1 stands for "not found". The test below stops at it before the sheet is tapped, so no
    // invalid index reaches tapButtonAtIndex().
    int64_t library = -1;
    for (int64_t i = 0; i < sheet->numberOfButtons(); ++i)
        if (sheet->buttonTitleAtIndex(i) == kFromLibrary) library = i;
    if (library < 0 || !sheet->tapButtonAtIndex(library)) fail(std::string("no \"") + kFromLibrary + "\" to tap");
    sheet.reset();
    std::shared_ptr<ImagePickerController> picker;
    waitFor(
        [&] {
            // The cast gives null for anything else that might be presented, and the second
            // condition holds the road back until the picker's animation has ended.
            picker = std::dynamic_pointer_cast<ImagePickerController>(settingsPage_->presentedViewController());
            return picker && !picker->isBeingPresented();
        },
        "photo library picker");

    // A photo taken in portrait: the sensor's landscape pixels with the
    // orientation "right" in its EXIF data.
    const auto photo = portraitPhoto();
    note("the picker gets a JPEG of " + std::to_string(photo->pixelWidth()) + "x" +
         std::to_string(photo->pixelHeight()) + " pixels taken in portrait (orientation right)");
    if (!picker->pickImage(photo)) fail("the picker took no picture");
    picker.reset();
    std::shared_ptr<ICKImageCropViewController> crop;
    waitFor(
        [&] {
            // The crop screen is ready when it is on top and at rest, its scroll view has its
            // picture, and the settings page no longer presents the picker. Without the picture,
            // the zoom and offset read next would not be those of the photo.
            crop = std::dynamic_pointer_cast<ICKImageCropViewController>(session_.top());
            auto nav = session_.navigation();
            return crop && crop->imageScrollView()->zoomView && nav && !nav->isTransitioning() &&
                   !settingsPage_->presentedViewController();
        },
        "crop screen");
    auto scroll = crop->imageScrollView();
    // Reads the scroll view and the crop rectangle anew at each call, so the same words serve
    // before and after the move.
    auto describe = [&] {
        const auto rect = crop->cropRect();
        return "zoom " + formatNumber(scroll->zoomScale()) + ", offset (" + formatNumber(scroll->contentOffset().x) +
               ", " + formatNumber(scroll->contentOffset().y) + "), crop rectangle (" + formatNumber(rect.origin.x) +
               ", " + formatNumber(rect.origin.y) + ", " + formatNumber(rect.size.width) + ", " +
               formatNumber(rect.size.height) + ")";
    };
    note("the crop screen shows it: " + describe());
    // Zoomed first and moved second: a new zoom factor can change the offset by itself, so the 30
    // and 20 points are added to the offset the zoom has left. The picture is thus cropped from a
    // place other than the one the screen opened with.
    scroll->setZoomScale(scroll->zoomScale() * 1.5);
    scroll->setContentOffset({scroll->contentOffset().x + 30, scroll->contentOffset().y + 20});
    note("moved and zoomed: " + describe());
    note("tap \"选择\"");
    if (!crop->chooseButton()->tap()) fail("\"选择\" took no tap");
    crop.reset();
    // Compares with the page the upload started from, so the crop screen must have returned there
    // and not opened another.
    waitFor([&] { return session_.top() == settingsPage_ && !session_.navigation()->isTransitioning(); },
            "settings page after the crop");
    const std::string saved = settingsPage_->webView->lastSavedImagePath;
    if (saved.empty() || !std::filesystem::exists(saved)) fail("no picture was saved");
    // Read back from the file, so the size checked is that of the picture on disk, which is also
    // what gets uploaded.
    auto stored = Image::imageWithContentsOfFile(saved);
    if (!stored) fail("the saved picture does not read as an image");
    note("saved " + saved + ": PNG, " + std::to_string(stored->pixelWidth()) + "x" +
         std::to_string(stored->pixelHeight()) + " pixels, " + std::to_string(std::filesystem::file_size(saved)) +
         " bytes");
    // The saved width must be 100 pixels whatever the zoom was; the height is printed but not
    // checked.
    if (stored->pixelWidth() != 100) fail("the saved picture is not 100 pixels wide");
    const std::string log = settingsPage_->webView->stringByEvaluatingJavaScriptFromString("tovaranLog.join('|')");
    // The page gets the path with its blanks escaped, as in "/a b.png" to "/a%20b.png", so the
    // plain path would not be found in its log.
    const std::string expected = "previewImage2:" + replaceAll(saved, " ", "%20");
    if (log.find(expected) == std::string::npos) fail("the page's previewImage2 did not get the path (log: " + log + ")");
    note("the page's previewImage2 got the path");

    // The client itself uploads nothing; the run stands in for the caller.
    auto* server = session_.server();
    // Counted before postData(), so the wait ends with a new upload and not with one the server
    // already had.
    const size_t uploads = server->uploads().size();
    note("postData(): the saved picture goes to the server with the stored user name");
    settingsPage_->webView->postData();
    waitFor([&] { return server->uploads().size() > uploads; }, "picture upload at the development server");
    const auto upload = server->uploads().back();
    note("the server stored: " + devserver::formatUpload(upload));
    // The picture arrives as text in the upload and as bytes from the file, so the file's bytes
    // are put into a string for the comparison, length included.
    const auto bytes = readFile(saved);
    if (!bytes || upload.picture != std::string(bytes->begin(), bytes->end()))
        fail("the server's picture differs from the saved file");
    // The field is looked for first, because at() throws on a missing key, and that exception is
    // not one run() catches.
    if (upload.fields.count("userName") == 0 || upload.fields.at("userName") != kSeller)
        fail("the upload's \"userName\" is not the seller");
    note("the server's picture is the saved file, byte for byte");
}

// --- The Otter road ------------------------------------------------------------------------------

std::shared_ptr<CommonViewController> Demo::openOrdersPage(const std::string& query, const std::string& what) {
    // Makes the container itself instead of tapping the tile, since the tile leaves no way to add
    // a query. The extra query goes behind the credentials: "shareTitle=x" gives an address ending
    // in "&shareTitle=x", and an empty one adds nothing, not even the "&".
    auto page = std::make_shared<CommonViewController>();
    const auto& delegate = session_.delegate();
    std::string credentials = credentialsQuery(stored("username"), stored("password"));
    if (!query.empty()) credentials += "&" + query;
    openPage(session_.navigation(), page,
             tovaran::pageAddress(delegate->serverAddress(), delegate->serverVersion(), kStockOrderListPath,
                                  credentials),
             "我的订单");
    return waitForPage(kStockOrderListPath, what);
}

void Demo::tapShareTarget(const std::shared_ptr<CommonViewController>& page, const std::string& label) {
    // The tap can run the client's send before it returns, so callers take their counts of
    // messages, reports and opened URLs before they call this.
    note("share() on the page");
    page->webView->stringByEvaluatingJavaScriptFromString("share()");
    std::shared_ptr<ShareActivityView> panel;
    waitFor([&] { return (panel = session_.sharePanel()) != nullptr; }, "share panel after the bridge's \"share\"");
    showScreen();
    std::shared_ptr<ButtonView> target;
    for (const auto& button : panel->buttonArray)
        if (button->text == label) target = button;
    if (!target) fail("the panel offers no \"" + label + "\"");
    // Lets go of the panel before the tap, which may close it; `target` keeps the button itself
    // alive until the tap is done.
    panel.reset();
    note("tap \"" + label + "\"");
    if (!target->imageButton->tap()) fail("\"" + label + "\" took no tap");
}

void Demo::backTo(const std::shared_ptr<ViewController>& page, const std::string& what) {
    // Goes back one container at a time. Each round waits until the top has changed and the
    // animation has ended, since a second Back() during a pop would meet a stack that is still
    // moving. A failure in any round names the final goal.
    while (session_.top() && session_.top() != page) {
        auto top = session_.topPage();
        if (!top) fail("no page container to go back from");
        top->Back();
        waitFor([&] { return session_.top() != top && !session_.navigation()->isTransitioning(); }, what);
    }
}

std::vector<devserver::OtterServer::Report> Demo::otterReportsSince(size_t from,
                                                                   devserver::OtterServer::ReportKind kind) {
    std::vector<devserver::OtterServer::Report> found;
    // A copy of the reports taken at this moment. `from` is the count the caller noted earlier, so
    // the first new report has that index, and with nothing new the loop does not run and the
    // result is empty.
    const auto reports = session_.otterServer()->reports();
    for (size_t i = from; i < reports.size(); ++i)
        if (reports[i].kind == kind) found.push_back(reports[i]);
    return found;
}

std::string Demo::waitForReturningURL(size_t from, const std::string& prefix, const std::string& what) {
    std::string found;
    waitFor(
        [&] {
            const auto opened = Application::openedURLs();
            // Takes the first URL that was delivered, went to the client and begins with the
            // prefix; rfind() from position 0 matches at the very start only. URLs opened for
            // other apps, such as the share on its way to the Otter app, are passed over.
            for (size_t i = from; i < opened.size(); ++i)
                if (opened[i].delivered && opened[i].application == kClientBundleIdentifier && opened[i].url &&
                    opened[i].url->absoluteString().rfind(prefix, 0) == 0) {
                    found = opened[i].url->absoluteString();
                    return true;
                }
            return false;
        },
        what);
    return found;
}

// Does nothing on the client: it looks at what the page containers of the earlier steps have
// already caused on the Otter server, in the settings file and on the registration board.
void Demo::otterSignIn() {
    step(9, "Otter: every page container's sign-in object registers the client");
    auto* otter = session_.otterServer();
    note("the client's Info.plist declares \"" + kHeronScheme + "\" (sign-in and web share results) and \"" +
         otterPluginScheme() + "\" (the Otter app's answers), and points every Otter host at " +
         otter->hostPort());
    const size_t policies = otter->hitCount(devserver::kOtterPolicyPath);
    const size_t limits = otter->hitCount(devserver::kOtterLimitPath);
    note("each page container made so far made a sign-in object, which sent both configuration requests: " +
         std::to_string(policies) + " policy and " + std::to_string(limits) + " share-limit request(s)");
    // Each sign-in object sends one request of either kind, so the two counts must be equal; zero
    // of both would be equal too and is ruled out separately.
    if (policies == 0 || policies != limits) fail("the configuration requests are not in pairs");
    note("the share-limit reply: " + otter->limitReplyBody() + " (subcode 1: the web share stays off)");
    const std::string configFile = Sandbox::current()->documentsDirectory() + "/HRSdkConfig.plist";
    auto config = PropertyList::readFile(configFile);
    // Points into `config`, which therefore has to live as long as the pointer is used. It is null
    // when the file cannot be read, is no dictionary or lacks the key.
    const Value* webShare = config && config->isDictionary() ? config->find("SDKWebViewOtterShare") : nullptr;
    note("the SDK's settings file HRSdkConfig.plist: SDKWebViewOtterShare = " +
         (webShare ? webShare->description() : std::string("(none)")));
    if (!webShare || webShare->intValue() != 2) fail("the SDK did not store the web share as off (2)");

    const auto records = standin::OtterApp::registrations();
    note("the Otter registration board (\"" + std::string(standin::kOtterRegistrationBoard) + "\") holds " +
         std::to_string(records.size()) + " record(s):");
    bool found = false;
    for (const auto& record : records) {
        std::cout << "       scheme " << record.scheme << ", bundle " << record.bundleIdentifier << ", name \""
                  << record.displayName << "\", version " << record.version << ", API " << record.apiVersion << "\n";
        // The match, once found, is kept while the remaining records are printed. Scheme and
        // bundle must fit in the same record.
        found = found || (record.scheme == otterPluginScheme() && record.bundleIdentifier == kClientBundleIdentifier);
    }
    if (!found) fail("the board holds no record of the client with the scheme " + otterPluginScheme());
}

// Runs twice: for friends as step 10 and for the zone as step 11. The first call opens otterPage_
// and the second shares from the same page, so the friends' share has to come first.
void Demo::otterShare(bool zone) {
    const std::string label = zone ? kOtterZone : kOtterFriends;
    step(zone ? 11 : 10, std::string("Share the shop to ") + (zone ? "Otter Zone" : "Otter friends"));
    auto* server = session_.server();
    auto* otter = session_.otterServer();
    auto app = session_.otterApp();
    if (!zone) {
        note("a new orders page");
        otterPage_ = openOrdersPage("", "orders page");
        showScreen();
    }
    const size_t received = app->received().size();
    const size_t reports = otter->reports().size();
    const size_t requests = server->requests().size();
    const size_t opened = Application::openedURLs().size();
    tapShareTarget(otterPage_, label);
    // The tap ran the send: the link's picture is only a URL, so the send
    // answers 7 and a task fetches the picture before it sends again.
    if (app->received().size() != received) fail("the Otter app got the share before the picture was fetched");
    // An alert is how the client shows a refused send, so none may be visible while the send is
    // only put off.
    if (!AlertView::visibleAlertViews().empty()) fail("the send was refused with an alert");
    note("the send returned 7 (deferred): nothing opened, no alert; the preview task fetches " +
         otterPage_->webView->shareImgLink);
    waitFor([&] { return app->received().size() > received; }, "share in the Otter app");
    const auto seen = server->requests();
    // Only tells where the picture came from. Either source is fine here, because the preview is
    // checked below in what the Otter app received.
    bool fetched = false;
    for (size_t i = requests; i < seen.size(); ++i)
        if (isPicture(seen[i])) {
            note("the preview request the development server saw: " + seen[i].method + " " + seen[i].target);
            fetched = true;
        }
    if (!fetched) note("the preview request reached no server: the image cache answered it (stored on the orders page)");

    const standin::OtterAppRequest request = app->received().at(received);
    note("the task sent again; the Otter app received:");
    for (const auto& line : ClientSession::describeOtterRequest(request)) std::cout << "       " << line << "\n";
    if (!request.isShare) fail("the Otter app got no share");
    if (request.value("callback_name") != otterPluginScheme())
        fail("the share's callback_name is not " + otterPluginScheme());
    if (!request.caller) fail("the Otter app found no record of the caller on the registration board");
    // The target chosen on the panel arrives as the request's shareType: "0" for friends and "1"
    // for the zone.
    if (request.value("shareType") != (zone ? "1" : "0")) fail("the share's shareType is not " + std::string(zone ? "1" : "0"));
    if (!request.value("title") || request.value("title")->empty()) fail("the share carries no title");
    if (!request.largeData) fail("the share's large data was not on the pasteboard");
    // The picture travels on a pasteboard beside the URL. It has to be there, be data and not be
    // empty, tested in this order because each test relies on the one before it.
    auto preview = request.largeData->find("previewimagedata");
    if (preview == request.largeData->end() || !preview->second.isData() || preview->second.asData()->empty())
        fail("the large data holds no preview picture");
    note("the preview picture travelled as large data on the " +
         std::string(request.largeDataOnGeneralPasteboard ? "general pasteboard" : "named board \"" +
                                                                std::string(standin::kOtterLargeDataBoard) + "\"") +
         ": " + std::to_string(preview->second.asData()->size()) + " bytes");
    if (request.answeredError != standin::OtterApp::kErrorSuccess || !request.answerOpened)
        fail("the Otter app did not answer error 0");
    const std::string answer = waitForReturningURL(opened, otterPluginScheme() + "://", "the Otter app's answer in the client");
    note("the Otter app's answer reached the client: " + answer);
    // The statistics report follows the app's answer and is waited for; a check report is only
    // printed when there is one, as a deferred send makes none.
    waitFor([&] { return !otterReportsSince(reports, devserver::OtterServer::ReportKind::Statistics).empty(); },
            "share report at the Otter server");
    for (const auto& report : otterReportsSince(reports, devserver::OtterServer::ReportKind::Statistics))
        note("the Otter server took a " + describeOtterReport(report));
    const auto checks = otterReportsSince(reports, devserver::OtterServer::ReportKind::Check);
    for (const auto& report : checks) note("the Otter server took a " + describeOtterReport(report));
    if (checks.empty()) note("no check report: a send answered 7 is not reported as a check");
    if (!AlertView::visibleAlertViews().empty()) fail("an alert shows after the share");
}

// One unit above the limit, so the refusal can come from nothing but the length. The same page
// without a long title was shared in step 10, and here the send must end in an alert and a check
// report with code 5, with nothing reaching the Otter app.
void Demo::otterLongTitle() {
    step(12, "A share title of " + std::to_string(kOtterTitleLimit + 1) + " UTF-16 units");
    auto* otter = session_.otterServer();
    auto app = session_.otterApp();
    // 128 units of the shop's name, and one more.
    std::string title;
    while (utf16Length(title) < kOtterTitleLimit) title += "小林的店";
    // The shop's name has 4 units, so the loop adds it 32 times and stops at exactly 128; this
    // character makes it 129. Each of the name's characters is one UTF-16 unit but three bytes of
    // UTF-8, so the length must not be taken from size().
    title += "!";
    note("an orders page whose share title is \"小林的店\" 32 times and \"!\" (" +
         std::to_string(utf16Length(title)) + " units)");
    // Leaves only ASCII letters and digits as they are. The name's characters become escapes of
    // their UTF-8 bytes and "!" becomes "%21", so nothing in the title can end the value or start
    // another one in the query.
    auto page = openOrdersPage("shareTitle=" + percentEncode(title, CharacterSet::fromRanges({{'a', 'z'}, {'A', 'Z'}, {'0', '9'}})),
                               "orders page with a long share title");
    showScreen();
    const size_t received = app->received().size();
    const size_t reports = otter->reports().size();
    tapShareTarget(page, kOtterFriends);
    std::shared_ptr<AlertView> alert;
    waitFor(
        [&] {
            auto alerts = AlertView::visibleAlertViews();
            if (!alerts.empty()) alert = alerts.back();
            return alert != nullptr;
        },
        "the send's alert");
    note("alert \"" + alert->title + "\" \"" + alert->message + "\"");
    if (alert->message != "发送参数错误") fail("the alert does not say \"发送参数错误\"");
    // The alert may be seen before the report has reached the server, so the report gets its own
    // wait before the first one is read.
    waitFor([&] { return !otterReportsSince(reports, devserver::OtterServer::ReportKind::Check).empty(); },
            "check report at the Otter server");
    const auto check = otterReportsSince(reports, devserver::OtterServer::ReportKind::Check).front();
    note("the Otter server took a " + describeOtterReport(check));
    if (check.record.count("code") == 0 || check.record.at("code") != "5") fail("the check report's code is not 5");
    note("the send returned 5 (invalid parameters)");
    if (app->received().size() != received) fail("the Otter app got the share");
    note("tap \"" + alert->buttonTitleAtIndex(0).value_or("") + "\"");
    // Closes the alert before going back. Later steps take a visible alert as a failed share and
    // would stumble over this one.
    alert->tapButtonAtIndex(0);
    alert.reset();
    page.reset();
    backTo(otterPage_, "the first Otter orders page");
    showScreen();
}

// Shares with the Otter app removed. The client must fall back to the page in the browser, and the
// result must return on the other of its two Otter schemes, the one of the sign-in SDK.
void Demo::otterBrowser() {
    step(13, "No Otter app: the share page in the browser");
    auto* otter = session_.otterServer();
    auto browser = session_.browser();
    std::string error;
    note("remove the Otter app from the device");
    if (!session_.removeOtterApp(error)) fail("the Otter app was not removed: " + error);
    // Counted after the removal and right before the share, so index `visits` is the first page
    // the browser opens for it and index `handed` the first URL it passes on.
    const size_t visits = browser->visits().size();
    const size_t handed = browser->handedOver().size();
    const size_t reports = otter->reports().size();
    const size_t opened = Application::openedURLs().size();
    tapShareTarget(otterPage_, kOtterFriends);
    waitFor([&] { return browser->visits().size() > visits; }, "the share page in the browser");
    note("the browser was asked for " + browser->visits().at(visits).url);
    if (browser->visits().at(visits).pageAddress.find(devserver::kOtterFriendBrowserPagePath) == std::string::npos)
        fail("the browser was not sent to " + std::string(devserver::kOtterFriendBrowserPagePath));
    waitFor([&] { return browser->handedOver().size() > handed; }, "the page's result URL");
    const auto handOver = browser->handedOver().at(handed);
    note("the page went to " + handOver.url + (handOver.opened ? "; the browser handed it to the client" : ""));
    if (!handOver.opened) fail("no app took the page's result URL");
    const std::string result = waitForReturningURL(opened, kHeronScheme + "://", "the result URL in the client");
    // The page can report other outcomes on the same scheme, so the arrival of the URL alone does
    // not show that the share went through.
    if (result.find("result=complete") == std::string::npos) fail("the page's result is not complete: " + result);
    note("the client took it on its \"" + kHeronScheme + "\" scheme (the application delegate routes it to the "
         "sign-in SDK): " + result);
    waitFor([&] { return !otterReportsSince(reports, devserver::OtterServer::ReportKind::Check).empty(); },
            "check report at the Otter server");
    for (const auto& report : otterReportsSince(reports, devserver::OtterServer::ReportKind::Check))
        note("the Otter server took a " + describeOtterReport(report));
    if (!AlertView::visibleAlertViews().empty()) fail("an alert shows after the share");
    note("install the Otter app again");
    // Step 14 has to show that the SDK uses its own page although the Otter app is on the device,
    // so the app must be back before it.
    if (!session_.installOtterApp(error)) fail("the Otter app was not installed: " + error);
}

// Switches the web share on at the server, lets a new page fetch that setting, and shares in the
// SDK's own window. At the end the setting is switched off again and the stack returns to the
// settings page.
void Demo::otterWebShare() {
    step(14, "Web share on: the SDK's own share page");
    auto* otter = session_.otterServer();
    note("the Otter server's share-limit reply now says subcode 0");
    // Set before the page is opened, because the page's sign-in object asks for the configuration
    // when it is made; a later change would not reach it.
    otter->setLimitSubcode(0);
    note(otter->limitReplyBody());
    const size_t limits = otter->hitCount(devserver::kOtterLimitPath);
    const std::string configFile = Sandbox::current()->documentsDirectory() + "/HRSdkConfig.plist";
    // Reads the file again at each call, since the SDK rewrites it while the road waits. -1 stands
    // for a file or key that is not there and differs from both settings, 1 for on and 2 for off.
    auto webShareSetting = [&]() -> int64_t {
        auto config = PropertyList::readFile(configFile);
        const Value* value = config && config->isDictionary() ? config->find("SDKWebViewOtterShare") : nullptr;
        return value ? value->intValue() : -1;
    };
    note("a new orders page: its sign-in object asks for the configuration again");
    auto page = openOrdersPage("", "orders page");
    showScreen();
    // The request alone is not enough: the SDK has to write the reply to its settings before the
    // tap, or the share would still go to the Otter app.
    waitFor([&] { return otter->hitCount(devserver::kOtterLimitPath) > limits && webShareSetting() == 1; },
            "the web share switched on in HRSdkConfig.plist");
    note("HRSdkConfig.plist: SDKWebViewOtterShare = 1 (web share on)");

    auto app = session_.otterApp();
    const size_t received = app->received().size();
    const size_t pages = otter->hitCount(devserver::kOtterFriendSharePagePath);
    const size_t opened = Application::openedURLs().size();
    tapShareTarget(page, kOtterFriends);
    std::shared_ptr<WebView> web;
    waitFor([&] { return (web = session_.sdkWebView()) != nullptr; }, "the SDK's share window");
    note("the SDK's window shows its share page");
    waitFor([&] { return otter->hitCount(devserver::kOtterFriendSharePagePath) > pages; }, "the share page's request");
    for (const auto& request : otter->requests())
        if (request.path == devserver::kOtterFriendSharePagePath) {
            const auto type = request.queryValues.find("shareType");
            const auto upload = request.queryValues.find("uploadid");
            note("the page's shareType is " + (type == request.queryValues.end() ? std::string("(none)") : type->second) +
                 (upload == request.queryValues.end()
                      ? ": the preview is a URL the page shows itself, so it asks the client for no upload"
                      : ", uploadid " + upload->second));
        }
    // Released before the wait for the window to go, so the road's own reference does not keep the
    // web view alive.
    web.reset();
    const std::string result = waitForReturningURL(opened, kHeronScheme + "://", "the share page's result URL in the client");
    note("the page reported its result and ended the share; the SDK closed its window and handed the result to the "
         "client: " + result);
    waitFor([&] { return session_.sdkWebView() == nullptr; }, "the SDK's window gone");
    note("the SDK's window is gone");
    if (app->received().size() != received) fail("the Otter app got the share");
    if (!AlertView::visibleAlertViews().empty()) fail("an alert shows after the share");
    note("the share-limit reply goes back to subcode 1");
    otter->setLimitSubcode(1);
    page.reset();
    // Two orders pages lie above the settings page by now, this step's and otterPage_; backTo()
    // pops both.
    backTo(settingsPage_, "the settings page");
    otterPage_.reset();
}

// --- The Finch road ------------------------------------------------------------------------------

void Demo::finchStart() {
    step(15, "Finch: the client registered at start-up and has its install id");
    // Only checks what the start has brought about: the record on the pasteboard, the install-id
    // request and the id the SDK stored. The id is waited for separately, as it is stored after
    // the server's reply.
    auto* finch = session_.finchServer();
    note("the client's Info.plist declares \"fn" + std::string(kFinchAppKey) + "\" (the Finch answers) and points "
         "the Finch hosts at " + finch->hostPort() + " (http) and " + finch->httpsHostPort() + " (https)");
    const auto registered = standin::FinchApp::registeredApps();
    bool found = false;
    for (const auto& [key, record] : registered.apps) {
        note("the registered-apps pasteboard (\"" + std::string(standin::kFinchRegisteredAppsPasteboard) +
             "\") holds " + key + ": " + record.bundleID.value_or("(no bundle id)") + " \"" +
             record.name.value_or("") + "\"");
        // The app key and the bundle id must belong to the same record. A record without a bundle
        // id does not match.
        found = found || (key == kFinchAppKey && record.bundleID == std::string(kClientBundleIdentifier));
    }
    if (!found) fail("the registered-apps pasteboard holds no record of the client");
    waitFor([&] { return !finch->aidFetches().empty(); }, "install-id request at the Finch server");
    const auto fetch = finch->aidFetches().front();
    if (!fetch.fingerprint) fail("the Finch server could not read the device fingerprint: " + fetch.fingerprintError);
    note("the Finch server decrypted the device fingerprint: " + *fetch.fingerprint);
    waitFor([&] { return stored("FINCHSDKAID").has_value(); }, "stored install id");
    note("the SDK keeps the install id " + *stored("FINCHSDKAID") + " (FINCHSDKAID)");
}

// Shares through the installed Finch app, set to answer with success. The client must then hold a
// token, which it takes from the app's answer.
void Demo::finchShare() {
    step(16, "Share the shop to Finch through the Finch app");
    auto app = session_.finchApp();
    const auto& delegate = session_.delegate();
    app->setMode(standin::FinchApp::Mode::Success);
    const size_t received = app->received().size();
    const size_t opened = Application::openedURLs().size();
    auto page = openOrdersPage("", "orders page");
    tapShareTarget(page, kFinch);
    waitFor([&] { return app->received().size() > received; }, "share request in the Finch app");
    const auto request = app->received().at(received);
    note("the Finch app received:");
    for (const auto& line : ClientSession::describeFinchRequest(request)) std::cout << "       " << line << "\n";
    if (request.className != "FNSendMessageToFinchRequest") fail("the Finch app got no share request");
    if (request.answeredStatus() != standin::FinchApp::kStatusSuccess) fail("the Finch app did not answer 0");
    // The scheme is "fn" followed by the app key, and the prefix includes the host "response", so
    // other URLs on the same scheme do not end the wait.
    const std::string answer = waitForReturningURL(opened, "fn" + std::string(kFinchAppKey) + "://response",
                                                   "the Finch app's answer in the client");
    note("the Finch app's answer reached the client: " + answer);
    // The token is kept once the delegate has handled the answer, which can be after the URL was
    // delivered.
    waitFor([&] { return delegate->fntoken.has_value(); }, "Finch token kept by the client");
    note("the client keeps the Finch token " + *delegate->fntoken + " and user id " +
         delegate->fnCurrentUserID.value_or("(none)"));
    backTo(settingsPage_, "the settings page");
}

void Demo::finchComposer() {
    step(17, "No Finch app: the SDK's web share composer signs in and shares");
    auto* finch = session_.finchServer();
    // Fetched before the removal and held, so that its list can show at the end that the removed
    // app got nothing.
    auto app = session_.finchApp();
    const auto& delegate = session_.delegate();
    std::string error;
    note("remove the Finch app from the device");
    if (!session_.removeFinchApp(error)) fail("the Finch app was not removed: " + error);
    const size_t received = app->received().size();
    const size_t finchURLs = session_.finchURLs().size();
    // The number of share-page requests so far, and with it the index of the one this share will
    // make.
    const size_t pages = finch->requestsTo(devserver::kFinchSharePagePath).size();
    auto page = openOrdersPage("", "orders page");
    tapShareTarget(page, kFinch);
    waitFor([&] { return finch->requestsTo(devserver::kFinchSharePagePath).size() > pages; },
            "the Finch share page at the Finch server");
    const auto shown = finch->requestsTo(devserver::kFinchSharePagePath).at(pages);
    auto value = [&](const char* key) {
        auto found = shown.queryValues.find(key);
        return found == shown.queryValues.end() ? std::string("(none)") : found->second;
    };
    note("the composer loaded the share page: title \"" + value("title") + "\", source " + value("source") +
         ", aid " + value("aid") + (shown.headers.count("X-User-Agent") ? ", with X-User-Agent" : ", no X-User-Agent"));
    // The SDK hands its own answer to the application delegate's open-URL
    // entry itself.
    const std::string prefix = "fn" + std::string(kFinchAppKey) + "://response";
    std::string answer;
    waitFor(
        [&] {
            const auto urls = session_.finchURLs();
            for (size_t i = finchURLs; i < urls.size(); ++i)
                if (urls[i].rfind(prefix, 0) == 0) answer = urls[i];
            // A token from step 16 is already there, so having one proves nothing. It must equal
            // the one the composer's script hands out, which shows that the client took over the
            // new answer.
            return !answer.empty() && delegate->fntoken == finch->shareScript().accessToken;
        },
        "the composer's answer in the client, and its Finch token kept");
    note("the page closed with finchapp://browser/close; the SDK dismissed its composer and handed the answer to the "
         "client: " + answer);
    note("the client keeps the Finch token " + *delegate->fntoken + " and user id " +
         delegate->fnCurrentUserID.value_or("(none)"));
    if (app->received().size() != received) fail("the removed Finch app got the share");
    note("install the Finch app again");
    if (!session_.installFinchApp(error)) fail("the Finch app was not installed: " + error);
    backTo(settingsPage_, "the settings page");
}

// Signs out through the page's script and checks that the entrance is back and that the three
// values stored in step 2 are gone.
void Demo::signOut() {
    step(18, "Sign out");
    showScreen();
    note("signOut() on the settings page");
    settingsPage_->webView->stringByEvaluatingJavaScriptFromString("signOut()");
    // The page leaves the stack with the sign-out, and no later step uses it.
    settingsPage_.reset();
    waitForTop<EntranceViewController>("entrance after the bridge's \"exit\"");
    showScreen();
    for (const char* key : {"username", "password", "isHaveShop"})
        if (stored(key)) fail(std::string("\"") + key + "\" is still stored after signing out");
    note("credentials gone: no username, password or isHaveShop stored");
}

void Demo::printEnvelope(const devserver::AnalyticsEnvelope& envelope) {
    printRequests();
    for (const auto& line : describeAnalyticsEnvelope(envelope)) std::cout << "       " << line << "\n";
    std::cout.flush();
}

// The envelope was posted long before this step, so the wait normally ends at once. All envelopes
// so far are printed before the checks, so a failing one can be read in the output.
void Demo::analyticsActivation() {
    step(19, "Analytics: the activation envelope the first session posted at start-up");
    auto* service = session_.analyticsService();
    waitFor([&] { return service->envelopeCount() >= 1; }, "activation envelope at the analytics service");
    const auto envelopes = service->envelopes();
    note("the analytics service decoded " + std::to_string(envelopes.size()) + " envelope(s):");
    for (const auto& envelope : envelopes) printEnvelope(envelope);
    // The activation belongs to the first envelope: it must have been accepted and carry both the
    // activation message and the id journals.
    const auto& first = envelopes.front();
    if (!first.accepted()) fail("the analytics service refused the activation envelope");
    if (!first.logEntry || !first.logEntry->__isset.activate_msg)
        fail("the first envelope carries no activation message");
    if (first.logEntry->id_tracking.journals.empty()) fail("the first envelope carries no id journals");
}

// Puts the client to rest, lets the send interval pass on the shifted clock and wakes the client
// again, which makes it send what it recorded. No real waiting is needed, because the client's
// timing reads that clock.
void Demo::analyticsSessions() {
    step(20, "Analytics: the road's sessions go out after the send interval");
    auto* service = session_.analyticsService();
    const size_t before = service->envelopeCount();
    auto app = Application::sharedApplication();
    note("the client resigns active: the session is recorded and the records go to the cache file");
    if (!app->resignActive()) fail("the client did not resign active");
    const auto cacheFile = std::filesystem::path(Sandbox::current()->cachesDirectory()) /
                           (std::string(".") + kClientBundleIdentifier + "_tallyCache.plist");
    // The records must be on disk before the clock moves, so that the session just ended is among
    // those sent.
    waitFor([&] { return std::filesystem::exists(cacheFile); }, "analytics cache file");
    note("cache file " + cacheFile.filename().string() + " written");
    note("the device's clock moves 91 s forward, past the 90-second send interval; the client becomes active");
    // One second more than the interval, so the 90 s have passed however closely the last sending
    // was timed.
    clock_->forward(91);
    if (!app->becomeActive()) fail("the client did not become active");
    waitFor([&] { return service->envelopeCount() > before; }, "the sessions' envelope at the analytics service");
    const auto envelopes = service->envelopes();
    note("the analytics service decoded:");
    // Starts at the count from before, so the envelopes printed in step 19 do not come again.
    for (size_t i = before; i < envelopes.size(); ++i) printEnvelope(envelopes[i]);
    const auto& last = envelopes.back();
    if (!last.accepted()) fail("the analytics service refused the sessions' envelope");
    // Counts page views and their time over all sessions of the last envelope, since the road may
    // be spread over several of them.
    size_t pages = 0;
    int64_t shown = 0;
    for (const auto& session : last.logEntry->sessions) {
        pages += session.pages.size();
        for (const auto& page : session.pages) shown += page.duration;
    }
    if (last.logEntry->sessions.empty() || pages == 0) fail("the sessions' envelope holds no page views of the road");
    // Views without any duration would mean that the clock did not reach the page statistics, as
    // each screen shown moved it by 2 s.
    if (shown == 0) fail("the road's page views took no time");
    // Looks at all envelopes of the run once more, since one between the first and the last could
    // have been refused without any step noticing.
    for (const auto& envelope : envelopes)
        if (!envelope.accepted()) fail("the analytics service refused envelope " + std::to_string(envelope.serial()));
    note(std::to_string(last.logEntry->sessions.size()) + " session(s) with " + std::to_string(pages) +
         " page view(s) reached the analytics service");
}

// The order is part of the road: step 2 stores the credentials that later addresses carry, step 3
// leaves the orders page for steps 4 to 8, step 6 sends the client to the background for step 7,
// and step 8 leaves the settings page for the steps up to the sign-out. The two analytics steps
// close the road because they look back on all of it.
void Demo::walk() {
    startUp();
    signIn();
    orders();
    orderDetail();
    orderNotes();
    share();
    statistics();
    photo();
    otterSignIn();
    otterShare(false);
    otterShare(true);
    otterLongTitle();
    otterBrowser();
    otterWebShare();
    finchStart();
    finchShare();
    finchComposer();
    signOut();
    analyticsActivation();
    analyticsSessions();
}

int Demo::run(int argc, char** argv) {
    // "tovaran demo" is two arguments with the program's name, so a third one is a mistake.
    if (argc > 2) {
        std::cerr << "usage: " << argv[0] << " demo\n";
        return 2;
    }
    std::cout << "Tovaran demo: the client's main road against the development server\n";
    std::string error;
    // Sets up the device and the servers the lines below refer to, so it comes before all of them.
    // When it fails there is no step to name, and the message says so.
    if (!session_.prepare({}, error)) {
        std::cerr << "demo failed before the road: " << error << "\n";
        return 1;
    }
    // The device's clock: the real one, which the road sets forward once.
    Clock::setCurrent(clock_);
    // The login check asks the client to report its shares.
    session_.server()->setLoginReplyValue("statistic", "1");
    // On the mobile network the statistics client keeps its events for a
    // later batch (on Wi-Fi it would send each at once).
    Reachability::setNetworkState(Reachability::NetworkState::Cellular);
    std::cout << "the device's clock moves on " << kSecondsOnAScreen << " s while each screen is shown\n"
              << "server     " << session_.server()->url("/") << " (development server in this process)\n"
              << "otter      " << session_.otterServer()->url("/") << " (development Otter server in this process)\n"
              << "finch      " << session_.finchServer()->url("/") << " and " << session_.finchServer()->httpsURL("/")
              << " (development Finch server in this process)\n"
              << "analytics  " << session_.analyticsService()->url(devserver::AnalyticsEndpoint::Primary) << " and "
              << session_.analyticsService()->url(devserver::AnalyticsEndpoint::Fallback)
              << " (analytics log service in this process)\n"
              << "device     " << session_.device()->folder() << " (temporary), with the Pigeon, Otter and Finch apps "
              << "and a browser, on the mobile network\n";
    int status = 0;
    // A step that did not come about is reported here with the client's last log lines, and the
    // run still goes on to the clean-up below.
    try {
        walk();
        printRequests();
        std::cout << "\nThe road is complete.\n";
    } catch (const StepFailed& failure) {
        printRequests();
        std::cout.flush();
        std::cerr << "\ndemo failed at step " << step_ << " (" << stepTitle_ << "): " << failure.reason << "\n";
        const auto lines = session_.recentLogLines();
        if (!lines.empty()) {
            std::cerr << "the client's last log lines:\n";
            for (const auto& line : lines) std::cerr << "  " << line << "\n";
        }
        status = 1;
    }
    std::cout.flush();
    // The road's references to the pages go first, so that no container outlives the session it
    // belongs to. Both outcomes pass through here, as a failed step can leave any of the three
    // set.
    ordersPage_.reset();
    settingsPage_.reset();
    otterPage_.reset();
    session_.shutdown();
    return status;
}

}  // namespace

// The walk's whole state lives in this one object, so a call starts with no page, step or clock
// shift from an earlier one. The result is meant as the process's exit status.
int runDemo(int argc, char** argv) {
    Demo demo;
    return demo.run(argc, argv);
}

}  // namespace tovaran::console
