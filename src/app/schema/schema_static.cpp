// Schema nodes of the static (local) commands, read from the command tree and each command's contract: lookup,
// node and param shapes, the effective contract with the exits every leaf shares, and examples that run as written.
// Hidden commands stay out of listings but are described by their exact path, since a hint or next action may name one.
#include "app/schema/schema_static.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <optional>
#include <regex>
#include <set>

#include "app/frame/command_surface.hpp"
#include "agentcontract/answer.hpp"
#include "app/frame/output/json_envelope.hpp"
#include "app/frame/commands/path_flags.hpp"
#include "app/schema/reasons.hpp"
#include "cobracmd/command.hpp"
#include "cobracmd/flags.hpp"
#include "ir/command.hpp"
#include "ir/names.hpp"
#include "output/format.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::app {
namespace {

using StaticSchemaJSON = nlohmann::ordered_json;
using cobracmd::Command;
using cobracmd::Flag;

bool staticVisibleForDiscovery(const Command* cmd) { return !cmd->Hidden && !isHiddenFromAgentDiscovery(cmd); }

// The command's own mark, not one it inherits from a hidden group.
bool staticOwnDiscoveryHidden(const Command* cmd) {
  auto it = cmd->Annotations.find(std::string(kAgentDiscoveryHidden));
  return it != cmd->Annotations.end() && strutil::EqualFold(strutil::Trim(it->second), "true");
}

bool staticHasContract(const Command* cmd) { return staticCommandContractFor(cmd).found; }

// The empty contract stands in for a missing or unreadable one.
StaticCommandContract staticContractOf(Command* cmd) { return staticEffectiveContract(cmd); }

StaticSchemaJSON staticAliasesOf(const Command* cmd) {
  if (cmd->Aliases.empty()) return nullptr;
  return StaticSchemaJSON(cmd->Aliases);
}

// Whether a walk also finds commands hidden from discovery.
enum class StaticHidden { Skipped, Included };

Command* staticChildByName(Command* cmd, std::string_view name, StaticHidden hidden) {
  for (Command* c : cmd->Commands()) {
    if (c->Name() != name) continue;
    if (hidden == StaticHidden::Skipped && !staticVisibleForDiscovery(c)) continue;
    return c;
  }
  return nullptr;
}

// Walks the dotted path from root; null when a segment is missing.
Command* staticWalkPath(Command* root, std::string_view path, StaticHidden hidden) {
  if (root == nullptr || path.empty()) return nullptr;
  Command* cur = root;
  for (const std::string& seg : strutil::Split(path, ".")) {
    cur = staticChildByName(cur, seg, hidden);
    if (cur == nullptr) return nullptr;
  }
  return cur;
}

void addStaticContractFlags(StaticSchemaJSON& out, const StaticCommandContract& c) {
  out["mutating"] = c.Mutating;
  out["requires_yes"] = c.RequiresYes;
  out["supports_stdin"] = c.SupportsStdin;
  out["paginated"] = c.Paginated;
  out["idempotent"] = c.Idempotent;
}

void annotateStaticJSONFileParam(StaticSchemaJSON& param, std::string_view name) {
  if (name == "json-file") {
    param["recommended"] = true;
    param["file_wins"] = true;
    param["precedence"] = "file_values_override_inline_json";
  } else if (name == "spec-file") {
    param["compat_of"] = "json-file";
    param["precedence"] = "mutually_exclusive_with_inline_spec_json_when_json_file_absent";
  } else if (name == "params-file" || name == "context-file" || name == "summary-file") {
    param["file_wins"] = true;
    param["precedence"] = "file_values_override_inline_json";
  }
}

bool staticFrameworkRequired(const Flag& f) { return std::ranges::find(f.Annotations, "required") != f.Annotations.end(); }

bool staticHasExit(const StaticCommandContract& c, int code, std::string_view reason) {
  return std::ranges::any_of(c.ExitCodes, [&](const StaticExitCode& e) { return e.Code == code && e.Reason == reason; });
}

// A value type whose text can fail to parse before the command runs.
bool staticParsedFlagType(std::string_view type) {
  return type != "string" && type != "stringSlice" && type != "stringArray" && type != "bool";
}

// The folder an example names wherever a folder is asked for.
constexpr const char kSampleFolder[] = "./work";

// The output flags every command shares: not inputs of the command's own.
bool staticOutputFlagName(std::string_view name) {
  return name == "format" || name == "output" || name == "jq" || name == "fields" || name == "compact-output";
}

// The sample of a value type that is not text ("" for a switch); none for
// text.
std::optional<std::string> staticSampleOfType(std::string_view type) {
  if (type == "bool") return std::string();
  if (type == "int" || type == "int64" || type == "uint" || type == "uint64" || type == "int32") return "10";
  if (type == "float64" || type == "float32") return "1.5";
  if (type == "duration") return "30s";
  return std::nullopt;
}

std::string staticSampleFromName(std::string_view rawName) {
  const std::string name = strutil::Lower(rawName);
  const auto has = [&](std::string_view word) { return name.find(word) != std::string::npos; };
  if (has("text") || has("query") || has("keyword")) return "sample text";
  // An id is an id, whatever words come before it (--analysis-request-id).
  if (name.ends_with("-id") || name.ends_with("_id") || (name.ends_with("id") && name != "id" && !has("-"))) return "1";
  if (has("json") || has("spec") || has("plan") || has("file") || name == "input" || has("request")) {
    return "input.json";
  }
  if (has("xlsx") || has("excel")) return "input.xlsx";
  if (has("dir") || has("cwd") || has("target") || has("out") || has("path") || has("root")) return kSampleFolder;
  if (has("timestamp")) return "1767225600000";
  if (has("date") || has("day")) return "2026-01-01";
  if (has("url")) return "https://example.com";
  if (has("id")) return "1";
  return "sample";
}

// The value of a flag that names no path: never a file name, since the
// command reads it as the text it is.
std::string staticSampleOfValueFlag(std::string_view name, std::string_view type) {
  if (auto typed = staticSampleOfType(type)) return *typed;
  // "analysis-request-id", "productId", "work_dir": the same words.
  const std::vector<std::string> words = ir::KebabTokens(name);
  const auto has = [&](std::string_view word) { return std::ranges::find(words, word) != words.end(); };
  const std::string last = words.empty() ? std::string() : words.back();
  if (last == "id" || last == "ids") return "1";
  if (last == "sha256") return std::string(64, '0');
  // A place the command looks at, not a file it reads.
  if (last == "path" || last == "dir") return kSampleFolder;
  if (has("timestamp") || has("ms")) return "1767225600000";
  if (has("date") || has("day")) return "2026-01-01";
  if (has("url")) return "https://example.com";
  if (has("text") || has("query") || has("keyword") || has("question")) return "sample text";
  return "sample";
}

// The file name an example gives a path flag, of the kind its table
// declares and, for an input file, the format it is read as.
// "ready-manifest-file" reads ready_manifest, "supplier-input" supplier,
// "input-file" input.
std::string staticFileStemOfFlag(std::string_view flag) {
  std::string stem(flag);
  for (std::string_view suffix : {"-file", "-input", "-json"}) {
    if (stem.size() > suffix.size() && stem.ends_with(suffix)) stem.resize(stem.size() - suffix.size());
  }
  std::replace(stem.begin(), stem.end(), '-', '_');
  return stem;
}

std::string staticSampleOfPathFlag(Command* cmd, const PathFlagSpec& spec, const StaticCommandContract& contract,
                                   const Flag& f) {
  if (spec.kind == PathKind::InputDir || spec.kind == PathKind::OutputDir) return kSampleFolder;
  std::string format;
  for (const StaticInputFile& file : contract.InputFiles) {
    if (file.Flag == f.Name) format = strutil::Lower(file.Format);
  }
  const std::string usage = strutil::Lower(f.Usage + " " + f.Name);
  const auto says = [&](std::string_view word) { return usage.find(word) != std::string::npos; };
  if (format == "directory") return kSampleFolder;
  std::string ext = "json";
  if (format == "markdown" || (format.empty() && (says(".md") || says("markdown")))) {
    ext = "md";
  } else if (format == "xlsx" || (format.empty() && (says("xlsx") || says("excel")))) {
    ext = "xlsx";
  } else if (format == "document") {
    ext = "docx";
  } else if (format == "text" || (format.empty() && spec.size == InputSize::Text)) {
    ext = "txt";
  } else if (format == "csv") {
    ext = "csv";
  } else if (format.empty() && says("html")) {
    ext = "html";
  }
  // Two inputs of one command are two files: where a command reads more
  // than one, each is named after its flag (--request-file request.json).
  std::string stem = spec.kind == PathKind::OutputFile ? "output" : "input";
  const std::vector<PathFlagSpec> flags = pathFlagsOf(staticCommandPath(cmd));
  const auto inputs = std::ranges::count_if(flags, [](const PathFlagSpec& s) { return s.kind == PathKind::InputFile; });
  if (spec.kind == PathKind::InputFile && inputs > 1) stem = staticFileStemOfFlag(f.Name);
  return stem + "." + ext;
}

// The choices a flag's help ends with ("Mode: a|b|c", "Period: a, b, or
// c", "Mode: a or b", a closing remark in brackets aside); none when it
// names fewer than two.
std::vector<std::string> staticChoicesFromUsage(std::string_view usage) {
  std::string text = strutil::Trim(usage);
  while (!text.empty() && text.back() == ')') {
    const std::size_t open = text.rfind(" (");
    if (open == std::string::npos) break;
    text = strutil::Trim(text.substr(0, open));
  }
  const std::size_t colon = text.rfind(':');
  if (colon == std::string::npos) return {};
  std::string tail = strutil::Trim(text.substr(colon + 1));
  for (std::string_view sep : {", or ", " or ", ", "}) {
    for (std::size_t at = tail.find(sep); at != std::string::npos; at = tail.find(sep, at + 1)) tail.replace(at, sep.size(), "|");
  }
  std::vector<std::string> choices = strutil::Split(tail, "|");
  static const std::regex word(R"([A-Za-z0-9_-]+)");
  if (choices.size() < 2) return {};
  for (const std::string& c : choices)
    if (!std::regex_match(c, word)) return {};
  return choices;
}

std::string staticSecondExampleLine(const std::string& base, const StaticCommandContract& c) {
  if (c.Paginated && !c.LimitParam.empty()) return fmt::format("{} --{} 10 --format json", base, c.LimitParam);
  return base + " --format json";
}

}  // namespace

