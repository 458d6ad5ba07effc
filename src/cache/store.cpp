// The on-disk cache of catalog snapshots (registry, tools per server, domain detail, failed domains) and of
// keyed entries with their saved_at. Every file is written atomically under a sanitised key inside the store
// directory, and a format-version mismatch wipes the whole directory before anything is read.
#include "cache/store.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cache/internal/files.hpp"
#include "cache/internal/rawjson.hpp"
#include "jsonstrict/json.hpp"
#include "pathutils/beneath.hpp"
#include "strutil/base64.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::cache {

namespace ci = cache_internal;

namespace {

// Layout below a store's folder: the metadata file, keyed entries (.json and .bin) and the
// partitions folder lie directly in it; the registry and failed-domain files and the tools and
// detail folders lie in its snapshots folder.
constexpr std::string_view kMetadataFile = "metadata.json";
constexpr std::string_view kSnapshotsDir = "snapshots";
constexpr std::string_view kPartitionsDir = "partitions";
constexpr std::string_view kRegistryFile = "registry.json";
constexpr std::string_view kFailedDomainsFile = "incomplete_domains.json";
constexpr std::string_view kToolsDir = "tools";
constexpr std::string_view kDetailDir = "detail";

using Members = std::vector<std::pair<std::string, std::string_view>>;

// The last occurrence of a member wins, as when a record is decoded field by
// field; nullptr when absent.
const std::string_view* findMember(const Members& members, std::string_view key) {
  // The result points into `members`, so it holds only while that vector is neither changed nor
  // destroyed.
  const std::string_view* found = nullptr;
  for (const auto& [k, v] : members) {
    if (k == key) found = &v;
  }
  return found;
}

errors::Error typeError(std::string_view field, std::string_view want) {
  return errors::New(fmt::format("json: cannot decode field {} as {}", field, want));
}

// Separates no time from a bad time: an absent or null member gives an empty optional, while a
// value that is not a string or does not parse is an error.
std::expected<std::optional<TimePoint>, errors::Error> readTime(const Members& members, std::string_view key) {
  const auto* raw = findMember(members, key);
  if (raw == nullptr || *raw == "null") return std::optional<TimePoint>{};
  if (raw->empty() || raw->front() != '"') return std::unexpected(typeError(key, "a timestamp"));
  auto text = ci::DecodeString(*raw);
  if (!text) return std::unexpected(text.error());
  auto t = ParseTimestamp(*text);
  if (!t) {
    return std::unexpected(
        errors::New(fmt::format("parsing time {} as RFC 3339: cannot parse", strutil::Quote(*text))));
  }
  return std::optional<TimePoint>(*t);
}

// An absent or null member reads as the empty string, so callers cannot tell it from a stored
// `""`.
std::expected<std::string, errors::Error> readString(const Members& members, std::string_view key) {
  const auto* raw = findMember(members, key);
  if (raw == nullptr || *raw == "null") return std::string();
  if (raw->empty() || raw->front() != '"') return std::unexpected(typeError(key, "a string"));
  return ci::DecodeString(*raw);
}

// Copies the member's JSON bytes, because the view would die with the record. An absent member
// gives an empty string, while a stored null gives the four characters `null`.
std::string readRaw(const Members& members, std::string_view key) {
  const auto* raw = findMember(members, key);
  return raw == nullptr ? std::string() : std::string(*raw);
}

// A decoded record file: the member views point into `bytes`, which lives on
// the heap so that moving the record keeps them valid.
struct Record {
  std::unique_ptr<std::string> bytes;
  Members members;
};

std::expected<Record, errors::Error> readRecord(const std::string& path) {
  auto bytes = ci::ReadFile(path);
  if (!bytes) return std::unexpected(bytes.error());
  // A short std::string keeps its characters inside the object itself, so views into a plain
  // member would dangle once the record is returned or moved.
  Record record{std::make_unique<std::string>(std::move(*bytes)), {}};
  // Must read the heap string: `bytes` has just been moved from.
  auto members = ci::ObjectMembers(*record.bytes);
  if (!members) return std::unexpected(members.error());
  record.members = std::move(*members);
  return record;
}

// A snapshot file: when it was saved and its payload, and for the keyed
// kinds the member `keyName` into `snap.*key`. The loader sets Freshness.
template <class Snapshot>
std::expected<Snapshot, errors::Error> readSnapshot(const std::string& path, std::string_view keyName = {},
                                                    std::string Snapshot::*key = nullptr) {
  auto members = readRecord(path);
  if (!members) return std::unexpected(members.error());
  Snapshot snap;
  auto saved = readTime(members->members, "saved_at");
  if (!saved) return std::unexpected(saved.error());
  snap.SavedAt = *saved;
  // The registry loader passes no key. The keyed loaders name both sides, for example `server_key`
  // and &ToolsSnapshot::ServerKey, so one template serves the three kinds.
  if (key != nullptr) {
    auto value = readString(members->members, keyName);
    if (!value) return std::unexpected(value.error());
    snap.*key = std::move(*value);
  }
  snap.Payload = readRaw(members->members, "payload");
  return snap;
}

// The result is pasted unquoted after `"payload":`, so an empty payload has to become null to keep
// the record valid JSON. Compacting also rejects a malformed payload before a file is touched.
std::expected<std::string, errors::Error> compactPayload(std::string_view payload) {
  if (payload.empty()) return std::string("null");
  return ci::CompactJSON(payload);
}

// The window is inclusive: with a window of 60 s, an entry exactly 60 s old is still fresh.
// Without a saved time the answer is stale.
std::string freshness(TimePoint now, const std::optional<TimePoint>& saved, std::chrono::nanoseconds window) {
  if (!saved) return std::string(kStale);
  return now - *saved <= window ? std::string(kFresh) : std::string(kStale);
}

// The quotes come with the result, so format strings that use it put none around the placeholder.
std::string jsonKey(std::string_view key) { return ci::EncodeString(key); }

errors::Error invalidExactKey() { return errors::New("invalid exact cache key"); }

}  // namespace

