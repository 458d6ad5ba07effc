// Opens and closes one run of a stage job: Start normalises the workflow spec, takes the job lock, creates the job
// context once and writes a "running" job record; Finish moves a running record to its one terminal status.
// A stored job context is never rewritten: every later run must match its identity, digest, runtime config and
// account binding, and its request is kept indented on disk so that compacting it again gives the same bytes.
#include "jobruntime/job_manager.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <limits>
#include <thread>
#include <utility>

#include "objectstore/durable_root.hpp"
#include "objectcontract/canonicaljson.hpp"
#include "objectcontract/errorkind.hpp"
#include "objectcontract/strict_fields.hpp"
#include "objectmodel/runtime_error_fields.hpp"
#include "jobruntime/runtime_contracts.hpp"
#include "objectstore/storage_paths.hpp"
#include "errors/try.hpp"
#include "jsonstrict/json.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::jobruntime {
namespace {

namespace oc = objectcontract;
namespace om = objectmodel;
namespace si = storage_internal;

// Longest time acquireJobRecordLock goes on trying. With a pause of 10 ms between tries, 5 s
// allows at most about 500 of them.
constexpr std::chrono::seconds kJobRecordLockWait{5};
constexpr std::chrono::milliseconds kJobRecordLockRetry{10};

// Puts the kind into the error's chain, so a caller can branch with HasErrorKind instead of
// reading the text; acquireJobRecordLock relies on this for the lock-held kind.
std::unexpected<errors::Error> jmFail(const errors::Error& kind, std::string_view detail) {
  return std::unexpected(oc::WrapErrorKind(kind, detail));
}

// "<kind>: <detail><second>" keeping both the kind and the second error
// reachable.
std::unexpected<errors::Error> jmInvalidSpec(std::string_view detail) {
  return jmFail(ErrInvalidDownloadWorkflowSpec(), detail);
}

// --- field codecs -----------------------------------------------------------

namespace jmf = jsonstrict::fields;

// A record instant as its RFC 3339 text. A value of another type is worded
// as the reader always worded it: as the member "v" of a wrapper, under the
// member's own name.
struct JmInstantCodec {
  // An instant field written without OmitEmpty still appears in the file when unset;
  // FormatRecordInstant then gives it the year-1 text.
  static bool Empty(const RuntimeInstant& v) { return !om::RuntimeInstantSet(v); }
  static bool Same(const RuntimeInstant& a, const RuntimeInstant& b) { return a == b; }
  static jmf::Value Write(const RuntimeInstant& v) { return FormatRecordInstant(v); }
  template <class D>
  static jmf::Result<D> Read(const jmf::Value& v, std::string_view key, RuntimeInstant& out) {
    // The type test has to come before get_ref below, which throws when the JSON value is not a
    // string. Here a wrong type becomes an ordinary error that names the member.
    if (!v.is_string()) {
      return std::unexpected(
          errors::Wrapf(fmt::format("decode {}", key), D::WrongType(jmf::Mismatch{"v", jmf::Expect::Text, v, {}})));
    }
    SELLBOX_ASSIGN_OR_RETURN(out, ParseRecordInstant(v.get_ref<const std::string&>()));
    return {};
  }
};

// The stage's wall time: any JSON number a double holds, its bytes quoted
// in the fault when it is none; written as the JSON library spells a double.
struct JmWallMsCodec {
  static bool Empty(const std::optional<double>& v) { return !v.has_value(); }
  static bool Same(const std::optional<double>& a, const std::optional<double>& b) { return a == b; }
  static jmf::Value Write(const std::optional<double>& v) { return v ? jmf::Value(*v) : jmf::Value(nullptr); }
  template <class D>
  static jmf::Result<D> Read(const jmf::Value& v, std::string_view key, std::optional<double>& out) {
    std::string raw;
    if (auto r = jmf::RawText::Read<D>(v, key, raw); !r) return r;
    // from_chars accepts no leading blanks, and the test on ptr below refuses trailing ones, so
    // both ends are trimmed first.
    const std::string text = strutil::Trim(raw);
    double value = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Both tests are needed: "12x" parses as 12 without an error code and is caught only because
    // ptr stops at the x, while "1e999" is consumed whole and caught by its range error. The
    // output field is set only after both pass.
    if (ec != std::errc() || ptr != text.data() + text.size()) {
      return std::unexpected(
          errors::New(fmt::format("json: cannot unmarshal {} into Go struct field {} of type float64", text, key)));
    }
    out = value;
    return {};
  }
};

// The request is read as the bytes the file holds and written as a null
// placeholder that MarshalJobContext replaces with those bytes re-indented.
struct JmRequestCodec : jmf::RawText {
  static constexpr bool kBytesOnly = true;
  // The null must stay: MarshalJobContext searches the encoded document for this member followed
  // by exactly that word and puts the real request in its place.
  static jmf::Value Write(const std::string& /*v*/) { return nullptr; }
};

template <class T>
using JmStrictOptional = jmf::OptionalWith<oc::StrictRecordOf<T>>;

// The part of the job lock's metadata a session checks.
struct JmLockFile {
  std::string LockID;
  std::string DownloadJobID;
};

// The table is a function-local static, built at the first call and shared by later ones. A lock
// file is only decoded with it in this code, in validateSessionLock.
const auto& FieldsOf(std::type_identity<JmLockFile>) {
  static const auto table = jmf::Record<JmLockFile>("job lock", jmf::Bytes::Free,
                                                    jmf::Member("lockId", &JmLockFile::LockID),
                                                    jmf::Member("downloadJobId", &JmLockFile::DownloadJobID));
  return table;
}

// Re-indents compact JSON in the control-document layout (two spaces per
// level, "key": value), copying every string and number byte for byte so
// that compacting the file's text again gives the very same bytes.
std::string jmIndentCompact(std::string_view compact, int depth) {
  // The input must already be compact, as compactJSONDigest leaves it: blanks outside strings
  // would be copied through and would hide an empty container. `depth` is the level of the line on
  // which the value starts. With depth 1, {"a":[1,{}]} puts "a" after four spaces, 1 and {} after
  // six, the closing bracket after four and the closing brace after two.
  std::string out;
  out.reserve(compact.size() * 2);
  const auto newline = [&](int level) {
    out += '\n';
    out.append(static_cast<std::size_t>(level) * 2, ' ');
  };
  for (std::size_t i = 0; i < compact.size(); ++i) {
    const char c = compact[i];
    switch (c) {
      case '"': {
        // Copies a whole string at once, so that braces, commas and colons inside it are not taken
        // for structure. A backslash skips the character after it, so an escaped quote does not
        // end the string: in "a\"b" the scan starts at 0, stops at the quote at 5 and copies 6
        // characters. The loop's own ++i then steps past that closing quote.
        const std::size_t start = i++;
        while (i < compact.size() && compact[i] != '"') {
          if (compact[i] == '\\') ++i;
          ++i;
        }
        out.append(compact.substr(start, i - start + 1));
        break;
      }
      case '{':
      case '[':
        // An empty object or array stays on one line as {} or []. Both characters are consumed
        // here, so depth is left alone and the closing one never reaches its own case.
        if (i + 1 < compact.size() && compact[i + 1] == (c == '{' ? '}' : ']')) {
          out += c;
          out += compact[++i];
          break;
        }
        out += c;
        newline(++depth);
        break;
      case '}':
      case ']':
        // The level drops before the line break, so the closing bracket lines up with the line
        // that opened it.
        newline(--depth);
        out += c;
        break;
      case ',':
        out += ',';
        newline(depth);
        break;
      case ':':
        out += ": ";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// The context lies in the job's staging area and the record in its run directory, so ensureJobDirs
// has to create both before a first start can write either.
std::expected<std::string, errors::Error> jmJobContextPath(const Storage& storage, std::string_view jobID) {
  return storage.StagingFilePath(jobID, {std::string(kJobContextFileName)});
}

std::expected<std::string, errors::Error> jmJobRecordPath(const Storage& storage, std::string_view jobID) {
  return storage.RunFilePath(jobID, {std::string(kJobRecordFileName)});
}

// The tick of system_clock differs between platforms; the cast gives nanoseconds on all of them.
RuntimeInstant jmSystemNow() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

}  // namespace

// The control files' tables; their bytes are read back by later runs.
static const auto& FieldsOf(std::type_identity<AccountBinding>) {
  using R = AccountBinding;
  // hasZelId is the one member without OmitEmpty: false is a statement of its own, as
  // validateAccountBinding and accountBindingEqual choose the identifying field by it.
  static const auto table = jmf::Record<R>(
      "account binding", jmf::Bytes::Frozen, jmf::Member("businessZelId", &R::BusinessZelID, jmf::Emit::OmitEmpty),
      jmf::Member("provider", &R::Provider, jmf::Emit::OmitEmpty),
      jmf::Member("connectorAccountId", &R::ConnectorAccountID, jmf::Emit::OmitEmpty),
      jmf::Member("hasZelId", &R::HasZelID));
  return table;
}

static const auto& FieldsOf(std::type_identity<JobContext>) {
  using R = JobContext;
  using E = jmf::Emit;
  // normalizedRequest has to remain a top-level member under this exact name, because
  // MarshalJobContext finds it by its text. Renaming or nesting it here without changing the
  // placeholder there makes every context write fail.
  static const auto table = jmf::Record<R>(
      "job context", jmf::Bytes::Frozen, jmf::Member("schemaVersion", &R::SchemaVersion),
      jmf::Member("analysisRequestId", &R::AnalysisRequestID), jmf::Member("downloadJobId", &R::DownloadJobID),
      jmf::Member("stageId", &R::StageID), jmf::MemberWith<JmRequestCodec>("normalizedRequest", &R::NormalizedRequest),
      jmf::Member("requestDigest", &R::RequestDigest), jmf::Member("runtimeMode", &R::RuntimeMode),
      jmf::Member("storageRoot", &R::StorageRoot),
      jmf::MemberWith<JmStrictOptional<AccountBinding>>("accountBinding", &R::AccountBinding, E::OmitEmpty),
      jmf::Member("policyProfile", &R::PolicyProfile), jmf::MemberWith<JmInstantCodec>("createdAt", &R::CreatedAt),
      jmf::MemberWith<jmf::OptionalWith<JmInstantCodec>>("startedAt", &R::StartedAt, E::OmitEmpty),
      jmf::MemberWith<jmf::OptionalWith<JmInstantCodec>>("finishedAt", &R::FinishedAt, E::OmitEmpty),
      jmf::MemberWith<JmWallMsCodec>("wallMs", &R::WallMs, E::OmitEmpty));
  return table;
}

static const auto& FieldsOf(std::type_identity<JobRecord>) {
  using R = JobRecord;
  using E = jmf::Emit;
  // The optional members leave a running record short: readyManifestRef and error are filled in
  // only by finishLocked. Both instants are written in every record.
  static const auto table = jmf::Record<R>(
      "job record", jmf::Bytes::Frozen, jmf::Member("schemaVersion", &R::SchemaVersion),
      jmf::Member("analysisRequestId", &R::AnalysisRequestID), jmf::Member("downloadJobId", &R::DownloadJobID),
      jmf::Member("runId", &R::RunID, E::OmitEmpty), jmf::Member("launchId", &R::LaunchID, E::OmitEmpty),
      jmf::Member("status", &R::Status), jmf::Member("runtimeMode", &R::RuntimeMode, E::OmitEmpty),
      jmf::Member("requestDigest", &R::RequestDigest, E::OmitEmpty),
      jmf::Member("readyManifestRef", &R::ReadyManifestRef, E::OmitEmpty),
      jmf::MemberWith<JmStrictOptional<om::RuntimeError>>("error", &R::Error, E::OmitEmpty),
      jmf::MemberWith<JmInstantCodec>("createdAt", &R::CreatedAt),
      jmf::MemberWith<JmInstantCodec>("updatedAt", &R::UpdatedAt));
  return table;
}

// --- error kinds ----------------------------------------------------------------

const errors::Error& ErrInvalidDownloadWorkflowSpec() {
  // A function-local static is built at first use, so the kind can also be used while other static
  // objects are being initialised, and every caller refers to the same object.
  static const errors::Error kind = oc::NewErrorKind("invalid download workflow spec");
  return kind;
}

const errors::Error& ErrDownloadRuntimeRequestDigestMismatch() {
  // Covers three cases: a spec whose stated digest does not fit its own request, a stored context
  // whose request no longer hashes to its stored digest, and a stored digest that differs from the
  // new spec's.
  static const errors::Error kind = oc::NewErrorKind("download runtime request digest mismatch");
  return kind;
}

const errors::Error& ErrDownloadRuntimeAccountBindingMismatch() {
  // Used only when a stored binding and a new one differ. A binding that is malformed in itself is
  // reported as an invalid workflow spec by validateAccountBinding.
  static const errors::Error kind = oc::NewErrorKind("download runtime account binding mismatch");
  return kind;
}

// --- instants ---------------------------------------------------------------------

std::string FormatRecordInstant(const RuntimeInstant& instant) {
  using namespace std::chrono;
  // An unset instant gets a fixed text that ParseRecordInstant turns back into an unset one, so
  // writing and reading again keeps the difference between unset and 1970.
  if (!om::RuntimeInstantSet(instant)) return "0001-01-01T00:00:00Z";
  // floor rather than truncation keeps the nanosecond part from going negative before 1970: 0.25 s
  // before the epoch becomes second -1 plus 750000000 ns.
  const auto secs = floor<seconds>(instant);
  return oc::FormatRFC3339UTC(secs.time_since_epoch().count(), static_cast<std::int32_t>((instant - secs).count()));
}

std::expected<RuntimeInstant, errors::Error> ParseRecordInstant(std::string_view text) {
  using namespace std::chrono;
  auto parsed = oc::ParseRFC3339Instant(text, /*lowerCaseAllowed=*/true);
  if (!parsed) {
    return std::unexpected(errors::New("parsing time \"" + std::string(text) + "\" as RFC 3339: invalid format"));
  }
  const std::int64_t secs = parsed->UnixSeconds;
  const std::int64_t nanos = parsed->Nanos;
  // Midnight of 1 January of year 1 in Unix seconds: -719162 days times 86400, which is
  // -62135596800.
  const std::int64_t zeroSecs = static_cast<std::int64_t>(sys_days{year{1} / 1 / 1}.time_since_epoch().count()) * 86400;
  // This has to come before the range check. Signed 64-bit nanoseconds reach back only to 1677, so
  // the text for an unset instant would otherwise be refused as out of range.
  if (secs == zeroSecs && nanos == 0) return RuntimeInstant{};
  // The product is formed in 128 bits because it can overflow 64: the last second of year 9999 is
  // 253402300799 s, about 2.5e20 ns, against a limit of about 9.2e18.
  const __int128 total = static_cast<__int128>(secs) * 1000000000 + nanos;
  const __int128 lo = std::numeric_limits<std::int64_t>::min();
  const __int128 hi = std::numeric_limits<std::int64_t>::max();
  if (total < lo || total > hi) {
    return std::unexpected(errors::New("parsing time \"" + std::string(text) + "\": instant out of range"));
  }
  return RuntimeInstant{nanoseconds{static_cast<std::int64_t>(total)}};
}

// --- records ----------------------------------------------------------------------

JobRecord cloneJobRecord(const JobRecord& record) {
  JobRecord copy = record;
  // The error is cloned separately over the member-wise copy; finishLocked relies on this copy
  // when it edits the record or hands it out.
  copy.Error = om::cloneRuntimeError(record.Error);
  return copy;
}

std::expected<void, errors::Error> JobSession::Release() const {
  // A session without a lock counts as released. Otherwise this gives up the job lock that Start
  // took and that Finish leaves held. Finish checks that lock's file, so release the session only
  // after finishing it.
  if (!Lock) return {};
  return Lock->Release();
}

nlohmann::ordered_json AccountBindingToJSON(const AccountBinding& binding) { return jmf::Encode(binding); }

nlohmann::ordered_json JobRecordToJSON(const JobRecord& record) { return jmf::Encode(record); }

std::expected<std::string, errors::Error> MarshalJobContext(const JobContext& context) {
  // Compacting first refuses a blank or malformed request before anything is encoded, and lets the
  // request arrive in any layout. Only the bytes are used: the context's RequestDigest is written
  // as it stands and is not compared here.
  SELLBOX_ASSIGN_OR_RETURN(CompactJSON request, compactJSONDigest(context.NormalizedRequest));
  SELLBOX_ASSIGN_OR_RETURN(std::string bytes, MarshalPersistedJSON(jmf::Encode(context)));
  // Member names are unique and only top-level members start a line with
  // exactly two spaces and a quote, so this placeholder occurs once.
  static constexpr std::string_view kPlaceholder = "\n  \"normalizedRequest\": null";
  const std::size_t at = bytes.find(kPlaceholder);
  if (at == std::string::npos) return std::unexpected(errors::New("marshal job context: request member missing"));
  // Steps back over the four letters of null, so the replacement starts where the value starts and
  // leaves the member name and its colon untouched.
  const std::size_t valueAt = at + kPlaceholder.size() - 4;
  // Depth 1 is the level of a top-level member, so the request's closing bracket lands under the
  // member's name.
  bytes.replace(valueAt, 4, jmIndentCompact(request.Bytes, 1));
  // A document that the control reader would refuse (invalid UTF-8, a
  // repeated member name, too deep or too large) must never be written: it
  // would make the job unreadable for every later run.
  if (static_cast<std::int64_t>(bytes.size()) > kControlJSONMaxBytes) {
    return jmInvalidSpec(fmt::format("normalizedRequest JSON: job context exceeds {}-byte limit", kControlJSONMaxBytes));
  }
  if (auto readable = oc::RejectDuplicateJSONKeys(bytes, kControlJSONMaxDepth, kControlJSONMaxTokens); !readable) {
    return std::unexpected(WrapKindWithCause(ErrInvalidDownloadWorkflowSpec(), "normalizedRequest JSON: ", readable.error()));
  }
  return bytes;
}

std::expected<JobContext, errors::Error> ReadJobContextFile(const Storage& storage, const std::string& path) {
  // Read and decode errors go back to the caller; readOrCreateJobContext depends on recognising
  // NotExist among them, since that is how it tells a job's first run from a file it cannot read.
  JobContext context;
  SELLBOX_TRY(
      storage.ReadJSONDecoded(path, [&](std::string_view data) { return oc::DecodeLenientFields(data, context); }));
  // The file shows the request indented; callers get the compact bytes.
  // A request that does not compact is left as stored for the checks to
  // report.
  if (auto compact = compactJSONDigest(context.NormalizedRequest)) context.NormalizedRequest = std::move(compact->Bytes);
  return context;
}

std::expected<JobRecord, errors::Error> ReadJobRecordFile(const Storage& storage, const std::string& path) {
  // Nothing is judged here, neither schema version nor status nor identity. finishLocked compares
  // the record with its session before it changes anything.
  JobRecord record;
  SELLBOX_TRY(
      storage.ReadJSONDecoded(path, [&](std::string_view data) { return oc::DecodeLenientFields(data, record); }));
  return record;
}

std::expected<JobContext, errors::Error> ReadJobContext(const Storage& storage, std::string_view jobID) {
  SELLBOX_ASSIGN_OR_RETURN(std::string path, jmJobContextPath(storage, jobID));
  return ReadJobContextFile(storage, path);
}

std::expected<JobRecord, errors::Error> ReadJobRecord(const Storage& storage, std::string_view jobID) {
  SELLBOX_ASSIGN_OR_RETURN(std::string path, jmJobRecordPath(storage, jobID));
  return ReadJobRecordFile(storage, path);
}

std::expected<void, errors::Error> WriteJobContext(const Storage& storage, const JobContext& context) {
  // The target comes from the context's own DownloadJobID. No lock is taken and the stored file is
  // not compared, so the caller must already have exclusive use of the job. The first write of a
  // context goes through readOrCreateJobContext instead, which does not defer the directory sync.
  SELLBOX_ASSIGN_OR_RETURN(std::string path, jmJobContextPath(storage, context.DownloadJobID));
  SELLBOX_ASSIGN_OR_RETURN(std::string bytes, MarshalJobContext(context));
  // It replaces a durable context of the same job, flushed before the
  // rename: a crash leaves the old one or the new one whole, so the
  // directory waits for the next ordered write.
  return storage.WriteFileAtomic(path, bytes, 0600, DirectorySync::Deferred);
}

// --- checks -----------------------------------------------------------------------

std::expected<CompactJSON, errors::Error> compactJSONDigest(std::string_view raw) {
  if (strutil::Blank(raw)) return jmInvalidSpec("normalizedRequest is required");
  // The parse only proves that the text is valid JSON; its result is dropped. The bytes are
  // compacted by hand below because writing out the parsed value could respell numbers, and the
  // digest depends on every byte.
  auto parsed = jsonstrict::Decode(raw);
  if (!parsed) {
    return std::unexpected(
        WrapKindWithCause(ErrInvalidDownloadWorkflowSpec(), "normalizedRequest JSON: ", errors::New(parsed.error().message)));
  }
  CompactJSON out;
  out.Bytes.reserve(raw.size());
  bool inString = false;
  // Removes blanks outside strings and copies everything else unchanged: { "a" : 1.0 } becomes
  // {"a":1.0}. Member order and number spelling therefore count, so 1.0 and 1 give different
  // digests.
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (inString) {
      out.Bytes += c;
      // The backslash and the character after it are copied together, so an escaped quote does not
      // end the string and later blanks inside it are kept.
      if (c == '\\' && i + 1 < raw.size()) {
        out.Bytes += raw[++i];
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    if (c == '"') inString = true;
    out.Bytes += c;
  }
  // The digest is taken over the compact bytes, so an indented request read back from disk gives
  // the same value as the one first submitted.
  out.Checksum = ChecksumBytes(out.Bytes);
  return out;
}

std::expected<void, errors::Error> validateAccountBinding(const std::optional<AccountBinding>& binding) {
  // A job may have no account binding at all; the rules below apply only to one that is present.
  if (!binding) return {};
  // With hasZelId true only businessZelId is required. A connectorAccountId beside it is accepted
  // without a check and plays no part in accountBindingEqual.
  if (binding->HasZelID) {
    if (strutil::Blank(binding->BusinessZelID)) return jmInvalidSpec("accountBinding hasZelId=true requires businessZelId");
    return {};
  }
  if (strutil::Blank(binding->ConnectorAccountID)) {
    return jmInvalidSpec("accountBinding hasZelId=false requires connectorAccountId");
  }
  // A businessZelId next to hasZelId=false would be stored but ignored by accountBindingEqual,
  // which then compares connectorAccountId only; the contradiction is refused here instead.
  if (!strutil::Blank(binding->BusinessZelID)) {
    return jmInvalidSpec("accountBinding hasZelId=false must not carry businessZelId");
  }
  return {};
}

bool accountBindingEqual(const std::optional<AccountBinding>& a, const std::optional<AccountBinding>& b) {
  // Two absent bindings are equal; an absent and a present one are not.
  if (!a || !b) return !a && !b;
  if (a->HasZelID != b->HasZelID) return false;
  // Only the identifying field selected by HasZelID is compared, byte for byte. Provider takes no
  // part in the comparison.
  return a->HasZelID ? a->BusinessZelID == b->BusinessZelID : a->ConnectorAccountID == b->ConnectorAccountID;
}

std::expected<WorkflowSpec, errors::Error> normalizeWorkflowSpec(std::string_view storeRoot, RuntimeInstant now,
                                                                const WorkflowSpec& spec) {
  // The first failed check ends the call, and the caller's spec is never changed: the result is a
  // copy with compact request bytes, a digest that is filled in and a new creation time.
  if (spec.SchemaVersion != kWorkflowSpecSchemaVersion) {
    return jmInvalidSpec(fmt::format("schemaVersion {}", QuoteText(spec.SchemaVersion)));
  }
  if (errors::Error err = JobIdentitySegmentsError(ErrInvalidDownloadWorkflowSpec(), spec.AnalysisRequestID,
                                                   spec.DownloadJobID, spec.StageID)) {
    return std::unexpected(std::move(err));
  }
  if (auto mode = ValidateRuntimeMode(spec.RuntimeMode); !mode) {
    return std::unexpected(WrapKindWithCause(ErrInvalidDownloadWorkflowSpec(), "", mode.error()));
  }
  const std::string root = si::cleanPath(strutil::Trim(storeRoot));
  // A root that cleans to "." names the current directory and is refused like an empty one, since
  // the job's files would then depend on where the process was started.
  if (root.empty() || root == ".") return jmInvalidSpec("storage root is required");
  if (strutil::Blank(spec.StorageRoot)) return jmInvalidSpec("storageRoot is required");
  if (si::cleanPath(spec.StorageRoot) != root) {
    return jmInvalidSpec(
        fmt::format("storageRoot {} does not match {}", QuoteText(spec.StorageRoot), QuoteText(root)));
  }
  // Outer blanks are refused rather than trimmed, because readOrCreateJobContext compares the
  // profile exactly with the stored one.
  if (strutil::Blank(spec.PolicyProfile) || strutil::Trim(spec.PolicyProfile) != spec.PolicyProfile) {
    return jmInvalidSpec("policyProfile is required and must be canonical");
  }
  SELLBOX_ASSIGN_OR_RETURN(CompactJSON request, compactJSONDigest(spec.NormalizedRequest));
  WorkflowSpec out = spec;
  // A blank digest is filled from the request. One that is given must equal the checksum of the
  // compact form, so a digest taken over an indented text does not match.
  if (strutil::Blank(out.RequestDigest)) {
    out.RequestDigest = request.Checksum;
  } else if (out.RequestDigest != request.Checksum) {
    return jmFail(ErrDownloadRuntimeRequestDigestMismatch(),
                  fmt::format("normalized request digest {} does not match {}", request.Checksum, out.RequestDigest));
  }
  out.NormalizedRequest = std::move(request.Bytes);
  SELLBOX_TRY(validateAccountBinding(out.AccountBinding));
  // Replaces whatever creation time the spec carried. It reaches disk only when this run creates
  // the context; later runs keep the stored time.
  out.CreatedAt = now;
  return out;
}

std::expected<void, errors::Error> releaseJobStartLock(const std::optional<LockHandle>& lock) {
  // Default for the release step that Start runs after a failed start. Having no handle counts as
  // success.
  if (!lock) return {};
  return lock->Release();
}

std::expected<void, errors::Error> validateSessionLock(const Storage& storage, const JobSession& session) {
  // A handle in memory does not prove that the lock is still owned, so its file is read again on
  // every Finish. A missing handle or a blank path means there is no file to check.
  const std::string path = session.Lock ? strutil::Trim(session.Lock->Path()) : std::string();
  if (path.empty()) return jmFail(ErrDownloadRuntimeLockHeld(), "job lock is not active");
  JmLockFile lock;
  auto read =
      storage.ReadJSONDecoded(path, [&](std::string_view data) { return oc::DecodeLenientFields(data, lock); });
  if (!read) {
    // A file that is gone means the lock was lost and gets the lock-held kind. Other read failures
    // are passed on unchanged, as they say nothing about ownership.
    if (errors::Is(read.error(), errors::Condition::NotExist)) {
      return jmFail(ErrDownloadRuntimeLockHeld(), "job lock is no longer held");
    }
    return std::unexpected(read.error());
  }
  // A file may well exist at the path and yet belong to another holder, so both the lock's id and
  // the job's id must match.
  if (lock.LockID != session.Lock->LockID() || lock.DownloadJobID != session.Context.DownloadJobID) {
    return jmFail(ErrDownloadRuntimeLockHeld(), "job lock ownership changed");
  }
  return {};
}

std::expected<void, errors::Error> validateJobRecordSessionIdentity(const JobRecord& stored,
                                                                   const JobSession& session) {
  // Run and launch ids are compared with the record that Start wrote, the rest with the context.
  // If another start has since replaced the record, the older session fails here and cannot finish
  // the newer run.
  if (stored.AnalysisRequestID != session.Context.AnalysisRequestID ||
      stored.DownloadJobID != session.Context.DownloadJobID || stored.RunID != session.Record.RunID ||
      stored.LaunchID != session.Record.LaunchID || stored.RequestDigest != session.Context.RequestDigest) {
    return jmInvalidSpec("current job record identity differs from session");
  }
  return {};
}

// --- the manager --------------------------------------------------------------------

JobManager NewJobManager(Storage storage) {
  JobManager manager;
  manager.storage_ = std::move(storage);
  // The clock and the release step get defaults, while processLiveness_ is left unset, which makes
  // jobLocks keep the lock manager's own liveness check.
  manager.now_ = jmSystemNow;
  manager.releaseStartLock_ = releaseJobStartLock;
  return manager;
}

JobManager& JobManager::WithNowFunc(JobNowFunc now) {
  // An empty function is ignored and the present clock stays.
  if (now) now_ = std::move(now);
  return *this;
}

JobManager& JobManager::WithProcessLivenessFunc(ProcessLivenessFunc liveness) {
  // Unlike the clock, an empty function is stored here; jobLocks then leaves the lock manager's
  // liveness check unchanged.
  processLiveness_ = std::move(liveness);
  return *this;
}

JobManager& JobManager::WithStartLockReleaseFunc(JobLockReleaseFunc release) {
  if (release) releaseStartLock_ = std::move(release);
  return *this;
}

RuntimeInstant JobManager::now() const { return now_ ? now_() : jmSystemNow(); }

LockManager JobManager::jobLocks() const {
  // Dereferences storage_, so it must be set; Start checks that first. The lambda holds a copy of
  // the clock function instead of a pointer to this manager, so the lock manager may outlive it.
  LockManager locks = storage_->Locks().WithNowFunc([this_now = now_]() -> LockInstant {
    return this_now ? this_now() : jmSystemNow();
  });
  if (processLiveness_) locks = locks.WithProcessLivenessFunc(processLiveness_);
  return locks;
}

std::expected<LockHandle, errors::Error> JobManager::acquireJobRecordLock(std::string_view jobID) const {
  LockManager locks = storage_->Locks().WithNowFunc([this_now = now_]() -> LockInstant {
    return this_now ? this_now() : jmSystemNow();
  });
  LockOptions options;
  options.Owner = std::string(kJobRecordLockOwner);
  options.StaleAfter = std::chrono::nanoseconds{0};
  options.RecoverOrphaned = true;
  // The suffix keeps this lock apart from the job lock, which uses the bare job id. startLocked
  // takes this one while the job lock is held, so with a single name it would wait for itself.
  const std::string name = std::string(jobID) + std::string(kJobRecordLockSuffix);
  // The deadline uses the steady clock, not now_: an injected clock that stands still would never
  // reach it, and a change of system time could shorten or stretch the wait.
  const auto deadline = std::chrono::steady_clock::now() + kJobRecordLockWait;
  while (true) {
    auto handle = locks.Acquire(name, options);
    if (handle) return handle;
    // Only a lock held by someone else is worth waiting for; other errors return at once. The
    // deadline is tested after a failed try, so at least one try is made and the caller gets the
    // last lock-held error.
    if (!oc::HasErrorKind(handle.error(), ErrDownloadRuntimeLockHeld()) ||
        std::chrono::steady_clock::now() > deadline) {
      return handle;
    }
    std::this_thread::sleep_for(kJobRecordLockRetry);
  }
}

std::expected<void, errors::Error> JobManager::ensureJobDirs(std::string_view jobID) const {
  // All four paths are resolved before the first directory is made, so a job id refused by the
  // path checks leaves nothing behind.
  SELLBOX_ASSIGN_OR_RETURN(std::string staging, storage_->StagingDir(jobID));
  SELLBOX_ASSIGN_OR_RETURN(std::string plan, storage_->StagingFilePath(jobID, {"plan"}));
  SELLBOX_ASSIGN_OR_RETURN(std::string workItems, storage_->StagingFilePath(jobID, {"work_items"}));
  SELLBOX_ASSIGN_OR_RETURN(std::string runs, storage_->RunDir(jobID));
  for (const std::string* dir : {&staging, &plan, &workItems, &runs}) {
    if (auto made = storage_->EnsureDir(*dir); !made) {
      return std::unexpected(errors::Wrapf(fmt::format("create job dir {}", *dir), made.error()));
    }
  }
  return {};
}

std::expected<JobContext, errors::Error> JobManager::readOrCreateJobContext(const WorkflowSpec& spec) const {
  // Must run under the job lock, which Start takes first. Otherwise two starts could both find no
  // context and both write one.
  SELLBOX_ASSIGN_OR_RETURN(std::string path, jmJobContextPath(*storage_, spec.DownloadJobID));
  auto stored = ReadJobContextFile(*storage_, path);
  if (!stored) {
    // Only a missing file leads to creation. Any other read error stops the start, so a damaged or
    // unreadable context is not overwritten with a new one.
    if (!errors::Is(stored.error(), errors::Condition::NotExist)) return std::unexpected(stored.error());
    JobContext created;
    created.SchemaVersion = std::string(kJobContextSchemaVersion);
    created.AnalysisRequestID = spec.AnalysisRequestID;
    created.DownloadJobID = spec.DownloadJobID;
    created.StageID = spec.StageID;
    created.NormalizedRequest = spec.NormalizedRequest;
    created.RequestDigest = spec.RequestDigest;
    created.RuntimeMode = spec.RuntimeMode;
    created.StorageRoot = spec.StorageRoot;
    created.AccountBinding = spec.AccountBinding;
    created.PolicyProfile = spec.PolicyProfile;
    created.CreatedAt = spec.CreatedAt;
    // Marshalling completes before the write begins, so a request that MarshalJobContext refuses
    // leaves no context file behind.
    SELLBOX_ASSIGN_OR_RETURN(std::string bytes, MarshalJobContext(created));
    SELLBOX_TRY(storage_->WriteFileAtomic(path, bytes, 0600));
    return created;
  }
  JobContext context = std::move(*stored);
  // The stored document is first checked against itself (version, mode, root, digest) and only
  // then compared with the new spec, so a damaged file is reported as such and not as a conflict.
  if (context.SchemaVersion != kJobContextSchemaVersion) {
    return jmInvalidSpec(fmt::format("existing job context schemaVersion {}", QuoteText(context.SchemaVersion)));
  }
  if (auto mode = ValidateRuntimeMode(context.RuntimeMode); !mode) {
    return std::unexpected(WrapKindWithCause(ErrInvalidDownloadWorkflowSpec(), "existing job context: ", mode.error()));
  }
  if (si::cleanPath(strutil::Trim(context.StorageRoot)) != si::cleanPath(spec.StorageRoot)) {
    return jmInvalidSpec("existing job context storage root differs");
  }
  // The checksum is computed again from the stored request: if the request was edited and
  // requestDigest was not, the two disagree here. From this point the stored digest can stand for
  // the request's content.
  SELLBOX_ASSIGN_OR_RETURN(CompactJSON request, compactJSONDigest(context.NormalizedRequest));
  if (request.Checksum != context.RequestDigest) {
    return jmFail(ErrDownloadRuntimeRequestDigestMismatch(),
                  fmt::format("persisted job context normalized request digest {} does not match {}", request.Checksum,
                              context.RequestDigest));
  }
  context.NormalizedRequest = std::move(request.Bytes);
  // Comparing digests is enough to compare the requests, as each has been checked against its own
  // compact bytes by now.
  if (context.RequestDigest != spec.RequestDigest) {
    return jmFail(ErrDownloadRuntimeRequestDigestMismatch(),
                  fmt::format("existing {} new {}", context.RequestDigest, spec.RequestDigest));
  }
  if (context.AnalysisRequestID != spec.AnalysisRequestID || context.DownloadJobID != spec.DownloadJobID ||
      context.StageID != spec.StageID) {
    return jmInvalidSpec("existing job context identity differs");
  }
  if (context.RuntimeMode != spec.RuntimeMode || context.PolicyProfile != spec.PolicyProfile) {
    return jmInvalidSpec("existing job context runtime config differs");
  }
  if (!accountBindingEqual(context.AccountBinding, spec.AccountBinding)) {
    return jmFail(ErrDownloadRuntimeAccountBindingMismatch(), "existing job context account binding differs");
  }
  // Returns the stored context, so CreatedAt is that of the run that created it, not this run's
  // time.
  return context;
}

std::expected<JobRecord, errors::Error> JobManager::writeRunningJobRecord(std::string_view runID,
                                                                         std::string_view launchID,
                                                                         const WorkflowSpec& spec) const {
  JobRecord record;
  // The old record is not read: a new start replaces whatever the last run left, including a
  // terminal status with its manifest reference or error.
  record.SchemaVersion = std::string(kJobRecordSchemaVersion);
  record.AnalysisRequestID = spec.AnalysisRequestID;
  record.DownloadJobID = spec.DownloadJobID;
  record.RunID = strutil::Trim(runID);
  record.LaunchID = strutil::Trim(launchID);
  record.Status = std::string(RuntimeStatusRunning);
  record.RuntimeMode = spec.RuntimeMode;
  record.RequestDigest = spec.RequestDigest;
  // The clock is read once, so both stamps of a new record are equal; finishLocked later moves
  // UpdatedAt beyond this value.
  const RuntimeInstant at = now();
  record.CreatedAt = at;
  record.UpdatedAt = at;
  SELLBOX_ASSIGN_OR_RETURN(std::string path, jmJobRecordPath(*storage_, spec.DownloadJobID));
  SELLBOX_TRY(storage_->WriteJSON(path, JobRecordToJSON(record)));
  return record;
}

std::expected<JobSession, errors::Error> JobManager::startLocked(std::string_view runID, std::string_view launchID,
                                                                 const WorkflowSpec& spec,
                                                                 const LockHandle& jobLock) const {
  // The order matters: directories must exist before the files, and the context is checked before
  // the record is touched, so a conflicting spec leaves the previous run's record as it was.
  SELLBOX_TRY(ensureJobDirs(spec.DownloadJobID));
  SELLBOX_ASSIGN_OR_RETURN(JobContext context, readOrCreateJobContext(spec));
  SELLBOX_ASSIGN_OR_RETURN(LockHandle recordLock, acquireJobRecordLock(spec.DownloadJobID));
  // The result is kept and not returned at once, so that the record lock is released whether or
  // not the write succeeded. If both fail, the write error is the one reported.
  auto record = writeRunningJobRecord(runID, launchID, spec);
  auto released = recordLock.Release();
  if (!record) return std::unexpected(record.error());
  if (!released) return std::unexpected(released.error());
  return JobSession{std::move(context), std::move(*record), jobLock};
}

std::expected<JobSession, errors::Error> JobManager::Start(std::string_view runID, std::string_view launchID,
                                                           const LockOptions& lockOptions,
                                                           const WorkflowSpec& spec) const {
  if (!storage_) return jmInvalidSpec("storage is required");
  SELLBOX_TRY(storage_->EnsureLayout());
  // The spec is checked before the job lock is requested, so an invalid one never holds up another
  // run. The lock is then taken under the id of the normalised spec.
  SELLBOX_ASSIGN_OR_RETURN(WorkflowSpec normalized, normalizeWorkflowSpec(storage_->Root(), now(), spec));
  SELLBOX_ASSIGN_OR_RETURN(LockHandle jobLock, jobLocks().Acquire(normalized.DownloadJobID, lockOptions));
  auto session = startLocked(runID, launchID, normalized, jobLock);
  // On success the session carries the job lock away still held, and the caller must release it
  // through JobSession::Release.
  if (session) return session;
  // A failed start must give the lock back, or the job would stay blocked. A failure to release is
  // joined after the start error, so the first cause is not lost.
  auto released = (releaseStartLock_ ? releaseStartLock_ : releaseJobStartLock)(std::optional<LockHandle>(jobLock));
  if (!released) return std::unexpected(errors::Join({session.error(), released.error()}));
  return std::unexpected(session.error());
}

std::expected<JobRecord, errors::Error> JobManager::finishLocked(const JobSession& session, std::string_view status,
                                                                 std::string_view readyManifestRef,
                                                                 const std::optional<om::RuntimeError>& err) const {
  // Runs with the record lock held by Finish, so the record cannot change between this read and
  // the write below among callers that take the same lock. Ownership of the job lock is checked
  // before the record is even read.
  SELLBOX_TRY(validateSessionLock(*storage_, session));
  SELLBOX_ASSIGN_OR_RETURN(JobRecord stored, ReadJobRecord(*storage_, session.Context.DownloadJobID));
  SELLBOX_TRY(validateJobRecordSessionIdentity(stored, session));
  if (stored.Status != RuntimeStatusRunning) {
    // Finishing again with the same status succeeds and returns the stored record. The manifest
    // reference and error of the repeated call are ignored, and nothing is written.
    if (stored.Status == status) return cloneJobRecord(stored);
    return jmInvalidSpec(fmt::format("job status transition {} -> {}", QuoteText(stored.Status), QuoteText(status)));
  }
  JobRecord next = cloneJobRecord(stored);
  next.Status = std::string(status);
  next.ReadyManifestRef = strutil::Trim(readyManifestRef);
  next.Error.reset();
  // A failed record never carries a manifest reference and always carries an error: if sanitising
  // leaves none, the general job-failed error takes its place. For other statuses the error passed
  // in is dropped.
  if (status == RuntimeStatusFailed) {
    next.ReadyManifestRef.clear();
    next.Error = SanitizeRuntimeErrorForPersistence(err, kCodeJobFailed);
    if (!next.Error) {
      next.Error = om::RuntimeError{std::string(kCodeJobFailed), persistedRuntimeErrorMessage(kCodeJobFailed), true};
    }
  }
  const RuntimeInstant at = now();
  // UpdatedAt strictly increases even when the clock stands still or goes back: with a stored
  // value of 100 ns and a clock at 90 or 100, the new value is 101.
  next.UpdatedAt = at > stored.UpdatedAt ? at : stored.UpdatedAt + std::chrono::nanoseconds{1};
  SELLBOX_ASSIGN_OR_RETURN(std::string path, jmJobRecordPath(*storage_, session.Context.DownloadJobID));
  SELLBOX_TRY(storage_->WriteJSON(path, JobRecordToJSON(next)));
  return cloneJobRecord(next);
}

std::expected<JobRecord, errors::Error> JobManager::Finish(const JobSession& session, std::string_view status,
                                                           std::string_view readyManifestRef,
                                                           const std::optional<om::RuntimeError>& err) const {
  if (!storage_ || !session.Lock) return jmInvalidSpec("active job session is required");
  // Only a terminal status is accepted, so a record cannot be written back as running through
  // here.
  if (!isTerminalJobStatus(status)) {
    return jmInvalidSpec(fmt::format("terminal job status {} is required", QuoteText(status)));
  }
  SELLBOX_ASSIGN_OR_RETURN(LockHandle recordLock, acquireJobRecordLock(session.Context.DownloadJobID));
  auto result = finishLocked(session, status, readyManifestRef, err);
  auto released = recordLock.Release();
  // A failed release is reported even if the record was already written. A repeated call that gets
  // the lock then finds the status in place and returns the stored record. The job lock stays with
  // the session in either case.
  if (!released) {
    if (!result) return std::unexpected(errors::Join({result.error(), released.error()}));
    return std::unexpected(released.error());
  }
  return result;
}

}  // namespace sellbox::jobruntime
