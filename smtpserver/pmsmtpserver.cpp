/*
 * Joins the parts of the server, starts them in a fixed order and takes them down again. The
 * constructor hands settings, logs, stores and libraries to the parts that need them; Construct
 * then binds the logs, reads the settings, loads the libraries and at last opens the ports.
 * Control comes back in through callbacks on this object, such as the language reload and the log
 * header. The destructor stops the timer first and releases the control part last.
 */
#include "smtpserver/pmsmtpserver.h"

#include <exception>
#include <utility>

#include "platform/folder_check.h"
#include "platform/fs.h"
#include "smtpserver/caught_error.h"

namespace pm::smtpserver {

TSMTPServer::TSMTPServer(ServerEnvironment& env, ServerDirectories dirs)
    : env_(env),
      dirs_(std::move(dirs)),
      LanguageFile(dirs_.data_dir),
      logs_(env_, Settings, LanguageFile),
      stores_(env_, logs_, dirs_.data_dir),
      tls_(Settings, dirs_.data_dir, Libraries.engine, logs_),
      intake_(env_, logs_, stores_, tls_, Settings, LanguageFile, Libraries, counters_, dirs_.app_dir,
              dirs_.data_dir),
      control_(env_, logs_, Settings, LanguageFile, intake_, stores_, tls_, counters_, dirs_.data_dir,
               [this] { InitLanguage(); }) {
  Construct();
}

void TSMTPServer::Construct() {
  const std::string log_dir = dirs_.data_dir + "logs" + std::string(1, platform::kPathSeparator);
  // The folder settings are only logged when a re-read changes them.
  Settings.SendPath = GetSendPath(dirs_.data_dir);
  Settings.RecPath = GetRecPath(dirs_.data_dir);

  platform::CreateDirectories(stores_.TempDir());
  platform::CreateDirectories(log_dir);

  logs_.Bind(log_dir);
  // The values are read when the callback runs, not here, so a header shows the settings and port
  // of that moment.
  logs_.SetCutHeader([this] {
    return std::vector<std::string>{"  Port = " + Number(intake_.port()),
                                    "  Version = " + Settings.ProductVersion,
                                    "  Language = " + Settings.Language,
                                    "  LogSize = " + Number(Settings.ServerLogFileSize),
                                    "  AllowedFileExt = " + Settings.AllowedExt,
                                    "  WinVersion = " + Number(WinVersion_)};
  });

  // Logging is false until here, so nothing earlier reached the log file.
  control_.ReadStartSettings();
  stores_.ApplyWalkerSettings(Settings);
  if (Settings.SystemLog) logs_.OpenSystemLog();

  logs_.WriteLog("---------------------- Session started ---------------------");
  logs_.WriteLog("Read IniFile... Ok");
  for (const std::string& line : StartSettingLines(Settings)) logs_.WriteLog(line);
  // A folder that cannot be used is reported and the start goes on.
  for (const std::string& folder : {stores_.TempDir(), stores_.spool().dir(), log_dir}) {
    const std::string problem = platform::FolderProblem(folder);
    if (!problem.empty()) logs_.ReportStartFault("Error: Folder " + folder + " cannot be used: " + problem);
  }
  stores_.RemoveLeftovers();

  intake_.ApplyClientFilter();
  intake_.ReadLogins();
  InitLanguage();
  control_.SetUpSecurity();
  control_.OpenControlBlock(WinVersion_);
  intake_.set_after_disconnect([this] { control_.TakePendingQuit(); });
  logs_.OpenLogPorts();

  // Without the libraries no SMTP socket is created and no timer started. The constructor still
  // returns normally, so the destructor runs in full when the server is released.
  if (!LoadLibraries()) {
    control_.RequestTerminate();
    return;
  }
  tls_.Load();
  intake_.CreateServerSocket();
  control_.StartServing();
  control_.StartTimer();
}

// Loads the engine, common and user libraries in that order and stops at the first failure, so a
// failed engine leaves the other two untried. If the engine has no GetVerEx entry, the version is
// taken as 3.
bool TSMTPServer::LoadLibraries() {
  auto loaded = [this](const hostlibs::HostLibrary& library) {
    if (!library.loaded()) {
      logs_.WriteLog("Load " + library.file_name + "... Failed");
      logs_.WriteLog("ErrorCode = " + Number(library.error_code));
      return false;
    }
    logs_.WriteLog("Load " + library.file_name + "... Ok");
    return true;
  };

  Libraries.engine = env_.LoadEngineLibrary(dirs_.app_dir);
  if (!loaded(Libraries.engine)) return false;
  Libraries.common = env_.LoadCommonLibrary(dirs_.app_dir);
  if (!loaded(Libraries.common)) return false;

  WinVersion_ = Libraries.engine.GetVerEx ? Libraries.engine.GetVerEx() : 3;
  logs_.WriteLog("WinVersion = " + Number(WinVersion_));

  Libraries.users = env_.LoadUserDirectoryLibrary(dirs_.app_dir);
  return loaded(Libraries.users);
}

// A language that cannot be read does not stop the server: the file is released and the error
// logged. When Select returns false, nothing is logged.
void TSMTPServer::InitLanguage() {
  try {
    if (LanguageFile.Select(Settings.Language)) logs_.WriteLog("InitLanguage... Ok");
  } catch (const std::exception& error) {
    LanguageFile.Release();
    logs_.WriteLog("InitLanguage... Failed");
    logs_.WriteLog("Error: " + Describe(error).text);
  }
}

TSMTPServer::~TSMTPServer() {
  try {
    // No command may run while the object comes apart.
    control_.StopTimer();
    logs_.WriteLog("Server Destroy");
    logs_.WriteLog("--------------------- Session completed --------------------");
    // Caught on its own, so that a failure over this one text does not skip the closing steps
    // below.
    try {
      logs_.WriteReadableLog(LanguageFile.Get(cSMTPServDestroy));
    } catch (const std::exception&) {
      // The collection file could not be written; the text is not logged.
    }
    logs_.CloseLogPorts();
    intake_.CloseAtEnd();
    logs_.FlushLog();
    control_.ReleaseSecurity();
    LanguageFile.Release();
    // Comes after CloseAtEnd, since the intake was given these libraries.
    Libraries.Unload();
    control_.Release();
  } catch (const std::exception& error) {
    // Nothing escapes the end of the program; the log tells what broke it.
    logs_.WriteLog("Server Destroy: " + Describe(error).text);
    logs_.FlushLog();
  } catch (...) {
    logs_.WriteLog("Server Destroy: unknown error");
    logs_.FlushLog();
  }
}

}  // namespace pm::smtpserver
