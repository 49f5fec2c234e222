#include "platform/folder_names.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "platform/dir_list.h"

namespace pm::platform {
namespace {

constexpr uint32_t kNameEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;
// After these the watch no longer describes the folder at the path.
constexpr uint32_t kLostEvents = IN_Q_OVERFLOW | IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT;

}  // namespace

struct FolderNames::Watch {
  ~Watch() {
    if (queue >= 0) ::close(queue);
  }
  int queue = -1;  // inotify descriptor
  int watch = -1;
};

FolderNames::FolderNames(std::string dir) : dir_(std::move(dir)) {}

FolderNames::~FolderNames() = default;

void FolderNames::Relist() {
  following_ = false;
  if (!watch_) watch_ = std::make_unique<Watch>();
  Watch& w = *watch_;
  if (w.queue < 0) w.queue = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (w.queue >= 0) {
    if (w.watch >= 0) ::inotify_rm_watch(w.queue, w.watch);
    // What the old watch reported is covered by the listing below.
    alignas(inotify_event) char buffer[4096];
    while (::read(w.queue, buffer, sizeof buffer) > 0) {
    }
    // The watch comes first: a change made while the folder is listed is
    // then both in the listing or not and in the queue, and applying the
    // queue afterwards ends in the folder's state either way.
    w.watch = ::inotify_add_watch(w.queue, dir_.empty() ? "." : dir_.c_str(),
                                  kNameEvents | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR);
    following_ = w.watch >= 0;
  }
  names_.clear();
  for (std::string& name : ListDirectoryNames(dir_)) names_.insert(std::move(name));
}

bool FolderNames::ApplyEvents(std::vector<Change>& changes) {
  const Watch& w = *watch_;
  alignas(inotify_event) char buffer[16384];
  for (;;) {
    ssize_t length = ::read(w.queue, buffer, sizeof buffer);
    if (length < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
    if (length == 0) return false;
    for (ssize_t at = 0; at < length;) {
      inotify_event event;
      std::memcpy(&event, buffer + at, sizeof event);
      const char* name = buffer + at + sizeof event;
      at += static_cast<ssize_t>(sizeof event + event.len);
      if (event.mask & kLostEvents) {
        if (event.mask & IN_Q_OVERFLOW || event.wd == w.watch) return false;
        continue;  // the end of an earlier watch
      }
      if (event.wd != w.watch || event.len == 0) continue;
      if (event.mask & (IN_CREATE | IN_MOVED_TO)) {
        Apply(name, true, changes);
      } else if (event.mask & (IN_DELETE | IN_MOVED_FROM)) {
        Apply(name, false, changes);
      }
    }
    // A read gives every queued event that fits: room left for the longest
    // one means the queue was empty, which spares the read that says so.
    if (static_cast<size_t>(length) + sizeof(inotify_event) + NAME_MAX + 1 <= sizeof buffer) return true;
  }
}

}  // namespace pm::platform
