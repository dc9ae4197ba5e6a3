// `tovaran`: the client on a device of its own, driven from a terminal (or a
// pipe). The main run loop keeps running while the console waits for input:
// standard input is polled from the loop, never read while it could block.
#include "tools/console/Console.h"

#include <arpa/inet.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <filesystem>
#include <cstdlib>
#include <cstring>
#include <iomanip>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "app/CenterPageContentViewController.h"
#include "app/CommonWebviewController.h"
#include "app/EntranceViewController.h"
#include "app/ICKImageCropViewController.h"
#include "app/ui/ICKImageScrollView.h"
#include "platform/core/Clock.h"
#include "platform/core/URL.h"
#include "platform/device/Application.h"
#include "platform/device/Pasteboard.h"
#include "platform/graphics/Image.h"
#include "platform/threads/RunLoop.h"
#include "platform/ui/Alert.h"
#include "platform/ui/GestureRecognizer.h"
#include "platform/ui/ImagePicker.h"
#include "platform/web/WebView.h"
#include "tools/console/ClientSession.h"

using namespace platform;

using namespace tovaran;

namespace tovaran::console {

namespace {

constexpr const char* kPrompt = "tovaran> ";
// How long the console waits for input before it checks again (the loop
// runs all the while).
constexpr double kInputWaitSeconds = 3600.0;

struct Tile {
    const char* name;
    const char* title;
};
constexpr Tile kCenterTiles[] = {{"shop", "店铺"},         {"orders", "我的订单"}, {"income", "我的收入"},
                                 {"feedback", "意见反馈"}, {"about", "关于Tovaran"}, {"settings", "设置"}};
constexpr Tile kEntranceButtons[] = {{"sign in", "登录"}, {"invite code", "Tovaran邀请码"}};

// The commands, each family's rows together.
const char* const kHelp[][2] = {
    {"tiles", "the personal centre's tiles (1-6) or the entrance's buttons (1-2)"},
    {"tap N", "tap tile or button N"},
    {"buttons", "the top page's bar items"},
    {"bar left|right", "tap the bar item on that side"},
    {"back", "go back (the page's back arrow, or a pop)"},
    {"alerts", "the visible alerts and action sheets"},
    {"alert N", "tap button N (1, 2, ...) of the topmost alert or action sheet"},
    {"js SCRIPT", "evaluate JavaScript in the top page and print the answer"},
    {"open URL", "open a URL in the client"},
    {"log", "the top page's tovaranLog"},
    {"share", "call the top page's share() and show the share panel"},
    {"targets", "the visible share panel's targets"},
    {"target N", "tap target N of the share panel"},
    {"pigeon", "what the Pigeon app received last"},
    {"pigeon MODE", "how the Pigeon app answers: success, cancel, failure or nothing"},
    {"otter", "what the Otter app received last, and whether it is installed"},
    {"otter MODE", "how the Otter app answers: success (0), cancel (-4), failure (-1) or nothing"},
    {"otter install", "install the Otter app on the device (again)"},
    {"otter remove", "remove the Otter app from the device (shares then go to the browser)"},
    {"finch", "what the Finch app received last, and whether it is installed"},
    {"finch MODE", "how the Finch app answers: success (0), cancel (-1), unsupported (-99) or nothing"},
    {"finch install", "install the Finch app on the device (again)"},
    {"finch remove", "remove the Finch app from the device (shares then open the SDK's share page)"},
    {"picker FILE", "hand the picture file to the open image picker"},
    {"picker cancel", "tap the open image picker's cancel (it closes, nothing picked)"},
    {"crop", "the crop screen's zoom, offset and crop rectangle"},
    {"crop move DX DY", "move the crop screen's square over the picture by DX, DY points, so the picture moves the "
                        "other way (a drag: the square stops at the picture's edges, and the picture stays centred "
                        "where it is smaller than the square)"},
    {"crop zoom S", "zoom the picture on the crop screen to scale S"},
    {"crop double-tap", "double-tap the crop screen (the zoom goes back)"},
    {"crop choose|cancel", "tap the crop screen's \"选择\" or \"取消\""},
    {"requests [SERVER]", "the requests the servers saw so far: all, or platform, otter, finch or analytics"},
    {"help", "this list"},
    {"quit", "leave (so does the end of the input)"},
};

// Ctrl-C while the console waits for a command ends it as the end of the
// input does, so a temporary device is removed.
std::atomic<bool> interrupted{false};

extern "C" void onInterrupt(int) { interrupted.store(true); }

int usage(const char* program, std::ostream& out = std::cerr) {
    out << "usage: " << program << " [--device DIR] [--server HOST:PORT]\n"
              << "       " << program << " demo\n";
    return 2;
}

// Whether the text is a host name (RFC 1123: dot-separated labels of 1 to 63
// letters, digits and hyphens, none starting or ending with a hyphen, 253
// characters at most, a trailing dot allowed), not all of whose labels are
// numbers: those must make an IPv4 address.
bool isHostName(std::string_view host) {
    if (host.ends_with('.')) host.remove_suffix(1);
    if (host.empty() || host.size() > 253) return false;
    bool lettered = false;
    for (size_t begin = 0; begin <= host.size();) {
        const size_t dot = std::min(host.find('.', begin), host.size());
        const std::string_view label = host.substr(begin, dot - begin);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
        for (const char c : label) {
            if (std::isalpha(static_cast<unsigned char>(c)) || c == '-') lettered = true;
            else if (!std::isdigit(static_cast<unsigned char>(c))) return false;
        }
        begin = dot + 1;
    }
    return lettered;
}

// Why a --server value is no HOST:PORT ("" when it is one): a host name,
// an IPv4 address or an IPv6 one in brackets, and a port from 1 to 65535.
std::string badServer(const std::string& value) {
    const std::string wanted = "--server wants HOST:PORT (a host name or address and a port from 1 to 65535), not '" +
                               value + "'";
    const size_t colon = value.rfind(':');
    if (colon == std::string::npos || colon == 0) return wanted;
    const std::string host = value.substr(0, colon), port = value.substr(colon + 1);
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) return wanted;
    if (const long number = std::atol(port.c_str()); number < 1 || number > 65535) return wanted;
    in6_addr v6{};
    in_addr v4{};
    if (host.front() == '[')
        return host.size() > 2 && host.back() == ']' &&
                       ::inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &v6) == 1
                   ? std::string()
                   : wanted;
    return ::inet_pton(AF_INET, host.c_str(), &v4) == 1 || isHostName(host) ? std::string() : wanted;
}

