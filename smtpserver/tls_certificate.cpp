#include "smtpserver/tls_certificate.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <stdexcept>

#include "hostlibs/stored_password.h"

namespace pm::smtpserver {

TlsCertificate::TlsCertificate(const ServerSettings& settings, std::string data_dir,
                               const hostlibs::EngineLibrary& engine, ServerLogs& logs)
    : Settings(settings), data_dir_(std::move(data_dir)), engine_(engine), logs_(logs) {}

bool TlsCertificate::Load() {
  const bool offered = TlsServerContext != nullptr;
  bool loaded = true;
  std::optional<platform::TlsVersion> min_version = platform::TlsVersion::k1_2;
  if (!Settings.TlsMinVersion.empty()) min_version = platform::ParseTlsVersion(Settings.TlsMinVersion);
  if (!min_version)
    logs_.WriteLog("Error: TlsMinVersion = \"" + Settings.TlsMinVersion + "\" is not 1.2 or 1.3; TLS 1.2 is used");
  if (Settings.TlsCertificate.empty()) {
    TlsServerContext.reset();
    if (offered) logs_.WriteLog("STARTTLS is not offered any more (no TlsCertificate)");
  } else {
    auto in_data_dir = [this](const std::string& name) {
      return std::filesystem::path(name).is_absolute() ? name : data_dir_ + name;
    };
    platform::TlsServerOptions options;
    options.certificate_file = in_data_dir(Settings.TlsCertificate);
    options.key_file = Settings.TlsKey.empty() ? options.certificate_file : in_data_dir(Settings.TlsKey);
    options.min_version = min_version.value_or(platform::TlsVersion::k1_2);
    try {
      if (!Settings.TlsKeyPassword.empty()) {
        options.key_password = hostlibs::DecodePassword(Settings.TlsKeyPassword, engine_.EnumRasEntries);
        if (options.key_password.empty())
          throw std::runtime_error("TlsKeyPassword is not a stored form of this installation (see pmpasswd)");
      }
      // The one in use is replaced only by one that loaded: a renewal with
      // a key that does not match must not turn STARTTLS off.
      TlsServerContext = platform::TlsContext::ForServer(options);
      logs_.WriteLog("Load TLS certificate... Ok");
    } catch (const std::exception& error) {
      loaded = false;
      logs_.WriteLog("Load TLS certificate... Failed");
      logs_.WriteLog("Error: " + std::string(error.what()));
      logs_.WriteLog(offered ? "Error: the new TLS certificate is not used, STARTTLS goes on with the one loaded before"
                             : "STARTTLS is not offered");
    }
    std::fill(options.key_password.begin(), options.key_password.end(), '\0');
  }
  if (Settings.RequireTls && !TlsServerContext)
    logs_.WriteLog("Error: RequireTls is set without a loaded certificate: every MAIL FROM is refused");
  return loaded;
}

}  // namespace pm::smtpserver
