// Transfer objects: everything the application and the Finch app (or the
// SDK's own pages) hand to each other is a request (FNBaseRequest) or a
// response (FNBaseResponse), both FNDataTransferObjects.
//
// Kinds: the classes are polymorphic. A receiver tells the kinds apart with
// std::dynamic_pointer_cast; "exactly this class" is a typeid comparison.
// Class-level operations are static members that each class declares again
// (request(), response(), transferType(), associateResponseClass()).
//
// Direction: canBeSent()/canBeReceived() say which kinds this application
// may send (sign-in, share and payment requests; the answer to the Finch
// app's message request) and which it may take.
//
// Checks: validate(), validateBeforeSend() and validateAfterReceive() answer
// none for success or the message text of the first rule broken (Chinese,
// as the Finch app's developers read them); nothing is thrown. Text lengths
// are UTF-16 units, byte buffers bytes.
//
// Dictionary form: storeToDictionary() adds the object's keys (each class
// after its base's; a key only when its value is set, except "statusCode"),
// "__class" naming the object's class; mappedObjectWithDictionary() makes a
// new object of the named transfer class (fresh identity and defaults first)
// and loads the dictionary into it. The dictionary may come from another
// application: a missing key or a value of another kind than the one written
// reads as absent, and a "__class" that names no transfer class gives no
// object; nothing in it can make the reader fail. Fields not carried: the
// app record and userInfo (which travel beside the dictionary), the share
// request's authRequest, access_token and composer flag, the plain web
// request's url.
//
// Pasteboard transport: an object travels as items on a pasteboard named
// after its kind and identity ("finchsdk_request_<MD5 of the id, upper-case
// hex>"), chosen by FinchSDK::pasteboardWithName (a named pasteboard below
// system 7, the general one from 7 on), plus a short URL naming the kind and
// the identity. Items, in order: "transferObject" (keyed archive of the
// dictionary form), "userInfo" (keyed archive, when set), "app" (keyed
// archive of FinchSDK3rdApp::dictionaryWithApp, when set), "sdkVersion" (the
// text "003013000"). The items another application wrote are decoded with
// the platform's secure decoding, property-list classes only: an item that
// does not decode, or holds a value of another kind, reads as absent. A read
// answers an object of the class asked for (or a subclass), or a bare object
// of that class, which fails validateAfterReceive, when the items hold
// another kind or nothing that maps; none when nothing names the identity.
//
// Plain values, made and read on one thread at a time (the main thread, in
// the SDK).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "FinchSDK/FNHttpRequest.h"
#include "FinchSDK/FNMessageObject.h"
#include "FinchSDK/FinchSDK3rdApp.h"
#include "platform/core/Date.h"
#include "platform/core/Value.h"
#include "platform/device/Pasteboard.h"

namespace finch {

// Root of every request and response.
class FNDataTransferObject {
public:
    // sdkVersion "003013000"; shouldOpenFinchAppInstallPageIfNotInstalled.
    FNDataTransferObject();
    virtual ~FNDataTransferObject() = default;

    // The object's identity: requests keep it as their requestID, responses
    // as their responseID; the root itself keeps none (and ignores a set).
    virtual std::optional<std::string> objectID() const { return std::nullopt; }
    virtual void setObjectID(const std::optional<std::string>& objectID) { (void)objectID; }

    // The application's own values, carried with the object (a dictionary of
    // property-list values). Without a value set, the "userInfo" item (the
    // last one) is decoded and kept: for an object read from a pasteboard,
    // the item read with it; otherwise the one on the object's pasteboard,
    // when that pasteboard still holds this object. An item longer than the
    // 10485760 bytes validateUserInfo() allows is not decoded: the object
    // then has no userInfo and fails validateUserInfo().
    std::optional<platform::Value::Dictionary> userInfo() const;
    void setUserInfo(std::optional<platform::Value::Dictionary> userInfo) {
        userInfo_ = std::move(userInfo);
        userInfoTooLarge_ = false;
    }