// Makes the --device folder when it is missing; why it cannot hold the
// device ("" when it can): the folder, or where it would be made, is a
// file, or it cannot be made, or no file can be made in it.
std::string prepareDeviceFolder(const std::string& value) {
    std::error_code failure;
    const std::filesystem::path wanted = std::filesystem::absolute(value, failure);
    if (failure) return "--device " + value + ": " + failure.message();
    // The folder itself, or the nearest one above it that exists.
    std::filesystem::path folder = wanted;
    while (!std::filesystem::exists(folder, failure) && folder.has_relative_path()) folder = folder.parent_path();
    if (!std::filesystem::is_directory(folder, failure))
        return "--device wants a folder (made when missing), and " + folder.string() + " is a file";
    if (::access(folder.c_str(), W_OK | X_OK) != 0) return "--device: " + folder.string() + " is not writable";
    // What the permissions allow, the file system may still refuse (for
    // root, /proc and /sys): the folder is made and a file tried in it.
    std::filesystem::create_directories(wanted, failure);
    if (failure) return "--device: " + wanted.string() + " cannot be made: " + failure.message();
    std::string probe = (wanted / ".tovaran-device-XXXXXX").string();
    const int file = ::mkstemp(probe.data());
    if (file < 0) return "--device: " + wanted.string() + " is not writable: " + std::strerror(errno);
    ::close(file);
    ::unlink(probe.c_str());
    return {};
}

std::string trim(std::string_view text) {
    const size_t begin = text.find_first_not_of(" \t\r\n");
    if (begin == std::string_view::npos) return {};
    const size_t end = text.find_last_not_of(" \t\r\n");
    return std::string(text.substr(begin, end - begin + 1));
}

std::optional<int> parseNumber(const std::string& text) {
    if (text.empty() || text.size() > 6) return std::nullopt;
    for (char c : text)
        if (c < '0' || c > '9') return std::nullopt;
    return std::atoi(text.c_str());
}

std::string buttonList(const std::vector<std::string>& titles) {
    return titles.empty() ? std::string("no buttons") : ClientSession::numberedList(titles);
}

// A number as the screen shows it: `digits` significant digits (six unless
// more are needed to tell two values apart), and a zero without a sign (a
// clamped offset may come out as -0).
std::string number(double value, int digits = 6) {
    std::ostringstream text;
    text << std::setprecision(digits) << (value == 0 ? 0.0 : value);
    return text.str();
}

std::string pointText(Point point) { return "(" + number(point.x) + ", " + number(point.y) + ")"; }

// The significant digits that show two different values as different texts
// (six when those already do): "0.30208333, not 0.302083", never
// "0.302083, not 0.302083".
int digitsApart(double a, double b) {
    int digits = 6;
    while (a != b && digits < 17 && number(a, digits) == number(b, digits)) ++digits;
    return digits;
}
// Two points so that they read apart where they differ.
std::pair<std::string, std::string> pointTextsApart(Point a, Point b) {
    const int x = digitsApart(a.x, b.x), y = digitsApart(a.y, b.y);
    return {"(" + number(a.x, x) + ", " + number(a.y, y) + ")", "(" + number(b.x, x) + ", " + number(b.y, y) + ")"};
}

class Console {
public:
    int run(int argc, char** argv);

private:
    // --- Input ---
    bool inputReady() const;
    // The next line; nullopt at the end of the input (a line cut short by it
    // is kept in `unfinished_`) or on Ctrl-C.
    std::optional<std::string> readLine();
    // Runs what fell due on the main loop (timers, delayed work, queued
    // performs) and what that set going.
    void runDueWork();

    // --- Output ---
    // One line of the answer; the continuation of a text that holds line
    // breaks (an alert's message) is indented under it.
    void say(const std::string& line);
    void error(const std::string& line) { say("error: " + line); }
    // The screen summary: always, or only when it changed since it was last
    // shown.
    void showScreen(bool always);
    // The URLs opened since they were last told, and in which app.
    void tellOpenedURLs();
    // That a screen the command asked for did not open over the one open.
    void tellRefusedPresentation();
    // The text copied to the general pasteboard, when it changed since it
    // was last told.
    void tellPasteboard();
    // A failed evaluation in the top page, in words: a page whose scripts
    // were stopped says why and what brings it back.
    std::string scriptFailure(const CommonViewController& page, const Error& failure) const;

    // Runs one command; false for quit.
    bool execute(const std::string& line);
    void help();
    void tiles();
    void tap(const std::string& argument);
    void buttons();
    void bar(const std::string& argument);
    void back();
    void alerts();
    void alert(const std::string& argument);
    void js(const std::string& script);
    void open(const std::string& text);
    void log();
    void requests(const std::string& server);
    void share();
    void targets();
    void target(const std::string& argument);
    void pigeon(const std::string& argument);
    void otter(const std::string& argument);
    void finch(const std::string& argument);
    // What a removable stand-in app takes beside its answers: alone, whether
    // it is installed and the last URL it received (described by `describe`);
    // "install" and "remove" (`whenRemoved` tells what removing it does).
    // False when `argument` is none of these.
    template <class App, class Describe>
    bool appCommand(const std::string& argument, const std::string& name, const App& app, bool installed,
                    Describe describe, bool (ClientSession::*install)(std::string&),
                    bool (ClientSession::*remove)(std::string&), const std::string& whenRemoved);
    void picker(const std::string& file);
    void crop(const std::string& argument);

    ClientSession session_;
    bool terminal_ = false;
    std::string input_;
    bool endOfInput_ = false;
    // What the end of the input cut short: not run.
    std::string unfinished_;
    std::vector<std::string> lastScreen_;
    // How many of Application::openedURLs() were told.
    size_t openedTold_ = 0;
    // The general pasteboard's change count when it was last told.
    int64_t pasteboardTold_ = 0;
};

// --- Input ------------------------------------------------------------------------------------------

bool Console::inputReady() const {
    pollfd descriptor{STDIN_FILENO, POLLIN, 0};
    return ::poll(&descriptor, 1, 0) > 0 && (descriptor.revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL));
}

