/*
 * Parses URL text into components, resolves relative references against a base and derives new
 * URLs from existing ones. Creation parses the given text and, when it has no scheme and a base
 * exists, resolves it against the base's absolute string and parses that result too. A URL thus
 * holds two sets of parts: those of the text as given and those of the absolute form. Most
 * accessors read the absolute set. The editing methods copy the relative set, change its path,
 * write it out as text and create a new URL with the same base, so edits pass the same checks as
 * fresh input and existing objects are not modified.
 */
#include "platform/core/URL.h"

#include <filesystem>
#include <system_error>

#include "platform/core/Text.h"

namespace platform {

namespace {

// Plain ASCII comparisons, so the answer does not depend on the locale and a negative char is
// simply no match.
bool isAlpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }
bool isUnreserved(char c) {
    return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}
// Characters that may appear as they are anywhere in a URL.
bool isPlainURLCharacter(char c) {
    if (isUnreserved(c)) return true;
    // '%', '#', '[' and ']' are absent because hasLegalCharacters must check them in context.
    switch (c) {
        case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',':
        case ';': case '=': case ':': case '@': case '/': case '?':
            return true;
        default:
            return false;
    }
}

// The character-level rules: plain characters, "%XX" escapes, one "#", and
// brackets in balanced, unnested pairs. No separator of components or path
// segments may stand between two brackets, so that every piece the URL is
// cut into, and every path built from its segments, keeps them balanced.
bool hasLegalCharacters(std::string_view s) {
    bool sawHash = false, inBrackets = false;
    for (size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        // Must come before the plain-character test, which would accept '/', '?' and ';'.
        if (inBrackets && (c == '/' || c == '?' || c == ';' || c == '#')) return false;
        if (isPlainURLCharacter(c)) continue;
        switch (c) {
            case '%':
                // Both digits must lie inside the text: "a%4" has size 3 and fails at i = 1, while
                // "a%41" passes.
                if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) return false;
                i += 2;
                break;
            case '#':
                if (sawHash) return false;
                sawHash = true;
                break;
            case '[':
                if (inBrackets) return false;
                inBrackets = true;
                break;
            case ']':
                if (!inBrackets) return false;
                inBrackets = false;
                break;
            default:
                return false;
        }
    }
    // A bracket still open at the end is refused. Empty text passes, so an empty reference is
    // legal.
    return !inBrackets;
}

// The length of a scheme followed by ":" at the start of s (RFC 3986:
// ALPHA *( ALPHA / DIGIT / "+" / "-" / "." )), or 0 when there is none.
size_t schemeLength(std::string_view s) {
    if (s.empty() || !isAlpha(s[0])) return 0;
    size_t i = 1;
    while (i < s.size() && (isAlpha(s[i]) || isDigit(s[i]) || s[i] == '+' || s[i] == '-' || s[i] == '.')) ++i;
    return i < s.size() && s[i] == ':' ? i : 0;
}

// The inside of "[...]": an IPv6 address of hex digits, ":" and "." (for an
// embedded IPv4 address), optionally followed by a zone ("%25" and unreserved
// characters or escapes).
bool isIPLiteral(std::string_view s) {
    size_t i = 0;
    bool colon = false;
    for (; i < s.size() && s[i] != '%'; ++i) {
        if (s[i] == ':') colon = true;
        else if (!isHex(s[i]) && s[i] != '.') return false;
    }
    if (!colon) return false;
    if (i == s.size()) return true;
    // The zone must not be empty. In "fe80::1%25en0" the scan stops at 7, "%25" is matched there
    // and the zone starts at 10.
    if (s.substr(i, 3) != "%25" || i + 3 == s.size()) return false;
    for (i += 3; i < s.size(); ++i)
        if (!isUnreserved(s[i]) && s[i] != '%') return false;  // escapes were checked already
    return true;
}