    // The application that sends the object.
    std::shared_ptr<FinchSDK3rdApp> app;
    // The SDK version that made the object ("003013000" for objects made here).
    std::optional<std::string> sdkVersion;
    bool shouldOpenFinchAppInstallPageIfNotInstalled = true;

    // The class's own rules (none here).
    virtual std::optional<std::string> validate() const;
    // No userInfo passes; else its keyed archive must be made and be at most
    // 10485760 bytes long.
    virtual std::optional<std::string> validateUserInfo() const;
    // Whether this application may send, or take, an object of this kind.
    virtual bool canBeSent() const;
    virtual bool canBeReceived() const;
    // The kind may be sent (received), then validateUserInfo(), then
    // validate().
    virtual std::optional<std::string> validateBeforeSend() const;
    virtual std::optional<std::string> validateAfterReceive() const;

    // Adds "__class" (the object's class name) and each class's keys.
    virtual void storeToDictionary(platform::Value::Dictionary& dictionary) const;
    // Reads each class's keys; a missing key (or another kind of value)
    // clears the field. "__class" is not read here.
    virtual void loadFromDictionary(const platform::Value::Dictionary& dictionary);

    // The dictionary form of the object (storeToDictionary into an empty one).
    platform::Value::Dictionary dictionary() const;

    // The name of the object's class ("FNAuthorizeRequest"), as "__class"
    // and the SDK's messages show it.
    std::string className() const;

    // A new identity: the canonical text of a fresh UUID.
    static std::string UUID();
    // "request" for requests, "response" for responses, none for the root.
    static std::optional<std::string> transferType();

    // A new object of the transfer class that "__class" names, loaded from
    // the dictionary; nullptr without "__class" or when it names no
    // transfer class. Any transfer class, whatever the caller expects.
    static std::shared_ptr<FNDataTransferObject> mappedObjectWithDictionary(
        const platform::Value::Dictionary& dictionary);
    // The same, kept only when the object is a T (or a subclass of T), so
    // that a dictionary naming another kind cannot pass for the one a
    // reader asked for.
    template <class T>
    static std::shared_ptr<T> mappedObjectOfClassWithDictionary(const platform::Value::Dictionary& dictionary) {
        return std::dynamic_pointer_cast<T>(mappedObjectWithDictionary(dictionary));
    }

    // --- Pasteboard transport ----------------------------------------------

    // "request", "response" or none: the transfer type of the object's class.
    virtual std::optional<std::string> objectTransferType() const { return transferType(); }
    // "finchsdk_<transfer type>_<MD5 of objectID, 32 upper-case hex digits>".
    std::string pasteboardName() const;
    // The items written for the object, in order (see the top of this file).
    std::vector<platform::Pasteboard::Item> transferObjectsForPasteboard() const;
    // Writes the items on the object's pasteboard (made when missing, made
    // persistent, its items replaced at once).
    void writeToPasteboard() const;
    // "finchsdk://<transfer type>?id=<objectID>&sdkversion=003013000".
    std::string openFinchAppScheme() const;
    // "fn<appKey>://<transfer type>?id=<objectID>&sdkversion=003013000".
    std::string open3rdAppSchemeWithAppKey(const std::optional<std::string>& appKey) const;
    // Removes the object's pasteboard (a response also its request's). From
    // system 7, where that is the general pasteboard, it is cleared only
    // while it is unchanged since this object was read from it, or while
    // one of its "transferObject" items is this object: what another
    // application (or the user) put there since stays.
    virtual void removeFromPasteboard() const;

    // The same for an identity, for the root (no transfer type).
    static std::string pasteboardNameWithID(const std::optional<std::string>& objectID);
    static std::string openFinchAppSchemeWithID(const std::optional<std::string>& objectID);
    static std::string open3rdAppSchemeWithID(const std::optional<std::string>& objectID,
                                              const std::optional<std::string>& appKey);
    static void removeFromPasteboardWithID(const std::optional<std::string>& objectID);
    // A new bare object of the class: what an unreadable or foreign read gives.
    static std::shared_ptr<FNDataTransferObject> unSupportedObjectFromPasteboard();

