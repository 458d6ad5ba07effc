// The identity of the Ready snapshot that a derived conversation file came
// from: stamped into its meta when it is written, checked (with every
// conversation against the unchanged Ready record) when it is read back.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>
#include <set>
#include <unordered_map>
#include <utility>

#include "app/chatanalysis/shared/reasons.hpp"
#include "app/chatanalysis/ready/ready_context.hpp"
#include "storedata/chat_values.hpp"
#include "errors/try.hpp"
#include "jsonstrict/fields_detail.hpp"
#include "jsonstrict/fields_passfail.hpp"
#include "jsonstrict/json.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::app::chatanalysis {
namespace {

// These four helpers fix the subreason for a message. Missing covers identity members that are
// absent, unreadable or blank, dataset covers values that do not match the Ready dataset, invalid
// covers a malformed conversations list, and count covers totals that disagree. An altered record
// has its own subreason and calls readyConversationProvenanceError directly.
errors::Error rdpMissing(std::string message) {
  return readyConversationProvenanceError(std::move(message), "ready_conversation_filter_provenance_missing");
}
errors::Error rdpDataset(std::string message) {
  return readyConversationProvenanceError(std::move(message), "ready_conversation_filter_dataset_mismatch");
}
errors::Error rdpInvalid(std::string message) {
  return readyConversationProvenanceError(std::move(message), "ready_conversation_filter_provenance_invalid");
}
errors::Error rdpCount(std::string message) {
  return readyConversationProvenanceError(std::move(message), "ready_conversation_filter_count_mismatch");
}

namespace rdpf = jsonstrict::fields;

// The request scope a derived file names.
struct RdpScope {
  // Both members are optional so that an absent one stays distinct from an empty one: an empty
  // accountIds list can match a request without accounts, a missing list cannot.
  std::optional<std::string> Domain;
  std::optional<std::vector<std::string>> AccountIDs;
};

const auto& FieldsOf(std::type_identity<RdpScope>) {
  // The table is built on the first call and kept for the life of the program, so the returned
  // reference stays valid. The unused type_identity parameter only selects the overload for the
  // record type.
  static const auto table = rdpf::Record<RdpScope>("sourceRequestScope", rdpf::Bytes::Frozen,
                                                   rdpf::Member("domain", &RdpScope::Domain),
                                                   rdpf::Member("accountIds", &RdpScope::AccountIDs));
  return table;
}

// The provenance members of a derived file's meta, in the order they are
// stamped (over the meta's other members, which keep their places). Read
// back, a member of another type counts as absent, and the counts are kept
// as written for readyDerivedCount.
struct RdpProvenance {
  std::optional<std::string> StartDate;
  std::optional<std::string> EndDate;
  std::optional<std::string> Timezone;
  std::optional<std::string> SourceAnalysisRequestID;
  std::optional<std::string> SourceReadyManifestRef;
  std::optional<std::string> SourceReadyToken;
  std::optional<std::string> SourceReadySchemaVersion;
  jsonstrict::Value SourceReadyConversationCount;
  std::optional<RdpScope> SourceRequestScope;
  jsonstrict::Value TotalConversations;  // the file's own, never stamped
};

const auto& FieldsOf(std::type_identity<RdpProvenance>) {
  using R = RdpProvenance;
  static const auto table = rdpf::Record<R>(
      "meta", rdpf::Bytes::Frozen, rdpf::Member("startDate", &R::StartDate), rdpf::Member("endDate", &R::EndDate),
      rdpf::Member("timezone", &R::Timezone), rdpf::Member("sourceAnalysisRequestId", &R::SourceAnalysisRequestID),
      rdpf::Member("sourceReadyManifestRef", &R::SourceReadyManifestRef),
      rdpf::Member("sourceReadyToken", &R::SourceReadyToken),
      rdpf::Member("sourceReadySchemaVersion", &R::SourceReadySchemaVersion),
      rdpf::Member("sourceReadyConversationCount", &R::SourceReadyConversationCount),
      rdpf::Member("sourceRequestScope", &R::SourceRequestScope),
      rdpf::Member("totalConversations", &R::TotalConversations, rdpf::Emit::Never));
  return table;
}

// A null account id is no id at all (it fails the list, as any other type).
using RdpReading = rdpf::PassFail<rdpf::Rules{.null_items_empty = false, .wrong_type_absent = true}>;

// The presence test comes first, so an absent member is never dereferenced.
bool rdpNonBlank(const std::optional<std::string>& text) { return text && !strutil::Blank(*text); }

}  // namespace