std::optional<std::string> Console::readLine() {
    while (input_.find('\n') == std::string::npos && !endOfInput_) {
        // The client runs (timers, loads, alerts) while the seller thinks.
        RunLoop::main()->runUntil([this] { return interrupted.load() || inputReady(); }, kInputWaitSeconds);
        if (interrupted.load()) return std::nullopt;
        if (!inputReady()) continue;
        char buffer[4096];
        const ssize_t count = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (count > 0) input_.append(buffer, size_t(count));
        else if (count == 0 || (errno != EINTR && errno != EAGAIN)) endOfInput_ = true;
    }
    // A line waiting in a pipe's buffer is taken as a typed one is: after the
    // client ran what fell due since the last command, so that its timers
    // and delayed work keep the same time in both.
    runDueWork();
    const size_t end = input_.find('\n');
    if (end == std::string::npos) {
        // The end of the input: a line it cut short was never entered.
        unfinished_ = trim(input_);
        input_.clear();
        return std::nullopt;
    }
    std::string line = input_.substr(0, end);
    input_.erase(0, end + 1);
    return line;
}

void Console::runDueWork() {
    // One pass that does not wait: what is due now runs; then what it set
    // going, as after a command.
    RunLoop::main()->runMode(kRunLoopDefaultMode, Clock::current()->now());
    session_.settle();
}

// --- Output -----------------------------------------------------------------------------------------

void Console::say(const std::string& line) {
    std::string text = "  ";
    for (char c : line) {
        text += c;
        if (c == '\n') text += "      ";
    }
    std::cout << text << "\n";
}

void Console::showScreen(bool always) {
    std::vector<std::string> lines = session_.describeScreen();
    if (!always && lines == lastScreen_) return;
    for (const auto& line : lines) say(line);
    lastScreen_ = std::move(lines);
}

void Console::tellOpenedURLs() {
    const auto opened = Application::openedURLs();
    for (size_t i = openedTold_; i < opened.size(); ++i) {
        if (!opened[i].url) continue;
        say("opened " + opened[i].url->absoluteString() +
            (opened[i].application.empty() ? std::string(" in this app") : " in " + opened[i].application));
    }
    openedTold_ = opened.size();
}

void Console::tellPasteboard() {
    auto pasteboard = Pasteboard::general();
    const int64_t changes = pasteboard->changeCount();
    if (changes == pasteboardTold_) return;
    pasteboardTold_ = changes;
    // Text is what a person copies; the SDKs' and the apps' own items
    // (their messages and answers) replace it and are told by 'pigeon',
    // 'otter' and 'finch'.
    if (const auto copied = pasteboard->string()) say("copied to the pasteboard: " + *copied);
}

std::string Console::scriptFailure(const CommonViewController& page, const Error& failure) const {
    const bool stopped = failure.domain == kWebErrorDomain && (failure.code == WebError::JavaScriptTimedOut ||
                                                                failure.code == WebError::JavaScriptOutOfMemory ||
                                                                failure.code == WebError::JavaScriptStopped);
    if (!stopped) return failure.localizedDescription();
    // A stopped page stays so: only a fresh page (a new container) runs
    // scripts again.
    const std::string why = session_.scriptsStopReason(ClientSession::pageAddress(page));
    return "the page's scripts were stopped" + (why.empty() ? std::string() : " (" + why + ")") +
           ": 'back' and opening the page again load it anew";
}

// --- Commands -------------------------------------------------------------------------------------------

bool Console::execute(const std::string& line) {
    const size_t space = line.find_first_of(" \t");
    const std::string command = line.substr(0, space);
    const std::string argument = space == std::string::npos ? std::string() : trim(line.substr(space));

    if (command == "quit" || command == "exit") return false;
    if (command == "help" || command == "?") {
        help();
        return true;
    }
    const bool takesArgument = command == "tap" || command == "bar" || command == "alert" || command == "js" ||
                               command == "open" || command == "target" || command == "picker";
    if (command == "pigeon" || command == "otter" || command == "finch" || command == "crop" ||
        command == "requests") {
        // With or without an argument.
    } else if (command == "tiles" || command == "buttons" || command == "back" || command == "alerts" ||
               command == "log" || command == "share" || command == "targets") {
        if (!argument.empty()) {
            error("'" + command + "' takes no argument");
            return true;
        }
    } else if (!takesArgument) {
        error("unknown command '" + command + "' ('help' lists the commands)");
        return true;
    } else if (argument.empty()) {
        error("'" + command + "' needs an argument ('help' lists the commands)");
        return true;
    }

    const size_t refused = session_.refusedPresentations();
    if (command == "tiles") tiles();
    else if (command == "tap") tap(argument);
    else if (command == "buttons") buttons();
    else if (command == "bar") bar(argument);
    else if (command == "back") back();
    else if (command == "alerts") alerts();
    else if (command == "alert") alert(argument);
    else if (command == "js") js(argument);
    else if (command == "open") open(argument);
    else if (command == "log") log();
    else if (command == "requests") requests(argument);
    else if (command == "share") share();
    else if (command == "targets") targets();
    else if (command == "target") target(argument);
    else if (command == "pigeon") pigeon(argument);
    else if (command == "otter") otter(argument);
    else if (command == "finch") finch(argument);
    else if (command == "picker") picker(argument);
    else if (command == "crop") crop(argument);

    std::string busy;
    if (!session_.settle(kWaitSeconds, &busy))
        say("(the client is still busy after " + std::to_string(int(kWaitSeconds)) + " s: " + busy + ")");
    tellOpenedURLs();
    tellPasteboard();
    for (const auto& line : session_.takeClientFailureLines()) say("the client logged: " + line);
    if (session_.refusedPresentations() > refused) tellRefusedPresentation();
    for (const auto& line : ClientSession::describeSDKOutput(session_.takeStandardOutputLines())) say(line);
    showScreen(false);
    return true;
}

void Console::tellRefusedPresentation() {
    // The platform opens no screen over one already open; the client asks
    // regardless (a second picker chosen while one is open).
    auto top = session_.top();
    auto shown = top ? top->presentedViewController() : nullptr;
    if (auto picker = std::dynamic_pointer_cast<ImagePickerController>(shown)) {
        const bool camera = picker->sourceType() == ImagePickerControllerSourceType::Camera;
        return say(std::string("nothing changed: the ") + (camera ? "camera" : "photo library") +
                   " picker stays open, and no screen opens over one already open ('picker cancel' closes it "
                   "first)");
    }
    say("nothing changed: a screen stays open over the page, and no screen opens over one already open");
}

void Console::help() {
    std::vector<std::pair<std::string, std::string>> rows;
    for (const auto& [usage, what] : kHelp) rows.emplace_back(usage, what);
    for (const auto& line : ClientSession::alignRows(rows)) say(line);
}

