/*
 * Decides whether bytes already stored under a logical key can answer a reuse request. Control
 * runs from the resolver through request validation, one store read and a strict decode to a
 * coverage comparison, and ends in a hit, a full refetch or an error. The helpers pass a snapshot
 * along and move its bytes instead of copying them, so each stage must be finished with the bytes
 * before the next one takes them. Records are decoded one by one where possible, with a decode of
 * the whole array as the fallback that settles every doubtful text.
 */
#include "objectstore/reuse_resolver.hpp"

#include <fmt/format.h>

#include <optional>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "objectstore/durable_store.hpp"
#include "objectcontract/errorkind.hpp"
#include "objectcontract/objects.hpp"
#include "objectstore/storage.hpp"
#include "jsonstrict/json.hpp"
#include "jsonstrict/raw.hpp"
#include "strutil/utf8.hpp"

namespace sellbox::objectstore {

namespace {

namespace oc = objectcontract;
namespace om = objectmodel;

// Runs when a resolver is made and again on each resolve, so a default-constructed resolver, or a
// store whose root has gone since, is refused before anything is read.
errors::Error reuseStoreCheck(const std::shared_ptr<DurableObjectStore>& store) {
  if (!store || !store->root()) return ErrObjectStoreClosed();
  return {};
}

// Nothing (not usable) for a missing or damaged object; an error only for a
// hard read failure.
std::expected<std::optional<ReuseSnapshot>, errors::Error> reuseInspectRead(
    std::expected<std::pair<std::string, std::string>, errors::Error> read, const oc::LogicalKey& key,
    const oc::ResourceLimits& limits) {
  if (!read) {
    if (errors::Error hard = reuseHardReadError(read.error())) return std::unexpected(hard);
    return std::optional<ReuseSnapshot>{};
  }
  // Decoding reads the records inside read->first, so the bytes may be moved into the snapshot
  // only after it has returned. Its error is dropped on purpose: an object that fails to decode is
  // treated like a missing one.
  auto decoded = decodeReusableObject(read->first, key, limits);
  if (!decoded) return std::optional<ReuseSnapshot>{};
  ReuseSnapshot snapshot;
  snapshot.bytes = std::move(read->first);
  snapshot.coverage = std::move(decoded->Coverage);
  snapshot.ids = std::move(decoded->ConversationIDs);
  snapshot.observedThrough = std::move(read->second);
  return std::optional<ReuseSnapshot>{std::move(snapshot)};
}

// The three empty strings stand where a hit carries the bytes, checksum and observedThrough.
om::ReuseResult reuseRefetch() { return om::ReuseResult{std::string(om::ReuseNeedsFullRefetch), "", "", ""}; }

}  // namespace

std::expected<PreparedReuseRequest, errors::Error> prepareReuseRequest(const oc::ResourceLimits& limits,
                                                                       const om::ReuseRequest& request) {
  if (auto valid = limits.Validate(); !valid) return std::unexpected(valid.error());
  const oc::LogicalKey& key = request.LogicalKey;
  if (auto valid = oc::ValidateLogicalKeyValue(key); !valid) return std::unexpected(valid.error());
  const oc::ObjectCoverage& required = request.RequiredCoverage;
  if (!(required.LogicalKey == key) || required.Kind != key.ObjectKind() || !(required.Scope == key.Scope())) {
    return std::unexpected(oc::ContractError("RequiredCoverage identity must exactly match logicalKey"));
  }
  // Comparing the coverage with itself tests its validity: anything but Equal means the comparison
  // did not accept the window.
  if (oc::CompareObjectCoverage(required, required) != oc::CoverageComparison::Equal) {
    return std::unexpected(oc::ContractError("RequiredCoverage must be a valid exact StagePlan window"));
  }
  // Lets the reference below bind without a copy when no list is given. From here on an absent
  // list and an empty one behave alike, and both are accepted for kinds other than Message.
  static const std::vector<std::string> kNoIDs;
  const std::vector<std::string>& ids = request.ExpectedConversationIDs ? *request.ExpectedConversationIDs : kNoIDs;
  if (key.ObjectKind() != oc::ObjectKindMessage && !ids.empty()) {
    return std::unexpected(oc::ContractError("ExpectedConversationIDs apply only to Message reuse"));
  }
  // Checked before the loop, so the set built below can't grow past MaxRecords.
  if (static_cast<std::int64_t>(ids.size()) > limits.MaxRecords) {
    return std::unexpected(oc::ContractError(
        fmt::format("ExpectedConversationIDs exceeds {}-item safety limit", limits.MaxRecords)));
  }
  PreparedReuseRequest prepared;
  for (const std::string& id : ids) {
    // Trimming must remove nothing: " c1" has 3 bytes but 2 once trimmed, so it is refused rather
    // than silently corrected.
    if (id.empty() || strutil::TrimSpace(id).size() != id.size()) {
      return std::unexpected(oc::ContractError("expected conversationId must be non-empty and canonical"));
    }
    if (!prepared.expectedIDs.insert(id).second) {
      return std::unexpected(oc::ContractError("duplicate expected conversationId " + QuoteText(id)));
    }
  }
  prepared.key = key;
  prepared.requiredCoverage = required;
  return prepared;
}

namespace {

bool reuseBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The elements of `text` when it is, syntax aside, exactly one array of
// them: each element is decoded on its own then, which proves the rest.
// Nothing when the text is anything else, which is then decoded whole.
std::optional<std::vector<std::string_view>> reuseArrayElements(std::string_view text) {
  // Byte offset of the next unread character. For `[{"a":1}, {"b":2}]` it stands at 1 for the
  // first element, 8 at the comma, 10 for the second element and 17 at the closing bracket, and
  // ends at 18, the text's size.
  std::size_t pos = 0;
  const auto skip = [&] {
    while (pos < text.size() && reuseBlank(text[pos])) ++pos;
  };
  skip();
  if (pos >= text.size() || text[pos] != '[') return std::nullopt;
  ++pos;
  skip();
  std::vector<std::string_view> elements = jsonstrict::RawElements(text);
  for (std::size_t i = 0; i < elements.size(); ++i) {
    // The elements are views into text, so comparing addresses proves that only blanks lie between
    // the scan position and the element. Stray bytes there would otherwise escape, since elements
    // are later decoded alone.
    if (elements[i].data() != text.data() + pos) return std::nullopt;
    pos += elements[i].size();
    skip();
    // A comma is consumed only between two elements. One after the last element is left for the
    // bracket check below, which then rejects the text.
    if (i + 1 < elements.size()) {
      if (pos >= text.size() || text[pos] != ',') return std::nullopt;
      ++pos;
      skip();
    }
  }
  if (pos >= text.size() || text[pos] != ']') return std::nullopt;
  ++pos;
  skip();
  if (pos != text.size()) return std::nullopt;
  return elements;
}

std::expected<void, errors::Error> reuseAddRecordID(const jsonstrict::Value& record, std::set<std::string>& ids) {
  if (!record.is_object()) return std::unexpected(errors::New("record must be a JSON object"));
  const jsonstrict::Value* id = jsonstrict::Member(record, "conversationId");
  if (id == nullptr) {
    // A record without the member adds the empty string, the same entry that an explicit empty
    // conversationId gives.
    ids.insert("");
    return {};
  }
  if (!id->is_string()) return std::unexpected(errors::New("record conversationId must be a string"));
  ids.insert(id->get<std::string>());
  return {};
}

}  // namespace

std::expected<std::set<std::string>, errors::Error> reuseRecordIDs(std::string_view records) {
  // A record at a time: the tree of a large object's records would take
  // many times its bytes. Each element is one level less deep than in the
  // whole array.
  if (auto elements = reuseArrayElements(records)) {
    jsonstrict::DecodeOptions inArray;
    // Taking one level off keeps the nesting limit equal to that of the whole-array decode, where
    // the enclosing array uses up a level.
    inArray.max_depth = jsonstrict::DecodeOptions{}.max_depth - 1;
    std::set<std::string> ids;
    errors::Error refused;
    bool decoded = true;
    for (std::string_view element : *elements) {
      auto record = jsonstrict::Decode(element, inArray);
      if (!record) {
        decoded = false;  // the whole array's decoding tells this failure
        break;
      }
      // A record refused counts only once every element is known to decode.
      if (refused) continue;
      if (auto added = reuseAddRecordID(*record, ids); !added) refused = added.error();
    }
    // A decode failure outranks a refused record. If the first record is the number 5 and a later
    // one does not decode, the refusal is discarded and the whole array is decoded for its error.
    if (decoded && refused) return std::unexpected(refused);
    if (decoded) return ids;
  }
  auto value = jsonstrict::Decode(records);
  if (!value) return std::unexpected(errors::New(value.error().message));
  if (!value->is_array()) return std::unexpected(errors::New("records must be a JSON array of objects"));
  std::set<std::string> ids;
  // Applies the same rules and messages as reuseAddRecordID, so a change to one belongs in both.
  // The array has decoded in full by now, so the first bad record can return at once.
  for (const jsonstrict::Value& record : *value) {
    if (!record.is_object()) return std::unexpected(errors::New("record must be a JSON object"));
    const jsonstrict::Value* id = jsonstrict::Member(record, "conversationId");
    if (id == nullptr) {
      ids.insert("");
      continue;
    }
    if (!id->is_string()) return std::unexpected(errors::New("record conversationId must be a string"));
    ids.insert(id->get<std::string>());
  }
  return ids;
}

std::expected<ReusableObject, errors::Error> decodeReusableObject(std::string_view objectBytes,
                                                                  const oc::LogicalKey& key,
                                                                  const oc::ResourceLimits& limits) {
  const oc::ObjectKind& kind = key.ObjectKind();
  if (kind != oc::ObjectKindMessage && kind != oc::ObjectKindConversation) {
    return std::unexpected(oc::ContractError("unsupported Object kind " + QuoteText(kind)));
  }
  // The records are read where they stand in the bytes, not copied.
  auto object = oc::CheckPersistedObjectWithLimits(objectBytes, key, limits);
  if (!object) return std::unexpected(object.error());
  // Records still points into objectBytes, while the resulting set owns its strings, so the
  // returned object does not depend on the caller's buffer.
  auto ids = reuseRecordIDs(object->Records);
  if (!ids) return std::unexpected(ids.error());
  return ReusableObject{std::move(*ids), {key, kind, std::move(object->Scope), std::move(object->Window)}};
}

om::ReuseResult resolveStablePair(ReuseSnapshot& snapshot, const PreparedReuseRequest& prepared,
                                  std::optional<std::string> knownChecksum) {
  // Argument order matters: the stored coverage is the current side and the required one the
  // candidate. A stored window that overlaps the required one only in part therefore leads to a
  // refetch.
  const oc::CoverageComparison cov = oc::CompareObjectCoverage(snapshot.coverage, prepared.requiredCoverage);
  if (cov != oc::CoverageComparison::Equal && cov != oc::CoverageComparison::CurrentCoversCandidate) {
    return reuseRefetch();
  }
  std::string bytes = std::move(snapshot.bytes);
  // A moved-from string has an unspecified value; clearing makes the snapshot's bytes reliably
  // empty for the caller.
  snapshot.bytes.clear();
  // Must come before the return, which moves the bytes away.
  std::string checksum = knownChecksum ? std::move(*knownChecksum) : ChecksumBytes(bytes);
  return om::ReuseResult{std::string(om::ReuseHit), std::move(bytes), std::move(checksum), snapshot.observedThrough};
}

// An empty result tells reuseInspectRead to report nothing usable, which becomes a refetch; a
// returned error ends the resolve.
errors::Error reuseHardReadError(const errors::Error& readErr) {
  if (!readErr) return {};
  if (errors::Is(readErr, errors::Condition::NotExist)) return {};
  if (oc::HasErrorKind(readErr, oc::ErrInvalidObjectContract())) return {};
  return readErr;
}

std::expected<ReuseResolver, errors::Error> NewReuseResolver(std::shared_ptr<DurableObjectStore> store,
                                                             ReuseResolverReadHook hook) {
  if (errors::Error err = reuseStoreCheck(store)) return std::unexpected(err);
  return ReuseResolver(std::move(store), std::move(hook));
}

std::expected<om::ReuseResult, errors::Error> ReuseResolver::ResolveContext(const ctx::Context* context,
                                                                            const om::ReuseRequest& request) const {
  if (errors::Error err = reuseStoreCheck(store_)) return std::unexpected(err);
  if (context == nullptr) return std::unexpected(oc::ContractError("resolver context is required"));
  // The context is consulted once, before the read, so one that ends later does not change this
  // call's result.
  if (ContextDone(*context)) return std::unexpected(ContextError(*context));
  const oc::ResourceLimits limits = store_->resourceLimits();
  auto prepared = prepareReuseRequest(limits, request);
  if (!prepared) return std::unexpected(prepared.error());
  auto read = store_->ReadMergedObject(prepared->key);
  // Runs before the read's outcome is inspected, so it fires for failed reads too, but not when an
  // earlier check has refused the request.
  if (readHook_) readHook_(kReuseResolverReadStepAfterObject, prepared->key);
  auto snapshot = reuseInspectRead(std::move(read), prepared->key, limits);
  if (!snapshot) return std::unexpected(snapshot.error());
  if (!snapshot->has_value()) return reuseRefetch();
  // No known checksum is passed, so a hit hashes the very bytes it returns.
  return resolveStablePair(**snapshot, *prepared);
}

std::expected<om::ReuseResult, errors::Error> ReuseResolver::Resolve(const om::ReuseRequest& request) const {
  const ctx::Context background;
  return ResolveContext(&background, request);
}

}  // namespace sellbox::objectstore
