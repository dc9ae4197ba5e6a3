// Reading request targets: percent escapes and query pairs, as the
// development servers log and answer them; writing query pairs as pages do.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace devserver {

// Every "%XX" decoded; a "%" without two hex digits and '+' stay as they are.
std::string decodePercent(std::string_view s);

// The query's name=value pairs, each side decoded with decodePercent; the
// first of repeated names wins, a pair without "=" has the empty value. With
// `validUTF8`, bytes that are not UTF-8 become U+FFFD.
std::map<std::string, std::string> parseQuery(std::string_view query, bool validUTF8);

// The value under the name, or "".
std::string valueOf(const std::map<std::string, std::string>& values, const std::string& name);

// A request target ("/path?query") read.
struct Target {
    std::string path;   // percent escapes decoded; bytes that are not UTF-8 become U+FFFD
    std::string query;  // as sent, without '?'; empty when there is none
    // The query's pairs (parseQuery, valid UTF-8).
    std::map<std::string, std::string> queryValues;
};
Target readTarget(std::string_view target);
// Sets a logged request's `target` (as sent) and its `path`, `query` and
// `queryValues` as readTarget reads them.
template <class Entry>
void setTarget(Entry& entry, std::string_view target) {
    Target read = readTarget(target);
    entry.target = std::string(target);
    entry.path = std::move(read.path);
    entry.query = std::move(read.query);
    entry.queryValues = std::move(read.queryValues);
}

// Escaped as encodeURIComponent escapes: all but ASCII letters, digits and
// "-_.!~*'()" as "%XX".
std::string encodeComponent(std::string_view text);

// "name=value&..." in order, both sides escaped with encodeComponent.
using QueryPairs = std::vector<std::pair<std::string, std::string>>;
std::string joinQuery(const QueryPairs& pairs);

}  // namespace devserver
