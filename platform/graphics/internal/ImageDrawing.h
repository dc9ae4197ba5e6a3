// Drawing images into bitmap contexts: whole pixels that land one to one on
// device pixels (quarter turns and mirrors at one pixel per pixel with a
// whole-number offset) are composited directly instead of through the
// resampling filters, with the same result; so are rects cleared on whole
// device pixels, without the rasterizer. Internal to the graphics code;
// tests switch the direct paths off to compare them with the general ones.
#pragma once

namespace platform::imagedrawing {

// On by default; applies to drawing on the calling thread only.
void setDirectPixelCopies(bool enabled);
bool directPixelCopies();

}  // namespace platform::imagedrawing