void Console::tiles() {
    auto controller = session_.top();
    auto list = [&](const Tile* first, size_t count) {
        for (size_t i = 0; i < count; ++i) {
            std::ostringstream line;
            line << i + 1 << "  " << std::left << std::setw(13) << first[i].name << first[i].title;
            say(line.str());
        }
    };
    if (std::dynamic_pointer_cast<CenterPageContentViewController>(controller)) list(kCenterTiles, std::size(kCenterTiles));
    else if (std::dynamic_pointer_cast<EntranceViewController>(controller)) list(kEntranceButtons, std::size(kEntranceButtons));
    else error("no tiles on this screen (the personal centre and the entrance have them)");
}

void Console::tap(const std::string& argument) {
    const auto number = parseNumber(argument);
    auto controller = session_.top();
    if (auto center = std::dynamic_pointer_cast<CenterPageContentViewController>(controller)) {
        const std::shared_ptr<ImageView> views[] = {center->bt1ImageView, center->bt2ImageView, center->bt3ImageView,
                                                    center->bt4ImageView, center->bt5ImageView, center->bt6ImageView};
        if (!number || *number < 1 || *number > 6) return error("the personal centre's tiles are 1-6");
        say("tap " + std::string(kCenterTiles[*number - 1].name));
        if (!tapView(views[*number - 1])) error("the tile took no tap");
    } else if (auto entrance = std::dynamic_pointer_cast<EntranceViewController>(controller)) {
        if (!number || *number < 1 || *number > 2) return error("the entrance's buttons are 1-2");
        say("tap " + std::string(kEntranceButtons[*number - 1].name));
        if (!tapView(*number == 1 ? entrance->signInButton : entrance->inviteCodeButton)) error("the button took no tap");
    } else {
        error("nothing to tap here (the personal centre and the entrance have tiles)");
    }
}

void Console::buttons() {
    auto nav = session_.navigation();
    auto controller = session_.top();
    if (!nav || !controller) return error("no screen yet");
    auto item = controller->navigationItem();
    if (nav->isNavigationBarHidden()) say("(the bar is hidden)");
    say("left   " + session_.describeBarItem(item->leftBarButtonItem()));
    say("right  " + session_.describeBarItem(item->rightBarButtonItem()));
}

void Console::bar(const std::string& argument) {
    if (argument != "left" && argument != "right") return error("bar left or bar right");
    auto nav = session_.navigation();
    auto controller = session_.top();
    if (!nav || !controller) return error("no screen yet");
    if (nav->isNavigationBarHidden()) return error("the bar is hidden on this screen");
    auto navigationItem = controller->navigationItem();
    auto item = argument == "left" ? navigationItem->leftBarButtonItem() : navigationItem->rightBarButtonItem();
    if (!item) return error("no bar item on the " + argument);
    say("tap " + session_.describeBarItem(item));
    if (!item->tap()) error("the item sent nothing");
}

void Console::back() {
    auto nav = session_.navigation();
    if (!nav) return error("no screen yet");
    // What shows over the screen answers first: a pop would take the screen
    // away from under it.
    auto top = session_.top();
    if (auto shown = top ? top->presentedViewController() : nullptr) {
        if (std::dynamic_pointer_cast<ImagePickerController>(shown))
            return error("the image picker is open over the page: 'picker FILE' hands it a picture, 'picker cancel' "
                         "closes it");
        return error("an SDK's page is open over the screen (it answers by itself)");
    }
    if (nav->viewControllers().size() < 2) say("(this is the first screen: nothing below it)");
    if (auto page = session_.topPage()) {
        page->Back();
    } else if (nav->viewControllers().size() >= 2) {
        nav->popViewControllerAnimated(true);
    }
}

void Console::alerts() {
    const auto alertViews = AlertView::visibleAlertViews();
    const auto sheets = ActionSheet::visibleActionSheets();
    if (alertViews.empty() && sheets.empty()) return say("no alerts or action sheets");
    for (const auto& view : sheets) say("sheet  \"" + view->title + "\"  buttons: " + buttonList(view->buttonTitles()));
    for (const auto& view : alertViews)
        say("alert  \"" + view->title + "\" \"" + view->message + "\"  " +
            (view->buttonTitles().empty() ? std::string("no buttons (it goes by itself)")
                                          : "buttons: " + buttonList(view->buttonTitles())));
    // 'alert N' answers the last one listed; a toast takes no tap.
    const bool tappable = !alertViews.empty() ? !alertViews.back()->buttonTitles().empty()
                                              : !sheets.back()->buttonTitles().empty();
    if (tappable) say("('alert N' taps button N of the last one listed)");
}

void Console::alert(const std::string& argument) {
    const auto number = parseNumber(argument);
    if (!number || *number < 1) return error("alert N, with a button number (1, 2, ...)");
    const int64_t index = *number - 1;
    const auto alertViews = AlertView::visibleAlertViews();
    const auto sheets = ActionSheet::visibleActionSheets();
    if (!alertViews.empty()) {
        auto view = alertViews.back();
        auto title = view->buttonTitleAtIndex(index);
        if (!title) return error("the alert has " + buttonList(view->buttonTitles()));
        say("tap " + *title);
        if (!view->tapButtonAtIndex(index)) error("the alert took no tap");
    } else if (!sheets.empty()) {
        auto view = sheets.back();
        auto title = view->buttonTitleAtIndex(index);
        if (!title) return error("the action sheet has " + buttonList(view->buttonTitles()));
        say("tap " + *title);
        if (!view->tapButtonAtIndex(index)) error("the action sheet took no tap");
    } else {
        error("no alert or action sheet is visible");
    }
}

void Console::js(const std::string& script) {
    auto page = session_.topPage();
    if (!page || !page->webView) return error("the top screen shows no page");
    Error failure;
    const std::string answer = page->webView->stringByEvaluatingJavaScriptFromString(script, &failure);
    if (!failure.domain.empty()) return error(scriptFailure(*page, failure));
    say("= " + (answer.empty() ? std::string("\"\"") : answer));
}

void Console::open(const std::string& text) {
    auto url = URL::create(text);
    if (!url) return error("not a URL: " + text);
    // Which app took it is told with the other URLs opened since the last
    // command.
    if (!Application::sharedApplication()->openURL(url)) error("no app takes " + url->absoluteString());
}

