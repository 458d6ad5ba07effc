// The append-only ledger of a collect run's page steps beside its working manifest: each line holds one dataset's
// entry without its growing lists plus what they gained, chained by checksums, so a page costs what it adds.
// One flushing thread makes each line durable with its raw pages before the next line is written, so only the last
// line can name a lost page; a fold on resume drops that line (its page is fetched again) and refuses other damage.
#include "storeengine/collect/run_ledger.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "storeengine/atomic_files.hpp"
#include "storeengine/reasons.hpp"
#include "storeengine/shared/collect_manifest_verify.hpp"
#include "jsonstrict/fields_detail.hpp"
#include "logging/redact.hpp"
#include "output/files.hpp"
#include "pathutils/pathutils.hpp"
#include "strutil/sha256.hpp"

namespace sellbox::storeengine {
namespace {

using Value = jsonstrict::Value;
using SaledgerClock = std::chrono::steady_clock;

constexpr auto kSaledgerRewriteEvery = std::chrono::seconds(5);
// A rewrite of a large manifest takes a while; spacing rewrites at least
// this many times their own cost keeps them a small share of the run.
constexpr int kSaledgerRewriteShare = 20;

// Secret-named members blanked in place, as the canonical encoder blanks
// them: a line's record is built for its encoding alone, so a redacted copy
// would be one more tree per page. Keys are sorted on encoding.
std::string saledgerEncode(Value& record) {
  logging::RedactSecretMembers(record, {.replace = logging::RedactOptions::Replace::Any});
  jsonstrict::EncodeOptions options;
  options.sort_keys = true;
  options.escape_html = false;
  return jsonstrict::Encode(record, options);
}

errors::Error saledgerDamaged(std::int64_t line, std::string_view what) {
  return errors::NewValidation(
      fmt::format("resume ledger line {} cannot be trusted: {}", line, what),
      {errors::WithReason(reasons::kResumeManifestInvalid), errors::WithSubreason("resume_ledger_damaged"),
       errors::WithExitCode(30),
       errors::WithHint("The ledger beside the manifest was edited or damaged and cannot be resumed. Start a new "
                        "collect run without --resume-manifest; it collects the datasets again in a new run "
                        "directory.")});
}

// One line of the ledger. Line 0 names the manifest it extends; every later
// line carries one dataset's entry (a manifest piece, merged as it is) and
// what the entry's lists gained. A member of the wrong type reads as absent:
// what a line lacks is checked where the line is used.
struct SaledgerLine {
  std::optional<std::int64_t> line;
  std::optional<std::string> ledger;
  std::optional<std::string> manifestSHA256;
  std::optional<std::string> prev;
  std::optional<std::int64_t> datasetIndex;
  std::optional<std::string> status;
  std::optional<std::string> updatedAt;
  Value entry;  // null unless an object
  Value added;  // null unless an object
};

// What a line's entry lists gained: each kept as read, null included (a
// list that is no list is refused when it is merged).
struct SaledgerAdded {
  std::optional<Value> files;
  std::optional<Value> sourcePaths;
  std::optional<Value> seenBusinessKeys;
  std::optional<Value> seenContinuations;
};

namespace saledgerf = jsonstrict::fields;

const auto& FieldsOf(std::type_identity<SaledgerLine>) {
  using L = SaledgerLine;
  constexpr auto omit = saledgerf::Emit::OmitEmpty;
  using Object = saledgerf::RawOf<saledgerf::Expect::Map>;
  static const auto table = saledgerf::Record<L>(
      "ledger line", saledgerf::Bytes::Frozen, saledgerf::Member("line", &L::line, omit),
      saledgerf::Member("ledger", &L::ledger, omit), saledgerf::Member("manifest_sha256", &L::manifestSHA256, omit),
      saledgerf::Member("prev", &L::prev, omit), saledgerf::Member("dataset_index", &L::datasetIndex, omit),
      saledgerf::Member("status", &L::status, omit), saledgerf::Member("updated_at", &L::updatedAt, omit),
      saledgerf::MemberWith<Object>("entry", &L::entry, omit), saledgerf::MemberWith<Object>("added", &L::added, omit));
  return table;
}

const auto& FieldsOf(std::type_identity<SaledgerAdded>) {
  using A = SaledgerAdded;
  constexpr auto omit = saledgerf::Emit::OmitEmpty;
  static const auto table = saledgerf::Record<A>(
      "ledger additions", saledgerf::Bytes::Frozen, saledgerf::Member("files", &A::files, omit),
      saledgerf::Member("source_paths", &A::sourcePaths, omit),
      saledgerf::Member("seen_business_keys", &A::seenBusinessKeys, omit),
      saledgerf::Member("seen_continuations", &A::seenContinuations, omit));
  return table;
}

// Neither reading fails on an object: the line's own checks name what is
// wrong with it.
struct SaledgerLineDialect {
  using Error = std::monostate;
  static constexpr saledgerf::Rules kRules{.wrong_type_absent = true};
  static Error WrongType(const saledgerf::Mismatch& /*m*/) { return {}; }
  static Error Missing(std::string_view /*key*/) { return {}; }
  static Error Unknown(std::string_view /*record*/, std::string_view /*key*/) { return {}; }
};

struct SaledgerAddedDialect : SaledgerLineDialect {
  static constexpr saledgerf::Rules kRules{.null_is_absent = false};
};

SaledgerAdded saledgerAdditionsOf(const Value& added) {
  SaledgerAdded out;
  if (!saledgerf::Decode<SaledgerAddedDialect>(added, out)) return {};
  return out;
}

// Swaps the growing lists of an entry out and back, so that the entry's
// JSON is built without them.
struct SaledgerListsAside {
  LocalStoreAnalyticsDatasetManifest& entry;
  LocalStoreAnalyticsFileReferenceList files;
  std::vector<std::string> sourcePaths;
  LocalStoreAnalyticsKeyList keys;
  std::vector<std::string> continuations;

