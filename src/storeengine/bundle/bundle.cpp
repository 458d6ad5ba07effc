// The LocalDataBundle v2 records the agent host imports (bundle.json, its coverage and validation.json), their codecs,
// the one writer of canonical rows files with its hard per-dataset limits, the build's run directory, and the part
// bundle reader. A rows file is streamed through a temporary in pieces and published only within its limits; its
// reference is measured from the bytes on disk, and only what the file says counts when it is read back.
#include "storeengine/bundle/bundle.hpp"

#include <algorithm>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <fmt/format.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <thread>
#include <type_traits>
#include <system_error>

#include <nlohmann/json.hpp>

#include "storeengine/catalog/catalog.hpp"
#include "storeengine/reasons.hpp"
#include "storeengine/shared/record_codecs.hpp"
#include "storeengine/plans/requirement.hpp"
#include "storeengine/workspace.hpp"
#include "pathutils/pathutils.hpp"
#include "strutil/strutil.hpp"
#include "strutil/random.hpp"

namespace sellbox::storeengine {
namespace {

// Encodes the rows as one JSON array (the bytes of encoding the array
// whole), handing them to `emit` in pieces of about `piece` bytes. A piece
// buffer used again and again keeps the bytes in memory the kernel has
// already touched: copying a fresh 64 MiB string into the page cache cost
// several times the encoding on this kind of virtual machine.
template <typename Emit>
std::expected<void, errors::Error> sabundleEncodeRows(const std::vector<jsonstrict::Value>& rows, std::size_t piece,
                                                      Emit&& emit) {
  LocalStoreAnalyticsArrayEncoder encoder;
  std::string out;
  // The size is checked only after a whole row is appended, so the buffer runs past `piece`. The
  // extra quarter takes that up without a new allocation: with a piece of 1,048,576 bytes, a row
  // may overshoot by 262,144.
  out.reserve(piece + piece / 4);
  for (const auto& row : rows) {
    // A failed row leaves a partial element in `out`, which is dropped here. Earlier pieces may
    // have gone to `emit` already, so the caller must discard what it received when this returns
    // an error.
    if (auto appended = encoder.Append(out, row); !appended) return appended;
    if (out.size() >= piece) {
      if (auto sent = emit(std::string_view(out)); !sent) return sent;
      out.clear();
    }
  }
  // Without rows this yields "[]\n", so `emit` is called at least once on success and an empty
  // dataset still gets a valid file.
  encoder.Finish(out);
  return emit(std::string_view(out));
}

using SabundleValue = jsonstrict::Value;

constexpr std::string_view kSabundleLimitAction =
    "Shorten the requested date range or reduce the requested data scope, then run prepare again.";

// Both limits share one reason and one suggested action; the subreason is what tells too many rows
// from too many bytes.
errors::Error sabundleLimitError(std::string message, std::string subreason) {
  return errors::NewValidation(
      std::move(message), {errors::WithReason(reasons::kResourceLimitExceeded), errors::WithSubreason(std::move(subreason)),
                           errors::WithActions({std::string(kSabundleLimitAction)})});
}

namespace f = jsonstrict::fields;

using SabundleResult = std::expected<void, errors::Error>;

// The source map: texts, null entries left out.
struct SabundleSourceCodec {
  using Map = std::map<std::string, std::string>;
  // An empty map is reported as not empty, and Write turns it into {}.
  static bool Empty(const Map&) { return false; }
  static bool Same(const Map& a, const Map& b) { return a == b; }
  // std::map iterates in ascending key order, so equal maps give the same key order however they
  // were filled.
  static SabundleValue Write(const Map& v) {
    SabundleValue out = SabundleValue::object();
    for (const auto& [key, value] : v) out[key] = value;
    return out;
  }
  template <class D>
  static SabundleResult Read(const SabundleValue& v, std::string_view key, Map& out) {
    // A null in place of the whole map is refused; only null entries inside it are skipped.
    // {"a":"x","b":null} reads as just a, while {"b":1} fails with the key named as "source.b".
    // Entries are added to `out` without clearing it, so it should start empty.
    if (!v.is_object()) return localStoreAnalyticsFieldTypeError(key, "an object");
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (it.value().is_null()) continue;
      if (!it.value().is_string()) return localStoreAnalyticsFieldTypeError(std::string(key) + "." + it.key(), "a text");
      out[it.key()] = it.value().get<std::string>();
    }
    return {};
  }
};

// The collection record is open: any object, written as {} when there is none.
struct SabundleOpenObjectCodec {
  static bool Empty(const SabundleValue&) { return false; }
  static bool Same(const SabundleValue& a, const SabundleValue& b) { return a == b; }
  // Anything that isn't an object, a null included, is written as {}, because Read accepts nothing
  // but an object.
  static SabundleValue Write(const SabundleValue& v) { return v.is_object() ? v : SabundleValue::object(); }
  template <class D>
  static SabundleResult Read(const SabundleValue& v, std::string_view key, SabundleValue& out) {
    if (!v.is_object()) return localStoreAnalyticsFieldTypeError(key, "an object");
    out = v;
    return {};
  }
};

// Columns have their table with the catalog.
struct SabundleColumnCodec
    : LocalStoreAnalyticsRecordVia<LocalStoreAnalyticsCatalogColumn, localStoreAnalyticsCatalogColumnJSON,
                                   localStoreAnalyticsCatalogColumnFromJSON> {
  static constexpr std::string_view kName = "column";
};

}  // namespace

