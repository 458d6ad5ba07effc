/*
 * Writes a collection checkpoint as JSON, reads it back strictly, and moves it from one adapter to
 * the next. The writers leave out optional parts that are empty, and the readers turn an absent
 * optional part back into its empty state, so a record survives the round trip. Each nested record
 * is read through its own SacpObject, which is started, drained key by key and finished, and the
 * first failure ends the whole read. Writer and reader must agree on key names: a key added to a
 * writer alone is refused as unknown on the next read.
 */
#include "app/storeengine/collect/collect_checkpoint.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <functional>
#include <set>
#include <string_view>
#include <utility>

#include "strutil/rfc3339.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::app::storeengine {
namespace {

using Value = jsonstrict::Value;

// Builds the one error shape shared by all readers here, so callers can recognise a bad record by
// its reason and subreason and leave the text to people. An empty key is used when the fault lies
// with the record as a whole.
errors::Error sacpRecordInvalid(std::string_view record, std::string_view key, std::string_view why) {
  return errors::NewValidation(fmt::format("{} field {} is invalid: {}", record, strutil::Quote(key), why),
                               {errors::WithReason("resume_manifest_invalid"),
                                errors::WithSubreason("checkpoint_record_invalid")});
}

// Strict walk over one JSON object: every key must be consumed by exactly
// one reader, so an unknown key is refused.
class SacpObject {
 public:
  // Keeps a reference to the value but copies the record name, so the JSON must outlive this
  // object while the name may be a temporary.
  SacpObject(const Value& value, std::string_view record) : value_(value), record_(record) {}

  // Must succeed before anything else is read, because Finish asks its iterators for keys and
  // those exist only on objects.
  std::expected<void, errors::Error> Start() const {
    if (!value_.is_object()) return std::unexpected(sacpRecordInvalid(record_, "", "not a JSON object"));
    return {};
  }

  // Marks the key as seen even when it is absent; this does no harm, since Finish looks only at
  // keys that are present. The returned pointer refers into the caller's JSON and is null for an
  // absent key.
  const Value* Get(const std::string& key) {
    seen_.insert(key);
    auto it = value_.find(key);
    if (it == value_.end()) return nullptr;
    return &*it;
  }

  std::expected<void, errors::Error> Text(const std::string& key, std::string& out, bool required) {
    const Value* v = Get(key);
    // An absent optional key leaves out untouched, so the caller's default stands. A key present
    // with a JSON null is not absent and fails the type check below. The explicit expected type
    // gives both arms of the conditional a common type.
    if (v == nullptr) return required ? Missing(key) : std::expected<void, errors::Error>{};
    if (!v->is_string()) return Bad(key, "not a text");
    out = v->get<std::string>();
    return {};
  }

  // Accepts whole numbers from 0 to INT64_MAX. A number written with a fraction, such as 1.0, is
  // not an integer to the JSON library and is refused.
  std::expected<void, errors::Error> Int(const std::string& key, std::int64_t& out, bool required) {
    const Value* v = Get(key);
    if (v == nullptr) return required ? Missing(key) : std::expected<void, errors::Error>{};
    if (!v->is_number_integer()) return Bad(key, "not an integer");
    // Large positive numbers are held as unsigned, and converting them to int64 would change their
    // value. For example, 9223372036854775808 is one above INT64_MAX and must be stopped before
    // the conversion.
    if (v->is_number_unsigned() && v->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
      return Bad(key, "out of range");
    }
    out = v->get<std::int64_t>();
    // The negative value is already in out at this point, so a caller has to drop its half-filled
    // record on failure, as the readers below do.
    if (out < 0) return Bad(key, "negative");
    return {};
  }

  std::expected<void, errors::Error> Texts(const std::string& key, std::vector<std::string>& out, bool required) {
    const Value* v = Get(key);
    if (v == nullptr) return required ? Missing(key) : std::expected<void, errors::Error>{};
    if (!v->is_array()) return Bad(key, "not a list");
    // Cleared only once the value is known to be a list, so the result replaces earlier content. A
    // bad item part way through leaves the items before it in out.
    out.clear();
    for (const auto& item : *v) {
      if (!item.is_string()) return Bad(key, "holds a value that is not a text");
      out.push_back(item.get<std::string>());
    }
    return {};
  }

