// The login of the fetch program: the stored password turned into the clear
// one by the engine library, then SASL (CRAM-MD5 of RFC 2195, LOGIN, PLAIN of
// RFC 4616, through AUTH of RFC 1734) or USER/PASS of RFC 1939.
#pragma once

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

// Logs in over session.Connection: the first of CRAM-MD5, LOGIN, PLAIN that
// the server lists and whose AUTH it accepts; USER/PASS when none is used or
// the used one's exchange fails. Throws FetchError "Unknown user" (USER
// refused), "Invalid password" (PASS refused), "Talk timeout".
void Authenticate(FetchSession& session, std::string_view user_name, std::string_view password);

}  // namespace pm::mailpull
