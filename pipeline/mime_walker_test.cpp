/*
 * Feeds hand-built messages line by line into a MimeWalker and checks what comes out: the log
 * lines, the files in a scratch temp folder, the task files in the spool and the fields of
 * result(). Small builders (Mixed, Base64Part, PartOf, TnefPart) compose the message text around
 * the boundary "BB", and Walk owns a walker with the log, settings, envelope and spool it points
 * to. Lines() must come before the step that ends the message, which is EndOfMessage,
 * FinishFetchedMessage, Abort or Reset, and many checks depend on what exists before that step and
 * what exists after it. Most cases are tables of rows, each run in a scratch folder of its own so
 * that names and numbering cannot carry over. The charset table is process-wide state, which a
 * global test environment sets up before the first test and releases after the last.
 */
#include "pipeline/mime_walker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include "mailcodec/base64.h"
#include "mailcodec/charsets.h"
#include "pipeline/file_names.h"
#include "pipeline/testing.h"
#include "pipeline/tnef_testing.h"
#include "platform/text_convert.h"

namespace pm::pipeline {
namespace {

// The two roads that share the walker: SMTP as the data arrives, and a
// fetched message.
constexpr WalkerVariant kBothRoads[] = {WalkerVariant::kSmtp, WalkerVariant::kMailFetch};
// Labels the road in SCOPED_TRACE, so that a failure in a loop over kBothRoads says which variant
// it came from.
const char* RoadName(WalkerVariant variant) { return variant == WalkerVariant::kSmtp ? "smtp" : "fetch"; }

using testing::FakeLog;
using testing::ReadFile;
using testing::ScratchFolder;

// The decoding of encoded words and charset names relies on a table shared by the whole process,
// so it is set up once per run here and not in each test.
class CharsetEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { codec::InitCharsetTable(); }
  void TearDown() override { codec::ReleaseCharsetTable(); }
};
// The variable exists for its initializer: AddGlobalTestEnvironment has to be called before
// RUN_ALL_TESTS, and a namespace-scope constant gets that done without a main of its own.
// GoogleTest takes ownership of the object, so nothing here deletes it.
const auto* const kCharsets = ::testing::AddGlobalTestEnvironment(new CharsetEnvironment);

// One walker over a scratch folder, as a program sets it up.
class Walk {
 public:
  // An empty temp_dir stands for the scratch folder's own temp folder; tests of long, missing or
  // unwritable folders pass another. The walker gets pointers to log_, settings_, spool_ and
  // envelope_ of this same object, so a Walk must stay where it was built: a copied or moved one
  // would hold a walker pointing into the old object.
  explicit Walk(ScratchFolder& scratch, WalkerVariant variant = WalkerVariant::kSmtp, WalkerSettings settings = {},
                SmtpEnvelope envelope = {"ivan@x.ru", {"r1@fax"}}, std::string temp_dir = {}, bool save_at_end = false)
      : scratch_(scratch),
        settings_(std::move(settings)),
        envelope_(std::move(envelope)),
        spool_(scratch.spool(), testing::CountingTaskNumbers()),
        walker_(WalkerContext{variant, &log_, &settings_, temp_dir.empty() ? scratch.temp() : temp_dir, &spool_,
                              &envelope_, std::string(kDefaultPartPrefix), save_at_end}) {}

  // Hands in the message line by line ("\n" or "\r\n" between lines).
  Walk& Lines(std::string_view message) {
    // "a\r\nb\n" gives the two lines "a" and "b": a line end closes its line and starts no empty
    // one after it, while "\n\n" gives two empty lines. An empty message hands in nothing.
    while (!message.empty()) {
      std::size_t end = message.find('\n');
      std::string_view line = message.substr(0, end);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      walker_.DecodeContent(line);
      // Text after the last line end is handed in as a line too. A message cut in mid-line
      // therefore reaches the walker with a short last line, and a test that splits one message
      // over two calls must split at a line start, or one line would arrive as two.
      if (end == std::string_view::npos) break;
      message.remove_prefix(end + 1);
    }
    return *this;
  }
  // Calls the plain end of message whatever the variant. Tests that need a fetched message's tasks
  // call FinishFetchedMessage on walker_ instead.
  Walk& End() {
    walker_.EndOfMessage();
    return *this;
  }

  // The folder path already ends in a separator, so the name is simply appended.
  std::string Temp(const std::string& name) const { return scratch_.temp() + name; }
  // Lists the scratch folder's own temp folder even when the walker was given another temp_dir;
  // tests with such a folder list it themselves through ScratchFolder::Names.
  std::vector<std::string> TempNames() const { return ScratchFolder::Names(scratch_.temp()); }
  // Gives the contents of the task files, not their names, so that a test can compare whole
  // command lines.
  std::vector<std::string> Tasks() const {
    std::vector<std::string> tasks;
    for (const std::string& name : ScratchFolder::Names(scratch_.spool()))
      tasks.push_back(ReadFile(scratch_.spool() + name));
    return tasks;
  }
  // Compares whole lines, so on the fetch road the "## " prefix belongs in the argument, and a
  // line with anything more at its end does not count.
  bool Logged(std::string_view line) const {
    return std::find(log_.lines.begin(), log_.lines.end(), line) != log_.lines.end();
  }
  // Used where the count matters, as for a message that must be logged once however often its
  // cause comes up.
  std::size_t TimesLogged(std::string_view line) const {
    return static_cast<std::size_t>(std::count(log_.lines.begin(), log_.lines.end(), line));
  }

  // Held by reference: the scratch folder has to outlive the Walk, since destroying the walker can
  // still remove files from it.
  ScratchFolder& scratch_;
  // This member and the three after it are declared before walker_ because the walker keeps their
  // addresses. Members are built in this order and destroyed in reverse, so they exist for the
  // whole life of the walker, its destructor included.
  WalkerSettings settings_;
  SmtpEnvelope envelope_;
  FakeLog log_;
  TaskSpool spool_;
  MimeWalker walker_;
};

// Sets the three switches the tests vary and leaves the other settings at their defaults.
// AttachmentOnly has no default here, so each caller states it.
WalkerSettings Settings(bool attachment_only, bool megre_file = true, bool quiet = false) {
  WalkerSettings settings;
  settings.AttachmentOnly = attachment_only;
  settings.MegreFile = megre_file;
  settings.QuietIgnoring = quiet;
  return settings;
}

// A name as the walker saves it: in the ANSI code page, and "_" for each
// character the code page lacks.
std::string AnsiName(std::string_view utf8) {
  // On a code page without "é" the UTF-8 name "résumé.pdf" first becomes "r?sum?.pdf" and then
  // "r_sum_.pdf", as "?" is not allowed in a saved name. Expectations built this way hold on
  // systems with different code pages.
  std::string name = platform::Utf8ToAnsi(utf8);
  std::replace(name.begin(), name.end(), '?', '_');
  return name;
}

// A multipart/mixed message with one text part and the given parts.
std::string Mixed(const std::string& parts) {
  // Each part passed in has to start with its own "--BB" line and end with a line end, since the
  // closing "--BB--" is appended directly and counts as a boundary only at the start of a line.
  // With no parts the message is one text part.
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

// Both names go into the header as they are, so the caller writes the quotes where a quoted name
// is wanted. An empty disposition_name leaves out the Content-Disposition field altogether, which
// is different from a field with an empty file name.
std::string Base64Part(const std::string& disposition_name, const std::string& bytes,
                       const std::string& type_name = "") {
  std::string part = "--BB\nContent-Type: application/pdf" + (type_name.empty() ? "" : "; name=" + type_name) + "\n";
  if (!disposition_name.empty()) part += "Content-Disposition: attachment; filename=" + disposition_name + "\n";
  part += "Content-Transfer-Encoding: base64\n\n";
  std::string encoded = codec::EncodeBase64(bytes);
  // Breaks the base64 into lines of 76 characters, each carrying 57 bytes. The 13 bytes of
  // "%PDF-1.4 data" make one line of 20 characters, and empty bytes make no line, so the part then
  // has no body.
  for (std::size_t at = 0; at < encoded.size(); at += 76) part += encoded.substr(at, 76) + "\n";
  return part;
}

// Fixes the exact log of the SMTP road. The level starts at 1 for the message itself. The first
// "--BB" raises it to 2; the second closes the text part (End, level 1) and opens the next (Begin,
// level 2); the final "--BB--" closes and opens nothing. That makes two, four and two lines, and
// the two decode lines bring the total to ten.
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
  // SavedFiles holds full paths, while the log lines carry the bare name.
  EXPECT_EQ(walk.walker_.result().SavedFiles, std::vector<std::string>{walk.Temp("a.pdf")});
  EXPECT_TRUE(walk.walker_.result().FileSaved);
  // Saving a file on the SMTP road writes no task by itself.
  EXPECT_TRUE(walk.Tasks().empty());
}

// The part is inline and its name stands in the Content-Type alone, so the AttachmentOnly switch
// alone decides between the two rows. The body "QUJD" is the base64 of "ABC", as in many tests
// below.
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
    // The log line and the saved file exclude each other: a skipped part has to leave a trace in
    // the log, and a saved one must not.
    EXPECT_EQ(walk.Logged("Attachment only"), !c.saved);
    EXPECT_EQ(walk.walker_.result().FileSaved, c.saved);
    EXPECT_EQ(walk.TempNames(), c.saved ? std::vector<std::string>{"a.pdf"} : std::vector<std::string>{});
  }
}

