// A SessionHost for the dialogue's tests: keeps what is sent and logged,
// answers from fields the test sets, and records what reaches the message
// content.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "smtpserver/dialogue/mail_date.h"
#include "smtpserver/dialogue/session_host.h"
#include "smtpserver/dialogue/smtp_session.h"

namespace pm::smtp::testing {

// The lines at the front of `bytes` that end with CR LF, without it; they
// are taken out of `bytes`, and an unfinished last line stays there.
inline std::vector<std::string> TakeLines(std::string& bytes) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = bytes.find("\r\n", start)) != std::string::npos; start = end + 2)
    lines.push_back(bytes.substr(start, end - start));
  bytes.erase(0, start);
  return lines;
}

// Records every call as one event: "reset", "line:<text>" (long lines as
// "line:<N bytes>"), "store", "abort", "dispose:<sender>:<recipients>".
// `store_fails` makes StoreMessage report a failure, `store_throws` throw.
class FakeContent : public MessageContent {
 public:
  FakeContent(std::vector<std::string>& events, const pipeline::SmtpEnvelope& envelope, const bool& dispose_throws,
              const bool& store_fails, const bool& store_throws)
      : events_(events),
        envelope_(envelope),
        dispose_throws_(dispose_throws),
        store_fails_(store_fails),
        store_throws_(store_throws) {}

  void Reset() override { events_.push_back("reset"); }
  void DecodeContent(std::string_view line) override {
    events_.push_back(line.size() <= 100 ? "line:" + std::string(line)
                                         : "line:<" + std::to_string(line.size()) + " bytes>");
  }
  bool StoreMessage() override {
    events_.push_back("store");
    if (store_throws_) throw std::runtime_error("out of memory");
    return !store_fails_;
  }
  void Abort() override { events_.push_back("abort"); }
  void DisposeMessage() override {
    std::string recipients;
    for (const std::string& recipient : envelope_.Recipients) {
      if (!recipients.empty()) recipients += ",";
      recipients += recipient;
    }
    events_.push_back("dispose:" + envelope_.Sender + ":" + recipients);
    if (dispose_throws_) throw std::runtime_error("task file cannot be written");
  }

 private:
  std::vector<std::string>& events_;
  const pipeline::SmtpEnvelope& envelope_;
  const bool& dispose_throws_;
  const bool& store_fails_;
  const bool& store_throws_;
};

class FakeHost : public SessionHost {
 public:
  bool Connected() const override { return connected; }
  int32_t Send(std::string_view bytes) override {
    if (send_fails) return -1;
    sent += bytes;
    if (after_send) after_send();
    return static_cast<int32_t>(bytes.size());
  }
  void CloseConnection() override {
    ++close_calls;
    connected = false;
    if (on_close) on_close();
  }
  std::string HostName() const override { return "mx.test"; }
  std::string ClientAddress() const override { return client_address; }

  void WriteLog(std::string_view text) override { log.emplace_back(text); }
  void WriteServerLog(std::string_view text) override { server_log.emplace_back(text); }
  void WriteReadableLog(std::string_view text) override { readable_log.emplace_back(text); }
  std::string GetLangString(std::string_view section, std::string_view built_in, std::string_view key) override {
    lang_lookups.push_back(std::string(section) + "/" + std::string(key));
    auto found = language.find(std::string(key));
    return found == language.end() ? std::string(built_in) : found->second;
  }

  bool FullLogging() const override { return full_logging; }
  std::string FaxDomain() const override { return fax_domain; }

  bool TlsOffered() const override { return tls_offered; }
  bool RequireTls() const override { return require_tls; }
  void StartTls() override {
    ++start_tls_calls;
    if (on_start_tls) on_start_tls();
  }

  std::optional<int32_t> GetEmailIDByName(const std::string& address) override {
    if (!has_users_library) return std::nullopt;
    if (all_users_known) return 0;
    auto found = users.find(address);
    return found == users.end() ? -1 : found->second;
  }

