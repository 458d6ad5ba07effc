/*
 * Converts collection manifests between typed records and JSON, reads them back from bytes or
 * disk, and extracts the one self id from an identity response. The writers build nested objects
 * from the leaves up, and the readers mirror them key by key, returning the first error they meet.
 * Reading a manifest runs from file bytes through a strict two-pass decode to the record mapping,
 * so a record reaches the caller only when both the mapping and the trailing-data check succeed. A
 * field that must survive a round trip has to be added to both the writer and its matching reader.
 * The identity part is separate and shares no state with the manifest part.
 */
#include "app/storeengine/collect/record_fields.hpp"
#include "app/storeengine/collect/collect_manifest.hpp"

#include <chrono>
#include <set>
#include <utility>

#include <nlohmann/json.hpp>

#include "app/storeengine/rows/readers.hpp"
#include "pathutils/pathutils.hpp"
#include "strutil/rfc3339.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::app::storeengine {
namespace {

using Value = jsonstrict::Value;
using Fail = std::unexpected<errors::Error>;

// A value that is not a string and a string that does not parse give the same error under the
// given key. The key is used for that message and nothing else.
std::expected<localStoreAnalyticsInstant, errors::Error> samanInstant(const Value& value, std::string_view key) {
  if (!value.is_string()) return localStoreAnalyticsFieldTypeError(key, "an RFC 3339 time");
  auto parsed = strutil::ParseRFC3339(value.get_ref<const std::string&>());
  if (!parsed) return localStoreAnalyticsFieldTypeError(key, "an RFC 3339 time");
  // Seconds plus nanoseconds add up as nanoseconds, so the cast is needed to reach the instant's
  // own unit. It truncates toward zero, dropping any fraction finer than that unit.
  return localStoreAnalyticsInstant{std::chrono::duration_cast<localStoreAnalyticsInstant::duration>(
      std::chrono::seconds{parsed->UnixSeconds} + std::chrono::nanoseconds{parsed->Nanos})};
}

// The created, updated and completed times all pass through here, which keeps one text form for
// the three. Whatever it emits must stay readable by samanInstant.
std::string samanFormatInstant(localStoreAnalyticsInstant instant) { return strutil::FormatRFC3339(instant, 0); }


// Both keys are written even when their text is empty. This serves the manifest's identity
// selection and each entry of a dataset's source selections.
Value samanSelectionJSON(const localStoreAnalyticsSourceSelection& s) {
  Value out = Value::object();
  out["command_path"] = s.CommandPath;
  out["schema_hash"] = s.SchemaHash;
  return out;
}

// The field name goes into the not-an-object error only. A failure on either inner key is passed
// on as the text helper made it, without naming the enclosing field.
std::expected<localStoreAnalyticsSourceSelection, errors::Error> samanSelectionFromJSON(const Value& value,
                                                                                       std::string_view field) {
  if (!value.is_object()) return localStoreAnalyticsFieldTypeError(field, "an object");
  localStoreAnalyticsSourceSelection s;
  if (auto r = localStoreAnalyticsFieldText(value, "command_path", s.CommandPath); !r) return Fail(r.error());
  if (auto r = localStoreAnalyticsFieldText(value, "schema_hash", s.SchemaHash); !r) return Fail(r.error());
  return s;
}

// The selection name becomes the JSON key, so it is not repeated inside the entry. samanSelections
// takes it back from the key.
Value samanSelectionsJSON(const localStoreAnalyticsSourceSelections& selections) {
  Value out = Value::object();
  for (const auto& [name, s] : selections) out[name] = samanSelectionJSON(s);
  return out;
}

// Merges the entries into out instead of replacing it, and an entry with the same name is
// overwritten. Entries read before a bad one stay in out, so the caller must discard its record on
// error, as samanDatasetFromJSON does.
std::expected<void, errors::Error> samanSelections(const Value& object, std::string_view key,
                                                   localStoreAnalyticsSourceSelections& out) {
  const Value* member = localStoreAnalyticsFieldMember(object, key);
  // An absent member is not an error and leaves out as it was, which matches the writer omitting
  // an empty map.
  if (member == nullptr) return {};
  if (!member->is_object()) return localStoreAnalyticsFieldTypeError(key, "an object");
  for (auto it = member->begin(); it != member->end(); ++it) {
    // The error is given the name of the whole map, not that of the entry, so a bad entry is
    // reported under source_selections.
    auto s = samanSelectionFromJSON(it.value(), key);
    if (!s) return Fail(s.error());
    out[it.key()] = *s;
  }
  return {};
}

// File references inside a manifest ignore keys they do not declare, like
// every other record of the manifest.
std::expected<localStoreAnalyticsFileReference, errors::Error> samanFileReference(const Value& value,
                                                                                 std::string_view field) {
  if (!value.is_object()) return localStoreAnalyticsFieldTypeError(field, "a file reference object");
  // This list must keep step with the keys localStoreAnalyticsFileReferenceFromJSON reads. A key
  // added there but not here is dropped before it gets that far, and its value is lost without an
  // error.
  static const std::set<std::string, std::less<>> known = {"path",         "bytes",      "sha256", "adapter_name",
                                                           "adapter_role", "importable", "lineage"};
  // The converter gets a filtered copy, not the original value. For example, an object with path,
  // bytes and note reaches it with path and bytes alone.
  Value filtered = Value::object();
  for (auto it = value.begin(); it != value.end(); ++it) {
    if (known.contains(it.key())) filtered[it.key()] = it.value();
  }
  auto ref = localStoreAnalyticsFileReferenceFromJSON(filtered);
  // The inner error is reduced to its text behind the field name, giving messages of the form
  // "field files: ...", so the reader can tell which reference was bad.
  if (!ref) return Fail(errors::New("field " + std::string(field) + ": " + ref.error().Text()));
  return ref;
}

// Members are looked up by name in groups of one type, so with several bad members the one
// reported depends on the order of these groups, not on the order in the file. Keys that are not
// looked up here are ignored.
std::expected<localStoreAnalyticsDatasetManifest, errors::Error> samanDatasetFromJSON(const Value& value) {
  if (!value.is_object()) return localStoreAnalyticsFieldTypeError("datasets", "a list of objects");
  localStoreAnalyticsDatasetManifest d;
  // The first row spells out the pair type because the list takes its element type from it, and
  // the bare braces below convert to that. Whichever row stands first has to carry the type.
  for (auto [key, out] : {std::pair<const char*, std::string*>{"dataset", &d.Dataset},
                          {"data_shape", &d.DataShape},
                          {"status", &d.Status},
                          {"fetch_mode", &d.FetchMode},
                          {"apply_mode", &d.ApplyMode},
                          {"stop_reason", &d.StopReason}}) {
    if (auto r = localStoreAnalyticsFieldText(value, key, *out); !r) return Fail(r.error());
  }
  for (auto [key, out] : {std::pair<const char*, std::int64_t*>{"overlap_days", &d.OverlapDays},
                          {"items_seen", &d.ItemsSeen},
                          {"unique_items", &d.UniqueItems},
                          {"duplicate_items", &d.DuplicateItems}}) {
    if (auto r = localStoreAnalyticsFieldInt(value, key, *out); !r) return Fail(r.error());
  }
  for (auto [key, out] : {std::pair<const char*, bool*>{"task_complete", &d.TaskComplete},
                          {"source_complete", &d.SourceComplete},
                          {"unchanged", &d.Unchanged}}) {
    if (auto r = localStoreAnalyticsFieldBool(value, key, *out); !r) return Fail(r.error());
  }
  if (auto r = localStoreAnalyticsFieldTexts(value, "business_keys", d.BusinessKeys); !r) return Fail(r.error());
  if (auto r = localStoreAnalyticsFieldTexts(value, "source_paths", d.SourcePaths); !r) return Fail(r.error());
  // The two windows share one reader. A window whose member is absent keeps the value the new
  // record started with.
  for (auto [key, out] : {std::pair<const char*, localStoreAnalyticsRequestedWindow*>{"requested_window",
                                                                                     &d.RequestedWindow},
                          {"effective_fetch_window", &d.EffectiveFetchWindow}}) {
    if (const Value* member = localStoreAnalyticsFieldMember(value, key)) {
      auto w = localStoreAnalyticsRequestedWindowFromJSON(*member);
      if (!w) return Fail(w.error());
      *out = *w;
    }
  }
  // An absent watermark leaves the optional unset, and the writer then omits the key. The record
  // thus keeps "no watermark" apart from a watermark whose texts are empty.
  for (auto [key, out] : {std::pair<const char*, std::optional<localStoreAnalyticsWatermark>*>{
                              "watermark_before", &d.WatermarkBefore},
                          {"watermark_after", &d.WatermarkAfter}}) {
    if (const Value* member = localStoreAnalyticsFieldMember(value, key)) {
      auto w = localStoreAnalyticsWatermarkFromJSON(*member);
      if (!w) return Fail(w.error());
      *out = *w;
    }
  }
  // List order is kept. An empty list and an absent member both end as an empty vector, so a
  // record read with an empty files list is written back without the key.
  if (const Value* files = localStoreAnalyticsFieldMember(value, "files")) {
    if (!files->is_array()) return localStoreAnalyticsFieldTypeError("files", "a list of file references");
    for (const Value& item : *files) {
      auto ref = samanFileReference(item, "files");
      if (!ref) return Fail(ref.error());
      d.Files.push_back(std::move(*ref));
    }
  }
  if (auto r = samanSelections(value, "source_selections", d.SourceSelections); !r) return Fail(r.error());
  if (const Value* checkpoint = localStoreAnalyticsFieldMember(value, "checkpoint")) {
    auto c = localStoreAnalyticsCheckpointFromJSON(*checkpoint);
    // The prefix names the member because the checkpoint reader's own text need not say where in
    // the manifest the checkpoint sat.
    if (!c) return Fail(errors::New("field checkpoint: " + c.error().Text()));
    d.Checkpoint = std::move(*c);
  }
  if (const Value* error = localStoreAnalyticsFieldMember(value, "error")) {
    // The error object is kept as raw JSON without looking inside, so its keys pass through
    // reading and writing unchanged.
    if (!error->is_object()) return localStoreAnalyticsFieldTypeError("error", "an object or null");
    d.Error = *error;
  }
  return d;
}

}  // namespace

