// The export-query-results command: writes a prepared bundle's datasets (the analysis brief's own set by default)
// as one query-result file each, with evidence binding it to the bundle, rows and source hashes. Every dataset
// is checked and staged before any file appears: a refusal leaves the output directory as it was.
#include "app/storeanalytics/prepare/export_query_cmd.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <system_error>
#include <utility>

#include "app/frame/output/json_envelope.hpp"
#include "app/frame/output/output_helpers.hpp"
#include "app/frame/contracts/static_contracts.hpp"
#include "app/storeanalytics/shared/flags.hpp"
#include "storeengine/atomic_files.hpp"
#include "storeengine/bundle/bundle.hpp"
#include "storeengine/catalog/catalog.hpp"
#include "app/storeanalytics/prepare/prepare_cmd.hpp"
#include "storeengine/plans/requirement.hpp"
#include "storeengine/workspace.hpp"
#include "app/frame/commands/no_args_command.hpp"
#include "cobracmd/command.hpp"
#include "cobracmd/flags.hpp"
#include "output/files.hpp"
#include "pathutils/pathutils.hpp"
#include "strutil/sha256.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::app::storeanalytics {
namespace {

namespace fs = std::filesystem;
using SaexportValue = jsonstrict::Value;

// The analysis brief's own datasets, used when none is named.
const std::vector<std::string>& saexportProfileDatasets() {
  // Built once, on the first call, and returned by reference; the caller copies it before use. The
  // order here has no effect on the export, since localStoreAnalyticsExportDatasetIDs sorts the
  // ids it returns.
  static const std::vector<std::string> ids = {"store_overview",     "store_period_summary", "traffic_channels",
                                               "buyer_distribution", "product_performance",  "product_health_layers",
                                               "visitor_detail",     "ad_performance",       "trade_orders"};
  return ids;
}

// The refusals raised in this file are built here, so they share one error shape and differ in
// message and subreason. Callers can tell them apart by the subreason without parsing the text.
errors::Error saexportInvalid(std::string message, std::string subreason) {
  return storeengine::invalidLocalStoreAnalyticsRequirement(std::move(message), std::move(subreason));
}

// Takes a path that resolveRelative has already accepted and opens it read-only through the
// workspace, not by a plain open. The descriptor goes straight into a UniqueFd, so an early return
// on a read error does not leak it.
std::expected<std::string, errors::Error> saexportReadWorkspaceFile(const storeengine::LocalStoreAnalyticsWorkspace& ws,
                                                                    const storeengine::LocalStoreAnalyticsResolvedPath& path,
                                                                    std::string_view label) {
  auto fd = storeengine::openLocalStoreAnalyticsWorkspaceFile(ws, path.Absolute, label, O_RDONLY);
  if (!fd) return std::unexpected(fd.error());
  return pathutils::ReadDescriptor(pathutils::UniqueFd(*fd), path.Absolute);
}

// Creates the missing directories of an absolute path, each private.
std::expected<void, errors::Error> saexportMkdirAll(const fs::path& dir) {
  // Walks the path one component at a time: for /w/a/b it tries /, /w, /w/a and /w/a/b. Only
  // directories made here get mode 0700; one that already exists keeps its mode.
  fs::path built;
  for (const fs::path& part : dir) {
    built /= part;
    if (::mkdir(built.c_str(), 0700) == 0 || errno == EEXIST) continue;
    return std::unexpected(errors::FromErrno("mkdir", built.string(), errno));
  }
  // EEXIST is also what mkdir reports when the name belongs to a regular file, so the loop alone
  // does not prove that a directory is there. This check turns that case into ENOTDIR.
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return std::unexpected(errors::FromErrno("stat", dir.string(), errno));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(errors::FromErrno("mkdir", dir.string(), ENOTDIR));
  return {};
}

// The staging directory of one export inside the output directory: made on
// the first file, removed with whatever it still holds on every way out.
class SaexportStaging {
 public:
  // Only remembers the path. Nothing is created until pathFor is first called, so a refusal before
  // that point does not even create the output directory.
  explicit SaexportStaging(fs::path outputDir) : outputDir_(std::move(outputDir)) {}
  // The destructor deletes a directory tree, so a copy would remove the same tree a second time,
  // possibly while the other object still uses it.
  SaexportStaging(const SaexportStaging&) = delete;
  SaexportStaging& operator=(const SaexportStaging&) = delete;
  // Runs on success as well as on refusal. After a full commit the staged files have been moved
  // out and just the empty directory remains; after a refusal the staged files go with it.
  ~SaexportStaging() {
    if (dir_.empty()) return;
    // The error_code form keeps remove_all from reporting a filesystem error by exception, which
    // must not leave a destructor. A failed removal is ignored.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Gives the staging name for one dataset, such as <staging>/trade_orders.json. The id becomes a
  // file name as it stands, so callers must pass ids that were checked against the catalog.
  std::expected<std::string, errors::Error> pathFor(std::string_view datasetID) {
    if (dir_.empty()) {
      auto made = saexportMkdirAll(outputDir_);
      if (!made) return std::unexpected(errors::Wrapf("create query result output directory", made.error()));
      // mkdtemp overwrites the six X characters in place, which is why this is a mutable string
      // and not a constant. Being inside the output directory, the staged files normally share a
      // filesystem with their targets.
      std::string tmpl = (outputDir_ / ".sellbox-query-results-XXXXXX").string();
      if (::mkdtemp(tmpl.data()) == nullptr) {
        return std::unexpected(
            errors::Wrapf("create query result staging directory", errors::FromErrno("mkdtemp", tmpl, errno)));
      }
      // Set only after mkdtemp has succeeded. Until then dir_ stays empty, so the destructor has
      // nothing to remove and a later call would try again.
      dir_ = tmpl;
    }
    return (dir_ / (std::string(datasetID) + ".json")).string();
  }

  // Moves every staged file to its place; the directory then goes.
  std::expected<void, errors::Error> commit(const std::vector<std::pair<std::string, std::string>>& moves) {
    // Each pair is the staged path first, then the final path. An empty list succeeds without
    // touching the disk, as happens when none of the requested datasets is in the bundle.
    for (const auto& [staged, target] : moves) {
      if (auto moved = pathutils::PublishFile(staged, target); !moved) {
        return std::unexpected(errors::Wrapf("commit query result", moved.error()));
      }
    }
    return {};
  }

 private:
  fs::path outputDir_;
  // Empty means that no staging directory exists yet; both pathFor and the destructor depend on
  // that.
  fs::path dir_;
};

SaexportValue saexportColumns(const storeengine::LocalStoreAnalyticsBundleDataset& dataset) {
  // Starting from an explicit array makes a dataset without columns come out as [] and not as
  // null. Columns keep the bundle's order.
  SaexportValue columns = SaexportValue::array();
  for (const auto& column : dataset.Columns) columns.push_back(storeengine::localStoreAnalyticsCatalogColumnJSON(column));
  return columns;
}

std::string saexportSourceHash(const storeengine::LocalStoreAnalyticsBundleDataset& dataset) {
  // A source without a "hash" entry yields an empty string. The export refuses blank hashes, so an
  // absent hash and one of spaces end in the same error.
  const auto found = dataset.Source.find("hash");
  return found == dataset.Source.end() ? std::string() : found->second;
}

// The flag parser writes into these fields through raw pointers and the Run handler reads them
// later, so one shared instance has to outlive both uses.
struct SaexportFlags {
  std::string bundle;
  std::string workspaceRoot;
  std::string outputDir;
  std::string profile;
  std::vector<std::string> datasets;
};

}  // namespace

jsonstrict::Value localStoreAnalyticsExportQueryResultsReceiptJSON(
    const LocalStoreAnalyticsExportQueryResultsReceipt& r) {
  // Keys are emitted in the order they are assigned here, so moving a line changes the printed
  // receipt.
  SaexportValue out = SaexportValue::object();
  out["status"] = r.Status;
  out["schema"] = r.Schema;
  out["exporter"] = r.Exporter;
  out["bundle_path"] = r.BundlePath;
  out["output_dir"] = r.OutputDir;
  out["profile"] = r.Profile;
  out["datasets"] = SaexportValue(r.Datasets);
  SaexportValue files = SaexportValue::object();
  // Files, Rows and Hashes are std::map, so their entries come out by ascending dataset id
  // whatever order they were filled in.
  for (const auto& [id, path] : r.Files) files[id] = path;
  out["files"] = std::move(files);
  SaexportValue rows = SaexportValue::object();
  for (const auto& [id, count] : r.Rows) rows[id] = count;
  out["rows"] = std::move(rows);
  SaexportValue hashes = SaexportValue::object();
  for (const auto& [id, h] : r.Hashes) {
    SaexportValue entry = SaexportValue::object();
    entry["file_sha256"] = h.FileSHA256;
    entry["rows_sha256"] = h.RowsSHA256;
    entry["source_hash"] = h.SourceHash;
    entry["bundle_sha256"] = h.BundleSHA256;
    hashes[id] = std::move(entry);
  }
  out["hashes"] = std::move(hashes);
  if (!r.Warnings.empty()) out["warnings"] = SaexportValue(r.Warnings);
  return out;
}

std::expected<std::vector<std::string>, errors::Error> localStoreAnalyticsExportDatasetIDs(
    std::string_view profile, const std::vector<std::string>& datasets) {
  // Normalised first, so that input holding nothing but separators, such as " , ", counts as no
  // selection and falls back to the profile's set below.
  std::vector<std::string> requested = normalizeLocalStoreAnalyticsForceDatasets(datasets);
  const std::string_view trimmed = strutil::TrimView(profile);
  // Checked even when datasets are named explicitly, so a bad profile is refused although its set
  // would not be used. The comparison uses the trimmed text, while the message quotes the profile
  // as given.
  if (!trimmed.empty() && trimmed != kLocalStoreAnalyticsAnalysisBriefProfile) {
    return std::unexpected(saexportInvalid("unsupported export-query-results profile " + std::string(profile),
                                           "export_query_results_profile_invalid"));
  }
  if (requested.empty()) requested = saexportProfileDatasets();
  std::set<std::string, std::less<>> known;
  // The default ids pass through the same catalog check as named ones, so the built-in list has to
  // stay in step with the catalog.
  for (const auto& d : storeengine::localStoreAnalyticsCatalog().Datasets) known.insert(d.ID);
  std::vector<std::string> ids;
  std::set<std::string, std::less<>> seen;
  for (std::string& id : requested) {
    // insert copies the id, which leaves the original intact for the lookup and message below; it
    // is moved out only on the last step.
    if (!seen.insert(id).second) continue;
    if (!known.contains(id)) {
      return std::unexpected(saexportInvalid("unknown export dataset " + id, "export_query_results_dataset_invalid"));
    }
    ids.push_back(std::move(id));
  }
  // Sorting makes the processing order, the warnings and the first error reported independent of
  // the order in which the flags were given.
  std::sort(ids.begin(), ids.end());
  return ids;
}

std::expected<std::vector<jsonstrict::Value>, errors::Error> decodeLocalStoreAnalyticsCanonicalRows(
    std::string_view datasetID, std::string_view bytes) {
  // Bad JSON, a wrong top-level type and a row that is not an object share this one refusal, which
  // names the dataset but not the cause.
  const auto invalid = [&] {
    return std::unexpected(
        saexportInvalid("canonical rows for " + std::string(datasetID) + " must be an array of objects",
                        "export_query_results_rows_invalid"));
  };
  jsonstrict::DecodeOptions options;
  options.numbers = jsonstrict::NumberMode::Native;
  auto decoded = jsonstrict::Decode(bytes, options);
  if (!decoded) return invalid();
  std::vector<jsonstrict::Value> rows;
  // A file holding just null means no rows, the same as []. Null inside the array is different: it
  // is not an object and is refused below.
  if (decoded->is_null()) return rows;
  if (!decoded->is_array()) return invalid();
  // One bad row refuses the whole file. Rows gathered so far are dropped, so a caller never gets a
  // partial list.
  for (auto& row : *decoded) {
    if (!row.is_object()) return invalid();
    rows.push_back(std::move(row));
  }
  return rows;
}

std::expected<LocalStoreAnalyticsExportQueryResultsReceipt, errors::Error> exportLocalStoreAnalyticsQueryResults(
    const std::string& bundlePath, const std::string& workspaceRoot, const std::string& outputDir,
    const std::string& profile, const std::vector<std::string>& datasets) {
  auto ws = storeengine::resolveLocalStoreAnalyticsWorkspace(workspaceRoot);
  if (!ws) return std::unexpected(ws.error());
  auto part = storeengine::readLocalStoreAnalyticsPreparePartBundle(*ws, bundlePath);
  if (!part) return std::unexpected(part.error());
  // Refers into part, as do the dataset pointers collected below, so part must stay alive and
  // unchanged until the export ends.
  const storeengine::LocalStoreAnalyticsBundle& bundle = part->Bundle;
  if (bundle.Namespace != storeengine::kLocalStoreAnalyticsDefaultBundleNamespace) {
    return std::unexpected(
        saexportInvalid("bundle namespace must be veltrix_store", "export_query_results_bundle_namespace_invalid"));
  }
  // Optional presence lets the first export name a directory that does not exist yet; staging
  // creates it when it is needed.
  auto out = ws->resolveRelative(outputDir, "--output-dir", storeengine::PathPresence::Optional);
  if (!out) return std::unexpected(out.error());
  auto ids = localStoreAnalyticsExportDatasetIDs(profile, datasets);
  if (!ids) return std::unexpected(ids.error());

  std::map<std::string, const storeengine::LocalStoreAnalyticsBundleDataset*, std::less<>> byID;
  for (const auto& dataset : bundle.Datasets) {
    // The whole bundle is checked, not just the requested ids. Without this test emplace would
    // silently keep the first of two entries with the same id, and the choice of rows would depend
    // on bundle order.
    if (!byID.emplace(dataset.ID, &dataset).second) {
      return std::unexpected(saexportInvalid("bundle contains duplicate dataset " + dataset.ID,
                                             "export_query_results_bundle_duplicate_dataset"));
    }
  }
  // Hashes the bytes as read, not a re-encoding of the parsed bundle, so the value matches a
  // checksum of the file on disk.
  const std::string bundleSHA = strutil::SHA256Hex(part->Bytes);

  LocalStoreAnalyticsExportQueryResultsReceipt receipt;
  receipt.BundlePath = part->RelativePath;
  receipt.OutputDir = out->Relative;
  receipt.Profile = strutil::Trim(profile);
  // Declared outside the loop so that its destructor covers each return below, including a failed
  // commit.
  SaexportStaging staging(out->Absolute);
  std::vector<std::pair<std::string, std::string>> moves;

  for (const std::string& id : *ids) {
    const auto found = byID.find(id);
    if (found == byID.end()) {
      // A requested dataset that the bundle lacks is not an error: it gets a warning and no entry
      // in Files, Rows or Hashes, and the status becomes "partial".
      receipt.Warnings.push_back("export_query_results_dataset_missing:" + id);
      continue;
    }
    const storeengine::LocalStoreAnalyticsBundleDataset& dataset = *found->second;
    // The rows path comes from the bundle's content, so it goes through the workspace's resolver
    // like a flag value; a path such as ../x.rows.json is refused there.
    auto rowsPath = ws->resolveRelative(dataset.RowsPath, "canonical rows", storeengine::PathPresence::Required);
    if (!rowsPath) return std::unexpected(rowsPath.error());
    auto rowsBytes = saexportReadWorkspaceFile(*ws, *rowsPath, "canonical rows");
    if (!rowsBytes) return std::unexpected(rowsBytes.error());
    auto rows = decodeLocalStoreAnalyticsCanonicalRows(id, *rowsBytes);
    if (!rows) return std::unexpected(rows.error());
    // The row counts of the coverage segments must add up to the rows in the file: segments of 2
    // and 3 need exactly 5 rows. With no segments the sum is 0, so the file must hold no rows.
    std::int64_t covered = 0;
    for (const auto& segment : dataset.Coverage.Segments) covered += segment.RowCount;
    const auto count = static_cast<std::int64_t>(rows->size());
    if (covered != count) {
      return std::unexpected(saexportInvalid(
          fmt::format("dataset {} rowCount mismatch: coverage={} rows={}", strutil::Quote(id), covered, count),
          "export_query_results_row_count_mismatch"));
    }
    // Taken from the raw file, not from the decoded rows. Decoding can change how a number is
    // spelled (4.50 becomes 4.5), and then the hash would no longer match the file.
    const std::string rowsSHA = strutil::SHA256Hex(*rowsBytes);
    const std::string sourceHash = saexportSourceHash(dataset);
    if (strutil::Blank(sourceHash)) {
      return std::unexpected(saexportInvalid("bundle dataset " + id + " is missing source hash",
                                             "export_query_results_source_hash_missing"));
    }

    SaexportValue evidence = SaexportValue::object();
    evidence["producer"] = kLocalStoreAnalyticsQueryResultsProducer;
    evidence["bundle_path"] = part->RelativePath;
    evidence["bundle_sha256"] = bundleSHA;
    evidence["rows_path"] = rowsPath->Relative;
    evidence["rows_sha256"] = rowsSHA;
    evidence["source_hash"] = sourceHash;
    evidence["coverage"] = storeengine::localStoreAnalyticsBundleCoverageJSON(dataset.Coverage);
    SaexportValue result = SaexportValue::object();
    result["dataset"] = id;
    // Constant, like truncated below: this point is reached only when the row count equals the
    // coverage, and the complete list is written.
    result["status"] = "covered";
    result["columns"] = saexportColumns(dataset);
    // Moves the rows out, so the list must not be read after this. That is why count was taken
    // earlier.
    result["rows"] = SaexportValue(std::move(*rows));
    result["rowCount"] = count;
    result["truncated"] = false;
    result["evidence"] = std::move(evidence);

    // Built from the resolved relative directory, which also gives the receipt a
    // workspace-relative path. Optional presence allows both a first export and a repeat over an
    // earlier file.
    auto target = ws->resolveRelative(out->Relative + "/" + id + ".json", "query result output", storeengine::PathPresence::Optional);
    if (!target) return std::unexpected(target.error());
    auto staged = staging.pathFor(id);
    if (!staged) return std::unexpected(staged.error());
    // The hash returned here is that of the staged file. Publishing moves the file without
    // rewriting it, so the receipt can give it as the hash of the final one.
    auto written = storeengine::writeLocalStoreAnalyticsJSONAtomic(*staged, result);
    if (!written) return std::unexpected(written.error());
    moves.emplace_back(*staged, target->Absolute);

    receipt.Files[id] = target->Relative;
    receipt.Rows[id] = count;
    receipt.Hashes[id] = {written->SHA256, rowsSHA, sourceHash, bundleSHA};
    receipt.Datasets.push_back(id);
  }
  // Only now, with every dataset checked, do the files become visible.
  if (auto committed = staging.commit(moves); !committed) return std::unexpected(committed.error());
  std::sort(receipt.Datasets.begin(), receipt.Datasets.end());
  // A single warning is enough for "partial", and an export that finds none of its datasets also
  // ends here as "partial", with empty Files.
  receipt.Status = receipt.Warnings.empty() ? "success" : "partial";
  return receipt;
}

std::unique_ptr<cobracmd::Command> newLocalStoreAnalyticsExportQueryResultsCommand() {
  // StringVar and StringSliceVar keep raw pointers into this object. The Run closure below holds a
  // copy of the shared_ptr, which keeps the object alive as long as the command can run.
  auto flags = std::make_shared<SaexportFlags>();
  auto cmd = newNoArgsCommand(
      "export-query-results", "Export deterministic analysis query_results from a LocalDataBundle v2");
  cmd->Flags().StringVar(&flags->bundle, "bundle", "", "", "Workspace-relative LocalDataBundle v2 bundle.json path");
  cmd->Flags().StringVar(&flags->workspaceRoot, flagnames::kFlagWorkspaceRoot, "", "",
                         std::string(storeengine::kLocalStoreAnalyticsWorkspaceRootUsage));
  cmd->Flags().StringVar(&flags->outputDir, flagnames::kFlagOutputDir, "", "query_results",
                         "Workspace-relative query_results output directory");
  cmd->Flags().StringVar(&flags->profile, "profile", "", std::string(kLocalStoreAnalyticsAnalysisBriefProfile),
                         "Export profile: analysis-brief");
  cmd->Flags().StringSliceVar(&flags->datasets, flagnames::kFlagDatasets, "", {},
                              "Optional comma-separated or repeated dataset IDs; defaults to the profile dataset set");
  registerOutputFlagsWithDefault(*cmd, "json");
  attachStaticContract(cmd.get(), [] {
    StaticCommandContract contract;
    contract.Mutating = true;
    // The result files carry no time or random value, so a repeat on an unchanged bundle writes
    // the same bytes to the same names.
    contract.Idempotent = true;
    contract.OutputFields = {
        {"status", "string", "success or partial when requested query_results were exported"},
        {"schema", "string", "analysis-brief-local-query-results/v1"},
        {"exporter", "string", "CLI exporter version tag"},
        {"bundle_path", "string", "Workspace-relative bundle.json path used for export"},
        {"output_dir", "string", "Workspace-relative directory of exported JSON files"},
        {"profile", "string", "Applied export profile"},
        {"datasets", "array", "Exported dataset IDs in order"},
        {"files", "object", "Dataset id to exported query_results JSON path"},
        {"rows", "object", "Dataset id to exported row count"},
        {"hashes", "object", "Dataset id to file/source/canonical row hash ledger used by the default report pipeline"},
        {"warnings", "array", "Non-blocking export warnings such as requested datasets missing from the bundle"},
    };
    return contract;
  });
  // The handler copies the shared_ptr, not the values: at this point the flags are still unparsed,
  // and the fields are read only when the command runs.
  cmd->Run = [flags](cobracmd::Command& c, const cobracmd::Args&) -> cobracmd::Result {
    auto receipt = exportLocalStoreAnalyticsQueryResults(flags->bundle, flags->workspaceRoot, flags->outputDir,
                                                         flags->profile, flags->datasets);
    // Returning before the envelope is written keeps a refused export from printing a success
    // envelope.
    if (!receipt) return std::unexpected(receipt.error());
    auto written =
        writeSuccessEnvelopeJSONWithMeta(&c, localStoreAnalyticsExportQueryResultsReceiptJSON(*receipt), nullptr);
    if (!written) return std::unexpected(written.error());
    return {};
  };
  return cmd;
}

}  // namespace sellbox::app::storeanalytics
