#include "platform/system_log.h"

#include <windows.h>

#include "platform/exe_path.h"

namespace pm::platform {

namespace {

// Event id of every line; the program's message table gives it the text "%1".
constexpr DWORD kLineEventId = 1;

// Makes the program the message file of its event source, when the process
// may write the machine's part of the registry; else nothing (the events are
// logged all the same, and an installer can register the source).
void RegisterSource(const std::string& source) {
  const std::string key = "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\" + source;
  HKEY handle = nullptr;
  if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &handle, nullptr) !=
      ERROR_SUCCESS)
    return;
  const std::string exe = ExecutablePath();
  const DWORD types = EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE;
  RegSetValueExA(handle, "EventMessageFile", 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(exe.c_str()),
                 static_cast<DWORD>(exe.size() + 1));
  RegSetValueExA(handle, "TypesSupported", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&types), sizeof types);
  RegCloseKey(handle);
}

class EventLog : public SystemLog {
 public:
  explicit EventLog(HANDLE source) : source_(source) {}
  ~EventLog() override { DeregisterEventSource(source_); }

  void Write(SystemLogLevel level, std::string_view text) noexcept override {
    try {
      const std::string line(text);
      const char* strings[] = {line.c_str()};
      ReportEventA(source_, level == SystemLogLevel::kError ? EVENTLOG_ERROR_TYPE : EVENTLOG_INFORMATION_TYPE, 0,
                   kLineEventId, nullptr, 1, 0, strings, nullptr);
    } catch (...) {
      // The line is lost: the system log is the log that would tell, and
      // the caller's own log has the line.
    }
  }

 private:
  HANDLE source_;
};

}  // namespace

std::unique_ptr<SystemLog> OpenSystemLog(const std::string& source) {
  RegisterSource(source);
  HANDLE handle = RegisterEventSourceA(nullptr, source.c_str());
  if (!handle) return nullptr;
  return std::make_unique<EventLog>(handle);
}

}  // namespace pm::platform
