// The parts of FolderNames that do not depend on the system.
#include "platform/folder_names.h"

namespace pm::platform {

const std::unordered_set<std::string>& FolderNames::Current() {
  std::vector<Change> ignored;
  Update(ignored);
  return names_;
}

bool FolderNames::Update(std::vector<Change>& changes) {
  if (following_ && ApplyEvents(changes)) return true;
  changes.clear();
  Relist();
  return false;
}

void FolderNames::Apply(std::string name, bool added, std::vector<Change>& changes) {
  if (added) {
    if (names_.insert(name).second) changes.push_back({std::move(name), true});
  } else if (names_.erase(name) != 0) {
    changes.push_back({std::move(name), false});
  }
}

bool FolderNames::NoteAdded(const std::string& name) { return names_.insert(name).second; }

bool FolderNames::NoteRemoved(const std::string& name) { return names_.erase(name) != 0; }

}  // namespace pm::platform
