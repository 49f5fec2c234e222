// The stores of messages: the folders and the walker settings they use,
// the hand-over of a store to a store worker, the waits of the program's
// thread for them, and the drain of a stop. Runs on the program's thread;
// THREADS.md says what a store worker touches.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pipeline/group_flush.h"
#include "pipeline/task_file.h"
#include "pipeline/walker_settings.h"
#include "smtpserver/background_store.h"
#include "smtpserver/listening_socket.h"
#include "smtpserver/server_environment.h"
#include "smtpserver/server_logs.h"
#include "smtpserver/server_settings.h"

namespace pm::smtpserver {

class StoreCoordinator {
 public:
  // `data_dir` ends with the separator; its "temp" and "spool" folders are
  // made here. `env` and `logs` must outlive the object.
  StoreCoordinator(ServerEnvironment& env, ServerLogs& logs, const std::string& data_dir);
  StoreCoordinator(const StoreCoordinator&) = delete;
  StoreCoordinator& operator=(const StoreCoordinator&) = delete;

  // Removes the part files that an earlier run left in temp, and what the
  // journals of its unfinished stores name.
  void RemoveLeftovers();
  // Takes the attachment switches of `settings`, once every store under
  // way has finished (they read them).
  void ApplyWalkerSettings(const ServerSettings& settings);
  const pipeline::WalkerSettings& walker_settings() const { return WalkerOptions; }
  // DataDir + "temp" and "spool", each ending with the separator.
  const std::string& TempDir() const { return TempPath; }
  pipeline::TaskSpool& spool() { return Spool; }
  // The flushes that every store shares (group commit); the store workers
  // call into it, it guards itself.
  pipeline::GroupFlush& flushes() { return Flushes; }

  // The connections with a session (each ServerSessionHost counts itself).
  void SessionOpened() { ++SmtpConnectionsOpen; }
  void SessionClosed() { --SmtpConnectionsOpen; }
  // Whether a message's store goes off the program's thread: when other
  // connections are open, which it would hold up. A connection alone is
  // stored at once, which spares it the hand-over.
  bool StoresInBackground() const { return SmtpConnectionsOpen > 1; }

  // Runs `work` on a store worker; `done` then runs as an event of the
  // server, unless this object has gone. The settings and folders the store
  // reads do not change until every store has finished.
  void RunStore(std::shared_ptr<BackgroundStore> store, std::function<void()> work, std::function<void()> done);
  void WaitForStore(const BackgroundStore& store) { Stores->Wait(store); }
  bool WaitForStoreUntil(const BackgroundStore& store, std::chrono::steady_clock::time_point deadline) {
    return Stores->WaitUntil(store, deadline);
  }
  void WaitAll() { Stores->WaitAll(); }

  // The part of a stop between the end of listening and the close: every
  // store under way of `connections` finishes and answers (up to the drain
  // bound in all; whoever still waits then is told ShutdownReply()), and a
  // client in the middle of its data is told ShutdownReply().
  void DrainConnections(const std::vector<std::shared_ptr<ClientConnection>>& connections);
  // A stop is draining the connections: the lines a client sent behind its
  // message wait (they are never answered; the connection closes next).
  bool Draining() const { return DrainUnderWay; }
  // LIMITS: how long a stop waits for the stores under way in all.
  static constexpr std::chrono::seconds kDrainBound{30};
  void set_drain_bound(std::chrono::milliseconds bound) { DrainBound = bound; }
  // The reply to a client still being served when the server stops
  // (RFC 5321 3.8).
  std::string ShutdownReply() const;

 private:
  ServerEnvironment& env_;
  ServerLogs& logs_;
  std::string TempPath;
  pipeline::TaskSpool Spool;
  pipeline::GroupFlush Flushes;
  pipeline::WalkerSettings WalkerOptions;
  int SmtpConnectionsOpen = 0;
  std::shared_ptr<StoreGate> Stores = std::make_shared<StoreGate>();
  std::chrono::milliseconds DrainBound = kDrainBound;
  bool DrainUnderWay = false;
  // Lets a done-event find out that the stores' owner is gone.
  std::shared_ptr<bool> Alive = std::make_shared<bool>(true);
};

}  // namespace pm::smtpserver