// The parts are application/octet-stream, a type that gives no document extension, so the name has
// to bring it. For example, the sections "%72%65%70" and "ort.pdf" decode to "rep" and "ort.pdf"
// and join to "report.pdf". In "a<b>|c?*.pdf" each forbidden character becomes one "_", which
// gives "a_b__c__.pdf". Folders in front of a name are dropped, for both kinds of slash, so
// "../../../etc/scan.pdf" stays in the temp folder as "scan.pdf".
TEST(MimeWalkerTest, FileNamesFromHeadersAreDecodedCleanedAndCut) {
  const struct {
    const char* name;
    // Each value brings its own line ends, folded lines included, because it is put between two
    // other header fields.
    std::string header;  // the part's naming field, all lines
    std::string saved;   // name in the temp folder; empty: nothing saved
  } cases[] = {
      {"rfc2231_continuations",
       "Content-Disposition: attachment;\n\tfilename*0=\"very long \";\n\tfilename*1=\"name.pdf\"\n",
       "very long name.pdf"},
      {"rfc2231_charset_sections",
       "Content-Disposition: attachment;\n filename*0*=UTF-8''%72%65%70;\n filename*1*=ort.pdf\n", "report.pdf"},
      {"rfc2231_single_section", "Content-Disposition: attachment; filename*=utf-8''%72%C3%A9sum%C3%A9.pdf\n",
       AnsiName("r\xC3\xA9sum\xC3\xA9.pdf")},
      {"rfc2231_extended_name_comes_first",
       "Content-Disposition: attachment; filename*=utf-8''other.pdf; filename=\"scan.pdf\"\n", "other.pdf"},
      {"rfc2231_sections_on_the_first_line",
       "Content-Disposition: attachment; filename*0*=utf-8''%72%65; filename*1=\"port.pdf\"\n", "report.pdf"},
      {"apostrophe_in_a_quoted_name", "Content-Disposition: attachment; filename=\"John's fax.pdf\"\n",
       "John's fax.pdf"},
      {"apostrophe_in_a_name_on_a_line_of_its_own", "Content-Disposition: attachment;\n filename=\"John's fax.pdf\"\n",
       "John's fax.pdf"},
      {"windows_illegal_characters", "Content-Disposition: attachment; filename=\"a<b>|c?*.pdf\"\n", "a_b__c__.pdf"},
      {"encoded_word_hides_the_extension", "Content-Disposition: attachment; filename=\"=?utf-8?Q?report=2Epdf?=\"\n",
       "report.pdf"},
      {"koi8r_encoded_word", "Content-Disposition: attachment; filename=\"=?KOI8-R?B?xsHL0y5wZGY=?=\"\n",
       "\xF4\xE0\xEA\xF1.pdf"},
      {"drive_and_folders", "Content-Disposition: attachment; filename=\"C:\\Users\\ivan\\scan.pdf\"\n", "scan.pdf"},
      {"slashes_climbing_out", "Content-Disposition: attachment; filename=\"../../../etc/scan.pdf\"\n", "scan.pdf"},
      {"unquoted_ends_at_semicolon", "Content-Disposition: attachment; filename=scan.pdf ; size=1234\n", "scan.pdf"},
      {"quoted_ends_at_quote", "Content-Disposition: attachment; filename=\"scan.pdf\"; size=1234\n", "scan.pdf"},
      {"folded_parameter", "Content-Disposition: attachment;\n filename=\"scan.pdf\"\n", "scan.pdf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchFolder scratch;
    Walk walk(scratch);
    walk.Lines(Mixed("--BB\nContent-Type: application/octet-stream\n" + c.header +
                     "Content-Transfer-Encoding: base64\n\nQUJD\n"));
    // Compares the whole folder listing, so a second file or a leftover beside the expected one
    // fails the row as well.
    EXPECT_EQ(walk.TempNames(), c.saved.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.saved});
    if (!c.saved.empty()) {
      // The content is checked too, because a name misread at a ";" or a quote could also upset
      // the fields that follow it, such as the transfer encoding.
      EXPECT_EQ(ReadFile(walk.Temp(c.saved)), "ABC");
    }
  }
}

// The extended form has three fields between apostrophes: charset, language and value. Here they
// are "UTF-8", "en" and "fax%20page.pdf", and "%20" becomes a blank. AttachmentOnly is off because
// the part has no Content-Disposition.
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
  const std::string expected = AnsiName("r\xC3\xA9sum\xC3\xA9.pdf");
  // The log must show the converted name, the same one the file is saved under, and not the
  // encoded word from the header.
  EXPECT_TRUE(walk.Logged("Starting decode file: " + expected));
  EXPECT_EQ(walk.walker_.result().SavedFiles, std::vector<std::string>{walk.Temp(expected)});
}

// A temp folder of exactly `length` characters (separator included): one
// folder of a long name beside temp/ in the scratch folder; empty when the
// system cannot make it (Windows holds no folder path of more than 248
// characters).
std::string TempFolderOfLength(const ScratchFolder& scratch, std::size_t length) {
  // The 5 is the length of "temp" and its separator, so what remains is the scratch folder itself
  // with its separator.
  const std::string parent = scratch.temp().substr(0, scratch.temp().size() - 5);  // without "temp/"
  // The new folder needs at least one letter and a separator after the parent. With a parent of 40
  // characters and a length of 120, the next line makes 79 letters and one separator: 40 + 79 + 1
  // = 120.
  if (parent.size() + 2 > length) return {};
  const std::string folder = parent + std::string(length - parent.size() - 1, 'd') + platform::kPathSeparator;
  return platform::CreateDirectories(folder) ? folder : std::string();
}

// The rows walk up to the limit on the whole path. In a folder of 250 characters "n.pdf" still
// fits, 255 in all, and a longer stem is cut. In one of 251 the same five characters would make
// 256, and since neither the extension nor the folder may be cut, the file is refused.
TEST(MimeWalkerTest, LongNamesKeepTheirExtensionAndThePathStaysInTemp) {
  const struct {
    std::size_t temp_length;
    std::size_t stem_length;
    bool saved;
  } cases[] = {
      {120, 36, true}, {120, 216, true}, {120, 250, true}, {120, 300, true}, {221, 36, true},
      {250, 36, true}, {250, 1, true},  {251, 1, false}, {258, 6, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "temp " << c.temp_length << ", stem " << c.stem_length);
    ScratchFolder scratch;
    const std::string temp = TempFolderOfLength(scratch, c.temp_length);
    // Where the system cannot make a folder of this length the row is skipped, not failed.
    if (temp.empty()) continue;
    ASSERT_EQ(temp.size(), c.temp_length);
    const std::string name = std::string(c.stem_length, 'n') + ".pdf";
    Walk walk(scratch, WalkerVariant::kSmtp, {}, {"ivan@x.ru", {"r1@fax"}}, temp);
    walk.Lines(Mixed(Base64Part("\"" + name + "\"", "ABC")));
    const std::vector<std::string>& saved = walk.walker_.result().SavedFiles;
    if (c.saved) {
      ASSERT_EQ(saved.size(), 1u);
      // A path too long must be shortened in its name; the folder in front stays whole.
      EXPECT_EQ(saved[0].substr(0, temp.size()), temp);
      EXPECT_LE(saved[0].size(), kMaxPathLength);
      EXPECT_EQ(ExtractFileExt(saved[0]), ".pdf");
      // A name is cut no more than needed. With 120 + 36 + 4 = 160 characters the path is kept in
      // full, and with 120 + 300 + 4 = 424 it comes out at exactly kMaxPathLength.
      EXPECT_EQ(saved[0].size(), std::min(temp.size() + name.size(), kMaxPathLength));
      EXPECT_EQ(ReadFile(saved[0]), "ABC");
    } else {
      EXPECT_TRUE(saved.empty());
      // The reason given is the name, not the type: ".pdf" is allowed, but no usable name is left
      // for it. The file still counts as invalid, so it can be reported.
      EXPECT_TRUE(walk.Logged("Failed decode file: Invalid file name"));
      EXPECT_EQ(walk.walker_.result().InvalidFiles.size(), 1u);
    }
    // Nothing anywhere but the one file in temp.
    EXPECT_EQ(ScratchFolder::Names(temp).size(), c.saved ? 1u : 0u);
    // The scratch folder's own temp folder was not the one given to the walker, so a file in it
    // would mean that the walker had left its folder.
    EXPECT_EQ(ScratchFolder::Names(scratch.temp()).size(), 0u);
  }
}

// The success line reports the decoding, which did succeed, and it is logged although nothing
// could be stored. Whether a file exists is therefore to be read from SavedFiles and not from this
// line.
TEST(MimeWalkerTest, AMissingTempFolderIsASaveError) {
  ScratchFolder scratch;
  Walk walk(scratch, WalkerVariant::kSmtp, {}, {"ivan@x.ru", {"r1@fax"}}, scratch.Folder("missing"));
  walk.Lines(Mixed(Base64Part("a.pdf", "ABC")));
  EXPECT_TRUE(walk.walker_.result().SavedFiles.empty());
  EXPECT_EQ(walk.TimesLogged("Success decode file: a.pdf"), 1u);
}

