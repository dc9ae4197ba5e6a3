// HeronApiInterface: the entry points of the older ("V1") app-to-app message
// exchange with the Otter and OtterZone apps, through which those apps send
// this app a request (a HeronApiReq carrying message objects) and this app
// answers it with a HeronApiResp; and HeronReqMgr, a table of pending
// requests by sequence number.
//
// A V1 message is a keyed archive on the general pasteboard named by a URL
// (see internal/HeronMessagePack.h):
//
//   <V1 scheme of this app>://kHeonReqContent/kHeronReqContent?kPastboardName=..&kPastboardType=..
//   <V1 scheme of this app>://kHeonReqContent/kHeronRespContent?...
//
// where the V1 schemes are the "CFBundleURLSchemes" of the Info.plist URL
// type named "heronApiIdentifier". Archives from the pasteboard (which any
// app can write) decode only property-list values and the V1 records; an
// unreadable one is logged and its URL answers NO.
//
// Only the OtterZone app (request platform 1) can be answered: the answer is
// archived on the general pasteboard and
// "heronapi.otterzone.reqContent://kHeonReqContent/kHeronRespContent?..." is
// opened. sendRespMessageToHeronApp reports through its result code only.
//
// Main thread only; nothing here is locked.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HeronOpenApi_IOS/HeronApiObject.h"
#include "platform/core/URL.h"

namespace otter {

// Platform numbers of a request (HeronApiReq::nPlatform()).
inline constexpr int64_t kHeronPlatformOtter = 0;
inline constexpr int64_t kHeronPlatformOtterZone = 1;

// The largest archived answer sent, in bytes.
inline constexpr size_t kHeronMaxRespLength = 10485760;

// Results of HeronApiInterface::sendRespMessageToHeronApp.
enum : int32_t {
    HeronApiSendRespNoResp = -1,             // no response
    HeronApiSendRespOk = 0,                  // opened, or nothing to send (platform not 1)
    HeronApiSendRespNotInstalled = 1,        // the OtterZone app is not installed
    HeronApiSendRespApiNotSupported = 2,     // it does not take V1 answers
    HeronApiSendRespInvalidMessage = 3,      // invalid message, or the archive is too large
    HeronApiSendRespOpenFailed = 4,          // the answer URL did not open
};

// What the V1 interface tells the app. Both methods are optional: the
// interface calls one only when its responds...() query answers true.
class HeronApiInterfaceDelegate {
public:
    virtual ~HeronApiInterfaceDelegate() = default;

    // A request arrived; true when the delegate took it. A delegate that
    // answers false has the request answered with result code -1.
    virtual bool onHeronReq(const std::shared_ptr<HeronApiReq>& req) {
        (void)req;
        return true;
    }
    // Responses are not delivered by this interface.
    virtual void onHeronResp(const std::shared_ptr<HeronApiResp>& resp) { (void)resp; }

    virtual bool respondsToOnHeronReq() const { return false; }
    virtual bool respondsToOnHeronResp() const { return false; }
};

class HeronApiInterface {
public:
    HeronApiInterface() = delete;

    // Whether the URL is a V1 message for this app: one of its V1 schemes,
    // host "kHeonReqContent", path "kHeronReqContent" or "kHeronRespContent".
    // The delegate is not read. Nothing is read from the pasteboard.
    static bool canOpenURL(const std::shared_ptr<const platform::URL>& url,
                           const std::shared_ptr<HeronApiInterfaceDelegate>& delegate);
    // Reads the V1 message the URL names (removing it from the pasteboard).
    // Nothing readable: false. A request: the delegate is asked
    // (onHeronReq, when it answers it); a refusal is answered with result
    // code -1 through sendRespMessageToHeronApp; true. A response: false
    // (responses are not delivered). Any other object: true.
    static bool handleOpenURL(const std::shared_ptr<const platform::URL>& url,
                              const std::shared_ptr<HeronApiInterfaceDelegate>& delegate);
    // Sends the answer to the OtterZone app; a HeronApiSendResp... code,
    // checked in the order of that list.
    static int32_t sendRespMessageToHeronApp(const std::shared_ptr<HeronApiResp>& resp);
    // Answers to other apps are not sent: always 2.
    static int32_t sendRespMessaageToThirdApp(const std::shared_ptr<HeronApiResp>& resp,
                                              const std::optional<std::string>& appId);
    // No install page is known: always nullptr.
    static std::shared_ptr<const platform::URL> getHeronAppInstallUrl(int64_t platform);
    // Does nothing.
    static void registApp(const std::optional<std::string>& appId);
    // Opens "heron<app id>.content://".
    static void openThirdApp(const std::optional<std::string>& appId);