  explicit SaledgerListsAside(LocalStoreAnalyticsDatasetManifest& e) : entry(e) {
    files.swap(entry.Files);
    sourcePaths.swap(entry.SourcePaths);
    if (entry.Checkpoint) {
      keys.swap(entry.Checkpoint->SeenBusinessKeys);
      continuations.swap(entry.Checkpoint->SeenContinuations);
    }
  }
  ~SaledgerListsAside() {
    files.swap(entry.Files);
    sourcePaths.swap(entry.SourcePaths);
    if (entry.Checkpoint) {
      keys.swap(entry.Checkpoint->SeenBusinessKeys);
      continuations.swap(entry.Checkpoint->SeenContinuations);
    }
  }
  SaledgerListsAside(const SaledgerListsAside&) = delete;
  SaledgerListsAside& operator=(const SaledgerListsAside&) = delete;
};

LocalStoreAnalyticsRunLedger::Persisted saledgerPersistedOf(const LocalStoreAnalyticsDatasetManifest& entry) {
  LocalStoreAnalyticsRunLedger::Persisted p;
  p.Files = entry.Files.size();
  if (!entry.Files.empty()) p.LastFile = entry.Files.back().Path;
  p.SourcePaths = entry.SourcePaths.size();
  if (entry.Checkpoint) {
    p.Continuations = entry.Checkpoint->SeenContinuations.size();
    if (!entry.Checkpoint->SeenContinuations.empty()) p.LastContinuation = entry.Checkpoint->SeenContinuations.back();
    p.Keys = entry.Checkpoint->SeenBusinessKeys.size();
    if (!entry.Checkpoint->SeenBusinessKeys.empty()) p.LastKey = entry.Checkpoint->SeenBusinessKeys.back();
  }
  return p;
}

std::expected<void, errors::Error> saledgerWriteLine(int fd, const std::string& path, const std::string& line) {
  if (!pathutils::WriteAll(fd, line)) return std::unexpected(errors::FromErrno("write", path, errno));
  return {};
}

std::string saledgerDirOf(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::expected<void, errors::Error> saledgerSyncPath(const std::string& path, bool directory) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | (directory ? O_DIRECTORY : O_NOFOLLOW));
  if (fd < 0) return std::unexpected(errors::FromErrno("open", path, errno));
  const int rc = ::fsync(fd);
  const int err = errno;
  ::close(fd);
  if (rc != 0) return std::unexpected(errors::FromErrno("fsync", path, err));
  return {};
}

}  // namespace

