// The names held by one folder, for a caller that asks again and again (the
// numbering of saved attachments asks at every attachment, and a busy temp
// folder holds thousands of files). The folder is listed once and then
// followed through the system's change notices: inotify on Linux,
// ReadDirectoryChangesW on Windows. Asking costs one look at the notices
// instead of a walk over every entry, and a caller can take the changes one
// by one instead of the whole set. Whenever the notices cannot be trusted
// (the queue overflowed, the folder was removed or moved away, no watch
// could be set up) the folder is listed again.
//
// On Linux a change is in the notices as soon as the call that made it has
// returned. On Windows a notice comes a moment later (under Wine some
// milliseconds), so a change that another program has just made may not be
// seen yet; the changes this program makes itself are told with
// NoteAdded() and NoteRemoved() and count at once.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

namespace pm::platform {

class FolderNames {
 public:
  // `dir` as ListDirectoryNames takes it.
  explicit FolderNames(std::string dir);
  ~FolderNames();
  FolderNames(const FolderNames&) = delete;
  FolderNames& operator=(const FolderNames&) = delete;

  const std::string& dir() const { return dir_; }

  // One name that came into the folder or left it.
  struct Change {
    std::string name;
    bool added;
  };

  // Brings names() up to date. True when the folder was followed: `changes`
  // then receives, in order, every name that came or went since the last
  // call (only real changes of names(): a name already there does not come
  // again). False when the folder was listed anew (the first call, or the
  // notices could not be trusted): whatever was built on names() is to be
  // built again. Never fails.
  bool Update(std::vector<Change>& changes);

  // The names as of the last Update(); empty when the folder does not exist
  // or cannot be read.
  const std::unordered_set<std::string>& names() const { return names_; }

  // Update() and the names.
  const std::unordered_set<std::string>& Current();

  // A file this program made in the folder, or removed from it: names()
  // follows at once, and the system's notice of it changes nothing when it
  // comes. True when names() changed.
  bool NoteAdded(const std::string& name);
  bool NoteRemoved(const std::string& name);

 private:
  struct Watch;  // the system's side
  void Relist();
  bool ApplyEvents(std::vector<Change>& changes);
  void Apply(std::string name, bool added, std::vector<Change>& changes);

  std::string dir_;
  std::unordered_set<std::string> names_;
  std::unique_ptr<Watch> watch_;
  bool following_ = false;
};

}  // namespace pm::platform
