#include "smtpserver/control_block.h"

#include "platform/shared_memory.h"

namespace pm::smtpserver {

std::string MakeGlobalName(std::string_view base, int32_t win_version, bool nt_service_mode) {
  if (win_version >= 3 && nt_service_mode) return "Global\\" + std::string(base);
  return std::string(base);
}

int32_t ControlBlock::Command() const { return platform::LoadSharedWord(view_, kCommandOffset); }

void ControlBlock::SetCommand(int32_t value) {
  platform::StoreSharedWord(view_, kCommandOffset, value);
}

int32_t ControlBlock::ServerActive() const {
  return platform::LoadSharedWord(view_, kServerActiveOffset);
}

void ControlBlock::SetServerActive(int32_t value) {
  platform::StoreSharedWord(view_, kServerActiveOffset, value);
}

int32_t StatusBlock::ReloadErrors() const { return platform::LoadSharedWord(view_, kReloadErrorsOffset); }

void StatusBlock::SetReloadErrors(int32_t value) {
  platform::StoreSharedWord(view_, kReloadErrorsOffset, value);
}

int32_t StatusBlock::PortOf(std::size_t index) const {
  return platform::LoadSharedWord(view_, kPortOffsets[index]);
}

bool StatusBlock::PortListens(std::size_t index) const {
  return (platform::LoadSharedWord(view_, kPortsListeningOffset) >> index & 1) != 0;
}

void StatusBlock::SetPortState(std::size_t index, int32_t port, bool listening) {
  platform::StoreSharedWord(view_, kPortOffsets[index], port);
  // Only the server writes the block, from its one thread.
  const int32_t bit = int32_t{1} << index;
  const int32_t bits = platform::LoadSharedWord(view_, kPortsListeningOffset);
  platform::StoreSharedWord(view_, kPortsListeningOffset, listening ? bits | bit : bits & ~bit);
}

namespace {

std::size_t CounterOffset(StatusCounter counter) {
  return kCountersOffset + 4 * static_cast<std::size_t>(counter);
}

}  // namespace

bool StatusBlock::HasLayout() const { return platform::LoadSharedWord(view_, kLayoutOffset) == kStatusLayout; }

void StatusBlock::MarkLayout() { platform::StoreSharedWord(view_, kLayoutOffset, kStatusLayout); }

bool StatusBlock::Listening() const { return platform::LoadSharedWord(view_, kListeningOffset) != 0; }

void StatusBlock::SetListening(bool listening) {
  platform::StoreSharedWord(view_, kListeningOffset, listening ? 1 : 0);
}

int32_t StatusBlock::ListenPort() const { return platform::LoadSharedWord(view_, kListenPortOffset); }

void StatusBlock::SetListenPort(int32_t port) { platform::StoreSharedWord(view_, kListenPortOffset, port); }

uint32_t StatusBlock::StartTime() const {
  return static_cast<uint32_t>(platform::LoadSharedWord(view_, kStartTimeOffset));
}

void StatusBlock::SetStartTime(uint32_t seconds_since_1970) {
  platform::StoreSharedWord(view_, kStartTimeOffset, static_cast<int32_t>(seconds_since_1970));
}

int32_t StatusBlock::Counter(StatusCounter counter) const {
  return platform::LoadSharedWord(view_, CounterOffset(counter));
}

void StatusBlock::Count(StatusCounter counter) { platform::AddToSharedWord(view_, CounterOffset(counter), 1); }

}  // namespace pm::smtpserver
