// The control block that the fax application drives the SMTP server with: a
// named shared-memory block of 4536 bytes of which the server uses two
// 32-bit words, `Command` and `ServerActive`, and touches no other byte: the
// rest belongs to the fax application. What the gateway's own tools want to
// learn beyond those words is in a status block of the gateway's own beside
// it (StatusBlock).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace pm::smtpserver {

inline constexpr std::string_view kControlBlockBaseName = "PMServerMapFile";
inline constexpr std::size_t kControlBlockSize = 4536;
inline constexpr std::size_t kCommandOffset = 3912;
inline constexpr std::size_t kServerActiveOffset = 3916;

// The status block: the control block's name with this suffix, in the same
// namespace, made by the server beside the control block and held as long.
inline constexpr std::string_view kStatusBlockSuffix = "Status";
inline constexpr std::size_t kStatusBlockSize = 64;
// Written by the server before it clears a reconfigure command: how many
// settings of the re-read it could not apply (a certificate that does not
// load); 0 when all were. Read by pmctl, which a port that does not listen
// tells through ServerActive instead.
inline constexpr std::size_t kReloadErrorsOffset = 0;
// Port, SubmissionPort and TlsPort, in the order of ListenerKind: the port
// each listens on or is tried on, 0 for one that is not set. Whether each
// listens is a bit of kPortsListeningOffset.
inline constexpr std::size_t kPortOffsets[] = {4, 8, 12};
inline constexpr std::size_t kPortCount = 3;
// The words below mean something only once the server has written
// kStatusLayout here at its start; a block without it (a server of an
// earlier release) has ServerActive alone to say whether it listens.
inline constexpr std::size_t kLayoutOffset = 16;
inline constexpr int32_t kStatusLayout = 1;
// 1 while the SMTP port listens; 0 while it does not (it could not be
// bound and the server tries again, or a stop command closed it).
inline constexpr std::size_t kListeningOffset = 20;
// The port it listens on or tries to.
inline constexpr std::size_t kListenPortOffset = 24;
// Seconds since 1970 (UTC) when the server started, as an unsigned word.
inline constexpr std::size_t kStartTimeOffset = 28;

// Counters since the start, each a word of its own, bumped by the server
// (also from its worker threads) and only read by the tools.
enum class StatusCounter {
  MessagesStored,       // messages that became fax tasks
  RefusedSender,        // senders refused: not an authorised user (553)
  RefusedRecipient,     // recipients refused: not a fax number of the fax domain
  RefusedContent,       // messages without a usable attachment (answered by an error e-mail)
  TemporaryFailures,    // 451 replies: a message that could not be stored
  ConnectionsLimited,   // connections refused by MaxConnections or MaxConnectionsPerClient
  AuthFailures,         // AUTH attempts that failed
};
inline constexpr std::size_t kCountersOffset = 32;
inline constexpr int kCounterCount = 7;
// Bit 1 << i set while the port of kPortOffsets[i] listens (bit 0 says what
// kListeningOffset says, for the main port).
inline constexpr std::size_t kPortsListeningOffset = 60;

// Values of `Command`; any other value is ignored and cleared.
enum class ControlCommand : int32_t {
  None = 0,
  Stop = 1,
  Run = 2,
  Quit = 3,
  Reconfigure = 4,
  Ping = -1,
};

// The kernel-object name of a block: "Global\" + base when the system has a
// global namespace (`win_version` 3 or more) and the fax application runs as
// a service, else the base name unchanged.
std::string MakeGlobalName(std::string_view base, int32_t win_version, bool nt_service_mode);

// The two words of a mapped block. Does not own the view.
class ControlBlock {
 public:
  explicit ControlBlock(void* view) : view_(view) {}
  int32_t Command() const;
  void SetCommand(int32_t value);
  int32_t ServerActive() const;
  void SetServerActive(int32_t value);
  const void* view() const { return view_; }

 private:
  void* view_;
};

// The words of a mapped status block. Does not own the view.
class StatusBlock {
 public:
  explicit StatusBlock(void* view) : view_(view) {}
  int32_t ReloadErrors() const;
  void SetReloadErrors(int32_t value);
  // `index` 0 to kPortCount - 1: the port as set (0: none) and whether it
  // listens.
  int32_t PortOf(std::size_t index) const;
  bool PortListens(std::size_t index) const;
  void SetPortState(std::size_t index, int32_t port, bool listening);
  // Whether the server keeps the words below (kLayoutOffset).
  bool HasLayout() const;
  void MarkLayout();
  bool Listening() const;
  void SetListening(bool listening);
  int32_t ListenPort() const;
  void SetListenPort(int32_t port);
  uint32_t StartTime() const;
  void SetStartTime(uint32_t seconds_since_1970);
  int32_t Counter(StatusCounter counter) const;
  void Count(StatusCounter counter);

 private:
  void* view_;
};

// The names pmctl status prints, in the order of StatusCounter.
inline constexpr std::string_view kCounterNames[kCounterCount] = {
    "MessagesStored", "RefusedSender", "RefusedRecipient", "RefusedContent",
    "TemporaryFailures", "ConnectionsLimited", "AuthFailures"};

// The status block's name beside the control block named `control_name`.
inline std::string StatusBlockName(std::string_view control_name) {
  return std::string(control_name) + std::string(kStatusBlockSuffix);
}

}  // namespace pm::smtpserver
