// The records of the older ("V1") app-to-app exchange with the Otter and
// OtterZone apps: a request, a response wrapping the request it answers, and
// the message objects a request carries.
//
// All of them are keyed-archivable Coding classes registered under their own
// names ("HeronApiReq", "HeronApiResp", "HeronBaseMessageObj",
// "HeronTextMessageObjV1", "HeronImageMessageObjV1", "HeronAudioMessageObjV1",
// "HeronVideoMessageV1", "HeronImageAndVideoMessageObjV1"), because they
// travel between apps as a keyed archive on the general pasteboard. The
// archive keys below are the wire format the other app writes and reads:
// strings, data and dictionaries are archived as objects, numbers as the
// widths noted. A message object's base fields come first, then its own.
//
// Decoding is typed: a field holding a value of another class makes the
// whole archive unreadable rather than handing out a wrong value.
//
// Size limits of the validity checks: kHeronMaxFieldLength (counted in UTF-16
// units for strings, bytes for data) for every string and small data field,
// kHeronMaxImageDataLength for the image's data. A missing field counts as
// length 0.
//
// Thread: main thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/Data.h"
#include "platform/core/KeyedArchive.h"
#include "platform/core/Value.h"
#include "platform/graphics/Geometry.h"

namespace otter {

inline constexpr size_t kHeronMaxFieldLength = 1048576;
inline constexpr size_t kHeronMaxImageDataLength = 10485760;

// Registers the V1 record classes with the archiver (once; any thread). The
// records' own translation unit does it at start-up too.
void registerHeronApiObjectClasses();

// The base of the message objects: "nVersion" (integer), "sName" (string),
// "dictExpandInfo" (dictionary).
class HeronBaseMessageObj : public platform::Coding {
public:
    explicit HeronBaseMessageObj(uint32_t version = 0);
    ~HeronBaseMessageObj() override = default;

    int64_t nVersion = 0;
    std::optional<std::string> sName;
    std::optional<platform::Value::Dictionary> dictExpandInfo;

    // The base check: sName within the field limit. Subclasses add theirs.
    virtual bool isVaild() const;

    void encodeWithCoder(platform::KeyedArchiver& coder) const override;
    static std::shared_ptr<HeronBaseMessageObj> createWithCoder(platform::KeyedUnarchiver& coder);
    static bool supportsSecureCoding() { return true; }

protected:
    // Reads the base's fields into this object.
    void decodeBase(platform::KeyedUnarchiver& coder);
};

// Version 0: "sText".
class HeronTextMessageObjV1 : public HeronBaseMessageObj {
public:
    explicit HeronTextMessageObjV1(std::optional<std::string> text = std::nullopt);

    std::optional<std::string> sText;

    // The base check and sText within the field limit. (isVaild stays the
    // base check alone.)
    bool isValid() const;

    void encodeWithCoder(platform::KeyedArchiver& coder) const override;
    static std::shared_ptr<HeronTextMessageObjV1> createWithCoder(platform::KeyedUnarchiver& coder);
    static bool supportsSecureCoding() { return true; }
};

// Version 1: "dataImage", "sUrl", "dataThumbImage", "description", "nType"
// (32-bit integer), "imageWidth" and "imageHeight" (32-bit floats).
// nType: 0 built from data or a URL; 1 requires a URL; 2 requires image data.
class HeronImageMessageObjV1 : public HeronBaseMessageObj {
public:
    // initWithImageData: / initWithImageUrl: (nType 0), initWithType:.
    explicit HeronImageMessageObjV1(std::optional<platform::Data> imageData);
    explicit HeronImageMessageObjV1(std::optional<std::string> imageUrl);
    explicit HeronImageMessageObjV1(int32_t type);

    std::optional<platform::Data> dataImage;
    std::optional<std::string> sUrl;
    std::optional<platform::Data> dataThumbImage;
    std::optional<std::string> sDescription;
    platform::Size szImage;

    int32_t nType() const { return nType_; }

    bool isVaild() const override;

    void encodeWithCoder(platform::KeyedArchiver& coder) const override;
    static std::shared_ptr<HeronImageMessageObjV1> createWithCoder(platform::KeyedUnarchiver& coder);
    static bool supportsSecureCoding() { return true; }

private:
    int32_t nType_ = 0;
};

// Version 2: "sUrl", "sImagePreviewUrl", "dataImagePreview", "description".
class HeronAudioMessageObjV1 : public HeronBaseMessageObj {
public:
    explicit HeronAudioMessageObjV1(std::optional<std::string> audioUrl = std::nullopt);

    std::optional<std::string> sUrl;
    std::optional<std::string> sImagePreviewUrl;
    std::optional<platform::Data> dataImagePreview;
    std::optional<std::string> sDescription;

    bool isVaild() const override;

