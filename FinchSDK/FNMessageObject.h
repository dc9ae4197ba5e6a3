// The content that transfer objects carry: the message of a share
// (FNMessageObject) with a picture (FNImageObject) or a media object (a web
// page, a piece of music or a video: subclasses of FNBaseMediaObject), and
// the order of a payment (FNOrderObject).
//
// Each object checks itself before it is sent or after it is received
// (validate: none for success, else the message text of the first rule
// broken; nothing is thrown) and has a dictionary form, the one in which it
// travels inside a transfer object's dictionary. Text lengths are counted in
// UTF-16 units, byte buffers in bytes. Reading a dictionary back is safe
// against any content: a missing key, or a value of another kind than the
// one written, reads as absent; a "__class" outside the object's family
// reads as no object.
//
// The media classes are polymorphic: the message keeps one through its base
// and the dictionary form names the object's own class. Plain values, made
// and read on any one thread at a time.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/core/Data.h"
#include "platform/core/Value.h"
#include "platform/graphics/Image.h"

namespace finch {

// A picture to share.
class FNImageObject {
public:
    virtual ~FNImageObject() = default;

    // A new image object without data.
    static std::shared_ptr<FNImageObject> object();

    // The encoded picture (PNG or JPEG).
    std::optional<platform::Data> imageData;

    // The picture decoded from imageData; nullptr without data or when the
    // bytes are no picture the platform reads.
    std::shared_ptr<platform::Image> image() const;

    // imageData missing or longer than 10485760 bytes fails.
    virtual std::optional<std::string> validate() const;
};

// Base of the media a message carries. Media are sent as one of the
// subclasses, never as this class itself (validate refuses it).
class FNBaseMediaObject {
public:
    virtual ~FNBaseMediaObject() = default;

    // A new, empty media object (each media class has its own).
    static std::shared_ptr<FNBaseMediaObject> object();

    std::optional<std::string> objectID;
    std::optional<std::string> title;
    std::optional<std::string> description;
    // An encoded thumbnail image.
    std::optional<platform::Data> thumbnailData;
    // The URL scheme of the application to open when the media is tapped.
    std::optional<std::string> scheme;

    // The base rules (this very class refused; objectID present and at most
    // 255 units; title present and at most 1024; description at most 1024;
    // thumbnail at most 32768 bytes; scheme at most 255), then a subclass's.
    virtual std::optional<std::string> validate() const;

    // Adds the object's keys ("objectID", "title", "description",
    // "thumbnailData", "scheme", then the subclass's), each only when set.
    virtual void storeToDictionary(platform::Value::Dictionary& dictionary) const;
    // Reads the same keys back; a missing or wrong-kind value gives none.
    virtual void loadFromDictionary(const platform::Value::Dictionary& dictionary);

    // storeToDictionary of the object plus "__class", the name of the
    // object's own class; an empty dictionary for no object.
    static platform::Value::Dictionary dictionaryWithMediaObject(const std::shared_ptr<const FNBaseMediaObject>& media);
    // A new object of the media class "__class" names, loaded from the
    // dictionary; nullptr without "__class" or when it names no media class.
    static std::shared_ptr<FNBaseMediaObject> mappedMediaObjectWithDictionary(
        const platform::Value::Dictionary& dictionary);
};

// A web page.
class FNWebpageObject : public FNBaseMediaObject {
public:
    static std::shared_ptr<FNWebpageObject> object();

    std::optional<std::string> webpageUrl;

    // Base rules; webpageUrl present and at most 255 units.
    std::optional<std::string> validate() const override;
    void storeToDictionary(platform::Value::Dictionary& dictionary) const override;
    void loadFromDictionary(const platform::Value::Dictionary& dictionary) override;
};

// A piece of music.
class FNMusicObject : public FNBaseMediaObject {
public:
    static std::shared_ptr<FNMusicObject> object();

    std::optional<std::string> musicUrl;
    std::optional<std::string> musicLowBandUrl;
    std::optional<std::string> musicStreamUrl;
    std::optional<std::string> musicLowBandStreamUrl;

    // Base rules; musicUrl present; each of the four at most 255 units.
    std::optional<std::string> validate() const override;
    void storeToDictionary(platform::Value::Dictionary& dictionary) const override;
    void loadFromDictionary(const platform::Value::Dictionary& dictionary) override;
};

// A video.
class FNVideoObject : public FNBaseMediaObject {
public:
    static std::shared_ptr<FNVideoObject> object();

    std::optional<std::string> videoUrl;
    std::optional<std::string> videoLowBandUrl;
    std::optional<std::string> videoStreamUrl;
    std::optional<std::string> videoLowBandStreamUrl;

    // Base rules; videoUrl present; each of the four at most 255 units.
    std::optional<std::string> validate() const override;
    void storeToDictionary(platform::Value::Dictionary& dictionary) const override;
    void loadFromDictionary(const platform::Value::Dictionary& dictionary) override;
};

// The message of a share: a text, and a picture or a media object.
class FNMessageObject {
public:
    virtual ~FNMessageObject() = default;

    // A new, empty message.
    static std::shared_ptr<FNMessageObject> message();

    std::optional<std::string> text;
    std::shared_ptr<FNImageObject> imageObject;
    std::shared_ptr<FNBaseMediaObject> mediaObject;

    // At least one of text, picture and media; not both picture and media;
    // a text weight (fn_wordCount) of at most 140; then the picture's and
    // the media's own rules.
    virtual std::optional<std::string> validate() const;

    // {"text", "imageObject", "mediaObject", "__class" = "FNMessageObject"},
    // the first three only when set; an empty dictionary for no message.
    static platform::Value::Dictionary dictionaryWithMessage(const std::shared_ptr<const FNMessageObject>& message);
    // A new message from such a dictionary; nullptr when "__class" is not
    // "FNMessageObject" or when none of the three contents is there.
    static std::shared_ptr<FNMessageObject> messageWithDictionary(const platform::Value::Dictionary& dictionary);

    // {"imageData": bytes}, empty when the object (or its data) is missing.
    static platform::Value::Dictionary dictionaryWithImageObject(const std::shared_ptr<const FNImageObject>& image);
    // A new image object with the "imageData" bytes; nullptr without them.
    static std::shared_ptr<FNImageObject> imageObjectWithDictionary(const platform::Value::Dictionary& dictionary);
};

// The order of a payment.
class FNOrderObject {
public:
    virtual ~FNOrderObject() = default;

    // A new order without an order string.
    static std::shared_ptr<FNOrderObject> order();

    // The payment order, as the payment service composed it.
    std::optional<std::string> orderString;

    // orderString missing fails.
    virtual std::optional<std::string> validate() const;

    // {"orderString" (when set), "__class" = "FNOrderObject"}; an empty
    // dictionary for no order.
    static platform::Value::Dictionary dictionaryWithOrder(const std::shared_ptr<const FNOrderObject>& order);
    // A new order; nullptr unless "__class" is "FNOrderObject" and
    // "orderString" is a text.
    static std::shared_ptr<FNOrderObject> orderWithDictionary(const platform::Value::Dictionary& dictionary);
};

}  // namespace finch
