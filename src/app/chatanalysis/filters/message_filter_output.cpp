// The filter-messages run: preparation, input documents, the lock, matching
// and the four output files, plus the checks that keep one result per
// filters directory and refuse a re-run with other conditions.
#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <string>
#include <unordered_map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/chatanalysis/shared/filter_artifacts.hpp"
#include "app/chatanalysis/shared/json_files.hpp"
#include "app/chatanalysis/filters/message_filter.hpp"
#include "app/chatanalysis/filters/message_filter_lock.hpp"
#include "app/chatanalysis/shared/message_intents.hpp"
#include "app/chatanalysis/ready/ready_context.hpp"
#include "app/chatanalysis/ready/render_compact.hpp"
#include "storedata/chat_values.hpp"
#include "app/frame/contracts/static_errors.hpp"
#include "pathutils/pathutils.hpp"
#include "strutil/strutil.hpp"
#include "strutil/utf8.hpp"
#include "validate/path.hpp"

namespace sellbox::app::chatanalysis {

namespace {

using MfoutValue = jsonstrict::Value;

// Path refusals share one error code, so a caller can test for that code while the message and
// hint tell the cases apart.
errors::Error mfoutUnsafe(std::string message, std::string hint) {
  return messageFilterValidation(std::move(message), "message_filter_output_path_unsafe",
                                             std::move(hint));
}

constexpr std::string_view kMfoutUnsafeTargetHint = "Remove the unsafe path and create a new filter ID before retrying.";
constexpr std::string_view kMfoutRegenerateHint = "Regenerate the session inside the current working directory.";

MfoutValue mfoutList(const std::vector<std::string>& values) {
  MfoutValue out = MfoutValue::array();
  for (const std::string& v : values) out.push_back(v);
  return out;
}

// An empty list is written as null rather than []. mfoutTextList reads null back as an empty list,
// so a stored result still compares equal on a re-run.
MfoutValue mfoutListOrNull(const std::vector<std::string>& values) {
  return values.empty() ? MfoutValue(nullptr) : mfoutList(values);
}

// Texts of a list; absent, null or a list holding a non-text read as empty.
std::vector<std::string> mfoutTextList(const MfoutValue* value) {
  std::vector<std::string> out;
  if (value == nullptr || !value->is_array()) return out;
  for (const MfoutValue& item : *value) {
    if (!item.is_string()) return {};
    out.push_back(item.get<std::string>());
  }
  return out;
}

// Runs the lock release on every way out of the run.
struct MfoutReleaseGuard {
  // The guard must not be copied, because each copy would run the release again from its own
  // destructor.
  MessageFilterLockRelease release;
  ~MfoutReleaseGuard() {
    // Tested first because the release may hold nothing to call.
    if (release) release();
  }
};

// What the run needs before it reads documents. dataset stays empty in paired-file mode, and
// selection keeps its default value in keyword mode, which is why the behavior lists then come out
// as null in the output.
struct MfoutPrepared {
  std::optional<ReadyDataset> dataset;
  ValidatedMessageFilterOptions validated;
  bool intentMode = false;
  MessageIntentSelection selection;
};

// Settles the input source first (Ready or paired files), then the mode (intent or keyword), then
// validates. In intent mode it rewrites options in place, so the caller has to go on with the
// changed object.
std::expected<MfoutPrepared, errors::Error> mfoutPrepare(FilterMessagesOptions& options) {
  MfoutPrepared out;
  auto dataset = loadReadyDatasetInputWithOptions(options.ReadyManifestFile, options.ReadyToken, false);
  if (!dataset) return std::unexpected(dataset.error());
  out.dataset = std::move(*dataset);
  if (out.dataset && !strutil::Blank(options.MessageFile)) {
    return std::unexpected(newMutuallyExclusiveFlagsError("--message-file", "Ready input"));
  }
  if (!out.dataset && !strutil::Blank(options.ConversationFile)) {
    return std::unexpected(messageFilterValidation("--conversation-file requires Ready input",
                                                               "ready_manifest_required",
                                                               "Use --message-file for the legacy paired-file mode."));
  }
  // A Ready dataset has to offer both conversations and messages, since the run later draws both
  // of its documents from it.
  if (out.dataset) {
    if (auto ok = requireReadyConversations(*out.dataset); !ok) return std::unexpected(ok.error());
    if (auto ok = requireReadyMessageCollection(*out.dataset); !ok) return std::unexpected(ok.error());
  }
  // A single behavior id or category is enough to select intent mode; keyword mode needs both
  // lists empty.
  out.intentMode = !options.BehaviorIDs.empty() || !options.BehaviorCategories.empty();
  if (out.intentMode) {
    // Refused because intent mode fills in the filter name and keywords itself below, and would
    // silently overwrite what the caller gave.
    if (!strutil::Blank(options.FilterName) || !options.Keywords.empty()) {
      return std::unexpected(messageFilterValidation(
          "intent mode cannot be combined with --filter-name or --keyword", "message_filter_mode_conflict",
          "Use only --behavior-id/--behavior-category in intent mode."));
    }
    auto selection = resolveMessageIntentSelection(options.BehaviorIDs, options.BehaviorCategories,
                                                               options.BehaviorMatchMode);
    if (!selection) {
      return std::unexpected(messageFilterValidation(
          selection.error().Text(), "message_filter_intent_invalid",
          "Choose an id from the predefined buyer behavior catalog."));
    }
    out.selection = std::move(*selection);
    // From here an intent run looks like a keyword run to the shared validation: name, sender,
    // match mode and keywords all come from the selection, replacing the caller's sender and match
    // mode. The behavior match mode travels separately in selection.mode, which goes to the intent
    // matcher.
    options.FilterName = out.selection.artifactSuffix;
    options.Sender = "buyer";
    options.MatchMode = "any";
    options.Keywords.clear();
    // Keywords are joined in selection order with no duplicate check here: behaviors with 3 and 2
    // keywords give 5 entries, even if one word appears in both.
    for (const MessageBehavior* behavior : out.selection.behaviors) {
      options.Keywords.insert(options.Keywords.end(), behavior->keywords.begin(), behavior->keywords.end());
    }
  } else if (strutil::Blank(options.FilterName) || options.Keywords.empty()) {
    return std::unexpected(messageFilterValidation(
        "--behavior-id or --behavior-category is required", "message_filter_intent_required",
        "Agent calls must select a predefined buyer behavior or category."));
  }
  // A null dataset tells the validation that this is the paired-file mode.
  auto validated = validateMessageFilterOptions(out.dataset ? &*out.dataset : nullptr, options);
  if (!validated) return std::unexpected(validated.error());
  out.validated = std::move(*validated);
  // Keyword mode gets its own file name, built from the validated name and not the raw option: a
  // filter name of "refund" gives conversations_msg_refund.json. Intent mode keeps the path that
  // validation chose.
  if (!out.intentMode) {
    out.validated.Paths.ConversationOutputFile =
        pathutils::JoinPath(out.validated.Paths.FilterDir, "conversations_msg_" + out.validated.FilterName + ".json");
  }
  return out;
}

}  // namespace

// Decides whether a re-run may replace an earlier result. Lists compare element by element, so the
// same keywords in another order count as different conditions: ["a","b"] does not equal
// ["b","a"].
bool sameMessageFilterConfig(const MessageFilterConfig& a,
                                         const MessageFilterConfig& b) {
  return a.FilterName == b.FilterName && a.FilterDescription == b.FilterDescription && a.Keywords == b.Keywords &&
         a.MatchMode == b.MatchMode && a.Sender == b.Sender && a.SourceMessageFile == b.SourceMessageFile &&
         a.BehaviorIDs == b.BehaviorIDs && a.BehaviorCategories == b.BehaviorCategories &&
         a.CatalogVersion == b.CatalogVersion;
}

// Keeps a filters directory to one result by refusing when a filtered-conversations file other
// than this run's own is present. The answer holds only while the directory lock is held, so call
// it after the lock is taken and before writing.
std::expected<void, errors::Error> assertSingleMessageFilterOutput(
    const MessageFilterPaths& paths) {
  DIR* handle = ::opendir(paths.FilterDir.c_str());
  if (handle == nullptr) {
    return std::unexpected(
        errors::Wrapf("read message filter directory", errors::FromErrno("open", paths.FilterDir, errno)));
  }
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(handle)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(handle);
  // readdir gives no fixed order; sorting makes the error name the same conflicting file each time
  // when there are several.
  std::sort(names.begin(), names.end());
  const std::string own = std::string(pathutils::SlashBase(paths.ConversationOutputFile));
  for (const std::string& name : names) {
    const std::string path = pathutils::JoinPath(paths.FilterDir, name);
    struct stat st {};
    // lstat does not follow links, so a link to a directory is not skipped here and still goes
    // through the name test. An entry whose lstat fails goes through it too.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    if (!isFilteredConversationsFile(name)) continue;
    if (name == own) continue;
    // On a file system that ignores case, the run's own file may be listed with other capitals.
    // The name match alone is not enough: where case matters, two such names can be two separate
    // results, so the paths must also lead to the same file.
    if (strutil::EqualFold(name, own) && storedata::chatAnalysisSameFilePath(path, paths.ConversationOutputFile)) {
      continue;
    }
    return std::unexpected(messageFilterValidation(
        "this filter ID already contains another message filter result: " + path, "message_filter_output_conflict",
        "Create a new 8-character filter_id for different message filter conditions."));
  }
  return {};
}

// Guards against overwriting a result made under other conditions. No file means nothing to
// protect and passes; a file that is present must record, under meta.messageFilter, a
// configuration equal to the one given.
std::expected<void, errors::Error> validateExistingMessageFilterOutput(
    std::string_view path, const MessageFilterConfig& config) {
  const std::string p(path);
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(
        errors::Wrapf("inspect existing message filter output", errors::FromErrno("lstat", p, errno)));
  }
  // lstat reports on the link itself, so a link is refused here before the file is opened and
  // read.
  if (S_ISLNK(st.st_mode) || !S_ISREG(st.st_mode)) {
    return std::unexpected(
        mfoutUnsafe(p + ": existing message filter output must be a regular file and cannot be a symlink",
                    std::string(kMfoutUnsafeTargetHint)));
  }
  auto document = readMessageFilterJSON(p);
  if (!document) return std::unexpected(document.error());
  // Built once because several checks below end in it: a file with no usable messageFilter record
  // cannot be shown to match, so it is treated like one with other conditions.
  const errors::Error mismatch = messageFilterValidation(
      p + ": existing result uses different message filter conditions", "message_filter_output_config_mismatch",
      "Create a new 8-character filter_id instead of overwriting an earlier filter result.");
  const MfoutValue* meta = jsonstrict::Member(*document, "meta");
  const MfoutValue* filter = meta != nullptr && meta->is_object() ? jsonstrict::Member(*meta, "messageFilter") : nullptr;
  if (filter == nullptr || !filter->is_object()) return std::unexpected(mismatch);
  const MfoutValue* keywords = jsonstrict::Member(*filter, "keywords");
  if (keywords == nullptr || !keywords->is_array()) return std::unexpected(mismatch);
  MessageFilterConfig existing;
  for (const MfoutValue& k : *keywords) {
    // One keyword that is not text rejects the file outright, unlike the behavior lists below,
    // where it makes the list read as empty.
    if (!k.is_string()) return std::unexpected(mismatch);
    existing.Keywords.push_back(k.get<std::string>());
  }
  existing.FilterName = storedata::chatAnalysisString(jsonstrict::Member(*filter, "filterName"));
  existing.FilterDescription = storedata::chatAnalysisString(jsonstrict::Member(*filter, "filterDescription"));
  existing.MatchMode = storedata::chatAnalysisString(jsonstrict::Member(*filter, "matchMode"));
  existing.Sender = storedata::chatAnalysisString(jsonstrict::Member(*filter, "sender"));
  existing.SourceMessageFile = storedata::chatAnalysisString(jsonstrict::Member(*filter, "sourceMessageFile"));
  existing.CatalogVersion = storedata::chatAnalysisString(jsonstrict::Member(*filter, "catalogVersion"));
  // These two may be null in the file, as the run writes them when no behavior was chosen; both
  // null and absent become an empty list.
  existing.BehaviorIDs = mfoutTextList(jsonstrict::Member(*filter, "behaviorIds"));
  existing.BehaviorCategories = mfoutTextList(jsonstrict::Member(*filter, "behaviorCategories"));
  if (!sameMessageFilterConfig(existing, config)) return std::unexpected(mismatch);
  return {};
}

