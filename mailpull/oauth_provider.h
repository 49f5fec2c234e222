// Where the built-in OAuth 2.0 sign-in goes: the device authorization and
// token endpoints and the scope of the section's provider. The presets carry
// the providers' public endpoints and their mail scopes for POP3 and IMAP.
#pragma once

#include <string>

#include "mailpull/fetch_settings.h"

namespace pm::mailpull {

struct OAuthProvider {
  std::string name;             // "microsoft", "google", "custom"
  std::string device_endpoint;  // RFC 8628, 3.1
  std::string token_endpoint;   // RFC 6749, 3.2
  std::string scope;            // blank-separated
  std::string client_id;
  std::string client_secret;    // empty: none is sent
};

// Whether the run gets its access token from the built-in sign-in: an
// OAuthProvider is set and neither TokenCommand nor TokenFile (which take
// precedence).
bool UsesBuiltInSignIn(const FetchSettings& settings);

// The provider of `settings`. Throws FetchError with what is missing or
// wrong: an unknown OAuthProvider, no OAuthClientId, a custom provider
// without its endpoints or scope, an endpoint that is not https://.
OAuthProvider ResolveOAuthProvider(const FetchSettings& settings);

}  // namespace pm::mailpull