// --- lookup ---

StaticCommandLookup findStaticCommandByPath(Command* root, std::string_view path) {
  Command* cmd = staticWalkPath(root, path, StaticHidden::Skipped);
  if (cmd == nullptr || !staticHasContract(cmd)) return {};
  return {cmd, true};
}

bool hiddenStaticCommandPathExists(Command* root, std::string_view path) {
  Command* cmd = staticWalkPath(root, path, StaticHidden::Included);
  if (cmd == nullptr) return false;
  return (cmd->Hidden || isHiddenFromAgentDiscovery(cmd)) && staticHasContract(cmd);
}

bool staticSchemaPathPayload(Command* root, std::string_view path, bool recursive, StaticSchemaJSON& out) {
  StaticCommandLookup found = findStaticCommandByPath(root, path);
  if (!found.found) {
    // Hidden commands stay out of listings, but a next action or hint may
    // name one: its exact path describes it.
    Command* hidden = staticWalkPath(root, path, StaticHidden::Included);
    if (hidden == nullptr || !staticHasContract(hidden)) return false;
    found = {hidden, true};
  }
  if (recursive && !staticSchemaChildren(found.command).empty()) {
    out = staticRecursiveSchemaNodePayload(found.command);
  } else {
    out = staticSchemaNodePayload(found.command);
  }
  return true;
}