errors::Error readyConversationProvenanceError(std::string message, std::string subreason) {
  // Every provenance error shares the reason and hint, and only message and subreason vary. It is
  // marked as not retryable, since the same file checked against the same dataset fails again.
  return errors::NewValidation(
      std::move(message),
      {errors::WithReason(reasons::kInvalidParameterValue), errors::WithSubreason(std::move(subreason)),
       errors::WithRetryable(false),
       errors::WithHint("Use an unmodified conversation filter produced from the same verified Ready manifest/token pair.")});
}

void addReadyDatasetRefs(jsonstrict::Value& out, const ReadyDataset& dataset) {
  // Members of out with these names are overwritten, and its other members are left as they are.
  out["readyManifestFile"] = dataset.ReadyManifestFile;
  out["readyDir"] = dataset.ReadyDir;
  out["readyToken"] = dataset.ReadyToken;
  out["artifactFiles"] = dataset.ArtifactFiles;  // an object, keys sorted
  out["analysisRequestId"] = dataset.AnalysisRequestID;
  out["readyManifestRef"] = dataset.ReadyManifestRef;
  out["provenanceStatus"] = dataset.ProvenanceStatus;
}

void addReadyProvenanceStatus(jsonstrict::Value& out, const ReadyDataset& dataset) {
  // Without known provenance the status becomes "unknown" and partial becomes null, not false, so
  // a result nobody could confirm does not read as a complete one. Warnings and failures are
  // copied in both cases.
  out["terminal_status"] = dataset.ProvenanceKnown ? dataset.TerminalStatus : std::string("unknown");
  // Both arms are wrapped in a Value because a bool and a nullptr have no common type for the
  // conditional.
  out["partial"] = dataset.ProvenanceKnown ? jsonstrict::Value(dataset.Partial) : jsonstrict::Value(nullptr);
  out["warnings"] = dataset.Warnings;
  out["failures"] = dataset.ProvenanceFailures;
}

void applyReadyConversationProvenance(jsonstrict::Value& meta, const ReadyDataset& dataset) {
  const chatdownload::Request& request = dataset.Request;
  // TotalConversations is left unset here; its Emit::Never rule keeps it out of the output, so a
  // total already in meta survives the stamp.
  RdpProvenance stamp;
  stamp.StartDate = request.TimeRange.StartDate;
  stamp.EndDate = request.TimeRange.EndDate;
  stamp.Timezone = request.TimeRange.Timezone;
  stamp.SourceAnalysisRequestID = dataset.AnalysisRequestID;
  stamp.SourceReadyManifestRef = dataset.ReadyManifestRef;
  stamp.SourceReadyToken = dataset.ReadyToken;
  stamp.SourceReadySchemaVersion = std::string(kChatReadyConversationsSchema);
  stamp.SourceReadyConversationCount = dataset.ConversationCount;
  // The scope is set even when the request has no account ids, which writes an empty list that
  // rdpCheckScope later matches against the equally empty request list.
  stamp.SourceRequestScope = RdpScope{request.Scope.Domain, request.Scope.AccountIDs};
  // Writing into the existing meta replaces stale stamps in place: an old startDate of 1999-01-01
  // becomes the request's date, while members such as filterId keep their values.
  rdpf::TableOf<RdpProvenance>().WriteInto(meta, stamp);
}

// Turns a JSON number in any of its stored forms into a count. A null pointer, a JSON null, a
// string or a negative number falls through the branches to the single error at the end, which
// names the member through label.
std::expected<std::int64_t, errors::Error> readyDerivedCount(const jsonstrict::Value* value,
                                                                        std::string_view label) {
  if (value != nullptr) {
    // The unsigned test must come before the integer one, because is_number_integer is also true
    // for unsigned values; reading a large unsigned value as int64 would wrap it.
    if (value->is_number_unsigned()) {
      if (value->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX)) {
        return static_cast<std::int64_t>(value->get<std::uint64_t>());
      }
    } else if (value->is_number_integer()) {
      if (value->get<std::int64_t>() >= 0) return value->get<std::int64_t>();
    } else if (value->is_number_float()) {
      const double d = value->get<double>();
      // 2.0 is accepted as 2, while 2.5 fails the floor comparison. The upper bound is 2^63 and is
      // exclusive, because INT64_MAX itself has no exact double; casting a value at or above the
      // bound would be undefined.
      if (std::isfinite(d) && d >= 0 && d == std::floor(d) && d < 9223372036854775808.0) {
        return static_cast<std::int64_t>(d);
      }
    } else if (jsonstrict::IsNumberLiteral(*value)) {
      // A number kept as text must be consumed to its last character, so "12" gives 12 while
      // "12.0" or "1e3" stops early and is refused. Text beyond the int64 range sets ec and is
      // refused too.
      const std::string text = jsonstrict::NumberText(*value);
      std::int64_t parsed = 0;
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), parsed);
      if (ec == std::errc() && end == text.data() + text.size() && parsed >= 0) return parsed;
    }
  }
  return std::unexpected(errors::New(std::string(label) + " must be a non-negative integer"));
}

