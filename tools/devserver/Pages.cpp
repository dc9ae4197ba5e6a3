/*
 * Builds the development server's answers as strings: HTML pages for the web views, and the JSON
 * that two of them fetch. page() finds a renderer by path, and each renderer passes its body and
 * script to document(), which adds the shared script and the frame. Everything variable comes from
 * the Context or Account passed in, so nothing is kept between calls. Sign-in runs across several
 * answers: the login form leads to signedIn(), which sends the client to the personal centre or to
 * the create-shop page, whose form leads to shopCreated() or shopRefused(). Values enter markup
 * through htmlText() and scripts through jsString().
 */
#include "tools/devserver/Pages.h"

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <vector>

#include "tools/devserver/Images.h"

namespace devserver::pages {

namespace {

// The script every page starts with (ES5: the web view's engine is ES5.1).
//
// tovaran.send([[key, value], ...]) asks the client: it navigates to
// "tovaranapp://" + escape("key=value&key=value"), so that the client sees
// "%3D" and "%26" between the fields and unescapes each key and value once.
// Free text (titles, descriptions, values of extra "jump" keys) goes through
// tovaran.text() first, which escapes it once more; links go without
// "http://" (tovaran.link(), tovaran.image()). Raw values must hold no "&"
// or "=". Each command sent is kept in tovaran.sent and returned.
//
// The client's calls into the page are recorded in tovaranLog.
constexpr std::string_view kSharedScript = R"JS(
var tovaranLog = [];
var tovaran = {
    version: tovaranSetup.version,
    base: "/" + tovaranSetup.version + "/TovaranPellora/",
    sent: [],
    probes: tovaranSetup.probes,
    send: function (pairs) {
        var fields = [];
        for (var i = 0; i < pairs.length; i++) {
            fields.push(pairs[i][0] + "=" + pairs[i][1]);
        }
        var command = "tovaranapp://" + escape(fields.join("&"));
        tovaran.sent.push(command);
        location.href = command;
        return command;
    },
    text: function (s) { return escape(String(s)); },
    link: function (rest) { return location.host + tovaran.base + rest; },
    image: function (name) { return tovaran.link("img/" + name); },
    go: function (rest, values) {
        var target = tovaran.base + rest;
        var separator = "?";
        for (var key in values) {
            if (values.hasOwnProperty(key)) {
                target += separator + key + "=" + encodeURIComponent(values[key]);
                separator = "&";
            }
        }
        location.href = target;
        return target;
    }
};
function toCenter() { return tovaran.send([["function", "jump"], ["to", "center"]]); }
function refresh_all() { tovaranLog.push("refresh_all"); }
function progressRefresh(ok) { tovaranLog.push("progressRefresh:" + ok); }
function previewImage2(path) { tovaranLog.push("previewImage2:" + path); }
function onVersion(v) { tovaranLog.push("onVersion:" + v); }
function onToken(user, token) { tovaranLog.push("onToken:" + user + "," + token); }
function orderUpdated() { tovaranLog.push("orderUpdated"); }
function shouldDisplayPigeon() { return tovaran.probes.Pigeon; }
function shouldDisplayOtter() { return tovaran.probes.Otter; }
function shouldDisplayFinch() { return tovaran.probes.Finch; }
)JS";

// The fallback stands in only for an absent key. A key present with an empty value gives the empty
// string, so "productId=" and no productId at all can differ for the caller.
std::string queryValue(const Context& context, const std::string& name, std::string fallback = {}) {
    auto found = context.query.find(name);
    return found == context.query.end() ? fallback : found->second;
}

// The tovaranSetup declaration has to come before kSharedScript, because the tovaran object reads
// its version and probes while it is being built. The probes stay strings: "showOtter=0" makes
// shouldDisplayOtter() return "0", not false.
std::string sharedScript(const Context& context) {
    // The probes answer the page's "showPigeon", "showOtter" and "showFinch"
    // query values as given, "1" without them.
    return "\nvar tovaranSetup = { version: " + jsString(context.version) +
           ", probes: { Pigeon: " + jsString(queryValue(context, "showPigeon", "1")) +
           ", Otter: " + jsString(queryValue(context, "showOtter", "1")) +
           ", Finch: " + jsString(queryValue(context, "showFinch", "1")) + " } };" + std::string(kSharedScript);
}

// Builds a path from the server's root, so it works from a page at any depth: version "5.0" and
// "logo.png" give "/5.0/TovaranPellora/img/logo.png". The name is not percent-encoded here.
std::string imagePath(const Context& context, std::string_view name) {
    return "/" + context.version + "/TovaranPellora/" + std::string(kImages) + std::string(name);
}

// Without an id the attribute is left out altogether, which is what the lists with many pictures
// use. Both id and path are escaped here, so callers pass them plain.
std::string img(const Context& context, std::string_view name, std::string_view id = {}) {
    std::string tag = "<img";
    if (!id.empty()) tag += " id=\"" + htmlText(id) + "\"";
    return tag + " src=\"" + htmlText(imagePath(context, name)) + "\" alt=\"\">";
}

// A whole page: title, the shared script, the page's own script, the body.
std::string document(const Context& context, std::string_view title, std::string_view body,
                     std::string_view script = {}) {
    // The title is escaped here, but body and script are inserted as they are: callers must
    // already have put their values through htmlText() or jsString().
    std::string html;
    html += "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\">\n";
    html += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
    html += "<title>" + htmlText(title) + "</title>\n";
    // The shared script goes first because a page's own script may use tovaran at once, as the one
    // from commandPage() does. Both run in the head, before the body exists, so element lookups
    // belong inside functions that are called later.
    html += "<script>" + sharedScript(context) + "</script>\n";
    if (!script.empty()) html += "<script>" + std::string(script) + "</script>\n";
    html += "</head><body>\n";
    html += "<h1>" + htmlText(title) + "</h1>\n";
    html += body;
    html += "\n</body></html>\n";
    return html;
}

// Both a missing seller and a seller with an empty shop name get the default name. The optional is
// tested before it is read.
std::string shopName(const Context& context) {
    if (context.seller && !context.seller->shopName.empty()) return context.seller->shopName;
    return "Tovaran小店";
}

// --- Pages -------------------------------------------------------------------

std::string loginScript() {
    // signIn() reads the inputs only for arguments left undefined, so a test can pass both values
    // and need no typing, and an empty string passed on purpose is kept. The raw literal is closed
    // and reopened to splice in kSignIn. tovaran.go() percent-encodes the values.
    return R"JS(
function signIn(phone, password) {
    if (phone === undefined) { phone = document.getElementById("phone").value; }
    if (password === undefined) { password = document.getElementById("password").value; }
    return tovaran.go(")JS" + std::string(kSignIn) + R"JS(", { phoneNum: phone, password: password });
}
)JS";
}

