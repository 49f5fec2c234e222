#include <atomic>
#include <cstddef>
#include <cstdint>

#include "platform/shared_memory.h"

namespace pm::platform {

// The other process reads and writes these words without any lock, so each
// access is one aligned 32-bit load or store; relaxed order is all that the
// protocol of single words needs.
int32_t LoadSharedWord(const void* view, std::size_t offset) {
  auto* word = reinterpret_cast<int32_t*>(static_cast<char*>(const_cast<void*>(view)) + offset);
  return std::atomic_ref<int32_t>(*word).load(std::memory_order_relaxed);
}

void StoreSharedWord(void* view, std::size_t offset, int32_t value) {
  auto* word = reinterpret_cast<int32_t*>(static_cast<char*>(view) + offset);
  std::atomic_ref<int32_t>(*word).store(value, std::memory_order_relaxed);
}

void AddToSharedWord(void* view, std::size_t offset, int32_t delta) {
  auto* word = reinterpret_cast<int32_t*>(static_cast<char*>(view) + offset);
  std::atomic_ref<int32_t>(*word).fetch_add(delta, std::memory_order_relaxed);
}

}  // namespace pm::platform
