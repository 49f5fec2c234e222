#include "hostkit/error_mail.h"

#include <algorithm>

#include "hostkit/kit_ini.h"
#include "mailcodec/base64.h"

namespace pm::hostkit {
namespace {

// RFC 5322 allows 998 characters on a line; a longer text goes into base64.
constexpr size_t kMaxLineLength = 998;
// Base64 body lines of 76 characters (RFC 2045).
constexpr size_t kBase64LineLength = 76;

const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

std::string TwoDigits(unsigned value) {
  return std::string{static_cast<char>('0' + value / 10 % 10), static_cast<char>('0' + value % 10)};
}

bool IsAscii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

bool HasLongLine(std::string_view text) {
  size_t run = 0;
  for (char c : text) {
    run = (c == '\r' || c == '\n') ? 0 : run + 1;
    if (run > kMaxLineLength) return true;
  }
  return false;
}

std::string Subject(int32_t reason) {
  return reason == kReasonNoAllowedAttachment ? "Fax not sent: no attachment of an allowed type"
                                              : "Fax not sent: files of a type that is not allowed";
}

std::string Body(const ErrorMail& mail) {
  std::string body =
      "Your message to the fax service could not be sent as a fax.\r\n"
      "\r\n";
  if (mail.reason == kReasonNoAllowedAttachment) {
    body +=
        "It brought no attachment of a type that the fax service accepts.\r\n"
        "Please attach the documents to be faxed as files and send the\r\n"
        "message again.\r\n";
  } else {
    body += "It brought files of a type that is not allowed:\r\n\r\n";
    const std::vector<std::string> names = SplitFileNames(mail.detail);
    if (names.empty()) body += "  (no file names were given)\r\n";
    for (const std::string& name : names) body += "  " + name + "\r\n";
    body +=
        "\r\n"
        "Please send the documents as files of an allowed type.\r\n";
  }
  body +=
      "\r\n"
      "This message was written automatically; replies are not read.\r\n";
  return body;
}

}  // namespace

bool IsPlainAddress(std::string_view address) {
  if (address.empty() || address.size() > 254) return false;
  return std::none_of(address.begin(), address.end(), [](char c) {
    const unsigned char u = static_cast<unsigned char>(c);
    return u <= 0x20 || u == 0x7F || c == '<' || c == '>' || c == '"' || c == '\\';
  });
}

std::string AddressOf(std::string_view from) {
  const size_t open = from.find('<');
  const size_t close = open == std::string_view::npos ? open : from.find('>', open + 1);
  if (close != std::string_view::npos) return std::string(TrimBlanks(from.substr(open + 1, close - open - 1)));
  return std::string(TrimBlanks(from));
}

std::string FormatMailDate(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  const sys_days day = floor<days>(when);
  const year_month_day date(day);
  const hh_mm_ss<seconds> time(floor<seconds>(when - day));
  const weekday week(day);
  return std::string(kDays[week.c_encoding()]) + ", " + TwoDigits(static_cast<unsigned>(date.day())) + " " +
         kMonths[static_cast<unsigned>(date.month()) - 1] + " " + std::to_string(static_cast<int>(date.year())) +
         " " + TwoDigits(static_cast<unsigned>(time.hours().count())) + ":" +
         TwoDigits(static_cast<unsigned>(time.minutes().count())) + ":" +
         TwoDigits(static_cast<unsigned>(time.seconds().count())) + " +0000";
}

std::vector<std::string> SplitFileNames(std::string_view detail) {
  std::vector<std::string> names;
  while (true) {
    const size_t star = detail.find('*');
    std::string name(detail.substr(0, star));
    for (char& c : name)
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
    if (!name.empty()) names.push_back(std::move(name));
    if (star == std::string_view::npos) break;
    detail.remove_prefix(star + 1);
  }
  return names;
}

std::optional<std::string> ComposeErrorMail(const ErrorMail& mail) {
  if (!IsPlainAddress(mail.sender)) return std::nullopt;
  if (mail.reason != kReasonNoAllowedAttachment && mail.reason != kReasonDisallowedFiles) return std::nullopt;

  const std::string body = Body(mail);
  const bool plain = IsAscii(body) && !HasLongLine(body);
  std::string message;
  message += "Date: " + FormatMailDate(mail.when) + "\r\n";
  message += "From: " + mail.from + "\r\n";
  message += "To: <" + mail.sender + ">\r\n";
  message += "Subject: " + Subject(mail.reason) + "\r\n";
  message += "Message-ID: <" + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                                  mail.when.time_since_epoch()).count()) +
             "." + mail.unique + "@" + mail.host + ">\r\n";
  message += "MIME-Version: 1.0\r\n";
  message += "Auto-Submitted: auto-replied\r\n";
  if (plain) {
    message += "Content-Type: text/plain; charset=us-ascii\r\n";
    message += "Content-Transfer-Encoding: 7bit\r\n\r\n";
    message += body;
  } else {
    message += "Content-Type: text/plain; charset=utf-8\r\n";
    message += "Content-Transfer-Encoding: base64\r\n\r\n";
    const std::string encoded = codec::EncodeBase64(body);
    for (size_t at = 0; at < encoded.size(); at += kBase64LineLength)
      message += encoded.substr(at, kBase64LineLength) + "\r\n";
  }
  return message;
}

}  // namespace pm::hostkit