void Console::log() {
    auto page = session_.topPage();
    if (!page || !page->webView) return error("the top screen shows no page");
    Error failure;
    const std::string count = page->webView->stringByEvaluatingJavaScriptFromString(
        "typeof tovaranLog === 'object' && tovaranLog !== null ? String(tovaranLog.length) : ''", &failure);
    if (!failure.domain.empty()) return error(scriptFailure(*page, failure));
    if (count.empty()) return say("this page keeps no tovaranLog");
    if (count == "0") return say("tovaranLog is empty");
    const std::string entries = page->webView->stringByEvaluatingJavaScriptFromString("tovaranLog.join('\\n')");
    std::istringstream lines(entries);
    std::string entry;
    for (int i = 1; std::getline(lines, entry); ++i) say(std::to_string(i) + "  " + entry);
}

void Console::requests(const std::string& server) {
    static constexpr const char* kServers[] = {"platform", "otter", "finch", "analytics"};
    if (!server.empty() && std::find(std::begin(kServers), std::end(kServers), server) == std::end(kServers))
        return error("requests alone, or requests platform, otter, finch or analytics");
    // Each server's requests in the order they came, numbered.
    auto list = [&](const std::string& name, const std::string& heading, const std::vector<std::string>& lines) {
        if (!server.empty() && server != name) return;
        say(heading + (lines.empty() ? ": no requests yet" : ":"));
        const size_t width = std::to_string(lines.size()).size();
        for (size_t i = 0; i < lines.size(); ++i) {
            std::ostringstream line;
            line << "  " << std::right << std::setw(int(width)) << i + 1 << "  " << lines[i];
            say(line.str());
        }
    };
    if (auto* platformServer = session_.server()) {
        std::vector<std::string> lines;
        for (const auto& request : platformServer->requests()) lines.push_back(request.method + " " + request.target);
        list("platform", "the platform server (" + session_.serverHostPort() + ")", lines);
    } else if (server.empty() || server == "platform") {
        say("the platform server runs elsewhere (--server " + session_.serverHostPort() +
            "): its requests are not seen here");
    }
    std::vector<std::string> otterLines;
    for (const auto& request : session_.otterServer()->requests())
        otterLines.push_back(request.method + " " + request.target);
    list("otter", "the Otter server (" + session_.otterServer()->hostPort() + ")", otterLines);
    std::vector<std::string> finchLines;
    for (const auto& request : session_.finchServer()->requests())
        finchLines.push_back(request.method + (request.https ? " https " : " ") + request.target);
    list("finch", "the Finch server (" + session_.finchServer()->hostPort() + ", https " +
                      session_.finchServer()->httpsHostPort() + ")",
         finchLines);
    // The analytics service keeps what it made of each request by route.
    auto* analytics = session_.analyticsService();
    auto endpoint = [](devserver::AnalyticsEndpoint which) {
        return which == devserver::AnalyticsEndpoint::Primary ? std::string(" (primary)") : std::string(" (fallback)");
    };
    std::vector<std::string> analyticsLines;
    for (const auto& post : analytics->posts()) {
        static constexpr const char* kOutcomes[] = {"accepted", "refused", "a repost, answered as before",
                                                    "not an envelope, answered 400", "answered the scripted failure"};
        std::string line = std::string("POST ") + devserver::kAnalyticsLogPath + endpoint(post.endpoint) + ": ";
        line += post.guid.empty() ? std::string() : "envelope " + std::to_string(post.serial) + ", ";
        line += kOutcomes[static_cast<size_t>(post.outcome)];
        analyticsLines.push_back(line);
    }
    for (const auto& request : analytics->shareRequests())
        analyticsLines.push_back(request.method + " " + devserver::kAnalyticsSharePathPrefix + request.appKey +
                                 (request.query.empty() ? "" : "?" + request.query) + endpoint(request.endpoint));
    for (const char* path : {devserver::kAnalyticsConfigPath, devserver::kAnalyticsUpdatePath, devserver::kAnalyticsAdPath})
        for (const auto& request : analytics->formRequests(path))
            analyticsLines.push_back(std::string("POST ") + request.path + endpoint(request.endpoint));
    list("analytics", "the analytics service (" + analytics->hostPort(devserver::AnalyticsEndpoint::Primary) +
                          ", fallback " + analytics->hostPort(devserver::AnalyticsEndpoint::Fallback) + ")",
         analyticsLines);
}

void Console::share() {
    auto page = session_.topPage();
    if (!page || !page->webView) return error("the top screen shows no page");
    Error failure;
    page->webView->stringByEvaluatingJavaScriptFromString("share()", &failure);
    if (!failure.domain.empty()) return error("share() failed: " + scriptFailure(*page, failure));
    if (!session_.waitFor([this] { return session_.sharePanel() != nullptr; }))
        return error("no share panel appeared (does the page share?)");
    // The numbered targets here; the screen summary only names the panel.
    targets();
}

void Console::targets() {
    auto panel = session_.sharePanel();
    if (!panel) return error("no share panel is visible ('share' asks the top page for one)");
    say("\"" + panel->title + "\"");
    if (panel->buttonArray.empty()) return say("no targets");
    for (size_t i = 0; i < panel->buttonArray.size(); ++i)
        say(std::to_string(i + 1) + "  " + panel->buttonArray[i]->text);
}

