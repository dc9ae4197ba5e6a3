// HRAPIRequest: a parameter record of one open-API call. The record is a
// parameter dictionary (its entries are the request's parameters) that also
// carries the call's URL and method, its progress state, the caller's own
// object, the callback that receives the answer, and the answer.
//
// The sign-in object sends a record (HeronOAuth::sendAPIRequest): it moves
// the record from idle to loading with tryLoad(), sends a call object with a
// copy of the entries, and gives the record the call's key, itself and the
// callback; the call's answer comes back through didResponse().
//
// State changes are atomic compare-and-swaps, so a cancel racing a delivery
// leaves exactly one outcome: 0 idle -> 1 loading (tryLoad) -> 3 answered
// (didResponse) or 2 cancelled (cancel, from idle or loading). Answered and
// cancelled are final. Everything else runs on the main thread.
//
// Self-describing records. A record class named after its endpoint (a
// family prefix, the cgi path, then "_GET" or "_POST") describes itself with
// an HRRecordClass: its name, its parent, the parameter properties it
// declares itself ("param_" followed by the key) and, optionally, its base
// URL. At the class's first use (classSetUp, run once per class, the parent
// first) each declared property is checked and gets a getter under its name
// and a setter "setParam_<key>:"; the class's path and method come from its
// name and its parent's prefix. A declaration error (a parameter that is not
// an object, one with a backing field, a class name outside the format) is
// an assertion failure: its message is written to the platform log and kept
// in the class's set-up, and the faulty part is left out (the property gets
// no accessors, the class no path or method). The registry is process-wide
// and locked, so any thread may make records.
//
// Plain records (HRAddTopicDic and its siblings) have ordinary properties
// whose setters also write the API's key into the entries; setting nothing
// removes the key. They carry no URL or method.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "HeronOpenApi_IOS/Common/APIBase.h"
#include "HeronOpenApi_IOS/Common/HeronRequest.h"

namespace platform {
class Image;
class URLRequest;
}  // namespace platform

namespace otter {

class APIResponse;
class HeronOAuth;
class HRAPIRequest;

// A parameter property that a self-describing record class declares.
struct HRParamProperty {
    std::string name;              // "param_" followed by the key
    bool isObject = true;          // false: a scalar type, refused at set-up
    bool hasBackingField = false;  // true: a stored field, refused at set-up
};

// The description of a self-describing record class.
struct HRRecordClass {
    std::string name;
    // The parent class; nullptr only for the base (HRAPIRequest::baseClass()).
    const HRRecordClass* parent = nullptr;
    // The parameter properties the class itself declares.
    std::vector<HRParamProperty> properties;
    // The class's base URL; when empty the parent's answers (the base has none).
    std::function<std::optional<std::string>()> apiBaseURL;
};

// What a class's set-up found, fixed at its first use.
struct HRRecordClassSetUp {
    std::optional<std::string> APIPath;
    std::optional<std::string> APIMethod;
    std::map<std::string, std::string, std::less<>> getters;  // property name -> key
    std::map<std::string, std::string, std::less<>> setters;  // setter name -> key
    std::vector<std::string> failures;                        // assertion messages
};

// The receiver of a record's answer. Optional: the record asks the
// responds...() query before the call.
class HRAPIRequestDelegate {
public:
    virtual ~HRAPIRequestDelegate() = default;

    // The final answer of the record's call.
    virtual void didResponse(const std::shared_ptr<HRAPIRequest>& cgiRequest,
                             const std::shared_ptr<APIResponse>& response) {
        (void)cgiRequest, (void)response;
    }
    virtual bool respondsToDidResponse() const { return false; }

    // Whether a storage upload or download step with the prepared request may
    // start.
    virtual bool shouldBeginUploadingStorageRequest(const std::shared_ptr<HRAPIRequest>& cgiUploadRequest,
                                                    const std::shared_ptr<platform::URLRequest>& request) {
        (void)cgiUploadRequest, (void)request;
        return false;
    }
    virtual bool respondsToShouldBeginUploadingStorageRequest() const { return false; }
    virtual bool shouldBeginDownloadingStorageRequest(const std::shared_ptr<HRAPIRequest>& cgiDownloadRequest,
                                                      const std::shared_ptr<platform::URLRequest>& request) {
        (void)cgiDownloadRequest, (void)request;
        return false;
    }
    virtual bool respondsToShouldBeginDownloadingStorageRequest() const { return false; }
};

class HRAPIRequest : public APIBaseCallback, public std::enable_shared_from_this<HRAPIRequest> {
public:
    enum State : int32_t { kIdle = 0, kLoading = 1, kCancelled = 2, kAnswered = 3 };

