/*
 * Converts bundle descriptions to JSON and back, writes each dataset's rows to a file of their
 * own, and manages run directories and the validation file. Coverage segments nest in coverage,
 * coverage and columns in a dataset, and datasets in the bundle; writers and readers must agree on
 * the key names. Rows are checked, encoded in pieces to a temporary file, measured there and only
 * then committed. A run directory is deleted with its owner unless Keep was called, so Keep has to
 * follow the last step that may fail.
 */
#include "app/storeengine/bundle/bundle.hpp"

#include <algorithm>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#include <fmt/format.h>

#include <cerrno>
#include <cmath>
#include <filesystem>
#include <ostream>
#include <streambuf>
#include <unordered_map>
#include <system_error>

#include <nlohmann/json.hpp>

#include "app/storeengine/catalog/catalog.hpp"
#include "app/storeengine/collect/record_fields.hpp"
#include "app/storeengine/plans/requirement.hpp"
#include "app/storeengine/workspace.hpp"
#include "pathutils/pathutils.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::app::storeengine {
namespace {

// Appends everything written to it to a string, so that rows are encoded
// straight into the file's bytes rather than each into a string of its own.
class sabundleAppendBuf : public std::streambuf {
 public:
  // Holds a reference, so the string must outlive the buffer and any stream built on it.
  explicit sabundleAppendBuf(std::string& out) : out_(out) {}

 protected:
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    // No put area is ever set up, so bytes reach the string at once and the owner may also append
    // to it directly between stream writes.
    out_.append(s, static_cast<std::size_t>(n));
    return n;
  }
  int_type overflow(int_type c) override {
    // End-of-file here means there is no character to store; the return value must still differ
    // from end-of-file, which a stream takes as failure.
    if (!traits_type::eq_int_type(c, traits_type::eof())) out_.push_back(traits_type::to_char_type(c));
    return traits_type::not_eof(c);
  }

 private:
  std::string& out_;
};

// Rows repeat the same few keys; each is judged once.
class sabundleSecretKeys {
 public:
  // Reports whether a secret key occurs at any depth, going through both objects and arrays and
  // stopping at the first hit. Only key names are judged, never the values under them.
  bool Any(const jsonstrict::Value& value) {
    if (value.is_object()) {
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (secret(it.key()) || Any(*it)) return true;
      }
      return false;
    }
    if (value.is_array()) {
      for (const auto& item : value) {
        if (Any(item)) return true;
      }
    }
    return false;
  }

 private:
  bool secret(const std::string& key) {
    auto it = known_.find(key);
    // The verdict is stored whether true or false, so a key seen in a thousand rows costs one
    // judgement and 999 lookups.
    if (it == known_.end()) it = known_.emplace(key, isLocalStoreAnalyticsSecretKey(key)).first;
    return it->second;
  }
  std::unordered_map<std::string, bool> known_;
};

// Searches nested arrays and objects for NaN or infinity, which JSON cannot express. Integers,
// texts, booleans and null fall through to false.
bool sabundleHasNonFinite(const jsonstrict::Value& value) {
  if (value.is_number_float()) return !std::isfinite(value.get<double>());
  if (value.is_structured()) {
    for (const auto& item : value) {
      if (sabundleHasNonFinite(item)) return true;
    }
  }
  return false;
}

