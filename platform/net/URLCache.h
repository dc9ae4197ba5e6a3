// The URL cache: responses kept for later loads of the same URL, and the
// process-wide cache that every load consults.
//
// How loads use the shared cache (connections, synchronous sends, contents of
// a URL, sessions whose configuration names the cache):
// - UseProtocolCachePolicy and ReturnCacheDataElseLoad ask the cache first
//   and use its answer as it is (response and data, with no request sent);
//   without an answer the load goes to the network.
// - ReturnCacheDataDontLoad asks the cache and fails with ResourceUnavailable
//   (-1008) without an answer.
// - ReloadIgnoringLocalCacheData (and ...LocalAndRemote...) do not ask.
// - After a load from the network that ends well, a response the protocol
//   lets us keep is offered to the cache (a connection's delegate may change
//   or refuse it first): a GET answered with status 200, without "no-store"
//   in its own or the request's Cache-Control.
//
// The default cache keeps what it is given in memory (the disk capacity and
// path are kept for callers but nothing is written to disk), least recently
// used entries going first when the memory capacity is exceeded; an entry
// larger than 5% of the memory capacity is not kept. Its lookup answers only
// GET requests. Under UseProtocolCachePolicy it answers with an HTTP entry
// only while that entry is fresh: younger than its Cache-Control max-age, or
// else before its Expires date, and never with "no-cache"; an HTTP entry
// without either rule is stale. Under the other policies any entry answers.
// Subclasses override the lookup and storing as they like (an image cache
// that answers from its own folder); their answers are used as they are.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/Data.h"
#include "platform/core/Date.h"
#include "platform/core/Value.h"
#include "platform/net/URLRequest.h"
#include "platform/net/URLResponse.h"

namespace platform {

enum class URLCacheStoragePolicy : uint64_t { Allowed = 0, AllowedInMemoryOnly = 1, NotAllowed = 2 };

class CachedURLResponse {
public:
    CachedURLResponse(std::shared_ptr<const URLResponse> response, Data data, Value::Dictionary userInfo = {},
                      URLCacheStoragePolicy storagePolicy = URLCacheStoragePolicy::Allowed);

    const std::shared_ptr<const URLResponse>& response() const { return response_; }
    const Data& data() const { return data_; }
    const Value::Dictionary& userInfo() const { return userInfo_; }
    URLCacheStoragePolicy storagePolicy() const { return storagePolicy_; }

private:
    std::shared_ptr<const URLResponse> response_;
    Data data_;
    Value::Dictionary userInfo_;
    URLCacheStoragePolicy storagePolicy_;
};

class URLCache {
public:
    URLCache(uint64_t memoryCapacity, uint64_t diskCapacity, std::optional<std::string> diskPath = std::nullopt);
    virtual ~URLCache() = default;
    URLCache(const URLCache&) = delete;
    URLCache& operator=(const URLCache&) = delete;

    // The process-wide cache: a default cache of 512,000 bytes in memory and
    // 10,000,000 on disk until replaced.
    static std::shared_ptr<URLCache> sharedURLCache();
    // Replaces the process-wide cache (nullptr brings back a fresh default one).
    static void setSharedURLCache(std::shared_ptr<URLCache> cache);

    // The cached answer for the request, or nullptr (see above). Called on
    // any thread, possibly on several at once.
    virtual std::shared_ptr<CachedURLResponse> cachedResponseForRequest(const URLRequest& request);
    // Keeps the response for the request's URL (ignored for a storage policy
    // of NotAllowed or an entry too large).
    virtual void storeCachedResponse(const std::shared_ptr<CachedURLResponse>& cachedResponse,
                                     const URLRequest& request);
    virtual void removeCachedResponseForRequest(const URLRequest& request);
    virtual void removeAllCachedResponses();
    virtual void removeCachedResponsesSinceDate(Date date);

    uint64_t memoryCapacity() const;
    void setMemoryCapacity(uint64_t capacity);
    uint64_t diskCapacity() const;
    void setDiskCapacity(uint64_t capacity);
    uint64_t currentMemoryUsage() const;
    uint64_t currentDiskUsage() const { return 0; }
    const std::optional<std::string>& diskPath() const { return diskPath_; }

    // Whether the protocol lets a load offer this response to a cache (see above).
    static bool protocolAllowsStoring(const URLRequest& request, const URLResponse& response);
    // Whether a stored HTTP response is still fresh, stored at the given date.
    static bool isFresh(const URLResponse& response, Date stored, Date now);

private:
    struct Entry {
        std::string key;
        std::shared_ptr<CachedURLResponse> cached;
        Date stored;
        uint64_t size;
    };
    // The request's URL without its fragment, a view into the request's URL.
    static std::optional<std::string_view> keyFor(const URLRequest& request);
    void trimLocked();

    mutable std::mutex mutex_;
    uint64_t memoryCapacity_;
    uint64_t diskCapacity_;
    const std::optional<std::string> diskPath_;
    uint64_t usage_ = 0;
    std::list<Entry> lru_;  // most recently used first
    // By key; each key is a view of its entry's own key (list nodes stay put,
    // and an entry leaves the index before it leaves the list).
    std::map<std::string_view, std::list<Entry>::iterator> index_;
};

}  // namespace platform
