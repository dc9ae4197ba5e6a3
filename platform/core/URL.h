// URLs: parsing and printing of absolute and relative URLs, resolution against
// a base URL, file URLs and path helpers.
//
// A URL is immutable and shared: it is held as std::shared_ptr<const URL>, and
// a missing URL is nullptr. It keeps the text it was made from exactly as
// given (relativeString) and, when made relative to another URL, that base
// URL; the accessors answer for the resolved URL (absoluteString).
//
// Accepted text: ASCII letters and digits, "-._~!$&'()*+,;=:@/?", "%" followed
// by two hex digits, at most one "#" (which starts the fragment), and "[" "]"
// in balanced pairs with none of "/?#;" between them (an IPv6 host is written
// in them; "a[]=1" in a query is fine). Anything else (blanks, "\"<>\\^`{|}",
// control characters, non-ASCII characters, a second "#", a stray "%") makes
// create() answer nullptr; text is never escaped on the caller's behalf. In
// the authority, brackets may only enclose the whole host, and the port must
// be decimal digits (at most 65535).
//
// Components follow RFC 1808: a URL with a scheme whose next character is not
// "/" ("mailto:a@b.c") cannot be decomposed; it has a scheme and a resource
// specifier, and nil host, path, query and fragment. Relative references are
// resolved as RFC 3986 section 5.2 says; a text that has a scheme ignores the
// base URL it is given.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

class URL : public std::enable_shared_from_this<URL> {
public:
    // nullptr when the text is not a legal URL (see above).
    static std::shared_ptr<const URL> create(std::string_view text);
    // The text relative to a base URL (nullptr: no base). When the text has a
    // scheme it is absolute and the base is dropped.
    static std::shared_ptr<const URL> create(std::string_view text, std::shared_ptr<const URL> base);
    // A "file" URL for a file-system path: the path is percent-escaped, and a
    // directory's URL ends in "/". A relative path is taken relative to the
    // current folder, which becomes the base URL. nullptr for an empty path.
    static std::shared_ptr<const URL> fileURL(std::string_view path, bool isDirectory);
    // As above, asking the file system whether the path is a folder.
    static std::shared_ptr<const URL> fileURL(std::string_view path);

    // The text as given.
    const std::string& relativeString() const { return relative_; }
    // The resolved text; relativeString() when there is no base URL.
    const std::string& absoluteString() const { return absolute_; }
    // The base URL given at creation (nullptr for none, or when the text was
    // absolute).
    const std::shared_ptr<const URL>& baseURL() const { return base_; }
    // This URL resolved, without a base URL.
    std::shared_ptr<const URL> absoluteURL() const;

    // The components of the resolved URL; nullopt when it has none. Escapes
    // are decoded in user, host and path (nullopt when they do not decode to
    // UTF-8) and kept in the others.
    std::optional<std::string> scheme() const;
    // Everything after "scheme:" of the given text, or the whole text when it
    // has no scheme.
    std::string resourceSpecifier() const;
    std::optional<std::string> user() const;
    std::optional<std::string> password() const;
    // Without the brackets of an IPv6 host; nullopt for an empty host.
    std::optional<std::string> host() const;
    std::optional<int64_t> port() const;
    // Decoded, without the parameters, with a trailing "/" removed (except for
    // "/" itself); "" when a decomposable URL has no path; nullopt when the URL
    // cannot be decomposed or the path does not decode.
    std::optional<std::string> path() const;
    // path() of the given text, not resolved against the base URL.
    std::optional<std::string> relativePath() const;
    // The ";params" of the last path segment, without the ";".
    std::optional<std::string> parameterString() const;
    std::optional<std::string> query() const;
    std::optional<std::string> fragment() const;

    // The path split at "/": a leading "/" is the first component; empty
    // components are left out. Empty when there is no path.
    std::vector<std::string> pathComponents() const;
    // The last of pathComponents(); "" when there is none.
    std::string lastPathComponent() const;
    // What follows the last "." of the last path component ("" when there is
    // none, or when the dot starts the component).
    std::string pathExtension() const;
    // Whether the scheme is "file" (in any case).
    bool isFileURL() const;

    // The URL with "." and ".." segments removed from its path (leading ".."
    // of a relative path are kept); the base URL stays.
    std::shared_ptr<const URL> standardizedURL() const;
    // The path with one more component (percent-escaped; a directory gets a
    // trailing "/"), keeping parameters, query and fragment. nullptr when the
    // URL cannot be decomposed.
    std::shared_ptr<const URL> URLByAppendingPathComponent(std::string_view component, bool isDirectory = false) const;
    // The path without its last component: "/a/b" and "/a/b/" give "/a/";
    // "/" and a path ending in ".." get "../" appended; "a" gives "./".
    // nullptr when the URL cannot be decomposed.
    std::shared_ptr<const URL> URLByDeletingLastPathComponent() const;
    // "." and the extension (percent-escaped) added to the last path
    // component. nullptr when there is no last component to extend, the
    // extension holds a "/", or the URL cannot be decomposed.
    std::shared_ptr<const URL> URLByAppendingPathExtension(std::string_view extension) const;

    // The relative string, followed by " -- " and the base URL's description
    // when there is a base.
    std::string description() const;

    // Equal when the relative strings are equal and so are the base URLs
    // (both absent, or equal).
    bool operator==(const URL& other) const;

    // The components of one URL text as written (escapes kept), before any
    // resolution.
    struct Parts {
        std::optional<std::string> scheme;
        bool decomposable = true;
        std::optional<std::string> authority;  // after "//", up to the path
        std::optional<std::string> user, password, host, port;
        std::string path;  // without the parameters
        std::optional<std::string> params, query, fragment;
        // Everything after "scheme:", or the whole text without a scheme.
        std::string resourceSpecifier;
    };

    static std::optional<Parts> parse(std::string_view text);

    // Made by the factories only.
    struct Private {
        explicit Private() = default;
    };
    URL(Private, std::string relative, std::shared_ptr<const URL> base, std::string absolute, Parts relativeParts,
        Parts absoluteParts);

private:
    std::shared_ptr<const URL> withRelativeParts(const Parts& parts) const;

    std::string relative_;
    std::shared_ptr<const URL> base_;
    std::string absolute_;
    Parts rel_;  // of relative_
    Parts abs_;  // of absolute_
};

// The name part of a host text: "name" of "name:port", "::1" of
// "[::1]:port"; a text with more than one ":" and no brackets is a bare IPv6
// address and stays whole.
std::string hostNameOfHost(std::string host);

}  // namespace platform
