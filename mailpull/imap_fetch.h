// The part of a fetch run that talks to an IMAP server (RFC 3501) once the
// greeting is in and the connection is secured: CAPABILITY, the login,
// SELECT of the folder, the UIDs and sizes, every message in ascending
// order, what AfterFax asks, LOGOUT.
//
// Each message is judged as on the POP3 road (message_judgement.h: header
// scan, sender check, the switch check, the defences against toll fraud,
// the size checks, the walk, the error e-mail, one reason line). AfterFax
// acts on faxed messages only: one refused stays in the folder as it was,
// remembered as handled; one refused for now only (the sender's hour is
// full) is not remembered either, so that a later run fetches it again.
// A message that cannot be fetched (refused, too large, cut off) gets its
// reason line and an error e-mail to its known sender, and is kept in the
// folder and remembered as failed; one this side cannot store is kept,
// forgotten and noted in session.StoreFault. Each store is framed in the
// state as on the POP3 road (store_outcome.h), so that a run killed in the
// middle is settled by the next one. The files and tasks of the run are
// flushed at once, then the state is saved, and only then AfterFax changes
// the folder. Messages are read with BODY.PEEK, so a run that breaks off
// marks nothing on the server. The memory of handled messages keys on
// UIDVALIDITY and UID ("1700000000.42"); a folder with a new UIDVALIDITY
// starts over, logged.
//
// LIMITS: PREAUTH greetings are not used (the login is always made); a
// folder name is sent as a quoted string as written (ASCII names; no
// modified UTF-7, RFC 3501 5.1.3).
#pragma once

#include "mailpull/fetch_session.h"
#include "mailpull/fetch_settings.h"
#include "mailpull/message_walk.h"

namespace pm::mailpull {

// True once LOGOUT is sent. Any early end is thrown (FetchError, or a socket
// error): a login only over TLS (session.Secure), else "IMAP logs in only
// over TLS (set [POP3] Security)"; a refused login ("Login refused: " and
// the server's completion); a refused SELECT; a broken retrieval.
bool FetchImapMessages(FetchSession& session, const FetchSettings& settings, MessageWalkFactory& walks);

}  // namespace pm::mailpull
