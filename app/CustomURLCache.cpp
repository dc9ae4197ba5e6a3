/*
 * Answers image lookups from files on disk and fills that disk store in the background. A GET
 * lookup turns the URL into two hashed file names, checks the stored time and returns the data, or
 * marks the URL as being fetched, starts an asynchronous request and returns nothing. The
 * completion block writes the files and clears the mark, so a later lookup finds them. Settings
 * and marks sit in one mutex-guarded state object held jointly by the cache and its running
 * fetches. The mutex is not recursive, so the accessors and the path helpers built on them must
 * not be called while it is held.
 */
#include "app/CustomURLCache.h"

#include <utility>

#include "app/Util.h"
#include "platform/core/Date.h"
#include "platform/core/Error.h"
#include "platform/core/Files.h"
#include "platform/core/Format.h"
#include "platform/core/Log.h"
#include "platform/core/PropertyList.h"
#include "platform/core/URL.h"
#include "platform/files/FileManager.h"
#include "platform/files/Sandbox.h"
#include "platform/net/URLConnection.h"
#include "platform/net/URLResponse.h"
#include "platform/threads/OperationQueue.h"

namespace tovaran {

using platform::CachedURLResponse;
using platform::Data;
using platform::Date;
using platform::FileManager;
using platform::URLRequest;
using platform::URLResponse;
using platform::Value;

namespace {

// Only what the server answered as a success is kept: an error page (404,
// 500, ...) would otherwise stand in for the image until the cache is emptied.
// Responses without a status (files) count as successes.
bool isStorable(const std::shared_ptr<const URLResponse>& response) {
    if (!response) return false;
    // The accepted range is 200 to 299, so a 304, which brings no body, is refused as well as the
    // error codes.
    if (auto http = dynamic_cast<const platform::HTTPURLResponse*>(response.get()))
        return http->statusCode() >= 200 && http->statusCode() < 300;
    return true;
}

// A missing key or a value that is not text gives nullopt, so the rebuilt response has no MIME
// type or encoding rather than an empty one.
std::optional<std::string> stringForKey(const Value& dictionary, std::string_view key) {
    if (auto text = dictionary[key].asString()) return *text;
    return std::nullopt;
}

}  // namespace

CustomURLCache::CustomURLCache(uint64_t memoryCapacity, uint64_t diskCapacity, std::optional<std::string> diskPath,
                               int64_t cacheTime)
    : platform::URLCache(memoryCapacity, diskCapacity, diskPath), state_(std::make_shared<State>()) {
    // No lock is needed here, as no other thread can reach the state before the constructor
    // returns.
    state_->cacheTime = cacheTime;
    state_->diskPath = diskPath ? *diskPath : platform::Sandbox::current()->cachesDirectory();
}

int64_t CustomURLCache::cacheTime() const {
    std::lock_guard lock(state_->mutex);
    return state_->cacheTime;
}

void CustomURLCache::setCacheTime(int64_t cacheTime) {
    std::lock_guard lock(state_->mutex);
    state_->cacheTime = cacheTime;
}

std::string CustomURLCache::diskPath() const {
    std::lock_guard lock(state_->mutex);
    return state_->diskPath;
}

void CustomURLCache::setDiskPath(std::string diskPath) {
    std::lock_guard lock(state_->mutex);
    state_->diskPath = std::move(diskPath);
}

Value::Dictionary CustomURLCache::responseDictionary() const {
    std::lock_guard lock(state_->mutex);
    return state_->responseDictionary;
}

// Lookups test only whether a URL is present, not its value. A URL put in here gets no background
// fetch until it is taken out, and one dropped while its fetch runs can be fetched a second time.
void CustomURLCache::setResponseDictionary(Value::Dictionary responseDictionary) {
    std::lock_guard lock(state_->mutex);
    state_->responseDictionary = std::move(responseDictionary);
}

std::string CustomURLCache::cacheFolder() { return "URLCACHE"; }

std::string CustomURLCache::folderPath() const {
    return platform::stringWithFormat("%@/%@", diskPath(), cacheFolder());
}

void CustomURLCache::deleteCacheFolder() { FileManager::defaultManager().removeItemAtPath(folderPath()); }

std::string CustomURLCache::cacheFilePath(const std::string& file) {
    const std::string folder = folderPath();
    auto& files = FileManager::defaultManager();
    bool isDirectory = false;
    if (!files.fileExistsAtPath(folder, &isDirectory) || !isDirectory) files.createDirectoryAtPath(folder, true);
    return platform::stringWithFormat("%@/%@", folder, file);
}

std::string CustomURLCache::cacheRequestFileName(const std::string& requestUrl) const {
    return Util::md5Hash(requestUrl);
}

std::string CustomURLCache::cacheRequestOtherInfoFileName(const std::string& requestUrl) const {
    // The suffix is added before hashing, so the record's name differs from the data file's and
    // both can share one folder.
    return Util::md5Hash(platform::stringWithFormat("%@-otherInfo", requestUrl));
}

std::shared_ptr<CachedURLResponse> CustomURLCache::cachedResponseForRequest(const URLRequest& request) {
    if (request.HTTPMethod != "GET") return platform::URLCache::cachedResponseForRequest(request);
    return dataFromRequest(request);
}

std::shared_ptr<CachedURLResponse> CustomURLCache::dataFromRequest(const URLRequest& request) {
    if (!request.URL) return nullptr;
    const std::string url = request.URL->absoluteString();
    // For example, "photo.jpg?w=2" and "show?f=a.png" pass, while "photo.JPG" is left to the
    // network and never stored.
    if (url.find(".jpg") == std::string::npos && url.find(".png") == std::string::npos) return nullptr;

    // Both paths are fixed here and copied into the completion block, so a fetch writes where this
    // lookup searched even if setDiskPath() is called meanwhile.
    const std::string dataPath = cacheFilePath(cacheRequestFileName(url));
    const std::string infoPath = cacheFilePath(cacheRequestOtherInfoFileName(url));
    // One clock reading serves the expiry test and the new record. With a cacheTime of 3600, a
    // fetch lasting 30 seconds leaves an entry with 3570 seconds to live.
    const Date date = Date::now();
    auto& files = FileManager::defaultManager();

    if (files.fileExistsAtPath(dataPath)) {
        Value info;
        if (auto record = platform::PropertyList::readFile(infoPath); record && record->isDictionary()) info = *record;
        const int64_t expiry = cacheTime();
        // In floating point: a damaged "time" may read as a saturated integer.
        const bool fresh =
            expiry < 1 || date.timeIntervalSince1970() <= double(info["time"].integerValue()) + double(expiry);
        if (fresh) {
            // A data file that cannot be read is no answer; the fill below replaces it.
            if (auto data = platform::readFile(dataPath)) {
                platform::log("data from cache ...");
                // The answer is a plain URLResponse, so it carries no HTTP status or headers, and
                // its length is that of the bytes just read.
                auto response =
                    std::make_shared<URLResponse>(request.URL, stringForKey(info, "MIMEType"), int64_t(data->size()),
                                                  stringForKey(info, "textEncodingName"));
                return std::make_shared<CachedURLResponse>(std::move(response), std::move(*data));
            }
        } else {
            platform::log("cache expire ... ");
            // The data file goes first because its presence is what makes an entry. Control then
            // falls through to the miss, which fetches a new copy.
            files.removeItemAtPath(dataPath);
            files.removeItemAtPath(infoPath);
        }
    }

    // A miss: one background fetch per URL at a time.
    {
        // Test and mark happen under one lock, so two threads missing the same URL cannot both
        // start a fetch. The lock ends with this block, before the request is sent, because the
        // completion takes it too.
        std::lock_guard lock(state_->mutex);
        if (state_->responseDictionary.count(url)) return nullptr;
        state_->responseDictionary[url] = Value(true);
    }
    const std::string time = platform::stringWithFormat("%f", date.timeIntervalSince1970());
    // The completion block captures this pointer and not the cache object, which may be destroyed
    // before the answer arrives.
    auto state = state_;
    // The fetch's own lookup finds the URL marked, gets nothing and goes to the network.
    URLRequest fetch = request;
    // The limits are set on the copy, so the caller's own request keeps its settings.
    fetch.totalTimeoutInterval = kImageCacheFetchTotalTimeout;
    fetch.maximumBodySize = kImageCacheFetchMaxSize;
    platform::URLConnection::sendAsynchronousRequest(
        fetch, std::make_shared<platform::OperationQueue>(),
        [state, url, dataPath, infoPath, time](std::shared_ptr<const URLResponse> response, std::optional<Data> data,
                                               std::optional<platform::Error> error) {
            if (error || !data) {
                if (error) platform::log(platform::stringWithFormat("error : %@", *error));
                platform::log(platform::stringWithFormat("not cached: %@", url));
            } else if (!isStorable(response)) {
                platform::log(platform::stringWithFormat("not cached: %@", url));
            } else {
                platform::log("get request ... ");
                Value::Dictionary record{{"time", Value(time)}};
                if (auto mime = response->MIMEType()) {
                    record["MIMEType"] = Value(*mime);
                    // The encoding is recorded only along with a MIME type.
                    if (auto encoding = response->textEncodingName()) record["textEncodingName"] = Value(*encoding);
                }
                // The record first, so a data file is never seen before it.
                platform::PropertyList::writeFile(Value(std::move(record)), infoPath,
                                                  platform::PropertyListFormat::XML);
                platform::writeFileAtomically(dataPath, *data);
            }
            // Released only once the files are in place, so no second fetch
            // starts for a URL whose answer is being written.
            std::lock_guard lock(state->mutex);
            // Reached after success, error and refusal alike. Without it a failed URL would stay
            // marked and never be fetched again; with it the next lookup retries.
            state->responseDictionary.erase(url);
        });
    return nullptr;
}

void CustomURLCache::removeAllCachedResponses() {
    // Fetches under way are not cancelled and their marks stay until each one completes.
    platform::URLCache::removeAllCachedResponses();
    deleteCacheFolder();
}

void CustomURLCache::removeCachedResponseForRequest(const URLRequest& request) {
    platform::URLCache::removeCachedResponseForRequest(request);
    // Without a URL there is no file name to derive, so only the platform cache's removal applies.
    if (!request.URL) return;
    const std::string url = request.URL->absoluteString();
    auto& files = FileManager::defaultManager();
    files.removeItemAtPath(cacheFilePath(cacheRequestFileName(url)));
    files.removeItemAtPath(cacheFilePath(cacheRequestOtherInfoFileName(url)));
}

}  // namespace tovaran
