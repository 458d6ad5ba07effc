// The artifact store that keeps compacted answers for later reads: payload and metadata files under dated
// folders, ids art_YYYYMMDDTHHMMSS_<hex>, a 24 hour default retention, a fallback root for refused writes.
// The payload is masked as it streams into the file, before its digest is taken, and every write is atomic;
// clean-up deletes only files named after generated ids and stale temporaries.
#include "artifact/store.hpp"

#include "errors/secret_stream.hpp"
#include "errors/secrets.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <ostream>
#include <utility>

#include "artifact/internal/crypto.hpp"
#include "artifact/internal/storefs.hpp"
#include "artifact/reasons.hpp"
#include "jsonstrict/fields_detail.hpp"
#include "pathutils/pathutils.hpp"
#include "strutil/sha256.hpp"
#include "strutil/strutil.hpp"
#include "strutil/write_buf.hpp"

namespace sellbox::artifact_internal {

// Restricts an id to ASCII letters, digits, underscore and hyphen, and refuses an empty one. Read
// and Stat call this before Lookup, which does not check ids itself. Because a dot is refused, an
// id such as "x.meta" cannot turn the payload name that Lookup builds into the metadata name
// "x.meta.json", and because a slash is refused an id stays a single file name.
bool ValidID(std::string_view id) {
  if (id.empty()) return false;
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::expected<std::string, errors::Error> ReadFile(const std::string& path) { return pathutils::ReadFile(path); }

}  // namespace sellbox::artifact_internal

namespace sellbox::artifact {

namespace {

namespace ai = artifact_internal;

constexpr std::string_view kPayloadSuffix = ".json";
constexpr std::string_view kMetaSuffix = ".meta.json";
constexpr std::string_view kTempMarker = ".tmp-";

// ---- paths ----

std::string joinPath(std::string_view a, std::string_view b) {
  // With an empty first part the plain join would give "/b", an absolute path, so the second part
  // is used alone.
  if (a.empty()) return pathutils::CleanSlashPath(b);
  return pathutils::CleanSlashPath(std::string(a) + "/" + std::string(b));
}

std::string parentDir(const std::string& path) {
  // Works on the text alone: "a/b" gives "a", "/a" gives "/" and a bare "a" gives ".". The last
  // two results are the values at which mkdirAll stops climbing.
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

bool isDigits(std::string_view s, std::size_t n) {
  return s.size() == n && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The id form Write generates: art_YYYYMMDDTHHMMSS_<12 lowercase hex>.
// Clean-up deletes only files named after such ids.
bool isGeneratedID(std::string_view id) {
  // The length test comes first, so the fixed indexes after it are in range. The 32 characters are
  // 4 for "art_", 8 for the date, one "T", 6 for the time, one underscore and 12 hex digits. Any
  // change to the id format in Write has to be matched here, or clean-up will pass over the new
  // files.
  if (id.size() != 32 || !id.starts_with("art_") || id[12] != 'T' || id[19] != '_') return false;
  if (!isDigits(id.substr(4, 8), 8) || !isDigits(id.substr(13, 6), 6)) return false;
  return std::all_of(id.begin() + 20, id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool endsWith(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }

bool isPayloadName(std::string_view name) {
  // A metadata name also ends in ".json", so it has to be ruled out explicitly before the suffix
  // is cut off.
  if (!endsWith(name, kPayloadSuffix) || endsWith(name, kMetaSuffix)) return false;
  return isGeneratedID(name.substr(0, name.size() - kPayloadSuffix.size()));
}

bool isMetaName(std::string_view name) {
  return endsWith(name, kMetaSuffix) && isGeneratedID(name.substr(0, name.size() - kMetaSuffix.size()));
}

// ".<payload or metadata name>.<16 hex>.tmp" (the writer's temporary) or
// ".<payload or metadata name>.tmp-XXXXXX" (older releases' temporary), left
// behind only by a crash.
bool isTempName(std::string_view name) {
  if (!name.starts_with(".")) return false;
  std::string_view target;
  std::size_t marker = name.rfind(kTempMarker);
  // The older form needs exactly six characters after the marker. For a 37 character payload name
  // the marker stands at index 38 and the whole name has 49 characters, so 49 - 38 - 5 = 6, and
  // the target is the 37 characters after the leading dot.
  if (marker != std::string_view::npos && name.size() - marker - kTempMarker.size() == 6) {
    target = name.substr(1, marker - 1);
  } else if (name.ends_with(".tmp") && name.size() > 1 + 1 + 16 + 4) {
    // Counted from the end: ".tmp" takes 4 characters, the random part 16 and the dot before it
    // one more. The length test above guarantees that these positions exist and that at least one
    // character remains for the target.
    std::string_view random = name.substr(name.size() - 4 - 16, 16);
    if (name[name.size() - 4 - 16 - 1] != '.' ||
        !std::all_of(random.begin(), random.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); })) {
      return false;
    }
    target = name.substr(1, name.size() - 1 - 1 - 16 - 4);
  } else {
    return false;
  }
  // The name inside must itself be a store file name, so another program's temporary with the same
  // shape is not taken for one of ours.
  return isPayloadName(target) || isMetaName(target);
}

// Swaps the suffix, so "x.json" becomes "x.meta.json". The length is cut without a check, so the
// caller must pass a path that ends in ".json".
std::string metaPathFor(const std::string& payloadPath) {
  return payloadPath.substr(0, payloadPath.size() - kPayloadSuffix.size()) + std::string(kMetaSuffix);
}

// ---- file system ----

std::expected<void, errors::Error> mkdirAll(const std::string& path) {
  // Uses stat rather than lstat, so a link to a directory counts as an existing directory.
  // Anything else already standing at the path is reported as ENOTDIR.
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return std::unexpected(errors::FromErrno("mkdir", path, ENOTDIR));
  }
  // Parents are made first by recursion, which ends at a directory that exists or at "." or "/".
  // The test against the path itself also stops it should parentDir return its own input.
  std::string parent = parentDir(path);
  if (parent != path && parent != "." && parent != "/") {
    auto made = mkdirAll(parent);
    if (!made) return made;
  }
  // Mode 0700 keeps the folders to the owning user. The errno is copied at once because the stat
  // call that follows may overwrite it.
  if (::mkdir(path.c_str(), 0700) != 0) {
    int err = errno;
    // Another process may have created it meanwhile.
    if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return std::unexpected(errors::FromErrno("mkdir", path, err));
  }
  return {};
}

// The one atomic writer, with the store's temporary name (see isTempName).
// On any failure nothing is left under either name, so a reader never meets
// a partial file and a failed write leaves no orphan.
std::expected<void, errors::Error> writeFileAtomic(const std::string& path, std::string_view data) {
  std::size_t slash = path.rfind('/');
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  struct stat st{};
  // Taken before the write so that a failure can tell a file this call created from one that
  // already stood there; only the former is removed. With lstat even a dangling link counts as
  // existing.
  const bool existed = ::lstat(path.c_str(), &st) == 0;
  auto written = pathutils::WriteFileAtomic(path, data, {.tempPrefix = "." + base + "."});
  if (!written && !existed && ::lstat(path.c_str(), &st) == 0) {
    // Renamed but the directory flush failed. Not durable means not written:
    // take it back so callers may retry elsewhere without a second copy.
    ::unlink(path.c_str());
  }
  return written;
}

std::expected<std::vector<std::string>, int> listNames(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return std::unexpected(errno);
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure, and only errno tells the two apart, so it
  // is cleared before the loop and saved before closedir can change it. A listing that fails
  // midway is returned as an error, not as a short list.
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  int err = errno;
  ::closedir(d);
  if (err != 0) return std::unexpected(err);
  // readdir promises no order. Sorting makes walks repeatable, which decides which file Lookup
  // meets first and how List orders records with equal times.
  std::sort(names.begin(), names.end());
  return names;
}

// Stop ends the whole walk, not just the current folder: walkDir passes it up through each level
// of the recursion.
enum class Visit { Continue, Stop };
// A file entry (anything but a directory; links are not followed).
using FileVisitor = std::function<Visit(const std::string& path, const std::string& name, const struct stat& st)>;
// An entry that could not be read; an error return ends the walk with it.
using ErrorVisitor = std::function<std::optional<errors::Error>(const std::string& path, int err)>;

std::expected<Visit, errors::Error> walkDir(const std::string& dir, const FileVisitor& onFile,
                                            const ErrorVisitor& onError) {
  auto names = listNames(dir);
  if (!names) {
    // The visitor decides what an unreadable folder means. No error from it skips this folder and
    // lets the walk go on; an error is handed up unchanged and ends the walk.
    if (auto stop = onError(dir, names.error())) return std::unexpected(*stop);
    return Visit::Continue;
  }
  for (const std::string& name : *names) {
    std::string path = dir == "/" ? "/" + name : dir + "/" + name;
    struct stat st{};
    // lstat describes a link itself, so a link to a directory goes to the file visitor and is not
    // entered. That also keeps link cycles from trapping the recursion.
    if (::lstat(path.c_str(), &st) != 0) {
      if (auto stop = onError(path, errno)) return std::unexpected(*stop);
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      auto sub = walkDir(path, onFile, onError);
      if (!sub || *sub == Visit::Stop) return sub;
      continue;
    }
    if (onFile(path, name, st) == Visit::Stop) return Visit::Stop;
  }
  return Visit::Continue;
}

// Depth-first in lexical order of names. The root itself may be a link to a
// directory; links below it are never followed.
std::expected<Visit, errors::Error> walkTree(const std::string& root, const FileVisitor& onFile,
                                             const ErrorVisitor& onError) {
  std::string start = pathutils::CleanSlashPath(root);
  struct stat st{};
  // stat is used here, unlike in walkDir, so that a root which is a link gets resolved. A root
  // that exists but is not a directory counts as an empty tree, with no error raised.
  if (::stat(start.c_str(), &st) != 0) {
    if (auto stop = onError(start, errno)) return std::unexpected(*stop);
    return Visit::Continue;
  }
  if (!S_ISDIR(st.st_mode)) return Visit::Continue;
  return walkDir(start, onFile, onError);
}

std::optional<TimePoint> modTime(const struct stat& st) {
  using namespace std::chrono;
  // Always holds a value, which is why cleanRoot may dereference the result directly. The optional
  // only matches the type of the record's time fields.
  return TimePoint(duration_cast<TimePoint::duration>(seconds(st.st_mtim.tv_sec) + nanoseconds(st.st_mtim.tv_nsec)));
}

// ---- time ----

constexpr long long kZeroTimeUnix = -62135596800LL;  // 0001-01-01T00:00:00Z

// Turns RFC 3339 text into a time point. There are three outcomes: a time, an empty optional for
// the zero time that FormatTime writes when there is none, or a message for text that is malformed
// or out of range.
std::expected<std::optional<TimePoint>, std::string> parseTime(std::string_view s) {
  using namespace std::chrono;
  // Reads exactly n digits at pos and checks the bounds itself. The target is assigned only on
  // success; signs and blanks are refused.
  auto num = [&](std::size_t pos, std::size_t n, int& out) {
    if (pos + n > s.size()) return false;
    int v = 0;
    for (std::size_t i = pos; i < pos + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      v = v * 10 + (s[i] - '0');
    }
    out = v;
    return true;
  };
  int Y = 0, M = 0, D = 0, h = 0, m = 0, sec = 0;
  // The shortest accepted text, such as "2024-03-01T10:00:00Z", has 20 characters, so this length
  // test makes the fixed indexes up to 19 readable. The short-circuit order matters: it must stay
  // in front of them.
  if (s.size() < 20 || !num(0, 4, Y) || s[4] != '-' || !num(5, 2, M) || s[7] != '-' || !num(8, 2, D) ||
      s[10] != 'T' || !num(11, 2, h) || s[13] != ':' || !num(14, 2, m) || s[16] != ':' || !num(17, 2, sec)) {
    return std::unexpected(fmt::format("invalid RFC 3339 time {}", strutil::Quote(s)));
  }
  std::size_t pos = 19;
  long long nanos = 0;
  if (s[pos] == '.') {
    ++pos;
    std::size_t digits = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits after the ninth are consumed but dropped, so longer fractions are truncated to
      // nanoseconds and cannot overflow the sum. Shorter ones are scaled up below: ".5" gives 5,
      // then eight multiplications by ten make it 500000000.
      if (digits < 9) nanos = nanos * 10 + (s[pos] - '0');
      ++digits;
      ++pos;
    }
    if (digits == 0) return std::unexpected(fmt::format("invalid RFC 3339 time {}", strutil::Quote(s)));
    for (std::size_t d = digits; d < 9; ++d) nanos *= 10;
  }
  long long offset = 0;
  if (pos < s.size() && s[pos] == 'Z') {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh = 0, om = 0;
    // The size test for the colon must precede the index that reads it. The hour and minute limits
    // allow offsets up to 23:59 either way.
    if (!num(pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !num(pos + 4, 2, om) || oh > 23 ||
        om > 59) {
      return std::unexpected(fmt::format("invalid RFC 3339 time {}", strutil::Quote(s)));
    }
    // The offset is how far local time runs ahead of UTC and is subtracted later. With
    // "12:00:00+02:00" it is 7200 seconds, which leaves 10:00:00 UTC.
    offset = (oh * 3600LL + om * 60LL) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::unexpected(fmt::format("invalid RFC 3339 time {}", strutil::Quote(s)));
  }
  year_month_day ymd{year(Y), month(static_cast<unsigned>(M)), day(static_cast<unsigned>(D))};
  // Rejects leftover text after the zone and dates the calendar lacks, such as 29 February 2023. A
  // seconds value of 60 is refused as well, so leap seconds do not parse.
  if (pos != s.size() || !ymd.ok() || h > 23 || m > 59 || sec > 59) {
    return std::unexpected(fmt::format("invalid RFC 3339 time {}", strutil::Quote(s)));
  }
  long long unix = static_cast<long long>(sys_days(ymd).time_since_epoch().count()) * 86400LL + h * 3600LL +
                   m * 60LL + sec - offset;
  // Has to run before the range test: year 1 lies far outside what the clock can hold, and the
  // text that stands for no time would otherwise be reported as an error. The comparison is made
  // in UTC, after the offset is applied.
  if (unix == kZeroTimeUnix && nanos == 0) return std::optional<TimePoint>{};
  // The clock counts nanoseconds in 64 bits: years 1678 to 2261.
  if (unix <= LLONG_MIN / 1000000000LL + 1 || unix >= LLONG_MAX / 1000000000LL - 1) {
    return std::unexpected(fmt::format("time {} is out of range", strutil::Quote(s)));
  }
  return std::optional<TimePoint>(
      TimePoint(duration_cast<TimePoint::duration>(seconds(unix) + nanoseconds(nanos))));
}

struct Civil {
  int year;
  unsigned month, day;
  long long hour, minute, second, nanos;
};

Civil civil(TimePoint t) {
  using namespace std::chrono;
  auto ns = time_point_cast<nanoseconds>(t);
  // Rounds down to the day instead of toward zero, so the remainder is never negative. One second
  // before 1970 becomes 31 December 1969 with 86399 seconds left, which is 23:59:59.
  auto d = floor<days>(ns);
  year_month_day ymd{d};
  auto rest = ns - d;
  hh_mm_ss<nanoseconds> hms{rest};
  return {int(ymd.year()), unsigned(ymd.month()), unsigned(ymd.day()), hms.hours().count(), hms.minutes().count(),
          hms.seconds().count(), hms.subseconds().count()};
}

// ---- JSON of the record ----

errors::Error fieldError(std::string_view key, std::string_view want) {
  return errors::New(fmt::format("artifact metadata field {} must be {}", strutil::Quote(key), want));
}

// Read in the file's order over the record given; null leaves a member as
// it is and unknown members are ignored. A selector's member is named
// "selectors.<key>".
struct MetaDialect {
  using Error = errors::Error;
  static constexpr jsonstrict::fields::Rules kRules{.order = jsonstrict::fields::Order::Document};
  static Error WrongType(const jsonstrict::fields::Mismatch& m) {
    namespace f = jsonstrict::fields;
    // An empty member name means the document itself was not an object; otherwise an element of a
    // list member was not one, and the message names that list.
    if (m.expected == f::Expect::Object) {
      if (m.member.empty()) return errors::New("artifact metadata must be a JSON object");
      return fieldError(m.member, "a list of objects");
    }
    // Inside a selector the record key is put in front, so a wrong "jq" is reported as
    // "selectors.jq" and not as a top-level field.
    const std::string key = m.record_key.empty() ? std::string(m.field) : fmt::format("{}.{}", m.record_key, m.field);
    switch (m.expected) {
      case f::Expect::Integer: return fieldError(key, "an integer");
      case f::Expect::IntegerRange: return fieldError(key, "a 64-bit integer");
      case f::Expect::Bool: return fieldError(key, "a boolean");
      case f::Expect::List: return fieldError(key, "a list");
      default: return fieldError(key, "a string");
    }
  }
  static Error Missing(std::string_view key) { return fieldError(key, "present"); }
  static Error Unknown(std::string_view /*record*/, std::string_view key) { return fieldError(key, "known"); }
};

// A time as RFC 3339 text; the zero time stands for none.
struct MetaTimeCodec {
  // No time is still not treated as empty. It is written as the zero time text, which parseTime
  // maps back to an empty optional, so the value survives a round trip.
  static bool Empty(const std::optional<TimePoint>& /*t*/) { return false; }
  static bool Same(const std::optional<TimePoint>& a, const std::optional<TimePoint>& b) { return a == b; }
  static jsonstrict::Value Write(const std::optional<TimePoint>& t) { return FormatTime(t); }
  template <class D>
  static jsonstrict::fields::Result<D> Read(const jsonstrict::Value& v, std::string_view key,
                                            std::optional<TimePoint>& out) {
    // The output is assigned only after the text has parsed, so a failure leaves the record's
    // earlier time in place.
    if (!v.is_string()) return std::unexpected(fieldError(key, "an RFC 3339 time"));
    auto parsed = parseTime(v.get_ref<const std::string&>());
    if (!parsed) {
      return std::unexpected(errors::New(fmt::format("artifact metadata field {}: {}", strutil::Quote(key), parsed.error())));
    }
    out = *parsed;
    return {};
  }
};

}  // namespace

// The table is built on the first call and kept for the life of the program, so returning a
// reference is sound. Its return type is deduced, which means this definition must come ahead of
// the code that calls it.
const auto& FieldsOf(std::type_identity<SelectorSnapshot>) {
  namespace f = jsonstrict::fields;
  using S = SelectorSnapshot;
  static const auto table =
      f::Record<S>("selector", f::Bytes::Frozen, f::Member("name", &S::Name), f::Member("jq", &S::JQ),
                   f::Member("description", &S::Description, f::Emit::OmitEmpty));
  return table;
}

// Maps the record to the keys of the metadata file. The file's location is stored as
// "artifact_path", while "path" holds CommandPath, so the two are easily confused. Renaming a key
// would make files already on disk lose that value silently, since unknown members are ignored on
// reading.
const auto& FieldsOf(std::type_identity<StoredArtifact>) {
  namespace f = jsonstrict::fields;
  using A = StoredArtifact;
  constexpr auto omit = f::Emit::OmitEmpty;
  static const auto table = f::Record<A>(
      "artifact metadata", f::Bytes::Frozen, f::Member("artifact_id", &A::ID), f::Member("artifact_path", &A::Path),
      f::Member("bytes", &A::Bytes), f::Member("sha256", &A::SHA256),
      f::MemberWith<MetaTimeCodec>("created_at", &A::CreatedAt),
      f::MemberWith<MetaTimeCodec>("expires_at", &A::ExpiresAt), f::Member("command", &A::Command, omit),
      f::Member("path", &A::CommandPath, omit), f::Member("tool", &A::Tool, omit),
      f::Member("artifact_contract_version", &A::ArtifactContractVersion, omit),
      f::Member("artifact_type", &A::ArtifactType, omit), f::Member("account_ref", &A::AccountRef, omit),
      f::Member("scope_ref", &A::ScopeRef, omit), f::Member("session_id", &A::SessionID, omit),
      f::Member("producer_command", &A::ProducerCommand, omit), f::Member("producer_path", &A::ProducerPath, omit),
      f::Member("schema_version", &A::SchemaVersion, omit), f::Member("complete", &A::Complete, omit),
      f::Member("selector_contract_version", &A::SelectorContractVersion, omit),
      f::Member("selectors", &A::Selectors, omit));
  return table;
}

namespace {

// The base record is taken by value, so a failed decode never touches the caller's object. Callers
// pass an empty record and get either a fully decoded one or an error; Stat goes round this
// function because it wants to keep what it can.
std::expected<StoredArtifact, errors::Error> decodeMetaText(std::string_view text, StoredArtifact base) {
  auto parsed = jsonstrict::Decode(text);
  if (!parsed) return std::unexpected(errors::New(parsed.error().message));
  if (auto r = FromJSON(*parsed, base); !r) return std::unexpected(r.error());
  return base;
}

// ---- errors ----

errors::Error invalidID(std::string hint) {
  return errors::NewValidation("artifact id is invalid",
                               {errors::WithReason(reasons::kInvalidParameterValue),
                                errors::WithSubreason("invalid_artifact_id"), errors::WithHint(std::move(hint))});
}

errors::Error rootNotConfigured() { return errors::New("artifact root is not configured"); }

// The folder name is the UTC day of creation, for example "20240301". cleanRoot enters only
// folders named with exactly eight digits, so the two must agree.
std::string dateDir(TimePoint t) {
  Civil c = civil(t);
  return fmt::format("{:04}{:02}{:02}", c.year, c.month, c.day);
}

// The bytes a stream writes go to an artifact's file, counted and hashed as
// they pass; the first failure is kept and the stream goes bad.
class PayloadFileBuf final : public strutil::WriteBuf {
 public:
  // Holds a reference to the file, which therefore has to outlive this buffer.
  explicit PayloadFileBuf(pathutils::AtomicFile& file) : file_(file) {}
  std::int64_t bytes = 0;
  strutil::SHA256Hasher hash;
  // The file's own error is kept here because a stream can only report that it went bad.
  // writePayloadFile reads it once encoding is over.
  errors::Error failure;