// Checks that the output still lands in the filter directory and returns the permission bits the
// new file should get. It changes nothing, so writeMessageFilterOutput can call it both before
// writing and again before the commit.
std::expected<mode_t, errors::Error> validateMessageFilterOutputPath(
    const MessageFilterPaths& paths) {
  const std::string cleanDir = validate::CleanPath(paths.FilterDir);
  // Compares the parent directory of the target with the filter directory, so a file in a
  // subdirectory is refused as well as one outside.
  if (validate::CleanPath(pathutils::SlashDir(paths.ConversationOutputFile)) != cleanDir) {
    return std::unexpected(mfoutUnsafe("message filter output must remain in the current filter ID directory",
                                       "Create a new filter ID and use the fixed filter-messages output path."));
  }
  char resolved[PATH_MAX];
  if (::realpath(cleanDir.c_str(), resolved) == nullptr) {
    const errors::Error cause = errors::FromErrno("realpath", cleanDir, errno);
    return std::unexpected(mfoutUnsafe("cannot resolve message filter output directory: " + cause.Text(),
                                       std::string(kMfoutRegenerateHint)));
  }
  const std::string real(resolved);
  // realpath returns an absolute path with links resolved, so any link along the way makes the two
  // differ, and FilterDir has to be absolute already to pass. A difference in letter case alone is
  // accepted, as the same directory can be spelled either way where case is ignored.
  if (real != cleanDir && !strutil::EqualFold(real, cleanDir)) {
    return std::unexpected(
        mfoutUnsafe("message filter output directory changed through a symlink", std::string(kMfoutRegenerateHint)));
  }
  struct stat st {};
  if (::lstat(paths.ConversationOutputFile.c_str(), &st) != 0) {
    // A new output file starts readable and writable by its owner alone.
    if (errno == ENOENT) return static_cast<mode_t>(0600);
    return std::unexpected(errors::Wrapf("inspect message filter output",
                                         errors::FromErrno("lstat", paths.ConversationOutputFile, errno)));
  }
  if (S_ISLNK(st.st_mode) || !S_ISREG(st.st_mode)) {
    return std::unexpected(
        mfoutUnsafe(paths.ConversationOutputFile + ": output target must be a regular file and cannot be a symlink",
                    std::string(kMfoutUnsafeTargetHint)));
  }
  // An existing file keeps its permissions across the replacement. The mask drops the file type
  // bits: a regular file with st_mode 0100644 yields 0644.
  return static_cast<mode_t>(st.st_mode & 0777);
}

