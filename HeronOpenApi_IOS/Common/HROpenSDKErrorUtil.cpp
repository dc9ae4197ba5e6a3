/*
 * Turns error codes from three sources (the SDK, a server's "ret" and the platform's URL loading)
 * into one SDK code with a fixed text. The server and platform codes are first mapped through
 * constant tables, then go through openSDKErrorWithCode(), which builds the dictionary.
 * apiResponse() turns such a dictionary into a record, and apiResponseConvert() rewrites the code
 * and message of an existing record from the server reply it holds.
 */
#include "HeronOpenApi_IOS/Common/HROpenSDKErrorUtil.h"

#include <array>

#include "HeronOpenApi_IOS/APIResponse.h"

namespace otter {

namespace {

// Must keep an entry in kCodeTexts: openSDKErrorWithCode() falls back to it and dereferences the
// text found without another check.
constexpr int32_t kUnknownErrorCode = 1;
constexpr int32_t kBadParametersCode = 8;

struct CodeText {
    int32_t code;
    const char* text;
};

// Searched from the front by code, so the order is free but a repeated code would only give its
// first text. The size must match the number of rows.
constexpr std::array<CodeText, 16> kCodeTexts = {{
    {-2, "不支持的接口"},
    {0, "操作成功"},
    {1, "未知错误"},
    {2, "用户取消"},
    {3, "请重新登录"},
    {4, "应用没有操作权限"},
    {5, "网络异常或没有网络"},
    {6, "URL格式或协议错误"},
    {7, "解析数据出错"},
    {8, "传入参数有误"},
    {9, "连接超时"},
    {10, "安全问题"},
    {11, "文件读写错误"},
    {12, "服务器端错误"},
    {13, "页面错误"},
    {0x10000, "设置头像图片过大, 需要小于(3264 * 2448)"},
}};

// SDK codes of the server's "ret" values 100000 to 100031, by ret - 100000.
constexpr int32_t kFirstServerCode = 100000;
// The position is the meaning: index 14 stands for 100014 and gives 3. A row dropped without
// reducing the size would leave a trailing 0, which reads as success.
constexpr std::array<int32_t, 32> kServerCodes = {
    8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8,  // 100000 - 100013
    3, 3,                                      // 100014, 100015
    8, 8, 8, 8, 8, 8, 8,                       // 100016 - 100022
    3, 3, 3, 3, 3,                             // 100023 - 100027
    8, 8,                                      // 100028, 100029
    3,                                         // 100030
    4,                                         // 100031
};

// Platform URL-loading error codes, as inclusive ranges, and their SDK codes.
struct URLErrorRange {
    // Both ends count and the codes are negative, so `first` is the lower number, as in -1006 to
    // -1003.
    int64_t first, last;
    int32_t code;
};

// The ranges do not overlap, so their order has no effect on the result. Keep that when adding
// one, since the first match wins.
constexpr URLErrorRange kURLErrorCodes[] = {
    {-1000, -1000, 6},  // bad URL
    {-1002, -1002, 6},  // unsupported URL
    {-1001, -1001, 9},  // timed out
    {-1006, -1003, 5},  // host not found, cannot connect, connection lost, DNS failure
    {-1009, -1009, 5},  // not connected
    {-1020, -1018, 5},  // roaming off, call active, data not allowed
    {-1007, -1007, 12},  // too many redirects
    {-1011, -1010, 12},  // redirect to nowhere, bad server response
    {-1014, -1014, 12},  // zero-byte resource
    {-1008, -1008, 11},  // resource unavailable
    {-1021, -1021, 11},  // request body stream exhausted
    {-1013, -1012, 10},  // authentication cancelled or required
    {-1017, -1015, 7},   // cannot decode raw data or content, cannot parse response
    {-1103, -1100, 11},  // file missing, a directory, unreadable, too long
    {-1206, -1200, 10},  // secure connection and certificate failures
    {-2000, -2000, 10},  // cannot load from network
    {-3007, -3000, 11},  // download and file-creation failures
};

}  // namespace

std::optional<std::string> HROpenSDKErrorUtil::openSDKErrorMsgForErrorCode(int32_t code) {
    for (const auto& entry : kCodeTexts)
        if (entry.code == code) return std::string(entry.text);
    return std::nullopt;
}

platform::Value::Dictionary HROpenSDKErrorUtil::openSDKErrorWithCode(int32_t code,
                                                                     const std::optional<platform::Value>& extraInfo) {
    auto text = openSDKErrorMsgForErrorCode(code);
    // Replaces the code as well as the text, so "ret" and "msg" agree: -1 has no text and comes
    // out as 1 with the unknown-error text.
    if (!text) {
        code = kUnknownErrorCode;
        text = openSDKErrorMsgForErrorCode(code);
    }
    platform::Value::Dictionary error;
    error["ret"] = platform::Value(code);
    error["msg"] = platform::Value(*text);
    if (extraInfo) error[kHROpenSDKErrorExtraInfoKey] = *extraInfo;
    return error;
}

platform::Value::Dictionary HROpenSDKErrorUtil::openSDKErrorWithCommonServerCode(
    int32_t code, const std::optional<platform::Value>& extraInfo) {
    // Stays in force for every value outside the table, negative ones too. For example, 100030
    // gives index 30 and so 3, while 100032 is past the last row and gives 8.
    int32_t mapped = kBadParametersCode;
    if (code == 0)
        mapped = 0;
    else if (code >= kFirstServerCode && code < kFirstServerCode + int32_t(kServerCodes.size()))
        mapped = kServerCodes[size_t(code - kFirstServerCode)];
    return openSDKErrorWithCode(mapped, extraInfo);
}

int32_t HROpenSDKErrorUtil::filterURLErrorCode(int64_t code) {
    // For example, -1004 lies within -1006 to -1003 and gives 5, while -999 matches no range and
    // gives 1.
    for (const auto& range : kURLErrorCodes)
        if (code >= range.first && code <= range.last) return range.code;
    return kUnknownErrorCode;
}

platform::Value::Dictionary HROpenSDKErrorUtil::openSDKErrorFromOSError(const platform::Error& error) {
    // The domain is checked first because the table's numbers have their meaning only within the
    // URL-loading domain.
    const int32_t code =
        error.domain == platform::kURLErrorDomain ? filterURLErrorCode(error.code) : kUnknownErrorCode;
    // The details are passed even when they are empty, so this dictionary has the extra-info key
    // in every case.
    return openSDKErrorWithCode(code, platform::Value(error.userInfo));
}

std::shared_ptr<APIResponse> HROpenSDKErrorUtil::apiResponse(const platform::Value& error) {
    if (!error.isDictionary()) return nullptr;
    auto response = std::make_shared<APIResponse>();
    const platform::Value* ret = error.find("ret");
    // The code decides both fields: with a numeric "ret" the message is taken only if it is a
    // string, otherwise `errorMsg` keeps its initial value. Without one, any "msg" present is
    // ignored.
    if (ret && ret->isNumber()) {
        response->detailRetCode = ret->intValue();
        if (const platform::Value* msg = error.find("msg"); msg && msg->isString()) response->errorMsg = *msg->asString();
    } else {
        response->detailRetCode = kUnknownErrorCode;
        response->errorMsg = openSDKErrorMsgForErrorCode(kUnknownErrorCode);
    }
    return response;
}

std::shared_ptr<APIResponse> HROpenSDKErrorUtil::apiResponseFromErrorCode(int32_t code) {
    // Does not give nullptr, because the value passed is built as a dictionary here.
    return apiResponse(platform::Value(openSDKErrorWithCode(code, std::nullopt)));
}

void HROpenSDKErrorUtil::apiResponseConvert(const std::shared_ptr<APIResponse>& response) {
    if (!response || !response->jsonResponse) return;
    auto ret = response->jsonResponse->find("ret");
    if (ret == response->jsonResponse->end() || !ret->second.isNumber()) return;
    // The result can be used unchecked since it comes from a dictionary. The server's own message
    // is not carried over; the text is the fixed one for the mapped code.
    auto converted = apiResponse(platform::Value(openSDKErrorWithCommonServerCode(ret->second.intValue(), std::nullopt)));
    response->detailRetCode = converted->detailRetCode;
    response->errorMsg = converted->errorMsg;
}

}  // namespace otter
