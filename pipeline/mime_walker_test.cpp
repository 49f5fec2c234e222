/*
 * Drives a MimeWalker with small made-up messages and checks what it leaves behind: log lines,
 * files in a scratch temp folder, tasks in a scratch spool and the message result. A typical test
 * builds the message as one string, hands it to a Walk, which splits it and calls DecodeContent()
 * once per line, and then compares the outcome. An attachment inside a multipart is saved as soon
 * as the boundary line after it goes in. Work that waits for the end of the message needs
 * EndOfMessage() or FinishFetchedMessage(), which the test must call itself after its last line.
 * Scratch folders belong to a single test or case, while the charset table is shared by the whole
 * test program.
 */
#include "pipeline/mime_walker.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "mailcodec/base64.h"
#include "mailcodec/charsets.h"
#include "pipeline/testing.h"
#include "platform/text_convert.h"

namespace pm::pipeline {
namespace {

using testing::FakeLog;
using testing::ReadFile;
using testing::ScratchFolder;

// Sets up the charset table once before the first test and releases it after the last one, so that
// tests with encoded names and subjects need no setup of their own.
class CharsetEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { codec::InitCharsetTable(); }
  void TearDown() override { codec::ReleaseCharsetTable(); }
};
// The initializer runs before main, which is how the environment gets registered without a main of
// its own here. GoogleTest owns the object from then on, so nothing here may delete it.
const auto* const kCharsets = ::testing::AddGlobalTestEnvironment(new CharsetEnvironment);

// One walker over a scratch folder, as a program sets it up.
class Walk {
 public:
  // The walker keeps pointers to the log, settings, envelope and spool of this same object, and
  // the scratch folder is held by reference. The folder must therefore be declared before the Walk
  // in a test and outlive it.
  explicit Walk(ScratchFolder& scratch, WalkerVariant variant = WalkerVariant::kSmtp, WalkerSettings settings = {},
                SmtpEnvelope envelope = {"ivan@x.ru", {"r1@fax"}})
      : scratch_(scratch),
        settings_(std::move(settings)),
        envelope_(std::move(envelope)),
        spool_(scratch.spool(), testing::CountingTaskNumbers()),
        walker_(WalkerContext{variant, &log_, &settings_, scratch.temp(), &spool_, &envelope_}) {}

  // Hands in the message line by line ("\n" or "\r\n" between lines).
  Walk& Lines(std::string_view message) {
    // For "a\r\n\nb" the walker gets "a", "" and "b". Lines() may be called several times for one
    // message, but the text must be divided at a line end, as whatever is left at the end of a
    // call goes in as a complete line.
    while (!message.empty()) {
      std::size_t end = message.find('\n');
      std::string_view line = message.substr(0, end);
      // Only one CR is taken off, the one that belongs to the line end; an empty line stays empty
      // and is still handed in, because it separates header and body.
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      walker_.DecodeContent(line);
      // Without a last "\n" the rest was the last line. A text that does end in "\n" leaves the
      // loop by its condition instead, so no extra empty line is handed in.
      if (end == std::string_view::npos) break;
      message.remove_prefix(end + 1);
    }
    return *this;
  }
  // Lines() never does this by itself, so a test can look at the state between the last line and
  // the end of the message.
  Walk& End() {
    walker_.EndOfMessage();
    return *this;
  }

  std::string Temp(const std::string& name) const { return scratch_.temp() + name; }
  std::vector<std::string> TempNames() const { return ScratchFolder::Names(scratch_.temp()); }
  // The contents of the task files, in the order in which Names() lists them, so that a test can
  // compare texts without knowing the file names.
  std::vector<std::string> Tasks() const {
    std::vector<std::string> tasks;
    for (const std::string& name : ScratchFolder::Names(scratch_.spool()))
      tasks.push_back(ReadFile(scratch_.spool() + name));
    return tasks;
  }
  // Compares the whole line, so for the mail-fetch variant the "## " in front has to be part of
  // the argument.
  bool Logged(std::string_view line) const {
    return std::find(log_.lines.begin(), log_.lines.end(), line) != log_.lines.end();
  }
  std::size_t TimesLogged(std::string_view line) const {
    return static_cast<std::size_t>(std::count(log_.lines.begin(), log_.lines.end(), line));
  }

