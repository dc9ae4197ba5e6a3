// The sign-in half's error codes and their fixed texts, and the builders that
// turn a code, a server's "ret" value or a platform URL-loading error into an
// error dictionary or an APIResponse record.
//
// SDK error codes (signed 32-bit): -2 interface not supported, 0 success,
// 1 unknown error, 2 cancelled by the user, 3 sign in again, 4 no right for
// the operation, 5 network failure, 6 bad URL, 7 data not parsed, 8 bad
// parameters, 9 timed out, 10 security problem, 11 file read/write error,
// 12 server-side error, 13 page error, 65536 head picture too large. Every
// other code (-1 among them) has no text.
//
// An error dictionary holds "ret" (the code, a number), "msg" (its text) and,
// when extra details were given, kHROpenSDKErrorExtraInfoKey.
//
// Stateless: any thread. Nothing fails: an unknown code becomes 1.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/core/Error.h"
#include "platform/core/Value.h"

namespace otter {

class APIResponse;

inline constexpr const char* kHROpenSDKErrorExtraInfoKey = "HROpenSDKErrorExtraInfoKey";

class HROpenSDKErrorUtil {
public:
    HROpenSDKErrorUtil() = delete;

    // The fixed text of an SDK error code; none for a code without one.
    static std::optional<std::string> openSDKErrorMsgForErrorCode(int32_t code);

    // The error dictionary of the code (1 and its text when the code has no
    // text), with the extra details when given.
    static platform::Value::Dictionary openSDKErrorWithCode(int32_t code,
                                                            const std::optional<platform::Value>& extraInfo);

    // The error dictionary of a server's "ret" value: 0 stays 0, 100000 to
    // 100031 map through the server table (3 sign in again, 4 no right, else
    // 8), anything else is 8.
    static platform::Value::Dictionary openSDKErrorWithCommonServerCode(
        int32_t code, const std::optional<platform::Value>& extraInfo);

    // The SDK code of a platform URL-loading error code (5 network, 6 bad
    // URL, 7 not parsed, 9 timed out, 10 security, 11 file, 12 server; 1 for
    // the rest, cancelling included).
    static int32_t filterURLErrorCode(int64_t code);

    // The error dictionary of a platform error: the mapped code for the
    // URL-loading domain, 1 for any other domain; its details as extra
    // details.
    static platform::Value::Dictionary openSDKErrorFromOSError(const platform::Error& error);

    // A new record from an error dictionary: `detailRetCode` its numeric
    // "ret" and `errorMsg` its "msg" (1 and the unknown-error text when "ret"
    // is not a number). nullptr when the value is not a dictionary.
    static std::shared_ptr<APIResponse> apiResponse(const platform::Value& error);

    // apiResponse() of the code's error dictionary.
    static std::shared_ptr<APIResponse> apiResponseFromErrorCode(int32_t code);

    // A record holding a server reply gets the SDK code and text of the
    // reply's numeric "ret" in `detailRetCode` and `errorMsg`; everything
    // else stays. A record without a reply, or whose reply has no numeric
    // "ret", is left as it is; nullptr does nothing.
    static void apiResponseConvert(const std::shared_ptr<APIResponse>& response);
};

}  // namespace otter
