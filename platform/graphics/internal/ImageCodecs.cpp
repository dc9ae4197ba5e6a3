#include "platform/graphics/internal/ImageCodecs.h"

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <gif_lib.h>
#include <jpeglib.h>
#include <png.h>

namespace platform::imagecodec {

Error imageError(int64_t code, const std::string& description) {
    return Error::make(kImageErrorDomain, code, description);
}

namespace {

void fail(Error* error, int64_t code, const std::string& description) {
    if (error) *error = imageError(code, description);
}

}  // namespace

bool checkBitmapSize(int64_t width, int64_t height, Error* error) {
    if (width < 1 || height < 1) {
        fail(error, ImageError::Corrupt, "The image has no pixels.");
        return false;
    }
    if (width > kImageMaxDimension || height > kImageMaxDimension || width * height > kImageMaxPixels) {
        fail(error, ImageError::TooLarge,
             "The image is too large (" + std::to_string(width) + " x " + std::to_string(height) + " pixels).");
        return false;
    }
    return true;
}

// --- EXIF --------------------------------------------------------------------

std::optional<int> exifOrientation(const uint8_t* data, size_t size) {
    if (size < 14 || std::memcmp(data, "Exif\0\0", 6) != 0) return std::nullopt;
    const uint8_t* tiff = data + 6;
    const size_t n = size - 6;
    bool little;
    if (tiff[0] == 'I' && tiff[1] == 'I')
        little = true;
    else if (tiff[0] == 'M' && tiff[1] == 'M')
        little = false;
    else
        return std::nullopt;
    auto u16 = [&](size_t at) -> uint32_t {
        return little ? uint32_t(tiff[at]) | uint32_t(tiff[at + 1]) << 8 : uint32_t(tiff[at]) << 8 | tiff[at + 1];
    };
    auto u32 = [&](size_t at) -> uint32_t {
        return little ? u16(at) | u16(at + 2) << 16 : u16(at) << 16 | u16(at + 2);
    };
    if (u16(2) != 42) return std::nullopt;
    const uint32_t ifd = u32(4);
    if (ifd > n || n - ifd < 2) return std::nullopt;
    const uint32_t entries = u16(ifd);
    for (uint32_t i = 0; i < entries; ++i) {
        const size_t at = size_t(ifd) + 2 + size_t(i) * 12;
        if (at + 12 > n) break;
        if (u16(at) != 0x0112) continue;
        const uint32_t type = u16(at + 2);
        if (type != 3 || u32(at + 4) < 1) return std::nullopt;  // SHORT, at least one value
        const int value = int(u16(at + 8));
        if (value < 1 || value > 8) return std::nullopt;
        return value;
    }
    return std::nullopt;
}

// --- PNG ---------------------------------------------------------------------

namespace {

struct PNGState {
    const uint8_t* data = nullptr;
    size_t size = 0;
    size_t pos = 0;
    char message[256] = {};
    int64_t code = ImageError::Corrupt;
    Bitmap* out = nullptr;
    Data* written = nullptr;
    std::vector<uint8_t> row;
};

void pngError(png_structp png, png_const_charp message) {
    auto* st = static_cast<PNGState*>(png_get_error_ptr(png));
    std::snprintf(st->message, sizeof st->message, "%s", message ? message : "PNG error");
    png_longjmp(png, 1);
}

void pngWarning(png_structp, png_const_charp) {}

void pngRead(png_structp png, png_bytep out, size_t count) {
    auto* st = static_cast<PNGState*>(png_get_io_ptr(png));
    if (count > st->size - st->pos) png_error(png, "The PNG data ends early.");
    std::memcpy(out, st->data + st->pos, count);
    st->pos += count;
}

// No C++ objects with destructors live in this frame: libpng leaves it with
// longjmp on errors.
bool readPNG(PNGState& st) {
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &st, pngError, pngWarning);
    if (!png) return false;
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_read_struct(&png, nullptr, nullptr);
        return false;
    }
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        return false;
    }
    png_set_read_fn(png, &st, pngRead);
    png_set_user_limits(png, kImageMaxDimension, kImageMaxDimension);
    png_set_chunk_malloc_max(png, 8 << 20);
    png_read_info(png, info);

    const png_uint_32 width = png_get_image_width(png, info);
    const png_uint_32 height = png_get_image_height(png, info);
    if (width > uint32_t(kImageMaxDimension) || height > uint32_t(kImageMaxDimension) ||
        int64_t(width) * height > kImageMaxPixels) {
        st.code = ImageError::TooLarge;
        std::snprintf(st.message, sizeof st.message, "The image is too large (%u x %u pixels).", unsigned(width),
                      unsigned(height));
        png_destroy_read_struct(&png, &info, nullptr);
        return false;
    }
    const int colorType = png_get_color_type(png, info);
    const int bitDepth = png_get_bit_depth(png, info);
    bool alpha = (colorType & PNG_COLOR_MASK_ALPHA) != 0;
    if (colorType == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
    if (colorType == PNG_COLOR_TYPE_GRAY && bitDepth < 8) png_set_expand_gray_1_2_4_to_8(png);
    if (png_get_valid(png, info, PNG_INFO_tRNS)) {
        png_set_tRNS_to_alpha(png);
        alpha = true;
    }
    if (bitDepth == 16) png_set_scale_16(png);
    if (!(colorType & PNG_COLOR_MASK_COLOR)) png_set_gray_to_rgb(png);
    if (!alpha) png_set_filler(png, 0xff, PNG_FILLER_AFTER);
    const int passes = png_set_interlace_handling(png);
    png_read_update_info(png, info);
    if (png_get_rowbytes(png, info) != size_t(width) * 4) png_error(png, "Unexpected PNG row layout.");

    Bitmap& out = *st.out;
    out.width = int32_t(width);
    out.height = int32_t(height);
    out.hasAlpha = alpha;
    const size_t rowBytes = size_t(width) * 4;
    if (passes > 1) {
        // Interlaced: every pass revisits the whole bitmap.
        out.rgba.assign(rowBytes * height, 0);
        for (int pass = 0; pass < passes; ++pass)
            for (png_uint_32 y = 0; y < height; ++y) png_read_row(png, out.rgba.data() + rowBytes * y, nullptr);
    } else {
        // Grow row by row, so truncated data never touches the whole size.
        out.rgba.reserve(rowBytes * height);
        for (png_uint_32 y = 0; y < height; ++y) {
            out.rgba.resize(rowBytes * (y + 1));
            png_read_row(png, out.rgba.data() + rowBytes * y, nullptr);
        }
    }
    png_destroy_read_struct(&png, &info, nullptr);
    return true;
}

