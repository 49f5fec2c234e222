// The record of one SMTP connection, held in the connection's user-data slot
// from its connect event to the end of its disconnect event.
#pragma once

#include <cstdint>

#include "smtpserver/listening_socket.h"

namespace pm::smtpserver {

struct SmtpSession : ConnectionData {
  int32_t State = 0;  // where the dialogue stands; 0 = connected
  // Set when the disconnect handling starts; nothing is sent after it.
  bool Disconnected = false;
  // The disposition of the message has run for the current transaction.
  bool DispositionDone = false;
};

}  // namespace pm::smtpserver
