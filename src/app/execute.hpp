// The command-line application: one invocation from the argument vector to
// the printed outcome and the exit code.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "cobracmd/fwd.hpp"
#include "errors/error.hpp"

namespace sellbox::app {

// Runs the invocation of the arguments after the program name; the exit code.
[[nodiscard]] int Execute(const std::vector<std::string>& processArgs);

// Starts watching for SIGINT and SIGTERM on behalf of the running Execute
// (nothing outside one): called before anything that may wait, with the
// command about to run, whose error envelope an interrupt that ends the
// process prints.
void armInterruptWatch(cobracmd::Command* running = nullptr);

// Runs the root once and prints its outcome; the exit code. `configDir` is
// the configuration folder the root resolved (its failures are kept there).
[[nodiscard]] int executeRoot(cobracmd::Command* root, const std::string& configDir);

// "Error: <public message> (error_layer=... exit_code=N ...)" and, when known,
// "Next action: ..." lines.
void writeHumanError(std::ostream& w, const errors::Error& err);

[[nodiscard]] errors::Error recoveredPanicError();
// Writes the "cli_panic_recovered" record with the stack to the log of the
// configuration folder `configDir`.
void logRecoveredPanicStack(const std::string& stack, const std::string& configDir);

}  // namespace sellbox::app
