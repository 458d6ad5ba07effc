// The `schema` command: the overview, a path's node (product, group or tool), search and the contract fields, drawn
// from the cached catalog and the static commands. The overview lists every command by its summary and is the one
// place the shared details are told; every other answer names where the rest is, so a leaf stays the size of a leaf.
#include "app/schema/schema_cmd.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <string>
#include <utility>

#include "agentcontract/contract.hpp"
#include "app/frame/annotations.hpp"
#include "app/frame/catalog/catalog_partitions.hpp"
#include "app/frame/catalog/catalog_session.hpp"
#include "app/frame/output/json_envelope.hpp"
#include "app/frame/output/output_helpers.hpp"
#include "app/frame/output/structured_render.hpp"
#include "app/frame/global_flags.hpp"
#include "app/schema/reasons.hpp"
#include "app/schema/schema_compact.hpp"
#include "app/schema/schema_hybrid.hpp"
#include "app/schema/schema_load.hpp"
#include "app/schema/schema_paths.hpp"
#include "app/schema/schema_search.hpp"
#include "app/schema/schema_static.hpp"
#include "app/frame/contracts/static_contracts.hpp"
#include "app/frame/contracts/static_errors.hpp"
#include "app/frame/ulvo_qmv_hybrid.hpp"
#include "app/frame/output/unknown_guidance.hpp"
#include "cache/store.hpp"
#include "cobracmd/command.hpp"
#include "executor/runner.hpp"
#include "output/format.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::app {

using json = nlohmann::ordered_json;

