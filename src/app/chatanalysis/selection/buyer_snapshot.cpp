/*
 * Splits one filter run's conversations, and its messages when given, into a folder per buyer and
 * publishes them as a whole. Conversations are first assigned to folders inside a new stage
 * directory, then message records, failures and pending entries are joined to them by
 * conversationId text. Each buyer's JSON is written before its compact rendering. Only when the
 * last buyer is done does the stage take the place of buyers/; an earlier error returns at once
 * and the guard deletes the stage.
 */
#include "app/chatanalysis/selection/buyer_snapshot.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "app/chatanalysis/shared/filter_artifacts.hpp"
#include "app/chatanalysis/shared/json_files.hpp"
#include "app/chatanalysis/ready/ready_context.hpp"
#include "app/chatanalysis/ready/render_compact.hpp"
#include "storedata/chat_values.hpp"
#include "errors/try.hpp"
#include "pathutils/pathutils.hpp"

namespace sellbox::app::chatanalysis {
namespace {

namespace bsnapfs = std::filesystem;

// Removes the staging directory on every early return until disarmed: a
// failed run must leave nothing half-built beside buyers/.
class BsnapStageGuard {
 public:
  explicit BsnapStageGuard(std::string dir) : dir_(std::move(dir)) {}
  // A copy would hold the same path, and its destructor would delete the stage while the original
  // is still filling it.
  BsnapStageGuard(const BsnapStageGuard&) = delete;
  BsnapStageGuard& operator=(const BsnapStageGuard&) = delete;
  // The error_code overload keeps a failed removal from throwing out of the destructor, so the
  // error that caused the early return still reaches the caller.
  ~BsnapStageGuard() {
    if (dir_.empty()) return;
    std::error_code ec;
    bsnapfs::remove_all(dir_, ec);
  }
  // An empty path is the destructor's sign that there is nothing to remove.
  void disarm() { dir_.clear(); }

 private:
  std::string dir_;
};

// Counts only the elements that are objects: [{"text":"a"}, "not an object", {"text":"b"}] gives
// 2. A missing or non-array "messages" gives 0.
std::int64_t bsnapMessageObjectCount(const jsonstrict::Value& record) {
  const jsonstrict::Value* messages = jsonstrict::Member(record, "messages");
  if (messages == nullptr || !messages->is_array()) return 0;
  std::int64_t n = 0;
  for (const jsonstrict::Value& m : *messages) {
    if (m.is_object()) ++n;
  }
  return n;
}

// A path that already exists counts as success and keeps its mode. mkdir creates one level only,
// so a parent must be made before its child.
std::expected<void, errors::Error> bsnapMakeDir(const std::string& path, mode_t mode) {
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return std::unexpected(errors::FromErrno("mkdir", path, errno));
  return {};
}

// Starting from array() makes an empty vector come out as [] and not as null.
jsonstrict::Value bsnapArray(const std::vector<jsonstrict::Value>& items) {
  jsonstrict::Value out = jsonstrict::Value::array();
  for (const jsonstrict::Value& v : items) out.push_back(v);
  return out;
}

}  // namespace

// Ids are compared as text, so a numeric 7 is filed under "7". Entries that share an id are all
// kept, unlike the message records below, where the last one wins.
std::map<std::string, std::vector<jsonstrict::Value>> groupByConversationID(
    const jsonstrict::Value* document, std::string_view key) {
  std::map<std::string, std::vector<jsonstrict::Value>> grouped;
  if (document == nullptr) return grouped;
  const jsonstrict::Value* list = jsonstrict::Member(*document, key);
  if (list == nullptr || !list->is_array()) return grouped;
  for (const jsonstrict::Value& item : *list) {
    if (!item.is_object()) continue;
    std::string id = storedata::chatAnalysisString(jsonstrict::Member(item, "conversationId"));
    if (id.empty()) continue;
    grouped[std::move(id)].push_back(item);
  }
  return grouped;
}

std::expected<void, errors::Error> replaceBuyerSnapshot(std::string_view stageDir,
                                                                   std::string_view buyersDir) {
  // Exchanged in one rename, so a reader never finds buyers/ missing; the
  // old snapshot is removed afterwards.
  return pathutils::PublishDirectory(std::string(stageDir), std::string(buyersDir));
}

// Null input pointers are accepted: no conversations gives an empty snapshot, and no message
// document leaves out the message files. The pointed-to data must stay alive and unchanged during
// the call, because it is used through references and pointers.
std::expected<BuyerSnapshotResult, errors::Error> materializeBuyerSnapshot(
    const BuyerSnapshotInput& input) {
  // mkdtemp overwrites the six X characters in place, so the pattern has to be a writable string
  // and holds the real directory name afterwards. The stage lies beside buyers/, in the same
  // parent, which lets it be renamed into place.
  std::string pattern = input.filterRunDir + "/" + std::string(kChatBuyersStagePrefix) + "XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    return std::unexpected(errors::FromErrno("mkdtemp", pattern, errno));
  }
  const std::string stage = pattern;  // mkdtemp creates it 0700
  // Created right after the directory, so each failing step below removes the stage on return.
  BsnapStageGuard guard(stage);
  // Both branches of the choice below are lvalues of one type, so the reference binds without
  // copying the list. Being static, the empty list also outlives the reference.
  static const std::vector<jsonstrict::Value> kNone;
  const std::vector<jsonstrict::Value>& conversations = input.conversations ? *input.conversations : kNone;
  const jsonstrict::Value conversationMeta = input.conversationMeta ? *input.conversationMeta : jsonstrict::Value();
  const std::string buyersDir = input.filterRunDir + "/" + std::string(kChatBuyersDirName);