  // Has no required flag: absence is always accepted and leaves out unset. An empty object is
  // stored as it is, and the caller decides whether that differs from unset.
  std::expected<void, errors::Error> Object(const std::string& key, ir::JSONValue& out) {
    const Value* v = Get(key);
    if (v == nullptr) return {};
    if (!v->is_object()) return Bad(key, "not a JSON object");
    out = *v;
    return {};
  }

  // Times are always required. The key is joined to the record name, as in "checkpoint
  // task.submitted_at", because the time parser takes a single name for its error.
  std::expected<void, errors::Error> Instant(const std::string& key, localStoreAnalyticsInstant& out) {
    std::string text;
    if (auto ok = Text(key, text, true); !ok) return ok;
    auto parsed = parseLocalStoreAnalyticsInstant(text, record_ + "." + key);
    if (!parsed) return std::unexpected(parsed.error());
    out = *parsed;
    return {};
  }

  // Call this after the last reader. It compares the keys present with those asked for, so a key
  // whose reader has not run yet would be refused as unknown.
  std::expected<void, errors::Error> Finish() const {
    for (auto it = value_.begin(); it != value_.end(); ++it) {
      if (!seen_.contains(it.key())) return std::unexpected(sacpRecordInvalid(record_, it.key(), "unknown key"));
    }
    return {};
  }

  std::unexpected<errors::Error> Missing(std::string_view key) const {
    return std::unexpected(sacpRecordInvalid(record_, key, "missing"));
  }
  std::unexpected<errors::Error> Bad(std::string_view key, std::string_view why) const {
    return std::unexpected(sacpRecordInvalid(record_, key, why));
  }
  const std::string& Record() const { return record_; }

 private:
  const Value& value_;
  std::string record_;
  std::set<std::string> seen_;
};

// Starts from an explicit array so that an empty list is written as [] and not as null, which
// Texts would refuse. Order is kept.
Value sacpTexts(const std::vector<std::string>& items) {
  Value out = Value::array();
  for (const auto& item : items) out.push_back(item);
  return out;
}

// Decides whether a writer emits an optional object. Unset, non-object and {} are all treated as
// nothing to write.
bool sacpNonEmptyObject(const ir::JSONValue& value) {
  return value.has_value() && value->is_object() && !value->empty();
}

}  // namespace

// Bindings starts as {} and not unset, matching what the reader fills in when the key is absent,
// so a fresh checkpoint equals its own round trip.
localStoreAnalyticsCheckpoint newLocalStoreAnalyticsCheckpoint(const std::string& firstAdapterName) {
  localStoreAnalyticsCheckpoint checkpoint;
  checkpoint.AdapterName = firstAdapterName;
  checkpoint.Bindings = Value::object();
  return checkpoint;
}

// Gives a writable object in every case, replacing an unset or non-object value with {}. The
// reference points into the checkpoint and must not be used after that checkpoint is gone.
jsonstrict::Value& localStoreAnalyticsCheckpointBindings(localStoreAnalyticsCheckpoint& checkpoint) {
  if (!checkpoint.Bindings.has_value() || !checkpoint.Bindings->is_object()) checkpoint.Bindings = Value::object();
  return *checkpoint.Bindings;
}

