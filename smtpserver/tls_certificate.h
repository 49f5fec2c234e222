// The certificate of STARTTLS (RFC 3207): loaded at start and at every
// re-read, so that a renewed certificate is taken up. Runs on the program's
// thread.
#pragma once

#include <memory>
#include <string>

#include "hostlibs/host_libraries.h"
#include "platform/tls.h"
#include "smtpserver/server_logs.h"
#include "smtpserver/server_settings.h"

namespace pm::smtpserver {

class TlsCertificate {
 public:
  // `data_dir` ends with the separator: a relative file name is taken
  // from it. `engine` decodes a stored key password; it, `settings` and
  // `logs` must outlive the object.
  TlsCertificate(const ServerSettings& settings, std::string data_dir, const hostlibs::EngineLibrary& engine,
                 ServerLogs& logs);

  // Loads the certificate and key of the settings; without a certificate,
  // or when it does not load at start, STARTTLS is not offered. On a
  // re-read a certificate that does not load leaves the one in use; false
  // then.
  bool Load();
  // A certificate is set and loaded: EHLO lists STARTTLS.
  bool offered() const { return TlsServerContext != nullptr; }
  // Shared with the TLS sessions made from it, which keep it as long as
  // they last; null when not offered.
  const std::shared_ptr<const platform::TlsContext>& context() const { return TlsServerContext; }

 private:
  const ServerSettings& Settings;
  std::string data_dir_;
  const hostlibs::EngineLibrary& engine_;
  ServerLogs& logs_;
  std::shared_ptr<const platform::TlsContext> TlsServerContext;
};

}  // namespace pm::smtpserver
