#include "pipeline/mime_walker.h"

#include <exception>

#include "mailcodec/base64.h"
#include "mailcodec/header_words.h"
#include "mailcodec/quoted_printable.h"
#include "pipeline/file_names.h"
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

// The text after `parameter` + "=" in a header value; failing that, after
// the single-section extended form `parameter` + "*=" of RFC 2231
// (filename*=utf-8''M%C3%A4rz.pdf), which mail programs write for names
// outside ASCII and whose value DecodeHeaderValue understands.
bool FindNameParameter(std::string_view value, std::string_view parameter, std::string_view& rest) {
  for (const char* sign : {"=", "*="}) {
    const std::string key = std::string(parameter) + sign;
    std::size_t at = FindNoCase(value, key);
    if (at != std::string_view::npos) {
      rest = value.substr(at + key.size());
      return true;
    }
  }
  return false;
}

}  // namespace

MimeWalker::MimeWalker(WalkerContext context) : context_(std::move(context)), stream_(context_.part_prefix) { Reset(); }

MimeWalker::~MimeWalker() { Abandon(); }

void MimeWalker::Reset() {
  Abandon();
  stack_.clear();
  stack_.push_back(RootPartRecord());
  previous_line_.clear();
  result_ = MessageResult();
  held_dot_ = false;
  ended_ = false;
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
  Abandon();
}

void MimeWalker::Abort() {
  ended_ = true;
  held_dot_ = false;
  Abandon();
}

void MimeWalker::Abandon() {
  stream_.Discard();
  for (PartRecord& part : stack_) DropReservation(part);
}

void MimeWalker::DropReservation(PartRecord& part) {
  if (!part.NameReserved) return;
  stream_.LetGo(part.FileName);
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
  DropReservation(stack_.back());
  stack_.pop_back();
}

void MimeWalker::Walk(std::string_view line) {
  if (stack_.empty()) return;
  PartRecord& part = stack_.back();

  // Step 1: a line with the boundary ends a part that is not open.
  if (!part.Boundary.empty() && !part.Open && Contains(line, part.Boundary)) {
    LogSmtpOnly("End boundary: " + part.Boundary);
    Pop();
    LogSmtpOnly("Boundary level = " + std::to_string(stack_.size()));
    previous_line_.assign(line);
    return;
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
        part.HeaderValue = Cut(std::string(Trim(previous.substr(colon + 1))));
        part.HeaderComplete = false;
      }
    }
    if (!part.HeaderName.empty() && !part.HeaderComplete) {
      if (BeginsWithBlank(line)) {
        std::string_view continued = Trim(line);
        if (StartsWithIgnoreCase(continued, "filename*")) {
          // An RFC 2231 parameter on a line of its own: the first section
          // starts the name, the others are appended to it.
          if (ContainsNoCase(continued, "filename*0") || ContainsNoCase(continued, "filename*="))
            part.HeaderValue += " filename=";
          if (!continued.empty() && continued.back() == ';') continued.remove_suffix(1);
          std::size_t equals = continued.find('=');
          if (equals != std::string_view::npos) part.HeaderValue += Dequote(continued.substr(equals + 1));
        } else {
          part.HeaderValue += ' ';
          part.HeaderValue += continued;
        }
        part.HeaderValue = Cut(std::move(part.HeaderValue));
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
    std::string boundary = part.Boundary;
    Log("Begin boundary: " + boundary);
    PartRecord body_part;
    body_part.Boundary = boundary;
    stack_.push_back(std::move(body_part));
    LogSmtpOnly("Boundary level = " + std::to_string(stack_.size()));
    previous_line_.assign(line);
    return;
  }
  if (part.Encoding >= kEncodingBase64 && part.Encoding <= kEncoding8bit && part.Allowed &&
      (!settings().AttachmentOnly || part.AttachmentDisposition)) {
    part.Open = true;
    if (!part.Boundary.empty() && Contains(line, part.Boundary)) {
      CompleteAttachment();
      previous_line_.assign(line);
      return;
    }
    part.InBody = true;
    AddToStream(part, line);
  }

  // Step 5.
  previous_line_.assign(line);
  part.HeaderName.clear();
}

