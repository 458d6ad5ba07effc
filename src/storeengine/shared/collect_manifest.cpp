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
using samanResult = std::expected<void, errors::Error>;

// The manifest's reading rules: manifests of later builds stay readable as
// incremental bases.
using samanDialect = localStoreAnalyticsLenientDialect;

constexpr auto samanAlways = f::Emit::Always;
constexpr auto samanOmitEmpty = f::Emit::OmitEmpty;
constexpr auto samanFrozen = f::Bytes::Frozen;

// --- member codecs of their own ---------------------------------------------------

struct samanDateOrNullCodec {
  static bool Empty(const std::optional<std::string>& v) { return !v; }
  static bool Same(const std::optional<std::string>& a, const std::optional<std::string>& b) { return a == b; }
  static Value Write(const std::optional<std::string>& v) { return v ? Value(*v) : Value(nullptr); }
  template <class D>
  static samanResult Read(const Value& v, std::string_view key, std::optional<std::string>& out) {
    if (!v.is_string()) return localStoreAnalyticsFieldTypeError(key, "a date text or null");
    out = v.get<std::string>();
    return {};
  }
};

// File references inside a manifest ignore keys they do not declare, like
// every other record of the manifest.
struct samanFileReferenceCodec {
  static bool Empty(const localStoreAnalyticsFileReference&) { return false; }
  static bool Same(const localStoreAnalyticsFileReference& a, const localStoreAnalyticsFileReference& b) {
    return a.Path == b.Path && a.Bytes == b.Bytes && a.SHA256 == b.SHA256 && a.AdapterName == b.AdapterName &&
           a.AdapterRole == b.AdapterRole && a.Importable == b.Importable && a.Lineage == b.Lineage;
  }
  static Value Write(const localStoreAnalyticsFileReference& v) { return localStoreAnalyticsFileReferenceJSON(v); }
  template <class D>
  static samanResult Read(const Value& v, std::string_view key, localStoreAnalyticsFileReference& out) {
    if (!v.is_object()) return localStoreAnalyticsFieldTypeError(key, "a file reference object");
    static const std::set<std::string, std::less<>> known = {"path",         "bytes",      "sha256", "adapter_name",
                                                             "adapter_role", "importable", "lineage"};
    Value filtered = Value::object();
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (known.contains(it.key())) filtered[it.key()] = it.value();
    }
    auto ref = localStoreAnalyticsFileReferenceFromJSON(filtered);
    if (!ref) return Fail(errors::New("field " + std::string(key) + ": " + ref.error().Text()));
    out = std::move(*ref);
    return {};
  }
};

struct samanFileReferencesCodec {
  using List = localStoreAnalyticsFileReferenceList;
  static bool Empty(const List& v) { return v.empty(); }
  static bool Same(const List& a, const List& b) { return a == b; }
  static Value Write(const List& v) {
    Value list = Value::array();
    for (const auto& ref : v) list.push_back(samanFileReferenceCodec::Write(ref));
    return list;
  }
  template <class D>
  static samanResult Read(const Value& v, std::string_view key, List& out) {
    if (!v.is_array()) return localStoreAnalyticsFieldTypeError(key, "a list of file references");
    for (const Value& item : v) {
      localStoreAnalyticsFileReference ref;
      if (auto r = samanFileReferenceCodec::Read<D>(item, key, ref); !r) return r;
      out.push_back(ref);
    }
    return {};
  }
};

// A selection's wrong type is named by the member it sits in.
struct samanSelectionCodec {
  static bool Empty(const localStoreAnalyticsSourceSelection&) { return false; }
  static bool Same(const localStoreAnalyticsSourceSelection& a, const localStoreAnalyticsSourceSelection& b) {
    return a == b;
  }
  static Value Write(const localStoreAnalyticsSourceSelection& s) {
    Value out = Value::object();
    out["command_path"] = s.CommandPath;
    out["schema_hash"] = s.SchemaHash;
    return out;
  }
  template <class D>
  static samanResult Read(const Value& v, std::string_view key, localStoreAnalyticsSourceSelection& out) {
    if (!v.is_object()) return localStoreAnalyticsFieldTypeError(key, "an object");
    if (auto r = localStoreAnalyticsFieldText(v, "command_path", out.CommandPath); !r) return r;
    return localStoreAnalyticsFieldText(v, "schema_hash", out.SchemaHash);
  }
};

