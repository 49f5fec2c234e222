#include "mailpull/imap_fetch.h"

#include <algorithm>
#include <cctype>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "mailcodec/base64.h"
#include "mailpull/authenticate.h"
#include "mailpull/fetch_error.h"
#include "mailpull/fetch_messages.h"
#include "mailpull/header_scan.h"
#include "mailpull/imap_connection.h"
#include "mailpull/message_judgement.h"
#include "mailpull/message_memory.h"
#include "mailpull/pop3_dialogue.h"
#include "mailpull/store_outcome.h"
#include "platform/ascii.h"
#include "platform/sync_batch.h"

namespace pm::mailpull {

namespace {

// UIDs per command that names a set of them (STORE, MOVE, COPY, EXPUNGE),
// so that its line stays short.
constexpr std::size_t kUidsPerCommand = 500;
// Headers fetched in one command: one round trip for many messages, while
// what one command brings stays far below kMaxImapUntaggedBytes.
constexpr std::size_t kHeadersPerFetch = 100;

// "5,6,9" of uids[from] up to `count` of them.
std::string UidSet(const std::vector<int64_t>& uids, std::size_t from, std::size_t count) {
  std::string set;
  for (std::size_t i = from; i < std::min(uids.size(), from + count); ++i) {
    if (!set.empty()) set += ',';
    set += std::to_string(uids[i]);
  }
  return set;
}

struct ImapMessage {
  int32_t number = 0;  // sequence number, from 1: what the log calls it
  int64_t uid = 0;
  int64_t size = -1;   // RFC822.SIZE; -1 when the server gave none
};

class Capabilities {
 public:
  void Read(const ImapClient& imap) {
    for (const ImapResponse& r : imap.untagged())
      if (r.Word() == "CAPABILITY") Take(r.text);
  }
  bool Has(std::string_view name) const { return names_.count(platform::ToLowerAscii(name)) != 0; }