    // Reads the object of class T (or a subclass) with that identity from the
    // pasteboard named by T: nullptr when there is no pasteboard or nothing
    // on it names the identity; a bare T (unSupportedObjectFromPasteboard)
    // with that identity when the items hold it as another kind or in a form
    // that does not map. Its app and sdkVersion come from the "app" and
    // "sdkVersion" items. A response also takes the userInfo of its request
    // as requestUserInfo (see FNBaseResponse). The version is not used.
    template <class T>
    static std::shared_ptr<T> objectFromPasteboardWithID(const std::string& objectID,
                                                         const std::optional<std::string>& sdkVersion = std::nullopt);

protected:
    // The pasteboard name, URLs and removal for a transfer type.
    static std::string pasteboardNameForType(const std::optional<std::string>& transferType,
                                             const std::optional<std::string>& objectID);
    static std::string finchAppSchemeForType(const std::optional<std::string>& transferType,
                                             const std::optional<std::string>& objectID);
    static std::string thirdAppSchemeForType(const std::optional<std::string>& transferType,
                                             const std::optional<std::string>& objectID,
                                             const std::optional<std::string>& appKey);
    static void removePasteboardForType(const std::optional<std::string>& transferType,
                                        const std::optional<std::string>& objectID);

    // What objectFromPasteboardWithID does, whatever the class: `isWanted`
    // says whether an object is of the class asked for, `bare` makes a bare
    // one.
    static std::shared_ptr<FNDataTransferObject> readFromPasteboard(
        const std::string& pasteboardName, const std::string& objectID,
        const std::function<bool(const FNDataTransferObject&)>& isWanted,
        const std::function<std::shared_ptr<FNDataTransferObject>()>& bare);

private:
    // Decodes a "userInfo" item into userInfo_, unless it is too long.
    void takeUserInfoItem(const platform::Value& item) const;
    // From system 7: clears the general pasteboard when it is unchanged since
    // this object was read from it; false when it was not.
    bool clearPasteboardReadFrom() const;

    mutable std::optional<platform::Value::Dictionary> userInfo_;
    mutable bool userInfoTooLarge_ = false;
    // What a read from a pasteboard saw (readFromPasteboard): the board's
    // change count before the items were read, and the last "userInfo" item
    // (not yet decoded).
    struct ReadFromPasteboard {
        int64_t changeCount = 0;
        std::optional<platform::Value> userInfoItem;
    };
    mutable std::optional<ReadFromPasteboard> readFrom_;
};

// The class operations of one kind of transfer object by its transfer type,
// written once for requests and responses: Kind is the kind's root class
// (FNBaseRequest, FNBaseResponse), which names its transferType() and makes
// the bare object of the kind.
template <class Kind>
class FNTransferKind : public FNDataTransferObject {
public:
    std::optional<std::string> objectTransferType() const override { return Kind::transferType(); }

    // The pasteboard transport of the kind (FNDataTransferObject).
    static std::string pasteboardNameWithID(const std::optional<std::string>& objectID) {
        return pasteboardNameForType(Kind::transferType(), objectID);
    }
    static std::string openFinchAppSchemeWithID(const std::optional<std::string>& objectID) {
        return finchAppSchemeForType(Kind::transferType(), objectID);
    }
    static std::string open3rdAppSchemeWithID(const std::optional<std::string>& objectID,
                                              const std::optional<std::string>& appKey) {
        return thirdAppSchemeForType(Kind::transferType(), objectID, appKey);
    }
    static void removeFromPasteboardWithID(const std::optional<std::string>& objectID) {
        removePasteboardForType(Kind::transferType(), objectID);
    }
    static std::shared_ptr<FNDataTransferObject> unSupportedObjectFromPasteboard() { return std::make_shared<Kind>(); }
};

// ---------------------------------------------------------------------------
// Requests
// ---------------------------------------------------------------------------

class FNBaseResponse;

class FNBaseRequest : public FNTransferKind<FNBaseRequest> {
public:
    // A fresh identity in requestID.
    FNBaseRequest();

