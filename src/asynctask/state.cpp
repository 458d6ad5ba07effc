// The durable state of an async batch: one JSON file per batch id under the state directory, saved under a
// file lock. A save merges three ways with what the file holds now, so concurrent processes lose no item
// update; a new batch never replaces an existing file, and stored inputs are sorted with secrets blanked.
#include "asynctask/state.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fmt/format.h>
#include <thread>
#include <nlohmann/json.hpp>

#include "asynctask/reasons.hpp"
#include "ir/codec.hpp"
#include "jsonstrict/fields_detail.hpp"
#include "jsonstrict/json.hpp"
#include "logging/logging.hpp"
#include "logging/redact.hpp"
#include "pathutils/input.hpp"
#include "pathutils/pathutils.hpp"
#include "strutil/strutil.hpp"
#include "strutil/random.hpp"

namespace sellbox::asynctask {

namespace {

using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

// Object keys sorted at every level, secret-named members replaced: the
// stored inputs must not keep tokens the call carried.
Json redactedSorted(const Json& value) {
  // Redaction changes its argument in place, so it works on a copy and the caller's value keeps
  // its secrets for the real call.
  Json out = value;
  logging::RedactSecretMembers(out, {.replace = logging::RedactOptions::Replace::NonNull, .sortKeys = true});
  return out;
}

// Absent, null and {} all count as no input and leave no trace in the file, so after a save and a
// load they all read as absent.
bool inputWritten(const ir::JSONValue& input) {
  return input.has_value() && !input->is_null() && !(input->is_object() && input->empty());
}

// Null reads as absent and unknown members are ignored; each fault names
// its member.
struct StateDialect {
  using Error = errors::Error;
  static constexpr jsonstrict::fields::Rules kRules{.null_record_empty = false};
  static Error WrongType(const jsonstrict::fields::Mismatch& m) {
    namespace f = jsonstrict::fields;
    switch (m.expected) {
      case f::Expect::Object: return errors::New(m.field == "item" ? "item: not an object" : "not an object");
      case f::Expect::Integer:
      case f::Expect::IntegerRange: return member(m.field, "not an integer");
      case f::Expect::List: return member(m.field, "not a list");
      default: return member(m.field, "not a string");
    }
  }
  static Error Missing(std::string_view key) { return member(key, "missing"); }
  static Error Unknown(std::string_view /*record*/, std::string_view key) { return member(key, "unknown"); }
  // Gives every member fault the same shape, for example: member "local_idx": not an integer.
  static Error member(std::string_view key, std::string_view fault) {
    return errors::New(fmt::format("member \"{}\": {}", key, fault));
  }
};

// A time as its text; "" reads as no time.
struct TimeCodec {
  static bool Empty(TimePoint /*t*/) { return false; }
  static bool Same(TimePoint a, TimePoint b) { return a == b; }
  static Json Write(TimePoint t) { return FormatTime(t); }
  template <class D>
  static jsonstrict::fields::Result<D> Read(const Json& v, std::string_view key, TimePoint& out) {
    if (!v.is_string()) return std::unexpected(StateDialect::member(key, "not a string"));
    const auto& text = v.get_ref<const std::string&>();
    // Returns without touching out, which keeps the value it had before the read.
    if (text.empty()) return {};
    auto t = ParseTime(text);
    if (!t) return std::unexpected(errors::Wrapf(fmt::format("member \"{}\"", key), t.error()));
    out = *t;
    return {};
  }
};

// The submitted parameters, stored sorted and with secrets blanked; absent
// or {} is not written.
struct InputCodec {
  static bool Empty(const ir::JSONValue& input) { return !inputWritten(input); }
  static bool Same(const ir::JSONValue& a, const ir::JSONValue& b) { return a == b; }
  // Dereferences the optional, so it must run only where Empty is false; the "input" member is
  // registered with OmitEmpty for that reason. Redacting here as well covers inputs that were put
  // on an item after NewBatchState.
  static Json Write(const ir::JSONValue& input) { return redactedSorted(*input); }
  template <class D>
  static jsonstrict::fields::Result<D> Read(const Json& v, std::string_view key, ir::JSONValue& out) {
    if (!v.is_object()) return std::unexpected(StateDialect::member(key, "not an object"));
    out = v;
    return {};
  }
};

struct SpecCodec {
  static bool Empty(const ir::AsyncSpec& /*s*/) { return false; }
  static bool Same(const ir::AsyncSpec& a, const ir::AsyncSpec& b) { return a == b; }
  static Json Write(const ir::AsyncSpec& s) { return ir::ToJSON(s); }
  template <class D>
  static jsonstrict::fields::Result<D> Read(const Json& v, std::string_view /*key*/, ir::AsyncSpec& out) {
    // The spec has its own codec in ir, whose error is passed on as it is, without the member
    // name.
    return ir::FromJSON(v, out);
  }
};

// Creates each missing directory on the way to dir, open to the owner only; directories that
// already exist keep their mode.
std::expected<void, errors::Error> makeDirs(const std::string& dir) {
  std::error_code ec;
  fs::path p(dir);
  fs::path cur;
  for (const fs::path& part : p) {
    cur /= part;
    // For "/a/b" the parts are "/", "a" and "b", so cur grows through "/", "/a" and "/a/b"; the
    // root is skipped and the other two are created.
    if (cur.empty() || cur == cur.root_path()) continue;
    if (::mkdir(cur.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(errors::FromErrno("mkdir", cur.string(), errno));
  }
  // EEXIST is also what mkdir reports when a plain file has the name, so the last component is
  // checked to be a directory. stat follows links, so a link to a directory is accepted.
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return std::unexpected(errors::FromErrno("stat", dir, errno));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(errors::FromErrno("mkdir", dir, ENOTDIR));
  return {};
}

// A failed random draw gives "0000" instead of an error. Two such ids with the same prefix and day
// would clash, which Save detects because a new batch never replaces a file.
std::string randomHex4() {
  auto hex = strutil::RandomHex(2);
  return hex ? std::move(*hex) : std::string("0000");
}

// "<prefix>-YYYY-MM-DD-hhhh": only such ids may be drawn again on a clash;
// an id chosen by the caller is never silently changed.
bool isDrawnBatchID(std::string_view id) {
  const std::size_t n = id.size();
  // The fixed tail "-YYYY-MM-DD-hhhh" takes 16 characters and the prefix needs at least one. The
  // check also keeps the subtractions from n below from wrapping around.
  if (n < 17) return false;
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  auto hex = [&](char c) { return digit(c) || (c >= 'a' && c <= 'f'); };
  for (std::size_t i = n - 4; i < n; ++i)
    if (!hex(id[i])) return false;
  // In "tool-2026-01-02-0a1b" n is 20: the date starts at 5, the hex digits at 16, and the dashes
  // around the date sit at 4 and 15. This layout must stay in step with NewBatchID.
  std::string_view date = id.substr(n - 15, 10);
  for (std::size_t i = 0; i < date.size(); ++i) {
    bool sep = i == 4 || i == 7;
    if (sep ? date[i] != '-' : !digit(date[i])) return false;
  }
  return id[n - 5] == '-' && id[n - 16] == '-';
}

// Returns the first match or null. The pointer goes into the vector and is valid only while that
// vector is not changed.
const TaskItem* findItem(const std::vector<TaskItem>& items, std::int64_t localIdx) {
  for (const TaskItem& item : items)
    if (item.LocalIdx == localIdx) return &item;
  return nullptr;
}

// Three-way merge of one batch's items: `base` is what this copy last read
// or wrote, `disk` what the file holds now, `ours` this copy's items.
std::vector<TaskItem> mergeItems(const std::vector<TaskItem>& disk, const std::vector<TaskItem>& base,
                                 const std::vector<TaskItem>& ours) {
  // Starting from the file's items keeps those that this copy does not know, and keeps the file's
  // order.
  std::vector<TaskItem> merged = disk;
  for (const TaskItem& mine : ours) {
    const TaskItem* before = findItem(base, mine.LocalIdx);
    auto it = std::find_if(merged.begin(), merged.end(),
                           [&](const TaskItem& item) { return item.LocalIdx == mine.LocalIdx; });
    // An item the file lacks is appended, even if base had it.
    if (it == merged.end()) {
      merged.push_back(mine);
      continue;
    }
    if (before != nullptr && mine == *before) continue;  // untouched here: the file's version stands
    // Example: base is pending, another process stored success, and this copy says failed; success
    // stays. If the other process changed the item but left it pending, this copy's version
    // replaces it, and so it does when base has no such item.
    if (before != nullptr && *it != *before && it->Status != kStatusPending) continue;  // a finished task stays finished
    *it = mine;
  }
  return merged;
}

}  // namespace

const auto& FieldsOf(std::type_identity<TaskItem>) {
  namespace f = jsonstrict::fields;
  using I = TaskItem;
  // Built once, on first use. The strings are the keys in stored batch files, so renaming one
  // changes how existing files are read. The members marked OmitEmpty are those a task may not
  // have yet, such as its id before submission.
  static const auto table = f::Record<I>(
      "item", f::Bytes::Frozen, f::Member("local_idx", &I::LocalIdx),
      f::MemberWith<InputCodec>("input", &I::Input, f::Emit::OmitEmpty),
      f::Member("task_id", &I::TaskID, f::Emit::OmitEmpty), f::Member("status", &I::Status),
      f::Member("last_seen_status", &I::LastSeenStatus, f::Emit::OmitEmpty),
      f::Member("error", &I::Error, f::Emit::OmitEmpty), f::MemberWith<TimeCodec>("updated_at", &I::UpdatedAt));
  return table;
}

const auto& FieldsOf(std::type_identity<BatchState>) {
  namespace f = jsonstrict::fields;
  using B = BatchState;
  // The items member relies on the TaskItem table above for each element.
  static const auto table = f::Record<B>(
      "batch", f::Bytes::Frozen, f::Member("batch_id", &B::BatchID),
      f::MemberWith<TimeCodec>("created_at", &B::CreatedAt), f::MemberWith<TimeCodec>("updated_at", &B::UpdatedAt),
      f::Member("product", &B::Product), f::Member("submit_tool", &B::SubmitTool),
      f::MemberWith<SpecCodec>("spec", &B::Spec), f::Member("items", &B::Items));
  return table;
}

// Closing the old descriptor gives up any lock this object held before it takes over the other's.
// The source is set to -1 so that its destructor does not close the descriptor, and with it the
// lock, now owned here.
BatchFileLock& BatchFileLock::operator=(BatchFileLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

BatchFileLock::~BatchFileLock() {
  if (fd_ >= 0) ::close(fd_);  // closing the description releases the flock
}

std::expected<BatchFileLock, errors::Error> BatchFileLock::Acquire(const std::string& stateDir,
                                                                   std::string_view batchID,
                                                                   std::chrono::milliseconds maxWait) {
  // The id becomes part of a file name, so it is checked before any path is built from it.
  if (auto r = ValidateBatchID(batchID); !r) return std::unexpected(r.error());
  // The lock has a file of its own, so replacing the batch file does not disturb it. Its name ends
  // in ".lock", which keeps it out of ListBatches.
  std::string path = (fs::path(stateDir) / (std::string(batchID) + ".json.lock")).string();
  // O_NOFOLLOW makes the open fail if the last path component is a link. O_CLOEXEC keeps a program
  // started by exec from inheriting the descriptor, which would hold the lock after this process
  // closed its own.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(errors::FromErrno("open", path, errno));
  // The descriptor has an owner from here on, so every error return below closes it.
  BatchFileLock lock(fd);
  // The steady clock keeps the wait correct when the system time is changed.
  const auto deadline = std::chrono::steady_clock::now() + maxWait;
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    // LOCK_NB turns the wait into polling, because a blocking flock has no time limit of its own.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return lock;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return std::unexpected(errors::FromErrno("lock", path, errno));
    // Tested after an attempt, so a maxWait of zero still tries once.
    if (std::chrono::steady_clock::now() >= deadline) {
      return std::unexpected(errors::New(fmt::format("batch {} is locked by another process (waited {}ms)", batchID,
                                                     maxWait.count())));
    }
    // Holders keep the lock only for one read and one write: short naps.
    std::this_thread::sleep_for(pause);
    // The naps run 1, 2, 4, 8, 16 and then 20 ms, so a wait can pass its deadline by about one
    // nap.
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
}

Json SummaryJSON(const Summary& s) {
  Json o = Json::object();
  o["batch_id"] = s.BatchID;
  o["total"] = s.Total;
  o["succeeded"] = s.Succeeded;
  o["failed"] = s.Failed;
  // Written only when nonzero; a reader who adds up the counts to reach the total must allow for
  // it.
  if (s.SubmitFailed != 0) o["submit_failed"] = s.SubmitFailed;
  o["pending"] = s.Pending;
  return o;
}

std::string FormatTime(TimePoint t) { return logging::FormatTimeUTC(t); }

// Accepts a full date and time with an optional fraction and a required zone, either Z or an
// offset such as +02:00. Anything else, including trailing text, is an error that quotes the
// input.
std::expected<TimePoint, errors::Error> ParseTime(std::string_view text) {
  auto bad = [&] { return std::unexpected(errors::New(fmt::format("invalid time {}", strutil::Quote(text)))); };
  // Reads exactly len digits at pos. Signs and spaces are refused, and a field that would run past
  // the end fails before any character is read.
  auto num = [&](std::size_t pos, std::size_t len, int& out) {
    if (pos + len > text.size()) return false;
    out = 0;
    for (std::size_t i = pos; i < pos + len; ++i) {
      if (text[i] < '0' || text[i] > '9') return false;
      out = out * 10 + (text[i] - '0');
    }
    return true;
  };
  std::tm tm{};
  int y, mo, d, h, mi, s;
  // The size test comes before the direct indexing below it: the shortest valid text,
  // "2026-01-02T03:04:05Z", has 20 characters.
  if (!num(0, 4, y) || text.size() < 20 || text[4] != '-' || !num(5, 2, mo) || text[7] != '-' || !num(8, 2, d) ||
      (text[10] != 'T' && text[10] != 't') || !num(11, 2, h) || text[13] != ':' || !num(14, 2, mi) ||
      text[16] != ':' || !num(17, 2, s))
    return bad();
  std::size_t pos = 19;
  std::int64_t nanos = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    int digits = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      // Digits after the ninth are read but dropped. Shorter fractions are scaled up afterwards:
      // ".5" gives 5 with one digit, and eight multiplications by ten make it 500000000.
      if (digits < 9) nanos = nanos * 10 + (text[pos] - '0'), ++digits;
      ++pos;
    }
    if (digits == 0) return bad();
    while (digits++ < 9) nanos *= 10;
  }
  int offset = 0;
  // The body is empty because Z means an offset of zero; Z must be the last character.
  if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z') && pos + 1 == text.size()) {
  } else if (pos + 6 == text.size() && (text[pos] == '+' || text[pos] == '-') && text[pos + 3] == ':') {
    int oh, om;
    if (!num(pos + 1, 2, oh) || !num(pos + 4, 2, om)) return bad();
    // Seconds east of UTC, subtracted below: 12:00 at +02:00 has offset 7200 and becomes 10:00
    // UTC.
    offset = (oh * 60 + om) * 60 * (text[pos] == '-' ? -1 : 1);
  } else {
    return bad();
  }
  // Second 60 is allowed for leap seconds; timegm carries it into the next minute.
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60) return bad();
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  // timegm reads the fields as UTC, so the result does not depend on the local time zone.
  std::time_t secs = timegm(&tm) - offset;
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(std::chrono::seconds(secs) +
                                                                   std::chrono::nanoseconds(nanos)));
}