namespace {

// Account ids are compared as an ordered list: ["1002","1001"] does not match a request for
// ["1001","1002"]. A missing domain or list is an empty optional, which equals no value, so it
// fails as a mismatch and not as a missing object.
std::expected<void, errors::Error> rdpCheckScope(const std::optional<RdpScope>& scope, std::string_view domain,
                                                 const std::vector<std::string>& accountIDs) {
  if (!scope) return std::unexpected(rdpDataset("--conversation-file meta.sourceRequestScope must be an object"));
  if (scope->Domain != domain || scope->AccountIDs != accountIDs) {
    return std::unexpected(rdpDataset("--conversation-file meta.sourceRequestScope does not match the Ready request scope"));
  }
  return {};
}

}  // namespace

std::expected<void, errors::Error> validateReadyDerivedRequestScope(
    const jsonstrict::Value* value, std::string_view domain, const std::vector<std::string>& accountIDs) {
  std::optional<RdpScope> scope;
  // The scope is created in place so that Decode can fill it, then dropped again if decoding
  // fails. A null pointer, a non-object and a failed decode therefore all reach rdpCheckScope as
  // an empty optional and get the "must be an object" message.
  if (value != nullptr && value->is_object() && !rdpf::Decode<RdpReading>(*value, scope.emplace())) scope.reset();
  return rdpCheckScope(scope, domain, accountIDs);
}