StaticSchemaJSON staticSchemaCatalogSummaryPayload(Command* cmd) {
  if (cmd == nullptr) return nullptr;
  StaticSchemaJSON list = StaticSchemaJSON::array();
  for (Command* c : staticSchemaChildren(cmd)) list.push_back(staticSchemaChildSummary(c));
  return list;
}

// --- nodes ---

std::vector<Command*> staticSchemaChildren(Command* cmd) {
  std::vector<Command*> out;
  if (cmd == nullptr) return out;
  // A group kept out of listings (its whole tree hidden with it) is still
  // described by its exact path, as a next action names it: there its
  // children are what it holds, unless one is kept out on its own.
  const bool below = isHiddenFromAgentDiscovery(cmd);
  for (Command* c : cmd->Commands()) {
    const bool shown = below ? !staticOwnDiscoveryHidden(c) : staticVisibleForDiscovery(c);
    if (shown && staticHasContract(c)) out.push_back(c);
  }
  return out;
}

StaticSchemaJSON staticSchemaChildSummary(Command* cmd) {
  StaticSchemaJSON out = StaticSchemaJSON::object();
  if (cmd == nullptr) return out;
  StaticCommandContract c = staticContractOf(cmd);
  std::string path = staticCommandPath(cmd);
  std::size_t children = staticSchemaChildren(cmd).size();
  out["name"] = cmd->Name();
  out["path"] = path;
  out["node_type"] = children > 0 ? "group" : "command";
  out["source_kind"] = "static";
  out["command"] = ir::CommandStringFromPath(path);
  out["aliases"] = staticAliasesOf(cmd);
  out["summary"] = strutil::FirstNonBlank({cmd->Short, cmd->Use});
  addStaticContractFlags(out, c);
  if (c.SupportsDryRun) out["supports_dry_run"] = true;
  if (children > 0) out["child_count"] = children;
  return out;
}

StaticSchemaJSON staticSchemaNodePayload(Command* cmd) {
  StaticSchemaJSON out = StaticSchemaJSON::object();
  if (cmd == nullptr) return out;
  StaticCommandContract c = staticContractOf(cmd);
  std::string path = staticCommandPath(cmd);
  std::vector<Command*> children = staticSchemaChildren(cmd);
  out["path"] = path;
  out["node_type"] = children.empty() ? "command" : "group";
  out["source_kind"] = "static";
  out["command"] = ir::CommandStringFromPath(path);
  out["use"] = cmd->Use;
  out["summary"] = strutil::FirstNonBlank({cmd->Short, cmd->Use});
  out["description"] = strutil::FirstNonBlank({strutil::Trim(cmd->Long), strutil::Trim(cmd->Short)});
  out["aliases"] = staticAliasesOf(cmd);
  addStaticContractFlags(out, c);
  std::vector<std::string> examples = staticSchemaExamples(cmd, path);
  out["examples"] = examples;
  out["machine_example"] = staticMachineExample(examples);
  out["jq_example"] = staticJQExample(c);
  out["automation_hints"] = staticAutomationHints(c);
  if (c.SupportsDryRun) out["supports_dry_run"] = true;
  if (!c.ExampleNeeds.empty()) out["example_needs"] = c.ExampleNeeds;

  if (!children.empty()) {
    StaticSchemaJSON list = StaticSchemaJSON::array();
    for (Command* child : children) list.push_back(staticSchemaChildSummary(child));
    out["children"] = std::move(list);
    out["child_count"] = children.size();
    return out;
  }

  out["params"] = staticSchemaParams(cmd, c);
  out["positionals"] = staticSchemaPositionals(c);
  StaticSchemaJSON constraints = StaticSchemaJSON::array();
  for (const StaticConstraint& k : c.Constraints) {
    constraints.push_back(StaticSchemaJSON{{"kind", k.Kind}, {"params", k.Params}, {"description", k.Description}});
  }
  out["constraints"] = std::move(constraints);
  if (c.InputSchema && c.InputSchema->is_object() && !c.InputSchema->empty()) {
    out["input_schema"] = *c.InputSchema;
    if (!strutil::Blank(c.InputSchemaSHA256)) out["input_schema_sha256"] = c.InputSchemaSHA256;
  }
  if (!c.InputFiles.empty()) {
    StaticSchemaJSON files = StaticSchemaJSON::object();
    for (const StaticInputFile& f : c.InputFiles) {
      StaticSchemaJSON e = {{"format", f.Format}, {"description", f.Description}};
      if (f.Schema && f.Schema->is_object() && !f.Schema->empty()) e["schema"] = *f.Schema;
      if (!f.Example.empty()) e["example"] = f.Example;
      if (!f.MadeBy.empty()) e["made_by"] = f.MadeBy;
      if (!f.ValueFrom.empty()) e["value_from"] = f.ValueFrom;
      if (!f.AdvancedBy.empty()) e["advanced_by"] = f.AdvancedBy;
      if (f.ExamplesByPath && f.ExamplesByPath->is_object() && !f.ExamplesByPath->empty()) {
        e["examples_by_path"] = *f.ExamplesByPath;
      }
      if (!f.PathFrom.empty()) e["path_from"] = f.PathFrom;
      files[f.Flag] = std::move(e);
    }
    out["input_files"] = std::move(files);
  }
  out["output"] = staticSchemaOutput(c);
  StaticSchemaJSON exits = StaticSchemaJSON::array();
  for (const StaticExitCode& e : c.ExitCodes) {
    exits.push_back(StaticSchemaJSON{{"code", e.Code}, {"reason", e.Reason}, {"description", e.Description}});
  }
  out["exit_codes"] = std::move(exits);
  if (c.Paginated && !c.CursorParam.empty()) out["cursor_param"] = c.CursorParam;
  if (c.Paginated && !c.LimitParam.empty()) out["limit_param"] = c.LimitParam;
  return out;
}