// Keys in the bundle's order; a fault inside a nested record names the key
// it sits under.

static const auto& FieldsOf(std::type_identity<LocalStoreAnalyticsBundleCoverageSegment>) {
  using S = LocalStoreAnalyticsBundleCoverageSegment;
  constexpr auto omit = f::Emit::OmitEmpty;
  // The table is a function-local static: built on the first call, then shared by later ones. Of
  // these keys only watermark and sourceRunId may be left out when empty.
  static const auto table =
      f::Record<S>("coverage segment", f::Bytes::Frozen, f::Member("start", &S::Start),
                   f::Member("endExclusive", &S::EndExclusive), f::Member("complete", &S::Complete),
                   f::Member("fetchedAt", &S::FetchedAt), f::Member("watermark", &S::Watermark, omit),
                   f::Member("sourceRunId", &S::SourceRunID, omit), f::Member("sourceHash", &S::SourceHash),
                   f::Member("rowCount", &S::RowCount))
          // A segment is complete only when the file says so.
          .StartingFrom([](S& s) { s.Complete = false; });
  return table;
}

static const auto& FieldsOf(std::type_identity<LocalStoreAnalyticsBundleCoverage>) {
  using C = LocalStoreAnalyticsBundleCoverage;
  constexpr auto omit = f::Emit::OmitEmpty;
  // Segments are decoded through their own table above, so a change to the segment record changes
  // the coverage record as well.
  static const auto table = f::Record<C>(
      "coverage", f::Bytes::Frozen, f::Member("kind", &C::Kind), f::Member("timeGrain", &C::TimeGrain),
      f::Member("requestedStartDate", &C::RequestedStartDate, omit),
      f::Member("requestedEndDate", &C::RequestedEndDate, omit),
      f::MemberWith<f::ListWith<LocalStoreAnalyticsKeyed<f::ValueCodec<LocalStoreAnalyticsBundleCoverageSegment>>>>(
          "segments", &C::Segments));
  return table;
}

