// The command tree built from a catalog: one container per product, one per
// tool group, one tool command per visible tool, and the annotations through
// which the rest of the program recognises dynamic commands.
#pragma once

#include "cli/shared/annotations.hpp"
#include "cli/compat/compat_prepare.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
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
//
// With the invocation's arguments, only the tool commands the parser can
// reach are built when the words name one tool group or tool outright (see
// focusedToolIndexes). When they ask for help, every product and group
// container is built regardless, so what the listings show does not change;
// otherwise only the containers on the path to those tools are (see
// toolPathOf), which is all the parser walks.
[[nodiscard]] std::vector<CommandPtr> BuildDynamicCommands(const ir::Catalog& catalog, const RunnerPtr& runner,
                                                           const ToolCommandFactory& newToolCommand,
                                                           std::span<const std::string> requestedArgs = {});
// `only`: (product, tool) indexes into catalog.Products of the tools to
// build; null builds every visible tool. `path`: only its products and
// groups get containers; null builds them all.
[[nodiscard]] std::vector<CommandPtr> buildCommands(const ir::Catalog& catalog, const RunnerPtr& runner,
                                                    const ToolCommandFactory& newToolCommand,
                                                    const ToolIndexSet* only = nullptr, const ToolPath* path = nullptr);
// `only`: indexes into surfaced->Tools; null builds every visible tool.
// `groups`: the tokens of the only groups made; null makes them all.
[[nodiscard]] CommandPtr newProductCommand(const RunnerPtr& runner, SharedProduct surfaced,
                                           const ToolCommandFactory& newToolCommand,
                                           const std::set<std::size_t>* only = nullptr,
                                           const std::set<std::string, std::less<>>* groups = nullptr);

// The tools of the catalog that the leading words of `args` reach:
// "<root> <group>" gives the group's tools, "<root> <group> <tool>" and
// "<root> <tool>" the tools answering to that word (dotted paths and every
// spelling the parser accepts included). Nullopt, meaning all, whenever the
// words could reach anything else: fewer than two words, a flag before
// them, nested products, a word naming nothing or naming two things.
[[nodiscard]] std::optional<ToolIndexSet> focusedToolIndexes(const ir::Catalog& catalog,
                                                             std::span<const std::string> args);
// The way from the top of the tree to `tools` (as focusedToolIndexes gives
// them: under one top-level name): every product merged into that name, and
// the groups of the tools there.
[[nodiscard]] ToolPath toolPathOf(const ir::Catalog& catalog, const ToolIndexSet& tools);
[[nodiscard]] CommandPtr newDynamicContainerCommand(std::string_view name, std::vector<std::string> aliases,
                                                    std::string_view short_text, bool hidden, std::string_view path,
                                                    std::string_view product_segment, std::string_view source_kind);

void addOrMergeChildCommand(cobracmd::Command* parent, CommandPtr child);
void mergeCommandSurface(cobracmd::Command* existing, CommandPtr incoming);
void MergeCommandTree(cobracmd::Command* destination, CommandPtr source);
[[nodiscard]] cobracmd::Command* ChildByName(const cobracmd::Command* command, std::string_view name);

}  // namespace sellbox::cli
