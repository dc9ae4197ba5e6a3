// The keyed-archive form of a shareable object inside a message: the root of
// the archive that OtterApiMessage keeps under "object". Registered for keyed
// archiving as "OtterApiObjectCoderImpl".
//
// Encoding tests the object against the rows below in order (class or
// subclass) and writes the first that matches, "objectType" first, then
// "ApiVersion" (1), "title", "description" and the row's own keys:
//
//   OtterApiTextObject    "text"
//   OtterApiImageObject   "data", "previewImageData"
//   OtterApiExtendObject  "data", "previewImageData"
//   OtterApiAudioObject   "targetContentType", "url", "previewImageData"
//   OtterApiVideoObject   as audio
//   OtterApiNewsObject    as audio
//   OtterApiURLObject     as audio
//   OtterApiResultObject  "error", "errorDescription"
//   OtterApiObject        nothing more
//
// No object: nothing is written. Other members (flags, preview URLs, player
// URLs, file names, extra images ...) do not travel; a group-tribe image
// archives as an image, a file as an extend object.
//
// Decoding makes an object of exactly the class named by "objectType"; an
// unknown name leaves `obj` empty. With "ApiVersion" below 1 the object keeps
// its defaults. A value of the wrong class fails the archive.
#pragma once

#include <memory>

#include "OtterApi/OtterApiObject.h"
#include "platform/core/KeyedArchive.h"

namespace otter {

class OtterApiObjectCoderImpl : public platform::Coding {
public:
    OtterApiObjectCoderImpl() = default;
    explicit OtterApiObjectCoderImpl(std::shared_ptr<OtterApiObject> object) : obj(std::move(object)) {}

    void encodeWithCoder(platform::KeyedArchiver& coder) const override;
    static std::shared_ptr<OtterApiObjectCoderImpl> createWithCoder(platform::KeyedUnarchiver& coder);
    static bool supportsSecureCoding() { return true; }

    std::shared_ptr<OtterApiObject> obj;
};

}  // namespace otter