 protected:
  // After the first failure no further bytes are passed on. The hash and count are updated only
  // once the file has taken the piece, so both describe the bytes as stored. Returning 0 is how a
  // stream buffer reports that nothing was accepted.
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    if (failure) return 0;
    const std::string_view piece(s, static_cast<std::size_t>(n));
    if (auto wrote = file_.Write(piece); !wrote) {
      failure = wrote.error();
      return 0;
    }
    hash.Update(piece);
    bytes += static_cast<std::int64_t>(piece.size());
    return n;
  }

 private:
  pathutils::AtomicFile& file_;
};

// The payload of Write: the value as indented JSON with the held secrets
// masked, encoded straight into the file, so a large kept result is never
// held once more as text (nor twice, masked and not).
std::expected<std::pair<std::int64_t, std::string>, errors::Error> writePayloadFile(const std::string& path,
                                                                                   const jsonstrict::Value& value) {
  std::size_t slash = path.rfind('/');
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  struct stat st{};
  const bool existed = ::lstat(path.c_str(), &st) == 0;
  auto file = pathutils::AtomicFile::Create(path, {.tempPrefix = "." + base + "."});
  if (!file) return std::unexpected(file.error());
  PayloadFileBuf sink(*file);
  {
    // Data runs from the encoder through the masking buffer into the sink, so the digest covers
    // masked text. The inner block ends the masking buffer's life before the sink's failure, count
    // and hash are read, so it can add nothing after they have been used.
    errors::MaskingStreamBuf masked(&sink);
    std::ostream os(&masked);
    jsonstrict::EncodeTo(os, value, {.indent = 2, .sort_keys = true, .escape_html = true});
    os.flush();
  }
  // Checked before Commit, so a payload that was cut short is never moved to its final name.
  if (sink.failure) return std::unexpected(sink.failure);
  if (auto committed = file->Commit(); !committed) {
    if (!existed && ::lstat(path.c_str(), &st) == 0) {
      // Renamed but the directory flush failed. Not durable means not
      // written: take it back so callers may retry elsewhere.
      ::unlink(path.c_str());
    }
    return std::unexpected(committed.error());
  }
  return std::pair{sink.bytes, sink.hash.FinalHex()};
}

// Writes the folder, then the payload, then the metadata, and returns a record only when all three
// succeeded. The metadata comes last because it carries the size and digest, which are known only
// once the payload has been streamed.
std::expected<StoredArtifact, errors::Error> writeInto(const std::string& root, const std::string& id,
                                                       const jsonstrict::Value& value, TimePoint created,
                                                       std::chrono::nanoseconds ttl, const WriteOptions& options) {
  std::string dir = joinPath(root, dateDir(created));
  if (auto made = mkdirAll(dir); !made) return std::unexpected(errors::Wrapf("create artifact dir", made.error()));
  std::string payloadPath = joinPath(dir, id + std::string(kPayloadSuffix));
  auto written = writePayloadFile(payloadPath, value);
  if (!written) return std::unexpected(errors::Wrapf("write artifact", written.error()));
  StoredArtifact record;
  record.ID = id;
  record.Path = payloadPath;
  record.Bytes = written->first;
  record.SHA256 = std::move(written->second);
  record.CreatedAt = created;
  // The expiry is fixed at write time: created 1 March 2024 at 10:00 with a 24 hour retention
  // gives 2 March at 10:00. cleanRoot prefers this stored time to the age of the file.
  record.ExpiresAt = created + std::chrono::duration_cast<TimePoint::duration>(ttl);
  record.Command = strutil::Trim(options.Command);
  record.CommandPath = strutil::Trim(options.Path);
  record.Tool = strutil::Trim(options.Tool);
  // Both contract versions are set only when provenance was given. StoredArtifact::Selector
  // answers only for selector contract version 1, so this step is what makes the copied selectors
  // available to readers.
  if (const auto& m = options.Provenance) {
    record.ArtifactContractVersion = 1;
    record.ArtifactType = m->ArtifactType;
    record.AccountRef = m->AccountRef;
    record.ScopeRef = m->ScopeRef;
    record.SessionID = m->SessionID;
    record.ProducerCommand = m->ProducerCommand;
    record.ProducerPath = m->ProducerPath;
    record.SchemaVersion = m->SchemaVersion;
    record.Complete = m->Complete;
    record.SelectorContractVersion = 1;
    record.Selectors = m->Selectors;
  }
  std::string meta = jsonstrict::Encode(ToJSON(record), {.indent = 2, .escape_html = true});
  if (auto written = writeFileAtomic(metaPathFor(payloadPath), meta); !written) {
    // A payload without metadata would shadow a good copy in the fallback
    // root and skip the integrity check on reads.
    ::unlink(payloadPath.c_str());
    (void)pathutils::SyncDir(dir);
    return std::unexpected(errors::Wrapf("write artifact metadata", written.error()));
  }
  return record;
}

// Clean-up of one root; `all` deletes every store file, else only expired
// artifacts and stale temporary files.
std::expected<void, errors::Error> cleanRoot(const std::string& rootText, bool all, TimePoint now,
                                             std::chrono::nanoseconds maxAge) {
  std::string root = pathutils::CleanSlashPath(rootText);
  auto dirs = listNames(root);
  // A root that does not exist yet has nothing to clean and counts as success; other failures to
  // open it are returned in both modes.
  if (!dirs) {
    if (dirs.error() == ENOENT) return {};
    return std::unexpected(errors::FromErrno("open", root, dirs.error()));
  }
  errors::Error first;
  auto remember = [&](errors::Error e) {
    // Only the first error is kept, so one bad file does not stop the rest from being cleaned.
    if (!first) first = std::move(e);
  };
  auto removeFile = [&](const std::string& path) {
    // A file that is already gone is no failure, as another process may be cleaning too. Other
    // failures are recorded only when everything is to be deleted; routine expiry passes over
    // them.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT && all) remember(errors::FromErrno("remove", path, errno));
  };
  for (const std::string& dname : *dirs) {
    if (!isDigits(dname, 8)) continue;
    std::string dir = root == "/" ? "/" + dname : root + "/" + dname;
    struct stat dst{};
    // lstat keeps a link with a date-like name from leading the clean-up into a folder outside the
    // root.
    if (::lstat(dir.c_str(), &dst) != 0 || !S_ISDIR(dst.st_mode)) continue;
    auto names = listNames(dir);
    if (!names) {
      if (all) remember(errors::FromErrno("open", dir, names.error()));
      continue;
    }
    for (const std::string& name : *names) {
      std::string path = dir + "/" + name;
      struct stat st{};
      if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      bool payload = isPayloadName(name);
      bool temp = isTempName(name);
      if (all) {
        if (payload || temp || isMetaName(name)) removeFile(path);
        continue;
      }
      // Metadata is not judged alone in this mode. It is removed together with its payload below.
      if (!payload && !temp) continue;
      // The file's age is the first verdict. It is final for temporaries, and for payloads whose
      // metadata cannot be read, does not decode or holds no expiry.
      bool expired = now - *modTime(st) > maxAge;
      if (payload) {
        std::string metaPath = metaPathFor(path);
        if (auto text = ai::ReadFile(metaPath)) {
          // The stored expiry overrides the age in both directions. With a maxAge of 24 hours, a
          // payload 30 hours old but kept for 48 stays, while one 2 hours old with a 1 hour
          // retention goes.
          if (auto meta = decodeMetaText(*text, {}); meta && meta->ExpiresAt) expired = now > *meta->ExpiresAt;
        }
        if (expired) {
          removeFile(path);
          removeFile(metaPath);
        }
      } else if (expired) {
        removeFile(path);
      }
    }
    ::rmdir(dir.c_str());  // only succeeds when empty
  }
  if (first) return std::unexpected(first);
  return {};
}

}  // namespace

// ---- StoredArtifact ----

std::optional<SelectorSnapshot> StoredArtifact::Selector(std::string_view name) const {
  // Selectors are offered only under contract version 1; with another version the list is ignored
  // even if it has entries.
  if (SelectorContractVersion != 1 || name.empty()) return std::nullopt;
  const SelectorSnapshot* found = nullptr;
  for (const SelectorSnapshot& s : Selectors) {
    if (s.Name != name) continue;
    // A name that occurs twice is ambiguous, so the answer is none and not the first match. This
    // is why the loop runs on after a hit.
    if (found != nullptr) return std::nullopt;
    found = &s;
  }
  if (found == nullptr) return std::nullopt;
  return *found;
}

std::string FormatTime(const std::optional<TimePoint>& time) {
  if (!time) return "0001-01-01T00:00:00Z";
  Civil c = civil(*time);
  std::string out =
      fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", c.year, c.month, c.day, c.hour, c.minute, c.second);
  // Whole seconds get no fraction. Otherwise trailing zeros are trimmed from nine digits, so
  // 500000000 gives ".5"; the test for a non-zero value guarantees that the trimming stops at a
  // digit.
  if (c.nanos != 0) {
    std::string frac = fmt::format("{:09}", c.nanos);
    while (frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  out += "Z";
  return out;
}

jsonstrict::Value ToJSON(const SelectorSnapshot& s) { return jsonstrict::fields::Encode(s); }

jsonstrict::Value ToJSON(const StoredArtifact& a) { return jsonstrict::fields::Encode(a); }

// Decodes over the record it is given, not a fresh one, so a caller can fill in starting values
// first. Stat does this with the id and the payload path.
std::expected<void, errors::Error> FromJSON(const jsonstrict::Value& value, StoredArtifact& into) {
  return jsonstrict::fields::DecodeOver<MetaDialect>(value, into);
}

// ---- Store ----

Store::Store(StoreConfig config)
    : root_(std::move(config.Root)), fallbackRoot_(std::move(config.FallbackRoot)), now_(std::move(config.Now)) {}

// A clock from the configuration replaces the system clock when one is set. Creation times and
// expiry tests both come through here, but file modification times still come from the file
// system.
TimePoint Store::Now() const { return now_ ? now_() : std::chrono::system_clock::now(); }

// Yields the configured roots in search order, primary first, leaving out blank ones. Duplicates
// are found by their cleaned form, yet the trimmed original is returned. The number of entries
// matters to List and CleanExpired, which treat a failure as fatal only when there is a single
// root.
std::vector<std::string> Store::Roots() const {
  std::vector<std::string> roots;
  std::vector<std::string> cleaned;
  for (const std::string* r : {&root_, &fallbackRoot_}) {
    std::string t = strutil::Trim(*r);
    if (t.empty()) continue;
    std::string c = pathutils::CleanSlashPath(t);
    if (std::find(cleaned.begin(), cleaned.end(), c) != cleaned.end()) continue;
    cleaned.push_back(c);
    roots.push_back(t);
  }
  return roots;
}

std::expected<StoredArtifact, errors::Error> Store::Write(const jsonstrict::Value& value,
                                                          const WriteOptions& options) const {
  std::string root = strutil::Trim(root_);
  if (root.empty()) return std::unexpected(rootNotConfigured());
  // Provenance is validated before an id is made or a folder created, so a refused write leaves
  // nothing on disk.
  if (options.Provenance) {
    if (auto valid = ValidateProvenance(*options.Provenance); !valid) return std::unexpected(valid.error());
  }
  TimePoint created = Now();
  // Six random bytes give the 12 hex digits that isGeneratedID expects; they keep ids made within
  // the same second apart.
  auto random = ai::RandomHex(6);
  if (!random) return std::unexpected(errors::Wrapf("generate artifact id", random.error()));
  Civil c = civil(created);
  // An artifact created at 10:00:00 UTC on 1 March 2024 gets an id starting
  // "art_20240301T100000_". The same time value also names its folder, so id and folder agree.
  std::string id = fmt::format("art_{:04}{:02}{:02}T{:02}{:02}{:02}_{}", c.year, c.month, c.day, c.hour, c.minute,
                               c.second, *random);
  // A zero or negative TTL means the default retention, not an artifact that has already expired.
  std::chrono::nanoseconds ttl = options.TTL > std::chrono::nanoseconds::zero()
                                     ? options.TTL
                                     : std::chrono::nanoseconds(kDefaultTTL);
  // The payload is masked as it is written, before its digest is taken, so
  // the stored artifact verifies.
  auto primary = writeInto(root, id, value, created, ttl, options);
  if (primary) return primary;
  std::string fallback = strutil::Trim(fallbackRoot_);
  // The fallback is tried only when it is a different place, compared in cleaned form. The id,
  // creation time and retention are reused, so the artifact is the same whichever root took it.
  if (!fallback.empty() && pathutils::CleanSlashPath(fallback) != pathutils::CleanSlashPath(root)) {
    // If this attempt fails too, its error is dropped and the caller sees the one from the primary
    // root.
    if (auto second = writeInto(fallback, id, value, created, ttl, options)) return second;
  }
  return primary;
}

}  // namespace sellbox::artifact

namespace sellbox::artifact_internal {

// Finds a payload by exact file name in a walk of each root, without working out the dated folder
// from the id, so ids of other forms are found as well. The primary root is searched first, and
// within a root the first match in name order wins.
std::expected<Located, errors::Error> Lookup(const artifact::Store& store, std::string_view id) {
  if (strutil::Trim(store.Root()).empty()) return std::unexpected(artifact::rootNotConfigured());
  std::string want = std::string(id) + std::string(artifact::kPayloadSuffix);
  for (const std::string& root : store.Roots()) {
    std::optional<std::string> hit;
    // Unreadable directories and a missing root are skipped, so the walk
    // itself never fails.
    (void)artifact::walkTree(
        root,
        [&](const std::string& path, const std::string& name, const struct stat& st) {
          // Only a regular file counts; a link or another kind of entry with the right name is
          // passed over.
          if (!S_ISREG(st.st_mode) || name != want) return artifact::Visit::Continue;
          hit = path;
          return artifact::Visit::Stop;
        },
        [](const std::string&, int) { return std::optional<errors::Error>{}; });
    // The metadata path is derived from the payload's and not tested for existence, so callers
    // must cope with a missing file.
    if (hit) return Located{*hit, artifact::metaPathFor(*hit)};
  }
  return std::unexpected(errors::NewValidation(
      "artifact not found", {errors::WithReason(artifact::reasons::kArtifactNotFound),
                             errors::WithHint("Check the artifact_id and whether the 24 hour retention window has expired.")}));
}

}  // namespace sellbox::artifact_internal

namespace sellbox::artifact {

// Returns the decoded payload with its record. The size and digest are compared before the payload
// is parsed, so damage to the file shows up as an integrity error and not as a JSON error.
std::expected<std::pair<jsonstrict::Value, StoredArtifact>, errors::Error> Store::Read(std::string_view rawID) const {
  std::string id = strutil::Trim(rawID);
  if (!ai::ValidID(id)) return std::unexpected(invalidID("Use the artifact_id returned by a compacted sellbox response."));
  auto located = ai::Lookup(*this, id);
  if (!located) return std::unexpected(located.error());
  auto payload = ai::ReadFile(located->payloadPath);
  if (!payload) return std::unexpected(errors::Wrapf("read artifact", payload.error()));
  StoredArtifact record;
  // Metadata that cannot be read is tolerated, and the record is then built from the payload
  // itself. Metadata that reads but does not decode is an error.
  if (auto metaText = ai::ReadFile(located->metaPath)) {
    auto decoded = decodeMetaText(*metaText, {});
    if (!decoded) {
      return std::unexpected(errors::NewInternal(
          "artifact metadata is invalid",
          {errors::WithReason("artifact_metadata_invalid"), errors::WithCause(decoded.error())}));
    }
    record = std::move(*decoded);
  }
  std::string digest = strutil::SHA256Hex(*payload);
  auto size = static_cast<std::int64_t>(payload->size());
  std::string storedDigest = strutil::Trim(record.SHA256);
  // A size of zero or a blank digest means that value is unknown, and its comparison is skipped.
  // If 120 bytes were recorded and the file has 118, the read fails even before the digest
  // matters. Letter case in the hex text makes no difference.
  if ((record.Bytes > 0 && record.Bytes != size) ||
      (!storedDigest.empty() && !strutil::EqualFold(storedDigest, digest))) {
    return std::unexpected(errors::NewInternal(
        "artifact integrity check failed",
        {errors::WithReason(reasons::kArtifactIntegrityMismatch),
         errors::WithHint("Discard this artifact and rerun the original sellbox command.")}));
  }
  auto value = jsonstrict::Decode(*payload);
  if (!value) {
    const jsonstrict::DecodeError& e = value.error();
    // Text after the first JSON value gets its own wording, so a file with extra content can be
    // told from one whose value is malformed.
    bool trailing =
        e.kind == jsonstrict::DecodeErrorKind::MultipleValues || e.kind == jsonstrict::DecodeErrorKind::Trailing;
    if (trailing) {
      return std::unexpected(errors::Wrapf("parse artifact", errors::Wrapf("trailing data", errors::New(e.message))));
    }
    return std::unexpected(errors::Wrapf("parse artifact", errors::New(e.message)));
  }
  // With an id in the metadata only the gaps are filled and recorded values stand. Without one,
  // the id, path, size and digest are all replaced by what was found on disk.
  if (!record.ID.empty()) {
    if (record.Path.empty()) record.Path = located->payloadPath;
    if (record.Bytes == 0) record.Bytes = size;
    if (strutil::Trim(record.SHA256).empty()) record.SHA256 = digest;
  } else {
    record.ID = id;
    record.Path = located->payloadPath;
    record.Bytes = size;
    record.SHA256 = digest;
  }
  return std::pair<jsonstrict::Value, StoredArtifact>(std::move(*value), std::move(record));
}

// Describes an artifact without reading its payload, so neither the digest nor the JSON is checked
// here; Read does that.
std::expected<StoredArtifact, errors::Error> Store::Stat(std::string_view rawID) const {
  std::string id = strutil::Trim(rawID);
  if (!ai::ValidID(id)) return std::unexpected(invalidID("Use an artifact_id returned by sellbox."));
  auto located = ai::Lookup(*this, id);
  if (!located) return std::unexpected(located.error());
  // Seeded with what is known from the search, so the result is usable even when there is no
  // metadata.
  StoredArtifact record;
  record.ID = id;
  record.Path = located->payloadPath;
  if (auto metaText = ai::ReadFile(located->metaPath)) {
    // Decoding is best effort: a failure is ignored, where Read would return an error.
    if (auto parsed = jsonstrict::Decode(*metaText)) (void)FromJSON(*parsed, record);
  }
  if (record.ID.empty()) record.ID = id;
  if (record.Path.empty()) record.Path = located->payloadPath;
  struct stat st{};
  if (::stat(located->payloadPath.c_str(), &st) == 0) {
    // The size on disk replaces the recorded one. The modification time stands in for the creation
    // time only when the metadata gave none.
    record.Bytes = static_cast<std::int64_t>(st.st_size);
    if (!record.CreatedAt) record.CreatedAt = modTime(st);
  }
  return record;
}

// Builds the list from metadata files alone, newest first; payloads are neither opened nor looked
// for. A store without a root gives an empty list, not an error.
std::expected<std::vector<StoredArtifact>, errors::Error> Store::List(int limit) const {
  std::vector<StoredArtifact> out;
  if (strutil::Trim(root_).empty()) return out;
  std::vector<std::string> roots = Roots();
  errors::Error first;
  for (const std::string& root : roots) {
    auto walked = walkTree(
        root,
        [&](const std::string& path, const std::string& name, const struct stat& st) {
          // Looser than isMetaName: any regular file with the metadata suffix is considered,
          // whatever its id looks like. Files that cannot be read or decoded are left out without
          // an error.
          if (!S_ISREG(st.st_mode) || !name.ends_with(kMetaSuffix)) return Visit::Continue;
          auto text = ai::ReadFile(path);
          if (!text) return Visit::Continue;
          auto record = decodeMetaText(*text, {});
          if (!record) return Visit::Continue;
          // A record without an id takes it from the file name, so "x.meta.json" becomes "x".
          if (record->ID.empty()) record->ID = name.substr(0, name.size() - kMetaSuffix.size());
          out.push_back(std::move(*record));
          return Visit::Continue;
        },
        [](const std::string& path, int err) -> std::optional<errors::Error> {
          // Something that vanished during the walk, or a root not yet created, is skipped.
          // Another error ends the walk of this root, while the records gathered so far stay in
          // the list.
          if (err == ENOENT) return std::nullopt;
          return errors::FromErrno("open", path, err);
        });
    if (!walked && !first) first = walked.error();
  }
  // With two roots one may be unreadable while the other still serves, so the error is returned
  // only when there was a single root to look at.
  if (first && roots.size() == 1) return std::unexpected(first);
  std::stable_sort(out.begin(), out.end(), [](const StoredArtifact& a, const StoredArtifact& b) {
    // The zero time (nullopt) sorts as the oldest.
    return a.CreatedAt > b.CreatedAt;
  });
  // A limit of zero or less means 20. It is applied after sorting, so the oldest records are the
  // ones cut.
  std::size_t keep = limit > 0 ? static_cast<std::size_t>(limit) : 20;
  if (out.size() > keep) out.resize(keep);
  return out;
}

std::expected<void, errors::Error> Store::CleanExpired(std::chrono::nanoseconds maxAge) const {
  if (strutil::Trim(root_).empty()) return {};
  // Without this a zero or negative age would make nearly every payload lacking a stored expiry
  // count as expired.
  if (maxAge <= std::chrono::nanoseconds::zero()) maxAge = kDefaultTTL;
  std::vector<std::string> roots = Roots();
  // Read once, so both roots are judged against the same moment.
  TimePoint now = Now();
  errors::Error first;
  for (const std::string& root : roots) {
    if (auto cleaned = cleanRoot(root, false, now, maxAge); !cleaned && !first) first = cleaned.error();
  }
  // As in List, a failing root is reported only when it is the only one; the other has been
  // cleaned regardless.
  if (first && roots.size() == 1) return std::unexpected(first);
  return {};
}

std::expected<void, errors::Error> Store::CleanAll() const {
  if (strutil::Trim(root_).empty()) return {};
  errors::Error first;
  for (const std::string& root : Roots()) {
    // The time and age arguments have no effect when everything is deleted. A failure in one root
    // does not keep the next from being cleaned.
    if (auto cleaned = cleanRoot(root, true, Now(), {}); !cleaned && !first) first = cleaned.error();
  }
  // Unlike CleanExpired, this reports an error even with two roots, because the caller asked for
  // everything to be gone.
  if (first) return std::unexpected(first);
  return {};
}

Store NewStore(std::string root) {
  StoreConfig config;
  config.Root = std::move(root);
  return Store(std::move(config));
}

Store DefaultStore(const ctx::Context& context) {
  const char* artifactDir = std::getenv("SELLBOX_ARTIFACT_DIR");
  // The environment variable wins over the configuration folder. A value made up of blanks counts
  // as unset.
  if (std::string dir = strutil::Trim(artifactDir ? artifactDir : ""); !dir.empty()) return NewStore(dir);
  // Without a configuration folder there is no root rather than one
  // relative to whatever the working directory happens to be.
  const std::optional<std::string> configDir = pathutils::ConfigDirOf(context);
  // Such a store still answers: Write fails with the error for a missing root, while List returns
  // nothing and the clean-up calls succeed without doing anything.
  if (!configDir) return Store();
  return NewStore(joinPath(*configDir, "artifacts"));
}

// Case and surrounding blanks are ignored. Text outside the five accepted words counts as false,
// so "t" or "2" does not switch anything on.
bool truthy(std::string_view text) {
  std::string t = strutil::Lower(strutil::Trim(text));
  return t == "1" || t == "y" || t == "on" || t == "yes" || t == "true";
}

std::string stringMeta(const jsonstrict::Value* meta, std::string_view key) {
  // Everything that means no value gives the same empty text: no object, another JSON type, a
  // missing key or a null. Callers cannot tell these apart from a blank string.
  if (meta == nullptr || !meta->is_object() || meta->empty()) return "";
  auto it = meta->find(std::string(key));
  if (it == meta->end() || it->is_null()) return "";
  if (it->is_string()) return strutil::Trim(it->get_ref<const std::string&>());
  // Scalars become plain text, so a number or true and false read the same whether or not they
  // were quoted in the JSON.
  if (jsonstrict::IsNumber(*it)) return strutil::Trim(jsonstrict::NumberText(*it));
  if (it->is_boolean()) return it->get<bool>() ? "true" : "false";
  // What remains is a list or an object, returned as its JSON text.
  return strutil::Trim(jsonstrict::Encode(*it));
}

}  // namespace sellbox::artifact
