/*
 * Converts prepare results, shard states and job failures to JSON, and reads the latter two back.
 * Writers leave out most empty optional values, while readers reject unknown keys before
 * extracting fields. The key names in a writer and its reader must therefore change together, or a
 * record written here can no longer be read.
 */
#include "app/storeengine/prepare/prepare_records.hpp"

#include <initializer_list>
#include <nlohmann/json.hpp>
#include <string_view>

#include "app/storeengine/collect/record_fields.hpp"

namespace sellbox::app::storeengine {
namespace {

// Fails on the first key outside the list and names it in the message. It does not look for
// missing keys, so an empty object passes and absence is left to the field readers.
std::expected<void, errors::Error> saprecOnlyKeys(const jsonstrict::Value& object, std::string_view record,
                                                  std::initializer_list<std::string_view> keys) {
  for (auto it = object.begin(); it != object.end(); ++it) {
    bool known = false;
    for (std::string_view key : keys) known = known || it.key() == key;
    if (!known) return std::unexpected(errors::New(std::string(record) + " has unknown field \"" + it.key() + "\""));
  }
  return {};
}

// An empty vector adds no key at all, so consumers of the result must read a missing list as no
// shards and not expect [].
void saprecShards(jsonstrict::Value& out, const char* key, const std::vector<localStoreAnalyticsPrepareShardState>& v) {
  if (v.empty()) return;
  jsonstrict::Value list = jsonstrict::Value::array();
  for (const auto& s : v) list.push_back(localStoreAnalyticsPrepareShardStateJSON(s));
  out[key] = std::move(list);
}

void saprecFailures(jsonstrict::Value& out, const char* key,
                    const std::vector<localStoreAnalyticsPrepareJobFailure>& v) {
  if (v.empty()) return;
  jsonstrict::Value list = jsonstrict::Value::array();
  for (const auto& f : v) list.push_back(localStoreAnalyticsPrepareJobFailureJSON(f));
  out[key] = std::move(list);
}

// Leaves the key out for an empty string, so absence and emptiness look the same in the output.
void saprecText(jsonstrict::Value& out, const char* key, const std::string& value) {
  if (!value.empty()) out[key] = value;
}

}  // namespace

// Every key but bundle_path is written even when its value is empty or zero. A new key here must
// also go into the list in the matching reader.
jsonstrict::Value localStoreAnalyticsPrepareShardStateJSON(const localStoreAnalyticsPrepareShardState& s) {
  jsonstrict::Value out = jsonstrict::Value::object();
  out["source_dataset"] = s.SourceDataset;
  out["datasets"] = localStoreAnalyticsTextList(s.Datasets);
  out["start"] = s.Start;
  out["end_exclusive"] = s.EndExclusive;
  out["index"] = s.Index;
  saprecText(out, "bundle_path", s.BundlePath);
  return out;
}

jsonstrict::Value localStoreAnalyticsPrepareJobFailureJSON(const localStoreAnalyticsPrepareJobFailure& f) {
  jsonstrict::Value out = jsonstrict::Value::object();
  out["source_dataset"] = f.SourceDataset;
  out["datasets"] = localStoreAnalyticsTextList(f.Datasets);
  out["start"] = f.Start;
  out["end_exclusive"] = f.EndExclusive;
  // The key is always present and always holds an object: an Error of another kind, such as null,
  // is written as {}. The reader insists on an object, so writing null instead could make the
  // record unreadable.
  out["error"] = f.Error.is_object() ? f.Error : jsonstrict::Value::object();
  return out;
}

// Status, datasets and rows are always written; the rest appears only when filled. A result with
// one completed shard and no failures gets completed_shards with one element, and neither
// failed_shards nor failures.
jsonstrict::Value localStoreAnalyticsPrepareResultJSON(const localStoreAnalyticsPrepareResult& r) {
  jsonstrict::Value out = jsonstrict::Value::object();
  out["status"] = r.Status;
  saprecText(out, "bundle_path", r.BundlePath);
  saprecText(out, "manifest_path", r.ManifestPath);
  saprecText(out, "validation_path", r.ValidationPath);
  saprecText(out, "state_path", r.StatePath);
  saprecText(out, "resume_command", r.ResumeCommand);
  if (!r.ResumeArgv.empty()) out["resume_argv"] = localStoreAnalyticsTextList(r.ResumeArgv);
  out["datasets"] = localStoreAnalyticsTextList(r.Datasets);
  out["rows"] = r.Rows;
  saprecShards(out, "completed_shards", r.CompletedShards);
  saprecShards(out, "remaining_shards", r.RemainingShards);
  saprecFailures(out, "failed_shards", r.FailedShards);
  saprecFailures(out, "failures", r.Failures);
  return out;
}

// Rebuilds a shard from the form written above and returns either a fully read record or an error,
// not a partly filled one.
std::expected<localStoreAnalyticsPrepareShardState, errors::Error> localStoreAnalyticsPrepareShardStateFromJSON(
    const jsonstrict::Value& value) {
  if (!value.is_object()) return std::unexpected(errors::New("shard record must be a JSON object"));
  if (auto ok = saprecOnlyKeys(value, "shard record",
                               {"source_dataset", "datasets", "start", "end_exclusive", "index", "bundle_path"});
      !ok) {
    return std::unexpected(ok.error());
  }
  localStoreAnalyticsPrepareShardState s;
  // The braced list runs all six reads from left to right before the loop looks at any result. The
  // error returned is thus the first in this order: if both start and index fail, start is
  // reported.
  for (auto step : {localStoreAnalyticsFieldText(value, "source_dataset", s.SourceDataset),
                    localStoreAnalyticsFieldTexts(value, "datasets", s.Datasets),
                    localStoreAnalyticsFieldText(value, "start", s.Start),
                    localStoreAnalyticsFieldText(value, "end_exclusive", s.EndExclusive),
                    localStoreAnalyticsFieldInt(value, "index", s.Index),
                    localStoreAnalyticsFieldText(value, "bundle_path", s.BundlePath)}) {
    if (!step) return std::unexpected(step.error());
  }
  return s;
}

// Reads the four plain fields like a shard, then checks error by hand because it is a nested
// object with its own permitted keys.
std::expected<localStoreAnalyticsPrepareJobFailure, errors::Error> localStoreAnalyticsPrepareJobFailureFromJSON(
    const jsonstrict::Value& value) {
  if (!value.is_object()) return std::unexpected(errors::New("failure record must be a JSON object"));
  if (auto ok =
          saprecOnlyKeys(value, "failure record", {"source_dataset", "datasets", "start", "end_exclusive", "error"});
      !ok) {
    return std::unexpected(ok.error());
  }
  localStoreAnalyticsPrepareJobFailure f;
  for (auto step : {localStoreAnalyticsFieldText(value, "source_dataset", f.SourceDataset),
                    localStoreAnalyticsFieldTexts(value, "datasets", f.Datasets),
                    localStoreAnalyticsFieldText(value, "start", f.Start),
                    localStoreAnalyticsFieldText(value, "end_exclusive", f.EndExclusive)}) {
    if (!step) return std::unexpected(step.error());
  }
  // When the lookup gives no member, f.Error keeps its default and the read still succeeds.
  if (const jsonstrict::Value* error = localStoreAnalyticsFieldMember(value, "error")) {
    if (!error->is_object()) return localStoreAnalyticsFieldTypeError("error", "an object");
    // The nested object is held to three keys. The writer copies f.Error as it stands, so a
    // failure carrying a further key would be written but refused here until this list is
    // extended.
    if (auto ok = saprecOnlyKeys(*error, "failure record error", {"reason", "subreason", "hint"}); !ok) {
      return std::unexpected(ok.error());
    }
    // Each value must be a string, and the message names the full path, for example "error.hint"
    // when hint is a number.
    for (auto it = error->begin(); it != error->end(); ++it) {
      if (!it.value().is_string()) return localStoreAnalyticsFieldTypeError("error." + it.key(), "a text");
    }
    // Copied only after both checks, so later code can take any value in it as text; an empty
    // object passes too.
    f.Error = *error;
  }
  return f;
}

}  // namespace sellbox::app::storeengine