// --- keys and timestamps ---

std::string SanitizeKey(std::string_view key) {
  // `a/b:c` becomes `a_b_c`. The mapping cannot be undone from the file name, so
  // ListToolsSnapshotKeys takes the key from the record instead.
  std::string out(key);
  for (char& c : out) {
    if (c == '/' || c == '\\' || c == ':' || c == ' ') c = '_';
  }
  return out;
}

// Gives the file stem for a key. Separators are already replaced by then, which leaves the empty
// name, the two dot names and an embedded NUL, at which a C path would be cut short.
std::expected<std::string, errors::Error> FileKey(std::string_view key) {
  std::string safe = SanitizeKey(key);
  if (safe.empty() || safe == "." || safe == ".." || safe.find('\0') != std::string::npos) {
    return std::unexpected(errors::New(fmt::format("invalid cache key {}", strutil::Quote(key))));
  }
  return safe;
}

// Accepts 1 to 256 characters, the first a letter or digit, the rest letters, digits, dot,
// underscore or hyphen. SanitizeKey leaves such a key unchanged, and DeleteExactSnapshot depends
// on that when it uses the key as a file stem directly.
bool ValidExactKey(std::string_view key) {
  if (key.empty() || key.size() > 256 || key == "." || key == "..") return false;
  // Plain range tests do not depend on the locale and are well defined for negative char values,
  // unlike std::isalnum.
  auto alnum = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!alnum(key.front())) return false;
  return std::all_of(key.begin(), key.end(), [&](char c) { return alnum(c) || c == '.' || c == '_' || c == '-'; });
}

// Writes UTC with a `Z` and as many fraction digits as are needed, at most nine; ParseTimestamp
// reads this form back.
std::string FormatTimestamp(TimePoint t) {
  using namespace std::chrono;
  auto ns = time_point_cast<nanoseconds>(t);
  // floor, not a truncating cast, gives the earlier day for times before 1970, so the time of day
  // below is not negative.
  auto day = floor<days>(ns);
  year_month_day ymd{day};
  hh_mm_ss<nanoseconds> hms{ns - day};
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                hms.hours().count(), hms.minutes().count(), hms.seconds().count());
  auto frac = hms.subseconds().count();
  if (frac != 0) {
    // Padding to nine digits keeps leading zeros: 50 ms is 50000000 ns, printed as `050000000` and
    // trimmed to `05`. As the fraction is not zero, at least one digit survives the trimming.
    std::string digits = fmt::format("{:09}", frac);
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    out += '.';
    out += digits;
  }
  out += 'Z';
  return out;
}

