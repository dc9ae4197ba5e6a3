// OpenApi: the process-wide state of the single sign-on layer of the Otter
// sign-in half, and its URL entry.
//
// State (plain process-wide storage, made empty on first use, never
// destroyed): the app's own scheme ("heron" + the registered app id), three
// slots that point at objects without owning them (the session delegate of
// the registered sign-in object, that sign-in object, and the login delegate
// of a sign-in in progress), and the sign-in state (0 idle, 1 a hand-over to
// the Otter app in progress, 2 a web sign-in in progress).
//
// A slot holds a std::weak_ptr and the address of the object it was given:
// an object that went away reads as none, and unregistration compares
// addresses, so a slot whose object is gone is still cleared by the same
// object's unregistration.
//
// The sign-on itself (the hand-over to the Otter app and its reply on the
// pasteboard) is not part of this build: no URL is taken yet.
//
// Main thread only; nothing is locked.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/core/URL.h"

namespace otter {

class HeronLoginDelegate;
class HeronOAuth;
class HeronSessionDelegate;

class OpenApi {
public:
    OpenApi() = delete;

    // --- Registration --------------------------------------------------------

    // The own scheme becomes "heron" + the app id (none for none). True.
    static bool registerApp(const std::optional<std::string>& appId);
    // The session delegate goes into the session delegate slot and the login
    // delegate slot, the sign-in object into its slot; then registerApp().
    // True.
    static bool registerApp(const std::optional<std::string>& appId,
                            const std::shared_ptr<HeronSessionDelegate>& withDelegate,
                            const std::shared_ptr<HeronOAuth>& andOldApi);
    // Clears the session delegate slot when it holds `withDelegate`, the
    // sign-in object slot when it holds `andOldApi`, and the login delegate
    // slot when it holds either of them (a reply of a sign-in must not reach
    // the delegate of an object that went away).
    static void unRegisterApp(const std::optional<std::string>& appId,
                              const std::shared_ptr<HeronSessionDelegate>& withDelegate, const HeronOAuth* andOldApi);
    // Clears the session delegate slot when it holds `delegate`.
    static void unRegisterAppSessionDelegate(const HeronSessionDelegate* delegate);
    // Clears the sign-in object, login delegate and session delegate slots.
    static void clearParam();

    // What the slots hold (nullptr when empty or when the object went away).
    static std::optional<std::string> ownScheme();
    static std::shared_ptr<HeronSessionDelegate> sessionDelegate();
    static std::shared_ptr<HeronOAuth> oldApi();
    static std::shared_ptr<HeronLoginDelegate> loginDelegate();

    // --- Sign-in state ---------------------------------------------------------

    static void setHeronAuthorizeState(int32_t state);
    static int32_t heronAuhorizeState();

    // --- The Otter and OtterZone apps --------------------------------------------

    // The Otter app's level: the first of "hrloginmotter2://ozapp" (6),
    // "motteropensdkapiV3://ozapp" (5), "motterwpa://ozapp" (4),
    // "motteropensdkapiV2://ozapp" (3), "motterOpensdkSSoLogin://otterapp" (2)
    // and "motter://otterapp" (1) that can be opened; 0 for none.
    static int32_t otterVersion();
    // The OtterZone app's level, the same way: "motterzoneopensdkapiV2://ozapp"
    // (5), "motterzoneopensdkapi19://ozapp" (4), "motterzoneopensdkapi://ozapp"
    // (3), "motterzoneopensdk://ozapp" (2), "motterzone://ozapp" (1); else 0.
    static int32_t otterzoneVersion();

    // --- URL entry -----------------------------------------------------------------

    // A URL opened in the app: a V1 message goes to the V1 interface, a reply
    // of the Otter app (the own scheme, host "ozapp") to processMessage, any
    // other URL to the registered sign-in object. Whether it was taken.
    static bool handleOpenURL(const std::shared_ptr<const platform::URL>& url);
    // Whether the URL is for the SDK: for a reply of the Otter app, whether
    // replies are read (not yet: false); for any other URL, what the
    // registered sign-in object's oldCanhandleOpenURL answers; else false.
    static bool canHandleOpenURL(const std::shared_ptr<const platform::URL>& url);

private:
    // Whether the URL has the own scheme and the host "ozapp".
    static bool isOtterReply(const platform::URL& url);
    // Reads a reply of the Otter app; no reply is read yet (nothing is
    // signed in through the Otter app): false.
    static bool processMessage(const std::shared_ptr<const platform::URL>& url);
};

}  // namespace otter
