// Immutable collect snapshots: a result becomes a directory under `.competitor-analysis/runs` with its data file,
// report facts and fragments, CSV exports, workbook, statuses and a manifest of every file's size and SHA-256.
// It is built in staging, moved into `runs` in one rename and only then named by `current.json`; loaders refuse a
// snapshot that differs in any byte from its manifest.
#include "competitoranalysis/artifacts/snapshot.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <limits>
#include <memory>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "competitoranalysis/artifacts/csv_export.hpp"
#include "competitoranalysis/artifacts/workbook.hpp"
#include "competitoranalysis/artifacts/workspace.hpp"
#include "competitoranalysis/shared/fileops.hpp"
#include "competitoranalysis/shared/runctx.hpp"
#include "competitoranalysis/shared/toolbox.hpp"
#include "jsonstrict/fields_detail.hpp"
#include "jsonstrict/json.hpp"
#include "pathutils/pathutils.hpp"
#include "strutil/rfc3339.hpp"
#include "strutil/sha256.hpp"
#include "strutil/utf8.hpp"

namespace sellbox::competitoranalysis {
namespace {

using ojson = nlohmann::ordered_json;

// Adds no second slash when `dir` ends in one: "/" and "runs" give "/runs". An empty `dir` would
// give an absolute "/runs", so callers pass a real directory. Nothing is normalised here; ".."
// stays as it is.
std::string snapJoin(const std::string& dir, std::string_view rel) {
  if (!dir.empty() && dir.back() == '/') return dir + std::string(rel);
  return dir + "/" + std::string(rel);
}

// Works on the text alone and resolves no symlinks: "/ws/runs/../runs/a/" becomes "/ws/runs/a".
// lexically_normal keeps a trailing slash, so it is cut off afterwards, except for the root "/".
// Without that, two spellings of one directory would compare as different.
std::string snapClean(const std::string& path) {
  std::string out = std::filesystem::path(path).lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

// The names are relative to the snapshot directory. Excel stays empty when no workbook was made;
// the key is then left out of the JSON, and validateArtifactManifest accepts its absence.
ArtifactManifestPaths snapFixedAliases(bool withExcel) {
  ArtifactManifestPaths p;
  p.Data = kArtifactDataFile;
  p.ReportFacts = kArtifactReportFactsFile;
  p.ProductCSV = kArtifactProductCSVFile;
  p.StoreCSV = kArtifactStoreCSVFile;
  if (withExcel) p.Excel = kArtifactExcelFile;
  p.ArtifactsStatus = kArtifactStatusFile;
  return p;
}

namespace snapf = jsonstrict::fields;

// The statuses file as stored: four statuses under fixed keys.
struct SnapStatusRecord {
  bool OK = false;
  std::string Path;
  std::string Message;
};

struct SnapStatusesRecord {
  SnapStatusRecord Excel;
  SnapStatusRecord JSON;
  SnapStatusRecord ProductCSV;
  SnapStatusRecord StoreCSV;
};

const auto& FieldsOf(std::type_identity<SnapStatusRecord>) {
  static const auto table = snapf::Record<SnapStatusRecord>(
      "artifact_status", snapf::Bytes::Frozen, snapf::Member("ok", &SnapStatusRecord::OK),
      snapf::Member("path", &SnapStatusRecord::Path),
      snapf::Member("message", &SnapStatusRecord::Message, snapf::Emit::OmitEmpty));
  return table;
}

const auto& FieldsOf(std::type_identity<SnapStatusesRecord>) {
  static const auto table = snapf::Record<SnapStatusesRecord>(
      "artifact_statuses", snapf::Bytes::Frozen, snapf::Member("excel", &SnapStatusesRecord::Excel),
      snapf::Member("json", &SnapStatusesRecord::JSON), snapf::Member("product_csv", &SnapStatusesRecord::ProductCSV),
      snapf::Member("store_csv", &SnapStatusesRecord::StoreCSV));
  return table;
}

SnapStatusRecord snapStatusRecordOf(const ArtifactStatus& s) { return {s.OK, s.Path, s.Message}; }
ArtifactStatus snapStatusOf(const SnapStatusRecord& s) { return {s.OK, s.Path, s.Message}; }

ojson snapStatusesJSON(const ArtifactStatuses& s) {
  return snapf::Encode(SnapStatusesRecord{snapStatusRecordOf(s.Excel), snapStatusRecordOf(s.JSON),
                                          snapStatusRecordOf(s.ProductCSV), snapStatusRecordOf(s.StoreCSV)});
}

// A status that is not an object, or a member of another type, reads as
// empty; only a file that is no object at all is refused.
struct SnapStatusesDialect {
  using Error = errors::Error;
  static constexpr snapf::Rules kRules{.null_record_empty = false, .wrong_type_absent = true};
  static Error WrongType(const snapf::Mismatch& /*m*/) { return errors::New("artifact statuses are not a JSON object"); }
  static Error Missing(std::string_view key) { return errors::New(fmt::format("{} is missing", key)); }
  static Error Unknown(std::string_view /*record*/, std::string_view key) {
    return errors::New(fmt::format("{} is unknown", key));
  }
};

// `bytes` as one JSON document, or the parser's own text of why not.
std::expected<ojson, errors::Error> snapParse(std::string_view bytes) {
  // The library reports bad text by throwing, while the callers work with std::expected, so the
  // exception is turned into an error here.
  try {
    return ojson::parse(bytes);
  } catch (const std::exception& e) {
    return std::unexpected(errors::New(e.what()));
  }
}

// Decodes into the stored record first and copies from it at the end, so a failed decode hands out
// no half-filled statuses.
std::expected<ArtifactStatuses, errors::Error> snapDecodeStatuses(std::string_view bytes) {
  auto doc = snapParse(bytes);
  if (!doc) return std::unexpected(doc.error());
  SnapStatusesRecord read;
  if (auto r = snapf::Decode<SnapStatusesDialect>(*doc, read); !r) return std::unexpected(r.error());
  return ArtifactStatuses{snapStatusOf(read.Excel), snapStatusOf(read.JSON), snapStatusOf(read.ProductCSV),
                          snapStatusOf(read.StoreCSV)};
}

// The manifest keeps the faults its readers have always reported: a text
// member of another type by its key, a number by the JSON library's words.
struct SnapManifestDialect {
  using Error = errors::Error;
  static constexpr snapf::Rules kRules{.null_record_empty = false};
  static Error WrongType(const snapf::Mismatch& m) {
    switch (m.expected) {
      case snapf::Expect::Object: return errors::New("manifest is not a JSON object");
      case snapf::Expect::Text: return errors::New(fmt::format("{} is not a string", m.field));
      default:
        // A "size" given as the text "12" yields "... type must be number, but is string".
        return errors::New(
            fmt::format("[json.exception.type_error.302] type must be number, but is {}", m.found.type_name()));
    }
  }
  static Error Missing(std::string_view key) { return errors::New(fmt::format("{} is missing", key)); }
  static Error Unknown(std::string_view /*record*/, std::string_view key) {
    return errors::New(fmt::format("{} is unknown", key));
  }
};

// Any JSON number reads as an integer, a decimal cut toward zero (one
// beyond the range as the lowest value, as the conversion always gave).
struct SnapLooseInt64Codec : snapf::ValueCodec<std::int64_t> {
  template <class D>
  static snapf::Result<D> Read(const snapf::Value& v, std::string_view key, std::int64_t& out) {
    // Unsigned has to be tested first, because is_number_integer() is true for unsigned values as
    // well.
    if (v.is_number_unsigned()) {
      // Values above the signed range wrap: 18446744073709551615 becomes -1.
      // validateArtifactManifest then refuses it, as a negative size or as a schema_version other
      // than 1.
      out = static_cast<std::int64_t>(v.get<std::uint64_t>());
    } else if (v.is_number_integer()) {
      out = v.get<std::int64_t>();
    } else if (v.is_number_float()) {
      const double d = v.get<double>();
      // Converting a double outside the integer range is undefined, so the range is tested before
      // the cast. Both bounds are 2^63 in size and excluded; NaN fails the comparison too and ends
      // as the lowest value. 12.9 reads as 12.
      const bool inRange = d > -9.2233720368547758e18 && d < 9.2233720368547758e18;
      out = inRange ? static_cast<std::int64_t>(d) : std::numeric_limits<std::int64_t>::min();
    } else {
      return snapf::detail::wrong<D>(key, snapf::Expect::Integer, v);
    }
    return {};
  }
};

// A record member that is not an object reads as the empty record.
template <class T>
struct SnapObjectOrEmpty : snapf::ValueCodec<T> {
  template <class D>
  static snapf::Result<D> Read(const snapf::Value& v, std::string_view key, T& out) {
    // Decoding goes on, and the fault shows up in validateArtifactManifest instead: an empty alias
    // record does not match the fixed names, and an empty file entry has an invalid path.
    if (!v.is_object()) {
      out = T{};
      return {};
    }
    return snapf::TableOf<T>().template Read<D>(v, out, key);
  }
};

// A file list that is not an array reads as none.
struct SnapFilesCodec : snapf::ListWith<SnapObjectOrEmpty<ArtifactManifestFile>> {
  template <class D>
  static snapf::Result<D> Read(const snapf::Value& v, std::string_view key, std::vector<ArtifactManifestFile>& out) {
    // With no files listed, validateArtifactManifest later fails on the first alias that is
    // missing from the list.
    if (!v.is_array()) {
      out.clear();
      return {};
    }
    return snapf::ListWith<SnapObjectOrEmpty<ArtifactManifestFile>>::template Read<D>(v, key, out);
  }
};

// A member of the data file's metadata: absent or null is empty.
std::string snapIdentityText(const nlohmann::json& j, const char* key) {
  // find() returns end() on a value that is not an object, so such metadata reads as empty text.
  // The caller then reports a mismatch, since a valid manifest has neither identity empty.
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  // Caught by the try block in snapVerifyAndLoad, which turns it into a decode error.
  if (!it->is_string()) throw std::runtime_error(fmt::format("{} is not a string", key));
  return it->get<std::string>();
}

bool snapIsLowerHex64(std::string_view s) {
  // Upper-case digits are refused because digests are compared as plain strings; two spellings of
  // one digest would look like a changed file.
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Walks `root` depth first, entries of each directory in ascending order,
// calling `visit(relative path, lstat)` for every entry below it.
errors::Error snapWalk(const ctx::Context& context, const std::string& root, const std::string& rel,
                       const std::function<errors::Error(const std::string&, const struct stat&)>& visit) {
  // An empty `rel` stands for the root itself. Deeper calls pass the path below the root, so
  // `visit` sees "a/b.json" and not the full path.
  const std::string dir = rel.empty() ? root : snapJoin(root, rel);
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return errors::FromErrno("open", dir, errno);
  // All names are read and the directory closed before any descent, so the recursion holds one
  // directory open at a time, however deep the tree is.
  std::vector<std::string> names;
  while (dirent* ent = ::readdir(d)) {
    std::string name = ent->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    if (errors::Error err = ContextErr(context)) return err;
    const std::string childRel = rel.empty() ? name : rel + "/" + name;
    const std::string full = snapJoin(root, childRel);
    // lstat describes a symlink itself and not its target. The visitor can therefore refuse links,
    // and the S_ISDIR test below does not follow a link out of the tree.
    struct stat st {};
    if (::lstat(full.c_str(), &st) != 0) return errors::FromErrno("lstat", full, errno);
    // The visitor sees a directory before its content, and its first error ends the whole walk.
    if (errors::Error err = visit(childRel, st)) return err;
    if (S_ISDIR(st.st_mode)) {
      if (errors::Error err = snapWalk(context, root, childRel, visit)) return err;
    }
  }
  return {};
}

// Takes the first name that is not blank: the profile's supplier, the candidate's supplier, then
// the store URL. The position in front keeps directories apart when two stores share a name, as
// "001_" and "002_" before the same slug.
std::string snapStoreDirName(std::size_t position, const StoreBenchmark& store) {
  std::string source;
  for (const std::string* s : {&store.Profile.SupplierName, &store.Candidate.SupplierName, &store.Profile.StoreURL}) {
    if (!strutil::TrimSpace(*s).empty()) {
      source = *s;
      break;
    }
  }
  return fmt::format("{:03d}_{}", position, safeSlug(source, fmt::format("store-{}", position)));
}

// Derives the fragment ids from the file list alone, without touching the disk. Every way out
// returns a map, which is why the caller uses the result without testing it.
std::expected<std::map<std::string, std::string>, errors::Error> snapFragmentMap(const ArtifactManifest& m,
                                                                                 const std::string& dir) {
  std::map<std::string, std::string> out;
  for (const ArtifactManifestFile& f : m.Files) {
    std::string_view p = f.Path;
    if (!p.starts_with("report_fragments/") || !p.ends_with(".md")) continue;
    // 17 is the length of "report_fragments/" and 3 that of ".md". For
    // "report_fragments/summary.md", 27 characters long, 7 are left: "summary". The prefix and the
    // suffix cannot overlap, so the subtraction does not go below zero.
    std::string id(p.substr(17, p.size() - 17 - 3));
    // A nested file or a bare ".md" is no fragment and is passed over without an error. It stays
    // in the manifest and is still verified like the other files.
    if (id.empty() || id.find('/') != std::string::npos) continue;
    out[id] = snapJoin(dir, f.Path);
  }
  return out;
}

std::expected<std::vector<ReportFragmentDescriptor>, errors::Error> snapDescriptors(
    const ArtifactReportHooks& hooks, const std::string& dir, const std::map<std::string, std::string>& fragments,
    const std::vector<ArtifactManifestFile>& files) {
  // A caller without this hook gets an empty index, which is a valid result and not a failure.
  if (!hooks.fragmentDescriptors) return std::vector<ReportFragmentDescriptor>{};
  return hooks.fragmentDescriptors(dir, fragments, files);
}

// Checks the directory, its own manifest, each file, the identity inside the data file and the
// statuses, in that order. `m` must already have passed validateArtifactManifest, because its
// paths are joined to the workspace here. `out` is filled after the last check, so a failed load
// leaves it as it was.
errors::Error snapVerifyAndLoad(const ctx::Context& context, const std::string& ws, const ArtifactManifest& m,
                                const ArtifactReportHooks& hooks, ArtifactSnapshot& out) {
  const std::string dir = snapClean(snapJoin(ws, m.Snapshot));
  struct stat st {};
  // lstat makes a symlink in the snapshot's place fail the directory test below.
  if (::lstat(dir.c_str(), &st) != 0) {
    return errors::Wrapf("inspect artifact snapshot", errors::FromErrno("lstat", dir, errno));
  }
  if (!S_ISDIR(st.st_mode)) return errors::New("artifact snapshot is not a directory: " + dir);
  auto bytes = readRegularFileContext(context, snapJoin(dir, "manifest.json"));
  if (!bytes) return errors::Wrapf("read snapshot artifact manifest", bytes.error());
  auto own = decodeArtifactManifest(*bytes);
  if (!own) return errors::Wrapf("decode snapshot artifact manifest", own.error());
  // Compares decoded values, so white space and key order may differ between the two files.
  // Equality also carries the validation of `m` over to the snapshot's own manifest.
  if (!(*own == m)) return errors::New("selected and snapshot artifact manifests do not match");
  if (errors::Error err = verifyArtifactSnapshotFiles(context, dir, m)) return err;
  auto data = readRegularFileContext(context, snapJoin(dir, m.Artifacts.Data));
  if (!data) return errors::Wrapf("read snapshot data identity", data.error());
  std::string runID, fingerprint;
  // parse() throws on bad JSON, at() when "metadata" is absent, and snapIdentityText on a value
  // that is not text. The one handler below covers all three.
  try {
    const nlohmann::json j = nlohmann::json::parse(*data);
    const nlohmann::json& meta = j.at("metadata");
    runID = snapIdentityText(meta, "run_id");
    fingerprint = snapIdentityText(meta, "input_fingerprint");
  } catch (const std::exception& e) {
    return errors::Wrapf("decode snapshot data identity", errors::New(e.what()));
  }
  // The digests show that the files are unchanged; this shows that the data belongs to the run the
  // manifest names. A data file without a run_id reads as empty and fails here.
  if (runID != m.RunID) return errors::New(fmt::format("snapshot run_id {:?} does not match manifest {:?}", runID, m.RunID));
  if (fingerprint != m.InputFingerprint) {
    return errors::New(
        fmt::format("snapshot input_fingerprint {:?} does not match manifest {:?}", fingerprint, m.InputFingerprint));
  }
  auto statusBytes = readRegularFileContext(context, snapJoin(dir, m.Artifacts.ArtifactsStatus));
  if (!statusBytes) return errors::Wrapf("read snapshot artifact statuses", statusBytes.error());
  auto decodedStatuses = snapDecodeStatuses(*statusBytes);
  if (!decodedStatuses) return errors::Wrapf("decode snapshot artifact statuses", decodedStatuses.error());
  const ArtifactStatuses statuses = std::move(*decodedStatuses);
  auto fragments = snapFragmentMap(m, dir);
  auto index = snapDescriptors(hooks, dir, *fragments, m.Files);
  if (!index) return index.error();
  // From here on nothing returns an error, so the caller receives either a full snapshot or none.
  out.Manifest = m;
  out.SnapshotPath = dir;
  out.DataPath = snapJoin(dir, m.Artifacts.Data);
  // Facts and the workbook may be absent. Joining an empty name would give the directory itself
  // with a slash, so the path is left empty instead.
  if (!m.Artifacts.ReportFacts.empty()) out.ReportFactsPath = snapJoin(dir, m.Artifacts.ReportFacts);
  out.ReportFragments = std::move(*fragments);
  out.ReportFragmentIndex = std::move(*index);
  out.ProductCSVPath = snapJoin(dir, m.Artifacts.ProductCSV);
  out.StoreCSVPath = snapJoin(dir, m.Artifacts.StoreCSV);
  if (!m.Artifacts.Excel.empty()) out.ExcelPath = snapJoin(dir, m.Artifacts.Excel);
  out.ArtifactsStatusPath = snapJoin(dir, m.Artifacts.ArtifactsStatus);
  out.Statuses = statuses;
  return {};
}

// Does nothing when no probe is set. The steps arrive in the order "staged", "sealed",
// "published", "current_written", each after the work it names is done.
void snapProbe(const ArtifactPublishProbe& probe, std::string_view step) {
  if (probe) probe(step);
}

}  // namespace

const auto& FieldsOf(std::type_identity<ArtifactManifestPaths>) {
  using R = ArtifactManifestPaths;
  // Facts and workbook are dropped from the JSON when empty; the other four keys are written in
  // any case.
  static const auto table = snapf::Record<R>(
      "artifacts", snapf::Bytes::Frozen, snapf::Member("data", &R::Data),
      snapf::Member("report_facts", &R::ReportFacts, snapf::Emit::OmitEmpty), snapf::Member("product_csv", &R::ProductCSV),
      snapf::Member("store_csv", &R::StoreCSV), snapf::Member("excel", &R::Excel, snapf::Emit::OmitEmpty),
      snapf::Member("artifacts_status", &R::ArtifactsStatus));
  return table;
}

const auto& FieldsOf(std::type_identity<ArtifactManifestFile>) {
  using R = ArtifactManifestFile;
  // A size may be stored as any JSON number, such as 12.0 for 12, while the path and the digest
  // must be text.
  static const auto table = snapf::Record<R>("file", snapf::Bytes::Frozen, snapf::Member("path", &R::Path),
                                             snapf::MemberWith<SnapLooseInt64Codec>("size", &R::Size),
                                             snapf::Member("sha256", &R::SHA256));
  return table;
}

// Keys in this order, as every stored manifest has them.
const auto& FieldsOf(std::type_identity<ArtifactManifest>) {
  using R = ArtifactManifest;
  static const auto table = snapf::Record<R>(
      "artifact_manifest", snapf::Bytes::Frozen,
      snapf::MemberWith<SnapLooseInt64Codec>("schema_version", &R::SchemaVersion), snapf::Member("owner", &R::Owner),
      snapf::Member("run_id", &R::RunID), snapf::Member("input_fingerprint", &R::InputFingerprint),
      snapf::Member("snapshot", &R::Snapshot), snapf::Member("created_at", &R::CreatedAt),
      snapf::MemberWith<SnapObjectOrEmpty<ArtifactManifestPaths>>("artifacts", &R::Artifacts),
      snapf::MemberWith<SnapFilesCodec>("files", &R::Files));
  return table;
}

ojson artifactManifestJSON(const ArtifactManifest& m) { return snapf::Encode(m); }

// Checks the shape of the JSON and not its meaning. A manifest read from disk needs
// validateArtifactManifest, or a comparison with a validated one, before its paths are used.
std::expected<ArtifactManifest, errors::Error> decodeArtifactManifest(std::string_view bytes) {
  auto doc = snapParse(bytes);
  if (!doc) return std::unexpected(doc.error());
  ArtifactManifest m;
  if (auto r = snapf::Decode<SnapManifestDialect>(*doc, m); !r) return std::unexpected(r.error());
  return m;
}

// Keeps a listed path inside the directory it is later joined to. "own_store/a.json" passes; "/a",
// "a//b", "./a", "a/../b", "a/" and "C:x" do not. Only the text is judged, not whether the file
// exists.
errors::Error validateRelativeArtifactPath(std::string_view path) {
  const auto bad = [] { return errors::New("path must be a clean relative slash-separated path"); };
  // The empty test comes first because front() needs at least one character.
  if (path.empty() || path.find('\\') != std::string_view::npos || path.front() == '/') return bad();
  if (path.size() >= 2 && path[1] == ':') return bad();  // a drive prefix
  if (path == "." || path == ".." || path.starts_with("../") || path.ends_with("/")) return bad();
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = path.find('/', start);
    // For "a/b" the first segment is "a", then `start` becomes 2 and the last segment is "b". An
    // empty segment means a doubled slash.
    const std::string_view seg = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (seg.empty() || seg == "." || seg == "..") return bad();
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return {};
}

// Judges the manifest by itself, with no file access. The writer runs it before publishing and
// both loaders run it before using a path, so one set of rules holds on either side.
errors::Error validateArtifactManifest(const ArtifactManifest& m) {
  if (m.SchemaVersion != 1) return errors::New(fmt::format("unsupported schema_version {}", m.SchemaVersion));
  if (m.Owner != kArtifactOwner) return errors::New(fmt::format("unexpected owner {:?}", m.Owner));
  if (m.RunID.empty() || m.InputFingerprint.empty()) return errors::New("run_id and input_fingerprint are required");
  {
    const auto slash = m.Snapshot.find('/');
    // Exactly one slash is allowed: "runs/x" passes, while "runs", "runs/" and "runs/x/y" fail.
    // "runs/.." gets through this test and is refused by the path check that follows.
    const bool two = slash != std::string::npos && m.Snapshot.find('/', slash + 1) == std::string::npos;
    if (!two || m.Snapshot.substr(0, slash) != "runs" || slash + 1 == m.Snapshot.size()) {
      return errors::New(fmt::format("invalid snapshot path {:?}", m.Snapshot));
    }
  }
  if (errors::Error err = validateRelativeArtifactPath(m.Snapshot)) return errors::Wrapf("invalid snapshot path", err);
  if (m.CreatedAt.empty()) return errors::New("created_at is required");
  // The four required aliases are fixed names, so a manifest cannot point its data or CSV entry at
  // another file, even at one on its list.
  if (m.Artifacts.Data != kArtifactDataFile || m.Artifacts.ProductCSV != kArtifactProductCSVFile ||
      m.Artifacts.StoreCSV != kArtifactStoreCSVFile || m.Artifacts.ArtifactsStatus != kArtifactStatusFile) {
    return errors::New("manifest artifact aliases do not match schema");
  }
  if (!m.Artifacts.ReportFacts.empty() && m.Artifacts.ReportFacts != kArtifactReportFactsFile) {
    return errors::New("manifest report facts alias does not match schema");
  }
  if (!m.Artifacts.Excel.empty() && m.Artifacts.Excel != kArtifactExcelFile) {
    return errors::New("manifest Excel alias does not match schema");
  }
  std::set<std::string> seen;
  const std::string* previous = nullptr;
  for (const ArtifactManifestFile& f : m.Files) {
    if (errors::Error err = validateRelativeArtifactPath(f.Path)) {
      return errors::Wrapf(fmt::format("invalid manifest file path {:?}", f.Path), err);
    }
    // The manifest cannot hold its own digest, and the staging mark is gone before publication.
    // Listing either one would make a snapshot that cannot be verified.
    if (f.Path == "manifest.json" || f.Path == kArtifactStagingMarkName) {
      return errors::New("internal ownership file cannot appear in artifact file list: " + f.Path);
    }
    // Sorting strictly would refuse a duplicate as well; testing here first gives the clearer
    // message and the set for the alias check below.
    if (!seen.insert(f.Path).second) return errors::New(fmt::format("duplicate artifact file {:?}", f.Path));
    if (previous != nullptr && !(*previous < f.Path)) return errors::New("artifact file list is not strictly sorted");
    // Points into m.Files, which does not change during the loop, so the address stays valid.
    previous = &f.Path;
    if (f.Size < 0) return errors::New(fmt::format("artifact file {:?} has negative size", f.Path));
    if (!snapIsLowerHex64(f.SHA256)) return errors::New(fmt::format("artifact file {:?} has invalid SHA-256", f.Path));
  }
  std::vector<const std::string*> aliases = {&m.Artifacts.Data, &m.Artifacts.ProductCSV, &m.Artifacts.StoreCSV,
                                             &m.Artifacts.ArtifactsStatus};
  if (!m.Artifacts.ReportFacts.empty()) aliases.push_back(&m.Artifacts.ReportFacts);
  if (!m.Artifacts.Excel.empty()) aliases.push_back(&m.Artifacts.Excel);
  // The file list is what gets hashed. An alias outside it would name a file whose content nobody
  // compares.
  for (const std::string* a : aliases) {
    if (!seen.contains(*a)) return errors::New(fmt::format("artifact alias {:?} is missing from file list", *a));
  }
  return {};
}

// Lists each regular file under `dir` with its size and digest. The call must come after the last
// artifact is written: a file added later would be unlisted, and the loaders would refuse the
// snapshot.
std::expected<std::vector<ArtifactManifestFile>, errors::Error> collectArtifactManifestFiles(
    const ctx::Context& context, const std::string& dir) {
  std::vector<ArtifactManifestFile> files;
  errors::Error err = snapWalk(context, dir, "", [&](const std::string& rel, const struct stat& st) -> errors::Error {
    // A link is an error and not skipped, because its target could change without any change in
    // the snapshot.
    if (S_ISLNK(st.st_mode)) return errors::New("artifact staging path is a symlink: " + rel);
    if (S_ISDIR(st.st_mode)) return {};
    // `rel` is the full relative path, so just the two files at the top level are left out. A
    // "manifest.json" inside a subdirectory is listed like any other file.
    if (rel == "manifest.json" || rel == kArtifactStagingMarkName) return {};
    if (!S_ISREG(st.st_mode)) return errors::New("artifact staging path is not a regular file: " + rel);
    auto sum = fileSHA256Context(context, snapJoin(dir, rel));
    if (!sum) return sum.error();
    files.push_back({rel, static_cast<std::int64_t>(st.st_size), *sum});
    return {};
  });
  if (err) return std::unexpected(errors::Wrapf("collect artifact manifest files", err));
  // The walk does not yield plain string order: it meets "a/x" before "a-b", but "a-b" sorts first
  // because "-" comes before "/". validateArtifactManifest demands the string order.
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.Path < b.Path; });
  return files;
}

// Works in two passes. The first goes from the manifest to the disk and finds missing or changed
// files; the second walks the disk and finds files the manifest does not list. Either pass alone
// would miss the other kind of difference.
errors::Error verifyArtifactSnapshotFiles(const ctx::Context& context, const std::string& dir,
                                          const ArtifactManifest& m) {
  std::set<std::string> listed;
  for (const ArtifactManifestFile& f : m.Files) {
    const std::string full = snapJoin(dir, f.Path);
    listed.insert(f.Path);
    struct stat st {};
    if (::lstat(full.c_str(), &st) != 0) {
      return errors::Wrapf(fmt::format("inspect artifact file {}", f.Path), errors::FromErrno("lstat", full, errno));
    }
    if (!S_ISREG(st.st_mode)) return errors::New("artifact file is not regular: " + f.Path);
    // The size is compared before hashing, so a cut or grown file is found without reading it.
    if (st.st_size != f.Size) {
      return errors::New(fmt::format("artifact file size mismatch for {}: got {}, want {}", f.Path,
                                     static_cast<std::int64_t>(st.st_size), f.Size));
    }
    auto sum = fileSHA256Context(context, full);
    if (!sum) return errors::Wrapf(fmt::format("hash artifact file {}", f.Path), sum.error());
    if (*sum != f.SHA256) return errors::New("artifact file SHA-256 mismatch for " + f.Path);
  }
  std::set<std::string> met;
  // Kept apart from the walk's own error, so that an unlisted file is reported in its own words
  // and without the wrapping given to a failed walk.
  errors::Error unlisted;
  errors::Error err = snapWalk(context, dir, "", [&](const std::string& rel, const struct stat& st) -> errors::Error {
    if (S_ISDIR(st.st_mode)) return {};
    // The staging mark has no exception here, so a snapshot that still contains it counts as
    // having an unlisted file. Unlisted links are refused in the same way.
    if (rel == "manifest.json") return {};
    if (!listed.contains(rel)) {
      unlisted = errors::New("unlisted artifact snapshot file " + rel);
      return unlisted;
    }
    met.insert(rel);
    return {};
  });
  if (unlisted) return unlisted;
  if (err) return errors::Wrapf("verify artifact snapshot file list", err);
  // The first pass found each listed file, so a smaller count means that one disappeared between
  // the two passes.
  if (met.size() != listed.size()) return errors::New("artifact snapshot file list is incomplete");
  return {};
}

// Fills in what is empty and keeps values already set. The fingerprint is taken while the run id
// is still empty; the other way round, the run token would enter the hash and equal input would
// get a different fingerprint in each run.
std::expected<void, errors::Error> ensureArtifactIdentity(AnalysisResult& result, const std::string& runToken) {
  if (result.Metadata.InputFingerprint.empty()) {
    std::string compact;
    try {
      ojson j = result;
      jsonstrict::EncodeOptions opts;
      // The encoding is part of the fingerprint: the same data written with other options gives
      // other bytes and so another hash.
      opts.escape_html = true;
      compact = jsonstrict::Encode(j, opts);
    } catch (const std::exception& e) {
      return std::unexpected(errors::Wrapf("fingerprint artifact input", errors::New(e.what())));
    }
    result.Metadata.InputFingerprint = strutil::SHA256Hex(compact);
  }
  if (result.Metadata.RunID.empty()) result.Metadata.RunID = "run_" + runToken;
  return {};
}

// Adds the per-store files of a benchmark run to the staging directory. It has to run before the
// file list is collected, or its files would be unlisted. The first failure ends it; the caller
// removes what was written along with the staging directory.
std::expected<void, errors::Error> writeBenchmarkArtifactsContext(const ctx::Context& context,
                                                                const std::string& stagingDir,
                                                                const AnalysisResult& result) {
  if (result.OwnStore) {
    if (auto ok = writeJSONAtomicContext(context, snapJoin(stagingDir, "own_store/own_store_profile.json"),
                                         ojson(*result.OwnStore));
        !ok) {
      return ok;
    }
  }
  for (std::size_t i = 0; i < result.Stores.size(); ++i) {
    if (errors::Error err = ContextErr(context)) return std::unexpected(err);
    const StoreBenchmark& store = result.Stores[i];
    // The index is shifted by one, so the first store's directory starts with "001_".
    const std::string dir = snapJoin(stagingDir, "competitors/" + snapStoreDirName(i + 1, store));
    if (auto ok = writeJSONAtomicContext(context, snapJoin(dir, "store_profile.json"), ojson(store)); !ok) return ok;
    if (auto ok = writeJSONAtomicContext(context, snapJoin(dir, "status.json"), ojson(store.Status)); !ok) return ok;
  }
  return writeJSONAtomicContext(context, snapJoin(stagingDir, "aggregate/benchmark_matrix.json"), ojson(result));
}

// Only builds the path; the file need not exist, as before a first publication.
std::string CurrentArtifactManifestPath(const std::string& outputDir) {
  return snapJoin(snapJoin(outputDirAbs(outputDir), kArtifactWorkspaceName), "current.json");
}

// Builds a snapshot under the workspace lock and makes it current. `result` is a copy because
// identity and report facts are added to it. An error before the rename removes the staging
// directory; one after it leaves the new directory in `runs`. As long as current.json has not been
// written, loaders keep getting the previous snapshot.
std::expected<CollectSummary, errors::Error> WriteArtifactsContext(const ctx::Context& context,
                                                                   const std::string& outputDirIn,
                                                                   AnalysisResult result,
                                                                   const ArtifactReportHooks& hooks,
                                                                   const ArtifactPublishProbe& probe) {
  if (errors::Error err = ContextErr(context)) return std::unexpected(err);
  const std::string outputDir = outputDirAbs(outputDirIn);
  if (auto made = pathutils::MkdirAll(outputDir, 0755); !made) {
    return std::unexpected(errors::Wrapf("create output directory", made.error()));
  }
  if (errors::Error err = ContextErr(context)) return std::unexpected(err);
  auto ws = ensureArtifactWorkspace(context, outputDir);
  if (!ws) return std::unexpected(ws.error());
  auto lock = acquireArtifactWorkspaceLockContext(context, *ws);
  if (!lock) return std::unexpected(lock.error());

  std::string staging;  // deleted on every way out until the publication rename
  CollectSummary summary;
  // The work sits in a lambda so that each early return still reaches the cleanup and the lock
  // release below.
  auto run = [&]() -> errors::Error {
    // Runs under the lock and before this run has a staging directory of its own, so recovery
    // deals with what earlier runs left.
    if (auto recovered = recoverArtifactTransactions(context, *ws, **lock); !recovered) return recovered.error();
    auto token = newArtifactToken();
    if (!token) return token.error();
    if (auto ok = ensureArtifactIdentity(result, *token); !ok) return ok.error();
    // The token keeps directories apart when the same run id is written twice; without it the
    // second snapshot would aim at the first one's place.
    const std::string name = safeSlug(result.Metadata.RunID, "run") + "-" + *token;
    const std::string published = snapJoin(snapJoin(*ws, "runs"), name);
    const std::string stagingDir = snapJoin(snapJoin(*ws, "staging"), *token);
    if (errors::Error err = ContextErr(context)) return err;
    if (::mkdir(stagingDir.c_str(), 0700) != 0) {
      return errors::Wrapf("create artifact staging directory", errors::FromErrno("mkdir", stagingDir, errno));
    }
    // Set only after mkdir succeeded. mkdir fails on an existing directory, so the cleanup cannot
    // delete one that this run did not create.
    staging = stagingDir;
    // The mark is the first file written, so the directory carries it for as long as artifacts are
    // being added.
    if (auto ok = writeFileAtomicContext(context, snapJoin(stagingDir, kArtifactStagingMarkName),
                                         artifactStagingMarkBytes(*token), 0600);
        !ok) {
      return errors::Wrapf("mark artifact staging directory", ok.error());
    }
    // Facts already present are reused if they have a non-empty text schema_version; anything else
    // is built anew by the hook. The tests run from left to right, so the key is looked up only in
    // an object that contains it.
    const bool hasFacts = result.ReportFacts && result.ReportFacts->is_object() &&
                          result.ReportFacts->contains("schema_version") &&
                          (*result.ReportFacts)["schema_version"].is_string() &&
                          !(*result.ReportFacts)["schema_version"].get<std::string>().empty();
    if (!hasFacts) {
      if (!hooks.buildReportFacts) return errors::New("competitor-analysis report facts builder is not configured");
      auto facts = hooks.buildReportFacts(result);
      if (!facts) return facts.error();
      // The hook can succeed and still return an empty holder. That must stop here, since the
      // facts are dereferenced when written below.
      if (!*facts) return errors::New("competitor-analysis report facts builder returned no facts");
      result.ReportFacts = *facts;
    }
    std::map<std::string, std::string> fragments;
    // The paths are made for the published directory although the files are still to be written
    // into staging, because the summary hands them out after the move.
    if (hooks.fragmentPaths) fragments = hooks.fragmentPaths(published, result.ReportFacts);

    // Written after the identity and the facts are set, so the file holds both. Loaders compare
    // its run_id and input_fingerprint with the manifest.
    if (auto ok = writeJSONAtomicContext(context, snapJoin(stagingDir, kArtifactDataFile), ojson(result)); !ok) {
      return ok.error();
    }
    if (hooks.encodeReportFacts) {
      auto bytes = hooks.encodeReportFacts(result.ReportFacts);
      if (!bytes) return bytes.error();
      if (auto ok = writeFileAtomicContext(context, snapJoin(stagingDir, kArtifactReportFactsFile), *bytes, 0600); !ok) {
        return ok.error();
      }
    } else if (auto ok = writeJSONAtomicContext(context, snapJoin(stagingDir, kArtifactReportFactsFile),
                                                *result.ReportFacts);
               !ok) {
      return ok.error();
    }
    if (hooks.writeFragments) {
      if (auto ok = hooks.writeFragments(context, stagingDir, result); !ok) return ok.error();
    }
    if (auto ok = writeProductCSVContext(context, snapJoin(stagingDir, kArtifactProductCSVFile), result.Products); !ok) {
      return ok.error();
    }
    if (auto ok = writeStoreCSVContext(context, snapJoin(stagingDir, kArtifactStoreCSVFile), result.Stores); !ok) {
      return ok.error();
    }
    ArtifactStatuses statuses;
    auto excel = writeCollectWorkbookContext(context, snapJoin(stagingDir, kArtifactExcelFile), result);
    if (!excel) {
      // A failed workbook does not end the run: its status keeps the reason and the manifest gets
      // no Excel alias. A cancellation during the same step is no workbook fault, so it is
      // returned as an error.
      if (ContextErr(context)) return excel.error();
      statuses.Excel = {false, "", "Excel 文件未生成：" + excel.error().Text() + "。已保留 JSON/CSV 数据文件用于报告生成。"};
    } else {
      statuses.Excel = {true, snapJoin(published, kArtifactExcelFile), ""};
    }
    if (result.Metadata.Mode == "benchmark") {
      if (auto ok = writeBenchmarkArtifactsContext(context, stagingDir, result); !ok) return ok.error();
    }
    statuses.JSON = {true, snapJoin(published, kArtifactDataFile), ""};
    statuses.ProductCSV = {true, snapJoin(published, kArtifactProductCSVFile), ""};
    statuses.StoreCSV = {true, snapJoin(published, kArtifactStoreCSVFile), ""};
    // Comes after the artifacts whose outcome it records and before the file list, which must
    // include it. The three statuses set just above can be plain true because a failure of those
    // files has already returned.
    if (auto ok = writeJSONAtomicContext(context, snapJoin(stagingDir, kArtifactStatusFile), snapStatusesJSON(statuses));
        !ok) {
      return ok.error();
    }
    auto files = collectArtifactManifestFiles(context, stagingDir);
    if (!files) return files.error();
    // The descriptors too are asked for with the final directory, which does not exist yet at this
    // point.
    auto index = snapDescriptors(hooks, published, fragments, *files);
    if (!index) return index.error();

    ArtifactManifest manifest;
    manifest.SchemaVersion = 1;
    manifest.Owner = kArtifactOwner;
    manifest.RunID = result.Metadata.RunID;
    manifest.InputFingerprint = result.Metadata.InputFingerprint;
    manifest.Snapshot = "runs/" + name;
    manifest.CreatedAt = strutil::FormatRFC3339(std::chrono::system_clock::now(), 0);
    manifest.Artifacts = snapFixedAliases(statuses.Excel.OK);
    manifest.Files = std::move(*files);
    // Applies the loaders' own rules, so a manifest they would refuse is not published.
    if (errors::Error err = validateArtifactManifest(manifest)) {
      return errors::Wrapf("validate generated artifact manifest", err);
    }
    // The same value is written to manifest.json and later to current.json; loaders require the
    // two to be equal.
    const ojson manifestJSON = artifactManifestJSON(manifest);
    if (auto ok = writeJSONAtomicContext(context, snapJoin(stagingDir, "manifest.json"), manifestJSON); !ok) {
      return ok.error();
    }
    snapProbe(probe, "staged");
    // The mark goes last, once the manifest is in place. It is not on the file list, so leaving it
    // would make verification fail after the move.
    if (::unlink(snapJoin(stagingDir, kArtifactStagingMarkName).c_str()) != 0) {
      return errors::Wrapf("finalize artifact staging ownership",
                           errors::FromErrno("unlink", snapJoin(stagingDir, kArtifactStagingMarkName), errno));
    }
    snapProbe(probe, "sealed");
    if (errors::Error err = ContextErr(context)) return err;
    // Writing may have taken long, so ownership of the lock is tested again right before the step
    // that other processes can see.
    if (errors::Error err = (*lock)->assertOwned()) return err;
    if (auto ok = pathutils::MoveDirectoryInto(stagingDir, published); !ok) {
      return errors::Wrapf("publish artifact snapshot", ok.error());
    }
    // The directory now lives in `runs`; clearing the name keeps the cleanup from acting on the
    // old path.
    staging.clear();
    snapProbe(probe, "published");
    if (errors::Error err = ContextErr(context)) return err;
    // Ownership is tested once more, because current.json is shared and decides which snapshot
    // loaders get.
    if (errors::Error err = (*lock)->assertOwned()) return err;
    if (auto ok = writeJSONAtomicContext(context, snapJoin(*ws, "current.json"), manifestJSON); !ok) {
      return ok.error();
    }
    snapProbe(probe, "current_written");
    // A cancellation noticed here is returned as an error, although current.json already names the
    // new snapshot.
    if (errors::Error err = ContextErr(context)) return err;

    // The summary is filled once everything is on disk. It is declared outside the lambda because
    // a failed lock release below still hands it to the caller.
    summary.Mode = result.Metadata.Mode;
    summary.Products = static_cast<int>(result.Products.size());
    summary.Stores = static_cast<int>(result.Stores.size());
    summary.Concurrency = result.Metadata.Concurrency;
    summary.WorkerCDPURLs = result.Metadata.WorkerCDPURLs;
    summary.DataPath = snapJoin(published, kArtifactDataFile);
    summary.ReportFactsPath = snapJoin(published, kArtifactReportFactsFile);
    summary.ArtifactsStatusPath = snapJoin(published, kArtifactStatusFile);
    summary.ReportFragments = fragments;
    summary.ReportFragmentIndex = std::move(*index);
    summary.ExcelPath = statuses.Excel.OK ? statuses.Excel.Path : "";
    summary.CurrentManifestPath = snapJoin(*ws, "current.json");
    summary.SnapshotPath = published;
    summary.RunID = result.Metadata.RunID;
    summary.InputFingerprint = result.Metadata.InputFingerprint;
    summary.ExcelStatus = statuses.Excel;
    summary.CollectionQuality = result.CollectionQuality;
    summary.Coverage = result.Coverage;
    summary.FinalReportInstruction = kFinalReportInstruction;
    // With status "partial" the text reads, for example, "collection_coverage_partial: complete=3
    // partial=1 failed=0 missing=1 required=5". Incomplete coverage is a warning and does not stop
    // the publication.
    if (result.Coverage.Status != "complete") {
      const CoverageReceipt& c = result.Coverage;
      summary.CollectionWarnings.push_back(
          fmt::format("collection_coverage_{}: complete={} partial={} failed={} missing={} required={}", c.Status,
                      c.Complete, c.Partial, c.Failed, c.Missing, c.Required));
    }
    return {};
  };
  errors::Error err = run();
  // Staging is removed while the lock is still held. The result of the removal is dropped so that
  // it cannot replace the error that led here.
  if (!staging.empty()) (void)removeOwnedStagingPath(staging);
  errors::Error released = (*lock)->release();
  // The run's own error takes precedence over a failed release, which would say less about the
  // cause.
  if (err) return std::unexpected(err);
  if (released) {
    // The snapshot is published at this point and only the release failed, so the error carries
    // the summary and the caller can still find the files.
    return std::unexpected(errors::Typed("release artifact output lock: " + released.Text(),
                                         ArtifactReleaseFailure{summary}, released));
  }
  return summary;
}

// Takes no lock: it reads current.json once and checks everything against that one manifest, so a
// snapshot published meanwhile does not mix into the result.
std::expected<ArtifactSnapshot, errors::Error> LoadCurrentArtifactSnapshotContext(const ctx::Context& context,
                                                                                  const std::string& outputDir,
                                                                                  const ArtifactReportHooks& hooks) {
  if (errors::Error err = ContextErr(context)) return std::unexpected(err);
  auto ws = loadArtifactWorkspace(context, outputDirAbs(outputDir));
  if (!ws) return std::unexpected(ws.error());
  auto bytes = readRegularFileContext(context, snapJoin(*ws, "current.json"));
  if (!bytes) return std::unexpected(errors::Wrapf("read current artifact manifest", bytes.error()));
  auto m = decodeArtifactManifest(*bytes);
  if (!m) return std::unexpected(errors::Wrapf("decode current artifact manifest", m.error()));
  // Must come before snapVerifyAndLoad, which joins the manifest's paths to the workspace without
  // checking them again.
  if (errors::Error err = validateArtifactManifest(*m)) {
    return std::unexpected(errors::Wrapf("validate current artifact manifest", err));
  }
  ArtifactSnapshot out;
  if (errors::Error err = snapVerifyAndLoad(context, *ws, *m, hooks, out)) return std::unexpected(err);
  return out;
}

// Loads the snapshot in a given directory, whether or not it is the current one. Here the manifest
// comes from that directory, so its claimed place is compared with the real one before the common
// checks.
std::expected<ArtifactSnapshot, errors::Error> LoadArtifactSnapshotAtContext(const ctx::Context& context,
                                                                             const std::string& outputDir,
                                                                             const std::string& snapshotDir,
                                                                             const ArtifactReportHooks& hooks) {
  if (errors::Error err = ContextErr(context)) return std::unexpected(err);
  auto ws = loadArtifactWorkspace(context, outputDirAbs(outputDir));
  if (!ws) return std::unexpected(ws.error());
  const std::string dir = outputDirAbs(snapshotDir);
  auto bytes = readRegularFileContext(context, snapJoin(dir, "manifest.json"));
  if (!bytes) return std::unexpected(errors::Wrapf("read snapshot artifact manifest", bytes.error()));
  auto m = decodeArtifactManifest(*bytes);
  if (!m) return std::unexpected(errors::Wrapf("decode snapshot artifact manifest", m.error()));
  if (errors::Error err = validateArtifactManifest(*m)) {
    return std::unexpected(errors::Wrapf("validate snapshot artifact manifest", err));
  }
  const std::string expected = snapClean(snapJoin(*ws, m->Snapshot));
  // A copied or renamed snapshot is refused: a manifest saying "runs/a" does not load from
  // "runs/b". Both sides are cleaned first, so a trailing slash makes no difference.
  if (snapClean(dir) != expected) {
    return std::unexpected(
        errors::New(fmt::format("snapshot path {} does not match manifest path {}", snapClean(dir), expected)));
  }
  ArtifactSnapshot out;
  // Reads the manifest a second time and compares it with `m`, so a file replaced between the two
  // reads is noticed.
  if (errors::Error err = snapVerifyAndLoad(context, *ws, *m, hooks, out)) return std::unexpected(err);
  return out;
}

}  // namespace sellbox::competitoranalysis
