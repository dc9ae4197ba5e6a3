// SDK tools shared by the sign-in half and the messaging half: moving the
// app's other windows off and back on screen while an SDK window shows,
// building a URL with a query, the app's declared URL schemes and display
// name, the SDK information entries every SDK request and page carries, the
// device's machine name, random strings and sequence numbers, an MD5 hex
// digest, and the pair of routines that scramble and unscramble an access
// token with a key the caller supplies.
//
// HrApiTool keeps no state beyond one process-wide sequence counter (atomic,
// so seq() may be called from any thread). Nothing here reports errors: a
// missing input (nullopt) gives a missing result or false, as each operation
// says. The window moves, the controller walk and performBlock run on the
// main thread; the other operations are thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/Value.h"
#include "platform/graphics/Geometry.h"

namespace platform {
class Device;
class View;
class ViewController;
class Window;
}  // namespace platform

namespace otter {

class HrApiTool {
public:
    HrApiTool() = delete;

    // --- Window moves (main thread) ---------------------------------------

    // The view's frame moved horizontally by its own width: to the right
    // when `orientation` is non-zero (out of screen), to the left when it is 0
    // (into screen). A null view gives the zero rect.
    static platform::Rect calcFrameByOrientation(int64_t orientation, const std::shared_ptr<platform::View>& id);

    // Moves every window of the application's window list out of (to the
    // right of) the screen, or back in, except the system's keyboard and
    // alert windows and the windows in `windows`. With `animation` the move
    // is a 0.3-second view animation.
    static void MoveAllWindowOutOfScreen(const std::vector<std::shared_ptr<platform::Window>>& windows,
                                         bool animation);
    // Whether the window is one of the system's keyboard and alert windows
    // (known by the start of their description), which the moves leave alone.
    static bool isSystemWindow(const platform::Window& window);
    // The application's windows, in its order, that lie wholly outside the
    // main screen (none of the frame's four corners on it; the screen's
    // minimum edges count as on it, the maximum ones not), system windows
    // left out: the windows a move out of screen must not move again.
    static std::vector<std::shared_ptr<platform::Window>> windowsOutsideScreen();
    static void MoveAllWindowIntoScreen(const std::vector<std::shared_ptr<platform::Window>>& windows,
                                        bool animation);

    // One view animation block named `name` (none for nullopt) with `context`
    // and the given duration, in which the view's frame becomes `rect` when
    // `animationId` is 0; any other id changes nothing.
    static void MoveWindowAnimation(const std::shared_ptr<platform::View>& view, int64_t animationId,
                                    const platform::Rect& rect, double timeInterVal,
                                    const std::optional<std::string>& name, void* context);

    // --- URLs, the Info.plist and the app (any thread) -------------------

    // `url` followed by "?" and the pairs key=value joined by "&", in the
    // dictionary's order; keys as they are, values percent-escaped (see the
    // .cpp). A value that is not a string adds nothing after its "=". The
    // base's own query is not looked at. nullopt for a nullopt base.
    static std::optional<std::string> GetURLWithParam(const std::optional<std::string>& url,
                                                      const platform::Value::Dictionary& withParam);

    // The controller on top of the presentation chain that starts at
    // `controller` (through the last controller of a presented navigation
    // controller); nullptr for nullptr.
    static std::shared_ptr<platform::ViewController> topViewController(
        const std::shared_ptr<platform::ViewController>& controller);

    // The dictionary under the Info.plist key "heronSDKResource", or nullopt
    // when it is absent or not a dictionary.
    static std::optional<platform::Value::Dictionary> getAppDefinePath();

    // True when the main bundle's Info.plist declares `scheme` (exact,
    // case-sensitive) in one of its "CFBundleURLTypes" entries.
    static bool isRegistSchemeInfoPlistFile(const std::optional<std::string>& scheme);

    // The SDK information entries: "sdkv", "sdkp", "status_os",
    // "status_machine" and "status_version", all strings.
    static platform::Value::Dictionary SDKInfo();

    // The device's machine name through the system's hardware query; "i386"
    // when it has none. `device` is not read: the answer is the current
    // device's.
    static std::string HROSDKdeviceMachine(const std::shared_ptr<platform::Device>& device);

    // --- Token scrambling (the key is the caller's) ----------------------

    // Each UTF-16 unit of the token XORed with the key's unit at the same
    // index modulo the key's length, written as lower-case hex ("0%x" up to
    // 15, else "%x"). nullopt for a nullopt token or an empty key.
    static std::optional<std::string> encryAccessToken(const std::optional<std::string>& token,
                                                       const std::string& key);

    // The reverse: each pair of hex digits XORed with the key's unit at the
    // pair's index modulo the key's length, giving one character (its low 8
    // bits). nullopt for a nullopt input, an empty key or an odd length.
    static std::optional<std::string> decodeAccessToken(const std::optional<std::string>& token,
                                                        const std::string& key);

    // Two hex digits as 0..255; 0 for a text that is not two UTF-16 units.
    static int32_t NSString16toNSNumber(const std::string& text);

    // --- Random strings, numbers and digests (any thread) ----------------

    // 2 to 16 (an even number) random lower-case hex digits.
    static std::string random16Str();

    // The next value of the process-wide sequence counter, "%u"; the first
    // call gives "1" and the counter wraps at 2^32.
    static std::string seq();

    // The operating system's version: as a number, and as the device reports it.
    static double systemVersion();
    static std::string systemVersionString();

    // "CFBundleDisplayName" of the localized Info.plist, else of the
    // Info.plist, else its "CFBundleName"; nullopt when none is there.
    static std::optional<std::string> getAppDisplayName();

    // 32 lower-case hex digits of the MD5 of the text's UTF-8 bytes (up to a
    // first zero byte); nullopt for nullopt.
    static std::optional<std::string> md5(const std::optional<std::string>& text);
};

// Runs `block` on the calling thread's run loop after `afterDelay` seconds.
void performBlock(std::function<void()> block, double afterDelay);

// Calls `block`; the target performBlock schedules.
void fireBlockAfterDelay(const std::function<void()>& block);

}  // namespace otter
