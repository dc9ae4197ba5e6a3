// The Finch widget pages of the development server: the follow widget and the
// hot-comment widget, which a Finch SDK shows in its browsing page. Each page
// lists the parameters it was given and then reports through the navigations
// the SDK's browsing page watches ("finchapp://browser/datatransfer" and
// "finchapp://browser/close"), as FinchServer::WidgetScript says.
#include <string>

#include "tools/devserver/FinchServer.h"
#include "tools/devserver/Pages.h"
#include "tools/devserver/Query.h"

namespace devserver {

std::string finchWidgetPage(std::string_view path, const FinchServer::WidgetScript& script,
                            const std::map<std::string, std::string>& query) {
    const std::string title = path == kFinchFollowWidgetPath ? "雀博关注" : "雀博热评";

    std::string targets;
    for (const auto& pairs : script.transfers) {
        if (!targets.empty()) targets += ", ";
        targets += pages::jsString("finchapp://browser/datatransfer?" + joinQuery(pairs));
    }
    if (script.close) {
        if (!targets.empty()) targets += ", ";
        targets += pages::jsString("finchapp://browser/close?" + joinQuery(*script.close));
    }

    std::string html = "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\">\n"
                       "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
                       "<title>" + title + "</title>\n</head><body>\n<h1>" + title + "</h1>\n<ul>\n";
    for (const auto& [name, value] : query)
        html += "<li>" + pages::htmlText(name) + ": " + pages::htmlText(value) + "</li>\n";
    html += "</ul>\n<p><button onclick=\"finishWidget()\">确定</button></p>\n";
    // One navigation per turn, in order; a refused one leaves the page, so
    // the next turn goes on.
    html += "<script>\nvar finchWidget = { targets: [" + targets + "], sent: [] };\n"
            "function finishWidget() {\n"
            "    var next = 0;\n"
            "    function step() {\n"
            "        if (next >= finchWidget.targets.length) return;\n"
            "        var target = finchWidget.targets[next++];\n"
            "        finchWidget.sent.push(target);\n"
            "        location.href = target;\n"
            "        setTimeout(step, 0);\n"
            "    }\n"
            "    step();\n"
            "}\n";
    if (!script.wait) html += "setTimeout(finishWidget, 0);\n";
    html += "</script>\n</body></html>\n";
    return html;
}

}  // namespace devserver
