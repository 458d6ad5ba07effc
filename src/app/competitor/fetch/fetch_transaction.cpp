// The fetch transaction: publishes a fetch command's artifacts together or not at all. Under a per-name lock the
// files are staged, then a record bound to the run lists each target and its hash, then each is moved into place;
// the moves are made durable before the record goes, so a command that died midway is finished by the next one
// replaying the record, and a record left by another run or request is refused.
#include "app/competitor/fetch/fetch_transaction.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <optional>
#include <thread>

#include "competitoranalysis/shared/fileops.hpp"
#include "competitoranalysis/shared/runctx.hpp"
#include "competitoranalysis/workflow/workflow_plan.hpp"
#include "errors/reasons.hpp"
#include "jsonstrict/fields_detail.hpp"
#include "objectcontract/errorkind.hpp"
#include "objectstore/durable_root.hpp"
#include "objectstore/lock.hpp"
#include "pathutils/pathutils.hpp"
#include "strutil/sha256.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::app::competitor {

using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;
namespace ca = competitoranalysis;

// Callers get a mutable reference: assigning a function installs the hook, assigning nullptr
// clears it. It is one object for the whole process and is read without a lock, so set it before a
// publication starts.
std::function<void(std::string_view)>& fetchTransactionStepHook() {
  // Made on first use and never destroyed, so no start or exit pays for it.
  static auto* hook = new std::function<void(std::string_view)>();
  return *hook;
}

// Members in this order, each left out when empty.
const auto& FieldsOf(std::type_identity<FetchBinding>) {
  namespace f = jsonstrict::fields;
  // The table serves both directions: toJSON and the record write with it, and both binding
  // dialects read with it. An unknown key is passed over when reading, so after a key is renamed
  // an old record's value would read as empty and fail the identity comparison in ftxRecover. A
  // binding with no members set encodes as {}.
  static const auto table = f::Record<FetchBinding>(
      "binding", f::Bytes::Frozen, f::Member("workflow_run_id", &FetchBinding::WorkflowRunID, f::Emit::OmitEmpty),
      f::Member("workflow_plan_sha256", &FetchBinding::WorkflowPlanSHA256, f::Emit::OmitEmpty),
      f::Member("input_sha256", &FetchBinding::InputSHA256, f::Emit::OmitEmpty),
      f::Member("bound_store_identity_ref", &FetchBinding::BoundStoreIdentityRef, f::Emit::OmitEmpty));
  return table;
}

