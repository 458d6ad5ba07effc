// The `schema` command: self-description of the static commands, the
// dynamic catalog and the isolated toolkit, plus keyword search and
// related-command listings, for agents that call the program blind.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/frame/fwd.hpp"
#include "cache/fwd.hpp"
#include "cobracmd/fwd.hpp"
#include "config/config.hpp"
#include "errors/error.hpp"
#include "executor/fwd.hpp"

namespace sellbox::app {

struct CommandDeps {
  GlobalFlags* Flags = nullptr;  // null: fresh flags (timeout 60, remote-registry); must outlive the command
  std::shared_ptr<executor::Runner> Runner;  // null: a runner that refuses every call
};

// Only the first entry of `deps` is read.
[[nodiscard]] std::unique_ptr<cobracmd::Command> newSchemaCommand(std::shared_ptr<cache::Store> store,
                                                                  std::vector<CommandDeps> deps = {});

// Caps a path payload's `commands` list (no cap when limit <= 0) and adds
// the total/returned/truncated counts; other payloads pass unchanged.
[[nodiscard]] nlohmann::ordered_json applyRecursiveSchemaLimit(nlohmann::ordered_json payload, int limit);

// The `dynamic_catalog` block; `loadErr` null means the catalog loaded.
[[nodiscard]] nlohmann::ordered_json dynamicCatalogStatus(const std::optional<config::BackendChoice>& choice,
                                                                const errors::Error* loadErr);

// The agent output contract description added to the overview's v2 JSON
// output.
[[nodiscard]] nlohmann::ordered_json contractFields();
// The command line that prints it, which every other v2 JSON answer carries.
[[nodiscard]] std::string contractFieldsRef();

[[nodiscard]] errors::Error newSchemaDetailError();
// `--format table`: a schema is nested records, which no table holds.
[[nodiscard]] errors::Error newSchemaTableFormatError();
[[nodiscard]] errors::Error newSchemaCombinationError();

}  // namespace sellbox::app