// --- JSON forms ---------------------------------------------------------------

Value localStoreAnalyticsBaseReferenceJSON(const localStoreAnalyticsBaseReference& b) {
  Value out = Value::object();
  out["run_id"] = b.RunID;
  out["manifest_path"] = b.ManifestPath;
  out["manifest_sha256"] = b.ManifestSHA256;
  return out;
}

// Both keys are present in the output. A window with no start has a null start_date, which is how
// the reader comes to leave StartDate unset.
Value localStoreAnalyticsRequestedWindowJSON(const localStoreAnalyticsRequestedWindow& w) {
  Value out = Value::object();
  // Both branches are wrapped as Value because a conditional expression needs one common type, and
  // text and null have none.
  out["start_date"] = w.StartDate ? Value(*w.StartDate) : Value(nullptr);
  out["end_date"] = w.EndDate;
  return out;
}

Value localStoreAnalyticsWorkspaceBindingJSON(const localStoreAnalyticsWorkspaceBinding& b) {
  Value out = Value::object();
  out["root_fingerprint"] = b.RootFingerprint;
  out["run_dir"] = b.RunDir;
  return out;
}

// Kind and value are plain text at this level. Nothing here interprets the value or checks that it
// suits the kind.
Value localStoreAnalyticsWatermarkJSON(const localStoreAnalyticsWatermark& w) {
  Value out = Value::object();
  out["kind"] = w.Kind;
  out["value"] = w.Value;
  return out;
}

