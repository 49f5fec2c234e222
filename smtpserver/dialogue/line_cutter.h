// Cuts the bytes a client sends into SMTP lines (RFC 5321: every line ends
// with CR LF). A parser without I/O: the read event appends what arrived,
// then takes lines out one by one until none is complete.
//
// LIMITS:
//  - only CR LF ends a line; a bare CR or LF is part of the line;
//  - every byte is kept, NUL bytes too: dropping one would let "\r\n\0.\r\n"
//    end the data here while a relay before us reads it as message text,
//    and a client could smuggle a second message past that relay. The
//    dialogue decides what a NUL means in a command line;
//  - a line longer than the limit the caller gives for it is not held:
//    its bytes are dropped up to its CR LF and the caller is told twice,
//    when it passes the limit and when its end has come. The limit is given
//    per line, so a command line and a message line can have different caps.
//
// Memory: the cutter holds the bytes of one read event that are not yet
// handed out, plus the unfinished line at its end, never more than the
// line limit; once the held bytes shrink, a buffer grown for a long line is
// given back.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace pm::smtp {

// Position of the first CR LF in `text` at or after `from`, or npos.
inline std::size_t FindLineEnd(std::string_view text, std::size_t from = 0) { return text.find("\r\n", from); }

class LineCutter {
 public:
  struct Cut {
    enum class Kind {
      kNone,         // no complete line is held; append more bytes
      kLine,         // `line` is the next line, without its CR LF
      kTooLong,      // a line passed the limit; it is dropped up to its CR LF
      kTooLongEnd,   // the CR LF of a dropped line has come
    };
    Kind kind = Kind::kNone;
    std::string_view line;  // kLine only; valid until the next call
    // kTooLong: its CR LF was already held, so no kTooLongEnd follows.
    bool complete = false;
  };

  // Appends received bytes, all of them.
  void Append(std::string_view bytes);

  // The next line, or what happened instead. `max_line` is the longest line
  // (without CR LF) accepted now.
  Cut Next(std::size_t max_line);

  // Drops every byte held, the unfinished line included, and forgets a line
  // being dropped; returns how many bytes went. For the switch to TLS, after
  // which nothing received before it may count.
  std::size_t Clear();

  // Bytes held and not yet handed out.
  std::size_t held() const { return buffer_.size() - start_; }
  // True while the bytes of a too-long line are being dropped.
  bool dropping() const { return dropping_; }
  std::size_t capacity() const { return buffer_.capacity(); }

 private:
  void Compact();

  std::string buffer_;
  std::size_t start_ = 0;  // first byte not handed out
  std::size_t scan_ = 0;   // where the search for CR LF goes on
  bool dropping_ = false;
};

}  // namespace pm::smtp
