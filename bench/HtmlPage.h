// A page as the baselines of the page-loading benchmarks take it with the
// libraries the web view is built on, used directly: parsed into a tree by
// the HTML parser (the pictures' addresses, the title, the inline scripts),
// and its inline scripts run on a fresh heap of the JavaScript engine.
#pragma once

#include <duktape.h>
#include <gumbo.h>

#include <algorithm>
#include <string>
#include <vector>

namespace bench {

// What a baseline takes from a parsed page: the pictures' addresses (in
// order, without repeats), the title and the inline scripts' text.
struct ParsedPage {
    std::vector<std::string> pictures;
    std::string title;
    std::vector<std::string> scripts;
};

// The text of an element's text children.
inline std::string childText(const GumboNode* node) {
    std::string text;
    const GumboVector& children = node->v.element.children;
    for (unsigned i = 0; i < children.length; ++i) {
        const auto* child = static_cast<const GumboNode*>(children.data[i]);
        if (child->type == GUMBO_NODE_TEXT || child->type == GUMBO_NODE_CDATA ||
            child->type == GUMBO_NODE_WHITESPACE)
            text += child->v.text.text;
    }
    return text;
}

inline void collect(const GumboNode* node, ParsedPage& page) {
    if (node->type != GUMBO_NODE_ELEMENT && node->type != GUMBO_NODE_DOCUMENT) return;
    if (node->type == GUMBO_NODE_ELEMENT) {
        const GumboElement& element = node->v.element;
        if (element.tag == GUMBO_TAG_IMG) {
            if (const GumboAttribute* src = gumbo_get_attribute(&element.attributes, "src")) {
                if (std::find(page.pictures.begin(), page.pictures.end(), src->value) == page.pictures.end())
                    page.pictures.emplace_back(src->value);
            }
        } else if (element.tag == GUMBO_TAG_TITLE && page.title.empty()) {
            page.title = childText(node);
        } else if (element.tag == GUMBO_TAG_SCRIPT && !gumbo_get_attribute(&element.attributes, "src")) {
            page.scripts.push_back(childText(node));
        }
    }
    const GumboVector& children =
        node->type == GUMBO_NODE_DOCUMENT ? node->v.document.children : node->v.element.children;
    for (unsigned i = 0; i < children.length; ++i) collect(static_cast<const GumboNode*>(children.data[i]), page);
}

inline ParsedPage parsePage(const std::string& html) {
    ParsedPage page;
    GumboOutput* output = gumbo_parse_with_options(&kGumboDefaultOptions, html.data(), html.size());
    collect(output->document, page);
    gumbo_destroy_output(&kGumboDefaultOptions, output);
    return page;
}

// Runs the page's scripts on a fresh engine heap whose `document` holds the
// title; false when one throws.
inline bool runScripts(const ParsedPage& page) {
    duk_context* context = duk_create_heap_default();
    if (!context) return false;
    duk_push_object(context);
    duk_push_lstring(context, page.title.data(), page.title.size());
    duk_put_prop_string(context, -2, "title");
    duk_put_global_string(context, "document");
    bool ok = true;
    for (const auto& script : page.scripts) {
        if (duk_peval_lstring(context, script.data(), script.size()) != 0) ok = false;
        duk_pop(context);
    }
    duk_destroy_heap(context);
    return ok;
}

}  // namespace bench