 private:
  void Take(std::string_view text) {
    names_.clear();
    for (const std::string& atom : ImapAtoms(text)) names_.insert(platform::ToLowerAscii(atom));
  }
  std::set<std::string> names_;
};

std::string Completion(const ImapResponse& response) { return response.text; }

// Sends a command whose failure ends the run with `what` and the server's
// completion.
ImapResponse Require(ImapClient& imap, const std::string& command, const std::string& what) {
  ImapResponse done = imap.Command(command);
  if (!done.Ok()) throw FetchError(what + ": " + Completion(done));
  return done;
}

// AUTHENTICATE with an initial response (RFC 4959 when offered, else after
// the first continuation). `after_error` answers an error challenge so that
// the server can end the exchange (RFC 7628, 3.2.3).
ImapResponse Authenticate(ImapClient& imap, const Capabilities& caps, const std::string& mechanism,
                          const std::string& initial, const std::string& after_error) {
  const bool inline_response = caps.Has("SASL-IR");
  bool sent = inline_response;
  ImapClient::Continuation answer;
  answer.secret = !inline_response;
  answer.answer = [&](const ImapResponse&) {
    if (!sent) {
      sent = true;
      return initial;
    }
    return after_error;
  };
  if (inline_response) {
    const std::string command = "AUTHENTICATE " + mechanism + " " + initial;
    // Only the error answer can follow, and it carries no secret.
    answer.secret = false;
    return imap.Command(command, initial.size(), &answer);
  }
  return imap.Command("AUTHENTICATE " + mechanism, 0, &answer);
}

void Login(ImapClient& imap, const Capabilities& caps, const FetchSession& session, const FetchSettings& settings) {
  const AuthMechanism mechanism = ParseAuthMechanism(settings.Auth).value_or(AuthMechanism::kAuto);
  ImapResponse done;
  const auto password_login = [&] {
    if (caps.Has("LOGINDISABLED")) throw FetchError("The server does not allow LOGIN");
    const std::string user = ImapQuoted(settings.UserName);
    const std::string password = ImapQuoted(settings.Password);
    if (user.empty() || password.empty()) throw FetchError("User name or password holds a line end");
    return imap.Command("LOGIN " + user + " " + password, password.size());
  };
  const auto plain = [&] {
    return Authenticate(imap, caps, "PLAIN", PlainResponse(settings.UserName, settings.Password), "*");
  };
  switch (mechanism) {
    case AuthMechanism::kAuto:
      done = caps.Has("AUTH=PLAIN") ? plain() : password_login();
      break;
    case AuthMechanism::kPlain:
      done = plain();
      break;
    case AuthMechanism::kLogin:
      done = password_login();
      break;
    case AuthMechanism::kXoauth2:
      done = Authenticate(imap, caps, "XOAUTH2",
                          codec::EncodeBase64(Xoauth2Message(settings.UserName, session.AccessToken)), "");
      break;
    case AuthMechanism::kOauthBearer:
      done = Authenticate(imap, caps, "OAUTHBEARER",
                          codec::EncodeBase64(OauthBearerMessage(settings.UserName, settings.Address,
                                                                 settings.Port, session.AccessToken)),
                          "AQ==");
      break;
    case AuthMechanism::kCramMd5:
    case AuthMechanism::kUser:
      throw FetchError("Auth=" + settings.Auth + " is not used with IMAP (plain, login, xoauth2 or oauthbearer)");
  }
  if (!done.Ok()) throw FetchError("Login refused: " + Completion(done));
}

// The messages of the selected folder by sequence number, with UID and size.
std::vector<ImapMessage> ListMessages(ImapClient& imap) {
  Require(imap, "UID FETCH 1:* (UID RFC822.SIZE)", "Listing the messages refused");
  std::map<int32_t, ImapMessage> listed;
  for (const ImapResponse& r : imap.untagged()) {
    if (r.Word(1) != "FETCH") continue;
    ImapMessage m;
    const int64_t number = ImapNumber(r.Word(0));
    m.uid = ImapNumber(ImapItem(r.text, "UID"));
    m.size = ImapNumber(ImapItem(r.text, "RFC822.SIZE"));
    if (number < 1 || number > INT32_MAX || m.uid < 1) continue;
    m.number = static_cast<int32_t>(number);
    listed[m.number] = m;
  }
  std::vector<ImapMessage> messages;
  messages.reserve(listed.size());
  for (const auto& [number, m] : listed) messages.push_back(m);
  return messages;
}

// Takes the literal of BODY[] (the whole message) and hands its lines to a
// walk, as RETR's lines go on the POP3 road: a status line first, the final
// "." last. A literal above `limit` is read and dropped unwalked.
class BodyWalk final : public ImapLiteralSink {
 public:
  BodyWalk(MessageWalkFactory& walks, int64_t limit, bool full_logging, FetchLogSink& log,
           std::function<void()> on_too_large)
      : walks_(walks), limit_(limit), full_logging_(full_logging), log_(log), on_too_large_(std::move(on_too_large)) {}

  bool TakeLiteral(std::string_view line, int64_t size) override {
    std::string upper(line.substr(line.size() > 32 ? line.size() - 32 : 0));
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    if (upper.find("BODY[] {") == std::string::npos || taken_) return false;
    taken_ = true;
    size_ = size;
    if (size > limit_) {
      too_large_ = true;
      if (on_too_large_) on_too_large_();
      return true;
    }
    walk_ = walks_.NewWalk();
    walk_->DecodeContent("+OK " + std::to_string(size) + " octets");
    return true;
  }

  void LiteralData(std::string_view bytes) override {
    if (!walk_) return;
    std::size_t start = 0;
    for (std::size_t lf; (lf = bytes.find('\n', start)) != std::string_view::npos; start = lf + 1) {
      if (line_.empty()) {
        Line(bytes.substr(start, lf - start));
      } else {
        line_.append(bytes.substr(start, lf - start));
        Line(line_);
        line_.clear();
      }
    }
    line_.append(bytes.substr(start));
    if (line_.size() > kMaxReplyLineBytes)
      throw FetchError("Reply line longer than " + std::to_string(kMaxReplyLineBytes) + " bytes");
  }

  void LiteralEnd() override {
    ended_ = true;
    if (!walk_) return;
    if (!line_.empty()) Line(line_);
    line_.clear();
    walk_->DecodeContent(".");
  }

