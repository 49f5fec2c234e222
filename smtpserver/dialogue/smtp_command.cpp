/*
 * Takes an SMTP command line apart in two steps: the line into command and argument, then the
 * argument of a mail or recipient command into its bracketed address and the parameters behind it.
 * The views returned point into the caller's text and must not outlive it; CleanRecipient and
 * BracketReply build new strings instead. Nothing here sends a reply or keeps state, so the
 * dialogue decides the order of the checks.
 */
#include "smtpserver/dialogue/smtp_command.h"

#include <limits>

namespace pm::smtp {

namespace {

// True when the word before the first blank is "mail" or "rcpt".
bool HasColonCommand(std::string_view line, std::size_t blank) {
  // Without a blank this is the whole line, so "MAIL:<a@b>" is not taken for a mail command.
  const std::string_view word = line.substr(0, blank);
  return EqualsIgnoreCase(word, "mail") || EqualsIgnoreCase(word, "rcpt");
}

}  // namespace

std::string_view SplitCommand(std::string_view line) {
  const std::size_t blank = line.find(' ');
  if (!HasColonCommand(line, blank)) return line.substr(0, blank);
  const std::size_t colon = line.find(':');
  // "MAIL FROM <a@b>" ends here: the empty command matches no verb of the command table, so no
  // handler runs.
  if (colon == std::string_view::npos) return {};
  return line.substr(0, colon);
}

std::string_view CommandArgument(std::string_view line) {
  const std::size_t blank = line.find(' ');
  // Must come before the arithmetic below: npos + 1 wraps to 0 and would return the whole line as
  // its own argument.
  if (blank == std::string_view::npos) return {};
  if (!HasColonCommand(line, blank)) return line.substr(blank + 1);
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return {};
  return line.substr(colon + 1);
}

BracketCheck CheckBrackets(std::string_view argument) {
  // Presence alone counts, not order: ">a<" passes, and BracketedAddress then gives an empty
  // address.
  if (argument.find('<') == std::string_view::npos) return BracketCheck::kNoOpening;
  if (argument.find('>') == std::string_view::npos) return BracketCheck::kNoClosing;
  return BracketCheck::kOk;
}

std::string BracketReply(BracketCheck check, std::string_view argument) {
  const char* expected = check == BracketCheck::kNoOpening ? "<" : ">";
  return "501 " + std::string(argument) + ": missing or malformed local part (expected word or \"" + expected +
         "\")";
}

std::string_view BracketedAddress(std::string_view argument) {
  const std::size_t open = argument.find('<');
  const std::size_t close = argument.find('>');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return {};
  return argument.substr(open + 1, close - open - 1);
}

SizeValue SizeParameter(std::string_view argument) {
  const std::size_t close = argument.find('>');
  if (close == std::string_view::npos) return {};
  std::string_view rest = argument.substr(close + 1);
  while (!rest.empty()) {
    const std::size_t blank = rest.find(' ');
    const std::string_view parameter = rest.substr(0, blank);
    rest = blank == std::string_view::npos ? std::string_view() : rest.substr(blank + 1);
    if (parameter.size() < 5 || !EqualsIgnoreCase(parameter.substr(0, 5), "size=")) continue;
    const std::string_view digits = parameter.substr(5);
    if (digits.empty()) return {SizeValue::Kind::kMalformed};
    uint64_t value = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return {SizeValue::Kind::kMalformed};
      const uint64_t digit = static_cast<uint64_t>(c - '0');
      // Tests value * 10 + digit against the maximum without computing it. Once at the maximum,
      // value stays there for each further digit, yet the loop runs on, so a "k" after thirty
      // nines still makes the value malformed.
      if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10) {
        value = std::numeric_limits<uint64_t>::max();
      } else {
        value = value * 10 + digit;
      }
    }
    return {SizeValue::Kind::kNumber, value};
  }
  return {};
}

std::string_view UnknownMailParameter(std::string_view argument, bool auth_offered) {
  const std::size_t close = argument.find('>');
  if (close == std::string_view::npos) return {};
  std::string_view rest = argument.substr(close + 1);
  while (!rest.empty()) {
    const std::size_t blank = rest.find(' ');
    const std::string_view parameter = rest.substr(0, blank);
    rest = blank == std::string_view::npos ? std::string_view() : rest.substr(blank + 1);
    if (parameter.empty()) continue;
    const std::string_view keyword = parameter.substr(0, parameter.find('='));
    if (keyword.size() == parameter.size()) return parameter;  // no value: an extension's keyword
    const std::string_view value = parameter.substr(keyword.size() + 1);
    // Passed whatever its value, so that MailFrom, which calls SizeParameter later, can answer
    // "SIZE=abc" with 501 instead of 555.
    if (EqualsIgnoreCase(keyword, "size")) continue;
    if (EqualsIgnoreCase(keyword, "body") && (EqualsIgnoreCase(value, "7bit") || EqualsIgnoreCase(value, "8bitmime")))
      continue;
    if (auth_offered && EqualsIgnoreCase(keyword, "auth")) continue;
    return parameter;
  }
  return {};
}

bool HasControlByte(std::string_view text) {
  for (char c : text) {
    // Where plain char is signed, a byte such as 0xE9 is negative and would pass for a control
    // byte without the cast.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) return true;
  }
  return false;
}

std::string CleanRecipient(std::string_view address) {
  std::string clean;
  clean.reserve(address.size());
  for (char c : address)
    if (c != ' ' && c != '"') clean.push_back(c);
  return clean;
}

std::string_view RecipientDomain(std::string_view address) {
  const std::size_t at = address.rfind('@');
  return at == std::string_view::npos ? address : address.substr(at + 1);
}

}  // namespace pm::smtp
