// The document model's bounds on hostile markup: what the cuts leave out
// changes nothing else of the page.
#include "platform/web/internal/HtmlDocument.h"

#include <gtest/gtest.h>

#include <string>

using platform::detail::HtmlDocument;
using platform::detail::kMaxHtmlDepth;

namespace {

// Elements nested as deep as the bound allows.
std::string nestedToTheBound() {
    std::string html;
    for (size_t i = 0; i + 1 < kMaxHtmlDepth; ++i) html += "<div>";
    return html + "<div>";
}

}  // namespace

// A start or end tag dropped below the bound leaves the text around it as it
// was: a "<" of the text just before it does not open a tag with the text
// after it, and the text after the cuts needs no further cut.
TEST(HtmlDocumentTest, ATagDroppedBelowTheBoundJoinsNoTextIntoATag) {
    struct Case {
        const char* name;
        std::string inside;  // after the deepest element kept: <i> counts and is dropped there
        std::string last;    // the paragraph's text ends with this
    };
    const Case cases[] = {
        {"a start tag after a '<'", "<p id=open>x<<i>p id=fused>y", "y"},
        {"a start tag after '</'", "<p id=open>x</<i>p>y", "y"},
        {"an end tag after a '<'", "<p id=open>x<i>y<</i>p id=fused>z", "z"},
        // The script's end tag sits inside a comment of its text: it closes
        // the script all the same and is not an end tag to drop.
        {"a script's end tag below the bound", "<i><script><!-- x</script> --><p id=open>y</p><script>z</script>", "y"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const HtmlDocument doc = HtmlDocument::parse(nestedToTheBound() + c.inside + "</div>");
        EXPECT_FALSE(doc.elementById("fused")) << "the page has no such element";
        ASSERT_TRUE(doc.elementById("open"));
        const auto& paragraph = doc.elements[*doc.elementById("open")];
        const std::string inner =
            doc.source.substr(paragraph.innerBegin, paragraph.innerEnd - paragraph.innerBegin);
        EXPECT_TRUE(inner.ends_with(c.last)) << inner;

        const HtmlDocument again = HtmlDocument::parse(doc.source);
        EXPECT_EQ(again.source, doc.source);
        EXPECT_EQ(again.elements.size(), doc.elements.size());
    }
}
