// pmpasswd: turns a password into the stored form that the kit's libraries
// decode (pelmora.ini [POP3] Password, pmcommon.ini [Relay] Password).
//
//   pmpasswd [--kit FOLDER] [--account NAME]
//   pmpasswd --help | --version
//
// The password is read from standard input (its first line) or, on a
// terminal, prompted for twice without echo. The stored form goes to standard
// output. FOLDER holds the kit's libraries and the installation key
// "pmf32.key", which is created there when it does not exist yet; the default
// is the folder of pmpasswd itself. A key made here is readable only by
// NAME, the account that runs the programs (default: the calling user), and
// on Windows by SYSTEM and the Administrators as well.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "hostkit/kit_env.h"
#include "hostkit/password_box.h"
#include "pm_version.h"

namespace {

using namespace pm::hostkit;

constexpr char kUsage[] =
    "usage: pmpasswd [--kit FOLDER] [--account NAME]\n"
    "       pmpasswd --help | --version\n"
    "Reads a password (at most 39 characters) from standard input and prints its\n"
    "stored form for pelmora.ini and pmcommon.ini. A new installation key is made\n"
    "readable only by NAME, the account that runs the programs (default: you).\n";

int Usage() {
  std::fputs(kUsage, stderr);
  return 2;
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
    } else {
      return Usage();
    }
  }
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
