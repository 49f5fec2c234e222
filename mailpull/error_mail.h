// The error e-mails of the fetch run, sent through the fax application's
// common library as pmsmtp sends them.
#pragma once

#include <string>

#include "hostlibs/host_libraries.h"
#include "mailpull/fetch_log.h"
#include "mailpull/fetch_session.h"

namespace pm::mailpull {

// Loads "pmcommon.dll" from `app_dir` when the first error e-mail is due
// (a run that sends none loads nothing and logs nothing about it), and
// unloads it when destroyed. Every outcome is one log line.
class CommonLibraryErrorMail final : public ErrorMailSender {
 public:
  CommonLibraryErrorMail(std::string app_dir, FetchLogSink& log) : app_dir_(std::move(app_dir)), log_(log) {}
  ~CommonLibraryErrorMail() override { library_.Unload(); }
  CommonLibraryErrorMail(const CommonLibraryErrorMail&) = delete;
  CommonLibraryErrorMail& operator=(const CommonLibraryErrorMail&) = delete;

  void SendErrorMail(const std::string& sender, const std::string& disallowed_files) override;

 private:
  bool Load();

  std::string app_dir_;
  FetchLogSink& log_;
  bool tried_ = false;
  hostlibs::CommonLibrary library_;
};

}  // namespace pm::mailpull