// The input ids must stay the ones loginScript() looks up.
std::string login(const Context& context) {
    return document(context, "登录",
                    "<p>手机号 <input id=\"phone\" type=\"tel\" value=\"\"></p>\n"
                    "<p>密码 <input id=\"password\" type=\"password\" value=\"\"></p>\n",
                    loginScript());
}

std::string inviteCode(const Context& context) {
    return document(context, "Tovaran邀请码",
                    "<p>请输入邀请码 <input id=\"inviteCode\" value=\"\"></p>\n" + img(context, "logo.png", "logo"));
}

// Takes the username and password from the page's query, under the same keys credentials() writes
// into the jump to this page, and keeps them in a global until createShop() sends them on with the
// shop's name. jsString() supplies the quotes, so none are written around the values.
std::string createStoreScript(const Context& context) {
    return "\nvar seller = { username: " + jsString(queryValue(context, "username")) +
           ", password: " + jsString(queryValue(context, "password")) + " };\n" + R"JS(
function createShop(name) {
    if (name === undefined) { name = document.getElementById("shopName").value; }
    return tovaran.go(")JS" + std::string(kCreateShop) +
           R"JS(", { username: seller.username, password: seller.password, shopName: name });
}
)JS";
}

std::string createStore(const Context& context) {
    return document(context, "创建店铺", "<p>店铺名称 <input id=\"shopName\" value=\"\"></p>\n",
                    createStoreScript(context));
}

