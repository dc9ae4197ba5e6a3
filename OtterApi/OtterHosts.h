// Where the Otter SDK's servers are. Every host the SDK talks to (the open
// platform's configuration, report, upload, share-page and open-API hosts,
// the online-status service) is a value of the main bundle's Info.plist, one
// key per host, holding "host" or "host:port". The scheme of each address
// stays the SDK's own (https where the SDK speaks TLS). Without the key, or
// with an empty value, a loopback default is used: the SDK never reaches
// further than the machine unless the app's bundle says so.
//
// Read on every use (no cache), so a test can change the bundle between
// calls. Any thread.
#pragma once

#include <string>

namespace otter {

// The default of every host key.
inline constexpr const char* kOtterDefaultHost = "127.0.0.1:8086";

// The host keys. Each names one server role; several may point at one server.
inline constexpr const char* kOtterOnlineStatusHostInfoKey = "OtterOnlineStatusHost";
// The open platform's SDK web pages (share pages, the base of local pages,
// the page storage that carries the token).
inline constexpr const char* kOtterSDKWebPageHostInfoKey = "OtterSDKWebPageHost";
// Policy and share-limit configuration.
inline constexpr const char* kOtterConfigHostInfoKey = "OtterConfigHost";
// Numeric usage reports.
inline constexpr const char* kOtterNumericReportHostInfoKey = "OtterNumericReportHost";
// Login, share and statistic reports.
inline constexpr const char* kOtterStatisticsReportHostInfoKey = "OtterStatisticsReportHost";
// Check reports.
inline constexpr const char* kOtterCheckReportHostInfoKey = "OtterCheckReportHost";
// The portal's web host: the redirect host of the web sign-in.
inline constexpr const char* kOtterPortalWebHostInfoKey = "OtterPortalWebHost";
// The open platform's open-API and OAuth host (https).
inline constexpr const char* kOtterOpenApiHostInfoKey = "OtterOpenApiHost";
// The open platform's sign-in callback host: the host of the result URLs
// ("heron" + app id + "://" + host) that its web pages send back to the app.
inline constexpr const char* kOtterSignInCallbackHostInfoKey = "OtterSignInCallbackHost";
// The open platform's share-image upload host.
inline constexpr const char* kOtterShareUploadHostInfoKey = "OtterShareUploadHost";
// The app catalogue's web host, which shows the Otter app's install page.
inline constexpr const char* kOtterInstallPageHostInfoKey = "OtterInstallPageHost";
// The Otter favourites web host, with the share error pages.
inline constexpr const char* kOtterFavoritesHostInfoKey = "OtterFavoritesHost";
// The open platform's CGI host that takes preview-image uploads of shares.
inline constexpr const char* kOtterUploadCGIHostInfoKey = "OtterUploadCGIHost";
// The cloud-storage API server (https, paths under "/cumulo"). Its answers
// name the storage servers themselves.
inline constexpr const char* kOtterCumuloApiHostInfoKey = "OtterCumuloApiHost";

// Every host key above, for an installer that points them all at one server.
// A key added above belongs here too.
inline constexpr const char* kOtterHostInfoKeys[] = {
    kOtterOnlineStatusHostInfoKey,     kOtterSDKWebPageHostInfoKey,      kOtterConfigHostInfoKey,
    kOtterNumericReportHostInfoKey,    kOtterStatisticsReportHostInfoKey, kOtterCheckReportHostInfoKey,
    kOtterPortalWebHostInfoKey,        kOtterOpenApiHostInfoKey,         kOtterSignInCallbackHostInfoKey,
    kOtterShareUploadHostInfoKey,      kOtterInstallPageHostInfoKey,     kOtterFavoritesHostInfoKey,
    kOtterUploadCGIHostInfoKey,        kOtterCumuloApiHostInfoKey,
};

// The value of `infoKey` in the main bundle's Info.plist when it is a
// non-empty string, else kOtterDefaultHost.
std::string otterHost(const char* infoKey);
// The same without its port: the host name of "host:port", the address of
// "[v6]:port"; a value with more than one ":" (a bare IPv6 address) as it is.
std::string otterHostName(const char* infoKey);

}  // namespace otter
