// A URL returning to the app, as the Pigeon web sign-in reads it: taken only
// while a flow runs and only as "<app id>://wapoauth?<something>", and then
// turned into the SMS page's address with the request's values in place; and
// any query split into parameters that stand in it as written.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "pigeon/WapAuthHandler.h"
#include "pigeon/internal/PGApiStringAdditions.h"
#include "platform/core/Date.h"
#include "platform/core/Text.h"
#include "platform/threads/RunLoop.h"

namespace {

constexpr const char* kAppId = "lo4q2j49i6z03r5b22";

void check(bool condition) {
    if (!condition) __builtin_trap();
}

void checkParams(const std::string& query) {
    for (const auto& [key, value] : pigeon::WapAuthHandler::parseURLParams(query)) {
        check(key.find_first_of("&=") == std::string::npos);
        check(value.isString());
        const std::string& text = *value.asString();
        check(text.find('&') == std::string::npos);
        check(query.find(key + "=" + text) != std::string::npos);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    checkParams(text);
    const auto url = platform::URL::create(text);
    if (url) checkParams(url->query().value_or(""));

    const auto handler = pigeon::WapAuthHandler::shareWapAuthHandlerInstance();
    check(!handler->handleWapOAuthOpenUrl(url));

    auto req = std::make_shared<pigeon::SendAuthReq>();
    req->scope = "snsapi_userinfo";
    req->state = "a&b=c d#e";
    // No view controller: the page is made but not presented.
    check(handler->beginWapAuth(req, nullptr, kAppId, nullptr));
    const std::string prefix = std::string(kAppId) + "://wapoauth?";
    const bool redirect = url && url->absoluteString().size() > prefix.size() &&
                          platform::hasPrefix(url->absoluteString(), prefix);
    check(handler->handleWapOAuthOpenUrl(url) == redirect);
    if (redirect) {
        const std::string remainder = url->absoluteString().substr(prefix.size());
        const std::string sms = handler->getSmsAuthorizeUrl(remainder);
        const std::string fixed = "/connect/smsauthorize?appid=" + std::string(kAppId) + "&redirect_uri=" + kAppId +
                                  "%3A%2F%2Foauth&response_type=code&scope=snsapi_userinfo&state=" +
                                  pigeon::pgApi_stringByEscapingForURLArgument(*req->state) + "&uid=";
        check(sms.find(fixed) != std::string::npos);
        check(sms.size() > remainder.size() && sms.compare(sms.size() - remainder.size(), remainder.size(), remainder) == 0);
    }
    check(handler->endWapAuth());
    check(!handler->endWapAuth());

    // The page's queued load goes with its web view: let the loop drop it.
    platform::RunLoop::main()->runMode(platform::kRunLoopDefaultMode, platform::Date::now());
    return 0;
}
