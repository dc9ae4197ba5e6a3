/*
 * Small helpers for the app around the SDK: they slide the app's windows sideways off and back
 * onto the screen, read the Info.plist and device details, find the view controller on top, and
 * turn texts to and from keyed hex. Others make random strings and digests or run a closure after
 * a delay. Apart from a process-wide sequence counter, the functions work from their arguments and
 * the platform's application, bundle and device objects. Window moves are relative to where a
 * window stands, so a move out has to be matched by one move in with the same exceptions.
 */
#include "HeronOpenApi_IOS/Common/HrApiTool.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <map>
#include <string_view>

#include "OtterApi/internal/URLTools.h"
#include "platform/core/Crypto.h"
#include "platform/core/Text.h"
#include "platform/device/Application.h"
#include "platform/device/Device.h"
#include "platform/files/Bundle.h"
#include "platform/threads/Timer.h"
#include "platform/ui/View.h"
#include "platform/ui/ViewController.h"

namespace otter {

namespace {

constexpr const char* kSDKInfoVersion = "2.9";
constexpr const char* kSDKPlatform = "i";
// The machine name reported when the system query fails or yields an empty name.
constexpr const char* kUnknownMachine = "i386";

// Frame offset factors of the window moves, by direction: out of screen
// shifts right by the frame's width, into screen shifts left.
constexpr double kOutOfScreenFactor = 1.0;
constexpr double kIntoScreenFactor = -1.0;
constexpr double kWindowMoveDuration = 0.3;

// The system's own keyboard and alert windows, known by the start of their
// description; the window moves leave them where they are.
constexpr std::array<std::string_view, 3> kSystemWindowPrefixes = {
    "<UITextEffectsWindow",
    "<_UIAlertNormalizingOverlayWindow",
    "<_UIAlertOverlayWindow",
};

// Allocated once and never freed, so a call made while the program is exiting still finds a live
// counter.
std::atomic<uint32_t>& sequenceCounter() {
    static auto& counter = *new std::atomic<uint32_t>(0);
    return counter;
}

// Shifts each window that is neither null, a system window nor listed in `except`; the list is
// matched by object identity. The target is computed from the current frame, so two moves out in a
// row shift a window by two widths and need two moves in.
void moveAllWindows(const std::vector<std::shared_ptr<platform::Window>>& except, bool animation,
                    int64_t orientation) {
    for (const auto& window : platform::Application::sharedApplication()->windows()) {
        if (!window || HrApiTool::isSystemWindow(*window)) continue;
        if (std::find(except.begin(), except.end(), window) != except.end()) continue;
        const platform::Rect frame = HrApiTool::calcFrameByOrientation(orientation, window);
        if (animation) {
            // Id 0 is the one for which MoveWindowAnimation sets the frame; any other would leave
            // the window where it is.
            HrApiTool::MoveWindowAnimation(window, 0, frame, kWindowMoveDuration, std::nullopt, nullptr);
        } else {
            window->setFrame(frame);
        }
    }
}

// A hex digit's value as the scramble reads it: digits are themselves,
// anything above "9" is shifted by 9 ("a" and "A" give 10); only the low four
// bits count, so other characters give meaningless nibbles.
uint32_t nibble(char16_t c) { return (c <= u'9' ? uint32_t(c) : uint32_t(c) + 9) & 0xF; }

// Lower-case hex, padded to two digits: 10 gives "0a", 255 gives "ff". A larger value takes three
// or four digits, so the two-digit steps of decodeAccessToken fit only values up to 255.
std::string hexOf(uint32_t value) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, value <= 15 ? "0%x" : "%x", value);
    return buffer;
}

// A missing key and a value that is not text both give nothing, which lets getAppDisplayName fall
// through to its next candidate.
std::optional<std::string> infoString(const platform::Value::Dictionary& info, std::string_view key) {
    auto it = info.find(key);
    if (it == info.end()) return std::nullopt;
    if (const std::string* s = it->second.asString()) return *s;
    return std::nullopt;
}

}  // namespace

// --- Window moves ----------------------------------------------------------------

