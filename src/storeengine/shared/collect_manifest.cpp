// The records of a collect run's manifest (local-store-analytics-manifest/v3), their JSON forms and strict reader,
// and the seller's own account id read from the stored member list. The manifest is the run's only state, read back
// on resume, as an incremental base and by the bundle builder, so later builds' manifests must stay readable here;
// nothing in this file writes.
#include "storeengine/shared/collect_manifest.hpp"

#include <algorithm>
#include <chrono>
#include <set>
#include <type_traits>
#include <utility>

#include <nlohmann/json.hpp>

#include "errors/panic.hpp"
#include "storeengine/reasons.hpp"
#include "storeengine/shared/readers.hpp"
#include "storeengine/shared/record_codecs.hpp"
#include "pathutils/pathutils.hpp"
#include "strutil/rfc3339.hpp"
#include "strutil/sha256.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::storeengine {
namespace {

namespace f = jsonstrict::fields;

using Value = jsonstrict::Value;
using Fail = std::unexpected<errors::Error>;
using SamanResult = std::expected<void, errors::Error>;

// The manifest's reading rules: manifests of later builds stay readable as
// incremental bases.
using SamanDialect = LocalStoreAnalyticsLenientDialect;

// Short names for the emit and byte rules that the tables below repeat. Always keeps a key in the
// JSON even when its value is empty, and OmitEmpty leaves the key out.
constexpr auto samanAlways = f::Emit::Always;
constexpr auto samanOmitEmpty = f::Emit::OmitEmpty;
constexpr auto samanFrozen = f::Bytes::Frozen;

// --- member codecs of their own ---------------------------------------------------

struct SamanDateOrNullCodec {
  static bool Empty(const std::optional<std::string>& v) { return !v; }
  static bool Same(const std::optional<std::string>& a, const std::optional<std::string>& b) { return a == b; }
  // An absent date becomes an explicit null instead of a missing key, so a window without a start
  // writes "start_date": null.
  static Value Write(const std::optional<std::string>& v) { return v ? Value(*v) : Value(nullptr); }
  template <class D>
  static SamanResult Read(const Value& v, std::string_view key, std::optional<std::string>& out) {
    // The check itself has no branch for null and would refuse it like a number, so the null
    // promised in the message has to be handled by the record decoder before Read is called.
    if (!v.is_string()) return localStoreAnalyticsFieldTypeError(key, "a date text or null");
    out = v.get<std::string>();
    return {};
  }
};

// File references inside a manifest ignore keys they do not declare, like
// every other record of the manifest.
struct SamanFileReferenceCodec {
  // A reference on its own never counts as empty. Where one may be absent, as in
  // source_identity_file, the table wraps this codec in OptionalWith, which takes care of absence.
  static bool Empty(const LocalStoreAnalyticsFileReference&) { return false; }
  static bool Same(const LocalStoreAnalyticsFileReference& a, const LocalStoreAnalyticsFileReference& b) {
    // Compares the same seven members that Read lets through. A member added to the reference has
    // to be added here and to the known keys as well, or two differing references would count as
    // the same.
    return a.Path == b.Path && a.Bytes == b.Bytes && a.SHA256 == b.SHA256 && a.AdapterName == b.AdapterName &&
           a.AdapterRole == b.AdapterRole && a.Importable == b.Importable && a.Lineage == b.Lineage;
  }
  static Value Write(const LocalStoreAnalyticsFileReference& v) { return localStoreAnalyticsFileReferenceJSON(v); }
  template <class D>
  static SamanResult Read(const Value& v, std::string_view key, LocalStoreAnalyticsFileReference& out) {
    if (!v.is_object()) return localStoreAnalyticsFieldTypeError(key, "a file reference object");
    // Keys missing from this set are dropped without an error, so a new member of the reference
    // that is not listed here would be lost on reading even if the shared reader understood it.
    static const std::set<std::string, std::less<>> known = {"path",         "bytes",      "sha256", "adapter_name",
                                                             "adapter_role", "importable", "lineage"};
    // Copies the declared keys into a fresh object: {"path": "a", "note": 1} reaches the shared
    // reader as {"path": "a"}. Whether that reader objects to extra keys therefore does not matter
    // for a manifest.
    Value filtered = Value::object();
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (known.contains(it.key())) filtered[it.key()] = it.value();
    }
    auto ref = localStoreAnalyticsFileReferenceFromJSON(filtered);
    // The shared reader does not know which manifest member it is reading, so the member's key is
    // put in front of its message here.
    if (!ref) return Fail(errors::New("field " + std::string(key) + ": " + ref.error().Text()));
    out = std::move(*ref);
    return {};
  }
};

