// Building the dynamic command tree from the catalog: a container command per product, tool commands under their
// surfaced group words, products placed under their parents, and same-named trees merged (the first leaf of a name
// stays). A run builds only the path to its tools, and a group's help only listings, since full tool commands cost.
#include "cli/tree.hpp"

#include <algorithm>
#include <map>

#include "cli/buildinfo.hpp"
#include "cli/compat/compat_prepare.hpp"
#include "cli/containers.hpp"
#include "cli/shared/surface_names.hpp"
#include "compat/command_path.hpp"
#include "errors/panic.hpp"
#include "ir/command.hpp"
#include "overlay/metadata.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::cli {

namespace {

std::string sourceKindFor(const ir::Product& product) {
  return overlay::ResolveCommandMetadata(product, ir::Tool{}).SourceKind;
}

std::string shortFor(const ir::Product& product, const std::string& name) {
  if (!product.Description.empty()) return product.Description;
  if (!product.DisplayName.empty()) return product.DisplayName;
  return name;
}

}  // namespace

CommandPtr newDynamicContainerCommand(std::string_view name, std::vector<std::string> aliases,
                                      std::string_view short_text, bool hidden, std::string_view path,
                                      std::string_view product_segment, std::string_view source_kind) {
  auto cmd = std::make_unique<cobracmd::Command>();
  cmd->Use = std::string(name);
  cmd->Aliases = std::move(aliases);
  cmd->Short = std::string(short_text);
  cmd->Hidden = hidden;
  cmd->Annotations[std::string(kAnnotationDynamicPath)] = std::string(path);
  cmd->Annotations[std::string(kAnnotationDynamicString)] = ir::CommandStringFromPath(path);
  cmd->Annotations[std::string(kAnnotationDynamicSourceKind)] = std::string(source_kind);
  cmd->Annotations[std::string(kAnnotationDynamicProduct)] = std::string(product_segment);
  attachDynamicContainerRun(cmd.get());
  return cmd;
}

cobracmd::Command* ChildByName(const cobracmd::Command* command, std::string_view name) {
  if (!command) return nullptr;
  for (cobracmd::Command* child : command->Commands()) {
    if (child->Name() == name) return child;
  }
  return nullptr;
}

void MergeCommandTree(cobracmd::Command* destination, CommandPtr source) {
  if (!destination || !source) return;
  for (cobracmd::Command* raw : source->Commands()) {
    CommandPtr child = source->RemoveCommand(raw);
    cobracmd::Command* existing = ChildByName(destination, child->Name());
    if (existing) {
      // A leaf of the same name is dropped: the first command of a name stays.
      if (child->HasSubCommands()) MergeCommandTree(existing, std::move(child));
    } else {
      destination->AddCommand(std::move(child));
    }
  }
}

void mergeCommandSurface(cobracmd::Command* existing, CommandPtr incoming) {
  if (!existing || !incoming) return;
  for (const auto& alias : incoming->Aliases) {
    if (std::find(existing->Aliases.begin(), existing->Aliases.end(), alias) == existing->Aliases.end()) {
      existing->Aliases.push_back(alias);
    }
  }
  if (strutil::TrimView(existing->Short).empty()) existing->Short = incoming->Short;
  MergeCommandTree(existing, std::move(incoming));
}

void addOrMergeChildCommand(cobracmd::Command* parent, CommandPtr child) {
  if (!parent || !child) return;
  if (cobracmd::Command* existing = ChildByName(parent, child->Name())) {
    mergeCommandSurface(existing, std::move(child));
  } else {
    parent->AddCommand(std::move(child));
  }
}

CommandPtr newProductCommand(const RunnerPtr& runner, SharedProduct shared,
                             const ToolCommandFactory& newToolCommand, const std::set<std::size_t>* only,
                             const std::set<std::string, std::less<>>* groups) {
  const ir::Product& surfaced = *shared;
  const std::string name = surfaceProductCommand(surfaced);
  const std::string& path = name;
  const std::string segment = rootCommandSegment(path);
  const std::string source_kind = sourceKindFor(surfaced);
  CommandPtr product = newDynamicContainerCommand(name, surfaceProductAliases(surfaced), shortFor(surfaced, name),
                                                  surfaced.Hidden, path, segment, source_kind);
  std::map<std::string, bool> groups_made;
  for (std::size_t index = 0; index < surfaced.Tools.size(); ++index) {
    const ir::Tool& tool = surfaced.Tools[index];
    if (tool.Hidden) continue;
    const bool wanted = !only || only->contains(index);
    CommandPtr tool_cmd = wanted && newToolCommand ? newToolCommand(runner, shared, tool) : nullptr;
    if (strutil::TrimView(tool.Group).empty()) {
      addOrMergeChildCommand(product.get(), std::move(tool_cmd));
      continue;
    }
    const std::string token = normalizeCommandToken(tool.Group);
    if (groups && !groups->contains(token)) continue;
    if (!groups_made[token]) {
      groups_made[token] = true;
      std::string description = productGroupDescription(tool.Group, surfaced);
      if (description.empty()) description = token;
      addOrMergeChildCommand(product.get(),
                             newDynamicContainerCommand(token, surfaceGroupAliases(tool.Group), description, false,
                                                        path + "." + token, segment, source_kind));
    }
    addOrMergeChildCommand(ChildByName(product.get(), token), std::move(tool_cmd));
  }
  return product;
}

