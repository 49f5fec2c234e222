// The header scan of a TOP reply and the sender check: only a message with a
// Message-ID, a sender address in angle brackets and a subject, from a user
// of the fax application, is retrieved.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "hostlibs/host_functions.h"
#include "mailpull/fetch_log.h"

namespace pm::mailpull {

struct MessageHeaders {
  std::string MessageId;  // between the first "<" and the first ">"
  std::string From;       // likewise: a bare address gives ""
  std::string Subject;    // trimmed, not decoded
};

// The lines of `text`; CR LF, a lone CR and a lone LF each end a line, and a
// line end at the very end adds no empty line.
std::vector<std::string_view> SplitLines(std::string_view text);

// lines[index] joined with the continuation lines after it (each trimmed,
// nothing put between); `index` moves to the last line used.
std::string UnfoldHeader(const std::vector<std::string_view>& lines, std::size_t& index);

// Reads Message-ID, From and Subject from a TOP reply. Header names match
// without regard to case, only at the start of a line and directly before the
// colon; the scan stops after three matches, a repeated header counting
// again (the later value wins). True when all three are non-empty.
bool ScanHeaders(std::string_view reply, MessageHeaders& headers);

// Why the task of a message with these headers would be refused, or "" when
// it would not: its fax number (the decoded Subject) or its sender goes into
// the task after a switch, where a "/" would start a switch of its own
// (pipeline::IsSafeSwitchValue). The reason names the value as the task
// would have carried it: 'fax number in Subject holds "/": 555/t:666'.
std::string SwitchValueFault(const MessageHeaders& headers);

// Asks the user directory library whether `address` is a user's (a result of
// 0 or more), logs "# Sender authorized" or "# Sender not authorized", and
// returns the answer. An absent entry point authorises nobody.
bool CheckSender(const std::string& address, hostlibs::GetEmailIDByNameFn get_email_id_by_name,
                 FetchLogSink& log);

}  // namespace pm::mailpull
