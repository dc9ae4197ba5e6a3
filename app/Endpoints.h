// The platform server's addresses. Every page address is "http://" + server
// address + "/" + server version + "/TovaranPellora/" + the page's path, with
// the seller's credentials in the query where the page needs them; the about
// page lies outside that base.
//
// Values put into a query (phone number, password, version, code) are escaped
// as query components, so a password holding "&", "#", "+", a blank or
// non-ASCII text reaches the server as typed. A missing value is written
// "(null)", as the platform's formatting writes a nil object.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace platform {
class URL;
}

namespace tovaran {

// The server version used until the login check names another, and always by
// the login check itself.
inline constexpr const char* kDefaultServerVersion = "102";
// The web application's path segment.
inline constexpr const char* kWebAppSegment = "TovaranPellora";
// The key of the main bundle's Info.plist that names the default server host
// (host, optionally with ":port").
inline constexpr const char* kServerHostInfoKey = "TovaranServerHost";
// The host used when the bundle names none.
inline constexpr const char* kBuiltInServerHost = "127.0.0.1:8086";

// Page paths after the base.
inline constexpr const char* kLoginCheckPath = "sellerLoginAction!checkLogin_App.do";
inline constexpr const char* kShareResultPath = "shareAction!shareResult.do";
inline constexpr const char* kCreateStorePath = "html/shop/ios/createStore.html";
inline constexpr const char* kShopProductsPath = "html/shop/ios/browseShopProducts.html";
inline constexpr const char* kStockOrderListPath = "html/stockOrder/ios/stockOrderList.html";
inline constexpr const char* kMyIncomePath = "html/pay/ios/myIncome.html";
inline constexpr const char* kOptionFeedbackPath = "html/stockOrder/ios/optionFeedback.html";
inline constexpr const char* kSetUpPath = "html/personalCenter/ios/setUp.html";
inline constexpr const char* kCategoryPath = "html/shop/ios/category.html";
inline constexpr const char* kLoginPagePath = "html/login/app/ios/login.html";
inline constexpr const char* kInviteCodePath = "html/login/app/ios/inviteCode.html";

// The default server host: the main bundle's kServerHostInfoKey, else
// kBuiltInServerHost.
std::string defaultServerHost();

// A value escaped as a URL query component (everything but ASCII letters,
// digits and "-._~"); "(null)" for a missing value.
std::string queryValue(const std::optional<std::string>& value);

// "http://<server>/<version>/TovaranPellora/<path>", then "?" and the query
// when it isn't empty.
std::string pageAddress(std::string_view server, std::string_view version, std::string_view path,
                        std::string_view query = {});

// "username=<u>&password=<p>" with both values escaped.
std::string credentialsQuery(const std::optional<std::string>& username, const std::optional<std::string>& password);

// The login check, always on the default host and version.
std::string loginCheckAddress(const std::optional<std::string>& phoneNum, const std::optional<std::string>& password,
                              const std::optional<std::string>& version);
// The share-result report.
std::string shareResultAddress(std::string_view server, std::string_view version,
                               const std::optional<std::string>& phoneNum, const std::optional<std::string>& password,
                               int32_t code);
// "http://<server>/m/<version>/iphone/about.php"
std::string aboutAddress(std::string_view server, std::string_view version);

// The URL of an address (nullptr when it isn't a legal URL; logged).
std::shared_ptr<const platform::URL> urlForAddress(const std::string& address);

}  // namespace tovaran
