// Test doubles for the POP3 dialogue: a connection that plays a script of
// received pieces, a server that answers commands from a table, a log that
// keeps what it is given, and a walk that records its lines.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "mailpull/fetch_log.h"
#include "mailpull/message_walk.h"
#include "mailpull/pop3_connection.h"

namespace pm::mailpull::testing {

// One event of a script: a piece of data, or the server closing.
struct Event {
  std::string data;
  bool closed = false;
};
inline Event Piece(std::string data) { return Event{std::move(data), false}; }
inline Event Close() { return Event{{}, true}; }

// Plays queued events to Receive(); an empty queue is a time-out. Every
// command sent is kept.
class ScriptedConnection : public Pop3Connection {
 public:
  ScriptedConnection() = default;
  explicit ScriptedConnection(std::vector<Event> events) { Queue(std::move(events)); }

  void Queue(std::vector<Event> events) {
    for (Event& e : events) events_.push_back(std::move(e));
  }
  std::size_t Unread() const { return events_.size(); }
  const std::string& sent() const { return sent_; }

  void Send(std::string_view bytes) override {
    sent_.append(bytes);
    OnSend(bytes);
  }
  Received Receive(std::string& piece) override {
    piece.clear();
    if (!connected_) return Received::Closed;
    if (events_.empty()) return Received::TimedOut;
    Event e = std::move(events_.front());
    events_.pop_front();
    if (e.closed) {
      connected_ = false;
      return Received::Closed;
    }
    piece = std::move(e.data);
    return Received::Data;
  }
  bool Connected() const override { return connected_; }

 protected:
  virtual void OnSend(std::string_view) {}

 private:
  std::deque<Event> events_;
  std::string sent_;
  bool connected_ = true;
};

// Answers each command line from a table: command (without CR LF) -> the
// events it brings. A command not in the table brings nothing (a time-out).
// The commands received are kept in order.
class TableServer : public ScriptedConnection {
 public:
  using Answer = std::function<std::vector<Event>(const std::string& command)>;

  void On(const std::string& command, std::vector<Event> events) {
    answers_[command] = [events](const std::string&) { return events; };
  }
  void On(const std::string& command, Answer answer) { answers_[command] = std::move(answer); }
  void OnOther(Answer answer) { other_ = std::move(answer); }

  const std::vector<std::string>& commands() const { return commands_; }

 protected:
  void OnSend(std::string_view bytes) override {
    pending_.append(bytes);
    for (std::size_t end; (end = pending_.find("\r\n")) != std::string::npos;) {
      std::string command = pending_.substr(0, end);
      pending_.erase(0, end + 2);
      commands_.push_back(command);
      auto it = answers_.find(command);
      if (it != answers_.end()) {
        Queue(it->second(command));
      } else if (other_) {
        Queue(other_(command));
      }
    }
  }

 private:
  std::map<std::string, Answer> answers_;
  Answer other_;
  std::string pending_;
  std::vector<std::string> commands_;
};

// Keeps the log as the file would hold it.
class MemoryLog : public FetchLogSink {
 public:
  void WriteLogLine(std::string_view text) override {
    text_.append(text);
    text_.append("\r\n");
  }
  void WriteLogText(std::string_view text) override { text_.append(text); }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// Records every line of every message. Finish() answers `saved`, or true
// when the message held a line "X-Saved" (a message that brought a file,
// whose task is then noted as visible); each line "X-Disallowed: name"
// names a file refused for its type; a line "X-Store-Fails" makes Finish
// throw as a walk that cannot write its files does.
class RecordingWalks : public MessageWalkFactory {
 public:
  struct Message {
    std::vector<std::string> lines;
    bool finished = false;
    bool abandoned = false;
  };

  explicit RecordingWalks(bool saved = false) : saved_(saved) {}
  const std::vector<Message>& messages() const { return messages_; }

  std::unique_ptr<MessageWalk> NewWalk() override {
    messages_.emplace_back();
    return std::make_unique<Walk>(*this, messages_.size() - 1);
  }
  void OnTaskVisible(std::function<void(const std::string&)> noted) override { task_visible_ = std::move(noted); }

 private:
  class Walk : public MessageWalk {
   public:
    Walk(RecordingWalks& owner, std::size_t index) : owner_(owner), index_(index) {}
    ~Walk() override {
      if (!owner_.messages_[index_].finished) owner_.messages_[index_].abandoned = true;
    }
    void DecodeContent(std::string_view line) override {
      owner_.messages_[index_].lines.emplace_back(line);
    }
    bool Finish() override {
      Message& m = owner_.messages_[index_];
      m.finished = true;
      bool saved = owner_.saved_;
      for (const std::string& line : m.lines) {
        if (line == "X-Saved") saved = true;
        // The walk's store fails as a full disk makes it fail.
        if (line == "X-Store-Fails") throw std::runtime_error("Write temp/a.pdf: no space left");
      }
      if (saved && owner_.task_visible_) owner_.task_visible_("00000001.tsk");
      return saved;
    }
    std::string DisallowedFiles() const override {
      std::string joined;
      for (const std::string& line : owner_.messages_[index_].lines) {
        if (line.rfind("X-Disallowed: ", 0) != 0) continue;
        if (!joined.empty()) joined += '*';
        joined += line.substr(14);
      }
      return joined;
    }

   private:
    RecordingWalks& owner_;
    std::size_t index_;
  };

  bool saved_;
  std::vector<Message> messages_;
  std::function<void(const std::string&)> task_visible_;
};

}  // namespace pm::mailpull::testing