StaticSchemaJSON staticSchemaRecursiveCommands(Command* cmd) {
  StaticSchemaJSON list = StaticSchemaJSON::array();
  for (Command* child : staticSchemaChildren(cmd)) {
    if (staticSchemaChildren(child).empty()) {
      list.push_back(staticSchemaNodePayload(child));
    } else {
      for (StaticSchemaJSON& node : staticSchemaRecursiveCommands(child)) list.push_back(std::move(node));
    }
  }
  return list;
}

namespace {

// Visible contract-carrying leaves below cmd, depth first in name order,
// walking groups with or without a contract of their own.
void staticLocalLeavesBelow(Command* cmd, std::vector<Command*>& out) {
  for (Command* child : cmd->Commands()) {
    if (!staticVisibleForDiscovery(child)) continue;
    const bool contract = staticHasContract(child);
    if (!child->Commands().empty() && (!contract || !staticSchemaChildren(child).empty())) {
      staticLocalLeavesBelow(child, out);
    } else if (contract) {
      out.push_back(child);
    }
  }
}

// Puts each entry in place of the one of the same path, or adds it, and
// keeps the list in path order.
void staticMergeByPath(StaticSchemaJSON& list, std::vector<StaticSchemaJSON> entries) {
  for (StaticSchemaJSON& entry : entries) {
    const std::string path = entry.value("path", std::string());
    auto same = std::ranges::find_if(list, [&](const StaticSchemaJSON& e) {
      return e.is_object() && e.value("path", std::string()) == path;
    });
    if (same != list.end()) {
      *same = std::move(entry);
    } else {
      list.push_back(std::move(entry));
    }
  }
  std::stable_sort(list.begin(), list.end(), [](const StaticSchemaJSON& a, const StaticSchemaJSON& b) {
    return a.value("path", std::string()) < b.value("path", std::string());
  });
}

}  // namespace

void mergeLocalCommandsIntoCatalogNode(Command* root, std::string_view path, StaticSchemaJSON& payload) {
  if (!payload.is_object()) return;
  Command* at = staticWalkPath(root, path, StaticHidden::Skipped);
  if (at == nullptr) return;
  if (auto it = payload.find("commands"); it != payload.end() && it->is_array()) {
    std::vector<Command*> leaves;
    staticLocalLeavesBelow(at, leaves);
    std::vector<StaticSchemaJSON> nodes;
    for (Command* leaf : leaves) nodes.push_back(staticSchemaNodePayload(leaf));
    staticMergeByPath(*it, std::move(nodes));
  } else if (auto kids = payload.find("children"); kids != payload.end() && kids->is_array()) {
    std::vector<StaticSchemaJSON> summaries;
    for (Command* child : staticSchemaChildren(at)) summaries.push_back(staticSchemaChildSummary(child));
    staticMergeByPath(*kids, std::move(summaries));
  }
}

StaticSchemaJSON staticRecursiveSchemaNodePayload(Command* cmd) {
  StaticSchemaJSON out = StaticSchemaJSON::object();
  if (cmd == nullptr) return out;
  out["path"] = staticCommandPath(cmd);
  out["node_type"] = "group";
  out["source_kind"] = "static";
  out["recursive"] = true;
  out["commands"] = staticSchemaRecursiveCommands(cmd);
  return out;
}

