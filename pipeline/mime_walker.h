// The MIME walker (RFC 2045, 2046): follows a message one line at a time as
// it arrives, picks out the attachments of an allowed type, decodes them into
// files in the temp folder and writes the fax tasks. One implementation for
// both programs; the variant decides the few things that differ:
//
//                      SMTP (pmsmtp)                 mail fetch (mailpull)
//   log lines          as they are, with the         "## " in front; no "Boundary
//                      "Boundary level = " lines     level = " lines, "End boundary: "
//                                                    only for a closing delimiter
//   From / Subject     not looked at                 first From is SenderAddress,
//                                                    last Subject DecodedSubject
//   a saved file       into SavedFiles; its tasks    with MegreFile into FileArgs;
//                      are written once the whole    otherwise a one-file task
//                      message is there (StoreMessage)
//   disallowed file    into InvalidFiles             into InvalidFiles (for the
//                                                    error e-mail and the log)
//
// The walker does no network I/O and never holds a whole message or
// attachment: at most one header field per level, one decoded line and the
// attachment buffer of AttachmentStream.
//
// LIMITS (where the walk differs from a full MIME parser, on purpose):
//  - a header field is recognised one line late: a line becomes a field when
//    the next line shows that it is not continued;
//  - multipart nesting is followed, and a message/rfc822 part is walked as
//    the message it holds; header-like lines of bodies that are not
//    collected are read as header fields, but only the outer message's own
//    header block gives mailpull its From and Subject;
//  - signature parts (S/MIME, OpenPGP) are neither saved nor refused;
//  - the media type is taken only up to a ";", so a Content-Type without
//    parameters gives an empty type;
//  - file names come from the whole unfolded field (RFC 2231 sections
//    included, header_parameters.h), bounded by kMaxHeaderValueLength;
//  - an attachment without a Content-Transfer-Encoding field is not collected;
//  - uuencoded files are decoded in a part of that transfer encoding and in
//    plain message text ("begin 644 name" to "end"), not in other types;
//  - a TNEF part (application/ms-tnef, or a part named winmail.dat) is
//    read as the files it carries (tnef_reader.h), each one named, filtered
//    and saved or refused as a part of the message once the whole stream
//    has read, and counted against kMaxParts; the TNEF part itself is then
//    neither saved nor refused. A stream that does not read is handled as
//    the one file it was sent as, with its name's lines logged at its end;
//    one whose message ends before its closing boundary is dropped
//    unreported. The Content-Type must come before the name to tell the
//    part by its type;
//  - other texts are cut at 255 characters (boundaries, names); a name too
//    long for the temp folder is shortened in its stem, never the path cut;
//  - to bound what one message can make us hold and log, at most
//    kMaxNestingLevels nested levels, kMaxParts body parts and
//    kMaxHeaderBytes of header per part are walked; past one of them the
//    rest of the message is not, which is logged once, and the message is
//    disposed of with what was saved before.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "pipeline/attachment_stream.h"
#include "pipeline/group_flush.h"
#include "pipeline/store_journal.h"
#include "pipeline/part_record.h"
#include "pipeline/task_file.h"
#include "pipeline/text.h"
#include "pipeline/tnef_files.h"
#include "pipeline/walker_log.h"
#include "pipeline/walker_settings.h"

