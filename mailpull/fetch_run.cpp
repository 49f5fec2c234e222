#include "mailpull/fetch_run.h"

#include <chrono>
#include <exception>
#include <memory>
#include <optional>

#include "hostlibs/host_libraries.h"
#include "mailpull/authenticate.h"
#include "mailpull/fetch_error.h"
#include "mailpull/fetch_log.h"
#include "mailpull/fetch_messages.h"
#include "mailpull/fetch_session.h"
#include "mailpull/fetch_settings.h"
#include "mailpull/pipeline_walks.h"
#include "mailpull/start_tls.h"
#include "mailpull/tcp_connection.h"
#include "platform/profile.h"

namespace pm::mailpull {

namespace {

std::string ErrorTextOf(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "Unknown error";
  }
}

// Step 9: blocking connection, then the greeting (logged, not examined).
// With Security=tls the handshake comes first, with Security=stls STLS and
// the handshake follow the greeting. False when the connection could not
// be made or secured; its error is logged here.
bool Connect(TcpConnection& connection, const FetchSettings& settings, FetchLogSink& log) {
  try {
    if (settings.Security == Pop3Security::Unknown)
      throw FetchError("Unknown Security value \"" + settings.SecurityText +
                       "\" (none, stls or tls)");
    std::shared_ptr<const platform::TlsContext> tls;
    if (settings.Security != Pop3Security::None) tls = ClientTlsContext(settings, log);
    connection.Connect(settings.Address, settings.Port);
    if (settings.Security == Pop3Security::Tls)
      log.WriteLogLine(NegotiatedLogLine(connection.StartTls(tls, settings.Address)));
    std::string greeting;
    if (connection.Receive(greeting) == Pop3Connection::Received::TimedOut) {
      log.WriteLogLine("Error: Connect timeout");
      throw FetchError("Connect timeout");
    }
    log.WriteLogText(greeting);
    if (settings.Security == Pop3Security::Stls) {
      RequestStls(connection, log);
      log.WriteLogLine(NegotiatedLogLine(connection.StartTls(tls, settings.Address)));
    }
    return true;
  } catch (...) {
    log.WriteLogLine("Error: " + ErrorTextOf(std::current_exception()));
    return false;
  }
}

// Steps 8 to 15, once the libraries are loaded and the password decoded.
void TalkToServer(FetchSession& session, const FetchSettings& settings, const std::string& data_dir,
                  hostlibs::EngineLibrary& engine, hostlibs::UserDirectoryLibrary& users) {
  auto connection = std::make_unique<TcpConnection>(std::chrono::milliseconds(settings.Timeout));
  std::exception_ptr error;
  try {
    if (Connect(*connection, settings, *session.Log)) {
      session.Connection = connection.get();
      PipelineWalks walks(settings, data_dir, *session.Log);
      FetchMessages(session, settings, walks);
    }
  } catch (...) {
    error = std::current_exception();
  }
  // The end steps, exactly once whatever happened since the socket exists.
  session.Log->WriteLogLine("----------------- End Session -----------------");
  session.EnumRasEntries = nullptr;
  session.GetEmailIDByName = nullptr;
  engine.Unload();
  users.Unload();
  session.Connection = nullptr;
  connection.reset();
  if (error) session.Log->WriteLogLine("Error: " + ErrorTextOf(error));
}

}  // namespace

std::string RunDateText(const platform::LocalTime& time) {
  std::string text = platform::LocaleShortDate(time);
  if (time.hour != 0 || time.minute != 0 || time.second != 0 || time.millisecond != 0) {
    text += ' ';
    text += platform::LocaleTimeOfDay(time);
  }
  return text;
}

void RunFetch(const std::string& app_dir, const std::string& data_dir) noexcept {
  std::optional<FetchLog> log;
  try {
    FetchSettings settings = ReadFetchSettings(platform::ProfileFile(data_dir + "pelmora.ini"));
    log.emplace(FetchLogFileName(data_dir, settings.Logging));
    if (settings.SystemLog) log->CopyFailuresTo(platform::OpenSystemLog("mailpull"));
    log->StartLog(settings.MaxLogSize);

    FetchSession session;
    session.Log = &*log;
    log->WriteLogLine("---------------- Begin Session ----------------");
    log->WriteLogLine("# Date: " + RunDateText(platform::CurrentLocalTime()));
    log->WriteLogLine("# Address: " + settings.Address);
    log->WriteLogLine("# Port: " + std::to_string(settings.Port));
    if (settings.Security != Pop3Security::None)
      log->WriteLogLine("# Security: " + settings.SecurityText);
    log->WriteLogLine("# UserName: " + settings.UserName);

    hostlibs::UserDirectoryLibrary users = hostlibs::LoadUserDirectoryLibrary(app_dir);
    if (!users.loaded()) {
      log->WriteLogLine("Load pmusers.dll... Failed");
      log->WriteLogLine("ErrorCode = " + std::to_string(users.error_code));
      return;
    }
    log->WriteLogLine("Load pmusers.dll... Ok");
    session.GetEmailIDByName = users.GetEmailIDByName;

    hostlibs::EngineLibrary engine = hostlibs::LoadEngineLibrary(app_dir);
    if (!engine.loaded()) {
      log->WriteLogLine("Load pmf32.dll... Failed");
      log->WriteLogLine("ErrorCode = " + std::to_string(engine.error_code));
      return;
    }
    log->WriteLogLine("Load pmf32.dll... Ok");
    session.EnumRasEntries = engine.EnumRasEntries;

    settings.Password = DecodePassword(settings.Password, session.EnumRasEntries);
    log->WriteLogLine("# Password: " + std::string(settings.Password.size(), '*'));
    log->WriteLogLine("");

    TalkToServer(session, settings, data_dir, engine, users);
  } catch (...) {
    // Before the log is ready this writes nothing.
    if (log) log->WriteLogLine("Error: " + ErrorTextOf(std::current_exception()));
  }
}

}  // namespace pm::mailpull
