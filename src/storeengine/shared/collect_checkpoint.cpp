// A dataset's collect progress as its manifest entry keeps it (checkpoint, pending async task, submission journal,
// frozen commands), with a strict codec: every member required unless said otherwise, null never an absent member.
// Seen business keys live in a spooled key list whose fingerprint index is checked against the key itself, and they
// are written sorted by merging sorted runs, never all in memory at once.
#include "storeengine/shared/collect_checkpoint.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <functional>
#include <set>
#include <string_view>
#include <utility>

#include "errors/panic.hpp"
#include "jsonstrict/fields_detail.hpp"
#include "storeengine/reasons.hpp"
#include "strutil/rfc3339.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::storeengine {
namespace {

using Value = jsonstrict::Value;

// Builds the one error that the codecs here report, with the same reason and subreason for each
// fault, so callers can tell a bad manifest record without reading the text. A negative count, for
// instance, reads: checkpoint field "items_seen" is invalid: negative.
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
struct SacpDialect {
  using Error = errors::Error;
  // Refusing unknown keys means that a member has to be in the record's table before anything
  // writes it, or the entry cannot be read back.
  static constexpr jsonstrict::fields::Rules kRules{.unknown = jsonstrict::fields::UnknownKeys::Refuse,
                                                    .null_is_absent = false,
                                                    .null_items_empty = false,
                                                    .null_record_empty = false,
                                                    .unknown_last = true};
  static Error WrongType(const jsonstrict::fields::Mismatch& m) {
    namespace f = jsonstrict::fields;
    switch (m.expected) {
      // Here the value itself is at fault and not one of its members, so its name takes the
      // record's place and the key stays empty.
      case f::Expect::Object: return sacpRecordInvalid(m.field, "", "not a JSON object");
      case f::Expect::Map: return sacpRecordInvalid(m.record, m.field, "not a JSON object");
      case f::Expect::List: return sacpRecordInvalid(m.record, m.field, "not a list");
      case f::Expect::TextItem: return sacpRecordInvalid(m.record, m.field, "holds a value that is not a text");
      default: return sacpRecordInvalid(m.record, m.field, "not a text");
    }
  }
  // Only the key is handed in, so the record's name is taken from the codec's current reading
  // position.
  static Error Missing(std::string_view key) {
    return sacpRecordInvalid(jsonstrict::fields::ReadingRecord(), key, "missing");
  }
  static Error Unknown(std::string_view record, std::string_view key) {
    return sacpRecordInvalid(record, key, "unknown key");
  }
};

// A count: an integer of 64 bits, never negative.
struct SacpCount {
  // Zero counts as empty, yet the tables below write counts with Emit::Always, so a zero is still
  // written and a reader can require it.
  static bool Empty(std::int64_t v) { return v == 0; }
  static bool Same(std::int64_t a, std::int64_t b) { return a == b; }
  static Value Write(std::int64_t v) { return v; }
  template <class D>
  static jsonstrict::fields::Result<D> Read(const Value& v, std::string_view key, std::int64_t& out) {
    const std::string_view record = jsonstrict::fields::ReadingRecord();
    // A number with a fraction part, even 1.0, is no integer here and is refused.
    if (!v.is_number_integer()) return std::unexpected(sacpRecordInvalid(record, key, "not an integer"));
    // Has to come before the signed read: 9223372036854775808 does not fit 64 signed bits and
    // would turn negative, giving the wrong reason.
    if (v.is_number_unsigned() && v.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
      return std::unexpected(sacpRecordInvalid(record, key, "out of range"));
    }
    out = v.get<std::int64_t>();
    // The value is already stored when the sign is tested, so after an error the target must not
    // be used.
    if (out < 0) return std::unexpected(sacpRecordInvalid(record, key, "negative"));
    return {};
  }
};

// An object kept as given, left out when absent or empty.
struct SacpObject {
  // No value, null, {} and a value that is not an object are all empty.
  static bool Empty(const ir::JSONValue& v) { return !sacpNonEmptyObject(v); }
  static bool Same(const ir::JSONValue& a, const ir::JSONValue& b) { return a == b; }
  // Dereferences without a test, which relies on Empty having been asked first. Use this codec
  // only with Emit::OmitEmpty, as the tables below do.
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

// An instant as RFC 3339 text. No instant counts as empty, so the epoch is written like any other
// time.
struct SacpInstant {
  static bool Empty(LocalStoreAnalyticsInstant /*t*/) { return false; }
  static bool Same(LocalStoreAnalyticsInstant a, LocalStoreAnalyticsInstant b) { return a == b; }
  static Value Write(LocalStoreAnalyticsInstant t) { return formatLocalStoreAnalyticsInstant(t); }
  template <class D>
  static jsonstrict::fields::Result<D> Read(const Value& v, std::string_view key, LocalStoreAnalyticsInstant& out) {
    const std::string record(jsonstrict::fields::ReadingRecord());
    if (!v.is_string()) return std::unexpected(sacpRecordInvalid(record, key, "not a text"));
    // Record and member are joined, as in "checkpoint task.submitted_at", so that a parse error
    // names the exact place.
    auto parsed = parseLocalStoreAnalyticsInstant(v.get<std::string>(), record + "." + std::string(key));
    if (!parsed) return std::unexpected(parsed.error());
    out = *parsed;
    return {};
  }
};

// Business keys are held in the order found and written sorted.
struct SacpSortedTexts {
  static bool Empty(const LocalStoreAnalyticsKeyList& v) { return v.empty(); }
  static bool Same(const LocalStoreAnalyticsKeyList& a, const LocalStoreAnalyticsKeyList& b) { return a == b; }
  // Sorting makes the written list depend only on the keys and not on the order in which they were
  // found.
  static Value Write(const LocalStoreAnalyticsKeyList& v) {
    Value list = Value::array();
    list.get_ref<Value::array_t&>().reserve(v.size());
    v.forEachSorted([&list](const std::string& key) {
      list.push_back(key);
      return true;
    });
    return list;
  }
  template <class D>
  static jsonstrict::fields::Result<D> Read(const Value& v, std::string_view key, LocalStoreAnalyticsKeyList& out) {
    // Straight into the list; anything but a list of texts is named by the
    // plain codec.
    if (v.is_array() && std::all_of(v.begin(), v.end(), [](const Value& item) { return item.is_string(); })) {
      // The target is cleared only once every item is known to be a text, so a refused list does
      // not lose what was there. Repeated keys in the file are kept, since push_back lists them
      // too.
      out.clear();
      for (const Value& item : v) out.push_back(item.get_ref<const std::string&>());
      return {};
    }
    std::vector<std::string> texts;
    auto read = jsonstrict::fields::ValueCodec<std::vector<std::string>>::Read<D>(v, key, texts);
    if (read) out = LocalStoreAnalyticsKeyList(texts.begin(), texts.end());
    return read;
  }
};

// First byte of a stored key: d is followed by 32 raw bytes, t by the key's own text. Without it a
// text key of 32 bytes could equal a packed digest.
constexpr char kSacpDigestTag = 'd';
constexpr char kSacpTextTag = 't';

// The value 0 to 15 of a lower-case hex digit, else -1. Unpacking writes lower case, so a packed
// upper-case key would come back changed.
int sacpNibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;  // upper case too: such a key is kept as its text
}

// Lower-case hex of the 32 bytes after a digest's tag.
void sacpHex(std::string_view digest, char* out) {
  static constexpr char kDigits[] = "0123456789abcdef";
  for (std::size_t i = 0; i < 32; ++i) {
    // Goes through unsigned char because a plain char may be negative and would index before the
    // digit table. Byte 0xaf gives a, then f.
    const auto byte = static_cast<unsigned char>(digest[i]);
    out[2 * i] = kDigits[byte >> 4];
    out[2 * i + 1] = kDigits[byte & 0xf];
  }
}

}  // namespace