// The bytes of encodeLocalStoreAnalyticsJSONArray(rows), made in one
// string reserved from the first row's size: a rows file holds up to 64 MiB,
// and a string per row and the regrowth of the whole were most of its cost.
// Encodes the rows as one JSON array (the bytes of encoding the array
// whole), handing them to `emit` in pieces of about `piece` bytes. A piece
// buffer used again and again keeps the bytes in memory the kernel has
// already touched: copying a fresh 64 MiB string into the page cache cost
// several times the encoding on this kind of virtual machine.
template <typename Emit>
std::expected<void, errors::Error> sabundleEncodeRows(const std::vector<jsonstrict::Value>& rows, std::size_t piece,
                                                      Emit&& emit) {
  // Without this case the code below would yield "[", a line break and "]" for no rows, not the
  // compact form.
  if (rows.empty()) return emit(std::string_view("[]\n"));
  jsonstrict::EncodeOptions options;
  options.indent = 2;
  // Sorted keys make the bytes, and so any hash of them, independent of the order in which a row's
  // keys were inserted.
  options.sort_keys = true;
  options.escape_html = false;
  // Each row is encoded as if already one level down, so its inner lines are indented to match its
  // place in the array. The two spaces before its opening brace come from the separator added
  // below.
  options.depth = 1;
  sabundleSecretKeys secrets;
  std::string out;
  // The spare quarter leaves room for the row that takes the text past the mark: a piece of 1 MiB
  // reserves 1.25 MiB.
  out.reserve(piece + piece / 4);
  sabundleAppendBuf buffer(out);
  std::ostream sink(&buffer);
  out += "[";
  bool first = true;
  for (const auto& row : rows) {
    // Tested before the row is encoded, but pieces with earlier rows may already have been handed
    // over, so the receiver must discard them on an error.
    if (sabundleHasNonFinite(row)) {
      return std::unexpected(
          errors::New("normalize local store analytics JSON: json: unsupported value: non-finite number"));
    }
    // The separator goes before the row, so no comma can trail the last one; two rows give one
    // comma.
    out += first ? "\n  " : ",\n  ";
    first = false;
    // Only a row with a secret key pays for a redacted copy; the others are encoded from the
    // original.
    if (secrets.Any(row)) {
      jsonstrict::EncodeTo(sink, redactLocalStoreAnalyticsSecrets(row), options);
    } else {
      jsonstrict::EncodeTo(sink, row, options);
    }
    sink.flush();
    if (!sink) return std::unexpected(errors::New("encode local store analytics JSON: write failed"));
    // The size is looked at between rows only, so a piece always ends on a whole row and can
    // exceed the mark by up to one row's length.
    if (out.size() >= piece) {
      if (auto sent = emit(std::string_view(out)); !sent) return sent;
      // Clearing keeps the allocated memory, which the next piece fills again.
      out.clear();
    }
  }
  out += "\n]\n";
  // There is always something to send here, since the closing bracket was just added even if the
  // previous row emptied the buffer.
  return emit(std::string_view(out));
}

using SabundleValue = jsonstrict::Value;

constexpr std::string_view kSabundleLimitAction =
    "Shorten the requested date range or reduce the requested data scope, then run prepare again.";

// Both limits share the reason and the advised action; the subreason tells whether the row count
// or the byte size was exceeded.
errors::Error sabundleLimitError(std::string message, std::string subreason) {
  return errors::NewValidation(
      std::move(message), {errors::WithReason("resource_limit_exceeded"), errors::WithSubreason(std::move(subreason)),
                           errors::WithActions({std::string(kSabundleLimitAction)})});
}

// Leaves the key out rather than writing an empty text, so a reader sees an absent member.
void sabundleOptionalText(SabundleValue& out, const char* key, const std::string& value) {
  if (!value.empty()) out[key] = value;
}

// Runs the member readers in order; the first failure wins.
std::expected<void, errors::Error> sabundleAll(std::initializer_list<std::expected<void, errors::Error>> steps) {
  // The steps have all run by now: a braced list is evaluated from left to right before the call.
  // Members after a failing one may thus be filled in, which is why callers drop the half-read
  // object on error.
  for (const auto& step : steps) {
    if (!step) return step;
  }
  return {};
}

// Called first by each reader, so that the field readers after it can rely on an object. The given
// name tells which level of the document was wrong.
std::expected<void, errors::Error> sabundleObject(const SabundleValue& value, std::string_view what) {
  if (value.is_object()) return {};
  return std::unexpected(errors::New(std::string(what) + " must be a JSON object"));
}

