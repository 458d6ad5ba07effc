// Corrections of the argument vector before the parser sees it.
#pragma once

#include <expected>
#include <string>
#include <utility>
#include <vector>

#include "cobracmd/fwd.hpp"
#include "errors/error.hpp"

#include "pipeline/fwd.hpp"
namespace sellbox::pipeline {
struct FlagInfo;
}  // namespace sellbox::pipeline

namespace sellbox::app {

// The vector the parser is to read: command path and flag spellings
// repaired, unknown flags of a read-only target dropped, values normalised.
// Decisions and dropped flags are recorded as annotations on the root. Fails
// only with the error of a pipeline handler; the caller then parses the
// vector as typed.
[[nodiscard]] std::expected<std::vector<std::string>, errors::Error> applyPreParseCorrections(
    cobracmd::Command& root, pipeline::Engine* engine, const std::vector<std::string>& args);

// The command that `args` names by exact child names when it is hidden from
// agent discovery, else nullptr. Such a command is never resolved.
[[nodiscard]] cobracmd::Command* exactAgentDiscoveryHiddenCommand(cobracmd::Command* root,
                                                                  const std::vector<std::string>& args);

// The pipeline's view of a command's flags: local, then persistent, then
// inherited, the first of a name winning. Empty for no command.
[[nodiscard]] std::vector<pipeline::FlagInfo> collectCommandFlagInfo(cobracmd::Command* cmd);

// The command path repaired (dotted paths expanded, words made canonical)
// with the dynamic tool commands' rewrite of empty-string and JSON-file flag
// values. What the parser reads when no corrected vector was recorded.
[[nodiscard]] std::vector<std::string> normalizePreParseCommandPath(cobracmd::Command& root,
                                                                    const std::vector<std::string>& args);

// The tokens before the first exact "--", and the rest from it on.
[[nodiscard]] std::pair<std::vector<std::string>, std::vector<std::string>> splitArgsAtDelimiter(
    const std::vector<std::string>& args);

// The validation error of a compatibility block recorded on the root, or none.
[[nodiscard]] errors::Error compatibilityBlockError(cobracmd::Command* cmd);

// One warning line per ignored unknown flag recorded on the root; the record
// is removed.
void emitIgnoredUnknownFlagWarnings(cobracmd::Command* cmd);

}  // namespace sellbox::app