namespace {

// An index slot is one 64-bit number: the top 24 bits of the key's hash as a fingerprint, and
// below them 40 bits with the record's position plus one. The added one keeps a used slot from
// being 0, which marks a free slot.
constexpr int kSacpFingerprintShift = 40;
constexpr std::uint64_t kSacpPositionMask = (std::uint64_t{1} << kSacpFingerprintShift) - 1;
// Keys sorted in memory at a time when the list is written in order.
constexpr std::size_t kSacpSortRun = 4096;

// Used only for the index in memory. Hash values must not be written out, as std::hash promises
// equal results only within one run of a program.
std::uint64_t sacpHash(std::string_view storedForm) { return std::hash<std::string_view>{}(storedForm); }

}  // namespace

// The inverse of encode: a d form of 33 bytes becomes 64 hex digits, and a t form loses its tag.
// An empty record is tested first, because front() on an empty string is undefined.
std::string LocalStoreAnalyticsKeyList::text(const std::string& storedForm) {
  if (storedForm.empty() || storedForm.front() == kSacpTextTag) {
    return storedForm.empty() ? std::string() : storedForm.substr(1);
  }
  std::string hex(64, '0');
  sacpHex(std::string_view(storedForm).substr(1), hex.data());
  return hex;
}

// Opens a reader of its own for each call, so a walk over the list is better done with one reader,
// as forEachSorted does. The result of next is not tested: i must be below size().
std::string LocalStoreAnalyticsKeyList::operator[](std::size_t i) const {
  auto reader = spool_.readFrom(i, 1 << 12);
  std::string raw;
  reader.next(raw);
  return text(raw);
}