void Console::target(const std::string& argument) {
    auto panel = session_.sharePanel();
    if (!panel) return error("no share panel is visible ('share' asks the top page for one)");
    const auto number = parseNumber(argument);
    const size_t count = panel->buttonArray.size();
    if (!number || *number < 1 || size_t(*number) > count)
        return error("the panel's targets are 1-" + std::to_string(count));
    auto button = panel->buttonArray[size_t(*number) - 1];
    panel.reset();

    auto pigeonApp = session_.pigeon();
    auto otterApp = session_.otterApp();
    auto finchApp = session_.finchApp();
    const size_t opened = Application::openedURLs().size();
    const size_t received = pigeonApp->received().size();
    const size_t otterReceived = otterApp->received().size();
    const size_t finchReceived = finchApp->received().size();
    const size_t finchURLs = session_.finchURLs().size();
    const size_t visits = session_.browser()->visits().size();
    const auto& delegate = session_.delegate();
    const auto tokenBefore = delegate ? delegate->fntoken : std::nullopt;
    // An alert that was up before the tap (a toast, a prompt left open) is
    // no answer to it.
    const auto alertsBefore = AlertView::visibleAlertViews();
    auto newAlert = [&] {
        for (const auto& alert : AlertView::visibleAlertViews())
            if (std::find(alertsBefore.begin(), alertsBefore.end(), alert) == alertsBefore.end()) return true;
        return false;
    };
    say("tap " + button->text);
    if (!button->imageButton || !button->imageButton->tap()) return error("the target took no tap");
    // What the target opened, and the Pigeon or Otter app's answer when it
    // went there. An Otter share whose picture is still being fetched opens
    // the Otter app once the picture is in; one the Otter app cannot take
    // opens the share page in the browser or in the SDK's window.
    const bool otterTarget = button->text.rfind("Otter", 0) == 0;
    // A Finch share goes to the Finch app, or opens the SDK's share page over
    // the client (or an install prompt), whose answer comes back by itself.
    if (button->text == "鸟舍雀博") {
        session_.waitFor([&] {
            return finchApp->received().size() > finchReceived || session_.sdkPage() != nullptr || newAlert();
        });
        tellOpenedURLs();
        if (session_.sdkPage()) {
            say("the SDK's share page opened over the client");
            session_.waitFor([&] { return session_.finchURLs().size() > finchURLs; });
        } else if (finchApp->received().size() > finchReceived) {
            const auto request = finchApp->received().at(finchReceived);
            if (auto status = request.answeredStatus())
                say("the Finch app answered status " + std::to_string(*status) + " and opened " +
                    (request.answer ? request.answer->url : std::string()) + " ('finch' shows what it received)");
            else
                say("the Finch app did not answer ('finch' shows what it received)");
            if (request.answer) session_.waitFor([&] { return session_.finchURLs().size() > finchURLs; });
        }
        const auto urls = session_.finchURLs();
        for (size_t i = finchURLs; i < urls.size(); ++i) say("the client took " + urls[i]);
        if (!delegate || urls.size() == finchURLs) return;
        // A sign-in is in the Finch app's answer, or in the token the SDK's
        // own page handed over.
        bool carried = delegate->fntoken && delegate->fntoken != tokenBefore;
        if (finchApp->received().size() > finchReceived) {
            const auto answer = finchApp->received().at(finchReceived).answer;
            carried = answer && (answer->transferObject.count("accessToken") ||
                                 answer->transferObject.count("authResponse.accessToken"));
        }
        if (carried && delegate->fntoken)
            say("the answer carried a sign-in: the client's Finch token " + *delegate->fntoken + ", user id " +
                delegate->fnCurrentUserID.value_or("(none)"));
        else
            say("the answer carried no sign-in" +
                (delegate->fntoken ? " (the client keeps its Finch token " + *delegate->fntoken + ")"
                                   : std::string(" (the client has no Finch token)")));
        return;
    }
    if (otterTarget) {
        session_.waitFor([&] {
            return otterApp->received().size() > otterReceived || session_.browser()->visits().size() > visits ||
                   session_.sdkWebView() != nullptr || newAlert();
        });
    }
    bool toPigeon = false;
    const auto urls = Application::openedURLs();
    for (size_t i = opened; i < urls.size(); ++i)
        toPigeon = toPigeon || urls[i].application == standin::kPigeonAppBundleIdentifier;
    tellOpenedURLs();
    if (otterTarget) {
        if (session_.sdkWebView()) say("the share page opened in the SDK's window");
        if (otterApp->received().size() <= otterReceived) return;
        const auto request = otterApp->received().at(otterReceived);
        if (request.answeredError)
            say("the Otter app answered error " + std::to_string(*request.answeredError) + " and opened " +
                request.answerURL + " ('otter' shows what it received)");
        else
            say("the Otter app did not answer ('otter' shows what it received)");
        return;
    }
    tellPasteboard();
    if (!toPigeon) return;
    if (!session_.waitFor([&] { return pigeonApp->received().size() > received; }))
        return error("the Pigeon app did not take the URL");
    const auto message = pigeonApp->received().at(received);
    if (message.answeredResult)
        say("the Pigeon app answered " + std::to_string(*message.answeredResult) + " and opened " + message.answerURL +
            " ('pigeon' shows what it received)");
    else
        say("the Pigeon app did not answer ('pigeon' shows what it received)");
}

void Console::pigeon(const std::string& argument) {
    auto pigeonApp = session_.pigeon();
    if (argument.empty()) {
        const auto received = pigeonApp->received();
        if (received.empty()) return say("the Pigeon app has received nothing yet");
        say("the Pigeon app received (" + std::to_string(received.size()) + " URL(s) so far; the last):");
        for (const auto& line : ClientSession::describePigeonMessage(received.back())) say("  " + line);
        return;
    }
    struct Answer {
        const char* name;
        standin::PigeonApp::Mode mode;
        const char* what;
    };
    static constexpr Answer kAnswers[] = {
        {"success", standin::PigeonApp::Mode::Success, "answers 0 (success)"},
        {"cancel", standin::PigeonApp::Mode::UserCancel, "answers -2 (the user cancelled)"},
        {"failure", standin::PigeonApp::Mode::Failure, "answers -1 (failure)"},
        {"nothing", standin::PigeonApp::Mode::Nothing, "reads the message and answers nothing"},
    };
    for (const auto& answer : kAnswers) {
        if (argument != answer.name) continue;
        pigeonApp->setMode(answer.mode);
        return say(std::string("the Pigeon app now ") + answer.what);
    }
    error("pigeon success, cancel, failure or nothing (or pigeon alone)");
}

template <class App, class Describe>
bool Console::appCommand(const std::string& argument, const std::string& name, const App& app, bool installed,
                         Describe describe, bool (ClientSession::*install)(std::string&),
                         bool (ClientSession::*remove)(std::string&), const std::string& whenRemoved) {
    const std::string theApp = "the " + name + " app";
    if (argument.empty()) {
        say(theApp + " is " + (installed ? "installed" : "not installed"));
        const auto received = app->received();
        if (received.empty()) {
            say(theApp + " has received nothing yet");
        } else {
            say(theApp + " received (" + std::to_string(received.size()) + " URL(s) so far; the last):");
            for (const auto& line : describe(received.back())) say("  " + line);
        }
        return true;
    }
    std::string failure;
    // Removing an app that is not there fails on the device with its bundle
    // identifier: said in the app's name instead.
    if (argument == "remove" && !installed) {
        error(theApp + " is not installed");
        return true;
    }
    if (argument == "install") {
        if ((session_.*install)(failure)) {
            say(theApp + " is installed");
        } else {
            error(theApp + " was not installed: " + failure);
        }
        return true;
    }
    if (argument == "remove") {
        if ((session_.*remove)(failure)) {
            say(theApp + " is removed: " + whenRemoved);
        } else {
            error(theApp + " was not removed: " + failure);
        }
        return true;
    }
    return false;
}

