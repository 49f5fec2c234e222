#include "mailpull/oauth_provider.h"

#include "mailpull/fetch_error.h"
#include "platform/ascii.h"

namespace pm::mailpull {

namespace {

// Microsoft identity platform (v2.0 endpoints); the tenant is the directory
// of the mailbox: "common", "organizations", "consumers" or its id.
constexpr const char* kMicrosoftLogin = "https://login.microsoftonline.com/";
constexpr const char* kMicrosoftImapScope = "https://outlook.office.com/IMAP.AccessAsUser.All offline_access";
constexpr const char* kMicrosoftPopScope = "https://outlook.office.com/POP.AccessAsUser.All offline_access";
// Google's OAuth 2.0 for TV and limited-input devices.
constexpr const char* kGoogleDeviceEndpoint = "https://oauth2.googleapis.com/device/code";
constexpr const char* kGoogleTokenEndpoint = "https://oauth2.googleapis.com/token";
constexpr const char* kGoogleMailScope = "https://mail.google.com/";

void RequireHttps(const std::string& key, const std::string& url) {
  if (!platform::StartsWithIgnoreCase(url, "https://") || url.size() <= 8)
    throw FetchError("[POP3] " + key + " = \"" + url + "\" is not an https:// address");
}

}  // namespace

bool UsesBuiltInSignIn(const FetchSettings& settings) {
  return !settings.OAuthProvider.empty() && settings.TokenCommand.empty() && settings.TokenFile.empty();
}

OAuthProvider ResolveOAuthProvider(const FetchSettings& settings) {
  OAuthProvider p;
  p.name = platform::ToLowerAscii(settings.OAuthProvider);
  p.client_id = settings.OAuthClientId;
  p.client_secret = settings.OAuthClientSecret;
  const bool imap = settings.Protocol == MailProtocol::Imap;
  if (p.name == "microsoft") {
    const std::string tenant = settings.OAuthTenant.empty() ? "common" : settings.OAuthTenant;
    if (tenant.find_first_of("/?#% ") != std::string::npos)
      throw FetchError("[POP3] OAuthTenant = \"" + tenant + "\" is not a tenant name or id");
    p.device_endpoint = kMicrosoftLogin + tenant + "/oauth2/v2.0/devicecode";
    p.token_endpoint = kMicrosoftLogin + tenant + "/oauth2/v2.0/token";
    p.scope = imap ? kMicrosoftImapScope : kMicrosoftPopScope;
  } else if (p.name == "google") {
    p.device_endpoint = kGoogleDeviceEndpoint;
    p.token_endpoint = kGoogleTokenEndpoint;
    p.scope = kGoogleMailScope;
  } else if (p.name == "custom") {
    p.device_endpoint = settings.OAuthDeviceEndpoint;
    p.token_endpoint = settings.OAuthTokenEndpoint;
    if (p.device_endpoint.empty() || p.token_endpoint.empty())
      throw FetchError("OAuthProvider=custom needs OAuthDeviceEndpoint and OAuthTokenEndpoint");
    if (settings.OAuthScope.empty()) throw FetchError("OAuthProvider=custom needs OAuthScope");
  } else {
    throw FetchError("Unknown OAuthProvider value \"" + settings.OAuthProvider + "\" (microsoft, google or custom)");
  }
  if (!settings.OAuthScope.empty()) p.scope = settings.OAuthScope;
  RequireHttps("OAuthDeviceEndpoint", p.device_endpoint);
  RequireHttps("OAuthTokenEndpoint", p.token_endpoint);
  if (p.client_id.empty()) throw FetchError("OAuthProvider=" + p.name + " needs OAuthClientId");
  return p;
}

}  // namespace pm::mailpull