// The list must not be empty, or size() - 1 wraps round to the largest index.
std::string LocalStoreAnalyticsKeyList::back() const { return (*this)[size() - 1]; }

// Packs a key of exactly 64 lower-case hex digits into 33 bytes instead of 65, and keeps any other
// key as tagged text. A key has one stored form, so comparing stored forms compares keys. The
// result is appended, so callers pass an empty string.
void LocalStoreAnalyticsKeyList::encode(std::string_view key, std::string& out) {
  bool digest = key.size() == 64;
  for (std::size_t i = 0; digest && i < 64; ++i) digest = sacpNibble(key[i]) >= 0;
  if (!digest) {
    out.push_back(kSacpTextTag);
    out.append(key);
    return;
  }
  out.push_back(kSacpDigestTag);
  for (std::size_t i = 0; i < 32; ++i) {
    // Two digits make one byte: "4a" gives 4 * 16 + 10 = 74.
    out.push_back(static_cast<char>(sacpNibble(key[2 * i]) << 4 | sacpNibble(key[2 * i + 1])));
  }
}

// Finds the slot that holds this key, or else the free slot where it belongs, by stepping on from
// the hash's low bits and wrapping at the end. The number of slots must be a power of two for the
// mask to work, and at least one must be free, or the search for an absent key would not end.
// Filling at most four fifths ensures that.
std::size_t LocalStoreAnalyticsKeyList::slotOf(std::string_view storedForm, std::uint64_t hash) const {
  const std::size_t mask = slots_.size() - 1;
  const std::uint64_t fingerprint = hash >> kSacpFingerprintShift;
  std::string held;
  for (std::size_t slot = hash & mask;; slot = (slot + 1) & mask) {
    const std::uint64_t entry = slots_[slot];
    if (entry == 0) return slot;
    // A different fingerprint rules the key out without reading the spool.
    if (entry >> kSacpFingerprintShift != fingerprint) continue;
    // Different keys can share a fingerprint, so the record itself decides. Subtracting one undoes
    // the shift made when the slot was filled.
    spool_.recordAt((entry & kSacpPositionMask) - 1, held);
    if (held == storedForm) return slot;
  }
}

// Enters a record already in the spool and returns false if an equal key is indexed. It does not
// grow the index, so the caller must have made room.
bool LocalStoreAnalyticsKeyList::indexOne(std::string_view storedForm, std::uint64_t position) const {
  // A larger position would run over into the fingerprint bits and point at another record.
  if (position + 1 > kSacpPositionMask) errors::panic("business key list outgrew its index");
  const std::uint64_t hash = sacpHash(storedForm);
  const std::size_t slot = slotOf(storedForm, hash);
  if (slots_[slot] != 0) return false;
  slots_[slot] = (hash >> kSacpFingerprintShift) << kSacpFingerprintShift | (position + 1);
  ++indexed_;
  return true;
}

