#include "smtpserver/accounts/smtp_accounts.h"

#include "platform/ascii.h"
#include "platform/fs.h"
#include "smtpserver/accounts/password_hash.h"

namespace pm::smtp {

namespace {

using platform::ToLowerAscii;

std::string_view WithoutCr(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// Calls `take(line)` for every line of `content`, without its line end.
template <typename Take>
void ForEachLine(std::string_view content, Take take) {
  while (!content.empty()) {
    const std::size_t end = content.find('\n');
    take(WithoutCr(content.substr(0, end)));
    if (end == std::string_view::npos) break;
    content.remove_prefix(end + 1);
  }
}

bool IsComment(std::string_view line) { return line.empty() || line.front() == '#'; }

// 16 salt bytes and 32 hash bytes that no password derives to (a chance of
// one in 2^256), checked with the rounds that pmpasswd writes.
constexpr std::string_view kStandInStoredForm =
    "$pbkdf2-sha256$100000$c3RhbmQtaW4sIG5vIG9uZQ==$AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";

}  // namespace

std::string LoginProblem(std::string_view address) {
  if (address.empty()) return "the address is empty";
  if (address.size() > kMaxLoginLength) return "the address is longer than " + std::to_string(kMaxLoginLength);
  for (unsigned char c : address) {
    if (c <= ' ' || c == 0x7F) return "the address holds a blank or a control character";
    if (c == ':') return "the address holds a colon";
  }
  if (address.front() == '#') return "the address starts with #";
  return {};
}

AccountList ParseAccounts(std::string_view content) {
  AccountList list;
  std::size_t number = 0;
  ForEachLine(content, [&](std::string_view line) {
    ++number;
    if (IsComment(line)) return;
    const std::string where = "line " + std::to_string(number) + ": ";
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
      list.problems.push_back(where + "no colon between address and password");
      return;
    }
    const std::string_view address = line.substr(0, colon);
    std::string_view stored = line.substr(colon + 1);
    // A stored form holds no colon: one after it starts the marks.
    const std::size_t mark = stored.find(':');
    const std::string_view marks = mark == std::string_view::npos ? std::string_view() : stored.substr(mark + 1);
    stored = stored.substr(0, mark);
    if (!marks.empty() && marks != kRelayMark) {
      list.problems.push_back(where + "unknown mark \"" + std::string(marks) + "\" after the password");
      return;
    }
    if (std::string problem = LoginProblem(address); !problem.empty()) {
      list.problems.push_back(where + problem);
      return;
    }
    if (!IsStoredHash(stored)) {
      list.problems.push_back(where + "the password is not a stored form made by pmpasswd");
      return;
    }
    list.stored_by_login[ToLowerAscii(address)] = std::string(stored);
    if (marks == kRelayMark)
      list.relays.insert(ToLowerAscii(address));
    else
      list.relays.erase(ToLowerAscii(address));
  });
  return list;
}

bool SmtpAccounts::Knows(std::string_view login) const {
  return accounts_.stored_by_login.count(ToLowerAscii(login)) != 0;
}

bool SmtpAccounts::IsRelay(std::string_view login) const { return accounts_.relays.count(ToLowerAscii(login)) != 0; }

std::string WithAccount(std::string_view content, std::string_view address, std::string_view stored, bool relay) {
  const std::string eol = content.find("\r\n") != std::string_view::npos ? "\r\n" : "\n";
  const std::string wanted = ToLowerAscii(address);
  std::string line = std::string(address) + ":" + std::string(stored);
  if (relay) line += ":" + std::string(kRelayMark);
  std::string out;
  bool replaced = false;
  ForEachLine(content, [&](std::string_view old) {
    const std::size_t colon = old.find(':');
    if (!IsComment(old) && colon != std::string_view::npos && ToLowerAscii(old.substr(0, colon)) == wanted) {
      if (!replaced) out += line + eol;
      replaced = true;
      return;
    }
    out += std::string(old) + eol;
  });
  if (!replaced) out += line + eol;
  return out;
}

void SmtpAccounts::Refresh(const std::function<void(const std::string&)>& log) {
  try {
    const int64_t size = platform::FileSize(path_);
    if (size < 0) {
      if (read_ && !accounts_.stored_by_login.empty()) log(std::string(kAccountsFileName) + " is gone, no logins");
      accounts_ = {};
      content_.clear();
      read_ = false;
      return;
    }
    if (static_cast<uint64_t>(size) > kMaxAccountsFile) {
      if (content_ != "\x01too big") {
        log(std::string(kAccountsFileName) + " is larger than " + std::to_string(kMaxAccountsFile) +
            " bytes, not read");
        content_ = "\x01too big";
      }
      return;
    }
    std::string content = platform::ReadWholeFile(path_);
    unreadable_.clear();
    if (read_ && content == content_) return;
    accounts_ = ParseAccounts(content);
    content_ = std::move(content);
    read_ = true;
    log("Read " + std::string(kAccountsFileName) + "... " + std::to_string(accounts_.stored_by_login.size()) +
        " logins");
    for (const std::string& problem : accounts_.problems)
      log(std::string(kAccountsFileName) + " " + problem + ", left out");
  } catch (const std::exception& error) {
    // Unreadable (not for the server's account, say): the logins read
    // before stay, and the reason is told once.
    if (unreadable_ != error.what()) log(std::string(kAccountsFileName) + " cannot be read: " + error.what());
    unreadable_ = error.what();
  } catch (...) {
    // Only standard exceptions are thrown above; this keeps the caller's
    // event whole, with the logins read before.
  }
}

std::string SmtpAccounts::StoredFormFor(std::string_view login) const {
  const auto it = accounts_.stored_by_login.find(ToLowerAscii(login));
  return it != accounts_.stored_by_login.end() ? it->second : std::string(kStandInStoredForm);
}

bool SmtpAccounts::Verify(std::string_view login, std::string_view password) const {
  const auto it = accounts_.stored_by_login.find(ToLowerAscii(login));
  return it != accounts_.stored_by_login.end() && VerifyPassword(password, it->second);
}

}  // namespace pm::smtp
