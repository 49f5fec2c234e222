#include "mailpull/message_memory.h"

#include "platform/error.h"
#include "platform/fs.h"

namespace pm::mailpull {

namespace {

constexpr std::size_t kMaxUniqueId = 70;  // RFC 1939, section 7
constexpr std::size_t kMaxTaskName = 255;  // a file name, no folder
constexpr std::string_view kHeader = "# mailpull: messages handled (unique id, faxed or kept)";

bool ReadNumber(std::string_view text, int32_t& number) {
  if (text.empty() || text.size() > 9) return false;
  int32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  number = value;
  return true;
}

// The lines of `text`, each without its CR LF or LF. With `whole_only` a
// last line without its line end is left out: a line appended by a process
// that was killed while it wrote it.
template <typename Visit>
void ForEachLine(std::string_view text, Visit visit, bool whole_only = false) {
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    if (end == std::string_view::npos && whole_only) break;
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    visit(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

}  // namespace

bool ValidUniqueId(std::string_view id) {
  if (id.empty() || id.size() > kMaxUniqueId) return false;
  for (char c : id) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x21 || byte > 0x7E) return false;
  }
  return true;
}

std::map<int32_t, std::string> ParseUidlReply(std::string_view reply, int32_t count) {
  std::map<int32_t, std::string> ids;
  std::set<int32_t> twice;
  bool status_line = true;
  ForEachLine(reply, [&](std::string_view line) {
    if (status_line) {
      status_line = false;
      return;
    }
    const std::size_t blank = line.find(' ');
    if (blank == std::string_view::npos) return;  // the final "." and anything else
    int32_t number = 0;
    std::string_view id = line.substr(blank + 1);
    if (!ReadNumber(line.substr(0, blank), number) || number < 1 || number > count || !ValidUniqueId(id))
      return;
    if (!ids.emplace(number, std::string(id)).second) twice.insert(number);
  });
  // A number listed twice names no message for sure.
  for (int32_t number : twice) ids.erase(number);
  return ids;
}

void MessageMemory::Load() {
  handled_.clear();
  tasks_not_saved_.clear();
  // Unsaved lines are compacted by the next Save.
  changed_ = false;
  appended_ = platform::AppendFile();
  if (!platform::FileExists(path_)) return;
  std::string text = platform::ReadWholeFile(path_);
  if (text.size() > kMaxFileBytes) text.resize(kMaxFileBytes);
  ForEachLine(
      text,
      [&](std::string_view line) {
        if (line.empty() || line.front() == '#') return;
        const std::size_t blank = line.find(' ');
        const std::string_view id = line.substr(0, blank);
        if (!ValidUniqueId(id)) return;
        std::string_view word = blank == std::string_view::npos ? std::string_view() : line.substr(blank + 1);
        if (word.substr(0, 7) == "tasked ") {
          const std::string_view task = word.substr(7);
          if (!task.empty() && task.size() <= kMaxTaskName && tasks_not_saved_.size() < kMaxIds)
            tasks_not_saved_.push_back({std::string(id), std::string(task)});
          word = "tasked";
          changed_ = true;
        }
        auto found = handled_.find(std::string(id));
        if (word == "new") {
          if (found != handled_.end()) handled_.erase(found);
          return;
        }
        if (found == handled_.end()) {
          if (handled_.size() >= kMaxIds) return;
          found = handled_.emplace(std::string(id), State::kKept).first;
        }
        found->second = word == "faxed"     ? State::kFaxed
                        : word == "storing" ? State::kStoring
                        : word == "tasked"  ? State::kTasked
                        : word == "failed"  ? State::kFailed
                                            : State::kKept;
      },
      true);
}

bool MessageMemory::Faxed(const std::string& id) const {
  const auto found = handled_.find(id);
  return found != handled_.end() && found->second == State::kFaxed;
}

bool MessageMemory::Settled(const std::string& id) const {
  const auto found = handled_.find(id);
  return found != handled_.end() && found->second != State::kStoring && found->second != State::kTasked;
}

bool MessageMemory::Failed(const std::string& id) const {
  const auto found = handled_.find(id);
  return found != handled_.end() && found->second == State::kFailed;
}

void MessageMemory::SettleFailed(const std::string& id) {
  handled_[id] = State::kFailed;
  Append(id, "failed");
}

bool MessageMemory::KeepOnly(const std::map<int32_t, std::string>& listed) {
  std::set<std::string_view> ids;
  for (const auto& [number, id] : listed) ids.insert(id);
  const std::size_t before = handled_.size();
  for (auto it = handled_.begin(); it != handled_.end();) {
    it = ids.count(it->first) ? std::next(it) : handled_.erase(it);
  }
  if (handled_.size() != before) changed_ = true;
  return handled_.size() != before;
}

void MessageMemory::Append(const std::string& id, std::string_view word) {
  if (!appended_.is_open()) {
    platform::CreateDirectories(platform::DirectoryOf(path_));
    appended_ = platform::AppendFile::OpenAlways(path_);
  }
  changed_ = true;
  std::string line = id;
  line += ' ';
  line += word;
  line += "\r\n";
  // One write: a kill leaves the line whole or cut, and a cut one is read
  // as never written.
  appended_.Append(line);
}

void MessageMemory::BeginStore(const std::string& id) {
  handled_[id] = State::kStoring;
  Append(id, "storing");
}

void MessageMemory::NoteTaskVisible(const std::string& id, const std::string& task) {
  handled_[id] = State::kTasked;
  Append(id, "tasked " + task);
}

void MessageMemory::Settle(const std::string& id, bool faxed) {
  Remember(id, faxed);
  Append(id, faxed ? "faxed" : "kept");
}

void MessageMemory::Forget(const std::string& id) {
  handled_.erase(id);
  Append(id, "new");
}

std::map<std::string, bool> MessageMemory::Unsettled() const {
  std::map<std::string, bool> unsettled;
  for (const auto& [id, state] : handled_)
    if (state == State::kStoring || state == State::kTasked) unsettled.emplace(id, state == State::kTasked);
  return unsettled;
}

void MessageMemory::Save() {
  static constexpr std::string_view kWords[] = {" kept\r\n", " faxed\r\n", " storing\r\n", " tasked\r\n",
                                                " failed\r\n"};
  std::string text(kHeader);
  text += "\r\n";
  for (const auto& [id, state] : handled_) {
    text += id;
    text += kWords[static_cast<int>(state)];
  }
  // The file is replaced: what is appended next goes to the new one.
  appended_ = platform::AppendFile();
  // The Logs folder may not be there yet when the log is off.
  platform::CreateDirectories(platform::DirectoryOf(path_));
  platform::WriteWholeFileAtomic(path_, text);
  tasks_not_saved_.clear();
  changed_ = false;
}

}  // namespace pm::mailpull