// Counterpart of samanDatasetFromJSON. Scalars, business keys and windows are written whatever
// they hold, while watermarks, source paths, files, selections and the checkpoint appear only when
// set or non-empty. Consumers of the JSON must therefore expect those keys to be missing.
Value localStoreAnalyticsDatasetManifestJSON(const localStoreAnalyticsDatasetManifest& d) {
  Value out = Value::object();
  out["dataset"] = d.Dataset;
  out["data_shape"] = d.DataShape;
  out["status"] = d.Status;
  out["fetch_mode"] = d.FetchMode;
  out["apply_mode"] = d.ApplyMode;
  out["business_keys"] = localStoreAnalyticsTextList(d.BusinessKeys);
  out["requested_window"] = localStoreAnalyticsRequestedWindowJSON(d.RequestedWindow);
  out["effective_fetch_window"] = localStoreAnalyticsRequestedWindowJSON(d.EffectiveFetchWindow);
  out["overlap_days"] = d.OverlapDays;
  if (d.WatermarkBefore) out["watermark_before"] = localStoreAnalyticsWatermarkJSON(*d.WatermarkBefore);
  if (d.WatermarkAfter) out["watermark_after"] = localStoreAnalyticsWatermarkJSON(*d.WatermarkAfter);
  out["task_complete"] = d.TaskComplete;
  out["source_complete"] = d.SourceComplete;
  out["items_seen"] = d.ItemsSeen;
  out["unique_items"] = d.UniqueItems;
  out["duplicate_items"] = d.DuplicateItems;
  out["stop_reason"] = d.StopReason;
  out["unchanged"] = d.Unchanged;
  if (!d.SourcePaths.empty()) out["source_paths"] = localStoreAnalyticsTextList(d.SourcePaths);
  if (!d.Files.empty()) {
    Value files = Value::array();
    for (const auto& ref : d.Files) files.push_back(localStoreAnalyticsFileReferenceJSON(ref));
    out["files"] = std::move(files);
  }
  if (!d.SourceSelections.empty()) out["source_selections"] = samanSelectionsJSON(d.SourceSelections);
  if (d.Checkpoint) out["checkpoint"] = localStoreAnalyticsCheckpointJSON(*d.Checkpoint);
  // The key is present even without a failure. Anything other than an object, including the value
  // of a dataset that never had an error, is written as null.
  out["error"] = d.Error.is_object() ? d.Error : Value(nullptr);
  return out;
}

