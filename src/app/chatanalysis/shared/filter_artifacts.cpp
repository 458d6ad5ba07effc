// The names chat analysis gives what its filters write: filter ids and names, filtered conversation and
// message file names derived from each other, the filters directory, and per-buyer folders. Names are pure
// functions of the options and records, except buyer folders: a name already held on disk by another buyer
// (read from its files' meta) gets a suffix, so one buyer keeps one folder across runs.
#include "app/chatanalysis/shared/filter_artifacts.hpp"

#include <fmt/format.h>
#include <unicode/uchar.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>

#include "app/chatanalysis/shared/conversation_predicates.hpp"
#include "app/chatanalysis/shared/json_files.hpp"
#include "storedata/chat_values.hpp"
#include "strutil/sha256.hpp"
#include "strutil/strutil.hpp"
#include "strutil/utf8.hpp"
#include "strutil/random.hpp"

namespace sellbox::app::chatanalysis {
namespace {

// Spelled out as byte ranges rather than with std::isalnum, so the result doesn't depend on the
// locale and bytes of multi-byte UTF-8 characters are refused.
bool faAlnumLower(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool faAlnum(char c) { return faAlnumLower(c) || (c >= 'A' && c <= 'Z'); }
char faLowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// Only `s` is folded. The prefix is compared as given, so callers must pass it in lower case; a
// capital letter in it could match nothing.
bool faStartsWithFold(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (faLowerASCII(s[i]) != prefix[i]) return false;
  }
  return true;
}

bool faEndsWithFold(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && faStartsWithFold(s.substr(s.size() - suffix.size()), suffix);
}

// [a-z0-9_-]+ without regard to ASCII case.
bool faNameChars(std::string_view s, bool caseInsensitive) {
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), [&](char c) {
    const char l = caseInsensitive ? faLowerASCII(c) : c;
    return faAlnumLower(l) || l == '_' || l == '-';
  });
}

// Last path element, ignoring trailing slashes: "a/b/" gives "b". The size check keeps a lone "/"
// from being stripped away, and that path gives an empty name.
std::string faBase(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Swaps the prefix and keeps the core, dropping any directory: "/x/conversations_msgfilter_q.json"
// becomes "messages_msgfilter_q.json".
std::optional<std::string> faMapName(std::string_view path, std::string_view from, std::string_view to) {
  const std::string base = faBase(path);
  constexpr std::string_view kExt = ".json";
  // The size test refuses an empty core and also keeps the length subtraction below from wrapping
  // around.
  if (!base.starts_with(from) || !base.ends_with(kExt) || base.size() <= from.size() + kExt.size()) return std::nullopt;
  return std::string(to) + base.substr(from.size(), base.size() - from.size() - kExt.size()) + std::string(kExt);
}

// An empty directory and "." both vanish, so a run started from the current directory gets
// "ab12cd34/filters" without a leading "./".
std::string faJoin(std::string_view dir, std::string_view name) {
  if (dir.empty() || dir == ".") return std::string(name);
  if (dir.back() == '/') return std::string(dir) + std::string(name);
  return std::string(dir) + "/" + std::string(name);
}

// Cuts the text into one string per code point so that later length limits never split a UTF-8
// sequence. Concatenating the pieces gives back the input.
std::vector<std::string> faCodePoints(std::string_view s) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < s.size();) {
    const strutil::Rune r = strutil::DecodeRune(s, i);
    out.emplace_back(s.substr(i, r.size));
    i += r.size;
  }
  return out;
}

std::string faJoinRange(const std::vector<std::string>& cps, std::size_t from, std::size_t to) {
  std::string out;
  for (std::size_t i = from; i < to && i < cps.size(); ++i) out += cps[i];
  return out;
}

std::string faStripUnderscores(std::string_view s) {
  while (!s.empty() && s.front() == '_') s.remove_prefix(1);
  while (!s.empty() && s.back() == '_') s.remove_suffix(1);
  return std::string(s);
}

// Windows reserves these names whatever their case, so the caller must lower the text first. Only
// the whole name counts: "con" matches, "con_unknown_buyer" does not, and neither does "lpt0".
bool faWindowsDeviceName(std::string_view lower) {
  if (lower == "con" || lower == "prn" || lower == "aux" || lower == "nul") return true;
  if (lower.size() == 4 && (lower.starts_with("com") || lower.starts_with("lpt"))) {
    return lower[3] >= '1' && lower[3] <= '9';
  }
  return false;
}