// A list member read element by element with `read`; absent or null keeps `out`.
template <class T, class Read>
std::expected<void, errors::Error> sabundleList(const SabundleValue& object, std::string_view key, std::vector<T>& out,
                                                Read read) {
  const SabundleValue* member = localStoreAnalyticsFieldMember(object, key);
  if (member == nullptr) return {};
  if (!member->is_array()) return localStoreAnalyticsFieldTypeError(key, "a list");
  // Cleared only once the member is known to be a list, so a wrong type leaves the old content
  // alone. A bad element, however, leaves the elements read before it.
  out.clear();
  for (const SabundleValue& item : *member) {
    auto one = read(item);
    // The key is added at each level: a bad segment is reported under segments, then coverage,
    // then datasets.
    if (!one) return std::unexpected(errors::Wrapf(fmt::format("field {}", key), one.error()));
    out.push_back(std::move(*one));
  }
  return {};
}

std::expected<localStoreAnalyticsCatalogColumn, errors::Error> sabundleColumnFromJSON(const SabundleValue& value) {
  if (auto ok = sabundleObject(value, "column"); !ok) return std::unexpected(ok.error());
  localStoreAnalyticsCatalogColumn column;
  auto ok = sabundleAll({localStoreAnalyticsFieldText(value, "name", column.Name),
                         localStoreAnalyticsFieldText(value, "type", column.Type),
                         localStoreAnalyticsFieldText(value, "description", column.Description)});
  if (!ok) return std::unexpected(ok.error());
  // A value keeps its type, text or boolean, so true and "true" stay distinct. Numbers, nulls and
  // nested values are refused with the key in the error, as in "semantic.unit".
  if (const SabundleValue* semantic = localStoreAnalyticsFieldMember(value, "semantic")) {
    if (!semantic->is_object()) return localStoreAnalyticsFieldTypeError("semantic", "an object");
    for (auto it = semantic->begin(); it != semantic->end(); ++it) {
      if (it.value().is_string()) {
        column.Semantic[it.key()] = it.value().get<std::string>();
      } else if (it.value().is_boolean()) {
        column.Semantic[it.key()] = it.value().get<bool>();
      } else {
        return localStoreAnalyticsFieldTypeError("semantic." + it.key(), "a text or a boolean");
      }
    }
  }
  return column;
}

}  // namespace

// The watermark and source run ID are left out when empty, while the other members are written
// even when zero, false or empty.
jsonstrict::Value localStoreAnalyticsBundleCoverageSegmentJSON(const localStoreAnalyticsBundleCoverageSegment& s) {
  SabundleValue out = SabundleValue::object();
  out["start"] = s.Start;
  out["endExclusive"] = s.EndExclusive;
  out["complete"] = s.Complete;
  out["fetchedAt"] = s.FetchedAt;
  sabundleOptionalText(out, "watermark", s.Watermark);
  sabundleOptionalText(out, "sourceRunId", s.SourceRunID);
  out["sourceHash"] = s.SourceHash;
  out["rowCount"] = s.RowCount;
  return out;
}

jsonstrict::Value localStoreAnalyticsBundleCoverageJSON(const localStoreAnalyticsBundleCoverage& c) {
  SabundleValue out = SabundleValue::object();
  out["kind"] = c.Kind;
  out["timeGrain"] = c.TimeGrain;
  sabundleOptionalText(out, "requestedStartDate", c.RequestedStartDate);
  sabundleOptionalText(out, "requestedEndDate", c.RequestedEndDate);
  SabundleValue segments = SabundleValue::array();
  // Segments keep their order, and a coverage without any still gets an empty list.
  for (const auto& s : c.Segments) segments.push_back(localStoreAnalyticsBundleCoverageSegmentJSON(s));
  out["segments"] = std::move(segments);
  return out;
}