  bool taken() const { return taken_; }
  bool ended() const { return ended_; }
  bool too_large() const { return too_large_; }
  int64_t size() const { return size_; }
  // Ends the walk; only after LiteralEnd of a literal that was walked. A
  // walk that cannot store the message gives StoreError.
  RetrievedMessage Finish() {
    RetrievedMessage retrieved;
    retrieved.ReceivedBytes = size_;
    try {
      retrieved.FileSaved = walk_->Finish();
      retrieved.DisallowedFiles = walk_->DisallowedFiles();
    } catch (const std::exception& error) {
      // The literal was read to its end: the connection is in step.
      retrieved.StoreError = error.what();
    }
    walk_.reset();
    return retrieved;
  }

 private:
  void Line(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (full_logging_) log_.WriteLogLine(line);
    walk_->DecodeContent(line);
  }

  MessageWalkFactory& walks_;
  int64_t limit_;
  bool full_logging_;
  FetchLogSink& log_;
  std::function<void()> on_too_large_;
  std::unique_ptr<MessageWalk> walk_;
  std::string line_;
  bool taken_ = false;
  bool ended_ = false;
  bool too_large_ = false;
  int64_t size_ = 0;
};

// Clears the parser's sink however the command ends.
class SinkScope {
 public:
  SinkScope(ImapClient& imap, ImapLiteralSink* sink) : imap_(imap) { imap_.parser().SetLiteralSink(sink); }
  ~SinkScope() { imap_.parser().SetLiteralSink(nullptr); }
  SinkScope(const SinkScope&) = delete;
  SinkScope& operator=(const SinkScope&) = delete;

 private:
  ImapClient& imap_;
};

class ImapRun {
 public:
  ImapRun(FetchSession& session, const FetchSettings& settings, MessageWalkFactory& walks)
      : session_(session), settings_(settings), walks_(walks), imap_(session) {}