static const auto& FieldsOf(std::type_identity<LocalStoreAnalyticsBundleDataset>) {
  using D = LocalStoreAnalyticsBundleDataset;
  // partitionField is the one key here that is left out when empty; an empty businessKeys or
  // columns list doesn't carry that option.
  static const auto table = f::Record<D>(
      "bundle dataset", f::Bytes::Frozen, f::Member("id", &D::ID), f::Member("view", &D::View),
      f::Member("schemaVersion", &D::SchemaVersion), f::Member("importerVersion", &D::ImporterVersion),
      f::MemberWith<SabundleSourceCodec>("source", &D::Source), f::Member("applyMode", &D::ApplyMode),
      f::Member("businessKeys", &D::BusinessKeys), f::Member("partitionField", &D::PartitionField, f::Emit::OmitEmpty),
      f::MemberWith<LocalStoreAnalyticsKeyed<f::ValueCodec<LocalStoreAnalyticsBundleCoverage>>>("coverage",
                                                                                               &D::Coverage),
      f::MemberWith<f::ListWith<LocalStoreAnalyticsKeyed<SabundleColumnCodec>>>("columns", &D::Columns),
      f::Member("rowsPath", &D::RowsPath));
  return table;
}

static const auto& FieldsOf(std::type_identity<LocalStoreAnalyticsBundle>) {
  using B = LocalStoreAnalyticsBundle;
  static const auto table =
      f::Record<B>("bundle", f::Bytes::Frozen, f::Member("version", &B::Version),
                   f::Member("namespace", &B::Namespace), f::Member("providerVersion", &B::ProviderVersion),
                   f::MemberWith<SabundleOpenObjectCodec>("collection", &B::Collection),
                   f::MemberWith<f::ListWith<LocalStoreAnalyticsKeyed<f::ValueCodec<LocalStoreAnalyticsBundleDataset>>>>(
                       "datasets", &B::Datasets))
          // Only what the file says counts: a bundle without a version is none this build writes.
          .StartingFrom([](B& b) { b.Version = 0; });
  return table;
}

// Written only: the outcome kept beside the bundle.
static const auto& FieldsOf(std::type_identity<LocalStoreAnalyticsBundleValidation>) {
  using V = LocalStoreAnalyticsBundleValidation;
  static const auto table = f::Record<V>(
      "validation", f::Bytes::Frozen, f::Member("schema", &V::Schema), f::Member("status", &V::Status),
      f::Member("manifest_path", &V::ManifestPath), f::Member("bundle_path", &V::BundlePath),
      f::Member("datasets", &V::Datasets), f::Member("rows", &V::Rows));
  return table;
}

namespace {

// The record FromJSON functions below all pass through here and so share one dialect. Decoding
// fills a fresh record, and on an error the half-filled one is dropped, so a caller never sees it.
template <class T>
std::expected<T, errors::Error> sabundleDecode(const jsonstrict::Value& value) {
  T out;
  if (auto r = f::Decode<LocalStoreAnalyticsBundleDialect>(value, out); !r) return std::unexpected(std::move(r.error()));
  return out;
}

}  // namespace

// This and the encoders below hold no key names of their own: f::Encode works from the FieldsOf
// table of the type, so keys are added or renamed there.
jsonstrict::Value localStoreAnalyticsBundleCoverageSegmentJSON(const LocalStoreAnalyticsBundleCoverageSegment& s) {
  return f::Encode(s);
}

jsonstrict::Value localStoreAnalyticsBundleCoverageJSON(const LocalStoreAnalyticsBundleCoverage& c) {
  return f::Encode(c);
}

jsonstrict::Value localStoreAnalyticsBundleDatasetJSON(const LocalStoreAnalyticsBundleDataset& d) {
  return f::Encode(d);
}

jsonstrict::Value localStoreAnalyticsBundleJSON(const LocalStoreAnalyticsBundle& b) { return f::Encode(b); }

jsonstrict::Value localStoreAnalyticsBundleValidationJSON(const LocalStoreAnalyticsBundleValidation& v) {
  return f::Encode(v);
}

std::expected<LocalStoreAnalyticsBundleCoverageSegment, errors::Error> localStoreAnalyticsBundleCoverageSegmentFromJSON(
    const jsonstrict::Value& value) {
  return sabundleDecode<LocalStoreAnalyticsBundleCoverageSegment>(value);
}

