/*
 * Checks how an error code reaches the caller of the SDK. A plain code, a server's ret or a
 * platform error becomes a dictionary with a ret, a text and perhaps extra details; such a
 * dictionary becomes an APIResponse; and a server reply held by an APIResponse is translated in
 * place to an SDK code and its text. The cases are mostly tables of input and expected result,
 * with rows next to the known codes to pin down the edges. Separate suites cover the process-wide
 * slots for the last message and the archiving of an APIResponse.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "HeronOpenApi_IOS/APIResponse.h"
#include "HeronOpenApi_IOS/Common/HROError.h"
#include "HeronOpenApi_IOS/Common/HROpenSDKErrorUtil.h"
#include "platform/core/KeyedArchive.h"
#include "tests/support/TestSupport.h"

using namespace otter;

using platform::Value;

namespace {

// The slots are process-wide: each case of this suite runs in a process of
// its own, so nothing has written them yet.
TOVARAN_EACH_CASE_APART(HROErrorTest);

TEST(HROErrorTest, SlotsHoldTheLastMessage) {
    EXPECT_EQ(HROError::getLastOAuthError(), std::nullopt);
    EXPECT_EQ(HROError::getLastOtterApiError(), std::nullopt);
    // The two reads above must stay ahead of this first write, since they check the starting
    // state. The second call then replaces the text of the first, although its code is lower.
    HROError::setLastOAuthError(3, "请重新登录");
    HROError::setLastOAuthError(2, "用户取消");
    EXPECT_EQ(HROError::getLastOAuthError(), "用户取消");
    EXPECT_EQ(HROError::getLastOtterApiError(), std::nullopt) << "the slots are apart";
    // Code 5 has a text in the error table, yet a call without a message leaves the slot empty:
    // nothing is looked up from the code.
    HROError::setLastOtterApiError(5, std::nullopt);
    EXPECT_EQ(HROError::getLastOtterApiError(), std::nullopt);
}

TEST(HROpenSDKErrorUtilTest, CodesHaveTheirTexts) {
    const struct {
        int32_t code;
        // No text marks a code the table doesn't know. Such rows sit beside known codes: -3 and -1
        // around -2, 14 after 13, 65537 after 65536.
        std::optional<std::string> text;
    } cases[] = {
        {-2, "不支持的接口"},     {0, "操作成功"},         {1, "未知错误"},
        {2, "用户取消"},         {3, "请重新登录"},       {4, "应用没有操作权限"},
        {5, "网络异常或没有网络"}, {6, "URL格式或协议错误"}, {7, "解析数据出错"},
        {8, "传入参数有误"},      {9, "连接超时"},         {10, "安全问题"},
        {11, "文件读写错误"},     {12, "服务器端错误"},     {13, "页面错误"},
        {65536, "设置头像图片过大, 需要小于(3264 * 2448)"},
        {-1, std::nullopt},     {14, std::nullopt},     {65537, std::nullopt},
        {-3, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(HROpenSDKErrorUtil::openSDKErrorMsgForErrorCode(c.code), c.text);
        // The error dictionary: two entries without extra details; an unknown code becomes 1.
        auto error = HROpenSDKErrorUtil::openSDKErrorWithCode(c.code, std::nullopt);
        // For 14 there is no text, so the dictionary must hold ret 1 with "未知错误"; for 9 it keeps 9
        // with "连接超时". Either way the expected code has a text, which the dereference below relies
        // on.
        const int32_t expected = c.text ? c.code : 1;
        EXPECT_EQ(error, (Value::Dictionary{{"ret", Value(expected)},
                                            {"msg", Value(*HROpenSDKErrorUtil::openSDKErrorMsgForErrorCode(expected))}}));
    }
    auto withExtra = HROpenSDKErrorUtil::openSDKErrorWithCode(9, Value::dictionary({{"k", "v"}}));
    EXPECT_EQ(withExtra.size(), 3u);
    EXPECT_EQ(withExtra[kHROpenSDKErrorExtraInfoKey], Value::dictionary({{"k", "v"}}));
}

TEST(HROpenSDKErrorUtilTest, ServerRetValuesMapThroughTheTable) {
    const struct {
        // Values around the special ones show that 8 is the fallback, not a range: 100029 gives 8,
        // 100030 gives 3, 100031 gives 4 and 100032 gives 8 again. Negative and small positive
        // values also end at 8, and 0 stays 0.
        int32_t ret, code;
    } cases[] = {
        {0, 0},       {99999, 8},   {100000, 8},  {100013, 8},  {100014, 3}, {100015, 3},
        {100016, 8},  {100022, 8},  {100023, 3},  {100027, 3},  {100028, 8}, {100029, 8},
        {100030, 3},  {100031, 4},  {100032, 8},  {-1, 8},      {1, 8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ret);
        auto error = HROpenSDKErrorUtil::openSDKErrorWithCommonServerCode(c.ret, Value("extra"));
        EXPECT_EQ(error["ret"], Value(c.code));
        EXPECT_EQ(error["msg"], Value(*HROpenSDKErrorUtil::openSDKErrorMsgForErrorCode(c.code)));
        // The extra value is kept for ret 0 too, so its presence in the dictionary doesn't tell
        // that the call failed.
        EXPECT_EQ(error[kHROpenSDKErrorExtraInfoKey], Value("extra"));
    }
}

TEST(HROpenSDKErrorUtilTest, URLLoadingErrorsMapToSDKCodes) {
    const struct {
        int64_t platformCode;
        // The rows stand at the ends of the mapped ranges. For example, -1200 and -1206 give 10
        // while -1199 and -1207 give 1, the code for whatever has no mapping.
        int32_t code;
    } cases[] = {
        {-999, 1},   {-1000, 6},  {-1001, 9},  {-1002, 6},  {-1003, 5},  {-1006, 5},  {-1007, 12},
        {-1008, 11}, {-1009, 5},  {-1010, 12}, {-1011, 12}, {-1012, 10}, {-1013, 10}, {-1014, 12},
        {-1015, 7},  {-1017, 7},  {-1018, 5},  {-1020, 5},  {-1021, 11}, {-1022, 1},  {-1099, 1},
        {-1100, 11}, {-1103, 11}, {-1104, 1},  {-1199, 1},  {-1200, 10}, {-1206, 10}, {-1207, 1},
        {-2000, 10}, {-2001, 1},  {-3000, 11}, {-3007, 11}, {-3008, 1},  {-1, 1},     {0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.platformCode);
        EXPECT_EQ(HROpenSDKErrorUtil::filterURLErrorCode(c.platformCode), c.code);
        platform::Error error(platform::kURLErrorDomain, c.platformCode, {{"why", Value("because")}});
        // The same code must come out by both routes, the bare filter and the whole error, and the
        // error's user info becomes the extra details.
        auto dictionary = HROpenSDKErrorUtil::openSDKErrorFromOSError(error);
        EXPECT_EQ(dictionary["ret"], Value(c.code));
        EXPECT_EQ(dictionary[kHROpenSDKErrorExtraInfoKey], Value::dictionary({{"why", "because"}}));
    }
    // Another domain gives 1 whatever its code.
    auto other = HROpenSDKErrorUtil::openSDKErrorFromOSError(platform::Error(platform::kPOSIXErrorDomain, -1001));
    // In the URL domain -1001 gives 9, so a 1 here shows that the domain is checked before the
    // code is mapped.
    EXPECT_EQ(other["ret"], Value(1));
}

TEST(HROpenSDKErrorUtilTest, ResponsesFromErrorsAndServerReplies) {
    // A value of another type gives no response at all, whereas an empty dictionary still gives
    // one, with code 1.
    EXPECT_EQ(HROpenSDKErrorUtil::apiResponse(Value("not a dictionary")), nullptr);
    const struct {
        const char* name;
        Value error;
        // The ret decides. If it is a number, the msg is taken as it stands, even when missing: 12
        // has a text in the table, but none is filled in. If it is absent or not a number, code 1
        // and its text replace both, so the "x" is lost.
        int32_t detailRetCode;
        std::optional<std::string> errorMsg;
    } cases[] = {
        {"empty", Value::dictionary(), 1, "未知错误"},
        {"ret and msg", Value::dictionary({{"ret", 9}, {"msg", "连接超时"}}), 9, "连接超时"},
        {"ret without msg", Value::dictionary({{"ret", 12}}), 12, std::nullopt},
        {"ret not a number", Value::dictionary({{"ret", "9"}, {"msg", "x"}}), 1, "未知错误"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto response = HROpenSDKErrorUtil::apiResponse(c.error);
        ASSERT_TRUE(response);
        EXPECT_EQ(response->detailRetCode, c.detailRetCode);
        EXPECT_EQ(response->errorMsg, c.errorMsg);
        // The error goes into detailRetCode alone; retCode stays 0 even for a failure.
        EXPECT_EQ(response->retCode, 0);
        EXPECT_EQ(response->jsonResponse, std::nullopt);
    }
    auto fromCode = HROpenSDKErrorUtil::apiResponseFromErrorCode(42);
    EXPECT_EQ(fromCode->detailRetCode, 1);
    EXPECT_EQ(fromCode->errorMsg, "未知错误");

    // Conversion of a server reply, in place.
    const struct {
        const char* name;
        // Conversion needs a numeric ret in the reply. The text then comes from the SDK table and
        // not from the server: 100014 with the msg "server" ends as 3 with "请重新登录".
        std::optional<Value::Dictionary> reply;
        int32_t detailRetCode;
        std::optional<std::string> errorMsg;
    } replies[] = {
        {"ret 0", Value::Dictionary{{"ret", Value(0)}}, 0, "操作成功"},
        {"ret 100014", Value::Dictionary{{"ret", Value(100014)}, {"msg", Value("server")}}, 3, "请重新登录"},
        {"ret 100031", Value::Dictionary{{"ret", Value(100031)}}, 4, "应用没有操作权限"},
        {"ret as text: unchanged", Value::Dictionary{{"ret", Value("0")}}, 77, "kept"},
        {"no ret: unchanged", Value::Dictionary{{"a", Value(1)}}, 77, "kept"},
        {"no reply: unchanged", std::nullopt, 77, "kept"},
    };
    for (const auto& c : replies) {
        SCOPED_TRACE(c.name);
        auto response = std::make_shared<APIResponse>();
        // 77 and "kept" are values that no row would produce by conversion, so finding them
        // afterwards proves that the response was left alone.
        response->detailRetCode = 77;
        response->errorMsg = "kept";
        response->retCode = 0;
        response->seq = 1005;
        response->message = "body";
        response->userData = std::string("mine");
        response->jsonResponse = c.reply;
        HROpenSDKErrorUtil::apiResponseConvert(response);
        EXPECT_EQ(response->detailRetCode, c.detailRetCode);
        EXPECT_EQ(response->errorMsg, c.errorMsg);
        EXPECT_EQ(response->seq, 1005);
        EXPECT_EQ(response->message, "body");
        EXPECT_EQ(response->jsonResponse, c.reply);
        EXPECT_EQ(std::any_cast<std::string>(response->userData), "mine");
    }
    // A null response has nothing to check afterwards; the call just has to return.
    HROpenSDKErrorUtil::apiResponseConvert(nullptr);
}

TEST(APIResponseTest, ArchivesKeepEverythingButTheUserData) {
    auto response = std::make_shared<APIResponse>();
    response->detailRetCode = -2;
    response->retCode = 1;
    response->seq = 2147483647;
    response->errorMsg = "不支持的接口";
    response->jsonResponse = Value::Dictionary{{"ret", Value(3)}, {"list", Value::array({"a", 1.5})}};
    response->message = "get_simple_userinfo";
    // The user data is set on purpose: its absence after decoding then shows that the archive
    // drops it, not that it was never there.
    response->userData = 5;

    platform::Error error;
    auto archive = platform::KeyedArchiver::archivedDataWithRootObject(response, false, &error);
    ASSERT_TRUE(archive) << error.description();
    // The decoded root has to be cast back to APIResponse; the assertion below stops the test
    // before a null result is read.
    auto decoded = platform::KeyedUnarchiver::unarchiveObjectWithData(*archive, &error).as<APIResponse>();
    ASSERT_TRUE(decoded) << error.description();
    EXPECT_EQ(decoded->detailRetCode, -2);
    EXPECT_EQ(decoded->retCode, 1);
    EXPECT_EQ(decoded->seq, 2147483647);
    EXPECT_EQ(decoded->errorMsg, response->errorMsg);
    EXPECT_EQ(decoded->jsonResponse, response->jsonResponse);
    EXPECT_EQ(decoded->message, response->message);
    EXPECT_FALSE(decoded->userData.has_value());

    // A new record: integers 0, objects none; it round-trips as such.
    auto empty = platform::KeyedArchiver::archivedDataWithRootObject(std::make_shared<APIResponse>());
    ASSERT_TRUE(empty);
    auto blank = platform::KeyedUnarchiver::unarchiveObjectWithData(*empty).as<APIResponse>();
    ASSERT_TRUE(blank);
    EXPECT_EQ(blank->detailRetCode, 0);
    EXPECT_EQ(blank->errorMsg, std::nullopt);
    EXPECT_EQ(blank->jsonResponse, std::nullopt);
    EXPECT_EQ(blank->message, std::nullopt);
}

}  // namespace
