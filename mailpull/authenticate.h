// The login of the fetch program: the stored password turned into the clear
// one by the engine library, then SASL (CRAM-MD5 of RFC 2195, LOGIN, PLAIN of
// RFC 4616, through AUTH of RFC 1734) or USER/PASS of RFC 1939.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "hostlibs/host_functions.h"
#include "hostlibs/stored_password.h"
#include "mailpull/fetch_session.h"

namespace pm::mailpull {

using hostlibs::DecodePassword;

// The CRAM-MD5 response line: base64 of the user name, a blank and the
// HMAC-MD5 of the decoded challenge keyed with the password, in lower-case
// hex. `challenge_reply` is the server's "+ " line, line end included.
std::string CramMd5Response(std::string_view user_name, std::string_view password,
                            std::string_view challenge_reply);

// The AUTH PLAIN response line: base64 of NUL, user name, NUL, password.
std::string PlainResponse(std::string_view user_name, std::string_view password);

// Whether `mechanism` occurs anywhere in the reply to "auth", compared in
// upper case.
bool MechanismListed(std::string_view mechanism_list, std::string_view mechanism);

// The mechanism of [POP3] Auth.
enum class AuthMechanism { kAuto, kCramMd5, kLogin, kPlain, kUser, kXoauth2, kOauthBearer };

// "auto", "cram-md5", "login", "plain", "user", "xoauth2", "oauthbearer",
// without regard to case or surrounding blanks; empty is "auto". nullopt for
// anything else.
std::optional<AuthMechanism> ParseAuthMechanism(std::string_view value);

// XOAUTH2 and OAUTHBEARER log in with an access token instead of a password.
bool UsesAccessToken(AuthMechanism mechanism);

// The initial responses of the token mechanisms, before base64: XOAUTH2
// ("user=" u ^A "auth=Bearer " t ^A ^A) and OAUTHBEARER of RFC 7628
// ("n,a=" u "," ^A "host=" h ^A "port=" p ^A "auth=Bearer " t ^A ^A; a "," or
// "=" in the user name is escaped as "=2C" / "=3D", RFC 5801).
std::string Xoauth2Message(std::string_view user_name, std::string_view token);
std::string OauthBearerMessage(std::string_view user_name, std::string_view host, int32_t port,
                               std::string_view token);

// What a login needs besides the connection.
struct Credentials {
  std::string_view UserName;
  std::string_view Password;  // the clear password
  std::string_view Token;     // the access token of XOAUTH2 / OAUTHBEARER
  std::string_view Host;      // the server as configured, for OAUTHBEARER
  int32_t Port = 0;
};

// Logs in with the named mechanism only, never falling back to another;
// kAuto is Authenticate below. The token mechanisms are used only when
// session.Secure (the connection is TLS); otherwise FetchError. Throws
// FetchError: "AUTH <NAME> refused", "Unknown user", "Invalid password", for
// a refused token the server's own error line (after the empty answer to
// its "+ " challenge that RFC 7628 asks for), "Talk timeout".
void AuthenticateWith(FetchSession& session, AuthMechanism mechanism, const Credentials& credentials);

// Logs in over session.Connection: the first of CRAM-MD5, LOGIN, PLAIN that
// the server lists and whose AUTH it accepts; USER/PASS when none is used or
// the used one's exchange fails. Throws FetchError "Unknown user" (USER
// refused), "Invalid password" (PASS refused), "Talk timeout".
void Authenticate(FetchSession& session, std::string_view user_name, std::string_view password);

}  // namespace pm::mailpull