// Fills the user, password, host and port from the text between "//" and the path. "me:pw@h:80"
// gives "me", "pw", "h" and "80", all still percent-escaped. On false, p may be half filled and
// must be discarded, as parse does.
bool parseAuthority(std::string_view auth, URL::Parts& p) {
    std::string_view hostport = auth;
    if (const size_t at = auth.find('@'); at != std::string_view::npos) {
        const std::string_view userinfo = auth.substr(0, at);
        if (userinfo.find_first_of("[]") != std::string_view::npos) return false;
        const size_t colon = userinfo.find(':');
        // With no colon, substr takes the whole userinfo and the password stays unset; "me:@h" has
        // an empty password instead.
        p.user = std::string(userinfo.substr(0, colon));
        if (colon != std::string_view::npos) p.password = std::string(userinfo.substr(colon + 1));
        hostport = auth.substr(at + 1);
    }
    std::string_view host, port;
    bool hasPort = false;
    // A bracketed host is handled apart because its own colons must not be taken for the port
    // separator. The stored host keeps its brackets: "[::1]:8080" gives "[::1]" and "8080".
    if (!hostport.empty() && hostport[0] == '[') {
        const size_t close = hostport.find(']');
        if (close == std::string_view::npos || !isIPLiteral(hostport.substr(1, close - 1))) return false;
        host = hostport.substr(0, close + 1);
        const std::string_view after = hostport.substr(close + 1);
        if (!after.empty()) {
            if (after[0] != ':') return false;
            hasPort = true;
            port = after.substr(1);
        }
    } else {
        // The first colon splits host and port, so in "a:1:2" the port would be "1:2", which the
        // digit check refuses.
        const size_t colon = hostport.find(':');
        host = hostport.substr(0, colon);
        if (host.find_first_of("[]") != std::string_view::npos) return false;
        if (colon != std::string_view::npos) hasPort = true, port = hostport.substr(colon + 1);
    }
    p.host = std::string(host);
    if (hasPort) {
        // Five digits at most keep value below 100000, so the sum cannot overflow before the range
        // check. An empty port, as in "h:", is accepted and stored as an empty string.
        if (port.size() > 5) return false;
        unsigned value = 0;
        for (char c : port) {
            if (!isDigit(c)) return false;
            value = value * 10 + unsigned(c - '0');
        }
        if (value > 65535) return false;
        p.port = std::string(port);
    }
    return true;
}

// ---------------------------------------------------------------------------
// RFC 3986 resolution

struct Reference {
    std::optional<std::string_view> scheme, authority, query, fragment;
    std::string_view path;
};

// RFC 3986 appendix B, with the scheme held to its grammar.
Reference splitReference(std::string_view s) {
    Reference r;
    if (const size_t n = schemeLength(s)) {
        r.scheme = s.substr(0, n);
        s.remove_prefix(n + 1);
    }
    // The fragment is cut first because it may contain '?' and '/', then the query because it may
    // contain '/'. In "a#b?c" the fragment is "b?c" and there is no query.
    if (const size_t hash = s.find('#'); hash != std::string_view::npos) {
        r.fragment = s.substr(hash + 1);
        s = s.substr(0, hash);
    }
    if (const size_t q = s.find('?'); q != std::string_view::npos) {
        r.query = s.substr(q + 1);
        s = s.substr(0, q);
    }
    if (s.starts_with("//")) {
        const size_t end = s.find('/', 2);
        r.authority = s.substr(2, end == std::string_view::npos ? std::string_view::npos : end - 2);
        s = end == std::string_view::npos ? std::string_view() : s.substr(end);
    }
    // Parameters after ";" are not split off here, so they stay with their segment through the
    // merging.
    r.path = s;
    return r;
}

// RFC 3986 section 5.2.4.
std::string removeDotSegments(std::string_view in) {
    std::string out;
    // Removes the last segment together with its leading slash. On empty output it does nothing,
    // so "/../a" gives "/a".
    auto popSegment = [&out] {
        const size_t slash = out.rfind('/');
        out.erase(slash == std::string::npos ? 0 : slash);
    };
    // Each pass shortens the input or replaces it with "/", which the next pass consumes. For
    // "/a/b/../c" the output grows to "/a/b", "/../" leaves "/c" and cuts the output to "/a", and
    // the result is "/a/c".
    while (!in.empty()) {
        if (in.starts_with("../")) {
            in.remove_prefix(3);
        } else if (in.starts_with("./")) {
            in.remove_prefix(2);
        } else if (in.starts_with("/./")) {
            in.remove_prefix(2);
        } else if (in == "/.") {
            in = "/";
        } else if (in.starts_with("/../")) {
            in.remove_prefix(3);
            popSegment();
        } else if (in == "/..") {
            in = "/";
            popSegment();
        } else if (in == "." || in == "..") {
            in = {};
        } else {
            // Searching from 1 keeps a leading slash with its segment and consumes at least one
            // character.
            const size_t next = in.find('/', 1);
            const size_t n = next == std::string_view::npos ? in.size() : next;
            out.append(in.substr(0, n));
            in.remove_prefix(n);
        }
    }
    return out;
}

