#include "platform/folder_names.h"

#include "platform/dir_list.h"

namespace pm::platform {

FolderNames::FolderNames(std::string dir) : dir_(std::move(dir)) {}

FolderNames::~FolderNames() = default;

const std::unordered_set<std::string>& FolderNames::Current() {
  Relist();
  return names_;
}

void FolderNames::Relist() {
  names_.clear();
  for (std::string& name : ListDirectoryNames(dir_)) names_.insert(std::move(name));
}

bool FolderNames::ApplyEvents() { return false; }

}  // namespace pm::platform