// openProduct() sends its url as a path without the host, unlike the links made by tovaran.link().
// The product id goes through tovaran.text(), so it may hold "&" or "=".
std::string shopProducts(const Context& context) {
    std::string body = "<h2 id=\"shopName\">" + htmlText(shopName(context)) + "</h2>\n<ul>\n";
    for (int n = 1; n <= 4; ++n) {
        body += "<li id=\"product-" + std::to_string(n) + "\">" + img(context, productImageName(n)) + " 商品 " +
                std::to_string(n) + "</li>\n";
    }
    body += "</ul>\n";
    return document(context, "店铺", body, R"JS(
function openProduct(id) {
    return tovaran.send([["function", "jump"], ["url", tovaran.base + "html/shop/ios/productDetail.html"],
                         ["title", tovaran.text("商品详情")], ["hashead", "1"], ["hasLeft", "1"],
                         ["productId", tovaran.text(id)]]);
}
)JS");
}

// Accepts a value only if the whole text is a decimal number within low and high, both included.
// "12abc" stops strtol at the "a" and gives the fallback. Empty text needs its own test, since
// strtol then leaves end at the terminating zero. A number too large for long comes back as the
// extreme value of long and fails the range test.
int numberIn(const std::string& text, int low, int high, int fallback) {
    char* end = nullptr;
    const long value = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || value < low || value > high) return fallback;
    return int(value);
}

std::string productDetail(const Context& context) {
    // Only the picture number is forced into range; the paragraph shows the query's value as
    // given. With productId "abc" the page shows "abc" beside picture 1.
    const int product = numberIn(queryValue(context, "productId"), 1, kProductImageCount, 1);
    return document(context, "商品详情",
                    "<p id=\"productId\">" + htmlText(queryValue(context, "productId")) + "</p>\n" +
                        img(context, productImageName(product), "picture"),
                    R"JS(
function backPlain() { return tovaran.send([["function", "pop"]]); }
)JS");
}

// The numbering shared by orders(), orderDetail() and orderList(): the nth order has the id
// kFirstOrder + n - 1, so the first is 1001. Changing the rule in one of them breaks the match
// between list, notes and detail page.
constexpr int kFirstOrder = 1001;

