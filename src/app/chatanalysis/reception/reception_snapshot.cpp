// The reception snapshot directory: where it may lie, what it holds, how it
// is replaced whole, and which existing directories may be replaced at all.
#include "app/chatanalysis/reception/reception_snapshot.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <system_error>
#include <utility>

#include "app/chatanalysis/shared/reasons.hpp"
#include "biztime/dates.hpp"
#include "app/chatanalysis/shared/json_files.hpp"
#include "storedata/chat_value_codecs.hpp"
#include "storedata/chat_values.hpp"
#include "jsonstrict/fields_detail.hpp"
#include "jsonstrict/fields_passfail.hpp"
#include "output/files.hpp"
#include "pathutils/input.hpp"
#include "pathutils/pathutils.hpp"
#include "strutil/rfc3339.hpp"
#include "strutil/sha256.hpp"
#include "strutil/strutil.hpp"
#include "strutil/utf8.hpp"
#include "textencoding/textencoding.hpp"
#include "validate/sanitize.hpp"

namespace sellbox::app::chatanalysis {
using namespace biztime;  // the business-zone calendar
namespace {

namespace rsnapfs = std::filesystem;
using jsonstrict::Value;

constexpr std::size_t kRsnapDescriptionLimit = 120;
// Also in code points. strategyDirName depends on it through safeChatAnalysisFilename, and the
// legacy check compares directory names with what that function returns now, so a new limit would
// disown existing directories with long topics.
constexpr std::size_t kRsnapNameLimit = 80;

std::string rsnapNow() {
  return ClockText(std::chrono::system_clock::now());
}

// The JSON string literal of the standard encoder (<>& and U+2028/9
// escaped, invalid UTF-8 as U+FFFD).
std::string rsnapLiteral(std::string_view text) {
  // Both the digest input and the SKILL.md header lines are built from these literals. A change in
  // the escaping gives unchanged strategies another digest, and a legacy index.json carrying the
  // old one is then refused.
  jsonstrict::EncodeOptions options;
  options.escape_html = true;
  return jsonstrict::Encode(Value(jsonstrict::SanitizeUTF8(text)), options);
}

std::string rsnapMemberText(const Value& record, std::string_view key) {
  return storedata::chatAnalysisString(jsonstrict::Member(record, key));
}



// Examines a path without following links: nullopt when it does not exist.
std::expected<std::optional<struct stat>, errors::Error> rsnapLstat(const std::string& path) {
  // lstat reports a link as a link, which lets callers tell a real directory or file from one
  // reached through a link. Only ENOENT becomes the empty optional; a permission failure, for
  // example, stays an error and is not mistaken for a free path.
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return std::optional<struct stat>(st);
  if (errno == ENOENT) return std::optional<struct stat>();
  return std::unexpected(errors::FromErrno("lstat", path, errno));
}

// The path operator drops `dir` when `name` is absolute, so pass plain entry names or relative
// ones here.
std::string rsnapJoin(const std::string& dir, std::string_view name) {
  return (rsnapfs::path(dir) / rsnapfs::path(name)).string();
}

namespace rsnapf = jsonstrict::fields;

// A version as any build wrote it: an integer, or text that reads as one
// (never a fraction or a boolean).
struct RsnapLooseVersion : rsnapf::ValueCodec<std::optional<std::int64_t>> {
  template <class D>
  static rsnapf::Result<D> Read(const Value& v, std::string_view /*key*/, std::optional<std::int64_t>& out) {
    // Fractions are turned away before the loose reader sees them, since that one would take the
    // whole part: 1.0 leaves the version absent, while the integer 1 and the text "1" both read as
    // 1. An unreadable version is not an error here; it stays empty and rsnapMarkerValid then
    // rejects the marker.
    if (v.is_number_float() || v.is_boolean()) return {};
    auto n = storedata::chatAnalysisInt64(v);
    if (n) out = *n;
    return {};
  }
};

using RsnapLooseText = storedata::ChatLooseText;
using RsnapLooseID = storedata::ChatLooseID;  // written as null when blank

// The managed-directory marker: whose directory this is, for which scene.
struct RsnapMarkerFile {
  std::optional<std::string> ManagedBy;
  std::optional<std::string> SceneType;
  std::optional<std::int64_t> Version;
};

// The table is a function-local static, so it is built once, on first use, and the returned
// reference stays valid for the rest of the run. The other FieldsOf overloads work the same way
// and are told apart by their type_identity argument.
const auto& FieldsOf(std::type_identity<RsnapMarkerFile>) {
  using R = RsnapMarkerFile;
  static const auto table = rsnapf::Record<R>(
      "reception snapshot marker", rsnapf::Bytes::Frozen, rsnapf::Member("managedBy", &R::ManagedBy),
      rsnapf::Member("sceneType", &R::SceneType), rsnapf::MemberWith<RsnapLooseVersion>("version", &R::Version));
  return table;
}

// <dir>.stale.json: the snapshot no longer matches the online list after a
// change; an unknown outcome has no success flag (null) and says so.
struct RsnapStaleFile {
  std::string SceneType;
  std::string StrategyID;
  std::string Mutation;
  // Three states: true when the online change took effect, false when it did not, and empty
  // (written as null) when nobody knows. refuseWhileReceptionOutcomeUnknown lets a new change out
  // only on true.
  std::optional<bool> MutationSucceeded;
  // Empty for a known outcome, in which case the key is left out of the file; "unknown" otherwise.
  // Any text here blocks further changes, even beside a true success flag.
  std::string MutationOutcome;
  bool SnapshotRefreshed = false;
  std::string Reason;
  // Filled in by rsnapWriteStale just before writing; what a caller puts here is overwritten.
  std::string CreatedAt;
};

const auto& FieldsOf(std::type_identity<RsnapStaleFile>) {
  using R = RsnapStaleFile;
  static const auto table = rsnapf::Record<R>(
      "reception snapshot stale marker", rsnapf::Bytes::Frozen, rsnapf::Member("sceneType", &R::SceneType),
      rsnapf::MemberWith<RsnapLooseID>("strategyId", &R::StrategyID, rsnapf::Emit::NullWhenEmpty),
      rsnapf::Member("mutation", &R::Mutation), rsnapf::Member("mutationSucceeded", &R::MutationSucceeded),
      rsnapf::MemberWith<RsnapLooseText>("mutationOutcome", &R::MutationOutcome, rsnapf::Emit::OmitEmpty),
      rsnapf::Member("snapshotRefreshed", &R::SnapshotRefreshed), rsnapf::Member("reason", &R::Reason),
      rsnapf::Member("createdAt", &R::CreatedAt));
  return table;
}

// An integer as loosely as the readers always took it (a fraction by its
// whole part, text that reads as one); absent when it reads as none.
struct RsnapLooseInt : rsnapf::ValueCodec<std::optional<std::int64_t>> {
  template <class D>
  static rsnapf::Result<D> Read(const Value& v, std::string_view /*key*/, std::optional<std::int64_t>& out) {
    // Unlike RsnapLooseVersion this keeps fractions: 3.7 counts as 3. A value that gives no
    // integer leaves the member empty, and comparing an empty optional with a number is false, so
    // the later index and count checks fail by themselves.
    auto n = storedata::chatAnalysisInt64(v);
    if (n) out = *n;
    return {};
  }
};

// Text only when it is text; absent otherwise.
struct RsnapExactText : rsnapf::ValueCodec<std::optional<std::string>> {
  template <class D>
  static rsnapf::Result<D> Read(const Value& v, std::string_view /*key*/, std::optional<std::string>& out) {
    // No conversion takes place: the number 5 does not become "5". For sceneType and generatedAt
    // this means a value of another type is treated as missing and fails the check that follows.
    if (v.is_string()) out = v.get<std::string>();
    return {};
  }
};

// A list whatever its items hold (each as its text); absent when no list.
struct RsnapAnyTexts : rsnapf::ValueCodec<std::optional<std::vector<std::string>>> {
  template <class D>
  static rsnapf::Result<D> Read(const Value& v, std::string_view /*key*/, std::optional<std::vector<std::string>>& out) {
    // Being a list at all is what matters: an empty optional means "not an array", which the
    // legacy check reports, while an empty list is accepted.
    if (v.is_array()) out = storedata::chatAnalysisStringSlice(v);
    return {};
  }
};

// A list of values kept as read, each judged on its own later; absent when
// no list.
struct RsnapAnyValues : rsnapf::ValueCodec<std::optional<std::vector<Value>>> {
  template <class D>
  static rsnapf::Result<D> Read(const Value& v, std::string_view /*key*/, std::optional<std::vector<Value>>& out) {
    // Items are copied out undecoded, so one malformed strategy does not make the whole index
    // unreadable, and the digest can be computed over the entries as they stand in the file.
    if (v.is_array()) out = std::vector<Value>(v.begin(), v.end());
    return {};
  }
};

// One strategy of index.json. Members read loosely (as the legacy check
// always did), so a strategy fails to read only when its key set differs.
struct RsnapIndexEntryFile {
  // Position in the list, starting at 1. It is also the numeric prefix of the strategy's directory
  // name, so reordering the entries breaks the match between index.json and the directories.
  std::optional<std::int64_t> Index;
  std::optional<std::string> SceneType;
  std::string Topic;
  std::string StrategyID;
  // Kept as a raw value because records may carry a number, a text or nothing. It is turned to
  // text only where it is compared or hashed.
  Value GmtModified;  // as the strategy record held it
  std::string Description;
  // A length in UTF-8 bytes, not in characters, whatever the key name suggests: "é" counts as 2.
  std::optional<std::int64_t> ContentChars;
  std::string Path;
  std::string File;
};

const auto& FieldsOf(std::type_identity<RsnapIndexEntryFile>) {
  using R = RsnapIndexEntryFile;
  // Every member is required and always written, even when empty or null. RsnapExactKeys refuses a
  // missing key as well as an extra one, so an entry written without one of them could not pass
  // the legacy check.
  constexpr auto need = rsnapf::Need::Required;
  constexpr auto always = rsnapf::Emit::Always;
  static const auto table = rsnapf::Record<R>(
      "reception snapshot index entry", rsnapf::Bytes::Frozen,
      rsnapf::MemberWith<RsnapLooseInt>("index", &R::Index, always, need),
      rsnapf::MemberWith<RsnapExactText>("sceneType", &R::SceneType, always, need),
      rsnapf::MemberWith<RsnapLooseText>("topic", &R::Topic, always, need),
      rsnapf::MemberWith<RsnapLooseID>("strategyId", &R::StrategyID, always, need),
      rsnapf::Member("gmtModified", &R::GmtModified, always, need),
      rsnapf::MemberWith<RsnapLooseText>("description", &R::Description, always, need),
      rsnapf::MemberWith<RsnapLooseInt>("contentChars", &R::ContentChars, always, need),
      rsnapf::MemberWith<RsnapLooseText>("path", &R::Path, always, need),
      rsnapf::MemberWith<RsnapLooseText>("file", &R::File, always, need));
  return table;
}

// index.json; its strategies are kept as read and each read by its own
// table, so a bad one is named by its position.
struct RsnapIndexFile {
  // The optional members are those whose absence or wrong type the legacy check reports with a
  // message of its own; the plain strings fall back to empty text and fail their comparison
  // instead.
  std::optional<std::string> SceneType;
  std::string OutputDir;
  std::optional<std::vector<std::string>> ArtifactIDs;
  std::optional<std::string> GeneratedAt;
  // Computed by receptionSnapshotDigest over `Strategies`, not over the records as downloaded, so
  // it can be recomputed from index.json alone.
  std::string SnapshotDigest;
  std::optional<std::int64_t> Count;
  std::optional<std::vector<Value>> Strategies;
};

const auto& FieldsOf(std::type_identity<RsnapIndexFile>) {
  using R = RsnapIndexFile;
  constexpr auto need = rsnapf::Need::Required;
  constexpr auto always = rsnapf::Emit::Always;
  static const auto table = rsnapf::Record<R>(
      "reception snapshot index", rsnapf::Bytes::Frozen,
      rsnapf::MemberWith<RsnapExactText>("sceneType", &R::SceneType, always, need),
      rsnapf::MemberWith<RsnapLooseText>("outputDir", &R::OutputDir, always, need),
      rsnapf::MemberWith<RsnapAnyTexts>("artifactIds", &R::ArtifactIDs, always, need),
      rsnapf::MemberWith<RsnapExactText>("generatedAt", &R::GeneratedAt, always, need),
      rsnapf::MemberWith<RsnapLooseText>("snapshotDigest", &R::SnapshotDigest, always, need),
      rsnapf::MemberWith<RsnapLooseInt>("count", &R::Count, always, need),
      rsnapf::MemberWith<RsnapAnyValues>("strategies", &R::Strategies, always, need));
  return table;
}

// Exactly the table's keys, null included: what a legacy index and its
// entries must hold.
using RsnapExactKeys = rsnapf::PassFail<rsnapf::Rules{
    .unknown = rsnapf::UnknownKeys::Refuse, .null_is_absent = false, .null_record_empty = false}>;

// What the digest covers of a strategy record or an index entry.
struct RsnapDigestRow {
  std::string SceneType;
  std::string StrategyID;
  std::string GmtModified;
};

const auto& FieldsOf(std::type_identity<RsnapDigestRow>) {
  using R = RsnapDigestRow;
  // This row is only ever decoded here. The bytes that get hashed are put together by hand in
  // receptionSnapshotDigest, so the order of the members below has no influence on the digest.
  static const auto table = rsnapf::Record<R>(
      "reception snapshot digest row", rsnapf::Bytes::Free, rsnapf::MemberWith<RsnapLooseText>("sceneType", &R::SceneType),
      rsnapf::MemberWith<RsnapLooseID>("strategyId", &R::StrategyID),
      rsnapf::MemberWith<RsnapLooseText>("gmtModified", &R::GmtModified));
  return table;
}

using RsnapDigestReading = rsnapf::PassFail<rsnapf::Rules{.null_is_absent = false}>;

// A member of another type than its table says reads as absent.
using RsnapMarkerReading = rsnapf::PassFail<rsnapf::Rules{.wrong_type_absent = true}>;

// Missing or mistyped members arrive as empty optionals, which equal no value, so the three
// comparisons also cover {} and a version such as true. Scene matters too: a marker for
// AUTO_RECEPTION does not vouch for a CHAT_RECEPTION directory.
bool rsnapMarkerValid(const Value& marker, std::string_view sceneType) {
  RsnapMarkerFile file;
  if (!marker.is_object() || !rsnapf::Decode<RsnapMarkerReading>(marker, file)) return false;
  return file.ManagedBy == kReceptionSnapshotManagedBy && file.SceneType == sceneType && file.Version == 1;
}

// The counterpart of rsnapMarkerValid: the version written here and the one demanded there have to
// change together, or freshly written snapshots would be refused at the next replacement.
Value rsnapMarker(std::string_view sceneType) {
  return rsnapf::Encode(RsnapMarkerFile{std::string(kReceptionSnapshotManagedBy), std::string(sceneType), 1});
}

// One index entry for the record at 1-based position `i`.
Value rsnapIndexEntry(std::string_view sceneType, const Value& record, int i, const std::string& file) {
  // `file` is the path the SKILL.md will have after publication, not where it lies while the
  // snapshot is being built. A record without a usable topic gets one from its position, so the
  // third becomes "strategy_3"; the legacy check refuses entries with a blank topic.
  RsnapIndexEntryFile e;
  e.Index = i;
  e.SceneType = std::string(sceneType);
  e.Topic = strutil::Trim(rsnapMemberText(record, "topic"));
  if (e.Topic.empty()) e.Topic = fmt::format("strategy_{}", i);
  e.StrategyID = storedata::chatAnalysisIDString(jsonstrict::Member(record, "strategyId"));
  // A record without the member yields null here, which keeps the key present in the entry as the
  // exact-key reading requires.
  const Value* stamp = jsonstrict::Member(record, "gmtModified");
  e.GmtModified = stamp ? *stamp : Value();
  // The shortened form goes into the index only; SKILL.md holds the full description, from which
  // the legacy check derives this text again.
  e.Description = shortenChat(rsnapMemberText(record, "description"), kRsnapDescriptionLimit);
  e.ContentChars = static_cast<std::int64_t>(rsnapMemberText(record, "content").size());
  // Both keys carry the same path, and rsnapLegacyEntry refuses an entry in which they differ.
  e.Path = file;
  e.File = file;
  return rsnapf::Encode(e);
}

std::expected<void, errors::Error> rsnapWriteMarker(const std::string& dir, std::string_view sceneType) {
  return writeJSONFile(rsnapJoin(dir, kReceptionSnapshotMarkerName), rsnapMarker(sceneType));
}

// A sibling of the snapshot, as in "/r/auto_reception.stale.json". Lying outside, it survives the
// exchange of the directory and does not count as an unknown entry in it. The plain concatenation
// relies on `dir` having no trailing slash, which absCleanPath sees to.
std::string rsnapStalePath(const std::string& dir) { return dir + ".stale.json"; }

// The result of the write is dropped, so a failure to leave the marker does not reach the caller
// of the two mark functions.
void rsnapWriteStale(const std::string& dir, RsnapStaleFile marker) {
  marker.CreatedAt = rsnapNow();
  (void)writeJSONFileAtomic(rsnapStalePath(dir), rsnapf::Encode(marker));
}

// Legacy check of one index entry and its strategy directory; fills the
// directory name it uses.
std::optional<std::string> rsnapLegacyEntry(const std::string& dir, std::string_view sceneType, const Value& entry,
                                            int i, std::string& dirName) {
  // Returns the first problem as text, or nullopt when the entry and its directory agree
  // completely. `dir` must already be absolute and normalised, since the containment test below is
  // done on path text. Structure is checked first, then names, then the disk, so no file is opened
  // under a path that has not been placed inside the snapshot.
  if (!entry.is_object()) return fmt::format("strategy {} is not an object", i);
  RsnapIndexEntryFile e;
  if (!rsnapf::Decode<RsnapExactKeys>(entry, e)) {
    return fmt::format("strategy {} does not match the legacy sellbox schema", i);
  }
  // Ties the entry to its place in the list: the second entry must say 2. An index that could not
  // be read is empty and fails here too.
  if (e.Index != i) return fmt::format("strategy {} has an invalid index", i);
  if (e.SceneType != sceneType) return fmt::format("strategy {} sceneType does not match {}", i, sceneType);
  const std::string topic = strutil::Trim(e.Topic);
  if (topic.empty()) return fmt::format("strategy {} is missing topic", i);
  const std::string fileText = strutil::Trim(e.File);
  const std::string pathText = strutil::Trim(e.Path);
  if (fileText.empty() || pathText.empty()) return fmt::format("strategy {} has incomplete file paths", i);
  auto file = absCleanPath(fileText);
  if (!file) return fmt::format("strategy {} file path is invalid: {}", i, file.error().Text());
  auto path = absCleanPath(pathText);
  if (!path || *path != *file) return fmt::format("strategy {} file and path do not match", i);
  // A textual computation that touches no disk. With `dir` "/r/s", the file "/r/s/01_a/SKILL.md"
  // gives "01_a/SKILL.md" and "/r/t/SKILL.md" gives "../t/SKILL.md", which the next test refuses.
  // An empty result means that no relative path could be formed.
  const rsnapfs::path rel = rsnapfs::path(*file).lexically_relative(dir);
  const std::string relText = rel.string();
  if (relText.empty() || relText == "." || strutil::StartsWith(relText, "../") || relText == ".." ||
      rel.is_absolute()) {
    return fmt::format("strategy {} file path escapes the snapshot directory", i);
  }
  std::vector<std::string> parts;
  std::string cur;
  // The backslash splits as well, so a name containing one yields more than two parts and is
  // refused. safeChatAnalysisFilename replaces backslashes, so a directory named by it has none.
  for (char c : relText) {
    if (c == '/' || c == '\\') {
      parts.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  parts.push_back(cur);
  if (parts.size() != 2 || parts[1] != "SKILL.md" || parts[0] == "." || parts[0] == "..") {
    return fmt::format("strategy {} does not use the legacy <strategy>/SKILL.md layout", i);
  }
  // strategyDirName looks at nothing but the topic of a record, so an object with that one member
  // is enough to recompute the name. Topic "Hi/there" at position 2 has to lie in "02_Hi_there".
  Value named = Value::object();
  named["topic"] = topic;
  if (parts[0] != strategyDirName(named, i)) {
    return fmt::format("strategy {} directory does not match the legacy sellbox naming rule", i);
  }
  dirName = parts[0];
  const std::string strategyDir = rsnapJoin(dir, parts[0]);
  // Checked without following links, and before the file inside: a linked strategy directory would
  // lead the following reads out of the snapshot although the path text looks right.
  auto dst = rsnapLstat(strategyDir);
  if (!dst || !dst->has_value() || !S_ISDIR((*dst)->st_mode)) {
    return fmt::format("strategy directory {} is missing, linked, or not a directory", strutil::Quote(parts[0]));
  }
  auto fst = rsnapLstat(*file);
  if (!fst || !fst->has_value() || !S_ISREG((*fst)->st_mode)) {
    return fmt::format("strategy file {} is missing, linked, or not a regular file", strutil::Quote(relText));
  }
  auto text = textencoding::ReadInputFileUTF8(*file, pathutils::kTextInput.maxBytes);
  if (!text) return fmt::format("strategy file {} cannot be read", strutil::Quote(relText));
  // Decodes the header lines that buildStrategySkillText wrote as JSON literals, so the fields
  // compared below are the original texts and not their escaped forms.
  const ChatFrontmatter fm = chatSplitFrontmatter(*text);
  auto field = [&](const char* key) {
    auto it = fm.fields.find(key);
    return it == fm.fields.end() ? std::string() : it->second;
  };
  // An edit to the header, or one that changes the body's length, shows up here and keeps the
  // directory from being adopted and later replaced. A header field that is absent compares as
  // empty text. The description is shortened before comparing because the index holds only the
  // short form.
  const bool same = field("name") == topic &&
                    field("strategyId") == e.StrategyID && field("sceneType") == sceneType &&
                    field("gmtModified") == strutil::Trim(storedata::chatAnalysisString(e.GmtModified)) &&
                    shortenChat(field("description"), kRsnapDescriptionLimit) == e.Description &&
                    e.ContentChars == static_cast<std::int64_t>(fm.body.size());
  if (!same) return fmt::format("strategy file {} metadata does not match index.json", strutil::Quote(relText));
  std::error_code ec;
  int count = 0;
  bool onlySkill = true;
  // The strategy directory must hold SKILL.md and nothing else. One extra note placed there by a
  // user makes the count 2 and the whole snapshot unmanaged, so the note is not deleted along with
  // it.
  for (const auto& item : rsnapfs::directory_iterator(strategyDir, ec)) {
    ++count;
    if (item.path().filename() != "SKILL.md" || item.is_symlink()) onlySkill = false;
  }
  if (ec || count != 1 || !onlySkill) {
    return fmt::format("strategy directory {} contains unknown files", strutil::Quote(parts[0]));
  }
  return std::nullopt;
}

}  // namespace

// An unknown scene gives "", which receptionSnapshotPathsMode takes as a reason to refuse. The
// match is exact: case and surrounding blanks count.
std::string receptionSceneDir(std::string_view sceneType) {
  if (sceneType == "AUTO_RECEPTION") return "auto_reception";
  if (sceneType == "CHAT_RECEPTION") return "chat_reception";
  return {};
}

// Works on the text only: the path need not exist and links are not resolved. "a/../b" becomes "b"
// under the current directory. An empty path yields the current directory itself, so callers for
// whom blank is not acceptable have to test for it separately.
std::expected<std::string, errors::Error> absCleanPath(std::string_view path) {
  rsnapfs::path p{std::string(path)};
  if (p.is_relative()) {
    std::error_code ec;
    rsnapfs::path cwd = rsnapfs::current_path(ec);
    if (ec) return std::unexpected(errors::WithErrno("getwd: " + ec.message(), ec));
    p = cwd / p;
  }
  // Normalising can leave a final slash, as for ".", and two spellings of one directory would then
  // compare unequal. The loop below strips it but stops at one character, which keeps "/" intact.
  std::string out = p.lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

namespace {

errors::Error rsnapLinkError(const std::string& path) {
  return errors::NewValidation(
      fmt::format("unsafe reception snapshot path {}: symbolic links are not allowed", strutil::Quote(path)),
      {errors::WithReason(reasons::kInvalidParameterValue), errors::WithSubreason("symlink_output_path"),
       errors::WithHint("Use the real reception_strategies directory inside the current delivery root.")});
}

}  // namespace

errors::Error unmanagedSnapshotError(std::string_view dir, std::string_view detail) {
  return errors::NewValidation(
      fmt::format("refusing to replace unmanaged reception snapshot directory {}: {}", strutil::Quote(dir), detail),
      {errors::WithReason(reasons::kInvalidParameterValue), errors::WithSubreason("unmanaged_snapshot_directory"),
       errors::WithHint("Move user files elsewhere, then initialize this exact delivery snapshot directory with "
                        "sellbox.")});
}

// Every output directory but one is refused: reception_strategies/<scene directory> under the
// current directory. `outputDir` may therefore spell that path differently but cannot choose
// another. With `mutating` set, the call may also write a marker into a legacy directory; without
// it nothing on disk changes.
std::expected<ReceptionSnapshotPaths, errors::Error> receptionSnapshotPathsMode(
    std::string_view sceneType, std::string_view outputDir, std::string_view indexPath, bool mutating) {
  const std::string sceneDir = receptionSceneDir(sceneType);
  std::string requested = strutil::Trim(outputDir);
  if (requested.empty()) requested = "reception_strategies/" + sceneDir;
  auto dir = absCleanPath(requested);
  if (!dir) return std::unexpected(dir.error());
  auto root = absCleanPath(".");
  if (!root) return std::unexpected(root.error());
  const std::string parent = rsnapJoin(*root, "reception_strategies");
  const std::string expected = rsnapJoin(parent, sceneDir);
  // An unknown scene has to be caught explicitly: with an empty scene directory both sides could
  // come down to much the same path under reception_strategies.
  if (sceneDir.empty() || *dir != expected) {
    return std::unexpected(errors::NewValidation(
        fmt::format("unsafe reception snapshot output directory {} for sceneType {}; expected {} under the current "
                    "delivery root",
                    strutil::Quote(*dir), sceneType, strutil::Quote(expected)),
        {errors::WithReason(reasons::kInvalidParameterValue),
         errors::WithHint(fmt::format("Run from the intended delivery root and use reception_strategies/{}.",
                                      sceneDir))}));
  }
  // The parent is examined as well as the target, since a link at reception_strategies would move
  // the whole snapshot elsewhere while the path text still matched. Components that do not exist
  // yet pass.
  for (const std::string& p : {parent, *dir}) {
    auto st = rsnapLstat(p);
    if (!st) return std::unexpected(st.error());
    if (st->has_value() && S_ISLNK((*st)->st_mode)) return std::unexpected(rsnapLinkError(p));
  }
  if (auto ok = validateManagedReceptionSnapshotMode(*dir, sceneType, mutating); !ok) {
    return std::unexpected(ok.error());
  }
  // The index lies inside the snapshot by default. A path given by the caller replaces it and may
  // lie elsewhere; replaceReceptionSnapshot then writes a second copy there.
  ReceptionSnapshotPaths paths{*dir, rsnapJoin(*dir, "index.json")};
  if (!strutil::Blank(indexPath)) {
    auto index = absCleanPath(strutil::Trim(indexPath));
    if (!index) return std::unexpected(index.error());
    paths.index = *index;
  }
  return paths;
}

// Decides whether a directory may be replaced. A path that does not exist passes, a valid marker
// passes, and without a marker the content must prove itself in full through
// validateLegacyReceptionSnapshot. A legacy directory is adopted by writing the marker, but only
// when `mutating` is set.
std::expected<void, errors::Error> validateManagedReceptionSnapshotMode(const std::string& dir,
                                                                                   std::string_view sceneType,
                                                                                   bool mutating) {
  auto st = rsnapLstat(dir);
  if (!st) return std::unexpected(st.error());
  if (!st->has_value()) return {};
  if (!S_ISDIR((*st)->st_mode)) {
    return std::unexpected(unmanagedSnapshotError(dir, "the target is not a real directory"));
  }
  // The files the snapshot writes are refused as links before anything
  // decides whether the directory is ours: a link there is no user file.
  for (std::string_view name : {std::string_view(kReceptionSnapshotMarkerName), std::string_view("index.json")}) {
    const std::string path = rsnapJoin(dir, std::string(name));
    auto entry = rsnapLstat(path);
    if (!entry) return std::unexpected(entry.error());
    if (entry->has_value() && S_ISLNK((*entry)->st_mode)) return std::unexpected(rsnapLinkError(path));
  }
  // A marker that exists but does not fit ends the matter: there is no falling back to the legacy
  // check, which would otherwise judge a directory that already names another owner or scene.
  auto marker = readJSONFile(rsnapJoin(dir, kReceptionSnapshotMarkerName));
  if (marker) {
    if (rsnapMarkerValid(*marker, sceneType)) return {};
    return std::unexpected(
        unmanagedSnapshotError(dir, "the managed-directory marker is invalid or belongs to another scene"));
  }
  // Only a marker that is truly absent leads on to the legacy check. One that is malformed or
  // unreadable leaves the ownership open, and the directory is refused.
  if (!errors::Is(marker.error(), errors::Condition::NotExist)) {
    return std::unexpected(unmanagedSnapshotError(dir, "the managed-directory marker cannot be read"));
  }
  if (auto problem = validateLegacyReceptionSnapshot(dir, sceneType)) {
    return std::unexpected(unmanagedSnapshotError(
        dir, "the managed-directory marker is missing and the directory is not a valid legacy sellbox snapshot: " +
                 *problem));
  }
  // A read-only caller learns that the directory would qualify, but it stays without a marker and
  // is examined in full again next time.
  if (!mutating) return {};
  return writeReceptionSnapshotMarkerExclusive(dir, sceneType);
}

// Returns why the directory is no legacy snapshot, or nullopt when it is one. Everything in it has
// to be accounted for by index.json, because a directory accepted here may afterwards be replaced
// whole. An existing but empty directory fails at the first step for want of an index.
std::optional<std::string> validateLegacyReceptionSnapshot(const std::string& dir,
                                                                       std::string_view sceneType) {
  const std::string indexPath = rsnapJoin(dir, "index.json");
  auto st = rsnapLstat(indexPath);
  if (!st) return "index.json is unavailable: " + st.error().Text();
  // rsnapLstat reports a missing file as an empty optional, so the usual system error text is
  // rebuilt here from ENOENT.
  if (!st->has_value()) {
    return "index.json is unavailable: " + errors::FromErrno("lstat", indexPath, ENOENT).Text();
  }
  if (!S_ISREG((*st)->st_mode)) return std::string("index.json is not a regular file");
  auto index = readJSONFile(indexPath);
  if (!index) return "index.json cannot be parsed: " + index.error().Text();
  RsnapIndexFile file;
  if (!rsnapf::Decode<RsnapExactKeys>(*index, file)) {
    return std::string("index.json does not match the legacy sellbox schema");
  }
  if (file.SceneType != sceneType) return fmt::format("index sceneType does not match {}", sceneType);
  // The index must name the very directory it lies in, so a snapshot copied or moved elsewhere is
  // not recognised. The blank test is needed because an empty outputDir would clean to the current
  // directory and could match by accident.
  auto outDir = absCleanPath(file.OutputDir);
  auto cleanDir = absCleanPath(dir);
  if (!outDir || !cleanDir || *outDir != *cleanDir || strutil::Blank(file.OutputDir)) {
    return std::string("index outputDir does not match the snapshot directory");
  }
  if (!file.ArtifactIDs) return std::string("index artifactIds is not an array");
  if (!file.GeneratedAt || !strutil::ParseRFC3339(*file.GeneratedAt)) return std::string("index generatedAt is invalid");
  if (!file.Strategies) return std::string("index strategies is not an array");
  // An absent count is an empty optional and differs from every size, so it is refused here along
  // with a wrong one.
  if (file.Count != static_cast<std::int64_t>(file.Strategies->size())) {
    return std::string("index count does not match strategies");
  }
  // The names that may stand at the top level: the index, plus one directory for each entry
  // verified below. The marker's name is not among them, since this check is reached from
  // validateManagedReceptionSnapshotMode only when there is none.
  std::set<std::string> allowed{"index.json"};
  int i = 0;
  for (const Value& entry : *file.Strategies) {
    ++i;
    std::string dirName;
    if (auto problem = rsnapLegacyEntry(*cleanDir, sceneType, entry, i, dirName)) return problem;
    allowed.insert(dirName);
  }
  std::error_code ec;
  std::vector<rsnapfs::directory_entry> items;
  for (const auto& item : rsnapfs::directory_iterator(dir, ec)) items.push_back(item);
  if (ec) return "open " + dir + ": " + ec.message();
  // Directory order is unspecified; sorting makes the entry named in the message the same on every
  // run.
  std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.path() < b.path(); });
  for (const auto& item : items) {
    const std::string name = item.path().filename().string();
    if (!allowed.contains(name)) return fmt::format("unknown entry {}", strutil::Quote(name));
    if (item.is_symlink()) return fmt::format("entry {} is a symbolic link", strutil::Quote(name));
  }
  // Recomputed from the entries just read. It catches a change that is consistent between SKILL.md
  // and index.json, such as a new gmtModified in both, when the digest was not renewed.
  if (file.SnapshotDigest != receptionSnapshotDigest(sceneType, *file.Strategies)) {
    return std::string("index snapshotDigest does not match strategies");
  }
  return std::nullopt;
}

// Creates the marker without ever overwriting one. Losing the race to another run counts as
// success if the marker found is valid for the same scene, so two runs may adopt one directory at
// the same time.
std::expected<void, errors::Error> writeReceptionSnapshotMarkerExclusive(const std::string& dir,
                                                                                    std::string_view sceneType) {
  const std::string path = rsnapJoin(dir, kReceptionSnapshotMarkerName);
  const std::string bytes = encodeJSONFile(rsnapMarker(sceneType));
  // The marker is written to a private file and hard-linked into place, so it
  // appears whole or not at all (an empty marker left by an interrupted run
  // would make the directory look foreign for good); the link fails when a
  // marker exists. The private file sits in the parent directory (the same
  // file system), where a leftover cannot count as an unknown snapshot entry.
  const rsnapfs::path where(dir);
  std::string parent = where.parent_path().string();
  if (parent.empty()) parent = ".";
  // For "/r/auto_reception" this gives "/r/.auto_reception.marker-XXXXXX". mkstemp puts the real
  // name into the string in place, so it cannot be const and is the name to unlink later.
  std::string tmp = rsnapJoin(parent, "." + where.filename().string() + ".marker-XXXXXX");
  const int fd = ::mkstemp(tmp.data());
  if (fd < 0) return std::unexpected(errors::FromErrno("open", tmp, errno));
  std::size_t done = 0;
  int failure = 0;
  // write may take only part of the bytes, so the loop goes on from where it stopped; an
  // interrupted call is simply repeated. Any other error ends the loop and is kept for the
  // clean-up below.
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      failure = errno;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  if (failure == 0 && ::fchmod(fd, 0600) != 0) failure = errno;
  // The content is flushed before the link gives it its final name, so that a crash in between
  // does not leave a marker whose bytes were still on their way to the disk.
  if (failure == 0 && ::fsync(fd) != 0) failure = errno;
  // The descriptor is closed whatever happened before, but a close error is recorded only if
  // nothing failed earlier: the first failure is the one worth reporting.
  if (::close(fd) != 0 && failure == 0) failure = errno;
  if (failure != 0) {
    ::unlink(tmp.c_str());
    return std::unexpected(errors::FromErrno("write", path, failure));
  }
  // link fails with EEXIST where rename would silently replace the other marker. The error number
  // is saved at once because the unlink that follows may change errno.
  const int linked = ::link(tmp.c_str(), path.c_str()) == 0 ? 0 : errno;
  ::unlink(tmp.c_str());
  if (linked == EEXIST) {
    // Another run adopted the directory first; its marker must agree.
    auto found = readJSONFile(path);
    if (found && rsnapMarkerValid(*found, sceneType)) return {};
    return std::unexpected(errors::New("managed-directory marker appeared concurrently but is invalid"));
  }
  if (linked != 0) return std::unexpected(errors::FromErrno("open", path, linked));
  return {};
}

namespace {

// Temporaries and backups of earlier, interrupted replacements; called with
// the snapshot's lock held.
void rsnapRemoveLeftovers(const std::string& parent, const std::string& name) {
  // Clean-up is best effort: an entry that cannot be removed does not stop the replacement, and
  // links are left alone.
  std::error_code ec;
  for (rsnapfs::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string entry = it->path().filename().string();
    // For auto_reception this matches ".auto_reception.tmp-x1" and "auto_reception.backup-1". The
    // full name is part of the prefix, so a live temporary of chat_reception, which is guarded by
    // a different lock, is not touched.
    const bool leftover = entry.starts_with("." + name + ".tmp-") || entry.starts_with(name + ".backup-");
    if (!leftover || it->is_symlink(ec)) continue;
    std::error_code ignored;
    rsnapfs::remove_all(it->path(), ignored);
  }
}

}  // namespace

// Builds the complete snapshot in a temporary sibling directory, then publishes it in one step, so
// a failure while building leaves the existing snapshot as it was. `dir` is expected as
// receptionSnapshotPathsMode returns it: absolute and without a trailing slash.
std::expected<jsonstrict::Value, errors::Error> replaceReceptionSnapshot(
    std::string_view sceneType, const std::string& dir, const std::string& indexPath,
    const std::vector<std::string>& artifactIds, const std::vector<jsonstrict::Value>& records) {
  // Comes before anything is created, so a refused directory costs no lock file and no temporary.
  if (auto ok = validateManagedReceptionSnapshotMode(dir, sceneType, true); !ok) {
    return std::unexpected(ok.error());
  }
  const rsnapfs::path target(dir);
  const std::string parent = target.parent_path().string();
  std::error_code ec;
  rsnapfs::create_directories(parent, ec);
  if (ec) return std::unexpected(errors::WithErrno("mkdir " + parent + ": " + ec.message(), ec));
  // Replacements of one snapshot take turns, so the leftovers of an
  // interrupted run (a half-built temporary, a backup of the former layout)
  // can be removed without touching a live one.
  auto lock = pathutils::FileLock::Acquire(rsnapJoin(parent, "." + target.filename().string() + ".lock"));
  // The lock file lies in the parent directory, so it stays put when the snapshot directory is
  // exchanged. The clean-up on the next line relies on this lock: without it, the temporary of
  // another run could be deleted while being filled.
  if (!lock) return std::unexpected(errors::Wrapf("lock reception snapshot", lock.error()));
  rsnapRemoveLeftovers(parent, target.filename().string());
  std::string tmpl = rsnapJoin(parent, "." + target.filename().string() + ".tmp-XXXXXX");
  if (::mkdtemp(tmpl.data()) == nullptr) return std::unexpected(errors::FromErrno("mkdtemp", tmpl, errno));
  const std::string tmp = tmpl;
  // Removes the half-built temporary before passing the error on. It applies until publication; a
  // failure after that point returns directly.
  auto fail = [&](errors::Error err) -> std::expected<jsonstrict::Value, errors::Error> {
    std::error_code ignored;
    rsnapfs::remove_all(tmp, ignored);
    return std::unexpected(std::move(err));
  };

  RsnapIndexFile index;
  index.SceneType = std::string(sceneType);
  index.OutputDir = dir;
  index.ArtifactIDs = artifactIds;
  // The optional must hold a list before push_back goes through it. With no records the list stays
  // empty and a valid snapshot with count 0 is written.
  index.Strategies.emplace();
  int i = 0;
  for (const Value& record : records) {
    ++i;
    // The position prefix keeps two records with the same topic apart: "01_Hello" and "02_Hello".
    const std::string name = strategyDirName(record, i);
    const std::string strategyTmp = rsnapJoin(tmp, name);
    if (::mkdir(strategyTmp.c_str(), 0755) != 0) return fail(errors::FromErrno("mkdir", strategyTmp, errno));
    auto written = textencoding::WriteFileUTF8(rsnapJoin(strategyTmp, "SKILL.md"),
                                               buildStrategySkillText(sceneType, record), 0600);
    if (!written) return fail(written.error());
    // Records the path under `dir`, not under the temporary directory, because index.json moves
    // along with the files and has to be right once they are in place.
    index.Strategies->push_back(rsnapIndexEntry(sceneType, record, i, rsnapJoin(rsnapJoin(dir, name), "SKILL.md")));
  }
  index.GeneratedAt = rsnapNow();
  // Needs the finished list of entries and hashes those instead of `records`, which is exactly
  // what the legacy check can recompute from index.json later.
  index.SnapshotDigest = receptionSnapshotDigest(sceneType, *index.Strategies);
  index.Count = static_cast<std::int64_t>(index.Strategies->size());
  // Encoded once, so the index in the snapshot, the optional second copy and the returned result
  // all carry the same values.
  const Value indexFile = rsnapf::Encode(index);
  if (auto ok = writeJSONFile(rsnapJoin(tmp, "index.json"), indexFile); !ok) return fail(ok.error());
  // The marker goes into the temporary directory too, so the new snapshot is recognisable as
  // managed from the moment it appears.
  if (auto ok = rsnapWriteMarker(tmp, sceneType); !ok) return fail(ok.error());
  if (auto ok = atomicReplaceDir(tmp, dir, sceneType); !ok) return fail(ok.error());

  const std::string inside = rsnapJoin(dir, "index.json");
  // Normalised before comparing, so another spelling of the inner index does not cause a second
  // write. When the copy lies elsewhere and cannot be written, the error is returned although the
  // new snapshot is already in place and stays there.
  if (rsnapfs::path(indexPath).lexically_normal() != rsnapfs::path(inside).lexically_normal()) {
    if (auto ok = writeJSONFile(indexPath, indexFile); !ok) return std::unexpected(ok.error());
  }
  Value result = Value::object();
  result["success"] = true;
  result["status"] = "success";
  result["sceneType"] = std::string(sceneType);
  result["outputDir"] = dir;
  result["indexOutput"] = indexPath;
  result["artifactIds"] = indexFile["artifactIds"];
  result["count"] = indexFile["count"];
  result["strategies"] = indexFile["strategies"];
  return result;
}

std::expected<void, errors::Error> atomicReplaceDir(const std::string& newDir, const std::string& dir,
                                                               std::string_view sceneType) {
  // The check is repeated just before the exchange, since files may have been put into the
  // directory while the new snapshot was being built; they would go with the old one.
  if (auto ok = validateManagedReceptionSnapshotMode(dir, sceneType, true); !ok) {
    return std::unexpected(ok.error());
  }
  // One exchange: the snapshot path holds the old or the new snapshot at
  // every moment, and the old one is removed once the new one is in place.
  if (auto ok = pathutils::PublishDirectory(newDir, dir); !ok) {
    return std::unexpected(errors::Wrapf("install new reception snapshot", ok.error()));
  }
  return {};
}

// Hashes id, modification stamp and scene of each record in a fixed textual form. Rows are sorted
// first, so the same strategies listed in another order give the same digest. Topic, description
// and content are not covered: a change in them shows only through a new gmtModified.
std::string receptionSnapshotDigest(std::string_view sceneType, const std::vector<jsonstrict::Value>& records) {
  struct Triple {
    std::string id, stamp, scene;
  };
  std::vector<Triple> rows;
  rows.reserve(records.size());
  for (const Value& r : records) {
    RsnapDigestRow row;
    // A record that cannot be read still contributes a blank row instead of being dropped, so the
    // digest continues to depend on the number of records.
    if (!r.is_object() || !rsnapf::Decode<RsnapDigestReading>(r, row)) row = RsnapDigestRow{};
    std::string scene = strutil::Trim(row.SceneType);
    // A record that names no scene is taken to belong to the requested one, so it hashes the same
    // as a record that spells that scene out.
    if (scene.empty()) scene = strutil::Trim(sceneType);
    rows.push_back({std::move(row.StrategyID), strutil::Trim(row.GmtModified), std::move(scene)});
  }
  std::sort(rows.begin(), rows.end(), [](const Triple& a, const Triple& b) {
    return a.id != b.id ? a.id < b.id : a.stamp < b.stamp;
  });
  // The text is compact JSON with the keys in alphabetical order, for instance
  // [{"gmtModified":"5","sceneType":"AUTO_RECEPTION","strategyId":"7"}], and [] for no records. A
  // space or a reordered key would change every digest already stored.
  std::string bytes = "[";
  for (std::size_t k = 0; k < rows.size(); ++k) {
    if (k > 0) bytes += ",";
    bytes += "{\"gmtModified\":" + rsnapLiteral(rows[k].stamp) + ",\"sceneType\":" + rsnapLiteral(rows[k].scene) +
             ",\"strategyId\":" + rsnapLiteral(rows[k].id) + "}";
  }
  bytes += "]";
  return "sha256:" + strutil::SHA256Hex(bytes);
}

// Writes each header value as a JSON literal, so a topic with a line break, a colon or "---" stays
// on one line and cannot end the header early. chatSplitFrontmatter and unquoteChatScalar reverse
// this.
std::string buildStrategySkillText(std::string_view sceneType, const jsonstrict::Value& record) {
  std::string out = "---\n";
  out += "name: " + rsnapLiteral(rsnapMemberText(record, "topic")) + "\n";
  out += "description: " + rsnapLiteral(rsnapMemberText(record, "description")) + "\n";
  out += "strategyId: " + rsnapLiteral(storedata::chatAnalysisIDString(jsonstrict::Member(record, "strategyId"))) + "\n";
  out += "sceneType: " + rsnapLiteral(sceneType) + "\n";
  out += "gmtModified: " + rsnapLiteral(rsnapMemberText(record, "gmtModified")) + "\n";
  out += "---\n\n";
  // Trimmed and closed by a single line break; chatSplitFrontmatter trims the body likewise, so
  // the blank line after the header does not become part of the content.
  out += strutil::Trim(rsnapMemberText(record, "content"));
  out += "\n";
  return out;
}

// Position 3 with topic "a/b" gives "03_a_b", a blank topic at position 4 gives "04_strategy_4",
// and position 100 simply takes three digits. The legacy check compares existing directories with
// this result, so the naming rule cannot change without disowning them.
std::string strategyDirName(const jsonstrict::Value& record, int position) {
  const std::string fallback = fmt::format("strategy_{}", position);
  std::string name = strutil::Trim(rsnapMemberText(record, "topic"));
  if (name.empty()) name = fallback;
  return fmt::format("{:02d}_{}", position, safeChatAnalysisFilename(name, fallback));
}

ChatFrontmatter chatSplitFrontmatter(std::string_view text) {
  const std::vector<std::string> lines = strutil::Split(text, "\n");
  ChatFrontmatter out;
  std::size_t close = 0;
  if (!lines.empty() && strutil::Trim(lines[0]) == "---") {
    for (std::size_t k = 1; k < lines.size(); ++k) {
      if (strutil::Trim(lines[k]) == "---") {
        close = k;
        break;
      }
    }
  }
  // Without an opening line at the very top, or without a closing one, the whole text is body and
  // there are no fields. An unfinished header is thus kept as content instead of being lost.
  if (close == 0) {
    out.body = strutil::Trim(text);
    return out;
  }
  auto keyStart = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
  auto keyChar = [&](char c) { return keyStart(c) || (c >= '0' && c <= '9') || c == '-'; };
  for (std::size_t k = 1; k < close; ++k) {
    const std::string& line = lines[k];
    // Only keys at the very start of a line count. Indented lines, list items and lines beginning
    // with # are passed over without an error.
    if (line.empty() || !keyStart(line[0])) continue;
    std::size_t p = 1;
    while (p < line.size() && keyChar(line[p])) ++p;
    // The colon must follow the key directly, so "name : x" is not taken as a field, while
    // "name:x" is.
    if (p >= line.size() || line[p] != ':') continue;
    std::size_t v = p + 1;
    while (v < line.size() && (line[v] == ' ' || line[v] == '\t' || line[v] == '\f' || line[v] == '\r')) ++v;
    // A key given twice keeps its last value. A stray carriage return at the end of the line is
    // trimmed off by unquoteChatScalar.
    out.fields[line.substr(0, p)] = unquoteChatScalar(std::string_view(line).substr(v));
  }
  std::vector<std::string> rest(lines.begin() + static_cast<std::ptrdiff_t>(close) + 1, lines.end());
  out.body = strutil::Trim(strutil::Join(rest, "\n"));
  return out;
}

std::string unquoteChatScalar(std::string_view value) {
  const std::string v = strutil::Trim(value);
  // A lone quote character would otherwise be taken for its own closing quote below.
  if (v.size() <= 1) return v;
  const char first = v.front();
  if ((first != '"' && first != '\'') || v.back() != first) return v;
  // Double-quoted text is read as JSON, which turns escapes back into characters. If that fails,
  // as for "a\qb", the code falls through and removes just the two quotes, leaving a\qb.
  // Single-quoted text takes that simple way from the start.
  if (first == '"') {
    auto decoded = jsonstrict::Decode(v);
    if (decoded && decoded->is_string()) return decoded->get<std::string>();
  }
  return v.substr(1, v.size() - 2);
}

// Turns a topic into one path component. For example, "a//b?  c." becomes "a_b_ c": runs of
// forbidden characters shrink to one underscore, runs of white space to one blank, and the final
// dot goes. The fallback is returned as given, so it must already be a usable name.
std::string safeChatAnalysisFilename(std::string_view name, std::string_view fallback) {
  // A right-to-left override in a remote topic would make the folder's name
  // read as something else than what it holds.
  const std::string trimmed = strutil::Trim(validate::StripSpoofingCharacters(name));
  if (trimmed.empty()) return std::string(fallback);
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; };
  // Control characters go the way of the separators: a NUL would cut the
  // path short, the others make names no one can type. The white-space ones
  // fold to a space below.
  auto special = [&](char c) {
    // The unsigned copy matters where char is signed: bytes of non-ASCII UTF-8 characters would be
    // negative there, pass for less than 0x20 and be replaced.
    const auto u = static_cast<unsigned char>(c);
    return std::string_view("\\/:*?\"<>|").find(c) != std::string_view::npos ||
           ((u < 0x20 || u == 0x7f) && !space(c));
  };
  std::string replaced;
  for (std::size_t k = 0; k < trimmed.size();) {
    if (special(trimmed[k])) {
      while (k < trimmed.size() && special(trimmed[k])) ++k;
      replaced += '_';
    } else {
      replaced += trimmed[k++];
    }
  }
  std::string spaced;
  for (std::size_t k = 0; k < replaced.size();) {
    if (space(replaced[k])) {
      while (k < replaced.size() && space(replaced[k])) ++k;
      spaced += ' ';
    } else {
      spaced += replaced[k++];
    }
  }
  // Dots go from both ends together with blanks, so "." and ".." end up empty and yield the
  // fallback, and no name starts out hidden.
  std::size_t b = 0;
  std::size_t e = spaced.size();
  while (b < e && (spaced[b] == ' ' || spaced[b] == '.')) ++b;
  while (e > b && (spaced[e - 1] == ' ' || spaced[e - 1] == '.')) --e;
  std::string out = spaced.substr(b, e - b);
  // Cut by code points, not bytes, so a multi-byte character is not split at the limit.
  if (strutil::RuneCount(out) > kRsnapNameLimit) out = strutil::RunePrefix(out, kRsnapNameLimit);
  return out.empty() ? std::string(fallback) : out;
}

// Flattens line breaks to blanks and cuts long text. The dots come on top of limit - 1 characters:
// with limit 5, "abcdefg" becomes "abcd...". Because the result can exceed the limit, shortening
// it again would cut it further; apply this once, to the full text.
std::string shortenChat(std::string_view text, std::size_t limit) {
  std::string flat(text);
  std::replace(flat.begin(), flat.end(), '\n', ' ');
  flat = strutil::Trim(flat);
  if (strutil::RuneCount(flat) <= limit) return flat;
  return strutil::RunePrefix(flat, limit == 0 ? 0 : limit - 1) + "...";
}

// For a change that did take effect while the local snapshot could not follow. The success flag is
// true and the outcome empty, which is the combination refuseWhileReceptionOutcomeUnknown lets
// through, so further changes stay possible.
void markReceptionSnapshotStale(const std::string& dir, std::string_view sceneType,
                                            std::string_view strategyId, std::string_view mutation,
                                            const errors::Error& err) {
  rsnapWriteStale(dir, RsnapStaleFile{std::string(sceneType), strutil::Trim(strategyId), std::string(mutation), true, "",
                                      false, err.Text(), ""});
}

// For a save whose result never became known. The empty flag and the outcome "unknown" make
// refuseWhileReceptionOutcomeUnknown turn down later changes, even when `refreshed` is true, until
// the marker is removed.
void markReceptionSnapshotOutcomeUnknown(const std::string& dir, std::string_view sceneType,
                                                     std::string_view strategyId, bool refreshed,
                                                     const errors::Error& err) {
  rsnapWriteStale(dir, RsnapStaleFile{std::string(sceneType), strutil::Trim(strategyId), "save", std::nullopt, "unknown",
                                      refreshed, err.Text(), ""});
}

// Lifts the block as well as the notice, so it belongs after the local snapshot has been brought
// in line with the online list. A marker that does not exist is no problem.
void removeReceptionSnapshotStale(const std::string& dir) { ::unlink(rsnapStalePath(dir).c_str()); }

std::string receptionWriteClaimPath(const std::string& dir) { return dir + ".write.claim"; }

// To be asked before a change is sent. It passes when there is no stale marker, or when the marker
// records a change known to have succeeded; otherwise it returns an error that names the marker
// and the download command.
std::expected<void, errors::Error> refuseWhileReceptionOutcomeUnknown(const std::string& dir,
                                                                                 std::string_view sceneType,
                                                                                 std::string_view mutation) {
  const std::string path = rsnapStalePath(dir);
  auto marker = readJSONFile(path);
  // Only a missing file means there is nothing to settle. A marker that is there but cannot be
  // read or parsed goes on to the refusal below.
  if (!marker && errors::Is(marker.error(), errors::Condition::NotExist)) return {};
  RsnapStaleFile stale;
  // Members of the wrong type read as absent, so a mutationSucceeded of "yes" counts as no answer
  // and leads to the refusal.
  bool whole = marker && marker->is_object() && rsnapf::Decode<RsnapMarkerReading>(*marker, stale);
  // Only a marker that says the change took effect lets a new one go out;
  // anything else (null, {}, an unknown outcome) is taken for the worse case.
  if (whole && stale.MutationOutcome.empty() && stale.MutationSucceeded == true) return {};
  // A failed decode may have filled some members already; they are discarded so that the message
  // does not quote an id from a marker that was not understood.
  if (!whole) stale = RsnapStaleFile{};
  // Sending the change again could apply it twice (a second strategy, or an
  // update over one that already changed); only a download settles it. A
  // marker that cannot be read is taken for the worse case.
  std::string earlier = "an earlier save";
  if (marker) {
    if (!stale.StrategyID.empty()) {
      earlier += " of strategyId " + strutil::Quote(stale.StrategyID);
    }
  }
  errors::Options options = {
      errors::WithReason(reasons::kReceptionStrategyMutationOutcomeUnknown),
      errors::WithHint(fmt::format("Run `sellbox workflow chat-analysis reception-strategy download --scene-type {}` "
                                   "to reconcile the local snapshot with the online list first.",
                                   sceneType)),
      errors::WithSnapshot(dir),
      errors::WithRetryable(false),
  };
  // The reason the marker could not be read is attached, so the user can tell a damaged file from
  // a genuinely unknown outcome.
  if (!marker) options.push_back(errors::WithCause(marker.error()));
  return std::unexpected(errors::newError(
      errors::Category::API,
      fmt::format("reception strategy {} refused: the outcome of {} is unknown ({} stands) and the online "
                  "state has not been reconciled since",
                  mutation, earlier, strutil::Quote(path)),
      options));
}

}  // namespace sellbox::app::chatanalysis
