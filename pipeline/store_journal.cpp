#include "pipeline/store_journal.h"

#include <atomic>
#include <chrono>
#include <map>
#include <set>

#include "pipeline/attachment_stream.h"
#include "platform/dir_list.h"
#include "platform/error.h"
#include "platform/fs.h"

namespace pm::pipeline {

namespace {

constexpr std::size_t kDigits = 8;
constexpr std::string_view kSuffix = ".jnl";
// Bounds the search for a free journal name.
constexpr int kMaxNames = 100;

std::string NextName(const std::string& prefix) {
  static std::atomic<uint32_t> next{
      static_cast<uint32_t>(std::chrono::system_clock::now().time_since_epoch().count())};
  uint32_t n = next.fetch_add(1);
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string name = prefix + std::string(kDigits, '0') + std::string(kSuffix);
  for (std::size_t i = prefix.size() + kDigits; i > prefix.size(); --i, n >>= 4) name[i - 1] = kHex[n & 15];
  return name;
}

}  // namespace

bool IsJournalName(std::string_view name, std::string_view prefix) {
  if (name.size() != prefix.size() + kDigits + kSuffix.size()) return false;
  if (name.substr(0, prefix.size()) != prefix || name.substr(name.size() - kSuffix.size()) != kSuffix) return false;
  for (char c : name.substr(prefix.size(), kDigits))
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

StoreJournal::StoreJournal(std::string dir, std::string prefix) : dir_(std::move(dir)), prefix_(std::move(prefix)) {}

StoreJournal::~StoreJournal() { Close(); }

void StoreJournal::WillCreate(const std::string& path) {
  if (!file_.is_open()) {
    // Created exclusively: another program's file is never taken over.
    for (int i = 0; i < kMaxNames && !file_.is_open(); ++i) {
      std::string candidate = dir_ + NextName(prefix_);
      file_ = platform::AppendFile::CreateNew(candidate);
      if (file_.is_open()) path_ = std::move(candidate);
    }
    if (!file_.is_open()) throw platform::SystemError("No free name for a store journal in " + dir_, 0);
  }
  file_.Append("+" + path + "\r\n");
}

void StoreJournal::GaveUp(const std::string& path) noexcept {
  if (!file_.is_open()) return;
  try {
    file_.Append("-" + path + "\r\n");
  } catch (...) {
    // The journal has no log: the name stays in it, and the next start
    // removes that file if it is there (only what a journal names).
  }
}

void StoreJournal::Close() noexcept {
  if (path_.empty()) return;
  try {
    file_.Close();
  } catch (...) {
    // The journal is removed next all the same, which is all a store that
    // ended needs of it; there is no log here to tell.
  }
  file_ = platform::AppendFile();
  platform::RemoveFile(path_);
  path_.clear();
}

std::vector<std::string> ReadStoreJournal(const std::string& journal) {
  const std::string content = platform::ReadWholeFile(journal);
  // The last word on each name counts.
  std::vector<std::string> order;
  std::map<std::string, bool> named;
  std::size_t start = 0;
  while (start < content.size()) {
    const std::size_t end = content.find("\r\n", start);
    // A last line without its end was cut by the crash: its file was never
    // begun.
    if (end == std::string::npos) break;
    const std::string_view line(content.data() + start, end - start);
    if (line.size() > 1 && (line[0] == '+' || line[0] == '-')) {
      auto [it, added] = named.insert_or_assign(std::string(line.substr(1)), line[0] == '+');
      if (added) order.push_back(it->first);
    }
    start = end + 2;
  }
  std::vector<std::string> ours;
  for (const std::string& path : order)
    if (named[path]) ours.push_back(path);
  return ours;
}

std::vector<std::string> VisibleTasks(const std::vector<std::string>& names) {
  constexpr std::string_view kTask = ".tsk";
  const std::set<std::string> ours(names.begin(), names.end());
  std::vector<std::string> tasks;
  for (const std::string& path : names) {
    if (path.size() <= kTask.size() || path.compare(path.size() - kTask.size(), kTask.size(), kTask) != 0) continue;
    // The placeholder is crossed out once it has been renamed to the task:
    // from then on the fax application may have taken the task already.
    const std::string placeholder = path.substr(0, path.size() - kTask.size()) + ".tmp";
    if (platform::FileExists(path) || !ours.count(placeholder)) tasks.push_back(path);
  }
  return tasks;
}

std::vector<std::string> FilesOfTask(const std::string& task) {
  std::vector<std::string> files;
  std::string content;
  try {
    content = platform::ReadWholeFile(task);
  } catch (const platform::SystemError&) {
    return files;
  }
  for (std::size_t at = 0; (at = content.find("/f:\"", at)) != std::string::npos;) {
    at += 4;
    const std::size_t end = content.find('"', at);
    if (end == std::string::npos) break;
    files.push_back(content.substr(at, end - at));
    at = end + 1;
  }
  return files;
}

UnfinishedStores RemoveUnfinishedStores(const std::string& dir, std::string_view prefix,
                                        const std::vector<std::string>& folders, bool keep_visible_tasks) {
  UnfinishedStores found;
  for (const std::string& name : platform::ListDirectoryNames(dir)) {
    if (!IsJournalName(name, prefix)) continue;
    const std::string journal = dir + name;
    std::vector<std::string> names;
    try {
      names = ReadStoreJournal(journal);
    } catch (const platform::SystemError&) {
      continue;  // unreadable: left as it is, with what it names
    }
    std::set<std::string> kept;
    bool keep_every_file = false;
    if (keep_visible_tasks) {
      for (const std::string& task : VisibleTasks(names)) {
        kept.insert(task);
        found.kept_tasks.push_back(task);
        // A task the fax application has taken already may still have its
        // files in use: then no file of the store goes, only its part
        // files and placeholders.
        if (!platform::FileExists(task)) keep_every_file = true;
        for (std::string& file : FilesOfTask(task)) kept.insert(std::move(file));
      }
    }
    auto unfinished = [prefix](const std::string& path) {
      const std::string name = path.substr(platform::DirectoryOf(path).size());
      return IsPartFileName(name, prefix) || (name.size() > 4 && name.compare(name.size() - 4, 4, ".tmp") == 0);
    };
    for (const std::string& path : names) {
      if (kept.count(path) || (keep_every_file && !unfinished(path))) continue;
      const std::string folder = platform::DirectoryOf(path);
      bool inside = false;
      for (const std::string& allowed : folders) inside = inside || folder == allowed;
      if (inside && platform::RemoveFile(path)) ++found.removed;
    }
    platform::RemoveFile(journal);
    ++found.journals;
  }
  return found;
}

}  // namespace pm::pipeline