StaticSchemaJSON staticSchemaParams(Command* cmd, const StaticCommandContract& contract) {
  StaticSchemaJSON list = StaticSchemaJSON::array();
  if (cmd == nullptr) return list;
  std::set<std::string, std::less<>> listed;
  auto emit = [&](const std::vector<Flag*>& flags, const char* scope) {
    for (Flag* f : flags) {
      if (f->Hidden || f->Name == "help" || listed.contains(f->Name)) continue;
      listed.insert(f->Name);
      bool required = staticFrameworkRequired(*f);
      if (!required) {
        auto it = contract.RequiredFlags.find(f->Name);
        required = it != contract.RequiredFlags.end() && it->second;
      }
      StaticSchemaJSON p = StaticSchemaJSON::object();
      p["name"] = f->Name;
      p["type"] = f->value ? f->value->Type() : std::string();
      p["required"] = required;
      p["description"] = f->Usage;
      p["default"] = f->DefValue;
      p["scope"] = scope;
      if (!f->Shorthand.empty()) p["shorthand"] = f->Shorthand;
      if (f->value && f->value->Type() == "string") {
        if (std::vector<std::string> choices = staticChoicesFromUsage(f->Usage); !choices.empty()) p["enum"] = choices;
      }
      // A value the examples use, for an agent that has to make one up.
      if (required && !(f->value && f->value->Type() == "bool")) p["example"] = staticSampleValue(cmd, contract, f->Name);
      annotateStaticJSONFileParam(p, f->Name);
      if (const PathFlagSpec* spec = pathFlagOf(staticCommandPath(cmd), f->Name)) {
        annotatePathParam(p, *spec);
      }
      list.push_back(std::move(p));
    }
  };
  // Both lists come back sorted by name.
  emit(cmd->LocalFlags(), "local");
  emit(cmd->InheritedFlags(), "inherited");
  return list;
}

StaticSchemaJSON staticSchemaPositionals(const StaticCommandContract& contract) {
  StaticSchemaJSON list = StaticSchemaJSON::array();
  for (const StaticPositionalArg& p : contract.Positionals) {
    StaticSchemaJSON o = StaticSchemaJSON{{"name", p.Name}, {"type", p.Type}, {"description", p.Description}, {"required", p.Required}};
    if (!p.Enum.empty()) o["enum"] = p.Enum;
    if (p.Required) o["example"] = staticSampleValue(nullptr, contract, p.Name);
    // A file it reads, as a path flag of that kind shows it.
    if (p.Reads != PositionalRead::None) {
      o["path_kind"] = "input_file";
      if (p.Reads == PositionalRead::FileOrInline) o["accepts"] = StaticSchemaJSON::array({"inline_json"});
    }
    list.push_back(std::move(o));
  }
  return list;
}

StaticSchemaJSON staticSchemaOutput(const StaticCommandContract& contract) {
  StaticSchemaJSON out = StaticSchemaJSON::object();
  out["format"] = "json_envelope";
  out["output_version"] = 1;
  StaticSchemaJSON fields = StaticSchemaJSON::array();
  for (const StaticOutputField& f : contract.OutputFields) {
    fields.push_back(StaticSchemaJSON{{"name", f.Name}, {"type", f.Type}, {"description", f.Description}});
  }
  out["data_fields"] = std::move(fields);
  if (contract.Metadata && contract.Metadata->is_object()) {
    for (const auto& [k, v] : contract.Metadata->items())
      if (!k.empty()) out[k] = v;
  }
  if (contract.Paginated) {
    StaticSchemaJSON pg = StaticSchemaJSON::object();
    pg["location"] = "meta.pagination";
    pg["meta_fields"] = StaticSchemaJSON::array({
        StaticSchemaJSON{{"name", "has_more"}, {"type", "boolean"}, {"description", "Whether another page is available"}},
        StaticSchemaJSON{{"name", "next_cursor"}, {"type", "string"}, {"description", "Cursor value to continue with the next page"}},
        StaticSchemaJSON{{"name", "returned"}, {"type", "integer"}, {"description", "Number of records returned in this page"}},
        StaticSchemaJSON{{"name", "limit"}, {"type", "integer"}, {"description", "Page size requested for this response"}},
    });
    if (!contract.CursorParam.empty()) pg["cursor_param"] = contract.CursorParam;
    if (!contract.LimitParam.empty()) pg["limit_param"] = contract.LimitParam;
    out["pagination"] = std::move(pg);
  }
  return out;
}

// --- examples and hints ---

Flag* staticSchemaLookupFlag(Command* cmd, std::string_view name) {
  if (cmd == nullptr) return nullptr;
  if (Flag* f = cmd->Flags().Lookup(name)) return f;
  for (Command* p = cmd->Parent(); p != nullptr; p = p->Parent())
    if (Flag* f = p->PersistentFlags().Lookup(name)) return f;
  return cmd->PersistentFlags().Lookup(name);
}

namespace {

// A sample as one shell word.
std::string staticShellWord(const std::string& value) {
  constexpr std::string_view special = " \t'\"$`\\;&|<>(){}*?!#~";
  if (!value.empty() && value.find_first_of(special) == std::string::npos) return value;
  // A path a command takes only absolute: the shell makes it so of $PWD.
  if (value.starts_with("$PWD/") && value.find_first_of(special, 1) == std::string::npos) return '"' + value + '"';
  std::string out = "'";
  for (char ch : value) out += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
  return out + "'";
}

std::string staticFlagExampleWith(Command* cmd, const StaticCommandContract& contract, std::string_view name) {
  Flag* f = staticSchemaLookupFlag(cmd, name);
  if (f == nullptr) return {};
  if (f->value && f->value->Type() == "bool") return fmt::format("--{}", name);
  return fmt::format("--{} {}", name, staticShellWord(staticSampleValue(cmd, contract, name)));
}

}  // namespace

