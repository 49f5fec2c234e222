// The command line of pmctl.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pm::pmctl {

// What pmctl is asked to do.
enum class Action {
  kCommand,  // write `command` and wait until the server took it
  kStatus,   // print the block's two words
  kCheck,    // read the settings as the programs do and report surprises
  kQueue,    // list the tasks waiting in the spool and the error e-mails in the outbox
  kHelp,
  kVersion,
};

struct Arguments {
  Action action = Action::kCommand;
  // The command word to write; none for the other actions.
  std::optional<int32_t> command;
  // How long to wait until the server has taken the command.
  int timeout_ms = 5000;
  // Open "Global\PMServerMapFile" instead of "PMServerMapFile".
  bool global = false;
  // check -n: print only the settings whose value is not the default.
  bool only_changed = false;
};

// Parses the arguments after the program name. On a usage error returns
// nothing and puts the reason into `error`.
std::optional<Arguments> ParseArguments(const std::vector<std::string>& args, std::string& error);

extern const char kUsage[];

}  // namespace pm::pmctl