std::expected<LocalStoreAnalyticsBundleCoverage, errors::Error> localStoreAnalyticsBundleCoverageFromJSON(
    const jsonstrict::Value& value) {
  return sabundleDecode<LocalStoreAnalyticsBundleCoverage>(value);
}

std::expected<LocalStoreAnalyticsBundleDataset, errors::Error> localStoreAnalyticsBundleDatasetFromJSON(
    const jsonstrict::Value& value) {
  return sabundleDecode<LocalStoreAnalyticsBundleDataset>(value);
}

std::expected<LocalStoreAnalyticsBundle, errors::Error> localStoreAnalyticsBundleFromJSON(
    const jsonstrict::Value& value) {
  return sabundleDecode<LocalStoreAnalyticsBundle>(value);
}

// Only the exact text "day" makes a time series. Any other grain, such as "hour" or an empty one,
// gives kind and grain "records". The requested dates and the segments are left for the caller to
// fill.
LocalStoreAnalyticsBundleCoverage localStoreAnalyticsBundleCoverageForGrain(std::string_view timeGrain) {
  LocalStoreAnalyticsBundleCoverage c;
  const bool day = timeGrain == "day";
  c.Kind = day ? "time_series" : "records";
  c.TimeGrain = day ? "day" : "records";
  return c;
}

// Backslashes become slashes first, so that trailing ones are stripped too: "out\b1\" with dataset
// "orders" gives "out/b1/canonical/orders.rows.json". An empty directory gives
// "canonical/orders.rows.json" with no leading slash.
std::string localStoreAnalyticsBundleRowsPath(std::string_view outputDir, std::string_view datasetID) {
  std::string dir(outputDir);
  for (char& ch : dir) {
    if (ch == '\\') ch = '/';
  }
  while (!dir.empty() && dir.back() == '/') dir.pop_back();
  std::string out = dir.empty() ? std::string("canonical/") : dir + "/canonical/";
  out += datasetID;
  out += ".rows.json";
  return out;
}