std::string staticSampleValue(Command* cmd, const StaticCommandContract& contract, std::string_view name) {
  if (auto it = contract.Samples.find(std::string(name)); it != contract.Samples.end()) return it->second;
  Flag* f = cmd ? staticSchemaLookupFlag(cmd, name) : nullptr;
  // An argument has no flag to declare its kind: its name says what it is.
  if (f == nullptr) return staticSampleFromName(name);
  std::string type = f->value ? f->value->Type() : std::string("string");
  if (type == "string") {
    if (const PathFlagSpec* spec = pathFlagOf(staticCommandPath(cmd), name)) {
      return strutil::Blank(f->DefValue) ? staticSampleOfPathFlag(cmd, *spec, contract, *f) : f->DefValue;
    }
    if (!strutil::Blank(f->DefValue)) return f->DefValue;
    // A value the command takes, not one made up from its name.
    if (std::vector<std::string> choices = staticChoicesFromUsage(f->Usage); !choices.empty()) return choices.front();
  }
  return staticSampleOfValueFlag(name, type);
}

std::string staticFillExamplePlaceholders(Command* cmd, const StaticCommandContract& contract, std::string_view line) {
  // "<name>" becomes the sample of the flag it follows, else of the name.
  static const std::regex placeholder(R"((--([A-Za-z0-9_.-]+)[ =])?<([^<>\s]+)>)");
  std::string out;
  std::string text(line);
  auto begin = std::sregex_iterator(text.begin(), text.end(), placeholder);
  std::size_t last = 0;
  for (auto it = begin; it != std::sregex_iterator(); ++it) {
    const std::smatch& m = *it;
    out.append(text, last, static_cast<std::size_t>(m.position(0)) - last);
    const std::string flag = m[2].matched ? m[2].str() : std::string();
    std::string name = flag.empty() ? m[3].str() : flag;
    // "<dir>/product.json": the placeholder names the folder of the path, not
    // the file the flag asks for.
    const std::size_t end = static_cast<std::size_t>(m.position(0) + m.length(0));
    const bool folder = end < text.size() && text[end] == '/';
    std::string value = staticShellWord(folder ? std::string(kSampleFolder) : staticSampleValue(cmd, contract, name));
    if (!flag.empty()) out += "--" + flag + " ";
    out += value;
    last = static_cast<std::size_t>(m.position(0) + m.length(0));
  }
  out.append(text, last, std::string::npos);
  return out;
}

std::vector<StaticPositionalArg> staticPositionalsFromUse(std::string_view use) {
  std::vector<StaticPositionalArg> out;
  const std::vector<std::string> words = strutil::Fields(use);
  for (std::size_t i = 1; i < words.size(); ++i) {
    std::string w = words[i];
    bool required = false;
    if (w.size() > 2 && w.front() == '<' && w.back() == '>') {
      required = true;
    } else if (w.size() > 2 && w.front() == '[' && w.back() == ']') {
      required = false;
    } else {
      continue;
    }
    std::string name = w.substr(1, w.size() - 2);
    if (name.ends_with("...")) name.resize(name.size() - 3);
    if (name.empty() || name == "flags" || name.find_first_of("<>[]| ") != std::string::npos) continue;
    out.push_back({name, "string", required ? "Required positional argument" : "Optional positional argument",
                   required, {}});
  }
  return out;
}