    // A new request (each request class has its own, giving its own kind).
    static std::shared_ptr<FNBaseRequest> request();
    static std::optional<std::string> transferType() { return "request"; }
    // The name of the response class that answers this kind.
    static std::string associateResponseClass() { return "FNBaseResponse"; }

    std::optional<std::string> objectID() const override { return requestID; }
    void setObjectID(const std::optional<std::string>& objectID) override { requestID = objectID; }

    std::optional<std::string> requestID;
    // Told of the HTTP requests made on this request's behalf; not kept alive.
    std::weak_ptr<FNHttpRequestDelegate> delegate;

    // Whether the response answers this request: it is of the kind's
    // associated response class (or a subclass), and either neither object
    // has an app record or the two records are equal.
    virtual bool canAssociateWithResponse(const std::shared_ptr<const FNBaseResponse>& response) const;
    // A new response of the associated response class.
    virtual std::shared_ptr<FNBaseResponse> newAssociatedResponse() const;

    void storeToDictionary(platform::Value::Dictionary& dictionary) const override;
    void loadFromDictionary(const platform::Value::Dictionary& dictionary) override;

protected:
    // Whether the response is an R (or a subclass) with a matching app.
    template <class R>
    bool associates(const std::shared_ptr<const FNBaseResponse>& response) const;
};

// Signing the user in to Finch.
class FNAuthorizeRequest : public FNBaseRequest {
public:
    static std::shared_ptr<FNAuthorizeRequest> request();
    static std::string associateResponseClass() { return "FNAuthorizeResponse"; }

    std::optional<std::string> redirectURI;
    std::optional<std::string> scope;
    // Without a Finch app that signs in, sign in on the SDK's web page.
    bool shouldShowWebViewForAuthIfCannotSSO = true;

    bool canBeSent() const override { return true; }
    // redirectURI present and at most 1024 units; scope at most 1024.
    std::optional<std::string> validate() const override;
    bool canAssociateWithResponse(const std::shared_ptr<const FNBaseResponse>& response) const override;
    std::shared_ptr<FNBaseResponse> newAssociatedResponse() const override;
    void storeToDictionary(platform::Value::Dictionary& dictionary) const override;
    void loadFromDictionary(const platform::Value::Dictionary& dictionary) override;
};

// Sharing a message to Finch.
class FNSendMessageToFinchRequest : public FNBaseRequest {
public:
    static std::shared_ptr<FNSendMessageToFinchRequest> request();
    static std::string associateResponseClass() { return "FNSendMessageToFinchResponse"; }
    // A share request with the message (no composer).
    static std::shared_ptr<FNSendMessageToFinchRequest> requestWithMessage(std::shared_ptr<FNMessageObject> message);
    // A share request with the message, the sign-in to do with it and the
    // access token of an earlier sign-in (or none), which shows the SDK's
    // web composer when no Finch app can take the share.
    static std::shared_ptr<FNSendMessageToFinchRequest> requestWithMessage(
        std::shared_ptr<FNMessageObject> message, std::shared_ptr<FNAuthorizeRequest> authInfo,
        std::optional<std::string> access_token);

    std::shared_ptr<FNMessageObject> message;
    std::shared_ptr<FNAuthorizeRequest> authRequest;
    std::optional<std::string> access_token;
    bool shouldShowComposerIfCannotShareInFNApp = false;

    bool canBeSent() const override { return true; }
    // message present, then the message's own rules.
    std::optional<std::string> validate() const override;
    bool canAssociateWithResponse(const std::shared_ptr<const FNBaseResponse>& response) const override;
    std::shared_ptr<FNBaseResponse> newAssociatedResponse() const override;
    // "message"; authRequest, access_token and the composer flag stay here.
    void storeToDictionary(platform::Value::Dictionary& dictionary) const override;
    void loadFromDictionary(const platform::Value::Dictionary& dictionary) override;
};

// The Finch app asks this application for a message to share.
class FNProvideMessageForFinchRequest : public FNBaseRequest {
public:
    static std::shared_ptr<FNProvideMessageForFinchRequest> request();
    static std::string associateResponseClass() { return "FNProvideMessageForFinchResponse"; }

