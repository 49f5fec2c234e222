// The documents printed from the table of settings (settings_table.h):
// docs/settings.md, pelmora.ini.example and the SETTINGS section of the
// manual pages. A test holds the shipped files to what these print.
#pragma once

#include <string>
#include <string_view>

namespace pm::pmctl {

// Markdown: one table per section.
std::string SettingsMarkdown();

// A settings file with every key commented out at its default, each with
// its help line. Copying it into pelmora.ini changes nothing.
std::string SettingsIniExample();

// roff for a manual page's SETTINGS section: the keys `program` reads
// (a Program bit).
std::string SettingsManSection(unsigned program);

// A whole manual page, section 8, of `program` (pmsmtp, mailpull, pmctl or
// pmpasswd): its one-line purpose, `help` (what the program prints for
// --help) as the synopsis, its settings and files. Empty for another name.
std::string ManPage(std::string_view program, std::string_view help, std::string_view version);

}  // namespace pm::pmctl
