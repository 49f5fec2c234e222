// A TNEF stream (application/ms-tnef, Outlook's "winmail.dat"), read as its
// decoded bytes arrive: the files it carries, as events. The stream is a
// signature (0x223E9F78), a two-byte key, then attributes, each a level
// byte, a 32-bit id, a 32-bit length, the data and a 16-bit checksum (the
// sum of the data bytes), all little-endian. A file begins with its
// attAttachRenddata; attAttachTitle names it, attAttachData holds its bytes
// and attAttachment its MAPI properties, among them the long name, which
// comes after the data.
//
// The reader does no I/O. It holds at most one attribute header and the
// data of the attributes it reads whole (a title of kMaxTitleBytes, a
// property list of kMaxPropertyBytes; larger ones are only summed): the
// bytes of a file are handed on as they come, and every other attribute is
// skipped. A length is never trusted: an attribute that claims more than
// the part holds is found out when the part ends (Finish).
//
// LIMITS: only files (attach type 1) are reported; OLE objects, embedded
// messages (their data is a TNEF stream inside the property list) and data
// given only as PR_ATTACH_DATA_BIN are not. An 8-bit name is taken in the
// ANSI code page as it is; a Unicode long name is converted to it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace pm::pipeline {

// What a TNEF stream carries, in the order of the stream. The reader calls
// these from Push(); they must not destroy the reader.
class TnefEvents {
 public:
  virtual ~TnefEvents() = default;
  // A file begins (the previous one, if any, is complete). False stops the
  // reading: the stream then counts as not read.
  virtual bool BeginFile() = 0;
  // The next bytes of the current file's data.
  virtual void FileData(std::string_view bytes) = 0;
  // The file's short name (attAttachTitle) and its long name
  // (PR_ATTACH_LONG_FILENAME), without their NUL, in the ANSI code page.
  virtual void FileTitle(std::string name) = 0;
  virtual void FileLongName(std::string name) = 0;
};

class TnefReader {
 public:
  static constexpr uint32_t kSignature = 0x223E9F78;
  static constexpr std::size_t kMaxTitleBytes = 4 * 1024;
  static constexpr std::size_t kMaxPropertyBytes = 256 * 1024;

  // `events` must outlive the reader.
  explicit TnefReader(TnefEvents& events) : events_(events) {}

  // The next decoded bytes of the part. Ignored once the stream failed.
  void Push(std::string_view bytes);

  // The part has ended: true when it held a whole TNEF stream, its last
  // attribute complete; otherwise failed() and error() say why.
  bool Finish();

  bool failed() const { return state_ == State::kFailed; }
  // Why the stream was not read, for the log; empty while it is.
  const std::string& error() const { return error_; }

 private:
  enum class State { kSignature, kHeader, kData, kChecksum, kFailed };

  void Fail(std::string why);
  void StartAttribute();
  void TakeData(std::string_view bytes);
  void EndAttribute();
  void ReadProperties(std::string_view list);

  TnefEvents& events_;
  State state_ = State::kSignature;
  std::string error_;
  // The fixed-size piece being gathered: signature and key, an attribute
  // header, or a checksum.
  std::string fixed_;
  uint8_t level_ = 0;
  uint32_t id_ = 0;
  uint32_t length_ = 0;
  uint32_t left_ = 0;  // data bytes of the attribute still to come
  uint16_t sum_ = 0;
  // The data of an attribute read whole, up to its bound.
  std::string held_;
  bool holding_ = false;
  bool in_file_ = false;  // the current attachment is a file
};

}  // namespace pm::pipeline
