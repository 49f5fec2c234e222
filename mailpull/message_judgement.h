// The reason lines of a message that becomes no fax, for the IMAP road in
// the words of the POP3 one.
#pragma once

#include <cstdint>
#include <string>

#include "mailpull/fetch_log.h"
#include "mailpull/header_scan.h"

namespace pm::mailpull {

// "# Message 4 not faxed: " + reason.
void LogNotFaxed(FetchLogSink& log, int32_t number, const std::string& reason);

// What is missing of the three headers a fax needs ("no Message-ID", "no
// sender address in angle brackets in From", "no fax number in Subject",
// joined with ", "), "" when nothing is.
std::string MissingHeaders(const MessageHeaders& headers);

}  // namespace pm::mailpull