std::expected<LocalStoreAnalyticsFileReference, errors::Error> writeLocalStoreAnalyticsCanonicalRowsWithLimits(
    const std::string& path, std::string_view datasetID, const std::vector<jsonstrict::Value>& rows,
    std::int64_t maxRows, std::int64_t maxBytes) {
  // Both limits are inclusive: exactly maxRows rows pass. This check comes before the directory is
  // touched, so a dataset with too many rows leaves nothing on disk.
  const auto count = static_cast<std::int64_t>(rows.size());
  if (count > maxRows) {
    return std::unexpected(
        sabundleLimitError(fmt::format("dataset {} has {} canonical rows, exceeding the Kestrel limit of {}",
                                       strutil::Quote(datasetID), count, maxRows),
                           "local_data_bundle_max_rows"));
  }
  // The rows go to the temporary piece by piece; past the byte limit they
  // are only counted, so the refusal names the size, and nothing is
  // published.
  const auto slash = path.find_last_of('/');
  // "out/canonical/a.json" gives "out/canonical" and a bare "a.json" gives ".". For "/a.json" the
  // slash is at position 0, where substr would return an empty name, so the root is spelled out.
  const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  if (auto made = pathutils::MkdirAll(dir, 0700); !made) {
    return std::unexpected(errors::Wrapf("create local store analytics directory", made.error()));
  }
  // Creating directories doesn't narrow one that was already there with a wider mode, so the mode
  // is set explicitly.
  if (::chmod(dir.c_str(), 0700) != 0) {
    return std::unexpected(
        errors::Wrapf("secure local store analytics directory", errors::FromErrno("chmod", dir, errno)));
  }
  // Everything up to Commit works on the temporary. Each early return below therefore leaves the
  // previous rows file at `path` as it was.
  auto file = pathutils::AtomicFile::Create(path, {.mode = 0600});
  if (!file) return std::unexpected(errors::Wrapf("create temporary local store analytics file", file.error()));
  // Counts every encoded byte, written or not, and only grows, so once it is past the limit no
  // later piece is written.
  std::int64_t size = 0;
  auto encoded = sabundleEncodeRows(rows, std::size_t{1} << 20,
                                    [&](std::string_view bytes) -> std::expected<void, errors::Error> {
                                      size += static_cast<std::int64_t>(bytes.size());
                                      // Reporting success here keeps the encoder running to the
                                      // end, which is how the message gets the full size. With a
                                      // limit of 2,500,000 and pieces of 1,048,576 bytes, two
                                      // pieces are written, the third brings the count to
                                      // 3,145,728 and is only counted.
                                      if (size > maxBytes) return {};
                                      if (auto wrote = file->Write(bytes); !wrote) {
                                        return std::unexpected(errors::Wrapf(
                                            "write temporary local store analytics file", wrote.error()));
                                      }
                                      return {};
                                    });
  // Checked before the size, so a row that can't be encoded is reported as such even when the byte
  // limit was passed as well.
  if (!encoded) return std::unexpected(encoded.error());
  if (size > maxBytes) {
    return std::unexpected(
        sabundleLimitError(fmt::format("dataset {} canonical rows use {} bytes, exceeding the Kestrel limit of {}",
                                       strutil::Quote(datasetID), size, maxBytes),
                           "local_data_bundle_max_bytes"));
  }
  // The reference is measured from the bytes on disk, not from memory.
  // Reading them back costs about as much as syncing them, and the two do
  // not wait on each other: the sync runs beside the hashing, and the
  // rename waits for both.
  const std::string temp = file->TempPath();
  // Written by the syncing thread through a reference, so it is declared before `syncer`: locals
  // are destroyed in reverse order, and the thread is joined before this goes away. It starts out
  // as success and means nothing until the join.
  std::expected<void, errors::Error> flushed;
  std::optional<std::jthread> syncer;
  // The thread constructor throws std::system_error when no thread can be started. The optional
  // then stays empty, and the reset below does nothing.
  try {
    syncer.emplace([&] { flushed = file->Flush(); });
  } catch (const std::system_error&) {
    flushed = file->Flush();  // no thread to spare: one after the other
  }
  auto ref = readLocalStoreAnalyticsFileReference(temp);
  // Destroying the jthread joins it. Reading `flushed` before this point would race with the
  // thread and could take the initial success for the result of the sync.
  syncer.reset();
  if (!flushed) return std::unexpected(errors::Wrapf("commit local store analytics file", flushed.error()));
  if (!ref) return std::unexpected(errors::Wrapf("hash temporary local store analytics file", ref.error()));
  // The size on disk must equal the count kept while encoding; a short or altered temporary is
  // refused before it can replace the target.
  if (ref->Bytes != size) return std::unexpected(errors::New("local store analytics file length changed before commit"));
  // The rename comes last, after the sync, the hash and the length have all been checked, so the
  // returned reference describes the bytes that were published.
  if (auto done = file->Commit(); !done) {
    return std::unexpected(errors::Wrapf("commit local store analytics file", done.error()));
  }
  return ref;
}

