#include "platform/core/Error.h"

#include <vector>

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
    // The chain of underlying errors, this one first. Each error's text holds
    // the text of the one beneath it as it stands (an object in the details,
    // not a string to quote), so a chain's text grows with its length only;
    // built from the innermost out, without recursion.
    std::vector<const Error*> chain;
    for (const Error* e = this; e; e = e->underlyingError.get()) chain.push_back(e);
    std::string below;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        const Error& e = **it;
        std::string out =
            "Error Domain=" + e.domain + " Code=" + std::to_string(e.code) + " \"" + e.localizedDescription() + "\"";
        std::map<std::string, std::string, std::less<>> objects;
        if (e.underlyingError) objects.emplace(kUnderlyingErrorKey, std::move(below));
        if (!e.userInfo.empty() || !objects.empty()) out += " UserInfo=" + describeDictionary(e.userInfo, objects);
        below = std::move(out);
    }
    return below;
}

}  // namespace platform
