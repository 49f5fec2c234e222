// The windowing system's requests that a windowless program end.
//
// Windows: a hidden top-level window on a thread of its own, so that the
// program answers what the system sends a program with windows:
//   WM_CLOSE (taskkill without /f, the Task Manager's "End task"), WM_QUIT
//   posted to the window, and WM_ENDSESSION at log-off and shutdown.
// WM_QUERYENDSESSION is always answered "yes, end the session" and ends
// nothing by itself: the session end may still be cancelled, and only
// WM_ENDSESSION says it happens. After WM_ENDSESSION returns the system may
// end the process at any moment, so that handler waits (bounded) until this
// object is destroyed, that is until the program has finished its stop.
//
// POSIX: there is no such system; the program's signals are its requests,
// and the object does nothing.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace pm::platform {

class QuitWindow {
 public:
  // Opens the window, named `title`. `on_quit` is called on the window's
  // thread, once per request; it must only hand the request on (it may be
  // called again). Never throws: without a window the program still runs,
  // it only cannot be asked politely.
  QuitWindow(const std::string& title, std::function<void()> on_quit);
  // Closes the window and releases a waiting WM_ENDSESSION.
  ~QuitWindow();
  QuitWindow(const QuitWindow&) = delete;
  QuitWindow& operator=(const QuitWindow&) = delete;

  // Whether the window exists (always false on POSIX).
  bool open() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace pm::platform