// Records the current adapter as done and steps to the next one in plan order. With {"first",
// "second"} and index 0, "first" is recorded, the index becomes 1 and the name "second". The next
// call gives index 2 and keeps the name "second". Further calls leave index and list alone. The
// index equal to the list size therefore means that the plan is finished.
void completeLocalStoreAnalyticsCheckpointAdapter(localStoreAnalyticsCheckpoint& checkpoint,
                                                  const std::vector<std::string>& adapterNames) {
  const auto count = static_cast<std::int64_t>(adapterNames.size());
  if (checkpoint.AdapterIndex < count) {
    const std::string& name = adapterNames[static_cast<std::size_t>(checkpoint.AdapterIndex)];
    // The name may already be in the list, for instance in a checkpoint read from JSON; it is then
    // not added twice, but the index still advances.
    if (std::find(checkpoint.CompletedAdapters.begin(), checkpoint.CompletedAdapters.end(), name) ==
        checkpoint.CompletedAdapters.end()) {
      checkpoint.CompletedAdapters.push_back(name);
    }
    ++checkpoint.AdapterIndex;
  }
  if (checkpoint.AdapterIndex < count) {
    checkpoint.AdapterName = adapterNames[static_cast<std::size_t>(checkpoint.AdapterIndex)];
  } else if (count > 0) {
    checkpoint.AdapterName = adapterNames.back();
  }
  // Variant, next page parameters and task belong to the adapter just left, and keeping them would
  // apply them to the next one. Page sequence, item counts, bindings and the submission journal
  // carry on unchanged.
  checkpoint.VariantIndex = 0;
  checkpoint.NextParams.reset();
  checkpoint.Task.reset();
}

std::string formatLocalStoreAnalyticsInstant(localStoreAnalyticsInstant instant) {
  return strutil::FormatRFC3339(instant, 0);
}

std::expected<localStoreAnalyticsInstant, errors::Error> parseLocalStoreAnalyticsInstant(const std::string& text,
                                                                                         const std::string& field) {
  auto parsed = strutil::ParseRFC3339(text);
  if (!parsed) {
    return std::unexpected(
        sacpRecordInvalid(field, "", fmt::format("{} is not an RFC 3339 time", strutil::Quote(text))));
  }
  // The cast is needed because the instant type may be coarser than nanoseconds; any finer part is
  // then cut off, not rounded.
  const auto nanos = std::chrono::nanoseconds{parsed->Nanos};
  auto point = localStoreAnalyticsInstant{std::chrono::seconds{parsed->UnixSeconds}} +
               std::chrono::duration_cast<localStoreAnalyticsInstant::duration>(nanos);
  return point;
}

jsonstrict::Value localStoreAnalyticsSourceSelectionJSON(const localStoreAnalyticsSourceSelection& s) {
  Value out = Value::object();
  out["command_path"] = s.CommandPath;
  out["schema_hash"] = s.SchemaHash;
  return out;
}

// Writes every text and list even when empty, because the reader requires those keys to be present
// but does not look at their content. Only poll_params may be left out.
jsonstrict::Value localStoreAnalyticsTaskStateJSON(const localStoreAnalyticsTaskState& t) {
  Value out = Value::object();
  out["task_id"] = t.TaskID;
  out["status"] = t.Status;
  out["poll_path"] = t.PollPath;
  out["poll_id_param"] = t.PollIDParam;
  out["status_path"] = t.StatusPath;
  out["success_states"] = sacpTexts(t.SuccessStates);
  out["failure_states"] = sacpTexts(t.FailureStates);
  if (sacpNonEmptyObject(t.PollParams)) out["poll_params"] = *t.PollParams;
  out["schema_hash"] = t.SchemaHash;
  out["attempts"] = t.Attempts;
  out["submitted_at"] = formatLocalStoreAnalyticsInstant(t.SubmittedAt);
  out["updated_at"] = formatLocalStoreAnalyticsInstant(t.UpdatedAt);
  return out;
}

jsonstrict::Value localStoreAnalyticsSubmissionStateJSON(const localStoreAnalyticsSubmissionState& s) {
  Value out = Value::object();
  out["adapter"] = s.AdapterName;
  out["idempotency_key"] = s.IdempotencyKey;
  out["state"] = s.State;
  out["started_at"] = formatLocalStoreAnalyticsInstant(s.StartedAt);
  return out;
}