// Writes the record as it stands, without checking the schema or status or touching the
// timestamps. A caller that changes a manifest has to set UpdatedAt before calling this.
Value localStoreAnalyticsManifestJSON(const localStoreAnalyticsManifest& m) {
  Value out = Value::object();
  out["schema"] = m.Schema;
  out["run_id"] = m.RunID;
  out["sync_mode"] = m.SyncMode;
  out["created_at"] = samanFormatInstant(m.CreatedAt);
  out["updated_at"] = samanFormatInstant(m.UpdatedAt);
  // An unfinished manifest carries an explicit null here. Reading it back relies on
  // localStoreAnalyticsFieldMember treating null as absent, since samanInstant turns down anything
  // but a string. The same holds for a null base.
  out["completed_at"] = m.CompletedAt ? Value(samanFormatInstant(*m.CompletedAt)) : Value(nullptr);
  out["status"] = m.Status;
  out["plan_hash"] = m.PlanHash;
  out["base"] = m.Base ? localStoreAnalyticsBaseReferenceJSON(*m.Base) : Value(nullptr);
  out["requested_window"] = localStoreAnalyticsRequestedWindowJSON(m.RequestedWindow);
  out["workspace_binding"] = localStoreAnalyticsWorkspaceBindingJSON(m.WorkspaceBinding);
  out["execution_plan"] = localStoreAnalyticsFileReferenceJSON(m.ExecutionPlan);
  // The three identity members are independent of each other, and each is left out when unset.
  if (!m.SourceIdentityPath.empty()) out["source_identity_path"] = m.SourceIdentityPath;
  if (m.SourceIdentityFile) out["source_identity_file"] = localStoreAnalyticsFileReferenceJSON(*m.SourceIdentityFile);
  if (m.IdentitySelection) out["identity_selection"] = samanSelectionJSON(*m.IdentitySelection);
  // The array is written even when there are no datasets, and it follows the vector's order.
  Value datasets = Value::array();
  for (const auto& d : m.Datasets) datasets.push_back(localStoreAnalyticsDatasetManifestJSON(d));
  out["datasets"] = std::move(datasets);
  Value requests = Value::array();
  for (const auto& r : m.SyncRequests) requests.push_back(r);
  out["sync_requests"] = std::move(requests);
  return out;
}

