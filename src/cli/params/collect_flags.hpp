// The parameter map of one tool command run, gathered from the parameter
// file, the changed parameter flags, standard input and a declared artifact
// input, then completed with compatibility aliases, a default page limit and
// a few known defaults.
#pragma once

#include <expected>
#include <string>

#include "cobracmd/command.hpp"
#include "ctx/fwd.hpp"
#include "errors/error.hpp"
#include "ir/json_value.hpp"
#include "ir/model.hpp"

namespace sellbox::cli {

struct CollectedFlags {
  ir::JSONValue Params;      // always an object on success
  std::string CleanupPath;   // absolute path of the --json-file file, else ""
  bool KeepJSONFile = false; // the hidden --keep-json-file flag
};

// A --json-file value wins over a flag; a flag wins over a --params-file
// value; standard input is read only when nothing else supplied a parameter.
// An artifact named as input is read in the folder `context` carries.
[[nodiscard]] std::expected<CollectedFlags, errors::Error> collectFlags(const ctx::Context& context,
                                                                       cobracmd::Command* cmd, const ir::Tool& tool);

}  // namespace sellbox::cli
