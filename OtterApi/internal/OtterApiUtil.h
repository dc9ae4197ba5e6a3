// Small helpers that several sources of the messaging half share. The
// datastore is for the main thread only; the rest serve any thread.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "OtterApi/internal/OtterApiDatastore.h"
#include "platform/core/Data.h"

namespace otter {

// The one datastore.
inline std::shared_ptr<OtterApiDatastore> datastore() { return OtterApiDatastore::instance(); }

// A value that is there and not empty.
inline bool isSet(const std::optional<std::string>& text) { return text && !text->empty(); }
inline bool isSet(const std::optional<platform::Data>& data) { return data && !data->empty(); }

// The value of the key among query pairs; nullptr when the key is absent.
inline const std::string* queryValue(const std::map<std::string, std::string>& pairs, std::string_view key) {
    auto it = pairs.find(std::string(key));
    return it == pairs.end() ? nullptr : &it->second;
}

}  // namespace otter