    bool canBeReceived() const override { return true; }
    bool canAssociateWithResponse(const std::shared_ptr<const FNBaseResponse>& response) const override;
    std::shared_ptr<FNBaseResponse> newAssociatedResponse() const override;
};

// Paying an order in the Finch app.
class FNPaymentRequest : public FNBaseRequest {
public:
    static std::shared_ptr<FNPaymentRequest> request();
    static std::string associateResponseClass() { return "FNPaymentResponse"; }
    // A payment request for the order.
    static std::shared_ptr<FNPaymentRequest> requestWithOrder(std::shared_ptr<FNOrderObject> order);

    std::shared_ptr<FNOrderObject> order;

    bool canBeSent() const override { return true; }
    // order present, then the order's own rules.
    std::optional<std::string> validate() const override;
    bool canAssociateWithResponse(const std::shared_ptr<const FNBaseResponse>& response) const override;
    std::shared_ptr<FNBaseResponse> newAssociatedResponse() const override;
    // "order" (the order's dictionary).
    void storeToDictionary(platform::Value::Dictionary& dictionary) const override;
    void loadFromDictionary(const platform::Value::Dictionary& dictionary) override;
};

// A page of the Finch site shown in the SDK's plain web page; neither sent
// nor received.
class FNSDKNormalWebRequest : public FNBaseRequest {
public:
    // app: the running application (FinchSDK3rdApp::currentApp()).
    FNSDKNormalWebRequest();
    static std::shared_ptr<FNSDKNormalWebRequest> request();

    // The page's address; not carried in the dictionary form.
    std::optional<std::string> url;
};

// ---------------------------------------------------------------------------
// Responses
// ---------------------------------------------------------------------------

class FNBaseResponse : public FNTransferKind<FNBaseResponse> {
public:
    // A fresh identity in responseID; status 0.
    FNBaseResponse();

    // A new response (each response class has its own, giving its own kind).
    static std::shared_ptr<FNBaseResponse> response();
    static std::optional<std::string> transferType() { return "response"; }

    std::optional<std::string> objectID() const override { return responseID; }
    void setObjectID(const std::optional<std::string>& objectID) override { responseID = objectID; }
    // Removes the response's pasteboard, then its request's.
    void removeFromPasteboard() const override;

    // Answers the SDK makes itself (the web pages, the install prompt, the
    // refusals it sends to this application) travel the open-URL road but
    // stay in the process, kept here by their responseID until they are
    // removed (removeFromPasteboardWithID) or let go (letGoInProcess, once
    // the open-URL entry had its turn): their tokens never go on a
    // pasteboard other applications read. A read of the identity finds the
    // kept answer before any pasteboard.
    static void keepInProcess(const std::shared_ptr<FNBaseResponse>& response);
    static std::shared_ptr<FNBaseResponse> keptInProcess(const std::string& responseID);
    static void letGoInProcess(const std::string& responseID);

    // On receipt: requestUserInfo := the userInfo of the request with
    // requestID read from its pasteboard; without such a request, from
    // system 7 on, the entry of FinchSDK::requestUserInfoCache() (taken out).
    void takeRequestUserInfo();

    // The request answered.
    std::optional<std::string> requestID;
    std::optional<std::string> responseID;
    // 0 success; -3 sign-in refused or failed on a web page; -4 install
    // declined; -8 web share or browsing ended without success; -99 not
    // supported.
    int64_t statusCode = 0;
    // The answered request's userInfo, filled when the response is received.
    std::optional<platform::Value::Dictionary> requestUserInfo;

    // A response reporting a failure (statusCode not 0) passes at once; else
    // as for every transfer object.
    std::optional<std::string> validateBeforeSend() const override;
    std::optional<std::string> validateAfterReceive() const override;

