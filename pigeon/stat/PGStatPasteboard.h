// PGStatPasteboard: a small store of texts on one persistent named pasteboard
// shared by the apps of the same vendor, named by the vendor domain (the
// bundle identifier without its last component). Each value is stored as its
// UTF-8 bytes under its key as the pasteboard type, beside the other keys
// (one item holds them all). Threads: any.
#pragma once

#include <optional>
#include <string>

namespace pigeon {

class PGStatPasteboard {
public:
    // The main bundle's identifier without its last "."-separated component
    // ("com.tovaran.seller" gives "com.tovaran"). An identifier of one
    // component is its own domain; none gives the empty text.
    static std::string getCompanyDomain();
    // Stores the value under the key on the domain pasteboard (made, and
    // made persistent, when needed). Nothing happens without a domain.
    static void set(const std::string& key, const std::string& value);
    // The value under the key; nullopt when there is none or its bytes are
    // not UTF-8.
    static std::optional<std::string> get(const std::string& key);
};

}  // namespace pigeon
