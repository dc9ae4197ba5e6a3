// An image view that plays an animated GIF.
//
// Splitting. The input is cut into one self-contained single-image GIF per
// frame (GifDecoderFrame): each graphic control extension starts a frame, and
// the next image fills it. A frame file is "GIF89a", the input's logical
// screen descriptor with its packed byte rewritten to the frame's own colour
// table (the local one when the image has one, else the global one), that
// table, the frame's graphic control extension, the image descriptor (packed
// byte reduced to its interlace bit), the image's LZW data and the trailer.
// The signature's version is not looked at (87a splits the same way).
// Extensions are passed over up to their first 0 byte; a 0xF9 byte followed
// by 0x04 anywhere in one is taken for a graphic control extension.
//
// Hostile bytes. Every read is checked against the end of the input:
// truncated input ends the split with the frames completed so far; a frame
// whose image is cut short, and a graphic control extension that no image
// follows, give no frame.
//
// Composition. Each frame file is decoded by the platform (the frame on a
// transparent canvas of the screen's size) and laid over the canvas, which
// has the size of the first frame's image; disposal 1 and 2 clip the drawing
// to the frame's area, 2 then clears that area, and 3 restores the canvas
// exactly as it was before the frame. A snapshot of the canvas after each
// frame is one image of the animation. A delay of 0 or less becomes 10
// hundredths; the animation lasts the sum of the delays with its images
// evenly spaced, repeats forever and starts at once.
//
// Bounds. A GIF is split into at most kGIFMaxFrames frames: the split ends
// where a control block would start one more (the rest of the input is not
// read), and control blocks that no image follows hold one record between
// them, not one each. The view then animates only when its frames fit both
// budgets, counted on every frame of the split: their composed images'
// pixels (kGIFAnimationMemoryBudget) and everything it holds beside them per
// frame (kGIFFrameDataBudget: the frame file with its colour table and image
// data, the control block, the frame's record, the composed image's
// records). Over either, the composed frames are not made and the view shows
// the still image only. composedPixelBytes and frameDataBytes tell what the
// view holds. Frames the platform can't decode are left out.
//
// Main thread only (it is a view).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/Data.h"
#include "platform/graphics/Geometry.h"
#include "platform/graphics/Image.h"
#include "platform/graphics/ImageSource.h"
#include "platform/ui/Controls.h"

namespace tovaran {

// The most the composed frames of one view may hold, in bytes (RGBA8): the
// platform's own bound on an animated image's frames.
inline constexpr uint64_t kGIFAnimationMemoryBudget = uint64_t(platform::kImageMaxPixels) * 4;
// The most frames a GIF is split into: the platform's own bound on an
// animated image's frames.
inline constexpr size_t kGIFMaxFrames = platform::kImageSourceMaxFrames;
// The most the view may hold for its frames beside their pixels, in bytes.
// It holds the image data of any GIF whose composed frames fit
// kGIFAnimationMemoryBudget (at most 2^25 pixels, a 12-bit code each at the
// least compressed: 48 MiB) and a full colour table with the records for
// each of kGIFMaxFrames frames (about 5 MiB).
inline constexpr uint64_t kGIFFrameDataBudget = uint64_t(64) << 20;

// One frame of a split GIF.
class GifDecoderFrame {
public:
    // The frame as a complete single-image GIF file.
    platform::Data data;
    // The frame's 8-byte graphic control extension (0x21 0xF9 0x04, packed
    // byte, delay low, delay high, transparent index, terminator).
    platform::Data header;
    // In hundredths of a second.
    double delay = 0;
    // 0-7, from the graphic control extension's packed byte.
    int32_t disposalMethod = 0;
    // The image's place in the logical screen (left, top, width, height).
    platform::Rect area;
};

class GIFImageView : public platform::ImageView {
public:
    // The whole input.
    platform::Data GIF_pointer;
    // The bytes of the last successful read.
    platform::Data GIF_buffer;
    // The 7-byte logical screen descriptor.
    platform::Data GIF_screen;
    // The global colour table.
    platform::Data GIF_global;
    std::vector<std::shared_ptr<GifDecoderFrame>> GIF_frames;
    // The screen's sort flag (bit 3 of its packed byte).
    int32_t GIF_sorted = 0;
    // Entries of the global colour table (2 << size bits).
    int32_t GIF_colorS = 0;
    // The size bits (bits 0-2).
    int32_t GIF_colorC = 0;
    // The global colour table flag (bit 7); per image, the local one's.
    int32_t GIF_colorF = 0;
    int32_t gifDecoderDelay = 0;
    // Read position in GIF_pointer.
    int64_t dataPointer = 0;
    // What the view holds for its frames, in bytes, as last set up: the
    // composed images' pixels (0 when it shows the still image), and beside
    // them the split frames' files, control blocks and records with the
    // composed images' records. The budgets above are checked against these.
    uint64_t composedPixelBytes = 0;
    uint64_t frameDataBytes = 0;

    // An empty view; the factories below are how views of a GIF are made.
    GIFImageView() = default;

    // True when the data starts with "GIF8".
    static bool isGifImage(const platform::Data& data);
    // The frames the data splits into (at most kGIFMaxFrames).
    static std::vector<std::shared_ptr<GifDecoderFrame>> getGifFrames(const platform::Data& data);

    // The file's contents, then createWithGIFData; nullptr when it can't be read.
    static std::shared_ptr<GIFImageView> createWithGIFFile(const std::string& path);
    // nullptr for fewer than 4 bytes. Data that is not a GIF, a GIF without
    // frames, or one whose frames exceed a budget, gives a plain
    // image view of the data as the platform decodes it (no image when it
    // can't); otherwise the animating view. The frame is (0, 0) and the
    // still image's size.
    static std::shared_ptr<GIFImageView> createWithGIFData(const platform::Data& data);

    // Replaces the frames and sets the animation up again.
    void setGIF_frames(std::vector<std::shared_ptr<GifDecoderFrame>> frames);
    // The frame's GIF file; nullopt when the index is not a frame's.
    std::optional<platform::Data> getFrameAsDataAtIndex(int64_t index) const;
    // The platform's image of that file; nullptr when there is none.
    std::shared_ptr<platform::Image> getFrameAsImageAtIndex(int64_t index) const;

    // Splits the data into GIF_frames, at most kGIFMaxFrames (the reading
    // state is left empty).
    void decodeGIF(const platform::Data& data);
    // Reads one extension after its "!" byte; false when the input ended
    // inside it. A control block replaces a last frame that has no image.
    bool GIFReadExtensions();
    // Reads one image after its "," byte into the last frame; false when the
    // input ended inside it (that frame is then dropped).
    bool GIFReadDescriptor();
    // True with the bytes in GIF_buffer when that many remain, else false
    // with GIF_buffer empty; the position moves only on success.
    bool GIFGetBytes(int64_t length);
    // Advances only when that many remain.
    bool GIFSkipBytes(int64_t length);

    // Decodes and composes the frames into the view's animation (or, over a
    // budget or with more than kGIFMaxFrames frames, shows the first frame's
    // image still). Answers whether an animation was set up.
    bool loadImageData();

private:
    // Sets the view's frame to its image's size.
    void fitToImage();
    // Whether composing every split frame on a canvas of that many pixels
    // fits both budgets (kGIFAnimationMemoryBudget, kGIFFrameDataBudget).
    bool fitsBudgets(uint64_t canvasPixels) const;
    // The bytes the split frames hold: files, control blocks and records.
    uint64_t splitFrameBytes() const;
};

}  // namespace tovaran
