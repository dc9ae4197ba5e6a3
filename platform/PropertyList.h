// Property lists: XML and binary (on libplist) and the old-style text layout,
// with format detection and atomic file writes.
#pragma once

#include <optional>
#include <string>

#include "platform/Data.h"
#include "platform/Error.h"
#include "platform/Value.h"

namespace platform {

enum class PropertyListFormat { OpenStep = 1, XML = 100, Binary = 200 };

class PropertyList {
public:
    // Reads any of the three formats, detected from the bytes; the format
    // found is stored in *format. Malformed input gives nullopt and an error
    // in the foundation domain (PropertyListReadCorrupt) saying where.
    static std::optional<Value> read(const Data& bytes, PropertyListFormat* format = nullptr, Error* error = nullptr);
    // Writes XML or binary (the old-style text layout cannot be written, as on
    // the platform). Values that a property list cannot hold (null) give an error.
    static std::optional<Data> write(const Value& value, PropertyListFormat format, Error* error = nullptr);
    // The format of the bytes, without parsing them whole; nullopt when none fits.
    static std::optional<PropertyListFormat> detectFormat(const Data& bytes);
    // Whether the value can be written as a property list (no nulls anywhere).
    static bool isValid(const Value& value);

    static std::optional<Value> readFile(const std::string& path, PropertyListFormat* format = nullptr,
                                         Error* error = nullptr);
    // Writes the whole file atomically (a temporary file renamed into place).
    static bool writeFile(const Value& value, const std::string& path, PropertyListFormat format,
                          Error* error = nullptr);
};

}  // namespace platform
