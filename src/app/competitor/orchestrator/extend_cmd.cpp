// The extend command: grows a delivered lightweight run (store_list, data_summary, page_audit) into a child run
// at a higher output level, made beside the parent from its frozen selection and inherited artifacts. A child
// made before for the same target is resumed; where no managed child can be made, the answer is a fallback
// document that allows free orchestration and says why, rather than a failure.
#include "app/competitor/orchestrator/extend_cmd.hpp"

#include <sys/stat.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <set>

#include "app/competitor/shared/command_errors.hpp"
#include "app/competitor/shared/flags.hpp"
#include "app/competitor/orchestrator/next_action.hpp"
#include "app/competitor/orchestrator/plan_builder.hpp"
#include "app/competitor/orchestrator/workflow_advance.hpp"
#include "app/competitor/orchestrator/workflow_payload.hpp"
#include "app/competitor/shared/reasons.hpp"
#include "app/competitor/shared/workflow_run_load.hpp"
#include "app/frame/commands/no_args_command.hpp"
#include "app/frame/contracts/static_contracts.hpp"
#include "app/frame/output/json_envelope.hpp"
#include "app/frame/output/output_helpers.hpp"
#include "cli/tool_run.hpp"
#include "cobracmd/command.hpp"
#include "competitoranalysis/evidence/shop_products.hpp"
#include "competitoranalysis/shared/fileops.hpp"
#include "competitoranalysis/shared/identity.hpp"
#include "competitoranalysis/workflow/receipts/extension_receipt.hpp"
#include "competitoranalysis/workflow/receipts/store_list_delivery.hpp"
#include "competitoranalysis/workflow/state/workflow_state_init.hpp"
#include "jsonstrict/json.hpp"
#include "strutil/base64.hpp"
#include "strutil/rfc3339.hpp"
#include "strutil/sha256.hpp"
#include "strutil/strutil.hpp"
#include "validate/path.hpp"