platform::Rect HrApiTool::calcFrameByOrientation(int64_t orientation, const std::shared_ptr<platform::View>& id) {
    if (!id) return platform::Rect::zero();
    platform::Rect frame = id->frame();
    // Any nonzero orientation means out of the screen. With a width of 320, a frame at x 0 goes to
    // x 320, and orientation 0 takes it from 320 back to 0; y and size stay as they are.
    const double factor = orientation != 0 ? kOutOfScreenFactor : kIntoScreenFactor;
    frame.origin.x += factor * frame.size.width;
    return frame;
}

bool HrApiTool::isSystemWindow(const platform::Window& window) {
    const std::string description = window.description();
    return std::any_of(kSystemWindowPrefixes.begin(), kSystemWindowPrefixes.end(),
                       [&](std::string_view prefix) { return description.starts_with(prefix); });
}

// Judged by the four corners: a window with even one corner inside the screen bounds is not
// reported. System windows are skipped here as they are in the moves, so both work on the same
// kind of window.
std::vector<std::shared_ptr<platform::Window>> HrApiTool::windowsOutsideScreen() {
    const platform::Rect screen = platform::Screen::mainScreen()->bounds();
    std::vector<std::shared_ptr<platform::Window>> outside;
    for (const auto& window : platform::Application::sharedApplication()->windows()) {
        if (!window || isSystemWindow(*window)) continue;
        const platform::Rect f = window->frame();
        const platform::Point corners[] = {
            {f.origin.x, f.origin.y},
            {f.origin.x + f.size.width, f.origin.y},
            {f.origin.x, f.origin.y + f.size.height},
            {f.origin.x + f.size.width, f.origin.y + f.size.height},
        };
        if (std::none_of(std::begin(corners), std::end(corners),
                         [&](platform::Point p) { return screen.containsPoint(p); }))
            outside.push_back(window);
    }
    return outside;
}

// `windows` names the windows that stay in place, not the ones to move.
void HrApiTool::MoveAllWindowOutOfScreen(const std::vector<std::shared_ptr<platform::Window>>& windows,
                                         bool animation) {
    moveAllWindows(windows, animation, 1);
}

// `windows` again lists the exceptions. It should match the list given to the move out, or a
// window that never left is shifted left by its width.
void HrApiTool::MoveAllWindowIntoScreen(const std::vector<std::shared_ptr<platform::Window>>& windows,
                                        bool animation) {
    moveAllWindows(windows, animation, 0);
}

void HrApiTool::MoveWindowAnimation(const std::shared_ptr<platform::View>& view, int64_t animationId,
                                    const platform::Rect& rect, double timeInterVal,
                                    const std::optional<std::string>& name, void* context) {
    platform::View::beginAnimations(name.value_or(std::string()), context);
    platform::View::setAnimationDuration(timeInterVal);
    // The frame has to change between begin and commit to be animated. With a null view or a
    // nonzero id the pair is still opened and closed, only with nothing in it.
    if (animationId == 0 && view) view->setFrame(rect);
    platform::View::commitAnimations();
}

// --- URLs, the Info.plist and the app ----------------------------------------

std::optional<std::string> HrApiTool::GetURLWithParam(const std::optional<std::string>& url,
                                                      const platform::Value::Dictionary& withParam) {
    // A value that is not text adds nothing after its "=".
    std::map<std::string, std::string> texts;
    for (const auto& [key, value] : withParam) {
        const std::string* text = value.asString();
        texts[key] = text ? *text : std::string();
    }
    return URLTools::GetURLWithParam(url, texts);
}

// Follows the chain of presented controllers until one presents nothing, and returns that one. A
// presented navigation controller is replaced by the last controller of its stack, from which the
// walk goes on. The controller passed in is not unwrapped this way, and a null one gives null.
std::shared_ptr<platform::ViewController> HrApiTool::topViewController(
    const std::shared_ptr<platform::ViewController>& controller) {
    std::shared_ptr<platform::ViewController> current = controller;
    while (current) {
        std::shared_ptr<platform::ViewController> presented = current->presentedViewController();
        if (!presented) return current;
        const platform::ViewController& shown = *presented;
        // Compares the exact dynamic type: a subclass of NavigationController is treated as an
        // ordinary controller and its stack is not entered.
        if (typeid(shown) == typeid(platform::NavigationController)) {
            const auto& stack = static_cast<const platform::NavigationController&>(*presented).viewControllers();
            // An empty stack has no last controller: the walk ends there.
            if (stack.empty()) return nullptr;
            current = stack.back();
        } else {
            current = std::move(presented);
        }
    }
    return nullptr;
}