namespace {

bool anyNameMatches(std::string_view name, const std::vector<std::string>& aliases, std::string_view word) {
  if (compat::commandNameMatches(name, word)) return true;
  return std::any_of(aliases.begin(), aliases.end(),
                     [&](const std::string& alias) { return compat::commandNameMatches(alias, word); });
}

// Up to three leading command words, dotted ones split; collecting stops at
// the first flag or "--", since a flag may take the next word as its value.
std::vector<std::string> leadingCommandWords(std::span<const std::string> args) {
  std::vector<std::string> words;
  for (const std::string& arg : args) {
    if (words.size() >= 3 || arg == "--" || (arg.size() > 1 && arg.front() == '-')) break;
    if (arg.find('.') == std::string::npos) {
      words.push_back(arg);
      continue;
    }
    for (std::string_view segment : compat::commandPathSegments(arg)) {
      if (words.size() < 3) words.emplace_back(segment);
    }
  }
  return words;
}

// Whether `args` ask only for the help of one tool group: two command words
// naming a group (as `focused`, the tools they reach, shows) and nothing
// after them but help flags.
bool asksGroupHelpOnly(const ir::Catalog& catalog, std::span<const std::string> args, const ToolIndexSet& focused) {
  if (args.size() < 3 || leadingCommandWords(args.first(2)).size() != 2) return false;
  for (const std::string& arg : args.subspan(2)) {
    if (arg != "--help" && arg != "-h") return false;
  }
  return !focused.empty() && std::ranges::all_of(focused, [&](const auto& index) {
    return !strutil::TrimView(catalog.Products[index.first].Tools[index.second].Group).empty();
  });
}

bool asksHelp(std::span<const std::string> args) {
  return std::ranges::any_of(args, [](const std::string& arg) { return arg == "--help" || arg == "-h"; });
}

// A tool command as a group's help lists it: its names, short text and that
// it runs. Nothing else of it is read there, and its flags, examples and
// annotations are what building a tool command costs.
CommandPtr newToolListing(const RunnerPtr&, const SharedProduct&, const ir::Tool& tool) {
  auto cmd = std::make_unique<cobracmd::Command>();
  cmd->Use = surfaceToolName(tool);
  cmd->Aliases = surfaceToolAliases(tool);
  cmd->Short = tool.Description;
  cmd->Run = [](cobracmd::Command& c, const cobracmd::Args&) -> cobracmd::Result {
    errors::panic("tool listing " + c.Name() + " was run");
  };
  return cmd;
}

}  // namespace

std::optional<ToolIndexSet> focusedToolIndexes(const ir::Catalog& catalog, std::span<const std::string> args) {
  const std::vector<std::string> words = leadingCommandWords(args);
  if (words.size() < 2) return std::nullopt;
  // Names are matched as the commands will carry them: surfaced.
  std::set<std::string> roots;
  for (const auto& product : catalog.Products) {
    if (product.Skip) continue;
    // A product placed under another one moves words down a level.
    if (!product.Parent.empty()) return std::nullopt;
    const std::string name = surfaceProductCommand(product);
    if (anyNameMatches(name, surfaceProductAliases(product), words[0])) roots.insert(name);
  }
  if (roots.size() != 1) return std::nullopt;
  std::vector<std::size_t> under;
  for (std::size_t p = 0; p < catalog.Products.size(); ++p) {
    if (!catalog.Products[p].Skip && surfaceProductCommand(catalog.Products[p]) == *roots.begin()) under.push_back(p);
  }

  ToolIndexSet leaves;
  std::set<std::string> groups;
  // Tools share their groups: each group spelling is matched once.
  std::set<std::string_view> groupsSeen;
  for (std::size_t p : under) {
    const auto& tools = catalog.Products[p].Tools;
    for (std::size_t t = 0; t < tools.size(); ++t) {
      const ir::Tool& tool = tools[t];
      if (tool.Hidden) continue;
      if (strutil::TrimView(tool.Group).empty()) {
        if (anyNameMatches(surfaceToolName(tool), surfaceToolAliases(tool), words[1])) leaves.insert({p, t});
        continue;
      }
      if (!groupsSeen.insert(tool.Group).second) continue;
      const std::string token = normalizeCommandToken(tool.Group);
      if (anyNameMatches(token, surfaceGroupAliases(tool.Group), words[1])) groups.insert(token);
    }
  }
  if (!leaves.empty()) {
    if (!groups.empty()) return std::nullopt;
    return leaves;
  }
  if (groups.size() != 1) return std::nullopt;
  ToolIndexSet selected;
  for (std::size_t p : under) {
    const auto& tools = catalog.Products[p].Tools;
    for (std::size_t t = 0; t < tools.size(); ++t) {
      const ir::Tool& tool = tools[t];
      if (tool.Hidden || strutil::TrimView(tool.Group).empty() || normalizeCommandToken(tool.Group) != *groups.begin()) {
        continue;
      }
      if (words.size() == 2 || anyNameMatches(surfaceToolName(tool), surfaceToolAliases(tool), words[2])) {
        selected.insert({p, t});
      }
    }
  }
  // An unknown tool word gets guidance drawn from the whole tree.
  if (selected.empty()) return std::nullopt;
  return selected;
}