// RFC 3986 section 5.2.2, for a reference without a scheme, and 5.3.
std::string resolve(std::string_view baseText, std::string_view referenceText) {
    const Reference base = splitReference(baseText);
    const Reference ref = splitReference(referenceText);
    std::optional<std::string_view> authority, query;
    std::string path;
    if (ref.authority) {
        authority = ref.authority;
        path = removeDotSegments(ref.path);
        query = ref.query;
    } else {
        authority = base.authority;
        if (ref.path.empty()) {
            path = base.path;
            query = ref.query ? ref.query : base.query;
        } else {
            if (ref.path.starts_with('/')) {
                path = removeDotSegments(ref.path);
            } else {
                std::string merged;
                if (base.authority && base.path.empty()) {
                    merged = "/";
                } else {
                    // The reference replaces what follows the base path's last slash: "/a/b" and
                    // "c" merge to "/a/c".
                    const size_t slash = base.path.rfind('/');
                    if (slash != std::string_view::npos) merged = base.path.substr(0, slash + 1);
                }
                merged += ref.path;
                path = removeDotSegments(merged);
            }
            query = ref.query;
        }
    }
    if (!authority) {
        // Keep the path from reading as an authority, or its first segment
        // as a scheme, when the text is read again.
        if (path.starts_with("//")) path.insert(0, "/.");
        else if (!base.scheme && schemeLength(path) > 0) path.insert(0, "./");
    }
    std::string out;
    // The fragment comes from the reference alone; the base's is dropped.
    if (base.scheme) out.append(*base.scheme).append(":");
    if (authority) out.append("//").append(*authority);
    out += path;
    if (query) out.append("?").append(*query);
    if (ref.fragment) out.append("#").append(*ref.fragment);
    return out;
}

// ---------------------------------------------------------------------------
// Paths

std::optional<std::string> decodedPath(const URL::Parts& p) {
    if (!p.decomposable) return std::nullopt;
    auto decoded = percentDecode(p.path);
    // One trailing slash is dropped, so "/a/" reads as "/a", while the root "/" stays whole.
    if (decoded && decoded->size() > 1 && decoded->back() == '/') decoded->pop_back();
    return decoded;
}

// "." and ".." removed; a relative path keeps the ".." that climb above it.
std::string standardizePath(std::string_view path) {
    if (path.empty()) return {};
    const bool absolute = path[0] == '/';
    if (absolute) path.remove_prefix(1);
    std::vector<std::string_view> out;
    size_t start = 0;
    while (true) {
        const size_t slash = path.find('/', start);
        const bool last = slash == std::string_view::npos;
        const std::string_view seg = path.substr(start, last ? std::string_view::npos : slash - start);
        if (seg == ".") {
            // A final "." or ".." stands for a directory; the empty segment added for it makes the
            // joined path end in a slash, so "a/." becomes "a/".
            if (last) out.emplace_back();
        } else if (seg == "..") {
            // Only a real segment can be cancelled. For "../a/../../b" the list goes "..", then
            // ".." and "a", then "..", then ".." twice, and the result is "../../b". An absolute
            // path drops the surplus ".." at the root.
            if (!out.empty() && out.back() != "..")
                out.pop_back();
            else if (!absolute)
                out.push_back(seg);
            if (last) out.emplace_back();
        } else {
            out.push_back(seg);
        }
        if (last) break;
        start = slash + 1;
    }
    std::string result = absolute ? "/" : "";
    for (size_t i = 0; i < out.size(); ++i) {
        if (i) result += '/';
        result += out[i];
    }
    // A relative path that cancels out, such as "a/..", must not become empty: an empty reference
    // resolves to the base's own path rather than its directory.
    return !absolute && result.empty() ? "./" : result;
}