// Counted in code points, not bytes: 80 Chinese characters of three bytes each make a 240-byte
// folder name.
constexpr std::size_t kFaBuyerDirMax = 80;

}  // namespace

// --- filter ids and patterns -----------------------------------------------

std::expected<std::string, errors::Error> generateFilterID(const ByteSource& source) {
  std::string id;
  std::array<unsigned char, 16> buf{};
  // Eight of the 16 bytes are enough, so a second read happens only when nine or more of them were
  // skipped. Characters already drawn are kept across reads, and surplus bytes are dropped.
  while (id.size() < 8) {
    // A default-constructed std::function tests false, which selects the system source. An error
    // from a supplied source is passed on unchanged.
    if (source) {
      if (auto r = source(buf.data(), buf.size()); !r) return std::unexpected(r.error());
    } else if (!strutil::RandomBytes(buf.data(), buf.size())) {
      return std::unexpected(errors::New("read random bytes: system random source failed"));
    }
    for (unsigned char b : buf) {
      if (b >= 252) continue;  // 252 = 7 * 36 keeps every character equally likely
      // Byte 25 gives 'z', 26 gives '0', 35 gives '9' and 36 starts again at 'a'. Since 256 = 7 *
      // 36 + 4, keeping the top four bytes would favour 'a' to 'd'.
      id.push_back(kFilterIDAlphabet[b % 36]);
      if (id.size() == 8) break;
    }
  }
  return id;
}

// Accepts capitals although generateFilterID draws only lower-case letters and digits.
bool filterIDValid(std::string_view text) {
  return text.size() == 8 && std::all_of(text.begin(), text.end(), faAlnum);
}

bool filterNameValid(std::string_view text) {
  return !text.empty() && text.size() <= 64 && faAlnumLower(text.front()) && faNameChars(text, false);
}

bool isFilteredConversationsFile(std::string_view name) {
  constexpr std::string_view kPrefix = "conversations_";
  if (!faStartsWithFold(name, kPrefix) || !faEndsWithFold(name, ".json")) return false;
  // The subtraction can't wrap: the prefix holds no '.', so a name passing both tests has prefix
  // and ending side by side without overlap, at least 19 bytes together. At exactly 19 the rest is
  // empty and no kind matches.
  std::string_view rest = name.substr(kPrefix.size(), name.size() - kPrefix.size() - 5);
  for (std::string_view kind : {std::string_view("msgfilter_"), std::string_view("msg_")}) {
    if (faStartsWithFold(rest, kind) && faNameChars(rest.substr(kind.size()), true)) return true;
  }
  return false;
}

std::optional<std::string> filteredMessagesFileStem(std::string_view name) {
  constexpr std::string_view kPrefix = "messages_";
  // The length test comes first because stem.front() below needs at least one character.
  if (name.size() <= kPrefix.size() + 5 || !faStartsWithFold(name, kPrefix) || !faEndsWithFold(name, ".json")) {
    return std::nullopt;
  }
  std::string_view stem = name.substr(kPrefix.size(), name.size() - kPrefix.size() - 5);
  if (!faAlnumLower(faLowerASCII(stem.front())) || !faNameChars(stem, true)) return std::nullopt;
  // The stem keeps the case it had in the name: "Messages_Quote_part2.json" gives "Quote_part2".
  return std::string(stem);
}

// Counts digits from the end, then looks for "_part" right before them. "abc_part12" has two
// digits and leaves "abc_part"; "abc_part" has none and fails.
bool hasPartSuffix(std::string_view stem) {
  std::size_t digits = 0;
  while (digits < stem.size() && strutil::IsASCIIDigit(stem[stem.size() - 1 - digits])) ++digits;
  if (digits == 0) return false;
  return faEndsWithFold(stem.substr(0, stem.size() - digits), "_part");
}

// --- artifact names --------------------------------------------------------