namespace {

struct T1SchemaState {
  std::shared_ptr<cache::Store> store;
  std::shared_ptr<GlobalFlags> ownedFlags;
  GlobalFlags* flags = nullptr;
  std::shared_ptr<executor::Runner> runner;
  bool recursive = false;
  int limit = 100;
  std::string detail = "compact";
  std::string search;
  std::string related;
  std::string jq;
  std::string fields;
};

StaticCommandContract t1SchemaContract() {
  StaticCommandContract c;
  c.Positionals = {{"command.path", "string", "Optional product, group, or command path to inspect", false, {}}};
  c.OutputFields = {{"static_commands", "array", "Static command discovery tree"},
                    {"products", "array", "Dynamic product discovery tree"},
                    {"dynamic_catalog", "object", "Dynamic catalog availability and failure state"},
                    {"contract_fields", "object", "The envelope fields of each agent output contract (overview only)"},
                    {"contract_fields_ref", "string",
                     "The command that prints contract_fields (every answer but the overview)"},
                    {"command_details", "string",
                     "How to read one command's flags, exit codes and examples (overview only)"}};
  c.ExitCodes = {{0, "success", "Schema returned successfully"},
                 {30, schema::reasons::kInvalidParameterValue,
                  "--detail or --format names a mode schema does not answer in (a table without a --jq filter "
                  "that yields records)"},
                 {20, schema::reasons::kDesktopNotAttached,
                  "A catalog path was asked for and TARVO_GATEWAY_TOKEN is not set, so the catalog cannot load"},
                 {37, schema::reasons::kInvalidSchemaPath, "The supplied schema path is malformed"},
                 {38, schema::reasons::kSchemaPathNotFound, "The supplied schema path does not exist"},
                 {50, schema::reasons::kBackendUrlInvalid,
                  "A catalog path was asked for and the gateway URL does not parse or uses plain HTTP off loopback"},
                 {51, schema::reasons::kCatalogLoadFailed, "Dynamic catalog loading failed"}};
  return c;
}

std::expected<LoadedCatalog, errors::Error> t1LoadCatalog(cobracmd::Command* cmd, T1SchemaState& st) {
  auto loaded = loadSchemaCatalogForCommand(cmd, st.store.get(), st.flags, st.runner);
  if (!loaded) return std::unexpected(normalizeSchemaLoadError(loaded.error()));
  return loaded;
}

std::string t1ScopeHash(const T1SchemaState& st) {
  return st.flags && st.flags->catalogSession ? st.flags->catalogSession->ScopeHash() : std::string();
}

std::string t1Environment(const T1SchemaState& st) {
  return st.flags && st.flags->catalogSession ? st.flags->catalogSession->EffectiveEnvironment() : std::string();
}

bool t1HasHybridRoot(cobracmd::Command* root) {
  for (cobracmd::Command* c : root->Commands()) {
    if (c->Name() == kQMVHybridRootName) return true;
  }
  return false;
}

std::expected<json, errors::Error> t1DiscoveryPayload(cobracmd::Command* cmd, T1SchemaState& st,
                                                      const cobracmd::Args& args, const std::string& search,
                                                      const std::string& related) {
  const std::string path = pathFromArgs(args);
  if (!args.empty() && (search.empty() || (path != "ulvo" && path != kQMVHybridRootName))) {
    return std::unexpected(newSchemaCombinationError());
  }
  auto loaded = t1LoadCatalog(cmd, st);
  cobracmd::Command* root = &cmd->Root();
  if (!loaded && !search.empty()) {
    // The local commands need no catalog: they are found without one, and
    // the failure is told beside them as in the overview.
    errors::Error err = loaded.error();
    const int limit = st.limit > 0 ? st.limit : kSearchDefaultLimit;
    json out = searchPayload(ir::Catalog{}, limit, search, root);
    std::optional<config::BackendChoice> choice;
    if (auto resolved = resolveBackendChoice(st.flags)) choice = *resolved;
    out["dynamic_catalog"] = dynamicCatalogStatus(choice, &err);
    return out;
  }
  if (!loaded) return std::unexpected(loaded.error());
  if (!search.empty()) {
    const int limit = st.limit > 0 ? st.limit : kSearchDefaultLimit;
    ensureULVOQMVHybridRoot(root, loaded->catalog, loaded->runner, t1ScopeHash(st), t1Environment(st));
    // The hybrid root is only added for a catalog the toolkit structure check accepts.
    if (t1HasHybridRoot(root)) {
      return qmvHybridSearchPayload(root, loaded->catalog, search, limit);
    }
    return searchPayload(loaded->catalog, limit, search, root);
  }
  return relatedPayload(loaded->catalog, related);
}

// The overview lists every command by its summary only: it says where the
// rest of each command is.
constexpr std::string_view kCommandDetails =
    "Each command's flags, exit codes and examples: `sellbox schema <path>` with a path from static_commands or "
    "products (words joined by dots, e.g. `sellbox schema workflow.logistics.start`), `--detail full` for "
    "everything; `sellbox <path> --help` prints the same as text.";

std::expected<json, errors::Error> t1OverviewPayload(cobracmd::Command* cmd, T1SchemaState& st,
                                                     const std::optional<config::BackendChoice>& choice) {
  cobracmd::Command* root = &cmd->Root();
  auto loaded = t1LoadCatalog(cmd, st);
  if (!loaded) {
    errors::Error err = loaded.error();
    json out = json::object();
    out["static_commands"] = staticSchemaCatalogSummaryPayload(root);
    out["products"] = json::array();
    out["dynamic_catalog"] = dynamicCatalogStatus(choice, &err);
    out["command_details"] = kCommandDetails;
    return out;
  }
  ensureULVOQMVHybridRoot(root, loaded->catalog, loaded->runner, t1ScopeHash(st), t1Environment(st));
  json out = json::object();
  out["static_commands"] = staticSchemaCatalogSummaryPayload(root);
  json summary = CatalogSummaryPayload(loaded->catalog);
  mergeQMVHybridCatalogSummary(root, loaded->catalog, out, summary);
  json products = json::array();
  if (summary.is_object()) {
    if (auto it = summary.find("products"); it != summary.end() && it->is_array()) products = *it;
  }
  out["products"] = std::move(products);
  out["dynamic_catalog"] = dynamicCatalogStatus(choice, nullptr);
  out["command_details"] = kCommandDetails;
  return out;
}

std::expected<json, errors::Error> t1PathPayload(cobracmd::Command* cmd, T1SchemaState& st, const std::string& path) {
  cobracmd::Command* root = &cmd->Root();
  if (isQMVHybridSchemaPath(path)) {
    auto loaded = t1LoadCatalog(cmd, st);
    if (!loaded) return std::unexpected(loaded.error());
    ir::Catalog effective = effectiveCatalogForSchemaPath(loaded->catalog, loaded->runner.get(), path);
    return qmvHybridPathPayload(root, effective, loaded->runner, t1ScopeHash(st), t1Environment(st), path,
                                      st.recursive);
  }
  json staticPayload;
  if (staticSchemaPathPayload(root, path, st.recursive, staticPayload)) return staticPayload;
  auto loaded = t1LoadCatalog(cmd, st);
  if (!loaded) return std::unexpected(loaded.error());
  ir::Catalog effective = effectiveCatalogForSchemaPath(loaded->catalog, loaded->runner.get(), path);
  auto payload = PathPayload(effective, st.recursive, path);
  if (!payload) return std::unexpected(payload.error());
  const std::string nodeType = payload->is_object() ? payload->value("node_type", std::string()) : std::string();
  if (nodeType == "product" || nodeType == "group") {
    mergeLocalCommandsIntoCatalogNode(root, payload->value("path", path), *payload);
  }
  return payload;
}

std::expected<json, errors::Error> t1SchemaPayload(cobracmd::Command* cmd, T1SchemaState& st,
                                                   const cobracmd::Args& args) {
  if (auto malformed = malformedSchemaPathArg(args)) return std::unexpected(std::move(*malformed));
  const std::string search = strutil::Trim(st.search);
  const std::string related = strutil::Trim(st.related);
  if (!search.empty() || !related.empty()) return t1DiscoveryPayload(cmd, st, args, search, related);
  std::optional<config::BackendChoice> choice;
  if (auto resolved = resolveBackendChoice(st.flags)) choice = *resolved;
  const std::string path = pathFromArgs(args);
  if (path.empty()) return t1OverviewPayload(cmd, st, choice);
  auto payload = t1PathPayload(cmd, st, path);
  if (!payload) return payload;
  return applyRecursiveSchemaLimit(std::move(*payload), st.limit);
}

cobracmd::Result t1RunSchema(cobracmd::Command& cmd, T1SchemaState& st, const cobracmd::Args& args) {
  wantStaticExampleFiles();
  // A schema is a tree of nested records, which no table holds; a list of
  // records that --jq picks out of it is printed as one.
  if (strutil::EqualFold(strutil::Trim(commandFormatValue(&cmd)), "table")) {
    if (strutil::Blank(commandJQExpr(&cmd))) return std::unexpected(newSchemaTableFormatError());
    cmd.Annotations[std::string(kTableOfRecordsOnly)] = "true";
  }
  auto built = t1SchemaPayload(&cmd, st, args);
  if (!built) return std::unexpected(built.error());
  json payload = std::move(*built);
  if (st.detail == "compact" || st.detail.empty()) {
    json full = payload;
    payload = CompactSchemaPayload(full);
    preserveCompactQMVSafetyFields(&full, &payload);
    // What compaction left out is one flag away: the answer says which.
    // Named by the node's own path, so the dotted and the word forms of a
    // path answer alike.
    if (payload != full && payload.is_object() && !args.empty()) {
      const auto path = full.find("path");
      const std::string named = path != full.end() && path->is_string() && !strutil::Blank(path->get<std::string>())
                                    ? path->get<std::string>()
                                    : strutil::Join(args, " ");
      payload["full_detail"] = fmt::format("sellbox schema {} --detail full", named);
    }
  } else if (st.detail != "full") {
    return std::unexpected(newSchemaDetailError());
  }

  std::string format = strutil::Trim(commandFormatValue(&cmd));
  if (format.empty()) format = "json";
  const output::Format resolved = output::ResolveFormatForWriter(format, cmd.OutFD());
  if (resolved == output::Format::JSON && agentcontract::FromEnv() == agentcontract::V2 && payload.is_object()) {
    // Listed once, in the overview: every other answer names where, so a
    // leaf's answer stays the size of the leaf.
    const bool overview = strutil::Blank(st.search) && strutil::Blank(st.related) && pathFromArgs(args).empty();
    if (overview) {
      payload["contract_fields"] = contractFields();
    } else {
      payload["contract_fields_ref"] = contractFieldsRef();
    }
  }
  if (resolved == output::Format::JSON || resolved == output::Format::Markdown || commandHasStructuredFilters(&cmd)) {
    return writeSuccessEnvelopeJSONWithMeta(&cmd, payload, nullptr);
  }
  // Raw output without filters prints the bare payload.
  return writeCommandOutput(&cmd, payload.dump(2) + "\n");
}

errors::Error t1SchemaValidation(std::string message, std::string reason, std::string hint,
                                 std::string subreason = {}) {
  errors::Options options{errors::WithReason(std::move(reason)), errors::WithHint(std::move(hint))};
  if (!subreason.empty()) options.push_back(errors::WithSubreason(std::move(subreason)));
  return errors::NewValidation(std::move(message), options);
}

}  // namespace

