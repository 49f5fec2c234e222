#include "mailpull/oauth_http.h"

#include <httplib.h>

#include "mailpull/fetch_error.h"
#include "mailpull/oauth_replies.h"
#include "platform/ascii.h"

namespace pm::mailpull {

namespace {

struct Url {
  std::string host;
  int port = 443;
  std::string path;
};

Url SplitHttpsUrl(const std::string& url) {
  if (!platform::StartsWithIgnoreCase(url, "https://")) throw FetchError("Not an https:// address: " + url);
  const std::string rest = url.substr(8);
  const std::size_t slash = rest.find('/');
  std::string authority = rest.substr(0, slash);
  Url u;
  u.path = slash == std::string::npos ? "/" : rest.substr(slash);
  const std::size_t colon = authority.rfind(':');
  if (colon != std::string::npos && authority.find(']') == std::string::npos) {
    const std::string port = authority.substr(colon + 1);
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
        std::stoi(port) < 1 || std::stoi(port) > 65535)
      throw FetchError("Not a port in " + url);
    u.port = std::stoi(port);
    authority.resize(colon);
  }
  if (authority.empty() || authority.find('@') != std::string::npos) throw FetchError("No host in " + url);
  u.host = authority;
  return u;
}

std::string FormText(const FormFields& fields) {
  std::string body;
  for (const auto& [name, value] : fields) {
    if (!body.empty()) body += '&';
    body += httplib::detail::encode_query_param(name);
    body += '=';
    body += httplib::detail::encode_query_param(value);
  }
  return body;
}

}  // namespace

HttpReply HttpsClient::PostForm(const std::string& url, const FormFields& fields) {
  const Url u = SplitHttpsUrl(url);
  httplib::SSLClient client(u.host, u.port);
  if (!ca_file_.empty()) client.set_ca_cert_path(ca_file_.c_str());
  client.enable_server_certificate_verification(verify_);
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout_);
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(timeout_ - seconds);
  client.set_connection_timeout(seconds.count(), micros.count());
  client.set_read_timeout(seconds.count(), micros.count());
  client.set_write_timeout(seconds.count(), micros.count());

  httplib::Request request;
  request.method = "POST";
  request.path = u.path;
  request.body = FormText(fields);
  request.set_header("Content-Type", "application/x-www-form-urlencoded");
  request.set_header("Accept", "application/json");
  HttpReply reply;
  bool too_long = false;
  request.content_receiver = [&](const char* data, size_t length, uint64_t, uint64_t) {
    if (reply.body.size() + length > kMaxOAuthReplyBytes) {
      too_long = true;
      return false;
    }
    reply.body.append(data, length);
    return true;
  };
  httplib::Result result = client.send(request);
  if (too_long) throw FetchError("Reply of " + u.host + " longer than " + std::to_string(kMaxOAuthReplyBytes) + " bytes");
  if (!result) {
    std::string why = httplib::to_string(result.error());
    if (result.error() == httplib::Error::SSLServerVerification) why = "certificate not accepted";
    throw FetchError("No reply from " + u.host + ": " + why);
  }
  reply.status = result->status;
  return reply;
}

}  // namespace pm::mailpull