std::string conversationFilterKey(const ConversationFilterOptions& o) {
  // Parts are added in a fixed order, so equal sets of predicates give equal keys. The key becomes
  // part of the file name in convFilterConversationFileName, so renaming or reordering parts
  // changes the names of later results.
  std::vector<std::string> parts;
  auto set = [&](bool on, std::string part) {
    if (on) parts.push_back(std::move(part));
  };
  // Text made only of white space counts as not set.
  auto text = [](const std::string& s) { return !strutil::Blank(s); };
  set(o.Unread, "unread");
  set(o.BuyerUnread, "buyer-unread");
  set(text(o.Stage), "stage-" + strutil::Lower(strutil::Trim(o.Stage)));
  set(o.MinUnreadCount > 0, "min-unread-count");
  set(o.SinceHours > 0 || o.SinceDays > 0 || text(o.SinceDate), "activity-time");
  set(o.NewInquiryWithinDays > 0, "new-inquiry-within-days");
  set(text(o.Country), "country");
  set(text(o.ContactLevel), "contact-level");
  set(text(o.ContactName), "contact-name");
  set(text(o.ContactZelID), "contact-zel-id");
  set(text(o.ContactLoginID), "contact-login-id");
  set(text(o.SellerName), "seller-name");
  set(text(o.SellerZelID), "seller-zel-id");
  set(text(o.SellerLoginID), "seller-login-id");
  set(!o.Tags.empty(), strutil::EqualFold(strutil::Trim(o.TagMatch), "all") ? "tag-all" : "tag");
  // Since values other than the stage are left out, filters for country "US" and "DE" share one
  // key, and so one conversation file name.
  return parts.empty() ? "all" : strutil::Join(parts, "__");
}

std::string safeFilterArtifactSuffix(std::string_view text) {
  const std::string trimmed = strutil::Trim(text);
  if (trimmed.size() <= 64) return trimmed;
  // The digest covers the whole trimmed text, not just the head, so long keys that begin alike
  // still get different endings.
  const std::string sum = strutil::SHA256Hex(trimmed);
  std::string head;
  const std::size_t first = trimmed.find("__");
  if (first == std::string::npos) {
    head = trimmed;
  } else {
    // Keeps the first two "__" pieces readable: "unread__buyer-unread__stage-payment__..." gets
    // the head "unread__buyer-unread". Text with fewer than two separators is its own head.
    const std::size_t second = trimmed.find("__", first + 2);
    head = second == std::string::npos ? trimmed : trimmed.substr(0, second);
  }
  // 54 bytes of head, two underscores and eight digits add up to the 64-byte limit. Separators
  // left at the cut are dropped so that they don't run into the "__" that follows.
  if (head.size() > 54) {
    head.resize(54);
    while (!head.empty() && (head.back() == '_' || head.back() == '-')) head.pop_back();
  }
  return head + "__" + sum.substr(0, 8);
}

std::string messageIntentArtifactSuffix(const std::vector<std::string>& behaviorIDs,
                                                    const std::vector<std::string>& categories,
                                                    std::string_view matchMode) {
  std::vector<std::string> all = behaviorIDs;
  all.insert(all.end(), categories.begin(), categories.end());
  // Sorting makes the name independent of the order in which the caller lists ids and categories.
  // Duplicates stay and count as separate elements.
  std::sort(all.begin(), all.end());
  if (all.empty()) return "unknown";
  const std::string joined = strutil::Join(all, "__");
  // With a single element "any" and "all" select the same thing, so the mode is left out of the
  // name.
  if (all.size() == 1) return safeFilterArtifactSuffix(joined);
  std::string mode = strutil::Lower(strutil::Trim(matchMode));
  if (mode.empty()) mode = "any";
  return safeFilterArtifactSuffix(mode + "__" + joined);
}

std::optional<std::string> convFilterConversationNameFromMessage(std::string_view path) {
  return faMapName(path, "messages_convfilter_", "conversations_convfilter_");
}

std::optional<std::string> msgFilterMessageNameFromConversation(std::string_view path) {
  return faMapName(path, "conversations_msgfilter_", "messages_msgfilter_");
}

std::optional<std::string> msgFilterConversationNameFromMessage(std::string_view path) {
  return faMapName(path, "messages_msgfilter_", "conversations_msgfilter_");
}

std::string convFilterConversationFileName(const ConversationFilterOptions& options) {
  return "conversations_convfilter_" + safeFilterArtifactSuffix(conversationFilterKey(options)) +
         ".json";
}

// --- filters directory -----------------------------------------------------

std::string filterDirFor(std::string_view path, std::string_view filterID) {
  const std::string cleaned = storedata::chatAnalysisCleanSlashPath(path);
  // Three shapes of path lead to one directory. For id "ab12cd34", "sessions", "sessions/ab12cd34"
  // and "sessions/ab12cd34/filters" all give "sessions/ab12cd34/filters", so passing an earlier
  // result back in does not nest it again.
  const std::string last = faBase(cleaned);
  if (last == kFiltersDirName) {
    const std::size_t slash = cleaned.rfind('/');
    // A bare "filters" has the parent ".", and "/filters" has "/". Neither names the run, so both
    // fall through and are treated as a sessions root, as is the filters directory of another id.
    const std::string parent = slash == std::string::npos ? "." : (slash == 0 ? "/" : cleaned.substr(0, slash));
    if (faBase(parent) == filterID) return cleaned;
  }
  if (last == filterID) return faJoin(cleaned, kFiltersDirName);
  return faJoin(faJoin(cleaned, filterID), kFiltersDirName);
}

