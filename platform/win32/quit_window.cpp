#include <windows.h>

#include <thread>

#include "platform/quit_window.h"

namespace pm::platform {
namespace {

constexpr char kWindowClass[] = "PmQuitWindow";
// Posted by the destructor: the window closes itself without a request.
constexpr UINT kCloseQuietly = WM_APP + 1;
// How long WM_ENDSESSION holds the session end for the program's stop,
// which waits up to 30 s for the stores under way to answer.
constexpr DWORD kStopWaitMs = 35000;

}  // namespace

struct QuitWindow::Impl {
  std::function<void()> on_quit;
  HANDLE stopped = nullptr;  // manual-reset event: the program has finished
  HANDLE ready = nullptr;    // set once the window exists or failed to
  HWND window = nullptr;
  bool closing = false;      // touched on the window's thread only
  std::thread thread;

  static LRESULT CALLBACK Procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    auto* self = reinterpret_cast<Impl*>(GetWindowLongPtrA(window, GWLP_USERDATA));
    if (message == WM_NCCREATE) {
      self = static_cast<Impl*>(reinterpret_cast<CREATESTRUCTA*>(lparam)->lpCreateParams);
      SetWindowLongPtrA(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
    }
    if (self) {
      switch (message) {
        case WM_CLOSE:
          self->on_quit();
          return 0;  // the window stays until the program has stopped
        case WM_QUERYENDSESSION:
          return TRUE;
        case WM_ENDSESSION:
          if (wparam) {
            self->on_quit();
            WaitForSingleObject(self->stopped, kStopWaitMs);
          }
          return 0;
        case kCloseQuietly:
          self->closing = true;
          DestroyWindow(window);
          return 0;
        case WM_DESTROY:
          PostQuitMessage(0);
          return 0;
        default:
          break;
      }
    }
    return DefWindowProcA(window, message, wparam, lparam);
  }

  void Loop(const std::string& title) {
    WNDCLASSA window_class = {};
    window_class.lpfnWndProc = &Procedure;
    window_class.hInstance = GetModuleHandleA(nullptr);
    window_class.lpszClassName = kWindowClass;
    RegisterClassA(&window_class);  // fails harmlessly when already registered
    // A top-level window (not message-only: those are not told of quit
    // requests), never shown.
    window = CreateWindowExA(0, kWindowClass, title.c_str(), WS_OVERLAPPED, 0, 0, 0, 0, nullptr, nullptr,
                             window_class.hInstance, this);
    SetEvent(ready);
    if (!window) return;
    MSG message;
    while (GetMessageA(&message, nullptr, 0, 0) > 0) DispatchMessageA(&message);
    // WM_QUIT that someone else posted is a request too.
    if (!closing) on_quit();
  }
};

QuitWindow::QuitWindow(const std::string& title, std::function<void()> on_quit) : impl_(std::make_unique<Impl>()) {
  impl_->on_quit = std::move(on_quit);
  impl_->stopped = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  impl_->ready = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (!impl_->stopped || !impl_->ready) return;
  try {
    impl_->thread = std::thread([impl = impl_.get(), title] { impl->Loop(title); });
  } catch (...) {
    // No thread, no window: the program still ends on its other quit
    // signals, and the platform layer has no log to tell.
    return;
  }
  WaitForSingleObject(impl_->ready, INFINITE);
}

QuitWindow::~QuitWindow() {
  if (impl_->stopped) SetEvent(impl_->stopped);
  if (impl_->window) PostMessageA(impl_->window, kCloseQuietly, 0, 0);
  if (impl_->thread.joinable()) impl_->thread.join();
  if (impl_->stopped) CloseHandle(impl_->stopped);
  if (impl_->ready) CloseHandle(impl_->ready);
}

bool QuitWindow::open() const { return impl_->window != nullptr; }

}  // namespace pm::platform