namespace {

// Shared by three names in the output directory. For the name "golden" the lock is
// ".competitor-fetch-golden", the record adds ".json", and the staging directory adds "-" and six
// random characters. Recovery looks for a record under this prefix alone, so a pending one would
// not be found after a change here.
constexpr std::string_view kFtxPrefix = ".competitor-fetch-";

#ifdef _WIN32
// Passed to fetchPathKeyForOS, which lower-cases keys for "windows" so that two spellings of a
// path differing in case compare equal.
constexpr std::string_view kFtxOS = "windows";
#else
constexpr std::string_view kFtxOS = "linux";
#endif

// Does nothing while no hook is set. An exception from the hook passes straight through the
// publisher without its clean-up of the staging directory, so the disk stays as it was at that
// step.
void ftxStep(std::string_view step) {
  if (const auto& hook = fetchTransactionStepHook(); hook) hook(step);
}

// The path is fixed by directory and name, so one name has at most one pending publication and the
// next command finds it without a search.
std::string ftxRecordPath(const std::string& outputDir, std::string_view name) {
  return (fs::path(outputDir) / fmt::format("{}{}.json", kFtxPrefix, name)).string();
}

// Expects a lexically normal path, where leading ".." parts are the sole way out: "a/../../b" has
// already become "../b", which is caught, while a file called "..x" passes. An empty path counts
// as escaping because lexically_relative returns one when no relative form exists.
bool ftxEscapes(const fs::path& rel) {
  const std::string text = rel.generic_string();
  return rel.empty() || text == ".." || text.starts_with("../");
}

// The rename that moves a staged copy into place (replacing what is there).
std::expected<void, errors::Error> ftxRename(const std::string& from, const std::string& to) {
  // rename swaps the target in one step, so a reader sees the old file or the new one and not a
  // mix. It cannot cross file systems, so staging must stay on the same one as the targets, which
  // a directory inside the output directory normally gives.
  if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(errors::FromErrno("rename", to, errno));
  return {};
}

// Both paths are relative to the output directory, for example "sub/b.json" staged as
// ".competitor-fetch-golden-Ab12Cd/001.json". The hash tells recovery how far the entry got: a
// target that matches it is finished, otherwise the staged copy has to match it before being
// moved.
struct FtxEntry {
  std::string RelativePath;
  std::string StagePath;
  std::string SHA256;
};

// Holds what a later command needs to finish the moves without the artifacts in memory. The first
// four members identify the transaction and are checked before an entry is looked at.
struct FtxRecord {
  std::string SchemaVersion;
  std::string Name;
  // Written as the caller spelled it but compared through fetchPathKeyForOS, so a later command
  // may reach the same directory by another spelling or through a link.
  std::string OutputDir;
  FetchBinding Binding;
  // Recovery obeys this stored flag, not one from the command that replays the record; ftxRecover
  // has no parameter for it.
  bool ReplaceExisting = false;
  // In publishing order: the index of an entry gives its staged file name and the number in its
  // "moved:<n>" step.
  std::vector<FtxEntry> Entries;
};

namespace ftxf = jsonstrict::fields;

// A binding read on its own: an object whose members are texts, each left
// out when empty.
struct FtxBindingDialect {
  using Error = errors::Error;
  // With both rules off, null is a value of the wrong type: a null binding is reported as not
  // being an object, and a null member as not being a string.
  static constexpr ftxf::Rules kRules{.null_is_absent = false, .null_record_empty = false};
  static Error WrongType(const ftxf::Mismatch& m) {
    // Object is expected for the binding as a whole; its four members are all strings, so a single
    // other message is enough.
    if (m.expected == ftxf::Expect::Object) return errors::New("fetch binding must be an object");
    return errors::New(fmt::format("fetch binding {} must be a string", m.field));
  }
  static Error Missing(std::string_view key) { return errors::New(fmt::format("fetch binding {} is missing", key)); }
  static Error Unknown(std::string_view /*record*/, std::string_view key) {
    return errors::New(fmt::format("fetch binding {} is unknown", key));
  }
};

// The record keeps the faults its readers have always reported: the JSON
// library's own words for a member of another type (null included), wrapped.
struct FtxRecordDialect {
  using Error = errors::Error;
  static constexpr ftxf::Rules kRules{.null_is_absent = false, .null_record_empty = false};
  static Error WrongType(const ftxf::Mismatch& m) {
    std::string text;
    // Object stands for the record itself and also for one entry, so {"entries":5} is reported as
    // "cannot use value() with number". The flag is the one boolean; the remaining members are
    // strings and fall to the default.
    switch (m.expected) {
      case ftxf::Expect::Object:
        text = fmt::format("[json.exception.type_error.306] cannot use value() with {}", m.found.type_name());
        break;
      case ftxf::Expect::Bool:
        text = fmt::format("[json.exception.type_error.302] type must be boolean, but is {}", m.found.type_name());
        break;
      default:
        text = fmt::format("[json.exception.type_error.302] type must be string, but is {}", m.found.type_name());
        break;
    }
    return errors::Wrapf("decode fetch transaction", errors::New(text));
  }
  static Error Missing(std::string_view key) {
    return errors::Wrapf("decode fetch transaction", errors::New(fmt::format("{} is missing", key)));
  }
  static Error Unknown(std::string_view /*record*/, std::string_view key) {
    return errors::Wrapf("decode fetch transaction", errors::New(fmt::format("{} is unknown", key)));
  }
};

// The binding inside the record reports its own faults, unwrapped.
struct FtxBindingCodec : ftxf::ValueCodec<FetchBinding> {
  // The record's dialect D is set aside for FtxBindingDialect, so a bad binding reads the same
  // here as in fetchBindingFromJSON. The result still fits Result<D> because both dialects use
  // errors::Error.
  template <class D>
  static ftxf::Result<D> Read(const ftxf::Value& v, std::string_view /*key*/, FetchBinding& out) {
    return ftxf::Decode<FtxBindingDialect>(v, out);
  }
};

const auto& FieldsOf(std::type_identity<FtxEntry>) {
  // No member is omitted when empty, so an entry is written with all three keys. Reading is
  // looser: {} decodes to an entry of empty strings, which ftxRecover then refuses because
  // fetchTransactionPath rejects a blank path.
  static const auto table =
      ftxf::Record<FtxEntry>("entry", ftxf::Bytes::Frozen, ftxf::Member("relative_path", &FtxEntry::RelativePath),
                             ftxf::Member("stage_path", &FtxEntry::StagePath), ftxf::Member("sha256", &FtxEntry::SHA256));
  return table;
}

// Entries as they have always been walked: null is none, an object gives
// its values and any other single value is one entry.
struct FtxEntriesCodec : ftxf::ValueCodec<std::vector<FtxEntry>> {
  template <class D>
  static ftxf::Result<D> Read(const ftxf::Value& v, std::string_view key, std::vector<FtxEntry>& out) {
    // The result replaces what the vector held, so decoding into a used one does not append.
    out.clear();
    auto one = [&](const ftxf::Value& e) -> ftxf::Result<D> {
      FtxEntry entry;
      if (auto r = ftxf::ValueCodec<FtxEntry>::template Read<D>(e, key, entry); !r) return r;
      out.push_back(std::move(entry));
      return {};
    };
    if (v.is_null()) return {};
    // A lone value goes to the entry codec, so a number or string here fails with that codec's
    // wrong-type fault.
    if (!v.is_array() && !v.is_object()) return one(v);
    // Iterating a JSON object yields its values, so {"k":{...}} reads like an array of one entry
    // and the key is dropped. The first bad entry ends the walk.
    for (const ftxf::Value& e : v) {
      if (auto r = one(e); !r) return r;
    }
    return {};
  }
};

const auto& FieldsOf(std::type_identity<FtxRecord>) {
  // The order here is the key order on disk and also the order in which faults are found:
  // {"entries":5,"output_dir":7,"name":false} reports the name. replace_existing is left out when
  // false, and an absent key leaves the member at its default of false.
  static const auto table = ftxf::Record<FtxRecord>(
      "fetchTransaction", ftxf::Bytes::Frozen, ftxf::Member("schema_version", &FtxRecord::SchemaVersion),
      ftxf::Member("name", &FtxRecord::Name), ftxf::Member("output_dir", &FtxRecord::OutputDir),
      ftxf::MemberWith<FtxBindingCodec>("binding", &FtxRecord::Binding),
      ftxf::Member("replace_existing", &FtxRecord::ReplaceExisting, ftxf::Emit::OmitEmpty),
      ftxf::MemberWith<FtxEntriesCodec>("entries", &FtxRecord::Entries));
  return table;
}

Json ftxRecordJSON(const FtxRecord& record) { return ftxf::Encode(record); }

// A syntax error and a wrong member type both come back wrapped as "decode fetch transaction",
// apart from faults inside the binding. Absent members keep their defaults and are left for the
// identity check to refuse. When a key is repeated the parser keeps the last value.
std::expected<FtxRecord, errors::Error> ftxDecodeRecord(std::string_view bytes) {
  Json doc;
  try {
    doc = Json::parse(bytes);
  } catch (const std::exception& e) {
    return std::unexpected(errors::Wrapf("decode fetch transaction", errors::New(e.what())));
  }
  FtxRecord record;
  if (auto r = ftxf::Decode<FtxRecordDialect>(doc, record); !r) return std::unexpected(r.error());
  return record;
}

// Holds the lock on one transaction name of one output directory. Another
// holder is waited for while the context runs; a holder that died is broken.
class FtxNameLock {
 public:
  // Tries at once, then again about every 25 ms while the lock is held elsewhere. The lock's name
  // includes the transaction name, so publications under different names in one directory do not
  // wait for each other.
  static std::expected<FtxNameLock, errors::Error> acquire(const ctx::Context& context, const std::string& outputDir,
                                                           std::string_view name) {
    objectstore::LockManager manager = objectstore::NewLockManagerAt(outputDir);
    objectstore::LockOptions options;
    // Without this, a command that died holding the lock would block its own recovery, which needs
    // the same lock.
    options.RecoverOrphaned = true;
    const std::string lockName = fmt::format("{}{}", kFtxPrefix, name);
    while (true) {
      auto handle = manager.Acquire(lockName, options);
      if (handle) return FtxNameLock(std::move(*handle));
      // Waiting helps only when somebody holds the lock. Other failures are returned at once,
      // since retrying them could loop until the context stops.
      if (!objectcontract::HasErrorKind(handle.error(), objectstore::ErrDownloadRuntimeLockHeld())) {
        return std::unexpected(errors::Wrapf(fmt::format("lock fetch transaction {}", name), handle.error()));
      }
      (void)ca::SleepFor(context, std::chrono::milliseconds(25));
      // Checked after a failed attempt, so a free lock is taken even under a stopped context; the
      // loop in ftxRecover then does its own stop check.
      if (context.StopToken().stop_requested()) {
        return std::unexpected(errors::Wrapf(fmt::format("lock fetch transaction {}", name), ca::ContextErr(context)));
      }
    }
  }
  FtxNameLock(FtxNameLock&&) = default;
  // Releases on early error returns as well as on success, and when a hook's exception unwinds the
  // publisher. A destructor has no way to report a failed release, so the result is dropped.
  ~FtxNameLock() {
    if (handle_) (void)handle_->Release();
  }

