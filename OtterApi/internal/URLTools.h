// Appends query parameters to an address, for the sign-in object's dialog
// pages. Stateless; any thread.
#pragma once

#include <map>
#include <optional>
#include <string>

namespace otter {

class URLTools {
public:
    URLTools() = delete;

    // The base followed by "?" before the first pair and "&" before each later
    // one, each pair the key as it is, "=" and the value escaped as UTF-8 (see
    // below), in key order. The base's own query is not looked at: a base that
    // already holds "?" gets a second one. nullopt for no base.
    //
    // Values keep ASCII letters, digits, "-_.~", the apostrophe and "@"; every
    // other character (the rest of "!*();:&=+$,/?%#[]", blanks, non-ASCII) is
    // written as the "%XX" of its UTF-8 bytes. A value that is not valid UTF-8
    // adds nothing after its "=".
    static std::optional<std::string> GetURLWithParam(const std::optional<std::string>& base,
                                                      const std::map<std::string, std::string>& withParam);
};

}  // namespace otter