// Makes a fresh directory "<label>-<8 hex>" under runs/ and returns the object that owns it.
// Unless Keep is called, the directory is removed when that object is destroyed.
std::expected<LocalStoreAnalyticsBundleRunDir, errors::Error> LocalStoreAnalyticsBundleRunDir::Create(
    const LocalStoreAnalyticsWorkspace& workspace, std::string_view outputDir, std::string_view label) {
  auto runs = workspace.resolveRelative(localStoreAnalyticsJoinRelative(outputDir, "runs"), "bundle runs directory",
                                        PathPresence::Optional);
  if (!runs) return std::unexpected(runs.error());
  if (auto made = pathutils::MkdirAll(runs->Absolute, 0700); !made) return std::unexpected(made.error());
  // Starts as EEXIST so that the loop is entered. A taken name is then the only reason to try
  // again, at most 16 times; any other error ends the loop at once.
  int lastError = EEXIST;
  for (int attempt = 0; attempt < 16 && lastError == EEXIST; ++attempt) {
    std::uint32_t bits = 0;
    if (!strutil::RandomBytes(&bits, sizeof bits)) {
      // Without random bytes the name comes from the process ID, and adding the attempt number
      // gives each retry a different name.
      bits = static_cast<std::uint32_t>(::getpid()) * 2654435761U + static_cast<std::uint32_t>(attempt);
    }
    // Zero-padded to eight lower-case digits, the form Keep looks for: label "build" with bits 42
    // gives "build-0000002a". A change here must be matched there, or old runs are no longer
    // recognized.
    const std::string name = fmt::format("{}-{:08x}", label, bits);
    auto dir = workspace.resolveRelative(localStoreAnalyticsJoinRelative(runs->Relative, name), "bundle run directory",
                                         PathPresence::Optional);
    if (!dir) return std::unexpected(dir.error());
    // A plain mkdir fails on an existing entry, where MkdirAll above is meant to accept one. That
    // makes the name exclusive: two builds that pick the same one can't share a directory.
    if (::mkdir(dir->Absolute.c_str(), 0700) == 0) {
      LocalStoreAnalyticsBundleRunDir out;
      out.absolute_ = dir->Absolute;
      out.relative_ = dir->Relative;
      out.runsAbsolute_ = runs->Absolute;
      // The result is moved into the expected, and the local object is then destroyed. The move
      // constructor must disarm it, or the new directory would be deleted right here.
      return out;
    }
    lastError = errno;
  }
  return std::unexpected(errors::Wrapf("create bundle run directory", errors::FromErrno("mkdir", runs->Absolute, lastError)));
}

// Ownership of the directory passes to the new object. The source gets an empty path and keep_
// set, and either one alone stops its destructor from removing anything.
LocalStoreAnalyticsBundleRunDir::LocalStoreAnalyticsBundleRunDir(LocalStoreAnalyticsBundleRunDir&& other) noexcept
    : absolute_(std::move(other.absolute_)),
      relative_(std::move(other.relative_)),
      runsAbsolute_(std::move(other.runsAbsolute_)),
      keep_(other.keep_) {
  // A moved-from string has an unspecified value, so it is cleared explicitly.
  other.absolute_.clear();
  other.keep_ = true;
}

