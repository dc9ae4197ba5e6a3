// The analytics SDK's JSON writer: values into compact JSON text for request
// bodies (or, with humanReadable, indented by two spaces per level).
//
// Texts are written as UTF-8 with only the double quote, the backslash and
// the control characters escaped (slash and non-ASCII characters stay as
// they are). Numbers are written as their decimal text; a real that is not
// a number or infinite can't be written (code 1). Every failure is recorded
// in the error trace and makes the call answer nullopt.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "analytics/TLANJsonBase.h"
#include "analytics/TLANJsonValue.h"

namespace analytics {

class TLANJsonWriter : public TLANJsonBase {
public:
    TLANJsonWriter() = default;

    // A dictionary or an array (or an object whose JSON proxy is one);
    // anything else fails with code 4 alone.
    std::optional<std::string> stringWithObject(const TLANJsonValue& value);
    // Any writable value.
    std::optional<std::string> stringWithFragment(const TLANJsonValue& value);

    bool humanReadable() const { return humanReadable_; }
    void setHumanReadable(bool humanReadable) { humanReadable_ = humanReadable; }
    // Members in ascending order of their keys (texts by their bytes, which
    // is the order of their characters) instead of the dictionary's order.
    bool sortKeys() const { return sortKeys_; }
    void setSortKeys(bool sortKeys) { sortKeys_ = sortKeys; }

private:
    bool humanReadable_ = false;
    bool sortKeys_ = false;

    bool appendValue(const TLANJsonValue& value, std::string& into);
    bool appendArray(const TLANJsonArray& array, std::string& into);
    bool appendDictionary(const TLANJsonDictionary& dictionary, std::string& into);
    bool appendString(std::string_view text, std::string& into);
    std::string indent() const;
};

}  // namespace analytics
