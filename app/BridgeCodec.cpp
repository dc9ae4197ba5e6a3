/*
 * Decodes the command URLs a page sends and builds the script text that answers it. decodeCommand
 * splits the raw text before unescaping each piece; replaceUnicode removes a further layer of
 * escaping, so it belongs on an already decoded value. callbackScript joins a checked name with
 * escaped arguments, and isServerURL compares addresses by host and port.
 */
#include "app/BridgeCodec.h"

#include "platform/core/OldStylePlist.h"
#include "platform/core/Text.h"
#include "platform/core/URL.h"

using namespace platform;

namespace tovaran {

namespace {

// Plain range tests don't depend on the locale and give false for bytes above 127, which can be
// negative as char.
bool isHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool isASCIILetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isASCIIDigit(char c) { return c >= '0' && c <= '9'; }

// The port an "http" URL reaches.
std::optional<int64_t> httpPort(const URL& url) {
    auto scheme = url.scheme();
    if (!scheme || !equalsIgnoringCase(*scheme, "http")) return std::nullopt;
    return url.port().value_or(80);
}

}  // namespace

std::optional<BridgeCommand> decodeCommand(std::string_view urlText, size_t* skippedPieces) {
    if (skippedPieces) *skippedPieces = 0;
    const auto parts = split(urlText, "://");
    // A text that is the scheme alone, without "://", passes this test and gives an empty command,
    // not nullopt.
    if (parts.empty() || parts[0] != kBridgeScheme) return std::nullopt;
    BridgeCommand command;
    if (parts.size() < 2) return command;
    // Splitting comes before unescaping so that a value can carry a separator: "%2526" doesn't
    // match "%26" here and unescapes to "%26" later.
    for (const auto& piece : split(parts[1], "%26")) {
        const auto pair = split(piece, "%3D");
        if (pair.size() < 2) {
            if (!piece.empty() && skippedPieces) ++*skippedPieces;
            continue;
        }
        auto key = percentUnescape(pair[0]);
        auto value = percentUnescape(pair[1]);
        if (!key || !value) {
            if (skippedPieces) ++*skippedPieces;
            continue;
        }
        command[*key] = *value;
    }
    return command;
}

std::optional<std::string> replaceUnicode(std::string_view text) {
    // A two-digit escape ("%20", "%2C") becomes the four-digit form the
    // property-list reader takes as one character; "%uXXXX" keeps its digits.
    std::string escaped;
    escaped.reserve(text.size() + 8);
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && isHexDigit(text[i + 1]) && isHexDigit(text[i + 2])) {
            escaped += "%u00";
            escaped += text[i + 1];
            escaped += text[i + 2];
            i += 2;
        } else {
            escaped += text[i];
        }
    }
    std::string s = replaceAll(escaped, "%", "\\");
    s = replaceAll(s, "\\u", "\\U");
    s = replaceAll(s, "\"", "\\\"");
    auto parsed = parseOldStylePropertyList("\"" + s + "\"");
    if (!parsed || !parsed->isString()) return std::nullopt;
    return replaceAll(parsed->stringValue(), "\\r\\n", "\n");
}

std::string javaScriptString(std::string_view text) { return javaScriptStringContent(text); }

bool isCallbackName(std::string_view name) {
    if (name.empty()) return false;
    // True while the next character must begin an identifier, so "a.b" passes while "a..b", "a.1"
    // and "a." fail.
    bool atStart = true;
    for (char c : name) {
        if (c == '.') {
            if (atStart) return false;
            atStart = true;
            continue;
        }
        const bool letter = isASCIILetter(c) || c == '_' || c == '$';
        if (!letter && !(isASCIIDigit(c) && !atStart)) return false;
        atStart = false;
    }
    return !atStart;
}

std::optional<std::string> callbackScript(std::string_view name,
                                          const std::vector<std::optional<std::string>>& arguments) {
    // The name goes into the script unquoted, so it must pass this check first.
    if (!isCallbackName(name)) return std::nullopt;
    std::string script(name);
    script += '(';
    for (size_t i = 0; i < arguments.size(); ++i) {
        if (i) script += ',';
        script += '\'' + javaScriptString(arguments[i].value_or("(null)")) + '\'';
    }
    script += ')';
    return script;
}

bool isServerURL(const URL& url, std::string_view serverHostPort) {
    // Parsing the server's text as a URL too lets both sides get the same default port.
    auto server = URL::create("http://" + std::string(serverHostPort) + "/");
    if (!server || !server->host()) return false;
    auto host = url.host();
    auto port = httpPort(url);
    return host && port && equalsIgnoringCase(*host, *server->host()) && *port == *httpPort(*server);
}

}  // namespace tovaran
