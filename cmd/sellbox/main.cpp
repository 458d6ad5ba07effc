// Process entry: stamps the build information, picks the mode from the
// argument vector and ends the process with the invocation's exit code.
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "app/execute.hpp"
#include "app/version.hpp"
#include "bootstrap/stdio/stdio.hpp"
#include "output/agentview/agentview.hpp"
#include "output/filters.hpp"

#ifndef SELLBOX_VERSION
#define SELLBOX_VERSION "dev"
#endif
#ifndef SELLBOX_COMMIT
#define SELLBOX_COMMIT "none"
#endif
#ifndef SELLBOX_BUILT
#define SELLBOX_BUILT "unknown"
#endif

namespace {

const char* const version = SELLBOX_VERSION;
const char* const commit = SELLBOX_COMMIT;
const char* const built = SELLBOX_BUILT;

// Exactly the program name followed by the single argument "stdio".
bool isPrivateStdioInvocation(int argc, char** argv) { return argc == 2 && std::string_view(argv[1]) == "stdio"; }

// An invocation decodes and copies whole tool catalogs, tens of megabytes
// of small objects, and exits: a heap that grows in big steps, keeps what
// is freed and is backed by huge pages where the kernel allows takes a
// fraction of the page faults (the largest single cost of a tool call).
void tuneHeapForShortRun() {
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

int main(int argc, char** argv) {
  tuneHeapForShortRun();
  sellbox::app::SetVersionInfo(version, commit, built);
  // Artifact selectors are checked with the jq parser, which lives above the store.
  sellbox::output::InstallJQParser();
  sellbox::output::agentview::Install();
  if (isPrivateStdioInvocation(argc, argv)) {
    std::exit(sellbox::bootstrap::stdio::Execute(version, commit, built));
  }
  std::vector<std::string> args(argv + 1, argv + argc);
  std::exit(sellbox::app::Execute(args));
}
