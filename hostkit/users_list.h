// The user directory of the kit's pmusers.dll: the fax application's users,
// one e-mail address a line in "users.txt" beside the library.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "hostkit/kit_env.h"

namespace pm::hostkit {

// The addresses of a users file, in file order: each line trimmed of blanks,
// blank lines and lines starting with '#' left out, letters turned to lower
// case (addresses compare without regard to case).
std::vector<std::string> ParseUserList(std::string_view text);

// Index (from 0, counting address lines only) of the first entry equal to
// `address` (trimmed, case ignored), or -1. An empty address is never a user.
int32_t FindUser(const std::vector<std::string>& users, std::string_view address);

// A users file that is read again whenever its size or modification time
// changes, so that an operator's edit takes effect without a restart. A
// missing or unreadable file means no users. Safe to call from several
// threads.
class UserDirectory {
 public:
  explicit UserDirectory(std::string path) : path_(std::move(path)) {}
  int32_t Find(std::string_view address);

 private:
  std::string path_;
  std::mutex mutex_;
  bool read_once_ = false;
  FileStamp stamp_;
  std::vector<std::string> users_;
};

}  // namespace pm::hostkit