// Returns a copy of the dictionary stored in the Info.plist under "heronSDKResource", not a path;
// an absent key or a value of another type gives nothing.
std::optional<platform::Value::Dictionary> HrApiTool::getAppDefinePath() {
    const auto& info = platform::Bundle::main()->infoDictionary();
    auto it = info.find(std::string_view("heronSDKResource"));
    if (it == info.end()) return std::nullopt;
    if (const auto* dictionary = it->second.asDictionary()) return *dictionary;
    return std::nullopt;
}

// Looks through the schemes of every URL type entry for an exact, case-sensitive match. Entries of
// an unexpected type are passed over, so one malformed entry does not hide a later match.
bool HrApiTool::isRegistSchemeInfoPlistFile(const std::optional<std::string>& scheme) {
    if (!scheme) return false;
    const auto& info = platform::Bundle::main()->infoDictionary();
    auto types = info.find(std::string_view("CFBundleURLTypes"));
    if (types == info.end() || !types->second.isArray()) return false;
    for (const platform::Value& entry : *types->second.asArray()) {
        const auto* dictionary = entry.asDictionary();
        if (!dictionary) continue;
        auto schemes = dictionary->find(std::string_view("CFBundleURLSchemes"));
        if (schemes == dictionary->end() || !schemes->second.isArray()) continue;
        for (const platform::Value& candidate : *schemes->second.asArray()) {
            const std::string* text = candidate.asString();
            if (text && *text == *scheme) return true;
        }
    }
    return false;
}

platform::Value::Dictionary HrApiTool::SDKInfo() {
    const auto device = platform::Device::current();
    platform::Value::Dictionary info;
    info["sdkv"] = kSDKInfoVersion;
    info["sdkp"] = kSDKPlatform;
    info["status_os"] = device->systemVersion();
    info["status_machine"] = HROSDKdeviceMachine(device);
    // The version's integer reading, sent as text beside the full version in "status_os".
    info["status_version"] = std::to_string(platform::Value(device->systemVersion()).integerValue());
    return info;
}

std::string HrApiTool::HROSDKdeviceMachine(const std::shared_ptr<platform::Device>& device) {
    (void)device;
    const int name[] = {platform::kCtlHardware, platform::kHardwareMachine};
    // The first call passes no buffer and only asks for the size; the second fills a buffer of
    // that size.
    size_t size = 0;
    if (platform::systemControl(name, 2, nullptr, &size) != 0 || size == 0) return kUnknownMachine;
    std::string buffer(size, '\0');
    if (platform::systemControl(name, 2, buffer.data(), &size) != 0) return kUnknownMachine;
    // The answer ends with a zero; the name is what comes before the first one.
    buffer.resize(std::min(size, buffer.size()));
    buffer.resize(buffer.find('\0') == std::string::npos ? buffer.size() : buffer.find('\0'));
    if (buffer.empty()) return kUnknownMachine;
    return buffer;
}

// --- Token scrambling --------------------------------------------------------------

std::optional<std::string> HrApiTool::encryAccessToken(const std::optional<std::string>& token,
                                                       const std::string& key) {
    // An empty key is refused because the modulo below needs at least one key unit. An empty token
    // is accepted and gives an empty text.
    if (!token || key.empty()) return std::nullopt;
    const std::u16string keyUnits = platform::toUTF16(key);
    const std::u16string tokenUnits = platform::toUTF16(*token);
    std::string hex;
    hex.reserve(tokenUnits.size() * 2);
    for (size_t i = 0; i < tokenUnits.size(); ++i) {
        // The key repeats along the token, one UTF-16 unit at a time. Token "ab" with key "k"
        // gives 0x61 ^ 0x6b = 0x0a and 0x62 ^ 0x6b = 0x09, so "0a09".
        hex += hexOf(uint32_t(tokenUnits[i]) ^ uint32_t(keyUnits[i % keyUnits.size()]));
    }
    return hex;
}