ToolPath toolPathOf(const ir::Catalog& catalog, const ToolIndexSet& tools) {
  ToolPath path;
  if (tools.empty()) return path;
  const std::string root = surfaceProductCommand(catalog.Products[tools.begin()->first]);
  for (std::size_t p = 0; p < catalog.Products.size(); ++p) {
    if (!catalog.Products[p].Skip && surfaceProductCommand(catalog.Products[p]) == root) path.products.insert(p);
  }
  for (const auto& [p, t] : tools) {
    if (std::string token = normalizeCommandToken(catalog.Products[p].Tools[t].Group); !token.empty()) {
      path.groups.insert(std::move(token));
    }
  }
  return path;
}

std::vector<CommandPtr> buildCommands(const ir::Catalog& catalog, const RunnerPtr& runner,
                                      const ToolCommandFactory& newToolCommand, const ToolIndexSet* only,
                                      const ToolPath* path) {
  std::map<std::string, CommandPtr> by_id;
  for (std::size_t p = 0; p < catalog.Products.size(); ++p) {
    const ir::Product& product = catalog.Products[p];
    if (product.Skip) continue;
    std::set<std::size_t> tools;
    if (only) {
      for (auto it = only->lower_bound({p, 0}); it != only->end() && it->first == p; ++it) tools.insert(it->second);
    }
    // Tool commands hold their product, and read its other tools (an async
    // status tool, say): a product with one of them is copied whole.
    const auto* groups = path ? &path->groups : nullptr;
    ir::Product surfaced =
        only && tools.empty() ? surfaceProductCopy(productOutline(product, groups)) : surfaceProductCopy(product);
    by_id[product.ID] = newProductCommand(runner, std::make_shared<const ir::Product>(std::move(surfaced)),
                                          newToolCommand, only ? &tools : nullptr, groups);
  }
  // Children are attached after every product command exists, so a parent
  // listed after its child still receives it. Commands move out of by_id as
  // they are placed; parents stay reachable through `placed`.
  std::map<std::string, cobracmd::Command*> placed;
  for (auto& [id, cmd] : by_id) placed[id] = cmd.get();
  std::vector<CommandPtr> top;
  for (const auto& product : catalog.Products) {
    if (product.Skip) continue;
    auto it = by_id.find(product.ID);
    if (it == by_id.end() || !it->second) continue;  // a repeated ID, already placed
    CommandPtr cmd = std::move(it->second);
    const std::string name = cmd->Name();
    if (!product.Parent.empty() && placed.contains(product.Parent) && product.Parent != product.ID) {
      cobracmd::Command* parent = placed[product.Parent];
      addOrMergeChildCommand(parent, std::move(cmd));
      placed[product.ID] = ChildByName(parent, name);  // the merged-into command when one existed
      continue;
    }
    cobracmd::Command* same = nullptr;
    for (auto& existing : top) {
      if (existing->Name() == cmd->Name()) same = existing.get();
    }
    if (same) {
      mergeCommandSurface(same, std::move(cmd));
      placed[product.ID] = same;
    } else {
      top.push_back(std::move(cmd));
    }
  }
  return top;
}

std::vector<CommandPtr> BuildDynamicCommands(const ir::Catalog& catalog, const RunnerPtr& runner,
                                             const ToolCommandFactory& newToolCommand,
                                             std::span<const std::string> requestedArgs) {
  std::optional<ToolIndexSet> only;
  if (!requestedArgs.empty()) only = focusedToolIndexes(catalog, requestedArgs);
  // The view keeps the catalog's product and tool order, so the indexes hold.
  // A run, not a help, walks only the path to its tools.
  std::optional<ToolPath> path;
  if (only && !asksHelp(requestedArgs)) path = toolPathOf(catalog, *only);
  const ToolPath* on = path ? &*path : nullptr;
  const ir::Catalog view = compatibilityCatalogForRuntime(catalog, BuildVersion(), only ? &*only : nullptr, on);
  const bool listingOnly = only && asksGroupHelpOnly(catalog, requestedArgs, *only);
  std::vector<CommandPtr> commands = buildCommands(
      view, runner, listingOnly ? ToolCommandFactory(newToolListing) : newToolCommand, only ? &*only : nullptr, on);
  for (auto& cmd : commands) {
    auto it = view.CommandDescriptions.find(cmd->Name());
    if (it != view.CommandDescriptions.end() && !it->second.empty()) cmd->Short = it->second;
  }
  return commands;
}

}  // namespace sellbox::cli