  // The stage is new and empty, so folders of an earlier snapshot never
  // influence the names.
  const std::map<std::string, std::string> folders = buyerFolderAssignments(conversations, stage);
  // Conversations of one buyer share a folder, so c1 and c3 of contact 100 end up in one entry.
  // The pointers refer to elements of the input list. An entry is created only together with its
  // first member, so no group is empty.
  std::map<std::string, std::vector<const jsonstrict::Value*>> groups;  // ordered by folder path
  for (const jsonstrict::Value& c : conversations) {
    const auto it = folders.find(storedata::chatAnalysisString(jsonstrict::Member(c, "conversationId")));
    if (it != folders.end()) groups[it->second].push_back(&c);
  }

  const jsonstrict::Value* source = input.messageDocument;
  // Failures and pending entries may occur several times per conversation and are all kept;
  // records holds one per conversation.
  std::map<std::string, std::vector<jsonstrict::Value>> failures;
  std::map<std::string, std::vector<jsonstrict::Value>> pending;
  std::map<std::string, jsonstrict::Value> records;
  jsonstrict::Value sourceMeta;
  if (source != nullptr) {
    failures = groupByConversationID(source, "failures");
    pending = groupByConversationID(source, "pending");
    for (jsonstrict::Value& r : storedata::chatAnalysisExtractConversations(*source)) {
      // The id is read before the record is moved away. A later record with the same id replaces
      // the earlier one, so a repeated conversation counts once, with its last content.
      std::string id = storedata::chatAnalysisString(jsonstrict::Member(r, "conversationId"));
      records[std::move(id)] = std::move(r);
    }
    if (const jsonstrict::Value* m = jsonstrict::Member(*source, "meta"); m != nullptr) sourceMeta = *m;
  }