// Rebuilds text from the parts. The authority is written from its own string, so changing only the
// user, host or port in p has no effect here.
std::string compose(const URL::Parts& p) {
    std::string s;
    if (p.scheme) s.append(*p.scheme).append(":");
    if (!p.decomposable) return s + p.resourceSpecifier;
    if (p.authority) {
        s.append("//").append(*p.authority);
    } else if (p.path.starts_with("//")) {
        s += "/.";  // keeps the path from reading as an authority
    } else if (!p.scheme && schemeLength(p.path) > 0) {
        s += "./";  // keeps a first segment with ":" from reading as a scheme
    }
    s += p.path;
    if (p.params) s.append(";").append(*p.params);
    if (p.query) s.append("?").append(*p.query);
    if (p.fragment) s.append("#").append(*p.fragment);
    return s;
}

}  // namespace

URL::URL(Private, std::string relative, std::shared_ptr<const URL> base, std::string absolute, Parts relativeParts,
         Parts absoluteParts)
    : relative_(std::move(relative)),
      base_(std::move(base)),
      absolute_(std::move(absolute)),
      rel_(std::move(relativeParts)),
      abs_(std::move(absoluteParts)) {}

std::optional<URL::Parts> URL::parse(std::string_view s) {
    // Runs before any splitting, since the later steps rely on complete escapes and balanced
    // brackets.
    if (!hasLegalCharacters(s)) return std::nullopt;
    Parts p;
    std::string_view rest = s;
    if (const size_t n = schemeLength(s)) {
        p.scheme = std::string(s.substr(0, n));
        rest.remove_prefix(n + 1);
    }
    p.resourceSpecifier = std::string(rest);
    // "mailto:a@b" ends here with a scheme and resource specifier only, whereas text without a
    // scheme is always decomposed.
    if (p.scheme && !rest.starts_with('/')) {
        // Not decomposable: only the scheme and what follows it.
        p.decomposable = false;
        return p;
    }
    if (const size_t hash = rest.find('#'); hash != std::string_view::npos) {
        p.fragment = std::string(rest.substr(hash + 1));
        rest = rest.substr(0, hash);
    }
    if (rest.starts_with("//")) {
        // A '?' ends the authority as well, so "//h?q" has the host "h" and an empty path.
        const size_t end = rest.find_first_of("/?", 2);
        const std::string_view auth = rest.substr(2, end == std::string_view::npos ? std::string_view::npos : end - 2);
        p.authority = std::string(auth);
        if (!parseAuthority(auth, p)) return std::nullopt;
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    }
    if (const size_t q = rest.find('?'); q != std::string_view::npos) {
        p.query = std::string(rest.substr(q + 1));
        rest = rest.substr(0, q);
    }
    // Only a ";" in the last segment starts the parameters: "/a;x/b;y" has the path "/a;x/b" and
    // the parameters "y".
    const size_t lastSlash = rest.rfind('/');
    if (const size_t semi = rest.find(';', lastSlash == std::string_view::npos ? 0 : lastSlash);
        semi != std::string_view::npos) {
        p.params = std::string(rest.substr(semi + 1));
        rest = rest.substr(0, semi);
    }
    p.path = std::string(rest);
    return p;
}

std::shared_ptr<const URL> URL::create(std::string_view text) { return create(text, nullptr); }

std::shared_ptr<const URL> URL::create(std::string_view text, std::shared_ptr<const URL> base) {
    auto rel = parse(text);
    if (!rel) return nullptr;
    // Text with its own scheme ignores the base, and none is stored. Its dot segments stay as
    // written, since resolve is not run.
    if (rel->scheme || !base) {
        Parts abs = *rel;
        return std::make_shared<const URL>(Private(), std::string(text), nullptr, std::string(text), std::move(*rel),
                                           std::move(abs));
    }
    // Uses the base's absolute string, so a base that is itself relative to another URL works too.
    std::string absolute = resolve(base->absoluteString(), text);
    auto abs = parse(absolute);
    if (!abs) return nullptr;
    return std::make_shared<const URL>(Private(), std::string(text), std::move(base), std::move(absolute),
                                       std::move(*rel), std::move(*abs));
}

