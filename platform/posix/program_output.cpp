#include "platform/program_output.h"

#include "platform/common/first_line.h"
#include "platform/quit_signals.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

extern char** environ;

namespace pm::platform {

namespace {

using Clock = std::chrono::steady_clock;

int MillisecondsLeft(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

// How often the loop looks whether the program has ended while its pipes
// stay quiet (a child of it may hold them open).
constexpr int kLookMs = 10;

struct Pipe {
  int read_end = -1;
  int write_end = -1;
  ~Pipe() {
    CloseRead();
    CloseWrite();
  }
  bool Open() {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) return false;
    read_end = ends[0];
    write_end = ends[1];
    return true;
  }
  void CloseRead() {
    if (read_end >= 0) close(read_end);
    read_end = -1;
  }
  void CloseWrite() {
    if (write_end >= 0) close(write_end);
    write_end = -1;
  }
};

// The exit status of the program once it has ended (128 + the signal when a
// signal ended it), without reaping it: while it is a zombie, its process
// group keeps its number and no other process can get it. -1 when it is
// gone unseen (SIGCHLD ignored, so that the system reaped it).
std::optional<int> EndedStatus(pid_t pid) {
  siginfo_t info{};
  if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
    return errno == ECHILD ? std::optional<int>(-1) : std::nullopt;
  if (info.si_pid != pid) return std::nullopt;
  return info.si_code == CLD_EXITED ? info.si_status : 128 + info.si_status;
}

void Reap(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// Ends the program's process group, the program itself and whatever it
// started that is still in it: SIGTERM to all, and SIGKILL to what is left
// after the grace. The program is reaped. After that the group's number is
// signalled only just after a member was seen in it, so that a new process
// given the number is not hit. Members that wait as zombies for their new
// parent to reap them count as seen: then the wait lasts the grace.
void EndProcessGroup(pid_t pid) {
  kill(-pid, SIGTERM);
  const Clock::time_point grace_end = Clock::now() + detail::kGroupGrace;
  while (!EndedStatus(pid) && Clock::now() < grace_end) poll(nullptr, 0, kLookMs);
  if (!EndedStatus(pid)) kill(-pid, SIGKILL);
  Reap(pid);
  while (kill(-pid, 0) == 0) {
    if (Clock::now() >= grace_end) {
      kill(-pid, SIGKILL);
      break;
    }
    poll(nullptr, 0, kLookMs);
  }
}

// Passes what the program writes to its standard error on to ours, up to
// the bound; the rest is read and dropped, so that the program never blocks
// on it. A standard error of ours that takes no write loses the text.
class ErrorRelay {
 public:
  // Reads what the pipe holds now; false at its end, and when a pipe that
  // does not block holds nothing.
  bool Read(int from) {
    char buffer[4096];
    const ssize_t got = read(from, buffer, sizeof buffer);
    if (got < 0) return errno == EINTR;
    if (got == 0) return false;
    std::size_t size = static_cast<std::size_t>(got);
    if (size > detail::kMaxErrorBytesPassedOn - passed_) size = detail::kMaxErrorBytesPassedOn - passed_;
    passed_ += size;
    for (const char* next = buffer; size > 0;) {
      const ssize_t put = write(STDERR_FILENO, next, size);
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0) break;
      next += put;
      size -= static_cast<std::size_t>(put);
    }
    return true;
  }

 private:
  std::size_t passed_ = 0;
};

volatile sig_atomic_t quit_signal = 0;

void NoteQuitSignal(int signal_number) { quit_signal = signal_number; }

// While the program runs, a quit signal that would end us at once (its
// action is the default one) is held, so that the program's group is ended
// first: in a group of its own, the program no longer gets the Ctrl+C of our
// terminal. The signal then takes its course. Signals that we ignore or that
// have a handler of their own are left alone.
class QuitSignalsHeld {
 public:
  QuitSignalsHeld() {
    quit_signal = 0;
    struct sigaction noting {};
    noting.sa_handler = NoteQuitSignal;
    sigemptyset(&noting.sa_mask);
    for (int signal_number : QuitSignals()) {
      struct sigaction before {};
      if (sigaction(signal_number, nullptr, &before) != 0 || before.sa_handler != SIG_DFL ||
          (before.sa_flags & SA_SIGINFO) != 0)
        continue;
      if (sigaction(signal_number, &noting, nullptr) == 0) held_.push_back({signal_number, before});
    }
  }
  ~QuitSignalsHeld() {
    for (const Held& held : held_) sigaction(held.signal_number, &held.before, nullptr);
    if (quit_signal != 0) raise(quit_signal);
  }
  QuitSignalsHeld(const QuitSignalsHeld&) = delete;
  QuitSignalsHeld& operator=(const QuitSignalsHeld&) = delete;

