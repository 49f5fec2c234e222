// deny_write_reader PATH TRIES HOLD_MS PAUSE_MS
//
// Opens PATH TRIES times for reading with FILE_SHARE_READ only (no writer
// may hold it, none may open it meanwhile), reads it, holds it HOLD_MS
// milliseconds and closes it, PAUSE_MS milliseconds apart. Prints
// "opened=N refused=M" (refused: another program held the file for writing).
#include <windows.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: deny_write_reader PATH TRIES HOLD_MS PAUSE_MS\n");
    return 2;
  }
  const int tries = std::atoi(argv[2]);
  const DWORD hold = static_cast<DWORD>(std::atoi(argv[3]));
  const DWORD pause = static_cast<DWORD>(std::atoi(argv[4]));
  int opened = 0;
  int refused = 0;
  for (int i = 0; i < tries; ++i) {
    HANDLE h = CreateFileA(argv[1], GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                           nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      ++refused;
    } else {
      ++opened;
      char buffer[4096];
      DWORD got = 0;
      ReadFile(h, buffer, sizeof buffer, &got, nullptr);
      Sleep(hold);
      CloseHandle(h);
    }
    Sleep(pause);
  }
  std::printf("opened=%d refused=%d\n", opened, refused);
  return 0;
}
