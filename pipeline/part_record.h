// One record per MIME nesting level of the message being walked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace pm::pipeline {

// Content-Transfer-Encoding values the walker decodes; any other leaves the
// part uncollected.
enum : int32_t {
  kEncodingNone = 0,
  kEncodingBase64 = 1,
  kEncodingQuotedPrintable = 2,
  kEncoding7bit = 3,
  kEncoding8bit = 4,
  kEncodingUuencode = 5,  // x-uuencode: "begin" and "end" lines around uuencoded data
};

// Text fields hold at most 255 characters (longer texts are cut), and
// HeaderValue at most kMaxHeaderValueLength, which bounds what one level can
// hold whatever a header sends.
struct PartRecord {
  std::string Boundary;      // "--" + the boundary parameter; a body part's copy of its parent's
  std::string ContentType;   // lower-case media type, up to the first ";"
  std::string FileName;      // the attachment's name, then the full path to write
  std::string EncodingText;  // the raw Content-Transfer-Encoding value
  std::string HeaderName;    // the field being gathered; empty between fields
  std::string HeaderValue;   // its value, continuation lines appended
  bool Allowed = false;                // the name has an allowed extension
  bool AttachmentDisposition = false;  // the part is an attachment (Content-Disposition type "attachment")
  bool Open = false;            // lines holding the boundary do not end this level
  bool HeaderComplete = false;  // the field in HeaderName has no more continuation lines
  int32_t Encoding = kEncodingNone;
  bool InBody = false;  // an accepted attachment's body is being decoded

  // FileName is held for the attachment being collected (a NameReservation
  // in the walker's stream); let go when the level ends without the
  // attachment being saved.
  bool NameReserved = false;
  // Content-Type message/rfc822: the body is a message of its own.
  bool EnclosedMessage = false;
  // Content-Type of a signature (S/MIME, OpenPGP): never saved or refused.
  bool Signature = false;

  // The whole media type of the Content-Type, lower case, also without
  // parameters.
  std::string MediaType;
  // A Content-Disposition field came.
  bool HasDisposition = false;
  // The Content-Type named a file (TypeName, possibly empty); with
  // AttachmentOnly it counts once the header block has shown no
  // Content-Disposition.
  bool TypeNamed = false;
  std::string TypeName;
  // A file name was given but nothing of it is left (empty, "..", a folder).
  bool EmptyName = false;
  // The level's header block has ended (its first blank line).
  bool HeaderEnded = false;
  // Bytes of the level's header block so far.
  std::size_t HeaderBytes = 0;
};

// The root record begins every message: empty, but open and complete.
inline PartRecord RootPartRecord() {
  PartRecord root;
  root.Open = true;
  root.HeaderComplete = true;
  return root;
}

// Last in, first out; the top is back().
using PartStack = std::vector<PartRecord>;

}  // namespace pm::pipeline
