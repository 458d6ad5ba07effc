#include "app/competitor/fetch/supplier_discovery_cmd.hpp"

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "app/competitor/shared/command_errors.hpp"
#include "app/competitor/shared/competitor_paths.hpp"
#include "app/competitor/fetch/fetch_frame.hpp"
#include "app/competitor/shared/flags.hpp"
#include "app/competitor/shared/reasons.hpp"
#include "app/competitor/shared/workflow_binding.hpp"
#include "app/frame/contracts/static_contracts.hpp"
#include "app/frame/output/json_envelope.hpp"
#include "app/frame/output/output_helpers.hpp"
#include "cli/tool_run.hpp"
#include "cobracmd/command.hpp"
#include "cobracmd/flags.hpp"
#include "competitoranalysis/runs.hpp"
#include "competitoranalysis/shared/fileops.hpp"
#include "competitoranalysis/workflow/receipts/supplier_selection_receipt.hpp"
#include "competitoranalysis/workflow/receipt_time.hpp"
#include "competitoranalysis/workflow/workflow_plan.hpp"
#include "jsonstrict/json.hpp"
#include "pathutils/input.hpp"
#include "pathutils/pathutils.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::app::competitor {

SupplierDiscoveryRoutine competitorProductSupplierDiscovery =
    competitoranalysis::DiscoverProductSupplierCandidates;
SupplierDiscoveryRoutine competitorKeywordSupplierDiscovery = competitoranalysis::DiscoverKeywordSuppliers;

