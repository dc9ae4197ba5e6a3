// Property lists: XML and binary and the old-style text layout, with format
// detection and atomic file writes. Writing goes through libplist, and so
// does reading XML; binary files are read by our own reader
// (internal/BinaryPropertyList.h), which reads what libplist reads, as
// libplist does, without building libplist's tree first.
//
// Reading is safe on any bytes. Binary input is checked before anything is
// built: the trailer and offset table must lie inside the data, every object
// reference must point at an object, dictionary keys must be strings without
// NUL characters, containers may not contain themselves, nesting stops at
// kPropertyListMaxDepth, and the tree that shared objects expand to must stay
// within a bound proportional to the input. XML input is checked for nesting
// depth first. Anything refused gives nullopt and a foundation-domain error
// (PropertyListReadCorrupt; PropertyListReadUnknownVersion for binary
// versions other than 00), never a crash.
//
// Value mapping:
//   integers      signed 64-bit; values above INT64_MAX read and write as
//                 UnsignedInteger (the binary format's 128-bit form, positive
//                 text in XML), negative values as signed.
//   dates         binary files hold them exactly (years 0 to 32767 read);
//                 XML holds whole seconds.
//                 Years 1 to 9999 can be written (the libplist limits).
//   UIDs          binary UID objects; in XML the { CF$UID = n } dictionary,
//                 which reading turns back into a Uid.
//   strings       UTF-8; ill-formed sequences read or written become U+FFFD,
//                 except unpaired UTF-16 surrogates in binary files, which
//                 are dropped (as libplist reads them).
//                 A NUL character cannot be written (libplist limit).
#pragma once

#include <optional>
#include <string>

#include "platform/core/Data.h"
#include "platform/core/Error.h"
#include "platform/core/Value.h"

namespace platform {

enum class PropertyListFormat { OpenStep = 1, XML = 100, Binary = 200 };

// More containers nested in one another than this are refused, on reading
// and on writing.
inline constexpr int kPropertyListMaxDepth = 512;

class PropertyList {
public:
    // Reads any of the three formats, detected from the bytes; the format
    // found is stored in *format. Malformed input gives nullopt and an error
    // in the foundation domain (PropertyListReadCorrupt) saying where.
    static std::optional<Value> read(const Data& bytes, PropertyListFormat* format = nullptr, Error* error = nullptr);
    // Writes XML or binary (the old-style text layout cannot be written, as on
    // the platform). Values that a property list cannot hold (null) give an
    // error (PropertyListWriteInvalid).
    static std::optional<Data> write(const Value& value, PropertyListFormat format, Error* error = nullptr);
    // The format of the bytes, without parsing them whole; nullopt when none fits.
    static std::optional<PropertyListFormat> detectFormat(const Data& bytes);
    // Whether the value can be written as a property list (no nulls anywhere,
    // nesting within kPropertyListMaxDepth).
    static bool isValid(const Value& value);

    static std::optional<Value> readFile(const std::string& path, PropertyListFormat* format = nullptr,
                                         Error* error = nullptr);
    // Writes the whole file atomically (a temporary file renamed into place).
    static bool writeFile(const Value& value, const std::string& path, PropertyListFormat format,
                          Error* error = nullptr);
};

}  // namespace platform
