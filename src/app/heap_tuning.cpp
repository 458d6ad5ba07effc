#include "app/heap_tuning.hpp"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <mutex>

namespace sellbox::app {
namespace {

// Loading a catalog decodes and copies whole tool catalogs, tens of
// megabytes of small objects, and the invocation then exits: a heap that
// grows in big steps, keeps what is freed and is backed by huge pages where
// the kernel allows takes a fraction of the page faults (the largest single
// cost of a tool call).
void tuneHeap() {
  constexpr std::size_t kPad = std::size_t{32} << 20;
  constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
  mallopt(M_MMAP_THRESHOLD, 32 << 20);  // the largest glibc takes
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
  mallopt(M_TOP_PAD, static_cast<int>(kPad));
  mallopt(M_ARENA_MAX, 1);  // the few worker threads share the tuned heap
  // A block larger than the free top forces one growth, which takes the pad.
  const auto before = reinterpret_cast<std::uintptr_t>(sbrk(0));
  void* volatile probe = std::malloc(std::size_t{1} << 20);
  const auto end = reinterpret_cast<std::uintptr_t>(sbrk(0));
  std::free(probe);
  const std::uintptr_t from = (before + kHuge - 1) & ~(kHuge - 1);
  if (end > from) (void)madvise(reinterpret_cast<void*>(from), end - from, MADV_HUGEPAGE);
}

}  // namespace

void tuneHeapForCatalogLoad() {
  static std::once_flag once;
  std::call_once(once, tuneHeap);
}

}  // namespace sellbox::app