// Rebuilds the index from the spool and counts the repeats afresh. The slots double until the
// records and one more fill at most four fifths: 50 records fit in 64 slots (5 * 51 = 255, limit
// 256), while 51 need 128.
void LocalStoreAnalyticsKeyList::indexAll() const {
  // Sized for every record and one more, so that nothing grows while the
  // records are read; the old index goes first, never beside the new one.
  std::size_t capacity = 64;
  while (5 * (spool_.size() + 1) > 4 * capacity) capacity *= 2;
  // Swapping with an empty vector gives the memory back, which clear() would not do.
  std::vector<std::uint64_t>().swap(slots_);
  slots_.assign(capacity, 0);
  indexed_ = 0;
  repeats_ = 0;
  auto reader = spool_.readFrom(0);
  std::string storedForm;
  // The position is taken before next moves the reader on, so it belongs to the record about to be
  // read.
  for (std::uint64_t position = reader.position(); reader.next(storedForm); position = reader.position()) {
    if (!indexOne(storedForm, position)) ++repeats_;  // a repeat keeps the first
  }
}

// Appends the key even if it is a repeat. While there is no index it only appends, which keeps
// loading a long list cheap; the first call that needs the index builds it.
void LocalStoreAnalyticsKeyList::push_back(std::string_view key) {
  std::string storedForm;
  encode(key, storedForm);
  if (slots_.empty()) {
    spool_.append(storedForm);
    return;
  }
  const std::uint64_t hash = sacpHash(storedForm);
  const std::size_t slot = slotOf(storedForm, hash);
  const std::uint64_t position = spool_.append(storedForm);
  if (slots_[slot] != 0) {
    ++repeats_;  // a repeat is listed but not indexed
    return;
  }
  // With 64 slots the 52nd distinct key triggers a rebuild (5 * 52 = 260, over 256). The record is
  // already in the spool, so the rebuild indexes it, and the slot found earlier no longer applies.
  if (5 * (indexed_ + 1) > 4 * slots_.size()) {
    indexAll();
    return;
  }
  slots_[slot] = (hash >> kSacpFingerprintShift) << kSacpFingerprintShift | (position + 1);
  ++indexed_;
}

// Appends the key only if it is not held yet, and tells whether it was new. A refused key leaves
// both spool and repeat count as they were.
bool LocalStoreAnalyticsKeyList::insertNew(std::string_view key) {
  if (slots_.empty()) indexAll();
  std::string storedForm;
  encode(key, storedForm);
  const std::uint64_t hash = sacpHash(storedForm);
  const std::size_t slot = slotOf(storedForm, hash);
  if (slots_[slot] != 0) return false;
  const std::uint64_t position = spool_.append(storedForm);
  if (5 * (indexed_ + 1) > 4 * slots_.size()) {
    // The rebuild reads the record just appended, so writing a slot here as well would be wrong.
    indexAll();
    return true;
  }
  slots_[slot] = (hash >> kSacpFingerprintShift) << kSacpFingerprintShift | (position + 1);
  ++indexed_;
  return true;
}

// The first question on a list without an index reads the whole spool to build one, although the
// method is const.
bool LocalStoreAnalyticsKeyList::contains(std::string_view key) const {
  if (slots_.empty()) indexAll();
  std::string storedForm;
  encode(key, storedForm);
  return slots_[slotOf(storedForm, sacpHash(storedForm))] != 0;
}

