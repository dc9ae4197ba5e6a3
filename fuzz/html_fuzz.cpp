// The input as a page's HTML, twice over.
//
// The document model alone: what the parser keeps holds its limits and its
// own indexes (inner ranges inside the text, forms and the controls' forms
// pointing at forms), the title is collapsed, and the text after the cuts
// (`source`) parses again to the very same document: the cuts leave nothing
// to cut.
//
// Then in a web view (its scripts run, with short limits; the run loop turns
// a little so its timers fire). No network: images are not requested, the
// shared URL cache answers every other request with an empty body, and the
// delegate refuses every navigation but the first. When the page has no
// script that could change what scripts see, the title, the forms and the
// elements found by id read through the page's script model as the document
// has them.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/JSON.h"
#include "platform/core/Log.h"
#include "platform/core/Text.h"
#include "platform/core/URL.h"
#include "platform/core/Value.h"
#include "platform/net/URLCache.h"
#include "platform/net/URLResponse.h"
#include "platform/threads/RunLoop.h"
#include "platform/web/WebView.h"
#include "platform/web/internal/HtmlDocument.h"

using namespace platform;
using detail::HtmlDocument;
using detail::HtmlElement;

namespace {

void check(bool condition) {
    if (!condition) __builtin_trap();
}

class AnswerEverything final : public URLCache {
public:
    AnswerEverything() : URLCache(0, 0) {}
    std::shared_ptr<CachedURLResponse> cachedResponseForRequest(const URLRequest& request) override {
        return std::make_shared<CachedURLResponse>(
            std::make_shared<URLResponse>(request.URL, "text/plain", 0, std::nullopt), Data{});
    }
};

class FirstOnly final : public WebViewDelegate {
public:
    bool shouldStartLoadWithRequest(const std::shared_ptr<WebView>&, const URLRequest&,
                                    WebViewNavigationType) override {
        return asked++ == 0;
    }
    void webViewDidFinishLoad(const std::shared_ptr<WebView>&) override { ended = finished = true; }
    void didFailLoadWithError(const std::shared_ptr<WebView>&, const Error&) override { ended = true; }
    int asked = 0;
    bool ended = false;
    bool finished = false;
};

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

void checkDocument(const HtmlDocument& doc, size_t inputSize) {
    check(doc.source.size() <= std::min(inputSize, detail::kMaxHtmlBytes));
    check(doc.imageSources.size() <= detail::kMaxHtmlImages && doc.scripts.size() <= detail::kMaxHtmlScripts &&
          doc.elements.size() <= detail::kMaxHtmlElements);
    // White space collapsed and trimmed.
    for (size_t i = 0; i < doc.title.size(); ++i) {
        const char c = doc.title[i];
        check(!isBlank(c) || (c == ' ' && i > 0 && i + 1 < doc.title.size() && doc.title[i + 1] != ' '));
    }
    size_t form = 0;
    for (size_t i = 0; i < doc.elements.size(); ++i) {
        const HtmlElement& e = doc.elements[i];
        check(e.attributes.size() <= detail::kMaxHtmlAttributes);
        check(e.innerBegin <= e.innerEnd && e.innerEnd <= doc.source.size());
        check(e.form == -1 || (e.form >= 0 && size_t(e.form) < i && doc.elements[size_t(e.form)].tag == "form"));
        if (e.tag == "form") {
            check(form < doc.forms.size() && doc.forms[form] == i);
            ++form;
        }
    }
    check(form == doc.forms.size());
}

bool sameDocument(const HtmlDocument& a, const HtmlDocument& b) {
    if (a.source != b.source || a.title != b.title || a.baseHref != b.baseHref || a.imageSources != b.imageSources ||
        a.forms != b.forms || a.bodyOnload != b.bodyOnload || a.scripts.size() != b.scripts.size() ||
        a.elements.size() != b.elements.size())
        return false;
    for (size_t i = 0; i < a.scripts.size(); ++i) {
        const auto &x = a.scripts[i], &y = b.scripts[i];
        if (x.external != y.external || x.text != y.text || x.src != y.src) return false;
    }
    for (size_t i = 0; i < a.elements.size(); ++i) {
        const auto &x = a.elements[i], &y = b.elements[i];
        if (x.tag != y.tag || x.attributes != y.attributes || x.innerBegin != y.innerBegin ||
            x.innerEnd != y.innerEnd || x.form != y.form || x.value != y.value || x.checked != y.checked)
            return false;
    }
    return true;
}

// A JavaScript string literal of the text: its JSON form, where the line and
// paragraph separators (which JSON leaves as they are) are escaped.
std::string literal(const std::string& text) {
    const auto json = JSON::write(Value(text), JSONWritingOptions{.fragmentsAllowed = true});
    check(json.has_value());
    std::string out(json->begin(), json->end());
    for (const auto& [raw, escaped] : {std::pair{"\u2028", "\\u2028"}, std::pair{"\u2029", "\\u2029"}}) {
        for (size_t at = out.find(raw); at != std::string::npos; at = out.find(raw, at + 6))
            out.replace(at, std::string_view(raw).size(), escaped);
    }
    return out;
}

// What a script of the page answers; nullopt when it ran out of time or
// memory, or the page got no scripts because setting them up took longer
// than the short limit (the machine may be busy): that says nothing of the
// page.
std::optional<std::string> evaluate(const std::shared_ptr<WebView>& webView, const std::string& script) {
    Error error;
    std::string answer = webView->stringByEvaluatingJavaScriptFromString(script, &error);
    if (error.is(kWebErrorDomain, WebError::JavaScriptTimedOut) ||
        error.is(kWebErrorDomain, WebError::JavaScriptOutOfMemory) ||
        error.is(kWebErrorDomain, WebError::JavaScriptStopped))
        return std::nullopt;
    check(error.domain.empty());
    return answer;
}

// What a script of the page reads, compared with the document the page was
// made of (the input as UTF-8 text, as loadHTMLString hands it over): the
// title, the number of forms, and the first elements with an id as
// getElementById finds them. One script asks for all of it, as JSON.
void checkScriptModel(const std::shared_ptr<WebView>& webView, std::string_view html, const HtmlDocument& parsed) {
    if (html.starts_with("\xFF\xFE") || html.starts_with("\xFE\xFF")) return;  // read as UTF-16
    const bool bom = html.starts_with("\xEF\xBB\xBF");
    if (bom) html.remove_prefix(3);
    std::string text = validUTF8(html);
    std::optional<HtmlDocument> reparsed;
    if (bom || text != html) reparsed = HtmlDocument::parse(text);
    const HtmlDocument& doc = reparsed ? *reparsed : parsed;
    if (!doc.scripts.empty() || !doc.bodyOnload.empty()) return;

    Value::Array expected{Value(doc.title), Value(doc.forms.size())};
    std::string ids;
    for (const HtmlElement& e : doc.elements) {
        const std::string* id = e.attribute("id");
        if (!id) continue;
        const HtmlElement& first = doc.elements[*doc.elementById(*id)];
        const std::string inner = doc.source.substr(first.innerBegin, first.innerEnd - first.innerBegin);
        expected.push_back(Value::array({Value(first.tag), Value(*id), Value(inner)}));
        ids += (ids.empty() ? "" : ",") + literal(*id);
        if (expected.size() == 10) break;
    }
    // No script of the page runs any more: the check may take its time.
    webView->scriptTimeLimit = 2;
    const auto answer = evaluate(webView,
                                 "(function () { var out = [document.title, document.forms.length], ids = [" + ids +
                                     "]; ids.forEach(function (id) { var e = document.getElementById(id); "
                                     "out.push(e ? [e.localName, e.id, e.innerHTML] : null); }); "
                                     "return JSON.stringify(out); })()");
    if (!answer) return;
    const auto read = JSON::read(dataFromString(*answer));
    check(read && *read == Value(std::move(expected)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool once = [] {
        setLogSink([](std::string_view) {});
        URLCache::setSharedURLCache(std::make_shared<AnswerEverything>());
        return true;
    }();
    (void)once;
    const std::string_view html(reinterpret_cast<const char*>(data), size);

    const HtmlDocument doc = HtmlDocument::parse(html);
    checkDocument(doc, size);
    check(sameDocument(doc, HtmlDocument::parse(doc.source)));

    auto delegate = std::make_shared<FirstOnly>();
    auto webView = std::make_shared<WebView>();
    webView->delegate = delegate;
    webView->loadsImages = false;
    webView->scriptTimeLimit = 0.05;
    webView->scriptMemoryLimit = 8 * 1024 * 1024;
    webView->loadHTMLString(std::string(html), URL::create("about:blank"));
    RunLoop::current()->runUntil([&] { return delegate->ended; }, 1.0);
    RunLoop::current()->runUntil([] { return false; }, 0.002);
    if (delegate->finished) checkScriptModel(webView, html, doc);
    (void)webView->stringByEvaluatingJavaScriptFromString("document.title");
    return 0;
}