  // The order of the members matters: they are constructed from top to bottom and destroyed in
  // reverse, so the walker comes last, after everything it points to, and its destructor can still
  // use the log and the spool.
  ScratchFolder& scratch_;
  WalkerSettings settings_;
  SmtpEnvelope envelope_;
  FakeLog log_;
  TaskSpool spool_;
  MimeWalker walker_;
};

// The three switches the tests vary; the other settings keep their defaults, and the tests count
// on these allowing .pdf and .txt and refusing .exe.
WalkerSettings Settings(bool attachment_only, bool megre_file = true, bool quiet = false) {
  WalkerSettings settings;
  settings.AttachmentOnly = attachment_only;
  settings.MegreFile = megre_file;
  settings.QuietIgnoring = quiet;
  return settings;
}

// A multipart/mixed message with one text part and the given parts.
std::string Mixed(const std::string& parts) {
  // The given parts must each begin with their own "--BB" line and end with a line end, because
  // the closing delimiter is appended directly. The "--BB" of the first given part also ends the
  // text part; with no parts the closing delimiter does.
  return "From: Ivan <ivan@x.ru>\n"
         "Subject: fax\n"
         "Content-Type: multipart/mixed; boundary=\"BB\"\n"
         "\n"
         "--BB\n"
         "Content-Type: text/plain; charset=us-ascii\n"
         "\n"
         "Please send.\n" +
         parts + "--BB--\n";
}

// Names go into the fields exactly as given, so a caller that wants quotes passes them along,
// which lets tests try quoted and bare names. An empty disposition_name leaves out the whole
// Content-Disposition field, an empty type_name only the name parameter.
std::string Base64Part(const std::string& disposition_name, const std::string& bytes,
                       const std::string& type_name = "") {
  std::string part = "--BB\nContent-Type: application/pdf" + (type_name.empty() ? "" : "; name=" + type_name) + "\n";
  if (!disposition_name.empty()) part += "Content-Disposition: attachment; filename=" + disposition_name + "\n";
  part += "Content-Transfer-Encoding: base64\n\n";
  std::string encoded = codec::EncodeBase64(bytes);
  // Base64 lines hold at most 76 characters, as MIME demands; 200 characters become lines of 76,
  // 76 and 48. Empty bytes give a part without body lines.
  for (std::size_t at = 0; at < encoded.size(); at += 76) part += encoded.substr(at, 76) + "\n";
  return part;
}

// The root is level 1 and a part is level 2. The middle "--BB" does two things, ending the text
// part and beginning the next one, so it gives four of the ten lines. The file is reported as
// decoded before "End boundary", since the boundary line is what completes it.
TEST(MimeWalkerTest, MixedTextAndPdfLogsTheTenLinesAndSavesTheFile) {
  ScratchFolder scratch;
  Walk walk(scratch);
  walk.Lines(Mixed(Base64Part("\"a.pdf\"", "%PDF-1.4 data")));
  EXPECT_EQ(walk.log_.lines, (std::vector<std::string>{
                                 "Begin boundary: --BB", "Boundary level = 2", "End boundary: --BB",
                                 "Boundary level = 1", "Begin boundary: --BB", "Boundary level = 2",
                                 "Starting decode file: a.pdf", "Success decode file: a.pdf", "End boundary: --BB",
                                 "Boundary level = 1"}));
  EXPECT_EQ(ReadFile(walk.Temp("a.pdf")), "%PDF-1.4 data");
  EXPECT_EQ(walk.walker_.result().SavedFiles, std::vector<std::string>{walk.Temp("a.pdf")});
  EXPECT_TRUE(walk.walker_.result().FileSaved);
  EXPECT_TRUE(walk.Tasks().empty());
}

// The disposition is inline and has no filename, so the only name is the one in the Content-Type.
// With AttachmentOnly on, that name is passed over with a log line and nothing is saved; with it
// off, the same message gives a.pdf.
TEST(MimeWalkerTest, AttachmentOnlyDecidesForANameInTheContentTypeOnly) {
  const std::string message =
      Mixed("--BB\nContent-Type: application/pdf; name=\"a.pdf\"\nContent-Disposition: inline\n"
            "Content-Transfer-Encoding: base64\n\nQUJD\n");
  const struct {
    const char* name;
    bool attachment_only;
    bool saved;
  } cases[] = {{"on", true, false}, {"off", false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchFolder scratch;
    Walk walk(scratch, WalkerVariant::kSmtp, Settings(c.attachment_only));
    walk.Lines(message);
    EXPECT_EQ(walk.Logged("Attachment only"), !c.saved);
    EXPECT_EQ(walk.walker_.result().FileSaved, c.saved);
    EXPECT_EQ(walk.TempNames(), c.saved ? std::vector<std::string>{"a.pdf"} : std::vector<std::string>{});
  }
}

TEST(MimeWalkerTest, FileNamesFromHeadersAreDecodedCleanedAndCut) {
  // The header value is cut at 255 characters. "attachment; filename=" takes 21 of them, which
  // leaves 234 letters of this name and nothing of ".pdf", so the last case has no allowed
  // extension and saves nothing.
  const std::string long_name(300, 'n');
  const struct {
    const char* name;
    std::string header;  // the part's naming field, all lines
    std::string saved;   // name in the temp folder; empty: nothing saved
  } cases[] = {
      {"rfc2231_continuations",
       "Content-Disposition: attachment;\n\tfilename*0=\"very long \";\n\tfilename*1=\"name.pdf\"\n",
       "very long name.pdf"},
      {"rfc2231_charset_sections",
       "Content-Disposition: attachment;\n filename*0*=UTF-8''%72%65%70;\n filename*1*=ort.pdf\n", "report.pdf"},
      {"rfc2231_single_section", "Content-Disposition: attachment; filename*=utf-8''%72%C3%A9sum%C3%A9.pdf\n",
       platform::Utf8ToAnsi("r\xC3\xA9sum\xC3\xA9") + ".pdf"},
      {"rfc2231_plain_name_comes_first",
       "Content-Disposition: attachment; filename*=utf-8''other.pdf; filename=\"scan.pdf\"\n", "scan.pdf"},
      {"encoded_word_hides_the_extension", "Content-Disposition: attachment; filename=\"=?utf-8?Q?report=2Epdf?=\"\n",
       "report.pdf"},
      {"koi8r_encoded_word", "Content-Disposition: attachment; filename=\"=?KOI8-R?B?xsHL0y5wZGY=?=\"\n",
       "\xF4\xE0\xEA\xF1.pdf"},
      {"drive_and_folders", "Content-Disposition: attachment; filename=\"C:\\Users\\ivan\\scan.pdf\"\n", "scan.pdf"},
      {"slashes_climbing_out", "Content-Disposition: attachment; filename=\"../../../etc/scan.pdf\"\n", "scan.pdf"},
      {"unquoted_ends_at_semicolon", "Content-Disposition: attachment; filename=scan.pdf ; size=1234\n", "scan.pdf"},
      {"quoted_ends_at_quote", "Content-Disposition: attachment; filename=\"scan.pdf\"; size=1234\n", "scan.pdf"},
      {"folded_parameter", "Content-Disposition: attachment;\n filename=\"scan.pdf\"\n", "scan.pdf"},
      {"too_long_loses_its_extension",
       "Content-Disposition: attachment; filename=" + long_name + ".pdf\n", ""},
  };
  // The Content-Type here has no name, so whatever is saved got its name from the field under
  // test. In the RFC 2231 cases the sections are joined after decoding: "%72%65%70" gives "rep",
  // and with "ort.pdf" that makes "report.pdf".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchFolder scratch;
    Walk walk(scratch);
    walk.Lines(Mixed("--BB\nContent-Type: application/octet-stream\n" + c.header +
                     "Content-Transfer-Encoding: base64\n\nQUJD\n"));
    // Compares the whole listing, so a leftover file or a second one under another name fails the
    // case too.
    EXPECT_EQ(walk.TempNames(), c.saved.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.saved});
    if (!c.saved.empty()) {
      EXPECT_EQ(ReadFile(walk.Temp(c.saved)), "ABC");
    }
  }
}

