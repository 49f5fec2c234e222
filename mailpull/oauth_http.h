// The HTTPS requests of the OAuth 2.0 sign-in: a form POST (RFC 6749,
// application/x-www-form-urlencoded) to an https:// endpoint, its reply
// bounded to kMaxOAuthReplyBytes. Tests put a fake behind OAuthHttp.
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace pm::mailpull {

struct HttpReply {
  int status = 0;    // the HTTP status
  std::string body;  // at most kMaxOAuthReplyBytes
};

using FormFields = std::vector<std::pair<std::string, std::string>>;

class OAuthHttp {
 public:
  virtual ~OAuthHttp() = default;
  // Throws FetchError when no reply comes (the reason in the text: no
  // connection, TLS refused, a time-out, a reply too long).
  virtual HttpReply PostForm(const std::string& url, const FormFields& fields) = 0;
};

// cpp-httplib over OpenSSL: the server's certificate verified for the host
// of the address (against `ca_file` when it is given, else the system's
// store: on Windows its ROOT store), every wait bounded by `timeout`.
//
// LIMITS: the Windows builds match the host name against the certificate's
// DNS names only: an endpoint written as an IP address is refused there
// ("certificate not accepted"); every provider's endpoint is a name.
class HttpsClient final : public OAuthHttp {
 public:
  HttpsClient(std::string ca_file, bool verify, std::chrono::milliseconds timeout)
      : ca_file_(std::move(ca_file)), verify_(verify), timeout_(timeout) {}
  HttpReply PostForm(const std::string& url, const FormFields& fields) override;

 private:
  std::string ca_file_;
  bool verify_;
  std::chrono::milliseconds timeout_;
};

}  // namespace pm::mailpull