// Writes and reads the list one reference at a time through SamanFileReferenceCodec, so elements
// follow the same key filter and error texts as a single reference.
struct SamanFileReferencesCodec {
  using List = LocalStoreAnalyticsFileReferenceList;
  static bool Empty(const List& v) { return v.empty(); }
  // List equality compares the spools with their stored JSON records, not decoded references as
  // the single codec's Same does.
  static bool Same(const List& a, const List& b) { return a == b; }
  static Value Write(const List& v) {
    Value list = Value::array();
    // The loop decodes one stored reference per step, but the resulting array holds the whole list
    // in memory.
    for (const auto& ref : v) list.push_back(SamanFileReferenceCodec::Write(ref));
    return list;
  }
  template <class D>
  static SamanResult Read(const Value& v, std::string_view key, List& out) {
    if (!v.is_array()) return localStoreAnalyticsFieldTypeError(key, "a list of file references");
    // Items are appended to out without clearing it, so the caller must pass an empty list. A bad
    // item stops the loop and leaves the earlier ones in out; samanDecode discards the half-filled
    // record in that case. The error names the list's key, not the position of the item.
    for (const Value& item : v) {
      LocalStoreAnalyticsFileReference ref;
      if (auto r = SamanFileReferenceCodec::Read<D>(item, key, ref); !r) return r;
      out.push_back(ref);
    }
    return {};
  }
};

// A selection's wrong type is named by the member it sits in.
struct SamanSelectionCodec {
  static bool Empty(const LocalStoreAnalyticsSourceSelection&) { return false; }
  static bool Same(const LocalStoreAnalyticsSourceSelection& a, const LocalStoreAnalyticsSourceSelection& b) {
    return a == b;
  }
  static Value Write(const LocalStoreAnalyticsSourceSelection& s) {
    Value out = Value::object();
    out["command_path"] = s.CommandPath;
    out["schema_hash"] = s.SchemaHash;
    return out;
  }
  template <class D>
  static SamanResult Read(const Value& v, std::string_view key, LocalStoreAnalyticsSourceSelection& out) {
    if (!v.is_object()) return localStoreAnalyticsFieldTypeError(key, "an object");
    // The two texts are read in turn and the first failure is returned, so out may already hold a
    // command path when the schema hash is refused.
    if (auto r = localStoreAnalyticsFieldText(v, "command_path", out.CommandPath); !r) return r;
    return localStoreAnalyticsFieldText(v, "schema_hash", out.SchemaHash);
  }
};

// A JSON object from name to selection. The names are data, not declared keys, so none of them is
// filtered out or refused.
struct SamanSelectionsCodec {
  static bool Empty(const LocalStoreAnalyticsSourceSelections& v) { return v.empty(); }
  static bool Same(const LocalStoreAnalyticsSourceSelections& a, const LocalStoreAnalyticsSourceSelections& b) {
    return a == b;
  }
  static Value Write(const LocalStoreAnalyticsSourceSelections& v) {
    Value out = Value::object();
    for (const auto& [name, s] : v) out[name] = SamanSelectionCodec::Write(s);
    return out;
  }
  template <class D>
  static SamanResult Read(const Value& v, std::string_view key, LocalStoreAnalyticsSourceSelections& out) {
    if (!v.is_object()) return localStoreAnalyticsFieldTypeError(key, "an object");
    for (auto it = v.begin(); it != v.end(); ++it) {
      LocalStoreAnalyticsSourceSelection s;
      // The key handed down is that of the whole map. With {"x": 5} the error speaks of
      // source_selections and does not mention "x".
      if (auto r = SamanSelectionCodec::Read<D>(it.value(), key, s); !r) return r;
      out[it.key()] = std::move(s);
    }
    return {};
  }
};