// The rows are rendered here, while the notes and the count arrive later: fetchOrders() asks the
// client for kOrderList and names onOrders() as the callback. onOrders() logs the text before
// parsing it, so text that JSON.parse rejects still shows in tovaranLog.
std::string orders(const Context& context) {
    std::string body = "<ul id=\"orders\">\n";
    // One order for each product image, so each row has a picture of its own.
    for (int n = 1; n <= kProductImageCount; ++n) {
        const std::string id = std::to_string(kFirstOrder + n - 1);
        body += "<li id=\"order-" + id + "\">" + img(context, productImageName(n)) + " 订单 " + id + "</li>\n";
    }
    // These two elements start empty and are filled by onOrders(), which finds them by id. In the
    // script below, an empty "shareTitle" still counts as given and makes the share's title empty.
    // savePictures() joins its links with commas, so an image name there must hold none.
    body += "</ul>\n<p id=\"orderCount\"></p>\n<ul id=\"orderNotes\"></ul>\n";
    // "shareTitle" in the query replaces the shop's name as the share's title.
    const std::string script = "\nvar shopTitle = " + jsString(queryValue(context, "shareTitle", shopName(context))) +
                               ";\n" + R"JS(
// The list's notes come through "getUrl"; a missing path gives no call.
function fetchOrders() {
    return tovaran.send([["function", "getUrl"], ["url", tovaran.link(")JS" + std::string(kOrderList) + R"JS(")],
                         ["callbackJS", "onOrders"]]);
}
function fetchMissing() {
    return tovaran.send([["function", "getUrl"], ["url", tovaran.link("stockOrderAction!noSuchList.do")],
                         ["callbackJS", "onOrders"]]);
}
function onOrders(text) {
    tovaranLog.push("onOrders:" + text);
    var orders = JSON.parse(text), html = "";
    for (var i = 0; i < orders.length; i++) html += "<li>" + orders[i].id + " " + orders[i].note + "</li>";
    document.getElementById("orderNotes").innerHTML = html;
    document.getElementById("orderCount").innerHTML = String(orders.length);
}
function shopLink() { return tovaran.link("html/shop/ios/browseShopProducts.html"); }
function openOrder(id) {
    return tovaran.send([["function", "jump"], ["url", tovaran.base + "html/stockOrder/ios/orderDetail.html"],
                         ["title", tovaran.text("订单详情")], ["hashead", "1"], ["hasLeft", "1"],
                         ["orderId", tovaran.text(id)]]);
}
function copyLink() {
    return tovaran.send([["function", "copy"], ["title", "http://" + shopLink()]]);
}
function savePictures() {
    var links = [tovaran.image("p1.png"), tovaran.image("p2.jpg"), tovaran.image("p3.png")];
    return tovaran.send([["function", "savecontent"], ["links", links.join(",")],
                         ["title", tovaran.text("新款商品图片已保存")]]);
}
function share() {
    return tovaran.send([["function", "share"], ["title", tovaran.text(shopTitle)],
                         ["description", tovaran.text("新品上架，欢迎光临小店！")],
                         ["link", shopLink()], ["imglink", tovaran.image("p1.png")]]);
}
)JS";
    return document(context, "我的订单", body, script);
}

std::string orderDetail(const Context& context) {
    const std::string id = queryValue(context, "orderId");
    // Turns the order id back into its image number, reversing the numbering in orders(): 1002
    // gives 1002 - 1001 + 1 = 2. Text that is not a number, or an id outside the list, becomes
    // 1001 and so picture 1, while the page still shows the id it was given.
    const int n = numberIn(id, kFirstOrder, kFirstOrder + kProductImageCount - 1, kFirstOrder) - kFirstOrder + 1;
    // back() names orderUpdated() as callback. The shared script defines that function, so every
    // page built by document() has it. backPlain() pops without a callback.
    return document(context, "订单详情",
                    "<p id=\"orderId\">" + htmlText(id) + "</p>\n" + img(context, productImageName(n), "picture"),
                    R"JS(
function back() { return tovaran.send([["function", "pop"], ["callbackJS", "orderUpdated"]]); }
function backPlain() { return tovaran.send([["function", "pop"]]); }
)JS");
}

// onSummary() only logs the text it is handed and does not parse it, unlike onOrders(). A test
// reads the result from tovaranLog.
std::string income(const Context& context) {
    return document(context, "我的收入", img(context, "banner.jpg", "banner") + "\n<p id=\"summary\"></p>\n",
                    R"JS(
function fetchSummary() {
    return tovaran.send([["function", "getUrl"], ["url", tovaran.link(")JS" + std::string(kIncomeSummary) +
                        R"JS(")], ["callbackJS", "onSummary"]]);
}
function onSummary(text) { tovaranLog.push("onSummary:" + text); }
)JS");
}

std::string feedback(const Context& context) {
    return document(context, "意见反馈", "<p>您的意见 <textarea id=\"feedback\"></textarea></p>\n");
}

