// pm_settings_docs: prints the documents of the table of settings. Run by the
// build for the manual pages and by scripts/settings-docs.sh for the files
// kept in the source tree.
//   pm_settings_docs markdown OUT
//   pm_settings_docs ini OUT
//   pm_settings_docs man PROGRAM HELP_FILE OUT
#include <cstdio>
#include <string>

#include "hostkit/pmctl/settings_docs.h"
#include "platform/fs.h"
#include "pm_version.h"

int main(int argc, char** argv) {
  const std::string what = argc > 1 ? argv[1] : "";
  try {
    if ((what == "markdown" || what == "ini") && argc == 3) {
      pm::platform::WriteWholeFile(argv[2], what == "ini" ? pm::pmctl::SettingsIniExample() : pm::pmctl::SettingsMarkdown());
      return 0;
    }
    if (what == "man" && argc == 5) {
      const std::string page = pm::pmctl::ManPage(argv[2], pm::platform::ReadWholeFile(argv[3]), PM_VERSION);
      if (page.empty()) {
        std::fprintf(stderr, "pm_settings_docs: no manual page for %s\n", argv[2]);
        return 1;
      }
      pm::platform::WriteWholeFile(argv[4], page);
      return 0;
    }
  } catch (const std::exception& error) {
    std::fprintf(stderr, "pm_settings_docs: %s\n", error.what());
    return 1;
  }
  std::fputs("usage: pm_settings_docs markdown|ini OUT | man PROGRAM HELP_FILE OUT\n", stderr);
  return 1;
}