  bool Run() {
    Require(imap_, "CAPABILITY", "CAPABILITY refused");
    caps_.Read(imap_);
    // The greeting and CAPABILITY came before any login: a password or a
    // token never goes over a connection that is not TLS.
    if (!session_.Secure) throw FetchError("IMAP logs in only over TLS (set [POP3] Security)");
    if (UsesAccessToken(ParseAuthMechanism(settings_.Auth).value_or(AuthMechanism::kAuto)) &&
        session_.AccessToken.empty())
      throw FetchError("No access token");
    Login(imap_, caps_, session_, settings_);
    // What is offered may change with the login (RFC 3501, 6.2.3).
    Require(imap_, "CAPABILITY", "CAPABILITY refused");
    caps_.Read(imap_);
    Select();
    messages_ = count_ > 0 ? ListMessages(imap_) : std::vector<ImapMessage>();
    int64_t total = 0;
    for (const ImapMessage& m : messages_) total += std::max<int64_t>(m.size, 0);
    session_.MessagesCount = static_cast<int32_t>(messages_.size());
    session_.MessagesSize = static_cast<int32_t>(std::min<int64_t>(total, INT32_MAX));
    session_.Log->WriteLogLine("# MessagesCount: " + std::to_string(session_.MessagesCount));
    session_.Log->WriteLogLine("# MessagesSize: " + std::to_string(session_.MessagesSize));
    if (session_.MessagesCount > kMaxMessagesPerRun)
      session_.Log->WriteLogLine("# Only the first " + std::to_string(kMaxMessagesPerRun) + " messages in this run");
    PrepareMemory();

    int32_t read = 0;
    int32_t passed_over = 0;
    PlanHeaderFetches();
    // Files and tasks are flushed once for the run, before AfterFax changes
    // the folder (CommitAndAfterFax); a run that breaks off flushes what it
    // wrote on its way out.
    platform::SyncBatch batch;
    std::string storing;  // the id of the message being stored
    walks_.OnTaskVisible([&](const std::string& task) {
      if (!storing.empty())
        NoteInMemory(session_, save_failed_, [&](MessageMemory& memory) { memory.NoteTaskVisible(storing, task); });
    });
    for (const ImapMessage& m : messages_) {
      session_.MessageNumber = m.number;
      const std::string id = session_.Memory ? MemoryId(m) : std::string();
      if (!id.empty() && session_.Memory->Known(id)) {
        if (!session_.Memory->Settled(id)) {
          // An interrupted run was storing it and could not be settled
          // (another run of the mailbox holds its lock): neither fetched
          // nor marked until it is.
          LogNotFaxed(session_, m.number, "stored by an interrupted run, not settled yet");
          continue;
        }
        ++passed_over;
        if (session_.Memory->Failed(id)) {
          LogNotFaxed(session_, m.number, "could not be fetched in an earlier run, kept on the server");
          continue;
        }
        LogNotFaxed(session_, m.number, "already handled");
        // A run that ended before its AfterFax was done does it now.
        if (session_.Memory->Faxed(id)) faxed_.push_back(m.uid);
        continue;
      }
      if (read++ == kMaxMessagesPerRun) break;
      // Headers cut short are never judged (and so never remembered): the
      // next run reads them again.
      const std::optional<std::string> header_text = FetchHeaders(m);
      if (!header_text) {
        LogNotFaxed(session_, m.number, "no longer in the folder");
        continue;  // nothing to remember
      }
      StoreSettlement settle(session_, save_failed_, id);
      bool judged = false;  // its reason line is written
      bool authorised = false;
      Outcome outcome = Outcome::kNotFaxed;
      try {
        outcome = ProcessMessage(m, *header_text, id, storing, authorised, [&] {
          // Remembered before the rest is read: a literal that never ends
          // breaks this run off, but must not hold up every later run too.
          judged = true;
          settle(Outcome::kFailed);
        });
      } catch (...) {
        // The connection is out of step (silence, a close, a response past
        // its bound): the message is kept and remembered, so that later
        // runs pass over it; the error ends the run without LOGOUT.
        if (!judged) {
          LogNotFaxed(session_, m.number, "cut off: " + ErrorTextOf(std::current_exception()));
          if (authorised) SendErrorMail();
        }
        settle(Outcome::kFailed);
        storing.clear();
        throw;
      }
      storing.clear();
      // Settled before AfterFax: tasks are written, so even a run that
      // breaks off from here on never faxes it again.
      settle(outcome);
      if (outcome == Outcome::kFaxed) faxed_.push_back(m.uid);
    }
    if (session_.Memory) session_.Log->WriteLogLine("# MessagesPassedOver: " + std::to_string(passed_over));
    // Like POP3's deletions at QUIT: only a run that went through to here
    // changes the folder, and only once its files and tasks are durable;
    // one that broke off leaves it to the next run.
    batch.Commit();
    if (session_.Memory && session_.Memory->Changed()) SaveMemory(session_, save_failed_);
    AfterFax();
    Expunge();
    walks_.OnTaskVisible(nullptr);
    imap_.Command("LOGOUT");  // the completion is not examined
    return true;
  }

 private:
  void Select() {
    const std::string folder = ImapQuoted(settings_.Folder);
    if (folder.empty() || settings_.Folder.empty()) throw FetchError("Folder name not usable: " + settings_.Folder);
    session_.Log->WriteLogLine("# Folder: " + settings_.Folder);
    Require(imap_, "SELECT " + folder, "SELECT " + settings_.Folder + " refused");
    for (const ImapResponse& r : imap_.untagged()) {
      if (r.Word(1) == "EXISTS") count_ = ImapNumber(r.Word(0));
      const std::string validity = ImapItem(r.text, "UIDVALIDITY");
      if (!validity.empty()) uid_validity_ = validity;
    }
    if (uid_validity_.empty() || ImapNumber(uid_validity_) < 1) throw FetchError("SELECT gave no UIDVALIDITY");
    session_.Log->WriteLogLine("# UIDVALIDITY: " + uid_validity_);
  }

  std::string MemoryId(const ImapMessage& m) const { return uid_validity_ + "." + std::to_string(m.uid); }

  // Forgets what the folder no longer holds; a new UIDVALIDITY forgets all.
  void PrepareMemory() {
    if (!session_.Memory) return;
    MessageMemory& memory = *session_.Memory;
    const std::string marker = "uidvalidity." + uid_validity_;
    if (memory.size() > 0 && !memory.Known(marker))
      session_.Log->WriteLogLine("# UIDVALIDITY of " + settings_.Folder + " is now " + uid_validity_ +
                                 ": the messages handled before are forgotten, every message counts as new");
    std::map<int32_t, std::string> ids;
    ids[0] = marker;
    for (const ImapMessage& m : messages_) ids[m.number] = MemoryId(m);
    memory.KeepOnly(ids);
    memory.Remember(marker, false);
    SaveMemory(session_, save_failed_);
  }