// Visits the keys in byte order of their text, repeats included, until visit returns false, and
// returns false in that case. Up to 4096 keys are sorted in memory. More are cut into sorted runs
// and merged: 10000 keys make runs of 4096, 4096 and 1808.
bool LocalStoreAnalyticsKeyList::forEachSorted(const std::function<bool(const std::string&)>& visit) const {
  std::vector<std::string> run;
  run.reserve(std::min(size(), kSacpSortRun));
  auto reader = spool_.readFrom(0);
  std::string storedForm;
  // Sorts the unpacked texts and not the stored forms, whose tags would put every digest before
  // every text key.
  const auto fill = [&] {
    run.clear();
    while (run.size() < kSacpSortRun && reader.next(storedForm)) run.push_back(text(storedForm));
    std::sort(run.begin(), run.end());
  };
  if (size() <= kSacpSortRun) {
    fill();
    for (const std::string& key : run) {
      if (!visit(key)) return false;
    }
    return true;
  }
  // Sorted runs one after the other in a spool of their own, then merged.
  LocalStoreAnalyticsRecordSpool runs(std::size_t{1} << 30);
  struct Run {
    LocalStoreAnalyticsRecordSpool::Reader reader;
    std::size_t left = 0;
    std::string head;
  };
  std::vector<Run> merging;
  while (true) {
    fill();
    if (run.empty()) break;
    // A reader is opened with both the position and the number of its first record, so the count
    // is taken before the run is appended.
    const std::size_t first = runs.size();
    std::uint64_t start = 0;
    for (std::size_t i = 0; i < run.size(); ++i) {
      const std::uint64_t at = runs.append(run[i]);
      if (i == 0) start = at;
    }
    // All runs lie in one spool, so left is what stops a reader at the end of its own run.
    merging.push_back(Run{runs.readAt(start, first, 1 << 12), run.size(), {}});
  }
  // Frees the sort buffer before merging, which needs only one key per run.
  std::vector<std::string>().swap(run);
  // Reversed on purpose: the standard heap puts the greatest element first, and here the smallest
  // head has to come out.
  const auto later = [&merging](std::size_t a, std::size_t b) { return merging[b].head < merging[a].head; };
  std::vector<std::size_t> heap;
  for (std::size_t i = 0; i < merging.size(); ++i) {
    // No run is empty, since the loop above ends before adding one, so a first head exists.
    merging[i].reader.next(merging[i].head);
    --merging[i].left;
    heap.push_back(i);
  }
  std::make_heap(heap.begin(), heap.end(), later);
  while (!heap.empty()) {
    // Moves the run with the least head to the back, outside the heap. Only there may its head
    // change; push_heap then puts it back in order.
    std::pop_heap(heap.begin(), heap.end(), later);
    Run& least = merging[heap.back()];
    if (!visit(least.head)) return false;
    if (least.left == 0) {
      heap.pop_back();
      continue;
    }
    least.reader.next(least.head);
    --least.left;
    std::push_heap(heap.begin(), heap.end(), later);
  }
  return true;
}

// Keeps the first of equal keys, in the order found, by copying the distinct ones into a new list.
// Without repeats the list is left untouched.
void LocalStoreAnalyticsKeyList::dropRepeats() {
  if (slots_.empty()) indexAll();
  if (repeats_ == 0) return;
  // The index goes first, so that the new one is not made beside it.
  std::vector<std::uint64_t>().swap(slots_);
  LocalStoreAnalyticsKeyList unique;
  // Indexing the still empty list gives it its first 64 slots, as slotOf cannot search an index
  // without slots.
  unique.indexAll();
  auto reader = spool_.readFrom(0);
  std::string storedForm;
  while (reader.next(storedForm)) {
    const std::uint64_t hash = sacpHash(storedForm);
    if (unique.slots_[unique.slotOf(storedForm, hash)] != 0) continue;
    const std::uint64_t position = unique.spool_.append(storedForm);
    if (5 * (unique.indexed_ + 1) > 4 * unique.slots_.size()) {
      // Takes in the record just appended, so indexOne is called only when no rebuild took place.
      unique.indexAll();
    } else {
      unique.indexOne(storedForm, position);
    }
  }
  swap(unique);
}

LocalStoreAnalyticsCheckpoint newLocalStoreAnalyticsCheckpoint(const std::string& firstAdapterName) {
  LocalStoreAnalyticsCheckpoint checkpoint;
  checkpoint.AdapterName = firstAdapterName;
  // Starts as an empty object, which is left out on writing and restored on reading.
  checkpoint.Bindings = Value::object();
  return checkpoint;
}