jsonstrict::Value localStoreAnalyticsCheckpointJSON(const localStoreAnalyticsCheckpoint& c) {
  Value out = Value::object();
  out["adapter_index"] = c.AdapterIndex;
  out["adapter_name"] = c.AdapterName;
  if (!c.CommandPath.empty()) out["command_path"] = c.CommandPath;
  if (sacpNonEmptyObject(c.NextParams)) out["next_params"] = *c.NextParams;
  out["page_sequence"] = c.PageSequence;
  out["variant_index"] = c.VariantIndex;
  out["items_seen"] = c.ItemsSeen;
  out["unique_items"] = c.UniqueItems;
  if (!c.SeenBusinessKeys.empty()) {
    // Sorts a copy, since the checkpoint is const, so the same set of keys gives the same JSON
    // whatever order they were found in. {"b", "a"} is written as ["a","b"], and the original
    // order is not restored on reading.
    auto keys = c.SeenBusinessKeys;
    std::sort(keys.begin(), keys.end());
    out["seen_business_keys"] = sacpTexts(keys);
  }
  if (!c.CompletedAdapters.empty()) out["completed_adapters"] = sacpTexts(c.CompletedAdapters);
  if (sacpNonEmptyObject(c.Bindings)) out["bindings"] = *c.Bindings;
  if (!c.Selections.empty()) {
    Value selections = Value::object();
    for (const auto& [name, selection] : c.Selections) {
      selections[name] = localStoreAnalyticsSourceSelectionJSON(selection);
    }
    out["selections"] = std::move(selections);
  }
  // Unlike the business keys, continuations and completed adapters are written in the order they
  // were recorded.
  if (!c.SeenContinuations.empty()) out["seen_continuations"] = sacpTexts(c.SeenContinuations);
  if (c.Task) out["task"] = localStoreAnalyticsTaskStateJSON(*c.Task);
  if (c.Submission) out["submission_journal"] = localStoreAnalyticsSubmissionStateJSON(*c.Submission);
  return out;
}

std::expected<localStoreAnalyticsSourceSelection, errors::Error> localStoreAnalyticsSourceSelectionFromJSON(
    const jsonstrict::Value& value) {
  SacpObject o(value, "source selection");
  localStoreAnalyticsSourceSelection s;
  if (auto ok = o.Start(); !ok) return std::unexpected(ok.error());
  if (auto ok = o.Text("command_path", s.CommandPath, true); !ok) return std::unexpected(ok.error());
  if (auto ok = o.Text("schema_hash", s.SchemaHash, true); !ok) return std::unexpected(ok.error());
  if (auto ok = o.Finish(); !ok) return std::unexpected(ok.error());
  return s;
}

std::expected<localStoreAnalyticsTaskState, errors::Error> localStoreAnalyticsTaskStateFromJSON(
    const jsonstrict::Value& value) {
  SacpObject o(value, "checkpoint task");
  localStoreAnalyticsTaskState t;
  // The steps run in list order up to the first failure, so Start has to stay first and Finish
  // last. They capture the reader and the result by reference and run before this function
  // returns.
  std::vector<std::function<std::expected<void, errors::Error>()>> steps = {
      [&] { return o.Start(); },
      [&] { return o.Text("task_id", t.TaskID, true); },
      [&] { return o.Text("status", t.Status, true); },
      [&] { return o.Text("poll_path", t.PollPath, true); },
      [&] { return o.Text("poll_id_param", t.PollIDParam, true); },
      [&] { return o.Text("status_path", t.StatusPath, true); },
      [&] { return o.Texts("success_states", t.SuccessStates, true); },
      [&] { return o.Texts("failure_states", t.FailureStates, true); },
      [&] { return o.Object("poll_params", t.PollParams); },
      [&] { return o.Text("schema_hash", t.SchemaHash, true); },
      [&] { return o.Int("attempts", t.Attempts, true); },
      [&] { return o.Instant("submitted_at", t.SubmittedAt); },
      [&] { return o.Instant("updated_at", t.UpdatedAt); },
      [&] { return o.Finish(); },
  };
  for (const auto& step : steps) {
    if (auto ok = step(); !ok) return std::unexpected(ok.error());
  }
  return t;
}

