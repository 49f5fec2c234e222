#include "hostkit/pmctl/pmctl_args.h"

#include <charconv>
#include <string_view>

#include "smtpserver/control_block.h"

namespace pm::pmctl {

const char kUsage[] =
    "usage: pmctl COMMAND [--timeout MS] [--global]\n"
    "       pmctl status [--global]\n"
    "       pmctl check [-n]\n"
    "       pmctl queue\n"

    "       pmctl --help | --version\n"
    "Plays the fax application's side of pmsmtp's control block: writes\n"
    "COMMAND, waits until the server has taken it (Command reads 0 again)\n"
    "and prints ServerActive.\n"
    "  COMMAND   stop | run | quit | reconfigure | ping | a number\n"
    "  status    prints Command and ServerActive, then whether the SMTP port\n"
    "            listens (Listening, Port), SubmissionPort and TlsPort when set\n"
    "            (\"(not listening)\" after one that does not), the start time\n"
    "            and the counters since then (MessagesStored, RefusedSender,\n"
    "            RefusedRecipient, RefusedContent, TemporaryFailures,\n"
    "            ConnectionsLimited, AuthFailures)\n"
    "  check     reads pelmora.ini as the programs do and prints every setting\n"
    "            with where it came from (file or default) and each error;\n"
    "            -n prints only the settings that are not the default\n"
    "  queue     lists the fax tasks waiting in the spool (age, sender, numbers,\n"
    "            files and sizes) and the error e-mails waiting in the outbox\n"

    "  --timeout how long to wait, in milliseconds (default 5000)\n"
    "  --global  use the block of the global namespace\n"
    "Exit status: 0 done; 1 usage error, no server runs, or check found an\n"
    "error; 2 the command was not taken in time; 3 the server does not listen\n"
    "on one of its ports (status, ping, reconfigure); 4 it listens but could not apply a setting of the\n"
    "re-read (a certificate that does not load: it keeps the one it had).\n";

namespace {

using smtpserver::ControlCommand;

struct Name {
  std::string_view word;
  ControlCommand command;
};

constexpr Name kNames[] = {
    {"stop", ControlCommand::Stop},
    {"run", ControlCommand::Run},
    {"quit", ControlCommand::Quit},
    {"reconfigure", ControlCommand::Reconfigure},
    {"ping", ControlCommand::Ping},
};

std::optional<int32_t> Number(std::string_view text) {
  int32_t value = 0;
  const char* end = text.data() + text.size();
  auto [rest, error] = std::from_chars(text.data(), end, value);
  if (error != std::errc() || rest != end || text.empty()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<Arguments> ParseArguments(const std::vector<std::string>& args, std::string& error) {
  Arguments parsed;
  bool have_command = false;
  for (const std::string& arg : args) {
    if (arg == "--help" || arg == "-h") {
      parsed.action = Action::kHelp;
      return parsed;
    }
    if (arg == "--version") {
      parsed.action = Action::kVersion;
      return parsed;
    }
  }
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--global") {
      parsed.global = true;
    } else if (arg == "-n" && parsed.action == Action::kCheck) {
      parsed.only_changed = true;
    } else if (arg == "--timeout") {
      std::optional<int32_t> ms = i + 1 < args.size() ? Number(args[i + 1]) : std::nullopt;
      if (!ms || *ms < 0) {
        error = "--timeout needs a number of milliseconds";
        return std::nullopt;
      }
      parsed.timeout_ms = *ms;
      ++i;
    } else if (!have_command) {
      have_command = true;
      if (arg == "status") {
        parsed.action = Action::kStatus;
        continue;
      }
      if (arg == "check") {
        parsed.action = Action::kCheck;
        continue;
      }
      if (arg == "queue") {
        parsed.action = Action::kQueue;
        continue;
      }

      for (const Name& name : kNames)
        if (arg == name.word) parsed.command = static_cast<int32_t>(name.command);
      if (!parsed.command) parsed.command = Number(arg);
      if (!parsed.command) {
        error = "unknown command: " + arg;
        return std::nullopt;
      }
    } else {
      error = "unexpected argument: " + arg;
      return std::nullopt;
    }
  }
  if (!have_command) {
    error = "no command given";
    return std::nullopt;
  }
  return parsed;
}

}  // namespace pm::pmctl
