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

int32_t StatusBlock::ListeningPort(std::size_t index) const {
  return platform::LoadSharedWord(view_, kListeningPortOffsets[index]);
}

void StatusBlock::SetListeningPort(std::size_t index, int32_t port) {
  platform::StoreSharedWord(view_, kListeningPortOffsets[index], port);
}

}  // namespace pm::smtpserver