// Leaves the shape check to the checkpoint's own reader and only adds the member's key to its
// error. Absence is handled by the OptionalWith wrapper in the dataset table.
struct SamanCheckpointCodec {
  static bool Empty(const LocalStoreAnalyticsCheckpoint&) { return false; }
  static bool Same(const LocalStoreAnalyticsCheckpoint& a, const LocalStoreAnalyticsCheckpoint& b) { return a == b; }
  static Value Write(const LocalStoreAnalyticsCheckpoint& v) { return localStoreAnalyticsCheckpointJSON(v); }
  template <class D>
  static SamanResult Read(const Value& v, std::string_view key, LocalStoreAnalyticsCheckpoint& out) {
    auto c = localStoreAnalyticsCheckpointFromJSON(v);
    if (!c) return Fail(errors::New("field " + std::string(key) + ": " + c.error().Text()));
    out = std::move(*c);
    return {};
  }
};

// A dataset's error: an object, or null when there is none.
struct SamanErrorObjectCodec {
  // Anything that is not an object counts as no error, including a text or a number set in memory.
  // Write follows the same rule and turns such a value into null.
  static bool Empty(const Value& v) { return !v.is_object(); }
  static bool Same(const Value& a, const Value& b) { return a == b; }
  static Value Write(const Value& v) { return v.is_object() ? v : Value(nullptr); }
  template <class D>
  static SamanResult Read(const Value& v, std::string_view key, Value& out) {
    // As with dates, a null arriving here would be refused, so null must be taken as absent before
    // this codec is called. The default Value of the Error member is already null, which then
    // stands for no error.
    if (!v.is_object()) return localStoreAnalyticsFieldTypeError(key, "an object or null");
    out = v;
    return {};
  }
};

// Records kept as they were written.
struct SamanRawListCodec {
  static bool Empty(const std::vector<Value>& v) { return v.empty(); }
  static bool Same(const std::vector<Value>& a, const std::vector<Value>& b) { return a == b; }
  static Value Write(const std::vector<Value>& v) {
    Value list = Value::array();
    for (const auto& e : v) list.push_back(e);
    return list;
  }
  template <class D>
  static SamanResult Read(const Value& v, std::string_view key, std::vector<Value>& out) {
    if (!v.is_array()) return localStoreAnalyticsFieldTypeError(key, "a list");
    // Elements are copied without looking at their type or keys, so a request record with members
    // this build does not know survives being read and written again. Like the other list codecs
    // this appends, so out must start empty.
    for (const Value& item : v) out.push_back(item);
    return {};
  }
};

}  // namespace

// --- the tables ----------------------------------------------------------------------
// Keys in the file's order. A record's name is what a value of the wrong type
// in its place is reported as.

static const auto& FieldsOf(std::type_identity<LocalStoreAnalyticsBaseReference>) {
  using B = LocalStoreAnalyticsBaseReference;
  // The unnamed type_identity parameter carries no data; it selects the overload for the record
  // type. The table is a local static, so it is built once on first use, and the language makes
  // that initialization safe across threads. The other tables work the same way.
  static const auto table = f::Record<B>("base", samanFrozen, f::Member("run_id", &B::RunID, samanAlways),
                                         f::Member("manifest_path", &B::ManifestPath, samanAlways),
                                         f::Member("manifest_sha256", &B::ManifestSHA256, samanAlways));
  return table;
}

static const auto& FieldsOf(std::type_identity<LocalStoreAnalyticsRequestedWindow>) {
  using W = LocalStoreAnalyticsRequestedWindow;
  // The start may be missing and goes through the date-or-null codec, while the end is a plain
  // text member. A window of only an end date writes both keys, the first as null.
  static const auto table = f::Record<W>("requested_window", samanFrozen,
                                         f::MemberWith<SamanDateOrNullCodec>("start_date", &W::StartDate, samanAlways),
                                         f::Member("end_date", &W::EndDate, samanAlways));
  return table;
}

static const auto& FieldsOf(std::type_identity<LocalStoreAnalyticsWorkspaceBinding>) {
  using W = LocalStoreAnalyticsWorkspaceBinding;
  static const auto table =
      f::Record<W>("workspace_binding", samanFrozen, f::Member("root_fingerprint", &W::RootFingerprint, samanAlways),
                   f::Member("run_dir", &W::RunDir, samanAlways));
  return table;
}

