// Text helpers of the web sign-in: trimming, escaping a URL argument that may
// already be escaped, and reading the query pairs of an address. Any thread.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace otter {

// The text without leading and trailing white space and line breaks.
std::string trim(std::string_view text);

// The text with its percent escapes undone and then escaped again so that
// only ASCII letters, digits and "-_.~" stay: text that is already escaped is
// not escaped twice. When the escapes do not decode as UTF-8 (a stray "%",
// "%FF"), the text is taken as unescaped and escaped whole, so that decoding
// the result gives the text back.
std::string stringByEncodeUrl(std::string_view text);

// How parseQueryPairs reads the pieces of a query.
struct QueryPairRules {
    // Only pieces of exactly two "="-parts count; else two or more, the
    // parts after the second being dropped.
    bool exactlyTwoParts = true;
    // Keys are percent-decoded too (else taken as written).
    bool decodeKeys = true;
    // A piece with an empty key is left out.
    bool skipEmptyKeys = false;
};

// The pairs of a query split at "&" and each piece at "=", values decoded
// from their percent escapes ("+" stays), a later pair replacing an earlier
// one; a pair whose decoded part is not UTF-8 is left out.
std::map<std::string, std::string> parseQueryPairs(std::string_view query, QueryPairRules rules);

// The pairs of the text after the first occurrence of the separator, split at
// "&" and each piece at "="; only pieces of exactly two parts with a non-empty
// first part count (so a value holding "=" is left out), both parts decoded
// from their percent escapes ("+" stays), a later pair replacing an earlier
// one. A pair whose key or value does not decode as UTF-8 is left out. Empty
// when the separator does not occur (or is empty).
std::map<std::string, std::string> dictionaryByParseUrlFromSeparator(std::string_view text,
                                                                     std::string_view separator);

}  // namespace otter
