#include "smtpserver/store_coordinator.h"

#include <exception>

#include "pipeline/attachment_stream.h"
#include "pipeline/store_journal.h"
#include "platform/fs.h"
#include "smtpserver/caught_error.h"
#include "smtpserver/dialogue/smtp_session.h"
#include "smtpserver/lingering_workers.h"
#include "smtpserver/smtp_connection.h"

namespace pm::smtpserver {

namespace {

std::string Folder(const std::string& data_dir, const char* name) {
  return data_dir + name + std::string(1, platform::kPathSeparator);
}

}  // namespace

StoreCoordinator::StoreCoordinator(ServerEnvironment& env, ServerLogs& logs, const std::string& data_dir)
    : env_(env), logs_(logs), TempPath(Folder(data_dir, "temp")), Spool(Folder(data_dir, "spool")) {
  // A store that waits for the disk leaves its processor to another store.
  Flushes.set_wait_observer(LingeringWorkers::WaitingOnThisThread);
}

void StoreCoordinator::RemoveLeftovers() {
  // An earlier run that ended in the middle of a big attachment left its
  // part file; the client was never told 250 and sends the message again.
  try {
    const int removed = pipeline::RemovePartFiles(TempPath, kPartFilePrefix);
    if (removed > 0) logs_.WriteLog("Removed " + Number(removed) + " part files of an earlier run from temp");
  } catch (const std::exception& error) {
    logs_.WriteLog("Removing part files of an earlier run failed: " + Describe(error).text);
  }
  // A run killed in the middle of a store left the files that its journal
  // names (attachments under their final names, task placeholders, tasks of
  // a message whose store never ended); nothing else is touched.
  try {
    const pipeline::UnfinishedStores found =
        pipeline::RemoveUnfinishedStores(TempPath, kPartFilePrefix, {TempPath, Spool.dir()});
    if (found.journals > 0)
      logs_.WriteLog("Removed " + Number(found.removed) + " files of " + Number(found.journals) +
                     " unfinished stores of an earlier run");
  } catch (const std::exception& error) {
    logs_.WriteLog("Removing the files of unfinished stores of an earlier run failed: " + Describe(error).text);
  }
}

void StoreCoordinator::ApplyWalkerSettings(const ServerSettings& settings) {
  Stores->WaitAll();  // a store under way reads them
  WalkerOptions.AllowedExt = settings.AllowedExt;
  WalkerOptions.AttachmentOnly = settings.AttachmentOnly;
  WalkerOptions.QuietIgnoring = settings.QuietIgnoring;
  WalkerOptions.MegreFile = settings.MegreFile;
}

void StoreCoordinator::RunStore(std::shared_ptr<BackgroundStore> store, std::function<void()> work,
                                std::function<void()> done) {
  Stores->Started();
  env_.RunInBackground(
      ServerEnvironment::Workers::kStores,
      [gate = Stores, store, work = std::move(work)] {
        try {
          work();
        } catch (...) {
          // The store logs its own failures into the store's lines (a
          // worker writes no log); the wait for it ends all the same.
        }
        gate->Finished(*store);
      },
      [this, alive = std::weak_ptr<bool>(Alive), done = std::move(done)] {
        if (alive.expired()) return;
        ServerLogs::EventScope scope(logs_);
        done();
      });
}

std::string StoreCoordinator::ShutdownReply() const {
  return "421 4.3.2 " + env_.HostName() + " Service not available, closing transmission channel";
}

void StoreCoordinator::DrainConnections(const std::vector<std::shared_ptr<ClientConnection>>& connections) {
  DrainUnderWay = true;
  const auto deadline = std::chrono::steady_clock::now() + DrainBound;
  // A client told 250 has its message; one that never had a reply sends it
  // again. So a store under way answers before its connection closes, and a
  // client in its data hears why the connection ends.
  for (const auto& connection : connections) {
    try {
      auto* data = dynamic_cast<SmtpConnection*>(connection->data.get());
      if (!connection->connected() || !data || !data->session) continue;
      smtp::SmtpSession& session = *data->session;
      if (data->host.StoreUnderWay()) {
        if (data->host.WaitForStoreUntil(deadline)) {
          data->host.FinishStoreUnderWay(session);
          continue;
        }
        logs_.WriteLog(connection.get(), "Server Stop: the message is still being stored after " +
                                             Number(DrainBound.count()) + " ms, the client is told 421");
        smtp::SendCommand(session, ShutdownReply());
      } else if (session.State == smtp::SessionState::DataPhase) {
        smtp::SendCommand(session, ShutdownReply());
      }
    } catch (const std::exception& error) {
      logs_.WriteLog("Stop: " + Describe(error).text);
    }
  }
  DrainUnderWay = false;
}

}  // namespace pm::smtpserver
