// Process entry: stamps the build information, picks the mode from the
// argument vector and ends the process with the invocation's exit code.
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

}  // namespace

int main(int argc, char** argv) {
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
