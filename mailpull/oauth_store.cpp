#include "mailpull/oauth_store.h"

#include <algorithm>
#include <cstdlib>
#include <string_view>

#include "hostkit/password_box.h"
#include "mailpull/fetch_error.h"
#include "mailpull/fetch_log.h"
#include "platform/fs.h"

namespace pm::mailpull {

namespace {

constexpr std::string_view kHeader = "# mailpull sign-in: the tokens sealed with pmf32.key";
constexpr std::size_t kMaxStoreBytes = 64 * 1024;

}  // namespace

SignInStore::~SignInStore() { std::fill(key_.begin(), key_.end(), '\0'); }

std::optional<SignIn> SignInStore::Load() const {
  if (!platform::FileExists(path_)) return std::nullopt;
  std::string text;
  try {
    text = platform::ReadWholeFile(path_);
  } catch (const std::exception& e) {
    throw FetchError(std::string("The sign-in cannot be read: ") + e.what());
  }
  if (text.size() > kMaxStoreBytes) throw FetchError("The sign-in file " + path_ + " is not ours");
  SignIn sign_in;
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::size_t blank = line.find(' ');
    if (blank == std::string_view::npos || line.front() == '#') continue;
    const std::string_view name = line.substr(0, blank);
    const std::string_view value = line.substr(blank + 1);
    if (name == "refresh" || name == "access") {
      const std::optional<std::string> clear = hostkit::OpenSecret(key_, value);
      if (!clear) {
        if (name == "refresh")
          throw FetchError("The stored sign-in does not open: another installation's, or altered");
        continue;  // a lost access token is only fetched anew
      }
      (name == "refresh" ? sign_in.refresh_token : sign_in.access_token) = *clear;
    } else if (name == "expires") {
      sign_in.expires_at = std::strtoll(std::string(value).c_str(), nullptr, 10);
    }
  }
  if (sign_in.refresh_token.empty()) return std::nullopt;
  return sign_in;
}

void SignInStore::Save(const SignIn& sign_in) const {
  const std::optional<std::string> refresh = hostkit::SealSecret(key_, sign_in.refresh_token);
  if (!refresh) throw FetchError("The refresh token cannot be sealed");
  std::string text(kHeader);
  text += "\r\nrefresh " + *refresh + "\r\n";
  if (!sign_in.access_token.empty()) {
    if (const auto access = hostkit::SealSecret(key_, sign_in.access_token)) text += "access " + *access + "\r\n";
  }
  text += "expires " + std::to_string(sign_in.expires_at) + "\r\n";
  try {
    platform::CreateDirectories(platform::DirectoryOf(path_));
    platform::WriteWholeFileAtomic(path_, text, platform::NewFileAccess::kFolderOwner);
  } catch (const std::exception& e) {
    throw FetchError(std::string("The sign-in cannot be stored: ") + e.what());
  }
}

SignInStore OpenSignInStore(const std::string& app_dir, const std::string& data_dir, const std::string& section,
                            bool create_key) {
  std::string key;
  const hostkit::KeyStatus status = create_key ? hostkit::LoadOrCreateInstallationKey(app_dir, key)
                                               : hostkit::LoadInstallationKey(app_dir, key);
  switch (status) {
    case hostkit::KeyStatus::kOk:
      break;
    case hostkit::KeyStatus::kMissing:
      throw FetchError("No pmf32.key in " + app_dir + ": sign in with mailpull --authorize " + section);
    case hostkit::KeyStatus::kUnsafe:
      throw FetchError("pmf32.key in " + app_dir + " is readable by others: it is not used");
    case hostkit::KeyStatus::kBroken:
      throw FetchError("pmf32.key in " + app_dir + " is not readable by this account or broken");
  }
  return SignInStore(MailboxFileName(data_dir, section, ".oauth"), std::move(key));
}

}  // namespace pm::mailpull