namespace pm::pipeline {

enum class WalkerVariant { kSmtp, kMailFetch };

// What the walker is given by the program it runs in. The pointers must
// outlive the walker.
struct WalkerContext {
  WalkerVariant variant = WalkerVariant::kSmtp;
  WalkerLog* log = nullptr;                  // where its lines go
  const WalkerSettings* settings = nullptr;  // read at every line
  std::string temp_dir;                      // saved files go here; ends with the separator
  TaskSpool* spool = nullptr;                // tasks go here
  // SMTP variant: sender and recipients of the message's tasks. Unused by
  // the mail-fetch variant.
  const SmtpEnvelope* envelope = nullptr;
  // The names of the part files of big attachments begin with it, so that
  // a program can find its own that an earlier run left (IsPartFileName).
  std::string part_prefix{kDefaultPartPrefix};
  // SMTP variant: a complete attachment is written at the end of the
  // message (EndOfMessage) rather than at its closing boundary, so that
  // pmsmtp's store, which may run off its thread, writes it with the task.
  bool save_at_end = false;
  // Each message's store keeps a journal in temp (store_journal.h), so that
  // the program's next start can remove what a store that never ended made.
  bool keep_journal = false;
  // SMTP variant: the flushes that stores ending at the same time share
  // (StoreMessage); null: each store flushes alone. The SMTP variant never
  // flushes a file when it saves it: StoreMessage flushes the message's
  // files together with its tasks.
  GroupFlush* flushes = nullptr;
};

// What a walked message leaves for the disposition (pmsmtp) or the merged
// task (mailpull).
struct MessageResult {
  // Full paths, in the order saved, of the files no task names yet (SMTP:
  // every saved file, until StoreMessage; mailpull with MegreFile: until
  // the merged task).
  std::vector<std::string> SavedFiles;
  // SMTP: of the saved files, those still open for their flush with the
  // message's tasks (no open again), at most kMaxOpenSavedFiles; the others
  // are flushed by their path. Closed before a saved file is removed.
  static constexpr std::size_t kMaxOpenSavedFiles = 16;
  std::vector<platform::AppendFile> OpenFiles;
  std::set<std::string, NoCaseLess> InvalidFiles;  // disallowed names, sorted, once each ignoring case
  bool FileSaved = false;                         // at least one attachment was saved
  // Why something of the message could not be stored (the first reason: a
  // file that could not be written, no free name); empty when nothing
  // failed. pmsmtp refuses such a message at its end (451); mailpull leaves
  // it on the server (FinishFetchedMessage).
  std::string StoreError;
  // pmsmtp: what a store that succeeded left for the fax application, for
  // the readable log's line: the files (full paths) and the task names.
  std::vector<std::string> StoredFiles;
  std::vector<std::string> StoredTasks;
  std::string FileArgs;                           // mail fetch, MegreFile: /f:"..." arguments
  std::string SenderAddress;                      // mail fetch: from the first From field
  std::string DecodedSubject;                     // mail fetch: from the last Subject field
  // The journal of the message's store (store_journal.h): its files and
  // tasks are named in it before they are created; the store's end closes
  // it. Owned by the walker.
  StoreJournal* journal = nullptr;
};

class MimeWalker {
 public:
  explicit MimeWalker(WalkerContext context);
  MimeWalker(const MimeWalker&) = delete;
  MimeWalker& operator=(const MimeWalker&) = delete;
  // Abandons what is unfinished, as Abort() does; mailpull: also removes
  // the saved files of a message whose task was never written.
  ~MimeWalker();

  // The next line of the message, without its CR LF (pmsmtp: after the
  // transparency dot is removed; mailpull: every line of the RETR reply,
  // from the status line to the final "."). Never throws: an error is
  // logged as "DecodeContent generate exception: " and the line is done.
  void DecodeContent(std::string_view line);

  // The message is complete (pmsmtp: the end-of-data line came; mailpull:
  // after the final "." was handed in). A message that is a single
  // attachment without a multipart body is completed and saved here as if
  // its closing boundary had come (in mailpull the final "." is not part of
  // it). An attachment whose closing boundary never came is dropped.
  // Later lines are ignored.
  void EndOfMessage();

  // The message broke off (the client disconnected): no unfinished
  // attachment file is left behind; saved ones and the result stay. Later
  // lines are ignored.
  void Abort();

  // A fresh message: the root record alone, an empty result and empty
  // lines (ResetMessageState). Abandons what is unfinished first, as the
  // destructor does.
  void Reset();

  MessageResult& result() { return result_; }
  const MessageResult& result() const { return result_; }
  const WalkerContext& context() const { return context_; }
  const PartStack& stack() const { return stack_; }
  const std::string& previous_line() const { return previous_line_; }