// Describes a dataset without its rows: rowsPath is the only link to them, so it must name the
// file the rows were written to.
jsonstrict::Value localStoreAnalyticsBundleDatasetJSON(const localStoreAnalyticsBundleDataset& d) {
  SabundleValue out = SabundleValue::object();
  out["id"] = d.ID;
  out["view"] = d.View;
  out["schemaVersion"] = d.SchemaVersion;
  out["importerVersion"] = d.ImporterVersion;
  SabundleValue source = SabundleValue::object();
  for (const auto& [key, value] : d.Source) source[key] = value;
  out["source"] = std::move(source);
  out["applyMode"] = d.ApplyMode;
  out["businessKeys"] = localStoreAnalyticsTextList(d.BusinessKeys);
  sabundleOptionalText(out, "partitionField", d.PartitionField);
  out["coverage"] = localStoreAnalyticsBundleCoverageJSON(d.Coverage);
  SabundleValue columns = SabundleValue::array();
  for (const auto& c : d.Columns) columns.push_back(localStoreAnalyticsCatalogColumnJSON(c));
  out["columns"] = std::move(columns);
  out["rowsPath"] = d.RowsPath;
  return out;
}

jsonstrict::Value localStoreAnalyticsBundleJSON(const localStoreAnalyticsBundle& b) {
  SabundleValue out = SabundleValue::object();
  out["version"] = b.Version;
  out["namespace"] = b.Namespace;
  out["providerVersion"] = b.ProviderVersion;
  // Anything but an object is written as an empty object, because the reader refuses other kinds
  // here.
  out["collection"] = b.Collection.is_object() ? b.Collection : SabundleValue::object();
  SabundleValue datasets = SabundleValue::array();
  for (const auto& d : b.Datasets) datasets.push_back(localStoreAnalyticsBundleDatasetJSON(d));
  out["datasets"] = std::move(datasets);
  return out;
}

// These keys use underscores, unlike the bundle's own camel case names; the two styles are not
// interchangeable.
jsonstrict::Value localStoreAnalyticsBundleValidationJSON(const localStoreAnalyticsBundleValidation& v) {
  SabundleValue out = SabundleValue::object();
  out["schema"] = v.Schema;
  out["status"] = v.Status;
  out["manifest_path"] = v.ManifestPath;
  out["bundle_path"] = v.BundlePath;
  out["datasets"] = localStoreAnalyticsTextList(v.Datasets);
  out["rows"] = v.Rows;
  return out;
}

std::expected<localStoreAnalyticsBundleCoverageSegment, errors::Error> localStoreAnalyticsBundleCoverageSegmentFromJSON(
    const jsonstrict::Value& value) {
  if (auto ok = sabundleObject(value, "coverage segment"); !ok) return std::unexpected(ok.error());
  localStoreAnalyticsBundleCoverageSegment s;
  // Set before reading, so that only the document can mark a segment complete, not a default of
  // the type.
  s.Complete = false;
  auto ok = sabundleAll({localStoreAnalyticsFieldText(value, "start", s.Start),
                         localStoreAnalyticsFieldText(value, "endExclusive", s.EndExclusive),
                         localStoreAnalyticsFieldBool(value, "complete", s.Complete),
                         localStoreAnalyticsFieldText(value, "fetchedAt", s.FetchedAt),
                         localStoreAnalyticsFieldText(value, "watermark", s.Watermark),
                         localStoreAnalyticsFieldText(value, "sourceRunId", s.SourceRunID),
                         localStoreAnalyticsFieldText(value, "sourceHash", s.SourceHash),
                         localStoreAnalyticsFieldInt(value, "rowCount", s.RowCount)});
  if (!ok) return std::unexpected(ok.error());
  return s;
}