void Console::otter(const std::string& argument) {
    auto otterApp = session_.otterApp();
    if (appCommand(argument, "Otter", otterApp, session_.otterAppInstalled(), ClientSession::describeOtterRequest,
                   &ClientSession::installOtterApp, &ClientSession::removeOtterApp,
                   "Otter shares open the browser's share page")) {
        return;
    }
    struct Answer {
        const char* name;
        standin::OtterApp::Mode mode;
        const char* what;
    };
    static constexpr Answer kAnswers[] = {
        {"success", standin::OtterApp::Mode::Success, "answers error 0 (success)"},
        {"cancel", standin::OtterApp::Mode::UserCancel, "answers error -4 (the user cancelled)"},
        {"failure", standin::OtterApp::Mode::Failure, "answers error -1 (failure)"},
        {"nothing", standin::OtterApp::Mode::Nothing, "reads the share and answers nothing"},
    };
    for (const auto& answer : kAnswers) {
        if (argument != answer.name) continue;
        otterApp->setMode(answer.mode);
        return say(std::string("the Otter app now ") + answer.what);
    }
    error("otter success, cancel, failure, nothing, install or remove (or otter alone)");
}

void Console::finch(const std::string& argument) {
    auto finchApp = session_.finchApp();
    if (appCommand(argument, "Finch", finchApp, session_.finchAppInstalled(), ClientSession::describeFinchRequest,
                   &ClientSession::installFinchApp, &ClientSession::removeFinchApp,
                   "Finch shares open the SDK's share page")) {
        return;
    }
    struct Answer {
        const char* name;
        standin::FinchApp::Mode mode;
        const char* what;
    };
    static constexpr Answer kAnswers[] = {
        {"success", standin::FinchApp::Mode::Success, "answers status 0 with a sign-in (success)"},
        {"cancel", standin::FinchApp::Mode::Failure, "answers status -1 (the user cancelled)"},
        {"unsupported", standin::FinchApp::Mode::Unsupported, "answers status -99 (too old for the request)"},
        {"nothing", standin::FinchApp::Mode::Nothing, "reads the request and answers nothing"},
    };
    for (const auto& answer : kAnswers) {
        if (argument != answer.name) continue;
        finchApp->setFailureStatus(standin::FinchApp::kStatusFailure);
        finchApp->setMode(answer.mode);
        return say(std::string("the Finch app now ") + answer.what);
    }
    error("finch success, cancel, unsupported, nothing, install or remove (or finch alone)");
}

// --- The session -------------------------------------------------------------------------------------

void Console::picker(const std::string& file) {
    auto top = session_.top();
    auto shown = std::dynamic_pointer_cast<ImagePickerController>(top ? top->presentedViewController() : nullptr);
    if (!shown) {
        error("no image picker is open (on the settings page: 'js uploadAvatar()', then 'alert 1' for the camera "
              "or 'alert 2' for the photo library)");
        return;
    }
    if (file == "cancel") {
        // The picker's delegate closes it on the next turn.
        if (!shown->cancelPicking()) return error("the picker took no cancel");
        return say("the picker was cancelled: nothing picked");
    }
    std::error_code failure;
    if (!std::filesystem::exists(file, failure)) return error("no such file: " + file);
    if (std::filesystem::is_directory(file, failure)) return error("a folder, not a picture: " + file);
    auto image = Image::imageWithContentsOfFile(file);
    if (!image) return error("not a picture: " + file);
    if (!shown->pickImage(image)) {
        error("the picker took no picture");
        return;
    }
    say("the picker got " + std::to_string(image->pixelWidth()) + "x" + std::to_string(image->pixelHeight()) +
        " pixels");
}