StaticCommandContract staticEffectiveContract(Command* cmd) {
  StaticCommandContract c = staticCommandContractFor(cmd).contract;
  if (cmd == nullptr || !staticSchemaChildren(cmd).empty()) return c;
  if (c.Positionals.empty()) c.Positionals = staticPositionalsFromUse(cmd->Use);
  bool parsedFlags = false;
  bool takesValues = std::ranges::any_of(c.Positionals, [](const StaticPositionalArg&) { return true; });
  for (Flag* f : cmd->LocalFlags()) {
    if (f->Hidden) continue;
    // A flag its own help calls required is required, whatever the contract forgot.
    if (staticFrameworkRequired(*f) || strutil::Contains(f->Usage, "(required)")) c.RequiredFlags[f->Name] = true;
    if (f->value && staticParsedFlagType(f->value->Type())) parsedFlags = true;
    if (f->value && f->value->Type() != "bool" && !staticOutputFlagName(f->Name)) takesValues = true;
  }
  const bool anyRequired =
      std::ranges::any_of(c.RequiredFlags, [](const auto& kv) { return kv.second; }) ||
      std::ranges::any_of(c.Positionals, [](const StaticPositionalArg& p) { return p.Required; }) ||
      std::ranges::any_of(c.Constraints, [](const StaticConstraint& k) { return k.Kind == "one_of"; });
  if (!staticHasExit(c, 0, "success")) c.ExitCodes.insert(c.ExitCodes.begin(), {0, "success", "Command completed successfully"});
  // A missing required flag or positional is refused with 33 in every family.
  const bool requiredPositional =
      std::ranges::any_of(c.Positionals, [](const StaticPositionalArg& p) { return p.Required; });
  if ((anyRequired || requiredPositional) &&
      !staticHasExit(c, 33, schema::reasons::kMissingRequiredParameter)) {
    c.ExitCodes.push_back({33, schema::reasons::kMissingRequiredParameter, "A required flag or positional argument is missing"});
  }
  // Every leaf writes its answer to --output when given one.
  if (!staticHasExit(c, 30, errors::reasons::kWriteOutputFailed)) {
    c.ExitCodes.push_back({30, errors::reasons::kWriteOutputFailed,
                           "The --output file or its folder cannot be written as it is (no permission, a file or "
                           "link in its place, a full or read-only disk); the message names it"});
  }
  if (!staticHasExit(c, 70, errors::reasons::kWriteOutputFailed)) {
    c.ExitCodes.push_back({70, errors::reasons::kWriteOutputFailed,
                           "The answer could not be written to --output for another cause (an I/O fault); the "
                           "message names the file"});
  }
  // A signal stops any command, in its own work or in printing the answer.
  for (StaticExitCode& e : interruptedRunExits("run the command again")) {
    if (!staticHasExit(c, e.Code, e.Reason)) c.ExitCodes.push_back(std::move(e));
  }
  // Every leaf refuses a flag it does not take, and one that takes no
  // positional a stray word, before it runs.
  if (!staticHasExit(c, 31, errors::reasons::kUnknownFlag)) {
    c.ExitCodes.push_back({31, errors::reasons::kUnknownFlag, "A flag the command does not take; the message names it"});
  }
  if (c.Positionals.empty() && !staticHasExit(c, 32, errors::reasons::kUnknownCommand)) {
    c.ExitCodes.push_back({32, errors::reasons::kUnknownCommand,
                           "A word the command does not take: it takes no positional arguments; the hint names the "
                           "flag it may be meant for"});
  }
  if (!c.Positionals.empty() && !staticHasExit(c, 30, schema::reasons::kInvalidArgumentCount)) {
    c.ExitCodes.push_back({30, schema::reasons::kInvalidArgumentCount, "More or fewer positional arguments than it takes"});
  }
  if ((parsedFlags || takesValues) && !staticHasExit(c, 30, schema::reasons::kInvalidParameterValue)) {
    c.ExitCodes.push_back({30, schema::reasons::kInvalidParameterValue,
                           "A value was refused: it does not parse, is out of range, or names an input file that "
                           "cannot be read"});
  }
  // Every leaf takes --output, and many other paths: the frame refuses a
  // path flag that names no readable input or writes through a link.
  if (!pathFlagsOf(staticCommandPath(cmd)).empty() && !staticHasExit(c, 30, schema::reasons::kInvalidParameterValue)) {
    c.ExitCodes.push_back({30, schema::reasons::kInvalidParameterValue,
                           "A path flag was refused: an input that is no readable file or directory of its kind, or "
                           "an output through a symbolic link"});
  }
  return c;
}

std::string staticFlagExample(Command* cmd, std::string_view name) {
  return staticFlagExampleWith(cmd, staticContractOf(cmd), name);
}

std::vector<std::string> staticRequiredFlagExamples(Command* cmd, const StaticCommandContract& contract) {
  std::vector<std::string> out;
  // std::map iterates in name order already.
  for (const auto& [name, required] : contract.RequiredFlags) {
    if (!required) continue;
    if (std::string ex = staticFlagExampleWith(cmd, contract, name); !ex.empty()) out.push_back(std::move(ex));
  }
  return out;
}

std::vector<std::string> staticConstraintExampleFlags(Command* cmd, const StaticCommandContract& contract) {
  // One choice of every group: a command that needs a request and an output
  // place does not run on either alone.
  std::vector<std::string> out;
  for (const StaticConstraint& k : contract.Constraints) {
    // A flag required only in some cases runs in all of them.
    if (k.Kind == "required_when") {
      for (const std::string& p : k.Params)
        if (std::string ex = staticFlagExampleWith(cmd, contract, p); !ex.empty()) out.push_back(std::move(ex));
      continue;
    }
    if (k.Kind != "one_of") continue;
    for (const std::string& p : k.Params) {
      // A "a+b" parameter names flags given together.
      std::vector<std::string> flags;
      for (const std::string& name : strutil::Split(p, "+")) {
        const std::string n = strutil::Trim(name);
        if (std::string ex = staticFlagExampleWith(cmd, contract, n); !ex.empty()) {
          flags.push_back(ex);
        } else if (std::ranges::any_of(contract.Positionals, [&](const StaticPositionalArg& a) { return a.Name == n; })) {
          // A choice between an argument and a flag.
          flags.push_back(staticShellWord(staticSampleValue(cmd, contract, n)));
        }
      }
      if (flags.empty()) continue;
      out.push_back(strutil::Join(flags, " "));
      break;
    }
  }
  return out;
}

std::string staticSchemaExampleBase(Command* cmd, std::string_view path, const StaticCommandContract& contract) {
  std::vector<std::string> parts{ir::CommandStringFromPath(path)};
  for (const StaticPositionalArg& p : contract.Positionals)
    if (p.Required) parts.push_back(staticShellWord(staticSampleValue(cmd, contract, p.Name)));
  // Required flags and one choice of each group together: a command that
  // needs both does not run on either alone.
  std::vector<std::string> flags = staticRequiredFlagExamples(cmd, contract);
  for (std::string& choice : staticConstraintExampleFlags(cmd, contract)) flags.push_back(std::move(choice));
  parts.insert(parts.end(), flags.begin(), flags.end());
  return strutil::Trim(strutil::Join(parts, " "));
}

std::vector<std::string> augmentStaticExamples(std::vector<std::string> lines, std::string_view second) {
  bool hasJSON = std::ranges::any_of(lines, [](const std::string& l) { return strutil::Contains(l, "--format json"); });
  if (!hasJSON) lines.emplace_back(second);
  return lines;
}