// Gives the bindings for changing in place. Anything that is not an object is replaced by an empty
// one, so the caller can set members at once.
jsonstrict::Value& localStoreAnalyticsCheckpointBindings(LocalStoreAnalyticsCheckpoint& checkpoint) {
  if (!checkpoint.Bindings.has_value() || !checkpoint.Bindings->is_object()) checkpoint.Bindings = Value::object();
  return *checkpoint.Bindings;
}

// Closes the current adapter and moves to the next. With adapters a and b, the first call
// completes a and selects b; the second completes b and sets the index to 2, past the end. Further
// calls only repeat the resets. The index must not be negative, which the count codec ensures for
// a checkpoint that was read.
void completeLocalStoreAnalyticsCheckpointAdapter(LocalStoreAnalyticsCheckpoint& checkpoint,
                                                  const std::vector<std::string>& adapterNames) {
  const auto count = static_cast<std::int64_t>(adapterNames.size());
  if (checkpoint.AdapterIndex < count) {
    const std::string& name = adapterNames[static_cast<std::size_t>(checkpoint.AdapterIndex)];
    // A name already listed is not added again, but the index still moves on.
    if (std::find(checkpoint.CompletedAdapters.begin(), checkpoint.CompletedAdapters.end(), name) ==
        checkpoint.CompletedAdapters.end()) {
      checkpoint.CompletedAdapters.push_back(name);
    }
    ++checkpoint.AdapterIndex;
  }
  if (checkpoint.AdapterIndex < count) {
    checkpoint.AdapterName = adapterNames[static_cast<std::size_t>(checkpoint.AdapterIndex)];
  } else if (count > 0) {
    // Past the end the name stays that of the last adapter.
    checkpoint.AdapterName = adapterNames.back();
  }
  // Variant, next parameters and task belong to the adapter just closed and must not carry over to
  // the next one. Counts and seen keys run on across adapters.
  checkpoint.VariantIndex = 0;
  checkpoint.NextParams.reset();
  checkpoint.Task.reset();
}

std::string formatLocalStoreAnalyticsInstant(LocalStoreAnalyticsInstant instant) {
  return strutil::FormatRFC3339(instant, 0);
}

std::expected<LocalStoreAnalyticsInstant, errors::Error> parseLocalStoreAnalyticsInstant(const std::string& text,
                                                                                         const std::string& field) {
  auto parsed = strutil::ParseRFC3339(text);
  if (!parsed) {
    return std::unexpected(
        sacpRecordInvalid(field, "", fmt::format("{} is not an RFC 3339 time", strutil::Quote(text))));
  }
  // Digits finer than the instant type's own tick are cut off, not rounded.
  const auto nanos = std::chrono::nanoseconds{parsed->Nanos};
  auto point = LocalStoreAnalyticsInstant{std::chrono::seconds{parsed->UnixSeconds}} +
               std::chrono::duration_cast<LocalStoreAnalyticsInstant::duration>(nanos);
  return point;
}

// The return type is deduced, so a table must be defined above the code that uses it. The table is
// built on the first call and shared afterwards.
const auto& FieldsOf(std::type_identity<LocalStoreAnalyticsSourceSelection>) {
  namespace f = jsonstrict::fields;
  using S = LocalStoreAnalyticsSourceSelection;
  constexpr auto need = f::Need::Required;
  static const auto table =
      f::Record<S>("source selection", f::Bytes::Frozen, f::Member("command_path", &S::CommandPath, f::Emit::Always, need),
                   f::Member("schema_hash", &S::SchemaHash, f::Emit::Always, need));
  return table;
}

// Only poll_params may be absent.
const auto& FieldsOf(std::type_identity<LocalStoreAnalyticsTaskState>) {
  namespace f = jsonstrict::fields;
  using T = LocalStoreAnalyticsTaskState;
  constexpr auto all = f::Emit::Always;
  constexpr auto need = f::Need::Required;
  static const auto table = f::Record<T>(
      "checkpoint task", f::Bytes::Frozen, f::Member("task_id", &T::TaskID, all, need),
      f::Member("status", &T::Status, all, need), f::Member("poll_path", &T::PollPath, all, need),
      f::Member("poll_id_param", &T::PollIDParam, all, need), f::Member("status_path", &T::StatusPath, all, need),
      f::Member("success_states", &T::SuccessStates, all, need),
      f::Member("failure_states", &T::FailureStates, all, need),
      f::MemberWith<SacpObject>("poll_params", &T::PollParams, f::Emit::OmitEmpty),
      f::Member("schema_hash", &T::SchemaHash, all, need), f::MemberWith<SacpCount>("attempts", &T::Attempts, all, need),
      f::MemberWith<SacpInstant>("submitted_at", &T::SubmittedAt, all, need),
      f::MemberWith<SacpInstant>("updated_at", &T::UpdatedAt, all, need));
  return table;
}

