// A stand-in for the fax application's executable, pelmora.exe, so that the
// gateway's "start the fax application when it does not run" can be seen.
//
// Every start appends one line to "pelmora-starts.log" beside the program:
//   <UTC time> <pid> <arguments, separated by blanks>
// and the process then stays for the seconds of [StandIn] Linger in
// "pelmora-stand-in.ini" beside it (default 2, at most one day).
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "hostkit/error_mail.h"
#include "hostkit/kit_env.h"
#include "hostkit/kit_ini.h"
#include "platform/object_namespace.h"

int main(int argc, char** argv) {
  using namespace pm::hostkit;
  // Counted by the single-instance test of its namespace only.
  pm::platform::MarkNamespaceMember();
  const std::string dir = ExecutableDirectory();
  std::string line = FormatMailDate(std::chrono::system_clock::now()) + " " + std::to_string(CurrentProcessId());
  for (int i = 1; i < argc; ++i) line += std::string(" ") + argv[i];
  line += "\n";
  // One write in append mode, so that concurrent starts do not mix lines.
  if (std::FILE* log = std::fopen((dir + "pelmora-starts.log").c_str(), "ab")) {
    std::fwrite(line.data(), 1, line.size(), log);
    std::fclose(log);
  }
  long linger = IniText::ReadFile(dir + "pelmora-stand-in.ini").GetInteger("StandIn", "Linger", 2);
  if (linger < 0) linger = 0;
  if (linger > 86400) linger = 86400;
  std::this_thread::sleep_for(std::chrono::seconds(linger));
  return 0;
}
