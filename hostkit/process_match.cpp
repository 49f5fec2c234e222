#include "hostkit/process_match.h"

#include "hostkit/kit_ini.h"
#include "platform/ascii.h"
#include "platform/object_namespace.h"

namespace pm::hostkit {

using platform::ToLowerAscii;

namespace {

// The kernel keeps this many bytes of a process's name (TASK_COMM_LEN - 1).
constexpr size_t kShortNameBytes = 15;

bool EndsWithExe(std::string_view lower) {
  return lower.size() > 4 && lower.substr(lower.size() - 4) == ".exe";
}

bool NameMatches(std::string_view name, std::string_view wanted_lower) {
  const std::string lower = ToLowerAscii(name);
  if (lower.empty()) return false;
  if (lower == wanted_lower) return true;
  return EndsWithExe(wanted_lower) && lower == wanted_lower.substr(0, wanted_lower.size() - 4);
}

}  // namespace

bool ProcessMatches(const ProcessEntry& process, std::string_view wanted) {
  const std::string wanted_lower = ToLowerAscii(TrimBlanks(wanted));
  if (wanted_lower.empty()) return false;
  for (const std::string& name : process.names)
    if (NameMatches(name, wanted_lower)) return true;
  if (!process.names.empty() || process.short_name.empty()) return false;
  if (NameMatches(process.short_name, wanted_lower)) return true;
  const std::string short_lower = ToLowerAscii(process.short_name);
  return short_lower.size() == kShortNameBytes && wanted_lower.substr(0, kShortNameBytes) == short_lower;
}

bool OtherProcessRuns(const std::vector<ProcessEntry>& processes, std::string_view wanted, uint32_t self) {
  for (const ProcessEntry& process : processes)
    if (process.pid != self && ProcessMatches(process, wanted)) return true;
  return false;
}

bool InstanceFinder::OtherRuns(std::string_view wanted, uint32_t self) {
  // Only the processes of the caller's object namespace count (those of none
  // when it has none), so that test runs, a demo and anything else on the
  // machine keep apart.
  const std::string space = platform::ObjectNamespace();
  const auto counts = [&](uint32_t pid) { return platform::ProcessInNamespace(pid, space); };
  std::lock_guard<std::mutex> lock(mutex_);
  if (last_pid_ != 0 && last_pid_ != self && last_wanted_ == wanted && last_space_ == space) {
    if (held_) {
      if (held_->Running()) return true;
    } else if (std::optional<ProcessEntry> last = ReadProcess(last_pid_);
               last && ProcessMatches(*last, wanted) && counts(last_pid_)) {
      return true;
    }
  }
  last_pid_ = 0;
  held_.reset();
  for (const ProcessEntry& process : ListProcesses()) {
    if (process.pid != self && ProcessMatches(process, wanted) && counts(process.pid)) {
      last_wanted_ = std::string(wanted);
      last_space_ = space;
      last_pid_ = process.pid;
      // Held only when the names read under the hold still match: the
      // process listed may have ended and its number gone to another.
      std::unique_ptr<platform::ProcessHold> held = platform::ProcessHold::Take(process.pid);
      if (held && ProcessMatches(EntryOf(*held), wanted)) held_ = std::move(held);
      return true;
    }
  }
  return false;
}

}  // namespace pm::hostkit
