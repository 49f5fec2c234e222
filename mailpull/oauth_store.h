// What the built-in OAuth 2.0 sign-in keeps between runs of one mailbox:
// the refresh token and the last access token with its expiry, each sealed
// in the stored-password form ("pm2:", AES-256-GCM under the installation's
// pmf32.key, which only the service account reads), in
// DataDir + "Logs/mailpull[.SECTION].oauth", a file of the service account's
// own (mode 0600 on POSIX).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace pm::mailpull {

struct SignIn {
  std::string refresh_token;
  std::string access_token;  // may be empty
  int64_t expires_at = 0;    // of the access token, seconds since 1970
};

class SignInStore {
 public:
  // `key`: the installation key (hostkit::LoadInstallationKey).
  SignInStore(std::string path, std::string key) : path_(std::move(path)), key_(std::move(key)) {}
  ~SignInStore();
  SignInStore(const SignInStore&) = delete;
  SignInStore& operator=(const SignInStore&) = delete;

  // nullopt when there is no file. Throws FetchError when it cannot be read
  // or its refresh token does not open (another installation's key, an
  // altered file).
  std::optional<SignIn> Load() const;
  // Replaces the file atomically. Throws FetchError.
  void Save(const SignIn& sign_in) const;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::string key_;
};

// The store of `section` with the key beside the libraries in `app_dir`;
// `create_key` makes the key when there is none yet (as pmpasswd does).
// Throws FetchError when the key is missing, unsafe or broken.
SignInStore OpenSignInStore(const std::string& app_dir, const std::string& data_dir, const std::string& section,
                            bool create_key);

}  // namespace pm::mailpull