  bool HasLogins() override { return !logins.empty(); }
  bool IsLogin(const std::string& login) override { return logins.count(login) != 0; }
  void ReadHeldLines(SmtpSession& session) override {
    ++held_line_reads;
    OnClientRead(session, {});
  }
  // The checks wait for RunLoginChecks, as they would for a worker.
  bool StartLoginCheck(const std::string& login, std::string password,
                       std::function<void(bool right)> done) override {
    if (checks_busy) return false;
    login_checks.push_back(login);
    auto found = logins.find(login);
    const bool right = found != logins.end() && found->second == password;
    pending_checks.push_back([right, done = std::move(done)] { done(right); });
    return true;
  }
  // The answers of the checks started so far, unless the connection was
  // closed meanwhile; true when there was one.
  bool RunLoginChecks() {
    std::vector<std::function<void()>> due;
    due.swap(pending_checks);
    for (auto& answer : due)
      if (connected) answer();
    return !due.empty();
  }
  bool RequireAuth() const override { return require_auth; }
  bool LoginsLockedOut() override { return locked_out; }
  void CountFailedLogin() override { ++failed_logins_counted; }
  void After(std::chrono::milliseconds delay, std::function<void()> work) override {
    delays.push_back(delay);
    delayed.push_back(std::move(work));
  }
  // Runs the work waiting for its delay, as the loop would once it passed.
  void RunDelayed() {
    std::vector<std::function<void()>> due;
    due.swap(delayed);
    for (auto& work : due) work();
  }
  bool IsRelayLogin(const std::string& login) override { return relay_logins.count(login) != 0; }
  std::string AllowedNumbers() const override { return allowed_numbers; }
  std::string DeniedNumbers() const override { return denied_numbers; }
  int32_t MaxFaxesPerSenderPerHour() const override { return max_faxes_per_hour; }
  std::optional<int32_t> FaxesLastHour(const std::string& sender) override {
    if (fax_counts_unreadable) return std::nullopt;
    auto found = fax_counts.find(sender);
    return found == fax_counts.end() ? 0 : found->second;
  }
  void CountFaxes(const std::string& sender, int32_t faxes) override { fax_counts[sender] += faxes; }
  std::string TrustedAuthServId() const override { return trusted_authserv_id; }
  std::unique_ptr<MessageContent> CreateMessageContent(const pipeline::SmtpEnvelope& envelope) override {
    return std::make_unique<FakeContent>(content_events, envelope, dispose_throws, store_fails, store_throws);
  }
  // At once, or with `store_in_background` when RunStores says, as a
  // worker would.
  std::optional<bool> StoreMessage(MessageContent& content, std::function<void(bool stored)> done) override {
    auto store = [this, &content] { return StoreLogged(content, [this](std::string_view text) { WriteLog(text); }); };
    if (!store_in_background) return store();
    pending_stores.push_back([this, store, done = std::move(done)] {
      const bool stored = store();
      if (connected) done(stored);
    });
    return std::nullopt;
  }
  // The stores started so far; true when there was one.
  bool RunStores() {
    std::vector<std::function<void()>> due;
    due.swap(pending_stores);
    for (auto& work : due) work();
    return !due.empty();
  }

  // The reply lines sent since the last call, without their CR LF.
  std::vector<std::string> TakeReplies() { return TakeLines(sent); }

  // The log lines with the connection that begin with `prefix`.
  std::vector<std::string> LogLinesStartingWith(std::string_view prefix) const {
    std::vector<std::string> lines;
    for (const std::string& line : log)
      if (line.compare(0, prefix.size(), prefix) == 0) lines.push_back(line);
    return lines;
  }

  bool connected = true;
  bool send_fails = false;
  std::string client_address = "192.0.2.7";
  std::map<std::string, std::string> logins;  // login -> password
  std::vector<std::string> login_checks;  // the login of every check started
  std::vector<std::function<void()>> pending_checks;
  int held_line_reads = 0;  // ReadHeldLines calls
  bool checks_busy = false;  // StartLoginCheck refuses: too many under way
  bool store_in_background = false;
  std::vector<std::function<void()>> pending_stores;
  bool require_auth = false;
  std::set<std::string> relay_logins;
  std::string allowed_numbers;
  std::string denied_numbers;
  int32_t max_faxes_per_hour = 0;
  std::map<std::string, int32_t> fax_counts;  // sender -> faxes this hour
  bool fax_counts_unreadable = false;
  std::string trusted_authserv_id;
  bool locked_out = false;        // LoginsLockedOut's answer
  int failed_logins_counted = 0;  // CountFailedLogin calls
  std::vector<std::chrono::milliseconds> delays;
  std::vector<std::function<void()>> delayed;
  std::function<void()> after_send;
  std::function<void()> on_close;
  int close_calls = 0;
  std::string sent;

  std::vector<std::string> log;
  std::vector<std::string> server_log;
  std::vector<std::string> readable_log;
  std::map<std::string, std::string> language;  // key -> text; the built-in text otherwise
  std::vector<std::string> lang_lookups;

  bool full_logging = false;
  std::string fax_domain;

  bool tls_offered = false;
  bool require_tls = false;
  int start_tls_calls = 0;
  std::function<void()> on_start_tls;

  bool has_users_library = true;
  bool all_users_known = false;
  std::map<std::string, int32_t> users;  // address -> id

  bool dispose_throws = false;
  bool store_fails = false;
  bool store_throws = false;
  std::vector<std::string> content_events;
};

// 14:05:09 on Tuesday 3 March 2026, three hours ahead of UTC.
class FixedDates : public MailDateSource {
 public:
  platform::LocalTime Now() const override {
    return {.year = 2026, .month = 3, .day = 3, .day_of_week = 2, .hour = 14, .minute = 5, .second = 9};
  }
  platform::TimeZoneRules TimeZone() const override { return zone; }

  platform::TimeZoneRules zone{platform::TimeZoneRules::InForce::kStandard, -180, 0, -60};
};

// One connection: the host, its session after the greeting, and a way to
// send it bytes and read the replies.
class Connection {
 public:
  Connection() : session_(StartSession(host, dates)) { host.TakeReplies(); }

  // Hands `bytes` to the read event, lets the login checks it started end
  // as the workers would, and returns the replies sent.
  std::vector<std::string> Say(std::string_view bytes) {
    OnClientRead(*session_, bytes);
    while (host.RunLoginChecks()) {
    }
    return host.TakeReplies();
  }

  // The session, to be released by the test's own close handler.
  std::unique_ptr<SmtpSession>& owned() { return session_; }
  SmtpSession& session() { return *session_; }

  FakeHost host;
  FixedDates dates;

 private:
  std::unique_ptr<SmtpSession> session_;
};

}  // namespace pm::smtp::testing