// Encodes the document in full, writes it to a temporary file and then commits it over the target,
// so a failed encode or write does not leave a half-written result under the final name.
std::expected<void, errors::Error> writeMessageFilterOutput(const jsonstrict::Value& document,
                                                                        const MessageFilterPaths& paths) {
  auto mode = validateMessageFilterOutputPath(paths);
  if (!mode) return std::unexpected(mode.error());
  jsonstrict::EncodeOptions encode;
  encode.indent = 2;
  // Sorted keys and a fixed indent keep the layout independent of the order in which the run fills
  // in its objects.
  encode.sort_keys = true;
  const std::string bytes = jsonstrict::Encode(document, encode) + "\n";

  auto file = pathutils::AtomicFile::Create(paths.ConversationOutputFile,
                                           {.mode = *mode, .tempPrefix = ".message-filter-output-"});
  if (!file) return std::unexpected(errors::Wrapf("create temporary output", file.error()));
  if (auto wrote = file->Write(bytes); !wrote) return std::unexpected(errors::Wrapf("write temporary output", wrote.error()));
  // Checked again just before the rename: the directory must not have been
  // swapped for a link while the bytes were written.
  if (auto again = validateMessageFilterOutputPath(paths); !again) return std::unexpected(again.error());
  if (auto done = file->Commit(); !done) return std::unexpected(errors::Wrapf("atomically replace output", done.error()));
  return {};
}

