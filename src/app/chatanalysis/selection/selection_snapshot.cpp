// The selection snapshot: the selection conversation and message documents select-buyers writes under an
// eight-character filter directory, their strict record tables, private file writes, and the token-bound load.
// The selection token is the sha256 of the exact conversation file bytes, so every later step loads only the
// bytes it was given a token for; directories are opened one component at a time without following links.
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

#include "app/chatanalysis/shared/filter_artifacts.hpp"
#include "app/chatanalysis/shared/json_files.hpp"
#include "app/chatanalysis/shared/reasons.hpp"
#include "app/chatanalysis/ready/ready_context.hpp"
#include "storedata/chat_values.hpp"
#include "errors/try.hpp"
#include "jsonstrict/fields_detail.hpp"
#include "pathutils/beneath.hpp"
#include "pathutils/input.hpp"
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

// FullMatch needs the whole text to be eight ASCII letters or digits, so an empty name, a dot name
// or a name with a slash fails. The pattern is compiled once, on first use.
bool ssFilterIDValid(std::string_view s) {
  static const RE2 pattern("^[A-Za-z0-9]{8}$");
  return RE2::FullMatch(s, pattern);
}

// Counts just the object entries, so [{}, "x", {}] gives 2, and a missing or non-array list gives
// 0. The writer and the pair loader both count this way; changing it on one side would make stored
// totals disagree.
std::int64_t ssMessageCount(const Value& group) {
  const Value* m = Member(group, "messages");
  if (m == nullptr || !m->is_array()) return 0;
  return std::count_if(m->begin(), m->end(), [](const Value& e) { return e.is_object(); });
}

// Collects entries under their conversation id in the order they were listed. Entries without an
// id are dropped, and a missing or non-array list gives an empty map.
std::map<std::string, std::vector<Value>> ssGroupByConversation(const Value* list) {
  std::map<std::string, std::vector<Value>> out;
  if (list == nullptr || !list->is_array()) return out;
  for (const Value& e : *list) {
    const std::string id = storedata::chatAnalysisIDString(Member(e, "conversationId"));
    if (!id.empty()) out[id].push_back(e);
  }
  return out;
}

// An empty subreason is left off the error instead of being attached as an empty text.
errors::Error ssContentError(std::string message, std::string subreason) {
  errors::Options opts = {errors::WithReason(reasons::kInvalidContent)};
  if (!subreason.empty()) opts.push_back(errors::WithSubreason(std::move(subreason)));
  return errors::NewValidation(std::move(message), opts);
}

// Callers that name no subreason get the general path one; passing an empty text leaves the
// subreason out.
errors::Error ssPathInvalid(std::string message, std::string subreason = "selection_snapshot_path_invalid") {
  errors::Options opts = {errors::WithReason(reasons::kInvalidParameterValue)};
  if (!subreason.empty()) opts.push_back(errors::WithSubreason(std::move(subreason)));
  return errors::NewValidation(std::move(message), opts);
}