  static bool Arrived() { return quit_signal != 0; }

 private:
  struct Held {
    int signal_number;
    struct sigaction before;
  };
  std::vector<Held> held_;
};

}  // namespace

ProgramLine RunForFirstLine(const std::string& path, const std::vector<std::string>& arguments,
                            std::chrono::milliseconds timeout, std::size_t max_line) {
  ProgramLine result;
  const Clock::time_point deadline = Clock::now() + timeout;
  Pipe output, errors;
  if (!output.Open() || !errors.Open()) {
    result.error = std::strerror(errno);
    return result;
  }
  std::vector<std::string> words{path};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, output.write_end, STDOUT_FILENO);
  // Its standard error is a pipe of ours too, passed on: what it starts and
  // leaves behind must not hold our caller's standard error open after we
  // end.
  posix_spawn_file_actions_adddup2(&actions, errors.write_end, STDERR_FILENO);
  // Every other descriptor of ours has O_CLOEXEC or is closed here.
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
#endif
  // A process group of its own, so that its children end with it.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);
  const QuitSignalsHeld quit_signals;
  pid_t pid = 0;
  const int spawn_error = posix_spawn(&pid, path.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  output.CloseWrite();
  errors.CloseWrite();
  if (spawn_error != 0) {
    result.error = "cannot start " + path + ": " + std::strerror(spawn_error);
    return result;
  }

  // Read until the program has given its line (or its output has ended)
  // and has ended itself. Once it has ended, a child of it may still hold
  // the output open: what comes within a short drain counts, then no more
  // is awaited.
  detail::FirstLineCollector line(max_line);
  ErrorRelay relay;
  std::optional<int> status;
  Clock::time_point drain_end{};
  bool timed_out = false;
  for (;;) {
    if (!status && (status = EndedStatus(pid))) drain_end = Clock::now() + detail::kDrainAfterEnd;
    // Whatever it writes after its line goes nowhere.
    if (output.read_end >= 0 && !line.wants_more()) output.CloseRead();
    if (status && (output.read_end < 0 || Clock::now() >= drain_end)) break;
    if (!status && (Clock::now() >= deadline || QuitSignalsHeld::Arrived())) {
      timed_out = true;
      break;
    }
    pollfd ready[2] = {{output.read_end, POLLIN, 0}, {errors.read_end, POLLIN, 0}};
    const int wait_ms = std::min(kLookMs, MillisecondsLeft(status ? drain_end : deadline));
    if (poll(ready, 2, wait_ms) < 0 && errno != EINTR) break;
    if (ready[1].revents != 0 && !relay.Read(errors.read_end)) errors.CloseRead();
    if (ready[0].revents == 0) continue;
    char buffer[4096];
    const ssize_t got = read(output.read_end, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      output.CloseRead();  // end of its output
      continue;
    }
    line.Take(buffer, static_cast<std::size_t>(got));
  }
  EndProcessGroup(pid);
  // What it wrote to its standard error before it ended is still passed on.
  if (errors.read_end >= 0 && fcntl(errors.read_end, F_SETFL, O_NONBLOCK) == 0) {
    while (relay.Read(errors.read_end)) {
    }
  }
  const int exit_status = status.value_or(-1);
  return line.Verdict(path, timeout, !timed_out && exit_status >= 0, exit_status);
}

}  // namespace pm::platform
