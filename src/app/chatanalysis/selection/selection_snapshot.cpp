#include "app/chatanalysis/selection/selection_snapshot.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <map>
#include <set>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "app/chatanalysis/filters/filter_artifacts.hpp"
#include "app/chatanalysis/json_files.hpp"
#include "app/chatanalysis/selection/ready_context.hpp"
#include "app/storedata/chat_values.hpp"
#include "errors/try.hpp"
#include "pathutils/beneath.hpp"
#include "pathutils/pathutils.hpp"
#include "strutil/rfc3339.hpp"
#include "strutil/sha256.hpp"
#include "strutil/strutil.hpp"
#include "textencoding/textencoding.hpp"
#include "validate/path.hpp"

namespace sellbox::app::chatanalysis {
namespace {

using jsonstrict::Member;
using jsonstrict::Value;

bool ssFilterIDValid(std::string_view s) {
  static const RE2 pattern("^[A-Za-z0-9]{8}$");
  return RE2::FullMatch(s, pattern);
}


// Free-form objects are written with their keys in byte order at every level.
Value ssSorted(const Value& v) {
  if (v.is_object()) {
    Value out = Value::object();
    for (const std::string& k : jsonstrict::SortedKeys(v)) out[k] = ssSorted(v[k]);
    return out;
  }
  if (v.is_array()) {
    Value out = Value::array();
    for (const Value& e : v) out.push_back(ssSorted(e));
    return out;
  }
  return v;
}

std::int64_t ssMessageCount(const Value& group) {
  const Value* m = Member(group, "messages");
  if (m == nullptr || !m->is_array()) return 0;
  return std::count_if(m->begin(), m->end(), [](const Value& e) { return e.is_object(); });
}

std::map<std::string, std::vector<Value>> ssGroupByConversation(const Value* list) {
  std::map<std::string, std::vector<Value>> out;
  if (list == nullptr || !list->is_array()) return out;
  for (const Value& e : *list) {
    const std::string id = storedata::chatAnalysisIDString(Member(e, "conversationId"));
    if (!id.empty()) out[id].push_back(e);
  }
  return out;
}

errors::Error ssContentError(std::string message, std::string subreason) {
  errors::Options opts = {errors::WithReason("invalid_content")};
  if (!subreason.empty()) opts.push_back(errors::WithSubreason(std::move(subreason)));
  return errors::NewValidation(std::move(message), opts);
}

errors::Error ssPathInvalid(std::string message, std::string subreason = "selection_snapshot_path_invalid") {
  errors::Options opts = {errors::WithReason("invalid_parameter_value")};
  if (!subreason.empty()) opts.push_back(errors::WithSubreason(std::move(subreason)));
  return errors::NewValidation(std::move(message), opts);
}

// An owned descriptor, closed on every way out.
struct ssFd {
  int fd = -1;
  explicit ssFd(int f = -1) : fd(f) {}
  ssFd(ssFd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  ssFd& operator=(ssFd&& o) noexcept {
    if (this != &o) {
      reset();
      fd = std::exchange(o.fd, -1);
    }
    return *this;
  }
  ~ssFd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

bool ssSameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }
bool ssRealDir(const struct stat& s) { return S_ISDIR(s.st_mode) && !S_ISLNK(s.st_mode); }

// The filter's directory, opened (and made) one component at a time without
// following links, so a link swapped in at any of them after the flags were
// checked is refused instead of followed.
std::expected<ssFd, errors::Error> ssOpenRoot(const std::string& root, std::string_view target) {
  auto dir = chatAnalysisOpenOutputDir(root, 0700);
  if (!dir) {
    if (pathutils::AsBeneathRefusal(dir.error()) != nullptr) {
      return std::unexpected(chatAnalysisPrivateOutputPathError(target));
    }
    return std::unexpected(dir.error());
  }
  return ssFd(dir->Release());
}

std::expected<ssFd, errors::Error> ssOpenChild(const ssFd& parent, const std::string& name, std::string_view target) {
  if (name.empty() || name == "." || name == "..") return std::unexpected(chatAnalysisPrivateOutputPathError(target));
  struct stat first {}, self {}, again {};
  if (::fstatat(parent.fd, name.c_str(), &first, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) return std::unexpected(errors::FromErrno("stat", name, errno));
    if (::mkdirat(parent.fd, name.c_str(), 0700) != 0 && errno != EEXIST) {
      return std::unexpected(errors::FromErrno("mkdir", name, errno));
    }
    if (::fstatat(parent.fd, name.c_str(), &first, AT_SYMLINK_NOFOLLOW) != 0) {
      return std::unexpected(errors::FromErrno("stat", name, errno));
    }
  }
  if (!ssRealDir(first)) return std::unexpected(chatAnalysisPrivateOutputPathError(target));
  ssFd fd(::openat(parent.fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.fd < 0 || ::fstat(fd.fd, &self) != 0 ||
      ::fstatat(parent.fd, name.c_str(), &again, AT_SYMLINK_NOFOLLOW) != 0 || !ssRealDir(again) ||
      !ssSameFile(first, self) || !ssSameFile(first, again)) {
    return std::unexpected(chatAnalysisPrivateOutputPathError(target));
  }
  return fd;
}

// --- strict record checks --------------------------------------------------

using ssCheck = std::expected<void, std::string>;

ssCheck ssKeys(const Value& v, std::string_view record, std::initializer_list<std::string_view> allowed,
               std::initializer_list<std::string_view> required = {}) {
  if (!v.is_object()) return std::unexpected(fmt::format("{} must be an object", record));
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (std::find(allowed.begin(), allowed.end(), it.key()) == allowed.end()) {
      return std::unexpected(fmt::format("unknown field {} in {}", strutil::Quote(it.key()), record));
    }
  }
  for (std::string_view key : required) {
    if (!v.contains(key)) return std::unexpected(fmt::format("missing field \"{}\" in {}", key, record));
  }
  return {};
}

ssCheck ssType(const Value& v, std::string_view key, char kind) {
  const Value* m = Member(v, key);
  if (m == nullptr) return {};
  bool ok = true;
  switch (kind) {
    case 's': ok = m->is_string(); break;
    case 'i': ok = m->is_number_integer(); break;
    case 'b': ok = m->is_boolean(); break;
    case 'o': ok = m->is_object(); break;
    case 'a': ok = m->is_array(); break;
    case 'S': ok = m->is_array() && std::all_of(m->begin(), m->end(), [](const Value& e) { return e.is_string(); }); break;
    case 'O': ok = m->is_array() && std::all_of(m->begin(), m->end(), [](const Value& e) { return e.is_object(); }); break;
    case 'n': ok = m->is_null() || (m->is_array() && std::all_of(m->begin(), m->end(), [](const Value& e) { return e.is_string(); })); break;
  }
  if (!ok) return std::unexpected(fmt::format("field \"{}\" has the wrong type", key));
  return {};
}

#define SS_CHECK(expr)                                   \
  do {                                                   \
    if (auto ss_r = (expr); !ss_r) return ss_r;          \
  } while (0)

ssCheck ssCheckConversationDoc(const Value& d) {
  SS_CHECK(ssKeys(d, "selection conversation document",
                  {"schemaVersion", "analysisRequestId", "filterId", "createdAt", "selection", "source", "partial",
                   "warnings", "failures", "meta", "messageArtifact", "conversations"},
                  {"schemaVersion", "filterId", "meta", "messageArtifact", "conversations"}));
  for (auto [k, t] : {std::pair{"schemaVersion", 's'}, {"analysisRequestId", 's'}, {"filterId", 's'},
                      {"createdAt", 's'}, {"selection", 'o'}, {"source", 'o'}, {"partial", 'b'}, {"warnings", 'S'},
                      {"failures", 'S'}, {"meta", 'o'}, {"messageArtifact", 'o'}, {"conversations", 'O'}}) {
    SS_CHECK(ssType(d, k, t));
  }
  if (const Value* s = Member(d, "selection")) {
    SS_CHECK(ssKeys(*s, "selection", {"schemaVersion", "description", "selectionMode", "conversation", "messageBehavior"}));
    for (auto [k, t] : {std::pair{"schemaVersion", 'i'}, {"description", 's'}, {"selectionMode", 's'},
                        {"conversation", 'o'}, {"messageBehavior", 'o'}}) {
      SS_CHECK(ssType(*s, k, t));
    }
  }
  if (const Value* s = Member(d, "source")) {
    SS_CHECK(ssKeys(*s, "source",
                    {"analysisRequestId", "readyManifestFile", "readyManifestRef", "readyToken", "terminalStatus",
                     "conversationFile", "startDate", "endDate", "timezone", "domain", "accountIds"}));
    for (const char* k : {"analysisRequestId", "readyManifestFile", "readyManifestRef", "readyToken", "terminalStatus",
                          "conversationFile", "startDate", "endDate", "timezone", "domain"}) {
      SS_CHECK(ssType(*s, k, 's'));
    }
    SS_CHECK(ssType(*s, "accountIds", 'n'));
  }
  SS_CHECK(ssKeys(d["meta"], "meta", {"totalConversations", "buyerCount"}));
  SS_CHECK(ssType(d["meta"], "totalConversations", 'i'));
  SS_CHECK(ssType(d["meta"], "buyerCount", 'i'));
  SS_CHECK(ssKeys(d["messageArtifact"], "messageArtifact", {"path", "bytes", "sha256"}));
  for (auto [k, t] : {std::pair{"path", 's'}, {"bytes", 'i'}, {"sha256", 's'}}) SS_CHECK(ssType(d["messageArtifact"], k, t));
  return {};
}

ssCheck ssCheckMessageDoc(const Value& d) {
  SS_CHECK(ssKeys(d, "selection message document",
                  {"schemaVersion", "analysisRequestId", "filterId", "createdAt", "meta", "conversations", "failures",
                   "pending"},
                  {"schemaVersion", "meta", "conversations"}));
  for (auto [k, t] : {std::pair{"schemaVersion", 's'}, {"analysisRequestId", 's'}, {"filterId", 's'},
                      {"createdAt", 's'}, {"meta", 'o'}, {"conversations", 'O'}, {"failures", 'O'}, {"pending", 'O'}}) {
    SS_CHECK(ssType(d, k, t));
  }
  SS_CHECK(ssKeys(d["meta"], "meta", {"totalConversations", "totalMessages"}));
  SS_CHECK(ssType(d["meta"], "totalConversations", 'i'));
  SS_CHECK(ssType(d["meta"], "totalMessages", 'i'));
  return {};
}

#undef SS_CHECK

std::int64_t ssInt(const Value& v, std::string_view a, std::string_view b) {
  const Value* o = Member(v, a);
  const Value* m = o ? Member(*o, b) : nullptr;
  return m && m->is_number_integer() ? m->get<std::int64_t>() : -1;
}

std::string ssStr(const Value& v, std::string_view key) {
  const Value* m = Member(v, key);
  return m && m->is_string() ? m->get<std::string>() : std::string{};
}

}  // namespace

errors::Error chatAnalysisSelectionContractError(std::string message) {
  return ssContentError(std::move(message), "selection_snapshot_contract_invalid");
}

errors::Error chatAnalysisPrivateOutputPathError(std::string_view path) {
  return ssPathInvalid(
      fmt::format("private output path {} must stay in a real filter directory without symlinks", strutil::Quote(path)),
      "symlink_output_path");
}

std::string chatAnalysisMarshalSelectionDocument(const Value& document) {
  jsonstrict::EncodeOptions opts;
  opts.indent = 2;
  opts.escape_html = true;
  return jsonstrict::Encode(document, opts) + "\n";
}

std::vector<std::string> chatAnalysisSelectionBuyerKeys(const std::vector<Value>& conversations) {
  std::set<std::string> keys;
  for (const auto& [id, folder] : chatAnalysisBuyerFolderAssignments(conversations, "/selection/buyers")) {
    if (!folder.empty()) keys.emplace(pathutils::SlashBase(folder));
  }
  return {keys.begin(), keys.end()};
}

std::string chatAnalysisSelectionBuyerKey(const std::vector<Value>& conversations, std::string_view conversationID) {
  const auto folders = chatAnalysisBuyerFolderAssignments(conversations, "/selection/buyers");
  const auto it = folders.find(std::string{conversationID});
  return it == folders.end() || it->second.empty() ? std::string{} : std::string(pathutils::SlashBase(it->second));
}

std::string chatAnalysisConversationReplyKey(const Value& conversation) {
  std::string text = storedata::chatAnalysisString(Member(conversation, "conversationId"));
  text.push_back('\0');
  text += storedata::chatAnalysisIDString(Member(conversation, "sellerZelId"));
  return strutil::SHA256Hex(text).substr(0, 16);
}

std::string chatAnalysisConversationReplyDir(std::string_view filterRunDir, std::string_view buyerKey,
                                             const Value& conversation) {
  return storedata::chatAnalysisCleanSlashPath(fmt::format("{}/seller_reply/{}/conversations/{}", filterRunDir, buyerKey,
                                                chatAnalysisConversationReplyKey(conversation)));
}

std::expected<void, errors::Error> chatAnalysisWritePrivateFileAtomic(std::string_view pathView, std::string_view bytes) {
  const std::string path{pathView};
  if (path.empty() || path[0] != '/' || storedata::chatAnalysisCleanSlashPath(path) != path) {
    return std::unexpected(chatAnalysisPrivateOutputPathError(path));
  }
  const std::string parent = pathutils::SlashDir(path);
  std::string anchor = parent;
  while (anchor != "/" && pathutils::SlashBase(anchor) != ".runtime" && pathutils::SlashBase(anchor) != "seller_reply") {
    anchor = pathutils::SlashDir(anchor);
  }
  if (anchor == "/") return std::unexpected(chatAnalysisPrivateOutputPathError(path));
  const std::string root = pathutils::SlashDir(anchor);
  if (!ssFilterIDValid(pathutils::SlashBase(root))) return std::unexpected(chatAnalysisPrivateOutputPathError(path));
  const std::string rel = parent.substr(root.size() + 1);  // parent lies strictly below root

  SELLBOX_ASSIGN_OR_RETURN(ssFd dir, ssOpenRoot(root, path));
  for (const std::string& name : strutil::Split(rel, "/")) {
    SELLBOX_ASSIGN_OR_RETURN(ssFd child, ssOpenChild(dir, name, path));
    dir = std::move(child);
  }
  if (::fchmod(dir.fd, 0700) != 0) return std::unexpected(errors::FromErrno("chmod", parent, errno));

  const std::string target(pathutils::SlashBase(path));
  struct stat st {};
  if (::fstatat(dir.fd, target.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (!S_ISREG(st.st_mode)) return std::unexpected(chatAnalysisPrivateOutputPathError(path));
  } else if (errno != ENOENT) {
    return std::unexpected(errors::FromErrno("stat", path, errno));
  }
  return pathutils::WriteFileAtomicAt(dir.fd, target, bytes, {.mode = 0600, .tempPrefix = ".selection-"}, path);
}

std::expected<Value, errors::Error> chatAnalysisWriteSelectionDocuments(const ChatAnalysisSelectionWriteInput& input,
                                                                       const ChatAnalysisReadyDataset& dataset) {
  const std::string runDir = storedata::chatAnalysisCleanSlashPath(input.filterRunDir);
  const std::string filterID(pathutils::SlashBase(runDir));
  if (!ssFilterIDValid(filterID)) {
    return std::unexpected(ssPathInvalid("selection output requires an eight-character filter directory",
                                         "selection_snapshot_filter_path_invalid"));
  }
  std::map<std::string, const Value*> groups;
  if (const Value* list = Member(dataset.Messages, "conversations"); list && list->is_array()) {
    for (const Value& g : *list) {
      if (!g.is_object()) continue;
      const std::string id = storedata::chatAnalysisIDString(Member(g, "conversationId"));
      if (!id.empty()) groups[id] = &g;
    }
  }
  const auto failures = ssGroupByConversation(Member(dataset.Messages, "failures"));
  const auto pending = ssGroupByConversation(Member(dataset.Messages, "pending"));

  std::vector<Value> selected;
  Value messageGroups = Value::array(), failureList = Value::array(), pendingList = Value::array();
  std::set<std::string> seen;
  std::int64_t totalMessages = 0;
  for (const Value& c : input.conversations) {
    const std::string id = storedata::chatAnalysisIDString(Member(c, "conversationId"));
    if (id.empty()) return std::unexpected(ssContentError("selected conversationId is empty", ""));
    if (!seen.insert(id).second) {
      return std::unexpected(ssContentError(fmt::format("selection contains duplicate conversationId {}", strutil::Quote(id)),
                                            "selection_snapshot_conversation_duplicate"));
    }
    const auto g = groups.find(id);
    const std::int64_t count = g == groups.end() ? 0 : ssMessageCount(*g->second);
    if (count == 0) {
      return std::unexpected(errors::NewValidation(
          fmt::format("selected conversation {} contains no messages", strutil::Quote(id)),
          {errors::WithReason("invalid_input"), errors::WithSubreason("selection_snapshot_messages_empty")}));
    }
    selected.push_back(c);
    messageGroups.push_back(ssSorted(*g->second));
    if (auto f = failures.find(id); f != failures.end()) {
      for (const Value& e : f->second) failureList.push_back(ssSorted(e));
    }
    if (auto p = pending.find(id); p != pending.end()) {
      for (const Value& e : p->second) pendingList.push_back(ssSorted(e));
    }
    totalMessages += count;
  }

  const std::string createdAt = strutil::FormatRFC3339(std::chrono::system_clock::now(), 0);
  const std::string runtimeDir = runDir + "/.runtime";
  const std::string messagePath = runtimeDir + "/" + std::string{kChatSelectionMessageFile};
  const std::string conversationPath = runtimeDir + "/" + std::string{kChatSelectionConversationFile};

  Value message = Value::object();
  message["schemaVersion"] = kChatSelectionMessageSchema;
  message["analysisRequestId"] = dataset.AnalysisRequestID;
  message["filterId"] = filterID;
  message["createdAt"] = createdAt;
  message["meta"] = Value{{"totalConversations", static_cast<std::int64_t>(messageGroups.size())},
                          {"totalMessages", totalMessages}};
  message["conversations"] = std::move(messageGroups);
  if (!failureList.empty()) message["failures"] = std::move(failureList);
  if (!pendingList.empty()) message["pending"] = std::move(pendingList);
  const std::string messageBytes = chatAnalysisMarshalSelectionDocument(message);
  SELLBOX_TRY(chatAnalysisWritePrivateFileAtomic(messagePath, messageBytes));

  const std::vector<std::string> buyers = chatAnalysisSelectionBuyerKeys(selected);
  const auto& req = dataset.Request;
  Value source = Value::object();
  source["analysisRequestId"] = dataset.AnalysisRequestID;
  source["readyManifestFile"] = dataset.ReadyManifestFile;
  source["readyManifestRef"] = dataset.ReadyManifestRef;
  source["readyToken"] = dataset.ReadyToken;
  source["terminalStatus"] = dataset.TerminalStatus;
  source["conversationFile"] = input.sourceConversationFile;
  source["startDate"] = req.TimeRange.StartDate;
  source["endDate"] = req.TimeRange.EndDate;
  source["timezone"] = req.TimeRange.Timezone;
  source["domain"] = req.Scope.Domain;
  source["accountIds"] = req.Scope.AccountIDs.empty() ? Value(nullptr) : Value(req.Scope.AccountIDs);

  Value conv = Value::object();
  conv["schemaVersion"] = kChatSelectionConversationSchema;
  conv["analysisRequestId"] = dataset.AnalysisRequestID;
  conv["filterId"] = filterID;
  conv["createdAt"] = createdAt;
  conv["selection"] = input.selection;
  conv["source"] = std::move(source);
  conv["partial"] = dataset.Partial;
  // Always lists, [] when empty, so readers never meet null.
  conv["warnings"] = Value::array();
  for (const std::string& w : dataset.Warnings) conv["warnings"].push_back(w);
  conv["failures"] = Value::array();
  for (const std::string& f : dataset.ProvenanceFailures) conv["failures"].push_back(f);
  conv["meta"] = Value{{"totalConversations", static_cast<std::int64_t>(selected.size())},
                       {"buyerCount", static_cast<std::int64_t>(buyers.size())}};
  conv["messageArtifact"] = Value{{"path", messagePath},
                                  {"bytes", static_cast<std::int64_t>(messageBytes.size())},
                                  {"sha256", strutil::SHA256Hex(messageBytes)}};
  conv["conversations"] = Value::array();
  for (const Value& c : selected) conv["conversations"].push_back(ssSorted(c));
  const std::string convBytes = chatAnalysisMarshalSelectionDocument(conv);
  SELLBOX_TRY(chatAnalysisWritePrivateFileAtomic(conversationPath, convBytes));

  Value result = Value::object();
  result["filter_id"] = filterID;
  result["selection_conversation_file"] = conversationPath;
  result["selection_message_file"] = messagePath;
  result["selectionToken"] = "sha256:" + strutil::SHA256Hex(convBytes);
  result["buyerCount"] = static_cast<std::int64_t>(buyers.size());
  result["conversationCount"] = static_cast<std::int64_t>(selected.size());
  result["messageCount"] = totalMessages;
  result["buyers"] = Value::array();
  for (const std::string& b : buyers) result["buyers"].push_back(b);
  result["includesMessages"] = totalMessages > 0;
  return result;
}

std::expected<ChatAnalysisSelectionFile, errors::Error> chatAnalysisReadSelectionFile(std::string_view pathView,
                                                                                     std::string_view expectedName,
                                                                                     std::string_view label) {
  const std::string trimmed = strutil::Trim(pathView);
  if (trimmed.empty() || trimmed[0] != '/') {
    return std::unexpected(ssPathInvalid(fmt::format("{} must be an absolute path", label), ""));
  }
  SELLBOX_ASSIGN_OR_RETURN(const std::string safe, validate::SafeInputPathForFlag(trimmed, label));
  const std::string path = storedata::chatAnalysisCleanSlashPath(safe);
  if (pathutils::SlashBase(path) != expectedName || pathutils::SlashBase(pathutils::SlashDir(path)) != ".runtime") {
    return std::unexpected(ssPathInvalid(fmt::format("{} must be sessions/<filter-id>/.runtime/{}", label, expectedName)));
  }
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return std::unexpected(ssPathInvalid(fmt::format("{} must be a regular non-symlink file", label)));
  }
  SELLBOX_ASSIGN_OR_RETURN(std::string content, textencoding::ReadFileUTF8(path));
  return ChatAnalysisSelectionFile{path, std::move(content)};
}

std::expected<Value, errors::Error> chatAnalysisDecodeSelectionDocument(std::string_view bytes,
                                                                       ChatAnalysisSelectionDocumentKind kind) {
  jsonstrict::DecodeOptions opts;
  opts.reject_duplicate_keys = true;
  auto decoded = jsonstrict::Decode(bytes, opts);
  if (!decoded) {
    if (decoded.error().kind == jsonstrict::DecodeErrorKind::Trailing ||
        decoded.error().kind == jsonstrict::DecodeErrorKind::MultipleValues) {
      return std::unexpected(chatAnalysisSelectionContractError("selection document contains trailing JSON content"));
    }
    return std::unexpected(chatAnalysisSelectionContractError("selection document is invalid: " + decoded.error().message));
  }
  const auto check = kind == ChatAnalysisSelectionDocumentKind::Conversation ? ssCheckConversationDoc(*decoded)
                                                                             : ssCheckMessageDoc(*decoded);
  if (!check) return std::unexpected(chatAnalysisSelectionContractError("selection document is invalid: " + check.error()));
  return std::move(*decoded);
}

std::expected<ChatAnalysisLoadedSelectionConversation, errors::Error> chatAnalysisLoadSelectionConversation(
    std::string_view path, std::string_view token) {
  SELLBOX_ASSIGN_OR_RETURN(
      const ChatAnalysisSelectionFile file,
      chatAnalysisReadSelectionFile(path, kChatSelectionConversationFile, "--selection-conversation-file"));
  if (strutil::Blank(token) || token != "sha256:" + strutil::SHA256Hex(file.content)) {
    return std::unexpected(ssPathInvalid("--selection-token does not match the exact selection conversation bytes",
                                         "selection_snapshot_token_mismatch"));
  }
  SELLBOX_ASSIGN_OR_RETURN(Value doc,
                           chatAnalysisDecodeSelectionDocument(file.content, ChatAnalysisSelectionDocumentKind::Conversation));
  const std::string pathFilterID(pathutils::SlashBase(pathutils::SlashDir(pathutils::SlashDir(file.path))));
  const Value* source = Member(doc, "source");
  const std::string requestID = ssStr(doc, "analysisRequestId");
  if (ssStr(doc, "schemaVersion") != kChatSelectionConversationSchema || ssStr(doc, "filterId") != pathFilterID ||
      requestID.empty() || source == nullptr || ssStr(*source, "analysisRequestId") != requestID ||
      ssStr(*source, "readyToken").empty() || !ssFilterIDValid(pathFilterID)) {
    return std::unexpected(chatAnalysisSelectionContractError("selection conversation identity or schema is invalid"));
  }
  std::vector<Value> conversations(doc["conversations"].begin(), doc["conversations"].end());
  if (ssInt(doc, "meta", "totalConversations") != static_cast<std::int64_t>(conversations.size()) ||
      ssInt(doc, "meta", "buyerCount") != static_cast<std::int64_t>(chatAnalysisSelectionBuyerKeys(conversations).size())) {
    return std::unexpected(chatAnalysisSelectionContractError("selection conversation counts are inconsistent"));
  }
  std::set<std::string> ids;
  for (const Value& c : conversations) {
    const std::string id = storedata::chatAnalysisIDString(Member(c, "conversationId"));
    if (id.empty()) return std::unexpected(chatAnalysisSelectionContractError("selection conversation contains an empty conversationId"));
    if (!ids.insert(id).second) {
      return std::unexpected(chatAnalysisSelectionContractError("selection conversation contains duplicate conversationId"));
    }
  }
  static const RE2 hexPattern("^[a-f0-9]{64}$");
  const Value& artifact = doc["messageArtifact"];
  const std::string sibling = pathutils::SlashDir(file.path) + "/" + std::string{kChatSelectionMessageFile};
  const Value* bytes = Member(artifact, "bytes");
  if (!storedata::chatAnalysisSameFilePath(ssStr(artifact, "path"), sibling) || bytes == nullptr || !bytes->is_number_integer() ||
      bytes->get<std::int64_t>() <= 0 || !RE2::FullMatch(ssStr(artifact, "sha256"), hexPattern)) {
    return std::unexpected(chatAnalysisSelectionContractError("selection message descriptor is invalid"));
  }
  return ChatAnalysisLoadedSelectionConversation{file.path, {std::move(doc)}};
}

std::expected<ChatAnalysisLoadedSelectionPair, errors::Error> chatAnalysisLoadSelectionPair(std::string_view path,
                                                                                           std::string_view token) {
  SELLBOX_ASSIGN_OR_RETURN(ChatAnalysisLoadedSelectionConversation conv, chatAnalysisLoadSelectionConversation(path, token));
  const Value& cdoc = conv.document.json;
  const Value& artifact = cdoc["messageArtifact"];
  SELLBOX_ASSIGN_OR_RETURN(
      const ChatAnalysisSelectionFile file,
      chatAnalysisReadSelectionFile(ssStr(artifact, "path"), kChatSelectionMessageFile, "selection message descriptor"));
  if (static_cast<std::int64_t>(file.content.size()) != artifact["bytes"].get<std::int64_t>() ||
      strutil::SHA256Hex(file.content) != ssStr(artifact, "sha256")) {
    return std::unexpected(chatAnalysisSelectionContractError("selection message does not match its descriptor"));
  }
  SELLBOX_ASSIGN_OR_RETURN(Value mdoc,
                           chatAnalysisDecodeSelectionDocument(file.content, ChatAnalysisSelectionDocumentKind::Message));
  const Value& groups = mdoc["conversations"];
  const auto selectedCount = static_cast<std::int64_t>(cdoc["conversations"].size());
  if (ssStr(mdoc, "schemaVersion") != kChatSelectionMessageSchema || ssStr(mdoc, "filterId") != ssStr(cdoc, "filterId") ||
      ssStr(mdoc, "analysisRequestId") != ssStr(cdoc, "analysisRequestId") ||
      ssInt(mdoc, "meta", "totalConversations") != static_cast<std::int64_t>(groups.size()) ||
      static_cast<std::int64_t>(groups.size()) != selectedCount) {
    return std::unexpected(chatAnalysisSelectionContractError("selection message identity or counts are inconsistent"));
  }
  std::set<std::string> selected, met;
  for (const Value& c : cdoc["conversations"]) selected.insert(storedata::chatAnalysisIDString(Member(c, "conversationId")));
  std::int64_t total = 0;
  for (const Value& g : groups) {
    const std::string id = storedata::chatAnalysisIDString(Member(g, "conversationId"));
    const std::int64_t count = ssMessageCount(g);
    if (!selected.contains(id) || count <= 0) {
      return std::unexpected(chatAnalysisSelectionContractError("selection message groups do not match selected conversations"));
    }
    if (!met.insert(id).second) {
      return std::unexpected(chatAnalysisSelectionContractError("selection message contains duplicate conversationId"));
    }
    total += count;
  }
  if (met.size() != selected.size() || ssInt(mdoc, "meta", "totalMessages") != total) {
    return std::unexpected(chatAnalysisSelectionContractError("selection message totals are inconsistent"));
  }
  return ChatAnalysisLoadedSelectionPair{conv.path, file.path, std::move(conv.document), {std::move(mdoc)}};
}

}  // namespace sellbox::app::chatanalysis
