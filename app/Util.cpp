/*
 * Hashes texts through platform::Digest; MD5 stops at the first NUL, while SHA-1 takes the whole
 * string.
 */
#include "app/Util.h"

#include <cstring>

#include "platform/core/Crypto.h"

namespace tovaran {

std::string Util::md5Hash(const std::string& str) {
    return platform::Digest::md5Hex(std::string_view(str.c_str(), std::strlen(str.c_str())));
}

std::string Util::sha1(const std::string& str) { return platform::Digest::sha1Hex(str); }

}  // namespace tovaran
