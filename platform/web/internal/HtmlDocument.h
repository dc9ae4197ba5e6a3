// What the web view takes from a page's HTML: its title, the images to load,
// the scripts to run in document order, and the elements that scripts can
// reach (by id, forms and their controls). Parsed by the HTML parser; the
// tree itself is not kept.
//
// Hostile input: the text parsed is cut at kMaxHtmlBytes; start tags that
// would nest deeper than kMaxHtmlDepth are dropped (with as many of the end
// tags that follow; a "<" of the text right before a dropped tag is written
// "&lt;", so that it stays text), and so are the attributes of a tag past
// kMaxHtmlAttributes, which keeps the parser's work about linear; the tree is
// walked without recursion and its memory released in one piece; the lists
// below stop growing at their limits. `source` is the text after these cuts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::detail {

inline constexpr size_t kMaxHtmlBytes = 4 * 1024 * 1024;
inline constexpr size_t kMaxHtmlDepth = 512;
inline constexpr size_t kMaxHtmlAttributes = 256;
inline constexpr size_t kMaxHtmlElements = 10000;
inline constexpr size_t kMaxHtmlImages = 1000;
inline constexpr size_t kMaxHtmlScripts = 1000;

struct HtmlElement {
    std::string tag;  // lower case
    std::vector<std::pair<std::string, std::string>> attributes;
    // The source text between the start and the end tag (its inner HTML as
    // written): offsets into HtmlDocument::source.
    size_t innerBegin = 0;
    size_t innerEnd = 0;
    // The enclosing form (an index into HtmlDocument::elements), or -1.
    int64_t form = -1;
    // The initial value of a control: the value attribute, a text area's
    // text, a select's selected (or first) option.
    std::string value;
    bool checked = false;

    const std::string* attribute(std::string_view name) const;
};

struct HtmlScript {
    bool external = false;
    std::string text;  // inline source
    std::string src;   // as written, for an external script
};

struct HtmlDocument {
    std::string source;  // the text parsed (after any cut)
    std::string title;   // white space collapsed and trimmed
    std::optional<std::string> baseHref;
    std::vector<std::string> imageSources;  // src of each <img>, as written, in order
    std::vector<HtmlScript> scripts;
    std::vector<HtmlElement> elements;
    std::vector<size_t> forms;  // indexes into elements
    std::string bodyOnload;     // the body's onload attribute

    // Never fails: any byte sequence parses to some document.
    static HtmlDocument parse(std::string_view html);

    // The first element with the id, or nullopt.
    std::optional<size_t> elementById(std::string_view id) const;
};

// The charset a document declares in its first bytes (<meta charset> or the
// http-equiv form), lower case; nullopt when it declares none.
std::optional<std::string> sniffHtmlCharset(std::string_view html);

}  // namespace platform::detail