// The callbacks named here, onVersion() and onToken(), live in the shared script and record their
// arguments in tovaranLog. The other commands name no callback.
std::string settings(const Context& context) {
    return document(context, "设置", img(context, "avatar.png", "avatar"), R"JS(
function signOut() { return tovaran.send([["function", "exit"]]); }
function clearCache() { return tovaran.send([["function", "clearcache"]]); }
function askVersion() { return tovaran.send([["function", "getAppVersion"], ["callbackJS", "onVersion"]]); }
function askToken() { return tovaran.send([["function", "getDeviceToken"], ["callbackJS", "onToken"]]); }
function uploadAvatar() { return tovaran.send([["function", "upload"]]); }
)JS");
}

std::string categories(const Context& context) {
    std::string body = "<ul>\n";
    for (std::string_view name : {"女装", "男装", "鞋包", "美妆", "食品"}) body += "<li>" + htmlText(name) + "</li>\n";
    return document(context, "商品分类", body + "</ul>\n");
}

// A page whose only work is one bridge command, sent as it loads.
std::string commandPage(const Context& context, std::string_view title, std::string_view command) {
    // The command is JavaScript source for an array of pairs, not finished text: it may call
    // tovaran functions, and the caller has to quote values with jsString(). It is sent while the
    // head is being parsed, before the paragraph below the title exists.
    return document(context, title, "<p>" + htmlText(title) + "</p>\n",
                    "\nvar command = tovaran.send(" + std::string(command) + ");\n");
}

// Gives two array elements without outer brackets or commas at the ends, such as ["username",
// "a"], ["password", "b"]. Callers place it between other pairs and write the commas themselves.
std::string credentials(const Account& account) {
    return "[\"username\", " + jsString(account.phone) + "], [\"password\", " + jsString(account.password) + "]";
}

}  // namespace

// The match is exact, and the query must already be split off into the Context. A new page needs a
// renderer with this signature and a row in the table. Action paths such as kSignIn are not in the
// table and give nullopt. The views used as keys point at string literals, which outlive the map.
std::optional<std::string> page(std::string_view rest, const Context& context) {
    // Never destroyed: the server's threads may serve pages while the process exits.
    static const auto& pages = *new std::map<std::string_view, std::string (*)(const Context&)>{
        {"html/login/app/ios/login.html", login},
        {"html/login/app/ios/inviteCode.html", inviteCode},
        {"html/shop/ios/createStore.html", createStore},
        {"html/shop/ios/browseShopProducts.html", shopProducts},
        {"html/shop/ios/productDetail.html", productDetail},
        {"html/shop/ios/category.html", categories},
        {"html/stockOrder/ios/stockOrderList.html", orders},
        {"html/stockOrder/ios/orderDetail.html", orderDetail},
        {"html/stockOrder/ios/optionFeedback.html", feedback},
        {"html/pay/ios/myIncome.html", income},
        {"html/personalCenter/ios/setUp.html", settings},
    };
    auto found = pages.find(rest);
    if (found == pages.end()) return std::nullopt;
    return found->second(context);
}

// Kept out of the table because its path does not lie under the base that page() works from. The
// logo still comes from the versioned image path.
std::string about(const Context& context) {
    return document(context, "关于Tovaran",
                    img(context, "logo.png", "logo") + "\n<p id=\"version\">" + htmlText(context.version) + "</p>\n");
}

// The page sends its jump as soon as it loads, and the account decides the target. Both jumps
// carry the credentials and an "isHaveShop" value.
std::string signedIn(const Context& context, const Account& account) {
    if (account.hasShop) {
        return commandPage(context, "登录成功",
                           "[[\"function\", \"jump\"], [\"to\", \"center\"], " + credentials(account) +
                               ", [\"isHaveShop\", \"1\"]]");
    }
    // tovaran.base and tovaran.text() stand outside the inner quotes because they are evaluated in
    // the page, not here. The credentials travel along since createStoreScript() needs them to
    // create the shop.
    return commandPage(context, "登录成功",
                       "[[\"function\", \"jump\"], [\"url\", tovaran.base + \"html/shop/ios/createStore.html\"], "
                       "[\"title\", tovaran.text(\"创建店铺\")], [\"hashead\", \"1\"], [\"hasLeft\", \"1\"], " +
                           credentials(account) + ", [\"isHaveShop\", \"0\"]]");
}

