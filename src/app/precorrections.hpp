// Corrections of the argument vector before the parser sees it.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "errors/error.hpp"

namespace sellbox::cobracmd {
class Command;
}
namespace sellbox::pipeline {
class Engine;
}

namespace sellbox::app {

[[nodiscard]] std::expected<std::vector<std::string>, errors::Error> applyPreParseCorrections(
    cobracmd::Command& root, pipeline::Engine* engine, const std::vector<std::string>& args);

// The validation error of a compatibility block recorded on the root, or none.
[[nodiscard]] errors::Error compatibilityBlockError(cobracmd::Command* cmd);

// One warning line per ignored unknown flag recorded on the root; the record
// is removed.
void emitIgnoredUnknownFlagWarnings(cobracmd::Command* cmd);

}  // namespace sellbox::app