    void encodeWithCoder(platform::KeyedArchiver& coder) const override;
    static std::shared_ptr<HeronAudioMessageObjV1> createWithCoder(platform::KeyedUnarchiver& coder);
    static bool supportsSecureCoding() { return true; }
};

// Version 3: "sUrl", "nType" (64-bit integer), "sImagePreviewUrl",
// "dataImagePreview", "description". nType is whatever the creator passes.
class HeronVideoMessageV1 : public HeronBaseMessageObj {
public:
    // initWithVideoUrl:type:, initWithType:.
    HeronVideoMessageV1(std::optional<std::string> videoUrl, int32_t type);
    explicit HeronVideoMessageV1(int32_t type = 0);

    std::optional<std::string> sUrl;
    std::optional<std::string> sImagePreviewUrl;
    std::optional<platform::Data> dataImagePreview;
    std::optional<std::string> sDescription;

    int64_t nType() const { return nType_; }

    bool isVaild() const override;

    void encodeWithCoder(platform::KeyedArchiver& coder) const override;
    static std::shared_ptr<HeronVideoMessageV1> createWithCoder(platform::KeyedUnarchiver& coder);
    static bool supportsSecureCoding() { return true; }

private:
    int64_t nType_ = 0;
};

// Version 4: "imageMessage" and "videoMessage". It keeps one side only: image
// data that decodes as an image clears the video URL, a non-empty video URL
// clears the image data.
class HeronImageAndVideoMessageObjV1 : public HeronBaseMessageObj {
public:
    // initWithMessage:videoUrl: the data becomes the image when it decodes as
    // one, otherwise the URL becomes the video's.
    HeronImageAndVideoMessageObjV1(std::optional<platform::Data> message, std::optional<std::string> videoUrl);

    const std::shared_ptr<HeronImageMessageObjV1>& objImageMessage() const { return image_; }
    void setObjImageMessage(std::shared_ptr<HeronImageMessageObjV1> message);
    const std::shared_ptr<HeronVideoMessageV1>& objVideoMessage() const { return video_; }
    void setObjVideoMessage(std::shared_ptr<HeronVideoMessageV1> message);
    // The image message's data (made when there is none).
    void setDataImage(std::optional<platform::Data> data);
    // The video message's URL (made, type 0, when there is none).
    void setVideoUrl(std::optional<std::string> url);

    // The base check and both parts' own checks; a missing part fails.
    bool isVaild() const override;

    void encodeWithCoder(platform::KeyedArchiver& coder) const override;
    static std::shared_ptr<HeronImageAndVideoMessageObjV1> createWithCoder(platform::KeyedUnarchiver& coder);
    static bool supportsSecureCoding() { return true; }

private:
    HeronImageAndVideoMessageObjV1();
    std::shared_ptr<HeronImageMessageObjV1> image_;
    std::shared_ptr<HeronVideoMessageV1> video_;
};

// A request from the other app. Only ever obtained by decoding.
// Keys: "nMessageType", "nPlatform" (0 Otter, 1 OtterZone), "nSdkVersion",
// "nSeq" (integers), "arrMessage" (array of message objects), "sAppID",
// "description" (strings).
class HeronApiReq : public platform::Coding {
public:
    int64_t nMessageType() const { return nMessageType_; }
    int64_t nPlatform() const { return nPlatform_; }
    int64_t nSdkVersion() const { return nSdkVersion_; }
    int64_t nSeq() const { return nSeq_; }

    // Absent in the archive: nullopt. A nil element stays nullptr.
    std::optional<std::vector<std::shared_ptr<HeronBaseMessageObj>>> arrMessage;
    std::optional<std::string> sAppID;
    std::optional<std::string> sDescription;

    // initWithData:type: and reqFromSeq:type: make no request: nullptr.
    static std::shared_ptr<HeronApiReq> createWithData(const platform::Data& data, int64_t type);
    static std::shared_ptr<HeronApiReq> reqFromSeq(int64_t seq, int64_t type);

    void encodeWithCoder(platform::KeyedArchiver& coder) const override;
    static std::shared_ptr<HeronApiReq> createWithCoder(platform::KeyedUnarchiver& coder);
    static bool supportsSecureCoding() { return true; }

private:
    HeronApiReq() = default;
    int64_t nMessageType_ = 0;
    int64_t nPlatform_ = 0;
    int64_t nSdkVersion_ = 0;
    int64_t nSeq_ = 0;
};

// The answer to a request. Keys: "nRetCode" (0 success, -1 refused),
// "sRetMsg", "objReq".
class HeronApiResp : public platform::Coding {
public:
    int64_t nRetCode = 0;
    std::optional<std::string> sRetMsg;
    std::shared_ptr<HeronApiReq> objReq;

    // A response (nRetCode 0) answering the request. Anything that is not a
    // request is refused: logged "HeronApiResp init error: req is not
    // HeronApiReq class or subClass", nullptr.
    static std::shared_ptr<HeronApiResp> respFromReq(const std::shared_ptr<platform::Coding>& req);

    void encodeWithCoder(platform::KeyedArchiver& coder) const override;
    static std::shared_ptr<HeronApiResp> createWithCoder(platform::KeyedUnarchiver& coder);
    static bool supportsSecureCoding() { return true; }

private:
    HeronApiResp() = default;
};

}  // namespace otter