static const auto& FieldsOf(std::type_identity<LocalStoreAnalyticsWatermark>) {
  using W = LocalStoreAnalyticsWatermark;
  static const auto table = f::Record<W>("watermark", samanFrozen, f::Member("kind", &W::Kind, samanAlways),
                                         f::Member("value", &W::Value, samanAlways));
  return table;
}

static const auto& FieldsOf(std::type_identity<LocalStoreAnalyticsDatasetManifest>) {
  using D = LocalStoreAnalyticsDatasetManifest;
  // The OmitEmpty members are the watermarks, source_paths, files, source_selections and
  // checkpoint: an entry without them has no such keys. The rest are written even when zero, false
  // or empty, and error appears as null when there is none. Changing a member's emit rule changes
  // the bytes of newly written manifests, and with them any hash taken over the file.
  static const auto table = f::Record<D>(
      "datasets", samanFrozen, f::Member("dataset", &D::Dataset, samanAlways),
      f::Member("data_shape", &D::DataShape, samanAlways), f::Member("status", &D::Status, samanAlways),
      f::Member("fetch_mode", &D::FetchMode, samanAlways), f::Member("apply_mode", &D::ApplyMode, samanAlways),
      f::Member("business_keys", &D::BusinessKeys, samanAlways),
      f::Member("requested_window", &D::RequestedWindow, samanAlways),
      f::Member("effective_fetch_window", &D::EffectiveFetchWindow, samanAlways),
      f::Member("overlap_days", &D::OverlapDays, samanAlways),
      f::Member("watermark_before", &D::WatermarkBefore, samanOmitEmpty),
      f::Member("watermark_after", &D::WatermarkAfter, samanOmitEmpty),
      f::Member("task_complete", &D::TaskComplete, samanAlways),
      f::Member("source_complete", &D::SourceComplete, samanAlways),
      f::Member("items_seen", &D::ItemsSeen, samanAlways), f::Member("unique_items", &D::UniqueItems, samanAlways),
      f::Member("duplicate_items", &D::DuplicateItems, samanAlways),
      f::Member("stop_reason", &D::StopReason, samanAlways), f::Member("unchanged", &D::Unchanged, samanAlways),
      f::Member("source_paths", &D::SourcePaths, samanOmitEmpty),
      f::MemberWith<SamanFileReferencesCodec>("files", &D::Files, samanOmitEmpty),
      f::MemberWith<SamanSelectionsCodec>("source_selections", &D::SourceSelections, samanOmitEmpty),
      f::MemberWith<f::OptionalWith<SamanCheckpointCodec>>("checkpoint", &D::Checkpoint, samanOmitEmpty),
      f::MemberWith<SamanErrorObjectCodec>("error", &D::Error, samanAlways));
  return table;
}

static const auto& FieldsOf(std::type_identity<LocalStoreAnalyticsManifest>) {
  using M = LocalStoreAnalyticsManifest;
  // Optional members follow two conventions here. completed_at and base are always written, so an
  // unfinished run without a base still shows both keys, whereas source_identity_path,
  // source_identity_file and identity_selection are left out when empty. Nested records such as
  // datasets and workspace_binding are described by their own tables above.
  static const auto table = f::Record<M>(
      "manifest", samanFrozen, f::Member("schema", &M::Schema, samanAlways),
      f::Member("run_id", &M::RunID, samanAlways), f::Member("sync_mode", &M::SyncMode, samanAlways),
      f::MemberWith<LocalStoreAnalyticsInstantCodec>("created_at", &M::CreatedAt, samanAlways),
      f::MemberWith<LocalStoreAnalyticsInstantCodec>("updated_at", &M::UpdatedAt, samanAlways),
      f::MemberWith<f::OptionalWith<LocalStoreAnalyticsInstantCodec>>("completed_at", &M::CompletedAt, samanAlways),
      f::Member("status", &M::Status, samanAlways), f::Member("plan_hash", &M::PlanHash, samanAlways),
      f::Member("base", &M::Base, samanAlways), f::Member("requested_window", &M::RequestedWindow, samanAlways),
      f::Member("workspace_binding", &M::WorkspaceBinding, samanAlways),
      f::MemberWith<SamanFileReferenceCodec>("execution_plan", &M::ExecutionPlan, samanAlways),
      f::Member("source_identity_path", &M::SourceIdentityPath, samanOmitEmpty),
      f::MemberWith<f::OptionalWith<SamanFileReferenceCodec>>("source_identity_file", &M::SourceIdentityFile,
                                                              samanOmitEmpty),
      f::MemberWith<f::OptionalWith<SamanSelectionCodec>>("identity_selection", &M::IdentitySelection, samanOmitEmpty),
      f::Member("datasets", &M::Datasets, samanAlways),
      f::MemberWith<SamanRawListCodec>("sync_requests", &M::SyncRequests, samanAlways));
  return table;
}

