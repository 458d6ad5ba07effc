// Loading a verified Ready dataset from the manifest file and token of
// read-ready, the legacy request inference and the guards of Ready input.
#include "app/chatanalysis/ready/ready_context.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include "app/chatanalysis/shared/json_files.hpp"
#include "app/chatanalysis/shared/reasons.hpp"
#include "storedata/chat_values.hpp"
#include "objectcontract/canonicaljson.hpp"
#include "objectstore/storage.hpp"
#include "chatdownload/ready/provenance.hpp"
#include "errors/try.hpp"
#include "strutil/strutil.hpp"
#include "validate/path.hpp"

namespace sellbox::app::chatanalysis {
namespace {

namespace rdcDR = jobruntime;
namespace rdcCA = chatdownload;

constexpr std::string_view rdcManifestFlag = "--ready-manifest-file";
constexpr std::string_view rdcExactManifestHint = "Use the exact readyManifestFile returned by read-ready.";
constexpr std::string_view rdcUnmodifiedHint = "Use an unmodified Ready dataset.";

// An empty cause tests as false and is then left off, so callers without an underlying error can
// omit the argument. The error is marked as not retryable, because the same arguments would be
// refused again.
errors::Error rdcInvalid(std::string message, errors::Error cause = {}) {
  errors::Options options{errors::WithReason(reasons::kInvalidParameterValue), errors::WithRetryable(false)};
  if (cause) options.push_back(errors::WithCause(std::move(cause)));
  return errors::NewValidation(std::move(message), options);
}

// Uses a reason of its own, so that a flag that was not given can be told apart from one with a
// bad value.
errors::Error rdcMissing(std::string message) {
  return errors::NewValidation(std::move(message),
                               {errors::WithReason(reasons::kMissingRequiredParameter), errors::WithRetryable(false)});
}

// A verified Ready dataset that cannot serve this step; the hint says what
// to do instead.
errors::Error rdcUnusable(std::string message, std::string subreason, std::string hint) {
  return errors::NewValidation(std::move(message),
                               {errors::WithReason(reasons::kInvalidInput), errors::WithSubreason(std::move(subreason)),
                                errors::WithRetryable(false), errors::WithHint(std::move(hint))});
}

// Go-style lexical clean of an absolute path: no ".", "..", repeated or
// trailing separators.
std::string rdcClean(const std::filesystem::path& path) {
  // lexically_normal keeps a trailing separator: "/a/b/../c/" becomes "/a/c/", and the loop below
  // cuts it to "/a/c". The size check leaves the root "/" whole.
  std::string out = path.lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

// Turns a store reference into a file path below the store root. With root "/s" and reference
// "ready/r1/dataset_manifest.json" the result is "/s/ready/r1/dataset_manifest.json".
std::string rdcJoinRef(const std::string& storeRoot, std::string_view ref) {
  return (std::filesystem::path(storeRoot) / std::filesystem::path(std::string(ref)).make_preferred()).string();
}


// Steps after the store is open; the caller closes the store.
std::expected<ReadyDataset, errors::Error> rdcLoadOpened(const rdcDR::RuntimeStorage& storage,
                                                                     ReadyDataset record,
                                                                     const std::string& storeRoot,
                                                                     bool allowDuplicateConversationIDs) {
  const rdcDR::Storage* control = &storage.Control;
  // A reference into record, which is filled further below; its AnalysisRequestID must therefore
  // stay unchanged until the function returns.
  const std::string& id = record.AnalysisRequestID;
  // The checks build on each other: the snapshot must load, then match the reference and token the
  // caller gave, then meet the chat-analysis contract. No artifact is read before all three have
  // passed. Each failure has its own subreason, so a caller can tell which step refused the
  // dataset.
  auto snapshot = rdcDR::LoadReady(control, record.ReadyManifestRef);
  if (!snapshot) {
    return std::unexpected(readyContextError(
        "load Ready dataset: " + snapshot.error().Text(), "ready_manifest_dataset_invalid",
        "Run read-ready again and use its exact manifest path and token.", snapshot.error()));
  }
  if (auto access = rdcDR::ValidateReadyAccess(*snapshot, record.ReadyManifestRef, record.ReadyToken); !access) {
    return std::unexpected(readyContextError(
        "--ready-manifest-file and --ready-token do not identify the same Ready snapshot",
        "ready_manifest_access_mismatch", "Use readyManifestFile and readyToken from the same read-ready result.",
        access.error()));
  }
  if (auto contract = rdcCA::ValidateReadyContract(*snapshot); !contract) {
    return std::unexpected(readyContextError(
        "Ready dataset violates the chat-analysis contract: " + contract.error().Text(),
        "ready_manifest_contract_invalid", "Use a Ready dataset produced by the current chat-analysis DownloadRuntime.",
        contract.error()));
  }
  // Both artifacts are read whether or not the request asked for messages, so a dataset lacking
  // either one fails here.
  SELLBOX_ASSIGN_OR_RETURN(const std::string conversationsBytes,
                           rdcDR::ReadReadyArtifact(control, *snapshot, rdcCA::kConversationsReadyFileName));
  SELLBOX_ASSIGN_OR_RETURN(const std::string messagesBytes,
                           rdcDR::ReadReadyArtifact(control, *snapshot, rdcCA::kMessagesReadyFileName));

  const std::string provenanceName(rdcCA::kProvenanceReadyFileName);
  // Provenance is optional, and its presence in the manifest decides where the request comes from.
  // With it, the request, the final status and the warnings are taken from that artifact. Without
  // it, the request is rebuilt from the two data artifacts. Once listed, though, it must be
  // readable and decode, as there is no fallback to the inferred form.
  record.ProvenanceKnown = snapshot->Manifest.Artifacts.contains(provenanceName);
  if (record.ProvenanceKnown) {
    SELLBOX_ASSIGN_OR_RETURN(const std::string provenanceBytes,
                             rdcDR::ReadReadyArtifact(control, *snapshot, provenanceName));
    SELLBOX_ASSIGN_OR_RETURN(rdcCA::ReadyProvenance provenance, rdcCA::DecodeReadyProvenance(provenanceBytes));
    // The provenance names its request itself. A different id would attach another request's scope
    // and status to this data, so it is refused before anything is moved out of it.
    if (provenance.AnalysisRequestID != id) {
      return std::unexpected(readyContextError("Ready provenance analysisRequestId does not match DatasetManifest",
                                                           "ready_provenance_identity_mismatch",
                                                           std::string(rdcUnmodifiedHint)));
    }
    record.Request = std::move(provenance.Request);
    record.TerminalStatus = std::move(provenance.TerminalStatus);
    record.Partial = provenance.Partial;
    record.Warnings = std::move(provenance.Warnings);
    record.ProvenanceFailures = std::move(provenance.Failures);
    record.ProvenanceStatus = "verified";
  } else {
    SELLBOX_ASSIGN_OR_RETURN(record.Request, inferLegacyReadyRequest(id, conversationsBytes, messagesBytes));
    // Nothing records how such a run ended. Partial is false here only for want of information, so
    // a reader should look at ProvenanceStatus or ProvenanceKnown before relying on it.
    record.TerminalStatus = "unknown";
    record.Partial = false;
    record.ProvenanceStatus = "legacy_missing";
  }

  // Decoding takes the request, so the branch above must have filled record.Request first.
  SELLBOX_ASSIGN_OR_RETURN(record.Conversations,
                           decodeReadyDocument(conversationsBytes, kChatReadyConversationsSchema, id,
                                                           "conversations", record.Request));
  SELLBOX_ASSIGN_OR_RETURN(record.Messages, decodeReadyDocument(messagesBytes, kChatReadyMessagesSchema, id,
                                                                            "messages", record.Request));
  SELLBOX_ASSIGN_OR_RETURN(ReadyConversationTally tally,
                           validateReadyConversations(record.Conversations));
  if (!allowDuplicateConversationIDs) {
    // occurrences counts the conversations per id. An id counted twice cannot tell a caller which
    // conversation is meant, so it is refused unless the caller has said that it can handle
    // duplicates. The first such id in the map's order is the one reported.
    for (const auto& [conversationID, occurrences] : tally.occurrences) {
      if (occurrences > 1) {
        return std::unexpected(readyContextError(
            "conversations Ready artifact contains duplicate conversationId " + strutil::Quote(conversationID),
            "ready_artifact_ambiguous_conversation_id",
            "Use a command that supports account-local duplicate conversation IDs."));
      }
    }
  }
  // Messages are validated against the conversation ids counted above, so the conversations have
  // to be validated first.
  SELLBOX_ASSIGN_OR_RETURN(const ReadyMessageTally messageTally,
                           validateReadyMessages(record.Messages, tally.occurrences));

  record.ArtifactFiles = readyArtifactFiles(storeRoot, snapshot->ArtifactRefs);
  record.Artifacts = snapshot->Manifest.Artifacts;
  record.ConversationCount = tally.count;
  record.MessageConversationCount = messageTally.groups;
  record.MessageCount = messageTally.messages;
  // Taken from the request and not from the count: a request that included messages but found none
  // has true here and a MessageCount of 0.
  record.IncludesMessages = record.Request.Include.Messages;
  // Moved last, because the assignments above still read the snapshot's references and manifest.
  record.Snapshot = std::move(*snapshot);
  return record;
}

}  // namespace

// The error of Ready input that carries a subreason, by which callers can tell failures with the
// same reason apart. An empty hint or cause is left off instead of being attached blank.
errors::Error readyContextError(std::string message, std::string subreason, std::string hint,
                                            errors::Error cause) {
  errors::Options options{errors::WithReason(reasons::kInvalidParameterValue), errors::WithSubreason(std::move(subreason)),
                          errors::WithRetryable(false)};
  if (!hint.empty()) options.push_back(errors::WithHint(std::move(hint)));
  if (cause) options.push_back(errors::WithCause(std::move(cause)));
  return errors::NewValidation(std::move(message), options);
}

// Decides whether Ready input was given at all. Both values blank yields an empty optional, which
// is no error and tells the caller that this input is not in use. One without the other is an
// error, and only a full pair reaches the loader, whose error is returned unchanged.
std::expected<std::optional<ReadyDataset>, errors::Error> loadReadyDatasetInputWithLoader(
    std::string_view manifestFile, std::string_view token, bool allowDuplicateConversationIDs,
    const ChatReadyDatasetLoader& loader) {
  const bool noManifest = strutil::Blank(manifestFile);
  const bool noToken = strutil::Blank(token);
  if (noManifest && noToken) return std::nullopt;
  if (noManifest || noToken) {
    // Names the flag that is absent: with a token but no manifest the message asks for
    // --ready-manifest-file, in the opposite case for --ready-token.
    return std::unexpected(
        rdcMissing(std::string(noManifest ? "--ready-manifest-file" : "--ready-token") + " is required for direct Ready input"));
  }
  SELLBOX_ASSIGN_OR_RETURN(ReadyDataset dataset, loader(manifestFile, token, allowDuplicateConversationIDs));
  return std::optional<ReadyDataset>(std::move(dataset));
}

std::expected<std::optional<ReadyDataset>, errors::Error> loadReadyDatasetInputWithOptions(
    std::string_view manifestFile, std::string_view token, bool allowDuplicateConversationIDs) {
  return loadReadyDatasetInputWithLoader(manifestFile, token, allowDuplicateConversationIDs,
                                                     &loadReadyDatasetFromManifestWithOptions);
}

// Returns the cleaned absolute path of an existing regular file. A relative path is taken from the
// working directory: in "/work", "in/../a.json" becomes "/work/a.json". Links are followed for the
// file check but stay in the returned path, so a caller that needs the real location must resolve
// it itself. flagName serves only the error texts.
std::expected<std::string, errors::Error> resolveReadyInputFile(std::string_view path,
                                                                           std::string_view flagName) {
  const std::string trimmed = strutil::Trim(path);
  if (trimmed.empty()) return std::unexpected(rdcMissing(std::string(flagName) + " is required"));
  std::filesystem::path absolute(trimmed);
  if (!absolute.is_absolute()) {
    // The error_code overload reports a failure, such as a working directory that was removed, as
    // a value; the other overload would throw.
    std::error_code ec;
    const std::filesystem::path cwd = std::filesystem::current_path(ec);
    if (ec) {
      const errors::Error cause = errors::FromErrno("getwd", "", ec.value());
      return std::unexpected(rdcInvalid(fmt::format("resolve {}: {}", flagName, cause.Text()), cause));
    }
    absolute = cwd / absolute;
  }
  const std::string resolved = rdcClean(absolute);
  struct stat st {};
  if (::stat(resolved.c_str(), &st) != 0) {
    // errno is read straight after the failed call, before another library call can change it.
    const errors::Error cause = errors::FromErrno("stat", resolved, errno);
    return std::unexpected(rdcInvalid(fmt::format("{} cannot be read: {}", flagName, cause.Text()), cause));
  }
  // stat succeeds for directories, pipes and devices too, so the file type needs its own check.
  if (!S_ISREG(st.st_mode)) return std::unexpected(rdcInvalid(std::string(flagName) + " must be a regular file"));
  return resolved;
}

// Computes paths only, one per artifact name, and does not look at whether the files exist.
std::map<std::string, std::string> readyArtifactFiles(std::string_view storeRoot,
                                                                  const std::map<std::string, std::string>& artifactRefs) {
  std::map<std::string, std::string> files;
  const std::string root(storeRoot);
  for (const auto& [name, ref] : artifactRefs) files[name] = rdcJoinRef(root, ref);
  return files;
}

// Derives the store and the request from the manifest path alone:
// "/s/ready/r1/dataset_manifest.json" gives the store root "/s" and the id "r1". The path's shape,
// the id and the token are checked first, and the store is opened only afterwards. The dataset is
// then loaded from the open store, which is closed whether or not loading worked.
std::expected<ReadyDataset, errors::Error> loadReadyDatasetFromManifestWithOptions(
    std::string_view manifestFile, std::string_view token, bool allowDuplicateConversationIDs) {
  const std::string trimmed = strutil::Trim(manifestFile);
  // This has to come before resolveReadyInputFile, which would accept a relative path and complete
  // it from the working directory.
  if (!std::filesystem::path(trimmed).is_absolute()) {
    return std::unexpected(rdcInvalid("--ready-manifest-file must be an absolute path"));
  }
  SELLBOX_ASSIGN_OR_RETURN(const std::string inputFile, resolveReadyInputFile(trimmed, rdcManifestFlag));
  char resolvedBuffer[PATH_MAX];
  // Resolves all links, so the name and directory checks below judge where the file really lies
  // and not the name it was reached by. The buffer holds PATH_MAX bytes, the most that realpath
  // writes.
  if (::realpath(inputFile.c_str(), resolvedBuffer) == nullptr) {
    const errors::Error cause = errors::FromErrno("realpath", inputFile, errno);
    return std::unexpected(readyContextError("resolve --ready-manifest-file: " + cause.Text(),
                                                         "ready_manifest_file_invalid",
                                                         "Use read-ready.readyManifestFile without modifying it.", cause));
  }
  const std::filesystem::path resolved(resolvedBuffer);
  if (resolved.filename() != "dataset_manifest.json") {
    return std::unexpected(readyContextError("--ready-manifest-file must end with dataset_manifest.json",
                                                         "ready_manifest_file_invalid", std::string(rdcExactManifestHint)));
  }
  const std::filesystem::path readyDir = resolved.parent_path();
  const std::filesystem::path readyParent = readyDir.parent_path();
  // parent_path of "/" is "/" again. For "/dataset_manifest.json" both directories are therefore
  // "/", and the path is refused.
  if (readyParent.filename() != "ready" || readyDir == readyParent) {
    return std::unexpected(readyContextError(
        "--ready-manifest-file must be under <storeRoot>/ready/<analysisRequestId>", "ready_manifest_file_invalid",
        std::string(rdcExactManifestHint)));
  }
  const std::string id = readyDir.filename().string();
  const std::string storeRoot = readyParent.parent_path().string();
  // The id is just a directory name up to this point, so it is validated before a store reference
  // is built from it.
  SELLBOX_TRY(rdcCA::ValidateAnalysisRequestID(id));
  // Unlike the manifest path, the token is not trimmed for the caller: one with a space at either
  // end is refused, and an accepted one is passed on exactly as given.
  if (token.empty() || strutil::Untrimmed(token)) {
    return std::unexpected(rdcInvalid("--ready-token must be canonical and non-empty"));
  }
  SELLBOX_ASSIGN_OR_RETURN(const std::string ref, rdcDR::ReadyManifestRef(id));
  // The round trip closes the derivation: the path built from the store root and the id must be
  // the very path that was resolved. This ties the manifest that the store will load to the file
  // the caller named.
  if (rdcJoinRef(storeRoot, ref) != resolved.string()) {
    return std::unexpected(readyContextError("--ready-manifest-file is not the canonical Ready manifest path",
                                                         "ready_manifest_file_invalid", std::string(rdcExactManifestHint)));
  }

  auto opened = rdcDR::OpenExistingRuntimeStorage(storeRoot, objectcontract::DefaultResourceLimits());
  if (!opened) {
    return std::unexpected(readyContextError("open Ready store: " + opened.error().Text(),
                                                         "ready_manifest_store_invalid",
                                                         std::string(rdcExactManifestHint), opened.error()));
  }
  // Only the identity is filled in here; rdcLoadOpened adds everything read from the store and
  // returns the completed record.
  ReadyDataset record;
  record.AnalysisRequestID = id;
  record.ReadyManifestRef = ref;
  record.ReadyToken = std::string(token);
  record.ReadyManifestFile = resolved.string();
  record.ReadyDir = readyDir.string();
  // The result is kept and not returned at once, because the store must be closed first on success
  // and on failure alike.
  auto loaded = rdcLoadOpened(*opened, std::move(record), storeRoot, allowDuplicateConversationIDs);
  auto closed = opened->Close();
  // With a clean close the load result stands, be it a dataset or an error. If only closing
  // failed, the loaded dataset is dropped and the close error returned. If both failed, the two
  // errors are joined with the load error first, so neither hides the other.
  if (closed) return loaded;
  if (loaded) return std::unexpected(closed.error());
  return std::unexpected(errors::Join({loaded.error(), closed.error()}));
}

// Rebuilds a request from the meta objects of the two artifacts when there is no provenance. Both
// artifacts must name the expected id and agree on scope and time range; the values are then read
// from the conversations artifact. The result goes through the same normalizing and validating
// calls whatever it contains, so a caller receives a valid request or an error.
std::expected<chatdownload::Request, errors::Error> inferLegacyReadyRequest(
    std::string_view analysisRequestID, std::string_view conversationsBytes, std::string_view messagesBytes) {
  // Shared by both artifacts; label only makes the error texts say which one failed.
  const auto decodeHead = [&](std::string_view bytes,
                              std::string_view label) -> std::expected<jsonstrict::Value, errors::Error> {
    auto decoded = jsonstrict::DecodeFirst(bytes);
    if (!decoded) return std::unexpected(errors::New(decoded.error().message));
    if (!decoded->is_object()) {
      return std::unexpected(errors::New(fmt::format("cannot decode a JSON {} as the {} object", decoded->type_name(), label)));
    }
    if (storedata::chatAnalysisString(jsonstrict::Member(*decoded, "analysisRequestId")) != analysisRequestID) {
      return std::unexpected(errors::New(std::string(label) + " analysisRequestId does not match DatasetManifest"));
    }
    const jsonstrict::Value* meta = jsonstrict::Member(*decoded, "meta");
    if (meta == nullptr || !meta->is_object()) {
      return std::unexpected(errors::New(std::string(label) + " meta must be an object"));
    }
    return std::move(*decoded);
  };
  SELLBOX_ASSIGN_OR_RETURN(const jsonstrict::Value conversations,
                           decodeHead(conversationsBytes, "conversations Ready artifact"));
  SELLBOX_ASSIGN_OR_RETURN(const jsonstrict::Value messages, decodeHead(messagesBytes, "messages Ready artifact"));
  // decodeHead has made sure that meta exists and is an object in both documents, so these lookups
  // find it.
  const jsonstrict::Value& conversationsMeta = conversations["meta"];
  const jsonstrict::Value& messagesMeta = messages["meta"];
  for (const char* key : {"scope", "timeRange"}) {
    const jsonstrict::Value* a = jsonstrict::Member(conversationsMeta, key);
    const jsonstrict::Value* b = jsonstrict::Member(messagesMeta, key);
    // A key absent from both documents counts as equal here, and one absent from a single document
    // does not. Absence from both is still refused below, where scope and timeRange must be
    // objects.
    const bool same = (a == nullptr && b == nullptr) || (a != nullptr && b != nullptr && readyValuesEqual(*a, *b));
    if (!same) {
      return std::unexpected(readyContextError("legacy Ready artifact scope/timeRange values do not match",
                                                           "legacy_ready_request_mismatch", std::string(rdcUnmodifiedHint)));
    }
  }
  const jsonstrict::Value* scope = jsonstrict::Member(conversationsMeta, "scope");
  if (scope == nullptr || !scope->is_object()) return std::unexpected(errors::New("legacy Ready meta.scope must be an object"));
  const jsonstrict::Value* accountIDs = jsonstrict::Member(*scope, "accountIds");
  if (accountIDs == nullptr || !accountIDs->is_array()) {
    return std::unexpected(errors::New("legacy Ready meta.scope.accountIds must be an array"));
  }
  rdcCA::Request request;
  for (const jsonstrict::Value& item : *accountIDs) {
    // A single entry that is not a string refuses the whole list, since skipping it would silently
    // narrow the scope.
    if (!item.is_string()) return std::unexpected(errors::New("legacy Ready accountIds must contain strings"));
    request.Scope.AccountIDs.push_back(item.get<std::string>());
  }
  const jsonstrict::Value* timeRange = jsonstrict::Member(conversationsMeta, "timeRange");
  if (timeRange == nullptr || !timeRange->is_object()) {
    return std::unexpected(errors::New("legacy Ready meta.timeRange must be an object"));
  }
  request.AnalysisRequestID = std::string(analysisRequestID);
  request.Scope.Domain = storedata::chatAnalysisString(jsonstrict::Member(*scope, "domain"));
  request.TimeRange.StartDate = storedata::chatAnalysisString(jsonstrict::Member(*timeRange, "startDate"));
  request.TimeRange.EndDate = storedata::chatAnalysisString(jsonstrict::Member(*timeRange, "endDate"));
  request.TimeRange.Timezone = storedata::chatAnalysisString(jsonstrict::Member(*timeRange, "timezone"));
  // These two fields and the policy profile are set to fixed values and not read from the
  // artifacts. An inferred request therefore always counts as one that included messages.
  request.Include = {.Conversations = true, .Messages = true};
  request.PolicyProfile = std::string(rdcCA::kRequiredPolicyProfile);
  // Normalizing comes before validating, and the normalized copy is the one returned, so the
  // caller gets exactly the form that was checked.
  rdcCA::Request normalized = rdcCA::NormalizeRequest(request);
  const rdcCA::Instant now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  if (auto valid = rdcCA::ValidateRequest(now, normalized); !valid) {
    return std::unexpected(readyContextError("legacy Ready request metadata is invalid: " + valid.error().Text(),
                                                         "legacy_ready_request_invalid", std::string(rdcUnmodifiedHint),
                                                         valid.error()));
  }
  return normalized;
}

std::expected<std::string, errors::Error> readyOutputDir(std::string_view outputDir) {
  // Both checks below work on the trimmed text, and a value of nothing but spaces counts as
  // missing.
  const std::string dir = strutil::Trim(outputDir);
  if (dir.empty()) return std::unexpected(rdcMissing("--output-dir is required with --ready-manifest-file"));
  // The sessions written below it must not land where a planted link leads
  // (checked as given: the safe form has its links resolved).
  SELLBOX_TRY(checkOutputPath(dir));
  return validate::SafeOutputPathForFlag(dir, "--output-dir");
}

// An empty dataset is valid and loads without error, so a step that needs conversations must ask
// here. The hint tells the caller to stop, because there is nothing to repair.
std::expected<void, errors::Error> requireReadyConversations(const ReadyDataset& dataset) {
  if (dataset.ConversationCount > 0) return {};
  return std::unexpected(rdcUnusable("the Ready dataset contains no conversations", "ready_dataset_no_conversations",
                                     "Tell the merchant that no conversations were found for the selected accounts "
                                     "and time range, then stop."));
}

// Looks at whether messages were requested and not at how many were found. A dataset with
// include.messages set and no messages passes, while one without the setting fails.
std::expected<void, errors::Error> requireReadyMessageCollection(const ReadyDataset& dataset) {
  if (dataset.IncludesMessages) return {};
  return std::unexpected(rdcUnusable("the Ready dataset was created without message collection",
                                     "ready_dataset_messages_not_included",
                                     "Create a new blocking request with include.messages=true; a sealed "
                                     "conversation-only request cannot be expanded."));
}

// Works in two passes: the first collects the ids of message groups that hold at least one message
// object, the second copies the conversations with such an id. The input order is kept, and the
// match is by conversationId alone.
std::vector<jsonstrict::Value> readyConversationsWithMessages(
    const std::vector<jsonstrict::Value>& conversations, const jsonstrict::Value& messagesDocument) {
  std::set<std::string, std::less<>> withMessages;
  for (const jsonstrict::Value& group : storedata::chatAnalysisExtractConversations(messagesDocument)) {
    const jsonstrict::Value* messages = jsonstrict::Member(group, "messages");
    if (messages == nullptr || !messages->is_array()) continue;
    for (const jsonstrict::Value& message : *messages) {
      // One object is enough, so the scan of the group ends there. Other entries do not count: a
      // list of null and an object qualifies, a list with only null does not.
      if (message.is_object()) {
        withMessages.insert(storedata::chatAnalysisString(jsonstrict::Member(group, "conversationId")));
        break;
      }
    }
  }
  std::vector<jsonstrict::Value> kept;
  for (const jsonstrict::Value& conversation : conversations) {
    if (withMessages.contains(storedata::chatAnalysisString(jsonstrict::Member(conversation, "conversationId")))) {
      kept.push_back(conversation);
    }
  }
  return kept;
}

// Deep comparison of two JSON values, used to compare the scope and time range of two artifacts.
// It recurses into objects and arrays and stops at the first difference.
bool readyValuesEqual(const jsonstrict::Value& a, const jsonstrict::Value& b) {
  const bool aNumber = jsonstrict::IsNumber(a), bNumber = jsonstrict::IsNumber(b);
  // Numbers are handled before the type check, so two numbers held in different numeric types can
  // still be equal when their texts agree. A number never equals a value that is not a number.
  if (aNumber || bNumber) return aNumber && bNumber && jsonstrict::NumberText(a) == jsonstrict::NumberText(b);
  if (a.type() != b.type()) return false;
  if (a.is_object()) {
    // With equal sizes and each key of a found in b, b cannot hold an extra key, so checking one
    // direction is enough. The order of keys plays no part.
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      const jsonstrict::Value* other = jsonstrict::Member(b, it.key());
      if (other == nullptr || !readyValuesEqual(it.value(), *other)) return false;
    }
    return true;
  }
  if (a.is_array()) {
    // In arrays the order counts: [1, 2] and [2, 1] differ at index 0. Comparing the sizes first
    // also keeps the index valid for b.
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!readyValuesEqual(a[i], b[i])) return false;
    }
    return true;
  }
  // Numbers, objects and arrays have returned by now and the types are equal, so the values' own
  // comparison decides for the rest, such as strings, booleans and null.
  return a == b;
}

}  // namespace sellbox::app::chatanalysis
