#include "mailpull/oauth_authorize.h"

#include <chrono>
#include <cstdio>
#include <exception>

#include "mailpull/command_line.h"
#include "mailpull/fetch_settings.h"
#include "mailpull/oauth_grant.h"
#include "mailpull/oauth_http.h"
#include "mailpull/oauth_provider.h"
#include "mailpull/oauth_store.h"
#include "platform/profile.h"

namespace pm::mailpull {

namespace {

HttpsClient ClientOf(const FetchSettings& settings) {
  return HttpsClient(settings.CAFile, settings.VerifyCertificate, std::chrono::milliseconds(settings.Timeout));
}

}  // namespace

std::string BuiltInAccessToken(const FetchSettings& settings, const std::string& app_dir,
                               const std::string& data_dir, const std::string& section, FetchLogSink& log) {
  const OAuthProvider provider = ResolveOAuthProvider(settings);
  const SignInStore store = OpenSignInStore(app_dir, data_dir, section, /*create_key=*/false);
  HttpsClient http = ClientOf(settings);
  return AccessTokenForRun(http, provider, store, section, log, GrantClock::System());
}

int RunAuthorize(const std::string& app_dir, const std::string& data_dir, const std::string& section) noexcept {
  try {
    const platform::ProfileFile ini(data_dir + "pelmora.ini");
    if (RefuseUnknownSection(ini, section)) return kExitUsage;
    const FetchSettings settings = ReadFetchSettings(ini, section);
    const OAuthProvider provider = ResolveOAuthProvider(settings);
    const SignInStore store = OpenSignInStore(app_dir, data_dir, section, /*create_key=*/true);
    HttpsClient http = ClientOf(settings);
    RunDeviceGrant(http, provider, store, section,
                   [](const std::string& line) {
                     std::fprintf(stdout, "%s\n", line.c_str());
                     std::fflush(stdout);
                   },
                   GrantClock::System());
    return kExitComplete;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "mailpull: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "mailpull: the sign-in failed\n");
  }
  return kExitFailed;
}

}  // namespace pm::mailpull