struct samanSelectionsCodec {
  static bool Empty(const localStoreAnalyticsSourceSelections& v) { return v.empty(); }
  static bool Same(const localStoreAnalyticsSourceSelections& a, const localStoreAnalyticsSourceSelections& b) {
    return a == b;
  }
  static Value Write(const localStoreAnalyticsSourceSelections& v) {
    Value out = Value::object();
    for (const auto& [name, s] : v) out[name] = samanSelectionCodec::Write(s);
    return out;
  }
  template <class D>
  static samanResult Read(const Value& v, std::string_view key, localStoreAnalyticsSourceSelections& out) {
    if (!v.is_object()) return localStoreAnalyticsFieldTypeError(key, "an object");
    for (auto it = v.begin(); it != v.end(); ++it) {
      localStoreAnalyticsSourceSelection s;
      if (auto r = samanSelectionCodec::Read<D>(it.value(), key, s); !r) return r;
      out[it.key()] = std::move(s);
    }
    return {};
  }
};

struct samanCheckpointCodec {
  static bool Empty(const localStoreAnalyticsCheckpoint&) { return false; }
  static bool Same(const localStoreAnalyticsCheckpoint& a, const localStoreAnalyticsCheckpoint& b) { return a == b; }
  static Value Write(const localStoreAnalyticsCheckpoint& v) { return localStoreAnalyticsCheckpointJSON(v); }
  template <class D>
  static samanResult Read(const Value& v, std::string_view key, localStoreAnalyticsCheckpoint& out) {
    auto c = localStoreAnalyticsCheckpointFromJSON(v);
    if (!c) return Fail(errors::New("field " + std::string(key) + ": " + c.error().Text()));
    out = std::move(*c);
    return {};
  }
};

// A dataset's error: an object, or null when there is none.
struct samanErrorObjectCodec {
  static bool Empty(const Value& v) { return !v.is_object(); }
  static bool Same(const Value& a, const Value& b) { return a == b; }
  static Value Write(const Value& v) { return v.is_object() ? v : Value(nullptr); }
  template <class D>
  static samanResult Read(const Value& v, std::string_view key, Value& out) {
    if (!v.is_object()) return localStoreAnalyticsFieldTypeError(key, "an object or null");
    out = v;
    return {};
  }
};

// Records kept as they were written.
struct samanRawListCodec {
  static bool Empty(const std::vector<Value>& v) { return v.empty(); }
  static bool Same(const std::vector<Value>& a, const std::vector<Value>& b) { return a == b; }
  static Value Write(const std::vector<Value>& v) {
    Value list = Value::array();
    for (const auto& e : v) list.push_back(e);
    return list;
  }
  template <class D>
  static samanResult Read(const Value& v, std::string_view key, std::vector<Value>& out) {
    if (!v.is_array()) return localStoreAnalyticsFieldTypeError(key, "a list");
    for (const Value& item : v) out.push_back(item);
    return {};
  }
};

}  // namespace

// --- the tables ----------------------------------------------------------------------
// Keys in the file's order. A record's name is what a value of the wrong type
// in its place is reported as.

static const auto& FieldsOf(std::type_identity<localStoreAnalyticsBaseReference>) {
  using B = localStoreAnalyticsBaseReference;
  static const auto table = f::Record<B>("base", samanFrozen, f::Member("run_id", &B::RunID, samanAlways),
                                         f::Member("manifest_path", &B::ManifestPath, samanAlways),
                                         f::Member("manifest_sha256", &B::ManifestSHA256, samanAlways));
  return table;
}

