// The stdio service mode: newline-delimited JSON with a host process.
#pragma once

#include <iosfwd>
#include <string>

#include "ctx/context.hpp"

namespace sellbox::bootstrap::stdio {

struct BuildInfo {
  std::string Version;
  std::string Commit;
  std::string Built;
};

// Serves standard input and output until the input ends; the exit code.
[[nodiscard]] int Execute(const std::string& version, const std::string& commit, const std::string& built);
// The same over given streams; `err` may be null (error text discarded).
[[nodiscard]] int execute(const ctx::Context& context, std::istream& in, std::ostream& out, std::ostream* err,
                          const BuildInfo& build);

}  // namespace sellbox::bootstrap::stdio
