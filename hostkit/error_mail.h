// The error e-mail of the kit's pmcommon.dll: a complete RFC 5322 message to
// the sender of a mail that could not become a fax.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pm::hostkit {

// Reason codes of SendErrorEmailToSender.
inline constexpr int32_t kReasonNoAllowedAttachment = 3;
inline constexpr int32_t kReasonDisallowedFiles = 5;

struct ErrorMail {
  std::string sender;        // the recipient of the error mail
  int32_t reason = 0;
  std::string detail;        // reason 5: the file names joined with "*"
  std::string from;          // From header: "Name <address>" or an address
  std::string host;          // for the Message-ID
  std::chrono::system_clock::time_point when;
  std::string unique;        // a few random characters for the Message-ID
};

// An address that can stand in a header and an SMTP command as it is: not
// empty, at most 254 characters, no blank, no control character, no '<',
// '>', '"' or '\\'. Anything else is refused rather than repaired.
bool IsPlainAddress(std::string_view address);

// The address part of a From value: the text between '<' and '>' when there
// are brackets, else the whole (trimmed) value.
std::string AddressOf(std::string_view from);

// "Fri, 18 Dec 2026 10:29:07 +0000" (RFC 5322 date in UTC).
std::string FormatMailDate(std::chrono::system_clock::time_point when);

// The names of a reason-5 detail text: split at "*", empty names left out,
// control characters replaced by '?'.
std::vector<std::string> SplitFileNames(std::string_view detail);

// The whole message with CR LF line ends, or nullopt when there is nothing
// to send: the sender is not a plain address, or the reason is unknown.
// Texts that are not ASCII (file names in the system's code page, turned to
// UTF-8 by the caller) make a UTF-8 body in base64.
std::optional<std::string> ComposeErrorMail(const ErrorMail& mail);

}  // namespace pm::hostkit