// Reads the link to an earlier run's manifest. The hash is stored as text, and its form is not
// checked here.
std::expected<localStoreAnalyticsBaseReference, errors::Error> localStoreAnalyticsBaseReferenceFromJSON(
    const Value& value) {
  if (!value.is_object()) return localStoreAnalyticsFieldTypeError("base", "an object or null");
  localStoreAnalyticsBaseReference b;
  if (auto r = localStoreAnalyticsFieldText(value, "run_id", b.RunID); !r) return Fail(r.error());
  if (auto r = localStoreAnalyticsFieldText(value, "manifest_path", b.ManifestPath); !r) return Fail(r.error());
  if (auto r = localStoreAnalyticsFieldText(value, "manifest_sha256", b.ManifestSHA256); !r) return Fail(r.error());
  return b;
}

std::expected<localStoreAnalyticsRequestedWindow, errors::Error> localStoreAnalyticsRequestedWindowFromJSON(
    const Value& value) {
  if (!value.is_object()) return localStoreAnalyticsFieldTypeError("requested_window", "an object");
  localStoreAnalyticsRequestedWindow w;
  // A window without a start is legal and leaves StartDate unset. The date texts are stored as
  // found, so a caller that does date arithmetic must parse them first.
  if (const Value* start = localStoreAnalyticsFieldMember(value, "start_date")) {
    if (!start->is_string()) return localStoreAnalyticsFieldTypeError("start_date", "a date text or null");
    w.StartDate = start->get<std::string>();
  }
  if (auto r = localStoreAnalyticsFieldText(value, "end_date", w.EndDate); !r) return Fail(r.error());
  return w;
}

// Stores the fingerprint and run directory as read. Comparing them with the actual workspace is
// left to the caller.
std::expected<localStoreAnalyticsWorkspaceBinding, errors::Error> localStoreAnalyticsWorkspaceBindingFromJSON(
    const Value& value) {
  if (!value.is_object()) return localStoreAnalyticsFieldTypeError("workspace_binding", "an object");
  localStoreAnalyticsWorkspaceBinding b;
  if (auto r = localStoreAnalyticsFieldText(value, "root_fingerprint", b.RootFingerprint); !r) return Fail(r.error());
  if (auto r = localStoreAnalyticsFieldText(value, "run_dir", b.RunDir); !r) return Fail(r.error());
  return b;
}

// Used for both the before and the after watermark, so its shape error says just "watermark".
std::expected<localStoreAnalyticsWatermark, errors::Error> localStoreAnalyticsWatermarkFromJSON(const Value& value) {
  if (!value.is_object()) return localStoreAnalyticsFieldTypeError("watermark", "an object");
  localStoreAnalyticsWatermark w;
  if (auto r = localStoreAnalyticsFieldText(value, "kind", w.Kind); !r) return Fail(r.error());
  if (auto r = localStoreAnalyticsFieldText(value, "value", w.Value); !r) return Fail(r.error());
  return w;
}

