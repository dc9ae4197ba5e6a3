// Typed accessors of the self-describing records' parameter properties
// (CGIParamsWrap.h): a record class declares `HR_RECORD_TEXT_PARAM(key)` for
// its property "param_<key>" and gets param_<key>() and setParam_<key>(v),
// which go through the accessors its class set-up registered.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "HeronOpenApi_IOS/CGIParamsWrap.h"

namespace otter {

// The entry behind a parameter property as a text; none when it is absent or
// of another kind.
inline std::optional<std::string> hrRecordText(const HRAPIRequest& record, std::string_view propertyName) {
    auto value = record.paramValue(propertyName);
    const auto* text = value ? std::get_if<std::string>(&*value) : nullptr;
    return text ? std::optional<std::string>(*text) : std::nullopt;
}

// Stores a text behind a parameter property's setter; none removes the key.
inline void hrRecordSetText(HRAPIRequest& record, std::string_view setterName,
                            const std::optional<std::string>& value) {
    record.setParamValue(setterName, value ? std::optional<HeronParamValue>(*value) : std::nullopt);
}

}  // namespace otter

#define HR_RECORD_TEXT_PARAM(key)                                                            \
    std::optional<std::string> param_##key() const { return hrRecordText(*this, "param_" #key); } \
    void setParam_##key(const std::optional<std::string>& value) { hrRecordSetText(*this, "setParam_" #key ":", value); }