const auto& FieldsOf(std::type_identity<LocalStoreAnalyticsSubmissionState>) {
  namespace f = jsonstrict::fields;
  using S = LocalStoreAnalyticsSubmissionState;
  constexpr auto all = f::Emit::Always;
  constexpr auto need = f::Need::Required;
  static const auto table = f::Record<S>(
      "submission journal", f::Bytes::Frozen, f::Member("adapter", &S::AdapterName, all, need),
      f::Member("idempotency_key", &S::IdempotencyKey, all, need), f::Member("state", &S::State, all, need),
      f::MemberWith<SacpInstant>("started_at", &S::StartedAt, all, need));
  return table;
}

const auto& FieldsOf(std::type_identity<LocalStoreAnalyticsCheckpoint>) {
  namespace f = jsonstrict::fields;
  using C = LocalStoreAnalyticsCheckpoint;
  constexpr auto all = f::Emit::Always;
  // Members left out when empty must not be required as well, or a checkpoint could not read back
  // its own output. A newly added member should be optional for the same reason: entries written
  // before it lack it.
  constexpr auto omit = f::Emit::OmitEmpty;
  constexpr auto need = f::Need::Required;
  static const auto table = f::Record<C>(
      "checkpoint", f::Bytes::Frozen, f::MemberWith<SacpCount>("adapter_index", &C::AdapterIndex, all, need),
      f::Member("adapter_name", &C::AdapterName, all, need), f::Member("command_path", &C::CommandPath, omit),
      f::MemberWith<SacpObject>("next_params", &C::NextParams, omit),
      f::MemberWith<SacpCount>("page_sequence", &C::PageSequence, all, need),
      f::MemberWith<SacpCount>("variant_index", &C::VariantIndex, all, need),
      f::MemberWith<SacpCount>("items_seen", &C::ItemsSeen, all, need),
      f::MemberWith<SacpCount>("unique_items", &C::UniqueItems, all, need),
      f::MemberWith<SacpSortedTexts>("seen_business_keys", &C::SeenBusinessKeys, omit),
      f::Member("completed_adapters", &C::CompletedAdapters, omit),
      f::MemberWith<SacpObject>("bindings", &C::Bindings, omit), f::Member("selections", &C::Selections, omit),
      f::Member("seen_continuations", &C::SeenContinuations, omit), f::Member("task", &C::Task, omit),
      f::Member("submission_journal", &C::Submission, omit));
  return table;
}

jsonstrict::Value localStoreAnalyticsSourceSelectionJSON(const LocalStoreAnalyticsSourceSelection& s) {
  return jsonstrict::fields::Encode(s);
}

jsonstrict::Value localStoreAnalyticsCheckpointJSON(const LocalStoreAnalyticsCheckpoint& c) {
  return jsonstrict::fields::Encode(c);
}

// Bindings are an object even when the file has none, and empty next
// parameters are none.
std::expected<LocalStoreAnalyticsCheckpoint, errors::Error> localStoreAnalyticsCheckpointFromJSON(
    const jsonstrict::Value& value) {
  LocalStoreAnalyticsCheckpoint c;
  if (auto ok = jsonstrict::fields::Decode<SacpDialect>(value, c); !ok) return std::unexpected(ok.error());
  // The writer leaves out empty bindings, so their absence is normal and reads as {}.
  if (!c.Bindings.has_value()) c.Bindings = Value::object();
  // After this, a value in NextParams means that there are parameters to continue with.
  if (c.NextParams.has_value() && c.NextParams->empty()) c.NextParams.reset();
  return c;
}

}  // namespace sellbox::storeengine
