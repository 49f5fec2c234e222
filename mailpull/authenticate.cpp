#include "mailpull/authenticate.h"

#include <algorithm>

#include "mailcodec/base64.h"
#include "mailcodec/hex.h"
#include "mailcodec/md5.h"
#include "mailpull/fetch_error.h"
#include "mailpull/pop3_dialogue.h"
#include "platform/ascii.h"

namespace pm::mailpull {

namespace {

std::string AsciiUpper(std::string_view text) {
  std::string upper(text);
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  });
  return upper;
}

void Wipe(char* bytes, std::size_t count) {
  volatile char* p = bytes;
  while (count-- > 0) *p++ = 0;
}

}  // namespace

std::string CramMd5Response(std::string_view user_name, std::string_view password,
                            std::string_view challenge_reply) {
  const std::string_view encoded = challenge_reply.size() > 2 ? challenge_reply.substr(2) : "";
  const std::string challenge = codec::DecodeBase64(encoded);
  const codec::Md5Digest digest = codec::HmacMd5(password, challenge);
  std::string response(user_name);
  response += ' ';
  response += codec::BytesToHex(
      std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
  return codec::EncodeBase64(response);
}

std::string PlainResponse(std::string_view user_name, std::string_view password) {
  std::string message;
  message.reserve(user_name.size() + password.size() + 2);
  message += '\0';
  message += user_name;
  message += '\0';
  message += password;
  std::string response = codec::EncodeBase64(message);
  Wipe(message.data(), message.size());
  return response;
}

bool MechanismListed(std::string_view mechanism_list, std::string_view mechanism) {
  return AsciiUpper(mechanism_list).find(mechanism) != std::string::npos;
}

void Authenticate(FetchSession& session, std::string_view user_name, std::string_view password) {
  bool logged_in = false;
  // The list of a bare AUTH spans several lines up to "."; a negative reply
  // is one line. Read as single-line, its tail could be taken as the reply
  // to the next command.
  if (Talk(session, "auth", /*multi_line=*/true)) {
    const std::string mechanisms = session.Reply;
    if (MechanismListed(mechanisms, "CRAM-MD5") && Talk(session, "auth CRAM-MD5", false)) {
      logged_in = Talk(session, CramMd5Response(user_name, password, session.Reply), false);
    } else if (MechanismListed(mechanisms, "LOGIN") && Talk(session, "auth LOGIN", false)) {
      if (Talk(session, codec::EncodeBase64(user_name), false)) {
        const std::string line = codec::EncodeBase64(password);
        logged_in = Talk(session, line, false, line.size());
      }
    } else if (MechanismListed(mechanisms, "PLAIN") && Talk(session, "AUTH PLAIN", false)) {
      const std::string line = PlainResponse(user_name, password);
      logged_in = Talk(session, line, false, line.size());
    }
  }
  if (logged_in) return;
  if (!Talk(session, "user " + std::string(user_name), false)) throw FetchError("Unknown user");
  if (!Talk(session, "pass " + std::string(password), false, password.size())) {
    throw FetchError("Invalid password");
  }
}

namespace {

constexpr std::string_view kMechanismNames[] = {"auto", "cram-md5", "login", "plain", "user", "xoauth2", "oauthbearer"};

std::string Trimmed(std::string_view text) {
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= ' ') text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= ' ') text.remove_suffix(1);
  return std::string(text);
}

// RFC 5801: "," and "=" in the authorisation identity of the GS2 header.
std::string Gs2Name(std::string_view name) {
  std::string escaped;
  for (char c : name) {
    if (c == ',') escaped += "=2C";
    else if (c == '=') escaped += "=3D";
    else escaped += c;
  }
  return escaped;
}

// Sends a response that carries a secret, echoed as "*" only.
bool TalkSecret(FetchSession& session, std::string line) {
  const std::size_t length = line.size();
  const bool positive = Talk(session, line, false, length);
  Wipe(line.data(), line.size());
  return positive;
}

