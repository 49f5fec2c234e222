#include "mailpull/access_token.h"

#include "mailpull/fetch_error.h"
#include "platform/fs.h"
#include "platform/program_output.h"

namespace pm::mailpull {

namespace {

std::string FirstLine(const std::string& text) {
  std::string line = text.substr(0, text.find('\n'));
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.pop_back();
  return line;
}

}  // namespace

std::string ReadAccessToken(const FetchSettings& settings, std::chrono::milliseconds timeout) {
  std::string token;
  if (!settings.TokenCommand.empty()) {
    std::vector<std::string> words = platform::SplitCommandWords(settings.TokenCommand);
    if (words.empty()) throw FetchError("TokenCommand names no program");
    const std::string program = words.front();
    words.erase(words.begin());
    platform::ProgramLine got = platform::RunForFirstLine(program, words, timeout, kMaxTokenBytes);
    if (!got.ok) throw FetchError("TokenCommand: " + got.error);
    token = FirstLine(got.line);
  } else if (!settings.TokenFile.empty()) {
    if (!platform::FileExists(settings.TokenFile)) throw FetchError("TokenFile " + settings.TokenFile + " is missing");
    const int64_t size = platform::FileSize(settings.TokenFile);
    if (size > static_cast<int64_t>(4 * kMaxTokenBytes)) throw FetchError("TokenFile " + settings.TokenFile + " is too large");
    try {
      token = FirstLine(platform::ReadWholeFile(settings.TokenFile));
    } catch (const std::exception& e) {
      throw FetchError(std::string("TokenFile: ") + e.what());
    }
    if (token.size() > kMaxTokenBytes) throw FetchError("TokenFile holds a line longer than 16384 bytes");
  } else {
    throw FetchError("No access token: set [POP3] TokenCommand or TokenFile");
  }
  if (token.empty()) throw FetchError("The access token is empty");
  // A token is base64url-like text; a control byte would end the SASL line.
  for (char c : token) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) throw FetchError("The access token holds a control character");
  }
  return token;
}

}  // namespace pm::mailpull