// A blank prefix becomes "batch", and the date is the UTC day. The id is neither validated nor
// reserved here: Save does the validation and finds out whether the id is taken.
std::string NewBatchID(std::string_view prefix) {
  std::string p = strutil::Trim(prefix);
  if (p.empty()) p = "batch";
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  return fmt::format("{}-{:04}-{:02}-{:02}-{}", p, tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, randomHex4());
}

// The allowed characters contain no path separator, and a leading dot is refused, so an id cannot
// name another directory or a hidden file. The limit of 200 leaves room for the ".json.lock"
// suffix within the usual 255-byte file name limit.
std::expected<void, errors::Error> ValidateBatchID(std::string_view id) {
  bool ok = !id.empty() && id.size() <= 200 && id.front() != '.';
  for (char c : id) {
    if (!ok) break;
    ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-';
  }
  if (ok) return {};
  return std::unexpected(errors::NewValidation(
      fmt::format("invalid batch id {}", strutil::Quote(id)),
      {errors::WithReason(reasons::kInvalidParameterValue),
       errors::WithHint("Use a batch id as printed by the submitting command, such as tool-2026-01-02-0123abcd.")}));
}

// Builds the batch in memory only. Nothing reaches the disk until Save, which treats the state as
// new because persisted_ is not set here, unlike in LoadBatchState.
BatchState NewBatchState(std::string stateDir, std::string batchID, std::string product, std::string submitTool,
                         const std::vector<Json>& inputs, const ir::AsyncSpec& spec) {
  TimePoint now = std::chrono::system_clock::now();
  BatchState st;
  st.BatchID = std::move(batchID);
  st.CreatedAt = now;
  st.UpdatedAt = now;
  st.Product = std::move(product);
  st.SubmitTool = std::move(submitTool);
  st.Spec = spec;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    TaskItem item;
    // The position in inputs is the item's identity from now on: mergeItems matches items by it,
    // so it must stay unique and unchanged.
    item.LocalIdx = static_cast<std::int64_t>(i);
    // A null input leaves Input absent. Secrets are blanked already here, so they are not kept in
    // the in-memory state either.
    if (!inputs[i].is_null()) item.Input = redactedSorted(inputs[i]);
    item.Status = std::string(kStatusPending);
    item.UpdatedAt = now;
    st.Items.push_back(std::move(item));
  }
  st.dir_ = std::move(stateDir);
  st.base_ = st.Items;
  return st;
}

