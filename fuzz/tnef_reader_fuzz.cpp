// The TNEF reader over any bytes, handed in pieces whose sizes the input
// picks (the first byte), as decoded lines arrive. Invariants: the same
// files and the same outcome whatever the pieces; a file's data is never
// more than the stream; names stay within the title and property bounds;
// a stream that did not read says why, one that did says nothing.
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "pipeline/tnef_reader.h"

using pm::fuzz::Check;
using pm::pipeline::TnefReader;

namespace {

class Recorded : public pm::pipeline::TnefEvents {
 public:
  bool BeginFile() override {
    seen.push_back("begin");
    return seen.size() < 10000;
  }
  void FileData(std::string_view bytes) override {
    Check(!seen.empty(), "data before a file");
    data_bytes += bytes.size();
    seen.back() += bytes;
  }
  void FileTitle(std::string name) override {
    Check(name.size() <= TnefReader::kMaxTitleBytes, "a title without bound");
    seen.push_back("title " + name);
  }
  void FileLongName(std::string name) override {
    Check(name.size() <= 3 * TnefReader::kMaxPropertyBytes, "a long name without bound");
    seen.push_back("long " + name);
  }
  std::vector<std::string> seen;
  std::size_t data_bytes = 0;
};

struct Outcome {
  std::vector<std::string> seen;
  bool read;
  std::string error;
};

Outcome Run(std::string_view stream, std::size_t piece) {
  Recorded events;
  TnefReader reader(events);
  for (std::size_t at = 0; at < stream.size(); at += piece) reader.Push(stream.substr(at, piece));
  const bool read = reader.Finish();
  Check(read == reader.error().empty(), "an outcome and its reason disagree");
  Check(events.data_bytes <= stream.size(), "more data than the stream");
  return {events.seen, read, reader.error()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = 1 + data[0] % 64;
  std::string_view stream(reinterpret_cast<const char*>(data) + 1, size - 1);
  const Outcome whole = Run(stream, stream.empty() ? 1 : stream.size());
  const Outcome pieces = Run(stream, piece);
  Check(whole.seen == pieces.seen, "the files depend on how the bytes arrive");
  Check(whole.read == pieces.read && whole.error == pieces.error, "the outcome depends on how the bytes arrive");
  return 0;
}
