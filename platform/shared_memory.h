// Named blocks of shared memory that another process can open by name.
//
// Windows: a named file mapping backed by the paging file. The system removes
// it when the last handle to it is closed. A plain name gets ".<space>" when
// PM_OBJECT_NAMESPACE holds a non-empty <space>, as below.
//
// POSIX: a shared-memory object (shm_open), readable and writable by its
// owner only (mode 0600). Names are mapped so that they behave like the
// Windows namespaces: "Global\Name" becomes "/Name", visible to every user;
// a plain "Name" is private to the user, "/Name.<uid>", or "/Name.<space>"
// when the environment variable PM_OBJECT_NAMESPACE holds a non-empty <space>
// (tests give every run a namespace of its own that way). Like a Windows
// mapping, a block lives while a process holds it: every holder keeps a
// lock on it, the last one to close removes it, and one that nobody holds
// any more (its holders were killed) is removed when it is next opened.
// RemoveSharedMemory() deletes it at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace pm::platform {

// The access list a named block is created with. Windows: a security
// descriptor (revision 1) whose access list grants full access to the local
// system account, the administrators group and the interactively logged-on
// users, and to no one else. POSIX: owner read and write only, which is also
// what a block created without a BlockSecurity gets.
class BlockSecurity {
 public:
  // Throws SystemError when the descriptor cannot be set up.
  static std::unique_ptr<BlockSecurity> ForLocalUsers();
  ~BlockSecurity();
  BlockSecurity(const BlockSecurity&) = delete;
  BlockSecurity& operator=(const BlockSecurity&) = delete;

  struct Impl;
  Impl* impl() const { return impl_.get(); }

 private:
  explicit BlockSecurity(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// One open named block and, once MapView() succeeded, its view. Move-only;
// the destructor unmaps the view and closes the handle.
class SharedMemory {
 public:
  SharedMemory() = default;
  ~SharedMemory();
  SharedMemory(SharedMemory&& other) noexcept;
  SharedMemory& operator=(SharedMemory&& other) noexcept;
  SharedMemory(const SharedMemory&) = delete;
  SharedMemory& operator=(const SharedMemory&) = delete;

  // Opens an existing block for reading and writing. An empty object when
  // there is none (or it cannot be opened); LastErrorCode() then tells why.
  static SharedMemory OpenExisting(const std::string& name);

  // Creates the block with `size` bytes, all zero, or opens it when it
  // exists already (as CreateFileMapping does). `security` may be null: the
  // default security of the process. An empty object on failure, with
  // LastErrorCode() set.
  static SharedMemory Create(const std::string& name, std::size_t size,
                             const BlockSecurity* security);

  bool is_open() const { return handle_ != kNoHandle; }

  // Maps a view of the whole block for reading and writing. A block shorter
  // than `required_size` is refused, so that no access can run past its end.
  // False on failure, with LastErrorCode() set; calling it again after a
  // success returns true.
  bool MapView(std::size_t required_size);

  // Start of the view, or nullptr before MapView() succeeded.
  void* view() const { return view_; }

  void UnmapView();
  void Close();  // unmaps the view too

 private:
  static constexpr intptr_t kNoHandle = -1;
  intptr_t handle_ = kNoHandle;  // HANDLE on Windows, file descriptor on POSIX
  void* view_ = nullptr;
  std::size_t view_size_ = 0;
  std::string object_;  // POSIX: the object's name, for the last holder's removal
};

// Deletes a named block (POSIX); Windows removes mappings by itself, so there
// it does nothing. True when no block of that name is left.
bool RemoveSharedMemory(const std::string& name);

// 32-bit words of a view shared with other processes: single aligned loads
// and stores in the machine's byte order, which no other byte is touched by.
int32_t LoadSharedWord(const void* view, std::size_t offset);
void StoreSharedWord(void* view, std::size_t offset, int32_t value);
// Adds `delta` in one atomic step, so that counters bumped by several
// threads lose no count.
void AddToSharedWord(void* view, std::size_t offset, int32_t delta);

}  // namespace pm::platform
