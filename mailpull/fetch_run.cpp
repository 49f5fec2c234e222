#include "mailpull/fetch_run.h"

#include <chrono>
#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <vector>

#include "hostlibs/host_libraries.h"
#include "mailpull/access_token.h"
#include "mailpull/authenticate.h"
#include "mailpull/command_line.h"
#include "mailpull/error_mail.h"
#include "mailpull/fetch_error.h"
#include "mailpull/fetch_log.h"
#include "mailpull/fetch_messages.h"
#include "mailpull/fetch_session.h"
#include "mailpull/fetch_settings.h"
#include "mailpull/imap_connection.h"
#include "mailpull/imap_fetch.h"
#include "mailpull/interrupted_run.h"
#include "mailpull/message_memory.h"
#include "mailpull/oauth_authorize.h"
#include "mailpull/oauth_provider.h"
#include "mailpull/pipeline_walks.h"
#include "mailpull/start_tls.h"
#include "mailpull/tcp_connection.h"
#include "pipeline/attachment_stream.h"
#include "pipeline/fax_counts.h"
#include "pipeline/store_journal.h"
#include "platform/exe_path.h"
#include "platform/folder_check.h"
#include "platform/fs.h"
#include "platform/system_log.h"
#include "platform/profile.h"

namespace pm::mailpull {

namespace {

// The folders a run writes into, checked before it depends on them: one
// that cannot be used is reported in the log, on standard error (when there
// is a console) and in the system log, whatever SystemLog says. The run goes
// on: what cannot be stored stays on the server.
void ReportUnusableFolders(const std::string& data_dir, const std::string& section, const FetchSettings& settings,
                           FetchLog& log) {
  std::vector<std::string> folders = {data_dir + "temp" + platform::kPathSeparator,
                                      data_dir + "spool" + platform::kPathSeparator};
  if (settings.Logging) folders.push_back(platform::DirectoryOf(FetchLogFileName(data_dir, true, section)));
  for (const std::string& folder : folders) {
    const std::string problem = platform::FolderProblem(folder);
    if (problem.empty()) continue;
    const std::string text = "Error: Folder " + folder + " cannot be used: " + problem;
    log.WriteLogLine(text);
    std::fprintf(stderr, "mailpull: %s\n", text.c_str());
    if (!settings.SystemLog) {
      if (const std::unique_ptr<platform::SystemLog> system_log = platform::OpenSystemLog("mailpull"))
        system_log->Write(platform::SystemLogLevel::kError, text);
    }
  }
}

// Step 9: blocking connection, then the greeting (logged, not examined).
// With Security=tls the handshake comes first, with Security=stls STLS and
// the handshake follow the greeting. False when the connection could not
// be made or secured; its error is logged here.
bool Connect(TcpConnection& connection, const FetchSettings& settings, FetchSession& session) {
  FetchLogSink& log = *session.Log;
  try {
    if (settings.Security == Pop3Security::Unknown)
      throw FetchError("Unknown Security value \"" + settings.SecurityText +
                       "\" (none, stls or tls)");
    if (settings.Protocol == MailProtocol::Unknown)
      throw FetchError("Unknown Protocol value \"" + settings.ProtocolText + "\" (pop3 or imap)");
    if (settings.Protocol == MailProtocol::Imap && settings.AfterFax == AfterFaxAction::Unknown)
      throw FetchError("Unknown AfterFax value \"" + settings.AfterFaxText + "\" (keep, delete, seen or move:FOLDER)");
    std::shared_ptr<const platform::TlsContext> tls;
    if (settings.Security != Pop3Security::None) tls = ClientTlsContext(settings, log);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(session.Deadline -
                                                                            std::chrono::steady_clock::now());
    try {
      connection.Connect(settings.Address, settings.Port, left);
    } catch (const std::exception& e) {
      // The socket layer's words alone ("Connection refused") name neither
      // the server nor the settings that chose it.
      throw FetchError(std::string(e.what()) + " (" +
                       (settings.Address.empty() ? std::string("no Address") : settings.Address) + ":" +
                       std::to_string(settings.Port) + ", section [" + session.Section + "] of pelmora.ini)");
    }
    if (settings.Security == Pop3Security::Tls)
      log.WriteLogLine(NegotiatedLogLine(connection.StartTls(tls, settings.Address)));
    std::string greeting;
    if (connection.ReceiveWithin(greeting, left) == Pop3Connection::Received::TimedOut) {
      log.WriteLogLine("Error: Connect timeout");
      throw FetchError("Connect timeout");
    }
    log.WriteLogText(greeting);
    if (settings.Security == Pop3Security::Stls) {
      if (settings.Protocol == MailProtocol::Imap) {
        RequestStartTls(connection, log);
      } else {
        RequestStls(connection, log);
      }
      log.WriteLogLine(NegotiatedLogLine(connection.StartTls(tls, settings.Address)));
    }
    return true;
  } catch (...) {
    log.WriteLogLine("Error: " + ErrorTextOf(std::current_exception()));
    return false;
  }
}

// Steps 8 to 15, once the libraries are loaded and the password decoded.
// True when the run went through to its QUIT.
bool TalkToServer(FetchSession& session, const FetchSettings& settings, const std::string& app_dir,
                  const std::string& data_dir, const std::string& section,
                  hostlibs::EngineLibrary& engine, hostlibs::UserDirectoryLibrary& users) {
  auto connection = std::make_unique<TcpConnection>(std::chrono::milliseconds(settings.Timeout));
  session.Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(settings.MaxRunTime);
  std::exception_ptr error;
  bool complete = false;
  try {
    if (Connect(*connection, settings, session)) {
      session.Connection = connection.get();
      // Connect has secured it or failed: the token logins may go out now.
      session.Secure = settings.Security != Pop3Security::None;
      PipelineWalks walks(settings, data_dir, MailboxPartPrefix(section), *session.Log);
      CommonLibraryErrorMail error_mail(app_dir, *session.Log);
      if (settings.ErrorMail) session.ErrorMail = &error_mail;
      complete = settings.Protocol == MailProtocol::Imap ? FetchImapMessages(session, settings, walks)
                                                         : FetchMessages(session, settings, walks);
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
  session.ErrorMail = nullptr;
  connection.reset();
  if (error) {
    session.Log->WriteLogLine("Error: " + ErrorTextOf(error));
  } else if (complete && !session.StoreFault.empty()) {
    session.Log->WriteLogLine("Error: " + session.StoreFault);
    complete = false;
  }
  return complete && !error;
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

int RunFetch(const std::string& app_dir, const std::string& data_dir, const std::string& section) noexcept {
  std::optional<FetchLog> log;
  try {
    const platform::ProfileFile ini(data_dir + "pelmora.ini");
    if (RefuseUnknownSection(ini, section)) return kExitUsage;
    FetchSettings settings = ReadFetchSettings(ini, section);
    log.emplace(FetchLogFileName(data_dir, settings.Logging, section));
    if (settings.SystemLog) log->CopyFailuresTo(platform::OpenSystemLog("mailpull"));
    log->StartLog(settings.MaxLogSize);

    FetchSession session;
    session.Log = &*log;
    session.Section = section;
    log->WriteLogLine("---------------- Begin Session ----------------");
    log->WriteLogLine("# Date: " + RunDateText(platform::CurrentLocalTime()));
    log->WriteLogLine("# Address: " + settings.Address);
    log->WriteLogLine("# Port: " + std::to_string(settings.Port));
    if (settings.Protocol != MailProtocol::Pop3) log->WriteLogLine("# Protocol: " + settings.ProtocolText);
    if (settings.Security != Pop3Security::None)
      log->WriteLogLine("# Security: " + settings.SecurityText);
    if (const std::string line = TlsMinVersionLogLine(settings); !line.empty()) log->WriteLogLine(line);
    log->WriteLogLine("# UserName: " + settings.UserName);
    ReportUnusableFolders(data_dir, section, settings, *log);
    // The handled messages of this mailbox: a state that cannot be read ends
    // the run before the server is asked, rather than fax everything again.
    std::optional<MessageMemory> memory;
    if (settings.RememberMessages) {
      memory.emplace(MailboxFileName(data_dir, section, ".uidl"));
      memory->Load();
      session.Memory = &*memory;
    }
    const platform::FileLock run_lock = SettleInterruptedRun(
        data_dir, MailboxPartPrefix(section), MailboxFileName(data_dir, section, ".lock"), session.Memory, *log);

    hostlibs::UserDirectoryLibrary users = hostlibs::LoadUserDirectoryLibrary(app_dir);
    if (!users.loaded()) {
      log->WriteLogLine("Load pmusers.dll... Failed");
      log->WriteLogLine("ErrorCode = " + std::to_string(users.error_code));
      return kExitFailed;
    }
    log->WriteLogLine("Load pmusers.dll... Ok");
    session.GetEmailIDByName = users.GetEmailIDByName;

    hostlibs::EngineLibrary engine = hostlibs::LoadEngineLibrary(app_dir);
    if (!engine.loaded()) {
      log->WriteLogLine("Load pmf32.dll... Failed");
      log->WriteLogLine("ErrorCode = " + std::to_string(engine.error_code));
      return kExitFailed;
    }
    log->WriteLogLine("Load pmf32.dll... Ok");
    session.EnumRasEntries = engine.EnumRasEntries;

    const bool stored = !settings.Password.empty();
    settings.Password = DecodePassword(settings.Password, session.EnumRasEntries);
    log->WriteLogLine("# Password: " + std::string(settings.Password.size(), '*'));
    if (stored && settings.Password.empty()) {
      // Else the login's refusal would be the only sign of it.
      log->WriteLogLine("# The stored password gives no clear password: an empty one, another "
                        "installation's, or pmf32.key not readable by this account");
    }
    log->WriteLogLine("");

    const std::optional<AuthMechanism> mechanism = ParseAuthMechanism(settings.Auth);
    if (!mechanism) throw FetchError("Unknown Auth mechanism: " + settings.Auth);
    if (UsesAccessToken(*mechanism)) {
      // Fetched before any socket exists, so the helper inherits none.
      if (UsesBuiltInSignIn(settings)) {
        session.AccessToken = BuiltInAccessToken(settings, app_dir, data_dir, section, *log);
      } else {
        session.AccessToken = ReadAccessToken(settings, std::chrono::milliseconds(settings.Timeout));
        log->WriteLogLine("# Token: " + std::to_string(session.AccessToken.size()) + " characters");
      }
    }

    // Shared with pmsmtp: a sender's hour spans both roads.
    pipeline::FaxCounts fax_counts(data_dir + std::string(pipeline::kFaxCountsFileName));
    if (settings.MaxFaxesPerSenderPerHour > 0) session.FaxCounts = &fax_counts;

    return TalkToServer(session, settings, app_dir, data_dir, section, engine, users) ? kExitComplete : kExitFailed;
  } catch (...) {
    // Before the log is ready this writes nothing.
    if (log) log->WriteLogLine("Error: " + ErrorTextOf(std::current_exception()));
    return kExitFailed;
  }
}

}  // namespace pm::mailpull