static const auto& FieldsOf(std::type_identity<localStoreAnalyticsRequestedWindow>) {
  using W = localStoreAnalyticsRequestedWindow;
  static const auto table = f::Record<W>("requested_window", samanFrozen,
                                         f::MemberWith<samanDateOrNullCodec>("start_date", &W::StartDate, samanAlways),
                                         f::Member("end_date", &W::EndDate, samanAlways));
  return table;
}

static const auto& FieldsOf(std::type_identity<localStoreAnalyticsWorkspaceBinding>) {
  using W = localStoreAnalyticsWorkspaceBinding;
  static const auto table =
      f::Record<W>("workspace_binding", samanFrozen, f::Member("root_fingerprint", &W::RootFingerprint, samanAlways),
                   f::Member("run_dir", &W::RunDir, samanAlways));
  return table;
}

static const auto& FieldsOf(std::type_identity<localStoreAnalyticsWatermark>) {
  using W = localStoreAnalyticsWatermark;
  static const auto table = f::Record<W>("watermark", samanFrozen, f::Member("kind", &W::Kind, samanAlways),
                                         f::Member("value", &W::Value, samanAlways));
  return table;
}

static const auto& FieldsOf(std::type_identity<localStoreAnalyticsDatasetManifest>) {
  using D = localStoreAnalyticsDatasetManifest;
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
      f::MemberWith<samanFileReferencesCodec>("files", &D::Files, samanOmitEmpty),
      f::MemberWith<samanSelectionsCodec>("source_selections", &D::SourceSelections, samanOmitEmpty),
      f::MemberWith<f::OptionalWith<samanCheckpointCodec>>("checkpoint", &D::Checkpoint, samanOmitEmpty),
      f::MemberWith<samanErrorObjectCodec>("error", &D::Error, samanAlways));
  return table;
}

static const auto& FieldsOf(std::type_identity<localStoreAnalyticsManifest>) {
  using M = localStoreAnalyticsManifest;
  static const auto table = f::Record<M>(
      "manifest", samanFrozen, f::Member("schema", &M::Schema, samanAlways),
      f::Member("run_id", &M::RunID, samanAlways), f::Member("sync_mode", &M::SyncMode, samanAlways),
      f::MemberWith<localStoreAnalyticsInstantCodec>("created_at", &M::CreatedAt, samanAlways),
      f::MemberWith<localStoreAnalyticsInstantCodec>("updated_at", &M::UpdatedAt, samanAlways),
      f::MemberWith<f::OptionalWith<localStoreAnalyticsInstantCodec>>("completed_at", &M::CompletedAt, samanAlways),
      f::Member("status", &M::Status, samanAlways), f::Member("plan_hash", &M::PlanHash, samanAlways),
      f::Member("base", &M::Base, samanAlways), f::Member("requested_window", &M::RequestedWindow, samanAlways),
      f::Member("workspace_binding", &M::WorkspaceBinding, samanAlways),
      f::MemberWith<samanFileReferenceCodec>("execution_plan", &M::ExecutionPlan, samanAlways),
      f::Member("source_identity_path", &M::SourceIdentityPath, samanOmitEmpty),
      f::MemberWith<f::OptionalWith<samanFileReferenceCodec>>("source_identity_file", &M::SourceIdentityFile,
                                                              samanOmitEmpty),
      f::MemberWith<f::OptionalWith<samanSelectionCodec>>("identity_selection", &M::IdentitySelection, samanOmitEmpty),
      f::Member("datasets", &M::Datasets, samanAlways),
      f::MemberWith<samanRawListCodec>("sync_requests", &M::SyncRequests, samanAlways));
  return table;
}

// --- JSON forms ---------------------------------------------------------------

namespace {

template <class T>
std::expected<T, errors::Error> samanDecode(const Value& value) {
  T out;
  if (auto r = f::Decode<samanDialect>(value, out); !r) return Fail(std::move(r.error()));
  return out;
}

}  // namespace