// Save writes exactly this text and decodes it again, so what it produces must be readable through
// the same field tables.
std::string EncodeBatchState(const BatchState& st) {
  const Json o = jsonstrict::fields::Encode(st);
  jsonstrict::EncodeOptions opts;
  opts.indent = 2;
  opts.escape_html = true;
  return jsonstrict::Encode(o, opts) + "\n";
}

// Writes the state and then takes over the merged result, so Items may change even where the
// caller did not touch them. BatchID may change too if a drawn id was taken; callers must read it
// after the first Save, not before.
std::expected<void, errors::Error> BatchState::Save() {
  if (dir_.empty()) return std::unexpected(errors::New("batch state has no directory configured"));
  if (auto r = ValidateBatchID(BatchID); !r) return r;
  if (auto r = makeDirs(dir_); !r) return r;
  // The loop repeats only after a drawn id clashed. The lock belongs to one id, so it is released
  // at the end of each round and taken anew for the next id.
  for (int draw = 1;; ++draw) {
    auto lock = BatchFileLock::Acquire(dir_, BatchID);
    if (!lock) return std::unexpected(lock.error());
    const std::string finalPath = (fs::path(dir_) / (BatchID + ".json")).string();

    // The work is done on copies, so a failed write leaves Items, UpdatedAt and base_ as they
    // were.
    std::vector<TaskItem> items = Items;
    if (persisted_) {
      // Another process may have saved since this copy was read: merge into
      // what the file holds now. A file that is gone or unreadable is
      // replaced by this copy, the best state left.
      if (auto onDisk = LoadBatchState(dir_, BatchID)) items = mergeItems(onDisk->Items, base_, Items);
    }
    TimePoint updated = std::chrono::system_clock::now();
    BatchState next = *this;
    next.Items = std::move(items);
    next.UpdatedAt = updated;
    const std::string data = EncodeBatchState(next);
    // A new batch never replaces one whose id was drawn meanwhile.
    auto wrote = pathutils::WriteFileAtomic(finalPath, data, {.mode = 0600, .noReplace = !persisted_});
    if (!wrote) {
      // Only an existing file met by a new batch is a clash that another id can solve; every other
      // failure goes to the caller.
      if (persisted_ || !errors::Is(wrote.error(), errors::Condition::Exist)) return wrote;
      if (!isDrawnBatchID(BatchID)) {
        return std::unexpected(errors::WithCondition(fmt::format("batch {} already exists", BatchID),
                                                     errors::Condition::Exist));
      }
      // Bounds the retries, which would otherwise not end if each draw gave a taken id. The
      // message cuts five characters, the dash and the hex digits: "tool-2026-01-02-0a1b" is
      // reported as "tool-2026-01-02".
      if (draw >= kBatchIDDraws) {
        return std::unexpected(errors::WithCondition(
            fmt::format("no free batch id for {} after {} draws; retry later",
                        BatchID.substr(0, BatchID.size() - 5), kBatchIDDraws),
            errors::Condition::Exist));
      }
      // Keeps everything up to and including the last dash and replaces only the four hex digits.
      BatchID = BatchID.substr(0, BatchID.size() - 4) + randomHex4();
      continue;
    }
    // Hold exactly what the file holds, as a later load would read it.
    if (auto written = jsonstrict::Decode(data); written) {
      // Writing can change an item, for example by blanking secrets or dropping an input of {}.
      // Without reading it back, base_ would differ from the file and the next merge would take an
      // untouched item for one changed by another process. If the decoding fails, the items as
      // merged are kept.
      BatchState back;
      if (jsonstrict::fields::Decode<StateDialect>(*written, back)) next.Items = std::move(back.Items);
    }
    Items = std::move(next.Items);
    UpdatedAt = updated;
    // The new base for the next merge: only changes made after this point count as this copy's
    // own.
    base_ = Items;
    persisted_ = true;
    return {};
  }
}

