#include "app/frame/catalog/heap_tuning.hpp"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string_view>

#include "app/frame/global_flags.hpp"

namespace sellbox::app {
namespace {

// The roots whose commands run for as long as their work takes: downloads
// and analyses with pools of up to 32 threads, and paging collections.
constexpr std::string_view kLongRunRoots[] = {"workflow", "collect"};

std::atomic<bool>& heapTuningAllowed() {
  static std::atomic<bool> allowed{false};
  return allowed;
}

std::atomic<bool>& catalogHeapTuned() {
  static std::atomic<bool> tuned{false};
  return tuned;
}

// Loading a catalog decodes and copies whole tool catalogs, tens of
// megabytes of small objects, and a short invocation then exits: a heap that
// grows in big steps, keeps what is freed and is backed by huge pages where
// the kernel allows takes a fraction of the page faults (the largest single
// cost of a tool call). A long run must not have it: nothing freed would go
// back to the system, and one arena would serialise its threads.
void tuneHeap() {
  constexpr std::size_t kPad = std::size_t{32} << 20;
  constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
  mallopt(M_MMAP_THRESHOLD, 32 << 20);  // the largest glibc takes
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
  mallopt(M_TOP_PAD, static_cast<int>(kPad));
  mallopt(M_ARENA_MAX, 1);  // the few worker threads share the tuned heap
  catalogHeapTuned().store(true);
  // A block larger than the free top forces one growth, which takes the pad.
  const auto before = reinterpret_cast<std::uintptr_t>(sbrk(0));
  void* volatile probe = std::malloc(std::size_t{1} << 20);
  const auto end = reinterpret_cast<std::uintptr_t>(sbrk(0));
  std::free(probe);
  const std::uintptr_t from = (before + kHuge - 1) & ~(kHuge - 1);
  if (end > from) (void)madvise(reinterpret_cast<void*>(from), end - from, MADV_HUGEPAGE);
}

}  // namespace

void tuneHeapForDownload() {
  if (heapTuningAllowed().load()) return;
  static std::once_flag once;
  std::call_once(once, [] {
    mallopt(M_ARENA_MAX, 4);
    // Setting it also stops glibc raising it after large frees.
    mallopt(M_MMAP_THRESHOLD, 128 << 10);
  });
}

void tuneHeapForDocumentEdit() {
  if (catalogHeapTuned().load()) return;
  // Setting it also stops glibc raising it after large frees.
  mallopt(M_MMAP_THRESHOLD, 128 << 10);
}

bool shortRunInvocation(const std::vector<std::string>& args) {
  if (!args.empty() && args[0] == "__internal-worker") return false;
  const std::string root = invocationRootArg(args);
  for (std::string_view longRun : kLongRunRoots) {
    if (root == longRun) return false;
  }
  return true;
}

void allowHeapTuningForShortRun() { heapTuningAllowed().store(true); }

void tuneHeapForCatalogLoad() {
  if (!heapTuningAllowed().load()) return;
  static std::once_flag once;
  std::call_once(once, tuneHeap);
}

}  // namespace sellbox::app
