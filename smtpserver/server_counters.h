// The counters since the start that pmctl status shows (control_block.h,
// StatusCounter), kept in the gateway's status block. Counts nothing until
// the block is attached, or when it could not be made.
#pragma once

#include "smtpserver/control_block.h"

namespace pm::smtpserver {

class ServerCounters {
 public:
  // `block` (or null) must outlive its attachment.
  void Attach(StatusBlock* block) { block_ = block; }
  // Safe from any thread: each count is one atomic addition in the block.
  void Count(StatusCounter counter) {
    if (block_) block_->Count(counter);
  }

 private:
  // Set on the program's thread at the start and at the end, while no
  // connection is served.
  StatusBlock* block_ = nullptr;
};

}  // namespace pm::smtpserver
