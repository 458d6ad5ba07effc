// Process entry: stamps the build information, picks the mode from the
// argument vector and ends the process with the invocation's exit code.
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "app/execute.hpp"
#include "app/frame/version.hpp"
#include "bootstrap/stdio/stdio.hpp"
#include "errors/display.hpp"
#include "errors/error.hpp"
#include "output/agentview/agentview.hpp"
#include "output/files.hpp"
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
  int code = sellbox::app::Execute(args);
  // Output that never reached its destination (a full disk, a closed pipe)
  // must not end as a success, whichever command printed it.
  if (code == 0) {
    if (auto flushed = sellbox::output::FlushStandardOutput(); !flushed) {
      std::cerr << "Error: " << sellbox::errors::PublicMessage(flushed.error()) << " (reason: write_output_failed)\n";
      code = sellbox::errors::ExitCode(flushed.error());
    }
  }
  std::exit(code);
}