void Begin(FetchSession& session, const char* name) {
  if (!Talk(session, std::string("auth ") + name, false)) throw FetchError(std::string("AUTH ") + name + " refused");
}

void TokenExchange(FetchSession& session, const char* name, std::string message, std::string_view after_challenge) {
  if (!session.Secure) throw FetchError(std::string(name) + " is used only over TLS (set [POP3] Security)");
  Begin(session, name);
  std::string line = codec::EncodeBase64(message);
  Wipe(message.data(), message.size());
  TalkSecret(session, std::move(line));
  if (session.Reply.rfind("+OK", 0) == 0) return;
  if (!session.Reply.empty() && session.Reply.front() == '+') {
    // The server's "+ <base64 status>" challenge: answered so that it can
    // end the exchange with its error (RFC 7628, 3.2.3).
    Talk(session, after_challenge, false);
  }
  throw FetchError(session.Reply.empty() ? std::string(name) + " refused" : Trimmed(session.Reply));
}

}  // namespace

std::optional<AuthMechanism> ParseAuthMechanism(std::string_view value) {
  const std::string name = platform::ToLowerAscii(Trimmed(value));
  if (name.empty()) return AuthMechanism::kAuto;
  for (std::size_t i = 0; i < std::size(kMechanismNames); ++i)
    if (name == kMechanismNames[i]) return static_cast<AuthMechanism>(i);
  return std::nullopt;
}

bool UsesAccessToken(AuthMechanism mechanism) {
  return mechanism == AuthMechanism::kXoauth2 || mechanism == AuthMechanism::kOauthBearer;
}

std::string Xoauth2Message(std::string_view user_name, std::string_view token) {
  std::string message = "user=";
  message.append(user_name).append("\x01" "auth=Bearer ").append(token).append("\x01\x01");
  return message;
}

std::string OauthBearerMessage(std::string_view user_name, std::string_view host, int32_t port,
                               std::string_view token) {
  std::string message = "n,a=" + Gs2Name(user_name) + ",\x01" "host=";
  message.append(host).append("\x01" "port=").append(std::to_string(port));
  message.append("\x01" "auth=Bearer ").append(token).append("\x01\x01");
  return message;
}

void AuthenticateWith(FetchSession& session, AuthMechanism mechanism, const Credentials& c) {
  switch (mechanism) {
    case AuthMechanism::kAuto:
      Authenticate(session, c.UserName, c.Password);
      return;
    case AuthMechanism::kCramMd5:
      Begin(session, "CRAM-MD5");
      if (!Talk(session, CramMd5Response(c.UserName, c.Password, session.Reply), false))
        throw FetchError("Invalid password");
      return;
    case AuthMechanism::kLogin:
      Begin(session, "LOGIN");
      if (!Talk(session, codec::EncodeBase64(c.UserName), false)) throw FetchError("Unknown user");
      if (!TalkSecret(session, codec::EncodeBase64(c.Password))) throw FetchError("Invalid password");
      return;
    case AuthMechanism::kPlain:
      Begin(session, "PLAIN");
      if (!TalkSecret(session, PlainResponse(c.UserName, c.Password))) throw FetchError("Invalid password");
      return;
    case AuthMechanism::kUser:
      if (!Talk(session, "user " + std::string(c.UserName), false)) throw FetchError("Unknown user");
      if (!Talk(session, "pass " + std::string(c.Password), false, c.Password.size()))
        throw FetchError("Invalid password");
      return;
    case AuthMechanism::kXoauth2:
      // The provider's XOAUTH2 takes an empty line after its challenge.
      TokenExchange(session, "XOAUTH2", Xoauth2Message(c.UserName, c.Token), "");
      return;
    case AuthMechanism::kOauthBearer:
      // RFC 7628: a single ^A ends a failed exchange.
      TokenExchange(session, "OAUTHBEARER", OauthBearerMessage(c.UserName, c.Host, c.Port, c.Token), "AQ==");
      return;
  }
}

}  // namespace pm::mailpull