 private:
  void Walk(std::string_view line);
  // Step 3, one complete field; false when the line ends without step 5.
  bool ActOnField(PartRecord& part);
  bool RunFileNameSteps(PartRecord& part, const std::string& decoded);
  // The name steps proper: logs the name, refuses it, or holds a free name
  // for it in the temp folder. nullopt when refused, or when nothing of the
  // name is left (EmptyName).
  std::optional<UniqueFileName> ReserveFileName(PartRecord& part, const std::string& decoded);
  // The name as it fits the temp folder, nullopt when it cannot.
  std::optional<std::string> FitInTemp(const std::string& name) const;
  // A TNEF part begins (false: the part is none): its files are read from
  // its bytes, and its own name is decided only at its end (FinishTnef).
  bool BeginTnefPart(PartRecord& part, const std::string& decoded);
  // The part's next decoded bytes to its TNEF reader; false when the walk
  // was stopped (the part bound), and the part is gone.
  bool PushTnef(std::string_view bytes);
  // The TNEF part ended: its files are saved or refused, or, when it did not
  // read, the part is the one file it came as.
  void FinishTnef(PartRecord& part);
  void SaveTnefFile(TnefFile& file);
  // A part that is no document (a signature, a forwarded message): a name
  // it gave before its type was known is neither kept nor refused.
  void NeverAFile(PartRecord& part);
  // The end of the header block: a name that is decided only there (a
  // name in the Content-Type alone, a name that gave nothing).
  void DecideName(PartRecord& part);
  // The part's body lines are an accepted attachment's.
  bool IsCollected(const PartRecord& part) const;
  // A uuencoded block in message text: "begin" came, lines up to "end".
  void BeginUuBlock(PartRecord& part, const std::string& name);
  void ContinueUuBlock(std::string_view line);
  void DropUuBlock();
  // Walks no more of the message; what is complete stays.
  void StopWalk(const std::string& why);
  // The blank line after a level's header block.
  void EndOfHeaderBlock(PartRecord& part);
  void AddToStream(const PartRecord& part, std::string_view line);
  void CompleteAttachment();
  void SaveFile(PartRecord& part);
  // pmsmtp: writes the attachments that SaveFile left waiting, in order.
  void SaveDeferred();
  // Takes the saved file of `stream` into result_.OpenFiles while there is
  // room; closes it otherwise (throws SystemError when the close fails).
  void KeepOpenForFlush(AttachmentStream& stream);
  void Pop();
  void Abandon();
  // Removes the empty file that holds the part's name, if it has one.
  void DropReservation(PartRecord& part);
  void Log(std::string_view text);
  // Remembers the first thing of the message that could not be stored.
  void NoteStoreError(std::string_view text);
  void LogSmtpOnly(std::string_view text);
  bool IsSmtp() const { return context_.variant == WalkerVariant::kSmtp; }
  const WalkerSettings& settings() const { return *context_.settings; }

  WalkerContext context_;
  PartStack stack_;
  // Declared before the streams, which name their files in it.
  std::unique_ptr<StoreJournal> journal_;
  std::unique_ptr<AttachmentStream> stream_;
  // The files of the TNEF part being read, if one is (PartRecord::Tnef).
  std::unique_ptr<TnefFiles> tnef_;
  // pmsmtp: complete attachments whose files are written at the end of the
  // message (SaveDeferred).
  // LIMITS: at most kMaxDeferredSaves of them and kMaxDeferredBytes in
  // memory; past either the waiting ones are written at once.
  static constexpr std::size_t kMaxDeferredSaves = 16;

 public:
  // LIMITS of one message (see the top of this file).
  static constexpr std::size_t kMaxNestingLevels = 100;
  static constexpr std::size_t kMaxParts = 1000;
  static constexpr std::size_t kMaxHeaderBytes = 64 * 1024;

 private:
  static constexpr std::size_t kMaxDeferredBytes = 256 * 1024;
  std::vector<std::unique_ptr<AttachmentStream>> deferred_;
  std::string previous_line_;
  MessageResult result_;
  // mailpull: a "." in the body of a level that only the end of the message
  // completes, held back until the next line shows it was not the final one.
  bool held_dot_ = false;
  bool ended_ = false;
  // The outer message's own header block is still being read.
  bool outer_header_ = true;
  // Body parts begun in the message.
  std::size_t parts_ = 0;
  // The uuencoded block being read from message text, as the record of a
  // part of its own.
  bool uu_block_ = false;
  PartRecord uu_part_;
  // Base64 digits of an unfinished group, waiting for the next body line.
  std::string base64_carry_;
};

// mailpull's end of a retrieved message: EndOfMessage(), then, when a file
// was saved and MegreFile is on, the temp folder's entries made durable
// and the merged task written. Returns FileSaved. Throws SystemError
// ("Message not stored: " and the reason) when a file of the message could
// not be saved and no task of it was written yet, and any error of the
// durability step or the task; the message's files that no task names are
// then removed, and the message is left on the server for the next run.
bool FinishFetchedMessage(MimeWalker& walker);

}  // namespace pm::pipeline
