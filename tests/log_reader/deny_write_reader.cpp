// Opens a file COUNT times for reading with FILE_SHARE_READ alone, reads it
// whole each time and closes it, PAUSE_MS apart, as a log viewer that polls
// would. Prints how the opens went:
//
//   deny_write_reader PATH COUNT PAUSE_MS
//   opened=N refused=M failed=F bytes=B
//
// refused: the system said ERROR_SHARING_VIOLATION (a writer held the file
// open); failed: any other error. Exits 0 when it ran, 2 on bad arguments.
#include <windows.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: deny_write_reader PATH COUNT PAUSE_MS\n");
    return 2;
  }
  const char* path = argv[1];
  const long count = std::strtol(argv[2], nullptr, 10);
  const DWORD pause = static_cast<DWORD>(std::strtoul(argv[3], nullptr, 10));
  long opened = 0, refused = 0, failed = 0;
  unsigned long long bytes = 0;
  static char buffer[64 * 1024];
  for (long i = 0; i < count; ++i) {
    HANDLE file = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                              nullptr);
    if (file == INVALID_HANDLE_VALUE) {
      if (GetLastError() == ERROR_SHARING_VIOLATION)
        ++refused;
      else
        ++failed;
    } else {
      ++opened;
      DWORD got = 0;
      while (ReadFile(file, buffer, sizeof buffer, &got, nullptr) && got > 0) bytes += got;
      CloseHandle(file);
    }
    Sleep(pause);
  }
  std::printf("opened=%ld refused=%ld failed=%ld bytes=%llu\n", opened, refused, failed, bytes);
  return 0;
}