// A build that ends early removes its own partial output this way. Errors go into `ec` and are
// ignored, since a destructor has no way to report them.
LocalStoreAnalyticsBundleRunDir::~LocalStoreAnalyticsBundleRunDir() {
  if (keep_ || absolute_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(absolute_, ec);
}

// Call this once the run is complete: it makes this run permanent and deletes the earlier ones
// beside it, whatever their label.
void LocalStoreAnalyticsBundleRunDir::Keep() {
  keep_ = true;
  // Entries are not followed: a link planted among the runs is removed
  // itself, never what it points to. Only names of the "<label>-<8 hex>"
  // form are bundle runs: anything else under runs/ (a collect run written
  // there, say) belongs to someone else and stays.
  const auto isBundleRun = [](const std::string& name) {
    // Ten characters are the least: one of label, the hyphen and eight digits. In "build-0000002a"
    // (14 characters) the hyphen is at index 5, which is 14 - 9. The size test also keeps that
    // index from wrapping below zero.
    if (name.size() < 10 || name[name.size() - 9] != '-') return false;
    return std::all_of(name.end() - 8, name.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
  };
  std::error_code ec;
  const std::string mine = std::filesystem::path(absolute_).filename().string();
  std::vector<std::filesystem::path> earlier;
  // If the directory can't be opened, `ec` is set and the loop doesn't run. An error while
  // advancing ends it too, and what was found so far is still removed.
  for (std::filesystem::directory_iterator it(runsAbsolute_, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Paths are gathered first and removed afterwards, because deleting entries during the
    // iteration leaves open which ones it still reports.
    if (name != mine && isBundleRun(name)) earlier.push_back(it->path());
  }
  for (const auto& path : earlier) {
    // Each removal has its own error, so one run that can't be deleted doesn't keep the others
    // from going.
    std::error_code removeError;
    std::filesystem::remove_all(path, removeError);
  }
}

// Sorts failures for the caller: a missing file is "prepare_part_stale", content that can't be
// used is "prepare_part_invalid", and path or read errors are passed on as they are.
std::expected<LocalStoreAnalyticsPreparePartBundle, errors::Error> readLocalStoreAnalyticsPreparePartBundle(
    const LocalStoreAnalyticsWorkspace& workspace, std::string_view path) {
  // The path may be absent at this stage, so that a missing file is met at the open below, where
  // it gets the stale reason.
  auto resolved = workspace.resolveRelative(path, "prepare part bundle", PathPresence::Optional);
  if (!resolved) return std::unexpected(resolved.error());
  auto fd = openLocalStoreAnalyticsWorkspaceFile(workspace, resolved->Absolute, "prepare part bundle", O_RDONLY);
  if (!fd) {
    if (errors::Is(fd.error(), errors::Condition::NotExist)) {
      return std::unexpected(invalidLocalStoreAnalyticsRequirement(
          fmt::format("prepare part bundle {} is missing; stale prepare artifact will be ignored",
                      strutil::Quote(path)),
          "prepare_part_stale"));
    }
    return std::unexpected(fd.error());
  }
  // Reads through the descriptor just opened instead of opening the path again, so the content
  // comes from the file that the workspace open accepted.
  auto bytes = pathutils::ReadDescriptor(pathutils::UniqueFd(*fd), resolved->Absolute);
  if (!bytes) return std::unexpected(bytes.error());
  // Broken JSON, a record that doesn't match its table and a wrong version all get this one
  // answer; the detailed decode error is not passed on.
  const auto invalid = [] {
    return std::unexpected(
        invalidLocalStoreAnalyticsRequirement("prepare part bundle is invalid", "prepare_part_invalid"));
  };
  auto decoded = jsonstrict::Decode(*bytes);
  if (!decoded) return invalid();
  auto bundle = localStoreAnalyticsBundleFromJSON(*decoded);
  if (!bundle || bundle->Version != kLocalStoreAnalyticsBundleVersion) return invalid();
  // The raw bytes are returned beside the decoded bundle, and are moved only now that decoding is
  // done with them.
  return LocalStoreAnalyticsPreparePartBundle{resolved->Absolute, resolved->Relative, std::move(*bytes),
                                              std::move(*bundle)};
}

// Trailing slashes of `dir` are dropped, so "out/" and "out" both give "out/runs" for the name
// "runs", and an empty `dir` gives just "runs". Backslashes are left alone, unlike in the rows
// path.
std::string localStoreAnalyticsJoinRelative(std::string_view dir, std::string_view name) {
  std::string out(dir);
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out.empty() ? std::string(name) : out + "/" + std::string(name);
}

std::expected<std::string, errors::Error> writeLocalStoreAnalyticsBundleValidation(
    const LocalStoreAnalyticsWorkspace& workspace, std::string_view dir, std::string_view label,
    const LocalStoreAnalyticsBundleValidation& validation) {
  // The file needn't exist yet, as on a first build. `label` is the name handed to the path
  // resolution for this file.
  auto target = workspace.resolveRelative(localStoreAnalyticsJoinRelative(dir, "validation.json"), label, PathPresence::Optional);
  if (!target) return std::unexpected(target.error());
  if (auto wrote = writeLocalStoreAnalyticsJSONAtomic(target->Absolute, localStoreAnalyticsBundleValidationJSON(validation));
      !wrote) {
    return std::unexpected(wrote.error());
  }
  // Callers get the workspace-relative path, not the absolute one used for writing.
  return target->Relative;
}

}  // namespace sellbox::storeengine