    // App probes, by the platform's can-open-URL test of "<scheme>://":
    // installed: "motter" (platform 0), "motterzone" (1); takes V1 messages:
    // "heronapi.otter.reqContent" (0), "heronapi.otterzone.reqContent" (1).
    // Other platforms: false.
    static bool isHeronAppInstall(int64_t platform);
    static bool isHeronAppSupportHeronApi(int64_t platform);
    static bool installIphoneOtterZone();
    static bool iphoneOtterZoneSupportApi();
};

// The pending requests, by sequence number. A request not in the table is
// given the next number of a process-wide count (1, 2, 3 ...), so a number is
// never given twice, not even after its entry was removed.
class HeronReqMgr {
public:
    // The process-wide table, made on first use; lives for the process.
    static HeronReqMgr& instance();

    // The number the request is stored under (seqFromReq).
    int64_t addReq(const std::shared_ptr<HeronApiReq>& req);
    // The number of the stored request with the same nSeq and nPlatform,
    // storing this one under a new number when there is none; -1 for nullptr.
    int64_t seqFromReq(const std::shared_ptr<HeronApiReq>& req);
    // Removes the entry of the stored request with the same nSeq and
    // nPlatform (nothing when there is none).
    void rmReq(const std::shared_ptr<HeronApiReq>& req);
    void rmSeq(int64_t seq);

    // The stored request; nullptr when there is none.
    std::shared_ptr<HeronApiReq> reqFromSeq(int64_t seq) const;
    // A new response (result code 0) to the stored request; nullptr when
    // there is none.
    std::shared_ptr<HeronApiResp> respFromSeq(int64_t seq) const;
    // The stored request's message array; nullopt when there is no request
    // or it has no array.
    std::optional<std::vector<std::shared_ptr<HeronBaseMessageObj>>> heronMessageObjFromSeq(int64_t seq) const;

    // The stored request's messages that are T or a subclass of it, in
    // order; nullopt when no request is stored.
    template <class T>
    std::optional<std::vector<std::shared_ptr<HeronBaseMessageObj>>> heronMessageObjFromMessageClass(
        int64_t seq) const {
        auto req = reqFromSeq(seq);
        if (!req) return std::nullopt;
        std::vector<std::shared_ptr<HeronBaseMessageObj>> out;
        if (req->arrMessage)
            for (const auto& message : *req->arrMessage)
                if (std::dynamic_pointer_cast<T>(message)) out.push_back(message);
        return out;
    }
    // As heronMessageObjFromMessageClass with type 1 the image class and 2
    // the audio class; any other type: nullopt.
    std::optional<std::vector<std::shared_ptr<HeronBaseMessageObj>>> heronMessageObjFromMessageType(
        int64_t seq, uint64_t messageType) const;
    // Whether the stored request holds a message that is T or a subclass.
    template <class T>
    bool isContainMessageClss(int64_t seq) const {
        auto messages = heronMessageObjFromMessageClass<T>(seq);
        return messages && !messages->empty();
    }
    // As isContainMessageClss with types 1 and 2 only; other types false.
    bool isContainMessageType(int64_t seq, uint64_t messageType) const;

    // The number of stored requests.
    size_t count() const { return arrReq_.size(); }

private:
    HeronReqMgr() = default;
    // The key of the stored request matching `req`, or 0.
    uint64_t find(const HeronApiReq& req) const;

    std::map<uint64_t, std::shared_ptr<HeronApiReq>> arrReq_;
    uint64_t lastSeq_ = 0;
};

}  // namespace otter
