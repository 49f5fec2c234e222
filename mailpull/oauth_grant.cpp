#include "mailpull/oauth_grant.h"

#include <chrono>
#include <thread>

#include "mailpull/fetch_error.h"
#include "mailpull/oauth_replies.h"

namespace pm::mailpull {

namespace {

constexpr const char* kDeviceCodeGrant = "urn:ietf:params:oauth:grant-type:device_code";

void AddClient(FormFields& form, const OAuthProvider& provider) {
  form.emplace_back("client_id", provider.client_id);
  if (!provider.client_secret.empty()) form.emplace_back("client_secret", provider.client_secret);
}

std::string ErrorText(const TokenReply& reply) {
  return reply.error + (reply.error_description.empty() ? "" : ": " + reply.error_description);
}

std::string AgainHint(const std::string& section) { return "mailpull --authorize " + section; }

}  // namespace

GrantClock GrantClock::System() {
  GrantClock clock;
  clock.now = [] {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  clock.sleep = [](int64_t seconds) { std::this_thread::sleep_for(std::chrono::seconds(seconds)); };
  return clock;
}

void RunDeviceGrant(OAuthHttp& http, const OAuthProvider& provider, const SignInStore& store,
                    const std::string& section, const std::function<void(const std::string&)>& say,
                    const GrantClock& clock) {
  FormFields ask;
  AddClient(ask, provider);
  ask.emplace_back("scope", provider.scope);
  const HttpReply asked = http.PostForm(provider.device_endpoint, ask);
  std::string why;
  const std::optional<DeviceAuthorization> device = ParseDeviceAuthorization(asked.body, why);
  if (!device) throw FetchError("Device authorization refused (HTTP " + std::to_string(asked.status) + "): " + why);

  say("To sign in, open " + device->verification_uri + " and enter the code " + device->user_code);
  if (!device->verification_uri_complete.empty()) say("(or open " + device->verification_uri_complete + ")");
  say("Waiting for the sign-in, at most " + std::to_string((device->expires_in + 59) / 60) + " minutes ...");

  const int64_t started = clock.now();
  int64_t interval = device->interval;
  for (;;) {
    clock.sleep(interval);
    if (clock.now() - started >= device->expires_in)
      throw FetchError("The code has expired (expired_token): run " + AgainHint(section) + " again");
    FormFields poll;
    poll.emplace_back("grant_type", kDeviceCodeGrant);
    poll.emplace_back("device_code", device->device_code);
    AddClient(poll, provider);
    const TokenReply reply = ParseTokenReply(http.PostForm(provider.token_endpoint, poll).body);
    if (reply.error == "authorization_pending") continue;
    if (reply.error == "slow_down") {
      interval += kSlowDownSeconds;
      continue;
    }
    if (reply.error == "expired_token")
      throw FetchError("The code has expired (expired_token): run " + AgainHint(section) + " again");
    if (reply.error == "access_denied") throw FetchError("The sign-in was refused (access_denied)");
    if (!reply.error.empty()) throw FetchError("The sign-in failed: " + ErrorText(reply));
    if (reply.refresh_token.empty())
      throw FetchError("The provider sent no refresh token (does OAuthScope ask for offline access?)");
    SignIn sign_in;
    sign_in.refresh_token = reply.refresh_token;
    sign_in.access_token = reply.access_token;
    sign_in.expires_at = clock.now() + reply.expires_in;
    store.Save(sign_in);
    say("Signed in: the sign-in is kept in " + store.path());
    return;
  }
}

std::string AccessTokenForRun(OAuthHttp& http, const OAuthProvider& provider, const SignInStore& store,
                              const std::string& section, FetchLogSink& log, const GrantClock& clock) {
  std::optional<SignIn> sign_in = store.Load();
  if (!sign_in) throw FetchError("No sign-in stored: sign in with " + AgainHint(section));
  const int64_t now = clock.now();
  if (!sign_in->access_token.empty() && sign_in->expires_at - now > kAccessTokenMarginSeconds) {
    log.WriteLogLine("# Token: " + std::to_string(sign_in->access_token.size()) + " characters, kept, expires in " +
                     std::to_string(sign_in->expires_at - now) + " s");
    return sign_in->access_token;
  }
  FormFields refresh;
  refresh.emplace_back("grant_type", "refresh_token");
  refresh.emplace_back("refresh_token", sign_in->refresh_token);
  AddClient(refresh, provider);
  refresh.emplace_back("scope", provider.scope);
  const TokenReply reply = ParseTokenReply(http.PostForm(provider.token_endpoint, refresh).body);
  if (reply.error == "invalid_grant")
    throw FetchError("The sign-in is no longer valid (invalid_grant): sign in again with " + AgainHint(section));
  if (!reply.error.empty()) throw FetchError("Token refresh failed: " + ErrorText(reply));
  const bool rotated = !reply.refresh_token.empty() && reply.refresh_token != sign_in->refresh_token;
  if (rotated) sign_in->refresh_token = reply.refresh_token;
  sign_in->access_token = reply.access_token;
  sign_in->expires_at = now + reply.expires_in;
  store.Save(sign_in.value());
  log.WriteLogLine("# Token: " + std::to_string(reply.access_token.size()) + " characters, new, expires in " +
                   std::to_string(reply.expires_in) + " s" + (rotated ? "; the refresh token was renewed" : ""));
  return reply.access_token;
}

}  // namespace pm::mailpull