    // "responseID", "requestID" and "statusCode" (a number, always; read
    // back as its integer value, 0 when absent).
    void storeToDictionary(platform::Value::Dictionary& dictionary) const override;
    void loadFromDictionary(const platform::Value::Dictionary& dictionary) override;
};

class FNAuthorizeResponse : public FNBaseResponse {
public:
    static std::shared_ptr<FNAuthorizeResponse> response();

    std::optional<std::string> userID;
    std::optional<std::string> accessToken;
    std::optional<platform::Date> expirationDate;
    std::optional<std::string> refreshToken;

    bool canBeReceived() const override { return true; }
    // userID, accessToken and expirationDate present.
    std::optional<std::string> validate() const override;
    // "userID", "accessToken", "expirationDate" (a date), "refreshToken".
    void storeToDictionary(platform::Value::Dictionary& dictionary) const override;
    void loadFromDictionary(const platform::Value::Dictionary& dictionary) override;
};

class FNSendMessageToFinchResponse : public FNBaseResponse {
public:
    static std::shared_ptr<FNSendMessageToFinchResponse> response();

    // The sign-in made with the share, when there was one.
    std::shared_ptr<FNAuthorizeResponse> authResponse;

    bool canBeReceived() const override { return true; }
    // The four fields of authResponse, flat: "authResponse.userID",
    // "authResponse.accessToken", "authResponse.expirationDate",
    // "authResponse.refreshToken". Loading attaches a new authResponse only
    // when there is none yet and "authResponse.userID" is a text.
    void storeToDictionary(platform::Value::Dictionary& dictionary) const override;
    void loadFromDictionary(const platform::Value::Dictionary& dictionary) override;
};

// This application's answer to FNProvideMessageForFinchRequest.
class FNProvideMessageForFinchResponse : public FNBaseResponse {
public:
    static std::shared_ptr<FNProvideMessageForFinchResponse> response();
    // A response with the message.
    static std::shared_ptr<FNProvideMessageForFinchResponse> responseWithMessage(
        std::shared_ptr<FNMessageObject> message);

    std::shared_ptr<FNMessageObject> message;

    bool canBeSent() const override { return true; }
    // message present, then the message's own rules.
    std::optional<std::string> validate() const override;
    // "message" (the message's dictionary).
    void storeToDictionary(platform::Value::Dictionary& dictionary) const override;
    void loadFromDictionary(const platform::Value::Dictionary& dictionary) override;
};

class FNPaymentResponse : public FNBaseResponse {
public:
    static std::shared_ptr<FNPaymentResponse> response();

    std::optional<std::string> payStatusCode;
    std::optional<std::string> payStatusMessage;

    bool canBeReceived() const override { return true; }
    // "payStatusCode", "payStatusMessage".
    void storeToDictionary(platform::Value::Dictionary& dictionary) const override;
    void loadFromDictionary(const platform::Value::Dictionary& dictionary) override;
};

// The browsing page's answer to the one that opened it (FNSDKNormalWebRequest):
// what the page passed back, in userInfo; neither sent nor received, it never
// leaves the process.
class FNSDKNormalWebResponse : public FNBaseResponse {
public:
    static std::shared_ptr<FNSDKNormalWebResponse> response();
};

template <class T>
std::shared_ptr<T> FNDataTransferObject::objectFromPasteboardWithID(const std::string& objectID,
                                                                  const std::optional<std::string>& sdkVersion) {
    (void)sdkVersion;
    return std::dynamic_pointer_cast<T>(readFromPasteboard(
        T::pasteboardNameWithID(objectID), objectID,
        [](const FNDataTransferObject& object) { return dynamic_cast<const T*>(&object) != nullptr; },
        [] { return std::static_pointer_cast<FNDataTransferObject>(std::make_shared<T>()); }));
}

template <class R>
bool FNBaseRequest::associates(const std::shared_ptr<const FNBaseResponse>& response) const {
    if (!std::dynamic_pointer_cast<const R>(response)) return false;
    if (!app && !response->app) return true;
    return app && app->isEqual(response->app);
}

}  // namespace finch
