// The SMTP logins of pmsmtp: DataDir + "smtpusers.txt", one login a line,
//
//   address:stored form of its password   (password_hash.h)
//   address:stored form:relay             a relay's login
//
// A relay's login (an MTA that sends the whole office's mail with one
// login) may send in the name of any user of the fax application; any
// other login only in its own. Blank lines and lines starting with "#" are comments. Logins compare
// without regard to ASCII letter case. The file is written by
// `pmpasswd --smtp-user ADDRESS`.
//
// LIMITS: a file over kMaxAccountsFile bytes is not read (the logins read
// before stay); a line without ":", with an empty or over-long address
// (kMaxLoginLength), or with a stored form the server cannot check is left
// out and reported.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace pm::smtp {

inline constexpr std::string_view kAccountsFileName = "smtpusers.txt";
inline constexpr std::size_t kMaxAccountsFile = 1 << 20;
inline constexpr std::size_t kMaxLoginLength = 255;

inline constexpr std::string_view kRelayMark = "relay";

// The logins of one version of the file, and what was wrong with its lines.
struct AccountList {
  std::map<std::string, std::string> stored_by_login;  // login in lower case
  std::set<std::string> relays;                         // login in lower case
  std::vector<std::string> problems;                    // "line 3: ..."
};
AccountList ParseAccounts(std::string_view content);

// Why an address cannot be a login; empty when it can.
std::string LoginProblem(std::string_view address);

// `content` with the line of `address` (compared ignoring case) replaced by
// "address:stored" (with ":relay" for a relay's login), or that line added
// at the end; the other lines as they were, line ends as CR LF on
// Windows-written files or LF.
std::string WithAccount(std::string_view content, std::string_view address, std::string_view stored,
                        bool relay = false);

// The logins as the file holds them now. Refresh() reads the file again
// when its content changed, so that a login added with pmpasswd counts at
// once; nothing is read while the file is absent or the same.
class SmtpAccounts {
 public:
  explicit SmtpAccounts(std::string path) : path_(std::move(path)) {}

  // Looks at the file; `log` hears one line when logins were read, one per
  // line left out, and once why the file cannot be read (its permissions,
  // say). Never throws: an unreadable file keeps the logins.
  void Refresh(const std::function<void(const std::string&)>& log);

  bool empty() const { return accounts_.stored_by_login.empty(); }
  // Whether `login` is one of the logins, ignoring case.
  bool Knows(std::string_view login) const;
  // Whether `login` is a relay's login, ignoring case.
  bool IsRelay(std::string_view login) const;
  std::size_t size() const { return accounts_.stored_by_login.size(); }

  // The stored form that a password of `login` is checked against: the
  // login's own, or for an unknown login a stand-in that no password
  // matches and that takes as long to check, so that the time of an answer
  // does not tell which logins exist. The check itself (VerifyPassword)
  // needs nothing of this object and may run on another thread.
  std::string StoredFormFor(std::string_view login) const;

  // Whether `password` is that of `login`, checked here and now; false for
  // an unknown login.
  bool Verify(std::string_view login, std::string_view password) const;

 private:
  std::string path_;
  std::string content_;
  bool read_ = false;
  std::string unreadable_;  // why the file could not be read last, once told
  AccountList accounts_;
};

}  // namespace pm::smtp
