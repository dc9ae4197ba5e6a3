// HRDataReport: the Otter SDK's usage reports to the open platform's report
// endpoints, and the bridge to an optional statistics library.
//
// Every report is fire-and-forget: one HTTP request with no delegate whose
// answer nobody reads; nothing is queued, retried or stored. The hosts are the
// main bundle's report host keys (OtterApi/OtterHosts.h); the URLs are plain
// "http". The configuration's report switch (ConfigManager) gates only the
// statistics bridge, never the HTTP reports.
//
// Every value the SDK does not make itself (open id, app id, bundle
// identifier, name and version, command, model name, OS version) is escaped
// as a query component (all but ASCII letters, digits and "-._~"), so a
// value with a blank or an "&" still makes one URL and arrives whole; plain
// values arrive unchanged. A missing bundle value is written "(null)".
//
// The statistics library is absent in this system: the bridge finds no
// library and does nothing, except that hsaReportApi() still lets the
// configuration refresh itself.
//
// Main thread: the requests run on the calling thread's run loop.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/core/Value.h"

namespace otter {

// The report paths.
inline constexpr const char* kHRNumericReportPath = "/report/report";
inline constexpr const char* kHRStatisticsReportPath = "/cgi-bin/appstage/mstats_report";
inline constexpr const char* kHRCheckReportPath = "/code.cgi";
// The open platform's domain named in every check report.
inline constexpr const char* kHRCheckReportDomain = "open.otter.example";
// The report version when the caller gives none.
inline constexpr const char* kHRDefaultReportVersion = "ios.SDK.1.8";
// The SDK version the reports carry.
inline constexpr const char* kHRReportSDKVersion = "2.9";

class HRDataReport {
public:
    HRDataReport() = delete;

    // --- Numeric reports (GET, parameters in the query) ------------------

    // A non-zero `suppress` sends nothing and answers true; otherwise
    // reportBonuliData.
    static bool reportData(int64_t suppress, const platform::Value& action, const std::optional<std::string>& appid,
                           const std::optional<std::string>& ver);
    // The same with the duration (seconds, truncated toward zero) as "elt".
    static bool reportDataWithTime(int64_t suppress, const platform::Value& action,
                                   const std::optional<std::string>& appid, double timeInterval,
                                   const std::optional<std::string>& ver);
    // Sends "tag" 0, "qver" (the version, kHRDefaultReportVersion when
    // none), "nValue" (the action) and "strValue" (the app id, left out when
    // none). False, sending nothing, when the action is not a string.
    static bool reportBonuliData(const platform::Value& action, const std::optional<std::string>& appid,
                                 const std::optional<std::string>& ver);
    static bool reportBonuliDataWithTime(const platform::Value& action, const std::optional<std::string>& appid,
                                         double timeInterval, const std::optional<std::string>& ver);

    // --- Login, share and statistic reports (POST, all in the URL) -------
    // The open id and app id are the messaging datastore's, or the texts
    // "openid" and "appId" when it has none. The arguments the report does not
    // carry (`reporttype` of the login report, `touin`) are not read.

    static void cgiLoginReport(int32_t result, int32_t reporttype);
    static void cgiShareReport(int32_t result, int32_t type, int32_t totype, int32_t acttype, int64_t touin,
                               int32_t reporttype, int32_t callsource);
    static void cgiStatisticReport(int32_t result, int32_t reporttype);

    // --- Check report (GET, all in the URL) -------------------------------
    // The record (result, code, open id and app id, empty when the datastore
    // has none, `detail` as the caller wrote it, the SDK version, the command,
    // the OS version and the model name) goes percent-encoded whole as "data".
    static void reportCheck(const std::optional<std::string>& cmd, int32_t ret, int32_t code,
                            const std::optional<std::string>& detail);

    // "os_ver=...&sdk_ver=2.9&boundid=...&app_ver=...&packagename=...".
    static std::string commParamValue();

    // --- Statistics bridge -------------------------------------------------

    // Whether the statistics library is linked; looked up once per process.
    static bool checkHasHSA();
    // Starts the library for the app when the report switch is on.
    static void hsaStart(const std::optional<std::string>& appid);
    static void start4OtterConnect(const std::optional<std::string>& appid);
    static void hsaSetEnable(bool enable);
    // Lets the configuration refresh itself (ConfigManager::updateConfig),
    // then tracks the call with the library when there is one.
    static void hsaReportApi(const std::optional<std::string>& api);
    static void hsaSetAccount(const std::optional<std::string>& uin);
};

}  // namespace otter
