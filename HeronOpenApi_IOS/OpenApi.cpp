#include "HeronOpenApi_IOS/OpenApi.h"

#include <utility>

#include "HeronOpenApi_IOS/HeronApiInterface.h"
#include "HeronOpenApi_IOS/HeronOAuth.h"
#include "OtterApi/OtterOpenApiUtility.h"

namespace otter {

namespace {

// The address of the whole object, whichever base the pointer names.
template <class T>
const void* identity(const T* object) {
    return object ? dynamic_cast<const void*>(object) : nullptr;
}

// A reference that does not own its object, with the object's address for
// comparisons that must also work once the object is gone.
template <class T>
struct Slot {
    std::weak_ptr<T> object;
    const void* address = nullptr;

    void set(const std::shared_ptr<T>& value) {
        object = value;
        address = identity(value.get());
    }
    void clear() { set(nullptr); }
    bool holds(const void* other) const { return address && address == other; }
};

struct SSOState {
    std::optional<std::string> ownScheme;
    Slot<HeronSessionDelegate> sessionDelegate;
    Slot<HeronOAuth> oldApi;
    Slot<HeronLoginDelegate> loginDelegate;
    int32_t authorizeState = 0;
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

}  // namespace

bool OpenApi::registerApp(const std::optional<std::string>& appId) {
    state().ownScheme = appId ? std::optional<std::string>("heron" + *appId) : std::nullopt;
    return true;
}

bool OpenApi::registerApp(const std::optional<std::string>& appId,
                          const std::shared_ptr<HeronSessionDelegate>& withDelegate,
                          const std::shared_ptr<HeronOAuth>& andOldApi) {
    auto& sso = state();
    sso.sessionDelegate.set(withDelegate);
    sso.loginDelegate.set(withDelegate);
    sso.oldApi.set(andOldApi);
    return registerApp(appId);
}

void OpenApi::unRegisterApp(const std::optional<std::string>& appId,
                            const std::shared_ptr<HeronSessionDelegate>& withDelegate, const HeronOAuth* andOldApi) {
    (void)appId;
    auto& sso = state();
    const void* delegate = identity(withDelegate.get());
    const void* oauth = identity(andOldApi);
    if (sso.sessionDelegate.holds(delegate)) sso.sessionDelegate.clear();
    if (sso.oldApi.holds(oauth)) sso.oldApi.clear();
    if (sso.loginDelegate.holds(oauth) || sso.loginDelegate.holds(delegate)) sso.loginDelegate.clear();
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

void OpenApi::setHeronAuthorizeState(int32_t authorizeState) { state().authorizeState = authorizeState; }

int32_t OpenApi::heronAuhorizeState() { return state().authorizeState; }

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
    if (isOtterReply(*url)) return false;
    if (auto oauth = oldApi()) return oauth->oldCanhandleOpenURL(url);
    return false;
}

bool OpenApi::processMessage(const std::shared_ptr<const platform::URL>& url) {
    (void)url;
    return false;
}

}  // namespace otter
