// pmctl status: the control block's two words and, from a server that keeps
// them, the status block's ports with their listening states and the
// counters since the start, as "Name = value" lines that a monitoring check
// can read.
#pragma once

#include <string>

#include "smtpserver/control_block.h"

namespace pm::pmctl {

// Exit status of status and ping while the server runs but one of its
// ports (Port, or SubmissionPort or TlsPort when set) does not listen.
inline constexpr int kNotListeningExit = 3;

// `status` is null when the server has no status block.
std::string FormatStatus(const smtpserver::ControlBlock& block, const smtpserver::StatusBlock* status);

// Whether the server says that one of its ports does not listen. A server
// without the status block's layout is taken at its ServerActive word.
bool NotListening(const smtpserver::ControlBlock& block, const smtpserver::StatusBlock* status);

// "pmctl: the server runs but does not listen on port 25; its log says why",
// "... on SubmissionPort 587 and on TlsPort 465; ...".
std::string NotListeningText(const smtpserver::StatusBlock* status);

}  // namespace pm::pmctl
