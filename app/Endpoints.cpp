/*
 * Builds the addresses the app requests, as plain strings, and turns a finished one into a URL.
 * The page builders escape each value with queryValue, join the pairs into a query and hand it to
 * pageAddress, which adds it unchanged. The login check takes its host from defaultServerHost,
 * while the other builders are given a server and version by the caller.
 */
#include "app/Endpoints.h"

#include "platform/core/Format.h"
#include "platform/core/Log.h"
#include "platform/core/Text.h"
#include "platform/core/URL.h"
#include "platform/files/Bundle.h"

using namespace platform;

namespace tovaran {

std::string defaultServerHost() {
    if (auto bundle = Bundle::main()) {
        if (auto host = bundle->objectForInfoDictionaryKey(kServerHostInfoKey); host && host->isString()) {
            if (!host->stringValue().empty()) return host->stringValue();
        }
    }
    return kBuiltInServerHost;
}

std::string queryValue(const std::optional<std::string>& value) {
    // Returned unescaped, so a missing value stays distinct from the typed text "(null)", whose
    // brackets are escaped to "%28null%29".
    if (!value) return "(null)";
    // The unreserved characters of a URL stay; everything else is escaped.
    // Never destroyed: addresses are made on other threads while the process exits.
    static const auto& unreserved = *new CharacterSet(
        CharacterSet::fromRanges({{'0', '9'}, {'A', 'Z'}, {'a', 'z'}, {'-', '-'}, {'.', '.'}, {'_', '_'}, {'~', '~'}}));
    // For example "a&b c" becomes "a%26b%20c", so the "&" can't end the value early.
    return percentEncode(*value, unreserved);
}

std::string pageAddress(std::string_view server, std::string_view version, std::string_view path,
                        std::string_view query) {
    std::string address = stringWithFormat("http://%@/%@/%@/%@", server, version, kWebAppSegment, path);
    // The query must arrive escaped: escaping here would also hit the "&" and "=" that separate
    // the pairs.
    if (!query.empty()) {
        address += '?';
        address += query;
    }
    return address;
}

std::string credentialsQuery(const std::optional<std::string>& username, const std::optional<std::string>& password) {
    return "username=" + queryValue(username) + "&password=" + queryValue(password);
}

std::string loginCheckAddress(const std::optional<std::string>& phoneNum, const std::optional<std::string>& password,
                              const std::optional<std::string>& version) {
    return pageAddress(defaultServerHost(), kDefaultServerVersion, kLoginCheckPath,
                       "phoneNum=" + queryValue(phoneNum) + "&password=" + queryValue(password) +
                           "&ver=" + queryValue(version));
}

std::string shareResultAddress(std::string_view server, std::string_view version,
                               const std::optional<std::string>& phoneNum, const std::optional<std::string>& password,
                               int32_t code) {
    // Escaping leaves a number as it is, the sign included: -1 stays "-1".
    return pageAddress(server, version, kShareResultPath,
                       "phoneNum=" + queryValue(phoneNum) + "&password=" + queryValue(password) +
                           "&code=" + queryValue(stringWithFormat("%d", code)));
}

std::string aboutAddress(std::string_view server, std::string_view version) {
    return stringWithFormat("http://%@/m/%@/iphone/about.php", server, version);
}

std::shared_ptr<const URL> urlForAddress(const std::string& address) {
    auto url = URL::create(address);
    if (!url) log(stringWithFormat("not a URL: %@", address));
    return url;
}

}  // namespace tovaran
