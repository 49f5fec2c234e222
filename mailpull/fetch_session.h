// The state of the one fetch run of a process.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "hostlibs/host_functions.h"
#include "mailpull/fetch_log.h"
#include "mailpull/pop3_connection.h"

namespace pm::mailpull {

// Filled and read by the steps of the run; the run owns the objects the
// pointers name (the log, the connection, the libraries behind the entry
// points) and keeps them alive while the session is used.
struct FetchSession {
  FetchLogSink* Log = nullptr;             // never null while the run uses it
  Pop3Connection* Connection = nullptr;    // set once connected
  std::string Reply;                       // all received for the last command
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
};

}  // namespace pm::mailpull
