// Schema payloads for the hand-written commands: lookup by dotted path, child
// summaries, full nodes, recursive group listings, and the call examples and
// automation hints an agent uses to invoke them. Nothing here fails: a
// missing command reads as "not found".
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <string>
#include <string_view>
#include <vector>

#include "app/frame/contracts/static_contracts.hpp"
#include "cobracmd/fwd.hpp"

namespace sellbox::app {

struct StaticCommandLookup {
  cobracmd::Command* command = nullptr;
  bool found = false;
};

// The visible static command at the dotted path (aliases not matched); found
// only when the final command carries a contract.
[[nodiscard]] StaticCommandLookup findStaticCommandByPath(cobracmd::Command* root, std::string_view path);
// Whether the path names a contract-carrying command that is hidden or hidden
// from agent discovery.
[[nodiscard]] bool hiddenStaticCommandPathExists(cobracmd::Command* root, std::string_view path);
// Fills out with the node (or recursive listing) of the path; false when the
// path names no static command (out is left untouched).
[[nodiscard]] bool staticSchemaPathPayload(cobracmd::Command* root, std::string_view path, bool recursive,
                                           nlohmann::ordered_json& out);
// Child summaries of the static children; null for no command.
[[nodiscard]] nlohmann::ordered_json staticSchemaCatalogSummaryPayload(cobracmd::Command* cmd);

// Visible, contract-carrying sub-commands in name order.
[[nodiscard]] std::vector<cobracmd::Command*> staticSchemaChildren(cobracmd::Command* cmd);
[[nodiscard]] nlohmann::ordered_json staticSchemaChildSummary(cobracmd::Command* cmd);
[[nodiscard]] nlohmann::ordered_json staticSchemaNodePayload(cobracmd::Command* cmd);
[[nodiscard]] nlohmann::ordered_json staticRecursiveSchemaNodePayload(cobracmd::Command* cmd);
// Adds to a catalog product or group node the local commands placed under
// its path in the command tree: their full nodes to a recursive listing
// (`commands`), their summaries to `children`; a local command takes the
// place of the catalog entry of its path.
void mergeLocalCommandsIntoCatalogNode(cobracmd::Command* root, std::string_view path,
                                       nlohmann::ordered_json& payload);
// Full nodes of every leaf below cmd, depth first in name order.
[[nodiscard]] nlohmann::ordered_json staticSchemaRecursiveCommands(cobracmd::Command* cmd);
[[nodiscard]] nlohmann::ordered_json staticSchemaParams(cobracmd::Command* cmd, const StaticCommandContract& contract);
[[nodiscard]] nlohmann::ordered_json staticSchemaPositionals(const StaticCommandContract& contract);
[[nodiscard]] nlohmann::ordered_json staticSchemaOutput(const StaticCommandContract& contract);

// The contract the schema describes: the command's own, completed from what
// the command itself enforces (positionals of its use line, flags the
// framework marks required, the usage exits those imply).
[[nodiscard]] StaticCommandContract staticEffectiveContract(cobracmd::Command* cmd);
// Required and optional positionals of a use line ("<file>", "[task_input]").
[[nodiscard]] std::vector<StaticPositionalArg> staticPositionalsFromUse(std::string_view use);
// The value an example gives a flag or positional: the contract's sample,
// else one fitting the value type and name.
[[nodiscard]] std::string staticSampleValue(cobracmd::Command* cmd, const StaticCommandContract& contract,
                                            std::string_view name);
// An example line with each <placeholder> replaced by a sample value.
[[nodiscard]] std::string staticFillExamplePlaceholders(cobracmd::Command* cmd, const StaticCommandContract& contract,
                                                        std::string_view line);

// Examples and hints.
[[nodiscard]] std::vector<std::string> staticSchemaExamples(cobracmd::Command* cmd, std::string_view path);
[[nodiscard]] std::string staticMachineExample(const std::vector<std::string>& examples);
[[nodiscard]] std::string staticJQExample(const StaticCommandContract& contract);
[[nodiscard]] nlohmann::ordered_json staticAutomationHints(const StaticCommandContract& contract);

// Steps of the above.
[[nodiscard]] std::string staticSchemaExampleBase(cobracmd::Command* cmd, std::string_view path,
                                                  const StaticCommandContract& contract);
[[nodiscard]] std::vector<std::string> augmentStaticExamples(std::vector<std::string> lines, std::string_view second);
[[nodiscard]] std::vector<std::string> staticRequiredFlagExamples(cobracmd::Command* cmd,
                                                                  const StaticCommandContract& contract);
[[nodiscard]] std::vector<std::string> staticConstraintExampleFlags(cobracmd::Command* cmd,
                                                                    const StaticCommandContract& contract);
// "--name" for a bool flag, "--name <name>" otherwise; empty for no such flag.
[[nodiscard]] std::string staticFlagExample(cobracmd::Command* cmd, std::string_view name);
[[nodiscard]] cobracmd::Flag* staticSchemaLookupFlag(cobracmd::Command* cmd, std::string_view name);
[[nodiscard]] std::vector<std::string> uniqueStaticExamples(const std::vector<std::string>& examples);
// Strips --token (with its value) and --token-stdin, then collapses blanks.
[[nodiscard]] std::string sanitizeStaticMachineExample(std::string_view example);

}  // namespace sellbox::app