 private:
  explicit FtxNameLock(objectstore::LockHandle handle) : handle_(std::move(handle)) {}
  std::optional<objectstore::LockHandle> handle_;
};

// Moves the recorded files for both a fresh publication and a replay, so the two cannot drift
// apart. Call it with the name's lock held. False means no record was there; true means one was
// completed and removed. An error before the record is unlinked leaves it in place, and the next
// call works through the entries again.
std::expected<bool, errors::Error> ftxRecover(const ctx::Context& context, const std::string& outputDir,
                                              std::string_view name, const FetchBinding& binding,
                                              const std::vector<std::string>& targets) {
  const std::string recordPath = ftxRecordPath(outputDir, name);
  // Only a missing record counts as nothing to do. An empty file, a link or text that is not JSON
  // is an error, so a damaged record is not mistaken for a finished transaction.
  auto existing = fetchExistingJSON(recordPath);
  if (!existing) return std::unexpected(existing.error());
  if (!existing->Exists) return false;
  auto record = ftxDecodeRecord(existing->Bytes);
  if (!record) return std::unexpected(record.error());

  auto recordKey = fetchPathKeyForOS(record->OutputDir, kFtxOS);
  auto dirKey = fetchPathKeyForOS(outputDir, kFtxOS);
  // A path key that cannot be computed counts as a mismatch. Bindings must agree in all four
  // members, so a record with an input hash is refused when the caller has none.
  if (record->SchemaVersion != kFetchTransactionSchema || record->Name != name || !recordKey || !dirKey ||
      *recordKey != *dirKey || !(record->Binding == binding)) {
    return std::unexpected(errors::NewValidation(
        "fetch transaction identity mismatch",
        {errors::WithReason(std::string(errors::reasons::kInvalidData)),
         errors::WithHint(fmt::format("{} was left by another run or request in this directory: finish that run, or "
                                      "move the record away, then run the command again.",
                                      recordPath))}));
  }
  std::vector<std::string> recorded;
  // This first pass moves nothing: one bad path, or a different target set, stops the recovery
  // before the first rename. It also needs the staging directory to exist, even if its files have
  // been moved already, which is why that directory is removed after the record and not before.
  for (const auto& entry : record->Entries) {
    auto target = fetchTransactionPath(outputDir, entry.RelativePath);
    if (!target) return std::unexpected(target.error());
    auto stage = fetchTransactionStagePath(outputDir, name, entry.StagePath);
    if (!stage) return std::unexpected(stage.error());
    recorded.push_back(*target);
  }
  // Compares count and paths, not order. A record with no entries is refused when the caller has
  // two targets.
  if (!sameCompetitorFetchTargetSet(recorded, targets)) {
    return std::unexpected(errors::New("fetch transaction target set mismatch"));
  }
  // Sets, because entries commonly share a directory and one pass over each is enough.
  std::set<std::string> stageDirs;
  std::set<std::string> targetDirs;
  for (std::size_t i = 0; i < record->Entries.size(); ++i) {
    const FtxEntry& entry = record->Entries[i];
    // Stopping between two entries is allowed, since the record still stands and the next command
    // carries on from there.
    if (context.StopToken().stop_requested()) return std::unexpected(ca::ContextErr(context));
    // The paths are worked out and checked a second time right before use, as directories may have
    // changed since the first pass.
    auto target = fetchTransactionPath(outputDir, entry.RelativePath);
    if (!target) return std::unexpected(target.error());
    auto stage = fetchTransactionStagePath(outputDir, name, entry.StagePath);
    if (!stage) return std::unexpected(stage.error());
    stageDirs.insert(fs::path(*stage).parent_path().string());
    auto current = fetchExistingJSON(*target);
    if (!current) return std::unexpected(errors::Wrapf(*target, current.error()));
    // The target already holds the wanted bytes, so the entry is finished. If a command died after
    // "moved:0", the replay skips entry 0 here and goes on with entry 1, whose staged copy is
    // still waiting.
    if (current->Exists && strutil::SHA256Hex(current->Bytes) == entry.SHA256) {
      std::error_code ignored;
      // A leftover copy would keep the staging directory from being removed at the end. It is no
      // longer needed, so failing to delete it is not an error.
      fs::remove(*stage, ignored);
      continue;
    }
    // Different content in the target's place is overwritten only when the record permits it. The
    // refusal leaves the record and the staged copies where they are, so a repeat meets the same
    // error until the target is changed.
    if (current->Exists && !record->ReplaceExisting) {
      return std::unexpected(errors::New(fmt::format("committed fetch artifact hash mismatch: {}", *target)));
    }
    const std::string_view kind = current->Exists ? "staged replacement fetch artifact" : "staged fetch artifact";
    auto staged = fetchExistingJSON(*stage);
    if (!staged) return std::unexpected(staged.error());
    if (!staged->Exists) return std::unexpected(errors::New(fmt::format("{} is missing: {}", kind, *stage)));
    // The staged file is read again and must match the recorded hash, so a copy altered since
    // staging does not get published.
    if (strutil::SHA256Hex(staged->Bytes) != entry.SHA256) {
      return std::unexpected(errors::New(fmt::format("{} hash mismatch: {}", kind, *stage)));
    }
    if (current->Exists) {
      if (auto moved = ftxRename(*stage, *target); !moved) {
        return std::unexpected(errors::Wrapf("replace partial fetch artifact", moved.error()));
      }
    } else {
      // Needed only for an absent target, since an existing one already has its parent. Artifacts
      // may lie in subdirectories that do not exist yet.
      if (auto made = pathutils::MkdirAll(fs::path(*target).parent_path().string(), 0700); !made) {
        return std::unexpected(made.error());
      }
      if (auto moved = ftxRename(*stage, *target); !moved) return std::unexpected(moved.error());
    }
    targetDirs.insert(fs::path(*target).parent_path().string());
    ftxStep(fmt::format("moved:{}", i));
  }
  // The moves must be durable before the record that can replay them goes.
  for (const auto& dir : targetDirs) {
    if (auto synced = pathutils::SyncDir(dir); !synced) return std::unexpected(synced.error());
  }
  ftxStep("synced");
  // Removing the record ends the transaction: from here a repeat finds nothing pending and returns
  // false. A record that is already gone is accepted, as that is the wanted state.
  if (::unlink(recordPath.c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(errors::FromErrno("remove", recordPath, errno));
  }
  // rmdir refuses a directory that is not empty, so unexpected files in it survive. Failure is
  // ignored because the artifacts are already in place.
  for (const auto& dir : stageDirs) (void)::rmdir(dir.c_str());
  return true;
}

}  // namespace

Json toJSON(const FetchBinding& binding) { return jsonstrict::fields::Encode(binding); }

// Absent members stay empty, and the first fault in table order is returned: a bad input_sha256 is
// reported before a bad bound_store_identity_ref, whichever comes first in the text.
std::expected<FetchBinding, errors::Error> fetchBindingFromJSON(const Json& value) {
  FetchBinding binding;
  if (auto r = jsonstrict::fields::Decode<FtxBindingDialect>(value, binding); !r) return std::unexpected(r.error());
  return binding;
}

std::expected<std::string, errors::Error> fetchFileSHA256(const std::string& path) {
  struct stat st {};
  // lstat looks at the path itself, so a link fails the regular-file test below even when it
  // points to a good file.
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(errors::FromErrno("lstat", path, errno));
  if (!S_ISREG(st.st_mode) || st.st_size < 1) {
    return std::unexpected(errors::New("fetch binding input must be a non-empty regular file"));
  }
  auto bytes = ca::readFileContext(ctx::Context::Background(), path);
  if (!bytes) return std::unexpected(bytes.error());
  return strutil::SHA256Hex(*bytes);
}

// Each file adds 65 bytes, 64 hex digits and the zero byte, so two files give 130 bytes to hash.
// Paths are not part of it: moving a file keeps the result, reordering the list generally changes
// it. The first unreadable file fails the whole call.
std::expected<std::string, errors::Error> fetchFileSetSHA256(const std::vector<std::string>& paths) {
  std::string joined;
  for (const auto& path : paths) {
    auto sum = fetchFileSHA256(path);
    if (!sum) return std::unexpected(sum.error());
    joined += *sum;
    joined.push_back('\0');
  }
  return strutil::SHA256Hex(joined);
}

std::expected<FetchExisting, errors::Error> fetchExistingJSON(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    // ENOENT alone means absent. Other failures, such as a parent that is a file, are errors, so
    // they are not taken for a free place to write.
    if (errno == ENOENT) return FetchExisting{};
    return std::unexpected(errors::FromErrno("lstat", path, errno));
  }
  // Gives EISDIR for a folder, ELOOP for a link and EEXIST for other special files such as a pipe.
  // An empty regular file has no fitting code and gets 0.
  if (!S_ISREG(st.st_mode) || st.st_size < 1) {
    // Something else in the file's place (a folder, a link) is the caller's
    // to move away: its errno says so to the classifier.
    const int errnum = S_ISDIR(st.st_mode) ? EISDIR : S_ISLNK(st.st_mode) ? ELOOP : S_ISREG(st.st_mode) ? 0 : EEXIST;
    return std::unexpected(errors::WithErrno("existing artifact must be a non-empty regular file", errnum));
  }
  auto bytes = ca::readFileContext(ctx::Context::Background(), path);
  if (!bytes) return std::unexpected(bytes.error());
  // accept checks the syntax without building a value; callers hash or decode the bytes
  // themselves.
  if (!Json::accept(*bytes)) return std::unexpected(errors::New("existing artifact is not valid JSON"));
  return FetchExisting{std::move(*bytes), true};
}

