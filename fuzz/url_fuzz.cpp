// Parses the input as a URL, and as "base\nreference" resolved against each
// other, printing and re-reading what comes out and checking that the path
// helpers answer for every decomposable URL.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/core/URL.h"

namespace {

void check(bool condition) {
    if (!condition) __builtin_trap();
}

void exercise(const std::shared_ptr<const platform::URL>& url) {
    if (!url) return;
    (void)url->scheme();
    (void)url->user();
    (void)url->password();
    (void)url->host();
    (void)url->port();
    (void)url->parameterString();
    (void)url->query();
    (void)url->fragment();
    (void)url->resourceSpecifier();
    (void)url->relativePath();
    (void)url->pathExtension();
    (void)url->isFileURL();
    (void)url->description();
    const auto components = url->pathComponents();
    for (const auto& c : components) check(!c.empty());

    // What an URL prints reads back as an equal URL.
    auto again = platform::URL::create(url->relativeString(), url->baseURL());
    check(again && *again == *url && again->absoluteString() == url->absoluteString());
    auto absolute = url->absoluteURL();
    check(absolute && absolute->absoluteString() == url->absoluteString() && !absolute->baseURL());

    // The helpers work on the given text, which can be decomposed unless it
    // has a scheme not followed by "/".
    const bool ownScheme = !url->baseURL() && url->scheme();
    const bool decomposable = !ownScheme || url->resourceSpecifier().starts_with('/');
    auto standardized = url->standardizedURL();
    check(standardized != nullptr);
    auto appended = url->URLByAppendingPathComponent("a b/c;d");
    auto deleted = url->URLByDeletingLastPathComponent();
    auto extended = url->URLByAppendingPathExtension("e");
    if (decomposable) check(appended && deleted);
    if (appended) check(appended->baseURL() == url->baseURL());
    (void)extended;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto whole = platform::URL::create(text);
    if (whole) check(whole->absoluteString() == text);
    exercise(whole);

    const size_t newline = text.find('\n');
    if (newline == std::string_view::npos) return 0;
    auto base = platform::URL::create(text.substr(0, newline));
    auto url = platform::URL::create(text.substr(newline + 1), base);
    exercise(url);
    if (url && url->scheme()) {
        // A resolved URL with a scheme resolves to itself.
        auto resolved = platform::URL::create(url->absoluteString(), base);
        check(resolved && resolved->absoluteString() == url->absoluteString());
    }
    return 0;
}
