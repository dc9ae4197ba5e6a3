// The messages an application and the Pigeon app exchange: requests derive
// from BaseReq, responses from BaseResp. They carry data only; the facade
// (PGApi.h) sends and reads them. Both bases are polymorphic so that a
// receiver tells the kinds apart with std::dynamic_pointer_cast.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

// Base of every request.
class BaseReq {
public:
    virtual ~BaseReq() = default;

    // Kind of the request; the SDK never sets it, so it stays 0.
    int32_t type = 0;
    std::optional<std::string> openID;
};

// Base of every response.
class BaseResp {
public:
    virtual ~BaseResp() = default;

    // 0 success; otherwise the failure the Pigeon app (or the SDK) reports.
    int32_t errCode = 0;
    std::optional<std::string> errStr;
    // Kind of the response; the SDK never sets it, so it stays 0.
    int32_t type = 0;
};