// Works for paths that do not exist yet, as targets often do not: it climbs to the nearest
// existing ancestor, resolves that, then puts the missing parts back. If /out links to /data/out
// and sub is missing, "/out/sub/b.json" becomes "/data/out/sub/b.json".
std::expected<std::string, errors::Error> fetchPathKeyForOS(std::string_view path, std::string_view os) {
  std::error_code ec;
  fs::path clean = fs::absolute(fs::path(std::string(path)), ec).lexically_normal();
  if (ec) return std::unexpected(errors::WithErrno(fmt::format("absolute path {}: {}", path, ec.message()), ec));
  std::string cleanText = clean.string();
  // Normalizing keeps a trailing slash, so "/out/" and "/out" would give different keys, and the
  // climb below would start with an empty file name. The root "/" is left alone.
  if (cleanText.size() > 1 && cleanText.ends_with('/')) cleanText.pop_back();
  clean = fs::path(cleanText);
  std::vector<fs::path> missing;
  fs::path at = clean;
  while (true) {
    struct stat st {};
    if (::lstat(at.c_str(), &st) == 0) break;
    // ENOTDIR means a part above is not a directory, so the climb goes on to find it. Errors such
    // as denied access end the call, since existence cannot be decided.
    if (errno != ENOENT && errno != ENOTDIR) return std::unexpected(errors::FromErrno("lstat", at.string(), errno));
    // The root is its own parent, so this keeps the climb from looping for ever.
    if (at.parent_path() == at) {
      return os == "windows" ? strutil::Lower(cleanText) : cleanText;
    }
    missing.push_back(at.filename());
    at = at.parent_path();
  }
  fs::path resolved = fs::canonical(at, ec);
  // Reached, for example, by a dangling link: lstat finds the link itself but canonical cannot
  // follow it.
  if (ec) return std::unexpected(errors::WithErrno(fmt::format("resolve {}: {}", at.string(), ec.message()), ec));
  // Names were collected from the deepest upward, so they go back in reverse: "b.json", "sub" is
  // appended as "sub/b.json".
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) resolved /= *it;
  std::string key = resolved.lexically_normal().string();
  if (key.size() > 1 && key.ends_with('/')) key.pop_back();
  return os == "windows" ? strutil::Lower(key) : key;
}

