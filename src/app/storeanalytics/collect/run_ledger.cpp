/*
 * Appends each dataset's growth to a hash-chained line file beside the manifest, and folds that
 * file back into the manifest on resume. A ledger belongs to one exact manifest, named by its
 * SHA-256: Rebase sets that base and notes what it already holds, and Append writes what has grown
 * since. When Append returns false or an error, the change is not recorded, and the manifest has
 * to be written whole and Rebase called. The fold replays lines in the order they were written and
 * checks checksum, number and chain before it uses a record.
 */
#include "app/storeanalytics/collect/run_ledger.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/storeanalytics/atomic_files.hpp"
#include "app/storeanalytics/collect/collect_manifest_verify.hpp"
#include "output/files.hpp"
#include "pathutils/pathutils.hpp"

namespace sellbox::app::storeanalytics {
namespace {

using Value = jsonstrict::Value;
using SaledgerClock = std::chrono::steady_clock;

constexpr auto kSaledgerRewriteEvery = std::chrono::seconds(5);
// A rewrite of a large manifest takes a while; spacing rewrites at least
// this many times their own cost keeps them a small share of the run.
constexpr int kSaledgerRewriteShare = 20;

// Redaction comes before encoding, and callers hash the returned string, so the checksum covers
// the redacted text that lands on disk. The result has to stay on one line, because the fold
// splits the file at line feeds.
std::string saledgerEncode(const Value& record) {
  jsonstrict::EncodeOptions options;
  options.sort_keys = true;
  options.escape_html = false;
  return jsonstrict::Encode(redactLocalStoreAnalyticsSecrets(record), options);
}

// Lines count from 0, the header, in step with the "line" field inside the records.
errors::Error saledgerDamaged(std::int64_t line, std::string_view what) {
  return errors::NewValidation(
      fmt::format("resume ledger line {} cannot be trusted: {}", line, what),
      {errors::WithReason("resume_manifest_invalid"), errors::WithSubreason("resume_ledger_damaged"),
       errors::WithExitCode(30),
       errors::WithHint("The ledger beside the manifest was edited or damaged and cannot be resumed. Start a new "
                        "collect run without --resume-manifest; it collects the datasets again in a new run "
                        "directory.")});
}

// Swaps the growing lists of an entry out and back, so that the entry's
// JSON is built without them.
struct saledgerListsAside {
  localStoreAnalyticsDatasetManifest& entry;
  std::vector<localStoreAnalyticsFileReference> files;
  std::vector<std::string> sourcePaths;
  std::vector<std::string> keys;
  std::vector<std::string> continuations;

