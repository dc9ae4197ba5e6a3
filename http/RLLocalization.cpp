/*
 * Falls back without a main bundle: the English text is returned, or the key itself when that is
 * empty.
 */
#include "http/RLLocalization.h"

#include "platform/files/Bundle.h"

namespace relay {

std::string RLLocalizedString(const std::string& key, const std::string& english) {
    auto bundle = platform::Bundle::main();
    if (!bundle) return english.empty() ? key : english;
    return bundle->localizedStringForKey(key, english, "RelayKit");
}

}  // namespace relay
