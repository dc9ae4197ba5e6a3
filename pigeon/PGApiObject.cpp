/*
 * Fills a message's thumbnail bytes by JPEG encoding; a null image keeps the earlier thumbnail.
 */
#include "pigeon/PGApiObject.h"

#include "platform/graphics/Image.h"

namespace pigeon {

void PGMediaMessage::setThumbImage(const std::shared_ptr<const platform::Image>& image) {
    if (!image) return;
    thumbData = platform::JPEGRepresentation(image, 0.6);
}

}  // namespace pigeon
