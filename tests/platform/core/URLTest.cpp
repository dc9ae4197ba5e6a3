#include "platform/core/URL.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/TestSupport.h"

using platform::URL;

namespace {

using Str = std::optional<std::string>;

Str opt(const char* s) { return s ? Str(s) : std::nullopt; }

std::shared_ptr<const URL> must(std::string_view text, std::shared_ptr<const URL> base = nullptr) {
    auto url = URL::create(text, std::move(base));
    EXPECT_TRUE(url) << text;
    return url;
}

// The absolute string, or "(nil)" for a missing URL.
std::string absoluteText(const std::shared_ptr<const URL>& url) { return url ? url->absoluteString() : "(nil)"; }

}  // namespace

TEST(URL, ParsesComponents) {
    struct Case {
        const char* text;
        const char* scheme;
        const char* user;
        const char* password;
        const char* host;
        int64_t port;  // -1: none
        const char* path;
        const char* params;
        const char* query;
        const char* fragment;
        const char* resourceSpecifier;
    };
    const Case cases[] = {
        {"http://us%20er:pa%20ss@www.example.com:8080/a/b%20c/d.html;p?q=1&r=%20#frag", "http", "us er", "pa%20ss",
         "www.example.com", 8080, "/a/b c/d.html", "p", "q=1&r=%20", "frag",
         "//us%20er:pa%20ss@www.example.com:8080/a/b%20c/d.html;p?q=1&r=%20#frag"},
        {"http://example.com", "http", nullptr, nullptr, "example.com", -1, "", nullptr, nullptr, nullptr,
         "//example.com"},
        {"http://example.com/", "http", nullptr, nullptr, "example.com", -1, "/", nullptr, nullptr, nullptr,
         "//example.com/"},
        {"HTTP://Example.com:/dir/?#", "HTTP", nullptr, nullptr, "Example.com", -1, "/dir", nullptr, "", "",
         "//Example.com:/dir/?#"},
        {"http://u@h", "http", "u", nullptr, "h", -1, "", nullptr, nullptr, nullptr, "//u@h"},
        {"http://[::1]:80/x", "http", nullptr, nullptr, "::1", 80, "/x", nullptr, nullptr, nullptr, "//[::1]:80/x"},
        {"http://[fe80::1%25en0]/", "http", nullptr, nullptr, "fe80::1%en0", -1, "/", nullptr, nullptr, nullptr,
         "//[fe80::1%25en0]/"},
        {"http://a/b;x/c;y", "http", nullptr, nullptr, "a", -1, "/b;x/c", "y", nullptr, nullptr, "//a/b;x/c;y"},
        {"http://a/?c=[1]&d[]=2", "http", nullptr, nullptr, "a", -1, "/", nullptr, "c=[1]&d[]=2", nullptr,
         "//a/?c=[1]&d[]=2"},
        {"http://a/%E4%BD%A0%2F", "http", nullptr, nullptr, "a", -1, "/\xE4\xBD\xA0", nullptr, nullptr, nullptr,
         "//a/%E4%BD%A0%2F"},
        {"http://a/%FF", "http", nullptr, nullptr, "a", -1, nullptr, nullptr, nullptr, nullptr, "//a/%FF"},
        {"tovaranapp://share?function%3Dshare&url%3Dx", "tovaranapp", nullptr, nullptr, "share", -1, "", nullptr,
         "function%3Dshare&url%3Dx", nullptr, "//share?function%3Dshare&url%3Dx"},
        {"file:///tmp/a%20b/", "file", nullptr, nullptr, nullptr, -1, "/tmp/a b", nullptr, nullptr, nullptr,
         "///tmp/a%20b/"},
        {"http:/a/b", "http", nullptr, nullptr, nullptr, -1, "/a/b", nullptr, nullptr, nullptr, "/a/b"},
        // Not decomposable: only a scheme and a resource specifier.
        {"mailto:someone@example.com?subject=hi#x", "mailto", nullptr, nullptr, nullptr, -1, nullptr, nullptr,
         nullptr, nullptr, "someone@example.com?subject=hi#x"},
        {"about:", "about", nullptr, nullptr, nullptr, -1, nullptr, nullptr, nullptr, nullptr, ""},
        // Relative references.
        {"/relative/path?x#y", nullptr, nullptr, nullptr, nullptr, -1, "/relative/path", nullptr, "x", "y",
         "/relative/path?x#y"},
        {"//host:1/p", nullptr, nullptr, nullptr, "host", 1, "/p", nullptr, nullptr, nullptr, "//host:1/p"},
        {"1a:b/c", nullptr, nullptr, nullptr, nullptr, -1, "1a:b/c", nullptr, nullptr, nullptr, "1a:b/c"},
        {"", nullptr, nullptr, nullptr, nullptr, -1, "", nullptr, nullptr, nullptr, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto url = URL::create(c.text);
        ASSERT_TRUE(url);
        EXPECT_EQ(url->absoluteString(), c.text);
        EXPECT_EQ(url->relativeString(), c.text);
        EXPECT_FALSE(url->baseURL());
        EXPECT_EQ(url->scheme(), opt(c.scheme));
        EXPECT_EQ(url->user(), opt(c.user));
        EXPECT_EQ(url->password(), opt(c.password));
        EXPECT_EQ(url->host(), opt(c.host));
        EXPECT_EQ(url->port(), c.port < 0 ? std::nullopt : std::optional<int64_t>(c.port));
        EXPECT_EQ(url->path(), opt(c.path));
        EXPECT_EQ(url->parameterString(), opt(c.params));
        EXPECT_EQ(url->query(), opt(c.query));
        EXPECT_EQ(url->fragment(), opt(c.fragment));
        EXPECT_EQ(url->resourceSpecifier(), c.resourceSpecifier);
    }
}

TEST(URL, RefusesIllegalText) {
    const char* refused[] = {
        "http://a b/",           "http://a/ ",        " http://a/",       "http://a/\xC3\xA9",
        "http://a/\t",           "http://a/%",        "http://a/%2",      "http://a/%zz",
        "http://a/%%41",         "http://a/#x#y",     "http://a/\"",      "http://a/<b>",
        "http://a/{x}",          "http://a/|",        "http://a/\\",      "http://a/^",
        "http://a/`",            "http://[::1/",      "http://a/b]",      "http://a/[",
        "http://a/[[1]]",        "http://a/[#]",      "http://[xyz]/",    "http://[]/",
        "http://[::1]x/",        "http://a[b]/",      "http://u[1]@h/",   "http://a:port/",
        "http://a:99999/",       "http://a:1:2/",     "http://[::1%zone]/",
        "http://[::1%25]/",     "http://a/b[/]",     "http://a/b[?]",    "http://a/b[;]",
    };
    for (const char* text : refused) EXPECT_FALSE(URL::create(text)) << text;
    EXPECT_FALSE(URL::create(std::string_view("http://a/\0", 10)));
    // Already-escaped forms of the same characters are fine.
    EXPECT_TRUE(URL::create("http://a/%20%C3%A9%7B%7D%23?%5B#%25"));
    EXPECT_FALSE(URL::create("a b", URL::create("http://a/")));
}

TEST(URL, ResolvesRFC3986Examples) {
    const auto base = must("http://a/b/c/d;p?q");
    const std::pair<const char*, const char*> examples[] = {
        // Normal examples.
        {"g:h", "g:h"},
        {"g", "http://a/b/c/g"},
        {"./g", "http://a/b/c/g"},
        {"g/", "http://a/b/c/g/"},
        {"/g", "http://a/g"},
        {"//g", "http://g"},
        {"?y", "http://a/b/c/d;p?y"},
        {"g?y", "http://a/b/c/g?y"},
        {"#s", "http://a/b/c/d;p?q#s"},
        {"g#s", "http://a/b/c/g#s"},
        {"g?y#s", "http://a/b/c/g?y#s"},
        {";x", "http://a/b/c/;x"},
        {"g;x", "http://a/b/c/g;x"},
        {"g;x?y#s", "http://a/b/c/g;x?y#s"},
        {"", "http://a/b/c/d;p?q"},
        {".", "http://a/b/c/"},
        {"./", "http://a/b/c/"},
        {"..", "http://a/b/"},
        {"../", "http://a/b/"},
        {"../g", "http://a/b/g"},
        {"../..", "http://a/"},
        {"../../", "http://a/"},
        {"../../g", "http://a/g"},
        // Abnormal examples.
        {"../../../g", "http://a/g"},
        {"../../../../g", "http://a/g"},
        {"/./g", "http://a/g"},
        {"/../g", "http://a/g"},
        {"g.", "http://a/b/c/g."},
        {".g", "http://a/b/c/.g"},
        {"g..", "http://a/b/c/g.."},
        {"..g", "http://a/b/c/..g"},
        {"./../g", "http://a/b/g"},
        {"./g/.", "http://a/b/c/g/"},
        {"g/./h", "http://a/b/c/g/h"},
        {"g/../h", "http://a/b/c/h"},
        {"g;x=1/./y", "http://a/b/c/g;x=1/y"},
        {"g;x=1/../y", "http://a/b/c/y"},
        {"g?y/./x", "http://a/b/c/g?y/./x"},
        {"g?y/../x", "http://a/b/c/g?y/../x"},
        {"g#s/./x", "http://a/b/c/g#s/./x"},
        {"g#s/../x", "http://a/b/c/g#s/../x"},
        {"http:g", "http:g"},
    };
    for (const auto& [reference, expected] : examples) {
        SCOPED_TRACE(reference);
        auto url = URL::create(reference, base);
        ASSERT_TRUE(url);
        EXPECT_EQ(url->absoluteString(), expected);
        EXPECT_EQ(url->relativeString(), reference);
        // A reference with a scheme is absolute and keeps no base.
        const bool hasScheme = std::string_view(reference).find(':') != std::string_view::npos;
        EXPECT_EQ(url->baseURL() == base, !hasScheme);
    }

    // Other bases: no path, an authority-less path, a relative base.
    EXPECT_EQ(absoluteText(URL::create("g", must("http://a"))), "http://a/g");
    EXPECT_EQ(absoluteText(URL::create("?y", must("http://a"))), "http://a?y");
    EXPECT_EQ(absoluteText(URL::create("g", must("file:/x/y"))), "file:/x/g");
    EXPECT_EQ(absoluteText(URL::create("../g", must("x/y/z"))), "x/g");
    EXPECT_EQ(absoluteText(URL::create("g", must("h", must("http://a/b/")))), "http://a/b/g");
    // Results that would read back differently keep their meaning.
    EXPECT_EQ(absoluteText(URL::create("../c:d", must("x"))), "./c:d");
    EXPECT_EQ(absoluteText(URL::create(".//g", must("/a"))), "/.//g");
    EXPECT_EQ(URL::create(".//g", must("/a"))->host(), std::nullopt);
}

TEST(URL, AccessorsAnswerForTheResolvedURL) {
    const auto base = must("http://u:p@a:8/b/c;p?q#f");
    const auto url = must("g/h.txt?y#s", base);
    EXPECT_EQ(url->absoluteString(), "http://u:p@a:8/b/g/h.txt?y#s");
    EXPECT_EQ(url->scheme(), "http");
    EXPECT_EQ(url->user(), "u");
    EXPECT_EQ(url->password(), "p");
    EXPECT_EQ(url->host(), "a");
    EXPECT_EQ(url->port(), 8);
    EXPECT_EQ(url->path(), "/b/g/h.txt");
    EXPECT_EQ(url->relativePath(), "g/h.txt");
    EXPECT_EQ(url->resourceSpecifier(), "g/h.txt?y#s");
    EXPECT_EQ(url->query(), "y");
    EXPECT_EQ(url->fragment(), "s");
    EXPECT_EQ(url->parameterString(), std::nullopt);
    EXPECT_EQ(url->lastPathComponent(), "h.txt");
    EXPECT_EQ(url->pathExtension(), "txt");

    const auto fragmentOnly = must("#s", base);
    EXPECT_EQ(fragmentOnly->query(), "q");
    EXPECT_EQ(fragmentOnly->parameterString(), "p");
    EXPECT_EQ(fragmentOnly->fragment(), "s");
    EXPECT_EQ(fragmentOnly->relativePath(), "");

    // The resolved URL, without a base.
    const auto absolute = url->absoluteURL();
    EXPECT_FALSE(absolute->baseURL());
    EXPECT_EQ(absolute->relativeString(), url->absoluteString());
    EXPECT_EQ(base->absoluteURL(), base);
    EXPECT_EQ(url->description(), "g/h.txt?y#s -- http://u:p@a:8/b/c;p?q#f");
}

TEST(URL, EqualityComparesRelativeStringAndBase) {
    const auto base = must("http://a/b/");
    EXPECT_EQ(*must("c", base), *must("c", must("http://a/b/")));
    EXPECT_FALSE(*must("c", base) == *must("http://a/b/c"));  // same absolute string
    EXPECT_FALSE(*must("c", base) == *must("c"));
    EXPECT_FALSE(*must("c", base) == *must("c", must("http://a/x/")));
    EXPECT_FALSE(*must("http://a/B") == *must("http://a/b"));
    EXPECT_EQ(*must("http://a/b"), *must("http://a/b"));
}

TEST(URL, FileURLs) {
    auto url = URL::fileURL("/tmp/a b/c#?;%[\xC3\xA9].txt", false);
    ASSERT_TRUE(url);
    EXPECT_EQ(url->absoluteString(), "file:///tmp/a%20b/c%23%3F%3B%25%5B%C3%A9%5D.txt");
    EXPECT_TRUE(url->isFileURL());
    EXPECT_EQ(url->host(), std::nullopt);
    EXPECT_EQ(url->path(), "/tmp/a b/c#?;%[\xC3\xA9].txt");
    EXPECT_EQ(url->parameterString(), std::nullopt);
    EXPECT_EQ(url->lastPathComponent(), "c#?;%[\xC3\xA9].txt");
    EXPECT_EQ(url->pathExtension(), "txt");

    EXPECT_EQ(absoluteText(URL::fileURL("/tmp/dir", true)), "file:///tmp/dir/");
    EXPECT_EQ(URL::fileURL("/tmp/dir", true)->path(), "/tmp/dir");
    EXPECT_EQ(absoluteText(URL::fileURL("/", true)), "file:///");
    EXPECT_FALSE(URL::fileURL("", false));

    // Asking the file system.
    testsupport::TempDir dir;
    std::filesystem::create_directory(dir.path() / "sub");
    EXPECT_EQ(absoluteText(URL::fileURL((dir.path() / "sub").string())),
              "file://" + (dir.path() / "sub").string() + "/");
    EXPECT_EQ(absoluteText(URL::fileURL((dir.path() / "none").string())), "file://" + (dir.path() / "none").string());

    // A relative path is relative to the current folder.
    const std::string cwd = std::filesystem::current_path().string();
    auto relative = URL::fileURL("rel/x:y", false);
    ASSERT_TRUE(relative);
    EXPECT_EQ(relative->relativeString(), "rel/x:y");
    ASSERT_TRUE(relative->baseURL());
    EXPECT_EQ(relative->baseURL()->path(), cwd);
    EXPECT_EQ(relative->path(), cwd + "/rel/x:y");
    EXPECT_TRUE(relative->isFileURL());
    // A first segment with ":" must not read as a scheme.
    EXPECT_EQ(URL::fileURL("a:b", false)->relativeString(), "./a:b");
    EXPECT_EQ(URL::fileURL("a:b", false)->path(), cwd + "/a:b");

    EXPECT_TRUE(must("FILE:///x")->isFileURL());
    EXPECT_FALSE(must("http://x/file")->isFileURL());
    EXPECT_FALSE(must("/x")->isFileURL());
}

TEST(URL, PathHelpers) {
    struct Case {
        const char* url;
        std::shared_ptr<const URL> (*op)(const URL&);
        const char* expected;  // "(nil)" for no URL
    };
    const Case cases[] = {
        {"http://a/b", [](const URL& u) { return u.URLByAppendingPathComponent("c"); }, "http://a/b/c"},
        {"http://a/b/", [](const URL& u) { return u.URLByAppendingPathComponent("c"); }, "http://a/b/c"},
        {"http://a", [](const URL& u) { return u.URLByAppendingPathComponent("c"); }, "http://a/c"},
        {"http://a/b?q=1#f", [](const URL& u) { return u.URLByAppendingPathComponent("c d;e?"); },
         "http://a/b/c%20d%3Be%3F?q=1#f"},
        {"http://a/b", [](const URL& u) { return u.URLByAppendingPathComponent("c", true); }, "http://a/b/c/"},
        {"dir", [](const URL& u) { return u.URLByAppendingPathComponent("f"); }, "dir/f"},
        {"", [](const URL& u) { return u.URLByAppendingPathComponent("x:y"); }, "./x:y"},
        {"mailto:x", [](const URL& u) { return u.URLByAppendingPathComponent("c"); }, "(nil)"},

        {"http://a/b/c", [](const URL& u) { return u.URLByDeletingLastPathComponent(); }, "http://a/b/"},
        {"http://a/b/c/", [](const URL& u) { return u.URLByDeletingLastPathComponent(); }, "http://a/b/"},
        {"http://a/b/c;p?q", [](const URL& u) { return u.URLByDeletingLastPathComponent(); }, "http://a/b/?q"},
        {"http://a/", [](const URL& u) { return u.URLByDeletingLastPathComponent(); }, "http://a/../"},
        {"http://a", [](const URL& u) { return u.URLByDeletingLastPathComponent(); }, "http://a/../"},
        {"http://a/b/..", [](const URL& u) { return u.URLByDeletingLastPathComponent(); }, "http://a/b/../../"},
        {"a", [](const URL& u) { return u.URLByDeletingLastPathComponent(); }, "./"},
        {"mailto:x", [](const URL& u) { return u.URLByDeletingLastPathComponent(); }, "(nil)"},

        {"http://a/b", [](const URL& u) { return u.URLByAppendingPathExtension("txt"); }, "http://a/b.txt"},
        {"http://a/b/?q", [](const URL& u) { return u.URLByAppendingPathExtension("t x"); }, "http://a/b.t%20x/?q"},
        {"http://a/", [](const URL& u) { return u.URLByAppendingPathExtension("txt"); }, "(nil)"},
        {"http://a/b", [](const URL& u) { return u.URLByAppendingPathExtension("x/y"); }, "(nil)"},

        {"http://a/b/./c/../d", [](const URL& u) { return u.standardizedURL(); }, "http://a/b/d"},
        {"http://a/../x/.", [](const URL& u) { return u.standardizedURL(); }, "http://a/x/"},
        {"http://a/./b?x/../y#./z", [](const URL& u) { return u.standardizedURL(); }, "http://a/b?x/../y#./z"},
        {"../a/./b/../../../c", [](const URL& u) { return u.standardizedURL(); }, "../../c"},
        {"a/..", [](const URL& u) { return u.standardizedURL(); }, "./"},
        {"mailto:x/../y", [](const URL& u) { return u.standardizedURL(); }, "mailto:x/../y"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(absoluteText(c.op(*must(c.url))), c.expected);
    }

    // A relative URL keeps its base.
    const auto base = must("http://h/p/");
    const auto changed = must("d/./e", base)->standardizedURL()->URLByAppendingPathComponent("f");
    EXPECT_EQ(changed->relativeString(), "d/e/f");
    EXPECT_EQ(changed->baseURL(), base);
    EXPECT_EQ(changed->absoluteString(), "http://h/p/d/e/f");
}

TEST(URL, PathComponents) {
    struct Case {
        const char* url;
        std::vector<std::string> components;
        const char* last;
        const char* extension;
    };
    const Case cases[] = {
        {"http://a/b//c.d/", {"/", "b", "c.d"}, "c.d", "d"},
        {"http://a/x%2Fy/f.tar.gz", {"/", "x", "y", "f.tar.gz"}, "f.tar.gz", "gz"},
        {"http://a/", {"/"}, "/", ""},
        {"http://a", {}, "", ""},
        {"http://a/.hidden", {"/", ".hidden"}, ".hidden", ""},
        {"rel/x.", {"rel", "x."}, "x.", ""},
        {"mailto:a@b.c", {}, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        auto url = must(c.url);
        EXPECT_EQ(url->pathComponents(), c.components);
        EXPECT_EQ(url->lastPathComponent(), c.last);
        EXPECT_EQ(url->pathExtension(), c.extension);
    }
}
