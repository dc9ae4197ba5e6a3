// Where the Finch SDK's servers are. Every host the SDK talks to on its own
// (not an address a caller hands in) is a value of the main bundle's
// Info.plist, one key per host, holding "host" or "host:port". Without the
// key, or with an empty value, a loopback default is used: the SDK never
// reaches further than the machine unless the app's bundle says so.
//
// Read on every use (no cache), so a test can change the bundle between
// calls. Any thread.
#pragma once

#include <string>

namespace finch {

// The default of every host key.
inline constexpr const char* kFinchDefaultHost = "127.0.0.1:8086";

// The host keys. Each names one server role; several may point at one server.
// The Finch web domain: the host of the Finch web pages, for which guest
// requests put their "SUB" cookie into the shared cookie store (and from
// which it is removed again).
inline constexpr const char* kFinchWebHostInfoKey = "FinchWebHost";
// The sign-in host (https): the OAuth authorisation page "/oauth2/authorize".
inline constexpr const char* kFinchSignInHostInfoKey = "FinchSignInHost";
// The open API (https): token revocation "/oauth2/revokeoauth2" and the
// open-API calls.
inline constexpr const char* kFinchOpenApiHostInfoKey = "FinchOpenApiHost";
// The open API's install-id endpoint "/oauth2/getaid.json", spoken over plain
// http.
inline constexpr const char* kFinchAidHostInfoKey = "FinchAidHost";
// The upload API (https): a status with a picture "/2/statuses/upload.json".
inline constexpr const char* kFinchUploadHostInfoKey = "FinchUploadHost";
// The messages API (https): the invitation "/2/messages/invite.json".
inline constexpr const char* kFinchMessagesHostInfoKey = "FinchMessagesHost";
// The share service (http): the share page "/share/mobilesdk.php" and its
// picture upload "/share/mobilesdk_uppic.php".
inline constexpr const char* kFinchShareHostInfoKey = "FinchShareHost";
// The widget pages (http): the hot-comment and follow widgets.
inline constexpr const char* kFinchWidgetHostInfoKey = "FinchWidgetHost";
// The Finch app's download page (http): "/appdetail.php?appID=90104".
inline constexpr const char* kFinchDownloadHostInfoKey = "FinchDownloadHost";
// The platform's app store web pages (https), with the Finch app's page.
inline constexpr const char* kFinchAppStoreHostInfoKey = "FinchAppStoreHost";

// Every host key above, by the scheme the SDK speaks to it, for an installer
// that points them at one server's plain and TLS listeners. A key added above
// belongs in one of the two lists.
inline constexpr const char* kFinchHttpHostInfoKeys[] = {
    kFinchWebHostInfoKey,    kFinchAidHostInfoKey,      kFinchShareHostInfoKey,
    kFinchWidgetHostInfoKey, kFinchDownloadHostInfoKey,
};
inline constexpr const char* kFinchHttpsHostInfoKeys[] = {
    kFinchSignInHostInfoKey,
    kFinchOpenApiHostInfoKey,
    kFinchUploadHostInfoKey,
    kFinchMessagesHostInfoKey,
    kFinchAppStoreHostInfoKey,
};

// The value of `infoKey` in the main bundle's Info.plist when it is a
// non-empty string, else kFinchDefaultHost.
std::string finchHost(const char* infoKey);
// The same without its port: the host name of "host:port", the address of
// "[v6]:port"; a value with more than one ":" (a bare IPv6 address) as it is.
std::string finchHostName(const char* infoKey);

}  // namespace finch