errors::Error newSchemaDetailError() {
  return t1SchemaValidation("invalid schema detail mode", schema::reasons::kInvalidParameterValue,
                            "Use --detail compact or --detail full.", "invalid_schema_detail");
}

errors::Error newSchemaTableFormatError() {
  return t1SchemaValidation("schema has no table form: --format table is not supported",
                            schema::reasons::kInvalidParameterValue,
                            "Use --format json (the default), --format raw for indented JSON, or --format table "
                            "with a --jq filter that yields a list of records.",
                            "schema_format_unsupported");
}

errors::Error newSchemaCombinationError() {
  return t1SchemaValidation("--related cannot be combined with a schema path; --search accepts only a root namespace",
                            schema::reasons::kInvalidParameterValue,
                            "Use `sellbox schema --search <keyword>` or `sellbox schema ulvo-qmv --search <keyword>`.");
}

json applyRecursiveSchemaLimit(json payload, int limit) {
  if (!payload.is_object()) return payload;
  auto it = payload.find("commands");
  if (it == payload.end() || !it->is_array()) return payload;
  for (const json& entry : *it) {
    if (!entry.is_object()) return payload;
  }
  const std::size_t total = it->size();
  json kept = json::array();
  for (const json& entry : *it) {
    if (limit > 0 && kept.size() >= static_cast<std::size_t>(limit)) break;
    kept.push_back(entry);
  }
  const std::size_t returned = kept.size();
  payload["commands"] = std::move(kept);
  payload["total_commands"] = total;
  payload["returned_commands"] = returned;
  payload["truncated"] = returned < total;
  if (limit > 0) payload["limit"] = limit;
  return payload;
}

