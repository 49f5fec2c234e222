// The parts of an SMTP command line (RFC 5321 section 4.1), as this server
// reads them. Pure text functions; nothing is trimmed unless said.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/ascii.h"

namespace pm::smtp {

// The command word: the text before the first blank, or the whole line.
// Unlike other commands, "mail from" and "rcpt to" contain a blank in the
// command name: when the first word is "mail" or "rcpt" (any case), the
// command is the text before the first colon instead, and empty when the
// line has none. So "MAIL  FROM:<a>" (two blanks) is no known command.
std::string_view SplitCommand(std::string_view line);

// The argument: empty when the line has no blank; else the text after the
// first blank, or, for a first word "mail" or "rcpt", the text after the
// first colon (empty without one).
std::string_view CommandArgument(std::string_view line);

// How the angle brackets of a MAIL FROM or RCPT TO argument stand.
enum class BracketCheck { kOk, kNoOpening, kNoClosing };
BracketCheck CheckBrackets(std::string_view argument);

// The reply to an argument that fails CheckBrackets.
std::string BracketReply(BracketCheck check, std::string_view argument);

// The text between the first "<" and the first ">"; empty when the ">"
// comes first. Only for an argument that passed CheckBrackets.
std::string_view BracketedAddress(std::string_view argument);

// The SIZE= parameter (RFC 1870) among the parameters after the first ">"
// of a MAIL FROM argument: absent, a number, or malformed (a value that is
// not one or more decimal digits: "SIZE=", "SIZE=-1", "SIZE=12k"). A value
// too big for 64 bits gives the largest one.
struct SizeValue {
  enum class Kind { kAbsent, kNumber, kMalformed } kind = Kind::kAbsent;
  uint64_t value = 0;
};
SizeValue SizeParameter(std::string_view argument);

// The first parameter after the first ">" of a MAIL FROM argument that this
// server does not take, or empty when all are known: SIZE= (its value is
// SizeParameter's to judge), BODY=7BIT and BODY=8BITMIME (RFC 6152), and,
// when `auth_offered`, AUTH= (RFC 4954 section 5 makes a server that offers
// AUTH take it). BODY=BINARYMIME, SMTPUTF8 and the like belong to
// extensions this server does not offer.
std::string_view UnknownMailParameter(std::string_view argument, bool auth_offered);

inline constexpr std::string_view kParametersNotImplemented =
    "555 5.5.4 MAIL FROM parameters not recognized or not implemented";

// True when `text` holds a control byte (below 0x20, or 0x7F). Such an
// argument is refused, so that no reply ever echoes a CR or a bare LF.
bool HasControlByte(std::string_view text);

// The reply to a HELO, EHLO, MAIL FROM or RCPT TO argument that is refused
// for its bytes or its parameters.
inline constexpr std::string_view kSyntaxErrorInParameters = "501 Syntax error in parameters";

// A recipient address without its blanks and double quotes.
std::string CleanRecipient(std::string_view address);

// The domain a recipient is checked by: the text after its last at sign,
// or the whole address when it has none.
std::string_view RecipientDomain(std::string_view address);

// ASCII letter case only: bytes from 0x80 on are letters of the ANSI code
// page's other script and compare as they are.
using platform::EqualsIgnoreCase;

}  // namespace pm::smtp
