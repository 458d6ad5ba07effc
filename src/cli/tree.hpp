// The command tree built from a catalog: one container per product, one per
// tool group, one tool command per visible tool, and the annotations through
// which the rest of the program recognises dynamic commands.
#pragma once

#include "cli/annotations.hpp"

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cobracmd/command.hpp"
#include "executor/runner.hpp"
#include "ir/model.hpp"

namespace sellbox::cli {


using CommandPtr = std::unique_ptr<cobracmd::Command>;
using RunnerPtr = std::shared_ptr<executor::Runner>;
// One surfaced product shared by the commands of its tools, which keep it
// for their runs: schemas are big and a catalog has hundreds of tools.
using SharedProduct = std::shared_ptr<const ir::Product>;
// Builds the command of one visible tool of a surfaced product; `tool` is
// one of product->Tools.
using ToolCommandFactory = std::function<CommandPtr(const RunnerPtr&, const SharedProduct&, const ir::Tool&)>;

// The runtime compatibility view of the catalog for this build's version,
// built into top-level commands; CommandDescriptions override their short
// texts.
[[nodiscard]] std::vector<CommandPtr> BuildDynamicCommands(const ir::Catalog& catalog, const RunnerPtr& runner,
                                                           const ToolCommandFactory& newToolCommand);
[[nodiscard]] std::vector<CommandPtr> buildCommands(const ir::Catalog& catalog, const RunnerPtr& runner,
                                                    const ToolCommandFactory& newToolCommand);
[[nodiscard]] CommandPtr newProductCommand(const RunnerPtr& runner, SharedProduct surfaced,
                                           const ToolCommandFactory& newToolCommand);
[[nodiscard]] CommandPtr newDynamicContainerCommand(std::string_view name, std::vector<std::string> aliases,
                                                    std::string_view short_text, bool hidden, std::string_view path,
                                                    std::string_view product_segment, std::string_view source_kind);

void addOrMergeChildCommand(cobracmd::Command* parent, CommandPtr child);
void mergeCommandSurface(cobracmd::Command* existing, CommandPtr incoming);
void MergeCommandTree(cobracmd::Command* destination, CommandPtr source);
[[nodiscard]] cobracmd::Command* ChildByName(const cobracmd::Command* command, std::string_view name);

}  // namespace sellbox::cli
