/*
 * Runs a collection and turns its summary into command output, or rebuilds such a summary from the
 * snapshot already on disk. After a run, product mode can write shop product evidence; the path
 * this yields feeds the payload builder, which leaves the entry out when the path is empty. The
 * output writer then sends the whole payload or adds a short projection for homepage analysis.
 * Both the evidence step and the payload builder resolve the output directory the same way, so
 * their paths agree. The collection function sits in one process-wide slot that callers can
 * replace.
 */
#include "app/competitor/collect/collect_run.hpp"

#include <nlohmann/json.hpp>
#include <utility>

#include "app/competitor/collect/collect_options.hpp"
#include "app/competitor/shared/command_errors.hpp"
#include "app/competitor/shared/competitor_paths.hpp"
#include "app/competitor/shared/native_error.hpp"
#include "app/competitor/shared/reasons.hpp"
#include "app/frame/output/json_envelope.hpp"
#include "app/frame/output/output_helpers.hpp"
#include "app/frame/output/structured_render.hpp"
#include "competitoranalysis/artifacts/snapshot.hpp"
#include "competitoranalysis/collect.hpp"
#include "competitoranalysis/evidence/shop_products.hpp"
#include "competitoranalysis/shared/platform.hpp"
#include "execpipeline/shared/proxycall.hpp"
#include "output/format.hpp"
#include "pathutils/pathutils.hpp"
#include "strutil/strutil.hpp"
#include "strutil/url.hpp"
#include "strutil/utf8.hpp"