// AttachmentOnly has to be off, as this part has no Content-Disposition at all. The charset and
// the language between the apostrophes are dropped from the name, and "%20" becomes a blank.
TEST(MimeWalkerTest, ContentTypeNameMayBeASingleRfc2231Section) {
  ScratchFolder scratch;
  Walk walk(scratch, WalkerVariant::kSmtp, Settings(false));
  walk.Lines(Mixed("--BB\nContent-Type: application/pdf; name*=UTF-8'en'fax%20page.pdf\n"
                   "Content-Transfer-Encoding: base64\n\nQUJD\n"));
  EXPECT_EQ(walk.TempNames(), std::vector<std::string>{"fax page.pdf"});
  EXPECT_EQ(ReadFile(walk.Temp("fax page.pdf")), "ABC");
}

TEST(MimeWalkerTest, Utf8EncodedWordNameGoesThroughTheSystemCodePage) {
  ScratchFolder scratch;
  Walk walk(scratch);
  // "résumé.pdf"; what the ANSI code page makes of it depends on the system.
  walk.Lines(Mixed(Base64Part("\"=?UTF-8?B?csOpc3Vtw6kucGRm?=\"", "ABC")));
  const std::string expected = platform::Utf8ToAnsi("r\xC3\xA9sum\xC3\xA9") + ".pdf";
  EXPECT_TRUE(walk.Logged("Starting decode file: " + expected));
  EXPECT_EQ(walk.walker_.result().SavedFiles, std::vector<std::string>{walk.Temp(expected)});
}

