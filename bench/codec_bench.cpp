// Decoding speed of attachment bodies: the line decoders as the MIME walker
// calls them (one 76-character line at a time into one growing buffer) and
// the whole-text base64 decoder. Throughput counts encoded input bytes, line
// ends included.
//
// PM_CODEC_BENCH_BODY may name a base64 file (lines of any length, LF or CR
// LF) to decode instead of the generated body, so that other decoders can be
// timed on the same bytes.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "mailcodec/base64.h"
#include "mailcodec/quoted_printable.h"

namespace {

constexpr std::size_t kBodyBytes = 32 << 20;  // decoded size of the generated bodies
constexpr std::size_t kLineLength = 76;

// Reproducible bytes: xorshift64.
std::string RandomBytes(std::size_t size, uint64_t seed) {
  std::string bytes(size, '\0');
  uint64_t x = seed;
  for (char& c : bytes) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x >> 32);
  }
  return bytes;
}

// A body as a file holds it, and its lines without their line ends.
struct Body {
  std::string text;
  std::vector<std::string_view> lines;
  std::size_t decoded_size = 0;
};

void CutLines(Body& body) {
  std::string_view rest = body.text;
  while (!rest.empty()) {
    std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    body.lines.push_back(line);
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
}

const Body& Base64Body() {
  static const Body body = [] {
    Body b;
    if (const char* path = std::getenv("PM_CODEC_BENCH_BODY")) {
      std::ifstream file(path, std::ios::binary);
      b.text.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    } else {
      const std::string encoded = pm::codec::EncodeBase64(RandomBytes(kBodyBytes, 0x9E3779B97F4A7C15u));
      for (std::size_t at = 0; at < encoded.size(); at += kLineLength) {
        b.text.append(encoded, at, kLineLength);
        b.text += "\r\n";
      }
    }
    CutLines(b);
    b.decoded_size = b.text.size() / 4 * 3;
    return b;
  }();
  return body;
}

// Mostly Latin text with some 8-bit letters, encoded the way mail clients do:
// "=XX" for "=" and 8-bit bytes, soft line breaks before 76 characters.
const Body& QuotedPrintableBody() {
  static const Body body = [] {
    const std::string random = RandomBytes(kBodyBytes, 42);
    static constexpr char kHex[] = "0123456789ABCDEF";
    static constexpr std::string_view kWords = "the quick brown fox jumps over lazy dogs and caf";
    Body b;
    std::string line;
    for (unsigned char r : random) {
      char c = kWords[r % kWords.size()];
      if (r >= 0xF0) c = static_cast<char>(0xE0 | (r & 15));  // an 8-bit letter
      if (r == 0xEF) c = '=';
      std::string piece = (c == '=' || static_cast<unsigned char>(c) >= 0x80)
                              ? std::string{'=', kHex[(c >> 4) & 15], kHex[c & 15]}
                              : std::string(1, c);
      if (line.size() + piece.size() > kLineLength - 1) {
        b.text += line + "=\r\n";
        line.clear();
      }
      line += piece;
    }
    b.text += line + "\r\n";
    CutLines(b);
    b.decoded_size = kBodyBytes;
    return b;
  }();
  return body;
}

void BM_DecodeBase64Line(benchmark::State& state) {
  const Body& body = Base64Body();
  std::string stream;
  stream.reserve(body.decoded_size + 64);
  for (auto _ : state) {
    stream.clear();
    for (std::string_view line : body.lines) pm::codec::DecodeBase64Line(stream, line);
    benchmark::DoNotOptimize(stream.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(body.text.size()));
}
BENCHMARK(BM_DecodeBase64Line)->Unit(benchmark::kMillisecond);

void BM_DecodeQuotedPrintableLine(benchmark::State& state) {
  const Body& body = QuotedPrintableBody();
  std::string stream;
  stream.reserve(body.text.size() + 64);
  for (auto _ : state) {
    stream.clear();
    for (std::string_view line : body.lines) pm::codec::DecodeQuotedPrintableLine(stream, line);
    benchmark::DoNotOptimize(stream.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(body.text.size()));
}
BENCHMARK(BM_DecodeQuotedPrintableLine)->Unit(benchmark::kMillisecond);

void BM_DecodeBase64(benchmark::State& state) {
  const Body& body = Base64Body();
  for (auto _ : state) {
    std::string bytes = pm::codec::DecodeBase64(body.text);
    benchmark::DoNotOptimize(bytes.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(body.text.size()));
}
BENCHMARK(BM_DecodeBase64)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