// Shows the login form again with the reason as title, so the seller can retry from this page. The
// input ids must match loginScript(), as in login().
std::string signInRefused(const Context& context, std::string_view title) {
    return document(context, title,
                    "<p>手机号 <input id=\"phone\" type=\"tel\" value=\"\"></p>\n"
                    "<p>密码 <input id=\"password\" type=\"password\" value=\"\"></p>\n",
                    loginScript());
}

// Sends the same command as signedIn() does for a seller with a shop. "isHaveShop" is a fixed "1"
// here, so the result does not depend on account.hasShop being up to date.
std::string shopCreated(const Context& context, const Account& account) {
    return commandPage(context, "店铺已创建",
                       "[[\"function\", \"jump\"], [\"to\", \"center\"], " + credentials(account) +
                           ", [\"isHaveShop\", \"1\"]]");
}

// Offers the create-shop form again. The context's query must still hold the username and password
// that createShop() sent, or the next attempt goes out with empty ones.
std::string shopRefused(const Context& context) {
    return document(context, kShopRefusedTitle, "<p>店铺名称 <input id=\"shopName\" value=\"\"></p>\n",
                    createStoreScript(context));
}

// Both values are JSON strings, not numbers.
std::string incomeSummary() { return R"({"income":"128.50","orders":"20"})"; }

std::string orderList() {
    std::string text = "[\n";
    // The ids run from 1001 to 1003, following the numbering of the orders page.
    for (int n = 1; n <= 3; ++n) {
        const std::string id = std::to_string(kFirstOrder + n - 1);
        // The leading std::string makes the first "+" a string concatenation. In the note, the C++
        // text \\\" yields \" in the JSON, which parses to a plain double quote. The last entry
        // gets no comma, because JSON.parse rejects a trailing one.
        text += std::string("  {\"id\": \"") + id + "\", \"note\": \"买家说 'ok' \\\"尽快\\\"\"}" + (n < 3 ? ",\n" : "\n");
    }
    return text + "]\n";
}

// Works in one pass, so the "&" of an entity it writes is not escaped again: "a<b&c" becomes
// "a&lt;b&amp;c". Calling it twice on the same text would escape twice. Bytes of multi-byte UTF-8
// characters never equal the five ASCII characters tested and pass unchanged.
std::string htmlText(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            default: out += c;
        }
    }
    return out;
}

// Adds the surrounding quotes itself. Escaping "<" keeps a value such as "</script>" from ending
// the element it is written into, and the script still sees the original character.
std::string jsString(std::string_view s) {
    std::string out = "\"";
    for (size_t i = 0; i < s.size(); ++i) {
        // Needs to be unsigned: where char is signed, UTF-8 bytes would be negative, so they would
        // pass the "below 0x20" test and never equal 0xE2. The length test that follows keeps the
        // look-ahead inside the text, and a cut-off sequence is copied byte by byte.
        const auto c = static_cast<unsigned char>(s[i]);
        // U+2028 and U+2029 end lines inside ES5 string literals.
        if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
            (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
            out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
            // Skips two of the character's three bytes; the loop's own increment passes the third.
            i += 2;
        } else if (c < 0x20 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&' || c == '\'' || c == 0x7F) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04X", c);
            out += escaped;
        } else {
            // Other bytes, including those of UTF-8 text, are copied as they are.
            out += char(c);
        }
    }
    return out + "\"";
}

}  // namespace devserver::pages
