// MD5 of a text, written as lower-case hexadecimal.
#pragma once

#include <string>

namespace tovaran {

class iOSMD5 {
public:
    // The MD5 digest of the text's UTF-8 bytes up to its first NUL character,
    // as 32 lower-case hexadecimal digits: the same text as Util::md5Hash.
    static std::string md5(const std::string& str);
};

}  // namespace tovaran