// The content type decides, whether it comes before or after the name. The row with "sig.txt"
// shows this best: its extension is allowed, so a check by name alone would save it.
// AttachmentOnly is off so that the switch cannot be what keeps a signature out.
TEST(MimeWalkerTest, SignaturePartsAreNeitherSavedNorRefused) {
  const struct {
    const char* name;
    std::string fields;
  } cases[] = {
      {"smime", "Content-Type: application/pkcs7-signature; name=smime.p7s\n"
                "Content-Disposition: attachment; filename=smime.p7s\n"},
      {"old smime type", "Content-Type: application/x-pkcs7-signature; name=\"smime.p7s\"\n"},
      {"pgp without parameters", "Content-Type: application/pgp-signature\n"
                                 "Content-Disposition: attachment; filename=signature.asc\n"},
      {"name before type", "Content-Disposition: attachment; filename=smime.p7s\n"
                           "Content-Type: application/pkcs7-signature\n"},
      {"allowed name before type", "Content-Disposition: attachment; filename=sig.txt\n"
                                   "Content-Type: application/pgp-signature\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchFolder scratch;
    Walk walk(scratch, WalkerVariant::kSmtp, Settings(false));
    walk.Lines(Mixed(Base64Part("a.pdf", "ABC") + "--BB\n" + c.fields + "Content-Transfer-Encoding: base64\n\nMIIB\n"));
    // The PDF in front of the signature shows that leaving out one part does not affect the
    // others. The signature must not count as a refused file either, or each signed message would
    // report one.
    EXPECT_EQ(walk.TempNames(), std::vector<std::string>{"a.pdf"});
    EXPECT_TRUE(walk.walker_.result().InvalidFiles.empty());
  }
}

// The name has 300 + 4 characters and is cut to 251 + 4 = 255 with its extension kept, so a report
// still shows why the file was refused.
TEST(MimeWalkerTest, RefusedLongNamesAreShortenedLikeSavedOnes) {
  ScratchFolder scratch;
  Walk walk(scratch);
  walk.Lines(Mixed(Base64Part(std::string(300, 'e') + ".exe", "MZ")));
  EXPECT_EQ(walk.walker_.result().InvalidFiles, (std::set<std::string, NoCaseLess>{std::string(251, 'e') + ".exe"}));
}

// One body part of the given header fields and the base64 of "ABC".
std::string PartOf(const std::string& fields, const std::string& body = "QUJD\n") {
  // Each field passed in has to end its own line; the blank line written here ends the header. An
  // empty body gives a part with a header and no data.
  return "--BB\n" + fields + "Content-Transfer-Encoding: base64\n\n" + body;
}

// A name the platform cannot take is made safe, and a name that gives
// nothing becomes "attachment" with its type's extension: saved, or at
// least reported, never lost without a word.
TEST(MimeWalkerTest, NamesThatCannotBeUsedAreMadeSafeOrReported) {
  // Device names get a "_" in front whatever their case or extension, and also with a blank before
  // the dot: "con .pdf" becomes "_con .pdf". A name that comes to nothing, like ".." or
  // "C:\temp\", is replaced by one made from the type: application/pdf gives "attachment.pdf" and
  // image/tiff gives "attachment.tif". For octet-stream and zip no extension is added, so
  // "attachment" is refused.
  const struct {
    const char* name;
    std::string fields;
    // In each row one of the two lists is filled and the other empty: a part that says it is an
    // attachment is either saved or reported.
    std::vector<std::string> saved;
    std::vector<std::string> refused;
  } cases[] = {
      {"dot_dot", "Content-Type: application/pdf\nContent-Disposition: attachment; filename=\"..\"\n",
       {"attachment.pdf"}, {}},
      {"folder_only", "Content-Type: application/pdf\nContent-Disposition: attachment; filename=\"C:\\temp\\\"\n",
       {"attachment.pdf"}, {}},
      {"empty", "Content-Type: image/tiff\nContent-Disposition: attachment; filename=\"\"\n", {"attachment.tif"}, {}},
      {"quote_and_colon", "Content-Type: application/pdf; name=\"q\\\"u:o.pdf\"\nContent-Disposition: attachment\n",
       {"attachment.pdf"}, {}},
      {"nul", "Content-Type: application/pdf\nContent-Disposition: attachment; filename=\"nul.pdf\"\n",
       {"_nul.pdf"}, {}},
      {"aux", "Content-Type: application/pdf\nContent-Disposition: attachment; filename=aux.pdf\n", {"_aux.pdf"}, {}},
      {"CON", "Content-Type: application/pdf\nContent-Disposition: attachment; filename=CON.pdf\n", {"_CON.pdf"}, {}},
      {"COM1", "Content-Type: application/pdf\nContent-Disposition: attachment; filename=COM1.pdf\n",
       {"_COM1.pdf"}, {}},
      {"lpt1", "Content-Type: image/tiff\nContent-Disposition: attachment; filename=lpt1.tif\n", {"_lpt1.tif"}, {}},
      {"con_blank", "Content-Type: application/pdf\nContent-Disposition: attachment; filename=\"con .pdf\"\n",
       {"_con .pdf"}, {}},
      {"nul_txt", "Content-Type: text/plain\nContent-Disposition: attachment; filename=nul.txt\n", {"_nul.txt"}, {}},
      // A type without a document extension: not savable, so reported.
      {"empty_of_unknown_type", "Content-Type: application/octet-stream\nContent-Disposition: attachment; filename=\"\"\n",
       {}, {"attachment"}},
      {"empty_of_disallowed_type", "Content-Type: application/zip\nContent-Disposition: attachment; filename=\"..\"\n",
       {}, {"attachment"}},
      {"no_name_at_all", "Content-Type: application/pdf\nContent-Disposition: attachment\n", {"attachment.pdf"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchFolder scratch;
    Walk walk(scratch);
    walk.Lines(Mixed(PartOf(c.fields)));
    EXPECT_EQ(walk.TempNames(), c.saved);
    const std::set<std::string, NoCaseLess>& invalid = walk.walker_.result().InvalidFiles;
    // The set compares without regard to case, so it is copied into a vector to have the names
    // compared letter by letter with the expected ones.
    EXPECT_EQ(std::vector<std::string>(invalid.begin(), invalid.end()), c.refused);
    // End() has not been called: FileSaved is already set when the closing boundary of the part
    // has been read.
    EXPECT_EQ(walk.walker_.result().FileSaved, !c.saved.empty());
    if (!c.saved.empty()) {
      EXPECT_TRUE(walk.Logged("Starting decode file: " + c.saved[0]));
      EXPECT_EQ(ReadFile(walk.Temp(c.saved[0])), "ABC");
    } else {
      EXPECT_TRUE(walk.Logged("Failed decode file: Invalid file type"));
    }
  }
}

// The forms scanners, Outlook, Gmail and Apple Mail send, by AttachmentOnly.
TEST(MimeWalkerTest, ScannerFormsAreAttachments) {
  // The rows combine where the name stands, what the disposition says and AttachmentOnly. With the
  // switch on, a document type with a name, or an explicit attachment, is enough to be saved,
  // while an inline document, an unnamed one or plain text is not. An empty name in one header
  // field must not hide a usable name in the other.
  const struct {
    const char* name;
    std::string fields;
    bool attachment_only;
    std::vector<std::string> saved;
  } cases[] = {
      {"name_in_type_only", "Content-Type: application/octet-stream; name=\"scan.pdf\"\n", true, {"scan.pdf"}},
      {"bare_attachment", "Content-Type: application/pdf; name=\"scan.pdf\"\nContent-Disposition: attachment\n", true,
       {"scan.pdf"}},
      {"bare_attachment_first", "Content-Disposition: ATTACHMENT\nContent-Type: image/tiff; name=scan.tif\n", true,
       {"scan.tif"}},
      {"blank_before_semicolon", "Content-Type: application/pdf\nContent-Disposition: attachment ; filename=a.pdf\n",
       true, {"a.pdf"}},
      {"empty_type_name_hides_nothing",
       "Content-Type: application/pdf; name=\"\"\nContent-Disposition: attachment; filename=\"Invoice_77.pdf\"\n", false,
       {"Invoice_77.pdf"}},
      {"empty_type_name_hides_nothing_attachment_only",
       "Content-Type: application/pdf; name=\"\"\nContent-Disposition: attachment; filename=\"Invoice_77.pdf\"\n", true,
       {"Invoice_77.pdf"}},
      {"empty_file_name_hides_nothing",
       "Content-Type: application/pdf; name=\"a.pdf\"\nContent-Disposition: attachment; filename=\"\"\n", true,
       {"a.pdf"}},
      {"empty_type_name_alone", "Content-Type: application/pdf; name=\"\"\n", false, {"attachment.pdf"}},
      // Message text is no document unless its part says it is an attachment.
      {"text_named_in_type", "Content-Type: text/plain; name=\"notes.txt\"\n", true, {}},
      {"text_attached", "Content-Type: text/plain; name=\"notes.txt\"\nContent-Disposition: attachment\n", true,
       {"notes.txt"}},
      // Apple Mail: inline documents wait for AttachmentOnly=0.
      {"inline", "Content-Type: application/pdf; name=\"a.pdf\"\nContent-Disposition: inline; filename=\"a.pdf\"\n",
       true, {}},
      {"inline_attachment_only_off",
       "Content-Type: application/pdf; name=\"a.pdf\"\nContent-Disposition: inline; filename=\"a.pdf\"\n", false,
       {"a.pdf"}},
      {"unnamed_document", "Content-Type: application/pdf\n", true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchFolder scratch;
    Walk walk(scratch, WalkerVariant::kSmtp, Settings(c.attachment_only));
    walk.Lines(Mixed(PartOf(c.fields)));
    EXPECT_EQ(walk.TempNames(), c.saved);
    EXPECT_TRUE(walk.walker_.result().InvalidFiles.empty());
    // Three rows save nothing, but the "inline" one alone is logged; named text and an unnamed
    // document are passed over without a line. The name is turned into a std::string because
    // comparing two character pointers would compare addresses.
    EXPECT_EQ(walk.Logged("Attachment only"), std::string(c.name) == "inline");
  }
}

// There is no multipart and so no boundary whose closing line could complete the file; the end of
// the message has to do it. The name stands in the Content-Type alone, and the default settings
// must still accept it.
TEST(MimeWalkerTest, AScannerMessageThatIsOneDocumentIsSavedOnBothRoads) {
  const std::string message =
      "From: scanner@x.ru\nSubject: 5551234\nContent-Type: application/pdf; name=\"scan0001.pdf\"\n"
      "Content-Transfer-Encoding: base64\n\nQUJD\n";
  for (WalkerVariant variant : kBothRoads) {
    SCOPED_TRACE(RoadName(variant));
    ScratchFolder scratch;
    Walk walk(scratch, variant);
    walk.Lines(message).End();
    EXPECT_EQ(walk.TempNames(), std::vector<std::string>{"scan0001.pdf"});
    EXPECT_EQ(ReadFile(walk.Temp("scan0001.pdf")), "ABC");
  }
}

// An attachment of no bytes is neither saved nor reported as invalid, and by itself it leaves
// FileSaved false. Its one trace is a log line. Blank lines in a base64 body decode to nothing, so
// they make an empty file as well.
TEST(MimeWalkerTest, AnEmptyAttachmentIsNoFax) {
  const struct {
    const char* name;
    std::string parts;
    std::vector<std::string> saved;
  } cases[] = {
      {"alone", PartOf("Content-Type: application/pdf\nContent-Disposition: attachment; filename=e.pdf\n", ""), {}},
      {"only_blank_lines",
       PartOf("Content-Type: application/pdf\nContent-Disposition: attachment; filename=e.pdf\n", "\n\n"), {}},
      {"beside_a_document",
       PartOf("Content-Type: application/pdf\nContent-Disposition: attachment; filename=e.pdf\n", "") +
           Base64Part("a.pdf", "ABC"),
       {"a.pdf"}},
  };
  for (WalkerVariant variant : kBothRoads) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " " + RoadName(variant));
      ScratchFolder scratch;
      Walk walk(scratch, variant);
      walk.Lines(Mixed(c.parts)).End();
      EXPECT_EQ(walk.TempNames(), c.saved);
      EXPECT_EQ(walk.walker_.result().FileSaved, !c.saved.empty());
      EXPECT_TRUE(walk.walker_.result().InvalidFiles.empty());
      // The fetch road puts "## " in front of its log lines. Logged compares whole lines, so the
      // prefix has to be part of the expected text.
      const std::string prefix = variant == WalkerVariant::kSmtp ? "" : "## ";
      EXPECT_TRUE(walk.Logged(prefix + "Empty file not saved: e.pdf"));
    }
  }
}

// A forwarded message (message/rfc822) is walked as a message on both
// roads: its documents are saved, the message itself is neither saved nor
// reported, whatever AllowedExt holds.
TEST(MimeWalkerTest, AForwardedMessageIsWalkedNotSavedNorReported) {
  // The inner message has a header and a boundary "IN" of its own, which has to nest inside the
  // outer "BB". Its PDF is two levels down and is found if the walker goes into the message and
  // does not treat it as a file.
  const std::string inner =
      "From: shop@y.de\nSubject: Ihre Rechnung\nContent-Type: multipart/mixed; boundary=\"IN\"\n\n--IN\n"
      "Content-Type: text/plain\n\nAnbei.\n--IN\nContent-Type: application/pdf; name=\"Rechnung.pdf\"\n"
      "Content-Disposition: attachment; filename=\"Rechnung.pdf\"\nContent-Transfer-Encoding: base64\n\nQUJD\n"
      "--IN--\n";
  const struct {
    const char* name;
    std::string fields;
    // The last row allows "eml", so the forwarded message could be saved by its extension. That it
    // still is not shows that its type comes before the list.
    std::string allowed_ext;
  } cases[] = {
      {"type_first", "Content-Type: message/rfc822; name=\"Ihre Rechnung.eml\"\n"
                     "Content-Disposition: attachment; filename=\"Ihre Rechnung.eml\"\n", std::string(kDefaultAllowedExt)},
      {"disposition_first", "Content-Disposition: attachment; filename=\"Ihre Rechnung.eml\"\n"
                            "Content-Type: message/rfc822\n", std::string(kDefaultAllowedExt)},
      {"eml_allowed", "Content-Disposition: attachment; filename=\"Ihre Rechnung.eml\"\n"
                      "Content-Type: message/rfc822\n", "pdf,eml"},
  };
  for (WalkerVariant variant : kBothRoads) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " " + RoadName(variant));
      ScratchFolder scratch;
      WalkerSettings settings = Settings(true);
      settings.AllowedExt = c.allowed_ext;
      Walk walk(scratch, variant, settings);
      // The line end between the fields and the inner text is the blank line that ends the part's
      // header. Without it the inner From and Subject would be read as fields of the part.
      walk.Lines(Mixed("--BB\n" + c.fields + "\n" + inner)).End();
      EXPECT_EQ(walk.TempNames(), std::vector<std::string>{"Rechnung.pdf"});
      EXPECT_TRUE(walk.walker_.result().InvalidFiles.empty());
      EXPECT_TRUE(walk.walker_.result().FileSaved);
    }
  }
}

