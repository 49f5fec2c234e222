// The two exchanges of the built-in OAuth 2.0 sign-in: the device
// authorization grant of RFC 8628 (mailpull --authorize), and the refresh of
// RFC 6749, 6 that each run makes to get its access token.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "mailpull/fetch_log.h"
#include "mailpull/oauth_http.h"
#include "mailpull/oauth_provider.h"
#include "mailpull/oauth_store.h"

namespace pm::mailpull {

// An access token is used again while it has at least this long left.
inline constexpr int64_t kAccessTokenMarginSeconds = 300;
// slow_down adds this to the poll interval (RFC 8628, 3.5).
inline constexpr int64_t kSlowDownSeconds = 5;

// The time and the waiting of the grant, so that tests need not wait.
struct GrantClock {
  std::function<int64_t()> now;                  // seconds since 1970
  std::function<void(int64_t seconds)> sleep;
  static GrantClock System();
};

// Asks for a device code, shows the address and the code through `say` (one
// line each), polls the token endpoint as the server says (interval,
// authorization_pending, slow_down) until the user has signed in, and stores
// the tokens in `store`. Throws FetchError: "The sign-in was refused
// (access_denied)", "The code has expired (expired_token): run mailpull
// --authorize SECTION again", the server's error for anything else, "The
// provider sent no refresh token ...".
void RunDeviceGrant(OAuthHttp& http, const OAuthProvider& provider, const SignInStore& store,
                    const std::string& section, const std::function<void(const std::string&)>& say,
                    const GrantClock& clock);

// The access token for a run: the stored one while it has more than
// kAccessTokenMarginSeconds left, else a new one for the refresh token (a
// rotated refresh token is stored). Logs its length and expiry, never the
// token. Throws FetchError: no sign-in stored, or invalid_grant ("... sign
// in again with mailpull --authorize SECTION"), or the server's error.
std::string AccessTokenForRun(OAuthHttp& http, const OAuthProvider& provider, const SignInStore& store,
                              const std::string& section, FetchLogSink& log, const GrantClock& clock);

}  // namespace pm::mailpull