    // An idle record for `url` and `method` with no entries. Make records
    // with std::make_shared: the answer reaches the callback with the record's
    // shared pointer.
    HRAPIRequest(const std::optional<std::string>& url, const std::optional<std::string>& method);
    // A record of the class `recordClass` (set up at its first use): its URL
    // is the class's base URL extended by the path component APIPath, its
    // method APIMethod; none of either for classes without them.
    explicit HRAPIRequest(const HRRecordClass& recordClass = baseClass());
    virtual ~HRAPIRequest() = default;
    HRAPIRequest(const HRAPIRequest&) = delete;
    HRAPIRequest& operator=(const HRAPIRequest&) = delete;

    int32_t state() const { return state_.load(); }
    const std::optional<std::string>& apiURL() const { return apiURL_; }
    const std::optional<std::string>& method() const { return method_; }

    // The entries: the request's parameters.
    HeronParams params;
    void setObject(const std::string& key, HeronParamValue value) { params[key] = std::move(value); }
    void removeObjectForKey(const std::string& key) { params.erase(key); }
    size_t count() const { return params.size(); }
    // The entry under `key`, or nullptr.
    const HeronParamValue* objectForKey(std::string_view key) const;
    std::vector<std::string> keyEnumerator() const;
    void setParams(HeronParams entries) { params = std::move(entries); }

    // --- Self-describing records ---------------------------------------------------

    // The base class's description (name "HRAPIRequest", no parent).
    static const HRRecordClass& baseClass();
    // The class's set-up, run at its first call (the parent's first).
    static const HRRecordClassSetUp& classSetUp(const HRRecordClass& recordClass);
    static std::optional<std::string> APIBaseURL(const HRRecordClass& recordClass);
    static std::optional<std::string> APIPath(const HRRecordClass& recordClass) {
        return classSetUp(recordClass).APIPath;
    }
    static std::optional<std::string> APIMethod(const HRRecordClass& recordClass) {
        return classSetUp(recordClass).APIMethod;
    }
    const HRRecordClass& recordClass() const { return *recordClass_; }

    // The getter of the parameter property `propertyName` ("param_offset"):
    // the entry under its key. nullopt when the entry is absent or the class
    // (or an ancestor) has no such getter.
    std::optional<HeronParamValue> paramValue(std::string_view propertyName) const;
    // The setter `setterName` ("setParam_offset:"): stores the value under its
    // key, or removes the key for nullopt. False (nothing changes) when the
    // class (or an ancestor) has no such setter.
    bool setParamValue(std::string_view setterName, std::optional<HeronParamValue> value);

    // The caller's object, handed back in the answer's userData; also the
    // entry "userData" (removed for none), which the call object takes out
    // again before sending.
    const std::shared_ptr<void>& paramUserData() const { return paramUserData_; }
    void setParamUserData(const std::shared_ptr<void>& userData);

    // The key under which the sign-in object files the call.
    std::optional<std::string> requestKey;
    // The sign-in object that sent the record, and the receiver of its answer;
    // neither is owned.
    std::weak_ptr<HeronOAuth> heronOAuth;
    std::weak_ptr<HRAPIRequestDelegate> callback;
    void setRequestKey(const std::optional<std::string>& key) { requestKey = key; }
    void setHeronOAuth(const std::shared_ptr<HeronOAuth>& oauth) { heronOAuth = oauth; }
    void setCallback(const std::shared_ptr<HRAPIRequestDelegate>& receiver) { callback = receiver; }

    // The last answer received.
    const std::shared_ptr<APIResponse>& response() const { return response_; }

    // Idle -> loading: true; any other state: false, nothing changes.
    bool tryLoad();
    // Idle or loading -> cancelled; only then the sign-in object (when both it
    // and the key are set) cancels and drops the call, and the record is
    // reset. An answered or cancelled record is left alone.
    void cancel();
    // Clears the sign-in object, the key and the callback.
    void reset();
    // Stores an answer without changing the state or telling the callback.
    // A second answer keeps the first one's JSON under its "jsonResponse".
    void responseProcess(const std::shared_ptr<APIResponse>& response);

    // APIBaseCallback: stores the answer; when the record moves from loading
    // to answered, the callback gets it. Progress is not passed on.
    void didResponse(const std::shared_ptr<APIBase>& apiBase, const std::shared_ptr<APIResponse>& response) override;
    void didSendBodyData(const std::shared_ptr<APIBase>&, int64_t, int64_t, int64_t) override {}
    void didWriteData(const std::shared_ptr<APIBase>&, int64_t, int64_t, int64_t) override {}

private:
    const HRRecordClass* recordClass_;
    std::atomic<int32_t> state_{kIdle};
    std::optional<std::string> apiURL_;
    std::optional<std::string> method_;
    std::shared_ptr<void> paramUserData_;
    std::shared_ptr<APIResponse> response_;
};

// --- Plain records ---------------------------------------------------------------------

// One property of a plain record: paramName() reads it; setParamName(v)
// stores it and writes it into the entries under `key` (nothing removes the
// key).
#define HR_PLAIN_PARAM(Type, Name, key)                                     \
public:                                                                     \
    const Type& param##Name() const { return param##Name##_; }             \
    void setParam##Name(const Type& value) {                               \
        param##Name##_ = value;                                             \
        writeEntry(key, value);                                             \
    }                                                                       \
                                                                            \
