#include "mailpull/start_tls.h"

#include "mailpull/fetch_error.h"

namespace pm::mailpull {

platform::TlsVersion MinimumTlsVersion(const FetchSettings& settings) {
  return platform::ParseTlsVersion(settings.TlsMinVersion).value_or(platform::TlsVersion::k1_2);
}

std::string TlsMinVersionLogLine(const FetchSettings& settings) {
  if (settings.TlsMinVersion.empty()) return "";
  if (!platform::ParseTlsVersion(settings.TlsMinVersion))
    return "Error: TlsMinVersion = \"" + settings.TlsMinVersion + "\" is not 1.2 or 1.3; TLS 1.2 is used";
  return settings.Security == Pop3Security::None ? "" : "# TlsMinVersion: " + settings.TlsMinVersion;
}

std::shared_ptr<const platform::TlsContext> ClientTlsContext(const FetchSettings& settings,
                                                             FetchLogSink& log) {
  if (!settings.VerifyCertificate)
    log.WriteLogLine("Warning: VerifyCertificate=0, the server's certificate is not checked");
  try {
    return platform::TlsContext::ForClient(
        {.verify = settings.VerifyCertificate,
         .ca_file = settings.CAFile,
         .min_version = MinimumTlsVersion(settings)});
  } catch (const platform::TlsError& e) {
    throw FetchError(e.what());
  }
}

void RequestStls(Pop3Connection& connection, FetchLogSink& log) {
  connection.Send("stls\r\n");
  log.WriteLogLine("< stls");
  std::string reply, piece;
  std::size_t line_end;
  while ((line_end = reply.find("\r\n")) == std::string::npos) {
    if (reply.size() > kMaxStlsReplyBytes) throw FetchError("STLS reply too long");
    switch (connection.Receive(piece)) {
      case Pop3Connection::Received::TimedOut:
        throw FetchError("Talk timeout");
      case Pop3Connection::Received::Closed:
        if (!reply.empty()) log.WriteLogText(reply);
        throw FetchError("Connection closed");
      case Pop3Connection::Received::Data:
        reply += piece;
        break;
    }
  }
  log.WriteLogText(std::string_view(reply).substr(0, line_end + 2));
  if (reply.front() != '+') throw FetchError("The server does not offer STLS");
  if (const std::size_t extra = reply.size() - (line_end + 2); extra > 0)
    log.WriteLogLine("Warning: " + std::to_string(extra) +
                     " bytes sent in the clear after the STLS reply were discarded");
}

std::string NegotiatedLogLine(const platform::TlsNegotiated& negotiated) {
  return "# TLS: " + negotiated.protocol + " " + negotiated.cipher + ", certificate " +
         negotiated.verification;
}

}  // namespace pm::mailpull