  void SendErrorMail() {
    if (session_.ErrorMail) session_.ErrorMail->SendErrorMail(session_.From, std::string());
  }

  // The messages whose headers will be read: those not handled before, at
  // most kMaxMessagesPerRun, in order.
  void PlanHeaderFetches() {
    for (const ImapMessage& m : messages_) {
      if (to_read_.size() == static_cast<std::size_t>(kMaxMessagesPerRun)) break;
      if (session_.Memory && session_.Memory->Known(MemoryId(m))) continue;
      to_read_.push_back(m.uid);
    }
  }

  // The headers of message `m`, or nothing when it has left the folder;
  // fetched with those of the next messages to read, in one command.
  std::optional<std::string> FetchHeaders(const ImapMessage& m) {
    if (headers_.count(m.uid) == 0) {
      headers_.clear();
      const auto at = std::find(to_read_.begin(), to_read_.end(), m.uid);
      const std::size_t from = static_cast<std::size_t>(at - to_read_.begin());
      const std::size_t count = at == to_read_.end() ? 0 : kHeadersPerFetch;
      const std::string set = count ? UidSet(to_read_, from, count) : std::to_string(m.uid);
      const ImapResponse done = imap_.Command("UID FETCH " + set + " (BODY.PEEK[HEADER])");
      if (!done.Ok()) throw FetchError("Receive headers");
      for (std::size_t i = from; i < std::min(to_read_.size(), from + std::max<std::size_t>(count, 1)); ++i)
        headers_[to_read_[i]] = std::nullopt;
      headers_[m.uid] = std::nullopt;
      for (const ImapResponse& r : imap_.untagged()) {
        if (r.Word(1) != "FETCH" || r.literals.empty()) continue;
        const int64_t uid = ImapNumber(ImapItem(r.text, "UID"));
        if (headers_.count(uid)) headers_[uid] = r.literals.front();
      }
    }
    std::optional<std::string> text = std::move(headers_[m.uid]);
    headers_.erase(m.uid);
    return text;
  }

  // The judgement of one message on its `header_text` and its store, as on
  // the POP3 road. `storing` gets `id` from the state's "storing" line on, for the lines
  // of its tasks; `authorised` tells that its sender passed the check.
  // `on_too_large` is called as soon as a literal is found too large, before
  // the rest of it is read.
  Outcome ProcessMessage(const ImapMessage& m, const std::string& header_text, const std::string& id,
                         std::string& storing, bool& authorised, const std::function<void()>& on_too_large) {
    if (!JudgeHeaders(session_, settings_, header_text))
      return session_.Deferred ? Outcome::kDeferred : Outcome::kNotFaxed;
    authorised = true;
    if (const std::string fault = AnnouncedSizeFault(m.size); !fault.empty()) {
      LogNotFaxed(session_, m.number, fault);
      SendErrorMail();
      return Outcome::kFailed;
    }
    if (!id.empty()) {
      // Before the first file of the store: a run killed from here on
      // leaves a line that the next run settles against the store's journal.
      try {
        session_.Memory->BeginStore(id);
      } catch (const std::exception& e) {
        return NotStored(session_, e.what());
      }
      storing = id;
    }
    const int64_t limit = RetrieveLimit(m.size);
    BodyWalk body(walks_, limit, settings_.FullLogging, *session_.Log, on_too_large);
    {
      SinkScope scope(imap_, &body);
      const ImapResponse done = imap_.Command("UID FETCH " + std::to_string(m.uid) + " (BODY.PEEK[])");
      if (!done.Ok() || !body.taken() || !body.ended()) {
        // Refused, or the message went between its headers and its body:
        // the connection is in step, and the next message can be fetched.
        LogNotFaxed(session_, m.number, "Retrieve refused");
        SendErrorMail();
        return Outcome::kFailed;
      }
    }
    if (body.too_large()) {
      std::string reason = "too large: " + std::to_string(body.size()) + " bytes (at most " + std::to_string(limit);
      if (m.size >= 0) reason += ", RFC822.SIZE announced " + std::to_string(m.size);
      LogNotFaxed(session_, m.number, reason + ")");
      SendErrorMail();
      return Outcome::kFailed;
    }
    const RetrievedMessage retrieved = body.Finish();
    // A fault of this side (a full disk, a folder not writable): nothing of
    // the message is left, and the next run tries it again.
    if (!retrieved.StoreError.empty()) return NotStored(session_, retrieved.StoreError);
    return SettleWalkedMessage(session_, settings_, retrieved) ? Outcome::kFaxed : Outcome::kNotFaxed;
  }

