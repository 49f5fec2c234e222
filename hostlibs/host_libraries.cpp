#include "hostlibs/host_libraries.h"

#include "platform/error.h"

namespace pm::hostlibs {
namespace {

// Loads `path_or_name` into `target`, recording the failure for the caller.
// Returns whether it loaded.
bool LoadInto(HostLibrary& target, const std::string& path_or_name, const char* file_name) {
  target.file_name = file_name;
  target.library = platform::DynamicLibrary::Load(path_or_name);
  if (target.library.loaded()) return true;
  target.error_code = platform::LastErrorCode();  // read first: nothing may overwrite it
  target.error_text = platform::DynamicLibrary::LastLoadErrorText();
  return false;
}

EngineLibrary LoadEngine(const std::string& path_or_name) {
  EngineLibrary engine;
  if (LoadInto(engine, path_or_name, kEngineLibraryFile)) {
    engine.TestProcessExec = engine.library.Function<TestProcessExecFn>("TestProcessExec");
    engine.GetVerEx = engine.library.Function<GetVerExFn>("GetVerEx");
    engine.EnumRasEntries = engine.library.Function<EnumRasEntriesFn>("EnumRasEntries");
  }
  return engine;
}

}  // namespace

void EngineLibrary::Unload() {
  TestProcessExec = nullptr;
  GetVerEx = nullptr;
  EnumRasEntries = nullptr;
  library.Unload();
}

void CommonLibrary::Unload() {
  SendErrorEmailToSender = nullptr;
  library.Unload();
}

void UserDirectoryLibrary::Unload() {
  GetEmailIDByName = nullptr;
  library.Unload();
}

EngineLibrary LoadEngineLibrary(const std::string& app_dir) { return LoadEngine(app_dir + kEngineLibraryFile); }

EngineLibrary LoadEngineLibraryByName() { return LoadEngine(kEngineLibraryFile); }

CommonLibrary LoadCommonLibrary(const std::string& app_dir) {
  CommonLibrary common;
  if (LoadInto(common, app_dir + kCommonLibraryFile, kCommonLibraryFile))
    common.SendErrorEmailToSender = common.library.Function<SendErrorEmailToSenderFn>("SendErrorEmailToSender");
  return common;
}

UserDirectoryLibrary LoadUserDirectoryLibrary(const std::string& app_dir) {
  UserDirectoryLibrary users;
  if (LoadInto(users, app_dir + kUserDirectoryLibraryFile, kUserDirectoryLibraryFile))
    users.GetEmailIDByName = users.library.Function<GetEmailIDByNameFn>("GetEmailIDByName");
  return users;
}

std::string ReadProductMarker(const std::string& program_dir) {
  platform::DynamicLibrary resources = platform::DynamicLibrary::Load(program_dir + kResourceLibraryFile);
  if (!resources) return {};
  return resources.ReadStringResource(kProductMarkerId, kProductMarkerChars);
}

}  // namespace pm::hostlibs
