/*
 * Gives request records named parameters, a URL and a method, all derived from a description of
 * their class, and guards the life of a request from idle to answered or cancelled. classSetUp
 * turns each description once into accessor tables, a path and a method; paramValue and
 * setParamValue search those tables up the parent chain to find the key in the params map.
 * Separately, tryLoad, cancel and didResponse compete for one atomic state, and only the call that
 * wins a transition goes on to clean up or notify.
 */
#include "HeronOpenApi_IOS/CGIParamsWrap.h"

#include <any>
#include <mutex>
#include <unordered_map>

#include "HeronOpenApi_IOS/APIResponse.h"
#include "HeronOpenApi_IOS/HeronOAuth.h"
#include "platform/core/Log.h"

namespace otter {

namespace {

constexpr std::string_view kParamPrefix = "param_";
constexpr std::string_view kSetterPrefix = "setParam_";

// Logs and records the failure without stopping, so the remaining properties of the class are
// still set up.
void failAssertion(HRRecordClassSetUp& setUp, std::string message) {
    platform::log(message);
    setUp.failures.push_back(std::move(message));
}

// Checks the properties the class declares itself and files their accessors
// (Algorithms of the class set-up, steps 1 to 3).
void setUpProperties(const HRRecordClass& recordClass, HRRecordClassSetUp& setUp) {
    for (const auto& property : recordClass.properties) {
        if (!property.name.starts_with(kParamPrefix)) continue;
        // A faulty declaration gets no accessors: a scalar cannot be a
        // dictionary entry, and a backing field would hide the entries.
        if (!property.isObject) {
            failAssertion(setUp, "Property[" + property.name + "] in class[" + recordClass.name +
                                     "] should be declared as Object");
            continue;
        }
        if (property.hasBackingField) {
            failAssertion(setUp, "Property[" + property.name + "] in class[" + recordClass.name +
                                     "] should be declared with @dynamic");
            continue;
        }
        setUp.getters[property.name] = property.name.substr(kParamPrefix.size());
        // For "param_title" this builds "setparam_title:", and the capital at index 3 makes it
        // "setParam_title:". Dropping the 9-character prefix and the colon leaves 15 - 9 - 1 = 5
        // characters, "title", the same key the getter uses.
        std::string setter = "set" + property.name + ":";
        setter[3] = 'P';
        setUp.setters[setter] = setter.substr(kSetterPrefix.size(), setter.size() - kSetterPrefix.size() - 1);
    }
}

// The path and the method from the class name and its parent's prefix
// (step 4). A parent whose name has no "_" gives no path.
void setUpPathAndMethod(const HRRecordClass& recordClass, HRRecordClassSetUp& setUp) {
    if (!recordClass.parent) return;
    const std::string& parentName = recordClass.parent->name;
    auto underscore = parentName.find('_');
    if (underscore == std::string::npos) return;
    std::string prefix = parentName.substr(0, underscore + 1);
    const std::string& name = recordClass.name;
    for (std::string_view suffix : {std::string_view("_POST"), std::string_view("_GET")}) {
        // With parent "ab_Base" the prefix is "ab_", so "ab_user_info_GET" gives the path
        // "user_info" and the method "GET". The length test keeps prefix and suffix from sharing
        // the underscore: "ab_GET" has 6 characters where 7 are needed, and without the test the
        // subtraction below would wrap around.
        if (name.size() >= prefix.size() + suffix.size() && name.starts_with(prefix) && name.ends_with(suffix)) {
            setUp.APIPath = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
            setUp.APIMethod = std::string(suffix.substr(1));
            return;
        }
    }
    failAssertion(setUp, "Class name[" + name + "] isn't compatible with format: " + prefix + "(cgi path)_(POST|GET)");
}

}  // namespace

const HRRecordClass& HRAPIRequest::baseClass() {
    // Its base URL function answers none, which ends the search in APIBaseURL for a chain that
    // sets no other.
    static const auto& base = *new HRRecordClass{"HRAPIRequest", nullptr, {}, [] { return std::optional<std::string>(); }};
    return base;
}

const HRRecordClassSetUp& HRAPIRequest::classSetUp(const HRRecordClass& recordClass) {
    // Set-ups live as long as the process; one lock covers the registry, so
    // each class is set up exactly once, its parent before it.
    static auto& mutex = *new std::recursive_mutex;
    static auto& registry = *new std::unordered_map<const HRRecordClass*, std::unique_ptr<HRRecordClassSetUp>>;
    // The lock is recursive because setting up the parent below enters this function again on the
    // same thread.
    std::lock_guard lock(mutex);
    // The key is the description's address, not its name, so a description must stay at its
    // address for as long as it is used. Entries are never removed, which keeps the returned
    // references valid.
    if (auto found = registry.find(&recordClass); found != registry.end()) return *found->second;
    if (recordClass.parent) classSetUp(*recordClass.parent);
    auto setUp = std::make_unique<HRRecordClassSetUp>();
    setUpProperties(recordClass, *setUp);
    setUpPathAndMethod(recordClass, *setUp);
    return *registry.emplace(&recordClass, std::move(setUp)).first->second;
}

// The nearest class that has a function decides, even when that function returns none; its parents
// are not asked then.
std::optional<std::string> HRAPIRequest::APIBaseURL(const HRRecordClass& recordClass) {
    for (const HRRecordClass* c = &recordClass; c; c = c->parent)
        if (c->apiBaseURL) return c->apiBaseURL();
    return std::nullopt;
}

namespace {

// The URL extended by one path component (one "/" between them).
std::optional<std::string> appendingPathComponent(const std::optional<std::string>& url,
                                                  const std::optional<std::string>& component) {
    if (!url || !component) return url;
    std::string result = *url;
    if (!result.ends_with('/')) result += '/';
    return result + *component;
}

}  // namespace

// The record takes the root description, so URL and method are used as given and no property
// accessors exist; parameters go straight into params.
HRAPIRequest::HRAPIRequest(const std::optional<std::string>& url, const std::optional<std::string>& method)
    : recordClass_(&baseClass()), apiURL_(url), method_(method) {}

HRAPIRequest::HRAPIRequest(const HRRecordClass& recordClass)
    : recordClass_(&recordClass),
      apiURL_(appendingPathComponent(APIBaseURL(recordClass), APIPath(recordClass))),
      method_(APIMethod(recordClass)) {}

const HeronParamValue* HRAPIRequest::objectForKey(std::string_view key) const {
    auto found = params.find(key);
    return found == params.end() ? nullptr : &found->second;
}

std::vector<std::string> HRAPIRequest::keyEnumerator() const {
    std::vector<std::string> keys;
    for (const auto& [key, value] : params) keys.push_back(key);
    return keys;
}

// The class nearest to the record wins when a parent declares the same property. None can mean an
// undeclared property as well as a declared one without an entry.
std::optional<HeronParamValue> HRAPIRequest::paramValue(std::string_view propertyName) const {
    for (const HRRecordClass* c = recordClass_; c; c = c->parent) {
        const auto& getters = classSetUp(*c).getters;
        if (auto found = getters.find(propertyName); found != getters.end()) {
            const HeronParamValue* entry = objectForKey(found->second);
            return entry ? std::optional<HeronParamValue>(*entry) : std::nullopt;
        }
    }
    return std::nullopt;
}

// Expects the full setter name with its colon, as in "setParam_title:". A value of none removes
// the entry and still returns true; false means that no class in the chain declares the setter.
bool HRAPIRequest::setParamValue(std::string_view setterName, std::optional<HeronParamValue> value) {
    for (const HRRecordClass* c = recordClass_; c; c = c->parent) {
        const auto& setters = classSetUp(*c).setters;
        if (auto found = setters.find(setterName); found != setters.end()) {
            if (value)
                params[found->second] = std::move(*value);
            else
                params.erase(found->second);
            return true;
        }
    }
    return false;
}

// The object is held both in the member and under "userData" in params, and the two must change
// together; keyEnumerator therefore lists that key too.
void HRAPIRequest::setParamUserData(const std::shared_ptr<void>& userData) {
    paramUserData_ = userData;
    if (userData)
        params["userData"] = std::any(userData);
    else
        params.erase("userData");
}

// Only the first call on an idle record succeeds; nothing here returns the state to idle, so a
// record loads once.
bool HRAPIRequest::tryLoad() {
    int32_t expected = kIdle;
    return state_.compare_exchange_strong(expected, kLoading);
}

void HRAPIRequest::cancel() {
    int32_t expected = kIdle;
    if (!state_.compare_exchange_strong(expected, kCancelled)) {
        // A failed exchange overwrites expected with the state it found, so it has to be set
        // again. Trying idle first and loading second also covers a tryLoad that slips in between;
        // an answered or already cancelled record is left alone.
        expected = kLoading;
        if (!state_.compare_exchange_strong(expected, kCancelled)) return;
    }
    auto self = shared_from_this();  // the sign-in object lets the record go
    if (auto oauth = heronOAuth.lock(); oauth && requestKey) oauth->cancelWithRequestKey(*requestKey);
    reset();
}

void HRAPIRequest::reset() {
    heronOAuth.reset();
    requestKey.reset();
    callback.reset();
}

// Changes the response passed in: after an earlier {"a":1}, a new {"b":2} becomes
// {"b":2,"jsonResponse":{"a":1}}. An existing "jsonResponse" entry in the new reply is replaced.
void HRAPIRequest::responseProcess(const std::shared_ptr<APIResponse>& response) {
    // An answer without an earlier one's JSON adds nothing to nest.
    if (response && response_ && response_->jsonResponse) {
        auto nested = response->jsonResponse.value_or(platform::Value::Dictionary{});
        nested["jsonResponse"] = platform::Value(*response_->jsonResponse);
        response->jsonResponse = std::move(nested);
    }
    response_ = response;
}

void HRAPIRequest::didResponse(const std::shared_ptr<APIBase>& apiBase, const std::shared_ptr<APIResponse>& response) {
    (void)apiBase;
    responseProcess(response);
    int32_t expected = kLoading;
    // The response is stored by now even if the record was cancelled, but the callback runs only
    // for the call that moves loading to answered, so at most once.
    if (!state_.compare_exchange_strong(expected, kAnswered)) return;
    if (auto receiver = callback.lock(); receiver && receiver->respondsToDidResponse())
        receiver->didResponse(shared_from_this(), response);
}

// An empty text is still stored as a value; only an absent one removes the entry.
void HRPlainRecord::writeEntry(const std::string& key, const std::optional<std::string>& text) {
    if (text)
        params[key] = *text;
    else
        params.erase(key);
}

void HRPlainRecord::writeEntry(const std::string& key, const std::shared_ptr<const platform::Image>& image) {
    if (image)
        params[key] = image;
    else
        params.erase(key);
}

}  // namespace otter
