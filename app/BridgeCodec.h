// The page bridge's codec: how the text of what a page sends is read, and
// how what the client answers is written into the page. Pure functions of
// their arguments: no state, no logging (the bridge logs, and never the
// values a page passes), callable from any thread.
//
// Command URLs. A page asks by navigating to "tovaranapp://" followed by
// "key%3Dvalue" pieces joined by "%26"; each key and value is
// percent-unescaped once (UTF-8). Free-text values (titles, descriptions,
// the extra keys of "jump") are escaped once more by the page's escape()
// ("%uXXXX" for characters beyond Latin-1, "%XX" for the rest), which
// replaceUnicode undoes.
//
// Answers. A value handed to a page is the body of a JavaScript string
// literal in which nothing can end the literal, the script or the line: quotes,
// backslashes, line breaks, NUL, U+2028/U+2029 and "<" are escaped. A page
// names its callback; only a plain, possibly dotted function name is called.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {
class URL;
}

namespace tovaran {

// The scheme of the page bridge's command URLs.
inline constexpr const char* kBridgeScheme = "tovaranapp";

// A decoded bridge command: keys to values, each percent-unescaped once.
using BridgeCommand = std::map<std::string, std::string>;

// The command of a command URL's text; nullopt when the text isn't one (its
// scheme, before "://", is not exactly kBridgeScheme). Pieces without "%3D",
// and pieces whose key or value isn't percent-escaped UTF-8, are skipped and
// counted in *skippedPieces when given; a piece "k%3Dv%3Dw" keeps "v"; of two
// pieces with one key the later wins. Only the text between the first and a
// second "://" is read.
std::optional<BridgeCommand> decodeCommand(std::string_view urlText, size_t* skippedPieces = nullptr);

// A text escaped by the page's escape() decoded: "%uXXXX" (surrogate pairs
// joined), "%XX", and the line break the pages write as the escaped text
// "\r\n" (a backslash, "r", a backslash, "n") becomes "\n". A backslash in
// the text starts an escape of the property-list kind ("\n", "\t", "\\", an
// octal "\101"). nullopt when it doesn't decode: a "%" that starts no escape,
// a backslash at the end.
std::optional<std::string> replaceUnicode(std::string_view text);

// The text as the body of a JavaScript string literal in single or double
// quotes (platform::javaScriptStringContent).
std::string javaScriptString(std::string_view text);

// Whether the text is a plain function name a page can be called through:
// identifiers (ASCII letters, digits, "_", "$"; not starting with a digit)
// joined by single dots.
bool isCallbackName(std::string_view name);

// "name('a','b',...)": the call of a page function with the arguments as
// string literals (a missing argument is the text "(null)"); nullopt when
// the name isn't a callback name.
std::optional<std::string> callbackScript(std::string_view name,
                                          const std::vector<std::optional<std::string>>& arguments);

// Whether the URL is an "http" address of the server at serverHostPort
// ("host" or "host:port", as the login check names it): same host (letters
// in any case) and same port, 80 when not written. False when either doesn't
// parse, or for another scheme.
bool isServerURL(const platform::URL& url, std::string_view serverHostPort);

}  // namespace tovaran