std::optional<std::string> HrApiTool::decodeAccessToken(const std::optional<std::string>& token,
                                                        const std::string& key) {
    if (!token || key.empty()) return std::nullopt;
    const std::u16string keyUnits = platform::toUTF16(key);
    const std::u16string hexUnits = platform::toUTF16(*token);
    // Two digits make one character, so an odd count cannot be split into pairs.
    if (hexUnits.size() % 2 != 0) return std::nullopt;
    std::u16string plain;
    plain.reserve(hexUnits.size() / 2);
    for (size_t k = 0; k * 2 < hexUnits.size(); ++k) {
        // Reverses the example of encryAccessToken: "0a" gives 0x0a, and 0x0a ^ 0x6b is 0x61, "a".
        // Characters that are not hex digits are not rejected; they just decode to something
        // meaningless.
        const uint32_t byte = (nibble(hexUnits[2 * k]) << 4) | nibble(hexUnits[2 * k + 1]);
        // One character of the low 8 bits of the result.
        plain += char16_t((byte ^ uint32_t(keyUnits[k % keyUnits.size()])) & 0xFF);
    }
    return platform::fromUTF16(plain);
}

// Reads exactly two hex digits: "1f" gives 1 * 16 + 15 = 31. Any other length gives 0, which a
// caller cannot tell from "00".
int32_t HrApiTool::NSString16toNSNumber(const std::string& text) {
    const std::u16string units = platform::toUTF16(text);
    if (units.size() != 2) return 0;
    return int32_t((nibble(units[0]) << 4) | nibble(units[1]));
}

// --- Random strings, numbers and digests -------------------------------------

std::string HrApiTool::random16Str() {
    // The remainder is 0 to 7, so the length is an even number from 2 to 16; a remainder of 5
    // gives 12. Sixteen is the longest result, not a fixed length.
    const uint32_t length = 2 * (platform::SecureRandom::uint32() % 8) + 2;
    std::string text;
    text.reserve(length);
    for (uint32_t i = 0; i < length; ++i) text += "0123456789abcdef"[platform::SecureRandom::uint32() & 0xF];
    return text;
}

std::string HrApiTool::seq() {
    // fetch_add wraps at 2^32 like the unsigned counter it stands for.
    return std::to_string(sequenceCounter().fetch_add(1, std::memory_order_relaxed) + 1u);
}

double HrApiTool::systemVersion() {
    // Holds only what a float reading of the version text can; systemVersionString() keeps the
    // whole text.
    return double(platform::Value(platform::Device::current()->systemVersion()).floatValue());
}

std::string HrApiTool::systemVersionString() { return platform::Device::current()->systemVersion(); }

// The localized display name wins, then the unlocalized one, then the bundle name; nothing is
// returned when none of them is a text.
std::optional<std::string> HrApiTool::getAppDisplayName() {
    const auto bundle = platform::Bundle::main();
    if (auto name = infoString(bundle->localizedInfoDictionary(), "CFBundleDisplayName")) return name;
    if (auto name = infoString(bundle->infoDictionary(), "CFBundleDisplayName")) return name;
    return infoString(bundle->infoDictionary(), "CFBundleName");
}

std::optional<std::string> HrApiTool::md5(const std::optional<std::string>& text) {
    // A missing text gives nothing, while an empty one still gets a digest.
    if (!text) return std::nullopt;
    // The digest covers the text up to its first zero byte, as a C string would.
    const std::string_view bytes(text->c_str());
    return platform::Digest::md5Hex(bytes);
}

// --- Delayed closures ---------------------------------------------------------------

void performBlock(std::function<void()> block, double afterDelay) {
    // The closure moves into shared storage that the scheduled lambda also holds, so it outlives
    // this call. That also keeps its address, passed on as the first argument, distinct from that
    // of any other pending closure.
    auto copy = std::make_shared<std::function<void()>>(std::move(block));
    platform::performAfterDelay(copy.get(), [copy] { fireBlockAfterDelay(*copy); }, afterDelay,
                                "fireBlockAfterDelay:");
}

void fireBlockAfterDelay(const std::function<void()>& block) {
    // Calling an empty std::function would throw, so an empty block is dropped here, after its
    // delay.
    if (block) block();
}

}  // namespace otter