TEST(MimeWalkerTest, TextsAreCutAt255Characters) {
  ScratchFolder scratch;
  Walk walk(scratch);
  // The header value holds 255 characters, "attachment; filename=" and 234
  // of the name; the path in the temp folder is cut to 255 as well.
  const std::string name = std::string(230, 'n') + ".pdf";
  walk.Lines(Mixed(Base64Part(name + "xyz", "ABC") + Base64Part(std::string(300, 'e') + ".exe", "MZ")));
  // The name is 230 letters and ".pdf", 234 characters in all, so "xyz" falls off with the header
  // cut. If the temp folder's path has more than 21 characters, the full path passes 255 and loses
  // its end as well; the file is still saved, under the shortened path.
  const std::string path = (walk.Temp(name)).substr(0, 255);
  EXPECT_EQ(walk.walker_.result().SavedFiles, std::vector<std::string>{path});
  EXPECT_EQ(ReadFile(path), "ABC");
  // Of the 300 letters only 234 remain and ".exe" is gone, so the disallowed name is recorded in
  // its cut form, without an extension.
  EXPECT_EQ(walk.walker_.result().InvalidFiles, (std::set<std::string, NoCaseLess>{std::string(234, 'e')}));
}

// The cases are a parent folder, a path that ends in its separator and so has no last component, a
// Windows device name, which stays one even with an extension, and an empty name. Such a part is
// treated as having no name: nothing is saved, and it is not reported as a disallowed file either.
TEST(MimeWalkerTest, NamesThatAreNoFileNamesCountAsNone) {
  const char* names[] = {"\"..\"", "\"C:\\temp\\\"", "\"nul.pdf\"", "\"\""};
  for (const char* name : names) {
    SCOPED_TRACE(name);
    ScratchFolder scratch;
    Walk walk(scratch);
    walk.Lines(Mixed(Base64Part(name, "ABC")));
    EXPECT_TRUE(walk.TempNames().empty());
    EXPECT_TRUE(walk.walker_.result().InvalidFiles.empty());
    EXPECT_FALSE(walk.walker_.result().FileSaved);
    EXPECT_EQ(walk.TimesLogged("Failed decode file: Invalid file type"), 0u);
  }
}

// The second file must not overwrite the first. The number goes before the extension, so that the
// file keeps its type, and counting begins at 2.
TEST(MimeWalkerTest, TwoAttachmentsOfOneNameAreNumbered) {
  ScratchFolder scratch;
  Walk walk(scratch);
  walk.Lines(Mixed(Base64Part("a.pdf", "first") + Base64Part("a.pdf", "second")));
  EXPECT_EQ(walk.walker_.result().SavedFiles, (std::vector<std::string>{walk.Temp("a.pdf"), walk.Temp("a (2).pdf")}));
  EXPECT_EQ(ReadFile(walk.Temp("a.pdf")), "first");
  EXPECT_EQ(ReadFile(walk.Temp("a (2).pdf")), "second");
}

// Two walkers share one temp folder, as connections of one program do. The one that finishes
// second must not replace the file of the other.
TEST(MimeWalkerTest, TwoConnectionsCollectingOneNameGetTwoFiles) {
  ScratchFolder scratch;
  Walk first(scratch);
  Walk second(scratch);
  const std::string message = Mixed(Base64Part("a.pdf", "data"));
  // Both have chosen their name and collected the data before either sees
  // the closing boundary.
  const std::size_t middle = message.rfind("--BB--");
  first.Lines(message.substr(0, middle));
  second.Lines(message.substr(0, middle));
  // The remaining text is just the closing "--BB--" line, so each of these two calls does nothing
  // but complete and save an attachment.
  first.Lines(message.substr(middle));
  second.Lines(message.substr(middle));
  EXPECT_EQ(first.walker_.result().SavedFiles, std::vector<std::string>{first.Temp("a.pdf")});
  EXPECT_EQ(second.walker_.result().SavedFiles, std::vector<std::string>{first.Temp("a (2).pdf")});
}

