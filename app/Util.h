// Digests of texts as lower-case hexadecimal, for naming cache files.
#pragma once

#include <string>

namespace tovaran {

class Util {
public:
    // The MD5 digest of the text's UTF-8 bytes up to its first NUL character
    // (the text as a C string), as 32 lower-case hexadecimal digits. Names the
    // image cache's files.
    static std::string md5Hash(const std::string& str);
    // The SHA-1 digest of the text's UTF-8 bytes, as 40 lower-case hexadecimal digits.
    static std::string sha1(const std::string& str);
};

}  // namespace tovaran
