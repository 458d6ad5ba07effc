// Process entry: stamps the build information, picks the mode from the
// argument vector and ends the process with the invocation's exit code.
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "app/execute.hpp"
#include "app/frame/commands/version.hpp"
#include "bootstrap/stdio/stdio.hpp"
#include "errors/display.hpp"
#include "errors/error.hpp"
#include "errors/secret_stream.hpp"
#include "output/agentview/agentview.hpp"
#include "output/files.hpp"
#include "output/filters.hpp"
#include "telemetry/telemetry.hpp"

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

// A bare `--version` or `version` prints one fixed line whatever the
// configuration says, so it need not build the command tree, the logger or
// the runtime first. Where telemetry would report the invocation, it goes the
// whole way, so the command result is still sent. Only a complete write ends
// the process here: a failed one goes the whole way, which reports it as any
// command's output failure.
bool printedBareVersion(int argc, char** argv) {
  if (argc != 2) return false;
  const std::string_view arg(argv[1]);
  if (arg != "--version" && arg != "version") return false;
  if (sellbox::telemetry::Enabled()) return false;
  const std::string line = sellbox::app::versionLine();
  std::size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(STDOUT_FILENO, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  sellbox::app::SetVersionInfo(version, commit, built);
  if (printedBareVersion(argc, argv)) std::exit(0);
  // Whatever any part of the program prints reaches the terminal or the
  // caller's pipe with the secrets it holds masked, those met later too.
  sellbox::errors::MaskStandardStreams();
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
