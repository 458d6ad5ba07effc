// The sealed analysis plan: its strict codec (size and item count checked before any item is decoded), the canonical
// bytes, and AnalysisPlanStore, which seals a plan once at the path its request id gives and reads it back.
// A sealed file is immutable and later steps bind to it by checksum; the last decoded plan is memoised with the
// bounds it passed under, since one run decodes the same bytes several times.
#include "jobruntime/analysis_plan.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <utility>

#include "ctx/context.hpp"
#include "errors/try.hpp"
#include "objectstore/durable_root.hpp"
#include "objectstore/durable_store.hpp"
#include "objectcontract/errorkind.hpp"
#include "objectcontract/strict_fields.hpp"
#include "objectstore/storage.hpp"
#include "jsonstrict/raw.hpp"
#include "strutil/sha256.hpp"

namespace sellbox::jobruntime {
namespace {

namespace oc = objectcontract;

// Used both when a plan is normalised and when a path is derived from a request id, so the two
// places agree on which ids are too long. The length counts bytes.
constexpr std::size_t kApMaxRequestIDBytes = 128;
// These constants bound the limits themselves, not the plans: AnalysisPlanLimits::Validate refuses
// a configured limit outside them. Both ends are inclusive, so a MaxPlanBytes of 256 passes and
// 255 does not.
constexpr std::int64_t kApMinPlanBytes = 256;
constexpr std::int64_t kApMaxPlanBytesCeiling = 16777216;
constexpr std::int64_t kApMaxItemsCeiling = 10000;
constexpr std::int64_t kApMinCheckpointBytes = 128;
constexpr std::int64_t kApMaxCheckpointBytesCeiling = 65536;

template <class T>
std::unexpected<errors::Error> apFail(std::string_view detail) {
  return std::unexpected(oc::ContractError(detail));
}

// Strips just the four whitespace bytes JSON allows between tokens. Raw member text may carry
// them, and the callers compare the result with the literal null, so " null\n" has to become
// "null" first.
std::string_view apTrimJSON(std::string_view raw) {
  while (!raw.empty() && (raw.front() == ' ' || raw.front() == '\t' || raw.front() == '\n' || raw.front() == '\r'))
    raw.remove_prefix(1);
  while (!raw.empty() && (raw.back() == ' ' || raw.back() == '\t' || raw.back() == '\n' || raw.back() == '\r'))
    raw.remove_suffix(1);
  return raw;
}

// Wider than the JSON set: it adds vertical tab and form feed, and it judges the ends of
// identifiers, not JSON text.
bool apIsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Slash and backslash are left out, so an accepted identifier stays a single path segment. Dots
// are allowed, which means "." and ".." pass this test and have to be refused by the caller.
bool apIdentifierByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
}

namespace apf = jsonstrict::fields;

// The plan's own copy of an object window's table: an item's window as the
// plan stores it.
struct ApWindowFile {
  std::string Start;
  std::string EndExclusive;
};

// The table is built on the first call and shared afterwards. Plans are written in stored member
// order, so swapping two members changes the canonical bytes, and files sealed before the swap
// would no longer match their own re-encoding.
const auto& FieldsOf(std::type_identity<ApWindowFile>) {
  static const auto table =
      apf::Record<ApWindowFile>("AnalysisPlan item.window", apf::Bytes::Frozen,
                                apf::Member("start", &ApWindowFile::Start),
                                apf::Member("endExclusive", &ApWindowFile::EndExclusive));
  return table;
}

// An item as stored: a member may only be absent as null; the dependency is
// left out when there is none.
struct ApItemFile {
  // Optional keeps a null apart from an empty string, so decodeAnalysisPlanItem can refuse null
  // with its own message and leave the empty string to the key parser.
  std::optional<std::string> LogicalKey;
  std::optional<ApWindowFile> Window;
  std::optional<std::string> Dependency;
};

const auto& FieldsOf(std::type_identity<ApItemFile>) {
  static const auto table = apf::Record<ApItemFile>(
      "AnalysisPlan item", apf::Bytes::Frozen, apf::Member("logicalKey", &ApItemFile::LogicalKey),
      apf::Member("window", &ApItemFile::Window),
      apf::Member("expectedConversationIdsFromLogicalKey", &ApItemFile::Dependency, apf::Emit::OmitEmpty));
  return table;
}

// The plan's items: written from their records, read as the bytes of the
// array, so that their count is checked before any item is decoded and each
// item's fault names its position.
struct ApItems {
  std::vector<ApItemFile> Records;
  std::string Text;  // "" when absent
};

// The two directions use different halves of ApItems: Write encodes Records, while Read fills Text
// and leaves Records empty. A value that was just read therefore cannot be written back until its
// items have been decoded into records.
struct ApItemsCodec {
  static constexpr bool kBytesOnly = true;
  // Both halves count, because a value prepared for writing has no Text and a value that was read
  // has no Records.
  static bool Empty(const ApItems& v) { return v.Records.empty() && v.Text.empty(); }
  static bool Same(const ApItems& a, const ApItems& b) {
    return a.Text == b.Text && apf::ValueCodec<std::vector<ApItemFile>>::Same(a.Records, b.Records);
  }
  static apf::Value Write(const ApItems& v) { return apf::ValueCodec<std::vector<ApItemFile>>::Write(v.Records); }
  template <class D>
  static apf::Result<D> Read(const apf::Value& v, std::string_view key, ApItems& out) {
    // The type is checked here because the member is kept as raw text, and the later split into
    // elements expects an array.
    if (!v.is_array()) {
      return std::unexpected(errors::New(
          fmt::format("json: cannot unmarshal {} into field \"{}\" of type array", apf::TypeWord(v), key)));
    }
    // Drops records from any earlier use of the same object, so old records cannot sit beside new
    // text.
    out.Records.clear();
    return apf::RawText::Read<D>(v, key, out.Text);
  }
};

struct ApPlanFile {
  // Empty after decoding means the member held no usable value, which the decoder can tell apart
  // from a real 0 or "".
  std::optional<std::int64_t> SchemaVersion;
  std::optional<std::string> AnalysisRequestID;
  ApItems Items;
};

const auto& FieldsOf(std::type_identity<ApPlanFile>) {
  static const auto table = apf::Record<ApPlanFile>(
      "AnalysisPlan", apf::Bytes::Frozen, apf::Member("schemaVersion", &ApPlanFile::SchemaVersion),
      apf::Member("analysisRequestId", &ApPlanFile::AnalysisRequestID),
      apf::MemberWith<ApItemsCodec>("items", &ApPlanFile::Items));
  return table;
}

// Item failures are plain texts: the plan decoder reports them inside its own
// contract message with the item's position.
std::expected<AnalysisPlanItem, errors::Error> decodeAnalysisPlanItem(std::string_view raw) {
  if (apTrimJSON(raw) == "null") return std::unexpected(errors::New("AnalysisPlan item must be an object"));
  static constexpr std::string_view kAllowed[] = {"logicalKey", "window", "expectedConversationIdsFromLogicalKey"};
  static constexpr std::string_view kRequired[] = {"logicalKey", "window"};
  auto fields = oc::DecodeExactObjectFields(raw, kAllowed, kRequired, "AnalysisPlan item");
  if (!fields) return std::unexpected(fields.error());
  static constexpr std::string_view kWindow[] = {"start", "endExclusive"};
  // The item check covers the item's own members, so the nested window gets its own. Both of its
  // members are allowed and required, so a missing "endExclusive" or an extra member fails here.
  if (auto window = oc::DecodeExactObjectFields(fields->at("window"), kWindow, kWindow, "AnalysisPlan item.window");
      !window) {
    return std::unexpected(window.error());
  }

  ApItemFile file;
  if (auto r = oc::DecodeStrictFields(raw, file); !r) {
    return std::unexpected(errors::New("decode item: " + r.error().Text()));
  }
  // The name check proves that the members are present, not that they hold a value. This test must
  // come before the dereferences below.
  if (!file.LogicalKey || !file.Window) return std::unexpected(errors::New("logicalKey and window must be non-null"));
  auto key = oc::ParseLogicalKey(*file.LogicalKey);
  if (!key) return std::unexpected(key.error());

  AnalysisPlanItem item{std::move(*key),
                        oc::ObjectWindow{std::move(file.Window->Start), std::move(file.Window->EndExclusive)},
                        std::nullopt};
  // Presence is looked up in the raw map because file.Dependency is empty both for an absent
  // member and for a null one. Absent means no dependency; an explicit null is an error, as it
  // would be a second spelling of the same plan.
  if (auto dep = fields->find("expectedConversationIdsFromLogicalKey"); dep != fields->end()) {
    if (apTrimJSON(dep->second) == "null" || !file.Dependency) {
      return std::unexpected(errors::New("expectedConversationIdsFromLogicalKey cannot be null"));
    }
    auto depKey = oc::ParseLogicalKey(*file.Dependency);
    if (!depKey) return std::unexpected(depKey.error());
    item.ExpectedConversationIDsFromLogicalKey = std::move(*depKey);
  }
  return item;
}

// The file record: fixed member order, dependency left out when there is none.
jsonstrict::Value apFileRecord(const AnalysisPlan& plan) {
  ApPlanFile file{plan.SchemaVersion, plan.AnalysisRequestID, {}};
  file.Items.Records.reserve(plan.Items.size());
  for (const AnalysisPlanItem& item : plan.Items) {
    std::optional<std::string> dependency;
    // A dependency key with empty text is treated like no dependency, so the member is left out
    // instead of being written as an empty string.
    if (item.ExpectedConversationIDsFromLogicalKey && !item.ExpectedConversationIDsFromLogicalKey->String().empty()) {
      dependency = item.ExpectedConversationIDsFromLogicalKey->String();
    }
    file.Items.Records.push_back(
        ApItemFile{item.LogicalKey.String(), ApWindowFile{item.Window.Start, item.Window.EndExclusive}, dependency});
  }
  return apf::Encode(file);
}

// Create it only after beginOperation has succeeded, because its destructor calls endOperation
// unconditionally. It holds a plain pointer, so the store must outlive the guard.
struct ApOperationGuard {
  DurableObjectStore* store;
  ~ApOperationGuard() { store->endOperation(); }
};

}  // namespace

