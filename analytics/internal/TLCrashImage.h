// The image record of crash reports: what a crash report says about the
// application's binary image, read from the image's header as it is mapped
// (ELF on this machine; Mach-O headers are read too).
//
//   "image_name"          last path component of the image's file
//   "image_base_address"  the header's address, "0x%016llx"
//   "slide_address"       the preferred address of the text segment:
//                         "0x%016llx" for a 64-bit image, "0x%08x" for a 32-bit one
//   "binary_uuid"         the 16-byte build id / UUID as 8-4-4-4-12 upper-case
//                         hex; absent when the image has none
//   "cpu_arch"            "x86_64", "arm64", "i386", "armv7", ... ; "???"
//
// The walk of load commands (Mach-O) or program headers (ELF) reads only the
// bytes it is given and ends at an entry whose size is 0 or that runs past
// the header's stated total.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "platform/core/Value.h"
#include "platform/core/process/Images.h"

namespace analytics {

// The record of the image whose header (with what follows it in memory, as
// far as `bytes` reaches) is given; `path` is the image's file path and
// `baseAddress` the header's address. Nothing, logged, for a header of
// neither kind ("Invalid Mach-O header magic value: %x"); nothing when the
// bytes are too few for the header itself.
std::optional<platform::Value::Dictionary> TLImageRecordFromHeader(std::span<const uint8_t> bytes,
                                                                    const std::string& path,
                                                                    uint64_t baseAddress);

// The bytes of a mapped image that its record is read from: its header, its
// commands or program headers, and (ELF) its note segments, as far as they are
// mapped in one piece from the header on. Empty for an unreadable header.
std::span<const uint8_t> TLMappedImageBytes(const platform::LoadedImage& image);

// Whether the image is the application's own: the main executable, an image
// inside the application bundle's folder, or a path containing
// "/Library/Application Support/" or beginning with "/var/mobile/Applications/"
// or "/private/var/mobile/Containers/Bundle/Application/".
bool TLIsApplicationImage(const platform::LoadedImage& image);

}  // namespace analytics
