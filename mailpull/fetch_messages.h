// The part of a fetch run that talks to the server once the greeting is in:
// login, STAT, every message in ascending order, QUIT.
#pragma once

#include "mailpull/fetch_session.h"
#include "mailpull/fetch_settings.h"
#include "mailpull/message_walk.h"

namespace pm::mailpull {

// The most messages one run takes from the mailbox; a count above it is
// logged and cut to it.
inline constexpr int32_t kMaxMessagesPerRun = 10000;  // read (TOP) in one run
// The UIDL list: as many ids as the state file keeps (MessageMemory).
inline constexpr std::size_t kMaxUidlBytes = 16u << 20;

// Logs in, counts the messages, lists their ids (UIDL) and sizes (one LIST)
// and processes each: TOP, header scan, sender check, RETR through `walks`
// bounded by the announced size (a message announced above kMaxMessageBytes
// is not retrieved; a reply that passes its bound is read to its end and
// dropped). A message that cannot be fetched (refused, too large, cut off)
// gets its reason line and an error e-mail to its known sender, is
// remembered as failed and kept on the server; one this side cannot store
// is kept, forgotten and noted in session.StoreFault. The files and tasks
// of the run are flushed at once, then the state is saved, then the DELE
// commands the deletion flags call for go out together, then QUIT. True
// once QUIT is sent; false, without QUIT, when STAT is refused or
// unreadable. Any other early end is thrown (FetchError, or a socket
// error); no QUIT and no DELE are sent then, and the server keeps every
// message.
bool FetchMessages(FetchSession& session, const FetchSettings& settings, MessageWalkFactory& walks);

}  // namespace pm::mailpull