namespace sellbox::app::competitor {
namespace {

namespace ca = competitoranalysis;
using ojson = nlohmann::ordered_json;

// A fully qualified host may end in a dot, which would break suffix and equality tests. One dot at
// most is removed: "a.example." becomes "a.example".
std::string storeHostWithoutTrailingDot(std::string host) {
  if (!host.empty() && host.back() == '.') host.pop_back();
  return host;
}

// A blank output directory means the current directory.
std::string collectOutputDirAbs(const AnalysisCollectOptions& o) {
  const std::string_view dir = strutil::TrimSpace(o.OutputDir);
  return analysisAbs(dir.empty() ? std::string_view(".") : dir);
}

// Tells a run that was cancelled or ran out of time from a real artifact problem, so that the
// caller does not report a missing snapshot when the reading was merely stopped.
bool collectContextStopped(const errors::Error& err) {
  return errors::Is(err, errors::Condition::Canceled) || errors::Is(err, errors::Condition::DeadlineExceeded) ||
         ca::IsDeadline(err);
}

}  // namespace

std::expected<ca::CollectSummary, errors::Error> collectCompetitorAnalysisWithDecoration(const ctx::Context& context,
                                                                                         const ca::Config& config) {
  ca::Collector collector = ca::NewCollector();
  // The fetcher has to be set before Collect runs. It uses the context that the collector hands
  // it, not the outer one, so any tighter limit the collector sets also applies to the proxy call.
  collector.decorationFetcher = [](const ctx::Context& c, const std::string& domainID) {
    return execpipeline::ReadThroughProxy(c, "ai_minisite_get_home_page_decoration", ojson{{"domainId", domainID}});
  };
  return collector.Collect(context, config);
}

// The slot is created on the first call and returned by reference, so an assignment through it
// changes the function for the whole process. Replace it before collections run on other threads.
AnalysisCollectFunc& analysisCollectOp() {
  static AnalysisCollectFunc op = collectCompetitorAnalysisWithDecoration;
  return op;
}

// Finishing work gets the smaller of the bound and the time left on the original deadline. With a
// bound of 10 seconds, 3 seconds left gives 3, 20 left gives 10, and no deadline gives the full
// 10. The deadline has to be read from the original context and applied again, since the work runs
// on the detached one.
AnalysisFinalizeContext::AnalysisFinalizeContext(const ctx::Context& from,
                                                                     std::chrono::nanoseconds bound)
    : detached_(ca::Detached(from)) {
  if (std::optional<ca::Clock::time_point> deadline = ca::DeadlineOf(from)) {
    const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(*deadline - ca::Clock::now());
    // A deadline already passed still ends the context at once.
    if (left < bound) bound = left > std::chrono::nanoseconds::zero() ? left : std::chrono::nanoseconds(1);
  }
  limit_ = std::make_unique<ca::Timeout>(detached_, bound);
}

// An empty string is a success that means the mode was not "product" and nothing was written.
// Callers must keep it apart from an error.
std::expected<std::string, errors::Error> prepareCompetitorAnalysisShopProductEvidence(
    const ctx::Context& context, const ca::CollectSummary& summary, const AnalysisCollectOptions& options) {
  if (!strutil::EqualFold(strutil::TrimSpace(summary.Mode), "product")) return std::string();
  const std::string path = pathutils::JoinPath(collectOutputDirAbs(options), "shop_product_requests.json");
  // One finalize context covers both the read and the write, so they share a single time limit. It
  // must live until the write returns.
  const AnalysisFinalizeContext finalize(context, kAnalysisFinalizeBound);
  auto result = readCompetitorAnalysisResultWithFacts(finalize.context(), summary.DataPath, summary.ReportFactsPath);
  if (!result) return std::unexpected(errors::Wrapf("read collected product snapshot", result.error()));
  return ca::WriteProductModeShopProductEvidence(finalize.context(), path, *result);
}

ojson normalizeCompetitorAnalysisCollectPayload(const std::string& shopProductStatusPath, const ojson* productContext,
                                                const std::string& productContextPath,
                                                const std::string& productContextSHA256,
                                                const ca::CollectSummary& summary,
                                                const AnalysisCollectOptions& options) {
  const std::string outputDir = collectOutputDirAbs(options);
  ojson payload;
  // The summary is serialized first so that the assignments below can replace its path values with
  // resolved ones. Moving this call down would overwrite them.
  ca::to_json(payload, summary);
  const std::string dataPath = summary.DataPath.empty()
                                   ? pathutils::JoinPath(outputDir, "veltrix_competitor_analysis_data.json")
                                   : analysisAbs(summary.DataPath);
  const std::string factsPath = analysisAbs(summary.ReportFactsPath);
  const std::string excelPath = analysisAbs(summary.ExcelPath);
  payload["data_path"] = dataPath;
  if (!factsPath.empty()) payload["report_facts_path"] = factsPath;
  if (!excelPath.empty()) payload["excel_path"] = excelPath;
  if (std::optional<ca::HomepageAnalysisEntry> entry = summary.HomepageAnalysis()) {
    payload["analysis_entry"] = ojson{{"files", entry->Files}, {"instruction", entry->Instruction}};
  }
  // Without a snapshot path, the folder of the data file stands in: data in "/out/run1" puts the
  // CSV and status entries there too.
  const std::string snapshotDir = summary.SnapshotPath.empty() ? pathutils::SlashDir(dataPath) : summary.SnapshotPath;
  // These entries say where each file belongs; whether it exists is not tested here. Unlike the
  // top-level keys, "report_facts" and "excel" are present even when their paths are empty.
  ojson paths = {
      {"json", dataPath},
      {"report_facts", factsPath},
      {"excel", excelPath},
      {"product_csv", pathutils::JoinPath(snapshotDir, "veltrix_product_details.csv")},
      {"store_csv", pathutils::JoinPath(snapshotDir, "veltrix_store_benchmarks.csv")},
      {"artifacts_status", summary.ArtifactsStatusPath.empty()
                               ? pathutils::JoinPath(snapshotDir, ca::kArtifactStatusFile)
                               : summary.ArtifactsStatusPath},
      {"current_manifest",
       summary.CurrentManifestPath.empty() ? ca::CurrentArtifactManifestPath(outputDir) : summary.CurrentManifestPath},
  };
  // Named only when written: a reader following it must find this run's file.
  if (!shopProductStatusPath.empty()) paths["shop_product_status"] = analysisAbs(shopProductStatusPath);
  if (productContext != nullptr) paths["product_context"] = analysisAbs(productContextPath);
  payload["data_paths"] = std::move(paths);
  // The pointer alone decides whether the product context appears. When it is null, the path and
  // hash arguments are ignored, so the three keys and the path entry come or go together.
  if (productContext != nullptr) {
    payload["product_context"] = *productContext;
    payload["product_context_path"] = analysisAbs(productContextPath);
    payload["product_context_sha256"] = productContextSHA256;
  }
  return payload;
}

// "off" and "force" settle the question. Any other value, including an empty one, leaves it to the
// agent mode found in the environment.
bool analysisHomepageProjectionEnabled(cobracmd::Command& cmd) {
  const std::string mode = strutil::Lower(strutil::TrimSpace(compactOutputMode(&cmd)));
  if (mode == "off") return false;
  if (mode == "force") return true;
  return output::AgentModeFromEnv();
}

std::expected<void, errors::Error> writeCompetitorAnalysisCollectOutput(
    cobracmd::Command& cmd, const ojson& payload, const AnalysisCollectOptions& options) {
  const std::string outputPath = commandOutputPath(&cmd);
  const auto entry = payload.find("analysis_entry");
  // The short form needs every condition to hold, among them an output file, JSON output and no jq
  // or field selection by the user. The order of the last three tests matters: the iterator must
  // be valid before it is used, and "files" must exist before a const object is indexed by it.
  const bool project = strutil::EqualFold(strutil::TrimSpace(options.AnalysisFocus), "homepage") &&
                       !outputPath.empty() && commandResolvesJSON(&cmd) && commandJQExpr(&cmd).empty() &&
                       commandFieldsValue(&cmd).empty() && analysisHomepageProjectionEnabled(cmd) &&
                       entry != payload.end() && entry->contains("files") && !(*entry)["files"].empty();
  if (!project) return writeSuccessEnvelopeJSONWithMeta(&cmd, payload, nullptr);
  // The receipt path points to the output file, so a reader of the short form can find it. Missing
  // coverage becomes an empty object.
  ojson projected = {{"analysis_entry", *entry},
                     {"coverage", payload.value("coverage", ojson::object())},
                     {"receipt_path", analysisAbs(outputPath)}};
  // The payload is const, and indexing a const JSON object by an absent key is undefined, so the
  // presence test must come first.
  if (payload.contains("collection_warnings")) projected["collection_warnings"] = payload["collection_warnings"];
  return writeSuccessEnvelopeJSONWithOutputProjection(&cmd, payload, projected);
}

// Collects nothing: it loads the current snapshot and fills a summary as a collection would return
// it. A stopped context, a missing or invalid snapshot and unreadable data give three different
// errors.
std::expected<ca::CollectSummary, errors::Error> currentCompetitorAnalysisCollection(const ctx::Context& context,
                                                                                     const std::string& outputDir) {
  auto snapshot = ca::LoadCurrentArtifactSnapshotContext(context, outputDir);
  if (!snapshot) {
    if (collectContextStopped(snapshot.error()))
      return std::unexpected(analysisNativeError(snapshot.error()));
    return std::unexpected(analysisValidationError(
        "no valid current competitor-analysis snapshot is available for offline report delivery", reasons::kArtifactNotFound,
        "Run collect first, use its exact --output-dir, or add --refresh to explicitly collect again. Expected "
        "manifest: " +
            ca::CurrentArtifactManifestPath(outputDir) + ". Detail: " + snapshot.error().Text()));
  }
  auto result = readCompetitorAnalysisResultWithFacts(context, snapshot->DataPath, "");
  if (!result) {
    return std::unexpected(analysisValidationError("current competitor-analysis snapshot data is unreadable",
                                                             reasons::kArtifactIntegrityMismatch, result.error().Text()));
  }
  // Mode, counts, quality and coverage come from the stored result, while paths, run identity and
  // the Excel status come from the snapshot. Fields not set below keep their defaults, so a new
  // summary field needs a line here to show up in offline use.
  ca::CollectSummary s;
  s.Mode = result->Metadata.Mode;
  s.Concurrency = result->Metadata.Concurrency;
  s.WorkerCDPURLs = result->Metadata.WorkerCDPURLs;
  s.Products = static_cast<int>(result->Products.size());
  s.Stores = static_cast<int>(result->Stores.size());
  s.CollectionQuality = result->CollectionQuality;
  s.Coverage = result->Coverage;
  s.DataPath = snapshot->DataPath;
  s.ReportFactsPath = snapshot->ReportFactsPath;
  s.ReportFragments = snapshot->ReportFragments;
  s.ReportFragmentIndex = snapshot->ReportFragmentIndex;
  s.ExcelPath = snapshot->ExcelPath;
  s.ArtifactsStatusPath = snapshot->ArtifactsStatusPath;
  s.SnapshotPath = snapshot->SnapshotPath;
  s.RunID = snapshot->Manifest.RunID;
  s.InputFingerprint = snapshot->Manifest.InputFingerprint;
  s.ExcelStatus = snapshot->Statuses.Excel;
  s.CurrentManifestPath = ca::CurrentArtifactManifestPath(outputDir);
  return s;
}

bool isCompetitorAnalysisVeltrixStoreDomain(std::string_view host) {
  const std::string h = strutil::Lower(strutil::TrimSpace(storeHostWithoutTrailingDot(std::string(host))));
  const std::string domain(ca::kVeltrixDomain);
  if (h.empty() || h == domain || h == "www." + domain) return false;
  const std::string suffix = ".en." + domain;
  // The leading dot in the suffix keeps out a host such as "shopen.D", and the strict length test
  // demands some text before the suffix.
  return h.size() > suffix.size() && h.ends_with(suffix);
}

// The candidate's URL wins, and the profile's is used only when the candidate has none, not when
// the candidate's fails to parse. An empty result means no usable URL.
std::string analysisStoreDomain(const ca::StoreBenchmark& store) {
  std::string raw(strutil::TrimSpace(store.Candidate.StoreURL));
  if (raw.empty()) raw = std::string(strutil::TrimSpace(store.Profile.StoreURL));
  if (raw.empty()) return {};
  // A bare host such as "Shop.Example./a" needs a scheme so that the parser reads its first part
  // as the host. It ends up as "shop.example".
  if (raw.find("://") == std::string::npos) raw = "https://" + raw;
  auto url = strutil::ParseURL(raw);
  if (!url) return {};
  return strutil::Lower(storeHostWithoutTrailingDot(url->Hostname()));
}

}  // namespace sellbox::app::competitor