// Maps shape, not meaning: the schema and status texts are stored without being compared with
// known values. A record returned from here is well typed but may still describe an unsupported
// schema.
std::expected<localStoreAnalyticsManifest, errors::Error> localStoreAnalyticsManifestFromJSON(const Value& value) {
  if (!value.is_object()) return localStoreAnalyticsFieldTypeError("manifest", "an object");
  localStoreAnalyticsManifest m;
  // The writer omits an empty source_identity_path, yet this loop reads it through the same helper
  // as the rest. That helper therefore has to accept a missing key for such manifests to be
  // readable.
  for (auto [key, out] : {std::pair<const char*, std::string*>{"schema", &m.Schema},
                          {"run_id", &m.RunID},
                          {"sync_mode", &m.SyncMode},
                          {"status", &m.Status},
                          {"plan_hash", &m.PlanHash},
                          {"source_identity_path", &m.SourceIdentityPath}}) {
    if (auto r = localStoreAnalyticsFieldText(value, key, *out); !r) return Fail(r.error());
  }
  for (auto [key, out] : {std::pair<const char*, localStoreAnalyticsInstant*>{"created_at", &m.CreatedAt},
                          {"updated_at", &m.UpdatedAt}}) {
    if (const Value* member = localStoreAnalyticsFieldMember(value, key)) {
      auto t = samanInstant(*member, key);
      if (!t) return Fail(t.error());
      *out = *t;
    }
  }
  // Handled outside the loop above because its target is an optional instant, and the loop's pairs
  // point at plain ones.
  if (const Value* member = localStoreAnalyticsFieldMember(value, "completed_at")) {
    auto t = samanInstant(*member, "completed_at");
    if (!t) return Fail(t.error());
    m.CompletedAt = *t;
  }
  if (const Value* member = localStoreAnalyticsFieldMember(value, "base")) {
    auto b = localStoreAnalyticsBaseReferenceFromJSON(*member);
    if (!b) return Fail(b.error());
    m.Base = *b;
  }
  if (const Value* member = localStoreAnalyticsFieldMember(value, "requested_window")) {
    auto w = localStoreAnalyticsRequestedWindowFromJSON(*member);
    if (!w) return Fail(w.error());
    m.RequestedWindow = *w;
  }
  if (const Value* member = localStoreAnalyticsFieldMember(value, "workspace_binding")) {
    auto b = localStoreAnalyticsWorkspaceBindingFromJSON(*member);
    if (!b) return Fail(b.error());
    m.WorkspaceBinding = *b;
  }
  // A bad reference fails the whole manifest, as it does for the identity file below.
  if (const Value* member = localStoreAnalyticsFieldMember(value, "execution_plan")) {
    auto ref = samanFileReference(*member, "execution_plan");
    if (!ref) return Fail(ref.error());
    m.ExecutionPlan = std::move(*ref);
  }
  if (const Value* member = localStoreAnalyticsFieldMember(value, "source_identity_file")) {
    auto ref = samanFileReference(*member, "source_identity_file");
    if (!ref) return Fail(ref.error());
    m.SourceIdentityFile = std::move(*ref);
  }
  if (const Value* member = localStoreAnalyticsFieldMember(value, "identity_selection")) {
    auto s = samanSelectionFromJSON(*member, "identity_selection");
    if (!s) return Fail(s.error());
    m.IdentitySelection = *s;
  }
  // One bad dataset fails the whole manifest. No partial list is returned, because the record
  // under construction is dropped with the error.
  if (const Value* member = localStoreAnalyticsFieldMember(value, "datasets")) {
    if (!member->is_array()) return localStoreAnalyticsFieldTypeError("datasets", "a list of objects");
    for (const Value& item : *member) {
      auto d = samanDatasetFromJSON(item);
      if (!d) return Fail(d.error());
      m.Datasets.push_back(std::move(*d));
    }
  }
  if (const Value* member = localStoreAnalyticsFieldMember(value, "sync_requests")) {
    if (!member->is_array()) return localStoreAnalyticsFieldTypeError("sync_requests", "a list");
    // Requests are kept as raw JSON without a check of their content, which lets the writer emit
    // them again exactly as they were read.
    for (const Value& item : *member) m.SyncRequests.push_back(item);
  }
  return m;
}

// --- strict reading -----------------------------------------------------------

std::expected<void, errors::Error> decodeLocalStoreAnalyticsStrictDocument(
    std::string_view bytes, std::string_view noun,
    const std::function<std::expected<void, errors::Error>(const Value&)>& decode) {
  // For the noun "manifest" every message starts with "parse local store analytics manifest", so
  // errors from the three stages below share a prefix.
  const std::string prefix = "parse local store analytics " + std::string(noun);
  // The first value is mapped before anything after it is looked at, so a
  // wrong type is reported as such even when more data follows.
  auto first = jsonstrict::DecodeFirst(bytes);
  if (!first) return Fail(errors::New(prefix + ": " + first.error().message));
  if (auto mapped = decode(*first); !mapped) return Fail(errors::Wrapf(prefix, mapped.error()));
  // The second pass parses the text again just to find data after the first value, and its result
  // is discarded. By now decode has already run, so whatever it stored counts only if this call
  // succeeds. For input "[] {}" a manifest reader gets the type error for the list, not the
  // trailing data error.
  auto whole = jsonstrict::Decode(bytes);
  if (!whole) return Fail(errors::New(prefix + ": trailing data: " + whole.error().message));
  return {};
}

