/*
 * Turns the table from SettingKeys() into Markdown, a commented ini sample and roff, and wraps the
 * roff in whole manual pages. The three settings printers make one pass over the table in its own
 * order and open a heading when a key's section differs from the one before, so the keys of a
 * section have to stand together. DefaultText gives them the same wording for defaults, and each
 * output format then applies its own escaping. ManPage joins fixed text from kManPages, the
 * caller's help text and, where the page has program bits, the output of SettingsManSection.
 * Everything is returned as a string; nothing is written here.
 */
#include "hostkit/pmctl/settings_docs.h"

#include "hostkit/pmctl/settings_table.h"

namespace pm::pmctl {

namespace {

// Several types share a word, so the text can't be mapped back to a type. The switch has no
// default label; a value outside the listed ones falls through to "text".
std::string_view TypeName(SettingType type) {
  switch (type) {
    case SettingType::kText: return "text";
    case SettingType::kFlag: return "flag";
    case SettingType::kInteger: return "number";
    case SettingType::kPort: return "port";
    case SettingType::kLogPort: return "port or 0";
    case SettingType::kExtensions: return "list";
    case SettingType::kFolder: return "folder";
    case SettingType::kSecurity: return "word";
    case SettingType::kCaFile: return "file";
    case SettingType::kTlsVersion: return "version";
    case SettingType::kStoredPassword: return "stored password";
    case SettingType::kLanguage: return "language";
    case SettingType::kFile: return "file";
    case SettingType::kProtocol:
    case SettingType::kAfterFax:
    case SettingType::kOAuthProvider: return "word";
  }
  return "text";
}

// A folder's default is a name inside the data folder.
std::string DefaultText(const SettingKey& key) {
  // No separator is added: a fallback of "/in" gives "<data folder>/in", while "in" would give
  // "<data folder>in". A folder's text is therefore never empty, even with an empty fallback.
  if (key.type == SettingType::kFolder) return "<data folder>" + std::string(key.fallback);
  return std::string(key.fallback);
}

// A bare '|' would end the table cell, even inside backticks, so "a|b" becomes "a\|b". Nothing
// else is escaped; a line break in the text would cut the row.
std::string MarkdownCell(std::string_view text) {
  std::string cell;
  for (char c : text) {
    if (c == '|') cell += '\\';
    cell += c;
  }
  return cell;
}

// roff treats a leading '.' or '\'' as a request and '\' as an escape.
std::string RoffText(std::string_view text) {
  // Building a second string keeps the added backslashes from being escaped again.
  std::string out;
  for (char c : text) {
    if (c == '\\') out += "\\e";
    else if (c == '-') out += "\\-";
    else out += c;
  }
  // "\&" prints nothing but moves the dot or quote off the start of the line: ".5" becomes "\&.5".
  // Only the start of the whole string is guarded, not lines after an inner newline, so ManPage
  // passes the help text line by line.
  if (!out.empty() && (out.front() == '.' || out.front() == '\'')) out.insert(0, "\\&");
  return out;
}

}  // namespace

std::string SettingsMarkdown() {
  std::string out =
      "# Settings\n\n"
      "<!-- Printed by pm_settings_docs from the table in hostkit/pmctl/settings_table.cpp;\n"
      "     change the table and print this file again (scripts/settings-docs.sh). -->\n\n"
      "Both programs read `pelmora.ini` in the fax application's data folder\n"
      "([installing on Windows](install-windows.md) and [on Linux](install-linux.md)\n"
      "say where that is). Sections `[SMTPServer]` and `[POP3]` are the gateway's\n"
      "own; the others belong to the fax application, which keeps more keys in them.\n"
      "`pelmora.ini.example`, shipped with the programs, holds every key below at its\n"
      "default. `pmctl check` prints every key as the programs read it and an error\n"
      "for each surprise; `pmctl check -n` prints only the keys that differ from the\n"
      "defaults. Names match without regard to letter case; only the first section\n"
      "of a name, and in it the first key of a name, is read.\n\n"
      "A flag is 0 or 1; a number that does not parse gives the default. mailpull\n"
      "reads another mailbox section (`mailpull SECTION`) with the keys of\n"
      "`[POP3]`.\n";
  std::string_view section;
  for (const SettingKey& key : SettingKeys()) {
    // Compares with the previous key only; a section that came back later in the table would get a
    // second heading and table.
    if (key.section != section) {
      section = key.section;
      out += "\n## [" + std::string(section) + "]\n\n";
      out += "| Key | Type | Default | Range | Read by | Meaning |\n|---|---|---|---|---|---|\n";
    }
    const std::string fallback = DefaultText(key);
    // The six cells must stay in step with the header row above. An empty default is spelled out
    // because a pair of backticks with nothing between them is not a code span.
    out += "| `" + std::string(key.key) + "` | " + std::string(TypeName(key.type)) + " | " +
           (fallback.empty() ? std::string("(empty)") : "`" + MarkdownCell(fallback) + "`") + " | " +
           MarkdownCell(RangeText(key)) + " | " + std::string(ProgramNames(key.programs)) + " | " +
           MarkdownCell(key.help) + " |\n";
  }
  return out;
}

std::string SettingsIniExample() {
  std::string out =
      "; pelmora.ini.example: every key of the Pelmora mail gateway at its default.\n"
      "; The settings live in pelmora.ini in the fax application's data folder; copy\n"
      "; the lines you need there, remove the ';' and change the value. Sections\n"
      "; other than [SMTPServer] and [POP3] belong to the fax application and hold\n"
      "; more keys than these. \"pmctl check\" judges the file; docs/settings.md\n"
      "; explains every key.\n";
  std::string_view section;
  for (const SettingKey& key : SettingKeys()) {
    if (key.section != section) {
      section = key.section;
      out += "\n[" + std::string(section) + "]\n";
    }
    const std::string range = RangeText(key);
    // The separator goes in only with a range: "1-9" and "pmsmtp" give "[1-9; pmsmtp]", no range
    // gives "[pmsmtp]".
    out += "; " + std::string(key.help) + " [" + (range.empty() ? "" : range + "; ") +
           std::string(ProgramNames(key.programs)) + "]\n";
    // A folder key shows the literal placeholder "<data folder>" here, not a real path.
    out += ";" + std::string(key.key) + "=" + DefaultText(key) + "\n";
  }
  return out;
}

std::string SettingsManSection(unsigned program) {
  std::string out = ".SH SETTINGS\nRead from\n.I pelmora.ini\nin the data folder (see\n.BR pmctl (8)\n"
                    "check); every key of the gateway is in docs/settings.md.\n";
  std::string_view section;
  for (const SettingKey& key : SettingKeys()) {
    // Skipping comes before the section test, so a section with no key for this program gets no
    // heading. A mask with several bits selects keys that match at least one of them.
    if (!(key.programs & program)) continue;
    if (key.section != section) {
      section = key.section;
      out += ".SS [" + std::string(section) + "]\n";
    }
    const std::string fallback = DefaultText(key);
    // .TP takes the next line as the tag and what follows as the indented body, so the key and its
    // help need separate lines.
    out += ".TP\n.B " + std::string(key.key) + "\n" + RoffText(key.help) + " (default: " +
           (fallback.empty() ? std::string("empty") : RoffText(fallback)) + ").\n";
  }
  return out;
}

namespace {

// `description` is raw roff and is appended unescaped, so it may hold requests such as .BR;
// `files` is plain text that goes through RoffText. Both must end in a newline, because a request
// follows them and has to start its own line.
struct ManPageText {
  std::string_view program;
  std::string_view purpose;
  unsigned settings;  // Program bits; 0: no SETTINGS section
  std::string_view description;
  std::string_view files;
};

// A new entry also appears under SEE ALSO on the other pages, in this order.
constexpr ManPageText kManPages[] = {
    {"pmsmtp", "SMTP server of the Pelmora mail gateway", kPmsmtp,
     "Accepts mail from the fax application's users, saves the allowed attachments and writes fax task files\n"
     "into the spool. Runs in the foreground until SIGTERM, SIGINT, SIGHUP or the quit command of\n"
     ".BR pmctl (8).\n"
     "While the SMTP port cannot be bound it says so in the readable log, the system log and on a terminal,\n"
     "and tries again every 30 seconds.\n",
     "<data folder>/pelmora.ini, <data folder>/logs/pmsmtpserver.log (full log),\n"
     "<data folder>/logs/pmserver.txt (readable log), <data folder>/spool/ (tasks), <data folder>/temp/ (files)\n"},
    {"mailpull", "POP3 fetch run of the Pelmora mail gateway", kMailpull,
     "Fetches the messages of one mailbox once per start, with the checks and task files of\n"
     ".BR pmsmtp (8),\n"
     "and ends. Started by mailpull.timer; a mailbox section without Address is skipped.\n",
     "<data folder>/pelmora.ini, <data folder>/Logs/ (fetch log), <data folder>/spool/\n"},
    {"pmctl", "control tool of the Pelmora mail gateway", 0,
     "Plays the fax application's side of the control block of\n"
     ".BR pmsmtp (8),\n"
     "shows its status and counters, checks the settings and lists the queue.\n",
     "<data folder>/pelmora.ini, <data folder>/spool/, <application folder>/outbox/\n"},
    {"pmpasswd", "stored-password tool of the Pelmora mail gateway", 0,
     "Turns a password into the stored form that the settings files hold, under the installation key\n"
     "pmf32.key beside the kit's libraries.\n",
     "<application folder>/pmf32.key, <data folder>/pelmora.ini, <application folder>/pmcommon.ini\n"},
};

}  // namespace

std::string ManPage(std::string_view program, std::string_view help, std::string_view version) {
  for (const ManPageText& page : kManPages) {
    if (page.program != program) continue;
    std::string upper(program);
    // Changes ASCII letters only and does not depend on the locale.
    for (char& c : upper) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    std::string out = ".\\\" Printed by pm_settings_docs from the program's --help and the table of settings.\n";
    // The empty third argument is the date, so the page depends only on its inputs and the tables.
    out += ".TH " + upper + " 8 \"\" \"pelmora-mailgate " + std::string(version) + "\" \"Pelmora mail gateway\"\n";
    out += ".SH NAME\n" + std::string(program) + " \\- " + std::string(page.purpose) + "\n";
    out += ".SH SYNOPSIS\n.nf\n";
    size_t start = 0;
    while (start < help.size()) {
      size_t end = help.find('\n', start);
      // Covers a last line without a newline. Without it, npos + 1 would wrap to 0 and the loop
      // would start over without end. Help that does end in a newline yields no extra blank line:
      // for "a\n" start becomes 2, the size, and the loop stops.
      if (end == std::string_view::npos) end = help.size();
      out += RoffText(help.substr(start, end - start)) + "\n";
      start = end + 1;
    }
    out += ".fi\n.SH DESCRIPTION\n" + std::string(page.description);
    if (page.settings) out += SettingsManSection(page.settings);
    out += ".SH FILES\n" + RoffText(page.files);
    out += ".SH SEE ALSO\n";
    bool first = true;
    for (const ManPageText& other : kManPages) {
      if (other.program == program) continue;
      // Each entry leaves its line open so that the next can put a comma straight after "(8)"; the
      // newline after the loop closes the last one.
      out += (first ? "" : ",\n") + std::string(".BR ") + std::string(other.program) + " (8)";
      first = false;
    }
    out += "\n";
    return out;
  }
  return {};
}

}  // namespace pm::pmctl