namespace {

namespace ca = competitoranalysis;
using ojson = nlohmann::ordered_json;

constexpr std::string_view kDiscoveryReceiptSchema = "competitor_workflow_supplier_discovery_receipt/v1";
constexpr std::string_view kDiscoverySelectionFile = "selected_supplier_candidates.json";

struct DiscoveryOptions {
  std::string Keyword;
  int Count = 0;
  std::string OwnStoreURL;
  std::string OutputDir;
  std::chrono::nanoseconds Timeout{std::chrono::minutes(4)};
};

struct DiscoveryStage {
  std::string Stage, ReceiptFile;
  SupplierDiscoveryFunc Discover;
};

bool discoveryRegularFile(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// What an earlier call of this stage left: nothing, or its receipt when it
// belongs to this run and stage.
struct DiscoveryEarlier {
  bool Found = false;
  std::string Status;
  std::int64_t CandidateCount = 0;
};

std::expected<DiscoveryEarlier, errors::Error> discoveryReadEarlier(const std::string& path,
                                                                    const ca::WorkflowPlan& plan,
                                                                    std::string_view stage) {
  auto read = pathutils::ReadInputFile(path, {.bound = pathutils::kJSONInput});
  if (!read || read->empty()) return DiscoveryEarlier{};
  const std::string& bytes = *read;
  const auto invalid = [&] {
    return std::unexpected(
        analysisValidationError("existing supplier discovery receipt is invalid", reasons::kInvalidData, path));
  };
  const auto decoded = jsonstrict::Decode(bytes, jsonstrict::kNativeNumbers);
  if (!decoded || !decoded->is_object()) return invalid();
  const nlohmann::json doc = *decoded;
  const auto text = [&](const char* key) -> std::optional<std::string> {
    auto it = doc.find(key);
    if (it == doc.end() || it->is_null()) return std::string();
    if (!it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  const auto schema = text("schema_version"), runID = text("run_id"), own = text("stage"), status = text("status");
  if (!schema || !runID || !own || !status || *schema != kDiscoveryReceiptSchema || *runID != plan.RunID ||
      *own != stage) {
    return invalid();
  }
  DiscoveryEarlier earlier{true, *status, 0};
  if (auto it = doc.find("candidate_count"); it != doc.end() && !it->is_null()) {
    if (!it->is_number_integer()) return invalid();
    earlier.CandidateCount = it->get<std::int64_t>();
  }
  return earlier;
}

ojson discoverySources(const std::vector<ca::SourceRecord>& sources) {
  ojson out = ojson::array();
  for (const ca::SourceRecord& s : sources) {
    out.push_back({{"phase", s.Phase}, {"source", s.Source}, {"status", s.Status}, {"note", s.Note}});
  }
  return out;
}

cobracmd::Result runSupplierDiscovery(cobracmd::Command& cmd, const DiscoveryOptions& o, const DiscoveryStage& stage) {
  if (strutil::Blank(o.Keyword) || strutil::Blank(o.OutputDir) || o.Count < 1 ||
      o.Timeout <= std::chrono::nanoseconds::zero()) {
    return std::unexpected(analysisValidationError(
        "--keyword, --count, --output-dir, and positive --timeout are required", reasons::kMissingRequiredParameter));
  }
  auto out = fetchOutputDir(o.OutputDir);
  if (!out) return std::unexpected(out.error());
  const ctx::Context context = cli::CommandContext();
  auto binding = loadOptionalCompetitorWorkflowBindingFor(context, *out, "bind keyword discovery to Workflow");
  if (!binding) return std::unexpected(binding.error());
  const ca::WorkflowPlan& plan = binding->Plan;
  if (binding->Bound && plan.Parameters.SelectionCount > 0) {
    return std::unexpected(analysisValidationError(
        "legacy supplier discovery is unavailable for new supplier-selection workflows", reasons::kInvalidParameterValue));
  }
  if (!binding->Bound || strutil::Trim(o.Keyword) != strutil::Trim(plan.CategoryDescription) ||
      o.Count != ca::CompetitorWorkflowCandidateRequirement(plan) ||
      strutil::Trim(o.OwnStoreURL) != strutil::Trim(plan.Parameters.OwnStoreURL)) {
    return std::unexpected(analysisValidationError(
        "keyword discovery must use the immutable Workflow category, count, and own-store scope",
        reasons::kInvalidParameterValue));
  }
  const std::string receiptPath = analysisAbs(pathutils::JoinPath(*out, stage.ReceiptFile));
  const std::string selectionPath = analysisAbs(pathutils::JoinPath(*out, kDiscoverySelectionFile));

  auto earlier = discoveryReadEarlier(receiptPath, plan, stage.Stage);
  if (!earlier) return std::unexpected(earlier.error());
  if (earlier->Found && earlier->Status != "failed") {
    ojson data = ojson::object();
    data["receipt_path"] = receiptPath;
    data["status"] = earlier->Status;
    data["candidate_count"] = earlier->CandidateCount;
    data["reused"] = true;
    if (discoveryRegularFile(selectionPath)) {
      data["selected_suppliers_path"] = selectionPath;
      if (earlier->Status == "complete") {
        auto selectionReceipt =
            ca::WriteCompetitorWorkflowSupplierSelectionReceiptContext(context, *out, "discovery", receiptPath, plan);
        if (!selectionReceipt) {
          return std::unexpected(analysisValidationError("existing discovered supplier selection is invalid",
                                                                   reasons::kInvalidData, selectionReceipt.error().Text()));
        }
        data["selection_receipt_path"] = analysisAbs(*selectionReceipt);
      }
    }
    return writeSuccessEnvelopeJSON(&cmd, data);
  }

  ca::Config config;
  config.Keyword = o.Keyword;
  config.OwnStoreURL = o.OwnStoreURL;
  config.BenchmarkCount = o.Count;
  config.OutputDir = *out;
  config.Timeout = o.Timeout;
  std::expected<ca::DiscoveryResult, errors::Error> found;
  {
    // The deadline bounds the browser only; the files below are written
    // under the command's own context.
    const ca::Timeout deadline(context, o.Timeout);
    found = stage.Discover ? stage.Discover(deadline.context(), config)
                           : std::unexpected(errors::New("supplier discovery routine is unavailable"));
  }
  const ca::DiscoveryResult none;
  const ca::DiscoveryResult& result = found ? *found : none;

  std::string status = "insufficient";
  std::vector<std::string> warnings;
  bool selectionWritten = false;
  if (!found) {
    status = "failed";
    warnings.push_back(found.error().Text());
  } else if (static_cast<std::int64_t>(result.candidates.size()) >= o.Count) {
    auto selection = ca::BuildKeywordSupplierSelection(result.candidates, o.Count, o.OwnStoreURL);
    if (!selection) {
      status = "failed";
      warnings.push_back(selection.error().Text());
    } else {
      const ojson frozen = ojson::parse(*selection);
      if (auto written = ca::writeJSONAtomicContext(context, selectionPath, frozen); !written) {
        return std::unexpected(analysisInternalError("write discovered supplier selection",
                                                               reasons::kWriteOutputFailed, written.error().Text()));
      }
      status = "complete";
      selectionWritten = true;
    }
  }

  const ojson sources = discoverySources(result.sources);
  ojson receipt = ojson::object();
  receipt["schema_version"] = kDiscoveryReceiptSchema;
  receipt["run_id"] = plan.RunID;
  receipt["stage"] = stage.Stage;
  receipt["query"] = o.Keyword;
  receipt["requested_count"] = o.Count;
  receipt["candidate_count"] = result.candidates.size();
  receipt["status"] = status;
  if (!warnings.empty()) receipt["warnings"] = warnings;
  if (!sources.empty()) receipt["sources"] = sources;
  receipt["completed_at"] = ca::competitorWorkflowReceiptTime();
  if (auto written = ca::writeJSONAtomicContext(context, receiptPath, receipt); !written) {
    return std::unexpected(analysisInternalError("write supplier discovery receipt",
                                                           reasons::kWriteOutputFailed, written.error().Text()));
  }

  ojson data = ojson::object();
  data["receipt_path"] = receiptPath;
  data["status"] = status;
  data["candidate_count"] = result.candidates.size();
  data["warnings"] = warnings;
  data["sources"] = sources;
  data["reused"] = false;
  if (selectionWritten) {
    auto selectionReceipt =
        ca::WriteCompetitorWorkflowSupplierSelectionReceiptContext(context, *out, "discovery", receiptPath, plan);
    if (!selectionReceipt) {
      return std::unexpected(analysisInternalError(
          "write discovered supplier selection receipt", reasons::kWriteOutputFailed, selectionReceipt.error().Text()));
    }
    data["selected_suppliers_path"] = selectionPath;
    data["selection_receipt_path"] = analysisAbs(*selectionReceipt);
  }
  return writeSuccessEnvelopeJSON(&cmd, data);
}

}  // namespace

std::unique_ptr<cobracmd::Command> newCompetitorAnalysisSupplierDiscoveryCommand(
    std::string name, std::string shortHelp, std::string stage, std::string receiptFile,
    SupplierDiscoveryFunc discover) {
  auto options = std::make_shared<DiscoveryOptions>();
  auto cmd = cobracmd::NewCommand(std::move(name), std::move(shortHelp));
  cmd->Hidden = true;
  cobracmd::FlagSet& flags = cmd->Flags();
  flags.StringVar(&options->Keyword, flagnames::kFlagKeyword, "", "", "Canonical Workflow category keyword");
  flags.IntVar(&options->Count, flagnames::kFlagCount, "", 0, "Required supplier count");
  flags.StringVar(&options->OwnStoreURL, flagnames::kFlagOwnStoreUrl, "", "", "Workflow own-store URL");
  flags.StringVar(&options->OutputDir, flagnames::kFlagOutputDir, "", "", "Workflow output directory");
  flags.DurationVar(&options->Timeout, flagnames::kFlagTimeout, "", std::chrono::minutes(4),
                    "Total browser discovery budget");
  registerOutputFlagsWithDefault(*cmd, "json");
  attachStaticContract(cmd.get(), [] {
    StaticCommandContract contract;
    contract.Idempotent = true;
    contract.RequiredFlags = {{"keyword", true}, {"count", true}, {"output-dir", true}};
    contract.OutputFields = {
        {"receipt_path", "string", "Bound discovery receipt"},
        {"status", "string", "complete, insufficient, or failed"},
        {"selected_suppliers_path", "string",
         "Canonical selected supplier artifact when enough candidates were found"},
    };
    return contract;
  });
  auto bound = std::make_shared<DiscoveryStage>(
      DiscoveryStage{std::move(stage), std::move(receiptFile), std::move(discover)});
  cmd->Run = [options, bound](cobracmd::Command& c, const cobracmd::Args&) {
    return runSupplierDiscovery(c, *options, *bound);
  };
  endHelpWithReportedOutcome(*cmd, "A discovery with status \"failed\" or \"insufficient\"",
                             "read status and warnings, then the run's next action (a failed one runs again)");
  return cmd;
}

std::unique_ptr<cobracmd::Command> newCompetitorAnalysisDiscoverProductSupplierCandidatesCommand() {
  return newCompetitorAnalysisSupplierDiscoveryCommand(
      "discover-product-supplier-candidates",
      "Run the bounded supplier-search candidate fallback before keyword discovery", "product_supplier_search",
      "product_supplier_search_receipt.json", competitorProductSupplierDiscovery);
}

std::unique_ptr<cobracmd::Command> newCompetitorAnalysisDiscoverKeywordSuppliersCommand() {
  return newCompetitorAnalysisSupplierDiscoveryCommand(
      "discover-keyword-suppliers",
      "Run the final isolated keyword candidate fallback without collecting report pages", "keyword",
      "keyword_supplier_discovery_receipt.json", competitorKeywordSupplierDiscovery);
}

}  // namespace sellbox::app::competitor