void pngWrite(png_structp png, png_bytep bytes, size_t count) {
    auto* st = static_cast<PNGState*>(png_get_io_ptr(png));
    st->written->insert(st->written->end(), bytes, bytes + count);
}

void pngFlush(png_structp) {}

bool writePNG(PNGState& st, const Image& image) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &st, pngError, pngWarning);
    if (!png) return false;
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_write_struct(&png, nullptr);
        return false;
    }
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    const bool alpha = image.hasAlpha();
    png_set_write_fn(png, &st, pngWrite, pngFlush);
    png_set_IHDR(png, info, uint32_t(image.pixelWidth()), uint32_t(image.pixelHeight()), 8,
                 alpha ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    const uint8_t* pixels = image.rgba().data();
    const size_t width = size_t(image.pixelWidth());
    for (int32_t y = 0; y < image.pixelHeight(); ++y) {
        const uint8_t* src = pixels + width * 4 * size_t(y);
        if (alpha) {
            png_write_row(png, src);
        } else {
            for (size_t x = 0; x < width; ++x) std::memcpy(st.row.data() + x * 3, src + x * 4, 3);
            png_write_row(png, st.row.data());
        }
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return true;
}

}  // namespace

std::optional<Bitmap> decodePNG(const uint8_t* data, size_t size, Error* error) {
    Bitmap bitmap;
    PNGState st;
    st.data = data;
    st.size = size;
    st.out = &bitmap;
    if (!readPNG(st)) {
        fail(error, st.code, st.message[0] ? st.message : "The PNG data could not be read.");
        return std::nullopt;
    }
    return bitmap;
}

std::optional<Data> encodePNG(const Image& image, Error* error) {
    Data out;
    PNGState st;
    st.written = &out;
    st.row.resize(size_t(image.pixelWidth()) * 3);
    if (!writePNG(st, image)) {
        fail(error, ImageError::EncodingFailed, st.message[0] ? st.message : "The PNG data could not be written.");
        return std::nullopt;
    }
    return out;
}