// Both fields name a file and each is checked, hence two log lines; AttachmentOnly is off so that
// the Content-Type name counts as well. The set ignores case, so "setup.exe" and "SETUP.EXE" make
// one entry.
TEST(MimeWalkerTest, DisallowedFileNamedTwiceIsKeptOnce) {
  ScratchFolder scratch;
  Walk walk(scratch, WalkerVariant::kSmtp, Settings(false));
  walk.Lines(Mixed("--BB\nContent-Type: application/x-msdownload; name=\"setup.exe\"\n"
                   "Content-Disposition: attachment; filename=\"SETUP.EXE\"\n"
                   "Content-Transfer-Encoding: base64\n\nQUJD\n"));
  EXPECT_EQ(walk.TimesLogged("Failed decode file: Invalid file type"), 2u);
  EXPECT_EQ(walk.walker_.result().InvalidFiles.size(), 1u);
  EXPECT_TRUE(walk.TempNames().empty());
}

// Only the wording in the log depends on QuietIgnoring. The name goes into InvalidFiles either
// way, so whoever reads the result learns of the file in both cases.
TEST(MimeWalkerTest, QuietIgnoringChangesTheLogLine) {
  const std::string message = Mixed(Base64Part("setup.exe", "MZ"));
  const struct {
    bool quiet;
    const char* line;
  } cases[] = {{false, "Failed decode file: Invalid file type"}, {true, "Quiet ignoring file"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    ScratchFolder scratch;
    Walk walk(scratch, WalkerVariant::kSmtp, Settings(true, true, c.quiet));
    walk.Lines(message);
    EXPECT_TRUE(walk.Logged(c.line));
    EXPECT_EQ(walk.walker_.result().InvalidFiles.count("setup.exe"), 1u);
  }
}

// Base64 gives exactly the encoded bytes, with nothing added at its line ends. The other encodings
// work by lines, and each line gets CR LF, empty ones included. In quoted-printable a "=" at the
// end of a line joins it to the next, and "=3D" is a plain "=". "8BIT" shows that the encoding's
// name is matched ignoring case.
TEST(MimeWalkerTest, EachTransferEncodingGivesItsBytes) {
  const struct {
    const char* name;
    const char* encoding;
    const char* body;
    std::string bytes;
  } cases[] = {
      {"base64", "base64", "JVBERi0x\nLjQK\n", "%PDF-1.4\n"},
      {"quoted_printable", "quoted-printable", "line one=\n and =3D two\nlast\n", "line one and = two\r\nlast\r\n"},
      {"7bit", "7bit", "first\n\nthird\n", "first\r\n\r\nthird\r\n"},
      {"8bit", "8BIT", "\xE0\xE1\n", "\xE0\xE1\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchFolder scratch;
    Walk walk(scratch);
    walk.Lines(Mixed(std::string("--BB\nContent-Type: text/plain; name=a.txt\n"
                                 "Content-Disposition: attachment; filename=a.txt\n"
                                 "Content-Transfer-Encoding: ") +
                     c.encoding + "\n\n" + c.body));
    EXPECT_EQ(ReadFile(walk.Temp("a.txt")), c.bytes);
  }
}

// The name is an allowed one, so the encoding alone decides here. A missing field and an encoding
// the walker does not decode end the same way: no file and no count.
TEST(MimeWalkerTest, AttachmentWithoutKnownEncodingIsNotCollected) {
  const char* fields[] = {"", "Content-Transfer-Encoding: binary\n"};
  for (const char* field : fields) {
    SCOPED_TRACE(field);
    ScratchFolder scratch;
    Walk walk(scratch);
    walk.Lines(Mixed(std::string("--BB\nContent-Disposition: attachment; filename=a.pdf\n") + field + "\nQUJD\n"));
    EXPECT_FALSE(walk.walker_.result().FileSaved);
    EXPECT_TRUE(walk.TempNames().empty());
  }
}

// Has its own message header because Mixed() quotes the boundary. The blank before the semicolon
// must go too: with "BB " as the boundary, the "--BB" lines would not match and the attachment
// would not be found.
TEST(MimeWalkerTest, UnquotedBoundaryEndsAtSemicolon) {
  ScratchFolder scratch;
  Walk walk(scratch);
  walk.Lines("Content-Type: multipart/mixed; boundary=BB ; charset=x\n\n" + Base64Part("a.pdf", "ABC") + "--BB--\n");
  EXPECT_TRUE(walk.Logged("Begin boundary: --BB"));
  EXPECT_EQ(ReadFile(walk.Temp("a.pdf")), "ABC");
}

TEST(MimeWalkerTest, LargeAttachmentStreamsToAPartFile) {
  ScratchFolder scratch;
  Walk walk(scratch);
  std::string bytes;
  // Each line has its own number, so a lost, repeated or swapped piece of the data shows in the
  // comparison; a run of one letter would hide a swap.
  for (int i = 0; bytes.size() < 1000000; ++i) bytes += "page " + std::to_string(i) + "\n";
  std::string message = Mixed(Base64Part("big.pdf", bytes));
  const std::size_t closing = message.rfind("--BB--");
  walk.Lines(message.substr(0, closing));
  // While collecting: the data is in the part file, and nothing is under
  // the final name (it is held in memory).
  const std::vector<std::string> collecting = walk.TempNames();
  // An ASSERT, because the next line reads collecting[0].
  ASSERT_EQ(collecting.size(), 1u);
  EXPECT_TRUE(IsPartFileName(collecting[0], kDefaultPartPrefix)) << collecting[0];
  walk.Lines(message.substr(closing));
  // The data is now under the final name and the part file is gone from the folder.
  EXPECT_EQ(walk.TempNames(), std::vector<std::string>{"big.pdf"});
  EXPECT_EQ(ReadFile(walk.Temp("big.pdf")), bytes);
}

TEST(MimeWalkerTest, BrokenOffMessageLeavesNoUnfinishedFile) {
  std::string bytes(300000, 'x');
  // done.pdf is complete and saved once the "--BB" of the second part comes in, so the break only
  // hits cut.pdf.
  std::string message = Mixed(Base64Part("done.pdf", "ok") + Base64Part("cut.pdf", bytes));
  // 300000 bytes are 400000 base64 characters, so taking 20000 off the end removes the closing
  // boundary and still leaves the break far inside the data of cut.pdf.
  message.resize(message.size() - 20000);  // the client went away
  const struct {
    const char* name;
    void (*finish)(MimeWalker&);
  } cases[] = {
      {"disconnected", [](MimeWalker& walker) { walker.Abort(); }},
      {"ended_without_boundary", [](MimeWalker& walker) { walker.EndOfMessage(); }},
      {"walker_released", [](MimeWalker& walker) { walker.Reset(); }},
  };
  // Abort(), EndOfMessage() and Reset() must all drop the half-received attachment together with
  // its part file, and none of them may touch the file that was saved earlier.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchFolder scratch;
    Walk walk(scratch);
    walk.Lines(message);
    c.finish(walk.walker_);
    EXPECT_EQ(walk.TempNames(), std::vector<std::string>{"done.pdf"});
  }
}

// Without a multipart the attachment belongs to the root, and no boundary line ever completes it.
// The body has a line with a lone "." on purpose: it is data here and has to reach the file.
TEST(MimeWalkerTest, SingleAttachmentMessageIsCompletedAtTheEnd) {
  const std::string message =
      "From: scanner@x.ru\n"
      "Content-Type: application/pdf; name=\"scan.pdf\"\n"
      "Content-Disposition: attachment; filename=\"scan.pdf\"\n"
      "Content-Transfer-Encoding: 7bit\n"
      "\n"
      "%PDF-1.4\n"
      ".\n"
      "%%EOF\n";
  {
    ScratchFolder scratch;
    Walk walk(scratch);
    walk.Lines(message);
    // Nothing is in the folder yet, since only the end of the message completes such an
    // attachment.
    EXPECT_EQ(walk.TempNames(), std::vector<std::string>{});
    EXPECT_FALSE(walk.walker_.result().FileSaved);
    walk.End();
    EXPECT_TRUE(walk.walker_.result().FileSaved);
    EXPECT_EQ(ReadFile(walk.Temp("scan.pdf")), "%PDF-1.4\r\n.\r\n%%EOF\r\n");
    // The root is closed as if its boundary had come. It has no boundary text, so the line ends
    // after the colon, and the level goes from 1 to 0.
    EXPECT_EQ(std::vector<std::string>(walk.log_.lines.end() - 3, walk.log_.lines.end()),
              (std::vector<std::string>{"Success decode file: scan.pdf", "End boundary: ", "Boundary level = 0"}));
  }
  {
    // mailpull hands in the status line and the final "." as well.
    ScratchFolder scratch;
    Walk walk(scratch, WalkerVariant::kMailFetch);
    // Two lines with a lone "." go in. The first is followed by "%%EOF", which shows that it is
    // content; the last one ends the reply and must not get into the file, so both variants save
    // the same bytes.
    walk.Lines("+OK 120 octets\n" + message + ".\n");
    EXPECT_TRUE(FinishFetchedMessage(walk.walker_));
    EXPECT_EQ(ReadFile(walk.Temp("scan.pdf")), "%PDF-1.4\r\n.\r\n%%EOF\r\n");
    EXPECT_EQ(walk.Tasks().size(), 1u);
  }
}

// Builds the walker by hand, because a Walk uses the scratch temp folder and this test needs one
// that cannot be written to.
TEST(MimeWalkerTest, FileThatCannotBeWrittenIsLoggedAndNotCounted) {
  ScratchFolder scratch;
  WalkerSettings settings;
  FakeLog log;
  TaskSpool spool(scratch.spool(), testing::CountingTaskNumbers());
  SmtpEnvelope envelope{"ivan@x.ru", {"r1@fax"}};
  MimeWalker walker(
      WalkerContext{WalkerVariant::kSmtp, &log, &settings, scratch.Folder("no-temp"), &spool, &envelope});
  const std::string message = Mixed(Base64Part("a.pdf", "ABC"));
  // The loop relies on Mixed() ending its text with a line end: find() then has a hit in every
  // round, and the last at = end + 1 equals the size and stops it.
  for (std::size_t at = 0, end; at < message.size(); at = end + 1) {
    end = message.find('\n', at);
    walker.DecodeContent(std::string_view(message).substr(at, end - at));
  }
  // Only the beginning of the line is compared, as the rest is the text of the error. The failure
  // must be logged exactly once.
  ASSERT_EQ(std::count_if(log.lines.begin(), log.lines.end(),
                          [](const std::string& line) { return line.rfind("Save to file generate exception: ", 0) == 0; }),
            1);
  EXPECT_FALSE(walker.result().FileSaved);
  EXPECT_TRUE(walker.result().SavedFiles.empty());
  // The message is refused at its end for it.
  EXPECT_NE(walker.result().StoreError.find("no-temp"), std::string::npos) << walker.result().StoreError;
}

// Also with MegreFile off, the tasks wait for the end of the message
// (StoreMessage): a message whose end never comes is never a task.
TEST(MimeWalkerTest, SmtpWritesNoTaskWhileTheMessageArrives) {
  for (const bool megre : {true, false}) {
    SCOPED_TRACE(megre ? "MegreFile" : "one task per file");
    ScratchFolder scratch;
    Walk walk(scratch, WalkerVariant::kSmtp, Settings(true, megre), {"ivan@x.ru", {"r1@fax", "r2@fax"}});
    walk.Lines(Mixed(Base64Part("p1.pdf", "1") + Base64Part("p2.pdf", "2")));
    walk.walker_.EndOfMessage();
    // Checked after EndOfMessage(), so even a complete message gives no task from the SMTP walker.
    // The checks below show that both files were saved and in which order, so the lack of tasks
    // does not come from a lack of files.
    EXPECT_TRUE(walk.Tasks().empty());
    EXPECT_EQ(walk.walker_.result().SavedFiles, (std::vector<std::string>{walk.Temp("p1.pdf"), walk.Temp("p2.pdf")}));
    EXPECT_TRUE(walk.walker_.result().FileSaved);
    EXPECT_EQ(walk.walker_.result().StoreError, "");
  }
}

// A From without angle brackets is taken whole. A folded Subject keeps one blank at the fold, so
// "12" and " 34" give "12 34".
TEST(MimeWalkerTest, FetchVariantTakesFirstFromAndLastSubject) {
  const struct {
    const char* name;
    const char* headers;
    const char* sender;
    const char* subject;
  } cases[] = {
      {"angle_brackets", "From: Ivan <ivan@x.ru>\nSubject: 123\n", "ivan@x.ru", "123"},
      {"without_brackets_taken_whole", "From: ivan@x.ru\nSubject: 123\n", "ivan@x.ru", "123"},
      {"first_from_wins", "From: <a@x.ru>\nFrom: <b@x.ru>\nSubject: 1\n", "a@x.ru", "1"},
      {"last_subject_wins", "From: <a@x.ru>\nSubject: 1\nSubject: 2\n", "a@x.ru", "2"},
      {"encoded_subject", "From: <a@x.ru>\nSubject: =?utf-8?B?KzcgNDk1?=\n", "a@x.ru", "+7 495"},
      {"folded_subject", "From: <a@x.ru>\nSubject: 12\n 34\n", "a@x.ru", "12 34"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchFolder scratch;
    Walk walk(scratch, WalkerVariant::kMailFetch);
    // The empty line after the headers is needed: a field is acted on only when the next line
    // shows that it is not continued, and here that line completes the last Subject.
    walk.Lines(std::string("+OK\n") + c.headers + "\nbody\n.\n");
    FinishFetchedMessage(walk.walker_);
    EXPECT_EQ(walk.walker_.result().SenderAddress, c.sender);
    EXPECT_EQ(walk.walker_.result().DecodedSubject, c.subject);
    // The log has the values as they go into the result, with the address without its brackets and
    // the subject decoded.
    EXPECT_TRUE(walk.Logged(std::string("## From: ") + c.sender));
    EXPECT_TRUE(walk.Logged(std::string("## Subject: ") + c.subject));
  }
}

TEST(MimeWalkerTest, FetchVariantWritesMergedOrOneFileTasks) {
  const std::string message = "+OK\n" + Mixed(Base64Part("p1.pdf", "1") + Base64Part("p2.pdf", "2")) + ".\n";
  {
    ScratchFolder scratch;
    Walk walk(scratch, WalkerVariant::kMailFetch, Settings(true, true));
    walk.Lines(message);
    // With MegreFile on, the files are only gathered while the lines come in;
    // FinishFetchedMessage() then writes one task that names them all.
    EXPECT_TRUE(walk.Tasks().empty());
    EXPECT_TRUE(FinishFetchedMessage(walk.walker_));
    // The comparison is exact to the byte: the merged task has a blank between its last file
    // argument and the CR LF, the one-file tasks below have none. The address is the one from the
    // From field of the message.
    EXPECT_EQ(walk.Tasks(), std::vector<std::string>{"/del /pop3 /s /t:fax /email:ivan@x.ru /f:\"" +
                                                     walk.Temp("p1.pdf") + "\" /f:\"" + walk.Temp("p2.pdf") +
                                                     "\" \r\n"});
  }
  {
    ScratchFolder scratch;
    // With MegreFile off, each saved file gets a task of its own, and FinishFetchedMessage() adds
    // no merged one, so two files give exactly two tasks.
    Walk walk(scratch, WalkerVariant::kMailFetch, Settings(true, false));
    walk.Lines(message);
    EXPECT_TRUE(FinishFetchedMessage(walk.walker_));
    EXPECT_EQ(walk.Tasks(),
              (std::vector<std::string>{
                  "/del /pop3 /s /t:fax /email:ivan@x.ru /f:\"" + walk.Temp("p1.pdf") + "\"\r\n",
                  "/del /pop3 /s /t:fax /email:ivan@x.ru /f:\"" + walk.Temp("p2.pdf") + "\"\r\n"}));
  }
}

TEST(MimeWalkerTest, FetchVariantPrefixesItsLinesAndLeavesOutTheLevels) {
  ScratchFolder scratch;
  Walk walk(scratch, WalkerVariant::kMailFetch);
  walk.Lines("+OK\n" + Mixed(Base64Part("a.pdf", "ABC")) + ".\n");
  // The same kind of message gives ten lines in the SMTP variant. Here the level lines are left
  // out, and the "--BB" between the two parts logs only the beginning of the next one, so "End
  // boundary" appears once, for "--BB--".
  EXPECT_EQ(walk.log_.lines, (std::vector<std::string>{
                                 "## From: ivan@x.ru", "## Subject: fax", "## Begin boundary: --BB",
                                 "## Begin boundary: --BB", "## Starting decode file: a.pdf",
                                 "## Success decode file: a.pdf", "## End boundary: --BB"}));
}

// The first message leaves both a saved and a disallowed file, so that clearing either list shows.
// Reset() forgets the saved file but does not delete it: a.pdf is still in the folder afterwards.
TEST(MimeWalkerTest, ResetStartsAFreshMessage) {
  ScratchFolder scratch;
  Walk walk(scratch);
  walk.Lines(Mixed(Base64Part("a.pdf", "A") + Base64Part("setup.exe", "B")));
  walk.walker_.Reset();
  EXPECT_TRUE(walk.walker_.result().SavedFiles.empty());
  EXPECT_TRUE(walk.walker_.result().InvalidFiles.empty());
  EXPECT_FALSE(walk.walker_.result().FileSaved);
  // Must hold before back() is called, which is undefined on an empty stack. The one record is the
  // root, open again for the header of the next message.
  ASSERT_EQ(walk.walker_.stack().size(), 1u);
  EXPECT_TRUE(walk.walker_.stack().back().Open);
  EXPECT_TRUE(walk.walker_.previous_line().empty());
  EXPECT_EQ(walk.TempNames(), std::vector<std::string>{"a.pdf"});
}

}  // namespace
}  // namespace pm::pipeline