// Pending items without a task id are left out, as there is no id to ask about. An empty result
// therefore does not mean that the batch is finished; AllTerminal answers that.
std::vector<std::string> BatchState::PendingTaskIDs() const {
  std::vector<std::string> out;
  for (const TaskItem& item : Items)
    if (item.Status == kStatusPending && !item.TaskID.empty()) out.push_back(item.TaskID);
  return out;
}

// True for a batch without items.
bool BatchState::AllTerminal() const {
  return std::none_of(Items.begin(), Items.end(), [](const TaskItem& i) { return i.Status == kStatusPending; });
}

Summary BatchState::Summary() const {
  // The qualified name is needed because inside this class Summary names the method, not the type.
  asynctask::Summary s;
  s.BatchID = BatchID;
  s.Total = static_cast<std::int64_t>(Items.size());
  // Any status other than the three tested counts as pending, so the four counts always add up to
  // Total.
  for (const TaskItem& item : Items) {
    if (item.Status == kStatusSuccess) ++s.Succeeded;
    else if (item.Status == kStatusFailed) ++s.Failed;
    else if (item.Status == kStatusSubmitFailed) ++s.SubmitFailed;
    else ++s.Pending;
  }
  return s;
}

// Takes no lock itself. Save calls it while holding the batch's lock, and a second Acquire here
// would open the lock file again and wait for this same process until it timed out.
std::expected<BatchState, errors::Error> LoadBatchState(const std::string& stateDir, std::string_view batchID) {
  if (auto r = ValidateBatchID(batchID); !r) return std::unexpected(r.error());
  std::string path = (fs::path(stateDir) / (std::string(batchID) + ".json")).string();
  // The program's own file: a link planted there is refused, not followed.
  auto text = pathutils::ReadInputFile(path, {.bound = pathutils::kJSONInput, .refuseLinks = true});
  if (!text) return std::unexpected(text.error());
  BatchState st;
  auto doc = jsonstrict::Decode(*text);
  if (!doc) {
    return std::unexpected(errors::Wrapf(fmt::format("parse batch state {}", batchID), errors::New(doc.error().message)));
  }
  if (auto r = jsonstrict::fields::Decode<StateDialect>(*doc, st); !r)
    return std::unexpected(errors::Wrapf(fmt::format("parse batch state {}", batchID), r.error()));
  st.dir_ = stateDir;
  // These private fields are not stored in the file. They make a later Save merge with the file,
  // using the items just read as the base, instead of failing because the file exists.
  st.persisted_ = true;
  st.base_ = st.Items;
  return st;
}

