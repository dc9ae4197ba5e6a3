// OpenApi: the single sign-on layer of the Otter sign-in half. It holds the
// process-wide sign-on state, hands a sign-in over to the Otter app, opens
// the OtterZone app with commands, and reads the replies that come back as
// URLs of the app's own scheme.
//
// State (plain process-wide storage, made empty on first use, never
// destroyed): the app's own scheme ("heron" + the registered app id), three
// slots that point at objects without owning them (the session delegate of
// the registered sign-in object, that sign-in object, and the login delegate
// of a sign-in in progress), the key of the last pasteboard hand-over, and
// the sign-in state (0 idle, 1 a hand-over to the Otter app in progress, 2 a
// web sign-in in progress).
//
// A slot holds a std::weak_ptr, the address of the object it was given and
// the address of the sign-in object that filled it: an object that went away
// reads as none, and a sign-in object's unregistration clears every slot it
// filled or that holds it or its delegate, also after they died.
//
// Hand-over. A request dictionary travels as a keyed archive of
// property-list values, in one of two forms:
//   - named: on a pasteboard of its own (a unique name, or the given one),
//     item type "ozappDataType"; the key is the pasteboard's name;
//   - general: on the general pasteboard, item type "com.heron." + the own
//     scheme; the key is that type.
// The Otter app is opened with
//   motterOpensdkSSoLogin://SSoLogin/<own scheme>/<key>?generalpastboard=1|0
// and answers with
//   <own scheme>://ozapp/<source>/<answer>?generalpastboard=1|0
// putting its reply dictionary under the same key. Reply dictionaries are
// read with an allow-list (property-list values only; "response_data" holds
// an archived APIResponse and nothing else): anything else is unreadable,
// logged, and the reply counts as cancelled. A sign-in reply is taken only
// while the registered sign-in object's hand-over is pending (from the
// hand-over until its reply is read, a new sign-in starts, or the object is
// unregistered); any other one is logged and ignored, so no other app can
// sign the client in and no reply counts twice.
//
// OtterZone commands travel the same way, to
//   motterzoneopensdkapi://ozapp/<own scheme>/<key>/<command>?generalpastboard=1|0
// A command on the general pasteboard (the dialogs put the access token in
// it) is removed, its item type only and only while it still holds the
// command, when a reply comes back or the app next becomes active, whichever
// is first; at once when OtterZone could not be opened.
//
// Main thread only; nothing is locked.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/Data.h"
#include "platform/core/URL.h"
#include "platform/core/Value.h"

namespace otter {

class APIResponse;
class HeronLoginDelegate;
class HeronOAuth;
class HeronSessionDelegate;

// The item type of a dictionary on a named pasteboard.
inline constexpr const char* kOpenApiNamedPasteboardType = "ozappDataType";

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
    // A sign-in object goes away: clears the session delegate slot when it
    // holds `withDelegate`, the sign-in object slot when it holds
    // `andOldApi`, and the session delegate and login delegate slots when
    // they hold either of them or were filled by `andOldApi` (a reply of a
    // sign-in must not reach the delegate of an object that went away).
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
    // The key of the last hand-over (none before the first).
    static std::optional<std::string> lastPasteboardKey();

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
    // Whether "motterzoneopensdk://ozapp" or "motterzoneopensdkapi://ozapp"
    // can be opened.
    static bool isOtterZoneInstalled();
    // Whether the app can open the URL.
    static bool canParseURL(const std::shared_ptr<const platform::URL>& url);
    // Whether the Otter app ("motteropensdkapiV2://") and the OtterZone app
    // ("motterzoneopensdkapiV2://") take dictionaries on the general
    // pasteboard.
    static bool isSupportGeneralPastboard();
    static bool isOtterZoneSupportGeneralPastboard();

    // --- Hand-over to the Otter app ----------------------------------------------

    // Hands a sign-in for the permissions to the Otter app; `delegate` becomes
    // the login delegate and hears the reply. False after storing the reason
    // as the last sign-in error (HROError, code 0):
    //   "otterversion < kOtterVersion4_0"      the Otter app's level is below 2;
    //   "otterversion not suport opensdkapiV2" a system of version 7.0 or
    //                                          later and an Otter app without
    //                                          the general pasteboard;
    //   "authorizeWithPermission failed"       no registered sign-in object, or
    //                                          no app id, display name or bundle
    //                                          identifier;
    //   "openOtterWithCommand failed"          `firstCall` is not 1, or the
    //                                          Otter app was not opened.
    // On success the registered sign-in object's sign-in is pending; a call
    // ends any sign-in pending before it.
    static bool authorizeWithPermission(const std::vector<std::string>& permissions,
                                        const std::shared_ptr<HeronLoginDelegate>& delegate, int32_t firstCall);
    // Puts `data` on a pasteboard (general form when the Otter app takes it,
    // else the named form, on `andPasteBoardName` when given) and opens the
    // Otter app's sign-on URL for it. Only command 0 (sign-in) is taken; the
    // Otter app's level must be 2 or more and the own scheme declared in the
    // app's Info.plist. Whether the Otter app was opened.
    static bool openOtterWithCommand(uint32_t command, const std::optional<std::string>& andPasteBoardName,
                                     const platform::Value::Dictionary& data);

    // --- The OtterZone app -----------------------------------------------------------