std::shared_ptr<const URL> URL::fileURL(std::string_view path, bool isDirectory) {
    if (path.empty()) return nullptr;
    std::string escaped = percentEncode(path, CharacterSet::URLPathAllowed());
    if (isDirectory && !escaped.ends_with('/')) escaped += '/';
    if (path[0] == '/') return create("file://" + escaped);
    // Otherwise a relative name such as "x:y" would be parsed as having the scheme "x".
    if (schemeLength(escaped) > 0) escaped.insert(0, "./");
    std::error_code ec;
    const std::filesystem::path cwd = std::filesystem::current_path(ec);
    if (ec || cwd.empty() || cwd.string()[0] != '/') return create(escaped);
    // The working directory starts with '/' here, so the nested call takes the absolute branch and
    // recursion stops after one level.
    return create(escaped, fileURL(cwd.string(), true));
}

std::shared_ptr<const URL> URL::fileURL(std::string_view path) {
    std::error_code ec;
    // Asks the file system at the time of the call. A missing path or an error counts as not a
    // directory, without throwing.
    const bool isDirectory = !path.empty() && std::filesystem::is_directory(std::filesystem::path(path), ec);
    return fileURL(path, isDirectory);
}

std::shared_ptr<const URL> URL::absoluteURL() const {
    // shared_from_this needs an object already owned by a shared_ptr, which create ensures by
    // using make_shared.
    if (!base_) return shared_from_this();
    auto url = create(absolute_);
    return url ? url : shared_from_this();
}

std::optional<std::string> URL::scheme() const { return abs_.scheme; }

// Reads the relative parts: for a URL without a scheme this is the whole text as given, not its
// resolved form.
std::string URL::resourceSpecifier() const { return rel_.resourceSpecifier; }

std::optional<std::string> URL::user() const {
    if (!abs_.user) return std::nullopt;
    return percentDecode(*abs_.user);
}

// Returned with its percent escapes intact, while user() decodes.
std::optional<std::string> URL::password() const { return abs_.password; }

std::optional<std::string> URL::host() const {
    if (!abs_.host || abs_.host->empty()) return std::nullopt;
    std::string_view h = *abs_.host;
    // parseAuthority accepts a leading '[' only with the matching ']' at the end, so cutting one
    // character from each side is enough.
    if (h.front() == '[') h = h.substr(1, h.size() - 2);
    return percentDecode(h);
}

std::optional<int64_t> URL::port() const {
    if (!abs_.port || abs_.port->empty()) return std::nullopt;
    return std::stoll(*abs_.port);  // checked as at most five digits when parsed
}

std::optional<std::string> URL::path() const { return decodedPath(abs_); }

std::optional<std::string> URL::relativePath() const { return decodedPath(rel_); }

std::optional<std::string> URL::parameterString() const { return abs_.params; }

std::optional<std::string> URL::query() const { return abs_.query; }

std::optional<std::string> URL::fragment() const { return abs_.fragment; }

// Splits the decoded path, so an escaped slash separates components too. The root is a component
// of its own and empty segments vanish: "/a//b/" gives "/", "a" and "b".
std::vector<std::string> URL::pathComponents() const {
    std::vector<std::string> components;
    const auto p = path();
    if (!p || p->empty()) return components;
    std::string_view rest = *p;
    if (rest[0] == '/') {
        components.emplace_back("/");
        rest.remove_prefix(1);
    }
    while (!rest.empty()) {
        const size_t slash = rest.find('/');
        const std::string_view c = rest.substr(0, slash);
        if (!c.empty()) components.emplace_back(c);
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
    }
    return components;
}

std::string URL::lastPathComponent() const {
    auto components = pathComponents();
    return components.empty() ? std::string() : std::move(components.back());
}

std::string URL::pathExtension() const {
    const std::string last = lastPathComponent();
    const size_t dot = last.rfind('.');
    // A leading dot marks a name, not an extension: ".profile" has none, while "a.tar.gz" gives
    // "gz".
    if (dot == std::string::npos || dot == 0) return {};
    return last.substr(dot + 1);
}

