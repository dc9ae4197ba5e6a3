#include "HeronOpenApi_IOS/OpenApi.h"

#include <algorithm>
#include <cctype>
#include <limits>
#include <utility>

#include "HeronOpenApi_IOS/APIResponse.h"
#include "HeronOpenApi_IOS/Common/HROError.h"
#include "HeronOpenApi_IOS/Common/HROpenSDKErrorUtil.h"
#include "HeronOpenApi_IOS/Common/HrApiTool.h"
#include "HeronOpenApi_IOS/HeronApiInterface.h"
#include "HeronOpenApi_IOS/HeronOAuth.h"
#include "OtterApi/OtterApiLog.h"
#include "OtterApi/OtterOpenApiUtility.h"
#include "OtterApi/internal/URLExtend.h"
#include "platform/core/Format.h"
#include "platform/core/KeyedArchive.h"
#include "platform/core/Text.h"
#include "platform/device/Application.h"
#include "platform/device/Pasteboard.h"
#include "platform/files/Bundle.h"
#include "platform/threads/NotificationCenter.h"

namespace otter {

using platform::Value;

namespace {

// The platform's distant future (the year 4001), as the expiry of a token
// that does not expire.
constexpr platform::Date kDistantFuture{63113904000.0};
// The expiry of a token whose reply names none: 30 days.
constexpr double kDefaultTokenLifetime = 2592000.0;

// The address of the whole object, whichever base the pointer names.
template <class T>
const void* identity(const T* object) {
    return object ? dynamic_cast<const void*>(object) : nullptr;
}

// A reference that does not own its object, with the object's address and
// the address of the sign-in object that filled the slot, for comparisons
// that must also work once the objects are gone.
template <class T>
struct Slot {
    std::weak_ptr<T> object;
    const void* address = nullptr;
    const void* registrant = nullptr;

