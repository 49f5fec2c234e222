// The MIME walker on a fax mail with one PDF attachment (base64, 76
// characters a line), walked line by line into a temp folder as pmsmtp does
// during DATA: decoding, streaming to the part file, the final rename.
// Reports MB/s of attachment data and messages/s.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "mailcodec/base64.h"
#include "mailcodec/charsets.h"
#include "pipeline/mime_walker.h"
#include "platform/fs.h"

namespace {

using namespace pm::pipeline;

class NullLog : public WalkerLog {
 public:
  void Line(std::string_view) override {}
};

std::string FaxMail(std::size_t pdf_bytes) {
  std::string pdf = "%PDF-1.4\n";
  for (uint32_t x = 1; pdf.size() < pdf_bytes;) {
    x = x * 1103515245u + 12345u;  // incompressible-looking page data
    pdf += static_cast<char>(x >> 24);
  }
  pdf.resize(pdf_bytes);
  std::string mail =
      "From: Ivan <ivan@x.ru>\r\nTo: 74951234567@fax.local\r\nSubject: Fax\r\nMIME-Version: 1.0\r\n"
      "Content-Type: multipart/mixed; boundary=\"------------a1B2c3D4\"\r\n\r\n"
      "--------------a1B2c3D4\r\nContent-Type: text/plain; charset=UTF-8\r\n\r\nPlease fax.\r\n\r\n"
      "--------------a1B2c3D4\r\nContent-Type: application/pdf; name=\"fax.pdf\"\r\n"
      "Content-Disposition: attachment; filename=\"fax.pdf\"\r\nContent-Transfer-Encoding: base64\r\n\r\n";
  const std::string encoded = pm::codec::EncodeBase64(pdf);
  for (std::size_t at = 0; at < encoded.size(); at += 76) mail += encoded.substr(at, 76) + "\r\n";
  mail += "--------------a1B2c3D4--\r\n";
  return mail;
}

std::vector<std::string_view> Lines(const std::string& mail) {
  std::vector<std::string_view> lines;
  std::string_view rest(mail);
  for (std::size_t end; (end = rest.find("\r\n")) != std::string_view::npos; rest.remove_prefix(end + 2))
    lines.push_back(rest.substr(0, end));
  return lines;
}

void BM_WalkFaxMail(benchmark::State& state) {
  pm::codec::InitCharsetTable();
  const std::size_t pdf_bytes = static_cast<std::size_t>(state.range(0));
  const std::string mail = FaxMail(pdf_bytes);
  const std::vector<std::string_view> lines = Lines(mail);
  const std::filesystem::path root = std::filesystem::temp_directory_path() / "pm_pipeline_bench";
  std::filesystem::remove_all(root);
  std::filesystem::create_directories(root / "temp");
  const std::string temp = (root / "temp").string() + pm::platform::kPathSeparator;
  const std::string spool = (root / "spool").string() + pm::platform::kPathSeparator;

  WalkerSettings settings;
  NullLog log;
  TaskSpool tasks(spool);
  SmtpEnvelope envelope{"ivan@x.ru", {"74951234567@fax.local"}};
  for (auto _ : state) {
    MimeWalker walker(WalkerContext{WalkerVariant::kSmtp, &log, &settings, temp, &tasks, &envelope});
    for (std::string_view line : lines) walker.DecodeContent(line);
    walker.EndOfMessage();
    if (walker.result().SavedFiles.size() != 1) state.SkipWithError("attachment not saved");
    state.PauseTiming();
    pm::platform::RemoveFile(walker.result().SavedFiles.front());
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(pdf_bytes));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  std::filesystem::remove_all(root);
  pm::codec::ReleaseCharsetTable();
}

BENCHMARK(BM_WalkFaxMail)->Arg(20 * 1000)->Arg(200 * 1000)->Arg(2 * 1000 * 1000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