bool URL::isFileURL() const { return abs_.scheme && equalsIgnoringCase(*abs_.scheme, "file"); }

// Goes through create again, so the edited text is validated and resolved anew; the result is null
// if it does not parse.
std::shared_ptr<const URL> URL::withRelativeParts(const Parts& parts) const { return create(compose(parts), base_); }

std::shared_ptr<const URL> URL::standardizedURL() const {
    if (!rel_.decomposable || rel_.path.empty()) return shared_from_this();
    Parts p = rel_;
    p.path = standardizePath(p.path);
    return withRelativeParts(p);
}

std::shared_ptr<const URL> URL::URLByAppendingPathComponent(std::string_view component, bool isDirectory) const {
    if (!rel_.decomposable) return nullptr;
    Parts p = rel_;
    if (p.path.empty()) {
        if (p.authority) p.path = "/";
    } else if (p.path.back() != '/') {
        p.path += '/';
    }
    p.path += percentEncode(component, CharacterSet::URLPathAllowed());
    if (isDirectory && !p.path.ends_with('/')) p.path += '/';
    return withRelativeParts(p);
}

std::shared_ptr<const URL> URL::URLByDeletingLastPathComponent() const {
    if (!rel_.decomposable) return nullptr;
    Parts p = rel_;
    // The parameters belong to the last segment, which is going away.
    p.params.reset();
    std::string_view path = rel_.path;
    // A trailing slash is not a segment of its own: "/a/b/" is treated as "/a/b" and becomes
    // "/a/".
    if (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    const size_t slash = path.rfind('/');
    const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (path.empty() || path == "/" || last == "." || last == "..") {
        // Nothing to delete: climb instead.
        if (rel_.path.empty()) p.path = p.authority ? "/" : "";
        else if (!p.path.ends_with('/')) p.path += '/';
        // Cutting a final ".." would lead down instead of up, so ".." becomes "../../". Likewise
        // "/" becomes "/../".
        p.path += "../";
    } else {
        p.path = std::string(path.substr(0, slash == std::string_view::npos ? 0 : slash + 1));
        // Deleting the only segment of "b" leaves the directory itself, written "./" because an
        // empty path would mean the base's own path.
        if (p.path.empty()) p.path = "./";
    }
    return withRelativeParts(p);
}

std::shared_ptr<const URL> URL::URLByAppendingPathExtension(std::string_view extension) const {
    if (!rel_.decomposable || extension.find('/') != std::string_view::npos) return nullptr;
    Parts p = rel_;
    const bool trailingSlash = p.path.size() > 1 && p.path.back() == '/';
    // The slash is set aside so the extension joins the name: "/a/" plus "txt" gives "/a.txt/".
    // With no name to extend, as in "/", the result is null.
    if (trailingSlash) p.path.pop_back();
    if (p.path.empty() || p.path.back() == '/') return nullptr;
    if (!extension.empty()) p.path += "." + percentEncode(extension, CharacterSet::URLPathAllowed());
    if (trailingSlash) p.path += '/';
    return withRelativeParts(p);
}

std::string URL::description() const { return base_ ? relative_ + " -- " + base_->description() : relative_; }

bool URL::operator==(const URL& other) const {
    if (relative_ != other.relative_) return false;
    if (!base_ || !other.base_) return !base_ && !other.base_;
    return *base_ == *other.base_;
}

// Strips the port and any brackets: "h:80" gives "h" and "[::1]:80" gives "::1". An opening
// bracket without a closing one leaves the text unchanged.
std::string hostNameOfHost(std::string host) {
    if (host.starts_with('[')) {
        const auto close = host.find(']');
        return close == std::string::npos ? host : host.substr(1, close - 1);
    }
    const auto colon = host.find(':');
    // Exactly one colon marks a port; two or more mean a bare IPv6 address such as "::1", which is
    // kept whole.
    if (colon != std::string::npos && host.find(':', colon + 1) == std::string::npos) host.resize(colon);
    return host;
}

}  // namespace platform
