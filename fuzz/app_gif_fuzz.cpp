// Splits the input as the shell's GIF view does and composes small ones.
// Every frame file must be a single-image GIF that splits back into itself,
// no frame may come of an image the input cut short, and neither the split
// nor the view may pass the frame limit or the view's budgets.
#include <cstddef>
#include <cstdint>

#include "app/ui/GIFImageView.h"

namespace {

void check(bool condition) {
    if (!condition) __builtin_trap();
}

int32_t littleEndian16(const platform::Data& bytes, size_t at) {
    return int32_t(bytes[at]) | (int32_t(bytes[at + 1]) << 8);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const platform::Data bytes(data, data + size);
    const auto frames = tovaran::GIFImageView::getGifFrames(bytes);
    check(frames.size() <= tovaran::kGIFMaxFrames);
    bool small = size >= 10 && int64_t(littleEndian16(bytes, 6)) * littleEndian16(bytes, 8) <= 1 << 16;
    for (const auto& frame : frames) {
        const auto& file = frame->data;
        // Signature, screen, control block, descriptor, code size, end block, trailer.
        check(file.size() >= 6 + 7 + 8 + 10 + 1 + 1);
        check(platform::Data(file.begin(), file.begin() + 6) == platform::dataFromString("GIF89a"));
        check(file.back() == 0x3B);
        check(frame->header.size() == 8 && frame->disposalMethod >= 0 && frame->disposalMethod <= 7);
        // A frame file is its own one frame.
        const auto again = tovaran::GIFImageView::getGifFrames(file);
        check(again.size() == 1 && again[0]->data == file && again[0]->header == frame->header &&
              again[0]->area == frame->area);
        const auto& area = frame->area;
        if (area.origin.x + area.size.width > 256 || area.origin.y + area.size.height > 256) small = false;
    }
    // Composition decodes every frame: only for small screens and frames.
    if (small) {
        const auto view = tovaran::GIFImageView::createWithGIFData(bytes);
        check(view != nullptr);
        if (!view->animationImages.empty()) {
            check(view->animationImages.size() <= frames.size());
            check(view->image == view->animationImages.front());
            check(view->animationDuration > 0 && view->isAnimating());
            check(view->composedPixelBytes <= tovaran::kGIFAnimationMemoryBudget &&
                  view->frameDataBytes <= tovaran::kGIFFrameDataBudget);
            for (const auto& image : view->animationImages)
                check(image->pixelWidth() == view->image->pixelWidth() &&
                      image->pixelHeight() == view->image->pixelHeight());
        }
    }
    return 0;
}