  // Flags the messages of the UID `set`; false, with a log line, when the
  // server refuses.
  bool Flag(const std::string& set, const char* flag) {
    const ImapResponse done = imap_.Command("UID STORE " + set + " +FLAGS.SILENT (" + flag + ")");
    if (done.Ok()) return true;
    session_.Log->WriteLogLine(std::string("# Not flagged ") + flag + " (UID " + set + "): " + Completion(done));
    return false;
  }

  // What AfterFax asks for the messages faxed by this run and by runs that
  // ended before they could do it.
  void AfterFax() {
    if (settings_.AfterFax == AfterFaxAction::Keep || settings_.AfterFax == AfterFaxAction::Unknown) return;
    for (std::size_t from = 0; from < faxed_.size(); from += kUidsPerCommand) {
      const std::string set = UidSet(faxed_, from, kUidsPerCommand);
      const std::size_t count = std::min(kUidsPerCommand, faxed_.size() - from);
      switch (settings_.AfterFax) {
        case AfterFaxAction::Keep:
        case AfterFaxAction::Unknown:
          return;
        case AfterFaxAction::Seen:
          Flag(set, "\\Seen");
          break;
        case AfterFaxAction::Delete:
          if (Flag(set, "\\Deleted"))
            deleted_.insert(deleted_.end(), faxed_.begin() + from, faxed_.begin() + from + count);
          break;
        case AfterFaxAction::Move: {
          const bool move = caps_.Has("MOVE");  // RFC 6851
          const ImapResponse done =
              imap_.Command((move ? "UID MOVE " : "UID COPY ") + set + " " + ImapQuoted(settings_.AfterFaxFolder));
          if (!done.Ok()) {
            session_.Log->WriteLogLine("# Not moved to " + settings_.AfterFaxFolder + " (UID " + set + "): " +
                                       Completion(done));
            break;
          }
          if (!move && Flag(set, "\\Deleted"))
            deleted_.insert(deleted_.end(), faxed_.begin() + from, faxed_.begin() + from + count);
          break;
        }
      }
    }
  }

  // Removes the messages flagged \Deleted by this run: only those with
  // UIDPLUS (RFC 4315), else every \Deleted message of the folder.
  void Expunge() {
    if (deleted_.empty()) return;
    if (!caps_.Has("UIDPLUS")) {
      imap_.Command("EXPUNGE");
      return;
    }
    for (std::size_t from = 0; from < deleted_.size(); from += kUidsPerCommand)
      imap_.Command("UID EXPUNGE " + UidSet(deleted_, from, kUidsPerCommand));
  }

  FetchSession& session_;
  const FetchSettings& settings_;
  MessageWalkFactory& walks_;
  ImapClient imap_;
  Capabilities caps_;
  int64_t count_ = 0;
  std::string uid_validity_;
  std::vector<ImapMessage> messages_;
  std::vector<int64_t> to_read_;  // UIDs whose headers are read, in order
  std::map<int64_t, std::optional<std::string>> headers_;  // fetched, not yet judged
  std::vector<int64_t> faxed_;    // UIDs for AfterFax
  std::vector<int64_t> deleted_;  // UIDs flagged \Deleted by this run
  bool save_failed_ = false;
};

}  // namespace

bool FetchImapMessages(FetchSession& session, const FetchSettings& settings, MessageWalkFactory& walks) {
  ImapRun run(session, settings, walks);
  return run.Run();
}

}  // namespace pm::mailpull
