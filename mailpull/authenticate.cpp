#include "mailpull/authenticate.h"

#include <algorithm>

#include "mailcodec/base64.h"
#include "mailcodec/hex.h"
#include "mailcodec/md5.h"
#include "mailpull/fetch_error.h"
#include "mailpull/pop3_dialogue.h"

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

}  // namespace pm::mailpull