bool MimeWalker::ActOnField(PartRecord& part) {
  const std::string name = ToLowerAscii(part.HeaderName);
  const std::string& value = part.HeaderValue;

  if (!IsSmtp()) {
    if (name == "from" && result_.SenderAddress.empty()) {
      result_.SenderAddress = value;
      std::size_t open = value.find('<');
      if (open != std::string::npos) {
        std::size_t close = value.find('>');
        result_.SenderAddress =
            (close == std::string::npos || close < open) ? std::string() : value.substr(open + 1, close - open - 1);
      }
      Log("From: " + result_.SenderAddress);
    } else if (name == "subject") {
      result_.DecodedSubject = codec::DecodeHeaderValue(value);
      Log("Subject: " + result_.DecodedSubject);
    }
  }

  if (name == "content-type") {
    if (part.ContentType.empty()) part.ContentType = MediaType(value);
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
      std::string_view rest;
      if (FindNameParameter(value, "name", rest) && !settings().AttachmentOnly) return RunFileNameSteps(part, rest);
    }
  } else if (name == "content-disposition") {
    if (part.ContentType.empty()) part.ContentType = MediaType(value);
    part.AttachmentDisposition = ContainsNoCase(value, "attachment;");
    if (settings().AttachmentOnly && !part.AttachmentDisposition) {
      Log("Attachment only");
    } else {
      std::string_view rest;
      if (FindNameParameter(value, "filename", rest) && !part.Allowed) return RunFileNameSteps(part, rest);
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
    }
  }
  return true;
}

bool MimeWalker::RunFileNameSteps(PartRecord& part, std::string_view value) {
  // `value` points into HeaderValue, which stays untouched below.
  DropReservation(part);
  part.Allowed = false;
  part.FileName = Cut(std::string(value));
  if (part.FileName.empty()) return false;

  std::optional<std::string> name = SafeAttachmentName(codec::DecodeHeaderValue(ParameterValue(part.FileName)));
  if (!name) {
    // A name that would leave the temp folder, or none at all.
    part.FileName.clear();
    return true;
  }
  part.FileName = Cut(std::move(*name));
  Log("Starting decode file: " + part.FileName);
  part.Allowed = IsAllowedExtension(ExtractFileExt(part.FileName), settings().AllowedExt);
  if (part.Allowed) {
    UniqueFileName unique = MakeUniqueFileName(Cut(context_.temp_dir + part.FileName));
    part.FileName = std::move(unique.path);
    part.NameReserved = true;
    stream_.Begin(part.FileName, std::move(unique.reservation));
  } else {
    result_.InvalidFiles.insert(part.FileName);
    Log(settings().QuietIgnoring ? "Quiet ignoring file" : "Failed decode file: Invalid file type");
  }
  return true;
}

void MimeWalker::AddToStream(const PartRecord& part, std::string_view line) {
  std::string& buffer = stream_.buffer();
  switch (part.Encoding) {
    case kEncodingBase64:
      codec::DecodeBase64Line(buffer, line);
      break;
    case kEncodingQuotedPrintable:
      codec::DecodeQuotedPrintableLine(buffer, line);
      break;
    default:
      buffer.append(line);
      buffer.append("\r\n");
      break;
  }
  stream_.Flush();
}

void MimeWalker::CompleteAttachment() {
  PartRecord& part = stack_.back();
  part.InBody = false;
  Log("Success decode file: " + ExtractFileName(part.FileName));
  SaveFile(part);
  part.Open = false;
  LogSmtpOnly("End boundary: " + part.Boundary);
  Pop();
  LogSmtpOnly("Boundary level = " + std::to_string(stack_.size()));
}

void MimeWalker::SaveFile(PartRecord& part) {
  try {
    // SaveAs takes the reserved name over, saved or not.
    part.NameReserved = false;
    part.FileName = stream_.SaveAs();
    const WalkerSettings& switches = settings();
    if (IsSmtp()) {
      // Its task, also with MegreFile off, waits for the end of the message:
      // a message whose end never comes is never a task.
      result_.SavedFiles.push_back(part.FileName);
    } else if (switches.MegreFile) {
      result_.FileArgs += FetchFileArg(part.FileName);
    } else {
      CreateFetchTask(FetchOneFileTaskLine(result_.DecodedSubject, result_.SenderAddress, part.FileName),
                      *context_.spool, *context_.log);
    }
    result_.FileSaved = true;
  } catch (const std::exception& error) {
    Log(std::string("Save to file generate exception: ") + error.what());
    NoteStoreError(error.what());
  }
}

void MimeWalker::NoteStoreError(std::string_view text) {
  if (IsSmtp() && result_.StoreError.empty()) result_.StoreError = text.empty() ? "unknown error" : std::string(text);
}

bool FinishFetchedMessage(MimeWalker& walker) {
  walker.EndOfMessage();
  const MessageResult& result = walker.result();
  const WalkerContext& context = walker.context();
  if (result.FileSaved && context.settings->MegreFile)
    CreateFetchTask(FetchMergedTaskLine(result.DecodedSubject, result.SenderAddress, result.FileArgs),
                    *context.spool, *context.log);
  return result.FileSaved;
}

}  // namespace pm::pipeline
