#include "platform/quit_window.h"

namespace pm::platform {

struct QuitWindow::Impl {};

QuitWindow::QuitWindow(const std::string&, std::function<void()>) {}

QuitWindow::~QuitWindow() = default;

bool QuitWindow::open() const { return false; }

}  // namespace pm::platform
