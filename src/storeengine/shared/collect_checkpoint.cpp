#include "storeengine/shared/collect_checkpoint.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <functional>
#include <set>
#include <string_view>
#include <utility>

#include "jsonstrict/fields_detail.hpp"
#include "storeengine/reasons.hpp"
#include "strutil/rfc3339.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::storeengine {
namespace {

using Value = jsonstrict::Value;

errors::Error sacpRecordInvalid(std::string_view record, std::string_view key, std::string_view why) {
  return errors::NewValidation(fmt::format("{} field {} is invalid: {}", record, strutil::Quote(key), why),
                               {errors::WithReason(reasons::kResumeManifestInvalid),
                                errors::WithSubreason("checkpoint_record_invalid")});
}

bool sacpNonEmptyObject(const ir::JSONValue& value) {
  return value.has_value() && value->is_object() && !value->empty();
}

// Every member is required unless said otherwise, null is no absent
// member, and unknown keys are named once every member read well; a fault
// reads "<record> field \"<key>\" is invalid: <why>".
struct sacpDialect {
  using Error = errors::Error;
  static constexpr jsonstrict::fields::Rules kRules{.unknown = jsonstrict::fields::UnknownKeys::Refuse,
                                                    .null_is_absent = false,
                                                    .null_items_empty = false,
                                                    .null_record_empty = false,
                                                    .unknown_last = true};
  static Error WrongType(const jsonstrict::fields::Mismatch& m) {
    namespace f = jsonstrict::fields;
    switch (m.expected) {
      case f::Expect::Object: return sacpRecordInvalid(m.field, "", "not a JSON object");
      case f::Expect::Map: return sacpRecordInvalid(m.record, m.field, "not a JSON object");
      case f::Expect::List: return sacpRecordInvalid(m.record, m.field, "not a list");
      case f::Expect::TextItem: return sacpRecordInvalid(m.record, m.field, "holds a value that is not a text");
      default: return sacpRecordInvalid(m.record, m.field, "not a text");
    }
  }
  static Error Missing(std::string_view key) {
    return sacpRecordInvalid(jsonstrict::fields::ReadingRecord(), key, "missing");
  }
  static Error Unknown(std::string_view record, std::string_view key) {
    return sacpRecordInvalid(record, key, "unknown key");
  }
};

// A count: an integer of 64 bits, never negative.
struct sacpCount {
  static bool Empty(std::int64_t v) { return v == 0; }
  static bool Same(std::int64_t a, std::int64_t b) { return a == b; }
  static Value Write(std::int64_t v) { return v; }
  template <class D>
  static jsonstrict::fields::Result<D> Read(const Value& v, std::string_view key, std::int64_t& out) {
    const std::string_view record = jsonstrict::fields::ReadingRecord();
    if (!v.is_number_integer()) return std::unexpected(sacpRecordInvalid(record, key, "not an integer"));
    if (v.is_number_unsigned() && v.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
      return std::unexpected(sacpRecordInvalid(record, key, "out of range"));
    }
    out = v.get<std::int64_t>();
    if (out < 0) return std::unexpected(sacpRecordInvalid(record, key, "negative"));
    return {};
  }
};

// An object kept as given, left out when absent or empty.
struct sacpObject {
  static bool Empty(const ir::JSONValue& v) { return !sacpNonEmptyObject(v); }
  static bool Same(const ir::JSONValue& a, const ir::JSONValue& b) { return a == b; }
  static Value Write(const ir::JSONValue& v) { return *v; }
  template <class D>
  static jsonstrict::fields::Result<D> Read(const Value& v, std::string_view key, ir::JSONValue& out) {
    if (!v.is_object()) {
      return std::unexpected(sacpRecordInvalid(jsonstrict::fields::ReadingRecord(), key, "not a JSON object"));
    }
    out = v;
    return {};
  }
};

struct sacpInstant {
  static bool Empty(localStoreAnalyticsInstant /*t*/) { return false; }
  static bool Same(localStoreAnalyticsInstant a, localStoreAnalyticsInstant b) { return a == b; }
  static Value Write(localStoreAnalyticsInstant t) { return formatLocalStoreAnalyticsInstant(t); }
  template <class D>
  static jsonstrict::fields::Result<D> Read(const Value& v, std::string_view key, localStoreAnalyticsInstant& out) {
    const std::string record(jsonstrict::fields::ReadingRecord());
    if (!v.is_string()) return std::unexpected(sacpRecordInvalid(record, key, "not a text"));
    auto parsed = parseLocalStoreAnalyticsInstant(v.get<std::string>(), record + "." + std::string(key));
    if (!parsed) return std::unexpected(parsed.error());
    out = *parsed;
    return {};
  }
};

// Business keys are held in the order found and written sorted.
struct sacpSortedTexts {
  static bool Empty(const localStoreAnalyticsKeyList& v) { return v.empty(); }
  static bool Same(const localStoreAnalyticsKeyList& a, const localStoreAnalyticsKeyList& b) { return a == b; }
  static Value Write(const localStoreAnalyticsKeyList& v) {
    Value list = Value::array();
    list.get_ref<Value::array_t&>().reserve(v.size());
    for (std::size_t i : v.sortedOrder()) list.push_back(v[i]);
    return list;
  }
  template <class D>
  static jsonstrict::fields::Result<D> Read(const Value& v, std::string_view key, localStoreAnalyticsKeyList& out) {
    std::vector<std::string> texts;
    auto read = jsonstrict::fields::ValueCodec<std::vector<std::string>>::Read<D>(v, key, texts);
    if (read) out = localStoreAnalyticsKeyList(texts.begin(), texts.end());
    return read;
  }
};

constexpr char kSacpDigestTag = 'd';
constexpr char kSacpTextTag = 't';

int sacpNibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;  // upper case too: such a key is kept as its text
}

