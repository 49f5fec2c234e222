// TLS for the fetch run: the client context the settings ask for, the STLS
// exchange of RFC 2595 and the log line of what was negotiated.
#pragma once

#include <memory>
#include <string>

#include "mailpull/fetch_log.h"
#include "mailpull/fetch_settings.h"
#include "mailpull/pop3_connection.h"
#include "platform/tls.h"

namespace pm::mailpull {

// RFC 1939, 3: a reply line is at most 512 octets with its CR LF.
inline constexpr std::size_t kMaxStlsReplyBytes = 512;

// The oldest TLS version of TlsMinVersion; a value that is neither "1.2"
// nor "1.3" gives TLS 1.2, as no key does.
platform::TlsVersion MinimumTlsVersion(const FetchSettings& settings);

// What the start of the run logs about TlsMinVersion: nothing when the key
// is not set, "# TlsMinVersion: 1.3" when TLS is used, and for a bad value
// (whether TLS is used or not) "Error: TlsMinVersion = "1.1" is not 1.2 or
// 1.3; TLS 1.2 is used", after which the run goes on.
std::string TlsMinVersionLogLine(const FetchSettings& settings);

// The client context of the settings: verification as VerifyCertificate
// says (when off, a warning line goes to the log), CAFile trusted besides
// the system's store, the oldest version of MinimumTlsVersion. Throws FetchError with the reason when the CA file
// cannot be used.
std::shared_ptr<const platform::TlsContext> ClientTlsContext(const FetchSettings& settings,
                                                             FetchLogSink& log);

// Sends "stls" and reads its one-line reply, logged as it came. Anything the
// server sent after that line was sent in the clear before the handshake and
// is dropped unread (a warning line says how much): a man in the middle
// could have put commands there. Throws FetchError: "The server does not
// offer STLS" when the reply is not positive (the run never goes on in the
// clear), "Talk timeout", "Connection closed", "STLS reply too long".
void RequestStls(Pop3Connection& connection, FetchLogSink& log);

// "# TLS: TLSv1.3 TLS_AES_256_GCM_SHA384, certificate verified"
std::string NegotiatedLogLine(const platform::TlsNegotiated& negotiated);

}  // namespace pm::mailpull
