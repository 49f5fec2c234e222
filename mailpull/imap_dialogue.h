// The IMAP4rev1 response rules (RFC 3501, 7.) without any I/O: bytes from the
// server go in, complete responses come out. Literals ("{n}" CR LF and n
// octets) are kept in the response when small, or handed to a sink as they
// arrive (the body of a message).
//
// LIMITS: a line outside literals is at most kMaxImapLineBytes, a response
// with its kept literals at most kMaxImapResponseBytes, a literal handed to a
// sink at most kMaxImapLiteralBytes. A server that passes one is met with a
// FetchError that ends the run: none of them is needed by any mailbox.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

namespace pm::mailpull {

inline constexpr std::size_t kMaxImapLineBytes = 64 * 1024;
inline constexpr std::size_t kMaxImapResponseBytes = 1024 * 1024;
inline constexpr int64_t kMaxImapLiteralBytes = int64_t{1} << 30;

struct ImapResponse {
  enum class Kind {
    kUntagged,      // "* ..."
    kContinuation,  // "+ ..."
    kTagged,        // "<tag> OK|NO|BAD ..."
  };
  Kind kind = Kind::kUntagged;
  std::string tag;                    // kTagged only
  // The response after "* ", "+ " or the tag and its blank, its lines joined
  // without their CR LF; a literal stays as its "{n}" marker.
  std::string text;
  std::vector<std::string> literals;  // the kept literals, in order
  // Everything received for it as it came, without the literals handed to
  // a sink: what the log shows.
  std::string raw;

  // The first word of `text` in upper case: "OK", "NO", "BAD", "BYE",
  // "PREAUTH", "CAPABILITY", or a number ("23" of "23 EXISTS").
  std::string Word(std::size_t index = 0) const;
  bool Ok() const { return Word() == "OK"; }
};

// Takes the literals that a response's line announces, instead of the
// response keeping them.
class ImapLiteralSink {
 public:
  virtual ~ImapLiteralSink() = default;
  // `line` is the response so far as it came ("* " or the tag included), up
  // to and including the "{n}" marker.
  // True: the n octets go to LiteralData (possibly in several calls), then
  // LiteralEnd. False: the response keeps them (within its bound).
  virtual bool TakeLiteral(std::string_view line, int64_t size) = 0;
  virtual void LiteralData(std::string_view bytes) = 0;
  virtual void LiteralEnd() = 0;
};

class ImapResponseParser {
 public:
  // Parses `bytes` as far as they go; complete responses wait in Next().
  // Throws FetchError when a bound is passed or a literal marker is broken.
  void Push(std::string_view bytes);
  // The oldest complete response not yet taken.
  bool Next(ImapResponse& response);
  // Null: every literal is kept in its response. `sink` must outlive its use.
  void SetLiteralSink(ImapLiteralSink* sink) { sink_ = sink; }
  // A response has begun and not yet ended.
  bool InResponse() const { return !current_.raw.empty() || !line_.empty() || literal_left_ > 0; }

 private:
  void EndOfLine();
  void Finish();

  ImapResponse current_;
  std::string line_;            // the unfinished line, without CR LF
  int64_t literal_left_ = 0;    // octets of the literal still to come
  bool literal_to_sink_ = false;
  ImapLiteralSink* sink_ = nullptr;
  std::deque<ImapResponse> done_;
};

// "{123}" or "{123+}" at the end of `line` (RFC 7888): its size; -1 when
// the line ends without a marker, kBadLiteralMarker when the digits do not
// fit in 32 bits.
inline constexpr int64_t kBadLiteralMarker = -2;
int64_t LiteralMarkerSize(std::string_view line);

// `text` as an IMAP quoted string: in double quotes, with '\' and '"'
// escaped. Empty when it holds a byte a quoted string cannot carry (NUL, CR,
// LF).
std::string ImapQuoted(std::string_view text);

// The atoms of a response text, with blanks, parentheses and square
// brackets as separators: `1 FETCH (UID 5 FLAGS (\Seen))` gives "1",
// "FETCH", "UID", "5", "FLAGS", "\Seen". A quoted string is one atom, without
// its quotes and escapes.
std::vector<std::string> ImapAtoms(std::string_view text);

// The value after `name` in a response code or a FETCH list, e.g. "UID" in
// "1 FETCH (UID 42 RFC822.SIZE 1000)" gives "42"; "UIDVALIDITY" in "OK
// [UIDVALIDITY 7] ..." gives "7". Empty when absent. The name is matched
// without regard to case.
std::string ImapItem(std::string_view text, std::string_view name);

// A decimal number of at most 10 digits that fits in an unsigned 32-bit
// integer (UIDs, UIDVALIDITY, sizes); -1 otherwise.
int64_t ImapNumber(std::string_view text);

}  // namespace pm::mailpull
