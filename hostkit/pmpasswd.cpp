// pmpasswd: turns a password into the stored form that the kit's libraries
// decode (pelmora.ini [POP3] Password, pmcommon.ini [Relay] Password).
//
//   pmpasswd [--kit FOLDER] [--account NAME]
//   pmpasswd --smtp-user ADDRESS [--relay] [--data FOLDER]
//   pmpasswd --help | --version
//
// The password is read from standard input (its first line) or, on a
// terminal, prompted for twice without echo. The stored form goes to standard
// output. FOLDER holds the kit's libraries and the installation key
// "pmf32.key", which is created there when it does not exist yet; the default
// is the folder of pmpasswd itself. A key made here is readable only by
// NAME, the account that runs the programs (default: the calling user), and
// on Windows by SYSTEM and the Administrators as well.
//
// With --smtp-user, the password becomes the SMTP login ADDRESS of pmsmtp
// instead: its salted hash replaces the line of ADDRESS in smtpusers.txt of
// the data folder (the fax application's, or --data FOLDER), or is added. A
// new smtpusers.txt is made for the owner of the data folder only (POSIX
// mode 0600; on Windows the folder's inherited access list); a rewritten one
// keeps its permissions. With --relay the login is a relay's, which may send
// in the name of every user (an MTA that relays the office's mail); without
// it a login sends in its own name only, also when it was a relay's before.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "hostkit/kit_env.h"
#include "hostkit/password_box.h"
#include "paths/norlo_paths.h"
#include "platform/fs.h"
#include "pm_version.h"
#include "smtpserver/accounts/password_hash.h"
#include "smtpserver/accounts/smtp_accounts.h"

namespace {

using namespace pm::hostkit;

constexpr char kUsage[] =
    "usage: pmpasswd [--kit FOLDER] [--account NAME]\n"
    "       pmpasswd --smtp-user ADDRESS [--relay] [--data FOLDER]\n"
    "       pmpasswd --help | --version\n"
    "Reads a password (at most 39 characters) from standard input and prints its\n"
    "stored form for pelmora.ini and pmcommon.ini. A new installation key is made\n"
    "readable only by NAME, the account that runs the programs (default: you).\n"
    "With --smtp-user, stores the password as the SMTP login ADDRESS in\n"
    "smtpusers.txt of the data folder instead; --relay lets that login send in\n"
    "the name of every user.\n";

int Usage() {
  std::fputs(kUsage, stderr);
  return 2;
}

// The longest SMTP login password taken.
constexpr std::size_t kMaxLoginPassword = 256;

std::optional<std::string> ReadPassword();

int StoreSmtpLogin(const std::string& address, std::string data_dir, bool relay) {
  if (const std::string problem = pm::smtp::LoginProblem(address); !problem.empty()) {
    std::fprintf(stderr, "pmpasswd: %s cannot be a login: %s\n", address.c_str(), problem.c_str());
    return 1;
  }
  if (data_dir.empty()) {
    pm::paths::PathsScope paths;
    data_dir = pm::paths::DataDir();
  }
  data_dir = pm::platform::WithTrailingSeparator(data_dir);
  const auto password = ReadPassword();
  if (!password) return 1;
  if (password->empty() || password->size() > kMaxLoginPassword || password->find('\0') != std::string::npos) {
    std::fprintf(stderr, "pmpasswd: a login password has 1 to %zu characters\n", kMaxLoginPassword);
    return 1;
  }
  const auto stored = pm::smtp::HashPassword(*password);
  if (!stored) {
    std::fputs("pmpasswd: the password could not be hashed\n", stderr);
    return 1;
  }
  const std::string path = data_dir + std::string(pm::smtp::kAccountsFileName);
  try {
    const std::string old = pm::platform::FileExists(path) ? pm::platform::ReadWholeFile(path) : std::string();
    // The hashes are for the server's account alone (see NewFileAccess).
    pm::platform::WriteWholeFileAtomic(path, pm::smtp::WithAccount(old, address, *stored, relay),
                                       pm::platform::NewFileAccess::kFolderOwner);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "pmpasswd: cannot write %s: %s\n", path.c_str(), error.what());
    return 1;
  }
  std::printf("%s: %s %s stored\n", path.c_str(), relay ? "relay login" : "login", address.c_str());
  return 0;
}

std::optional<std::string> ReadPassword() {
  if (StdinIsTerminal()) {
    auto first = ReadHiddenLine("Password: ");
    if (!first) return std::nullopt;
    auto second = ReadHiddenLine("Again: ");
    if (!second || *first != *second) {
      std::fputs("pmpasswd: the two entries differ\n", stderr);
      return std::nullopt;
    }
    return first;
  }
  return ReadStdinLine().value_or(std::string());
}

}  // namespace

int main(int argc, char** argv) {
  std::string kit_dir;
  std::string account;
  std::optional<std::string> smtp_user;
  std::string data_dir;
  bool relay = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (std::strcmp(argv[i], "--version") == 0) {
      std::puts("pmpasswd " PM_VERSION);
      return 0;
    } else if (std::strcmp(argv[i], "--kit") == 0 && i + 1 < argc) {
      kit_dir = argv[++i];
    } else if (std::strncmp(argv[i], "--kit=", 6) == 0) {
      kit_dir = argv[i] + 6;
    } else if (std::strcmp(argv[i], "--account") == 0 && i + 1 < argc) {
      account = argv[++i];
    } else if (std::strncmp(argv[i], "--account=", 10) == 0) {
      account = argv[i] + 10;
    } else if (std::strcmp(argv[i], "--smtp-user") == 0 && i + 1 < argc) {
      smtp_user = argv[++i];
    } else if (std::strcmp(argv[i], "--relay") == 0) {
      relay = true;
    } else if (std::strcmp(argv[i], "--data") == 0 && i + 1 < argc) {
      data_dir = argv[++i];
    } else {
      return Usage();
    }
  }
  if (smtp_user) return StoreSmtpLogin(*smtp_user, data_dir, relay);
  if (!data_dir.empty() || relay) return Usage();
  if (kit_dir.empty()) kit_dir = ExecutableDirectory();
  if (!kit_dir.empty() && kit_dir.back() != '/' && kit_dir.back() != kSeparator) kit_dir.push_back(kSeparator);

  const auto password = ReadPassword();
  if (!password) return 1;
  if (password->size() > kMaxClearPassword || password->find('\0') != std::string::npos) {
    std::fprintf(stderr, "pmpasswd: a password has at most %zu characters\n", kMaxClearPassword);
    return 1;
  }

  std::string key;
  switch (LoadOrCreateInstallationKey(kit_dir, key, account)) {
    case KeyStatus::kOk:
      break;
    case KeyStatus::kUnsafe:
      std::fprintf(stderr, "pmpasswd: %s%s may be read by others; make it readable by its owner only\n",
                   kit_dir.c_str(), kKeyFileName);
      return 1;
    case KeyStatus::kMissing:
    case KeyStatus::kBroken:
      std::fprintf(stderr, "pmpasswd: cannot read or create the key %s%s%s%s\n", kit_dir.c_str(),
                   kKeyFileName, account.empty() ? "" : " for the account ", account.c_str());
      return 1;
  }
  const auto stored = SealPassword(key, *password);
  std::fill(key.begin(), key.end(), '\0');
  if (!stored) return 1;
  std::printf("%s\n", stored->c_str());
  return 0;
}