    // Puts `data` on a pasteboard (general form when OtterZone takes it) and
    // opens "motterzoneopensdkapi://ozapp/<own scheme>/<key>/<command>
    // ?generalpastboard=1|0". Needs an OtterZone level above 2 and the own
    // scheme declared. Whether OtterZone was opened. The general form's item
    // is removed later (see above), or at once when OtterZone was not opened.
    static bool openOtterZoneWithCommandStr(const std::string& command,
                                            const std::optional<std::string>& andPasteBoardName,
                                            const platform::Value::Dictionary& data);
    // The same with the command as its decimal number.
    static bool openOtterZoneWithCommand(uint32_t command, const std::optional<std::string>& andPasteBoardName,
                                         const platform::Value::Dictionary& data);
    static bool sendCommandToOtterZone(const std::string& command, const platform::Value::Dictionary& params);
    // Command 1.
    static bool shareWithOtterZoneWithData(const platform::Value::Dictionary& data);
    // Opens the OtterZone app ("motterzone://ozapp") when it is installed;
    // whether it was opened.
    static bool openOtterZone();
    // No install address: "".
    static std::string getOtterZoneInstallUrl();
    static std::string getSupportingMaxApiVersion();  // "10.0"
    static std::string getApiVersion();               // "1.1"

    // --- Pasteboards -------------------------------------------------------------------

    // The dictionary in the named form (a new uniquely named pasteboard, or
    // the one named); its key, the pasteboard's name, is kept as the last
    // key. None when it cannot be archived.
    static std::optional<std::string> saveDictionary(const platform::Value::Dictionary& dictionary,
                                                     const std::optional<std::string>& toPasteBoard);
    // The dictionary in the general form (replacing the general pasteboard's
    // items); its key, the item type, is kept as the last key.
    static std::optional<std::string> saveDictionaryByGeneralPastboard(const platform::Value::Dictionary& dictionary);
    // The dictionary on the named pasteboard (not made when absent); none
    // when there is none or it does not read as an archived dictionary of
    // property-list values (logged).
    static std::optional<platform::Value::Dictionary> getDictionaryFromPasteBoard(const std::string& name);
    // The dictionary under the item type of the general pasteboard, which
    // then loses the items of that type; none as above.
    static std::optional<platform::Value::Dictionary> getDictionaryFromGeneralPasteBoard(const std::string& type);
    // "com.heron." + the own scheme.
    static std::string getGeneralPastboardNameKey();

    // A keyed archive of a dictionary of property-list values, as the
    // pasteboards carry one; none (logged) for anything else.
    static std::optional<platform::Value::Dictionary> dictionaryFromArchive(const platform::Data& bytes);
    // An archived APIResponse (the "response_data" of a reply), read with
    // only that class and property-list values allowed; nullptr otherwise.
    static std::shared_ptr<APIResponse> responseFromArchive(const platform::Data& bytes);

    // --- URL entry -----------------------------------------------------------------

    // A URL opened in the app: a V1 message goes to the V1 interface, a reply
    // of the Otter app (the own scheme, host "ozapp") to processMessage, any
    // other URL to the registered sign-in object. Whether it was taken.
    static bool handleOpenURL(const std::shared_ptr<const platform::URL>& url);
    // True for a reply of the Otter app; else what the registered sign-in
    // object's oldCanhandleOpenURL answers; false without one.
    static bool canHandleOpenURL(const std::shared_ptr<const platform::URL>& url);

    // Reads a reply of the Otter app or OtterZone (the own scheme):
    //   - a path of other than three components ("/", source, answer) goes to
    //     the registered sign-in object's handleOpenURL;
    //   - the reply dictionary is read under the last key (general form for
    //     "generalpastboard" "1", else named, where nothing counts as
    //     cancelled);
    //   - an answer word ("AddFriend") hands the archived "response_data" to
    //     the session delegate's callback of that name (addFriendResponse),
    //     one of a fixed table, else to responseDidReceived with the word;
    //     answer 1 goes to sendStoryResponse, else responseDidReceived with
    //     "SendStory"; other numbers but 0 are ignored;
    //   - answer 0 is the sign-in, taken only while the registered sign-in
    //     object's hand-over is pending (else logged and ignored, nothing
    //     read): the state returns to 0; once a reply dictionary is read the
    //     sign-in is no longer pending; a cancel tells the login delegate
    //     heronDidNotLogin(true); otherwise "openid",
    //     "access_token", "expires_in" (seconds; missing: 30 days; 0: the
    //     distant future) and "encrytoken" go into the registered sign-in
    //     object, the rest becomes its passData, and the login delegate hears
    //     heronDidLogin, or heronDidNotLogin(false) when the token, or the open
    //     id outside server-side mode, is missing.
    // Any reply also ends an OtterZone command left on the general pasteboard.
    // False for another scheme; true for every reply otherwise.
    static bool processMessage(const std::shared_ptr<const platform::URL>& url);
    // The query pairs of the text after the first `separator` (pieces of
    // exactly two "="-parts with a non-empty key, both percent-decoded).
    static std::map<std::string, std::string> dictionaryByParseUrlFromSeparator(const std::string& text,
                                                                               const std::string& separator);

private:
    // Whether the URL has the own scheme and the host "ozapp".
    static bool isOtterReply(const platform::URL& url);
};

}  // namespace otter