    void set(const std::shared_ptr<T>& value, const void* filledBy) {
        object = value;
        address = identity(value.get());
        registrant = value ? filledBy : nullptr;
    }
    void clear() { set(nullptr, nullptr); }
    bool holds(const void* other) const { return address && address == other; }
    bool filledBy(const void* oauth) const { return registrant && registrant == oauth; }
};

// An item this app put on the general pasteboard for another app: its type
// and its bytes (what is there under that type is removed only while it is
// still these bytes, never another app's answer).
struct HandedItem {
    std::string type;
    platform::Data bytes;
};

struct SSOState {
    std::optional<std::string> ownScheme;
    Slot<HeronSessionDelegate> sessionDelegate;
    Slot<HeronOAuth> oldApi;
    Slot<HeronLoginDelegate> loginDelegate;
    std::optional<std::string> lastPasteboardKey;
    int32_t authorizeState = 0;
    // The sign-in object whose hand-over to the Otter app waits for its
    // reply (its address; nullptr when no sign-in is pending). Only a reply
    // while its sign-in is pending is taken.
    const void* pendingSignIn = nullptr;
    // The last OtterZone command left on the general pasteboard (it carries
    // the access token), and the observer that removes it when the app
    // becomes active again.
    std::optional<HandedItem> otterZoneCommand;
    platform::NotificationObserverToken otterZoneCommandObserver;
};

SSOState& state() {
    static auto& shared = *new SSOState();
    return shared;
}

struct Level {
    const char* probe;
    int32_t level;
};

// The first probe the app can open gives the level.
int32_t levelOf(std::initializer_list<Level> table) {
    for (const auto& entry : table)
        if (OtterOpenApiUtility::canOpenURL(platform::URL::create(entry.probe))) return entry.level;
    return 0;
}

bool canOpen(const char* text) { return OpenApi::canParseURL(platform::URL::create(text)); }

// Escapes the URL text as the platform's legacy escaping does and opens it
// when some app takes it.
bool openEscaped(const std::string& text) {
    const auto escaped = platform::percentEscape(text);
    if (!escaped) return false;
    const auto url = platform::URL::create(*escaped);
    if (!OpenApi::canParseURL(url)) return false;
    return platform::Application::sharedApplication()->openURL(url);
}

bool ownSchemeDeclared() {
    const auto own = OpenApi::ownScheme();
    return own && HrApiTool::isRegistSchemeInfoPlistFile(own);
}

// --- Reading pasteboards ---------------------------------------------------

enum class Board { Absent, Unreadable, Read };

struct BoardRead {
    Board state = Board::Absent;
    Value::Dictionary dictionary;
};

// A keyed archive of a dictionary of property-list values; any other class
// (or anything that is no such archive) is unreadable.
BoardRead readDictionary(const std::optional<platform::Data>& bytes, const std::string& where) {
    if (!bytes) return {};
    if (auto dictionary = OpenApi::dictionaryFromArchive(*bytes)) return {Board::Read, std::move(*dictionary)};
    OtterApiLog(__FILE__, __LINE__, "OpenApi: the dictionary on %s is unreadable", where.c_str());
    return {Board::Unreadable, {}};
}

BoardRead readNamedBoard(const std::string& name) {
    auto board = platform::Pasteboard::pasteboardWithName(name, false);
    if (!board) return {};
    return readDictionary(board->dataForPasteboardType(kOpenApiNamedPasteboardType), "the pasteboard " + name);
}

BoardRead readGeneralBoard(const std::string& type) {
    auto board = platform::Pasteboard::general();
    auto read = readDictionary(board->dataForPasteboardType(type), "the general pasteboard under " + type);
    if (read.state != Board::Absent) {
        // The item is used once: only the items of this type go.
        auto items = board->items();
        const auto kept = std::remove_if(items.begin(), items.end(),
                                         [&](const platform::Pasteboard::Item& item) { return item.contains(type); });
        if (kept != items.end()) {
            items.erase(kept, items.end());
            board->setItems(items);
        }
    }
    return read;
}

// Removes from the general pasteboard the items of `item.type` that still
// hold `item.bytes`; other items stay.
void removeGeneralItem(const HandedItem& item) {
    auto board = platform::Pasteboard::general();
    auto items = board->items();
    const auto kept = std::remove_if(items.begin(), items.end(), [&](const platform::Pasteboard::Item& entry) {
        const auto found = entry.find(item.type);
        if (found == entry.end()) return false;
        const platform::Data* bytes = found->second.asData();
        return bytes && *bytes == item.bytes;
    });
    if (kept == items.end()) return;
    items.erase(kept, items.end());
    board->setItems(items);
}

// The OtterZone command on the general pasteboard has served: it goes (when
// it is still there), and nothing waits to remove it any more.
void forgetOtterZoneCommand() {
    auto& sso = state();
    if (sso.otterZoneCommandObserver) {
        platform::NotificationCenter::defaultCenter()->removeObserver(sso.otterZoneCommandObserver);
        sso.otterZoneCommandObserver = {};
    }
    if (!sso.otterZoneCommand) return;
    const HandedItem item = std::move(*sso.otterZoneCommand);
    sso.otterZoneCommand.reset();
    removeGeneralItem(item);
}

// An OtterZone command was handed over on the general pasteboard: it stays
// there only until OtterZone answers or the app becomes active again,
// whichever comes first.
void rememberOtterZoneCommand(HandedItem item) {
    auto& sso = state();
    sso.otterZoneCommand = std::move(item);
    if (sso.otterZoneCommandObserver) return;
    sso.otterZoneCommandObserver = platform::NotificationCenter::defaultCenter()->addObserver(
        platform::kApplicationDidBecomeActiveNotification, nullptr,
        [](const platform::Notification&) { forgetOtterZoneCommand(); });
}

std::optional<platform::Data> archive(const Value::Dictionary& dictionary) {
    platform::Error error;
    auto bytes = platform::KeyedArchiver::archivedDataWithRootObject(platform::Object(Value(dictionary)), false, &error);
    if (!bytes) OtterApiLog(__FILE__, __LINE__, "OpenApi: the dictionary cannot be archived: %s",
                            error.localizedDescription().c_str());
    return bytes;
}

// --- Replies ---------------------------------------------------------------

// The answer as a plain decimal number; none for anything else. A number
// too large for 32 bits reads as -1 (neither sign-in nor story).
std::optional<int64_t> decimalAnswer(const std::string& answer) {
    if (answer.empty() || !std::all_of(answer.begin(), answer.end(), [](unsigned char c) { return std::isdigit(c); }))
        return std::nullopt;
    int64_t value = 0;
    for (char c : answer) {
        value = value * 10 + (c - '0');
        if (value > std::numeric_limits<int32_t>::max()) return -1;
    }
    return value;
}

// Takes the entry out of the dictionary: its text, none when it is absent or
// not a text.
std::optional<std::string> takeText(Value::Dictionary& dictionary, const char* key) {
    auto entry = dictionary.find(key);
    if (entry == dictionary.end()) return std::nullopt;
    std::optional<std::string> text;
    if (const std::string* s = entry->second.asString()) text = *s;
    dictionary.erase(entry);
    return text;
}

// The session delegate's answer callbacks an answer word may name.
struct AnswerCallback {
    const char* name;
    void (HeronSessionDelegate::*call)(const std::shared_ptr<APIResponse>&);
    bool (HeronSessionDelegate::*responds)() const;
};

constexpr AnswerCallback kAnswerCallbacks[] = {
    {"getUserInfoResponse", &HeronSessionDelegate::getUserInfoResponse,
     &HeronSessionDelegate::respondsToGetUserInfoResponse},
    {"getListAlbumResponse", &HeronSessionDelegate::getListAlbumResponse,
     &HeronSessionDelegate::respondsToGetListAlbumResponse},
    {"getListPhotoResponse", &HeronSessionDelegate::getListPhotoResponse,
     &HeronSessionDelegate::respondsToGetListPhotoResponse},
    {"addShareResponse", &HeronSessionDelegate::addShareResponse, &HeronSessionDelegate::respondsToAddShareResponse},
    {"uploadPicResponse", &HeronSessionDelegate::uploadPicResponse, &HeronSessionDelegate::respondsToUploadPicResponse},
    {"addAlbumResponse", &HeronSessionDelegate::addAlbumResponse, &HeronSessionDelegate::respondsToAddAlbumResponse},
    {"addOneBlogResponse", &HeronSessionDelegate::addOneBlogResponse,
     &HeronSessionDelegate::respondsToAddOneBlogResponse},
    {"checkPageFansResponse", &HeronSessionDelegate::checkPageFansResponse,
     &HeronSessionDelegate::respondsToCheckPageFansResponse},
    {"addTopicResponse", &HeronSessionDelegate::addTopicResponse, &HeronSessionDelegate::respondsToAddTopicResponse},
    {"getVipInfoResponse", &HeronSessionDelegate::getVipInfoResponse,
     &HeronSessionDelegate::respondsToGetVipInfoResponse},
    {"getVipRichInfoResponse", &HeronSessionDelegate::getVipRichInfoResponse,
     &HeronSessionDelegate::respondsToGetVipRichInfoResponse},
    {"matchNickTipsResponse", &HeronSessionDelegate::matchNickTipsResponse,
     &HeronSessionDelegate::respondsToMatchNickTipsResponse},
    {"getIntimateFriendsResponse", &HeronSessionDelegate::getIntimateFriendsResponse,
     &HeronSessionDelegate::respondsToGetIntimateFriendsResponse},
    {"setUserHeadpicResponse", &HeronSessionDelegate::setUserHeadpicResponse,
     &HeronSessionDelegate::respondsToSetUserHeadpicResponse},
    {"addFriendResponse", &HeronSessionDelegate::addFriendResponse,
     &HeronSessionDelegate::respondsToAddFriendResponse},
    {"sendStoryResponse", &HeronSessionDelegate::sendStoryResponse,
     &HeronSessionDelegate::respondsToSendStoryResponse},
};

// The record of a non-login answer: the archived "response_data"; when
// there is none or it does not read, a cancelled answer (code 2, failed)
// naming the answer, so the delegate is told and never gets nothing.
std::shared_ptr<APIResponse> answerRecord(const std::optional<Value::Dictionary>& reply, const std::string& answer) {
    if (reply) {
        if (auto entry = reply->find("response_data"); entry != reply->end()) {
            if (const platform::Data* bytes = entry->second.asData())
                if (auto record = OpenApi::responseFromArchive(*bytes)) return record;
            OtterApiLog(__FILE__, __LINE__, "OpenApi: the response_data of the answer %s is unreadable",
                        answer.c_str());
        }
    }
    auto record = HROpenSDKErrorUtil::apiResponseFromErrorCode(2);
    record->retCode = 1;
    record->message = answer;
    return record;
}

// Tells the session delegate the answer named by the word (its callback
// "<word>Response" with the first letter lower-cased, when it is one of the
// table and the delegate has it), else responseDidReceived with `message`.
void deliverAnswer(const std::string& callbackName, const std::string& message,
                   const std::shared_ptr<APIResponse>& record) {
    auto session = OpenApi::sessionDelegate();
    if (!session) return;
    for (const auto& callback : kAnswerCallbacks) {
        if (callbackName != callback.name) continue;
        if (((*session).*callback.responds)()) {
            ((*session).*callback.call)(record);
            return;
        }
        break;
    }
    if (session->respondsToResponseDidReceived()) session->responseDidReceived(record, message);
}

}  // namespace

// ---------------------------------------------------------------------------
// Registration
// ---------------------------------------------------------------------------

bool OpenApi::registerApp(const std::optional<std::string>& appId) {
    state().ownScheme = appId ? std::optional<std::string>("heron" + *appId) : std::nullopt;
    return true;
}

bool OpenApi::registerApp(const std::optional<std::string>& appId,
                          const std::shared_ptr<HeronSessionDelegate>& withDelegate,
                          const std::shared_ptr<HeronOAuth>& andOldApi) {
    auto& sso = state();
    const void* oauth = identity(andOldApi.get());
    sso.sessionDelegate.set(withDelegate, oauth);
    sso.loginDelegate.set(withDelegate, oauth);
    sso.oldApi.set(andOldApi, oauth);
    return registerApp(appId);
}

void OpenApi::unRegisterApp(const std::optional<std::string>& appId,
                            const std::shared_ptr<HeronSessionDelegate>& withDelegate, const HeronOAuth* andOldApi) {
    (void)appId;
    auto& sso = state();
    const void* delegate = identity(withDelegate.get());
    const void* oauth = identity(andOldApi);
    if (sso.sessionDelegate.holds(delegate) || sso.sessionDelegate.filledBy(oauth)) sso.sessionDelegate.clear();
    if (sso.oldApi.holds(oauth)) sso.oldApi.clear();
    if (sso.loginDelegate.holds(oauth) || sso.loginDelegate.holds(delegate) || sso.loginDelegate.filledBy(oauth))
        sso.loginDelegate.clear();
    if (oauth && sso.pendingSignIn == oauth) sso.pendingSignIn = nullptr;
}

void OpenApi::unRegisterAppSessionDelegate(const HeronSessionDelegate* delegate) {
    auto& sso = state();
    if (sso.sessionDelegate.holds(identity(delegate))) sso.sessionDelegate.clear();
}

void OpenApi::clearParam() {
    auto& sso = state();
    sso.oldApi.clear();
    sso.loginDelegate.clear();
    sso.sessionDelegate.clear();
    sso.pendingSignIn = nullptr;
}

std::optional<std::string> OpenApi::ownScheme() { return state().ownScheme; }

std::shared_ptr<HeronSessionDelegate> OpenApi::sessionDelegate() { return state().sessionDelegate.object.lock(); }

std::shared_ptr<HeronOAuth> OpenApi::oldApi() {
    auto held = state().oldApi.object.lock();
    // The slot may hold the object's registration handle, which does not
    // keep it alive; its owners' pointer does, for the length of a call.
    if (held)
        if (auto owned = held->weak_from_this().lock()) return owned;
    return held;
}

std::shared_ptr<HeronLoginDelegate> OpenApi::loginDelegate() { return state().loginDelegate.object.lock(); }

std::optional<std::string> OpenApi::lastPasteboardKey() { return state().lastPasteboardKey; }

void OpenApi::setHeronAuthorizeState(int32_t authorizeState) { state().authorizeState = authorizeState; }

int32_t OpenApi::heronAuhorizeState() { return state().authorizeState; }

// ---------------------------------------------------------------------------
// The Otter and OtterZone apps
// ---------------------------------------------------------------------------

int32_t OpenApi::otterVersion() {
    return levelOf({{"hrloginmotter2://ozapp", 6},
                    {"motteropensdkapiV3://ozapp", 5},
                    {"motterwpa://ozapp", 4},
                    {"motteropensdkapiV2://ozapp", 3},
                    {"motterOpensdkSSoLogin://otterapp", 2},
                    {"motter://otterapp", 1}});
}

int32_t OpenApi::otterzoneVersion() {
    return levelOf({{"motterzoneopensdkapiV2://ozapp", 5},
                    {"motterzoneopensdkapi19://ozapp", 4},
                    {"motterzoneopensdkapi://ozapp", 3},
                    {"motterzoneopensdk://ozapp", 2},
                    {"motterzone://ozapp", 1}});
}

bool OpenApi::isOtterZoneInstalled() {
    return canOpen("motterzoneopensdk://ozapp") || canOpen("motterzoneopensdkapi://ozapp");
}

bool OpenApi::canParseURL(const std::shared_ptr<const platform::URL>& url) {
    return url && platform::Application::sharedApplication()->canOpenURL(url);
}

bool OpenApi::isSupportGeneralPastboard() { return canOpen("motteropensdkapiV2://"); }

bool OpenApi::isOtterZoneSupportGeneralPastboard() { return canOpen("motterzoneopensdkapiV2://"); }

// ---------------------------------------------------------------------------
// Hand-over to the Otter app
// ---------------------------------------------------------------------------

bool OpenApi::authorizeWithPermission(const std::vector<std::string>& permissions,
                                      const std::shared_ptr<HeronLoginDelegate>& delegate, int32_t firstCall) {
    const auto refuse = [](const char* reason) {
        HROError::setLastOAuthError(0, reason);
        return false;
    };
    // A new sign-in ends any earlier one: its reply is no longer awaited.
    state().pendingSignIn = nullptr;
    if (otterVersion() < 2) return refuse("otterversion < kOtterVersion4_0");
    if (HrApiTool::systemVersion() >= 7.0 && !isSupportGeneralPastboard())
        return refuse("otterversion not suport opensdkapiV2");

    const auto nonEmpty = [](const std::optional<std::string>& text) { return text && !text->empty(); };
    auto oauth = oldApi();
    const auto displayName = HrApiTool::getAppDisplayName();
    const auto bundleId = platform::Bundle::main()->bundleIdentifier();
    if (!oauth || !nonEmpty(oauth->appId) || !nonEmpty(displayName) || !nonEmpty(bundleId))
        return refuse("authorizeWithPermission failed");

    std::string scope;
    for (const auto& permission : permissions) scope += (scope.empty() ? "" : ",") + permission;
    Value::Dictionary request = HrApiTool::SDKInfo();
    request["scope"] = Value(scope);
    request["app_id"] = Value(*oauth->appId);
    request["client_id"] = Value(*oauth->appId);
    request["app_name"] = Value(*displayName);
    request["response_type"] = Value("token");
    request["bundleid"] = Value(*bundleId);

    if (firstCall != 1 || !openOtterWithCommand(0, std::nullopt, request)) return refuse("openOtterWithCommand failed");
    state().loginDelegate.set(delegate, identity(oauth.get()));
    state().pendingSignIn = identity(oauth.get());
    return true;
}

bool OpenApi::openOtterWithCommand(uint32_t command, const std::optional<std::string>& andPasteBoardName,
                                   const Value::Dictionary& data) {
    if (command != 0 || otterVersion() < 2 || !ownSchemeDeclared()) return false;
    const bool general = isSupportGeneralPastboard();
    const auto key = general ? saveDictionaryByGeneralPastboard(data) : saveDictionary(data, andPasteBoardName);
    if (!key) return false;
    return openEscaped(platform::stringWithFormat(general ? "%@://%@/%@/%@?generalpastboard=1"
                                                          : "%@://%@/%@/%@?generalpastboard=0",
                                                  "motterOpensdkSSoLogin", "SSoLogin", ownScheme(), key));
}

// ---------------------------------------------------------------------------
// The OtterZone app
// ---------------------------------------------------------------------------

bool OpenApi::openOtterZoneWithCommandStr(const std::string& command,
                                          const std::optional<std::string>& andPasteBoardName,
                                          const Value::Dictionary& data) {
    if (otterzoneVersion() <= 2 || !ownSchemeDeclared()) return false;
    const bool general = isOtterZoneSupportGeneralPastboard();
    const auto key = general ? saveDictionaryByGeneralPastboard(data) : saveDictionary(data, andPasteBoardName);
    if (!key) return false;
    // What a command leaves on the general pasteboard (the dialogs' access
    // token among it) is there for OtterZone alone, and only for a while.
    std::optional<HandedItem> handed;
    if (general)
        if (auto bytes = platform::Pasteboard::general()->dataForPasteboardType(*key))
            handed = HandedItem{*key, std::move(*bytes)};
    const bool opened = openEscaped(platform::stringWithFormat(general ? "%@://%@/%@/%@/%@?generalpastboard=1"
                                                                       : "%@://%@/%@/%@/%@?generalpastboard=0",
                                                               "motterzoneopensdkapi", "ozapp", ownScheme(), key,
                                                               command));
    if (handed) {
        if (opened) {
            rememberOtterZoneCommand(std::move(*handed));
        } else {
            // Nobody will read it.
            removeGeneralItem(*handed);
        }
    }
    return opened;
}

bool OpenApi::openOtterZoneWithCommand(uint32_t command, const std::optional<std::string>& andPasteBoardName,
                                       const Value::Dictionary& data) {
    return openOtterZoneWithCommandStr(std::to_string(command), andPasteBoardName, data);
}

bool OpenApi::sendCommandToOtterZone(const std::string& command, const Value::Dictionary& params) {
    return openOtterZoneWithCommandStr(command, std::nullopt, params);
}

bool OpenApi::shareWithOtterZoneWithData(const Value::Dictionary& data) {
    return openOtterZoneWithCommand(1, std::nullopt, data);
}

bool OpenApi::openOtterZone() {
    if (!isOtterZoneInstalled()) return false;
    return openEscaped("motterzone://ozapp");
}

std::string OpenApi::getOtterZoneInstallUrl() { return ""; }

std::string OpenApi::getSupportingMaxApiVersion() { return "10.0"; }

std::string OpenApi::getApiVersion() { return "1.1"; }

// ---------------------------------------------------------------------------
// Pasteboards
// ---------------------------------------------------------------------------

std::optional<std::string> OpenApi::saveDictionary(const Value::Dictionary& dictionary,
                                                   const std::optional<std::string>& toPasteBoard) {
    auto board = toPasteBoard && !toPasteBoard->empty() ? platform::Pasteboard::pasteboardWithName(*toPasteBoard, true)
                                                         : platform::Pasteboard::pasteboardWithUniqueName();
    const auto bytes = archive(dictionary);
    if (!board || !bytes) return std::nullopt;
    board->setData(*bytes, kOpenApiNamedPasteboardType);
    state().lastPasteboardKey = board->name();
    return board->name();
}

std::optional<std::string> OpenApi::saveDictionaryByGeneralPastboard(const Value::Dictionary& dictionary) {
    const auto bytes = archive(dictionary);
    if (!bytes) return std::nullopt;
    const std::string key = getGeneralPastboardNameKey();
    platform::Pasteboard::general()->setData(*bytes, key);
    state().lastPasteboardKey = key;
    return key;
}

std::optional<Value::Dictionary> OpenApi::getDictionaryFromPasteBoard(const std::string& name) {
    auto read = readNamedBoard(name);
    if (read.state != Board::Read) return std::nullopt;
    return std::move(read.dictionary);
}

std::optional<Value::Dictionary> OpenApi::getDictionaryFromGeneralPasteBoard(const std::string& type) {
    auto read = readGeneralBoard(type);
    if (read.state != Board::Read) return std::nullopt;
    return std::move(read.dictionary);
}

std::string OpenApi::getGeneralPastboardNameKey() { return "com.heron." + ownScheme().value_or(""); }

std::optional<Value::Dictionary> OpenApi::dictionaryFromArchive(const platform::Data& bytes) {
    platform::Error error;
    auto root = platform::KeyedUnarchiver::unarchivedValue(bytes, &error);
    if (root && root->isDictionary()) return *root->asDictionary();
    OtterApiLog(__FILE__, __LINE__, "OpenApi: not an archived dictionary: %s",
                root ? "another value" : error.localizedDescription().c_str());
    return std::nullopt;
}

std::shared_ptr<APIResponse> OpenApi::responseFromArchive(const platform::Data& bytes) {
    auto unarchiver = platform::KeyedUnarchiver::createForReadingFromData(bytes);
    if (!unarchiver) return nullptr;
    // The record's class does not take part in secure coding; the list of
    // allowed classes still holds: the record and property-list values.
    unarchiver->requiresSecureCoding = false;
    platform::ClassList allowed = platform::propertyListClasses();
    allowed.push_back(platform::ClassRegistry::nameOf<APIResponse>());
    platform::Object root = unarchiver->decodeObjectOfClassesForKey(allowed, "root");
    if (unarchiver->error()) return nullptr;
    return root.as<APIResponse>();
}

// ---------------------------------------------------------------------------
// URL entry
// ---------------------------------------------------------------------------

bool OpenApi::isOtterReply(const platform::URL& url) {
    const auto own = ownScheme();
    return own && url.scheme() == own && url.host() == "ozapp";
}

bool OpenApi::handleOpenURL(const std::shared_ptr<const platform::URL>& url) {
    if (!url) return false;
    auto delegate = std::dynamic_pointer_cast<HeronApiInterfaceDelegate>(sessionDelegate());
    if (HeronApiInterface::canOpenURL(url, delegate)) return HeronApiInterface::handleOpenURL(url, delegate);
    if (isOtterReply(*url)) return processMessage(url);
    if (auto oauth = oldApi()) return oauth->handleOpenURL(url);
    return false;
}

bool OpenApi::canHandleOpenURL(const std::shared_ptr<const platform::URL>& url) {
    if (!url) return false;
    if (isOtterReply(*url)) return true;
    if (auto oauth = oldApi()) return oauth->oldCanhandleOpenURL(url);
    return false;
}

bool OpenApi::processMessage(const std::shared_ptr<const platform::URL>& url) {
    const auto own = ownScheme();
    if (!url || !own || url->scheme() != own) return false;
    const auto components = url->pathComponents();
    if (components.size() != 3) {
        if (auto oauth = oldApi()) return oauth->handleOpenURL(url);
        return false;
    }

    // A reply has come back: an OtterZone command still on the general
    // pasteboard has been read by now.
    forgetOtterZoneCommand();

    const std::string& answer = components[2];
    const auto number = decimalAnswer(answer);
    auto oauth = oldApi();
    if (number == 0 && (!oauth || !state().pendingSignIn || identity(oauth.get()) != state().pendingSignIn)) {
        // Only the reply to a sign-in this app handed over is taken; anything
        // else (another app's doing, or a reply used once already) is not read
        // and leaves the session as it is.
        OtterApiLog(__FILE__, __LINE__, "OpenApi: a sign-in reply came with no sign-in under way; ignored");
        return true;
    }

    const auto query = dictionaryByParseUrlFromSeparator(url->absoluteString(), "?");
    const std::string key = state().lastPasteboardKey.value_or(getGeneralPastboardNameKey());
    const auto general = query.find("generalpastboard");
    std::optional<Value::Dictionary> reply;
    if (general != query.end() && general->second == "1") {
        auto read = readGeneralBoard(key);
        if (read.state == Board::Read) reply = std::move(read.dictionary);
        // What cannot be read counts as cancelled, as on the named road.
        if (read.state == Board::Unreadable) reply = Value::Dictionary{{"user_cancelled", Value("YES")}};
    } else {
        auto read = readNamedBoard(key);
        reply = read.state == Board::Read ? std::move(read.dictionary)
                                          : Value::Dictionary{{"user_cancelled", Value("YES")}};
    }

    if (!number) {
        if (answer.empty()) return true;
        auto record = answerRecord(reply, answer);
        std::string callbackName = answer;
        callbackName[0] = char(std::tolower(static_cast<unsigned char>(callbackName[0])));
        deliverAnswer(callbackName + "Response", answer, record);
        return true;
    }
    if (*number == 1) {
        deliverAnswer("sendStoryResponse", "SendStory", answerRecord(reply, "SendStory"));
        return true;
    }
    if (*number != 0) return true;

    // The sign-in.
    setHeronAuthorizeState(0);
    // Nothing to read: the sign-in still waits for its reply.
    if (!reply) return true;
    // Answered (signed in, cancelled or failed): a second reply is not taken.
    state().pendingSignIn = nullptr;
    auto login = loginDelegate();
    if (auto cancelled = reply->find("user_cancelled");
        cancelled != reply->end() && cancelled->second.asString() && *cancelled->second.asString() == "YES") {
        if (login) login->heronDidNotLogin(true);
        return true;
    }

    Value::Dictionary values = std::move(*reply);
    const auto openId = takeText(values, "openid");
    oauth->setOpenId(openId);
    oauth->setAccessToken(takeText(values, "access_token"));
    if (auto expires = values.find("expires_in"); expires == values.end()) {
        oauth->expirationDate = platform::Date::now().addingTimeInterval(kDefaultTokenLifetime);
    } else {
        // As the platform reads an integer from a number or a text, in 32 bits.
        const int64_t seconds = expires->second.intValue();
        oauth->expirationDate = seconds == 0 ? kDistantFuture : platform::Date::now().addingTimeInterval(double(seconds));
        values.erase(expires);
    }
    oauth->setEncryToken(takeText(values, "encrytoken"));
    oauth->passData = std::move(values);

    if (!login) return true;
    if ((!openId && oauth->authMode != 1) || !oauth->accessToken() || !oauth->expirationDate) {
        if (login->respondsToHeronDidNotLogin()) login->heronDidNotLogin(false);
    } else if (login->respondsToHeronDidLogin()) {
        login->heronDidLogin();
    }
    return true;
}

std::map<std::string, std::string> OpenApi::dictionaryByParseUrlFromSeparator(const std::string& text,
                                                                             const std::string& separator) {
    return otter::dictionaryByParseUrlFromSeparator(text, separator);
}

}  // namespace otter
