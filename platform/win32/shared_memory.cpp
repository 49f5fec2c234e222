#include "platform/shared_memory.h"

#include <windows.h>

#include <utility>
#include <vector>

#include "platform/error.h"
#include "platform/object_namespace.h"

namespace pm::platform {

struct BlockSecurity::Impl {
  std::vector<std::vector<BYTE>> sids;
  std::vector<BYTE> acl;
  SECURITY_DESCRIPTOR descriptor{};
  SECURITY_ATTRIBUTES attributes{};
};

BlockSecurity::BlockSecurity(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
BlockSecurity::~BlockSecurity() = default;

std::unique_ptr<BlockSecurity> BlockSecurity::ForLocalUsers() {
  auto impl = std::make_unique<Impl>();
  const WELL_KNOWN_SID_TYPE kGranted[] = {WinLocalSystemSid, WinBuiltinAdministratorsSid,
                                          WinInteractiveSid};
  DWORD acl_size = sizeof(ACL);
  for (WELL_KNOWN_SID_TYPE type : kGranted) {
    std::vector<BYTE> sid(SECURITY_MAX_SID_SIZE);
    DWORD sid_size = static_cast<DWORD>(sid.size());
    if (!CreateWellKnownSid(type, nullptr, sid.data(), &sid_size))
      throw SystemError::FromLast("CreateWellKnownSid");
    sid.resize(sid_size);
    acl_size += sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + sid_size;
    impl->sids.push_back(std::move(sid));
  }
  impl->acl.assign(acl_size, 0);
  auto* acl = reinterpret_cast<PACL>(impl->acl.data());
  if (!InitializeAcl(acl, acl_size, ACL_REVISION)) throw SystemError::FromLast("InitializeAcl");
  for (auto& sid : impl->sids)
    if (!AddAccessAllowedAce(acl, ACL_REVISION, GENERIC_ALL, sid.data()))
      throw SystemError::FromLast("AddAccessAllowedAce");
  if (!InitializeSecurityDescriptor(&impl->descriptor, SECURITY_DESCRIPTOR_REVISION))
    throw SystemError::FromLast("InitializeSecurityDescriptor");
  if (!SetSecurityDescriptorDacl(&impl->descriptor, TRUE, acl, FALSE))
    throw SystemError::FromLast("SetSecurityDescriptorDacl");
  impl->attributes.nLength = sizeof(SECURITY_ATTRIBUTES);
  impl->attributes.lpSecurityDescriptor = &impl->descriptor;
  impl->attributes.bInheritHandle = TRUE;
  return std::unique_ptr<BlockSecurity>(new BlockSecurity(std::move(impl)));
}

namespace {
HANDLE AsHandle(intptr_t value) { return reinterpret_cast<HANDLE>(value); }

// A plain name gets the object namespace, as on POSIX, so that the blocks
// of test runs in one logon session keep apart; "Global\" names stay.
std::string ObjectName(const std::string& name) {
  std::string space = ObjectNamespace();
  if (space.empty() || name.compare(0, 7, "Global\\") == 0) return name;
  for (char& c : space)
    if (c == '\\') c = '_';
  return name + "." + space;
}
}  // namespace

SharedMemory SharedMemory::OpenExisting(const std::string& name) {
  SharedMemory block;
  HANDLE handle = OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, ObjectName(name).c_str());
  if (handle) block.handle_ = reinterpret_cast<intptr_t>(handle);
  return block;
}

SharedMemory SharedMemory::Create(const std::string& name, std::size_t size,
                                  const BlockSecurity* security) {
  SharedMemory block;
  SECURITY_ATTRIBUTES* attributes =
      security ? &security->impl()->attributes : nullptr;
  const auto wide = static_cast<unsigned long long>(size);
  HANDLE handle = CreateFileMappingA(INVALID_HANDLE_VALUE, attributes, PAGE_READWRITE,
                                     static_cast<DWORD>(wide >> 32),
                                     static_cast<DWORD>(wide & 0xFFFFFFFFu), ObjectName(name).c_str());
  if (handle) block.handle_ = reinterpret_cast<intptr_t>(handle);
  return block;
}

bool SharedMemory::MapView(std::size_t required_size) {
  if (view_) return true;
  if (!is_open()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  void* view = MapViewOfFile(AsHandle(handle_), FILE_MAP_ALL_ACCESS, 0, 0, 0);
  if (!view) return false;
  MEMORY_BASIC_INFORMATION info{};
  if (VirtualQuery(view, &info, sizeof info) == 0 || info.RegionSize < required_size) {
    UnmapViewOfFile(view);
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return false;
  }
  view_ = view;
  view_size_ = info.RegionSize;
  return true;
}

void SharedMemory::UnmapView() {
  if (view_) UnmapViewOfFile(view_);
  view_ = nullptr;
  view_size_ = 0;
}

void SharedMemory::Close() {
  UnmapView();
  if (is_open()) CloseHandle(AsHandle(handle_));
  handle_ = kNoHandle;
}

bool RemoveSharedMemory(const std::string&) { return true; }

}  // namespace pm::platform
