/*
 * Reduces a page's HTML to flat lists that outlive the parser's tree. The text first passes
 * through a scan that bounds nesting and attributes, and the result is stored as the document's
 * source before parsing, because the parser's nodes point into that string and offsets are
 * computed from it. The tree is then walked once in document order with an explicit stack, copying
 * out what is wanted, and it disappears with its arena when parsing returns. Charset sniffing is
 * separate: it looks only at the leading bytes and needs no tree.
 */
#include "platform/web/internal/HtmlDocument.h"

#include <gumbo.h>

#include <algorithm>
#include <cctype>

#include "platform/web/internal/WebViewArena.h"

namespace platform::detail {

namespace {

// Shared by all inline scripts of one page, not a limit for each.
constexpr size_t kMaxInlineScriptBytes = 4 * 1024 * 1024;

bool isTextNode(const GumboNode* n) {
    return n->type == GUMBO_NODE_TEXT || n->type == GUMBO_NODE_WHITESPACE || n->type == GUMBO_NODE_CDATA ||
           n->type == GUMBO_NODE_COMMENT;
}

// A template node stores its data in v.element like an ordinary element, so both can be read the
// same way.
bool isElementNode(const GumboNode* n) { return n->type == GUMBO_NODE_ELEMENT || n->type == GUMBO_NODE_TEMPLATE; }

// Answers nullptr for nodes that cannot have children; callers must test for it before reading the
// length.
const GumboVector* childrenOf(const GumboNode* n) {
    if (n->type == GUMBO_NODE_DOCUMENT) return &n->v.document.children;
    if (isElementNode(n)) return &n->v.element.children;
    return nullptr;
}

std::string lowercase(std::string s) {
    // The cast matters: tolower is undefined for negative values, which bytes above 0x7F become
    // where char is signed.
    for (auto& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// The parser has names only for the tags it knows. For others the name is cut out of the start tag
// as written, and is empty when the element has no source text.
std::string tagName(const GumboElement& e) {
    if (e.tag != GUMBO_TAG_UNKNOWN) return gumbo_normalized_tagname(e.tag);
    GumboStringPiece piece = e.original_tag;
    if (!piece.data || piece.length == 0) return {};
    gumbo_tag_from_original_text(&piece);
    return lowercase(std::string(piece.data, piece.length));
}

// The pointer belongs to the parser's tree, so the value must be copied before the arena goes. An
// attribute that is present but empty gives "", not nullptr.
const char* attributeValue(const GumboElement& e, const char* name) {
    const GumboAttribute* a = gumbo_get_attribute(&e.attributes, name);
    return a ? a->value : nullptr;
}

// The text of the element's direct text children.
std::string directText(const GumboElement& e) {
    std::string text;
    for (unsigned i = 0; i < e.children.length; ++i) {
        auto* c = static_cast<const GumboNode*>(e.children.data[i]);
        // Comments share the text member but must not leak into titles, scripts or values.
        if (c->type == GUMBO_NODE_TEXT || c->type == GUMBO_NODE_WHITESPACE || c->type == GUMBO_NODE_CDATA)
            text += c->v.text.text;
    }
    return text;
}

std::string collapseWhitespace(std::string_view s) {
    std::string out;
    bool space = false;
    for (char c : s) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f') {
            // A blank is only remembered here and written before the next visible character, which
            // trims both ends as well: " a \n b " becomes "a b".
            space = !out.empty();
        } else {
            if (space) out += ' ';
            space = false;
            out += c;
        }
    }
    return out;
}

bool isScriptType(const char* type) {
    // A script without a type, or with an empty one, is taken as JavaScript. Otherwise a part of
    // the type is enough, so "text/javascript; charset=utf-8" passes while "application/json" and
    // "module" do not.
    if (!type || !*type) return true;
    const std::string t = lowercase(type);
    return t.find("javascript") != std::string::npos || t.find("ecmascript") != std::string::npos ||
           t.find("jscript") != std::string::npos;
}

// Inside a form these are recorded even without an id.
bool isControl(GumboTag tag) {
    return tag == GUMBO_TAG_INPUT || tag == GUMBO_TAG_SELECT || tag == GUMBO_TAG_TEXTAREA || tag == GUMBO_TAG_BUTTON;
}

// The value of a select: its selected option's (the last one marked), else
// the first option's.
std::string selectValue(const GumboElement& select) {
    std::optional<std::string> first, selected;
    auto visit = [&](const GumboNode* n) {
        if (n->type != GUMBO_NODE_ELEMENT || n->v.element.tag != GUMBO_TAG_OPTION) return;
        const auto& o = n->v.element;
        const char* v = attributeValue(o, "value");
        // An empty value attribute still wins over the option's text; only a missing one falls
        // back to it.
        std::string value = v ? std::string(v) : collapseWhitespace(directText(o));
        if (!first) first = value;
        // Overwritten by each marked option, so with a, b (selected) and c (selected) the answer
        // is "c".
        if (gumbo_get_attribute(&o.attributes, "selected")) selected = value;
    };
    for (unsigned i = 0; i < select.children.length; ++i) {
        auto* c = static_cast<const GumboNode*>(select.children.data[i]);
        // Options are looked for directly in the select and one level down in its groups; visit
        // ignores any other node.
        if (c->type == GUMBO_NODE_ELEMENT && c->v.element.tag == GUMBO_TAG_OPTGROUP) {
            for (unsigned j = 0; j < c->v.element.children.length; ++j)
                visit(static_cast<const GumboNode*>(c->v.element.children.data[j]));
        } else {
            visit(c);
        }
    }
    return selected ? *selected : first.value_or("");
}

// --- Bounding what the parser sees ------------------------------------------------------
//
// The parser's work grows with the square of the nesting depth (each start
// tag looks down the stack of open elements) and of the attributes of one
// tag (each is compared with those before it). A quick scan of the tags
// drops the start tags that would nest deeper than kMaxHtmlDepth, with as
// many of the end tags that follow, and the attributes of a tag past
// kMaxHtmlAttributes. The scan knows the tags that are void, that close
// themselves or are closed implicitly (they do not count), and the elements
// whose text is not markup.

bool isVoidOrImplicit(std::string_view name) {
    // If these counted, a list of 600 <li> without end tags would seem 600 levels deep, although
    // the parser closes each one at the next and the tree stays flat.
    static constexpr std::string_view kNames[] = {
        "area", "base", "br", "col", "embed", "hr", "img", "input", "keygen", "link", "meta", "param", "source",
        "track", "wbr", "p", "li", "dt", "dd", "option", "optgroup", "tr", "td", "th", "thead", "tbody", "tfoot",
        "colgroup", "caption", "rb", "rt", "rp", "rtc", "html", "head", "body", "frame", "basefont", "bgsound",
        "image", "menuitem"};
    return std::find(std::begin(kNames), std::end(kNames), name) != std::end(kNames);
}

// The scan jumps over the content of these, so that a "<div>" inside a script's string is not
// counted as a tag.
bool isRawText(std::string_view name) {
    return name == "script" || name == "style" || name == "textarea" || name == "title" || name == "xmp" ||
           name == "iframe" || name == "noembed" || name == "noframes" || name == "noscript";
}

bool isTagNameChar(char c) {
    return c != '>' && c != '/' && c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f';
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// Only the haystack is lowered, so the needle must already be lower case. Answers npos when there
// is no match.
size_t findIgnoringCase(std::string_view haystack, std::string_view needle, size_t from) {
    for (size_t i = from; i + needle.size() <= haystack.size(); ++i) {
        size_t k = 0;
        while (k < needle.size() && std::tolower(static_cast<unsigned char>(haystack[i + k])) == needle[k]) ++k;
        if (k == needle.size()) return i;
    }
    return std::string_view::npos;
}

// The text with the excess removed; nullopt when nothing had to go.
std::optional<std::string> boundMarkup(std::string_view html) {
    std::string out;
    size_t copied = 0;  // html[0, copied) is in `out` (or needs no copy while nothing changed)
    bool changed = false;
    // Expects end to be at or after copied; a smaller value would make the length wrap around.
    auto keepUpTo = [&](size_t end) {
        out.append(html.substr(copied, end - copied));
        copied = end;
    };
    // Leaves out the tag html[begin, end). A "<" or "</" of the text just
    // before it would open a tag with the text after it ("a<<b>i>" must not
    // become "a<i>"): that "<" is written as a character reference.
    auto dropTag = [&](size_t begin, size_t end) {
        keepUpTo(begin);
        // For "a<<b>i>" the output ends in "a<" here and becomes "a&lt;", so the "i>" that follows
        // stays text. With "</" the character two back is the one replaced.
        const size_t at = out.ends_with("</") ? out.size() - 2 : out.ends_with('<') ? out.size() - 1 : out.size();
        if (at < out.size()) out.replace(at, 1, "&lt;");
        copied = end;
        changed = true;
    };
    // depth counts the kept tags that are open, dropped the removed start tags whose end tags are
    // still to come. Whenever dropped is above zero, depth stands at kMaxHtmlDepth.
    size_t depth = 0, dropped = 0;
    size_t i = 0;
    const size_t n = html.size();
    while (i < n) {
        const size_t lt = html.find('<', i);
        if (lt == std::string_view::npos || lt + 1 >= n) break;
        const char next = html[lt + 1];
        if (next == '!') {
            if (html.substr(lt, 4) == "<!--") {
                const size_t end = html.find("-->", lt + 4);
                // Markup that never ends leaves nothing more to count. Leaving the loop does not
                // lose the rest: it is appended at the end if anything was changed.
                if (end == std::string_view::npos) break;
                i = end + 3;
            } else {
                const size_t end = html.find('>', lt + 2);
                if (end == std::string_view::npos) break;
                i = end + 1;
            }
            continue;
        }
        if (next == '?') {
            const size_t end = html.find('>', lt + 2);
            if (end == std::string_view::npos) break;
            i = end + 1;
            continue;
        }
        const bool endTag = next == '/';
        size_t p = lt + (endTag ? 2 : 1);
        // A "<" or "</" without a letter after it, as in "a < b", opens no tag. Scanning resumes
        // at the very next character because a real tag may start there, as in "<<b>".
        if (p >= n || !std::isalpha(static_cast<unsigned char>(html[p]))) {
            i = lt + 1;
            continue;
        }
        const size_t nameStart = p;
        while (p < n && isTagNameChar(html[p])) ++p;
        const std::string name = lowercase(std::string(html.substr(nameStart, p - nameStart)));

        // The attributes, up to the tag's end.
        size_t attributes = 0, cut = std::string_view::npos;
        bool selfClosing = false;
        // Each pass moves p forward, even for a stray "=" without a name, so the loop ends at the
        // ">" or at the end of the text.
        while (p < n && html[p] != '>') {
            if (isBlank(html[p])) {
                ++p;
                continue;
            }
            if (html[p] == '/') {
                selfClosing = p + 1 < n && html[p + 1] == '>';
                ++p;
                continue;
            }
            // Marks where attribute number 257 begins, once; the loop goes on because the tag's
            // real end must still be found.
            if (++attributes > kMaxHtmlAttributes && cut == std::string_view::npos) cut = p;
            while (p < n && html[p] != '=' && html[p] != '>' && !isBlank(html[p]) && html[p] != '/')
                ++p;
            while (p < n && isBlank(html[p])) ++p;
            if (p < n && html[p] == '=') {
                ++p;
                while (p < n && isBlank(html[p])) ++p;
                if (p < n && (html[p] == '"' || html[p] == '\'')) {
                    // A quoted value is skipped whole, since a ">" inside it does not end the tag.
                    // Without a closing quote the tag has no end either, and the scan stops below.
                    const size_t close = html.find(html[p], p + 1);
                    p = close == std::string_view::npos ? n : close + 1;
                } else {
                    while (p < n && html[p] != '>' && !isBlank(html[p])) ++p;
                }
            }
        }
        if (p >= n) break;  // the last tag never ends: the parser takes it as text
        const size_t tagEnd = p + 1;

        if (endTag) {
            if (!isVoidOrImplicit(name)) {
                // Dropped tags are the innermost ones, so their end tags come first. With 514
                // nested <div>, the last two start tags go, the first two </div> go with them, and
                // the third lowers depth to 511. Names are not compared, and surplus end tags at
                // depth 0 change nothing.
                if (dropped > 0) {
                    dropTag(lt, tagEnd);
                    --dropped;
                } else if (depth > 0) {
                    --depth;
                }
            }
            i = tagEnd;
            continue;
        }
        const bool counts = !selfClosing && !isVoidOrImplicit(name) && !isRawText(name) && name != "plaintext";
        if (counts && depth >= kMaxHtmlDepth) {
            dropTag(lt, tagEnd);
            ++dropped;
            i = tagEnd;
            continue;
        }
        // Keeps the tag with its first kMaxHtmlAttributes attributes and closes it again by hand,
        // as the original ending lies in the part left out.
        if (cut != std::string_view::npos) {
            keepUpTo(cut);
            out += selfClosing ? "/>" : ">";
            copied = tagEnd;
            changed = true;
        }
        if (counts) ++depth;
        i = tagEnd;
        // Nothing ends this element: all that follows is text, so there are no more tags to bound.
        if (name == "plaintext") break;
        if (isRawText(name)) {
            // The element's text and its end tag are passed over whole: the
            // start tag did not count, so neither does the end tag, and it is
            // never dropped (a dropped one would let the text run on to a
            // later end tag when the cut text is parsed again).
            const size_t close = findIgnoringCase(html, "</" + name, i);
            if (close == std::string_view::npos) break;
            const size_t closeEnd = html.find('>', close);
            if (closeEnd == std::string_view::npos) break;
            i = closeEnd + 1;
        }
    }
    // Spares the caller's text a second copy in the usual case; the caller then stores the input
    // itself.
    if (!changed) return std::nullopt;
    keepUpTo(n);
    return out;
}

// These two match the parser's allocator callbacks; the first argument is the userdata set in the
// options, here the arena.
void* arenaAllocate(void* arena, size_t size) { return static_cast<WebViewArena*>(arena)->allocate(size); }
void arenaRelease(void* arena, void* p) { static_cast<WebViewArena*>(arena)->release(p); }

}  // namespace

// Names are compared exactly and the first match wins. The pointer leads into the attributes
// vector and holds only while that is unchanged.
const std::string* HtmlElement::attribute(std::string_view name) const {
    for (const auto& [n, v] : attributes)
        if (n == name) return &v;
    return nullptr;
}

// A linear search in document order, so of duplicate ids the first is found. Elements left out at
// kMaxHtmlElements cannot be found.
std::optional<size_t> HtmlDocument::elementById(std::string_view id) const {
    for (size_t i = 0; i < elements.size(); ++i) {
        const std::string* v = elements[i].attribute("id");
        if (v && *v == id) return i;
    }
    return std::nullopt;
}

HtmlDocument HtmlDocument::parse(std::string_view html) {
    HtmlDocument doc;
    // A cut by bytes, which may fall inside a tag or a multi-byte character; the parser accepts
    // such an ending.
    html = html.substr(0, std::min(html.size(), kMaxHtmlBytes));
    if (auto bounded = boundMarkup(html))
        doc.source = std::move(*bounded);
    else
        doc.source.assign(html);

    // The tree lives in the arena and goes with it: the parser's own release
    // of the tree would recurse once per level of nesting.
    WebViewArena arena;
    GumboOptions options = kGumboDefaultOptions;
    options.allocator = arenaAllocate;
    options.deallocator = arenaRelease;
    options.userdata = &arena;
    // Parse errors are not read here, so none are recorded; broken markup would otherwise fill the
    // arena with them.
    options.max_errors = 0;
    // From here until the walk ends doc.source must not change: the nodes' original text pointers
    // lead into its buffer.
    const GumboOutput* output = gumbo_parse_with_options(&options, doc.source.data(), doc.source.size());
    // Without a tree the caller still gets a document, with its source set and its lists empty.
    if (!output || !output->document) return doc;

    const char* const base = doc.source.data();
    const size_t size = doc.source.size();
    // Elements the parser inserted itself, such as a missing <body>, have no source text; they
    // take the fallback. A pointer just past the last byte is accepted, as it is a valid end.
    auto offsetOf = [&](const char* p, size_t fallback) -> size_t {
        if (!p || p < base || p > base + size) return fallback;
        return size_t(p - base);
    };

    bool haveTitle = false;
    size_t inlineScriptBytes = 0;

    struct Frame {
        const GumboNode* node;
        unsigned next = 0;    // the next child to visit
        size_t end = 0;       // where the content seen so far ends in the source
        int64_t entry = -1;   // this element's index in doc.elements
        int64_t form = -1;    // the enclosing form's index
    };
    std::vector<Frame> stack;
    stack.push_back(Frame{output->document});

    while (!stack.empty()) {
        Frame& top = stack.back();
        const GumboVector* children = childrenOf(top.node);
        if (children && top.next < children->length) {
            // Advanced before the child is pushed, so that the walk continues with the next
            // sibling when it comes back to this frame.
            auto* child = static_cast<const GumboNode*>(children->data[top.next++]);
            if (isTextNode(child)) {
                const GumboStringPiece& t = child->v.text.original_text;
                // The maximum keeps the end from moving back: the parser may move nodes, such as
                // stray text in a table, so tree order is not always source order.
                top.end = std::max(top.end, offsetOf(t.data ? t.data + t.length : nullptr, top.end));
                continue;
            }
            if (!isElementNode(child)) continue;
            const GumboElement& e = child->v.element;
            const int64_t form = top.form;
            Frame frame{child};
            frame.form = form;
            frame.end = offsetOf(e.original_tag.data ? e.original_tag.data + e.original_tag.length : nullptr, top.end);

            const GumboTag tag = e.tag;
            // The namespace test keeps an SVG <title> from becoming the page's title. The first
            // HTML title decides even when it is empty.
            if (tag == GUMBO_TAG_TITLE && !haveTitle && e.tag_namespace == GUMBO_NAMESPACE_HTML) {
                haveTitle = true;
                doc.title = collapseWhitespace(directText(e));
            } else if (tag == GUMBO_TAG_BASE && !doc.baseHref) {
                // A <base> without href leaves this unset, so a later one can still supply it.
                if (const char* href = attributeValue(e, "href")) doc.baseHref = href;
            } else if (tag == GUMBO_TAG_IMG) {
                const char* src = attributeValue(e, "src");
                if (src && *src && doc.imageSources.size() < kMaxHtmlImages) doc.imageSources.emplace_back(src);
            } else if (tag == GUMBO_TAG_SCRIPT && doc.scripts.size() < kMaxHtmlScripts &&
                       isScriptType(attributeValue(e, "type"))) {
                HtmlScript script;
                // The mere presence of src makes the script external, even when it is empty, and
                // its inline text is then ignored.
                if (const char* src = attributeValue(e, "src")) {
                    script.external = true;
                    script.src = src;
                    doc.scripts.push_back(std::move(script));
                } else {
                    script.text = directText(e);
                    // Grows also for a script that is then left out, so once the limit is passed
                    // no later inline script is taken, while external ones still are.
                    inlineScriptBytes += script.text.size();
                    if (inlineScriptBytes <= kMaxInlineScriptBytes) doc.scripts.push_back(std::move(script));
                }
            } else if (tag == GUMBO_TAG_BODY && doc.bodyOnload.empty()) {
                if (const char* onload = attributeValue(e, "onload")) doc.bodyOnload = onload;
            }

            // Controls outside a form are recorded only when they have an id.
            const bool wanted = gumbo_get_attribute(&e.attributes, "id") || tag == GUMBO_TAG_FORM ||
                                (isControl(tag) && form >= 0);
            if (wanted && doc.elements.size() < kMaxHtmlElements) {
                HtmlElement element;
                element.tag = tagName(e);
                for (unsigned i = 0; i < e.attributes.length && i < kMaxHtmlAttributes; ++i) {
                    auto* a = static_cast<const GumboAttribute*>(e.attributes.data[i]);
                    element.attributes.emplace_back(a->name, a->value);
                }
                // The form around this element; a form does not name itself here, it becomes the
                // enclosing form only for its descendants.
                element.form = form;
                if (tag == GUMBO_TAG_TEXTAREA) {
                    element.value = directText(e);
                } else if (tag == GUMBO_TAG_SELECT) {
                    element.value = selectValue(e);
                } else if (const char* v = attributeValue(e, "value")) {
                    element.value = v;
                }
                // Presence alone counts, so checked="false" is checked too.
                element.checked = gumbo_get_attribute(&e.attributes, "checked") != nullptr;
                // The content begins right after the start tag. The end is provisional and is set
                // when the element's frame is finished.
                element.innerBegin = element.innerEnd = frame.end;
                frame.entry = int64_t(doc.elements.size());
                doc.elements.push_back(std::move(element));
                if (tag == GUMBO_TAG_FORM) {
                    doc.forms.push_back(size_t(frame.entry));
                    frame.form = frame.entry;
                }
            }
            stack.push_back(frame);  // `top` is not used past this point
            continue;
        }

        // All children seen: the element's content ends before its end tag,
        // or where its last descendant ends when the end tag was implied.
        size_t end = top.end;
        if (isElementNode(top.node)) {
            const GumboElement& e = top.node->v.element;
            const GumboStringPiece& endTag = e.original_end_tag;
            const bool hasEndTag = endTag.data && endTag.length > 0;
            if (top.entry >= 0) {
                auto& element = doc.elements[size_t(top.entry)];
                // For "<div id=a>hi</div>" at offset 0, innerBegin is 10 and the end tag starts at
                // 12, so innerEnd is 12. The parent is then told 18, the offset after the end tag.
                element.innerEnd = hasEndTag ? offsetOf(endTag.data, end) : end;
                // Moved nodes could put the end before the beginning; this keeps the range valid
                // for taking a substring.
                if (element.innerEnd < element.innerBegin) element.innerEnd = element.innerBegin;
            }
            if (hasEndTag) end = std::max(end, offsetOf(endTag.data + endTag.length, end));
        }
        stack.pop_back();
        // Hands the end up to the parent, which needs it when its own end tag is implied: in "<p
        // id=a>x<b>y</b>" the paragraph's content reaches past "</b>".
        if (!stack.empty()) stack.back().end = std::max(stack.back().end, end);
    }
    return doc;
}

std::optional<std::string> sniffHtmlCharset(std::string_view html) {
    // Lowered once, so that tags match in any case and the name comes out in lower case.
    const std::string head = lowercase(std::string(html.substr(0, std::min<size_t>(html.size(), 1024))));
    size_t pos = 0;
    while ((pos = head.find("<meta", pos)) != std::string::npos) {
        const size_t close = head.find('>', pos);
        const std::string_view tag = std::string_view(head).substr(pos, close == std::string::npos ? std::string::npos
                                                                                                     : close - pos);
        // Steps past this "<meta" before any of the exits below, so each continue searches further
        // on instead of finding the same tag again.
        pos += 5;
        // One search serves both forms, since the content of an http-equiv tag holds "charset=" as
        // well: content="text/html; charset=ISO-8859-1" gives "iso-8859-1".
        size_t c = tag.find("charset");
        if (c == std::string_view::npos) continue;
        c += 7;
        while (c < tag.size() && (tag[c] == ' ' || tag[c] == '\t')) ++c;
        // Skips a tag where the word is not followed by "=", such as name="charset".
        if (c >= tag.size() || tag[c] != '=') continue;
        ++c;
        while (c < tag.size() && (tag[c] == ' ' || tag[c] == '"' || tag[c] == '\'')) ++c;
        std::string name;
        while (c < tag.size() && (std::isalnum(static_cast<unsigned char>(tag[c])) || tag[c] == '-' || tag[c] == '_' ||
                                  tag[c] == ':' || tag[c] == '.'))
            name += tag[c++];
        // An empty name does not count as a declaration, and the search goes on with the next
        // <meta>.
        if (!name.empty()) return name;
    }
    return std::nullopt;
}

}  // namespace platform::detail