// Seal returns this when a valid plan with other bytes already occupies the request's path. The
// function-local static yields one shared instance, built on first use.
const errors::Error& ErrAnalysisPlanAlreadySealed() {
  static const errors::Error kind = oc::NewErrorKind("analysis plan is already sealed with different bytes");
  return kind;
}

const errors::Error& ErrAnalysisPlanNotSealed() {
  static const errors::Error kind = oc::NewErrorKind("analysis plan is not sealed");
  return kind;
}

// Read wraps its message in this kind when the id inside a plan differs from the id it was asked
// for.
const errors::Error& ErrAnalysisPlanBindingMismatch() {
  static const errors::Error kind = oc::NewErrorKind("analysis plan binding mismatch");
  return kind;
}

// The decode, encode and store entry points call this before relying on the limits, since the size
// and count checks mean little if the bound itself is out of range.
std::expected<void, errors::Error> AnalysisPlanLimits::Validate() const {
  if (MaxPlanBytes < kApMinPlanBytes || MaxPlanBytes > kApMaxPlanBytesCeiling) {
    return apFail<void>(
        fmt::format("AnalysisPlanLimits.MaxPlanBytes must be within {}..{}", kApMinPlanBytes, kApMaxPlanBytesCeiling));
  }
  if (MaxItems < 1 || MaxItems > kApMaxItemsCeiling) {
    return apFail<void>(fmt::format("AnalysisPlanLimits.MaxItems must be within 1..{}", kApMaxItemsCeiling));
  }
  if (MaxCheckpointBytes < kApMinCheckpointBytes || MaxCheckpointBytes > kApMaxCheckpointBytesCeiling) {
    return apFail<void>(fmt::format("AnalysisPlanLimits.MaxCheckpointBytes must be within {}..{}",
                                    kApMinCheckpointBytes, kApMaxCheckpointBytesCeiling));
  }
  return {};
}