// uuencoded files: a part of that transfer encoding, and "begin" blocks in
// message text, on both roads.
TEST(MimeWalkerTest, UuencodedFilesAreDecoded) {
  // In the data line "#" stands for a length of 3 (35 - 32). The four characters "0V%T" have the
  // values 16, 54, 5 and 52, whose 24 bits are the bytes 67, 97 and 116, that is "Cat". The line
  // with a single backquote has length zero and marks the end of the data.
  const std::string block = "begin 644 cat.pdf\n#0V%T\n`\nend\n";
  // The second block of "two_blocks" has no backquote line, and "end" closes it all the same. A
  // block cut off by the boundary has no "end", so its file is neither saved nor refused. In the
  // first row the part's own header already names the file, and the "begin" line must not end up
  // in the data.
  const struct {
    const char* name;
    std::string message;
    std::vector<std::string> saved;
    std::vector<std::string> refused;
  } cases[] = {
      {"transfer_encoding",
       Mixed("--BB\nContent-Type: application/pdf\nContent-Disposition: attachment; filename=\"a.pdf\"\n"
             "Content-Transfer-Encoding: x-uuencode\n\nbegin 644 a.pdf\n#0V%T\n`\nend\n"),
       {"a.pdf"}, {}},
      {"block_in_text_part", Mixed("--BB\nContent-Type: text/plain\n\nSee below.\n\n" + block + "Bye.\n"), {"cat.pdf"},
       {}},
      {"block_in_a_plain_message", "From: a@b\nSubject: s\n\nHere it is:\n" + block + "\n", {"cat.pdf"}, {}},
      {"two_blocks", "From: a@b\n\n" + block + "begin 600 dog.tif\n#0V%T\nend\n", {"cat.pdf", "dog.tif"}, {}},
      {"disallowed_name", "From: a@b\n\nbegin 755 setup.exe\n#0V%T\nend\n", {}, {"setup.exe"}},
      {"cut_short_by_the_boundary", Mixed("--BB\nContent-Type: text/plain\n\nbegin 644 cut.pdf\n#0V%T\n"), {}, {}},
      // Only plain text is searched for blocks.
      {"not_in_html", Mixed("--BB\nContent-Type: text/html\n\n" + block), {}, {}},
  };
  for (WalkerVariant variant : kBothRoads) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " " + RoadName(variant));
      ScratchFolder scratch;
      Walk walk(scratch, variant);
      walk.Lines(c.message).End();
      EXPECT_EQ(walk.TempNames(), c.saved);
      // All blocks here carry the same three bytes, so the content check also shows that the
      // "begin" and "end" lines stay out of the files.
      for (const std::string& name : c.saved) EXPECT_EQ(ReadFile(walk.Temp(name)), "Cat");
      const std::set<std::string, NoCaseLess>& invalid = walk.walker_.result().InvalidFiles;
      EXPECT_EQ(std::vector<std::string>(invalid.begin(), invalid.end()), c.refused);
    }
  }
}

