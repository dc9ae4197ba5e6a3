// Upright copies of pictures: the pixels of a picture turned (and mirrored)
// as its orientation says, drawn into a new bitmap, so that code that reads
// stored pixels (encoders, croppers) sees what the user saw.
#pragma once

#include <memory>

#include "platform/graphics/Image.h"

namespace tovaran {

// The picture itself when its orientation is already up; otherwise a new
// picture of the upright pixels with the same scale and orientation up, made
// by drawing the bitmap into a bitmap context of the upright pixel size under
// the orientation's quarter turns, translations and mirror (whole numbers,
// so every pixel is copied exactly). The context keeps the picture's alpha
// (none for an opaque picture). nullptr for nullptr or a bitmap too large for
// a context.
std::shared_ptr<const platform::Image> fixOrientation(const std::shared_ptr<const platform::Image>& image);

// The same as fixOrientation of the picture's stored pixels inside `part`
// (whole pixels within the bitmap, not empty) cut out as a picture of scale 1
// and the picture's orientation, made without the cut-out copy: an opaque
// part's pixels are turned straight into the new bitmap; otherwise the whole
// bitmap is drawn offset into the part's upright context, which keeps only
// the part. For an orientation that is already up, the cut-out itself.
std::shared_ptr<const platform::Image> fixOrientationOfPart(const std::shared_ptr<const platform::Image>& image,
                                                            const platform::Rect& part);

}  // namespace tovaran