// Takes options by value because mfoutPrepare rewrites them in intent mode. Input is read and
// validated before the lock, the conflict checks and all writes happen under it, and the
// conversation file goes out before the message file and the compact files.
std::expected<jsonstrict::Value, errors::Error> filterMessages(FilterMessagesOptions options) {
  auto prepared = mfoutPrepare(options);
  if (!prepared) return std::unexpected(prepared.error());
  // Points into prepared, which lives to the end of the function; null means paired-file mode
  // throughout.
  const ReadyDataset* dataset = prepared->dataset ? &*prepared->dataset : nullptr;
  const ValidatedMessageFilterOptions& valid = prepared->validated;
  const MessageFilterPaths& paths = valid.Paths;

  auto conversationDocument = dataset != nullptr
                                  ? readyMessageFilterConversationData(options.ConversationFile, *dataset,
                                                                                   paths)
                                  : readMessageFilterJSON(paths.SourceConversationFile);
  if (!conversationDocument) return std::unexpected(conversationDocument.error());
  // The index takes over the conversation document and comes before the messages, because both the
  // Ready message extraction and the message validation look conversations up in it.
  auto index = indexMessageFilterConversations(std::move(*conversationDocument), paths);
  if (!index) return std::unexpected(index.error());
  const auto conversationCount = static_cast<std::int64_t>(index->Conversations.size());

  // The run owns its dataset: the kept message groups are moved, not copied.
  auto messageDocument = dataset != nullptr
                             ? takeReadyMessageFilterMessageData(*index, *prepared->dataset, paths)
                                            : readMessageFilterJSON(paths.SourceMessageFile);
  if (!messageDocument) return std::unexpected(messageDocument.error());
  // Validation moves the message lists out of messageDocument into messageData. Keep both alive
  // and in the same order, since the message output joins them again by position.
  auto messageData = validateMessageFilterData(*messageDocument, *index, conversationCount, paths);
  if (!messageData) return std::unexpected(messageData.error());

  auto lock = acquireMessageFilterLockWithHook(paths.FilterDir, nullptr);
  if (!lock) return std::unexpected(lock.error());
  // Holds the lock until the function returns, so the compact files are also written under it.
  // Without it, two runs could both pass the checks below and then write different results to one
  // directory.
  MfoutReleaseGuard guard{std::move(*lock)};

  if (auto single = assertSingleMessageFilterOutput(paths); !single) {
    return std::unexpected(single.error());
  }
  const MessageIntentSelection& selection = prepared->selection;
  MessageFilterConfig config;
  config.FilterName = valid.FilterName;
  config.FilterDescription = valid.FilterDescription;
  // Records keywords as the caller spelled them, while matching uses the normalized list. A re-run
  // that changes only the spelling therefore counts as different conditions.
  for (const NormalizedKeyword& k : valid.Keywords) config.Keywords.push_back(k.original);
  config.MatchMode = valid.MatchMode;
  config.Sender = valid.Sender;
  config.SourceMessageFile = paths.SourceMessageFile;
  config.BehaviorIDs = selection.ids;
  config.BehaviorCategories = selection.categories;
  // Set in both modes, so a result stored under another catalog version is refused even for a
  // plain keyword run.
  config.CatalogVersion = std::string(kMessageCatalogVersion);
  if (auto existing = validateExistingMessageFilterOutput(paths.ConversationOutputFile, config);
      !existing) {
    return std::unexpected(existing.error());
  }

  const bool readyInput = dataset != nullptr;
  const MessageMatchResult matched =
      prepared->intentMode
          ? matchMessageIntentConversations(messageData->Conversations, selection.ids,
                                                        selection.categories, selection.behaviors, selection.mode,
                                                        readyInput)
          : matchMessageConversations(messageData->Conversations, valid.Keywords, valid.Sender,
                                                  valid.MatchMode, readyInput);

  // The conversation output, in conversation-document order.
  MfoutValue matchedConversations = MfoutValue::array();
  MfoutValue matches = MfoutValue::array();
  for (MfoutValue& conversation : index->Conversations) {
    // id refers to text inside the conversation, so it has to be copied into match before the
    // conversation is moved away at the end of the loop body.
    const std::string& id = conversation["conversationId"].get_ref<const std::string&>();
    auto hit = matched.matches.find(id);
    if (hit == matched.matches.end()) continue;
    MfoutValue match = MfoutValue::object();
    match["conversationId"] = id;
    match["matchedKeywords"] = mfoutList(hit->second.matchedKeywords);
    match["matchedSenders"] = mfoutList(hit->second.matchedSenders);
    matches.push_back(std::move(match));
    matchedConversations.push_back(std::move(conversation));
  }
  const auto matchedCount = static_cast<std::int64_t>(matchedConversations.size());

  MfoutValue filter = MfoutValue::object();
  filter["filterName"] = config.FilterName;
  filter["filterDescription"] = config.FilterDescription;
  filter["keywords"] = mfoutList(config.Keywords);
  filter["matchMode"] = config.MatchMode;
  filter["sender"] = config.Sender;
  filter["sourceMessageFile"] = paths.SourceMessageFile;
  filter["sourceConversationFile"] = paths.SourceConversationFile;
  filter["sourceFailureCount"] = messageData->Failures;
  filter["behaviorIds"] = mfoutListOrNull(config.BehaviorIDs);
  filter["behaviorCategories"] = mfoutListOrNull(config.BehaviorCategories);
  filter["catalogVersion"] = config.CatalogVersion;

  // Starts from a copy of the source meta, so fields not overwritten below carry over to both
  // output files.
  MfoutValue meta = index->Meta && index->Meta->is_object() ? *index->Meta : MfoutValue::object();
  if (paths.NewFilterID) {
    meta["sourceScope"] = paths.SourceScope;
    meta["scope"] = paths.FilterID;
    meta["filter_id"] = paths.FilterID;
  }
  meta["filterDescription"] = config.FilterDescription;
  meta["totalConversations"] = matchedCount;
  meta["messageFilter"] = std::move(filter);
  if (dataset != nullptr) {
    meta["sourceAnalysisRequestId"] = dataset->AnalysisRequestID;
    meta["sourceReadyManifestRef"] = dataset->ReadyManifestRef;
    meta["sourceReadyToken"] = dataset->ReadyToken;
  }
  MfoutValue conversationOutput = MfoutValue::object();
  // Copied, not moved, because the message output builds its own meta from the same object further
  // down.
  conversationOutput["meta"] = meta;
  conversationOutput["count"] = matchedCount;
  conversationOutput["conversations"] = std::move(matchedConversations);
  // If a later step fails, this file stays. Its messageFilter record equals the current
  // conditions, so validateExistingMessageFilterOutput accepts it on a retry and it can be
  // replaced.
  if (auto wrote = writeMessageFilterOutput(conversationOutput, paths); !wrote) {
    return std::unexpected(errors::Wrapf("write message filter output", wrote.error()));
  }
  // Drops the written document before the message document is built, so the two are not held in
  // memory together.
  conversationOutput = nullptr;

  // The message output: the message records of the matched conversations,
  // their lists put back where validation took them from.
  MfoutValue& messageList = (*messageDocument)["conversations"];
  MfoutValue keptMessages = MfoutValue::array();
  std::int64_t totalMessages = 0;
  // Index i must mean the same conversation in both lists. Moving an entry out leaves its slot in
  // place, so neither the size nor later positions shift.
  for (std::size_t i = 0; i < messageList.size(); ++i) {
    MessageConversation& record = messageData->Conversations[i];
    if (!matched.matches.contains(record.conversationID)) continue;
    MfoutValue messages = MfoutValue::array();
    for (MfoutValue& m : record.messages) messages.push_back(std::move(m));
    totalMessages += static_cast<std::int64_t>(messages.size());
    MfoutValue conversation = std::move(messageList[i]);
    conversation["messages"] = std::move(messages);
    keptMessages.push_back(std::move(conversation));
  }
  MfoutValue messageMeta = std::move(meta);
  // The message file states its size through other totals: matched conversations as its input, the
  // message records kept, and the messages in them.
  messageMeta.erase("totalConversations");
  messageMeta["totalInputConversations"] = matchedCount;
  messageMeta["totalConversationsWithMessages"] = static_cast<std::int64_t>(keptMessages.size());
  messageMeta["totalMessages"] = totalMessages;
  MfoutValue messageOutput = MfoutValue::object();
  messageOutput["meta"] = std::move(messageMeta);
  messageOutput["conversations"] = std::move(keptMessages);
  if (auto wrote = writeJSONFile(paths.MessageOutputFile, messageOutput); !wrote) {
    return std::unexpected(errors::Wrapf("write message-filtered messages", wrote.error()));
  }
  messageOutput = nullptr;

  // Works from paths, as the documents in memory are already gone, so both JSON files must be
  // written first. The message compact also takes the conversation file's path.
  auto compact = writeCompactFile(paths.ConversationOutputFile, "", "");
  if (!compact) return std::unexpected(errors::Wrapf("write message-filtered conversation compact", compact.error()));
  auto messageCompact = writeCompactFile(paths.MessageOutputFile, "", paths.ConversationOutputFile);
  if (!messageCompact) {
    return std::unexpected(errors::Wrapf("write message-filtered message compact", messageCompact.error()));
  }

  MfoutValue result = MfoutValue::object();
  // Failed conversations in the message input do not stop the run: with Failures at 2, the files
  // are still written and the status is partial_success.
  result["status"] = messageData->Failures == 0 ? "success" : "partial_success";
  result["output_file"] = paths.ConversationOutputFile;
  result["compact_file"] = *compact;
  result["message_file"] = paths.MessageOutputFile;
  result["message_compact_file"] = *messageCompact;
  result["filter_id"] = paths.FilterID;
  result["filter_name"] = config.FilterName;
  result["match_mode"] = config.MatchMode;
  result["sender"] = config.Sender;
  result["keywords"] = mfoutList(config.Keywords);
  result["source_conversation_count"] = conversationCount;
  result["message_conversation_count"] = static_cast<std::int64_t>(messageData->Conversations.size());
  result["matched_conversation_count"] = matchedCount;
  result["failed_message_conversation_count"] = messageData->Failures;
  result["empty_text_message_count"] = matched.emptyTextMessages;
  result["structured_text_message_count"] = matched.structuredTextMessages;
  result["matches"] = std::move(matches);
  result["behavior_ids"] = mfoutListOrNull(config.BehaviorIDs);
  result["behavior_categories"] = mfoutListOrNull(config.BehaviorCategories);
  result["catalog_version"] = config.CatalogVersion;
  // The message groups were moved out of the dataset earlier, so rely here on its reference fields
  // and stored count, not on the groups.
  if (dataset != nullptr) {
    addReadyDatasetRefs(result, *dataset);
    result["source_schema_version"] = std::string(kChatReadyMessagesSchema);
    result["source_message_count"] = dataset->MessageCount;
    addReadyProvenanceStatus(result, *dataset);
  }
  return result;
}

}  // namespace sellbox::app::chatanalysis