// --- JSON forms ---------------------------------------------------------------

namespace {

// The shared path of the FromJSON functions below, which gives them the same lenient dialect. T
// must be default constructible, because members are filled in place; on a failure the partly
// filled record is dropped and only the error is returned.
template <class T>
std::expected<T, errors::Error> samanDecode(const Value& value) {
  T out;
  if (auto r = f::Decode<SamanDialect>(value, out); !r) return Fail(std::move(r.error()));
  return out;
}

}  // namespace

// These writers differ only in their argument type, which picks the FieldsOf table to encode with.
// Key order and the handling of empty members therefore change in the tables, not here.
Value localStoreAnalyticsBaseReferenceJSON(const LocalStoreAnalyticsBaseReference& b) { return f::Encode(b); }
Value localStoreAnalyticsRequestedWindowJSON(const LocalStoreAnalyticsRequestedWindow& w) { return f::Encode(w); }
Value localStoreAnalyticsWorkspaceBindingJSON(const LocalStoreAnalyticsWorkspaceBinding& b) { return f::Encode(b); }
Value localStoreAnalyticsWatermarkJSON(const LocalStoreAnalyticsWatermark& w) { return f::Encode(w); }
Value localStoreAnalyticsDatasetManifestJSON(const LocalStoreAnalyticsDatasetManifest& d) { return f::Encode(d); }
Value localStoreAnalyticsManifestJSON(const LocalStoreAnalyticsManifest& m) { return f::Encode(m); }

std::expected<LocalStoreAnalyticsBaseReference, errors::Error> localStoreAnalyticsBaseReferenceFromJSON(
    const Value& value) {
  return samanDecode<LocalStoreAnalyticsBaseReference>(value);
}

std::expected<LocalStoreAnalyticsRequestedWindow, errors::Error> localStoreAnalyticsRequestedWindowFromJSON(
    const Value& value) {
  return samanDecode<LocalStoreAnalyticsRequestedWindow>(value);
}

std::expected<LocalStoreAnalyticsWorkspaceBinding, errors::Error> localStoreAnalyticsWorkspaceBindingFromJSON(
    const Value& value) {
  return samanDecode<LocalStoreAnalyticsWorkspaceBinding>(value);
}

std::expected<LocalStoreAnalyticsWatermark, errors::Error> localStoreAnalyticsWatermarkFromJSON(const Value& value) {
  return samanDecode<LocalStoreAnalyticsWatermark>(value);
}

std::expected<LocalStoreAnalyticsManifest, errors::Error> localStoreAnalyticsManifestFromJSON(const Value& value) {
  return samanDecode<LocalStoreAnalyticsManifest>(value);
}

// --- strict reading -----------------------------------------------------------

std::expected<void, errors::Error> decodeLocalStoreAnalyticsStrictDocument(
    std::string_view bytes, std::string_view noun,
    const std::function<std::expected<void, errors::Error>(const Value&)>& decode) {
  // For the noun "manifest" the messages start with "parse local store analytics manifest".
  const std::string prefix = "parse local store analytics " + std::string(noun);
  // The first value is mapped before anything after it is looked at, so a
  // wrong type is reported as such even when more data follows.
  auto first = jsonstrict::DecodeFirst(bytes);
  if (!first) return Fail(errors::New(prefix + ": " + first.error().message));
  // decode runs before the rest of the bytes is checked, so whatever it stored must not be used
  // until this function has succeeded. decodeLocalStoreAnalyticsStrictRecord keeps to this by
  // returning its record only after success.
  if (auto mapped = decode(*first); !mapped) return Fail(errors::Wrapf(prefix, mapped.error()));
  // A second parse of the same bytes, this time as one complete document. For a valid record
  // followed by " x" the first parse and the mapping succeed and this one fails as trailing data;
  // if the record also had a member of the wrong type, the type error would have been returned
  // already.
  auto whole = jsonstrict::Decode(bytes);
  if (!whole) return Fail(errors::New(prefix + ": trailing data: " + whole.error().message));
  return {};
}

