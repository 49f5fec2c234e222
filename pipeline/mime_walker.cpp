#include "pipeline/mime_walker.h"

#include <exception>

#include "mailcodec/base64.h"
#include "mailcodec/header_words.h"
#include "mailcodec/quoted_printable.h"
#include "mailcodec/uuencode.h"
#include "pipeline/file_names.h"
#include "pipeline/header_parameters.h"
#include "pipeline/media_types.h"
#include "platform/fs.h"

namespace pm::pipeline {
namespace {

constexpr std::string_view kFetchPrefix = "## ";

bool BeginsWithBlank(std::string_view line) { return !line.empty() && (line[0] == ' ' || line[0] == '\t'); }

bool Contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// One pair of enclosing double quotes removed, a doubled quote inside them
// read as one; the text after the closing quote is not part of the value. A
// text that does not begin with a quote is returned as it is.
std::string Dequote(std::string_view text) {
  if (text.empty() || text.front() != '"') return std::string(text);
  std::string value;
  for (std::size_t i = 1; i < text.size(); ++i) {
    if (text[i] == '"') {
      if (i + 1 < text.size() && text[i + 1] == '"') {
        value += '"';
        ++i;
        continue;
      }
      break;
    }
    value += text[i];
  }
  return value;
}

// An unquoted parameter value ends at the first ";" (RFC 2045), blanks
// around it dropped; a quoted one at its closing quote.
std::string ParameterValue(std::string_view text) {
  text = Trim(text);
  if (!text.empty() && text.front() == '"') return Dequote(text);
  return std::string(Trim(text.substr(0, text.find(';'))));
}

// The media type: the lower-case text before the first ";", empty when the
// value has none.
std::string MediaType(std::string_view value) {
  std::size_t semicolon = value.find(';');
  if (semicolon == std::string_view::npos) return {};
  return Cut(ToLowerAscii(Trim(value.substr(0, semicolon))));
}

// `line` equals `boundary` + "--", ignoring case; without building the
// text, as this runs for every body line.
bool IsClosingDelimiter(std::string_view line, std::string_view boundary) {
  return line.size() == boundary.size() + 2 && EqualsIgnoreCase(line.substr(0, boundary.size()), boundary) &&
         line.substr(boundary.size()) == "--";
}

// The media type of a field value up to its first ";" or its end, lower
// case: unlike MediaType, also for a value without parameters.
std::string FullMediaType(std::string_view value) {
  return Cut(ToLowerAscii(Trim(value.substr(0, std::min(value.find(';'), value.size())))));
}

// The disposition type (RFC 2183) is "attachment", with parameters or
// without: scanners send a bare "attachment".
bool IsAttachmentDisposition(std::string_view value) {
  return EqualsIgnoreCase(Trim(value.substr(0, std::min(value.find(';'), value.size()))), "attachment");
}

// Signatures of a signed message (S/MIME, OpenPGP): not a document to fax,
// and not a refused file either.
bool IsSignatureType(std::string_view media_type) {
  return media_type == "application/pkcs7-signature" || media_type == "application/x-pkcs7-signature" ||
         media_type == "application/pgp-signature";
}

// mailpull: the files saved for a message whose task is not written; no
// task will name them.
void RemoveUntaskedFiles(MessageResult& result) {
  for (const std::string& file : result.SavedFiles)
    if (platform::RemoveFile(file) && result.journal) result.journal->GaveUp(file);
  result.SavedFiles.clear();
}

}  // namespace

MimeWalker::MimeWalker(WalkerContext context)
    : context_(std::move(context)),
      journal_(context_.keep_journal ? std::make_unique<StoreJournal>(context_.temp_dir, context_.part_prefix)
                                     : nullptr),
      stream_(std::make_unique<AttachmentStream>(context_.part_prefix, journal_.get(), !IsSmtp())) {
  Reset();
}

MimeWalker::~MimeWalker() {
  Abandon();
  if (!IsSmtp()) RemoveUntaskedFiles(result_);
}

void MimeWalker::Reset() {
  Abandon();
  if (!IsSmtp()) RemoveUntaskedFiles(result_);
  if (journal_) journal_->Close();  // the store of the message before has ended
  stack_.clear();
  stack_.push_back(RootPartRecord());
  previous_line_.clear();
  result_ = MessageResult();
  result_.journal = journal_.get();
  held_dot_ = false;
  ended_ = false;
  outer_header_ = true;
  parts_ = 0;
  base64_carry_.clear();
}

void MimeWalker::DecodeContent(std::string_view line) {
  if (ended_) return;
  auto walk_guarded = [this](std::string_view text) {
    try {
      Walk(text);
    } catch (const std::exception& error) {
      Log(std::string("DecodeContent generate exception: ") + error.what());
      NoteStoreError(error.what());
    }
  };
  if (held_dot_) {
    held_dot_ = false;
    walk_guarded(".");
  }
  // mailpull hands in the final "." of the reply as a line of its own; in a
  // body that only the end of the message completes it must not become data.
  if (!IsSmtp() && line == "." && !stack_.empty() && stack_.back().InBody && stack_.back().Boundary.empty()) {
    held_dot_ = true;
    return;
  }
  walk_guarded(line);
}

void MimeWalker::EndOfMessage() {
  if (ended_) return;
  ended_ = true;
  held_dot_ = false;
  try {
    // A message that is one attachment, without a multipart body: its level
    // has no boundary, so the end of the message is its closing boundary.
    if (!stack_.empty() && stack_.back().InBody && stack_.back().Boundary.empty()) CompleteAttachment();
  } catch (const std::exception& error) {
    Log(std::string("DecodeContent generate exception: ") + error.what());
    NoteStoreError(error.what());
  }
  SaveDeferred();
  Abandon();
}

void MimeWalker::Abort() {
  ended_ = true;
  held_dot_ = false;
  Abandon();
}

void MimeWalker::Abandon() {
  stream_->Discard();
  deferred_.clear();  // never saved: no file of theirs is left
  for (PartRecord& part : stack_) DropReservation(part);
  DropUuBlock();
  tnef_.reset();
}

void MimeWalker::DropUuBlock() {
  uu_block_ = false;
  DropReservation(uu_part_);
  uu_part_ = PartRecord();
}

void MimeWalker::BeginUuBlock(PartRecord& part, const std::string& name) {
  part.HeaderName.clear();
  uu_block_ = true;
  uu_part_ = PartRecord();
  uu_part_.Encoding = kEncodingUuencode;
  RunFileNameSteps(uu_part_, name);
  if (uu_part_.EmptyName) RunFileNameSteps(uu_part_, "attachment");
}

void MimeWalker::ContinueUuBlock(std::string_view line) {
  if (!codec::IsUuEndLine(line)) {
    if (uu_part_.Allowed) AddToStream(uu_part_, line);
    return;
  }
  if (uu_part_.Allowed) {
    if (stream_->size() == 0) {
      Log("Empty file not saved: " + ExtractFileName(uu_part_.FileName));
    } else {
      Log("Success decode file: " + ExtractFileName(uu_part_.FileName));
      SaveFile(uu_part_);
    }
  }
  DropUuBlock();
}

void MimeWalker::DropReservation(PartRecord& part) {
  if (!part.NameReserved) return;
  stream_->LetGo(part.FileName);
  part.NameReserved = false;
}

void MimeWalker::Log(std::string_view text) {
  if (IsSmtp()) {
    context_.log->Line(text);
  } else {
    std::string line(kFetchPrefix);
    line += text;
    context_.log->Line(line);
  }
}

void MimeWalker::LogSmtpOnly(std::string_view text) {
  if (IsSmtp()) context_.log->Line(text);
}

void MimeWalker::Pop() {
  // A uuencoded block that its part's end cut short.
  if (uu_block_) DropUuBlock();
  if (stack_.back().Tnef) tnef_.reset();
  DropReservation(stack_.back());
  stack_.pop_back();
}

void MimeWalker::Walk(std::string_view line) {
  if (stack_.empty()) return;
  PartRecord& part = stack_.back();

  // Step 1: a line with the boundary ends a part that is not open.
  if (!part.Boundary.empty() && !part.Open && Contains(line, part.Boundary)) {
    if (part.Tnef) {
      FinishTnef(part);
    } else if (IsCollected(part)) {
      Log("Empty file not saved: " + ExtractFileName(part.FileName));
    }
    LogSmtpOnly("End boundary: " + part.Boundary);
    Pop();
    LogSmtpOnly("Boundary level = " + std::to_string(stack_.size()));
    previous_line_.assign(line);
    return;
  }

  // A uuencoded file in message text ("begin 644 name" ... "end").
  if (uu_block_) {
    ContinueUuBlock(line);
    previous_line_.assign(line);
    return;
  }
  if (part.HeaderEnded && !part.InBody && !IsCollected(part) &&
      (part.MediaType.empty() || part.MediaType == "text/plain")) {
    if (std::optional<std::string> name = codec::UuBeginName(line)) {
      BeginUuBlock(part, *name);
      previous_line_.assign(line);
      return;
    }
  }

  if (!part.HeaderEnded && !part.InBody) {
    part.HeaderBytes += line.size() + 2;
    if (part.HeaderBytes > kMaxHeaderBytes) {
      StopWalk("Message not decoded further: a part header of more than " + std::to_string(kMaxHeaderBytes) +
               " bytes");
      return;
    }
  }

  // Step 2: header gathering. A field is known one line late, when the
  // next line shows whether it continues.
  if (!part.InBody) {
    if (part.HeaderName.empty()) {
      part.HeaderValue.clear();
      std::size_t colon = previous_line_.find(':');
      if (colon != std::string::npos && previous_line_.front() != '-') {
        std::string_view previous(previous_line_);
        part.HeaderName = Cut(std::string(Trim(previous.substr(0, colon))));
        part.HeaderValue = CutHeaderValue(std::string(Trim(previous.substr(colon + 1))));
        part.HeaderComplete = false;
      }
    }
    if (!part.HeaderName.empty() && !part.HeaderComplete) {
      if (BeginsWithBlank(line)) {
        // Unfolded whole, RFC 2231 sections included: a file name is
        // decoded from all of it before any limit applies.
        part.HeaderValue += ' ';
        part.HeaderValue += Trim(line);
        part.HeaderValue = CutHeaderValue(std::move(part.HeaderValue));
        // PreviousLine stays the field's first line, so the next line may
        // continue the field too.
        return;
      }
      part.HeaderComplete = true;
    }
  }

  // Step 3: a complete header field.
  if (!part.HeaderName.empty()) {
    if (ActOnField(part)) {
      previous_line_.assign(line);
      part.HeaderName.clear();
      if (line.empty()) EndOfHeaderBlock(part);
    }
    return;
  }

  // Step 4: a line outside a header field.
  if (IsClosingDelimiter(previous_line_, part.Boundary)) {
    Log("End boundary: " + part.Boundary);
    Pop();
    LogSmtpOnly("Boundary level = " + std::to_string(stack_.size()));
    previous_line_.assign(line);
    return;
  }
  if (!part.Boundary.empty() && EqualsIgnoreCase(previous_line_, part.Boundary)) {
    if (stack_.size() >= kMaxNestingLevels) {
      StopWalk("Message not decoded further: more than " + std::to_string(kMaxNestingLevels) + " nested levels");
      return;
    }
    if (++parts_ > kMaxParts) {
      StopWalk("Message not decoded further: more than " + std::to_string(kMaxParts) + " parts");
      return;
    }
    std::string boundary = part.Boundary;
    Log("Begin boundary: " + boundary);
    PartRecord body_part;
    body_part.Boundary = boundary;
    // The line is the part's first header line, or, for a part without
    // header fields, the blank line before its body.
    body_part.HeaderEnded = line.empty();
    body_part.HeaderBytes = line.size() + 2;
    stack_.push_back(std::move(body_part));
    LogSmtpOnly("Boundary level = " + std::to_string(stack_.size()));
    previous_line_.assign(line);
    return;
  }
  if (IsCollected(part)) {
    part.Open = true;
    if (!part.Boundary.empty() && Contains(line, part.Boundary)) {
      CompleteAttachment();
      previous_line_.assign(line);
      return;
    }
    part.InBody = true;
    AddToStream(part, line);
    if (stack_.empty()) return;  // a bound stopped the walk
  }

  // Step 5.
  previous_line_.assign(line);
  part.HeaderName.clear();
  if (line.empty() && !part.InBody) EndOfHeaderBlock(part);
}

bool MimeWalker::IsCollected(const PartRecord& part) const {
  return part.Encoding >= kEncodingBase64 && part.Encoding <= kEncodingUuencode && (part.Allowed || part.Tnef) &&
         (!settings().AttachmentOnly || part.AttachmentDisposition);
}

void MimeWalker::StopWalk(const std::string& why) {
  Log(why);
  // What is complete stays (deferred saves included); the rest is dropped.
  stream_->Discard();
  for (PartRecord& part : stack_) DropReservation(part);
  DropUuBlock();
  tnef_.reset();
  stack_.clear();
}

void MimeWalker::EndOfHeaderBlock(PartRecord& part) {
  if (stack_.size() == 1) outer_header_ = false;
  if (!part.HeaderEnded) {
    part.HeaderEnded = true;
    DecideName(part);
  }
  if (!part.EnclosedMessage) return;
  // A forwarded message (message/rfc822): its body is a message of its own,
  // walked on this level as if this part had begun there, with the level's
  // boundary still ending it. Its headers name its own parts only.
  PartRecord message;
  message.Boundary = std::move(part.Boundary);
  message.Open = part.Open;
  part = std::move(message);
}

void MimeWalker::DecideName(PartRecord& part) {
  if (part.Signature || part.EnclosedMessage || !part.FileName.empty()) return;
  if (part.MediaType.rfind("multipart/", 0) == 0) return;
  const bool attachment_only = settings().AttachmentOnly;
  // A scanner's form: a document named in its Content-Type alone.
  if (attachment_only && !part.HasDisposition && part.TypeNamed && !IsTextMediaType(part.MediaType))
    part.AttachmentDisposition = true;
  if (attachment_only && !part.AttachmentDisposition) return;
  if (attachment_only && part.TypeNamed) {
    RunFileNameSteps(part, part.TypeName);
    if (!part.FileName.empty()) return;
  }
  // An attachment whose name gave nothing, or that has none: named after
  // its type, so that it is saved or reported rather than lost.
  if (part.EmptyName || part.AttachmentDisposition)
    RunFileNameSteps(part, "attachment" + ExtensionForMediaType(part.MediaType));
}

bool MimeWalker::ActOnField(PartRecord& part) {
  const std::string name = ToLowerAscii(part.HeaderName);
  const std::string& value = part.HeaderValue;

  // Only the outer message's own header names its sender and recipient; a
  // forwarded message or a body line that looks like a field does not.
  if (!IsSmtp() && outer_header_ && stack_.size() == 1) {
    if (name == "from" && result_.SenderAddress.empty()) {
      result_.SenderAddress = value;
      std::size_t open = value.find('<');
      if (open != std::string::npos) {
        std::size_t close = value.find('>');
        result_.SenderAddress =
            (close == std::string::npos || close < open) ? std::string() : value.substr(open + 1, close - open - 1);
      }
      result_.SenderAddress = Cut(std::move(result_.SenderAddress));
      Log("From: " + result_.SenderAddress);
    } else if (name == "subject") {
      result_.DecodedSubject = Cut(codec::DecodeHeaderValue(value));
      Log("Subject: " + result_.DecodedSubject);
    }
  }

  if (name == "content-type") {
    if (part.ContentType.empty()) part.ContentType = MediaType(value);
    const std::string media_type = FullMediaType(value);
    if (part.MediaType.empty()) part.MediaType = media_type;
    part.EnclosedMessage = media_type == "message/rfc822";
    // A forwarded message is walked as a message: the message itself is
    // neither saved nor reported, as a signature is not.
    if (IsSignatureType(media_type)) part.Signature = true;
    if (part.Signature || part.EnclosedMessage) NeverAFile(part);
    if (part.ContentType.rfind("multipart", 0) == 0) {
      std::size_t at = FindNoCase(value, "boundary=");
      if (at != std::string::npos) {
        std::string_view rest = std::string_view(value).substr(at + 9);
        if (rest.empty()) return false;
        std::string boundary;
        if (rest.front() == '"') {
          rest.remove_prefix(1);
          boundary = std::string(rest.substr(0, rest.find('"')));
        } else {
          boundary = ParameterValue(rest);
        }
        if (boundary.empty()) return false;
        part.Boundary = Cut("--" + boundary);
        part.Open = true;
      }
    } else {
      std::optional<std::string> file_name = FindParameter(value, "name");
      if (!file_name) file_name = FindParameter(value, "filename");
      if (file_name && !settings().AttachmentOnly) return RunFileNameSteps(part, *file_name);
      if (file_name) {
        // Decided at the end of the header block (DecideName), once it is
        // known whether a Content-Disposition says otherwise.
        part.TypeNamed = true;
        part.TypeName = CutHeaderValue(std::move(*file_name));
      }
    }
  } else if (name == "content-disposition") {
    if (part.ContentType.empty()) part.ContentType = MediaType(value);
    part.HasDisposition = true;
    part.AttachmentDisposition = IsAttachmentDisposition(value);
    if (settings().AttachmentOnly && !part.AttachmentDisposition) {
      Log("Attachment only");
    } else if (!part.Allowed && !part.Tnef) {
      std::optional<std::string> file_name = FindParameter(value, "filename");
      if (file_name) return RunFileNameSteps(part, *file_name);
    }
  } else if (name == "content-transfer-encoding") {
    part.EncodingText = Cut(value);
    if (EqualsIgnoreCase(value, "base64")) {
      part.Encoding = kEncodingBase64;
    } else if (EqualsIgnoreCase(value, "7bit")) {
      part.Encoding = kEncoding7bit;
    } else if (EqualsIgnoreCase(value, "8bit")) {
      part.Encoding = kEncoding8bit;
    } else if (EqualsIgnoreCase(value, "quoted-printable")) {
      part.Encoding = kEncodingQuotedPrintable;
    } else if (EqualsIgnoreCase(value, "x-uuencode") || EqualsIgnoreCase(value, "uuencode") ||
               EqualsIgnoreCase(value, "x-uue")) {
      part.Encoding = kEncodingUuencode;
    }
  }
  return true;
}

void MimeWalker::NeverAFile(PartRecord& part) {
  if (part.FileName.empty()) return;
  if (part.Tnef) {
    part.Tnef = false;
    tnef_.reset();
  }
  // Named before its type was known: neither kept nor refused.
  if (part.Allowed) {
    DropReservation(part);
    part.Allowed = false;
  } else {
    result_.InvalidFiles.erase(part.FileName);
  }
  part.FileName.clear();
}

bool MimeWalker::RunFileNameSteps(PartRecord& part, const std::string& decoded) {
  DropReservation(part);
  part.Allowed = false;
  part.FileName.clear();
  if (part.Tnef) {
    part.Tnef = false;
    tnef_.reset();
  }
  if (part.Signature || part.EnclosedMessage) return true;
  if (&part != &uu_part_ && settings().ReadTnef && BeginTnefPart(part, decoded)) return true;

  std::optional<UniqueFileName> unique = ReserveFileName(part, decoded);
  if (!unique) return true;
  part.Allowed = true;
  part.FileName = std::move(unique->path);
  part.NameReserved = true;
  stream_->Begin(part.FileName, std::move(unique->reservation));
  base64_carry_.clear();
  return true;
}

std::optional<UniqueFileName> MimeWalker::ReserveFileName(PartRecord& part, const std::string& decoded) {
  std::optional<std::string> name = SafeAttachmentName(decoded);
  if (name) name = FitFileName(*name, kMaxFieldLength);
  if (!name) {
    // Nothing of the name is left (empty, "..", a folder): another
    // parameter may still name the file, else its type does (DecideName).
    part.EmptyName = true;
    return std::nullopt;
  }
  part.FileName = std::move(*name);
  Log("Starting decode file: " + part.FileName);
  if (!IsAllowedExtension(ExtractFileExt(part.FileName), settings().AllowedExt)) {
    result_.InvalidFiles.insert(part.FileName);
    Log(settings().QuietIgnoring ? "Quiet ignoring file" : "Failed decode file: Invalid file type");
    return std::nullopt;
  }
  std::optional<std::string> fitted = FitInTemp(part.FileName);
  if (!fitted) {
    // Kept as the part's name: it is named, only not savable.
    result_.InvalidFiles.insert(part.FileName);
    Log("Failed decode file: Invalid file name");
    return std::nullopt;
  }
  return MakeUniqueFileName(context_.temp_dir + *fitted);
}

std::optional<std::string> MimeWalker::FitInTemp(const std::string& name) const {
  // The whole path must fit; a name too long for the folder is shortened,
  // never the path cut (which could name another folder).
  const std::size_t room =
      context_.temp_dir.size() < kMaxPathLength ? kMaxPathLength - context_.temp_dir.size() : 0;
  return FitFileName(name, room);
}

bool MimeWalker::BeginTnefPart(PartRecord& part, const std::string& decoded) {
  if (part.MediaType.rfind("multipart/", 0) == 0 || part.ContentType.rfind("multipart", 0) == 0) return false;
  std::optional<std::string> name = SafeAttachmentName(decoded);
  if (name) name = FitFileName(*name, kMaxFieldLength);
  if (!name) return false;
  if (!IsTnefMediaType(part.MediaType) && !EqualsIgnoreCase(*name, "winmail.dat")) return false;
  Log("Starting decode TNEF: " + *name);
  part.Tnef = true;
  part.FileName = *name;
  // Its own bytes are kept only when they could be saved as the file they
  // came as, should they not read as TNEF.
  std::optional<std::string> fitted;
  if (IsAllowedExtension(ExtractFileExt(*name), settings().AllowedExt)) fitted = FitInTemp(*name);
  if (fitted) {
    UniqueFileName unique = MakeUniqueFileName(context_.temp_dir + *fitted);
    part.Allowed = true;
    part.FileName = std::move(unique.path);
    part.NameReserved = true;
    stream_->Begin(part.FileName, std::move(unique.reservation));
  } else {
    stream_->Discard();
  }
  // Each file inside is a part of the message for the bound on parts.
  tnef_ = std::make_unique<TnefFiles>(context_.temp_dir, context_.part_prefix, journal_.get(),
                                      [this] { return ++parts_ <= kMaxParts; });
  base64_carry_.clear();
  return true;
}

bool MimeWalker::PushTnef(std::string_view bytes) {
  tnef_->reader().Push(bytes);
  if (parts_ <= kMaxParts) return true;
  StopWalk("Message not decoded further: more than " + std::to_string(kMaxParts) + " parts");
  return false;
}

void MimeWalker::FinishTnef(PartRecord& part) {
  std::unique_ptr<TnefFiles> tnef = std::move(tnef_);
  part.Tnef = false;
  const std::string name = ExtractFileName(part.FileName);
  if (tnef && tnef->reader().Finish()) {
    // The stream is only the envelope of its files.
    DropReservation(part);
    stream_->Discard();
    part.Allowed = false;
    part.FileName.clear();
    for (TnefFile& file : tnef->Finished()) SaveTnefFile(file);
    return;
  }
  Log("TNEF not read (" + (tnef ? tnef->reader().error() : std::string("no stream")) + "): " + name);
  Log("Starting decode file: " + name);
  if (!part.Allowed) {
    stream_->buffer().clear();
    result_.InvalidFiles.insert(name);
    if (IsAllowedExtension(ExtractFileExt(name), settings().AllowedExt))
      Log("Failed decode file: Invalid file name");
    else
      Log(settings().QuietIgnoring ? "Quiet ignoring file" : "Failed decode file: Invalid file type");
    return;
  }
  if (!IsCollected(part) || stream_->size() == 0) {
    Log("Empty file not saved: " + name);
  } else {
    Log("Success decode file: " + name);
    SaveFile(part);
  }
}

void MimeWalker::SaveTnefFile(TnefFile& file) {
  PartRecord inner;
  std::optional<UniqueFileName> unique = ReserveFileName(inner, file.name());
  if (!unique && inner.EmptyName) unique = ReserveFileName(inner, "attachment");
  if (!unique) return;  // refused; its part file goes with the stream
  const std::string name = ExtractFileName(unique->path);
  if (file.stream->size() == 0) {
    Log("Empty file not saved: " + name);
    return;
  }
  Log("Success decode file: " + name);
  inner.FileName = unique->path;
  file.stream->Rename(std::move(unique->path), std::move(unique->reservation));
  // SaveFile writes the walker's stream; the one left over goes with `file`.
  std::swap(stream_, file.stream);
  SaveFile(inner);
}

void MimeWalker::AddToStream(const PartRecord& part, std::string_view line) {
  std::string& buffer = stream_->buffer();
  const std::size_t before = buffer.size();
  switch (part.Encoding) {
    case kEncodingBase64:
      codec::DecodeBase64Line(buffer, line, base64_carry_);
      break;
    case kEncodingQuotedPrintable:
      codec::DecodeQuotedPrintableLine(buffer, line);
      break;
    case kEncodingUuencode:
      if (!codec::UuBeginName(line) && !codec::IsUuEndLine(line)) codec::DecodeUuLine(buffer, line);
      break;
    default:
      buffer.append(line);
      buffer.append("\r\n");
      break;
  }
  if (part.Tnef && tnef_) {
    const bool keep = part.Allowed;
    if (!PushTnef(std::string_view(buffer).substr(before))) return;
    if (!keep) buffer.clear();
  }
  stream_->Flush();
}

void MimeWalker::CompleteAttachment() {
  PartRecord& part = stack_.back();
  part.InBody = false;
  if (part.Encoding == kEncodingBase64) {
    std::string& buffer = stream_->buffer();
    const std::size_t before = buffer.size();
    codec::FinishBase64Lines(buffer, base64_carry_);
    if (part.Tnef && tnef_ && buffer.size() > before) {
      const bool keep = part.Allowed;
      if (!PushTnef(std::string_view(buffer).substr(before))) return;
      if (!keep) buffer.clear();
    }
  }
  if (part.Tnef) {
    FinishTnef(part);
  } else if (stream_->size() == 0) {
    // Nothing to fax; Pop() lets its name go.
    Log("Empty file not saved: " + ExtractFileName(part.FileName));
  } else {
    Log("Success decode file: " + ExtractFileName(part.FileName));
    SaveFile(part);
  }
  part.Open = false;
  LogSmtpOnly("End boundary: " + part.Boundary);
  Pop();
  LogSmtpOnly("Boundary level = " + std::to_string(stack_.size()));
}

void MimeWalker::SaveFile(PartRecord& part) {
  if (IsSmtp() && context_.save_at_end) {
    // Written at the end of the message, with its task: under load the
    // server stores a message off its thread, and the decoding of the other
    // connections need not wait for this file's writes and flushes. What
    // waits is bounded; past the bound the waiting files are written first,
    // so that they keep the order of their boundaries.
    part.NameReserved = false;  // the waiting stream holds the name
    std::size_t bytes = stream_->buffer().size();
    for (const std::unique_ptr<AttachmentStream>& waiting : deferred_) bytes += waiting->buffer().size();
    if (deferred_.size() >= kMaxDeferredSaves || bytes > kMaxDeferredBytes) SaveDeferred();
    deferred_.push_back(std::move(stream_));
    stream_ = std::make_unique<AttachmentStream>(context_.part_prefix, journal_.get(), !IsSmtp());
    return;
  }
  try {
    // SaveAs takes the reserved name over, saved or not.
    part.NameReserved = false;
    part.FileName = stream_->SaveAs();
    if (IsSmtp()) {
      // Its task, also with MegreFile off, waits for the end of the message:
      // a message whose end never comes is never a task.
      result_.SavedFiles.push_back(part.FileName);
      KeepOpenForFlush(*stream_);
    } else if (settings().MegreFile) {
      // Until the merged task names it at the end of the message.
      result_.SavedFiles.push_back(part.FileName);
      result_.FileArgs += FetchFileArg(part.FileName);
    } else {
      try {
        // The file's folder entry before its task, as the message may be
        // deleted from the server once the task is written.
        platform::SyncDirectory(platform::DirectoryOf(part.FileName));
        CreateFetchTask(FetchOneFileTaskLine(result_.DecodedSubject, result_.SenderAddress, part.FileName),
                        *context_.spool, *context_.log, journal_.get());
      } catch (...) {
        // Undone here, logged by the handler below.
        platform::RemoveFile(part.FileName);  // no task names it
        if (journal_) journal_->GaveUp(part.FileName);
        throw;
      }
    }
    result_.FileSaved = true;
  } catch (const std::exception& error) {
    Log(std::string("Save to file generate exception: ") + error.what());
    NoteStoreError(error.what());
  }
}

void MimeWalker::KeepOpenForFlush(AttachmentStream& stream) {
  platform::AppendFile file = stream.TakeSavedFile();
  // Past the bound it closes here, and its flush opens it again.
  if (!file.is_open()) return;
  if (result_.OpenFiles.size() < MessageResult::kMaxOpenSavedFiles)
    result_.OpenFiles.push_back(std::move(file));
  else
    file.Close();
}

void MimeWalker::SaveDeferred() {
  std::vector<std::unique_ptr<AttachmentStream>> due;
  due.swap(deferred_);
  for (const std::unique_ptr<AttachmentStream>& stream : due) {
    try {
      // Its task waits for the end of the message: a message whose end
      // never comes is never a task.
      result_.SavedFiles.push_back(stream->SaveAs());
      KeepOpenForFlush(*stream);
      result_.FileSaved = true;
    } catch (const std::exception& error) {
      Log(std::string("Save to file generate exception: ") + error.what());
      NoteStoreError(error.what());
    }
  }
}

void MimeWalker::NoteStoreError(std::string_view text) {
  if (result_.StoreError.empty()) result_.StoreError = text.empty() ? "unknown error" : std::string(text);
}

bool FinishFetchedMessage(MimeWalker& walker) {
  walker.EndOfMessage();
  MessageResult& result = walker.result();
  const WalkerContext& context = walker.context();
  const bool merged = context.settings->MegreFile;
  try {
    // A one-file task already written cannot be taken back: such a message
    // counts as faxed, with the failure in the log. Otherwise nothing of it
    // is faxed yet, and the server keeps it for the next run.
    if (!result.StoreError.empty() && (merged || !result.FileSaved))
      throw platform::SystemError("Message not stored: " + result.StoreError, 0);
    if (result.FileSaved && merged) {
      // The files were made durable when saved; their folder entries before
      // the task (the message may be deleted from the server after it).
      platform::SyncDirectory(context.temp_dir);
      CreateFetchTask(FetchMergedTaskLine(result.DecodedSubject, result.SenderAddress, result.FileArgs),
                      *context.spool, *context.log, result.journal);
    }
  } catch (...) {
    // Undone here, logged by the caller ("Message not stored: ...").
    RemoveUntaskedFiles(result);
    if (result.journal) result.journal->Close();
    throw;
  }
  result.SavedFiles.clear();  // named by the tasks now
  if (result.journal) result.journal->Close();
  return result.FileSaved;
}

}  // namespace pm::pipeline