// A message nested past the bound, or with too many parts, or a header too
// long: the rest is not walked, which is logged once, and what was saved
// before stays.
TEST(MimeWalkerTest, PastItsBoundsTheRestOfAMessageIsNotWalked) {
  // Opens `levels` parts, each a multipart with the next boundary, and closes none. nested(2)
  // declares L0, L1 and L2 and opens "--L0" and "--L1", so a caller goes on with a part of "--L2".
  auto nested = [](int levels) {
    std::string text = "Content-Type: multipart/mixed; boundary=\"L0\"\n\n";
    for (int i = 0; i < levels; ++i)
      text += "--L" + std::to_string(i) + "\nContent-Type: multipart/mixed; boundary=\"L" + std::to_string(i + 1) +
              "\"\n\n";
    return text;
  };
  std::string many_parts;
  // The 1000 parts are equal in length, so a row can take a whole number of them by cutting the
  // string: size / 1000 * 998 characters are 998 parts.
  for (int i = 0; i < 1000; ++i) many_parts += "--BB\nContent-Type: text/plain\n\nx\n";
  // The rows stand on both sides of each bound. nested(98) opens 98 parts, and with the document
  // part and the message itself that makes 100 levels, which still pass; nested(100) goes past
  // them. 998 text parts, the one Mixed adds and the document make exactly 1000 parts. In the long
  // header row substr(5) drops "--BB\n", so the PDF's fields continue the header that is already
  // too long and "b.pdf" is not reached.
  const struct {
    const char* name;
    std::string message;
    std::string logged;  // empty: walked to the end
    std::vector<std::string> saved;
  } cases[] = {
      {"99_levels_then_a_document",
       nested(98) + "--L98\nContent-Type: application/pdf; name=a.pdf\nContent-Transfer-Encoding: base64\n\nQUJD\n"
           "--L98--\n",
       "", {"a.pdf"}},
      {"deeper_than_100", nested(100) + "--L100\nContent-Type: application/pdf; name=a.pdf\n"
           "Content-Transfer-Encoding: base64\n\nQUJD\n--L100--\n",
       "Message not decoded further: more than 100 nested levels", {}},
      {"400000_levels", nested(400000), "Message not decoded further: more than 100 nested levels", {}},
      {"1000_parts_and_a_document", Mixed(many_parts.substr(0, many_parts.size() / 1000 * 998) +
                                          Base64Part("a.pdf", "ABC")),
       "", {"a.pdf"}},
      {"a_document_then_1001_parts", Mixed(Base64Part("a.pdf", "ABC") + many_parts + Base64Part("b.pdf", "ABC")),
       "Message not decoded further: more than 1000 parts", {"a.pdf"}},
      {"a_document_then_a_long_header",
       Mixed(Base64Part("a.pdf", "ABC") + "--BB\nX-Long: " + std::string(64 * 1024, 'h') + "\n" +
             Base64Part("b.pdf", "ABC").substr(5)),
       "Message not decoded further: a part header of more than 65536 bytes", {"a.pdf"}},
      // Body lines are no header, not even those of a part without fields.
      {"a_long_text_body", Mixed(std::string(20000, 't').append("\n").append(std::string(80000, 'u')) + "\n" +
                                 "--BB\n\n" + std::string(70000, 'v') + "\n" + Base64Part("a.pdf", "ABC")),
       "", {"a.pdf"}},
  };
  for (WalkerVariant variant : kBothRoads) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " " + RoadName(variant));
      ScratchFolder scratch;
      Walk walk(scratch, variant);
      walk.Lines(c.message).End();
      EXPECT_EQ(walk.TempNames(), c.saved);
      // The row of 400000 levels relies on this: the stack has to stop growing at the bound and
      // not just log that it was passed.
      EXPECT_LE(walk.walker_.stack().size(), MimeWalker::kMaxNestingLevels);
      // The SMTP road logs four lines for a plain part: Begin, End and a level line after each.
      // Four lines for each allowed part and 40 to spare cap the log, so the parts after the stop
      // must not go on adding lines.
      EXPECT_LE(walk.log_.lines.size(), 4 * MimeWalker::kMaxParts + 40);
      const std::string prefix = variant == WalkerVariant::kSmtp ? "" : "## ";
      std::size_t stops = 0;
      for (const std::string& line : walk.log_.lines)
        if (line.rfind(prefix + "Message not decoded further: ", 0) == 0) ++stops;
      EXPECT_EQ(stops, c.logged.empty() ? 0u : 1u);
      if (!c.logged.empty()) {
        EXPECT_TRUE(walk.Logged(prefix + c.logged));
      }
    }
  }
}

TEST(MimeWalkerTest, TwoAttachmentsOfOneNameAreNumbered) {
  ScratchFolder scratch;
  Walk walk(scratch);
  walk.Lines(Mixed(Base64Part("a.pdf", "first") + Base64Part("a.pdf", "second")));
  // The file that comes first keeps the plain name and the next gets the number 2 before its
  // extension. SavedFiles keeps the order of the parts.
  EXPECT_EQ(walk.walker_.result().SavedFiles, (std::vector<std::string>{walk.Temp("a.pdf"), walk.Temp("a (2).pdf")}));
  EXPECT_EQ(ReadFile(walk.Temp("a.pdf")), "first");
  EXPECT_EQ(ReadFile(walk.Temp("a (2).pdf")), "second");
}

TEST(MimeWalkerTest, TwoConnectionsCollectingOneNameGetTwoFiles) {
  ScratchFolder scratch;
  Walk first(scratch);
  Walk second(scratch);
  const std::string message = Mixed(Base64Part("a.pdf", "data"));
  // Both have chosen their name and collected the data before either sees
  // the closing boundary.
  const std::size_t middle = message.rfind("--BB--");
  // The cut is at the start of the "--BB--" line, so no line is split between the two calls.
  first.Lines(message.substr(0, middle));
  second.Lines(message.substr(0, middle));
  first.Lines(message.substr(middle));
  second.Lines(message.substr(middle));
  // The final name is settled when the file is written, not when the data starts. Both walkers
  // wanted "a.pdf"; the one that closes first gets it, and the other must take a number and not
  // overwrite the file.
  EXPECT_EQ(first.walker_.result().SavedFiles, std::vector<std::string>{first.Temp("a.pdf")});
  EXPECT_EQ(second.walker_.result().SavedFiles, std::vector<std::string>{first.Temp("a (2).pdf")});
}

// The type and the disposition each name the file, and each is refused and logged as it is read,
// hence two lines. The set of invalid files ignores case, so "setup.exe" and "SETUP.EXE" are one
// entry.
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
    // Quiet ignoring changes the log and nothing else: the name is still recorded among the
    // invalid files.
    EXPECT_EQ(walk.walker_.result().InvalidFiles.count("setup.exe"), 1u);
  }
}

TEST(MimeWalkerTest, EachTransferEncodingGivesItsBytes) {
  // Base64 lines are joined with nothing between them: "JVBERi0x" and "LjQK" give "%PDF-1" and
  // ".4\n". In quoted-printable a "=" at the end of a line joins it to the next and "=3D" is an
  // equals sign. Text lines are stored with "\r\n" after each, an empty line included. The row
  // with "8BIT" shows that the encoding's name is read without regard to case.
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

// Data whose encoding is absent or not one the walker decodes is not collected, although the part
// has an allowed name and says it is an attachment. The empty string is the row without the field.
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

// The blank in front of the semicolon must go too. With the boundary read as "BB " the "--BB"
// lines would not match, and no part would be found.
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
  // Numbered lines and not one repeated letter, so that a block lost, doubled or out of order
  // while streaming would show in the comparison at the end.
  for (int i = 0; bytes.size() < 1000000; ++i) bytes += "page " + std::to_string(i) + "\n";
  std::string message = Mixed(Base64Part("big.pdf", bytes));
  const std::size_t closing = message.rfind("--BB--");
  walk.Lines(message.substr(0, closing));
  // While collecting: the data is in the part file, and nothing is under
  // the final name (it is held in memory).
  const std::vector<std::string> collecting = walk.TempNames();
  // One entry means that the part file is there and the final name is not yet. Anyone looking into
  // the folder now must not take the unfinished data for a finished file.
  ASSERT_EQ(collecting.size(), 1u);
  EXPECT_TRUE(IsPartFileName(collecting[0], kDefaultPartPrefix)) << collecting[0];
  walk.Lines(message.substr(closing));
  // After the closing boundary just the final name is left; a part file still lying beside it
  // would fail here.
  EXPECT_EQ(walk.TempNames(), std::vector<std::string>{"big.pdf"});
  EXPECT_EQ(ReadFile(walk.Temp("big.pdf")), bytes);
}