// Reads the segments through the segment reader, so one bad segment fails the whole coverage
// instead of being skipped.
std::expected<localStoreAnalyticsBundleCoverage, errors::Error> localStoreAnalyticsBundleCoverageFromJSON(
    const jsonstrict::Value& value) {
  if (auto ok = sabundleObject(value, "coverage"); !ok) return std::unexpected(ok.error());
  localStoreAnalyticsBundleCoverage c;
  auto ok =
      sabundleAll({localStoreAnalyticsFieldText(value, "kind", c.Kind),
                   localStoreAnalyticsFieldText(value, "timeGrain", c.TimeGrain),
                   localStoreAnalyticsFieldText(value, "requestedStartDate", c.RequestedStartDate),
                   localStoreAnalyticsFieldText(value, "requestedEndDate", c.RequestedEndDate),
                   sabundleList(value, "segments", c.Segments, localStoreAnalyticsBundleCoverageSegmentFromJSON)});
  if (!ok) return std::unexpected(ok.error());
  return c;
}

// Flat members are read together first; source and coverage follow because they need handling of
// their own. Both may be absent, in which case the dataset keeps its defaults for them.
std::expected<localStoreAnalyticsBundleDataset, errors::Error> localStoreAnalyticsBundleDatasetFromJSON(
    const jsonstrict::Value& value) {
  if (auto ok = sabundleObject(value, "bundle dataset"); !ok) return std::unexpected(ok.error());
  localStoreAnalyticsBundleDataset d;
  auto ok =
      sabundleAll({localStoreAnalyticsFieldText(value, "id", d.ID), localStoreAnalyticsFieldText(value, "view", d.View),
                   localStoreAnalyticsFieldText(value, "schemaVersion", d.SchemaVersion),
                   localStoreAnalyticsFieldText(value, "importerVersion", d.ImporterVersion),
                   localStoreAnalyticsFieldText(value, "applyMode", d.ApplyMode),
                   localStoreAnalyticsFieldTexts(value, "businessKeys", d.BusinessKeys),
                   localStoreAnalyticsFieldText(value, "partitionField", d.PartitionField),
                   sabundleList(value, "columns", d.Columns, sabundleColumnFromJSON),
                   localStoreAnalyticsFieldText(value, "rowsPath", d.RowsPath)});
  if (!ok) return std::unexpected(ok.error());
  if (const SabundleValue* source = localStoreAnalyticsFieldMember(value, "source")) {
    if (!source->is_object()) return localStoreAnalyticsFieldTypeError("source", "an object");
    for (auto it = source->begin(); it != source->end(); ++it) {
      // A null entry counts as not given and is skipped, whereas a number or boolean is an error:
      // {"a": null, "b": "x"} yields only b.
      if (it.value().is_null()) continue;
      if (!it.value().is_string()) return localStoreAnalyticsFieldTypeError("source." + it.key(), "a text");
      d.Source[it.key()] = it.value().get<std::string>();
    }
  }
  if (const SabundleValue* coverage = localStoreAnalyticsFieldMember(value, "coverage")) {
    auto c = localStoreAnalyticsBundleCoverageFromJSON(*coverage);
    if (!c) return std::unexpected(errors::Wrapf("field coverage", c.error()));
    d.Coverage = std::move(*c);
  }
  return d;
}

std::expected<localStoreAnalyticsBundle, errors::Error> localStoreAnalyticsBundleFromJSON(
    const jsonstrict::Value& value) {
  if (auto ok = sabundleObject(value, "bundle"); !ok) return std::unexpected(ok.error());
  localStoreAnalyticsBundle b;
  // Starts from zero so that a version can come only from the document. This reader does not judge
  // the number; the prepare part reader below compares it with the supported version.
  b.Version = 0;
  auto ok = sabundleAll({localStoreAnalyticsFieldInt(value, "version", b.Version),
                         localStoreAnalyticsFieldText(value, "namespace", b.Namespace),
                         localStoreAnalyticsFieldText(value, "providerVersion", b.ProviderVersion),
                         sabundleList(value, "datasets", b.Datasets, localStoreAnalyticsBundleDatasetFromJSON)});
  if (!ok) return std::unexpected(ok.error());
  if (const SabundleValue* collection = localStoreAnalyticsFieldMember(value, "collection")) {
    if (!collection->is_object()) return localStoreAnalyticsFieldTypeError("collection", "an object");
    b.Collection = *collection;
  }
  return b;
}