std::expected<std::string, errors::Error> readLocalStoreAnalyticsDocument(const std::string& absolutePath,
                                                                         std::string_view noun) {
  auto bytes = pathutils::ReadFile(absolutePath);
  // Wrapf keeps the file error as the cause, and the noun tells which document could not be read.
  if (!bytes) return Fail(errors::Wrapf("read local store analytics " + std::string(noun), bytes.error()));
  return bytes;
}

std::expected<LocalStoreAnalyticsManifest, errors::Error> decodeLocalStoreAnalyticsManifest(std::string_view bytes) {
  return decodeLocalStoreAnalyticsStrictRecord(bytes, "manifest", localStoreAnalyticsManifestFromJSON);
}

std::expected<LocalStoreAnalyticsManifest, errors::Error> readLocalStoreAnalyticsManifest(
    const std::string& absolutePath) {
  // Goes through the same strict decoding as decodeLocalStoreAnalyticsManifest, so a manifest is
  // judged alike whether it comes from a file or from memory. Only the read error is added.
  return readLocalStoreAnalyticsStrictRecord(absolutePath, "manifest", localStoreAnalyticsManifestFromJSON);
}

// --- loose values and identity --------------------------------------------------

bool isLocalStoreAnalyticsSHA256(std::string_view text) {
  // The trimming is for the check alone and the caller's text stays as it was. A digest with a
  // trailing newline or upper-case digits passes here but still differs from the bare lower-case
  // form in a plain comparison.
  return strutil::IsSHA256Hex(strutil::TrimView(text), true);
}

// Three outcomes: true, false, or nullopt for no usable answer. A null pointer stands for a
// missing key. " TRUE " gives true, while the number 1, a JSON null and the text "yes" give
// nullopt.
std::optional<bool> localStoreAnalyticsIdentitySelf(const Value* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_boolean()) return value->get<bool>();
  if (!value->is_string()) return std::nullopt;
  // The view points into the JSON value's own string, so no copy is made; it is used only while
  // that value is alive.
  std::string_view text = strutil::TrimView(value->get_ref<const std::string&>());
  if (strutil::EqualFold(text, "true")) return true;
  if (strutil::EqualFold(text, "false")) return false;
  return std::nullopt;
}

namespace {

// Identity failures share one reason and exit code, and callers can tell them apart by the
// subreason.
errors::Error samanIdentityInvalid(std::string message, std::string subreason) {
  return errors::NewValidation(std::move(message), {errors::WithReason(reasons::kSourceIdentityInvalid),
                                                    errors::WithSubreason(std::move(subreason)),
                                                    errors::WithExitCode(30)});
}

// Walks the whole response depth first, so members are found whatever envelope surrounds the list.
// The set merges repeats: an account listed on two levels with the same id counts once.
void samanCollectSelfIDs(const Value& value, std::set<std::string>& ids) {
  if (value.is_object()) {
    // A missing or unreadable self flag counts as not self, so only a clear true contributes an
    // id.
    if (localStoreAnalyticsIdentitySelf(jsonstrict::Member(value, "self")).value_or(false)) {
      std::string id = localStoreAnalyticsIDString(jsonstrict::Member(value, "zelId"));
      // zel_id is consulted only when zelId gives an empty id; if both are filled, zelId wins and
      // the other is ignored. A self member with neither adds nothing and does not count towards
      // the uniqueness check.
      if (id.empty()) id = localStoreAnalyticsIDString(jsonstrict::Member(value, "zel_id"));
      if (!id.empty()) ids.insert(std::move(id));
    }
    // The search goes on below an object that has already given an id, because a self member may
    // contain further members.
    for (const auto& member : value) samanCollectSelfIDs(member, ids);
  } else if (value.is_array()) {
    for (const auto& item : value) samanCollectSelfIDs(item, ids);
  }
}

}  // namespace

