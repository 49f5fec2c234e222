// mailpull: one fetch run per start. No arguments are read; the exit status
// is 0 whatever happened (the log says what).
#include <clocale>

#include "mailcodec/charsets.h"
#include "mailpull/fetch_run.h"
#include "paths/norlo_paths.h"
#include "platform/console.h"

int main() {
  pm::platform::UseParentConsole();
  try {
    std::setlocale(LC_ALL, "");
    pm::paths::PathsScope paths;
    pm::codec::InitCharsetTable();
    pm::mailpull::RunFetch(pm::paths::AppDir(), pm::paths::DataDir());
    pm::codec::ReleaseCharsetTable();
  } catch (...) {
    // Nothing reaches the platform.
  }
  return 0;
}