std::vector<std::string> uniqueStaticExamples(const std::vector<std::string>& examples) {
  std::vector<std::string> out;
  std::set<std::string, std::less<>> seen;
  for (const std::string& e : examples) {
    std::string t = strutil::Trim(e);
    if (t.empty() || !seen.insert(t).second) continue;
    out.push_back(std::move(t));
  }
  return out;
}

std::vector<std::string> staticSchemaExamples(Command* cmd, std::string_view path) {
  if (cmd == nullptr) return {};
  StaticCommandContract c = staticContractOf(cmd);
  std::vector<std::string> lines;
  // Only command lines: a comment or a sample of input is not an example to run.
  for (const std::string& raw : strutil::Split(strutil::Trim(cmd->Example), "\n")) {
    std::string l = strutil::Trim(raw);
    if (l.starts_with("$ ")) l = strutil::Trim(l.substr(2));
    if (!l.starts_with("sellbox ")) continue;
    lines.push_back(staticFillExamplePlaceholders(cmd, c, l));
  }
  std::vector<std::string> examples;
  if (!lines.empty()) {
    bool hasJSON = std::ranges::any_of(lines, [](const std::string& l) { return strutil::Contains(l, "--format json"); });
    // The second line is only built when it is needed.
    examples = hasJSON ? lines : augmentStaticExamples(lines, staticSecondExampleLine(staticSchemaExampleBase(cmd, path, c), c));
  } else {
    std::string base = staticSchemaExampleBase(cmd, path, c);
    examples = {base, staticSecondExampleLine(base, c)};
  }
  return uniqueStaticExamples(examples);
}

std::string sanitizeStaticMachineExample(std::string_view example) {
  // Credentials must never end up in a line meant to be copied and run.
  static const std::regex tokenStdin(R"((^|\s+)--token-stdin(?=\s|$))");
  static const std::regex token(R"((^|\s+)--token(?:=|\s+)(?:"[^"]*"|'[^']*'|\S+))");
  static const std::regex bareToken(R"((^|\s+)--token(?=\s*$))");
  std::string s(example);
  s = std::regex_replace(s, tokenStdin, "");
  s = std::regex_replace(s, token, "");
  s = std::regex_replace(s, bareToken, "");
  return strutil::Join(strutil::Fields(s), " ");
}

std::string staticMachineExample(const std::vector<std::string>& examples) {
  if (examples.empty()) return {};
  auto it = std::ranges::find_if(examples, [](const std::string& e) { return strutil::Contains(e, "--format json"); });
  return sanitizeStaticMachineExample(it != examples.end() ? *it : examples.front());
}

namespace {

// The example as it addresses the full envelope.
std::string staticEnvelopeJQExample(const StaticCommandContract& contract) {
  if (!strutil::Blank(contract.JQExample)) return strutil::Trim(contract.JQExample);
  if (contract.Paginated) return ".data[]";
  for (const StaticOutputField& f : contract.OutputFields) {
    std::string name = strutil::Trim(f.Name);
    if (name.empty()) continue;
    // "*" stands for the members of the command's input: read whole.
    if (name == "*") return ".data";
    if (strutil::StartsWith(name, "[]")) return ".data[]";
    return ".data." + name;
  }
  return ".data";
}

// Whether the command's answer lifts its payload in agent mode: an object
// payload (not a list) that declares no envelope key of its own.
bool staticPayloadLifted(const StaticCommandContract& contract) {
  if (!output::AgentModeFromEnv() || contract.Paginated) return false;
  std::optional<std::string> success, meta;
  // A list answer declares only its items; an object may add text lines.
  bool items = false, members = false;
  for (const StaticOutputField& f : contract.OutputFields) {
    const std::string name = strutil::Trim(f.Name);
    if (name.empty()) continue;
    (strutil::StartsWith(name, "[]") ? items : members) = true;
  }
  if (items && !members) return false;
  for (const StaticOutputField& f : contract.OutputFields) {
    const std::string name = strutil::Trim(f.Name);
    if (name == "success") success = f.Type;
    if (name == "meta") meta = f.Type;
  }
  return agentcontract::DeclaredPayloadLiftable(success, meta);
}

}  // namespace

std::string staticJQExample(const StaticCommandContract& contract) {
  // Printed for the mode schema runs in, so it selects a value of the
  // answer the command prints in that same mode.
  return agentcontract::EnvelopeSelectorInAnswer(staticEnvelopeJQExample(contract), staticPayloadLifted(contract));
}

StaticSchemaJSON staticAutomationHints(const StaticCommandContract& contract) {
  std::string mode = "none";
  if (contract.Paginated) {
    bool cursor = !contract.CursorParam.empty();
    bool limit = !contract.LimitParam.empty();
    mode = cursor && limit ? "cursor_limit" : limit ? "limit_only" : cursor ? "cursor_only" : "paginated";
  }
  StaticSchemaJSON out = StaticSchemaJSON::object();
  out["preferred_format"] = "json";
  out["confirmation_required"] = contract.RequiresYes;
  out["retry_safe"] = contract.Idempotent;
  out["input_mode"] = contract.SupportsStdin ? "flags_or_stdin" : "flags";
  out["pagination_mode"] = mode;
  if (contract.SupportsDryRun) out["dry_run_supported"] = true;
  return out;
}

}  // namespace sellbox::app
