#include "OtterApi/OtterApiObject.h"

namespace otter {

std::shared_ptr<OtterApiNewsObject> OtterApiNewsObject::objectWithURL(
    std::shared_ptr<const platform::URL> url, std::optional<std::string> title, std::optional<std::string> description,
    std::shared_ptr<const platform::URL> previewImageURL) {
    auto object = std::make_shared<OtterApiNewsObject>();
    object->url = std::move(url);
    object->title = std::move(title);
    object->description = std::move(description);
    object->previewImageURL = std::move(previewImageURL);
    object->targetContentType = 3;
    return object;
}

std::shared_ptr<OtterApiMessage> OtterApiMessage::messageWithObject(std::shared_ptr<OtterApiObject> object,
                                                                    uint64_t type) {
    return std::make_shared<OtterApiMessage>(std::move(object), type);
}

std::shared_ptr<OtterApiMessage> OtterApiMessage::messageWithObject(std::shared_ptr<OtterApiObject> object) {
    return messageWithObject(std::move(object), 5);
}

std::shared_ptr<SendMessageToOtterReq> SendMessageToOtterReq::reqWithContent(std::shared_ptr<OtterApiObject> message) {
    auto req = std::make_shared<SendMessageToOtterReq>();
    req->message = std::move(message);
    return req;
}

}  // namespace otter