// Lower-case hex of the 32 bytes after a digest's tag.
void sacpHex(std::string_view digest, char* out) {
  static constexpr char kDigits[] = "0123456789abcdef";
  for (std::size_t i = 0; i < 32; ++i) {
    const auto byte = static_cast<unsigned char>(digest[i]);
    out[2 * i] = kDigits[byte >> 4];
    out[2 * i + 1] = kDigits[byte & 0xf];
  }
}

}  // namespace

std::string_view localStoreAnalyticsKeyList::stored(std::size_t i) const {
  const std::size_t end = i + 1 < starts_.size() ? starts_[i + 1] : bytes_.size();
  return std::string_view(bytes_).substr(starts_[i], end - starts_[i]);
}

std::string localStoreAnalyticsKeyList::operator[](std::size_t i) const {
  const std::string_view key = stored(i);
  if (key.front() == kSacpTextTag) return std::string(key.substr(1));
  std::string text(64, '0');
  sacpHex(key.substr(1), text.data());
  return text;
}

void localStoreAnalyticsKeyList::encode(std::string_view key, std::string& out) {
  bool digest = key.size() == 64;
  for (std::size_t i = 0; digest && i < 64; ++i) digest = sacpNibble(key[i]) >= 0;
  if (!digest) {
    out.push_back(kSacpTextTag);
    out.append(key);
    return;
  }
  out.push_back(kSacpDigestTag);
  for (std::size_t i = 0; i < 32; ++i) {
    out.push_back(static_cast<char>(sacpNibble(key[2 * i]) << 4 | sacpNibble(key[2 * i + 1])));
  }
}

std::size_t localStoreAnalyticsKeyList::slotOf(std::string_view storedForm) const {
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t slot = std::hash<std::string_view>{}(storedForm) & mask;; slot = (slot + 1) & mask) {
    const std::uint32_t held = slots_[slot];
    if (held == 0 || stored(held - 1) == storedForm) return slot;
  }
}

void localStoreAnalyticsKeyList::indexAll() const {
  std::size_t capacity = 64;
  while (capacity < 2 * (starts_.size() + 1)) capacity *= 2;
  slots_.assign(capacity, 0);
  for (std::size_t i = 0; i < starts_.size(); ++i) {
    const std::size_t slot = slotOf(stored(i));
    if (slots_[slot] == 0) slots_[slot] = static_cast<std::uint32_t>(i + 1);  // a repeat keeps the first
  }
}

void localStoreAnalyticsKeyList::appendStored(std::string_view storedForm, std::size_t emptySlot) {
  starts_.push_back(bytes_.size());
  bytes_.append(storedForm);
  if (slots_.empty()) return;
  slots_[emptySlot] = static_cast<std::uint32_t>(starts_.size());
  if (2 * (starts_.size() + 1) > slots_.size()) indexAll();
}