// pmsmtp writes complete attachments at the end of the message: until then
// nothing is under their names, and afterwards the files, their order, the
// numbering and the log are those of a walk that writes each at its closing
// boundary. Past the bound on what waits, the waiting files are written.
TEST(MimeWalkerTest, AttachmentsSavedAtTheEndAreThoseSavedAtTheirBoundaries) {
  // 200000 bytes are enough to make the walker stream to a part file, which is why that row
  // expects one file in the folder before the end while the small attachment still waits in
  // memory.
  std::string big;
  for (int i = 0; big.size() < 200000; ++i) big += "page " + std::to_string(i) + "\n";
  // 70 files of one name go past the number that may wait. 64 are on disk before the end of the
  // message and the other six follow at the end, and the numbering has to run on across the two
  // groups.
  std::string many;
  for (int i = 0; i < 70; ++i) many += Base64Part("scan.pdf", "page " + std::to_string(i));
  const struct {
    const char* name;
    std::string message;
    std::size_t files_before_end;  // in temp (a part file counts)
    std::size_t saved_before_end;
  } cases[] = {
      {"two of one name", Mixed(Base64Part("a.pdf", "A") + Base64Part("a.pdf", "B")), 0, 0},
      {"a part file", Mixed(Base64Part("small.pdf", "S") + Base64Part("big.pdf", big)), 1, 0},
      {"more than may wait", Mixed(many), 64, 64},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The same message goes through two walkers in folders of their own. The one that saves at
    // each boundary supplies the expected result for the one that saves at the end.
    ScratchFolder at_boundary_folder;
    Walk at_boundary(at_boundary_folder);
    at_boundary.Lines(c.message).End();
    ScratchFolder at_end_folder;
    Walk at_end(at_end_folder, WalkerVariant::kSmtp, {}, {"ivan@x.ru", {"r1@fax"}}, {}, true);
    at_end.Lines(c.message);
    EXPECT_EQ(at_end.TempNames().size(), c.files_before_end);
    EXPECT_EQ(at_end.walker_.result().SavedFiles.size(), c.saved_before_end);
    at_end.End();
    EXPECT_EQ(at_end.TempNames(), at_boundary.TempNames());
    for (const std::string& name : at_end.TempNames())
      EXPECT_EQ(ReadFile(at_end.Temp(name)), ReadFile(at_boundary.Temp(name))) << name;
    // Compares the names without their folders, as the two walks use different ones. The order
    // counts, because SavedFiles gives the order of the parts.
    auto saved_names = [](const Walk& walk) {
      std::vector<std::string> names;
      for (const std::string& path : walk.walker_.result().SavedFiles) names.push_back(ExtractFileName(path));
      return names;
    };
    EXPECT_EQ(saved_names(at_end), saved_names(at_boundary));
    EXPECT_TRUE(at_end.walker_.result().FileSaved);
    // Saving later must not move a log line: each stays at the place of its part's boundary, and
    // the end of the message adds none that the other walk lacks.
    EXPECT_EQ(at_end.log_.lines, at_boundary.log_.lines);
  }
}

// A message that ends before its end of data leaves nothing of the files
// waiting for it; one that cannot be written is refused at its end.
TEST(MimeWalkerTest, AttachmentsWaitingForTheEndAreDroppedOrRefusedThere) {
  const std::string message = Mixed(Base64Part("a.pdf", "A"));
  // Both ways to give up a message have to drop the waiting files: Reset, which makes the walker
  // ready for the next one, and Abort.
  for (const bool reset : {false, true}) {
    ScratchFolder scratch;
    Walk walk(scratch, WalkerVariant::kSmtp, {}, {"ivan@x.ru", {"r1@fax"}}, {}, true);
    walk.Lines(message);
    if (reset)
      walk.walker_.Reset();
    else
      walk.walker_.Abort();
    EXPECT_EQ(walk.TempNames(), std::vector<std::string>{});
    EXPECT_TRUE(walk.walker_.result().SavedFiles.empty());
  }
  ScratchFolder scratch;
  // The temp folder does not exist, so writing has to fail. As the files wait, the failure comes
  // at End() and not at the boundary, and StoreError is therefore still empty just before.
  Walk walk(scratch, WalkerVariant::kSmtp, {}, {"ivan@x.ru", {"r1@fax"}}, scratch.Folder("no-temp"), true);
  walk.Lines(message);
  EXPECT_TRUE(walk.walker_.result().StoreError.empty());
  walk.End();
  EXPECT_EQ(std::count_if(walk.log_.lines.begin(), walk.log_.lines.end(),
                          [](const std::string& line) { return line.rfind("Save to file generate exception: ", 0) == 0; }),
            1);
  EXPECT_FALSE(walk.walker_.result().FileSaved);
  // The error text names the folder, so whoever reads it can see where storing failed.
  EXPECT_NE(walk.walker_.result().StoreError.find("no-temp"), std::string::npos);
}

TEST(MimeWalkerTest, BrokenOffMessageLeavesNoUnfinishedFile) {
  // 300000 bytes make 400000 characters of base64, so cutting 20000 characters from the end of the
  // message still ends inside "cut.pdf". The closing boundary is gone, while "done.pdf" has been
  // completed by the boundary line after it.
  std::string bytes(300000, 'x');
  std::string message = Mixed(Base64Part("done.pdf", "ok") + Base64Part("cut.pdf", bytes));
  message.resize(message.size() - 20000);  // the client went away
  const struct {
    const char* name;
    // A plain function pointer is enough here, as the lambdas capture nothing.
    void (*finish)(MimeWalker&);
  } cases[] = {
      {"disconnected", [](MimeWalker& walker) { walker.Abort(); }},
      {"ended_without_boundary", [](MimeWalker& walker) { walker.EndOfMessage(); }},
      {"walker_released", [](MimeWalker& walker) { walker.Reset(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchFolder scratch;
    Walk walk(scratch);
    walk.Lines(message);
    c.finish(walk.walker_);
    // The finished file stays in all three cases; on the SMTP road, with files saved at their
    // boundaries, ending or resetting the walker does not take back a file already saved. What has
    // to go is the part file of the broken one.
    EXPECT_EQ(walk.TempNames(), std::vector<std::string>{"done.pdf"});
  }
}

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
    // On the SMTP road the line with a single "." is content and has to be in the file. Nothing is
    // saved until End(), because no boundary line completes the part.
    ScratchFolder scratch;
    Walk walk(scratch);
    walk.Lines(message);
    EXPECT_EQ(walk.TempNames(), std::vector<std::string>{});
    EXPECT_FALSE(walk.walker_.result().FileSaved);
    walk.End();
    EXPECT_TRUE(walk.walker_.result().FileSaved);
    EXPECT_EQ(ReadFile(walk.Temp("scan.pdf")), "%PDF-1.4\r\n.\r\n%%EOF\r\n");
    // Looks at the last three lines alone. Ending the message closes its outermost level, which
    // has no boundary, so the text after "End boundary: " is empty and the level falls from 1 to
    // 0.
    EXPECT_EQ(std::vector<std::string>(walk.log_.lines.end() - 3, walk.log_.lines.end()),
              (std::vector<std::string>{"Success decode file: scan.pdf", "End boundary: ", "Boundary level = 0"}));
  }
  {
    // mailpull hands in the status line and the final "." as well.
    ScratchFolder scratch;
    // The status line in front must not be taken for a header field, and the final "." must not
    // reach the file. The "." inside the document stays, so the walker may drop just the last one.
    Walk walk(scratch, WalkerVariant::kMailFetch);
    walk.Lines("+OK 120 octets\n" + message + ".\n");
    EXPECT_TRUE(FinishFetchedMessage(walk.walker_));
    EXPECT_EQ(ReadFile(walk.Temp("scan.pdf")), "%PDF-1.4\r\n.\r\n%%EOF\r\n");
    EXPECT_EQ(walk.Tasks().size(), 1u);
  }
}

// Builds the context by hand instead of using Walk, so the fields after the envelope keep their
// own defaults and the failure comes at the closing boundary.
TEST(MimeWalkerTest, FileThatCannotBeWrittenIsLoggedAndNotCounted) {
  ScratchFolder scratch;
  WalkerSettings settings;
  FakeLog log;
  TaskSpool spool(scratch.spool(), testing::CountingTaskNumbers());
  SmtpEnvelope envelope{"ivan@x.ru", {"r1@fax"}};
  MimeWalker walker(
      WalkerContext{WalkerVariant::kSmtp, &log, &settings, scratch.Folder("no-temp"), &spool, &envelope});
  const std::string message = Mixed(Base64Part("a.pdf", "ABC"));
  // The message has to end with a line end. Without one find would return npos, end + 1 would wrap
  // round to 0, and the loop would start again from the front.
  for (std::size_t at = 0, end; at < message.size(); at = end + 1) {
    end = message.find('\n', at);
    walker.DecodeContent(std::string_view(message).substr(at, end - at));
  }
  // An assertion that stops the test: if the write did not fail, the checks below would be about
  // something else.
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
    // Two files and two recipients, so that any task written too early, for a file or for a
    // recipient, would show up in the spool.
    Walk walk(scratch, WalkerVariant::kSmtp, Settings(true, megre), {"ivan@x.ru", {"r1@fax", "r2@fax"}});
    walk.Lines(Mixed(Base64Part("p1.pdf", "1") + Base64Part("p2.pdf", "2")));
    walk.walker_.EndOfMessage();
    EXPECT_TRUE(walk.Tasks().empty());
    EXPECT_EQ(walk.walker_.result().SavedFiles, (std::vector<std::string>{walk.Temp("p1.pdf"), walk.Temp("p2.pdf")}));
    EXPECT_TRUE(walk.walker_.result().FileSaved);
    EXPECT_EQ(walk.walker_.result().StoreError, "");
  }
}