namespace sellbox::app::competitor {

namespace ca = competitoranalysis;
namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

namespace {

constexpr std::string_view kExtendFallbackSchema = "competitor_workflow_extend_fallback/v1";

StaticCommandContract extendContract() {
  StaticCommandContract contract;
  contract.Mutating = true;
  contract.Idempotent = true;
  contract.RequiredFlags = {{"from-run-dir", true}, {"output-level", true}, {"request-base64", true}};
  contract.InputFiles = {producedInputFile(
      "from-run-dir", "directory",
      "The output_dir of a delivered store_list, data_summary or page_audit run (its status delivered or "
      "delivered_partial) holding workflow_state.json, workflow_plan.json and that level's delivery files, as start, "
      "resume and the steps they hand out wrote them; the child run is made beside it")};
  contract.OutputFields = withCompetitorWorkflowPayloadFields({
      {"run_id", "string", "Child workflow run identity"},
      {"status", "string", "Child workflow status"},
      {"next_action", "object", "Only allowed child workflow action"},
      {"fallback_allowed", "boolean", "Whether a failed extension may continue through free orchestration"},
      {"fallback_reason", "string", "Why the managed extension could not be created or resumed"},
      {"canonical_urls", "array", "Receipt-bound Veltrix stores allowed for fresh validation"},
      {"selection_handoff", "object", "Fully validated public handoff when its private lineage remains valid"},
  });
  contract.ExitCodes.push_back(stateUpdateHeldExit());
  return contract;
}

errors::Error extendRefusal(std::string hint) {
  return analysisValidationError("extend competitor-analysis workflow", reasons::kInvalidParameterValue,
                                           std::move(hint));
}

std::string extendArtifact(const ca::WorkflowState& state, std::string_view key) {
  return strutil::Trim(workflowArtifact(state, key));
}

std::string extendLevelLabel(std::string_view level) {
  if (level == "data_summary") return "数据摘要续分析";
  if (level == "page_audit") return "页面审计续分析";
  return "完整报告续分析";
}

ojson extendHandoffJSON(const ca::StoreSelectionExtendFallback& fallback) {
  const ca::StoreSelectionHandoff& h = *fallback.Handoff;
  ojson suppliers = ojson::array();
  for (const auto& s : h.Suppliers) {
    suppliers.push_back({{"order", s.Rank},
                         {"store_name", s.StoreName},
                         {"domain", s.Domain},
                         {"store_url", s.StoreURL},
                         {"selection_reason", s.SelectionReason}});
  }
  return {{"schema_version", h.SchemaVersion},
          {"run_id", fallback.ParentRunID},
          {"selection_path", fallback.SelectionPath},
          {"sha256", fallback.SHA256},
          {"target_count", h.TargetCount},
          {"selected_count", h.SelectedCount},
          {"selection_status", h.SelectionStatus},
          {"unavailable_criteria", h.UnavailableCriteria},
          {"missing_reason_indexes", h.MissingReasonIndexes},
          {"suppliers", std::move(suppliers)}};
}

struct ExtendOutcome {
  bool Fallback = false;
  std::string Reason;
  ojson Payload;
};

ExtendOutcome extendFallback(std::string reason) { return {true, std::move(reason), {}}; }

std::expected<ExtendOutcome, errors::Error> extendRun(const ctx::Context& context,
                                                      const WorkflowExtendOptions& options,
                                                      std::string& fallbackDir) {
  auto request = workflowExtendRequestText(options.RequestBase64);
  if (!request) return std::unexpected(request.error());
  auto parent = loadAndReconcileCompetitorWorkflow(context, options.FromRunDir);
  if (!parent) {
    const errors::Structured* s = parent.error().Find();
    std::string reason = s ? s->Message : parent.error().Text();
    if (s && !s->Hint.empty()) reason += ": " + s->Hint;
    return extendFallback(reason);
  }
  const ca::WorkflowState& parentState = parent->State;
  const ca::WorkflowPlan& parentPlan = parent->Plan;
  fallbackDir = parentState.OutputDir;
  if (parentState.Stage != "delivered" && parentState.Stage != "delivered_partial") {
    return extendFallback("parent Workflow is not a delivered lightweight run");
  }
  const std::string parentLevel = ca::CompetitorWorkflowOutputLevel(parentPlan);
  if (parentLevel == "full_report")
    return extendFallback("full_report is already terminal and is not an extend parent");
  if (!nonEmptyPath(extendArtifact(parentState, "level_summary"))) {
    return extendFallback("parent lightweight delivery summary is missing or invalid");
  }
  const std::string target = strutil::Lower(strutil::Trim(options.OutputLevel));
  if (target != "data_summary" && target != "page_audit" && target != "full_report") {
    return std::unexpected(extendRefusal("--output-level must be data_summary, page_audit, or full_report"));
  }
  if (target == parentLevel)
    return std::unexpected(extendRefusal("parent already delivered the requested output level"));
  const ca::WorkflowOutputLevelLookup spec = ca::CompetitorWorkflowOutputLevelSpec(target);
  if (!spec.Found || !spec.Spec.AllowsMode(parentPlan.Mode)) {
    return extendFallback("target output level is not supported by the parent mode");
  }
  const bool explicitURLs = !options.CompetitorURLs.empty();
  if (explicitURLs && parentLevel != "store_list") {
    return std::unexpected(extendRefusal("--competitor-url can select a frozen subset only from a store_list parent"));
  }
  auto selected = workflowExtendSelectedParentSelection(
      context, extendArtifact(parentState, "selected_suppliers"), 5, options.CompetitorURLs);
  if (!selected) {
    if (explicitURLs) {
      return std::unexpected(analysisValidationError(
          "extend competitor-analysis workflow", reasons::kInvalidParameterValue, selected.error(),
          "Pass --competitor-url only suppliers the parent run selected (error.details.cause names the one it "
          "refused), then run extend again."));
    }
    return extendFallback(selected.error().Text());
  }
  const std::vector<std::string> noURLs;
  auto childDir = workflowExtendOutputDirForSelection(parentState.OutputDir, target,
                                                                explicitURLs ? selected->URLs : noURLs);
  if (!childDir) return extendFallback(childDir.error().Text());

  // A child this command created before for the same target is resumed.
  if (auto child = loadAndReconcileCompetitorWorkflow(context, *childDir);
      child && ca::CompetitorWorkflowOutputLevel(child->Plan) == target &&
      child->Plan.Parameters.CompetitorURLs == selected->URLs) {
    auto receipt = ca::LoadAndValidateCompetitorWorkflowExtensionReceiptContext(context, *childDir, child->Plan);
    if (receipt && receipt->ParentRunID == parentPlan.RunID && receipt->TargetOutputLevel == target) {
      auto advanced = workflowAdvanceState(context, child->State, child->Plan);
      if (!advanced) return extendFallback(advanced.error().Text());
      return ExtendOutcome{false, {}, workflowPublicPayload(*advanced, child->Plan)};
    }
  }
  struct stat st {};
  if (::lstat(childDir->c_str(), &st) == 0) {
    return extendFallback("extension output directory exists but is not a matching valid child run");
  } else if (errno != ENOENT) {
    return extendFallback(errors::FromErrno("lstat", *childDir, errno).Text());
  }

  auto childPlan = workflowExtendPlan(target, selected->URLs, parentPlan);
  if (!childPlan) return extendFallback(childPlan.error().Text());
  ca::SupplierCandidateSelection& selection = selected->Selection;
  if (childPlan->Parameters.SelectionCount > 0) {
    const auto n = static_cast<std::int64_t>(selection.suppliers.size());
    if (explicitURLs) {
      childPlan->Parameters.SelectionPolicy = "explicit_subset";
      childPlan->Parameters.Count = childPlan->Parameters.SelectionCount = childPlan->Parameters.AnalysisCount = n;
      childPlan->Parameters.PlatformTargets["veltrix"] = n;
      if (auto valid = ca::ValidateCompetitorWorkflowPlan(*childPlan); !valid)
        return extendFallback(valid.error().Text());
    } else {
      childPlan->Parameters.SelectionPolicy =
          static_cast<std::int64_t>(selected->URLs.size()) < n ? "frozen_top5" : "all";
    }
    const bool hadStatus = !strutil::Trim(selection.selection_status).empty();
    selection.run_id = childPlan->RunID;
    selection.purpose = "full_report";
    selection.target_count = childPlan->Parameters.SelectionCount;
    selection.selected_count = n;
    if (!hadStatus ||
        (explicitURLs && selection.unavailable_criteria.empty() && selection.missing_reason_indexes.empty())) {
      selection.selection_status = "complete";
    }
  }
  auto scope = workflowExtendScope(context, parentState.OutputDir);
  if (!scope) return extendFallback(scope.error().Text());
  if (auto bound = workflowBindV2ScopeCounts(*scope, *childPlan); !bound) {
    return extendFallback(bound.error().Text());
  }
  const std::map<std::string, std::string> inherited =
      workflowExtendInheritedArtifacts(target, parentState, parentPlan);
  auto created =
      ca::InitializeCompetitorWorkflowRunContext(context, *childDir, *request, *scope, nullptr, &selection, *childPlan);
  if (!created) return extendFallback(created.error().Text());
  if (auto receipt = ca::WriteCompetitorWorkflowExtensionReceiptContext(context, *childDir, parentState.OutputDir,
                                                                        inherited, *childPlan, parentPlan);
      !receipt) {
    return extendFallback(receipt.error().Text());
  }
  auto child = loadAndReconcileCompetitorWorkflow(context, *childDir);
  if (!child) return extendFallback(child.error().Text());
  auto advanced = workflowAdvanceState(context, child->State, child->Plan);
  if (!advanced) return extendFallback(advanced.error().Text());
  return ExtendOutcome{false, {}, workflowPublicPayload(*advanced, child->Plan)};
}

}  // namespace

std::expected<std::string, errors::Error> workflowExtendRequestText(const std::string& encoded) {
  auto decoded = strutil::Base64Decode(strutil::Trim(encoded));
  if (!decoded) {
    return std::unexpected(analysisValidationError(
        "decode --request-base64", reasons::kInvalidData,
        "illegal base64 data at input byte " + std::to_string(decoded.error().offset)));
  }
  std::string text = strutil::Trim(*decoded);
  if (text.empty() || text.size() > 131072) {
    return std::unexpected(
        analysisValidationError("continuation request must contain 1..131072 UTF-8 bytes", reasons::kInvalidData));
  }
  return text;
}

ojson workflowExtendFallbackDocument(const ctx::Context& context, const std::string& parentDir,
                                               const std::string& reason) {
  std::string why = strutil::Trim(reason);
  if (why.empty()) why = "the managed extension contract is incompatible with the delivered parent";
  auto handoff = ca::LoadStoreSelectionExtendFallbackContext(context, parentDir);
  const bool available = handoff && !handoff->CanonicalURLs.empty();
  ojson doc = {{"schema_version", kExtendFallbackSchema},
               {"status", available ? "fallback_required" : "blocked"},
               {"fallback_allowed", available},
               {"fallback_reason", why},
               {"fallback_route", available ? "free_orchestration" : "stop"},
               {"canonical_urls", available ? ojson(handoff->CanonicalURLs) : ojson::array()}};
  if (available) {
    doc["fallback_source"] = handoff->FallbackSource;
    doc["parent_run_id"] = handoff->ParentRunID;
    if (handoff->FallbackSource == "validated_handoff" && handoff->Handoff) {
      doc["selection_handoff"] = extendHandoffJSON(*handoff);
    }
  }
  return doc;
}

std::expected<workflowExtendSelection, errors::Error> workflowExtendSelectedParentSelection(
    const ctx::Context& context, const std::string& path, std::int64_t maximum,
    const std::vector<std::string>& requested) {
  auto bytes = ca::readFileContext(context, strutil::Trim(path));
  if (!bytes) return std::unexpected(errors::Wrapf("read parent selected suppliers", bytes.error()));
  const auto value = jsonstrict::Decode(*bytes, jsonstrict::kNativeNumbers);
  if (!value) {
    return std::unexpected(errors::Wrapf("decode parent selected suppliers", errors::New("invalid JSON")));
  }
  auto decoded = ca::decodeSupplierCandidateSelection(nlohmann::json(*value));
  if (!decoded) return std::unexpected(errors::Wrapf("decode parent selected suppliers", decoded.error()));
  ca::SupplierCandidateSelection selection = std::move(*decoded);
  if (selection.schema_version != "selected_supplier_candidates/v1" || selection.requested_count <= 0 ||
      selection.requested_count != static_cast<std::int64_t>(selection.suppliers.size())) {
    return std::unexpected(errors::New("parent selected suppliers are malformed"));
  }
  if (maximum < 1 || maximum > 5)
    return std::unexpected(errors::New("extension analysis count must be between 1 and 5"));
  if (static_cast<std::int64_t>(requested.size()) > maximum) {
    return std::unexpected(errors::New(fmt::format("extension selects at most {} frozen stores", maximum)));
  }
  std::map<std::string, std::size_t> byHost;
  for (std::size_t i = 0; i < selection.suppliers.size(); ++i) {
    auto store = ca::normalizeVeltrixStore(selection.suppliers[i].store_url);
    if (!store || store->url.empty() || byHost.contains(strutil::Lower(store->host))) {
      return std::unexpected(
          errors::New(fmt::format("parent selected supplier {} has an invalid or duplicate Veltrix store URL", i + 1)));
    }
    selection.suppliers[i].store_url = store->url;
    selection.suppliers[i].domain = store->host;
    byHost[strutil::Lower(store->host)] = i;
  }
  workflowExtendSelection out;
  if (requested.empty()) {
    const std::size_t keep = std::min<std::size_t>(selection.suppliers.size(), static_cast<std::size_t>(maximum));
    for (std::size_t i = 0; i < keep; ++i) out.URLs.push_back(selection.suppliers[i].store_url);
    if (selection.suppliers.size() > static_cast<std::size_t>(maximum) && selection.target_count == 0 &&
        selection.run_id.empty()) {
      selection.suppliers.resize(static_cast<std::size_t>(maximum));
      selection.requested_count = maximum;
    }
    out.Selection = std::move(selection);
    return out;
  }
  const std::set<std::int64_t> missing(selection.missing_reason_indexes.begin(),
                                       selection.missing_reason_indexes.end());
  std::vector<ca::SupplierCandidateSummaryRow> rows;
  std::vector<std::int64_t> missingAfter;
  std::set<std::string> seen;
  for (std::size_t i = 0; i < requested.size(); ++i) {
    auto store = ca::normalizeVeltrixStore(requested[i]);
    if (!store || store->url.empty() || !seen.insert(strutil::Lower(store->host)).second) {
      return std::unexpected(errors::New(
          fmt::format("requested extension supplier {} has an invalid or duplicate Veltrix store URL", i + 1)));
    }
    auto it = byHost.find(strutil::Lower(store->host));
    if (it == byHost.end()) {
      return std::unexpected(
          errors::New(fmt::format("requested extension supplier {} is not in the frozen parent store list",
                                  strutil::Quote(strutil::Trim(requested[i])))));
    }
    if (missing.contains(static_cast<std::int64_t>(it->second)))
      missingAfter.push_back(static_cast<std::int64_t>(rows.size()));
    ca::SupplierCandidateSummaryRow row = selection.suppliers[it->second];
    row.store_url = store->url;
    row.domain = store->host;
    rows.push_back(std::move(row));
    out.URLs.push_back(store->url);
  }
  selection.suppliers = std::move(rows);
  selection.requested_count = selection.selected_count = static_cast<std::int64_t>(selection.suppliers.size());
  selection.missing_reason_indexes = std::move(missingAfter);
  out.Selection = std::move(selection);
  return out;
}

std::expected<std::string, errors::Error> workflowExtendOutputDirForSelection(
    const std::string& parentDir, const std::string& targetLevel, const std::vector<std::string>& explicitURLs) {
  fs::path parent = fs::path(parentDir).lexically_normal();
  if (parent.filename().empty()) parent = parent.parent_path();
  std::string name = parent.filename().string() + "-" + targetLevel;
  if (!explicitURLs.empty()) {
    name += "-stores-" + strutil::SHA256Hex(strutil::Join(explicitURLs, "\n")).substr(0, 8);
  }
  return validate::SafeOutputPathForFlag((parent.parent_path() / name).string(), "extension output");
}

std::expected<ca::WorkflowPlan, errors::Error> workflowExtendPlan(
    const std::string& targetLevel, const std::vector<std::string>& selectedURLs, const ca::WorkflowPlan& parent) {
  auto runID = ca::NewCompetitorWorkflowRunID();
  if (!runID) return std::unexpected(runID.error());
  const ca::WorkflowOutputLevelLookup spec = ca::CompetitorWorkflowOutputLevelSpec(targetLevel);
  const std::string parentLevel = ca::CompetitorWorkflowOutputLevel(parent);
  const bool productMode = strutil::Lower(strutil::Trim(parent.Mode)) == "product";
  const auto n = static_cast<std::int64_t>(selectedURLs.size());
  const auto now = std::chrono::system_clock::now();

  ca::WorkflowPlan child = parent;
  ca::WorkflowPlanParameters& p = child.Parameters;
  child.RunID = *runID;
  child.OutputLevel = targetLevel;
  p.Count = n;
  if (p.SelectionCount > 0) {
    p.AnalysisCount = n;
    if (targetLevel == "full_report") p.SelectionPurpose = "full_report";
  }
  p.StoreListLimit = 0;
  const std::int64_t wexo =
      parent.Parameters.PlatformTargets.contains("wexo") ? parent.Parameters.PlatformTargets.at("wexo") : 0;
  p.PlatformTargets = {{"veltrix", n}, {"wexo", wexo}};
  p.IncludeBoundOwnStoreData =
      targetLevel == "full_report" && parentLevel == "store_list" && !productMode && !parent.Parameters.IncludeOwnStore;
  if (targetLevel == "full_report" && parentLevel == "store_list") {
    auto date = ca::FrozenShopProductDate(now);
    if (!date) return std::unexpected(date.error());
    p.StatDate = *date;
  }
  p.CompetitorURLs = selectedURLs;
  child.Modules.Include = {"default"};
  child.Modules.Exclude = spec.Spec.ExcludedModules;
  child.Renderers =
      targetLevel == "full_report" ? normalizedUniqueStrings({"md", "html", "xlsx"}) : std::vector<std::string>{};
  child.OpenAnalysisEnabled = false;
  child.ReportTitle = strutil::Trim(parent.ReportTitle) + " " + extendLevelLabel(targetLevel);
  child.ReportStem = strutil::Trim(parent.ReportStem) + "-" + targetLevel;
  child.CreatedAt = strutil::FormatRFC3339(now, 0);
  if (auto valid = ca::ValidateCompetitorWorkflowPlan(child); !valid) return std::unexpected(valid.error());
  return child;
}

std::expected<nlohmann::json, errors::Error> workflowExtendScope(const ctx::Context& context,
                                                                           const std::string& parentDir) {
  auto bytes = ca::readFileContext(context, (fs::path(parentDir) / ca::kWorkflowScopeFile).string());
  if (!bytes) return std::unexpected(bytes.error());
  const auto decoded = jsonstrict::Decode(*bytes, jsonstrict::kNativeNumbers);
  if (!decoded || !decoded->is_object()) return std::unexpected(errors::New("decode parent analysis_scope.json"));
  nlohmann::json scope = *decoded;
  for (const char* key : {"requested_platforms", "excluded_platforms"}) {
    if (scope.contains(key) && scope[key].is_null()) scope[key] = nlohmann::json::array();
  }
  return scope;
}

std::expected<void, errors::Error> workflowBindV2ScopeCounts(nlohmann::json& scope,
                                                                       const ca::WorkflowPlan& childPlan) {
  if (childPlan.Parameters.SelectionCount <= 0) return {};
  if (scope.is_null() || (scope.is_object() && scope.empty())) {
    return std::unexpected(errors::New("extended analysis scope is empty"));
  }
  const auto& targets = childPlan.Parameters.PlatformTargets;
  const std::int64_t v = targets.contains("veltrix") ? targets.at("veltrix") : 0;
  const std::int64_t w = targets.contains("wexo") ? targets.at("wexo") : 0;
  if (v <= 0 || v != childPlan.Parameters.Count || w < 0) {
    return std::unexpected(errors::New("extended v2 plan count and platform targets are inconsistent"));
  }
  scope["required_count"] = v;
  scope["requested_count"] = v;
  scope["effective_total_count"] = v + w;
  scope["count_source"] = "explicit_number";
  scope["count_limit_applied"] = false;
  scope["platform_targets"] = {{"veltrix", v}, {"wexo", w}};
  return {};
}

std::map<std::string, std::string> workflowExtendInheritedArtifacts(const std::string& targetLevel,
                                                                              const ca::WorkflowState& parentState,
                                                                              const ca::WorkflowPlan& parentPlan) {
  std::map<std::string, std::string> out;
  auto take = [&](const std::string& key, const std::string& as) {
    if (std::string path = extendArtifact(parentState, key); !path.empty()) out[as] = path;
  };
  const std::string parentLevel = ca::CompetitorWorkflowOutputLevel(parentPlan);
  if (parentLevel == "store_list" && parentPlan.Parameters.SelectionCount > 0) {
    for (const char* key : {"selected_suppliers", "supplier_selection_receipt", "selection_handoff",
                            "selection_handoff_receipt", "store_list_delivery_receipt"}) {
      take(key, std::string("parent_") + key);
    }
  }
  if (targetLevel == "full_report") {
    for (const char* key : {"supplier_selection_results", "shop_product_status", "shop_product_summary",
                            "customer_profile_status", "customer_profile_summary"}) {
      take(key, key);
    }
    if (parentLevel == "page_audit") take("snapshot_data", "inherited_page_snapshot_data");
  } else if (targetLevel == "page_audit" || (targetLevel == "data_summary" && parentLevel == "page_audit")) {
    for (const char* key : {"supplier_selection_results", "shop_product_status", "shop_product_summary"})
      take(key, key);
  }
  return out;
}

std::unique_ptr<cobracmd::Command> newCompetitorWorkflowExtendCommand() {
  auto cmd = newNoArgsCommand("extend", "Create or resume a child workflow that reuses one delivered lightweight run");
  cmd->Hidden = true;
  auto options = std::make_shared<WorkflowExtendOptions>();
  auto& f = cmd->Flags();
  f.StringVar(&options->FromRunDir, "from-run-dir", "", "", "Delivered lightweight parent workflow directory");
  f.StringVar(&options->OutputLevel, flagnames::kFlagOutputLevel, "", "",
              "Target output level: data_summary, page_audit, or full_report");
  f.StringVar(&options->RequestBase64, flagnames::kFlagRequestBase64, "", "",
              "Base64-encoded current continuation request bound by the managed desktop plugin");
  f.StringVar(&options->RequestTurn, flagnames::kFlagRequestTurn, "", "",
              "Opaque managed-plugin user-turn token; validated by the desktop plugin");
  f.StringSliceVar(&options->CompetitorURLs, flagnames::kFlagCompetitorUrl, "", {},
                   "Optional 1-5 Veltrix stores explicitly selected from a delivered store_list parent");
  registerOutputFlagsWithDefault(*cmd, "json");
  attachStaticContract(cmd.get(), extendContract);
  (void)describeInputFileFlag(*cmd, "from-run-dir", "Directory");
  cmd->Run = [options](cobracmd::Command& c, const cobracmd::Args&) -> cobracmd::Result {
    const ctx::Context context = cli::CommandContext();
    std::string fallbackDir = options->FromRunDir;
    auto outcome = extendRun(context, *options, fallbackDir);
    if (!outcome) return std::unexpected(outcome.error());
    if (outcome->Fallback) {
      return writeCompetitorWorkflowPayload(
          c, workflowExtendFallbackDocument(context, fallbackDir, outcome->Reason));
    }
    return writeCompetitorWorkflowPayload(c, outcome->Payload);
  };
  return cmd;
}

}  // namespace sellbox::app::competitor