void localStoreAnalyticsKeyList::push_back(std::string_view key) {
  std::string storedForm;
  encode(key, storedForm);
  if (slots_.empty()) {
    appendStored(storedForm, 0);
    return;
  }
  const std::size_t slot = slotOf(storedForm);
  if (slots_[slot] != 0) {
    // A repeat is listed but not indexed.
    starts_.push_back(bytes_.size());
    bytes_.append(storedForm);
    if (2 * (starts_.size() + 1) > slots_.size()) indexAll();
    return;
  }
  appendStored(storedForm, slot);
}

bool localStoreAnalyticsKeyList::insertNew(std::string_view key) {
  if (slots_.empty()) indexAll();
  std::string storedForm;
  encode(key, storedForm);
  const std::size_t slot = slotOf(storedForm);
  if (slots_[slot] != 0) return false;
  appendStored(storedForm, slot);
  return true;
}

bool localStoreAnalyticsKeyList::contains(std::string_view key) const {
  if (slots_.empty()) indexAll();
  std::string storedForm;
  encode(key, storedForm);
  return slots_[slotOf(storedForm)] != 0;
}

std::vector<std::size_t> localStoreAnalyticsKeyList::sortedOrder() const {
  std::vector<std::size_t> order(size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Texts compared without making strings: a digest's text is its hex.
  const auto text = [this](std::size_t i, char* buffer) -> std::string_view {
    const std::string_view key = stored(i);
    if (key.front() == kSacpTextTag) return key.substr(1);
    sacpHex(key.substr(1), buffer);
    return {buffer, 64};
  };
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    char left[64];
    char right[64];
    return text(a, left) < text(b, right);
  });
  return order;
}

void localStoreAnalyticsKeyList::sortUnique() {
  // The index goes first (the next look-up builds it again), so that the
  // sorted copy is not made beside it.
  std::vector<std::uint32_t>().swap(slots_);
  localStoreAnalyticsKeyList sorted;
  sorted.bytes_.reserve(bytes_.size());
  sorted.starts_.reserve(starts_.size());
  for (std::size_t i : sortedOrder()) {
    const std::string_view key = stored(i);
    if (!sorted.empty() && sorted.stored(sorted.size() - 1) == key) continue;
    sorted.starts_.push_back(sorted.bytes_.size());
    sorted.bytes_.append(key);
  }
  swap(sorted);
}

localStoreAnalyticsCheckpoint newLocalStoreAnalyticsCheckpoint(const std::string& firstAdapterName) {
  localStoreAnalyticsCheckpoint checkpoint;
  checkpoint.AdapterName = firstAdapterName;
  checkpoint.Bindings = Value::object();
  return checkpoint;
}

jsonstrict::Value& localStoreAnalyticsCheckpointBindings(localStoreAnalyticsCheckpoint& checkpoint) {
  if (!checkpoint.Bindings.has_value() || !checkpoint.Bindings->is_object()) checkpoint.Bindings = Value::object();
  return *checkpoint.Bindings;
}

