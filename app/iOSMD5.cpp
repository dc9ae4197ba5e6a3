#include "app/iOSMD5.h"

#include <cctype>
#include <cstring>

#include "platform/core/Crypto.h"

namespace tovaran {

std::string iOSMD5::md5(const std::string& str) {
    // Written in upper case ("%02X"), then lowered.
    std::string hex = platform::Digest::hexString(
        platform::Digest::md5(std::string_view(str.c_str(), std::strlen(str.c_str()))), true);
    for (char& c : hex) c = char(std::tolower(static_cast<unsigned char>(c)));
    return hex;
}

}  // namespace tovaran
