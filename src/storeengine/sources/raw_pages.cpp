// The evidence a collect run keeps of what it fetched: each source page stored as the exact bytes returned (never
// re-encoded, scanned or redacted, so its SHA-256 proves it) and referenced from its dataset entry with its lineage;
// also the sync requests a ready run hands to the bundle builder and a failed dataset's safe error record.
// Raw pages are renamed into place without a flush, through a directory opened one component at a time without links.
#include "storeengine/sources/raw_pages.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <nlohmann/json.hpp>

#include <array>
#include <cerrno>
#include <map>
#include <optional>
#include <string_view>
#include <utility>

#include "storedata/tables.hpp"
#include "storeengine/reasons.hpp"
#include "storeengine/shared/ads_report_rows.hpp"
#include "storeengine/sources/page_loop.hpp"
#include "storeengine/shared/readers.hpp"
#include "storeengine/shared/record_codecs.hpp"
#include "compat/lexical.hpp"
#include "pathutils/pathutils.hpp"
#include "strutil/sha256.hpp"
#include "strutil/casemap.hpp"
#include "strutil/strutil.hpp"
#include "strutil/utf8.hpp"

namespace sellbox::storeengine {
namespace {

using Value = jsonstrict::Value;

// Compares single bytes with ASCII ranges, so an empty name, a quote, a space, a dot or a byte of
// a non-ASCII letter refuses the whole name: "ads_daily" passes, "db.ads" does not.
// deriveLocalStoreAnalyticsAdsReportSQLParams gives up on a refused name instead of trying to
// repair it.
bool sarawSafeTableName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    const bool ok = letter || strutil::IsASCIIDigit(c) || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// An absent key reads as empty text, which is what lets the caller fall through to its next
// candidate for the table name.
std::string sarawFilterText(const Value& filters, const char* key) {
  auto it = filters.find(key);
  if (it == filters.end()) return "";
  return localStoreAnalyticsIDString(*it);
}

// Names the region dimension one file covers: the lineage's "dimensionType" when that holds text,
// otherwise a name found inside the file's path. buildLocalStoreAnalyticsSyncRequests calls it
// once for each source file of a buyer_distribution request.
std::string sarawDimension(const LocalStoreAnalyticsFileReference& file) {
  std::string text = "<nil>";
  if (file.Lineage.is_object()) {
    auto it = file.Lineage.find("dimensionType");
    if (it != file.Lineage.end()) text = it->is_null() ? "" : localStoreAnalyticsIDString(*it);
  }
  text = strutil::Trim(text);
  // "<nil>" is the starting value for a lineage without the key, so it counts as no answer, just
  // like blank text, and both go on to the path search. The trimming above makes " comp_fb_uv "
  // come back as "comp_fb_uv".
  if (!text.empty() && text != "<nil>") return text;
  // The first listed dimension that occurs anywhere in the path wins, so the order of the list
  // decides for a path that contains several of them.
  for (std::string_view dimension : storedata::analysisBriefRegionDimensions) {
    if (strutil::Contains(file.Path, dimension)) return std::string(dimension);
  }
  // Without a match the result is still "<nil>" when the lineage had no dimensionType, and empty
  // when it was null or blank.
  return text;
}

// A raw page renamed into place without a flush; the reference is read
// back from the temporary, as the flushing writer measures it.
std::expected<LocalStoreAnalyticsFileReference, errors::Error> sarawWriteUnflushed(const std::string& absolutePath,
                                                                                   std::string_view bytes) {
  // A path without a slash belongs to the current directory, hence ".".
  const auto slash = absolutePath.find_last_of('/');
  const std::string dir = slash == std::string::npos ? "." : absolutePath.substr(0, slash);
  if (auto made = pathutils::MkdirAll(dir, 0700); !made) {
    return std::unexpected(errors::Wrapf("create local store analytics directory", made.error()));
  }
  // The mode given to MkdirAll can only affect directories it creates. A directory that was there
  // before would keep its wider permissions without this chmod, which covers the last directory of
  // the path and not its parents.
  if (::chmod(dir.c_str(), 0700) != 0) {
    return std::unexpected(
        errors::Wrapf("secure local store analytics directory", errors::FromErrno("chmod", dir, errno)));
  }
  auto file = pathutils::AtomicFile::Create(
      absolutePath, {.mode = 0600, .sync = false, .tempPrefix = ".sellbox-local-store-analytics-"});
  if (!file) return std::unexpected(errors::Wrapf("create temporary local store analytics file", file.error()));
  if (auto wrote = file->Write(bytes); !wrote) {
    return std::unexpected(errors::Wrapf("write temporary local store analytics file", wrote.error()));
  }
  // Size and hash come from the file on disk, not from the buffer. This has to precede Commit,
  // because the temporary name is gone once the file is renamed.
  auto ref = readLocalStoreAnalyticsFileReference(file->TempPath());
  if (!ref) return std::unexpected(errors::Wrapf("hash temporary local store analytics file", ref.error()));
  // A file shorter or longer than the buffer stops here, before the rename, so the final name
  // never points at it.
  if (ref->Bytes != static_cast<std::int64_t>(bytes.size())) {
    return std::unexpected(errors::New("local store analytics file length changed before commit"));
  }
  if (auto done = file->Commit(); !done) {
    return std::unexpected(errors::Wrapf("commit local store analytics file", done.error()));
  }
  return ref;
}

// Resolves the raw page directory as a page's path is resolved (links
// inside the workspace followed, an escape refused), makes it private and
// opens what it resolved to beneath the workspace root, one component at a
// time without following links, so a link swapped in since is refused.
std::expected<void, errors::Error> sarawOpenPageDir(const LocalStoreAnalyticsWorkspace& workspace,
                                                    const std::string& location, LocalStoreAnalyticsRawPageDir& dir) {
  // Cleared first so that a failure below leaves no half-filled or stale directory behind; the
  // next page then finds no open descriptor and tries again.
  dir = LocalStoreAnalyticsRawPageDir{};
  // Optional presence, because the first page of a dataset usually arrives before its directory
  // exists.
  auto resolved = workspace.resolveRelative(location, "source response output", PathPresence::Optional);
  if (!resolved) return std::unexpected(resolved.error());
  if (auto made = pathutils::MkdirAll(resolved->Absolute, 0700); !made) {
    return std::unexpected(errors::Wrapf("create local store analytics directory", made.error()));
  }
  if (::chmod(resolved->Absolute.c_str(), 0700) != 0) {
    return std::unexpected(errors::Wrapf("secure local store analytics directory",
                                         errors::FromErrno("chmod", resolved->Absolute, errno)));
  }
  auto root = pathutils::Beneath::Open(workspace.Root);
  if (!root) return std::unexpected(errors::Wrapf("open local store analytics workspace", root.error()));
  auto opened = root->OpenDir(resolved->Relative);
  if (!opened) return std::unexpected(errors::Wrapf("open local store analytics directory", opened.error()));
  // The fields are set only after every step has succeeded. Location keeps the text as asked
  // rather than the resolved path, since the caller compares it with the text of its next request
  // to decide whether this directory can be reused.
  dir.Location = location;
  dir.Relative = std::move(resolved->Relative);
  dir.Absolute = std::move(resolved->Absolute);
  dir.Fd = std::move(*opened);
  return {};
}

// A raw page renamed into place in an open directory without a flush. The
// reference is taken from the bytes written: Write writes all of them or
// fails.
std::expected<LocalStoreAnalyticsFileReference, errors::Error> sarawWriteUnflushedAt(
    const LocalStoreAnalyticsRawPageDir& dir, const std::string& name, std::string_view bytes) {
  // The name is taken relative to the open descriptor, so it has to be a single path component.
  // localStoreAnalyticsRawPageFileName turns a slash in the adapter name into "_" but inserts the
  // phase as given, so a phase must not contain one.
  auto file = pathutils::AtomicFile::CreateAt(dir.Fd.Get(), name,
                                              {.mode = 0600, .sync = false, .tempPrefix = ".sellbox-local-store-analytics-"},
                                              dir.Absolute + "/" + name);
  if (!file) return std::unexpected(errors::Wrapf("create temporary local store analytics file", file.error()));
  if (auto wrote = file->Write(bytes); !wrote) {
    return std::unexpected(errors::Wrapf("write temporary local store analytics file", wrote.error()));
  }
  // The reference is built only after the rename, so a failed commit yields an error and no
  // reference.
  if (auto done = file->Commit(); !done) {
    return std::unexpected(errors::Wrapf("commit local store analytics file", done.error()));
  }
  LocalStoreAnalyticsFileReference ref;
  ref.Bytes = static_cast<std::int64_t>(bytes.size());
  ref.SHA256 = strutil::SHA256Hex(bytes);
  return ref;
}

}  // namespace

// Walks the lowered text by code point, not by byte, so a letter of several bytes is copied whole.
// Each refused code point gives one "_" and runs are not merged: "!!/" becomes "___".
std::string sanitizeLocalStoreAnalyticsFilename(std::string_view text) {
  const std::string lower = compat::unicodeLower(text);
  std::string out;
  for (std::size_t pos = 0; pos < lower.size();) {
    const strutil::Rune rune = strutil::DecodeRune(lower, pos);
    // Bytes that do not decode as UTF-8 fail the first test and become "_" as well, so the result
    // holds no broken sequences.
    if (rune.valid && (rune.cp == '-' || rune.cp == '_' || strutil::IsLetterOrDigitRune(rune.cp))) {
      out.append(lower, pos, rune.size);
    } else {
      out.push_back('_');
    }
    pos += rune.size;
  }
  return out.empty() ? "source" : out;
}

// Six digits is a minimum width, not a limit: 7 gives "000007" and 1234567 stays as it is. Up to
// 999999 the names therefore sort as text in page order.
std::string localStoreAnalyticsRawPageFileName(std::int64_t pageSequence, std::string_view adapterName,
                                               std::string_view phase) {
  return fmt::format("{:06d}_{}_{}.json", pageSequence, sanitizeLocalStoreAnalyticsFilename(adapterName), phase);
}

std::expected<void, errors::Error> appendLocalStoreAnalyticsRawPage(
    const LocalStoreAnalyticsWorkspace& workspace, std::string_view runDir, LocalStoreAnalyticsDatasetManifest& entry,
    const LocalStoreAnalyticsSourceAdapter& adapter, std::string_view phase, const jsonstrict::Value& params,
    bool importable, const LocalStoreAnalyticsSourcePage& page, bool deferSync, LocalStoreAnalyticsRawPageDir* dir) {
  // Both preconditions are tested before anything touches the disk. The checkpoint supplies the
  // page number, so its absence is reported as an internal error, while missing bytes are blamed
  // on the source adapter.
  if (!entry.Checkpoint) {
    return std::unexpected(errors::NewInternal(
        fmt::format("dataset {} has no checkpoint to name its raw page", strutil::Quote(entry.Dataset))));
  }
  // Tests whether bytes are present, not whether there are any: an empty body that was returned
  // still counts as a page.
  if (!page.Raw) {
    return std::unexpected(errors::NewValidation(
        fmt::format("source adapter {} did not return exact raw bytes", strutil::Quote(adapter.Name)),
        {errors::WithReason(reasons::kSourceContractInvalid), errors::WithSubreason("source_raw_bytes_unavailable")}));
  }
  // The number is read and not advanced; a caller that stores two pages with the same sequence,
  // adapter and phase gets the same file name twice.
  const std::int64_t sequence = entry.Checkpoint->PageSequence;
  std::string location = std::string(runDir);
  while (!location.empty() && location.back() == '/') location.pop_back();
  // Trailing slashes are stripped above so that "runs/r1/" and "runs/r1" give the same text, both
  // for the recorded path and for the comparison with the held directory's Location.
  location += "/raw/" + entry.Dataset;
  const std::string name = localStoreAnalyticsRawPageFileName(sequence, adapter.Name, phase);
  std::string relative;
  std::expected<LocalStoreAnalyticsFileReference, errors::Error> written;
  // The held directory is used only together with deferSync. A flushed write takes the path form
  // below even when a directory is passed in.
  if (deferSync && dir != nullptr) {
    // Reopens on first use, after a failed opening, or when the run or dataset has changed;
    // otherwise the descriptor is reused and the path above it is not walked.
    if (dir->Fd.Get() < 0 || dir->Location != location) {
      if (auto opened = sarawOpenPageDir(workspace, location, *dir); !opened) return std::unexpected(opened.error());
    }
    written = sarawWriteUnflushedAt(*dir, name, *page.Raw);
    relative = dir->Relative + "/" + name;
  } else {
    // Resolving the full file path, not just its directory, refuses a location such as
    // "../outside" before a directory is made for it.
    auto resolved = workspace.resolveRelative(location + "/" + name, "source response output", PathPresence::Optional);
    if (!resolved) return std::unexpected(resolved.error());
    written = deferSync ? sarawWriteUnflushed(resolved->Absolute, *page.Raw)
                        : writeLocalStoreAnalyticsBytesAtomic(resolved->Absolute, *page.Raw);
    relative = std::move(resolved->Relative);
  }
  // From here on the page is on disk, but the entry is changed only by the last statements. An
  // error in between leaves the manifest entry as it was.
  if (!written) return std::unexpected(written.error());

  LocalStoreAnalyticsFileReference ref = std::move(*written);
  ref.Path = std::move(relative);
  ref.AdapterName = adapter.Name;
  ref.AdapterRole = adapter.Role;
  ref.Importable = importable;
  // When the parameters yield no lineage an empty object takes its place, because the object
  // access and the keyed assignments below need an object rather than null.
  auto lineage = localStoreAnalyticsArtifactLineage(params);
  ref.Lineage = lineage ? std::move(*lineage) : Value::object();
  // The page's frozen selection, recomputed as the page loop froze it, so
  // the resume proof finds the same command and hash in the checkpoint. A
  // page without a command falls back to the adapter's first candidate.
  LocalStoreAnalyticsSourcePage framed = page;
  if (framed.CommandPath.empty() && !adapter.CandidatePaths.empty()) framed.CommandPath = adapter.CandidatePaths.front();
  auto selection = freezeLocalStoreAnalyticsSourceSelection(adapter, framed);
  if (!selection) return std::unexpected(selection.error());
  // Made big enough at once: an ordered object grows by moving its members
  // into a new block twice the size, and a run keeps one of these a page.
  ref.Lineage.get_ref<Value::object_t&>().reserve(ref.Lineage.size() + 4);
  // These four keys are the ones the reserve above makes room for. They are set last, so they
  // replace keys of the same name that came from the parameters.
  ref.Lineage["commandPath"] = selection->CommandPath;
  ref.Lineage["schemaHash"] = selection->SchemaHash;
  ref.Lineage["pageSequence"] = sequence;
  ref.Lineage["phase"] = std::string(phase);

  // The path has to be copied out before the next statement moves the reference away.
  if (importable) entry.SourcePaths.push_back(ref.Path);
  entry.Files.push_back(std::move(ref));
  return {};
}

jsonstrict::Value localStoreAnalyticsSafeError(const errors::Error& err) {
  Value out = Value::object();
  const errors::Structured* s = err.Find();
  // An error with no structured part in its chain gets a fixed reason, so its text is not copied
  // into the record.
  if (s == nullptr) {
    out["reason"] = "source_execution_failed";
    return out;
  }
  // The reason is written even when it is empty, whereas subreason and hint appear only when they
  // hold text; a reader has to treat those two keys as optional.
  out["reason"] = s->Reason;
  if (std::string subreason = errors::WrittenSubreason(*s); !subreason.empty()) out["subreason"] = subreason;
  if (!s->Hint.empty()) out["hint"] = s->Hint;
  return out;
}

// Walks the manifest by index, because the index also selects the plan dataset whose adapters go
// into the request. Skipped entries make the request list shorter than the manifest, so a
// request's position says nothing about its plan dataset.
std::vector<LocalStoreAnalyticsSyncRequest> buildLocalStoreAnalyticsSyncRequests(
    const LocalStoreAnalyticsExecutionPlan& plan, const LocalStoreAnalyticsManifest& manifest) {
  std::vector<LocalStoreAnalyticsSyncRequest> requests;
  // Any other sync mode is handled as a full run.
  const bool incremental = plan.SyncMode == "incremental";
  for (std::size_t i = 0; i < manifest.Datasets.size(); ++i) {
    const auto& entry = manifest.Datasets[i];
    if (entry.Status != "ready" || !entry.TaskComplete || !entry.SourceComplete) continue;
    // Both conditions are needed: an unchanged entry that still has source paths gets a request,
    // and so does an entry without paths that is not marked unchanged.
    if (entry.Unchanged && entry.SourcePaths.empty()) continue;

    std::vector<std::string> paths = entry.SourcePaths;
    const std::string& id = entry.Dataset;
    // For these datasets the last page stands for the whole: {"a1", "a2", "a3"} is reduced to
    // {"a3"}. All of them fall through to "single_file" below.
    const bool latestWins = id == "ad_performance" || id == "product_performance" || id == "service_diagnostics" ||
                            id == "ad_region_performance";
    if (latestWins && paths.size() >= 2) paths = {paths.back()};

    // Only the references of the paths the request names are looked up:
    // the entry lists every page.
    std::map<std::string_view, std::optional<LocalStoreAnalyticsFileReference>> byPath;
    // The keys are views into `paths`, so that vector must not be changed or moved from while the
    // map is in use; the request takes copies for this reason. A path listed twice gets one slot.
    for (const auto& path : paths) byPath.emplace(path, std::nullopt);
    for (const auto& file : entry.Files) {
      auto it = byPath.find(file.Path);
      // If two references carry the same path, the later one replaces the earlier.
      if (it != byPath.end()) it->second = file;
    }

    LocalStoreAnalyticsSyncRequest request;
    request.Dataset = id;
    request.ArtifactMode = incremental ? "delta" : "full";
    request.ApplyMode = entry.ApplyMode;
    request.BusinessKeys = entry.BusinessKeys;
    // An incremental plan without a base still produces "delta" requests, with an empty base run
    // id that is then left out of the JSON.
    if (incremental && plan.Base) request.BaseRunID = plan.Base->RunID;
    request.SourcePaths = paths;
    request.SourceIdentityPath = manifest.SourceIdentityPath;
    request.EffectiveFetchWindow = entry.EffectiveFetchWindow;
    // Follows the order of `paths`, not that of the entry's files. A path without a reference is
    // passed over, so source_files can be shorter than source_paths and the two must not be
    // matched by index.
    for (const auto& path : paths) {
      auto it = byPath.find(path);
      if (it != byPath.end() && it->second) request.SourceFiles.push_back(*it->second);
    }
    // A manifest with more entries than the plan has datasets leaves the adapters of the surplus
    // requests empty instead of reading past the end.
    if (i < plan.Datasets.size()) {
      request.SourceAdapters = cloneLocalStoreAnalyticsAdapters(plan.Datasets[i].SourceAdapters);
    }
    request.SourceOrder = paths;
    if (id == "buyer_distribution") {
      request.AggregateMode = "advisor_region_dimensions";
      // One dimension for each source file, in the same order, so these two lists can be matched
      // by index.
      for (const auto& file : request.SourceFiles) request.AdvisorRegionDimensions.push_back(sarawDimension(file));
    } else if (id == "trade_orders") {
      request.AggregateMode = "ordered_pages";
    } else {
      request.AggregateMode = "single_file";
    }
    requests.push_back(std::move(request));
  }
  return requests;
}

namespace {

namespace sarawf = jsonstrict::fields;
using SarawResult = std::expected<void, errors::Error>;

// The fetch window and the file references are checked once the texts are.
using SarawWindowCodec =
    sarawf::ReadLast<LocalStoreAnalyticsRecordVia<LocalStoreAnalyticsRequestedWindow, &localStoreAnalyticsRequestedWindowJSON,
                                               &localStoreAnalyticsRequestedWindowFromJSON>>;

// Carries a list of file references to and from JSON through the shared reference functions,
// adding the member's key to errors so that a bad reference can be traced to its field.
struct SarawSourceFilesCodec {
  using List = std::vector<LocalStoreAnalyticsFileReference>;
  static bool Empty(const List& v) { return v.empty(); }
  // Compares the written forms, so two lists are the same when they would be stored the same.
  static bool Same(const List& a, const List& b) { return Write(a) == Write(b); }
  static Value Write(const List& v) {
    Value files = Value::array();
    for (const auto& file : v) files.push_back(localStoreAnalyticsFileReferenceJSON(file));
    return files;
  }
  template <class D>
  static SarawResult Read(const Value& v, std::string_view key, List& out) {
    const std::string field = "field " + std::string(key);
    // Null is not an array either, so an explicit null is refused here rather than read as an
    // empty list.
    if (!v.is_array()) return std::unexpected(errors::New(field + ": expected a list of file references"));
    // Stops at the first bad reference with the earlier ones already appended to `out`. That does
    // no harm as long as the caller drops the record on an error, as
    // localStoreAnalyticsSyncRequestFromJSON does.
    for (const Value& item : v) {
      auto ref = localStoreAnalyticsFileReferenceFromJSON(item);
      if (!ref) return std::unexpected(errors::Wrapf(field, ref.error()));
      out.push_back(std::move(*ref));
    }
    return {};
  }
};

// Written for the record, never read back: normalisation never looks at
// the adapters.
struct SarawAdaptersWrittenCodec {
  using List = std::vector<LocalStoreAnalyticsSourceAdapter>;
  static bool Empty(const List& v) { return v.empty(); }
  static bool Same(const List& a, const List& b) { return a == b; }
  static Value Write(const List& v) { return localStoreAnalyticsSourceAdaptersJSON(v); }
  template <class D>
  static SarawResult Read(const Value& /*v*/, std::string_view /*key*/, List& /*out*/) {
    // Succeeds whatever the key holds, even a value of the wrong type, and leaves the list
    // untouched. A request that is read and written again therefore loses its adapters.
    return {};
  }
};

// Lenient like the manifest around it; the plain members are read first.
struct SarawSyncRequestDialect : LocalStoreAnalyticsLenientDialect {
  // Reading by levels settles which error is reported: with both a wrong-typed text and a bad file
  // reference, the text is the one named.
  static constexpr sarawf::Rules kRules{
      .order = sarawf::Order::Levels, .null_items_empty = false, .null_record_empty = false};
};

}  // namespace

// The single description of the record, used for writing as well as reading, so a new member needs
// one line here. It is selected by record type; neither Encode nor Decode below is handed it.
static const auto& FieldsOf(std::type_identity<LocalStoreAnalyticsSyncRequest>) {
  using R = LocalStoreAnalyticsSyncRequest;
  constexpr auto always = sarawf::Emit::Always;
  // Built once, on first use. Only the two OmitEmpty members can be missing from the output; the
  // others are written even when empty, so a reader sees an empty list rather than no key.
  static const auto table = sarawf::Record<R>(
      "sync_request", sarawf::Bytes::Frozen, sarawf::Member("dataset", &R::Dataset, always),
      sarawf::Member("artifact_mode", &R::ArtifactMode, always), sarawf::Member("apply_mode", &R::ApplyMode, always),
      sarawf::Member("business_keys", &R::BusinessKeys, always),
      sarawf::Member("base_run_id", &R::BaseRunID, sarawf::Emit::OmitEmpty),
      sarawf::Member("source_paths", &R::SourcePaths, always),
      sarawf::Member("source_identity_path", &R::SourceIdentityPath, always),
      sarawf::MemberWith<SarawWindowCodec>("effective_fetch_window", &R::EffectiveFetchWindow, always),
      sarawf::MemberWith<sarawf::ReadLast<SarawSourceFilesCodec>>("source_files", &R::SourceFiles, always),
      sarawf::MemberWith<SarawAdaptersWrittenCodec>("source_adapters", &R::SourceAdapters, always),
      sarawf::Member("source_order", &R::SourceOrder, always),
      sarawf::Member("aggregate_mode", &R::AggregateMode, always),
      sarawf::Member("advisor_region_dimensions", &R::AdvisorRegionDimensions, sarawf::Emit::OmitEmpty));
  return table;
}

jsonstrict::Value localStoreAnalyticsSyncRequestJSON(const LocalStoreAnalyticsSyncRequest& r) {
  return sarawf::Encode(r);
}

std::expected<LocalStoreAnalyticsSyncRequest, errors::Error> localStoreAnalyticsSyncRequestFromJSON(const Value& value,
                                                                                                 std::size_t index) {
  // The index serves only the error text, for example "manifest sync_requests[2]".
  const std::string where = fmt::format("manifest sync_requests[{}]", index);
  if (!value.is_object()) return std::unexpected(errors::Wrapf(where, errors::New("expected an object")));
  LocalStoreAnalyticsSyncRequest r;
  // The record leaves this function only after a complete read, so a caller never sees one that is
  // partly filled.
  if (auto read = sarawf::Decode<SarawSyncRequestDialect>(value, r); !read) {
    return std::unexpected(errors::Wrapf(where, read.error()));
  }
  return r;
}

void updateLocalStoreAnalyticsAdapterBindings(LocalStoreAnalyticsCheckpoint* checkpoint,
                                              const LocalStoreAnalyticsSourceAdapter& adapter,
                                              const LocalStoreAnalyticsPlanDataset& dataset,
                                              const LocalStoreAnalyticsSourcePage& page) {
  (void)dataset;
  if (checkpoint == nullptr) return;
  // Fetched before the adapter is looked at, since this call creates missing bindings: other
  // adapters also end up with an empty object rather than none.
  Value& bindings = localStoreAnalyticsCheckpointBindings(*checkpoint);
  if (adapter.Name != "ads_report" || !page.Payload.has_value()) return;
  // Assigned only when parameters could be derived. A page that exposes none leaves the binding of
  // an earlier page in place.
  if (auto params = deriveLocalStoreAnalyticsAdsReportSQLParams(*page.Payload)) {
    bindings[kLocalStoreAnalyticsAdsReportSQLParamsBinding] = std::move(*params);
  }
}

// Takes the parameters the report page exposes, puts its own query in their filters and restarts
// the paging, keeping the remaining keys. It works on copies, so the payload stays unchanged.
std::optional<jsonstrict::Value> deriveLocalStoreAnalyticsAdsReportSQLParams(const jsonstrict::Value& payload) {
  auto exposed = localStoreAnalyticsAdsReportSQLParams(payload);
  if (!exposed || !exposed->is_object()) return std::nullopt;
  Value params = *exposed;
  Value filters = Value::object();
  // Filters that are missing or not an object start out empty; the table name then falls back to
  // the default below.
  if (auto it = params.find("filters"); it != params.end() && it->is_object()) filters = *it;

  // Tried in order: tableName, tempTableName, then the fixed default. Trimming comes first, so a
  // name made of blanks counts as missing.
  std::string table = strutil::Trim(sarawFilterText(filters, "tableName"));
  if (table.empty()) table = strutil::Trim(sarawFilterText(filters, "tempTableName"));
  if (table.empty()) table = "LOCAL_STORE_ADS";
  // The name comes from the remote answer and goes into query text: only
  // plain identifiers are let through.
  if (!sarawSafeTableName(table)) return std::nullopt;
  // Replaces any sql1 that came with the answer, so no query text from the remote side is kept
  // under that key. A table named ads_daily gives SELECT * FROM "ads_daily".
  filters["sql1"] = fmt::format("SELECT * FROM {}", quoteLocalStoreAnalyticsSQLIdentifier(table));
  params["filters"] = std::move(filters);
  params["pageIndex"] = 1;
  params["pageSize"] = 100;
  return params;
}

}  // namespace sellbox::storeengine