private:                                                                    \
    Type param##Name##_{};

// The common base of the plain records: a record without URL or method.
class HRPlainRecord : public HRAPIRequest {
protected:
    HRPlainRecord() = default;
    void writeEntry(const std::string& key, const std::optional<std::string>& text);
    void writeEntry(const std::string& key, const std::shared_ptr<const platform::Image>& image);
};

#define HR_TEXT(Name, key) HR_PLAIN_PARAM(std::optional<std::string>, Name, key)
#define HR_IMAGE(Name, key) HR_PLAIN_PARAM(std::shared_ptr<const platform::Image>, Name, key)
// `dictionary` returns a new empty record of the class.
#define HR_PLAIN_RECORD(Class)                                                      \
public:                                                                             \
    static std::shared_ptr<Class> dictionary() { return std::make_shared<Class>(); }

class HRAddTopicDic : public HRPlainRecord {
    HR_PLAIN_RECORD(HRAddTopicDic)
    HR_TEXT(Richtype, "richtype")
    HR_TEXT(Richval, "richval")
    HR_TEXT(Con, "con")
    HR_TEXT(Lbs_nm, "lbs_nm")
    HR_TEXT(Lbs_x, "lbs_x")
    HR_TEXT(Lbs_y, "lbs_y")
    HR_TEXT(ThirdSource, "third_source")
};

class HRAddOneBlogDic : public HRPlainRecord {
    HR_PLAIN_RECORD(HRAddOneBlogDic)
    HR_TEXT(Title, "title")
    HR_TEXT(Content, "content")
};

class HRAddAlbumDic : public HRPlainRecord {
    HR_PLAIN_RECORD(HRAddAlbumDic)
    HR_TEXT(Albumname, "albumname")
    HR_TEXT(Albumdesc, "albumdesc")
    HR_TEXT(Priv, "priv")
    HR_TEXT(Question, "question")
    HR_TEXT(Answer, "answer")
};

class HRUploadPicDic : public HRPlainRecord {
    HR_PLAIN_RECORD(HRUploadPicDic)
    HR_TEXT(Photodesc, "photodesc")
    HR_TEXT(Title, "title")
    HR_TEXT(Albumid, "albumid")
    HR_TEXT(Mobile, "mobile")
    HR_TEXT(X, "x")
    HR_TEXT(Y, "y")
    HR_IMAGE(Picture, "picture")
    HR_TEXT(Needfeed, "needfeed")
    HR_TEXT(Successnum, "successnum")
    HR_TEXT(Picnum, "picnum")
};

class HRAddShareDic : public HRPlainRecord {
    HR_PLAIN_RECORD(HRAddShareDic)
    HR_TEXT(Title, "title")
    HR_TEXT(Url, "url")
    HR_TEXT(Comment, "comment")
    HR_TEXT(Summary, "summary")
    HR_TEXT(Images, "images")
    HR_TEXT(Type, "type")
    HR_TEXT(Playurl, "playurl")
    HR_TEXT(Site, "site")
    HR_TEXT(Fromurl, "fromurl")
    HR_TEXT(Nsfn, "nsfn")
};

class HRCheckPageFansDic : public HRPlainRecord {
    HR_PLAIN_RECORD(HRCheckPageFansDic)
    HR_TEXT(Page_id, "page_id")
};

class HRSetUserHeadpic : public HRPlainRecord {
    HR_PLAIN_RECORD(HRSetUserHeadpic)
    HR_IMAGE(Image, "pic")
    HR_TEXT(FileName, "filename")
};

class HRMatchNickTipsDic : public HRPlainRecord {
    HR_PLAIN_RECORD(HRMatchNickTipsDic)
    HR_TEXT(Match, "match")
    HR_TEXT(Reqnum, "reqnum")
};

class HRGetIntimateFriendsDic : public HRPlainRecord {
    HR_PLAIN_RECORD(HRGetIntimateFriendsDic)
    HR_TEXT(Reqnum, "reqnum")
};

class HRListPhotoDic : public HRPlainRecord {
    HR_PLAIN_RECORD(HRListPhotoDic)
    HR_TEXT(Albumid, "albumid")
};

// A new story already holds act = "进入应用".
class HRSendStoryDic : public HRPlainRecord {
public:
    HRSendStoryDic() { setParamAct(std::string("进入应用")); }
    HR_PLAIN_RECORD(HRSendStoryDic)
    HR_TEXT(Title, "title")
    HR_TEXT(Summary, "summary")
    HR_TEXT(Description, "description")
    HR_TEXT(Pics, "pics")
    HR_TEXT(Act, "act")
    HR_TEXT(ShareUrl, "shareurl")
};

#undef HR_PLAIN_RECORD
#undef HR_IMAGE
#undef HR_TEXT
#undef HR_PLAIN_PARAM

}  // namespace otter