// Compares whole path parts of the resolved keys, not text prefixes: "/out-2" is not within
// "/out", because its relative form is "../out-2". The root counts as within itself.
std::expected<bool, errors::Error> fetchPathWithin(std::string_view path, std::string_view root) {
  auto pathKey = fetchPathKeyForOS(path, kFtxOS);
  if (!pathKey) return std::unexpected(pathKey.error());
  auto rootKey = fetchPathKeyForOS(root, kFtxOS);
  if (!rootKey) return std::unexpected(rootKey.error());
  fs::path rel = fs::path(*pathKey).lexically_relative(fs::path(*rootKey));
  if (rel.empty()) return std::unexpected(errors::New(fmt::format("{} is not relative to {}", path, root)));
  if (rel == ".") return true;
  return !ftxEscapes(rel);
}

// Sorted keys are compared with duplicates kept, so {a, a, b} and {a, b, b} differ although they
// name the same files. If a key cannot be computed the answer is false, which makes recovery
// refuse the record.
bool sameCompetitorFetchTargetSet(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  if (a.size() != b.size()) return false;
  auto keys = [](const std::vector<std::string>& list) -> std::optional<std::vector<std::string>> {
    std::vector<std::string> out;
    for (const auto& p : list) {
      auto key = fetchPathKeyForOS(p, kFtxOS);
      if (!key) return std::nullopt;
      out.push_back(std::move(*key));
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  auto ka = keys(a);
  auto kb = keys(b);
  return ka && kb && *ka == *kb;
}

// Checks twice: first the text, then the path with links resolved. "sub/../a.json" is accepted as
// "a.json"; "../a.json" and "." are refused, the latter being the output directory itself. The
// returned path is joined but its links are not resolved.
std::expected<std::string, errors::Error> fetchTransactionPath(const std::string& outputDir,
                                                                        std::string_view relative) {
  if (strutil::Blank(relative) || fs::path(std::string(relative)).is_absolute()) {
    return std::unexpected(errors::New("fetch transaction path must be non-empty and relative"));
  }
  fs::path clean = fs::path(std::string(relative)).lexically_normal();
  if (clean == "." || ftxEscapes(clean)) {
    return std::unexpected(errors::New("fetch transaction path escapes output directory"));
  }
  const std::string joined = (fs::path(outputDir) / clean).string();
  // Catches what the text cannot show: a link inside the output directory that leads out of it.
  auto within = fetchPathWithin(joined, outputDir);
  if (!within) return std::unexpected(within.error());
  if (!*within) return std::unexpected(errors::New("fetch transaction path escapes output directory"));
  return joined;
}

// Narrower than fetchTransactionPath: the file must sit exactly one level down, in a directory
// named for this transaction. For "golden", ".competitor-fetch-golden-Ab12Cd/000.json" passes,
// while "a.json" and "x/y/000.json" do not. This keeps a record from naming some other file in the
// output directory as its staged copy.
std::expected<std::string, errors::Error> fetchTransactionStagePath(const std::string& outputDir,
                                                                             std::string_view name,
                                                                             std::string_view stagePath) {
  auto joined = fetchTransactionPath(outputDir, stagePath);
  if (!joined) return std::unexpected(joined.error());
  fs::path dir = fs::path(std::string(stagePath)).lexically_normal().parent_path();
  const std::string dirName = dir.string();
  if (dir.empty() || dirName == "." || dir.has_parent_path() ||
      !dirName.starts_with(fmt::format("{}{}-", kFtxPrefix, name))) {
    return std::unexpected(errors::New("fetch transaction stage path is outside its dedicated staging directory"));
  }
  const std::string dirPath = (fs::path(outputDir) / dir).string();
  struct stat st {};
  // The directory has to exist and be a directory itself; lstat shows a link as a link, which the
  // next test refuses.
  if (::lstat(dirPath.c_str(), &st) != 0) {
    return std::unexpected(
        errors::Wrapf("inspect fetch transaction staging directory", errors::FromErrno("lstat", dirPath, errno)));
  }
  if (!S_ISDIR(st.st_mode)) {
    return std::unexpected(errors::New("fetch transaction staging directory must be a real directory"));
  }
  return *joined;
}

// A blank input path leaves InputSHA256 empty, and an unbound run leaves both workflow members
// empty. BoundStoreIdentityRef is not filled in here.
std::expected<FetchBinding, errors::Error> fetchBindingForRun(const std::string& outputDir,
                                                                                 bool bound,
                                                                                 const std::string& inputPath,
                                                                                 const ca::WorkflowPlan& plan) {
  FetchBinding binding;
  if (!strutil::Blank(inputPath)) {
    auto sum = fetchFileSHA256(inputPath);
    if (!sum) return std::unexpected(errors::Wrapf("bind fetch input", sum.error()));
    binding.InputSHA256 = std::move(*sum);
  }
  if (bound) {
    binding.WorkflowRunID = plan.RunID;
    // The run id comes from the plan passed in, but the checksum from the plan file on disk, so
    // editing that file between two commands makes the later one refuse the earlier one's record.
    auto sum = fetchFileSHA256((fs::path(outputDir) / "workflow_plan.json").string());
    if (!sum) return std::unexpected(errors::Wrapf("bind Workflow plan", sum.error()));
    binding.WorkflowPlanSHA256 = std::move(*sum);
  }
  return binding;
}

// Takes the lock, finishes a pending record, stages the artifacts, writes the record and then runs
// ftxRecover to do the moves. The lock is held until return, so no other command using it can
// replay the record meanwhile.
std::expected<void, errors::Error> publishCompetitorFetchTransaction(const ctx::Context& context,
                                                                    const std::string& outputDir,
                                                                    std::string_view name,
                                                                    const FetchBinding& binding,
                                                                    bool replaceExisting,
                                                                    const std::vector<FetchArtifact>& artifacts) {
  if (artifacts.empty()) return std::unexpected(errors::New("fetch transaction has no artifacts"));
  auto lock = FtxNameLock::acquire(context, outputDir, name);
  if (!lock) return std::unexpected(lock.error());
  std::vector<std::string> targets;
  for (const auto& a : artifacts) targets.push_back(a.Path);
  auto recovered = ftxRecover(context, outputDir, name, binding, targets);
  if (!recovered) return std::unexpected(recovered.error());
  // A pending publication with the same binding and targets was completed, and that counts as
  // success: the bytes passed to this call are not staged.
  if (*recovered) return {};

  std::string pattern = (fs::path(outputDir) / fmt::format("{}{}-XXXXXX", kFtxPrefix, name)).string();
  // mkdtemp overwrites the six X's in the string's own buffer, so afterwards pattern holds the
  // real directory name.
  if (::mkdtemp(pattern.data()) == nullptr) return std::unexpected(errors::FromErrno("mkdtemp", pattern, errno));
  const std::string stageDir = pattern;
  // For failures before the moves begin: without a record nothing refers to the staged files, so
  // the whole directory can go.
  auto fail = [&](errors::Error err) -> std::expected<void, errors::Error> {
    std::error_code ignored;
    fs::remove_all(stageDir, ignored);
    return std::unexpected(std::move(err));
  };
  FtxRecord record{std::string(kFetchTransactionSchema), std::string(name), outputDir, binding,
                   replaceExisting, {}};
  for (std::size_t i = 0; i < artifacts.size(); ++i) {
    const auto& artifact = artifacts[i];
    // Both sides are normalized first so that "." and ".." parts do not disturb the result. This
    // is a text comparison; links are resolved later, in ftxRecover.
    fs::path rel = fs::path(artifact.Path).lexically_normal().lexically_relative(fs::path(outputDir).lexically_normal());
    if (ftxEscapes(rel)) return fail(errors::New("fetch transaction artifact escapes output directory"));
    // Recovery reads the staged copy and the target through fetchExistingJSON, which refuses
    // anything but JSON. Such an artifact has to be stopped before a record is written that could
    // not be completed.
    if (!Json::accept(artifact.Bytes)) {
      return fail(errors::New(fmt::format("fetch transaction artifact is not JSON: {}", rel.string())));
    }
    // Numbered names, 000.json, 001.json and so on, keep "a/x.json" and "b/x.json" apart in one
    // flat directory, as the stage path check requires.
    const std::string stagedName = fmt::format("{:03d}.json", i);
    const std::string staged = (fs::path(stageDir) / stagedName).string();
    if (auto ok = ca::writeFileAtomicContext(context, staged, artifact.Bytes, 0600); !ok) return fail(ok.error());
    // The hash is taken from the bytes in memory, not from the file just written, so a bad staged
    // copy shows up when recovery compares them.
    record.Entries.push_back({rel.string(), (fs::path(stageDir).filename() / stagedName).string(),
                              strutil::SHA256Hex(artifact.Bytes)});
  }
  ftxStep("staged");
  // The turning point: until the record exists the publication can be dropped without a trace in
  // the targets, and afterwards it can be finished by another command. It must therefore follow
  // the last staged file.
  if (auto ok = ca::writeJSONAtomicContext(context, ftxRecordPath(outputDir, name), ftxRecordJSON(record)); !ok) {
    return fail(ok.error());
  }
  ftxStep("recorded");
  auto done = ftxRecover(context, outputDir, name, binding, targets);
  // Does not go through fail: the record now refers to the staged files, and deleting them would
  // make it impossible to complete.
  if (!done) return std::unexpected(done.error());
  return {};
}

std::expected<bool, errors::Error> recoverCompetitorFetchTransaction(const ctx::Context& context,
                                                                     const std::string& outputDir,
                                                                     std::string_view name,
                                                                     const FetchBinding& binding,
                                                                     const std::vector<std::string>& targets) {
  // Nothing pending: no lock needed to learn that.
  struct stat st {};
  const std::string recordPath = ftxRecordPath(outputDir, name);
  // A publisher still staging has no record yet, so this answers false without waiting for it.
  // Errors other than ENOENT go on to the locked path.
  if (::lstat(recordPath.c_str(), &st) != 0 && errno == ENOENT) return false;
  auto lock = FtxNameLock::acquire(context, outputDir, name);
  if (!lock) return std::unexpected(lock.error());
  // Looks for the record again under the lock, since its holder may have finished the work during
  // the wait; the result is then false.
  return ftxRecover(context, outputDir, name, binding, targets);
}

// Turns an exception from the writer into an error value, so callers have one way of failing to
// handle.
std::expected<std::string, errors::Error> marshalCompetitorFetchArtifact(const Json& value) {
  try {
    return ca::competitorJSONBytes(value);
  } catch (const std::exception& e) {
    return std::unexpected(errors::Wrapf("encode fetch artifact", errors::New(e.what())));
  }
}

std::expected<std::string, errors::Error> fetchTemporaryJSON(const ctx::Context& context,
                                                                      const std::string& dir, std::string_view prefix,
                                                                      const Json& value) {
  std::string pattern = (fs::path(dir) / fmt::format(".{}-XXXXXX", prefix)).string();
  // mkstemp replaces the X's in pattern with a name not in use and creates the file. Only the name
  // is wanted, so the file is closed and removed before the atomic writer puts the content there.
  const int fd = ::mkstemp(pattern.data());
  if (fd < 0) return std::unexpected(errors::FromErrno("create", pattern, errno));
  if (::close(fd) != 0) {
    // Saved first, because unlink may overwrite errno and the error would then name the wrong
    // cause.
    const int err = errno;
    ::unlink(pattern.c_str());
    return std::unexpected(errors::FromErrno("close", pattern, err));
  }
  if (::unlink(pattern.c_str()) != 0) return std::unexpected(errors::FromErrno("remove", pattern, errno));
  if (auto ok = ca::writeJSONAtomicContext(context, pattern, value); !ok) return std::unexpected(ok.error());
  return pattern;
}

}  // namespace sellbox::app::competitor