// Returns the ids found by file name, newest change first, without opening the files; a listed
// batch may still fail to load.
std::expected<std::vector<std::string>, errors::Error> ListBatches(const std::string& stateDir) {
  std::error_code ec;
  fs::directory_iterator it(stateDir, ec);
  if (ec) {
    // Before the first save there may be no directory, which means no batches and not an error.
    if (ec == std::errc::no_such_file_or_directory) return std::vector<std::string>{};
    return std::unexpected(errors::FromErrno("open", stateDir, ec.value()));
  }
  std::vector<std::pair<fs::file_time_type, std::string>> found;
  for (const fs::directory_entry& entry : it) {
    std::string name = entry.path().filename().string();
    if (name.size() < 5 || name.compare(name.size() - 5, 5, ".json") != 0) continue;
    std::error_code e1, e2;
    bool dir = entry.is_directory(e1);
    auto mtime = entry.last_write_time(e2);
    // An entry whose type or time cannot be read, for example because it was deleted during the
    // scan, is skipped so that it does not fail the whole listing.
    if (e1 || e2 || dir) continue;
    found.emplace_back(mtime, name.substr(0, name.size() - 5));
  }
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<std::string> ids;
  for (auto& [t, id] : found) ids.push_back(std::move(id));
  return ids;
}

std::string DefaultStateDir() {
  auto home = pathutils::UserHomeDir();
  // Without a home directory the path is relative, so the batches found then depend on the working
  // directory.
  if (!home || home->empty()) return (fs::path(".sellbox") / "tasks").string();
  return (fs::path(*home) / ".sellbox" / "tasks").string();
}

}  // namespace sellbox::asynctask