  // Swapping exchanges buffers without copying elements, so the cost does not grow with the lists.
  // The entry is held by reference and must outlive this object.
  explicit saledgerListsAside(localStoreAnalyticsDatasetManifest& e) : entry(e) {
    files.swap(entry.Files);
    sourcePaths.swap(entry.SourcePaths);
    if (entry.Checkpoint) {
      keys.swap(entry.Checkpoint->SeenBusinessKeys);
      continuations.swap(entry.Checkpoint->SeenContinuations);
    }
  }
  // Runs on an exception too, so the manifest gets its lists back. Checkpoint must still be set if
  // the constructor found it set; otherwise the keys and continuations taken from it would be lost
  // with this object.
  ~saledgerListsAside() {
    files.swap(entry.Files);
    sourcePaths.swap(entry.SourcePaths);
    if (entry.Checkpoint) {
      keys.swap(entry.Checkpoint->SeenBusinessKeys);
      continuations.swap(entry.Checkpoint->SeenContinuations);
    }
  }
  saledgerListsAside(const saledgerListsAside&) = delete;
  saledgerListsAside& operator=(const saledgerListsAside&) = delete;
};

// Files and continuations need a count and their last item, enough for Append to check that the
// old end is still in place. Keys need a full sorted copy, because new ones can land anywhere in
// the order.
localStoreAnalyticsRunLedger::Persisted saledgerPersistedOf(const localStoreAnalyticsDatasetManifest& entry) {
  localStoreAnalyticsRunLedger::Persisted p;
  p.Files = entry.Files.size();
  if (!entry.Files.empty()) p.LastFile = entry.Files.back().Path;
  p.SourcePaths = entry.SourcePaths.size();
  if (entry.Checkpoint) {
    p.Continuations = entry.Checkpoint->SeenContinuations.size();
    if (!entry.Checkpoint->SeenContinuations.empty()) p.LastContinuation = entry.Checkpoint->SeenContinuations.back();
    p.Keys = entry.Checkpoint->SeenBusinessKeys;
    std::sort(p.Keys.begin(), p.Keys.end());
  }
  return p;
}

// The keys of `now` (sorted) that `before` (sorted) lacks; false when
// `before` holds a key that `now` lost, which a line cannot express.
bool saledgerAddedKeys(const std::vector<std::string>& before, const std::vector<std::string>& now,
                       std::vector<std::string>& added) {
  // With equal sizes, any difference means that a key was lost, so a plain comparison settles it.
  if (now.size() == before.size()) return now == before;
  if (now.size() < before.size()) return false;
  // Walks both lists in step. From before [b, d] and now [a, b, c, d] it adds a and c. With now
  // [a, c, d] it meets c while b is still unmatched, so b is gone and the result is false; `added`
  // may then be partly filled.
  auto b = before.begin();
  for (const auto& key : now) {
    if (b != before.end() && *b == key) {
      ++b;
    } else if (b != before.end() && *b < key) {
      return false;
    } else {
      added.push_back(key);
    }
  }
  // Catches lost keys at the end: before [a, z] and now [a, b, c] leaves z unmatched.
  return b == before.end();
}

// Success means that the data was flushed, not just handed to the kernel. After an error, part of
// the line may be in the file.
std::expected<void, errors::Error> saledgerWriteLine(int fd, const std::string& path, const std::string& line) {
  if (!pathutils::WriteAll(fd, line)) return std::unexpected(errors::FromErrno("write", path, errno));
  if (::fdatasync(fd) != 0) return std::unexpected(errors::FromErrno("fdatasync", path, errno));
  return {};
}

Value* saledgerMember(Value& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

}  // namespace

// "run/manifest.json" gives "run/manifest.ledger.jsonl"; a path without the .json ending just gets
// the suffix added.
std::string localStoreAnalyticsRunLedgerPath(std::string_view manifestPath) {
  std::string out(manifestPath);
  if (out.size() >= 5 && out.compare(out.size() - 5, 5, ".json") == 0) out.resize(out.size() - 5);
  out += ".ledger.jsonl";
  return out;
}

// Closes the file but leaves it on disk, where a later resume can fold it.
localStoreAnalyticsRunLedger::~localStoreAnalyticsRunLedger() {
  if (Fd >= 0) ::close(Fd);
}

// Call this after the new manifest is on disk, since the old ledger is deleted here. The hash must
// be that of the manifest file's exact bytes: the fold compares it with the bytes it is given and
// ignores the ledger if they differ.
void localStoreAnalyticsRunLedger::Rebase(const localStoreAnalyticsManifest& manifest, std::string manifestSHA256,
                                          SaledgerClock::duration cost) {
  if (Fd >= 0) ::close(Fd);
  Fd = -1;
  // The rewritten manifest holds everything the old ledger did; a ledger
  // left behind by a crash here names the old manifest and is passed over.
  if (!Path.empty()) (void)::unlink(Path.c_str());
  BaseSHA256 = std::move(manifestSHA256);
  // With the descriptor closed and the chain reset, the next Append creates a new file and starts
  // it with a header.
  PrevSHA256.clear();
  Line = 0;
  Datasets.clear();
  Datasets.reserve(manifest.Datasets.size());
  for (const auto& entry : manifest.Datasets) Datasets.push_back(saledgerPersistedOf(entry));
  Rewritten = SaledgerClock::now();
  RewriteCost = cost;
}

// Both limits must have passed. A rewrite that cost 0.1 s asks for 2 s, so the 5 s floor decides;
// one that cost 1 s holds the next back for 20 s.
bool localStoreAnalyticsRunLedger::RewriteDue() const {
  // Without a base Append refuses every line, so a whole manifest is due at once.
  if (BaseSHA256.empty()) return true;
  const auto since = SaledgerClock::now() - Rewritten;
  return since >= kSaledgerRewriteEvery && since >= RewriteCost * kSaledgerRewriteShare;
}

// Returns true once the line is flushed, and false, with nothing written, when the change does not
// fit a line. The remembered state moves forward just on true, so growth that was refused or
// failed is still counted as new.
std::expected<bool, errors::Error> localStoreAnalyticsRunLedger::Append(localStoreAnalyticsManifest& manifest,
                                                                      std::size_t index) {
  if (BaseSHA256.empty() || index >= manifest.Datasets.size() || index >= Datasets.size()) return false;
  // The entry's lists are set aside while its JSON is built and put back
  // before returning; the manifest is otherwise left as it is.
  localStoreAnalyticsDatasetManifest& entry = manifest.Datasets[index];
  Persisted& before = Datasets[index];

  // Only growth at the end of the lists fits a line; anything else (a
  // finished dataset narrowing its paths) is written as a whole manifest.
  if (entry.Files.size() < before.Files || entry.SourcePaths.size() < before.SourcePaths) return false;
  // Guards against a list that was replaced by one as long or longer: with 3 files recorded, the
  // third must still have the same path.
  if (before.Files > 0 && entry.Files[before.Files - 1].Path != before.LastFile) return false;
  const std::vector<std::string> none;
  const auto& continuations = entry.Checkpoint ? entry.Checkpoint->SeenContinuations : none;
  if (continuations.size() < before.Continuations) return false;
  if (before.Continuations > 0 && continuations[before.Continuations - 1] != before.LastContinuation) return false;
  const auto& keysNow = entry.Checkpoint ? entry.Checkpoint->SeenBusinessKeys : none;
  // saledgerAddedKeys merges two sorted lists and would give wrong answers on unsorted keys.
  if (!std::is_sorted(keysNow.begin(), keysNow.end())) return false;
  std::vector<std::string> addedKeys;
  if (!saledgerAddedKeys(before.Keys, keysNow, addedKeys)) return false;

  Value record = Value::object();
  record["line"] = Line + 1;
  record["prev"] = PrevSHA256;
  record["dataset_index"] = static_cast<std::int64_t>(index);
  // Status and update time belong to the whole manifest; every line carries them, and the fold
  // keeps those of the last one.
  record["status"] = manifest.Status;
  record["updated_at"] = formatLocalStoreAnalyticsInstant(manifest.UpdatedAt);
  {
    // The inner block matters: the lists must be back in the entry before the size comparisons
    // below, and `continuations` refers to one of those lists, which is empty while they are
    // aside.
    saledgerListsAside aside(entry);
    record["entry"] = localStoreAnalyticsDatasetManifestJSON(entry);
  }
  Value added = Value::object();
  if (entry.Files.size() > before.Files) {
    Value files = Value::array();
    for (std::size_t i = before.Files; i < entry.Files.size(); ++i) {
      files.push_back(localStoreAnalyticsFileReferenceJSON(entry.Files[i]));
    }
    added["files"] = std::move(files);
  }
  if (entry.SourcePaths.size() > before.SourcePaths) {
    Value paths = Value::array();
    for (std::size_t i = before.SourcePaths; i < entry.SourcePaths.size(); ++i) paths.push_back(entry.SourcePaths[i]);
    added["source_paths"] = std::move(paths);
  }
  if (!addedKeys.empty()) added["seen_business_keys"] = addedKeys;
  if (continuations.size() > before.Continuations) {
    Value cursors = Value::array();
    for (std::size_t i = before.Continuations; i < continuations.size(); ++i) cursors.push_back(continuations[i]);
    added["seen_continuations"] = std::move(cursors);
  }
  record["added"] = std::move(added);

  std::string lines;
  if (Fd < 0) {
    // The file is created at the first append, so a Rebase with no later change leaves no ledger.
    // O_TRUNC drops leftover content, O_NOFOLLOW refuses a symbolic link at this path, and the
    // mode limits access to the owner.
    const int fd = ::open(Path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(errors::Wrapf("open local store analytics ledger", errors::FromErrno("open", Path, errno)));
    Fd = fd;
    Value header = Value::object();
    header["line"] = 0;
    header["ledger"] = std::string(kLocalStoreAnalyticsLedgerSchema);
    header["manifest_sha256"] = BaseSHA256;
    const std::string json = saledgerEncode(header);
    PrevSHA256 = output::SHA256Hex(json);
    // Replaces the empty value set earlier, as the header's hash is known just now. Header and
    // first record then go out together under one flush.
    record["prev"] = PrevSHA256;
    lines = PrevSHA256 + " " + json + "\n";
  }
  const std::string json = saledgerEncode(record);
  const std::string sha = output::SHA256Hex(json);
  lines += sha + " " + json + "\n";
  if (auto written = saledgerWriteLine(Fd, Path, lines); !written) {
    // A half-written line could sit before the next one: this ledger is
    // done with, and the caller rewrites the manifest instead.
    ::close(Fd);
    Fd = -1;
    // Clearing the base makes RewriteDue true and Append return false until the next Rebase.
    BaseSHA256.clear();
    return std::unexpected(errors::Wrapf("append local store analytics ledger", written.error()));
  }
  // From here the line is flushed, so it becomes the chain's end and its items count as recorded.
  PrevSHA256 = sha;
  ++Line;
  before.Files = entry.Files.size();
  before.LastFile = entry.Files.empty() ? std::string() : entry.Files.back().Path;
  before.SourcePaths = entry.SourcePaths.size();
  before.Continuations = continuations.size();
  before.LastContinuation = continuations.empty() ? std::string() : continuations.back();
  if (!addedKeys.empty()) before.Keys = keysNow;
  return true;
}

// `manifestBytes` must be the raw file content that `manifest` was read from. The manifest comes
// back unchanged when there is no ledger, when the ledger names another base, or when not even its
// header is complete.
std::expected<localStoreAnalyticsManifest, errors::Error> foldLocalStoreAnalyticsRunLedger(
    const localStoreAnalyticsWorkspace& workspace, const std::string& manifestAbsolutePath,
    std::string_view manifestBytes, localStoreAnalyticsManifest manifest) {
  const std::string path = localStoreAnalyticsRunLedgerPath(manifestAbsolutePath);
  auto bytes = readLocalStoreAnalyticsWorkspaceFile(workspace, path, "resume ledger");
  if (!bytes) {
    if (errors::Is(bytes.error(), errors::Condition::NotExist)) return manifest;
    return std::unexpected(bytes.error());
  }
  const std::string_view text = *bytes;

  Value folded;
  bool started = false;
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
    // The shortest accepted line is 64 checksum characters, a space and one byte of JSON, 66 in
    // all.
    if (line.size() < 66 || line[64] != ' ') return std::unexpected(saledgerDamaged(number, "malformed line"));
    const std::string_view sha = line.substr(0, 64);
    const std::string_view json = line.substr(65);
    // Hashes the text as read, not a re-encoded record, so key order and number formatting cannot
    // cause a mismatch.
    if (output::SHA256Hex(json) != sha) return std::unexpected(saledgerDamaged(number, "checksum mismatch"));
    auto decoded = jsonstrict::Decode(json);
    if (!decoded || !decoded->is_object()) return std::unexpected(saledgerDamaged(number, "not a JSON object"));
    Value& record = *decoded;
    const Value* lineNo = saledgerMember(record, "line");
    if (lineNo == nullptr || !lineNo->is_number_integer() || lineNo->get<std::int64_t>() != number) {
      return std::unexpected(saledgerDamaged(number, "line out of order"));
    }
    if (number == 0) {
      const Value* schema = saledgerMember(record, "ledger");
      const Value* base = saledgerMember(record, "manifest_sha256");
      if (schema == nullptr || !schema->is_string() || schema->get<std::string>() != kLocalStoreAnalyticsLedgerSchema ||
          base == nullptr || !base->is_string()) {
        return std::unexpected(saledgerDamaged(number, "not a ledger header"));
      }
      // The manifest was rewritten after this ledger began, so it already
      // holds every line (a crash came between the rewrite and the
      // ledger's removal).
      if (base->get<std::string>() != output::SHA256Hex(manifestBytes)) return manifest;
      folded = localStoreAnalyticsManifestJSON(manifest);
      started = true;
      prev = std::string(sha);
      ++number;
      continue;
    }
    const Value* prevSHA = saledgerMember(record, "prev");
    // A line's own checksum does not show where it belongs; the link to the previous hash ties it
    // to the exact lines before it.
    if (prevSHA == nullptr || !prevSHA->is_string() || prevSHA->get<std::string>() != prev) {
      return std::unexpected(saledgerDamaged(number, "chain broken"));
    }
    const Value* index = saledgerMember(record, "dataset_index");
    Value* entry = saledgerMember(record, "entry");
    Value* added = saledgerMember(record, "added");
    const Value* status = saledgerMember(record, "status");
    const Value* updated = saledgerMember(record, "updated_at");
    Value& datasets = folded["datasets"];
    // The sign is checked before the index is read as unsigned, where a negative value would turn
    // into a huge one.
    if (index == nullptr || !index->is_number_integer() || index->get<std::int64_t>() < 0 ||
        index->get<std::uint64_t>() >= datasets.size() ||
        entry == nullptr || !entry->is_object() || added == nullptr || !added->is_object() || status == nullptr ||
        !status->is_string() || updated == nullptr || !updated->is_string()) {
      return std::unexpected(saledgerDamaged(number, "incomplete record"));
    }
    Value& old = datasets[static_cast<std::size_t>(index->get<std::uint64_t>())];
    // The index alone could point at a different dataset, so the identity must match before the
    // entry is replaced.
    const Value* newID = jsonstrict::Member(*entry, "dataset");
    const Value* oldID = jsonstrict::Member(old, "dataset");
    if (newID == nullptr || oldID == nullptr || *newID != *oldID) {
      return std::unexpected(saledgerDamaged(number, "dataset does not match the manifest"));
    }
    // The record's entry comes without its lists, so they are rebuilt from the old entry plus the
    // additions: old [a, b] and added [c] give [a, b, c]. A missing addition keeps the old list,
    // and an empty result leaves the key out.
    const auto appended = [&](Value& target, const char* key, const Value* base) -> bool {
      const Value* more = saledgerMember(*added, key);
      if (more != nullptr && !more->is_array()) return false;
      Value list = base != nullptr && base->is_array() ? *base : Value::array();
      if (more != nullptr) {
        for (const auto& item : *more) list.push_back(item);
      }
      if (!list.empty()) target[key] = std::move(list);
      return true;
    };
    const Value* oldCheckpoint = jsonstrict::Member(old, "checkpoint");
    if (!appended(*entry, "files", saledgerMember(old, "files")) ||
        !appended(*entry, "source_paths", saledgerMember(old, "source_paths"))) {
      return std::unexpected(saledgerDamaged(number, "malformed additions"));
    }
    if (Value* checkpoint = saledgerMember(*entry, "checkpoint"); checkpoint != nullptr && checkpoint->is_object()) {
      const auto oldList = [&](const char* key) -> const Value* {
        return oldCheckpoint != nullptr ? jsonstrict::Member(*oldCheckpoint, key) : nullptr;
      };
      if (!appended(*checkpoint, "seen_continuations", oldList("seen_continuations")) ||
          !appended(*checkpoint, "seen_business_keys", oldList("seen_business_keys"))) {
        return std::unexpected(saledgerDamaged(number, "malformed additions"));
      }
      // Added keys were put at the end: [b, d] plus [a, c] is [b, d, a, c] here. Sorting restores
      // the order that Append demands when the run goes on.
      if (Value* keys = saledgerMember(*checkpoint, "seen_business_keys"); keys != nullptr) {
        std::vector<std::string> sorted;
        for (const auto& key : *keys) {
          if (!key.is_string()) return std::unexpected(saledgerDamaged(number, "malformed additions"));
          sorted.push_back(key.get<std::string>());
        }
        std::sort(sorted.begin(), sorted.end());
        *keys = sorted;
      }
    }
    // Must come after the lists are rebuilt, because `oldCheckpoint` and the old lists point into
    // the value overwritten here.
    old = std::move(*entry);
    folded["status"] = *status;
    folded["updated_at"] = *updated;
    prev = std::string(sha);
    ++number;
  }
  // The ledger was empty or its header was cut short, so no record exists to apply.
  if (!started) return manifest;
  auto out = localStoreAnalyticsManifestFromJSON(folded);
  // `number` is already that of the next line, so the error names the last one applied.
  if (!out) return std::unexpected(saledgerDamaged(number - 1, out.error().Text()));
  return out;
}

}  // namespace sellbox::app::storeanalytics