// Only the exact text "day" gives a time series. Any other grain, such as "month" or an empty
// text, yields "records" for both the kind and the grain.
localStoreAnalyticsBundleCoverage localStoreAnalyticsBundleCoverageForGrain(std::string_view timeGrain) {
  localStoreAnalyticsBundleCoverage c;
  const bool day = timeGrain == "day";
  c.Kind = day ? "time_series" : "records";
  c.TimeGrain = day ? "day" : "records";
  return c;
}

// Builds the path with forward slashes whatever style the directory uses: "out\run\" and "orders"
// give "out/run/canonical/orders.rows.json". An empty directory, or one of slashes only, gives a
// path starting with "canonical/". The dataset ID is put in unchanged.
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

// Writes the rows and returns a reference to the stored bytes. Both limits are inclusive: exactly
// maxRows rows or maxBytes bytes still pass. Any failure returns before the commit, so the target
// path does not receive a partial result.
std::expected<localStoreAnalyticsFileReference, errors::Error> writeLocalStoreAnalyticsCanonicalRowsWithLimits(
    const std::string& path, std::string_view datasetID, const std::vector<jsonstrict::Value>& rows,
    std::int64_t maxRows, std::int64_t maxBytes) {
  const auto count = static_cast<std::int64_t>(rows.size());
  // The row count is known up front, so this refusal comes before any directory or file is
  // created.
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
  // "a/b/x.json" gives "a/b", "/x.json" gives "/", and a bare "x.json" gives the current
  // directory.
  const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  if (auto made = pathutils::MkdirAll(dir, 0700); !made) {
    return std::unexpected(errors::Wrapf("create local store analytics directory", made.error()));
  }
  // Sets the mode explicitly, because a directory that already existed may have had a wider one.
  if (::chmod(dir.c_str(), 0700) != 0) {
    return std::unexpected(
        errors::Wrapf("secure local store analytics directory", errors::FromErrno("chmod", dir, errno)));
  }
  auto file = pathutils::AtomicFile::Create(path, {.mode = 0600});
  if (!file) return std::unexpected(errors::Wrapf("create temporary local store analytics file", file.error()));
  std::int64_t size = 0;
  auto encoded = sabundleEncodeRows(rows, std::size_t{1} << 20,
                                    [&](std::string_view bytes) -> std::expected<void, errors::Error> {
                                      // Counted before the test, so the piece that crosses the
                                      // limit is not written. With a limit of 2.5 MiB and pieces
                                      // of 1 MiB, two are written and the third only raises the
                                      // count to 3 MiB. Success is still returned, to let the
                                      // counting go on to the end.
                                      size += static_cast<std::int64_t>(bytes.size());
                                      if (size > maxBytes) return {};
                                      if (auto wrote = file->Write(bytes); !wrote) {
                                        return std::unexpected(errors::Wrapf(
                                            "write temporary local store analytics file", wrote.error()));
                                      }
                                      return {};
                                    });
  // An encoding error takes precedence over the size limit, since the total is complete only after
  // every row was encoded.
  if (!encoded) return std::unexpected(encoded.error());
  if (size > maxBytes) {
    return std::unexpected(
        sabundleLimitError(fmt::format("dataset {} canonical rows use {} bytes, exceeding the Kestrel limit of {}",
                                       strutil::Quote(datasetID), size, maxBytes),
                           "local_data_bundle_max_bytes"));
  }
  // The reference is measured from the bytes on disk, not from memory.
  auto ref = readLocalStoreAnalyticsFileReference(file->TempPath());
  if (!ref) return std::unexpected(errors::Wrapf("hash temporary local store analytics file", ref.error()));
  // Compares the length found on disk with the bytes handed to the file; a difference means the
  // reference would describe something other than the encoded rows.
  if (ref->Bytes != size) return std::unexpected(errors::New("local store analytics file length changed before commit"));
  if (auto done = file->Commit(); !done) {
    return std::unexpected(errors::Wrapf("commit local store analytics file", done.error()));
  }
  return ref;
}

