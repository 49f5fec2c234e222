#include "hostkit/users_list.h"

#include <fstream>
#include <sstream>

#include "hostkit/kit_ini.h"
#include "platform/ascii.h"

namespace pm::hostkit {

using platform::ToLowerAscii;

std::vector<std::string> ParseUserList(std::string_view text) {
  std::vector<std::string> users;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    const std::string_view line = TrimBlanks(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.empty() || line.front() == '#') continue;
    users.push_back(ToLowerAscii(line));
  }
  return users;
}

int32_t FindUser(const std::vector<std::string>& users, std::string_view address) {
  const std::string wanted = ToLowerAscii(TrimBlanks(address));
  if (wanted.empty()) return -1;
  for (size_t i = 0; i < users.size() && i < INT32_MAX; ++i)
    if (users[i] == wanted) return static_cast<int32_t>(i);
  return -1;
}

int32_t UserDirectory::Find(std::string_view address) {
  std::lock_guard<std::mutex> lock(mutex_);
  // One look at the file per question (this runs for every MAIL FROM).
  const FileStamp now = StampOfFile(path_);
  if (!read_once_ || now != stamp_) {
    std::vector<std::string> users;
    if (now.exists) {
      std::ifstream in(path_, std::ios::binary);
      std::ostringstream text;
      if (in) text << in.rdbuf();
      users = ParseUserList(text.str());
    }
    users_ = std::move(users);
    stamp_ = now;
    read_once_ = true;
  }
  return FindUser(users_, address);
}

}  // namespace pm::hostkit