Value localStoreAnalyticsBaseReferenceJSON(const localStoreAnalyticsBaseReference& b) { return f::Encode(b); }
Value localStoreAnalyticsRequestedWindowJSON(const localStoreAnalyticsRequestedWindow& w) { return f::Encode(w); }
Value localStoreAnalyticsWorkspaceBindingJSON(const localStoreAnalyticsWorkspaceBinding& b) { return f::Encode(b); }
Value localStoreAnalyticsWatermarkJSON(const localStoreAnalyticsWatermark& w) { return f::Encode(w); }
Value localStoreAnalyticsDatasetManifestJSON(const localStoreAnalyticsDatasetManifest& d) { return f::Encode(d); }
Value localStoreAnalyticsManifestJSON(const localStoreAnalyticsManifest& m) { return f::Encode(m); }

std::expected<localStoreAnalyticsBaseReference, errors::Error> localStoreAnalyticsBaseReferenceFromJSON(
    const Value& value) {
  return samanDecode<localStoreAnalyticsBaseReference>(value);
}

std::expected<localStoreAnalyticsRequestedWindow, errors::Error> localStoreAnalyticsRequestedWindowFromJSON(
    const Value& value) {
  return samanDecode<localStoreAnalyticsRequestedWindow>(value);
}

std::expected<localStoreAnalyticsWorkspaceBinding, errors::Error> localStoreAnalyticsWorkspaceBindingFromJSON(
    const Value& value) {
  return samanDecode<localStoreAnalyticsWorkspaceBinding>(value);
}

std::expected<localStoreAnalyticsWatermark, errors::Error> localStoreAnalyticsWatermarkFromJSON(const Value& value) {
  return samanDecode<localStoreAnalyticsWatermark>(value);
}

std::expected<localStoreAnalyticsManifest, errors::Error> localStoreAnalyticsManifestFromJSON(const Value& value) {
  return samanDecode<localStoreAnalyticsManifest>(value);
}

// --- strict reading -----------------------------------------------------------

std::expected<void, errors::Error> decodeLocalStoreAnalyticsStrictDocument(
    std::string_view bytes, std::string_view noun,
    const std::function<std::expected<void, errors::Error>(const Value&)>& decode) {
  const std::string prefix = "parse local store analytics " + std::string(noun);
  // The first value is mapped before anything after it is looked at, so a
  // wrong type is reported as such even when more data follows.
  auto first = jsonstrict::DecodeFirst(bytes);
  if (!first) return Fail(errors::New(prefix + ": " + first.error().message));
  if (auto mapped = decode(*first); !mapped) return Fail(errors::Wrapf(prefix, mapped.error()));
  auto whole = jsonstrict::Decode(bytes);
  if (!whole) return Fail(errors::New(prefix + ": trailing data: " + whole.error().message));
  return {};
}

std::expected<localStoreAnalyticsManifest, errors::Error> decodeLocalStoreAnalyticsManifest(std::string_view bytes) {
  localStoreAnalyticsManifest manifest;
  auto decoded = decodeLocalStoreAnalyticsStrictDocument(bytes, "manifest",
                                                         [&](const Value& value) -> std::expected<void, errors::Error> {
                                                           auto m = localStoreAnalyticsManifestFromJSON(value);
                                                           if (!m) return Fail(m.error());
                                                           manifest = std::move(*m);
                                                           return {};
                                                         });
  if (!decoded) return Fail(decoded.error());
  return manifest;
}

std::expected<localStoreAnalyticsManifest, errors::Error> readLocalStoreAnalyticsManifest(
    const std::string& absolutePath) {
  auto bytes = pathutils::ReadFile(absolutePath);
  if (!bytes) return Fail(errors::Wrapf("read local store analytics manifest", bytes.error()));
  return decodeLocalStoreAnalyticsManifest(*bytes);
}

// --- loose values and identity --------------------------------------------------

bool isLocalStoreAnalyticsSHA256(std::string_view text) {
  return strutil::IsSHA256Hex(strutil::TrimView(text), true);
}