// What one flush makes durable: raw pages first, their directories, then
// the ledger's bytes (its descriptor outlives the flush: the ledger waits
// for it before closing).
struct SaledgerFlushJob {
  std::vector<std::string> files;
  std::vector<std::string> dirs;
  int fd = -1;
  std::string path;

  void AddDir(std::string dir) {
    if (std::find(dirs.begin(), dirs.end(), dir) == dirs.end()) dirs.push_back(std::move(dir));
  }
  void AddFile(std::string file) {
    AddDir(saledgerDirOf(file));
    files.push_back(std::move(file));
  }

  std::expected<void, errors::Error> operator()() const {
    for (const auto& file : files) {
      if (auto synced = saledgerSyncPath(file, false); !synced) return synced;
    }
    for (const auto& dir : dirs) {
      if (auto synced = saledgerSyncPath(dir, true); !synced) return synced;
    }
    if (fd >= 0 && ::fdatasync(fd) != 0) return std::unexpected(errors::FromErrno("fdatasync", path, errno));
    return {};
  }
};

// The ledger's one flushing thread: it takes one job at a time, and the
// ledger waits for that job to end before it hands over the next one, so
// the order of flushes is the order of lines.
struct LocalStoreAnalyticsLedgerFlusher {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<SaledgerFlushJob> job;  // handed over, not yet taken
  bool running = false;                 // a job taken and not yet done
  bool stop = false;
  std::optional<std::expected<void, errors::Error>> result;  // of the last job, not yet waited for
  std::thread thread;

  LocalStoreAnalyticsLedgerFlusher() = default;
  LocalStoreAnalyticsLedgerFlusher(const LocalStoreAnalyticsLedgerFlusher&) = delete;
  LocalStoreAnalyticsLedgerFlusher& operator=(const LocalStoreAnalyticsLedgerFlusher&) = delete;

  ~LocalStoreAnalyticsLedgerFlusher() {
    {
      std::lock_guard lock(mu);
      stop = true;
    }
    cv.notify_all();
    if (thread.joinable()) thread.join();
  }

  void Loop() {
    std::unique_lock lock(mu);
    while (true) {
      cv.wait(lock, [this] { return stop || job.has_value(); });
      if (!job) return;  // stopping with nothing handed over
      SaledgerFlushJob taken = std::move(*job);
      job.reset();
      running = true;
      lock.unlock();
      auto done = taken();
      lock.lock();
      running = false;
      result = std::move(done);
      cv.notify_all();
    }
  }

  // Hands over the next job; the previous one was waited for. Without a
  // thread to flush aside the flush is made here.
  void Start(SaledgerFlushJob next) {
    if (!thread.joinable()) {
      try {
        thread = std::thread([this] { Loop(); });
      } catch (const std::system_error&) {
        result = next();
        return;
      }
    }
    {
      std::lock_guard lock(mu);
      job = std::move(next);
    }
    cv.notify_all();
  }

  // Waits for the job handed over last; its failure is returned once.
  std::expected<void, errors::Error> Wait() {
    std::unique_lock lock(mu);
    cv.wait(lock, [this] { return !job.has_value() && !running; });
    if (!result) return {};
    auto out = std::move(*result);
    result.reset();
    return out;
  }
};