// An owned descriptor, closed on every way out.
struct SsFd {
  // -1 stands for holding nothing, which is also the state after a move or a reset.
  int fd = -1;
  explicit SsFd(int f = -1) : fd(f) {}
  // The source is set to -1 so that just one of the two objects closes the descriptor.
  SsFd(SsFd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  SsFd& operator=(SsFd&& o) noexcept {
    // Without this test a self-move would close the descriptor it is meant to keep.
    if (this != &o) {
      reset();
      fd = std::exchange(o.fd, -1);
    }
    return *this;
  }
  ~SsFd() { reset(); }
  // Setting -1 after the close makes a second call harmless; otherwise it could close a number the
  // process has since reused.
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// Device and inode together identify a file; an inode number alone may repeat on another file
// system.
bool ssSameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }
bool ssRealDir(const struct stat& s) { return S_ISDIR(s.st_mode) && !S_ISLNK(s.st_mode); }

// The filter's directory, opened (and made) one component at a time without
// following links, so a link swapped in at any of them after the flags were
// checked is refused instead of followed.
std::expected<SsFd, errors::Error> ssOpenRoot(const std::string& root, std::string_view target) {
  auto dir = openOutputDir(root, 0700);
  if (!dir) {
    // A refusal from the walk becomes the private-path error, naming the file the caller wanted to
    // write. Other failures, such as an I/O error, pass through as they are.
    if (pathutils::AsBeneathRefusal(dir.error()) != nullptr) {
      return std::unexpected(privateOutputPathError(target));
    }
    return std::unexpected(dir.error());
  }
  // Ownership goes from the opened directory to SsFd, which closes the descriptor from here on.
  return SsFd(dir->Release());
}

// Opens one folder below an already open parent and makes it if absent. The name is examined
// before the open and again after it, and the folder is accepted only if both looks and the open
// descriptor show the same directory.
std::expected<SsFd, errors::Error> ssOpenChild(const SsFd& parent, const std::string& name, std::string_view target) {
  // A dot name would stay in the parent or climb out of it instead of going one level down.
  if (name.empty() || name == "." || name == "..") return std::unexpected(privateOutputPathError(target));
  struct stat first {}, self {}, again {};
  if (::fstatat(parent.fd, name.c_str(), &first, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) return std::unexpected(errors::FromErrno("stat", name, errno));
    // EEXIST is accepted because another process may create the folder between the stat and this
    // call. The stat that follows then judges whatever is there.
    if (::mkdirat(parent.fd, name.c_str(), 0700) != 0 && errno != EEXIST) {
      return std::unexpected(errors::FromErrno("mkdir", name, errno));
    }
    if (::fstatat(parent.fd, name.c_str(), &first, AT_SYMLINK_NOFOLLOW) != 0) {
      return std::unexpected(errors::FromErrno("stat", name, errno));
    }
  }
  // The stat did not follow links, so a symlink is refused here just like a regular file.
  if (!ssRealDir(first)) return std::unexpected(privateOutputPathError(target));
  SsFd fd(::openat(parent.fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  // self is what was opened and again is what the name refers to now. If first differs from self,
  // the name changed before the open; if first differs from again, it changed afterwards. Either
  // case is refused.
  if (fd.fd < 0 || ::fstat(fd.fd, &self) != 0 ||
      ::fstatat(parent.fd, name.c_str(), &again, AT_SYMLINK_NOFOLLOW) != 0 || !ssRealDir(again) ||
      !ssSameFile(first, self) || !ssSameFile(first, again)) {
    return std::unexpected(privateOutputPathError(target));
  }
  return fd;
}

// --- the documents' records ------------------------------------------------
//
// The loaded documents stay the JSON values read (their callers walk them);
// these tables fix their keys and types, and the writer's output is their
// encoding. Counts and the request's schemaVersion are kept as the JSON
// integers read, so any integer passes the type check and the identity checks
// below compare them as before.

// The request as written by select-buyers, checked but kept as it came.
struct SsSelectionRequest {
  // The request's integer keeps its JSON form, so the request can be checked without being
  // converted.
  Value schemaVersion;
  std::string description;
  std::string selectionMode;
  Value conversation;
  Value messageBehavior;
};

// Ties a selection to the dataset it came from. The loader requires this record, with the same
// analysisRequestId as the document around it and a readyToken that is not empty.
struct SsSource {
  std::string analysisRequestId;
  std::string readyManifestFile;
  std::string readyManifestRef;
  std::string readyToken;
  std::string terminalStatus;
  std::string conversationFile;
  std::string startDate;
  std::string endDate;
  std::string timezone;
  std::string domain;
  std::vector<std::string> accountIds;  // null when empty
};

struct SsConversationMeta {
  Value totalConversations;
  Value buyerCount;
};

// Describes the message file as written: its path, its length in bytes and the digest of those
// bytes. loadSelectionPair compares the file with the last two before parsing it.
struct SsMessageArtifact {
  std::string path;
  Value bytes;
  std::string sha256;
};

// The document the selection token is computed over. Because it holds the digest of the message
// document, the token also fixes the messages, although it is a hash of this file alone.
struct SsConversationDoc {
  std::string schemaVersion;
  std::string analysisRequestId;
  std::string filterId;
  std::string createdAt;
  Value selection;
  // Optional so that a document without a source can be told from one with empty fields;
  // ssLoadConversation refuses the former.
  std::optional<SsSource> source;
  bool partial = false;
  std::vector<std::string> warnings;  // always lists, [] when empty
  std::vector<std::string> failures;
  SsConversationMeta meta;
  SsMessageArtifact messageArtifact;
  std::vector<Value> conversations;
};

struct SsMessageMeta {
  Value totalConversations;
  Value totalMessages;
};

// Carries the message groups of the selected conversations together with their failure and pending
// entries. Its filterId and analysisRequestId must equal those of the conversation document when
// both are loaded.
struct SsMessageDoc {
  std::string schemaVersion;
  std::string analysisRequestId;
  std::string filterId;
  std::string createdAt;
  SsMessageMeta meta;
  std::vector<Value> conversations;
  std::vector<Value> failures;  // left out when empty
  std::vector<Value> pending;
};

namespace ssf = jsonstrict::fields;
using SsObject = ssf::RawOf<ssf::Expect::Map>;
using SsInteger = ssf::RawOf<ssf::Expect::Integer>;
using SsObjects = ssf::ListWith<SsObject>;
constexpr auto ssRequired = ssf::Need::Required;
constexpr auto ssAlways = ssf::Emit::Always;

// The type_identity argument only selects the overload for a record type; its value is not used.
// The table is a function-local static, built on the first call. It checks the request, which the
// conversation document then keeps as raw JSON.
const auto& FieldsOf(std::type_identity<SsSelectionRequest>) {
  static const auto table = ssf::Record<SsSelectionRequest>(
      "selection", ssf::Bytes::Free, ssf::MemberWith<SsInteger>("schemaVersion", &SsSelectionRequest::schemaVersion),
      ssf::Member("description", &SsSelectionRequest::description),
      ssf::Member("selectionMode", &SsSelectionRequest::selectionMode),
      ssf::MemberWith<SsObject>("conversation", &SsSelectionRequest::conversation),
      ssf::MemberWith<SsObject>("messageBehavior", &SsSelectionRequest::messageBehavior));
  return table;
}

// An empty accountIds list is written as null, and the OrNull codec accepts null on reading, so a
// document written for a dataset without accounts can be loaded again.
const auto& FieldsOf(std::type_identity<SsSource>) {
  static const auto table = ssf::Record<SsSource>(
      "source", ssf::Bytes::Frozen, ssf::Member("analysisRequestId", &SsSource::analysisRequestId),
      ssf::Member("readyManifestFile", &SsSource::readyManifestFile),
      ssf::Member("readyManifestRef", &SsSource::readyManifestRef), ssf::Member("readyToken", &SsSource::readyToken),
      ssf::Member("terminalStatus", &SsSource::terminalStatus),
      ssf::Member("conversationFile", &SsSource::conversationFile), ssf::Member("startDate", &SsSource::startDate),
      ssf::Member("endDate", &SsSource::endDate), ssf::Member("timezone", &SsSource::timezone),
      ssf::Member("domain", &SsSource::domain),
      ssf::MemberWith<ssf::OrNull<ssf::ValueCodec<std::vector<std::string>>>>("accountIds", &SsSource::accountIds,
                                                                                ssf::Emit::NullWhenEmpty));
  return table;
}

const auto& FieldsOf(std::type_identity<SsConversationMeta>) {
  static const auto table = ssf::Record<SsConversationMeta>(
      "meta", ssf::Bytes::Frozen, ssf::MemberWith<SsInteger>("totalConversations", &SsConversationMeta::totalConversations),
      ssf::MemberWith<SsInteger>("buyerCount", &SsConversationMeta::buyerCount));
  return table;
}

const auto& FieldsOf(std::type_identity<SsMessageArtifact>) {
  static const auto table = ssf::Record<SsMessageArtifact>(
      "messageArtifact", ssf::Bytes::Frozen, ssf::Member("path", &SsMessageArtifact::path),
      ssf::MemberWith<SsInteger>("bytes", &SsMessageArtifact::bytes), ssf::Member("sha256", &SsMessageArtifact::sha256));
  return table;
}

// A new key must be added here as well as to the struct, because the dialect below refuses keys
// that no table lists. Files holding such a key would then fail for a reader that still has the
// old table.
const auto& FieldsOf(std::type_identity<SsConversationDoc>) {
  using D = SsConversationDoc;
  static const auto table = ssf::Record<D>(
      "selection conversation document", ssf::Bytes::Frozen,
      ssf::Member("schemaVersion", &D::schemaVersion, ssAlways, ssRequired),
      ssf::Member("analysisRequestId", &D::analysisRequestId), ssf::Member("filterId", &D::filterId, ssAlways, ssRequired),
      ssf::Member("createdAt", &D::createdAt), ssf::MemberWith<ssf::RawRecord<SsSelectionRequest>>("selection", &D::selection),
      ssf::Member("source", &D::source), ssf::Member("partial", &D::partial), ssf::Member("warnings", &D::warnings),
      ssf::Member("failures", &D::failures), ssf::Member("meta", &D::meta, ssAlways, ssRequired),
      ssf::Member("messageArtifact", &D::messageArtifact, ssAlways, ssRequired),
      ssf::MemberWith<SsObjects>("conversations", &D::conversations, ssAlways, ssRequired));
  return table;
}

const auto& FieldsOf(std::type_identity<SsMessageMeta>) {
  static const auto table = ssf::Record<SsMessageMeta>(
      "meta", ssf::Bytes::Frozen, ssf::MemberWith<SsInteger>("totalConversations", &SsMessageMeta::totalConversations),
      ssf::MemberWith<SsInteger>("totalMessages", &SsMessageMeta::totalMessages));
  return table;
}

// failures and pending are left out when empty, so unlike the meta and conversations members they
// are not marked as required.
const auto& FieldsOf(std::type_identity<SsMessageDoc>) {
  using D = SsMessageDoc;
  static const auto table = ssf::Record<D>(
      "selection message document", ssf::Bytes::Frozen,
      ssf::Member("schemaVersion", &D::schemaVersion, ssAlways, ssRequired),
      ssf::Member("analysisRequestId", &D::analysisRequestId), ssf::Member("filterId", &D::filterId),
      ssf::Member("createdAt", &D::createdAt), ssf::Member("meta", &D::meta, ssAlways, ssRequired),
      ssf::MemberWith<SsObjects>("conversations", &D::conversations, ssAlways, ssRequired),
      ssf::MemberWith<SsObjects>("failures", &D::failures, ssf::Emit::OmitEmpty),
      ssf::MemberWith<SsObjects>("pending", &D::pending, ssf::Emit::OmitEmpty));
  return table;
}

// One level of a document at a time: unknown keys, missing members, the
// level's types, then the records inside; null is a value, never absence.
struct SsDialect {
  using Error = std::string;
  static constexpr ssf::Rules kRules{.order = ssf::Order::Levels,
                                     .unknown = ssf::UnknownKeys::Refuse,
                                     .null_is_absent = false,
                                     .null_items_empty = false,
                                     .null_record_empty = false};
  // When an object was expected, the text depends on the member name: without one it reads like
  // "meta must be an object", and with one it quotes the member. For other types the field is
  // quoted.
  static Error WrongType(const ssf::Mismatch& m) {
    if (m.expected == ssf::Expect::Object && m.member.empty()) return fmt::format("{} must be an object", m.field);
    return fmt::format("field \"{}\" has the wrong type", m.expected == ssf::Expect::Object ? m.member : m.field);
  }
  static Error MissingIn(std::string_view record, std::string_view key) {
    return fmt::format("missing field \"{}\" in {}", key, record);
  }
  static Error Unknown(std::string_view record, std::string_view key) {
    return fmt::format("unknown field {} in {}", strutil::Quote(key), record);
  }
};

// A count as the identity checks compare it: -1 unless an integer.
std::int64_t ssCount(const Value& v) { return v.is_number_integer() ? v.get<std::int64_t>() : -1; }

// Parses the bytes, checks them against the record's table and returns both forms: the typed
// record as the result and the JSON through the reference. The JSON is assigned only on success,
// so a failed call leaves the caller's value as it was.
template <class R>
std::expected<R, errors::Error> ssDecodeDoc(std::string_view bytes, Value& json) {
  jsonstrict::DecodeOptions opts;
  // With a repeated key, two readers could take different values from the same bytes; refusing it
  // leaves the document one meaning.
  opts.reject_duplicate_keys = true;
  auto decoded = jsonstrict::Decode(bytes, opts);
  if (!decoded) {
    // Content after the first value has its own message, so a file with something appended can be
    // told from one that is malformed inside.
    if (decoded.error().kind == jsonstrict::DecodeErrorKind::Trailing ||
        decoded.error().kind == jsonstrict::DecodeErrorKind::MultipleValues) {
      return std::unexpected(selectionContractError("selection document contains trailing JSON content"));
    }
    return std::unexpected(selectionContractError("selection document is invalid: " + decoded.error().message));
  }
  R record;
  // The check must run before the move below, since it reads the decoded value that the move
  // empties.
  if (auto check = ssf::Decode<SsDialect>(*decoded, record); !check) {
    return std::unexpected(selectionContractError("selection document is invalid: " + check.error()));
  }
  json = std::move(*decoded);
  return record;
}

// The JSON and the record come from one read of the file, so the checks made on doc hold for the
// json handed to callers.
struct SsLoadedConversation {
  std::string path;
  Value json;
  SsConversationDoc doc;
};

}  // namespace

// Used when the bytes were read but their content breaks the document contract; path and token
// problems go through ssPathInvalid instead.
errors::Error selectionContractError(std::string message) {
  return ssContentError(std::move(message), "selection_snapshot_contract_invalid");
}

errors::Error privateOutputPathError(std::string_view path) {
  return ssPathInvalid(
      fmt::format("private output path {} must stay in a real filter directory without symlinks", strutil::Quote(path)),
      "symlink_output_path");
}

// Fixes the byte form that is written and hashed. Indentation, escaping and the final newline all
// count towards the digest, so changing one gives the same content a different token. Loading
// hashes the bytes it read and does not encode again, so files already written keep their tokens.
std::string marshalSelectionDocument(const Value& document) {
  jsonstrict::EncodeOptions opts;
  opts.indent = 2;
  opts.escape_html = true;
  return jsonstrict::Encode(document, opts) + "\n";
}

// Assigns folders under a fixed prefix that just has to be a path, then keeps the last component:
// a folder /selection/buyers/k1 gives k1. The set merges conversations of one buyer and sorts the
// keys; conversations without a folder are skipped. The loader uses this to recompute buyerCount.
std::vector<std::string> selectionBuyerKeys(const std::vector<Value>& conversations) {
  std::set<std::string> keys;
  for (const auto& [id, folder] : buyerFolderAssignments(conversations, "/selection/buyers")) {
    if (!folder.empty()) keys.emplace(pathutils::SlashBase(folder));
  }
  return {keys.begin(), keys.end()};
}

// Repeats the assignment of selectionBuyerKeys with the same prefix, so for the same list a key
// found here is also in the one returned there. An id without a folder gives an empty string.
std::string selectionBuyerKey(const std::vector<Value>& conversations, std::string_view conversationID) {
  const auto folders = buyerFolderAssignments(conversations, "/selection/buyers");
  const auto it = folders.find(std::string{conversationID});
  return it == folders.end() || it->second.empty() ? std::string{} : std::string(pathutils::SlashBase(it->second));
}

// Names a conversation's reply folder by conversation and seller, so the same conversation id
// under two sellers gets two folders. Changing the hashed text or its length would make existing
// folders unreachable under their new keys.
std::string conversationReplyKey(const Value& conversation) {
  std::string text = storedata::chatAnalysisString(Member(conversation, "conversationId"));
  // The zero byte marks where the first id ends; without it "ab" with "c" and "a" with "bc" would
  // hash alike.
  text.push_back('\0');
  text += storedata::chatAnalysisIDString(Member(conversation, "sellerZelId"));
  // Sixteen hex digits keep 64 bits of the digest, which makes a short folder name.
  return strutil::SHA256Hex(text).substr(0, 16);
}

// For /s/abcd1234 and buyer k1 this gives /s/abcd1234/seller_reply/k1/conversations/ followed by
// the sixteen-digit key. The seller_reply component is one of the two names that
// ssOpenPrivateParent looks for when it searches for the filter directory.
std::string conversationReplyDir(std::string_view filterRunDir, std::string_view buyerKey,
                                             const Value& conversation) {
  return storedata::chatAnalysisCleanSlashPath(fmt::format("{}/seller_reply/{}/conversations/{}", filterRunDir, buyerKey,
                                                conversationReplyKey(conversation)));
}

namespace {
// The folder of `path` below its filter root, made 0700 component by
// component without following links, open.
std::expected<SsFd, errors::Error> ssOpenPrivateParent(const std::string& path) {
  // The path must be absolute and already in its cleaned form, so the string work below meets no
  // dot components or doubled slashes.
  if (path.empty() || path[0] != '/' || storedata::chatAnalysisCleanSlashPath(path) != path) {
    return std::unexpected(privateOutputPathError(path));
  }
  const std::string parent = pathutils::SlashDir(path);
  std::string anchor = parent;
  // Climbs from the file's folder to the nearest .runtime or seller_reply; the folder above that
  // is the filter directory. For /s/abcd1234/seller_reply/k1/conversations/h/x.json the anchor is
  // /s/abcd1234/seller_reply, root is /s/abcd1234 and rel becomes seller_reply/k1/conversations/h.
  while (anchor != "/" && pathutils::SlashBase(anchor) != ".runtime" && pathutils::SlashBase(anchor) != "seller_reply") {
    anchor = pathutils::SlashDir(anchor);
  }
  // Reaching the top means the path has neither marker folder, so there is no filter directory to
  // place it in.
  if (anchor == "/") return std::unexpected(privateOutputPathError(path));
  const std::string root = pathutils::SlashDir(anchor);
  // This also refuses a marker folder directly under "/", whose parent has no eight-character
  // name.
  if (!ssFilterIDValid(pathutils::SlashBase(root))) return std::unexpected(privateOutputPathError(path));
  const std::string rel = parent.substr(root.size() + 1);  // parent lies strictly below root

  SELLBOX_ASSIGN_OR_RETURN(SsFd dir, ssOpenRoot(root, path));
  // Each child is opened relative to the descriptor held for its parent, so earlier components are
  // not looked up again. The move assignment closes the parent once the child is open.
  for (const std::string& name : strutil::Split(rel, "/")) {
    SELLBOX_ASSIGN_OR_RETURN(SsFd child, ssOpenChild(dir, name, path));
    dir = std::move(child);
  }
  // The mode given to mkdirat is cut by the umask and does not touch a folder that already
  // existed, so the last folder is set to 0700 explicitly. Using the descriptor changes the very
  // folder that was opened.
  if (::fchmod(dir.fd, 0700) != 0) return std::unexpected(errors::FromErrno("chmod", parent, errno));
  return dir;
}
}  // namespace

// The descriptor is opened just for its effect, the folders made on the way, and is closed again
// on return. A later write walks the path anew.
std::expected<void, errors::Error> makePrivateParentDir(std::string_view path) {
  SELLBOX_ASSIGN_OR_RETURN(SsFd dir, ssOpenPrivateParent(std::string(path)));
  (void)dir;
  return {};
}

std::expected<void, errors::Error> writePrivateFileAtomic(std::string_view pathView, std::string_view bytes) {
  const std::string path{pathView};
  SELLBOX_ASSIGN_OR_RETURN(SsFd dir, ssOpenPrivateParent(path));
  const std::string target(pathutils::SlashBase(path));
  struct stat st {};
  // Nothing there yet is fine, and so is a regular file, which will be replaced. A link, directory
  // or device under that name is refused, and a stat failure other than ENOENT is returned.
  if (::fstatat(dir.fd, target.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (!S_ISREG(st.st_mode)) return std::unexpected(privateOutputPathError(path));
  } else if (errno != ENOENT) {
    return std::unexpected(errors::FromErrno("stat", path, errno));
  }
  // The name is given relative to the open folder, so the file lands in the folder that was
  // checked even if the path has meanwhile come to mean another.
  return pathutils::WriteFileAtomicAt(dir.fd, target, bytes, {.mode = 0600, .tempPrefix = ".selection-"}, path);
}

// Validates the selection, then writes the message document before the conversation document,
// because the second stores the length and digest of the first. If the second write fails, the new
// message file stays behind; an older conversation file then no longer matches it unless the bytes
// are equal, and loadSelectionPair refuses the pair.
std::expected<Value, errors::Error> writeSelectionDocuments(const SelectionWriteInput& input,
                                                                       const ReadyDataset& dataset) {
  const std::string runDir = storedata::chatAnalysisCleanSlashPath(input.filterRunDir);
  const std::string filterID(pathutils::SlashBase(runDir));
  if (!ssFilterIDValid(filterID)) {
    return std::unexpected(ssPathInvalid("selection output requires an eight-character filter directory",
                                         "selection_snapshot_filter_path_invalid"));
  }
  // Holds pointers into dataset.Messages, so no groups are copied for conversations that were not
  // selected. If an id appears in two groups, the later one is used.
  std::map<std::string, const Value*> groups;
  if (const Value* list = Member(dataset.Messages, "conversations"); list && list->is_array()) {
    for (const Value& g : *list) {
      if (!g.is_object()) continue;
      const std::string id = storedata::chatAnalysisIDString(Member(g, "conversationId"));
      if (!id.empty()) groups[id] = &g;
    }
  }
  // These are grouped over the whole dataset, but just the entries of selected conversations are
  // copied into the message document.
  const auto failures = ssGroupByConversation(Member(dataset.Messages, "failures"));
  const auto pending = ssGroupByConversation(Member(dataset.Messages, "pending"));

  std::vector<Value> selected, messageGroups, failureList, pendingList;
  std::set<std::string> seen;
  std::int64_t totalMessages = 0;
  for (const Value& c : input.conversations) {
    const std::string id = storedata::chatAnalysisIDString(Member(c, "conversationId"));
    if (id.empty()) return std::unexpected(ssContentError("selected conversationId is empty", ""));
    // A duplicate is an error and is not merged, since the loader demands distinct ids and would
    // refuse the finished document.
    if (!seen.insert(id).second) {
      return std::unexpected(ssContentError(fmt::format("selection contains duplicate conversationId {}", strutil::Quote(id)),
                                            "selection_snapshot_conversation_duplicate"));
    }
    const auto g = groups.find(id);
    const std::int64_t count = g == groups.end() ? 0 : ssMessageCount(*g->second);
    // Covers both a conversation without a group and one whose list holds no message objects. The
    // pair loader refuses such groups too, so the problem is reported before anything is written.
    if (count == 0) {
      return std::unexpected(errors::NewValidation(
          fmt::format("selected conversation {} contains no messages", strutil::Quote(id)),
          {errors::WithReason(reasons::kInvalidInput), errors::WithSubreason("selection_snapshot_messages_empty")}));
    }
    selected.push_back(c);
    // Free-form records: keys in byte order at every level.
    messageGroups.push_back(jsonstrict::SortedDeep(*g->second));
    if (auto f = failures.find(id); f != failures.end()) {
      for (const Value& e : f->second) failureList.push_back(jsonstrict::SortedDeep(e));
    }
    if (auto p = pending.find(id); p != pending.end()) {
      for (const Value& e : p->second) pendingList.push_back(jsonstrict::SortedDeep(e));
    }
    totalMessages += count;
  }

  // Taken once, so both documents carry the same creation time.
  const std::string createdAt = strutil::FormatRFC3339(std::chrono::system_clock::now(), 0);
  const std::string runtimeDir = runDir + "/.runtime";
  const std::string messagePath = runtimeDir + "/" + std::string{kChatSelectionMessageFile};
  const std::string conversationPath = runtimeDir + "/" + std::string{kChatSelectionConversationFile};

  SsMessageDoc message;
  message.schemaVersion = kChatSelectionMessageSchema;
  message.analysisRequestId = dataset.AnalysisRequestID;
  message.filterId = filterID;
  message.createdAt = createdAt;
  // The size has to be read before the next line moves the groups away.
  message.meta = {static_cast<std::int64_t>(messageGroups.size()), totalMessages};
  message.conversations = std::move(messageGroups);
  message.failures = std::move(failureList);
  message.pending = std::move(pendingList);
  // One string serves for the write, the length and the digest, so the descriptor describes
  // exactly the bytes on disk. Encoding a second time would rest on both results being identical.
  const std::string messageBytes = marshalSelectionDocument(ssf::Encode(message));
  SELLBOX_TRY(writePrivateFileAtomic(messagePath, messageBytes));

  const std::vector<std::string> buyers = selectionBuyerKeys(selected);
  const auto& req = dataset.Request;
  SsConversationDoc conv;
  conv.schemaVersion = kChatSelectionConversationSchema;
  conv.analysisRequestId = dataset.AnalysisRequestID;
  conv.filterId = filterID;
  conv.createdAt = createdAt;
  conv.selection = input.selection;
  // The values are matched to the fields of SsSource by position. Most are strings, so swapping
  // two of them would still compile and put a value under the wrong key.
  conv.source = SsSource{dataset.AnalysisRequestID, dataset.ReadyManifestFile, dataset.ReadyManifestRef,
                         dataset.ReadyToken,        dataset.TerminalStatus,    input.sourceConversationFile,
                         req.TimeRange.StartDate,   req.TimeRange.EndDate,     req.TimeRange.Timezone,
                         req.Scope.Domain,          req.Scope.AccountIDs};
  conv.partial = dataset.Partial;
  conv.warnings = dataset.Warnings;
  conv.failures = dataset.ProvenanceFailures;
  conv.meta = {static_cast<std::int64_t>(selected.size()), static_cast<std::int64_t>(buyers.size())};
  // The loader compares the length and digest with the file and requires the path to be its
  // sibling, so a filter directory that has been moved no longer loads.
  conv.messageArtifact = {messagePath, static_cast<std::int64_t>(messageBytes.size()), strutil::SHA256Hex(messageBytes)};
  for (const Value& c : selected) conv.conversations.push_back(jsonstrict::SortedDeep(c));
  const std::string convBytes = marshalSelectionDocument(ssf::Encode(conv));
  SELLBOX_TRY(writePrivateFileAtomic(conversationPath, convBytes));

  Value result = Value::object();
  result["filter_id"] = filterID;
  result["selection_conversation_file"] = conversationPath;
  result["selection_message_file"] = messagePath;
  // The prefix is part of the token: the loader builds the same text, "sha256:" and 64 hex digits,
  // and compares the whole of it.
  result["selectionToken"] = "sha256:" + strutil::SHA256Hex(convBytes);
  result["buyerCount"] = static_cast<std::int64_t>(buyers.size());
  result["conversationCount"] = static_cast<std::int64_t>(selected.size());
  result["messageCount"] = totalMessages;
  result["buyers"] = Value::array();
  for (const std::string& b : buyers) result["buyers"].push_back(b);
  // Selected conversations have at least one message each, so this is false just for an empty
  // selection, for which both documents are still written with zero counts.
  result["includesMessages"] = totalMessages > 0;
  return result;
}

std::expected<SelectionFile, errors::Error> readSelectionFile(std::string_view pathView,
                                                                                     std::string_view expectedName,
                                                                                     std::string_view label) {
  // Blanks around the path are dropped before the test for a leading slash, so a padded absolute
  // path is accepted.
  const std::string trimmed = strutil::Trim(pathView);
  if (trimmed.empty() || trimmed[0] != '/') {
    return std::unexpected(ssPathInvalid(fmt::format("{} must be an absolute path", label), ""));
  }
  SELLBOX_ASSIGN_OR_RETURN(const std::string safe, validate::SafeInputPathForFlag(trimmed, label));
  const std::string path = storedata::chatAnalysisCleanSlashPath(safe);
  // Fixes the file name and its folder, so a conversation file cannot be passed where a message
  // file is expected. The filter id above .runtime is not checked here; ssLoadConversation does
  // that.
  if (pathutils::SlashBase(path) != expectedName || pathutils::SlashBase(pathutils::SlashDir(path)) != ".runtime") {
    return std::unexpected(ssPathInvalid(fmt::format("{} must be sessions/<filter-id>/.runtime/{}", label, expectedName)));
  }
  struct stat st {};
  // lstat describes a link itself and not its target, so a symlink fails the regular-file test, as
  // does a missing file.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return std::unexpected(ssPathInvalid(fmt::format("{} must be a regular non-symlink file", label)));
  }
  // The read is limited to the size allowed for JSON inputs, so an oversized file ends in an error
  // instead of a document.
  SELLBOX_ASSIGN_OR_RETURN(std::string content, textencoding::ReadInputFileUTF8(path, pathutils::kJSONInput.maxBytes));
  return SelectionFile{path, std::move(content)};
}

// Checks keys and types and returns the JSON, discarding the typed record. Token, filter id,
// counts and digests are not compared here; callers that need those use the load functions.
std::expected<Value, errors::Error> decodeSelectionDocument(std::string_view bytes,
                                                                       SelectionDocumentKind kind) {
  Value json;
  if (kind == SelectionDocumentKind::Conversation) {
    SELLBOX_TRY(ssDecodeDoc<SsConversationDoc>(bytes, json));
  } else {
    SELLBOX_TRY(ssDecodeDoc<SsMessageDoc>(bytes, json));
  }
  return json;
}

namespace {

// Reads the file, matches the token, decodes, and then checks identity, counts, ids and the
// message descriptor in that order. Both public loaders start here, so they accept the same
// conversation files.
std::expected<SsLoadedConversation, errors::Error> ssLoadConversation(std::string_view path, std::string_view token) {
  SELLBOX_ASSIGN_OR_RETURN(
      const SelectionFile file,
      readSelectionFile(path, kChatSelectionConversationFile, "--selection-conversation-file"));
  // The token is compared before parsing, so bytes that were not asked for are not interpreted.
  // The comparison is exact: a token with a trailing blank or upper-case digits does not match.
  if (strutil::Blank(token) || token != "sha256:" + strutil::SHA256Hex(file.content)) {
    return std::unexpected(ssPathInvalid("--selection-token does not match the exact selection conversation bytes",
                                         "selection_snapshot_token_mismatch"));
  }
  SsLoadedConversation loaded{file.path, {}, {}};
  SELLBOX_ASSIGN_OR_RETURN(loaded.doc, ssDecodeDoc<SsConversationDoc>(file.content, loaded.json));
  const SsConversationDoc& doc = loaded.doc;
  // Two steps up from the file: /s/abcd1234/.runtime/ plus the file name gives abcd1234.
  const std::string pathFilterID(pathutils::SlashBase(pathutils::SlashDir(pathutils::SlashDir(file.path))));
  // Binds the document to its directory, so a copy placed under another filter id is refused even
  // with the right token. The source must also name the same analysis request as the document.
  if (doc.schemaVersion != kChatSelectionConversationSchema || doc.filterId != pathFilterID ||
      doc.analysisRequestId.empty() || !doc.source || doc.source->analysisRequestId != doc.analysisRequestId ||
      doc.source->readyToken.empty() || !ssFilterIDValid(pathFilterID)) {
    return std::unexpected(selectionContractError("selection conversation identity or schema is invalid"));
  }
  // ssCount gives -1 for a value that is not an integer, which can equal no size. The buyer count
  // is worked out again from the conversations, so it depends on the same key rules the writer
  // used.
  if (ssCount(doc.meta.totalConversations) != static_cast<std::int64_t>(doc.conversations.size()) ||
      ssCount(doc.meta.buyerCount) != static_cast<std::int64_t>(selectionBuyerKeys(doc.conversations).size())) {
    return std::unexpected(selectionContractError("selection conversation counts are inconsistent"));
  }
  // Distinct, non-empty ids are what lets loadSelectionPair compare conversations and message
  // groups as plain sets.
  std::set<std::string> ids;
  for (const Value& c : doc.conversations) {
    const std::string id = storedata::chatAnalysisIDString(Member(c, "conversationId"));
    if (id.empty()) return std::unexpected(selectionContractError("selection conversation contains an empty conversationId"));
    if (!ids.insert(id).second) {
      return std::unexpected(selectionContractError("selection conversation contains duplicate conversationId"));
    }
  }
  // Lower case only, because the digest is later compared as text with the computed one.
  static const RE2 hexPattern("^[a-f0-9]{64}$");
  const SsMessageArtifact& artifact = doc.messageArtifact;
  const std::string sibling = pathutils::SlashDir(file.path) + "/" + std::string{kChatSelectionMessageFile};
  // The message file must be the one beside this document, so a descriptor cannot lead to another
  // folder. The length test refuses zero as well as the -1 of a value that is not an integer.
  if (!storedata::chatAnalysisSameFilePath(artifact.path, sibling) || ssCount(artifact.bytes) <= 0 ||
      !RE2::FullMatch(artifact.sha256, hexPattern)) {
    return std::unexpected(selectionContractError("selection message descriptor is invalid"));
  }
  return loaded;
}

}  // namespace

// Checks the message descriptor's form but does not open the message file, so success here says
// nothing about whether that file exists or matches. Callers that need the messages use
// loadSelectionPair.
std::expected<LoadedSelectionConversation, errors::Error> loadSelectionConversation(
    std::string_view path, std::string_view token) {
  SELLBOX_ASSIGN_OR_RETURN(SsLoadedConversation loaded, ssLoadConversation(path, token));
  return LoadedSelectionConversation{std::move(loaded.path), {std::move(loaded.json)}};
}

// Loads the conversation document by its token and then the message file it describes, and returns
// both only if they agree on identity, ids and totals.
std::expected<LoadedSelectionPair, errors::Error> loadSelectionPair(std::string_view path,
                                                                                           std::string_view token) {
  SELLBOX_ASSIGN_OR_RETURN(SsLoadedConversation conv, ssLoadConversation(path, token));
  const SsConversationDoc& cdoc = conv.doc;
  const SsMessageArtifact& artifact = cdoc.messageArtifact;
  SELLBOX_ASSIGN_OR_RETURN(
      const SelectionFile file,
      readSelectionFile(artifact.path, kChatSelectionMessageFile, "selection message descriptor"));
  // The token vouches for the conversation bytes, and these hold the digest, so a match extends
  // the token to the message bytes. Comparing the length first skips the hash when the sizes
  // differ.
  if (static_cast<std::int64_t>(file.content.size()) != ssCount(artifact.bytes) ||
      strutil::SHA256Hex(file.content) != artifact.sha256) {
    return std::unexpected(selectionContractError("selection message does not match its descriptor"));
  }
  Value mjson;
  SELLBOX_ASSIGN_OR_RETURN(const SsMessageDoc mdoc, ssDecodeDoc<SsMessageDoc>(file.content, mjson));
  const std::vector<Value>& groups = mdoc.conversations;
  const auto selectedCount = static_cast<std::int64_t>(cdoc.conversations.size());
  // The number of groups must equal both the message document's own count and the number of
  // selected conversations.
  if (mdoc.schemaVersion != kChatSelectionMessageSchema || mdoc.filterId != cdoc.filterId ||
      mdoc.analysisRequestId != cdoc.analysisRequestId ||
      ssCount(mdoc.meta.totalConversations) != static_cast<std::int64_t>(groups.size()) ||
      static_cast<std::int64_t>(groups.size()) != selectedCount) {
    return std::unexpected(selectionContractError("selection message identity or counts are inconsistent"));
  }
  std::set<std::string> selected, met;
  for (const Value& c : cdoc.conversations) selected.insert(storedata::chatAnalysisIDString(Member(c, "conversationId")));
  std::int64_t total = 0;
  for (const Value& g : groups) {
    const std::string id = storedata::chatAnalysisIDString(Member(g, "conversationId"));
    const std::int64_t count = ssMessageCount(g);
    // Refuses a group for a conversation that was not selected, and one without message objects.
    if (!selected.contains(id) || count <= 0) {
      return std::unexpected(selectionContractError("selection message groups do not match selected conversations"));
    }
    // With selected ids a and b, groups a and a would pass the size check above; the repeat is
    // caught here.
    if (!met.insert(id).second) {
      return std::unexpected(selectionContractError("selection message contains duplicate conversationId"));
    }
    total += count;
  }
  // The group messages are counted anew and must add up to the stored total. For groups of 2 and 3
  // messages, totalMessages has to be 5.
  if (met.size() != selected.size() || ssCount(mdoc.meta.totalMessages) != total) {
    return std::unexpected(selectionContractError("selection message totals are inconsistent"));
  }
  return LoadedSelectionPair{std::move(conv.path), file.path, {std::move(conv.json)}, {std::move(mjson)}};
}

}  // namespace sellbox::app::chatanalysis