AnalysisPlanLimits DefaultAnalysisPlanLimits() {
  return AnalysisPlanLimits{kDefaultMaxPlanBytes, kDefaultMaxPlanItems, kDefaultMaxCheckpointBytes};
}

// Kind and scope are taken from the key, so the coverage cannot disagree with it; the window is
// the one part the item states separately.
oc::ObjectCoverage AnalysisPlanItem::RequiredCoverage() const {
  return oc::ObjectCoverage{LogicalKey, LogicalKey.ObjectKind(), LogicalKey.Scope(), Window};
}

// Returns a full copy, so a caller can change its plan without touching the instance shared
// through the memo.
AnalysisPlan cloneAnalysisPlan(const AnalysisPlan& plan) { return plan; }

std::expected<void, errors::Error> validateAnalysisPlanIdentifier(std::string_view label, std::string_view value,
                                                                  std::size_t maxLength) {
  // The emptiness test must come first, because front and back are undefined on an empty view.
  const bool trimmed = !value.empty() && !apIsSpace(value.front()) && !apIsSpace(value.back());
  // "." and ".." consist of allowed bytes and would pass the byte test below, yet as path segments
  // they mean a directory, so they are refused by name.
  if (value.empty() || value.size() > maxLength || !trimmed || value == "." || value == "..") {
    return std::unexpected(oc::WrapErrorKind(ErrUnsafeDownloadRuntimePath(),
                                             fmt::format("{} must be a canonical path-safe identifier", label)));
  }
  // Bytes inside the value are judged here: "a/b" and "a b" get past the first test and fail this
  // one, while "req-1" passes both.
  if (!std::all_of(value.begin(), value.end(), apIdentifierByte)) {
    return std::unexpected(
        oc::WrapErrorKind(ErrUnsafeDownloadRuntimePath(), fmt::format("{} contains unsafe character", label)));
  }
  return {};
}

