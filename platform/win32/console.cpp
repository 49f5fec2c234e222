#include "platform/console.h"

#include <windows.h>

#include <cstdio>

namespace pm::platform {

bool StandardErrorIsTerminal() {
  HANDLE handle = GetStdHandle(STD_ERROR_HANDLE);
  DWORD mode = 0;
  return handle != nullptr && handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode) != 0;
}

namespace {

bool Missing(DWORD which) {
  HANDLE handle = GetStdHandle(which);
  return handle == nullptr || handle == INVALID_HANDLE_VALUE;
}

// Points one standard stream, system handle and C stream alike, at the
// console.
void ToConsole(DWORD which, FILE* stream) {
  HANDLE console = CreateFileA("CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                               OPEN_EXISTING, 0, nullptr);
  if (console == INVALID_HANDLE_VALUE) return;
  SetStdHandle(which, console);
  std::freopen("CONOUT$", "w", stream);
}

}  // namespace

void UseParentConsole() {
  const bool output = Missing(STD_OUTPUT_HANDLE), error = Missing(STD_ERROR_HANDLE);
  if (!output && !error) return;  // redirected (a log, a pipe): leave them
  if (!AttachConsole(ATTACH_PARENT_PROCESS)) return;  // no console started us
  if (output) ToConsole(STD_OUTPUT_HANDLE, stdout);
  if (error) ToConsole(STD_ERROR_HANDLE, stderr);
}

}  // namespace pm::platform
