/*
 * Keeps URL responses in memory and decides whether a stored one may still answer. An entry lives
 * in a list ordered by use, and an index maps its URL, without the fragment, to its list node;
 * lookups and stores move the node to the front, and trimming takes from the back. The entry count
 * in the two containers and the running byte total must change together, under the cache's mutex.
 * Freshness and the right to store are judged by static functions that touch no cache state. A
 * separate mutex guards the slot that holds the process-wide cache.
 */
#include "platform/net/URLCache.h"

#include <curl/curl.h>

#include "platform/core/Text.h"
#include "platform/core/URL.h"
#include "platform/net/internal/HeaderText.h"

namespace platform {

namespace {

// Guards the slot alone, not the cache in it; a cache has its own mutex for its entries.
std::mutex gSharedMutex;
// Never destroyed: every load asks the shared cache, on pool workers too,
// until the process has ended. Guarded by gSharedMutex.
std::shared_ptr<URLCache>& sharedSlot() {
    // The static is a reference to a heap object, so no destructor runs for it at exit and late
    // callers still find a valid slot.
    static auto& slot = *new std::shared_ptr<URLCache>;
    return slot;
}

// The figures are memory then disk capacity, in bytes. With 512,000 in memory, the largest entry
// kept is 512,000 / 20 = 25,600 bytes.
std::shared_ptr<URLCache> makeDefaultCache() { return std::make_shared<URLCache>(512000, 10000000); }

// A header field's value, read in place; nullptr when the field is absent.
const std::string* field(const HTTPHeaderFields& fields, std::string_view name) {
    auto it = fields.find(name);
    return it == fields.end() ? nullptr : &it->second;
}

// The value of one Cache-Control directive ("" for a bare one), or nullopt.
// `name` is in lower case.
std::optional<std::string> directive(const std::string* cacheControl, std::string_view name) {
    if (!cacheControl) return std::nullopt;
    std::optional<std::string> value;
    // The callback returns true to go on to the next piece and false to stop, so the first
    // matching directive wins. In "private, max-age=60", asking for "max-age" passes over
    // "private" and gives "60".
    detail::forEachPiece(*cacheControl, ',', [&](std::string_view part) {
        std::string_view p = detail::trimmedView(part);
        auto eq = p.find('=');
        // Without '=' eq is npos, and substr(0, npos) is the whole piece, so a bare directive such
        // as "no-store" is matched by the same line.
        if (!equalsIgnoringCase(detail::trimmedView(p.substr(0, eq)), name)) return true;
        value = eq == std::string_view::npos ? std::string() : std::string(detail::unquotedView(p.substr(eq + 1)));
        return false;
    });
    return value;
}

std::optional<double> httpDate(const std::string* text) {
    if (!text) return std::nullopt;
    // curl_getdate returns -1 for text it can't read as a date. That becomes nullopt, so a
    // malformed date header is treated like an absent one.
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
    // The shared_ptr is copied out under the lock, so a caller's cache stays alive even when
    // another thread replaces the shared one a moment later.
    std::lock_guard lock(gSharedMutex);
    auto& shared = sharedSlot();
    if (!shared) shared = makeDefaultCache();
    return shared;
}

void URLCache::setSharedURLCache(std::shared_ptr<URLCache> cache) {
    std::lock_guard lock(gSharedMutex);
    // The slot never becomes null through this call, which lets callers of sharedURLCache() use
    // the result without a test.
    sharedSlot() = cache ? std::move(cache) : makeDefaultCache();
}

std::optional<std::string_view> URLCache::keyFor(const URLRequest& request) {
    if (!request.URL) return std::nullopt;
    std::string_view key = request.URL->absoluteString();
    return key.substr(0, key.find('#'));
}

bool URLCache::isFresh(const URLResponse& response, Date stored, Date now) {
    auto http = dynamic_cast<const HTTPURLResponse*>(&response);
    if (!http) return true;  // no rules to judge it by
    const HTTPHeaderFields& fields = http->allHeaderFields();
    const std::string* cacheControl = field(fields, "Cache-Control");
    // These two are tested before any lifetime, so "no-cache, max-age=600" is stale at once.
    if (directive(cacheControl, "no-cache") || directive(cacheControl, "no-store")) return false;
    if (const std::string* pragma = field(fields, "Pragma"); pragma && containsIgnoringCase(*pragma, "no-cache"))
        return false;
    double age = now.timeIntervalSinceDate(stored);
    // Time the response had already spent in caches on the way counts too. Stored 40 seconds ago
    // with "Age: 15" makes 55, still fresh under max-age=60; with "Age: 20" it makes 60, which is
    // no longer less than 60.
    if (const std::string* ageHeader = field(fields, "Age")) age += Value(*ageHeader).doubleValue();
    if (auto maxAge = directive(cacheControl, "max-age")) {
        // An empty value, a sign or a decimal point makes the entry stale. This also keeps text
        // without digits away from std::stod, which would throw. A max-age that is present settles
        // the matter, so Expires is not looked at even when the value is malformed.
        if (maxAge->empty() || maxAge->find_first_not_of("0123456789") != std::string::npos) return false;
        return age < std::stod(*maxAge);
    }
    if (auto expires = httpDate(field(fields, "Expires"))) {
        // The lifetime the server gave, measured against its own clock when it says.
        double served = httpDate(field(fields, "Date")).value_or(stored.timeIntervalSince1970());
        // With Expires an hour after the Date header the lifetime is 3600 seconds from storing,
        // however far the server's clock is from ours. Without a Date header the time of storing
        // stands in for it.
        return age < *expires - served;
    }
    return false;
}

bool URLCache::protocolAllowsStoring(const URLRequest& request, const URLResponse& response) {
    if (request.HTTPMethod != "GET") return false;
    auto http = dynamic_cast<const HTTPURLResponse*>(&response);
    // A response that is not HTTP, such as one for a file, is refused here along with statuses
    // like 206 or 404.
    if (!http || http->statusCode() != 200) return false;
    if (directive(field(http->allHeaderFields(), "Cache-Control"), "no-store")) return false;
    if (directive(field(request.allHTTPHeaderFields, "Cache-Control"), "no-store")) return false;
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
    // Policies outside these two skip the freshness test and take the entry at any age.
    bool protocolRules = request.cachePolicy == URLRequestCachePolicy::UseProtocolCachePolicy ||
                         request.cachePolicy == URLRequestCachePolicy::ReloadRevalidatingCacheData;
    // A stale entry stays in the cache and keeps its place in the order, since a request under
    // another policy may still use it.
    if (protocolRules && !isFresh(*entry.cached->response(), entry.stored, Date::now())) return nullptr;
    // splice relinks the node without moving the entry in memory, so the iterator in the index and
    // its key view remain valid.
    lru_.splice(lru_.begin(), lru_, it->second);
    return lru_.front().cached;
}

void URLCache::storeCachedResponse(const std::shared_ptr<CachedURLResponse>& cachedResponse,
                                   const URLRequest& request) {
    if (!cachedResponse || !cachedResponse->response()) return;
    if (cachedResponse->storagePolicy() == URLCacheStoragePolicy::NotAllowed) return;
    auto key = keyFor(request);
    if (!key) return;
    // The 512 is a flat allowance added to the body for every entry, so even an empty response has
    // a cost. With a memory capacity of 0 nothing is kept, as any size is then above the limit of
    // 0.
    uint64_t size = cachedResponse->data().size() + 512;
    if (auto http = dynamic_cast<const HTTPURLResponse*>(cachedResponse->response().get()))
        for (const auto& [name, value] : http->allHeaderFields()) size += name.size() + value.size();
    std::lock_guard lock(mutex_);
    auto it = index_.find(*key);
    if (size > memoryCapacity_ / 20) {
        // Too large to keep: the entry it replaces goes all the same.
        if (it != index_.end()) {
            usage_ -= it->second->size;
            // The list iterator is copied out before the index node holding it is erased. The
            // index goes first because its key is a view into the list entry.
            auto entry = it->second;
            index_.erase(it);
            lru_.erase(entry);
        }
        return;
    }
    if (it != index_.end()) {
        // A URL stored again (every load of it that may be kept is): its
        // entry takes the new response and becomes the most recently used,
        // as a fresh entry would, without a new entry and index node.
        Entry& entry = *it->second;
        usage_ -= entry.size;
        entry.cached = cachedResponse;
        entry.stored = Date::now();
        entry.size = size;
        lru_.splice(lru_.begin(), lru_, it->second);
    } else {
        // The key is copied into the entry here, and the index below views that copy rather than
        // the caller's request.
        lru_.push_front({std::string(*key), cachedResponse, Date::now(), size});
        index_.emplace(lru_.front().key, lru_.begin());
    }
    usage_ += size;
    // The entry just stored is at the front and at most a twentieth of the capacity, so trimming
    // removes older entries and leaves this one.
    trimLocked();
}

void URLCache::removeCachedResponseForRequest(const URLRequest& request) {
    auto key = keyFor(request);
    if (!key) return;
    std::lock_guard lock(mutex_);
    if (auto it = index_.find(*key); it != index_.end()) {
        usage_ -= it->second->size;
        auto entry = it->second;
        index_.erase(it);
        lru_.erase(entry);
    }
}

void URLCache::removeAllCachedResponses() {
    std::lock_guard lock(mutex_);
    index_.clear();
    lru_.clear();
    usage_ = 0;
}

void URLCache::removeCachedResponsesSinceDate(Date date) {
    std::lock_guard lock(mutex_);
    for (auto it = lru_.begin(); it != lru_.end();) {
        // An entry stored exactly at the date goes as well.
        if (it->stored >= date) {
            usage_ -= it->size;
            // Erased by key while the entry still exists, because the key's text belongs to it.
            index_.erase(it->key);
            it = lru_.erase(it);
        } else {
            ++it;
        }
    }
}

// The caller holds mutex_, which is not recursive. Usage exactly at the capacity is allowed; above
// it, entries leave from the least recently used end until the total fits.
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
    // A smaller capacity takes effect at once. Entries already kept are not measured again against
    // the new 5% limit; they go only if the total demands it.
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