// Makes a new directory under runs/ in the output directory and returns the object that owns it.
// Until Keep is called, destroying that object deletes the directory and its content.
std::expected<localStoreAnalyticsBundleRunDir, errors::Error> localStoreAnalyticsBundleRunDir::Create(
    const localStoreAnalyticsWorkspace& workspace, std::string_view outputDir, std::string_view label) {
  auto runs = workspace.resolveRelative(localStoreAnalyticsJoinRelative(outputDir, "runs"), "bundle runs directory",
                                        false);
  if (!runs) return std::unexpected(runs.error());
  if (auto made = pathutils::MkdirAll(runs->Absolute, 0700); !made) return std::unexpected(made.error());
  // Starts as "already exists" so that the loop is entered. Only that error leads to another name,
  // at most 16 times; any other ends the loop and is reported.
  int lastError = EEXIST;
  for (int attempt = 0; attempt < 16 && lastError == EEXIST; ++attempt) {
    std::uint32_t bits = 0;
    if (::getrandom(&bits, sizeof bits, 0) != static_cast<ssize_t>(sizeof bits)) {
      // Used when the kernel gives no random bytes: the process ID separates processes, and adding
      // the attempt gives each retry a different name.
      bits = static_cast<std::uint32_t>(::getpid()) * 2654435761U + static_cast<std::uint32_t>(attempt);
    }
    // Always eight lowercase digits, padded with zeros: 31 becomes "0000001f". Keep recognises
    // runs by this form, so the two must change together.
    const std::string name = fmt::format("{}-{:08x}", label, bits);
    auto dir = workspace.resolveRelative(localStoreAnalyticsJoinRelative(runs->Relative, name), "bundle run directory",
                                         false);
    if (!dir) return std::unexpected(dir.error());
    // Unlike MkdirAll, mkdir fails on an existing directory, so success proves that this call
    // created it and may own it.
    if (::mkdir(dir->Absolute.c_str(), 0700) == 0) {
      localStoreAnalyticsBundleRunDir out;
      out.absolute_ = dir->Absolute;
      out.relative_ = dir->Relative;
      out.runsAbsolute_ = runs->Absolute;
      return out;
    }
    lastError = errno;
  }
  return std::unexpected(errors::Wrapf("create bundle run directory", errors::FromErrno("mkdir", runs->Absolute, lastError)));
}

// Hands over the duty to delete. The source is emptied and marked as kept; otherwise its
// destructor would remove the directory the new owner is still using, for example when Create
// returns its result.
localStoreAnalyticsBundleRunDir::localStoreAnalyticsBundleRunDir(localStoreAnalyticsBundleRunDir&& other) noexcept
    : absolute_(std::move(other.absolute_)),
      relative_(std::move(other.relative_)),
      runsAbsolute_(std::move(other.runsAbsolute_)),
      keep_(other.keep_) {
  other.absolute_.clear();
  other.keep_ = true;
}

localStoreAnalyticsBundleRunDir::~localStoreAnalyticsBundleRunDir() {
  if (keep_ || absolute_.empty()) return;
  std::error_code ec;
  // Failure goes into the error code and is ignored, as a destructor has no way to report it.
  std::filesystem::remove_all(absolute_, ec);
}

