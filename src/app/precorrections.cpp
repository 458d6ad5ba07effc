/*
 * Adjusts the arguments before parsing and, from a note left on the root command, prints warnings
 * about unknown flags that were ignored.
 */
#include "app/precorrections.hpp"

#include <nlohmann/json.hpp>
#include <ostream>

#include "app/annotations.hpp"
#include "cobracmd/command.hpp"
#include "compat/command_path.hpp"
#include "pipeline/engine.hpp"

namespace sellbox::app {

std::expected<std::vector<std::string>, errors::Error> applyPreParseCorrections(cobracmd::Command& root,
                                                                                pipeline::Engine* engine,
                                                                                const std::vector<std::string>& args) {
  std::vector<std::string> corrected = args;
  if (engine) {
    // The vector is moved into the engine and replaced by its result; an engine error ends the
    // corrections.
    auto r = engine->Run(pipeline::Phase::PreParse, &root, std::move(corrected));
    if (!r) return std::unexpected(r.error());
    corrected = std::move(*r);
  }
  // Runs last so that it sees the engine's output, and also runs when engine is null.
  return compat::normalizeCommandPathArgs(root, corrected);
}

// Compatibility decisions are recorded by the catalog-aware corrections; with
// none of them in this build there is never a block.
errors::Error compatibilityBlockError(cobracmd::Command*) { return {}; }

void emitIgnoredUnknownFlagWarnings(cobracmd::Command* cmd) {
  if (!cmd) return;
  cobracmd::Command& root = cmd->Root();
  auto it = root.Annotations.find(std::string(kIgnoredUnknownFlags));
  if (it == root.Annotations.end()) return;
  // With exceptions off, malformed text yields a discarded value, which the array check below
  // drops silently.
  auto flags = nlohmann::json::parse(it->second, nullptr, false);
  // Erased before that check, so a second call prints nothing.
  root.Annotations.erase(it);
  if (!flags.is_array()) return;
  for (const auto& f : flags) {
    if (f.is_string()) cmd->ErrOrStderr() << "Warning: ignored unknown flag " << f.get<std::string>() << "\n";
  }
  cmd->ErrOrStderr().flush();
}

}  // namespace sellbox::app
