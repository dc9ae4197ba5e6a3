#include "platform/net/URLCache.h"

#include <curl/curl.h>

#include "platform/core/Text.h"
#include "platform/core/URL.h"

namespace platform {

namespace {

std::mutex gSharedMutex;
// Never destroyed: every load asks the shared cache, on pool workers too,
// until the process has ended. Guarded by gSharedMutex.
std::shared_ptr<URLCache>& sharedSlot() {
    static auto& slot = *new std::shared_ptr<URLCache>;
    return slot;
}

std::shared_ptr<URLCache> makeDefaultCache() { return std::make_shared<URLCache>(512000, 10000000); }

// The value of one Cache-Control directive ("" for a bare one), or nullopt.
std::optional<std::string> directive(const std::optional<std::string>& cacheControl, std::string_view name) {
    if (!cacheControl) return std::nullopt;
    for (const auto& part : split(*cacheControl, ",")) {
        std::string p = trimWhitespace(part);
        auto eq = p.find('=');
        std::string key = lowercase(trimWhitespace(std::string_view(p).substr(0, eq)));
        if (key != name) continue;
        if (eq == std::string::npos) return std::string();
        std::string v = trimWhitespace(std::string_view(p).substr(eq + 1));
        if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
        return v;
    }
    return std::nullopt;
}

std::optional<double> httpDate(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    time_t t = curl_getdate(text->c_str(), nullptr);
    if (t == -1) return std::nullopt;
    return double(t);
}

}  // namespace

CachedURLResponse::CachedURLResponse(std::shared_ptr<const URLResponse> response, Data data,
                                     Value::Dictionary userInfo, URLCacheStoragePolicy storagePolicy)
    : response_(std::move(response)),
      data_(std::move(data)),
      userInfo_(std::move(userInfo)),
      storagePolicy_(storagePolicy) {}

URLCache::URLCache(uint64_t memoryCapacity, uint64_t diskCapacity, std::optional<std::string> diskPath)
    : memoryCapacity_(memoryCapacity), diskCapacity_(diskCapacity), diskPath_(std::move(diskPath)) {}

std::shared_ptr<URLCache> URLCache::sharedURLCache() {
    std::lock_guard lock(gSharedMutex);
    auto& shared = sharedSlot();
    if (!shared) shared = makeDefaultCache();
    return shared;
}

void URLCache::setSharedURLCache(std::shared_ptr<URLCache> cache) {
    std::lock_guard lock(gSharedMutex);
    sharedSlot() = cache ? std::move(cache) : makeDefaultCache();
}

std::optional<std::string> URLCache::keyFor(const URLRequest& request) {
    if (!request.URL) return std::nullopt;
    std::string key = request.URL->absoluteString();
    if (auto hash = key.find('#'); hash != std::string::npos) key.erase(hash);
    return key;
}

bool URLCache::isFresh(const URLResponse& response, Date stored, Date now) {
    auto http = dynamic_cast<const HTTPURLResponse*>(&response);
    if (!http) return true;  // no rules to judge it by
    auto cacheControl = http->valueForHTTPHeaderField("Cache-Control");
    if (directive(cacheControl, "no-cache") || directive(cacheControl, "no-store")) return false;
    if (auto pragma = http->valueForHTTPHeaderField("Pragma"); pragma && containsIgnoringCase(*pragma, "no-cache"))
        return false;
    double age = now.timeIntervalSinceDate(stored);
    if (auto ageHeader = http->valueForHTTPHeaderField("Age")) age += Value(*ageHeader).doubleValue();
    if (auto maxAge = directive(cacheControl, "max-age")) {
        if (maxAge->empty() || maxAge->find_first_not_of("0123456789") != std::string::npos) return false;
        return age < std::stod(*maxAge);
    }
    if (auto expires = httpDate(http->valueForHTTPHeaderField("Expires"))) {
        // The lifetime the server gave, measured against its own clock when it says.
        double served = httpDate(http->valueForHTTPHeaderField("Date")).value_or(stored.timeIntervalSince1970());
        return age < *expires - served;
    }
    return false;
}

bool URLCache::protocolAllowsStoring(const URLRequest& request, const URLResponse& response) {
    if (request.HTTPMethod != "GET") return false;
    auto http = dynamic_cast<const HTTPURLResponse*>(&response);
    if (!http || http->statusCode() != 200) return false;
    if (directive(http->valueForHTTPHeaderField("Cache-Control"), "no-store")) return false;
    if (directive(request.valueForHTTPHeaderField("Cache-Control"), "no-store")) return false;
    return true;
}

std::shared_ptr<CachedURLResponse> URLCache::cachedResponseForRequest(const URLRequest& request) {
    if (request.HTTPMethod != "GET") return nullptr;
    auto key = keyFor(request);
    if (!key) return nullptr;
    std::lock_guard lock(mutex_);
    auto it = index_.find(*key);
    if (it == index_.end()) return nullptr;
    const Entry& entry = *it->second;
    bool protocolRules = request.cachePolicy == URLRequestCachePolicy::UseProtocolCachePolicy ||
                         request.cachePolicy == URLRequestCachePolicy::ReloadRevalidatingCacheData;
    if (protocolRules && !isFresh(*entry.cached->response(), entry.stored, Date::now())) return nullptr;
    lru_.splice(lru_.begin(), lru_, it->second);
    return lru_.front().cached;
}

void URLCache::storeCachedResponse(const std::shared_ptr<CachedURLResponse>& cachedResponse,
                                   const URLRequest& request) {
    if (!cachedResponse || !cachedResponse->response()) return;
    if (cachedResponse->storagePolicy() == URLCacheStoragePolicy::NotAllowed) return;
    auto key = keyFor(request);
    if (!key) return;
    uint64_t size = cachedResponse->data().size() + 512;
    if (auto http = std::dynamic_pointer_cast<const HTTPURLResponse>(cachedResponse->response()))
        for (const auto& [name, value] : http->allHeaderFields()) size += name.size() + value.size();
    std::lock_guard lock(mutex_);
    if (auto it = index_.find(*key); it != index_.end()) {
        usage_ -= it->second->size;
        lru_.erase(it->second);
        index_.erase(it);
    }
    if (size > memoryCapacity_ / 20) return;
    lru_.push_front({*key, cachedResponse, Date::now(), size});
    index_[*key] = lru_.begin();
    usage_ += size;
    trimLocked();
}

void URLCache::removeCachedResponseForRequest(const URLRequest& request) {
    auto key = keyFor(request);
    if (!key) return;
    std::lock_guard lock(mutex_);
    if (auto it = index_.find(*key); it != index_.end()) {
        usage_ -= it->second->size;
        lru_.erase(it->second);
        index_.erase(it);
    }
}

void URLCache::removeAllCachedResponses() {
    std::lock_guard lock(mutex_);
    lru_.clear();
    index_.clear();
    usage_ = 0;
}

void URLCache::removeCachedResponsesSinceDate(Date date) {
    std::lock_guard lock(mutex_);
    for (auto it = lru_.begin(); it != lru_.end();) {
        if (it->stored >= date) {
            usage_ -= it->size;
            index_.erase(it->key);
            it = lru_.erase(it);
        } else {
            ++it;
        }
    }
}

void URLCache::trimLocked() {
    while (usage_ > memoryCapacity_ && !lru_.empty()) {
        usage_ -= lru_.back().size;
        index_.erase(lru_.back().key);
        lru_.pop_back();
    }
}

uint64_t URLCache::memoryCapacity() const {
    std::lock_guard lock(mutex_);
    return memoryCapacity_;
}

void URLCache::setMemoryCapacity(uint64_t capacity) {
    std::lock_guard lock(mutex_);
    memoryCapacity_ = capacity;
    trimLocked();
}

uint64_t URLCache::diskCapacity() const {
    std::lock_guard lock(mutex_);
    return diskCapacity_;
}

void URLCache::setDiskCapacity(uint64_t capacity) {
    std::lock_guard lock(mutex_);
    diskCapacity_ = capacity;
}

uint64_t URLCache::currentMemoryUsage() const {
    std::lock_guard lock(mutex_);
    return usage_;
}

}  // namespace platform