// Makes this run permanent, then clears away the other bundle runs beside it. The flag is set
// first, so trouble during the cleanup cannot cost this run its directory. Labels are not
// compared, so runs with another label go too.
void localStoreAnalyticsBundleRunDir::Keep() {
  keep_ = true;
  // Entries are not followed: a link planted among the runs is removed
  // itself, never what it points to. Only names of the "<label>-<8 hex>"
  // form are bundle runs: anything else under runs/ (a collect run written
  // there, say) belongs to someone else and stays.
  const auto isBundleRun = [](const std::string& name) {
    // Ten is the shortest possible name: one label character, the dash and eight digits. In
    // "a-0000001f" the dash is at index 1, which is 10 - 9.
    if (name.size() < 10 || name[name.size() - 9] != '-') return false;
    return std::all_of(name.end() - 8, name.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
  };
  std::error_code ec;
  const std::string mine = std::filesystem::path(absolute_).filename().string();
  // Collected first and removed afterwards, because whether an iterator sees changes made to its
  // directory during the walk is unspecified.
  std::vector<std::filesystem::path> earlier;
  for (std::filesystem::directory_iterator it(runsAbsolute_, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name != mine && isBundleRun(name)) earlier.push_back(it->path());
  }
  for (const auto& path : earlier) {
    std::error_code removeError;
    // Each removal has its own error code, so one directory that cannot be deleted does not stop
    // the rest.
    std::filesystem::remove_all(path, removeError);
  }
}

// Loads a prepare part and returns its paths, raw bytes and decoded bundle together. A missing
// file and an unusable one get different subreasons, so callers can tell them apart.
std::expected<localStoreAnalyticsPreparePartBundle, errors::Error> readLocalStoreAnalyticsPreparePartBundle(
    const localStoreAnalyticsWorkspace& workspace, std::string_view path) {
  auto resolved = workspace.resolveRelative(path, "prepare part bundle", false);
  if (!resolved) return std::unexpected(resolved.error());
  auto fd = openLocalStoreAnalyticsWorkspaceFile(workspace, resolved->Absolute, "prepare part bundle", O_RDONLY);
  if (!fd) {
    // Only absence is reported as stale; other failures, such as denied access, are passed on
    // unchanged.
    if (errors::Is(fd.error(), errors::Condition::NotExist)) {
      return std::unexpected(invalidLocalStoreAnalyticsRequirement(
          fmt::format("prepare part bundle {} is missing; stale prepare artifact will be ignored",
                      strutil::Quote(path)),
          "prepare_part_stale"));
    }
    return std::unexpected(fd.error());
  }
  auto bytes = pathutils::ReadDescriptor(*fd, resolved->Absolute);
  if (!bytes) return std::unexpected(bytes.error());
  // One answer for text that does not decode, a wrong shape and a different version; the
  // underlying cause is not passed on.
  const auto invalid = [] {
    return std::unexpected(
        invalidLocalStoreAnalyticsRequirement("prepare part bundle is invalid", "prepare_part_invalid"));
  };
  auto decoded = jsonstrict::Decode(*bytes);
  if (!decoded) return invalid();
  auto bundle = localStoreAnalyticsBundleFromJSON(*decoded);
  if (!bundle || bundle->Version != kLocalStoreAnalyticsBundleVersion) return invalid();
  // The bytes are moved out only now, after decoding has finished with them.
  return localStoreAnalyticsPreparePartBundle{resolved->Absolute, resolved->Relative, std::move(*bytes),
                                              std::move(*bundle)};
}

// Joins with exactly one slash: "out/" and "runs" give "out/runs". An empty directory gives the
// bare name, without a leading slash that would make it absolute.
std::string localStoreAnalyticsJoinRelative(std::string_view dir, std::string_view name) {
  std::string out(dir);
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out.empty() ? std::string(name) : out + "/" + std::string(name);
}

// Stores the result as validation.json in the given directory and returns the path relative to the
// workspace, not the absolute one used for writing.
std::expected<std::string, errors::Error> writeLocalStoreAnalyticsBundleValidation(
    const localStoreAnalyticsWorkspace& workspace, std::string_view dir, std::string_view label,
    const localStoreAnalyticsBundleValidation& validation) {
  auto target = workspace.resolveRelative(localStoreAnalyticsJoinRelative(dir, "validation.json"), label, false);
  if (!target) return std::unexpected(target.error());
  if (auto wrote = writeLocalStoreAnalyticsJSONAtomic(target->Absolute, localStoreAnalyticsBundleValidationJSON(validation));
      !wrote) {
    return std::unexpected(wrote.error());
  }
  return target->Relative;
}

}  // namespace sellbox::app::storeengine