// --- buyer folders ---------------------------------------------------------

std::string conversationBuyerKey(const jsonstrict::Value& c) {
  // The identifier keeps its case while the name is lowered: "AB1" and "ab1" are two buyers, "Ann
  // Lee" and " ann lee " are one. existingBuyerDirOwner must build its result the same way, or a
  // buyer would not recognise its own folder.
  std::string key = storedata::chatAnalysisIDString(jsonstrict::Member(c, "contactZelId"));
  if (key.empty()) key = strutil::Trim(unicodeLower(strutil::Trim(storedata::chatAnalysisString(jsonstrict::Member(c, "contactName")))));
  if (key.empty()) key = strutil::Trim(storedata::chatAnalysisString(jsonstrict::Member(c, "conversationId")));
  return key;
}

std::string safeBuyerDirName(std::string_view text, std::string_view fallback) {
  const std::string lower = unicodeLower(strutil::Trim(text));
  std::string out;
  // A run of dropped characters is only remembered here and written as one '_' before the next
  // kept character. That is why the result has no leading or trailing underscore: "__O'Brien__"
  // becomes "o_brien".
  bool gap = false;
  for (std::size_t i = 0; i < lower.size();) {
    const strutil::Rune r = strutil::DecodeRune(lower, i);
    // Keeps letters and numbers of every script. Invalid UTF-8, punctuation and '_' itself all
    // count as a gap.
    const bool keep = r.valid && (U_GET_GC_MASK(static_cast<UChar32>(r.cp)) & (U_GC_L_MASK | U_GC_N_MASK)) != 0;
    if (keep) {
      if (gap && !out.empty()) out.push_back('_');
      gap = false;
      out.append(lower, i, r.size);
    } else {
      gap = true;
    }
    i += r.size;
  }
  if (out.empty()) {
    // The fallback is only trimmed and lowered, not filtered: " Fall Back " gives "fall back".
    // Callers that need a strict name must pass a clean one.
    out = unicodeLower(strutil::Trim(fallback));
    if (out.empty()) out = "unknown_buyer";
  }
  const std::vector<std::string> cps = faCodePoints(out);
  if (cps.size() > kFaBuyerDirMax) out = faJoinRange(cps, 0, kFaBuyerDirMax);
  // Runs after the cut, on the final text. The added '_' can't break the length limit because
  // device names have three or four characters.
  if (faWindowsDeviceName(unicodeLower(out))) out = "_" + out;
  return out;
}

std::string buyerDirName(std::string_view contactZelID, std::string_view contactName) {
  const std::string id = safeBuyerDirName(contactZelID, "unknown_contact");
  const std::string name = safeBuyerDirName(contactName, "unknown_buyer");
  // The second pass applies the length limit to the joined text. It also removes a '_' put before
  // a device name: "con" becomes "_con" alone, but the joined result is "con_unknown_buyer".
  return safeBuyerDirName(id + "_" + name, id);
}

std::string buyerDirNameWithSuffix(std::string_view name, std::string_view suffix) {
  std::string component = safeBuyerDirName(suffix, "buyer");
  std::vector<std::string> suffixCps = faCodePoints(component);
  // Keeps the tail of a long suffix, so an MD5 digest of 32 digits contributes its last 24.
  if (suffixCps.size() > 24) {
    component = faJoinRange(suffixCps, suffixCps.size() - 24, suffixCps.size());
    suffixCps = faCodePoints(component);
  }
  const std::vector<std::string> baseCps = faCodePoints(faStripUnderscores(name));
  // The suffix is kept whole and the base gives way: with 24 code points of suffix, 80 - 1 - 24
  // leaves 55 for the base.
  const std::size_t room = std::max<std::size_t>(1, kFaBuyerDirMax - 1 - suffixCps.size());
  return faJoinRange(baseCps, 0, room) + "_" + component;
}

