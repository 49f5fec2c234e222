// The fax application's three libraries as the server holds them, loaded
// once at start and unloaded at its end.
#pragma once

#include "hostlibs/host_libraries.h"

namespace pm::smtpserver {

struct ServerLibraries {
  hostlibs::EngineLibrary engine;       // pmf32.dll
  hostlibs::CommonLibrary common;       // pmcommon.dll
  hostlibs::UserDirectoryLibrary users; // pmusers.dll

  void Unload() {
    users.Unload();
    engine.Unload();
    common.Unload();
  }
};

}  // namespace pm::smtpserver