std::optional<TimePoint> ParseTimestamp(std::string_view s) {
  using namespace std::chrono;
  // Reads exactly `len` digits at `at`. It checks the bounds itself, so it may be called past the
  // end of the text, and it leaves `out` untouched on failure.
  auto num = [&](std::size_t at, std::size_t len, int& out) {
    if (at + len > s.size()) return false;
    int v = 0;
    for (std::size_t i = at; i < at + len; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      v = v * 10 + (s[i] - '0');
    }
    out = v;
    return true;
  };
  int Y, M, D, h, m, sec;
  // The order matters: the length test has to run before the direct indexing that follows it. The
  // fixed part, such as `2024-01-02T03:04:05`, is 19 characters.
  if (!num(0, 4, Y) || s.size() < 19 || s[4] != '-' || !num(5, 2, M) || s[7] != '-' || !num(8, 2, D) ||
      s[10] != 'T' || !num(11, 2, h) || s[13] != ':' || !num(14, 2, m) || s[16] != ':' || !num(17, 2, sec)) {
    return std::nullopt;
  }
  // A seconds value of 60 is rejected, so leap seconds do not parse.
  if (h > 23 || m > 59 || sec > 59) return std::nullopt;
  year_month_day ymd{year{Y}, month{static_cast<unsigned>(M)}, day{static_cast<unsigned>(D)}};
  // Catches what digit checks cannot, such as month 13 or 30 February.
  if (!ymd.ok()) return std::nullopt;
  std::size_t i = 19;
  std::int64_t fracNs = 0;
  if (i < s.size() && (s[i] == '.' || s[i] == ',')) {
    ++i;
    std::size_t start = i;
    int digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Digits after the ninth are skipped, not rounded, which also keeps the sum within 64 bits.
      if (digits < 9) {
        fracNs = fracNs * 10 + (s[i] - '0');
        ++digits;
      }
      ++i;
    }
    // A point or comma must be followed by at least one digit.
    if (i == start) return std::nullopt;
    // Scales a short fraction to nanoseconds: `.5` is read as 5 with one digit, then multiplied by
    // ten eight times to give 500000000.
    for (; digits < 9; ++digits) fracNs *= 10;
  }
  // The zone is mandatory, so a text that stops after the seconds or fraction is refused.
  if (i >= s.size()) return std::nullopt;
  int offsetMinutes = 0;
  if (s[i] == 'Z') {
    ++i;
  } else if (s[i] == '+' || s[i] == '-') {
    int oh, om;
    // The bounds test must precede the look at the colon; the two num calls guard themselves.
    if (!num(i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' || !num(i + 4, 2, om) || oh > 23 || om > 59) {
      return std::nullopt;
    }
    // Takes the sign from s[i], so it must run before `i` moves past the six characters of the
    // offset.
    offsetMinutes = (oh * 60 + om) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return std::nullopt;
  }
  // Trailing text after the zone makes the whole timestamp invalid.
  if (i != s.size()) return std::nullopt;
  // The offset is subtracted to reach UTC: 12:00 at `+02:00` has an offset of 120 minutes and
  // becomes 10:00, while `-01:30` adds 90 minutes.
  auto tp = sys_days{ymd} + hours{h} + minutes{m} + seconds{sec} + nanoseconds{fracNs} - minutes{offsetMinutes};
  // Reduces to the system clock's own resolution, which may be coarser than nanoseconds.
  return time_point_cast<system_clock::duration>(tp);
}

// An unknown saved time asks for revalidation, and so does an age exactly equal to
// kRevalidateAfter.
bool ShouldRevalidate(TimePoint now, std::optional<TimePoint> saved_at) {
  if (!saved_at) return true;
  return now - *saved_at >= kRevalidateAfter;
}

// Returns keys that are new, altered or gone. With previous {a, b} and current {a with another
// endpoint, c}, the result is {a, b, c}.
std::set<std::string> ChangedServerKeys(const std::vector<ServerFingerprint>& previous,
                                        const std::vector<ServerFingerprint>& current) {
  // The pointers refer to elements of `previous`, which must stay unchanged during the call. If a
  // key occurs twice there, the later fingerprint is the one compared.
  std::map<std::string, const ServerFingerprint*> index;
  for (const auto& fp : previous) index[fp.Key] = &fp;
  std::set<std::string> changed;
  std::set<std::string> seen;
  for (const auto& fp : current) {
    seen.insert(fp.Key);
    auto it = index.find(fp.Key);
    if (it == index.end() || it->second->Endpoint != fp.Endpoint || it->second->DetailURL != fp.DetailURL) {
      changed.insert(fp.Key);
    }
  }
  // Second pass for keys that only the previous list has; the first loop cannot see them.
  for (const auto& [key, fp] : index) {
    if (!seen.contains(key)) changed.insert(key);
  }
  return changed;
}

// --- Store ---

Store::Store(std::string dir) : Store(std::move(dir), Clock{}) {}

// Members are initialised in the order the class declares them, so dir_ has to be declared ahead
// of root_: it copies `dir` before root_ moves from it.
Store::Store(std::string dir, Clock now) : dir_(dir), root_(std::move(dir)), now_(std::move(now)) {}

// Keeps the folder this store writes to apart from the top cache folder. WithPartition uses it so
// that refuseLinks can still check from the top downwards.
Store::Store(std::string dir, std::string root, Clock now)
    : dir_(std::move(dir)), root_(std::move(root)), now_(std::move(now)) {}