std::string existingBuyerDirOwner(std::string_view dir) {
  // messages.json is consulted when conversations.json can't be read or its meta names no buyer.
  // An empty result means the folder has no known owner, and buyerFolderAssignments takes it as
  // free.
  for (const char* file : {"conversations.json", "messages.json"}) {
    auto doc = readJSONFile(faJoin(dir, file));
    if (!doc) continue;
    const jsonstrict::Value* meta = jsonstrict::Member(*doc, "meta");
    if (!meta || !meta->is_object()) continue;
    std::string owner = storedata::chatAnalysisIDString(jsonstrict::Member(*meta, "contactZelId"));
    if (owner.empty()) owner = unicodeLower(strutil::Trim(storedata::chatAnalysisString(jsonstrict::Member(*meta, "contactName"))));
    if (!owner.empty()) return owner;
  }
  return {};
}

std::map<std::string, std::string> buyerFolderAssignments(const std::vector<jsonstrict::Value>& conversations,
                                                                      std::string_view root) {
  std::map<std::string, std::string> assignment;
  std::map<std::string, std::string> folderByKey;
  std::map<std::string, std::string> ownerByName;  // lower-cased folder name -> buyer key
  // Names claimed during this call come first, because nothing is written to disk here and a
  // lookup there would miss them. Lowering the name makes folders that differ only in case count
  // as one, as they do on case-insensitive file systems.
  auto ownerOf = [&](const std::string& name) -> std::string {
    if (auto it = ownerByName.find(unicodeLower(name)); it != ownerByName.end()) return it->second;
    return existingBuyerDirOwner(faJoin(root, name));
  };
  for (const jsonstrict::Value& c : conversations) {
    const std::string conversationID = storedata::chatAnalysisString(jsonstrict::Member(c, "conversationId"));
    if (conversationID.empty()) continue;
    const std::string key = conversationBuyerKey(c);
    // A buyer seen before keeps the first folder even if the contact name has changed: id 7 as
    // "Ann" and then "Bob" stays in "7_ann".
    if (auto it = folderByKey.find(key); it != folderByKey.end()) {
      assignment[conversationID] = it->second;
      continue;
    }
    const std::string id = storedata::chatAnalysisIDString(jsonstrict::Member(c, "contactZelId"));
    const std::string plain = buyerDirName(id, storedata::chatAnalysisString(jsonstrict::Member(c, "contactName")));
    std::string name = plain;
    std::string owner = ownerOf(name);
    // A clash is resolved with the identifier, then the key's digest, then
    // numbered digests, until no other buyer owns the name: two buyers in one
    // folder would mix their replies and receipts.
    for (int attempt = 0; !owner.empty() && owner != key; ++attempt) {
      std::string suffix;
      if (attempt == 0 && !id.empty()) {
        suffix = id;
      } else {
        // Without an identifier the digests start at attempt 0, with one at attempt 1. Round 0
        // hashes the key alone, later rounds add their number so that each try gives a new digest.
        const int round = attempt - (id.empty() ? 0 : 1);
        suffix = strutil::MD5Hex(round == 0 ? key : fmt::format("{}\n{}", key, round));
      }
      // Built from `plain` each time, so failed suffixes don't pile up.
      name = buyerDirNameWithSuffix(plain, suffix);
      owner = ownerOf(name);
    }
    // Claims the name before the next conversation is handled. Earlier conversations therefore win
    // the plain name, and the input order decides who gets a suffix.
    ownerByName[unicodeLower(name)] = key;
    const std::string folder = faJoin(root, name);
    folderByKey[key] = folder;
    assignment[conversationID] = folder;
  }
  return assignment;
}

jsonstrict::Value buyerFileMeta(const jsonstrict::Value& sourceMeta, const jsonstrict::Value& conversation,
                                            std::int64_t count) {
  jsonstrict::Value meta = jsonstrict::Value::object();
  meta["contactName"] = storedata::chatAnalysisString(jsonstrict::Member(conversation, "contactName"));
  for (const char* key : {"contactZelId", "sellerZelId"}) {
    const std::string id = storedata::chatAnalysisIDString(jsonstrict::Member(conversation, key));
    // A missing identifier is written as null, while a missing name becomes an empty string.
    meta[key] = id.empty() ? jsonstrict::Value(nullptr) : jsonstrict::Value(id);
  }
  meta["totalConversations"] = count;
  if (sourceMeta.is_object()) {
    for (const char* key : {"startDate", "endDate", "scope", "filter_id", "filterDescription", "sourceConversationFile"}) {
      // Copies only keys that are present, with null kept as null. None of them is a buyer field
      // set above, so the source can't overwrite those.
      if (auto it = sourceMeta.find(key); it != sourceMeta.end()) meta[key] = *it;
    }
  }
  return meta;
}

}  // namespace sellbox::app::chatanalysis
