// The client's image cache, installed as the process-wide URL cache at launch.
//
// A GET request whose URL text contains ".jpg" or ".png" (case-sensitive,
// anywhere, the query included) is answered from the "URLCACHE" folder in
// diskPath() when the image is there; otherwise the same request is fetched
// once in the background and its body written to that folder for the next
// time, while the caller loads the image from the network itself. Every other
// GET gets no cached answer at all; other methods get the platform cache's.
//
// Per URL the folder holds a data file (the body, named by Util::md5Hash of the
// URL's absolute text) and an info record (an XML property-list dictionary
// with "time", "MIMEType" and "textEncodingName", named by Util::md5Hash of
// "<URL>-otherInfo"). Both are written atomically, the record first; an entry
// exists when its data file does.
//
// Thread-safe: lookups come from any thread and fills complete on their own
// operation queues. At most one background fetch per URL is under way at a
// time (responseDictionary() lists them), and only successful (2xx) answers
// are written. Nobody waits on a fetch: it may take kImageCacheFetchTotalTimeout
// seconds in all (by the replaceable clock), and an image longer than
// kImageCacheFetchMaxSize bytes is refused before it is collected; either
// leaves the URL uncached, as any failed fetch does.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/core/Value.h"
#include "platform/net/URLCache.h"

namespace tovaran {

// A background fetch's limits: seconds in all, and bytes of the image.
inline constexpr double kImageCacheFetchTotalTimeout = 120.0;
inline constexpr int64_t kImageCacheFetchMaxSize = 8 * 1024 * 1024;

class CustomURLCache : public platform::URLCache {
public:
    // The platform cache is made with the first three as given; diskPath
    // (where the "URLCACHE" folder goes) defaults to the current sandbox's
    // caches directory. A cacheTime below 1 keeps entries for ever, else for
    // that many seconds after the lookup that fetched them.
    CustomURLCache(uint64_t memoryCapacity, uint64_t diskCapacity, std::optional<std::string> diskPath,
                   int64_t cacheTime);

    // Non-GET requests: the platform cache's answer. GET: dataFromRequest().
    std::shared_ptr<platform::CachedURLResponse> cachedResponseForRequest(const platform::URLRequest& request) override;
    // The lookup of a GET request (see above); nullptr on a miss, which starts
    // the background fetch unless one for the URL is under way.
    std::shared_ptr<platform::CachedURLResponse> dataFromRequest(const platform::URLRequest& request);

    // The platform cache's removal, then the whole folder.
    void removeAllCachedResponses() override;
    // The platform cache's removal, then the URL's data file and info record.
    void removeCachedResponseForRequest(const platform::URLRequest& request) override;

    // "URLCACHE".
    static std::string cacheFolder();
    // Deletes the folder with everything in it; errors are ignored.
    void deleteCacheFolder();
    // The folder (made with its parents unless it is there as a folder) joined
    // with the file name.
    std::string cacheFilePath(const std::string& file);
    std::string cacheRequestFileName(const std::string& requestUrl) const;
    std::string cacheRequestOtherInfoFileName(const std::string& requestUrl) const;

    // Seconds an entry stays fresh; below 1 for ever.
    int64_t cacheTime() const;
    void setCacheTime(int64_t cacheTime);
    // The directory that holds the cache folder (the resolved one; the
    // platform cache's own URLCache::diskPath() keeps what was given).
    std::string diskPath() const;
    void setDiskPath(std::string diskPath);
    // URL text -> true for every background fetch under way (a snapshot).
    platform::Value::Dictionary responseDictionary() const;
    void setResponseDictionary(platform::Value::Dictionary responseDictionary);

private:
    // Shared with the fills under way, which may end after the cache went.
    struct State {
        mutable std::mutex mutex;
        int64_t cacheTime = 0;
        std::string diskPath;
        platform::Value::Dictionary responseDictionary;
    };
    std::string folderPath() const;

    std::shared_ptr<State> state_;
};

}  // namespace tovaran