// Run before a file operation starts. It fails only for a symbolic link at root_ or on the way
// from there down to dir_; a folder that is missing passes, because the operation may be about to
// create it.
std::expected<void, errors::Error> Store::refuseLinks() const {
  const auto refused = [](const std::string& path) {
    return std::unexpected(errors::New(fmt::format(
        "cache folder {} is a symbolic link; it is neither followed nor replaced", strutil::Quote(path))));
  };
  // The cache folder opened as the configuration folder's own folders are.
  const std::string base(pathutils::SlashBase(root_));
  if (!base.empty() && base != "." && base != "..") {
    // Opens without creating, so a mere read or delete does not leave a new cache folder behind.
    auto opened = pathutils::OpenConfigFolder(pathutils::SlashDir(root_), base, /*create=*/false);
    // Any other fault (no folder, not a folder) is the operation's to tell.
    struct stat st {};
    // The failed open alone is not enough to refuse: lstat, which looks at the link and not its
    // target, has to confirm that root_ is one.
    if (!opened && ::lstat(root_.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return refused(root_);
  }
  // A partition's folders below it.
  if (dir_ != root_ && dir_.starts_with(root_ + "/")) {
    std::string at = root_;
    // With root `/c` and folder `/c/partitions/p`, this checks `/c/partitions` and then
    // `/c/partitions/p`.
    for (const auto& part : strutil::Split(dir_.substr(root_.size() + 1), "/")) {
      if (part.empty()) continue;
      at = ci::JoinPath(at, part);
      struct stat st {};
      // A level that does not exist makes lstat fail and is passed over, so a partition not yet
      // created is accepted.
      if (::lstat(at.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return refused(at);
    }
  }
  return {};
}

// An empty clock, as the one-argument constructor passes, means the system clock.
TimePoint Store::Now() const { return now_ ? now_() : std::chrono::system_clock::now(); }

// Gives a second store on the same folders with another clock; this store keeps its own.
Store Store::WithNowFunc(Clock now) const { return Store(dir_, root_, std::move(now)); }

// The name is trimmed first, so ` a ` and `a` are one partition, and a blank name means this store
// itself.
std::expected<Store, errors::Error> Store::WithPartition(std::string_view name) const {
  std::string trimmed = strutil::Trim(name);
  if (trimmed.empty()) return *this;
  auto key = FileKey(trimmed);
  if (!key) return std::unexpected(key.error());
  // Builds on dir_, not root_, so a partition of a partition nests below it. The root is handed on
  // unchanged.
  return Store(ci::JoinPath(ci::JoinPath(dir_, kPartitionsDir), *key), root_, now_);
}

// Returns false when the stored version matches and true when the folder was wiped and marked
// anew. Call it before saving anything: on the top store a wipe takes the partitions along, on a
// partition only that partition's files.
std::expected<bool, errors::Error> Store::EnsureFormatVersion(int version) {
  // A link planted in the store's place is neither followed into nor
  // wiped and replaced: the folder is refused by name, and left as it is.
  if (auto safe = refuseLinks(); !safe) return std::unexpected(safe.error());
  // Looks at dir_ once more whether or not it can be opened, unlike the root check in refuseLinks,
  // because the steps below delete the folder's contents.
  struct stat st {};
  if (::lstat(dir_.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    return std::unexpected(errors::New(fmt::format(
        "cache folder {} is a symbolic link; it is neither followed nor replaced", strutil::Quote(dir_))));
  }
  const std::string marker = ci::JoinPath(dir_, kMetadataFile);
  // A missing or unreadable marker, malformed JSON, a non-integer version and a different version
  // all lead to the same wipe; only an exact integer match returns early.
  if (auto bytes = ci::ReadFile(marker)) {
    auto decoded = jsonstrict::Decode(*bytes);
    if (decoded && decoded->is_object()) {
      auto it = decoded->find("format_version");
      if (it != decoded->end() && it->is_number_integer() && it->get<std::int64_t>() == version) return false;
    }
  }
  (void)ci::RemoveAll(dir_);
  if (auto made = ci::MkdirAll(dir_); !made) {
    return std::unexpected(errors::Wrapf("create cache dir after version wipe", made.error()));
  }
  // Written last: if the call fails or stops after the wipe, no marker exists and the next call
  // starts over. Doubled braces print single ones, so version 3 gives `{"format_version":3}`.
  auto written = ci::WriteFileAtomic(marker, fmt::format("{{\"format_version\":{}}}", version));
  if (!written) return std::unexpected(written.error());
  return true;
}

// Takes the version marker with it, so the next EnsureFormatVersion recreates the folder and
// returns true.
std::expected<void, errors::Error> Store::Clean() const {
  if (auto safe = refuseLinks(); !safe) return std::unexpected(safe.error());
  return ci::RemoveAll(dir_);
}

std::expected<void, errors::Error> Store::Set(std::string_view key, std::string_view data) const {
  if (auto safe = refuseLinks(); !safe) return std::unexpected(safe.error());
  auto stem = FileKey(key);
  if (!stem) return std::unexpected(stem.error());
  if (auto made = ci::MkdirAll(dir_); !made) return std::unexpected(errors::Wrapf("create cache dir", made.error()));
  // Base64 lets arbitrary bytes sit in a JSON string without escaping. Get reverses it.
  std::string body = fmt::format("{{\"saved_at\":\"{}\",\"data\":\"{}\"}}", FormatTimestamp(Now()),
                                 strutil::Base64Encode(data));
  return ci::WriteFileAtomic(ci::JoinPath(dir_, *stem + ".json"), body);
}

// Reads what Set wrote. A missing file or a malformed record is an error, but a record without a
// saved time or data still loads, with that field left empty.
std::expected<Entry, errors::Error> Store::Get(std::string_view key) const {
  if (auto safe = refuseLinks(); !safe) return std::unexpected(safe.error());
  auto stem = FileKey(key);
  if (!stem) return std::unexpected(stem.error());
  auto members = readRecord(ci::JoinPath(dir_, *stem + ".json"));
  if (!members) return std::unexpected(members.error());
  Entry entry;
  auto saved = readTime(members->members, "saved_at");
  if (!saved) return std::unexpected(saved.error());
  entry.SavedAt = *saved;
  if (const auto* raw = findMember(members->members, "data"); raw != nullptr && *raw != "null") {
    // The length test protects the subtraction in the substr below.
    if (raw->size() < 2 || raw->front() != '"') return std::unexpected(typeError("data", "base64 text"));
    // Base64 text needs no JSON escapes; only an escaped one is decoded first.
    std::string unescaped;
    // A view into the record's bytes, so `members` has to outlive the decoding.
    std::string_view text = raw->substr(1, raw->size() - 2);
    if (text.find('\\') != std::string_view::npos) {
      auto decoded = ci::DecodeString(*raw);
      if (!decoded) return std::unexpected(decoded.error());
      unescaped = std::move(*decoded);
      // The view now refers to `unescaped`, which is declared outside this block for that reason.
      text = unescaped;
    }
    auto data = strutil::Base64Decode(text);
    if (!data) {
      return std::unexpected(errors::New(data.error().badLength
                                             ? std::string("illegal base64 data: length is not a multiple of 4")
                                             : fmt::format("illegal base64 data at input byte {}", data.error().offset)));
    }
    entry.Data = std::move(*data);
  }
  return entry;
}

namespace {

// "<magic>\n<saved_at>\n" and then the bytes.
constexpr std::string_view kBinaryMagic = "sellbox-cache-bytes 1";

}  // namespace

// Stores the bytes without base64, under the same stem as Set but with the .bin extension, so one
// key can hold both kinds of entry side by side.
std::expected<void, errors::Error> Store::SetBinary(std::string_view key, std::string_view data) const {
  if (auto safe = refuseLinks(); !safe) return std::unexpected(safe.error());
  auto stem = FileKey(key);
  if (!stem) return std::unexpected(stem.error());
  if (auto made = ci::MkdirAll(dir_); !made) return std::unexpected(errors::Wrapf("create cache dir", made.error()));
  std::string body = fmt::format("{}\n{}\n", kBinaryMagic, FormatTimestamp(Now()));
  // Appended raw after the header. Newlines or NULs in the data do no harm, since GetBinary stops
  // looking after the second line break.
  body.append(data);
  return ci::WriteFileAtomic(ci::JoinPath(dir_, *stem + ".bin"), body);
}

std::expected<Entry, errors::Error> Store::GetBinary(std::string_view key) const {
  if (auto safe = refuseLinks(); !safe) return std::unexpected(safe.error());
  auto stem = FileKey(key);
  if (!stem) return std::unexpected(stem.error());
  auto bytes = ci::ReadFile(ci::JoinPath(dir_, *stem + ".bin"));
  if (!bytes) return std::unexpected(bytes.error());
  const std::string_view text = *bytes;
  // Index of the first timestamp character: the magic is 21 characters, its newline has index 21,
  // and the stamp starts at 22.
  const std::size_t stamp = kBinaryMagic.size() + 1;
  // Searching from past the end of a short file yields npos, which the test below turns into an
  // error.
  const std::size_t end = text.find('\n', stamp);
  // The size test has to come before the indexing of the newline after the magic.
  if (!text.starts_with(kBinaryMagic) || text.size() < stamp || text[stamp - 1] != '\n' ||
      end == std::string_view::npos) {
    return std::unexpected(errors::New(fmt::format("cache entry {} is not a byte entry", strutil::Quote(key))));
  }
  // Unlike Get, a byte entry without a readable time is refused.
  auto saved = ParseTimestamp(text.substr(stamp, end - stamp));
  if (!saved) return std::unexpected(errors::New(fmt::format("cache entry {} has no saved time", strutil::Quote(key))));
  Entry entry;
  entry.SavedAt = *saved;
  // Erasing shifts the string that `text` views, so the stamp must be parsed before this. For
  // `2024-01-02T03:04:05Z` the second newline is at 42 and 43 bytes are removed, leaving the data.
  bytes->erase(0, end + 1);
  entry.Data = std::move(*bytes);
  return entry;
}

bool Store::IsFresh(std::string_view key, std::chrono::nanoseconds max_age) const {
  auto entry = Get(key);
  if (!entry || !entry->SavedAt) return false;
  return Now() - *entry->SavedAt < max_age;
}

// An unreadable or absent entry asks for revalidation.
bool Store::ShouldRevalidate(std::string_view key) const {
  auto entry = Get(key);
  if (!entry) return true;
  // The namespace is needed because the member function hides the free one of the same name.
  return cache::ShouldRevalidate(Now(), entry->SavedAt);
}

// Removes only the .json file. It passes Missing::Refused where the snapshot deletions pass
// Missing::Allowed, so an absent file is treated differently here.
std::expected<void, errors::Error> Store::Delete(std::string_view key) const {
  if (auto safe = refuseLinks(); !safe) return std::unexpected(safe.error());
  auto stem = FileKey(key);
  if (!stem) return std::unexpected(stem.error());
  return ci::RemoveFile(ci::JoinPath(dir_, *stem + ".json"), ci::Missing::Refused);
}

// Loads an entry written by Set, but first checks the key strictly, so a key that FileKey would
// merely rewrite, such as `a/b`, is an error here.
std::expected<ExactLoad, errors::Error> Store::LoadExactSnapshot(std::string_view key) const {
  if (auto safe = refuseLinks(); !safe) return std::unexpected(safe.error());
  if (!ValidExactKey(key)) return std::unexpected(invalidExactKey());
  auto entry = Get(key);
  if (!entry) return std::unexpected(entry.error());
  ExactLoad out;
  out.Snapshot.SavedAt = entry->SavedAt;
  // The payload is the decoded data, moved out of the entry and not parsed as JSON.
  out.Snapshot.Payload = std::move(entry->Data);
  out.Freshness = freshness(Now(), out.Snapshot.SavedAt, kExactFreshWindow);
  return out;
}

std::expected<void, errors::Error> Store::DeleteExactSnapshot(std::string_view key) const {
  if (auto safe = refuseLinks(); !safe) return std::unexpected(safe.error());
  if (!ValidExactKey(key)) return std::unexpected(invalidExactKey());
  // The key is its own file stem, as ValidExactKey admits nothing that SanitizeKey would change.
  return ci::RemoveFile(ci::JoinPath(dir_, std::string(key) + ".json"), ci::Missing::Allowed);
}

// --- typed snapshots ---

namespace {

// Makes the folder on each save, since a wipe or ClearDynamicCatalogSnapshots may have removed it
// in the meantime.
std::expected<void, errors::Error> saveSnapshotFile(const std::string& dir, const std::string& name,
                                                    const std::string& body) {
  if (auto made = ci::MkdirAll(dir); !made) return made;
  return ci::WriteFileAtomic(ci::JoinPath(dir, name), body);
}

}  // namespace

std::expected<void, errors::Error> Store::SaveRegistrySnapshot(std::string_view payload) const {
  if (auto safe = refuseLinks(); !safe) return std::unexpected(safe.error());
  // Compacted before the body is built, so a bad payload returns an error and the earlier snapshot
  // stays in place.
  auto compact = compactPayload(payload);
  if (!compact) return std::unexpected(compact.error());
  std::string body = fmt::format("{{\"saved_at\":\"{}\",\"payload\":{}}}", FormatTimestamp(Now()), *compact);
  return saveSnapshotFile(ci::JoinPath(dir_, kSnapshotsDir), std::string(kRegistryFile), body);
}

std::expected<RegistrySnapshot, errors::Error> Store::LoadRegistrySnapshot() const {
  if (auto safe = refuseLinks(); !safe) return std::unexpected(safe.error());
  auto snap = readSnapshot<RegistrySnapshot>(ci::JoinPath(ci::JoinPath(dir_, kSnapshotsDir), kRegistryFile));
  // Freshness is worked out at load time from the saved time and is not stored in the file. A
  // failed load skips this and passes its error on.
  if (snap) snap->Freshness = freshness(Now(), snap->SavedAt, kRegistryFreshWindow);
  return snap;
}

// The file is named by the sanitised key, while the record keeps the key as given, so loading and
// listing return the original spelling.
std::expected<void, errors::Error> Store::SaveToolsSnapshot(std::string_view server_key,
                                                            std::string_view payload) const {
  if (auto safe = refuseLinks(); !safe) return std::unexpected(safe.error());
  auto stem = FileKey(server_key);
  if (!stem) return std::unexpected(stem.error());
  auto compact = compactPayload(payload);
  if (!compact) return std::unexpected(compact.error());
  std::string body = fmt::format("{{\"saved_at\":\"{}\",\"server_key\":{},\"payload\":{}}}", FormatTimestamp(Now()),
                                 jsonKey(server_key), *compact);
  return saveSnapshotFile(ci::JoinPath(ci::JoinPath(dir_, kSnapshotsDir), kToolsDir), *stem + ".json", body);
}

std::expected<ToolsSnapshot, errors::Error> Store::LoadToolsSnapshot(std::string_view server_key) const {
  if (auto safe = refuseLinks(); !safe) return std::unexpected(safe.error());
  auto stem = FileKey(server_key);
  if (!stem) return std::unexpected(stem.error());
  // The member pointer makes readSnapshot fill ServerKey from the record and not from the
  // argument.
  auto snap = readSnapshot(ci::JoinPath(ci::JoinPath(ci::JoinPath(dir_, kSnapshotsDir), kToolsDir), *stem + ".json"),
                           "server_key", &ToolsSnapshot::ServerKey);
  if (snap) snap->Freshness = freshness(Now(), snap->SavedAt, kToolsFreshWindow);
  return snap;
}

std::expected<void, errors::Error> Store::DeleteToolsSnapshot(std::string_view server_key) const {
  if (auto safe = refuseLinks(); !safe) return std::unexpected(safe.error());
  auto stem = FileKey(server_key);
  if (!stem) return std::unexpected(stem.error());
  return ci::RemoveFile(ci::JoinPath(ci::JoinPath(ci::JoinPath(dir_, kSnapshotsDir), kToolsDir), *stem + ".json"),
                        ci::Missing::Allowed);
}

// Lists the original keys found inside the records. Files that cannot be read as snapshots are
// left out instead of failing the whole list.
std::expected<std::vector<std::string>, errors::Error> Store::ListToolsSnapshotKeys() const {
  if (auto safe = refuseLinks(); !safe) return std::unexpected(safe.error());
  namespace fs = std::filesystem;
  const std::string dir = ci::JoinPath(ci::JoinPath(dir_, kSnapshotsDir), kToolsDir);
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    // No folder simply means that no tools snapshot is stored, so the list is empty.
    if (ec == std::errc::no_such_file_or_directory) return std::vector<std::string>{};
    return std::unexpected(errors::FromErrno("open", dir, ec.value()));
  }
  std::vector<std::string> names;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(errors::FromErrno("readdir", dir, ec.value()));
    std::error_code sec;
    auto status = it->symlink_status(sec);
    if (sec || fs::is_directory(status)) continue;
    std::string name = it->path().filename().string();
    // The length test drops a file called just `.json`, which has no stem.
    if (name.size() > 5 && name.ends_with(".json")) names.push_back(std::move(name));
  }
  // Directory order is unspecified; sorting makes the result repeatable. The order is that of the
  // file names, which can differ from that of the keys.
  std::sort(names.begin(), names.end());
  std::vector<std::string> keys;
  for (const auto& name : names) {
    auto members = readRecord(ci::JoinPath(dir, name));
    if (!members) continue;
    auto key = readString(members->members, "server_key");
    if (!key || key->empty()) continue;
    // Only a malformed time excludes a record; an absent or null one passes, as readTime reports
    // it as an empty optional.
    if (auto saved = readTime(members->members, "saved_at"); !saved) continue;
    keys.push_back(std::move(*key));
  }
  return keys;
}

std::expected<void, errors::Error> Store::SaveDetailSnapshot(std::string_view domain, std::string_view payload) const {
  if (auto safe = refuseLinks(); !safe) return std::unexpected(safe.error());
  // The trimmed name serves both as file stem and as stored domain_name. LoadDetailSnapshot trims
  // too, so ` example.com ` and `example.com` reach the same file.
  std::string trimmed = strutil::Trim(domain);
  auto stem = FileKey(trimmed);
  if (!stem) return std::unexpected(stem.error());
  auto compact = compactPayload(payload);
  if (!compact) return std::unexpected(compact.error());
  std::string body = fmt::format("{{\"saved_at\":\"{}\",\"domain_name\":{},\"payload\":{}}}", FormatTimestamp(Now()),
                                 jsonKey(trimmed), *compact);
  return saveSnapshotFile(ci::JoinPath(ci::JoinPath(dir_, kSnapshotsDir), kDetailDir), *stem + ".json", body);
}

std::expected<DetailSnapshot, errors::Error> Store::LoadDetailSnapshot(std::string_view domain) const {
  if (auto safe = refuseLinks(); !safe) return std::unexpected(safe.error());
  auto stem = FileKey(strutil::Trim(domain));
  if (!stem) return std::unexpected(stem.error());
  auto snap = readSnapshot(ci::JoinPath(ci::JoinPath(ci::JoinPath(dir_, kSnapshotsDir), kDetailDir), *stem + ".json"),
                           "domain_name", &DetailSnapshot::DomainName);
  if (snap) snap->Freshness = freshness(Now(), snap->SavedAt, kDetailFreshWindow);
  return snap;
}

// Replaces the whole list in one write; an empty vector stores an empty array and does not remove
// the file.
std::expected<void, errors::Error> Store::SaveFailedDomains(const std::vector<FailedDomain>& domains) const {
  if (auto safe = refuseLinks(); !safe) return std::unexpected(safe.error());
  std::string body = fmt::format("{{\"saved_at\":\"{}\",\"domains\":[", FormatTimestamp(Now()));
  for (std::size_t i = 0; i < domains.size(); ++i) {
    const auto& d = domains[i];
    if (i > 0) body += ',';
    body += "{\"domain_name\":" + jsonKey(d.DomainName);
    // Empty optional texts are left out of the record, and loading gives back the same empty
    // strings for them.
    if (!d.DetailURL.empty()) body += ",\"detail_url\":" + jsonKey(d.DetailURL);
    if (!d.Message.empty()) body += ",\"message\":" + jsonKey(d.Message);
    // A failure time that was never set is written as the zero time, as the
    // record always carries the key.
    body += ",\"failed_at\":\"";
    body += d.FailedAt ? FormatTimestamp(*d.FailedAt) : std::string("0001-01-01T00:00:00Z");
    body += "\"}";
  }
  body += "]}";
  return saveSnapshotFile(ci::JoinPath(dir_, kSnapshotsDir), std::string(kFailedDomainsFile), body);
}

std::expected<FailedDomainsSnapshot, errors::Error> Store::LoadFailedDomains() const {
  if (auto safe = refuseLinks(); !safe) return std::unexpected(safe.error());
  auto members = readRecord(ci::JoinPath(ci::JoinPath(dir_, kSnapshotsDir), kFailedDomainsFile));
  if (!members) return std::unexpected(members.error());
  FailedDomainsSnapshot snap;
  auto saved = readTime(members->members, "saved_at");
  if (!saved) return std::unexpected(saved.error());
  snap.SavedAt = *saved;
  const auto* raw = findMember(members->members, "domains");
  // A record without a list still loads, as an empty list with its saved time.
  if (raw == nullptr || *raw == "null") return snap;
  auto list = jsonstrict::Decode(*raw);
  if (!list) return std::unexpected(errors::New(list.error().message));
  if (!list->is_array()) return std::unexpected(typeError("domains", "a list"));
  for (const auto& item : *list) {
    if (item.is_null()) {
      // A null item becomes a default record, so the list keeps its length.
      snap.Domains.emplace_back();
      continue;
    }
    if (!item.is_object()) return std::unexpected(typeError("domains", "a list of objects"));
    FailedDomain d;
    // Copies a text member if there is one. Absent and null count as success and leave `out` as it
    // was; only a value of another type returns false.
    auto text = [&](const char* key, std::string& out) -> bool {
      auto it = item.find(key);
      if (it == item.end() || it->is_null()) return true;
      if (!it->is_string()) return false;
      out = it->get<std::string>();
      return true;
    };
    std::string failedAt;
    if (!text("domain_name", d.DomainName) || !text("detail_url", d.DetailURL) || !text("message", d.Message) ||
        !text("failed_at", failedAt)) {
      return std::unexpected(typeError("domains", "failed-domain records"));
    }
    // An absent, null or empty failure time leaves FailedAt unset; one bad time makes the whole
    // load fail.
    if (!failedAt.empty()) {
      auto t = ParseTimestamp(failedAt);
      if (!t) {
        return std::unexpected(
            errors::New(fmt::format("parsing time {} as RFC 3339: cannot parse", strutil::Quote(failedAt))));
      }
      d.FailedAt = *t;
    }
    snap.Domains.push_back(std::move(d));
  }
  return snap;
}

std::expected<void, errors::Error> Store::ClearFailedDomains() const {
  if (auto safe = refuseLinks(); !safe) return std::unexpected(safe.error());
  return ci::RemoveFile(ci::JoinPath(ci::JoinPath(dir_, kSnapshotsDir), kFailedDomainsFile), ci::Missing::Allowed);
}

// Applies this store's clock to a saved time the caller already has, so no file is read.
bool Store::ShouldRevalidateSnapshot(std::optional<TimePoint> saved_at) const {
  return cache::ShouldRevalidate(Now(), saved_at);
}

// Drops the registry, failed-domain, tools and detail snapshots, then matching files lying
// directly in the store's folder. The first four removals ignore their results, so one failure
// does not stop the others.
std::expected<void, errors::Error> Store::ClearDynamicCatalogSnapshots() const {
  if (auto safe = refuseLinks(); !safe) return std::unexpected(safe.error());
  namespace fs = std::filesystem;
  const std::string snapshots = ci::JoinPath(dir_, kSnapshotsDir);
  (void)ci::RemoveFile(ci::JoinPath(snapshots, kRegistryFile), ci::Missing::Allowed);
  (void)ci::RemoveFile(ci::JoinPath(snapshots, kFailedDomainsFile), ci::Missing::Allowed);
  (void)ci::RemoveAll(ci::JoinPath(snapshots, kToolsDir));
  (void)ci::RemoveAll(ci::JoinPath(snapshots, kDetailDir));

  std::error_code ec;
  fs::directory_iterator it(dir_, ec);
  if (ec) {
    // Without a store folder there is nothing left to clear, which counts as success.
    if (ec == std::errc::no_such_file_or_directory) return {};
    return std::unexpected(errors::FromErrno("open", dir_, ec.value()));
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(errors::FromErrno("readdir", dir_, ec.value()));
    std::error_code sec;
    // Folders such as snapshots and partitions are passed over, and so is an entry whose status
    // cannot be read.
    if (fs::is_directory(it->symlink_status(sec)) || sec) continue;
    std::string name = it->path().filename().string();
    if (!name.ends_with(".json")) continue;
    // `tools_a.json` is removed but metadata.json matches none of these and stays, so the format
    // version remains valid. Keyed entries share this folder, so one saved under a key starting
    // with `tools_` goes as well.
    if (name == kRegistryFile || name.starts_with("tools_") || name.starts_with("detail_") ||
        name.starts_with("versions_")) {
      (void)ci::RemoveFile(ci::JoinPath(dir_, name), ci::Missing::Allowed);
    }
  }
  return {};
}

}  // namespace sellbox::cache