// Accepts a relative, slash-separated path that is already in its clean form. It refuses instead
// of repairing, so two spellings cannot name the same plan.
std::expected<void, errors::Error> validatedAnalysisPlanRelativePath(std::string_view path) {
  if (path.empty() || path.front() == '/' || cleanSlashPath(path) != path ||
      path.find('\\') != std::string_view::npos) {
    return std::unexpected(oc::WrapErrorKind(ErrUnsafeDownloadRuntimePath(), "non-canonical AnalysisPlan path"));
  }
  std::vector<std::string_view> segments;
  // Splits on every slash and keeps empty pieces, so a doubled or trailing slash would show up as
  // an empty segment. "staging/r__analysis/plan/stage_plan.json" gives four segments.
  for (std::size_t start = 0;;) {
    std::size_t slash = path.find('/', start);
    segments.push_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (segments.size() < 2) {
    return std::unexpected(
        oc::WrapErrorKind(ErrUnsafeDownloadRuntimePath(), "AnalysisPlan path requires a namespace and target"));
  }
  for (std::string_view segment : segments) {
    // Checked segment by segment as well, so that refusing ".." does not rest on cleanSlashPath
    // alone.
    if (segment.empty() || segment == "." || segment == "..") {
      return std::unexpected(oc::WrapErrorKind(
          ErrUnsafeDownloadRuntimePath(), fmt::format("invalid AnalysisPlan path segment {}", QuoteText(segment))));
    }
  }
  return {};
}

// Checks the whole plan and returns a sorted copy; the argument is left as it was. Encoding and
// decoding both pass through here, so a plan that could not be written is not accepted on reading
// either.
std::expected<AnalysisPlan, errors::Error> normalizeAnalysisPlan(const AnalysisPlan& plan,
                                                                 const AnalysisPlanLimits& limits) {
  if (auto r = limits.Validate(); !r) return std::unexpected(r.error());
  if (plan.SchemaVersion != 1) return apFail<AnalysisPlan>(fmt::format("AnalysisPlan.schemaVersion must be {}", 1));
  if (auto r = validateAnalysisPlanIdentifier("analysisRequestId", plan.AnalysisRequestID, kApMaxRequestIDBytes); !r) {
    return std::unexpected(r.error());
  }
  // This is where an empty plan is refused, including a decoded "[]", which passes the decoder's
  // upper-bound check.
  if (plan.Items.empty() || static_cast<std::int64_t>(plan.Items.size()) > limits.MaxItems) {
    return apFail<AnalysisPlan>(
        fmt::format("AnalysisPlan.items must contain 1..{} fixed logical keys", limits.MaxItems));
  }

  AnalysisPlan out;
  out.SchemaVersion = plan.SchemaVersion;
  out.AnalysisRequestID = plan.AnalysisRequestID;
  out.Items.reserve(plan.Items.size());
  // Maps key text to the item's position in plan.Items. The keys are views, not copies, so the
  // text behind String() has to stay in place for the whole function.
  std::map<std::string_view, std::size_t> byKey;
  for (const AnalysisPlanItem& item : plan.Items) {
    if (auto r = oc::ValidateLogicalKeyValue(item.LogicalKey); !r) return std::unexpected(r.error());
    const oc::ObjectCoverage coverage = item.RequiredCoverage();
    // The coverage is compared with itself to use the comparison as a validity check: a
    // well-formed coverage equals itself, and any other answer marks one that cannot be compared,
    // such as through its window.
    if (oc::CompareObjectCoverage(coverage, coverage) != oc::CoverageComparison::Equal) {
      return apFail<AnalysisPlan>(
          fmt::format("AnalysisPlan item {} has invalid exact required coverage", QuoteText(item.LogicalKey.String())));
    }
    if (item.ExpectedConversationIDsFromLogicalKey) {
      if (auto r = oc::ValidateLogicalKeyValue(*item.ExpectedConversationIDsFromLogicalKey); !r) {
        return std::unexpected(r.error());
      }
    }
    // The map's size before the insertion is the item's index, because each earlier item added
    // exactly one entry: the third item gets 2. A duplicate adds nothing and ends the function, so
    // the numbering stays aligned.
    if (!byKey.emplace(item.LogicalKey.String(), byKey.size()).second) {
      return apFail<AnalysisPlan>(
          fmt::format("duplicate AnalysisPlan logicalKey {}", QuoteText(item.LogicalKey.String())));
    }
    out.Items.push_back(item);
  }
  // Dependencies need a second pass, since an item may refer to one that comes later in the list
  // and the map is complete only now.
  for (const AnalysisPlanItem& item : plan.Items) {
    const bool conversation = item.LogicalKey.ObjectKind() == oc::ObjectKindConversation;
    if (conversation) {
      if (item.ExpectedConversationIDsFromLogicalKey) {
        return apFail<AnalysisPlan>("Conversation AnalysisPlan item cannot declare expected-conversation dependency");
      }
      continue;
    }
    if (!item.ExpectedConversationIDsFromLogicalKey) continue;
    const oc::LogicalKey& dependency = *item.ExpectedConversationIDsFromLogicalKey;
    auto found = byKey.find(dependency.String());
    if (found == byKey.end()) {
      return apFail<AnalysisPlan>(
          fmt::format("Message dependency {} is absent from AnalysisPlan", QuoteText(dependency.String())));
    }
    // The stored position refers to the caller's order, so it is used on plan.Items.
    const oc::LogicalKey& target = plan.Items[found->second].LogicalKey;
    // The target must be a Conversation item of the same scope; another kind or a different scope
    // is refused even though the key is present in the plan.
    if (target.ObjectKind() != oc::ObjectKindConversation || !(target.Scope() == item.LogicalKey.Scope())) {
      return apFail<AnalysisPlan>("Message dependency must reference a same-scope Conversation item");
    }
  }
  // Sorting by key text makes the result independent of the input order: items given as b, a and
  // as a, b end up with the same bytes and checksum. Keys are unique by now, so there are no ties
  // whose order could vary.
  std::sort(out.Items.begin(), out.Items.end(), [](const AnalysisPlanItem& a, const AnalysisPlanItem& b) {
    return a.LogicalKey.String() < b.LogicalKey.String();
  });
  return out;
}

std::expected<std::string, errors::Error> MarshalCanonicalAnalysisPlanWithLimits(const AnalysisPlan& plan,
                                                                                 const AnalysisPlanLimits& limits) {
  auto normalized = normalizeAnalysisPlan(plan, limits);
  if (!normalized) return std::unexpected(normalized.error());
  // Stored order keeps the members as the record tables list them.
  auto bytes = oc::MarshalCanonicalJSON(apFileRecord(*normalized), oc::CanonicalMemberOrder::Stored);
  if (!bytes) return bytes;
  // The encoded size is known only at this point. A plan within the item count can still be too
  // large, for instance through long keys.
  if (auto r = oc::ValidateObjectStoreDocumentSize(*bytes, limits.MaxPlanBytes, "AnalysisPlan"); !r) {
    return std::unexpected(r.error());
  }
  return bytes;
}

std::expected<std::string, errors::Error> MarshalCanonicalAnalysisPlan(const AnalysisPlan& plan) {
  return MarshalCanonicalAnalysisPlanWithLimits(plan, DefaultAnalysisPlanLimits());
}

// Size limit and label are parameters, so the same gate can serve documents with another bound.
// Limits are validated first because the later steps depend on them, and the duplicate-key scan
// runs under the depth and token bounds.
std::expected<void, errors::Error> CheckPlanStoreDocument(std::string_view data, std::int64_t maxBytes,
                                                          std::string_view label, const AnalysisPlanLimits& limits,
                                                          const oc::ResourceLimits& resourceLimits) {
  SELLBOX_TRY(limits.Validate());
  SELLBOX_TRY(resourceLimits.Validate());
  // Size before any parsing: a hostile file costs one bounded look.
  SELLBOX_TRY(oc::ValidateObjectStoreDocumentSize(data, maxBytes, label));
  return oc::RejectDuplicateJSONKeys(data, resourceLimits.MaxJSONDepth, resourceLimits.MaxJSONTokens);
}

// Accepts any valid spelling of a plan, such as extra whitespace or unsorted items, and returns it
// normalised. Where the exact bytes matter, DecodePersistedAnalysisPlanWithLimits adds that check.
std::expected<AnalysisPlan, errors::Error> DecodeAnalysisPlanWithLimits(std::string_view data,
                                                                        const AnalysisPlanLimits& limits,
                                                                        const oc::ResourceLimits& resourceLimits) {
  SELLBOX_TRY(CheckPlanStoreDocument(data, limits.MaxPlanBytes, "AnalysisPlan", limits, resourceLimits));
  static constexpr std::string_view kMembers[] = {"schemaVersion", "analysisRequestId", "items"};
  auto fields = oc::DecodeExactObjectFields(data, kMembers, kMembers, "AnalysisPlan");
  if (!fields) return std::unexpected(fields.error());
  if (apTrimJSON(fields->at("items")) == "null") return apFail<AnalysisPlan>("AnalysisPlan.items must be an array");

  ApPlanFile file;
  if (auto r = oc::DecodeStrictFields(data, file); !r) {
    return apFail<AnalysisPlan>(fmt::format("decode AnalysisPlan: {}", r.error().Text()));
  }
  if (!file.SchemaVersion || !file.AnalysisRequestID || file.Items.Text.empty()) {
    return apFail<AnalysisPlan>("AnalysisPlan requires non-null schemaVersion, analysisRequestId and items");
  }
  // Splits the array into views of its elements without decoding them. The views point into
  // file.Items.Text, so file must stay alive and that text unchanged until the loop below is done.
  const std::vector<std::string_view> rawItems = jsonstrict::RawElements(apTrimJSON(file.Items.Text));
  // The count before any item is decoded.
  if (static_cast<std::int64_t>(rawItems.size()) > limits.MaxItems) {
    return apFail<AnalysisPlan>(fmt::format("AnalysisPlan exceeds {}-item safety limit", limits.MaxItems));
  }
  AnalysisPlan plan;
  plan.SchemaVersion = *file.SchemaVersion;
  plan.AnalysisRequestID = std::move(*file.AnalysisRequestID);
  plan.Items.reserve(rawItems.size());
  for (std::size_t i = 0; i < rawItems.size(); ++i) {
    auto item = decodeAnalysisPlanItem(rawItems[i]);
    // The position counts from zero in file order, before sorting, so a fault in the second item
    // is reported as items[1].
    if (!item) return apFail<AnalysisPlan>(fmt::format("AnalysisPlan.items[{}]: {}", i, item.error().Text()));
    plan.Items.push_back(std::move(*item));
  }
  return normalizeAnalysisPlan(plan, limits);
}

namespace {

// One run decodes the same sealed bytes strictly several times: when it
// seals them, when the Ready builder checks them and when the dataset
// manifest does. The last plan that decoded is kept with the bounds it
// passed under. The bounds only limit what is accepted (size, item count,
// nesting, tokens), so bytes that passed under bounds no looser than the
// asked ones decode to the same plan; anything else is decoded afresh.
struct ApDecodedPlan {
  // The full bytes are kept and compared, not a digest, so a hit means the very same document.
  std::string bytes;
  // The four bounds are those in force when the plan was decoded, not the plan's own size, count
  // or depth.
  std::int64_t maxPlanBytes = 0;
  std::int64_t maxItems = 0;
  std::int64_t maxJSONDepth = 0;
  std::int64_t maxJSONTokens = 0;
  AnalysisPlan plan;
};

// Larger plans are rare and decoded each time rather than held twice.
constexpr std::size_t kApMemoMaxBytes = std::size_t{4} << 20;

// Guards the pointer alone. The object behind it is const once published, so readers need no lock
// to use it.
std::mutex apMemoMu;
// A single slot for the whole process: keeping another plan replaces the previous one, and readers
// that still hold the old one keep it alive through their own reference.
std::shared_ptr<const ApDecodedPlan> apMemo;

// Copies the shared pointer under the lock and compares outside it, so comparing megabytes of text
// does not hold up other threads.
std::shared_ptr<const ApDecodedPlan> apMemoFind(std::string_view data, const AnalysisPlanLimits& limits,
                                                const oc::ResourceLimits& resourceLimits) {
  std::shared_ptr<const ApDecodedPlan> memo;
  {
    std::lock_guard<std::mutex> held(apMemoMu);
    memo = apMemo;
  }
  if (!memo || memo->bytes != data) return nullptr;
  // Each stored bound must be no larger than the asked one. A plan that passed under 100 items is
  // reused when 200 are allowed; when 50 are allowed it is decoded afresh, even if it has just 10
  // items.
  if (memo->maxPlanBytes > limits.MaxPlanBytes || memo->maxItems > limits.MaxItems ||
      memo->maxJSONDepth > resourceLimits.MaxJSONDepth || memo->maxJSONTokens > resourceLimits.MaxJSONTokens) {
    return nullptr;
  }
  return memo;
}

// Call this only for bytes that have passed the canonical comparison, because a later hit skips
// that comparison too.
void apMemoKeep(std::string_view data, const AnalysisPlanLimits& limits, const oc::ResourceLimits& resourceLimits,
                const AnalysisPlan& plan) {
  // The cap is 4 MiB (4194304 bytes), below the 16777216-byte ceiling for a plan, so a large but
  // valid plan simply goes without the memo.
  if (data.size() > kApMemoMaxBytes) return;
  // The copy is made before the lock is taken, so the lock covers no more than the pointer swap.
  auto memo = std::make_shared<ApDecodedPlan>(ApDecodedPlan{std::string(data), limits.MaxPlanBytes, limits.MaxItems,
                                                            resourceLimits.MaxJSONDepth,
                                                            resourceLimits.MaxJSONTokens, plan});
  std::lock_guard<std::mutex> held(apMemoMu);
  apMemo = std::move(memo);
}

}  // namespace

// Decodes the bytes, encodes the result again and demands the identical text. A file with an added
// space or swapped items describes the same plan but fails, since later checksums are taken over
// the bytes.
std::expected<AnalysisPlan, errors::Error> DecodePersistedAnalysisPlanWithLimits(
    std::string_view data, const AnalysisPlanLimits& limits, const oc::ResourceLimits& resourceLimits) {
  // Bounds that are themselves invalid fail as they would without the memo.
  if (auto r = limits.Validate(); !r) return std::unexpected(r.error());
  if (auto r = resourceLimits.Validate(); !r) return std::unexpected(r.error());
  if (auto memo = apMemoFind(data, limits, resourceLimits)) return cloneAnalysisPlan(memo->plan);
  auto plan = DecodeAnalysisPlanWithLimits(data, limits, resourceLimits);
  if (!plan) return plan;
  auto bytes = MarshalCanonicalAnalysisPlanWithLimits(*plan, limits);
  if (!bytes) return std::unexpected(bytes.error());
  if (*bytes != data) return apFail<AnalysisPlan>("persisted AnalysisPlan is not exact canonical bytes");
  // Stored only after the comparison, so documents that are valid but not canonical never enter
  // the memo.
  apMemoKeep(data, limits, resourceLimits, *plan);
  return plan;
}

std::expected<AnalysisPlan, errors::Error> DecodePersistedAnalysisPlan(std::string_view data) {
  return DecodePersistedAnalysisPlanWithLimits(data, DefaultAnalysisPlanLimits(), oc::DefaultResourceLimits());
}

// Hashing gives a fixed-length name whatever the key contains: 8 characters of prefix and 64 hex
// digits, 72 in all. The same key yields the same id each time.
std::expected<std::string, errors::Error> WorkItemID(const oc::LogicalKey& key) {
  if (auto r = oc::ValidateLogicalKeyValue(key); !r) return std::unexpected(r.error());
  return "object__" + strutil::SHA256Hex(key.String());
}

// Appends a suffix and checks nothing, so a caller that builds a path from the result must
// validate the request id first, as AnalysisPlanRelativePath does.
std::string AnalysisDownloadJobID(std::string_view requestID) { return std::string(requestID) + "__analysis"; }

std::expected<std::string, errors::Error> AnalysisPlanRelativePath(std::string_view requestID) {
  if (auto r = validateAnalysisPlanIdentifier("analysisRequestId", requestID, kApMaxRequestIDBytes); !r) {
    return std::unexpected(r.error());
  }
  // For the id "req-1" this gives "staging/req-1__analysis/plan/stage_plan.json". The id is the
  // one variable part, and the finished path is still checked as a whole.
  std::string path = "staging/" + AnalysisDownloadJobID(requestID) + "/plan/stage_plan.json";
  if (auto r = validatedAnalysisPlanRelativePath(path); !r) return std::unexpected(r.error());
  return path;
}

// Trusts the caller that plan and bytes describe the same document; it does not compare them.
SealedAnalysisPlan sealedAnalysisPlan(AnalysisPlan plan, std::string bytes) {
  SealedAnalysisPlan sealed;
  // The checksum must be taken before bytes is moved from below.
  sealed.checksum_ = ChecksumBytes(bytes);
  sealed.plan_ = std::move(plan);
  sealed.bytes_ = std::move(bytes);
  return sealed;
}

// --- the store ---

std::expected<AnalysisPlanStore, errors::Error> NewAnalysisPlanStore(std::shared_ptr<DurableObjectStore> objects,
                                                                     AnalysisPlanLimits limits) {
  if (!objects || !objects->root()) return std::unexpected(ErrObjectStoreClosed());
  // All-unset limits mean the defaults. This has to precede Validate, which would refuse zeros;
  // limits that are set only in part are not filled in and fail there.
  if (limits.IsZero()) limits = DefaultAnalysisPlanLimits();
  if (auto r = limits.Validate(); !r) return std::unexpected(r.error());
  AnalysisPlanStore store;
  store.objects_ = std::move(objects);
  store.limits_ = limits;
  return store;
}

// A store that was default-constructed or moved from has no objects, and this turns its use into
// an error instead of a null dereference. An empty error means the store can be used.
errors::Error AnalysisPlanStore::ensureOpen() const {
  if (!objects_ || !objects_->root()) return ErrObjectStoreClosed();
  return {};
}

// Takes the operation, the process lock and then the file lock, and runs the callback under all
// three. Release happens in reverse: the file lock by hand, the two guards by their destructors.
// The order of the declarations therefore matters.
errors::Error AnalysisPlanStore::withImmutablePathLock(std::string_view lockName,
                                                       const std::function<errors::Error()>& callback) const {
  if (auto err = ensureOpen()) return err;
  if (!callback) return oc::ContractError("immutable-path callback is required");
  if (auto err = objects_->beginOperation()) return err;
  ApOperationGuard operation{objects_.get()};

  const std::shared_ptr<DurableObjectRoot>& root = objects_->root();
  // Immutable files are written once; a waiter only has to see the winner's file.
  ctx::Context forever;
  auto processLock = acquireObjectStoreProcessLockContext(&forever, root->identity(), lockName);
  if (!processLock) return processLock.error();
  struct ApProcessLockGuard {
    ProcessLock lock;
    ~ApProcessLockGuard() { releaseObjectStoreProcessLock(lock); }
  } processGuard{*processLock};

  // If this fails, the early return still frees the process lock and ends the operation through
  // the guards above.
  auto fileLock = root->lockLogicalKey(lockName);
  if (!fileLock) return fileLock.error();

  errors::Error result;
  // The file lock has no guard because its release can fail and that error is to be returned. When
  // the callback throws, the release error is dropped so that the original exception reaches the
  // caller.
  try {
    result = callback();
  } catch (...) {
    (void)fileLock->release();
    throw;
  }
  errors::Error releaseErr = fileLock->release();
  // The callback's own error takes precedence. A failed release is reported even when the callback
  // succeeded, so Seal can return an error after the file was written; sealing the same plan again
  // then finds equal bytes.
  if (!result && releaseErr) result = releaseErr;
  return result;
}

// Encodes and checks everything before taking a lock, then writes the file or compares it with the
// one already there. Sealing the same plan twice succeeds both times, and an existing file is not
// overwritten.
std::expected<SealedAnalysisPlan, errors::Error> AnalysisPlanStore::Seal(const AnalysisPlan& plan) const {
  if (auto err = ensureOpen()) return std::unexpected(err);
  auto bytes = MarshalCanonicalAnalysisPlanWithLimits(plan, limits_);
  if (!bytes) return std::unexpected(bytes.error());
  // Reading our own bytes back proves they are what a later Read accepts.
  auto normalized = DecodePersistedAnalysisPlanWithLimits(*bytes, limits_, objects_->resourceLimits());
  if (!normalized) return std::unexpected(normalized.error());
  auto path = AnalysisPlanRelativePath(normalized->AnalysisRequestID);
  if (!path) return std::unexpected(path.error());
  // The bytes are copied here, not moved, because the callback below still writes or compares
  // them.
  SealedAnalysisPlan sealed = sealedAnalysisPlan(std::move(*normalized), *bytes);

  const std::shared_ptr<DurableObjectRoot>& root = objects_->root();
  // The lock name carries the request id, so seals of the same request wait for one another while
  // those of different requests use different locks.
  errors::Error err = withImmutablePathLock("analysis-plan:" + sealed.AnalysisRequestID(), [&]() -> errors::Error {
    // The read belongs inside the lock: otherwise two callers could both find no file and both go
    // on to write.
    auto stored = root->read(*path, limits_.MaxPlanBytes);
    if (!stored) {
      // Only a missing file leads to a write. Any other read error is returned, since it does not
      // prove that the path is free.
      if (errors::Is(stored.error(), errors::Condition::NotExist)) {
        return root->writeAtomic(*path, *bytes, objects_->hook());
      }
      return stored.error();
    }
    // The existing file is checked before it is compared, so a damaged one reports its own fault
    // instead of passing for a different sealed plan.
    if (auto r = DecodePersistedAnalysisPlanWithLimits(*stored, limits_, objects_->resourceLimits()); !r) {
      return r.error();
    }
    if (*stored == *bytes) return {};
    return ErrAnalysisPlanAlreadySealed();
  });
  if (err) return std::unexpected(err);
  return sealed;
}

// Takes no path lock, because Seal does not rewrite a file that exists. The operation guard covers
// the read and the decoding.
std::expected<SealedAnalysisPlan, errors::Error> AnalysisPlanStore::Read(std::string_view requestID) const {
  if (auto err = ensureOpen()) return std::unexpected(err);
  auto path = AnalysisPlanRelativePath(requestID);
  if (!path) return std::unexpected(path.error());
  if (auto err = objects_->beginOperation()) return std::unexpected(err);
  ApOperationGuard operation{objects_.get()};

  auto stored = objects_->root()->read(*path, limits_.MaxPlanBytes);
  if (!stored) return std::unexpected(stored.error());
  auto plan = DecodePersistedAnalysisPlanWithLimits(*stored, limits_, objects_->resourceLimits());
  if (!plan) return std::unexpected(plan.error());
  // The path is derived from the requested id, but the content names its own. A plan for "a"
  // copied to the path of "b" is canonical and decodes well, and it is this comparison that
  // refuses it.
  if (plan->AnalysisRequestID != requestID) {
    return std::unexpected(oc::WrapErrorKind(ErrAnalysisPlanBindingMismatch(),
                                             "persisted analysisRequestId differs from derived plan path"));
  }
  // Passes on the bytes as read, so the checksum covers exactly what is in the file.
  return sealedAnalysisPlan(std::move(*plan), std::move(*stored));
}

}  // namespace sellbox::jobruntime
