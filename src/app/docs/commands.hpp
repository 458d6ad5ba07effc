// The `docs` group: local document tools that never call a model or a
// remote service. The root attaches the group as a system root (no account
// profile, no catalog load).
#pragma once

#include <memory>

#include "cobracmd/fwd.hpp"

namespace sellbox::app::docs {

// The group with its subcommands in order: inspect, read, chunk, extract,
// digest, validate, apply (those of this build).
[[nodiscard]] std::unique_ptr<cobracmd::Command> newDocsCommand();

}  // namespace sellbox::app::docs