TEST(MimeWalkerTest, FetchVariantTakesFirstFromAndLastSubject) {
  // The first From counts and the last Subject. A header folded as "12" and " 34" is joined to "12
  // 34", and an address without angle brackets is taken as it stands.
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
    // A fetched message starts with the server's status line and ends with a single ".", so both
    // are part of what the walker is given here.
    walk.Lines(std::string("+OK\n") + c.headers + "\nbody\n.\n");
    // The result is not looked at, as the message has no attachment; the call is needed to end the
    // message before the address and subject are checked.
    FinishFetchedMessage(walk.walker_);
    EXPECT_EQ(walk.walker_.result().SenderAddress, c.sender);
    EXPECT_EQ(walk.walker_.result().DecodedSubject, c.subject);
    // The log shows the decoded value that won, with the prefix of the fetch road.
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
    // With MegreFile on, the files wait for FinishFetchedMessage, because the one task has to name
    // them all.
    EXPECT_TRUE(walk.Tasks().empty());
    EXPECT_TRUE(FinishFetchedMessage(walk.walker_));
    // The merged task has a blank after each file and so one before the line end; a task for a
    // single file, as checked below, has none. The sender comes from the From field of the message
    // and not from the SMTP envelope.
    EXPECT_EQ(walk.Tasks(), std::vector<std::string>{"/del /pop3 /s /t:fax /email:ivan@x.ru /f:\"" +
                                                     walk.Temp("p1.pdf") + "\" /f:\"" + walk.Temp("p2.pdf") +
                                                     "\" \r\n"});
  }
  {
    ScratchFolder scratch;
    Walk walk(scratch, WalkerVariant::kMailFetch, Settings(true, false));
    walk.Lines(message);
    EXPECT_TRUE(FinishFetchedMessage(walk.walker_));
    // One task for each file, in the order of the parts, each with the same switches and the same
    // sender.
    EXPECT_EQ(walk.Tasks(),
              (std::vector<std::string>{
                  "/del /pop3 /s /t:fax /email:ivan@x.ru /f:\"" + walk.Temp("p1.pdf") + "\"\r\n",
                  "/del /pop3 /s /t:fax /email:ivan@x.ru /f:\"" + walk.Temp("p2.pdf") + "\"\r\n"}));
  }
}