json dynamicCatalogStatus(const std::optional<config::BackendChoice>& choice, const errors::Error* loadErr) {
  json out = json::object();
  out["available"] = loadErr == nullptr;
  if (choice && !choice->Kind.empty()) {
    out["backend"] = choice->Kind;
    out["backend_display"] = choice->Kind == "kestrel-gateway" ? std::string("Tarvo Desktop") : choice->Kind;
  }
  if (choice && !choice->Source.empty()) out["backend_source"] = choice->Source;
  if (loadErr == nullptr) return out;
  if (const errors::Structured* s = loadErr->Find()) {
    out["category"] = static_cast<int>(s->Category);
    if (!s->Reason.empty()) out["reason"] = s->Reason;
    if (!s->Message.empty()) out["message"] = s->Message;
    if (!s->Hint.empty()) out["hint"] = s->Hint;
  } else if (std::string text = loadErr->Text(); !text.empty()) {
    out["message"] = text;
  }
  return out;
}

json contractFields() {
  json out{
      {"default_contract", "v2"},
      {"selection_env", "SELLBOX_AGENT_OUTPUT_CONTRACT"},
      {"v1",
       {{"success", {"success", "data", "meta"}},
        {"error", {"success", "error.reason", "error.message", "error.exit_code", "error.next_action", "meta"}}}},
      // Present when the failure has them: the error's structured facts and,
      // for a store-analytics collection that stopped short, how to resume.
      {"optional",
       {{"error", {"error.details", "error.manifest_path", "error.workspace_root", "error.resume_argv"}}}},
      {"v2_optional",
       {{"error", {"error.subreason", "error.retryable", "error.retry_policy", "error.retry_after_ms"}},
        {"meta", {"meta.agent_output_contract", "meta.agent_friendly.execution"}}}},
  };
  // Described for the mode it is printed in: an agent reads a success with
  // the payload's keys at the top level.
  if (output::AgentModeFromEnv()) {
    out["v1"]["success"] = json::array({"success", "meta"});
    out["v1"]["success_payload"] =
        "An object payload's keys stand at the top level beside success and meta; a payload that is not an object, "
        "or that holds a success other than true or a meta clashing with the program's, stays under data.";
  }
  return out;
}

std::string contractFieldsRef() {
  // A selector of the overview as it is printed in this mode.
  return "sellbox schema --jq " + suggestedAnswerSelector(".contract_fields");
}

std::unique_ptr<cobracmd::Command> newSchemaCommand(std::shared_ptr<cache::Store> store,
                                                    std::vector<CommandDeps> deps) {
  auto st = std::make_shared<T1SchemaState>();
  st->store = std::move(store);
  if (!deps.empty()) {
    st->flags = deps.front().Flags;
    st->runner = deps.front().Runner;
  }
  if (st->flags == nullptr) {
    st->ownedFlags = std::make_shared<GlobalFlags>();
    st->ownedFlags->Timeout = 60;
    st->ownedFlags->Backend = "remote-registry";
    st->flags = st->ownedFlags.get();
  }
  if (!st->runner) st->runner = newNoopRunner();

  auto cmd = cobracmd::NewCommand(
      "schema [command.path|product group command]", "View available products, groups, and commands", {},
      cobracmd::ArbitraryArgs());
  registerOutputFlagsWithDefault(*cmd, "json");
  cmd->Flags().StringVar(&st->jq, "jq", "", "", "jq filter expression");
  cmd->Flags().StringVar(&st->fields, "fields", "", "", "Comma-separated field selection");
  cmd->Flags().BoolVar(&st->recursive, "recursive", "", false,
                       "Recursively list descendant commands for a product or group path");
  cmd->Flags().IntVar(&st->limit, "limit", "", 100, "Maximum recursive commands to return");
  cmd->Flags().StringVar(&st->detail, "detail", "", "compact",
                         "Schema detail level: compact/full (a compacted answer names its full form in full_detail)");
  cmd->Flags().StringVar(&st->search, "search", "", "", "Search commands by keyword");
  cmd->Flags().StringVar(&st->related, "related", "", "", "Show workflow-related commands for a command path");
  cmd->Run = [st](cobracmd::Command& c, const cobracmd::Args& args) { return t1RunSchema(c, *st, args); };
  attachStaticContract(cmd.get(), t1SchemaContract);
  return cmd;
}

}  // namespace sellbox::app
