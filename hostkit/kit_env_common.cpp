// The parts of the kit's system layer that are the same on every platform.
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "hostkit/kit_env.h"
#include "platform/process_list.h"

namespace pm::hostkit {

namespace {

// The kit's entry for a process of the platform's list: the file names of
// its executable and of its command's first word, and (POSIX) its short name.
ProcessEntry EntryOf(platform::ProcessNames&& process) {
  ProcessEntry entry;
  entry.pid = process.pid;
  for (const std::string* path : {&process.executable, &process.argv0}) {
    if (!path->empty()) entry.names.push_back(path->substr(path->rfind(kSeparator) + 1));
  }
  entry.short_name = std::move(process.short_name);
  return entry;
}

}  // namespace

ProcessEntry EntryOf(const platform::ProcessHold& held) { return EntryOf(platform::ProcessNames(held.names())); }

std::vector<ProcessEntry> ListProcesses() {
  std::vector<ProcessEntry> entries;
  for (platform::ProcessNames& process : platform::ListProcesses()) entries.push_back(EntryOf(std::move(process)));
  return entries;
}

std::optional<ProcessEntry> ReadProcess(uint32_t pid) {
  std::optional<platform::ProcessNames> process = platform::ReadProcess(pid);
  if (!process) return std::nullopt;
  return EntryOf(std::move(*process));
}

bool PlaceNewFile(const std::string& temp, const std::string& path, std::string_view bytes) {
  if (!CreateExclusiveFile(temp, bytes)) return false;
  if (RenameNoReplace(temp, path)) return true;
  std::error_code ignored;
  std::filesystem::remove(std::filesystem::path(temp), ignored);
  return false;
}

bool StoreKeyFile(const std::string& path, const std::string& key, const std::string& reader) {
  const std::optional<std::string> bytes = detail::KeyFileBytes(key);
  if (!bytes) return false;
  // Written under a name of its own first and then put into place, so that a
  // reader never sees a half-written key and two writers cannot both win. A
  // file left under that name by an earlier run of this process id goes first.
  // The rename keeps the protection the new file was made with.
  const std::string temp = path + "." + std::to_string(CurrentProcessId()) + ".tmp";
  std::error_code ignored;
  std::filesystem::remove(std::filesystem::path(temp), ignored);
  if (!detail::CreateKeyFile(temp, *bytes, reader)) return false;
  if (RenameNoReplace(temp, path)) return true;
  std::filesystem::remove(std::filesystem::path(temp), ignored);
  return false;
}

std::optional<std::string> ReadStdinLine() {
  std::string line;
  bool got = false;
  for (int c; (c = std::fgetc(stdin)) != EOF;) {
    got = true;
    if (c == '\n') break;
    line.push_back(static_cast<char>(c));
  }
  if (!got) return std::nullopt;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace pm::hostkit
