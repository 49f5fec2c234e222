// The log ports of ServerLogs: the full-log port only listens (whatever its
// clients send is never looked at); a line a readable-log client sends goes
// to the readable log and to every readable-log client.
#include "smtpserver/server_logs.h"

#include "smtpserver/caught_error.h"
#include "smtpserver/log_line_reader.h"

namespace pm::smtpserver {

namespace {

// The record of one readable-log client.
struct LogClientSession : ConnectionData {
  LogLineReader reader;
};

}  // namespace

std::unique_ptr<ListeningSocket> ServerLogs::CreateLogSocket(bool readable) {
  ListenerEvents events;
  events.on_error = InEvent(this, &ServerLogs::OnLogClientError);
  if (readable) {
    events.on_connect = InEvent(this, &ServerLogs::OnLogClientConnect);
    events.on_disconnect = InEvent(this, &ServerLogs::OnLogClientDisconnect);
    events.on_read = InEvent(this, &ServerLogs::OnLogClientRead);
  }
  auto socket = env_.CreateListeningSocket(Settings.LogBindAddress, std::move(events));
  socket->set_port(readable ? Settings.LogPort2 : Settings.LogPort1);
  return socket;
}

std::unique_ptr<ListeningSocket> ServerLogs::OpenLogSocket(bool readable, std::string_view error_label) {
  const std::string name = readable ? "ReadableLogSocket" : "LogSocket";
  // Declared outside the try so that a failing socket is released only after
  // the error and the system's code have been read.
  std::unique_ptr<ListeningSocket> socket;
  try {
    socket = CreateLogSocket(readable);
    socket->Open();
    WriteLog("Create " + name + "... Ok");
    WriteLog(name + " Port = " + Number(readable ? Settings.LogPort2 : Settings.LogPort1));
    return socket;
  } catch (const std::exception& error) {
    CaughtError caught = Describe(error);
    WriteLog("Create " + name + "... Failed");
    WriteLog(std::string(error_label) + caught.text);
    WriteLog("ErrorCode = " + Number(caught.code));
    WriteLog("F" + name + " := nil");
    return nullptr;
  }
}

void ServerLogs::OpenLogPorts() {
  if (Settings.LogPort1 > 0) FLogSocket = OpenLogSocket(false, "Error: ");
  if (Settings.LogPort2 > 0) FReadableLogSocket = OpenLogSocket(true, "Error: ");
}

void ServerLogs::ApplyLogPorts() {
  if (Settings.LogPort1 > 0) {
    if (!FLogSocket) {
      // Also retries a full-log socket that failed to come up before.
      FLogSocket = OpenLogSocket(false, "ErrorMessage: ");
    } else if (FLogSocket->port() != Settings.LogPort1) {
      try {
        FLogSocket->Close();  // drops its clients
        FLogSocket->set_port(Settings.LogPort1);
        FLogSocket->set_bind_address(Settings.LogBindAddress);
        FLogSocket->Open();
        WriteLog("Change LogSocket Port... Ok");
        WriteLog("LogSocket Port = " + Number(Settings.LogPort1));
      } catch (const std::exception& error) {
        CaughtError caught = Describe(error);
        WriteLog("Change LogSocket Port... Failed");
        WriteLog("ErrorMessage: " + caught.text);
        WriteLog("ErrorCode = " + Number(caught.code));
        WriteLog("FLogSocket := nil");
        FLogSocket.reset();
      }
    }
  }
  // A readable-log socket that did not exist is not created here.
  if (Settings.LogPort2 > 0 && FReadableLogSocket && FReadableLogSocket->port() != Settings.LogPort2) {
    try {
      FReadableLogSocket->Close();  // its clients' disconnect events run
      FReadableLogSocket->set_port(Settings.LogPort2);
      FReadableLogSocket->set_bind_address(Settings.LogBindAddress);
      FReadableLogSocket->Open();
      WriteLog("Change ReadableLogSocket Port... Ok");
      WriteLog("ReadableLogSocket Port = " + Number(Settings.LogPort2));
    } catch (const std::exception& error) {
      // The socket stays, closed.
      WriteLog("Change ReadableLogSocket Port... Failed");
      WriteLog("ErrorMessage: " + Describe(error).text);
    }
  }
}

void ServerLogs::CloseLogPorts() {
  if (FLogSocket) {
    FLogSocket->Close();
    FLogSocket.reset();
  }
  if (FReadableLogSocket) {
    FReadableLogSocket->Close();
    FReadableLogSocket.reset();
  }
}

void ServerLogs::OnLogClientConnect(ClientConnection& connection) {
  try {
    connection.data = std::make_unique<LogClientSession>();
    WriteLog("Log client connected. IP = " + connection.remote_address());
    // Every readable-log client, the new one included, hears it again.
    WriteReadableLog(texts_.Get(cSMTPServRunning));
  } catch (const std::exception& error) {
    WriteLog("OnLogClientConnect generate exception: " + Describe(error).text);
  }
}

void ServerLogs::OnLogClientDisconnect(ClientConnection& connection) {
  try {
    connection.data.reset();
    WriteLog("Log client disconnect");
  } catch (const std::exception& error) {
    WriteLog("OnLogClientDisconnect generate exception: " + Describe(error).text);
  }
}

void ServerLogs::OnLogClientRead(ClientConnection& connection, std::string_view bytes) {
  try {
    auto* session = dynamic_cast<LogClientSession*>(connection.data.get());
    if (!session) return;
    for (const LogLineReader::Event& event : session->reader.Feed(bytes)) {
      if (event.kind == LogLineReader::Event::kOverflow)
        WriteLog(&connection, "Receive Error, buffer too small");
      else
        WriteReadableLog(event.text);  // to every readable-log client, the sender too
    }
  } catch (const std::exception& error) {
    WriteLog("OnLogClientRead generate exception: " + Describe(error).text);
  }
}

void ServerLogs::OnLogClientError(ClientConnection& /*connection*/, int& error_code) {
  // A failing log client raises nothing and logs nothing.
  error_code = 0;
}

}  // namespace pm::smtpserver
