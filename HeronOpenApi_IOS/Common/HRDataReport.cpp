/*
 * Builds usage reports as HTTP requests and sends them without waiting for or reading an answer.
 * Numeric reports pass their values as request parameters, while the login, share, statistic and
 * check reports write the whole query into the URL; both kinds end in sendReport(). Identity comes
 * from the datastore, and device and bundle details from the platform. The hsa functions are a
 * separate path to a statistics library, guarded by checkHasHSA() and, except for hsaSetEnable(),
 * by the report switch in ConfigManager, which hsaReportApi() also prompts to refresh.
 */
#include "HeronOpenApi_IOS/Common/HRDataReport.h"

#include <atomic>
#include <cmath>
#include <limits>

#include "HeronOpenApi_IOS/Common/ConfigManager.h"
#include "HeronOpenApi_IOS/Common/HeronRequest.h"
#include "HeronOpenApi_IOS/Common/HrApiTool.h"
#include "OtterApi/OtterHosts.h"
#include "OtterApi/internal/OtterApiDatastore.h"
#include "OtterApi/internal/URLEncodingAdditions.h"
#include "platform/core/Format.h"
#include "platform/device/Device.h"
#include "platform/files/Bundle.h"

namespace otter {

using platform::Value;

namespace {

// The statistics bridge's cache: whether the lookup ran, and its answer.
std::atomic<bool> hsaChecked{false};
std::atomic<bool> hsaPresent{false};

std::string reportURL(const char* hostKey, const char* path) { return "http://" + otterHost(hostKey) + path; }

// A value as a query component; a missing one as "(null)".
std::string component(const std::optional<std::string>& value) {
    return value ? URLEncodedString(*value) : std::string("(null)");
}

// No main bundle, a missing key and a value that is not a string all give none, which component()
// then turns into "(null)" in the query.
std::optional<std::string> mainInfoString(const char* key) {
    if (auto bundle = platform::Bundle::main())
        if (auto value = bundle->objectForInfoDictionaryKey(key); value && value->isString()) return *value->asString();
    return std::nullopt;
}

std::optional<std::string> bundleIdentifier() {
    if (auto bundle = platform::Bundle::main()) return bundle->bundleIdentifier();
    return std::nullopt;
}

// The signed-in identity, read afresh for each report.
std::optional<std::string> datastoreOpenId() { return OtterApiDatastore::instance()->openId; }
std::optional<std::string> datastoreAppId() { return OtterApiDatastore::instance()->appId; }

// Starts one request with no delegate and lets it go: its connection keeps it
// alive until the load ends, and nobody hears the answer.
void sendReport(const std::string& url, const char* method, const HeronParams& params) {
    HeronRequest::getRequestWithParams(params, method, nullptr, url)->connect();
}

// Whole seconds toward zero as "%d"; a duration outside the 32-bit range is
// held to its ends, and one that is not a number counts as 0.
std::string wholeSeconds(double seconds) {
    // This test must come first: fmin and fmax drop a NaN in favour of the other operand, so it
    // would otherwise come out as 2147483647.
    if (std::isnan(seconds)) return "0";
    constexpr double low = std::numeric_limits<int32_t>::min(), high = std::numeric_limits<int32_t>::max();
    // The value is held to the range before the cast, because converting an out-of-range double to
    // an integer is undefined. 2.9 gives "2", -2.9 gives "-2" and 3e9 gives "2147483647".
    return std::to_string(static_cast<int32_t>(std::trunc(std::fmax(low, std::fmin(high, seconds)))));
}

// False means only that `action` was not a string and nothing was sent. True means the request was
// started, not that it arrived.
bool sendNumericReport(const Value& action, const std::optional<std::string>& appid,
                       const std::optional<std::string>& ver, const std::optional<double>& timeInterval) {
    if (!action.isString()) return false;
    HeronParams params{
        {"tag", std::string("0")},
        {"qver", ver.value_or(kHRDefaultReportVersion)},
        {"nValue", *action.asString()},
    };
    if (appid) params["strValue"] = *appid;
    // A report without a duration has no "elt" at all, which keeps it distinct from a measured
    // duration of zero, sent as "0".
    if (timeInterval) params["elt"] = wholeSeconds(*timeInterval);
    sendReport(reportURL(kOtterNumericReportHostInfoKey, kHRNumericReportPath), "GET", params);
    return true;
}

// The login, share and statistic reports' identity: escaped, or the
// placeholder texts when the datastore has none.
std::string reportOpenId() { return datastoreOpenId() ? URLEncodedString(*datastoreOpenId()) : "openid"; }
std::string reportAppId() { return datastoreAppId() ? URLEncodedString(*datastoreAppId()) : "appId"; }

}  // namespace

bool HRDataReport::reportData(int64_t suppress, const Value& action, const std::optional<std::string>& appid,
                              const std::optional<std::string>& ver) {
    // A suppressed report returns true before `action` is looked at, so the caller can't tell it
    // from one that was sent, and even an action that is not a string gives true here.
    if (suppress != 0) return true;
    return reportBonuliData(action, appid, ver);
}

bool HRDataReport::reportDataWithTime(int64_t suppress, const Value& action, const std::optional<std::string>& appid,
                                      double timeInterval, const std::optional<std::string>& ver) {
    if (suppress != 0) return true;
    return reportBonuliDataWithTime(action, appid, timeInterval, ver);
}

bool HRDataReport::reportBonuliData(const Value& action, const std::optional<std::string>& appid,
                                    const std::optional<std::string>& ver) {
    return sendNumericReport(action, appid, ver, std::nullopt);
}

bool HRDataReport::reportBonuliDataWithTime(const Value& action, const std::optional<std::string>& appid,
                                            double timeInterval, const std::optional<std::string>& ver) {
    return sendNumericReport(action, appid, ver, timeInterval);
}

void HRDataReport::cgiLoginReport(int32_t result, int32_t reporttype) {
    (void)reporttype;
    // The format escapes nothing, so the text arguments must arrive already escaped, as
    // reportAppId(), reportOpenId() and commParamValue() deliver them. The temporaries behind the
    // c_str() pointers last until this full expression ends, which is after the text has been
    // built.
    auto url = platform::stringWithFormat(
        "%s?platform=2&act_type=5&login_status=0&need_user_auth=0&via=2&uin=1000&app_id=%s&result=%d&openid=%s"
        "&report_type=1&%s",
        reportURL(kOtterStatisticsReportHostInfoKey, kHRStatisticsReportPath).c_str(), reportAppId().c_str(), result,
        reportOpenId().c_str(), commParamValue().c_str());
    sendReport(url, "POST", {});
}

void HRDataReport::cgiShareReport(int32_t result, int32_t type, int32_t totype, int32_t acttype, int64_t touin,
                                  int32_t reporttype, int32_t callsource) {
    (void)touin;
    // The arguments follow the order of the query, not of the parameter list, and as they are
    // mostly plain integers the compiler would not notice a swap. With result 0, type 1, totype 2,
    // acttype 3, reporttype 4 and callsource 5 the query holds type=1, to_type=2, act_type=3,
    // call_source=5, result=0 and report_type=4.
    auto url = platform::stringWithFormat(
        "%s?platform=2&type=%d&to_type=%d&act_type=%d&via=2&uin=1000&to_uin=0&call_source=%d&app_id=%s&result=%d"
        "&openid=%s&report_type=%d&%s",
        reportURL(kOtterStatisticsReportHostInfoKey, kHRStatisticsReportPath).c_str(), type, totype, acttype,
        callsource, reportAppId().c_str(), result, reportOpenId().c_str(), reporttype, commParamValue().c_str());
    sendReport(url, "POST", {});
}

void HRDataReport::cgiStatisticReport(int32_t result, int32_t reporttype) {
    // The fixed act_type=18 marks this kind of report on the address it shares with the login and
    // share reports; the caller chooses just the result and the report type.
    auto url = platform::stringWithFormat(
        "%s?platform=2&act_type=18&via=2&uin=1000&to_uin=0&app_id=%s&result=%d&openid=%s&report_type=%d&%s",
        reportURL(kOtterStatisticsReportHostInfoKey, kHRStatisticsReportPath).c_str(), reportAppId().c_str(), result,
        reportOpenId().c_str(), reporttype, commParamValue().c_str());
    sendReport(url, "POST", {});
}

void HRDataReport::reportCheck(const std::optional<std::string>& cmd, int32_t ret, int32_t code,
                               const std::optional<std::string>& detail) {
    // Here a missing identity becomes an empty value, not the "openid" and "appId" placeholders of
    // the statistics reports.
    auto openId = URLEncodedString(datastoreOpenId().value_or(""));
    auto appId = URLEncodedString(datastoreAppId().value_or(""));
    // The detail is query text of the caller's own and goes in as it is.
    std::string detailSegment = detail && !detail->empty() ? "&" + *detail : std::string();
    // `detailSegment` brings its own leading "&", so the format has none before it: a detail of
    // "a=1" gives "&a=1&platform=2", and no detail leaves no stray separator.
    auto record = platform::stringWithFormat(
        "result=%d&code=%d&openid=%s&appid=%s%s&platform=2&sdk_ver=%s&cmd=%s&os_ver=%s&model_Name=%s", ret, code,
        openId.c_str(), appId.c_str(), detailSegment.c_str(), kHRReportSDKVersion, component(cmd).c_str(),
        URLEncodedString(HrApiTool::systemVersionString()).c_str(),
        URLEncodedString(platform::Device::current()->model()).c_str());
    // The record is a query of its own carried as the single value of "data". It is escaped a
    // second time as a whole, so that its "&" and "=" don't split the outer query; its values
    // therefore need unescaping twice. The outer code=0 is fixed, while the caller's `code` sits
    // inside the record.
    auto url = reportURL(kOtterCheckReportHostInfoKey, kHRCheckReportPath) + "?domain=" + kHRCheckReportDomain +
               "&cgi=opensdk&type=0&code=0&time=100&data=" + URLEncodedString(record);
    sendReport(url, "GET", {});
}

// The text has no "&" at either end, so a format that appends it must supply the separator. Its
// values are already escaped and must not be escaped again.
std::string HRDataReport::commParamValue() {
    return "os_ver=" + URLEncodedString(HrApiTool::systemVersionString()) + "&sdk_ver=" + kHRReportSDKVersion +
           "&boundid=" + component(bundleIdentifier()) + "&app_ver=" + component(mainInfoString("CFBundleVersion")) +
           "&packagename=" + component(mainInfoString("CFBundleName"));
}

bool HRDataReport::checkHasHSA() {
    // The library would be found by its class names "HSAConfig" and "HSA";
    // this system links none, so the lookup finds nothing.
    if (!hsaChecked.exchange(true)) hsaPresent = false;
    // A thread that arrives while the first is still storing its result reads the initial false,
    // which is the same answer.
    return hsaPresent;
}

void HRDataReport::hsaStart(const std::optional<std::string>& appid) {
    // The switch is read at the moment of the call, so turning reports on later does not start
    // anything by itself; hsaStart() has to be called again.
    if (ConfigManager::GetInstance()->isDataReportEnable()) start4OtterConnect(appid);
}

void HRDataReport::start4OtterConnect(const std::optional<std::string>& appid) {
    (void)appid;
    // Without the library there is nothing to configure or start.
    if (!checkHasHSA()) return;
}

void HRDataReport::hsaSetEnable(bool enable) {
    (void)enable;
    // The stored switch is not consulted here, since the caller passes it in: ConfigManager calls
    // this after each accepted reply, whether or not a setting changed.
    if (!checkHasHSA()) return;
}

void HRDataReport::hsaReportApi(const std::optional<std::string>& api) {
    (void)api;
    auto config = ConfigManager::GetInstance();
    // The refresh comes before the switch is tested, so it also happens while reports are off, and
    // the server can turn them on again. Its answers arrive later, so the test below still sees
    // the settings held now. updateConfig() ties this method to the main thread.
    config->updateConfig();
    if (!config->isDataReportEnable() || !checkHasHSA()) return;
}

void HRDataReport::hsaSetAccount(const std::optional<std::string>& uin) {
    (void)uin;
    // Unlike hsaReportApi(), this only reads the switch and never sets off a refresh of the
    // settings.
    if (!ConfigManager::GetInstance()->isDataReportEnable() || !checkHasHSA()) return;
}

}  // namespace otter