  BuyerSnapshotResult result;
  for (const auto& [folder, members] : groups) {
    // The folder path lies in the stage; its last part is the buyer's name and stays the same
    // after the swap.
    const std::string name = std::filesystem::path(folder).filename().string();
    const std::string runtime = folder + "/.runtime";
    SELLBOX_TRY(bsnapMakeDir(folder, 0755));
    SELLBOX_TRY(bsnapMakeDir(runtime, 0755));
    result.buyers.push_back(name);
    const auto count = static_cast<std::int64_t>(members.size());

    jsonstrict::Value conversationsDoc = jsonstrict::Value::object();
    jsonstrict::Value meta = buyerFileMeta(conversationMeta, *members.front(), count);
    // Set after the shared meta is built, so this run's id replaces a filter_id carried over from
    // the source: "other" becomes "abcd1234".
    meta["filter_id"] = input.filterID;
    meta["sourceConversationFile"] = input.conversationFile;
    // For Ready input the dataset's origin is carried over from the conversation meta. A key
    // absent there stays absent here, whereas the messages meta below writes null for a missing
    // date or timezone.
    if (input.ready != nullptr && conversationMeta.is_object()) {
      for (const char* key : {"startDate", "endDate", "timezone", "sourceAnalysisRequestId", "sourceReadyManifestRef",
                              "sourceReadyToken", "sourceReadySchemaVersion", "sourceReadyConversationCount",
                              "sourceRequestScope"}) {
        if (auto it = conversationMeta.find(key); it != conversationMeta.end()) meta[key] = *it;
      }
    }
    conversationsDoc["meta"] = std::move(meta);
    jsonstrict::Value list = jsonstrict::Value::array();
    for (const jsonstrict::Value* c : members) list.push_back(*c);
    conversationsDoc["conversations"] = std::move(list);
    const std::string conversationsJSON = runtime + "/conversations.json";
    // The JSON comes first because the compact rendering is made from its path.
    SELLBOX_TRY(writeJSONFile(conversationsJSON, conversationsDoc));
    SELLBOX_TRY(writeCompactFile(conversationsJSON, folder + "/conversations.compact.md", ""));
    // Results name the place after the swap, not the stage, which no longer exists under its own
    // name once this function succeeds.
    const std::string finalFolder = buyersDir + "/" + name;
    result.conversationFiles.push_back(finalFolder + "/.runtime/conversations.json");
    result.conversationCompactFiles.push_back(finalFolder + "/conversations.compact.md");

    // Without a message document both message lists stay empty. With one, each buyer adds an entry
    // to both, so the indexes match those of buyers.
    if (source == nullptr) continue;
    jsonstrict::Value messagesDoc = jsonstrict::Value::object();
    std::vector<jsonstrict::Value> kept;
    std::vector<jsonstrict::Value> buyerFailures;
    std::vector<jsonstrict::Value> buyerPending;
    std::int64_t withMessages = 0;
    std::int64_t totalMessages = 0;
    // Walking the buyer's conversations, and not the message document, fixes the output order and
    // drops records of conversations outside the selection.
    for (const jsonstrict::Value* c : members) {
      const std::string id = storedata::chatAnalysisString(jsonstrict::Member(*c, "conversationId"));
      if (auto it = records.find(id); it != records.end()) {
        // A record counts even when its message list is empty: one record with two messages and
        // one with none give 2 conversations and 2 messages.
        ++withMessages;
        totalMessages += bsnapMessageObjectCount(it->second);
        kept.push_back(it->second);
      }
      if (auto it = failures.find(id); it != failures.end()) {
        buyerFailures.insert(buyerFailures.end(), it->second.begin(), it->second.end());
      }
      if (auto it = pending.find(id); it != pending.end()) {
        buyerPending.insert(buyerPending.end(), it->second.begin(), it->second.end());
      }
    }
    jsonstrict::Value mmeta = buyerFileMeta(sourceMeta, *members.front(), count);
    // The messages file carries the three more specific totals set below in place of this one.
    mmeta.erase("totalConversations");
    mmeta["filter_id"] = input.filterID;
    mmeta["sourceConversationFile"] = input.conversationFile;
    if (input.ready != nullptr) {
      // The source meta may be null or lack timeRange; then range is null and the three keys are
      // written as JSON null.
      const jsonstrict::Value* range = sourceMeta.is_object() ? jsonstrict::Member(sourceMeta, "timeRange") : nullptr;
      for (const char* key : {"startDate", "endDate", "timezone"}) {
        const jsonstrict::Value* v = range != nullptr ? jsonstrict::Member(*range, key) : nullptr;
        mmeta[key] = v != nullptr ? *v : jsonstrict::Value(nullptr);
      }
      mmeta["scope"] = input.filterID;
      mmeta["sourceReadyManifestRef"] = input.ready->ReadyManifestRef;
      mmeta["sourceReadyToken"] = input.ready->ReadyToken;
      mmeta["sourceAnalysisRequestId"] = input.ready->AnalysisRequestID;
    } else {
      mmeta["sourceMessageFile"] = input.messageFile;
    }
    mmeta["totalInputConversations"] = count;
    mmeta["totalConversationsWithMessages"] = withMessages;
    mmeta["totalMessages"] = totalMessages;
    messagesDoc["meta"] = std::move(mmeta);
    messagesDoc["conversations"] = bsnapArray(kept);
    // These two keys exist only when they have entries, while "conversations" is always written,
    // as [] if need be.
    if (!buyerFailures.empty()) messagesDoc["failures"] = bsnapArray(buyerFailures);
    if (!buyerPending.empty()) messagesDoc["pending"] = bsnapArray(buyerPending);
    const std::string messagesJSON = runtime + "/messages.json";
    SELLBOX_TRY(writeJSONFile(messagesJSON, messagesDoc));
    // The conversations JSON written earlier in this pass is handed over as well, so that file
    // must already exist.
    SELLBOX_TRY(writeCompactFile(messagesJSON, folder + "/messages.compact.md", conversationsJSON));
    result.messageFiles.push_back(finalFolder + "/.runtime/messages.json");
    result.messageCompactFiles.push_back(finalFolder + "/messages.compact.md");
  }

  // Reached only after each buyer's files are written. With no conversations the loop does not
  // run, and an empty stage replaces the old snapshot.
  SELLBOX_TRY(replaceBuyerSnapshot(stage, buyersDir));
  // Disarmed only after the swap succeeds; if it fails, the guard still has to remove the stage.
  guard.disarm();
  return result;
}

}  // namespace sellbox::app::chatanalysis