// mailpull answers a fetched message with its tasks (and, by the deletion
// keys, DELE; with RememberMessages it never fetches it again): a message
// of which a file could not be stored is no task and
// no "nothing usable" result either, but an error that ends the run with
// the message still on the server. The files already saved for it go.
TEST(MimeWalkerTest, FetchedMessageThatCannotBeStoredIsAnErrorWithoutTask) {
  const struct {
    const char* name;
    std::size_t temp_length;  // 0: a temp folder that does not exist
    bool megre;
    std::string attachments;
  } cases[] = {
      {"temp_missing", 0, true, Base64Part("a.pdf", "ABC")},
      {"temp_missing_one_task_per_file", 0, false, Base64Part("a.pdf", "ABC")},
      // The second "a.pdf" needs a number, and a numbered name no longer
      // fits the path: the first file is saved, the second is not.
      {"second_of_two_not_saved", 250, true, Base64Part("a.pdf", "1") + Base64Part("a.pdf", "2")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchFolder scratch;
    // In a folder of 250 characters "a.pdf" makes a path of 255 and fits, while "a (2).pdf" would
    // need 259. The second file of the last row can therefore not be stored under any numbered
    // name.
    const std::string temp =
        c.temp_length == 0 ? scratch.Folder("missing") : TempFolderOfLength(scratch, c.temp_length);
    if (temp.empty()) continue;
    Walk walk(scratch, WalkerVariant::kMailFetch, Settings(true, c.megre), {}, temp);
    walk.Lines("+OK\n" + Mixed(c.attachments) + ".\n");
    // A return value would not do: a caller could take false for a message without usable files
    // and go on to delete it from the server.
    EXPECT_THROW(FinishFetchedMessage(walk.walker_), std::exception);
    EXPECT_TRUE(walk.Tasks().empty());
    // In the last row this shows that the first "a.pdf", already saved, has been removed again.
    // With no task to name it, it would stay in the folder for good.
    EXPECT_EQ(ScratchFolder::Names(temp), std::vector<std::string>{});
  }
}

// A retrieval that breaks off (the server closed, the message passed its
// bound, the run's time ran out) leaves no file that no task names; with
// MegreFile off each saved file already has its task and stays.
TEST(MimeWalkerTest, BrokenOffFetchLeavesOnlyFilesThatATaskNames) {
  const std::string message = "+OK\n" + Mixed(Base64Part("done.pdf", "ok") + Base64Part("cut.pdf", "cut"));
  // Up to the second part's header: the first part's closing line came.
  const std::string cut = message.substr(0, message.find("Content-Disposition: attachment; filename=cut.pdf"));
  const struct {
    const char* name;
    bool megre;
    // Takes the optional itself and not the walker, so that a row can destroy the whole Walk and
    // so test the clean-up in the destructor.
    void (*end)(std::optional<Walk>& walk);
    std::size_t files_left;
  } cases[] = {
      {"walk_destroyed", true, [](std::optional<Walk>& walk) { walk.reset(); }, 0},
      {"walker_reset", true, [](std::optional<Walk>& walk) { walk->walker_.Reset(); }, 0},
      {"one_task_per_file", false, [](std::optional<Walk>& walk) { walk.reset(); }, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchFolder scratch;
    std::optional<Walk> walk;
    // Built in place, because the walker inside points to the other members of its Walk.
    walk.emplace(scratch, WalkerVariant::kMailFetch, Settings(true, c.megre));
    walk->Lines(cut);
    // Makes sure the finished file was there before the end, or a folder empty from the start
    // would pass as cleaned up.
    ASSERT_EQ(ScratchFolder::Names(scratch.temp()), std::vector<std::string>{"done.pdf"});
    c.end(walk);
    EXPECT_EQ(ScratchFolder::Names(scratch.temp()).size(), c.files_left);
    // The same number holds for files and tasks: either both are gone, or one file is left with
    // the one task that names it. Both folders are listed through the scratch folder, since the
    // Walk may no longer exist.
    EXPECT_EQ(ScratchFolder::Names(scratch.spool()).size(), c.files_left);
  }
}

// Seven lines where the SMTP road writes ten for the same message: two for the sender and subject,
// and no level lines. The second "--BB" brings just its Begin line here, with no End for the text
// part before it.
TEST(MimeWalkerTest, FetchVariantPrefixesItsLinesAndLeavesOutTheLevels) {
  ScratchFolder scratch;
  Walk walk(scratch, WalkerVariant::kMailFetch);
  walk.Lines("+OK\n" + Mixed(Base64Part("a.pdf", "ABC")) + ".\n");
  EXPECT_EQ(walk.log_.lines, (std::vector<std::string>{
                                 "## From: ivan@x.ru", "## Subject: fax", "## Begin boundary: --BB",
                                 "## Begin boundary: --BB", "## Starting decode file: a.pdf",
                                 "## Success decode file: a.pdf", "## End boundary: --BB"}));
}

TEST(MimeWalkerTest, ResetStartsAFreshMessage) {
  ScratchFolder scratch;
  Walk walk(scratch);
  walk.Lines(Mixed(Base64Part("a.pdf", "A") + Base64Part("setup.exe", "B")));
  walk.walker_.Reset();
  EXPECT_TRUE(walk.walker_.result().SavedFiles.empty());
  EXPECT_TRUE(walk.walker_.result().InvalidFiles.empty());
  EXPECT_FALSE(walk.walker_.result().FileSaved);
  // One open entry is the state of a new walker: the message itself, with no part begun.
  ASSERT_EQ(walk.walker_.stack().size(), 1u);
  EXPECT_TRUE(walk.walker_.stack().back().Open);
  EXPECT_TRUE(walk.walker_.previous_line().empty());
  // Reset clears what the walker knows about the message but leaves a finished file on disk in
  // this mode, so whoever needs the paths has to read them before the reset.
  EXPECT_EQ(walk.TempNames(), std::vector<std::string>{"a.pdf"});
}

// A winmail.dat part as Outlook sends it, holding `tnef`.
std::string TnefPart(const std::string& tnef, const std::string& type = "application/ms-tnef; name=\"winmail.dat\"",
                     const std::string& disposition = "attachment; filename=\"winmail.dat\"") {
  // Type and disposition are put in whole, parameters included, so a caller can leave out the name
  // or give another type.
  std::string part = "--BB\nContent-Type: " + type + "\nContent-Disposition: " + disposition +
                     "\nContent-Transfer-Encoding: base64\n\n";
  std::string encoded = codec::EncodeBase64(tnef);
  for (std::size_t at = 0; at < encoded.size(); at += 76) part += encoded.substr(at, 76) + "\n";
  return part;
}

TEST(MimeWalkerTest, TnefFilesAreSavedAsPartsOfTheMessage) {
  using testing::TnefBuilder;
  const std::string big(300 * 1024, 'p');
  // 60 bytes are too few for the file inside, so reading the container breaks off. The same string
  // is the expected content of "winmail.dat" where that file may be saved.
  const std::string broken = TnefBuilder().File("A.PDF", "%PDF-a").bytes().substr(0, 60);
  WalkerSettings dat_allowed;
  dat_allowed.AllowedExt += ",dat";
  WalkerSettings off;
  off.ReadTnef = false;
  // A container that is read is replaced by its files and is not saved itself, even with "dat"
  // allowed. One that cannot be read, or with ReadTnef off, is treated like any other attachment
  // named "winmail.dat": saved if "dat" is allowed, else refused. A long name wins over the short
  // one. The saved files are given in the order of the folder listing, where "A (2).PDF" comes
  // before "A.PDF" because a blank sorts before a dot.
  const struct {
    const char* name;
    std::string part;
    WalkerSettings settings;
    std::vector<std::string> saved;  // "name=content"
    std::vector<std::string> refused;
  } cases[] = {
      {"long_name_after_data", TnefPart(TnefBuilder().File("REPORT~1.PDF", "%PDF-r", "Report 2024.pdf").bytes()),
       {}, {"Report 2024.pdf=%PDF-r"}, {}},
      {"short_name_only", TnefPart(TnefBuilder().File("SCAN.TIF", "II*").bytes()), {}, {"SCAN.TIF=II*"}, {}},
      {"two_files_one_refused",
       TnefPart(TnefBuilder().File("A.PDF", "%PDF-a", "a.pdf").File("SETUP.EXE", "MZ").bytes()), {},
       {"a.pdf=%PDF-a"}, {"SETUP.EXE"}},
      {"same_name_twice", TnefPart(TnefBuilder().File("A.PDF", "1").File("A.PDF", "2").bytes()), {},
       {"A (2).PDF=2", "A.PDF=1"}, {}},
      {"zero_length_data", TnefPart(TnefBuilder().File("EMPTY.PDF", "").bytes()), {}, {}, {}},
      {"file_past_the_buffer", TnefPart(TnefBuilder().File("BIG.PDF", big, "big.pdf").File("C.PDF", "c").bytes()), {},
       {"C.PDF=c", "big.pdf=" + big}, {}},
      {"by_type_without_a_name", TnefPart(TnefBuilder().File("A.PDF", "a").bytes(), "application/ms-tnef", "attachment"),
       {}, {"A.PDF=a"}, {}},
      {"by_name_of_another_type",
       TnefPart(TnefBuilder().File("A.PDF", "a").bytes(), "application/octet-stream; name=\"WINMAIL.DAT\""), {},
       {"A.PDF=a"}, {}},
      {"dat_allowed_and_read", TnefPart(TnefBuilder().File("A.PDF", "a").bytes()), dat_allowed, {"A.PDF=a"}, {}},
      {"broken", TnefPart(broken), {}, {}, {"winmail.dat"}},
      {"broken_and_dat_allowed", TnefPart(broken), dat_allowed, {"winmail.dat=" + broken}, {}},
      {"not_tnef_at_all", TnefPart("%PDF-1.4 not tnef"), {}, {}, {"winmail.dat"}},
      {"reading_switched_off", TnefPart(TnefBuilder().File("A.PDF", "a").bytes()), off, {}, {"winmail.dat"}},
  };
  const struct {
    const char* name;
    WalkerVariant variant;
    // Adds a third way to the usual two roads: files from a container have to wait for the end of
    // the message just as attachments of its own do.
    bool save_at_end;
  } roads[] = {{"smtp", WalkerVariant::kSmtp, false},
               {"smtp_at_end", WalkerVariant::kSmtp, true},
               {"fetch", WalkerVariant::kMailFetch, false}};
  for (const auto& c : cases) {
    for (const auto& road : roads) {
      SCOPED_TRACE(std::string(c.name) + " " + road.name);
      ScratchFolder scratch;
      Walk walk(scratch, road.variant, c.settings, {"ivan@x.ru", {"r1@fax"}}, {}, road.save_at_end);
      walk.Lines(Mixed(c.part)).End();
      std::vector<std::string> saved;
      // Name and content go into one string, so one comparison covers both and a mismatch prints
      // the two together.
      for (const std::string& name : walk.TempNames()) saved.push_back(name + "=" + ReadFile(walk.Temp(name)));
      EXPECT_EQ(saved, c.saved);
      // The files inside the container are entered one by one in the result, so they count as
      // attachments of the message.
      EXPECT_EQ(walk.walker_.result().SavedFiles.size(), c.saved.size());
      EXPECT_EQ(std::vector<std::string>(walk.walker_.result().InvalidFiles.begin(),
                                         walk.walker_.result().InvalidFiles.end()),
                c.refused);
    }
  }
}

TEST(MimeWalkerTest, TnefLogLines) {
  using testing::TnefBuilder;
  // Three files with three outcomes: one saved, one empty, one with an extension that is not
  // allowed. Each gets its own start line, as a separate attachment would.
  const std::string read = TnefPart(TnefBuilder().File("A.PDF", "a", "a.pdf").File("E.PDF", "").File("X.EXE", "MZ").bytes());
  const std::string unread = TnefPart(TnefBuilder().File("A.PDF", "a").bytes().substr(0, 30));
  // The lines up to the start of the container are the same in both rows: the text part opened and
  // closed, then the container's part opened. The rows list just what differs.
  const std::vector<std::string> head = {"Begin boundary: --BB", "Boundary level = 2", "End boundary: --BB",
                                         "Boundary level = 1", "Begin boundary: --BB", "Boundary level = 2",
                                         "Starting decode TNEF: winmail.dat"};
  const std::vector<std::string> tail = {"End boundary: --BB", "Boundary level = 1"};
  // In the second row the reason for not reading is logged first. After that the container is
  // handled as an ordinary file, which is why a start line and a refusal for "winmail.dat" follow.
  const struct {
    const char* name;
    std::string part;
    std::vector<std::string> lines;
  } cases[] = {
      {"read",
       read,
       {"Starting decode file: a.pdf", "Success decode file: a.pdf", "Starting decode file: E.PDF",
        "Empty file not saved: E.PDF", "Starting decode file: X.EXE", "Failed decode file: Invalid file type"}},
      {"not_read",
       unread,
       {"TNEF not read (attribute 0x00078008 of 24 bytes runs past the end): winmail.dat",
        "Starting decode file: winmail.dat", "Failed decode file: Invalid file type"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchFolder scratch;
    Walk walk(scratch);
    walk.Lines(Mixed(c.part));
    std::vector<std::string> expected = head;
    expected.insert(expected.end(), c.lines.begin(), c.lines.end());
    expected.insert(expected.end(), tail.begin(), tail.end());
    EXPECT_EQ(walk.log_.lines, expected);
  }
}

TEST(MimeWalkerTest, TnefFilesCountAgainstThePartBound) {
  testing::TnefBuilder tnef;
  // The container alone holds as many files as a message may have parts. The text part and the
  // container's own part come on top, so the bound is passed before the last file.
  for (std::size_t i = 0; i < MimeWalker::kMaxParts; ++i) tnef.File("F" + std::to_string(i) + ".PDF", "x");
  for (WalkerVariant variant : kBothRoads) {
    ScratchFolder scratch;
    Walk walk(scratch, variant);
    walk.Lines(Mixed(TnefPart(tnef.bytes()))).End();
    const std::string prefix = variant == WalkerVariant::kSmtp ? "" : "## ";
    // The files that are left must not each bring the line again.
    EXPECT_EQ(walk.TimesLogged(prefix + "Message not decoded further: more than 1000 parts"), 1u);
    EXPECT_TRUE(walk.TempNames().empty());  // no part file of the files read so far
    // A container given up because of the bound is not reported as a refused file either; the log
    // line is the one sign of it.
    EXPECT_TRUE(walk.walker_.result().InvalidFiles.empty());
  }
}

TEST(MimeWalkerTest, ABrokenOffTnefPartLeavesNoFiles) {
  using testing::TnefBuilder;
  // The first file is complete and waits in its part file, the second is
  // half there.
  const std::string tnef = TnefBuilder().File("A.PDF", std::string(100 * 1024, 'a')).File("B.PDF", std::string(100 * 1024, 'b')).bytes();
  // The two files are 100 KiB each, so four fifths of the message reach past the first and end
  // within the second.
  const std::string message = Mixed(TnefPart(tnef));
  ScratchFolder scratch;
  Walk walk(scratch);
  walk.Lines(message.substr(0, message.size() * 4 / 5));
  // Shows that there is something on disk to clean up. Without it the check after Abort would also
  // pass if the data had stayed in memory.
  EXPECT_FALSE(walk.TempNames().empty());
  walk.walker_.Abort();
  EXPECT_TRUE(walk.TempNames().empty());
}

}  // namespace
}  // namespace pm::pipeline
