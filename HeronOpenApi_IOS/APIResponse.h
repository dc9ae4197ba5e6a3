// APIResponse: the result record of one open-API call, SDK web dialog or
// app-to-app reply, as the session delegate receives it. A plain record:
// every field is public and read and written by the SDK and the delegate on
// the main thread. A new record has every integer 0 and every object none.
//
// Archiving: the record is a platform::Coding registered as "APIResponse"
// (no secure coding). It writes "detailRetCode", "retCode" and "seq" as
// 32-bit integers and "errorMsg", "jsonResponse" and "message" as objects;
// `userData` is not archived and is empty in a decoded record. A decoded
// value of the wrong type reads as none.
#pragma once

#include <any>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/core/KeyedArchive.h"
#include "platform/core/Value.h"

namespace otter {

class APIResponse : public platform::Coding {
public:
    APIResponse() = default;

    // The SDK error code (see HROpenSDKErrorUtil); 0 is success.
    int32_t detailRetCode = 0;
    // 0 when the request as a whole succeeded, 1 when it failed.
    int32_t retCode = 0;
    // The sequence number of the request this answers.
    int32_t seq = 0;
    // The text of detailRetCode, or the server's own message.
    std::optional<std::string> errorMsg;
    // The parsed reply: the server's JSON object, or the key/value pairs of
    // an app-to-app reply.
    std::optional<platform::Value::Dictionary> jsonResponse;
    // The name of the message or operation this answers (for open-API
    // calls: the reply's body as text).
    std::optional<std::string> message;
    // The caller's own object, handed back unchanged.
    std::any userData;

    void encodeWithCoder(platform::KeyedArchiver& coder) const override;
    static std::shared_ptr<APIResponse> createWithCoder(platform::KeyedUnarchiver& coder);
};

}  // namespace otter