void completeLocalStoreAnalyticsCheckpointAdapter(localStoreAnalyticsCheckpoint& checkpoint,
                                                  const std::vector<std::string>& adapterNames) {
  const auto count = static_cast<std::int64_t>(adapterNames.size());
  if (checkpoint.AdapterIndex < count) {
    const std::string& name = adapterNames[static_cast<std::size_t>(checkpoint.AdapterIndex)];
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
  const auto nanos = std::chrono::nanoseconds{parsed->Nanos};
  auto point = localStoreAnalyticsInstant{std::chrono::seconds{parsed->UnixSeconds}} +
               std::chrono::duration_cast<localStoreAnalyticsInstant::duration>(nanos);
  return point;
}

const auto& FieldsOf(std::type_identity<localStoreAnalyticsSourceSelection>) {
  namespace f = jsonstrict::fields;
  using S = localStoreAnalyticsSourceSelection;
  constexpr auto need = f::Need::Required;
  static const auto table =
      f::Record<S>("source selection", f::Bytes::Frozen, f::Member("command_path", &S::CommandPath, f::Emit::Always, need),
                   f::Member("schema_hash", &S::SchemaHash, f::Emit::Always, need));
  return table;
}

const auto& FieldsOf(std::type_identity<localStoreAnalyticsTaskState>) {
  namespace f = jsonstrict::fields;
  using T = localStoreAnalyticsTaskState;
  constexpr auto all = f::Emit::Always;
  constexpr auto need = f::Need::Required;
  static const auto table = f::Record<T>(
      "checkpoint task", f::Bytes::Frozen, f::Member("task_id", &T::TaskID, all, need),
      f::Member("status", &T::Status, all, need), f::Member("poll_path", &T::PollPath, all, need),
      f::Member("poll_id_param", &T::PollIDParam, all, need), f::Member("status_path", &T::StatusPath, all, need),
      f::Member("success_states", &T::SuccessStates, all, need),
      f::Member("failure_states", &T::FailureStates, all, need),
      f::MemberWith<sacpObject>("poll_params", &T::PollParams, f::Emit::OmitEmpty),
      f::Member("schema_hash", &T::SchemaHash, all, need), f::MemberWith<sacpCount>("attempts", &T::Attempts, all, need),
      f::MemberWith<sacpInstant>("submitted_at", &T::SubmittedAt, all, need),
      f::MemberWith<sacpInstant>("updated_at", &T::UpdatedAt, all, need));
  return table;
}

const auto& FieldsOf(std::type_identity<localStoreAnalyticsSubmissionState>) {
  namespace f = jsonstrict::fields;
  using S = localStoreAnalyticsSubmissionState;
  constexpr auto all = f::Emit::Always;
  constexpr auto need = f::Need::Required;
  static const auto table = f::Record<S>(
      "submission journal", f::Bytes::Frozen, f::Member("adapter", &S::AdapterName, all, need),
      f::Member("idempotency_key", &S::IdempotencyKey, all, need), f::Member("state", &S::State, all, need),
      f::MemberWith<sacpInstant>("started_at", &S::StartedAt, all, need));
  return table;
}

const auto& FieldsOf(std::type_identity<localStoreAnalyticsCheckpoint>) {
  namespace f = jsonstrict::fields;
  using C = localStoreAnalyticsCheckpoint;
  constexpr auto all = f::Emit::Always;
  constexpr auto omit = f::Emit::OmitEmpty;
  constexpr auto need = f::Need::Required;
  static const auto table = f::Record<C>(
      "checkpoint", f::Bytes::Frozen, f::MemberWith<sacpCount>("adapter_index", &C::AdapterIndex, all, need),
      f::Member("adapter_name", &C::AdapterName, all, need), f::Member("command_path", &C::CommandPath, omit),
      f::MemberWith<sacpObject>("next_params", &C::NextParams, omit),
      f::MemberWith<sacpCount>("page_sequence", &C::PageSequence, all, need),
      f::MemberWith<sacpCount>("variant_index", &C::VariantIndex, all, need),
      f::MemberWith<sacpCount>("items_seen", &C::ItemsSeen, all, need),
      f::MemberWith<sacpCount>("unique_items", &C::UniqueItems, all, need),
      f::MemberWith<sacpSortedTexts>("seen_business_keys", &C::SeenBusinessKeys, omit),
      f::Member("completed_adapters", &C::CompletedAdapters, omit),
      f::MemberWith<sacpObject>("bindings", &C::Bindings, omit), f::Member("selections", &C::Selections, omit),
      f::Member("seen_continuations", &C::SeenContinuations, omit), f::Member("task", &C::Task, omit),
      f::Member("submission_journal", &C::Submission, omit));
  return table;
}

jsonstrict::Value localStoreAnalyticsSourceSelectionJSON(const localStoreAnalyticsSourceSelection& s) {
  return jsonstrict::fields::Encode(s);
}

jsonstrict::Value localStoreAnalyticsCheckpointJSON(const localStoreAnalyticsCheckpoint& c) {
  return jsonstrict::fields::Encode(c);
}

// Bindings are an object even when the file has none, and empty next
// parameters are none.
std::expected<localStoreAnalyticsCheckpoint, errors::Error> localStoreAnalyticsCheckpointFromJSON(
    const jsonstrict::Value& value) {
  localStoreAnalyticsCheckpoint c;
  if (auto ok = jsonstrict::fields::Decode<sacpDialect>(value, c); !ok) return std::unexpected(ok.error());
  if (!c.Bindings.has_value()) c.Bindings = Value::object();
  if (c.NextParams.has_value() && c.NextParams->empty()) c.NextParams.reset();
  return c;
}

}  // namespace sellbox::storeengine