std::expected<std::string, errors::Error> uniqueLocalStoreAnalyticsSelfZelID(std::string_view bytes) {
  auto decoded = jsonstrict::Decode(bytes);
  if (!decoded) {
    const auto kind = decoded.error().kind;
    // Extra data after a complete value gets a message of its own, but the same subreason as
    // malformed JSON, so code that branches on the subreason sees one case.
    if (kind == jsonstrict::DecodeErrorKind::Trailing || kind == jsonstrict::DecodeErrorKind::MultipleValues) {
      return Fail(samanIdentityInvalid("source identity response contains trailing JSON data",
                                       "source_identity_json_invalid"));
    }
    return Fail(samanIdentityInvalid("source identity response is not valid JSON: " + decoded.error().message,
                                     "source_identity_json_invalid"));
  }
  std::set<std::string> ids;
  samanCollectSelfIDs(*decoded, ids);
  // Finding none is refused just like finding several, since no id can then be chosen. Self
  // members with ids 7, 7 and 9 leave two entries in the set, and the message ends with "found 2".
  if (ids.size() != 1) {
    return Fail(samanIdentityInvalid(
        "source identity must contain exactly one distinct zelId among self=true members; found " +
            std::to_string(ids.size()),
        "source_identity_not_unique"));
  }
  return *ids.begin();
}

// The spool stores this text as the record, and list equality rests on it. The form has to stay
// one that decode can read back.
std::string LocalStoreAnalyticsFileReferenceList::encode(const LocalStoreAnalyticsFileReference& ref) {
  return jsonstrict::Encode(localStoreAnalyticsFileReferenceJSON(ref));
}

// Records enter the spool only through encode or as copies of stored records, so one that does not
// read back means broken internal state, not bad input. That is why this panics instead of
// returning an error.
LocalStoreAnalyticsFileReference LocalStoreAnalyticsFileReferenceList::decode(const std::string& record) {
  auto value = jsonstrict::Decode(record);
  if (!value) errors::panic("file reference list: a stored reference does not decode: " + value.error().message);
  auto ref = localStoreAnalyticsFileReferenceFromJSON(*value);
  if (!ref) errors::panic("file reference list: " + ref.error().Text());
  return std::move(*ref);
}

// Each call opens a reader at record i and parses that record, so a pass over the list is better
// done with the iterators. The result is a const copy: assigning to a member of list[i] does not
// compile, where it would otherwise change a temporary and be lost. The index must be below
// size().
const LocalStoreAnalyticsFileReference LocalStoreAnalyticsFileReferenceList::operator[](std::size_t i) const {
  auto reader = spool_.readFrom(i, 1 << 12);
  std::string record;
  reader.next(record);
  return decode(record);
}

void LocalStoreAnalyticsFileReferenceList::push_back(const LocalStoreAnalyticsFileReference& ref) {
  spool_.append(encode(ref));
}

void LocalStoreAnalyticsFileReferenceList::replace(std::size_t i, const LocalStoreAnalyticsFileReference& ref) {
  // The new list is built aside and swapped in at the end, so the reader has an unchanged spool to
  // read from during the loop.
  LocalStoreAnalyticsRecordSpool rewritten(1);
  auto reader = spool_.readFrom(0);
  std::string record;
  // With three records and i = 1 the new spool gets the first record, the encoded ref and the
  // third record; the others are copied as text without decoding. An i at or beyond the size
  // matches nothing and leaves the contents as they were. The cost is one full copy of the list
  // per call.
  for (std::size_t at = 0; reader.next(record); ++at) rewritten.append(at == i ? encode(ref) : record);
  spool_.swap(rewritten);
}

// Changes the whole list in a single pass. Calling replace for each reference would copy the list
// each time: for 100 references, 10000 record copies instead of 100.
void LocalStoreAnalyticsFileReferenceList::markNoneImportable() {
  LocalStoreAnalyticsRecordSpool rewritten(1);
  auto reader = spool_.readFrom(0);
  std::string record;
  while (reader.next(record)) {
    LocalStoreAnalyticsFileReference ref = decode(record);
    // Only references that are still importable are encoded again; the others are passed on as the
    // text they were stored as. Running this twice gives the same list as running it once.
    if (ref.Importable) {
      ref.Importable = false;
      record = encode(ref);
    }
    rewritten.append(record);
  }
  // Until this swap the list still holds the old flags, so a reader of the list never meets a
  // half-changed mixture from within this pass.
  spool_.swap(rewritten);
}

}  // namespace sellbox::storeengine