namespace {

// Waits for a running flush; its failure is returned once.
std::expected<void, errors::Error> saledgerWait(const std::unique_ptr<LocalStoreAnalyticsLedgerFlusher>& flusher) {
  if (!flusher) return {};
  return flusher->Wait();
}

Value* saledgerMember(Value& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// Whether a raw page is in a state a power loss during its flush leaves:
// gone, of another length, or holding NUL bytes (blocks never written; a
// page is JSON text, which has none). Other bytes of the right length are
// an edit, which the resume proof refuses.
bool saledgerPageLost(const LocalStoreAnalyticsWorkspace& workspace, const LocalStoreAnalyticsFileReference& page) {
  auto resolved = workspace.resolveRelative(page.Path, "resume raw page", PathPresence::Optional);
  if (!resolved) return false;
  auto bytes = readLocalStoreAnalyticsWorkspaceFile(workspace, resolved->Absolute, "resume raw page");
  if (!bytes) return errors::Is(bytes.error(), errors::Condition::NotExist);
  if (static_cast<std::int64_t>(bytes->size()) != page.Bytes) return true;
  return bytes->find('\0') != std::string::npos && strutil::SHA256Hex(*bytes) != page.SHA256;
}

}  // namespace

std::string localStoreAnalyticsRunLedgerPath(std::string_view manifestPath) {
  std::string out(manifestPath);
  if (out.size() >= 5 && out.compare(out.size() - 5, 5, ".json") == 0) out.resize(out.size() - 5);
  out += ".ledger.jsonl";
  return out;
}

LocalStoreAnalyticsRunLedger::LocalStoreAnalyticsRunLedger() = default;

LocalStoreAnalyticsRunLedger::~LocalStoreAnalyticsRunLedger() {
  (void)saledgerWait(Flusher);
  if (Fd >= 0) ::close(Fd);
}

std::expected<void, errors::Error> LocalStoreAnalyticsRunLedger::Settle(const LocalStoreAnalyticsManifest& manifest) {
  if (auto flushed = saledgerWait(Flusher); !flushed) {
    // Which pages reached the disk is unknown now: every page is flushed
    // again before a manifest names it.
    for (auto& persisted : Datasets) persisted.Files = 0;
    return std::unexpected(errors::Wrapf("flush local store analytics ledger", flushed.error()));
  }
  SaledgerFlushJob job;
  for (std::size_t i = 0; i < manifest.Datasets.size() && i < Datasets.size(); ++i) {
    const auto& files = manifest.Datasets[i].Files;
    for (std::size_t f = std::min(Datasets[i].Files, files.size()); f < files.size(); ++f) {
      job.AddFile(pathutils::JoinPath(WorkspaceRoot, files[f].Path));
    }
  }
  if (auto flushed = job(); !flushed) {
    return std::unexpected(errors::Wrapf("flush local store analytics raw pages", flushed.error()));
  }
  return {};
}

void LocalStoreAnalyticsRunLedger::Rebase(const LocalStoreAnalyticsManifest& manifest, std::string manifestSHA256,
                                          SaledgerClock::duration cost) {
  (void)saledgerWait(Flusher);
  if (Fd >= 0) ::close(Fd);
  Fd = -1;
  // The rewritten manifest holds everything the old ledger did; a ledger
  // left behind by a crash here names the old manifest and is passed over.
  if (!Path.empty()) (void)::unlink(Path.c_str());
  BaseSHA256 = std::move(manifestSHA256);
  PrevSHA256.clear();
  Line = 0;
  Datasets.clear();
  Datasets.reserve(manifest.Datasets.size());
  for (const auto& entry : manifest.Datasets) Datasets.push_back(saledgerPersistedOf(entry));
  Rewritten = SaledgerClock::now();
  RewriteCost = cost;
}

bool LocalStoreAnalyticsRunLedger::RewriteDue() const {
  if (BaseSHA256.empty()) return true;
  const auto since = SaledgerClock::now() - Rewritten;
  return since >= kSaledgerRewriteEvery && since >= RewriteCost * kSaledgerRewriteShare;
}

std::expected<bool, errors::Error> LocalStoreAnalyticsRunLedger::Append(LocalStoreAnalyticsManifest& manifest,
                                                                      std::size_t index) {
  if (BaseSHA256.empty() || index >= manifest.Datasets.size() || index >= Datasets.size()) return false;
  // The entry's lists are set aside while its JSON is built and put back
  // before returning; the manifest is otherwise left as it is.
  LocalStoreAnalyticsDatasetManifest& entry = manifest.Datasets[index];
  Persisted& before = Datasets[index];

  // Only growth at the end of the lists fits a line; anything else (a
  // finished dataset narrowing its paths) is written as a whole manifest.
  if (entry.Files.size() < before.Files || entry.SourcePaths.size() < before.SourcePaths) return false;
  if (before.Files > 0 && entry.Files[before.Files - 1].Path != before.LastFile) return false;
  const std::vector<std::string> none;
  const auto& continuations = entry.Checkpoint ? entry.Checkpoint->SeenContinuations : none;
  if (continuations.size() < before.Continuations) return false;
  if (before.Continuations > 0 && continuations[before.Continuations - 1] != before.LastContinuation) return false;
  const LocalStoreAnalyticsKeyList noKeys;
  const auto& keysNow = entry.Checkpoint ? entry.Checkpoint->SeenBusinessKeys : noKeys;
  if (keysNow.size() < before.Keys) return false;
  if (before.Keys > 0 && keysNow[before.Keys - 1] != before.LastKey) return false;
  // The previous line and its pages are durable before this one is written,
  // so only the last line can name a page a power loss took.
  if (auto flushed = saledgerWait(Flusher); !flushed) {
    // The manifest rewrite the caller makes instead flushes every page.
    for (auto& persisted : Datasets) persisted.Files = 0;
    if (Fd >= 0) ::close(Fd);
    Fd = -1;
    BaseSHA256.clear();
    return false;
  }

  SaledgerLine record;
  record.line = Line + 1;
  record.prev = PrevSHA256;
  record.datasetIndex = static_cast<std::int64_t>(index);
  record.status = manifest.Status;
  record.updatedAt = formatLocalStoreAnalyticsInstant(manifest.UpdatedAt);
  {
    SaledgerListsAside aside(entry);
    record.entry = localStoreAnalyticsDatasetManifestJSON(entry);
  }
  const auto tail = [](const auto& list, std::size_t from) {
    Value items = Value::array();
    for (std::size_t i = from; i < list.size(); ++i) items.push_back(list[i]);
    return items;
  };
  SaledgerAdded added;
  if (entry.Files.size() > before.Files) {
    Value files = Value::array();
    for (std::size_t i = before.Files; i < entry.Files.size(); ++i) {
      files.push_back(localStoreAnalyticsFileReferenceJSON(entry.Files[i]));
    }
    added.files = std::move(files);
  }
  if (entry.SourcePaths.size() > before.SourcePaths) added.sourcePaths = tail(entry.SourcePaths, before.SourcePaths);
  if (keysNow.size() > before.Keys) {
    // Read on from the first new key, not looked up one by one.
    Value keys = Value::array();
    for (auto it = keysNow.from(before.Keys); it != keysNow.end(); ++it) keys.push_back(*it);
    added.seenBusinessKeys = std::move(keys);
  }
  if (continuations.size() > before.Continuations) {
    added.seenContinuations = tail(continuations, before.Continuations);
  }
  record.added = saledgerf::Encode(added);

  SaledgerFlushJob job;
  for (std::size_t i = before.Files; i < entry.Files.size(); ++i) {
    job.AddFile(pathutils::JoinPath(WorkspaceRoot, entry.Files[i].Path));
  }
  std::string lines;
  if (Fd < 0) {
    // A new file: its name is made durable with the first flush.
    job.AddDir(saledgerDirOf(Path));
    const int fd = ::open(Path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(errors::Wrapf("open local store analytics ledger", errors::FromErrno("open", Path, errno)));
    Fd = fd;
    SaledgerLine header;
    header.line = 0;
    header.ledger = std::string(kLocalStoreAnalyticsLedgerSchema);
    header.manifestSHA256 = BaseSHA256;
    Value headerJSON = saledgerf::Encode(header);
    const std::string json = saledgerEncode(headerJSON);
    PrevSHA256 = strutil::SHA256Hex(json);
    record.prev = PrevSHA256;
    lines = PrevSHA256 + " " + json + "\n";
  }
  Value recordJSON = saledgerf::Encode(record);
  const std::string json = saledgerEncode(recordJSON);
  const std::string sha = strutil::SHA256Hex(json);
  lines += sha + " " + json + "\n";
  if (auto written = saledgerWriteLine(Fd, Path, lines); !written) {
    // A half-written line could sit before the next one: this ledger is
    // done with, and the caller rewrites the manifest instead.
    ::close(Fd);
    Fd = -1;
    BaseSHA256.clear();
    return std::unexpected(errors::Wrapf("append local store analytics ledger", written.error()));
  }
  PrevSHA256 = sha;
  ++Line;
  before.Files = entry.Files.size();
  before.LastFile = entry.Files.empty() ? std::string() : entry.Files.back().Path;
  before.SourcePaths = entry.SourcePaths.size();
  before.Continuations = continuations.size();
  before.LastContinuation = continuations.empty() ? std::string() : continuations.back();
  before.Keys = keysNow.size();
  before.LastKey = keysNow.empty() ? std::string() : keysNow.back();
  job.fd = Fd;
  job.path = Path;
  if (!Flusher) Flusher = std::make_unique<LocalStoreAnalyticsLedgerFlusher>();
  Flusher->Start(std::move(job));
  return true;
}

std::expected<LocalStoreAnalyticsManifest, errors::Error> foldLocalStoreAnalyticsRunLedger(
    const LocalStoreAnalyticsWorkspace& workspace, const std::string& manifestAbsolutePath,
    std::string_view manifestBytes, LocalStoreAnalyticsManifest manifest) {
  const std::string path = localStoreAnalyticsRunLedgerPath(manifestAbsolutePath);
  auto bytes = readLocalStoreAnalyticsWorkspaceFile(workspace, path, "resume ledger");
  if (!bytes) {
    if (errors::Is(bytes.error(), errors::Condition::NotExist)) return manifest;
    return std::unexpected(bytes.error());
  }
  const std::string_view text = *bytes;

  // Every line is checked first: whether the last one stands depends on
  // its raw pages, and a damaged line anywhere refuses the whole ledger.
  std::vector<SaledgerLine> records;
  std::string prev;
  std::int64_t number = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = text.find('\n', at);
    // A last line without its line feed is an append a crash cut short:
    // its page was never confirmed, so the state before it stands and that
    // page is fetched again.
    if (end == std::string_view::npos) break;
    const std::string_view line = text.substr(at, end - at);
    at = end + 1;
    if (line.size() < 66 || line[64] != ' ') return std::unexpected(saledgerDamaged(number, "malformed line"));
    const std::string_view sha = line.substr(0, 64);
    const std::string_view json = line.substr(65);
    if (strutil::SHA256Hex(json) != sha) return std::unexpected(saledgerDamaged(number, "checksum mismatch"));
    auto decoded = jsonstrict::Decode(json);
    SaledgerLine record;
    if (!decoded || !decoded->is_object() || !saledgerf::Decode<SaledgerLineDialect>(*decoded, record)) {
      return std::unexpected(saledgerDamaged(number, "not a JSON object"));
    }
    if (record.line != number) return std::unexpected(saledgerDamaged(number, "line out of order"));
    if (number == 0) {
      if (record.ledger != kLocalStoreAnalyticsLedgerSchema || !record.manifestSHA256) {
        return std::unexpected(saledgerDamaged(number, "not a ledger header"));
      }
      // The manifest was rewritten after this ledger began, so it already
      // holds every line (a crash came between the rewrite and the
      // ledger's removal).
      if (*record.manifestSHA256 != strutil::SHA256Hex(manifestBytes)) return manifest;
    } else {
      if (record.prev != prev) return std::unexpected(saledgerDamaged(number, "chain broken"));
      records.push_back(std::move(record));
    }
    prev = std::string(sha);
    ++number;
  }
  if (number == 0) return manifest;

  // The last line's pages were still being flushed when the run stopped:
  // one that is missing or differs sends the line back, and its page is
  // fetched again. The pages that stand are flushed now, since the state
  // folded here is written again before anything else.
  if (!records.empty()) {
    std::vector<LocalStoreAnalyticsFileReference> pages;
    if (const Value& added = records.back().added; added.is_object()) {
      if (const auto files = saledgerAdditionsOf(added).files; files && files->is_array()) {
        for (const auto& file : *files) {
          auto ref = localStoreAnalyticsFileReferenceFromJSON(file);
          if (!ref) return std::unexpected(saledgerDamaged(number - 1, "malformed additions"));
          pages.push_back(std::move(*ref));
        }
      }
    }
    bool stands = true;
    SaledgerFlushJob flush;
    for (const auto& page : pages) {
      if (saledgerPageLost(workspace, page)) {
        stands = false;
        break;
      }
      if (auto resolved = workspace.resolveRelative(page.Path, "resume raw page", PathPresence::Required); resolved) {
        flush.AddFile(resolved->Absolute);
      }
    }
    if (!stands) {
      records.pop_back();
    } else if (auto flushed = flush(); !flushed) {
      return std::unexpected(errors::Wrapf("flush local store analytics raw pages", flushed.error()));
    }
  }

  Value folded = localStoreAnalyticsManifestJSON(manifest);
  Value& datasets = folded["datasets"];
  std::vector<bool> touched(datasets.size(), false);
  number = 1;
  for (SaledgerLine& record : records) {
    if (!record.datasetIndex || *record.datasetIndex < 0 ||
        static_cast<std::uint64_t>(*record.datasetIndex) >= datasets.size() || !record.entry.is_object() ||
        !record.added.is_object() || !record.status || !record.updatedAt) {
      return std::unexpected(saledgerDamaged(number, "incomplete record"));
    }
    const auto slot = static_cast<std::size_t>(*record.datasetIndex);
    Value& old = datasets[slot];
    Value* entry = &record.entry;
    const SaledgerAdded added = saledgerAdditionsOf(record.added);
    const Value* newID = jsonstrict::Member(*entry, "dataset");
    const Value* oldID = jsonstrict::Member(old, "dataset");
    if (newID == nullptr || oldID == nullptr || *newID != *oldID) {
      return std::unexpected(saledgerDamaged(number, "dataset does not match the manifest"));
    }
    // The lists move over from the state before and grow by the line's
    // additions, so a line costs what it adds, not what came before it.
    const auto appended = [&](Value& target, const char* key, const std::optional<Value>& more, Value* base) -> bool {
      if (more && !more->is_array()) return false;
      Value list = base != nullptr && base->is_array() ? std::move(*base) : Value::array();
      if (more) {
        for (const auto& item : *more) list.push_back(item);
      }
      if (!list.empty()) target[key] = std::move(list);
      return true;
    };
    Value* oldCheckpoint = saledgerMember(old, "checkpoint");
    if (!appended(*entry, "files", added.files, saledgerMember(old, "files")) ||
        !appended(*entry, "source_paths", added.sourcePaths, saledgerMember(old, "source_paths"))) {
      return std::unexpected(saledgerDamaged(number, "malformed additions"));
    }
    if (Value* checkpoint = saledgerMember(*entry, "checkpoint"); checkpoint != nullptr && checkpoint->is_object()) {
      const auto oldList = [&](const char* key) -> Value* {
        return oldCheckpoint != nullptr && oldCheckpoint->is_object() ? saledgerMember(*oldCheckpoint, key) : nullptr;
      };
      if (!appended(*checkpoint, "seen_continuations", added.seenContinuations, oldList("seen_continuations")) ||
          !appended(*checkpoint, "seen_business_keys", added.seenBusinessKeys, oldList("seen_business_keys"))) {
        return std::unexpected(saledgerDamaged(number, "malformed additions"));
      }
    }
    old = std::move(*entry);
    touched[slot] = true;
    folded["status"] = *record.status;
    folded["updated_at"] = *record.updatedAt;
    ++number;
  }
  // Keys are appended in the order found; the manifest holds them sorted.
  for (std::size_t i = 0; i < datasets.size(); ++i) {
    if (!touched[i]) continue;
    Value* checkpoint = saledgerMember(datasets[i], "checkpoint");
    if (checkpoint == nullptr || !checkpoint->is_object()) continue;
    Value* keys = saledgerMember(*checkpoint, "seen_business_keys");
    if (keys == nullptr || !keys->is_array()) continue;
    for (const auto& key : *keys) {
      if (!key.is_string()) return std::unexpected(saledgerDamaged(number - 1, "malformed additions"));
    }
    std::sort(keys->begin(), keys->end(), [](const Value& a, const Value& b) {
      return a.get_ref<const std::string&>() < b.get_ref<const std::string&>();
    });
  }
  auto out = localStoreAnalyticsManifestFromJSON(folded);
  if (!out) return std::unexpected(saledgerDamaged(number - 1, out.error().Text()));
  return out;
}

}  // namespace sellbox::storeengine