std::optional<bool> localStoreAnalyticsIdentitySelf(const Value* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_boolean()) return value->get<bool>();
  if (!value->is_string()) return std::nullopt;
  std::string_view text = strutil::TrimView(value->get_ref<const std::string&>());
  if (strutil::EqualFold(text, "true")) return true;
  if (strutil::EqualFold(text, "false")) return false;
  return std::nullopt;
}

namespace {

errors::Error samanIdentityInvalid(std::string message, std::string subreason) {
  return errors::NewValidation(std::move(message), {errors::WithReason(reasons::kSourceIdentityInvalid),
                                                    errors::WithSubreason(std::move(subreason)),
                                                    errors::WithExitCode(30)});
}

void samanCollectSelfIDs(const Value& value, std::set<std::string>& ids) {
  if (value.is_object()) {
    if (localStoreAnalyticsIdentitySelf(jsonstrict::Member(value, "self")).value_or(false)) {
      std::string id = localStoreAnalyticsIDString(jsonstrict::Member(value, "zelId"));
      if (id.empty()) id = localStoreAnalyticsIDString(jsonstrict::Member(value, "zel_id"));
      if (!id.empty()) ids.insert(std::move(id));
    }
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
    if (kind == jsonstrict::DecodeErrorKind::Trailing || kind == jsonstrict::DecodeErrorKind::MultipleValues) {
      return Fail(samanIdentityInvalid("source identity response contains trailing JSON data",
                                       "source_identity_json_invalid"));
    }
    return Fail(samanIdentityInvalid("source identity response is not valid JSON: " + decoded.error().message,
                                     "source_identity_json_invalid"));
  }
  std::set<std::string> ids;
  samanCollectSelfIDs(*decoded, ids);
  if (ids.size() != 1) {
    return Fail(samanIdentityInvalid(
        "source identity must contain exactly one distinct zelId among self=true members; found " +
            std::to_string(ids.size()),
        "source_identity_not_unique"));
  }
  return *ids.begin();
}

std::string localStoreAnalyticsFileReferenceList::encode(const localStoreAnalyticsFileReference& ref) {
  return jsonstrict::Encode(localStoreAnalyticsFileReferenceJSON(ref));
}

localStoreAnalyticsFileReference localStoreAnalyticsFileReferenceList::decode(const std::string& record) {
  auto value = jsonstrict::Decode(record);
  if (!value) errors::panic("file reference list: a stored reference does not decode: " + value.error().message);
  auto ref = localStoreAnalyticsFileReferenceFromJSON(*value);
  if (!ref) errors::panic("file reference list: " + ref.error().Text());
  return std::move(*ref);
}

const localStoreAnalyticsFileReference localStoreAnalyticsFileReferenceList::operator[](std::size_t i) const {
  auto reader = spool_.readFrom(i, 1 << 12);
  std::string record;
  reader.next(record);
  return decode(record);
}

void localStoreAnalyticsFileReferenceList::push_back(const localStoreAnalyticsFileReference& ref) {
  spool_.append(encode(ref));
}

void localStoreAnalyticsFileReferenceList::replace(std::size_t i, const localStoreAnalyticsFileReference& ref) {
  localStoreAnalyticsRecordSpool rewritten(1);
  auto reader = spool_.readFrom(0);
  std::string record;
  for (std::size_t at = 0; reader.next(record); ++at) rewritten.append(at == i ? encode(ref) : record);
  spool_.swap(rewritten);
}

void localStoreAnalyticsFileReferenceList::markNoneImportable() {
  localStoreAnalyticsRecordSpool rewritten(1);
  auto reader = spool_.readFrom(0);
  std::string record;
  while (reader.next(record)) {
    localStoreAnalyticsFileReference ref = decode(record);
    if (ref.Importable) {
      ref.Importable = false;
      record = encode(ref);
    }
    rewritten.append(record);
  }
  spool_.swap(rewritten);
}

}  // namespace sellbox::storeengine
