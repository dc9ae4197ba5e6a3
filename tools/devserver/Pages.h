// The pages of the development server: HTML for the client's web views, each
// with the shared bridge script (see Pages.cpp) and the functions of its
// user's actions, which tests and the console call by evaluating JavaScript.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "tools/devserver/DevServer.h"

namespace devserver::pages {

// Paths after "/<version>/TovaranPellora/".
inline constexpr std::string_view kLoginCheck = "sellerLoginAction!checkLogin_App.do";
inline constexpr std::string_view kShareResult = "shareAction!shareResult.do";
inline constexpr std::string_view kSignIn = "sellerLoginAction!signIn_App.do";
inline constexpr std::string_view kCreateShop = "shopAction!createShop_App.do";
inline constexpr std::string_view kIncomeSummary = "payAction!incomeSummary.do";
inline constexpr std::string_view kOrderList = "stockOrderAction!orderList.do";
inline constexpr std::string_view kImages = "img/";

// What a page is rendered from.
struct Context {
    std::string version;                       // the version segment it was asked under
    std::map<std::string, std::string> query;  // its decoded query values
    std::optional<Account> seller;             // the account named by the query's "username"
};

// The page at `rest` (a path after the base, "html/..."); nullopt when there is none.
std::optional<std::string> page(std::string_view rest, const Context& context);
// "/m/<version>/iphone/about.php".
std::string about(const Context& context);

// Answers of the sign-in action: a page that signs the seller in through the
// bridge (to the personal centre, or to the create-shop page for a seller
// without a shop), or a page titled with the reason and no bridge call.
std::string signedIn(const Context& context, const Account& account);
std::string signInRefused(const Context& context, std::string_view title);
// Answers of the create-shop action.
std::string shopCreated(const Context& context, const Account& account);
std::string shopRefused(const Context& context);

// The text "getUrl" hands to the income page.
std::string incomeSummary();
// The orders page's list (JSON, as the orders page fetches it through "getUrl"):
// one line per order, notes holding quotes of both kinds.
std::string orderList();

// Titles of the refusals.
inline constexpr std::string_view kWrongPasswordTitle = "密码错误";
inline constexpr std::string_view kUnknownAccountTitle = "账号不存在";
inline constexpr std::string_view kShopRefusedTitle = "创建店铺失败";

// Text made safe for HTML text and attribute values.
std::string htmlText(std::string_view s);
// A JavaScript string literal (double-quoted) that is also safe inside an
// inline <script> element.
std::string jsString(std::string_view s);

}  // namespace devserver::pages
