// The state of the one fetch run of a process.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "hostlibs/host_functions.h"
#include "mailpull/fetch_log.h"
#include "mailpull/pop3_connection.h"

namespace pm::pipeline {
class FaxCounts;
}

namespace pm::mailpull {

class MessageMemory;

// Sends the error e-mail of a fetched message that brought no usable
// attachment (the common library's SendErrorEmailToSender). Failures are
// logged by the sender, never thrown.
class ErrorMailSender {
 public:
  virtual ~ErrorMailSender() = default;
  // `disallowed_files` empty: the message brought no allowed attachment
  // (reason 3); otherwise the files refused for their type, joined with "*"
  // (reason 5).
  virtual void SendErrorMail(const std::string& sender, const std::string& disallowed_files) = 0;
};

// Filled and read by the steps of the run; the run owns the objects the
// pointers name (the log, the connection, the libraries behind the entry
// points) and keeps them alive while the session is used.
struct FetchSession {
  FetchLogSink* Log = nullptr;             // never null while the run uses it
  std::string Section = "POP3";            // the mailbox section of pelmora.ini, for messages
  Pop3Connection* Connection = nullptr;    // set once connected
  std::string Reply;                       // all received for the last command
  // Whether Talk's reply ended as a reply ends, not cut short by a close of
  // the connection or by Talk's minute.
  bool ReplyWhole = false;
  int32_t MessagesCount = 0;
  int32_t MessagesSize = 0;
  std::string MessageId;                   // headers of the current message
  std::string From;
  std::string Subject;
  int32_t MessageNumber = 0;               // from 1
  // The end of the run's time (MaxRunTime): no wait for the server goes
  // beyond it.
  std::chrono::steady_clock::time_point Deadline = std::chrono::steady_clock::time_point::max();
  hostlibs::GetEmailIDByNameFn GetEmailIDByName = nullptr;  // may be absent
  hostlibs::EnumRasEntriesFn EnumRasEntries = nullptr;      // may be absent
  bool Secure = false;                  // the connection is TLS (the token logins need it)
  std::string AccessToken;              // XOAUTH2 / OAUTHBEARER; never logged
  MessageMemory* Memory = nullptr;      // the handled messages; null unless RememberMessages
  ErrorMailSender* ErrorMail = nullptr; // null unless ErrorMail
  // The faxes per sender and hour; null unless MaxFaxesPerSenderPerHour.
  pipeline::FaxCounts* FaxCounts = nullptr;
  // The current message was refused for now only: it is not remembered as
  // handled, so that a later run takes it again.
  bool Deferred = false;
  // Why the first message that this side could not store (a full disk, a
  // folder not writable) was not stored; the run goes on, then fails.
  std::string StoreFault;
};

}  // namespace pm::mailpull