std::expected<localStoreAnalyticsSubmissionState, errors::Error> localStoreAnalyticsSubmissionStateFromJSON(
    const jsonstrict::Value& value) {
  SacpObject o(value, "submission journal");
  localStoreAnalyticsSubmissionState s;
  std::vector<std::function<std::expected<void, errors::Error>()>> steps = {
      [&] { return o.Start(); },
      [&] { return o.Text("adapter", s.AdapterName, true); },
      [&] { return o.Text("idempotency_key", s.IdempotencyKey, true); },
      [&] { return o.Text("state", s.State, true); },
      [&] { return o.Instant("started_at", s.StartedAt); },
      [&] { return o.Finish(); },
  };
  for (const auto& step : steps) {
    if (auto ok = step(); !ok) return std::unexpected(ok.error());
  }
  return s;
}

std::expected<localStoreAnalyticsCheckpoint, errors::Error> localStoreAnalyticsCheckpointFromJSON(
    const jsonstrict::Value& value) {
  SacpObject o(value, "checkpoint");
  localStoreAnalyticsCheckpoint c;
  auto selections = [&]() -> std::expected<void, errors::Error> {
    const Value* v = o.Get("selections");
    if (v == nullptr) return {};
    if (!v->is_object()) return o.Bad("selections", "not a JSON object");
    for (auto it = v->begin(); it != v->end(); ++it) {
      // An error from a nested record is passed up unchanged, so it names that record:
      // {"a":{"command_path":"x"}} fails on schema_hash of a source selection, and the whole
      // checkpoint is refused.
      auto s = localStoreAnalyticsSourceSelectionFromJSON(it.value());
      if (!s) return std::unexpected(s.error());
      c.Selections[it.key()] = *s;
    }
    return {};
  };
  auto task = [&]() -> std::expected<void, errors::Error> {
    const Value* v = o.Get("task");
    if (v == nullptr) return {};
    auto t = localStoreAnalyticsTaskStateFromJSON(*v);
    if (!t) return std::unexpected(t.error());
    c.Task = std::move(*t);
    return {};
  };
  auto journal = [&]() -> std::expected<void, errors::Error> {
    const Value* v = o.Get("submission_journal");
    if (v == nullptr) return {};
    auto s = localStoreAnalyticsSubmissionStateFromJSON(*v);
    if (!s) return std::unexpected(s.error());
    c.Submission = std::move(*s);
    return {};
  };
  std::vector<std::function<std::expected<void, errors::Error>()>> steps = {
      [&] { return o.Start(); },
      [&] { return o.Int("adapter_index", c.AdapterIndex, true); },
      [&] { return o.Text("adapter_name", c.AdapterName, true); },
      [&] { return o.Text("command_path", c.CommandPath, false); },
      [&] { return o.Object("next_params", c.NextParams); },
      [&] { return o.Int("page_sequence", c.PageSequence, true); },
      [&] { return o.Int("variant_index", c.VariantIndex, true); },
      [&] { return o.Int("items_seen", c.ItemsSeen, true); },
      [&] { return o.Int("unique_items", c.UniqueItems, true); },
      [&] { return o.Texts("seen_business_keys", c.SeenBusinessKeys, false); },
      [&] { return o.Texts("completed_adapters", c.CompletedAdapters, false); },
      [&] { return o.Object("bindings", c.Bindings); },
      selections,
      [&] { return o.Texts("seen_continuations", c.SeenContinuations, false); },
      task,
      journal,
      [&] { return o.Finish(); },
  };
  for (const auto& step : steps) {
    if (auto ok = step(); !ok) return std::unexpected(ok.error());
  }
  // The writer drops empty bindings, so absence is turned back into the {} that a new checkpoint
  // starts with.
  if (!c.Bindings.has_value()) c.Bindings = Value::object();
  // An empty next_params is folded into unset, so code testing for a value does not take {} for
  // parameters to continue with, and the writer omits both alike.
  if (c.NextParams.has_value() && c.NextParams->empty()) c.NextParams.reset();
  return c;
}

}  // namespace sellbox::app::storeengine