// --- JPEG --------------------------------------------------------------------

namespace {

// Progressive files may hold any number of scans; a hostile one would make
// the decoder redo the whole image for each. Real files have about ten.
constexpr int kMaxJPEGScans = 256;
// The decoder's own working memory (a progressive image keeps every
// coefficient); beyond it decoding fails instead of swapping to disk.
constexpr long kMaxJPEGWorkingMemory = 256L << 20;

struct JPEGState {
    jpeg_error_mgr err{};
    jpeg_progress_mgr progress{};
    jmp_buf jump{};
    char message[JMSG_LENGTH_MAX] = {};
    int64_t code = ImageError::Corrupt;
    const uint8_t* data = nullptr;
    size_t size = 0;
    Bitmap* out = nullptr;
    std::vector<uint8_t> row;       // CMYK scanline, or an encoder row
    std::vector<uint8_t> exif;      // the APP1 payload of the orientation tag
    const JPEGPart* part = nullptr;  // decoding a part
    const Image* image = nullptr;   // encoding
    int quality = 90;
    unsigned char* buffer = nullptr;  // encoder output (malloc'ed by libjpeg)
    unsigned long bufferSize = 0;
};

void jpegErrorExit(j_common_ptr cinfo) {
    auto* st = reinterpret_cast<JPEGState*>(cinfo->err);
    (*cinfo->err->format_message)(cinfo, st->message);
    std::longjmp(st->jump, 1);
}

void jpegOutputMessage(j_common_ptr) {}

void jpegProgress(j_common_ptr cinfo) {
    if (!cinfo->is_decompressor) return;
    auto* d = reinterpret_cast<j_decompress_ptr>(cinfo);
    if (d->input_scan_number > kMaxJPEGScans) {
        auto* st = reinterpret_cast<JPEGState*>(cinfo->err);
        std::snprintf(st->message, sizeof st->message, "The JPEG data has too many scans.");
        std::longjmp(st->jump, 1);
    }
}

uint8_t mul255(unsigned a, unsigned b) { return uint8_t((a * b + 127) / 255); }

// Sets the decoder up on st's bytes as far as the start of decompression:
// the header read, the size checked, the EXIF segment of the orientation
// kept, RGBA output chosen (CMYK for CMYK files, converted row by row).
// Decoder errors leave through st.jump; a size above the limits or an output
// that is not four channels returns false with st's code and message set.
// No C++ objects with destructors live in the frames that st.jump leaves.
bool startJPEG(JPEGState& st, jpeg_decompress_struct& cinfo, bool& cmyk, bool& inverted) {
    cinfo.mem->max_memory_to_use = kMaxJPEGWorkingMemory;
    st.progress.progress_monitor = jpegProgress;
    cinfo.progress = &st.progress;
    jpeg_mem_src(&cinfo, st.data, static_cast<unsigned long>(st.size));
    jpeg_save_markers(&cinfo, JPEG_APP0 + 1, 0xffff);
    jpeg_read_header(&cinfo, TRUE);

    if (cinfo.image_width > unsigned(kImageMaxDimension) || cinfo.image_height > unsigned(kImageMaxDimension) ||
        int64_t(cinfo.image_width) * cinfo.image_height > kImageMaxPixels) {
        st.code = ImageError::TooLarge;
        std::snprintf(st.message, sizeof st.message, "The image is too large (%u x %u pixels).",
                      unsigned(cinfo.image_width), unsigned(cinfo.image_height));
        return false;
    }
    for (jpeg_saved_marker_ptr m = cinfo.marker_list; m; m = m->next) {
        if (m->marker == JPEG_APP0 + 1 && exifOrientation(m->data, m->data_length)) {
            st.exif.assign(m->data, m->data + m->data_length);
            break;
        }
    }
    cmyk = cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK;
    // Adobe's writers store CMYK inverted (0 is full ink).
    inverted = cmyk && cinfo.saw_Adobe_marker;
    cinfo.out_color_space = cmyk ? JCS_CMYK : JCS_EXT_RGBA;
    jpeg_start_decompress(&cinfo);
    if (cinfo.output_components != 4) {
        std::snprintf(st.message, sizeof st.message, "Unsupported JPEG colour layout.");
        return false;
    }
    return true;
}

// Runs body(cinfo, cmyk, inverted) on a decoder started on st's bytes
// (startJPEG), then destroys the decoder. Decoder errors, in the body too,
// leave through st.jump to here: the body keeps no C++ objects with
// destructors in its frame.
template <class Body>
bool withStartedJPEG(JPEGState& st, const Body& body) {
    jpeg_decompress_struct cinfo;
    cinfo.err = jpeg_std_error(&st.err);
    st.err.error_exit = jpegErrorExit;
    st.err.output_message = jpegOutputMessage;
    if (setjmp(st.jump)) {
        jpeg_destroy_decompress(&cinfo);
        return false;
    }
    jpeg_create_decompress(&cinfo);
    bool cmyk = false, inverted = false;
    const bool ok = startJPEG(st, cinfo, cmyk, inverted) && body(cinfo, cmyk, inverted);
    jpeg_destroy_decompress(&cinfo);
    return ok;
}

// Reads the rows of a started decoder into st.out (RGBA; CMYK converted).
// Decoder errors leave through st.jump: no C++ objects with destructors here.
bool readJPEGRows(JPEGState& st, jpeg_decompress_struct& cinfo, bool cmyk, bool inverted) {
    Bitmap& out = *st.out;
    out.width = int32_t(cinfo.output_width);
    out.height = int32_t(cinfo.output_height);
    out.hasAlpha = false;
    const size_t rowBytes = size_t(cinfo.output_width) * 4;
    out.rgba.reserve(rowBytes * cinfo.output_height);
    if (cmyk) st.row.resize(rowBytes);
    while (cinfo.output_scanline < cinfo.output_height) {
        const size_t y = cinfo.output_scanline;
        out.rgba.resize(rowBytes * (y + 1));
        uint8_t* dst = out.rgba.data() + rowBytes * y;
        JSAMPROW rowPointer = cmyk ? st.row.data() : dst;
        if (jpeg_read_scanlines(&cinfo, &rowPointer, 1) != 1) break;
        if (cmyk) {
            for (size_t x = 0; x < cinfo.output_width; ++x) {
                const uint8_t* s = st.row.data() + x * 4;
                unsigned c = s[0], m = s[1], yy = s[2], k = s[3];
                if (!inverted) c = 255 - c, m = 255 - m, yy = 255 - yy, k = 255 - k;
                dst[x * 4 + 0] = mul255(c, k);
                dst[x * 4 + 1] = mul255(m, k);
                dst[x * 4 + 2] = mul255(yy, k);
                dst[x * 4 + 3] = 255;
            }
        }
    }
    // A short read leaves the rest black. The decoder gives every pixel it
    // writes full alpha (the CMYK conversion above does too): only the rows
    // it never wrote need theirs.
    const size_t written = size_t(cinfo.output_scanline) * rowBytes;
    out.rgba.resize(rowBytes * cinfo.output_height);
    for (size_t i = std::min(written, out.rgba.size()) + 3; i < out.rgba.size(); i += 4) out.rgba[i] = 255;
    return true;
}

bool readJPEG(JPEGState& st) {
    return withStartedJPEG(st, [&](jpeg_decompress_struct& cinfo, bool cmyk, bool inverted) {
        return readJPEGRows(st, cinfo, cmyk, inverted);
    });
}

// Reads the header and starts decompression as readJPEG does, and tells
// whether the rest can be left for later: a single scan of RGB or grey,
// which the decoder reads row by row from the bytes as it puts out pixels.
bool inspectJPEG(JPEGState& st, JPEGHeader& header) {
    return withStartedJPEG(st, [&](jpeg_decompress_struct& cinfo, bool cmyk, bool inverted) {
        header.width = int32_t(cinfo.output_width);
        header.height = int32_t(cinfo.output_height);
        header.decodesLater = !cmyk && !jpeg_has_multiple_scans(&cinfo);
        // Several scans were read whole by the decoder's start: their rows
        // are read now rather than decoding the bytes a second time.
        return header.decodesLater || readJPEGRows(st, cinfo, cmyk, inverted);
    });
}

// Rows decoded at once by readJPEGPart: enough that the pixels it puts down
// next to each other in a turned part fill whole cache lines, few enough
// that the band stays in the cache.
constexpr int kJPEGPartBandRows = 16;

// Decodes the rows of the part with the columns around it and puts each of
// the part's pixels where st.part says. The decoder is cropped to a margin of
// whole blocks around the part's columns: the smoothing of the colour planes
// treats the edges of a crop as the picture's own, so only the margin, never
// the part, may differ from a full decode.
bool readJPEGPart(JPEGState& st, std::vector<uint8_t>& out) {
    return withStartedJPEG(st, [&](jpeg_decompress_struct& cinfo, bool cmyk, bool) {
        if (cmyk || jpeg_has_multiple_scans(&cinfo)) return false;
        const JPEGPart& part = *st.part;
        const int64_t fullWidth = cinfo.output_width;
        if (part.x0 < 0 || part.y0 < 0 || part.width < 1 || part.height < 1 || part.x0 + part.width > fullWidth ||
            part.y0 + part.height > int64_t(cinfo.output_height))
            return false;
        const int64_t margin = int64_t(cinfo.max_h_samp_factor) * DCTSIZE * 2;
        JDIMENSION cropX = JDIMENSION(std::max<int64_t>(0, part.x0 - margin));
        JDIMENSION cropWidth = JDIMENSION(std::min<int64_t>(fullWidth, part.x0 + part.width + margin) - cropX);
        if (cropX > 0 || cropWidth < fullWidth) jpeg_crop_scanline(&cinfo, &cropX, &cropWidth);
        const size_t rowBytes = size_t(cinfo.output_width) * 4;
        st.row.resize(rowBytes * kJPEGPartBandRows);
        if (part.y0 > 0) jpeg_skip_scanlines(&cinfo, JDIMENSION(part.y0));

        uint8_t* pixels = out.data();
        const uint8_t* band = st.row.data();
        const size_t columnInRow = size_t(part.x0 - int64_t(cropX)) * 4;
        int64_t done = 0;  // rows of the part put down
        while (done < part.height && cinfo.output_scanline < cinfo.output_height) {
            const int64_t wanted = std::min<int64_t>(kJPEGPartBandRows, part.height - done);
            JSAMPROW rows[kJPEGPartBandRows];
            int64_t got = 0;
            while (got < wanted) {
                for (int64_t i = got; i < wanted; ++i) rows[i] = st.row.data() + size_t(i) * rowBytes;
                const JDIMENSION n = jpeg_read_scanlines(&cinfo, rows + got, JDIMENSION(wanted - got));
                if (n == 0) break;
                got += n;
            }
            // Column by column across the band: in a turned part the band's
            // pixels of one column lie side by side.
            for (int64_t sx = 0; sx < part.width; ++sx) {
                const uint8_t* src = band + columnInRow + size_t(sx) * 4;
                int64_t at = part.origin + sx * part.stepX + done * part.stepY;
                for (int64_t k = 0; k < got; ++k, at += part.stepY)
                    std::memcpy(pixels + size_t(at) * 4, src + size_t(k) * rowBytes, 4);
            }
            done += got;
            if (got < wanted) break;
        }
        // As readJPEG: rows the decoder never gave are black.
        for (int64_t sy = done; sy < part.height; ++sy)
            for (int64_t sx = 0; sx < part.width; ++sx)
                pixels[size_t(part.origin + sx * part.stepX + sy * part.stepY) * 4 + 3] = 255;
        return true;
    });
}

bool writeJPEG(JPEGState& st) {
    jpeg_compress_struct cinfo;
    cinfo.err = jpeg_std_error(&st.err);
    st.err.error_exit = jpegErrorExit;
    st.err.output_message = jpegOutputMessage;
    if (setjmp(st.jump)) {
        jpeg_destroy_compress(&cinfo);
        return false;
    }
    jpeg_create_compress(&cinfo);
    jpeg_mem_dest(&cinfo, &st.buffer, &st.bufferSize);
    const Image& image = *st.image;
    cinfo.image_width = JDIMENSION(image.pixelWidth());
    cinfo.image_height = JDIMENSION(image.pixelHeight());
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_RGB;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, st.quality, TRUE);
    jpeg_start_compress(&cinfo, TRUE);
    if (!st.exif.empty()) jpeg_write_marker(&cinfo, JPEG_APP0 + 1, st.exif.data(), unsigned(st.exif.size()));
    const uint8_t* pixels = image.rgba().data();
    const size_t width = size_t(image.pixelWidth());
    while (cinfo.next_scanline < cinfo.image_height) {
        const uint8_t* src = pixels + width * 4 * cinfo.next_scanline;
        for (size_t x = 0; x < width; ++x) {
            const unsigned a = src[x * 4 + 3];
            for (int c = 0; c < 3; ++c) st.row[x * 3 + c] = a == 255 ? src[x * 4 + c] : mul255(src[x * 4 + c], a);
        }
        JSAMPROW rowPointer = st.row.data();
        jpeg_write_scanlines(&cinfo, &rowPointer, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    return true;
}

// A minimal big-endian EXIF block holding only the orientation tag.
std::vector<uint8_t> exifBlock(int orientation) {
    return {'E', 'x', 'i', 'f', 0, 0,                   // APP1 identifier
            'M', 'M', 0, 42, 0, 0, 0, 8,                // TIFF header, IFD0 at 8
            0, 1,                                       // one entry
            0x01, 0x12, 0, 3, 0, 0, 0, 1,               // orientation, SHORT, one value
            0, uint8_t(orientation), 0, 0,              // the value, padded
            0, 0, 0, 0};                                // no further IFD
}

}  // namespace

std::optional<Bitmap> decodeJPEG(const uint8_t* data, size_t size, Error* error) {
    Bitmap bitmap;
    JPEGState st;
    st.data = data;
    st.size = size;
    st.out = &bitmap;
    if (!readJPEG(st)) {
        fail(error, st.code, st.message[0] ? st.message : "The JPEG data could not be read.");
        return std::nullopt;
    }
    if (!st.exif.empty())
        bitmap.orientation = orientationFromEXIF(exifOrientation(st.exif.data(), st.exif.size()).value_or(1));
    return bitmap;
}

std::optional<JPEGHeader> inspectJPEG(const uint8_t* data, size_t size, Error* error) {
    JPEGHeader header;
    Bitmap bitmap;
    JPEGState st;
    st.data = data;
    st.size = size;
    st.out = &bitmap;
    if (!inspectJPEG(st, header)) {
        fail(error, st.code, st.message[0] ? st.message : "The JPEG data could not be read.");
        return std::nullopt;
    }
    if (!st.exif.empty())
        header.orientation = orientationFromEXIF(exifOrientation(st.exif.data(), st.exif.size()).value_or(1));
    if (!header.decodesLater) {
        bitmap.orientation = header.orientation;
        header.bitmap = std::move(bitmap);
    }
    return header;
}

std::optional<std::vector<uint8_t>> decodeJPEGPart(const uint8_t* data, size_t size, const JPEGPart& part) {
    if (part.pixels < size_t(part.width) * size_t(part.height)) return std::nullopt;
    std::vector<uint8_t> out(part.pixels * 4);
    JPEGState st;
    st.data = data;
    st.size = size;
    st.part = &part;
    if (!readJPEGPart(st, out)) return std::nullopt;
    return out;
}

std::optional<Data> encodeJPEG(const Image& image, int quality, Error* error) {
    JPEGState st;
    st.image = &image;
    st.quality = quality;
    st.row.resize(size_t(image.pixelWidth()) * 3);
    if (image.orientation() != ImageOrientation::Up) st.exif = exifBlock(exifFromOrientation(image.orientation()));
    const bool ok = writeJPEG(st);
    std::optional<Data> out;
    if (ok) out = Data(st.buffer, st.buffer + st.bufferSize);
    std::free(st.buffer);
    if (!ok) fail(error, ImageError::EncodingFailed, st.message[0] ? st.message : "The JPEG data could not be written.");
    return out;
}

// --- GIF ---------------------------------------------------------------------

namespace {

struct GIFInput {
    const uint8_t* data;
    size_t size;
    size_t pos;
};

int gifRead(GifFileType* gif, GifByteType* out, int count) {
    auto* in = static_cast<GIFInput*>(gif->UserData);
    if (count <= 0) return 0;
    const size_t n = std::min(size_t(count), in->size - in->pos);
    std::memcpy(out, in->data + in->pos, n);
    in->pos += n;
    return int(n);
}

struct GIFCloser {
    GifFileType* gif;
    ~GIFCloser() {
        int err = 0;
        if (gif) DGifCloseFile(gif, &err);
    }
};

struct Rect32 {
    int64_t x0, y0, x1, y1;  // clipped to the canvas
};

void clearArea(std::vector<uint8_t>& canvas, int64_t canvasWidth, const Rect32& r) {
    for (int64_t y = r.y0; y < r.y1; ++y)
        std::memset(canvas.data() + (y * canvasWidth + r.x0) * 4, 0, size_t(r.x1 - r.x0) * 4);
}

std::string gifMessage(int code) {
    const char* text = GifErrorString(code);
    return std::string("The GIF data could not be read") + (text ? std::string(": ") + text : std::string()) + ".";
}

}  // namespace

std::optional<GIFImage> decodeGIF(const uint8_t* data, size_t size, size_t maxFrames, Error* error) {
    GIFInput input{data, size, 0};
    int openError = 0;
    GIFCloser file{DGifOpen(&input, gifRead, &openError)};
    if (!file.gif) {
        fail(error, ImageError::Corrupt, gifMessage(openError));
        return std::nullopt;
    }
    GifFileType* gif = file.gif;

    GIFImage result;
    int64_t canvasWidth = 0, canvasHeight = 0, composedPixels = 0;
    std::vector<uint8_t> canvas, saved, line;
    // The control block that applies to the next image.
    int transparent = -1, disposal = 0;
    double delay = 0;
    // What to do to the canvas before the next frame.
    int pendingDisposal = 0;
    Rect32 pendingArea{0, 0, 0, 0};
    Error frameError = imageError(ImageError::NoImage, "The GIF data holds no image.");

    auto finish = [&]() -> std::optional<GIFImage> {
        if (result.frames.empty()) {
            if (error) *error = frameError;
            return std::nullopt;
        }
        return std::move(result);
    };

    for (;;) {
        if (result.frames.size() >= maxFrames) break;
        GifRecordType type;
        if (DGifGetRecordType(gif, &type) == GIF_ERROR) {
            frameError = imageError(ImageError::Corrupt, gifMessage(gif->Error));
            break;
        }
        if (type == TERMINATE_RECORD_TYPE) break;
        if (type == EXTENSION_RECORD_TYPE) {
            int code = 0;
            GifByteType* block = nullptr;
            if (DGifGetExtension(gif, &code, &block) == GIF_ERROR) {
                frameError = imageError(ImageError::Corrupt, gifMessage(gif->Error));
                break;
            }
            bool netscape = false, first = true, broken = false;
            while (block) {
                const int length = block[0];
                if (code == GRAPHICS_EXT_FUNC_CODE && first && length >= 4) {
                    const int packed = block[1];
                    disposal = (packed >> 2) & 7;
                    delay = (block[2] | block[3] << 8) / 100.0;
                    transparent = (packed & 1) ? block[4] : -1;
                } else if (code == APPLICATION_EXT_FUNC_CODE && first) {
                    netscape = length == 11 && (std::memcmp(block + 1, "NETSCAPE2.0", 11) == 0 ||
                                                std::memcmp(block + 1, "ANIMEXTS1.0", 11) == 0);
                } else if (netscape && length >= 3 && block[1] == 1) {
                    result.loopCount = block[2] | block[3] << 8;
                }
                first = false;
                if (DGifGetExtensionNext(gif, &block) == GIF_ERROR) {
                    broken = true;
                    break;
                }
            }
            if (broken) {
                frameError = imageError(ImageError::Corrupt, gifMessage(gif->Error));
                break;
            }
            continue;
        }
        if (type != IMAGE_DESC_RECORD_TYPE) continue;

        if (DGifGetImageDesc(gif) == GIF_ERROR) {
            frameError = imageError(ImageError::Corrupt, gifMessage(gif->Error));
            break;
        }
        const GifImageDesc desc = gif->Image;
        // giflib keeps a record of every image read so far, with a copy of its
        // colour table, in an array it grows by one each time. Nothing here
        // reads it: it is let go at once, so that neither the memory nor the
        // copying grows with the frames (the image's own table stays).
        GifFreeSavedImages(gif);
        gif->ImageCount = 0;
        const int64_t left = desc.Left, top = desc.Top, width = desc.Width, height = desc.Height;
        if (width < 0 || height < 0 || width > kImageMaxDimension || height > kImageMaxDimension ||
            width * height > kImageMaxPixels) {
            frameError = imageError(ImageError::TooLarge, "A GIF frame is too large.");
            break;
        }
        if (result.frames.empty()) {
            canvasWidth = gif->SWidth, canvasHeight = gif->SHeight;
            if (canvasWidth <= 0 || canvasHeight <= 0) canvasWidth = 0, canvasHeight = 0;
            // A frame that reaches past the screen widens it; one of no
            // pixels has nothing to show there.
            if (width > 0 && height > 0) {
                canvasWidth = std::max(canvasWidth, left + width);
                canvasHeight = std::max(canvasHeight, top + height);
            }
            Error sizeError;
            if (!checkBitmapSize(canvasWidth, canvasHeight, &sizeError)) {
                frameError = sizeError;
                break;
            }
            canvas.assign(size_t(canvasWidth * canvasHeight) * 4, 0);
        }
        if (composedPixels + canvasWidth * canvasHeight > kImageMaxPixels) break;

        // The previous frame's disposal.
        if (pendingDisposal == 2) clearArea(canvas, canvasWidth, pendingArea);
        else if (pendingDisposal == 3 && saved.size() == canvas.size()) canvas = saved;
        const bool last = result.frames.size() + 1 >= maxFrames;
        if (disposal == 3 && !last) saved = canvas;

        const Rect32 area{std::clamp<int64_t>(left, 0, canvasWidth), std::clamp<int64_t>(top, 0, canvasHeight),
                          std::clamp<int64_t>(left + width, 0, canvasWidth),
                          std::clamp<int64_t>(top + height, 0, canvasHeight)};
        if (width == 0 || height == 0) {
            // Nothing to lay down; pass over the frame's data.
            int codeSize = 0;
            GifByteType* block = nullptr;
            bool broken = DGifGetCode(gif, &codeSize, &block) == GIF_ERROR;
            while (!broken && block) broken = DGifGetCodeNext(gif, &block) == GIF_ERROR;
            if (broken) {
                frameError = imageError(ImageError::Corrupt, gifMessage(gif->Error));
                break;
            }
        }
        const ColorMapObject* colors = desc.ColorMap ? desc.ColorMap : gif->SColorMap;
        const int colorCount = colors ? colors->ColorCount : 0;
        line.resize(size_t(width) + 1);
        bool readFailed = false;
        for (int64_t row = 0; row < height; ++row) {
            if (width > 0 && DGifGetLine(gif, line.data(), int(width)) == GIF_ERROR) {
                readFailed = true;
                break;
            }
            int64_t y = row;
            if (desc.Interlace) {
                // Rows come in four passes: every 8th from 0, every 8th from
                // 4, every 4th from 2, every 2nd from 1.
                const int64_t p1 = (height + 7) / 8, p2 = (height + 3) / 8, p3 = (height + 1) / 4;
                if (row < p1) y = row * 8;
                else if (row < p1 + p2) y = (row - p1) * 8 + 4;
                else if (row < p1 + p2 + p3) y = (row - p1 - p2) * 4 + 2;
                else y = (row - p1 - p2 - p3) * 2 + 1;
            }
            const int64_t cy = top + y;
            if (cy < area.y0 || cy >= area.y1) continue;
            uint8_t* dst = canvas.data() + size_t(cy * canvasWidth) * 4;
            for (int64_t x = 0; x < width; ++x) {
                const int64_t cx = left + x;
                if (cx < area.x0 || cx >= area.x1) continue;
                const int index = line[size_t(x)];
                if (index == transparent || index >= colorCount) continue;
                const GifColorType& c = colors->Colors[index];
                uint8_t* p = dst + cx * 4;
                p[0] = c.Red, p[1] = c.Green, p[2] = c.Blue, p[3] = 255;
            }
        }
        if (readFailed) {
            frameError = imageError(ImageError::Corrupt, gifMessage(gif->Error));
            break;
        }
        GIFFrame frame;
        frame.bitmap.width = int32_t(canvasWidth);
        frame.bitmap.height = int32_t(canvasHeight);
        if (last) frame.bitmap.rgba = std::move(canvas);  // no further frame needs it
        else frame.bitmap.rgba = canvas;
        frame.bitmap.hasAlpha = true;
        frame.delay = delay;
        result.frames.push_back(std::move(frame));
        composedPixels += canvasWidth * canvasHeight;

        pendingDisposal = disposal;
        pendingArea = area;
        transparent = -1, disposal = 0, delay = 0;
    }
    return finish();
}

}  // namespace platform::imagecodec