void Console::crop(const std::string& argument) {
    auto screen = std::dynamic_pointer_cast<ICKImageCropViewController>(session_.top());
    if (!screen || !screen->imageScrollView()) {
        error("no crop screen is shown (a picture handed to the picker opens it)");
        return;
    }
    auto scroll = screen->imageScrollView();
    std::istringstream words(argument);
    std::string action;
    words >> action;
    if (action == "move") {
        double dx = 0, dy = 0;
        if (!(words >> dx >> dy) || !std::isfinite(dx) || !std::isfinite(dy)) {
            error("'crop move' needs DX DY, two numbers of points");
            return;
        }
        // The offset is where the square's corner lies on the zoomed
        // picture: the square moves by DX, DY over the picture, and the
        // picture under it the other way, as a finger dragging it by -DX, -DY
        // moves it. When the finger lets go the picture springs back until
        // no edge of it is inside the square's frame; on an axis where the
        // zoomed picture is smaller than the square that leaves it centred,
        // with the square reaching past it.
        const Point wanted{scroll->contentOffset().x + dx, scroll->contentOffset().y + dy};
        if (!scroll->simulateDrag({-dx, -dy})) return error("the crop screen took no drag");
        session_.waitFor([&] { return !scroll->isDragging() && !scroll->isDecelerating(); });
        const Point offset = scroll->contentOffset();
        if (offset.x != wanted.x || offset.y != wanted.y) {
            const auto [got, asked] = pointTextsApart(offset, wanted);
            say("the square stopped at the picture's edges: offset " + got + ", not " + asked);
            const Size picture = scroll->contentSize, square = scroll->bounds().size;
            std::string smaller;
            if (picture.width < square.width)
                smaller = number(picture.width) + " of " + number(square.width) + " points wide";
            if (picture.height < square.height)
                smaller += (smaller.empty() ? "" : ", ") + number(picture.height) + " of " + number(square.height) +
                           " points high";
            if (!smaller.empty())
                say("at zoom " + number(scroll->zoomScale()) + " the picture is smaller than the square (" + smaller +
                    "): it stays centred there, and the crop rectangle reaches past it");
        }
    } else if (action == "zoom") {
        double scale = 0;
        if (!(words >> scale) || !std::isfinite(scale) || scale <= 0) {
            error("'crop zoom' needs a scale above 0");
            return;
        }
        scroll->setZoomScale(scale);
        if (const double zoom = scroll->zoomScale(); zoom != scale) {
            const int digits = digitsApart(zoom, scale);
            say("the crop screen keeps the zoom from " + number(scroll->minimumZoomScale, digits) + " to " +
                number(scroll->maximumZoomScale, digits) + ": zoom " + number(zoom, digits) + ", not " +
                number(scale, digits));
        }
    } else if (action == "double-tap") {
        if (auto recognizer = screen->doubleTapGestureRecognizer(); !recognizer || !recognizer->fire())
            error("the double tap was not taken");
    } else if (action == "choose" || action == "cancel") {
        auto nav = session_.navigation();
        const auto stack = nav ? nav->viewControllers() : std::vector<std::shared_ptr<ViewController>>{};
        // The page that opened the crop screen keeps what it saved.
        auto page = stack.size() >= 2 ? std::dynamic_pointer_cast<CommonViewController>(stack[stack.size() - 2]) : nullptr;
        const std::string savedBefore = page && page->webView ? page->webView->lastSavedImagePath : std::string();
        const size_t logged = session_.logLineCount();
        const auto rect = screen->cropRect();
        auto button = action == "choose" ? screen->chooseButton() : screen->cancelButton();
        if (!button || !button->tap()) return error("the button took no tap");
        if (action == "cancel") return;
        session_.waitFor([&] { return session_.top() != screen; });
        const std::string saved = page && page->webView ? page->webView->lastSavedImagePath : std::string();
        if (!saved.empty() && saved != savedBefore) {
            auto picture = Image::imageWithContentsOfFile(saved);
            say("saved " +
                (picture ? std::to_string(picture->pixelWidth()) + "x" + std::to_string(picture->pixelHeight()) +
                               " pixels as "
                         : std::string()) +
                saved + "; the page's previewImage2 got the path");
            return;
        }
        // The road logs why it kept nothing.
        std::string why;
        for (const auto& line : session_.logLinesSince(logged))
            if (line.rfind("photo road: ", 0) == 0) why = line.substr(12, line.find("; nothing saved") - 12);
        say("nothing saved: " + (why.empty() ? std::string("the page kept no picture") : why) + " (crop rectangle " +
            pointText(rect.origin) + " " + number(rect.size.width) + "x" + number(rect.size.height) +
            " in the picture's pixels)");
        return;
    } else if (!action.empty()) {
        error("unknown crop action '" + action + "' ('help' lists them)");
        return;
    }
    const auto rect = screen->cropRect();
    say("zoom " + number(scroll->zoomScale()) + " (" + number(scroll->minimumZoomScale) + " to " +
        number(scroll->maximumZoomScale) + "), offset " + pointText(scroll->contentOffset()) + ", crop rectangle (" +
        number(rect.origin.x) + ", " + number(rect.origin.y) + ", " + number(rect.size.width) + ", " +
        number(rect.size.height) + ")");
}

int Console::run(int argc, char** argv) {
    ClientSession::Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--help" || arg == "-h") return usage(argv[0], std::cout), 0;
        if (i + 1 >= argc || (arg != "--device" && arg != "--server")) return usage(argv[0]);
        const std::string value = argv[++i];
        if (value.empty()) return usage(argv[0]);
        (arg == "--device" ? options.deviceFolder : options.serverHostPort) = value;
        // A bad option ends the program before anything starts.
        if (const std::string bad = arg == "--server" ? badServer(value) : std::string(); !bad.empty()) {
            std::cerr << "tovaran: " << bad << "\n";
            return 2;
        }
    }
    // The device's folder is made once the other options are good.
    if (const std::string bad = options.deviceFolder.empty() ? std::string() : prepareDeviceFolder(options.deviceFolder);
        !bad.empty()) {
        std::cerr << "tovaran: " << bad << "\n";
        return 2;
    }
    terminal_ = ::isatty(STDIN_FILENO) == 1;
    struct sigaction action {};
    action.sa_handler = onInterrupt;
    // A second Ctrl-C ends the program at once.
    action.sa_flags = SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, nullptr);

    std::string failure;
    if (!session_.prepare(options, failure)) {
        std::cerr << "tovaran: " << failure << "\n";
        return 1;
    }
    auto* analytics = session_.analyticsService();
    std::cout << "Tovaran console\n"
              << "  server     http://" << session_.serverHostPort() << "/"
              << (session_.server() ? " (development platform server in this process)" : " (platform server)")
              << "\n  otter      " << session_.otterServer()->url("/") << " (development Otter server in this process)"
              << "\n  finch      " << session_.finchServer()->url("/") << " and " << session_.finchServer()->httpsURL("/")
              << " (development Finch server in this process)"
              << "\n  analytics  " << analytics->url(devserver::AnalyticsEndpoint::Primary) << " and "
              << analytics->url(devserver::AnalyticsEndpoint::Fallback) << " (analytics log service in this process)"
              << "\n  device     " << session_.device()->folder() << (session_.temporaryDevice() ? " (temporary)" : "")
              << "\n  launching the client...\n";
    std::cout.flush();
    const size_t logged = session_.logLineCount();
    if (!session_.launch()) say("(the client is still busy after " + std::to_string(int(kWaitSeconds)) + " s)");
    // A login check that failed leaves the client on its defaults: said once.
    for (const auto& line : session_.logLinesSince(logged))
        if (line.rfind("login check: ", 0) == 0) say("the client's login check failed: " + line.substr(13));
    openedTold_ = Application::openedURLs().size();
    pasteboardTold_ = Pasteboard::general()->changeCount();
    showScreen(true);
    say("'help' lists the commands");

    for (;;) {
        std::cout << kPrompt;
        std::cout.flush();
        const auto line = readLine();
        if (!line) {
            // The prompt's line ends before the goodbye (on a terminal,
            // Ctrl-D leaves the cursor after what was typed).
            std::cout << "\n";
            if (!unfinished_.empty())
                say("(the input ended in the middle of a line: '" + unfinished_ + "' was not run)");
            break;
        }
        const std::string command = trim(*line);
        // Piped commands are echoed, so the transcript reads like a session.
        if (!terminal_) std::cout << command << "\n";
        if (command.empty()) continue;
        const bool more = execute(command);
        std::cout.flush();
        if (!more) break;
    }
    session_.shutdown();
    std::cout << "bye\n";
    return 0;
}

}  // namespace

int runConsole(int argc, char** argv) {
    Console console;
    return console.run(argc, argv);
}

}  // namespace tovaran::console
