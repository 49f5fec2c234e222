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

// Logs in, counts the messages and processes each: TOP, header scan, sender
// check, LIST (its size bounds the retrieval; a message announced above
// kMaxMessageBytes is not retrieved), RETR through `walks` (a reply that
// passes its bound is read to its end and dropped), DELE as the deletion
// flags say (under DeleteAll once the TOP reply was positive, also when an
// error breaks the message off), then QUIT. A message that is too large is
// not faxed, like one refused or skipped: one reason line, no error e-mail. True once QUIT is sent; false, without QUIT, when
// STAT is refused or unreadable. Any other early end is thrown (FetchError,
// or a socket error); no QUIT is sent then, so the server keeps every message.
bool FetchMessages(FetchSession& session, const FetchSettings& settings, MessageWalkFactory& walks);

}  // namespace pm::mailpull
