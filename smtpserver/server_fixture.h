// The fixture of the server's tests: one TSMTPServer over a FakeEnvironment
// in a data folder of its own, host library functions that record their
// calls, and readers of the two logs.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "smtpserver/fake_environment.h"
#include "smtpserver/pmsmtpserver.h"
#include "smtpserver/test_folder.h"

namespace pm::smtpserver::testing {

// What the fake host library functions answer and what they were asked.
struct FakeHostCalls {
  struct ErrorMail {
    std::string sender;
    int32_t reason;
    std::string detail;  // "(none)" for a null pointer
  };
  int32_t fax_running = 0;                   // TestProcessExec's answer for pelmora.exe
  std::vector<std::string> process_tests;    // "<mode> <name>" per call
  std::vector<ErrorMail> error_mails;
  std::set<std::string> users;               // addresses GetEmailIDByName knows
};

inline FakeHostCalls& HostCalls() {
  static FakeHostCalls calls;
  return calls;
}

inline int32_t PM_HOSTAPI FakeGetVerEx() { return 5; }

inline int32_t PM_HOSTAPI FakeTestProcessExec(int32_t mode, const char* name) {
  HostCalls().process_tests.push_back(std::to_string(mode) + " " + name);
  return HostCalls().fax_running;
}

inline int32_t PM_HOSTAPI FakeSendErrorEmailToSender(const char* sender, int32_t reason, const char* detail) {
  HostCalls().error_mails.push_back({sender, reason, detail ? detail : "(none)"});
  return 1;
}

inline int32_t PM_HOSTAPI FakeGetEmailIDByName(const char* address) {
  return HostCalls().users.count(address) ? 7 : -1;
}

inline constexpr int32_t kSmtpPort = 2525;
inline constexpr int32_t kReadablePort = 5558;

class ServerTest : public ::testing::Test {
 protected:
  ServerTest() {
    HostCalls() = FakeHostCalls{};
    env_.symbols["GetVerEx"] = reinterpret_cast<void*>(&FakeGetVerEx);
    env_.symbols["TestProcessExec"] = reinterpret_cast<void*>(&FakeTestProcessExec);
    env_.symbols["SendErrorEmailToSender"] = reinterpret_cast<void*>(&FakeSendErrorEmailToSender);
    env_.symbols["GetEmailIDByName"] = reinterpret_cast<void*>(&FakeGetEmailIDByName);
    WriteIni("");
  }

  void WriteIni(const std::string& smtp_keys, const std::string& more = "") {
    folder_.Write("pelmora.ini", "[SMTPServer]\nPort=" + std::to_string(kSmtpPort) +
                                     "\nReadableLogging=1\n" + smtp_keys + more);
  }

  TSMTPServer& Start() {
    server_ = std::make_unique<TSMTPServer>(env_, ServerDirectories{folder_.dir() + "app/", folder_.dir()});
    return *server_;
  }
  void Stop() { server_.reset(); }

  // The texts of the full log, time stamps removed ("-" for an empty line).
  std::vector<std::string> Log() const { return Texts(folder_.Read("logs/pmsmtpserver.log"), 24); }
  // The texts of the readable log, date and time removed.
  std::vector<std::string> ReadableLog() const { return Texts(folder_.Read("logs/pmserver.txt"), 20); }
  // The full log from the first line equal to `from`.
  std::vector<std::string> LogFrom(const std::string& from) const {
    std::vector<std::string> lines = Log();
    auto it = std::find(lines.begin(), lines.end(), from);
    return {it, lines.end()};
  }

  static std::vector<std::string> Texts(const std::string& content, size_t stamp) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < content.size()) {
      size_t end = content.find("\r\n", start);
      if (end == std::string::npos) end = content.size();
      std::string line = content.substr(start, end - start);
      lines.push_back(line.empty() ? "-" : line.substr(std::min(stamp, line.size())));
      start = end + 2;
    }
    return lines;
  }

  ControlBlock& Block() { return *server_->control_block(); }
  FakeListeningSocket* Smtp() { return env_.ListenerOn(kSmtpPort); }
  FakeListeningSocket* Readable() { return env_.ListenerOn(kReadablePort); }

  void Command(int32_t command) {
    Block().SetCommand(command);
    server_->OnTimer();
  }

  TestFolder folder_;
  FakeEnvironment env_;
  std::unique_ptr<TSMTPServer> server_;
};

}  // namespace pm::smtpserver::testing