std::expected<localStoreAnalyticsManifest, errors::Error> decodeLocalStoreAnalyticsManifest(std::string_view bytes) {
  localStoreAnalyticsManifest manifest;
  // The callback captures the local manifest by reference. That works because it is called before
  // this call returns and is not kept.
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

// Read failures carry a "read" prefix and decode failures a "parse" one, so the message tells a
// file problem from a content problem.
std::expected<localStoreAnalyticsManifest, errors::Error> readLocalStoreAnalyticsManifest(
    const std::string& absolutePath) {
  auto bytes = pathutils::ReadFile(absolutePath);
  if (!bytes) return Fail(errors::Wrapf("read local store analytics manifest", bytes.error()));
  return decodeLocalStoreAnalyticsManifest(*bytes);
}

// --- loose values and identity --------------------------------------------------

bool isLocalStoreAnalyticsSHA256(std::string_view text) {
  // Surrounding white space is tolerated for the check alone. The caller's text is not changed, so
  // code that compares or stores the digest must trim it too.
  text = strutil::TrimView(text);
  // A SHA-256 digest has 32 bytes, and two hex digits for each make 64 characters.
  if (text.size() != 64) return false;
  for (char c : text) {
    // Both letter cases count as valid, so two texts that pass may denote the same digest and
    // still differ as strings.
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

// Reads a flag that may be a JSON boolean or a text, with three outcomes. The boolean true and the
// text " TRUE " give true, while 1, "yes", null and a missing member give no value, leaving the
// caller to choose what unknown means.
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

// Identity failures share one reason and exit code 30. The subreason separates unreadable JSON
// from a wrong number of ids.
errors::Error samanIdentityInvalid(std::string message, std::string subreason) {
  return errors::NewValidation(std::move(message), {errors::WithReason("source_identity_invalid"),
                                                    errors::WithSubreason(std::move(subreason)),
                                                    errors::WithExitCode(30)});
}

// Walks the whole tree, since the flagged member may sit at any depth. The flag and the id must be
// on the same object, and the set folds repeats of one id into a single entry. The recursion is as
// deep as the JSON is nested.
void samanCollectSelfIDs(const Value& value, std::set<std::string>& ids) {
  if (value.is_object()) {
    // An unreadable or missing flag counts as not self, so doubtful members do not add ids.
    if (localStoreAnalyticsIdentitySelf(jsonstrict::Member(value, "self")).value_or(false)) {
      std::string id = localStoreAnalyticsIDString(jsonstrict::Member(value, "zelId"));
      // The second spelling is consulted only when the first gives no id. If an object has both,
      // zelId wins and zel_id is not compared with it.
      if (id.empty()) id = localStoreAnalyticsIDString(jsonstrict::Member(value, "zel_id"));
      if (!id.empty()) ids.insert(std::move(id));
    }
    // A match does not end the walk. Nested members are still visited so that a second, different
    // self id is found and the uniqueness check can fail.
    for (const auto& member : value) samanCollectSelfIDs(member, ids);
  } else if (value.is_array()) {
    for (const auto& item : value) samanCollectSelfIDs(item, ids);
  }
}

}  // namespace

// Returns the id only when it is unambiguous. Two self members with the same id pass, while two
// with different ids, or none at all, fail.
std::expected<std::string, errors::Error> uniqueLocalStoreAnalyticsSelfZelID(std::string_view bytes) {
  auto decoded = jsonstrict::Decode(bytes);
  if (!decoded) {
    const auto kind = decoded.error().kind;
    // Text after a complete value gets its own message, because the leading JSON was fine. The
    // subreason is the same as for broken JSON.
    if (kind == jsonstrict::DecodeErrorKind::Trailing || kind == jsonstrict::DecodeErrorKind::MultipleValues) {
      return Fail(samanIdentityInvalid("source identity response contains trailing JSON data",
                                       "source_identity_json_invalid"));
    }
    return Fail(samanIdentityInvalid("source identity response is not valid JSON: " + decoded.error().message,
                                     "source_identity_json_invalid"));
  }
  std::set<std::string> ids;
  samanCollectSelfIDs(*decoded, ids);
  // Zero and several ids take the same path, and the count in the message tells them apart.
  if (ids.size() != 1) {
    return Fail(samanIdentityInvalid(
        "source identity must contain exactly one distinct zelId among self=true members; found " +
            std::to_string(ids.size()),
        "source_identity_not_unique"));
  }
  return *ids.begin();
}

}  // namespace sellbox::app::storeengine
