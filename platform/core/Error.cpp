#include "platform/core/Error.h"

namespace platform {

Error Error::make(std::string domain, int64_t code, std::string localizedDescription) {
    Error e(std::move(domain), code);
    e.userInfo[kLocalizedDescriptionKey] = Value(std::move(localizedDescription));
    return e;
}

std::string Error::localizedDescription() const {
    if (auto it = userInfo.find(kLocalizedDescriptionKey); it != userInfo.end() && it->second.isString())
        return *it->second.asString();
    return "The operation couldn\u2019t be completed. (" + domain + " error " + std::to_string(code) + ".)";
}

std::string Error::localizedFailureReason() const {
    if (auto it = userInfo.find(kLocalizedFailureReasonErrorKey); it != userInfo.end() && it->second.isString())
        return *it->second.asString();
    return {};
}

std::string Error::description() const {
    std::string out = "Error Domain=" + domain + " Code=" + std::to_string(code) + " \"" + localizedDescription() + "\"";
    Value::Dictionary info = userInfo;
    if (underlyingError) info[kUnderlyingErrorKey] = Value(underlyingError->description());
    if (!info.empty()) out += " UserInfo=" + Value(std::move(info)).description();
    return out;
}

}  // namespace platform