// Checks run in a fixed order and the first fault is returned, so moving one changes which message
// a file with several faults reports. Identity comes first, then request values, counts and scope,
// and last the conversations, whose comparison needs the whole Ready dataset.
std::expected<void, errors::Error> validateReadyConversationProvenance(
    const jsonstrict::Value& conversationFile, const ReadyDataset& dataset) {
  const jsonstrict::Value* meta = jsonstrict::Member(conversationFile, "meta");
  if (meta == nullptr || !meta->is_object()) {
    return std::unexpected(rdpMissing("--conversation-file meta must be an object in Ready mode"));
  }
  RdpProvenance got;
  if (!rdpf::Decode<RdpReading>(*meta, got)) got = RdpProvenance{};  // not reached: a meta object always reads
  // Only an absent or empty id counts as missing. A single space passes this test and is then
  // reported as a different analysisRequestId.
  if (!got.SourceAnalysisRequestID || got.SourceAnalysisRequestID->empty()) {
    return std::unexpected(rdpMissing("--conversation-file must include meta.sourceAnalysisRequestId in Ready mode"));
  }
  if (*got.SourceAnalysisRequestID != dataset.AnalysisRequestID) {
    return std::unexpected(rdpDataset("--conversation-file belongs to a different Ready analysisRequestId"));
  }
  // This also guards the dereferences below: both optionals are known to hold text once it passes.
  if (!rdpNonBlank(got.SourceReadyManifestRef) || !rdpNonBlank(got.SourceReadyToken)) {
    return std::unexpected(rdpMissing("--conversation-file must include meta.sourceReadyManifestRef and meta.sourceReadyToken"));
  }
  if (*got.SourceReadyManifestRef != dataset.ReadyManifestRef || *got.SourceReadyToken != dataset.ReadyToken) {
    return std::unexpected(rdpDataset("--conversation-file belongs to a different Ready manifest snapshot"));
  }
  const chatdownload::Request& request = dataset.Request;
  // The two arrays are paired by index, so a new entry must go into both at the same position. The
  // loop bound comes from dates alone.
  const std::pair<const char*, const std::optional<std::string>*> dates[] = {
      {"startDate", &got.StartDate}, {"endDate", &got.EndDate}, {"timezone", &got.Timezone}};
  const std::string* expected[] = {&request.TimeRange.StartDate, &request.TimeRange.EndDate, &request.TimeRange.Timezone};
  for (std::size_t i = 0; i < std::size(dates); ++i) {
    // An absent or wrongly typed member is an empty optional, which differs from any string, so it
    // is reported as a mismatch too.
    if (*dates[i].second != *expected[i]) {
      return std::unexpected(
          rdpDataset(fmt::format("--conversation-file meta.{} does not match the Ready request", dates[i].first)));
    }
  }
  if (got.SourceReadySchemaVersion != kChatReadyConversationsSchema) {
    return std::unexpected(
        rdpDataset("--conversation-file meta.sourceReadySchemaVersion does not match the Ready conversations schema"));
  }
  auto sourceCount = readyDerivedCount(&got.SourceReadyConversationCount, "meta.sourceReadyConversationCount");
  // The error from readyDerivedCount is dropped on purpose of one message: an unreadable count and
  // a differing one are both reported as a count mismatch.
  if (!sourceCount || *sourceCount != dataset.ConversationCount) {
    return std::unexpected(rdpCount("--conversation-file meta.sourceReadyConversationCount does not match the Ready dataset"));
  }
  SELLBOX_TRY(rdpCheckScope(got.SourceRequestScope, request.Scope.Domain, request.Scope.AccountIDs));
  const jsonstrict::Value* conversations = jsonstrict::Member(conversationFile, "conversations");
  if (conversations == nullptr || !conversations->is_array()) {
    return std::unexpected(rdpInvalid("--conversation-file conversations must be an array in Ready mode"));
  }
  // Element types are checked before the total, so a list with a non-object entry and a wrong
  // total reports the entry.
  for (std::size_t i = 0; i < conversations->size(); ++i) {
    if (!(*conversations)[i].is_object()) {
      return std::unexpected(rdpInvalid(fmt::format("--conversation-file conversations[{}] must be an object in Ready mode", i)));
    }
  }
  auto total = readyDerivedCount(&got.TotalConversations, "meta.totalConversations");
  // The total is measured against the file's own list, not against the Ready dataset. A filter
  // that keeps 1 of 2 conversations carries sourceReadyConversationCount 2 and totalConversations
  // 1, and both checks pass.
  if (!total || static_cast<std::size_t>(*total) != conversations->size()) {
    return std::unexpected(rdpCount("--conversation-file meta.totalConversations does not match conversations length"));
  }

  // Ids are unique here: only the compact renderer loads duplicates, and it
  // reads no derived files.
  std::unordered_map<std::string, jsonstrict::Value> readyRecords;
  // Ready records are normalized before they are indexed, so the file's conversations must hold
  // the normalized form to compare equal below.
  for (jsonstrict::Value& record :
       storedata::chatAnalysisNormalizeConversationZelIDs(storedata::chatAnalysisExtractConversations(dataset.Conversations))) {
    // The key is read from the record before try_emplace moves the record into the map, because
    // std::move is only a cast and the move happens inside the call.
    readyRecords.try_emplace(storedata::chatAnalysisString(jsonstrict::Member(record, "conversationId")), std::move(record));
  }
  std::set<std::string, std::less<>> seen;
  for (std::size_t i = 0; i < conversations->size(); ++i) {
    const jsonstrict::Value& conversation = (*conversations)[i];
    const jsonstrict::Value* id = jsonstrict::Member(conversation, "conversationId");
    // An id with surrounding spaces, such as " c1", is refused here instead of being trimmed to
    // match. The string test has to come first, since get_ref needs a string behind it.
    if (!jsonstrict::NonBlankString(id) || strutil::Untrimmed(id->get_ref<const std::string&>())) {
      return std::unexpected(rdpInvalid(
          fmt::format("--conversation-file conversations[{}].conversationId must be a canonical non-empty string", i)));
    }
    const std::string& text = id->get_ref<const std::string&>();
    // The insert reports whether the id is new, so a repeat is named at its second appearance,
    // before any lookup of that entry.
    if (!seen.insert(text).second) {
      return std::unexpected(rdpInvalid("--conversation-file contains duplicate conversationId " + strutil::Quote(text)));
    }
    const auto found = readyRecords.find(text);
    if (found == readyRecords.end()) {
      return std::unexpected(
          rdpDataset("--conversation-file conversationId " + strutil::Quote(text) + " is not present in the Ready dataset"));
    }
    // Each conversation is looked up by id, so the file may list them in another order. Ready
    // records that the file leaves out raise no error, which is what lets a filter keep only some
    // of them.
    if (!readyValuesEqual(conversation, found->second)) {
      return std::unexpected(readyConversationProvenanceError(
          "--conversation-file canonical conversation " + strutil::Quote(text) + " was modified after Ready filtering",
          "ready_conversation_filter_record_mismatch"));
    }
  }
  return {};
}

}  // namespace sellbox::app::chatanalysis
