// The extension of a delivered run: private copies of the parent's evidence in `.competitor-workflow/inherited`
// and `workflow_extension_receipt.json`, which binds the parent's plan and scope, each copy and its parent file.
// The receipt is written only when every import succeeded, and a check reaches back through the parent's own
// receipt, so a chain of extensions is proved down to its first run.
#include "competitoranalysis/workflow/receipts/extension_receipt.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <set>

#include "competitoranalysis/evidence/shop_products.hpp"
#include "competitoranalysis/shared/fileops.hpp"
#include "competitoranalysis/shared/runctx.hpp"
#include "competitoranalysis/workflow/state/workflow_state.hpp"
#include "competitoranalysis/workflow/workflow_artifact_binding_codec.hpp"
#include "competitoranalysis/workflow/workflow_codec.hpp"
#include "competitoranalysis/workflow/workflow_plan.hpp"
#include "jsonstrict/json.hpp"
#include "pathutils/input.hpp"
#include "pathutils/pathutils.hpp"
#include "strutil/rfc3339.hpp"
#include "strutil/sha256.hpp"
#include "strutil/strutil.hpp"
#include "validate/path.hpp"

namespace sellbox::competitoranalysis {

namespace ef = jsonstrict::fields;

// One table serves both directions: the writer passes the receipt to ef::Encode and the check
// reads it back with ef::Decode, so a member renamed here changes what is written and also what
// older receipts are read as.
const auto& FieldsOf(std::type_identity<WorkflowExtensionReceipt>) {
  using R = WorkflowExtensionReceipt;
  static const auto table = ef::Record<R>(
      "workflow_extension_receipt", ef::Bytes::Frozen, ef::Member("schema_version", &R::SchemaVersion),
      ef::Member("child_run_id", &R::ChildRunID), ef::Member("parent_run_id", &R::ParentRunID),
      ef::Member("parent_output_level", &R::ParentOutputLevel),
      ef::Member("target_output_level", &R::TargetOutputLevel), ef::Member("parent_plan", &R::ParentPlan),
      ef::Member("parent_scope", &R::ParentScope), ef::Member("artifacts", &R::Artifacts),
      ef::Member("source_artifacts", &R::SourceArtifacts, ef::Emit::OmitEmpty),
      ef::Member("created_at", &R::CreatedAt));
  return table;
}

namespace {

constexpr std::string_view kInheritTempPrefix = ".workflow-inherit-";
// Serves twice: as the key under which a raw file's source is checked, and as the prefix of the
// key that file gets in the receipt.
constexpr std::string_view kRawEvidenceKey = "shop_product_raw";

std::string extensionInheritedDir(const std::string& childDir) {
  return competitorWorkflowInternalPath(childDir, kWorkflowInheritedDir);
}

// The lexical path of `path` below `base` ("" when it is not below it or is
// `base` itself); both are cleaned first.
std::string extensionRelativeBelow(std::string_view base, std::string_view path) {
  const std::string b = validate::CleanPath(base);
  const std::string p = validate::CleanPath(path);
  // An absolute and a relative path can't be compared without the working directory, so a mixed
  // pair counts as not below.
  if (b.starts_with('/') != p.starts_with('/')) return {};
  // A base of "." holds each relative path that doesn't climb out: "raw/x.json" comes back whole,
  // while "../x.json" gives "".
  if (b == ".") return p == "." || p == ".." || p.starts_with("../") ? std::string() : p;
  // The root already ends in a slash, so the general rule below would look for the separator one
  // place too late.
  if (b == "/") return p == "/" ? std::string() : p.substr(1);
  // The character after the base must be a slash, or a sibling with the same prefix would pass:
  // for base "/run/a" and path "/run/ab/x", p[6] is 'b', so the result is "". With "/run/a/raw/x"
  // it is '/', and "raw/x" is returned.
  if (p.size() <= b.size() || !p.starts_with(b) || p[b.size()] != '/') return {};
  return p.substr(b.size() + 1);
}

// A partial delivery counts as delivered too, so such a run can be the parent of an extension.
bool extensionDeliveredStage(std::string_view stage) { return stage == "delivered" || stage == "delivered_partial"; }

// Path is left out of the comparison, because the usual pair is a source in the parent and its
// copy in the child, which differ in path but must agree in size and hash.
bool extensionSameBinding(const WorkflowDeliveryArtifact& a, const WorkflowDeliveryArtifact& b) {
  return a.Size == b.Size && a.SHA256 == b.SHA256;
}

// Binds the recorded file again: it must still have the recorded size and hash.
bool extensionStillBound(const WorkflowDeliveryArtifact& recorded) {
  // A file that can't be bound any more, for instance because it was removed, gives false just
  // like one whose bytes changed; callers report both as a change.
  auto again = competitorWorkflowDeliveryArtifact(recorded.Path);
  return again && extensionSameBinding(*again, recorded);
}

// Uses lstat, so a symbolic link counts as an entry even when its target is gone. Only ENOENT
// means absent; another failure, such as a denied directory, is returned as an error and not
// mistaken for a free name.
std::expected<bool, errors::Error> extensionEntryExists(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return std::unexpected(errors::FromErrno("lstat", path, errno));
}

// The directory a raw file is placed relative to: the status file's
// directory with its links resolved, as the raw files themselves are.
std::string extensionStatusDir(const std::string& statusPath) {
  const std::string dir = pathutils::SlashDir(validate::CleanPath(statusPath));
  char buf[PATH_MAX];
  // Both sides must have their links resolved, since the later comparison is lexical: a status
  // directory spelled "/link/run" would not be a prefix of a raw file at "/data/run/raw/x". If
  // realpath fails, the absolute path is used, and failing that the cleaned directory as given.
  if (::realpath(dir.c_str(), buf) != nullptr) return buf;
  auto abs = validate::AbsPath(dir);
  return abs ? *abs : dir;
}

}  // namespace

// The relative part is empty both for a path outside and for the base itself, so ("/run",
// "/run/a") is true while ("/run", "/run") is false.
bool competitorWorkflowPathWithin(std::string_view base, std::string_view path) {
  return !extensionRelativeBelow(base, path).empty();
}

std::expected<void, errors::Error> copyCompetitorWorkflowInheritedFileContext(const ctx::Context& context,
                                                                              const std::string& destination,
                                                                              const std::string& source) {
  if (errors::Error err = ContextErr(context)) return std::unexpected(err);
  // The destination may lie several levels deep, as raw evidence keeps its subdirectories, so the
  // missing ones are made before the temporary file is created.
  if (auto made = pathutils::MkdirAll(pathutils::SlashDir(destination), 0700); !made) return made;
  // This early test refuses a taken name before the source is opened. It can't cover an entry that
  // appears during the copy; the noReplace option below does that.
  auto exists = extensionEntryExists(destination);
  if (!exists) return std::unexpected(exists.error());
  if (*exists) return std::unexpected(errors::New("extension artifact destination already exists"));
  auto opened = pathutils::OpenForRead(source);
  if (!opened) return std::unexpected(opened.error());
  // Release hands the descriptor over to this function, so closeSource must follow at once: it
  // closes the descriptor on each of the returns below.
  const int in = opened->Release();
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closeSource{in};
  pathutils::AtomicWriteOptions opts;
  opts.mode = 0600;
  opts.tempPrefix = std::string(kInheritTempPrefix);
  opts.tempDecimal = true;
  // A destination that appeared meanwhile is kept, never replaced.
  opts.noReplace = true;
  auto out = pathutils::AtomicFile::Create(destination, opts);
  if (!out) return std::unexpected(out.error());
  // Dropping `out` before Commit closes and removes the temporary.
  std::string buffer(kFileChunkBytes, '\0');
  for (;;) {
    // Checked before each chunk, so cancelling stops a long copy between two reads instead of
    // after the whole file.
    if (errors::Error err = ContextErr(context)) return std::unexpected(err);
    const ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n < 0) {
      // An interrupted read moved no data, so it is repeated; the loop passes the context check
      // again first.
      if (errno == EINTR) continue;
      return std::unexpected(errors::FromErrno("read", source, errno));
    }
    if (n == 0) break;
    // A read may return fewer bytes than the buffer holds, so only the first n are written; the
    // rest of the buffer may still hold the previous chunk.
    if (auto w = out->Write(std::string_view(buffer.data(), static_cast<std::size_t>(n))); !w) return w;
  }
  // Until this call nothing stands under the destination name, so a copy that failed or was
  // cancelled halfway can't be taken for a complete one.
  return out->Commit();
}

std::expected<std::string, errors::Error> copyCompetitorWorkflowInheritedArtifactContext(const ctx::Context& context,
                                                                                         const std::string& childDir,
                                                                                         std::string_view key,
                                                                                         const std::string& sourcePath) {
  if (errors::Error err = ContextErr(context)) return std::unexpected(err);
  // The key becomes a file name, so separators of either kind and the two dot names are refused. A
  // blank key is not tested here; the receipt writer rejects it before calling.
  if (key.find_first_of("/\\") != std::string_view::npos || key == "." || key == "..") {
    return std::unexpected(errors::New("invalid extension artifact key"));
  }
  const std::string dir = extensionInheritedDir(childDir);
  if (auto made = pathutils::MkdirAll(dir, 0700); !made) return std::unexpected(made.error());
  const std::string destination = pathutils::JoinPath(dir, std::string(key) + ".artifact");
  // Tests the joined path as well as the key, so the rule that copies stay in the inherited
  // directory does not rest on the character check alone.
  if (!competitorWorkflowPathWithin(dir, destination)) {
    return std::unexpected(errors::New("extension artifact destination escapes internal directory"));
  }
  auto exists = extensionEntryExists(destination);
  if (!exists) return std::unexpected(exists.error());
  if (*exists) return std::unexpected(errors::New("extension artifact destination already exists"));
  if (auto copied = copyCompetitorWorkflowInheritedFileContext(context, destination, sourcePath); !copied) {
    return std::unexpected(copied.error());
  }
  return destination;
}

// Works in mutual recursion with the receipt check: if the parent is itself an extension, its
// receipt is validated, which calls this method for the grandparent's files, and so on until a run
// without a receipt. Nothing is cached, so each source checked repeats that walk.
std::expected<void, errors::Error> validateCompetitorWorkflowExtensionSource(const ctx::Context& context,
                                                                             const std::string& parentDir,
                                                                             std::string_view key,
                                                                             const std::string& sourcePath,
                                                                             const WorkflowPlan& parentPlan) {
  const bool inside = competitorWorkflowPathWithin(parentDir, sourcePath);
  auto exists = extensionEntryExists(pathutils::JoinPath(parentDir, kWorkflowExtensionReceiptFile));
  if (!exists) return std::unexpected(exists.error());
  // The parent's receipt must be valid even when the source lies inside the parent, because files
  // there may be inherited copies whose worth depends on the run before.
  if (*exists) {
    auto parentReceipt = LoadAndValidateCompetitorWorkflowExtensionReceiptContext(context, parentDir, parentPlan);
    if (!parentReceipt) return std::unexpected(errors::Wrapf("parent extension receipt is invalid", parentReceipt.error()));
    const auto it = parentReceipt->Artifacts.find(std::string(key));
    // Lets a source lie outside the parent if the parent's receipt lists it. That fits a v1
    // parent, whose artifacts are files of the grandparent used in place; both the key and the
    // path must match.
    if (it != parentReceipt->Artifacts.end() && sameCompetitorWorkflowPath(it->second.Path, sourcePath)) return {};
    if (inside) return {};
    // The receipt was validated a moment ago; it does not list this file.
    return std::unexpected(errors::New("source is outside parent and does not match the parent inherited artifact"));
  }
  // Without a receipt the parent is the first run of the chain, and lying inside its directory is
  // the whole condition.
  if (inside) return {};
  return std::unexpected(errors::New("source is outside parent and not backed by a validated parent extension receipt"));
}

std::expected<WorkflowInheritedEvidence, errors::Error> copyCompetitorWorkflowInheritedShopProductRawEvidenceContext(
    const ctx::Context& context, const std::string& childDir, const std::string& parentDir,
    const std::string& statusPath, const WorkflowPlan& parentPlan) {
  auto bytes = readFileContext(context, statusPath);
  if (!bytes) return std::unexpected(bytes.error());
  auto evidence = decodeShopProductEvidence(*bytes);
  if (!evidence) return std::unexpected(evidence.error());
  // A set, because several requests may name the same raw file. A second copy of it would fail on
  // the destination the first one created.
  std::set<std::string> names;
  for (const auto& request : evidence->requests) {
    for (const auto& raw : request.raw_files) {
      if (!strutil::Blank(raw)) names.insert(raw);
    }
    if (std::string top = strutil::Trim(request.top_products_raw_file); !top.empty()) names.insert(std::move(top));
  }
  const std::string statusDir = extensionStatusDir(statusPath);
  const std::string inherited = extensionInheritedDir(childDir);
  WorkflowInheritedEvidence out;
  for (const std::string& name : names) {
    if (errors::Error err = ContextErr(context)) return std::unexpected(err);
    const std::string quoted = strutil::Quote(name);
    // The name has to be relative because the copy keeps its place: the status copy lies directly
    // in the inherited directory, so "raw/x.json" beside the parent's status becomes "raw/x.json"
    // beside the copy.
    if (strutil::TrimView(name).starts_with('/')) {
      return std::unexpected(errors::New(fmt::format("raw evidence {} must be a relative path", quoted)));
    }
    auto resolved = resolveShopProductRawFile(statusPath, name);
    if (!resolved) return std::unexpected(errors::Wrapf(fmt::format("resolve {}", quoted), resolved.error()));
    if (auto ok = validateCompetitorWorkflowExtensionSource(context, parentDir, kRawEvidenceKey, *resolved, parentPlan);
        !ok) {
      return std::unexpected(errors::Wrapf(fmt::format("validate {}", quoted), ok.error()));
    }
    // The place is taken from the resolved file and not from the name as written, so a name that
    // leads out of the status directory, through ".." or a link, gives "" and is refused next.
    const std::string rel = extensionRelativeBelow(statusDir, *resolved);
    if (rel.empty() || rel == ".." || rel.starts_with("../")) {
      return std::unexpected(errors::New(fmt::format("raw evidence {} escapes shop-product status directory", quoted)));
    }
    const std::string destination = pathutils::JoinPath(inherited, rel);
    if (!competitorWorkflowPathWithin(inherited, destination)) {
      return std::unexpected(errors::New(fmt::format("raw evidence {} escapes child inherited directory", quoted)));
    }
    if (auto copied = copyCompetitorWorkflowInheritedFileContext(context, destination, *resolved); !copied) {
      return std::unexpected(errors::Wrapf(fmt::format("copy {}", quoted), copied.error()));
    }
    // Both files are bound after the copy, from what is on disk now. A source that changed while
    // it was read shows up as a mismatch here and not only at a later check.
    auto source = competitorWorkflowDeliveryArtifact(*resolved);
    auto copy = competitorWorkflowDeliveryArtifact(destination);
    if (!source || !copy || !extensionSameBinding(*source, *copy)) {
      return std::unexpected(errors::New(fmt::format("copied raw evidence {} does not match parent source", quoted)));
    }
    // Hashes the relative path, not the content, so two raw files with equal bytes keep separate
    // entries. The prefix, an underscore and 24 hex digits make a key of 16 + 1 + 24 = 41
    // characters without slashes.
    const std::string key = std::string(kRawEvidenceKey) + "_" + strutil::SHA256Hex(rel).substr(0, 24);
    // Copy and source go under the same key in both maps; the check of a v2 receipt pairs them by
    // it.
    out.Copies[key] = std::move(*copy);
    out.Sources[key] = std::move(*source);
  }
  return out;
}

std::expected<std::string, errors::Error> WriteCompetitorWorkflowExtensionReceiptContext(
    const ctx::Context& context, const std::string& childDir, const std::string& parentDir,
    const std::map<std::string, std::string>& artifacts, const WorkflowPlan& childPlan,
    const WorkflowPlan& parentPlan) {
  // Both plans are validated before anything is written, so an unusable plan leaves no copies in
  // the child directory.
  if (auto ok = ValidateCompetitorWorkflowPlan(childPlan); !ok) {
    return std::unexpected(errors::Wrapf("validate child workflow plan", ok.error()));
  }
  if (auto ok = ValidateCompetitorWorkflowPlan(parentPlan); !ok) {
    return std::unexpected(errors::Wrapf("validate parent workflow plan", ok.error()));
  }
  // Compared without surrounding spaces, so "run-1" and " run-1" count as the same run and can't
  // extend each other.
  if (strutil::Trim(childPlan.RunID) == strutil::Trim(parentPlan.RunID)) {
    return std::unexpected(errors::New("workflow extension child and parent run_id must differ"));
  }
  auto child = canonicalCompetitorWorkflowOutputDir(childDir);
  if (!child) return std::unexpected(child.error());
  auto parent = canonicalCompetitorWorkflowOutputDir(parentDir);
  if (!parent) return std::unexpected(parent.error());

  WorkflowExtensionReceipt receipt;
  // The parent's plan and scope are bound before the first import, so a parent lacking either one
  // fails while the child is still untouched.
  auto plan = competitorWorkflowDeliveryArtifact(pathutils::JoinPath(*parent, kWorkflowPlanFile));
  if (!plan) return std::unexpected(errors::Wrapf("bind parent workflow plan", plan.error()));
  auto scope = competitorWorkflowDeliveryArtifact(pathutils::JoinPath(*parent, kWorkflowScopeFile));
  if (!scope) return std::unexpected(errors::Wrapf("bind parent workflow scope", scope.error()));

  std::string statusPath;
  for (const auto& [rawKey, path] : artifacts) {
    // Keys that differ only in outer spaces, such as " a" and "a", become one here. The second
    // then fails because "a.artifact" already exists, so it can't silently replace the first.
    const std::string key = strutil::Trim(rawKey);
    if (key.empty() || strutil::Blank(path)) {
      return std::unexpected(errors::New("workflow extension artifact key and path are required"));
    }
    if (auto ok = validateCompetitorWorkflowExtensionSource(context, *parent, key, path, parentPlan); !ok) {
      return std::unexpected(errors::Wrapf(fmt::format("validate parent extension artifact {}", key), ok.error()));
    }
    // The source is bound before it is copied, so if its content changes before the copy has read
    // it, the two bindings differ and the import fails below.
    auto source = competitorWorkflowDeliveryArtifact(path);
    if (!source) return std::unexpected(errors::Wrapf(fmt::format("bind parent extension artifact {}", key), source.error()));
    auto copied = copyCompetitorWorkflowInheritedArtifactContext(context, *child, key, path);
    if (!copied) {
      return std::unexpected(errors::Wrapf(fmt::format("import parent extension artifact {}", key), copied.error()));
    }
    auto copy = competitorWorkflowDeliveryArtifact(*copied);
    if (!copy) return std::unexpected(errors::Wrapf(fmt::format("bind imported extension artifact {}", key), copy.error()));
    if (!extensionSameBinding(*source, *copy)) {
      return std::unexpected(
          errors::New(fmt::format("imported extension artifact {} does not match its parent source", key)));
    }
    receipt.Artifacts[key] = std::move(*copy);
    receipt.SourceArtifacts[key] = std::move(*source);
    // Only remembered here. The raw files are found relative to the parent's status file, not its
    // copy, so the original path is kept for the step after the loop.
    if (key == "shop_product_status") statusPath = strutil::Trim(path);
  }
  if (!statusPath.empty()) {
    auto raw = copyCompetitorWorkflowInheritedShopProductRawEvidenceContext(context, *child, *parent, statusPath,
                                                                            parentPlan);
    if (!raw) return std::unexpected(errors::Wrapf("import parent shop-product raw evidence", raw.error()));
    receipt.Artifacts.merge(raw->Copies);
    receipt.SourceArtifacts.merge(raw->Sources);
  }

  // New receipts are written as v2 only; v1 is still accepted when a receipt is loaded.
  receipt.SchemaVersion = std::string(kWorkflowExtensionReceiptSchemaV2);
  receipt.ChildRunID = childPlan.RunID;
  receipt.ParentRunID = parentPlan.RunID;
  receipt.ParentOutputLevel = CompetitorWorkflowOutputLevel(parentPlan);
  receipt.TargetOutputLevel = CompetitorWorkflowOutputLevel(childPlan);
  receipt.ParentPlan = std::move(*plan);
  receipt.ParentScope = std::move(*scope);
  receipt.CreatedAt = strutil::FormatRFC3339(std::chrono::system_clock::now(), 0);
  const std::string path = pathutils::JoinPath(*child, kWorkflowExtensionReceiptFile);
  // Must stay the last step: other code takes the presence of this file as the sign that the run
  // is an extension, and its entries must all be bound by then.
  if (auto w = writeJSONAtomicContext(context, path, ef::Encode(receipt)); !w) {
    return std::unexpected(errors::Wrapf("write workflow extension receipt", w.error()));
  }
  return path;
}

std::expected<WorkflowExtensionReceipt, errors::Error> LoadAndValidateCompetitorWorkflowExtensionReceiptContext(
    const ctx::Context& context, const std::string& childDir, const WorkflowPlan& childPlan) {
  if (errors::Error err = ContextErr(context)) return std::unexpected(err);
  if (auto ok = ValidateCompetitorWorkflowPlan(childPlan); !ok) return std::unexpected(ok.error());
  auto child = canonicalCompetitorWorkflowOutputDir(childDir);
  if (!child) return std::unexpected(child.error());
  // A source check validates the parent's own receipt in turn; receipts
  // that name each other as parents would otherwise recurse without end.
  thread_local std::set<std::string> validating;
  // The set holds the directories being validated by the calls now open on this thread. If A names
  // B as parent and B names A, checking A adds A, then B, and the third call finds A present and
  // stops. Canonical paths are used so that two spellings of one directory meet.
  if (!validating.insert(*child).second) {
    return std::unexpected(errors::New("workflow extension receipts form a cycle"));
  }
  // Removes the directory on each return path, so the same receipt can be checked again later, as
  // happens once per artifact. It is set up only after a successful insert; a call that detects a
  // cycle leaves the outer call's entry alone.
  struct Leave {
    const std::string& dir;
    ~Leave() { validating.erase(dir); }
  } leaving{*child};
  auto bytes = readFileContext(context, pathutils::JoinPath(*child, kWorkflowExtensionReceiptFile));
  if (!bytes) return std::unexpected(bytes.error());
  auto value = jsonstrict::Decode(*bytes);
  if (!value) return std::unexpected(errors::New(value.error().message));
  WorkflowExtensionReceipt r;
  if (auto read = ef::Decode<WorkflowFileDialect>(*value, r); !read) return std::unexpected(read.error());

  const bool v2 = r.SchemaVersion == kWorkflowExtensionReceiptSchemaV2;
  // Ties the receipt to the plan the caller holds: a receipt taken from another run, or kept after
  // the output level changed, is refused before any parent file is looked at.
  if ((!v2 && r.SchemaVersion != kWorkflowExtensionReceiptSchemaV1) || r.ChildRunID != childPlan.RunID ||
      r.TargetOutputLevel != CompetitorWorkflowOutputLevel(childPlan) || strutil::Blank(r.ParentRunID)) {
    return std::unexpected(errors::New("workflow extension receipt identity is invalid"));
  }
  // The receipt has no field for the parent directory; it is derived from the plan's path, so
  // "/runs/p/" followed by the plan's file name yields "/runs/p".
  auto parent = canonicalCompetitorWorkflowOutputDir(pathutils::SlashDir(r.ParentPlan.Path));
  if (!parent) return std::unexpected(errors::Wrapf("resolve workflow extension parent", parent.error()));
  // As the directory came from the plan's path, this checks what is still open: that the plan has
  // the expected file name and that the scope lies in the same directory.
  if (!sameCompetitorWorkflowPath(r.ParentPlan.Path, pathutils::JoinPath(*parent, kWorkflowPlanFile)) ||
      !sameCompetitorWorkflowPath(r.ParentScope.Path, pathutils::JoinPath(*parent, kWorkflowScopeFile))) {
    return std::unexpected(errors::New("workflow extension parent artifacts must be canonical plan and scope files"));
  }
  WorkflowPlanLoad parentPlan = LoadCompetitorWorkflowPlanContext(context, *parent);
  if (parentPlan.Err || parentPlan.Plan.RunID != r.ParentRunID ||
      CompetitorWorkflowOutputLevel(parentPlan.Plan) != r.ParentOutputLevel) {
    return std::unexpected(errors::New("workflow extension parent plan identity is invalid"));
  }
  // The state is read afresh, so a parent that has since left the delivered stages makes the
  // child's receipt invalid.
  WorkflowStateLoad parentState = LoadCompetitorWorkflowStateContext(context, *parent);
  if (parentState.Err || parentState.State.RunID != r.ParentRunID ||
      !extensionDeliveredStage(parentState.State.Stage)) {
    return std::unexpected(errors::New("workflow extension parent is not a delivered lightweight run"));
  }
  for (const auto& [name, recorded] : {std::pair{"parent_plan", &r.ParentPlan}, std::pair{"parent_scope", &r.ParentScope}}) {
    if (!extensionStillBound(*recorded)) {
      return std::unexpected(errors::New(fmt::format("workflow extension {} changed after child creation", name)));
    }
  }
  if (v2) {
    // Equal sizes, together with the lookup of each key below, prove that both maps have the same
    // keys. With copies {a, b} and sources {a, c} the sizes agree, but the lookup of b fails.
    if (r.Artifacts.size() != r.SourceArtifacts.size()) {
      return std::unexpected(errors::New("workflow extension v2 receipt must bind matching source and imported artifacts"));
    }
    const std::string inherited = extensionInheritedDir(*child);
    for (const auto& [key, copy] : r.Artifacts) {
      if (strutil::Blank(key) || !competitorWorkflowPathWithin(inherited, copy.Path)) {
        return std::unexpected(
            errors::New(fmt::format("workflow extension artifact {} must stay inside the child inherited directory", key)));
      }
      const auto source = r.SourceArtifacts.find(key);
      if (source == r.SourceArtifacts.end()) {
        return std::unexpected(errors::New(fmt::format("workflow extension artifact {} is missing its source binding", key)));
      }
      if (auto ok = validateCompetitorWorkflowExtensionSource(context, *parent, key, source->second.Path,
                                                              parentPlan.Plan);
          !ok) {
        return std::unexpected(errors::Wrapf(fmt::format("workflow extension source {} is invalid", key), ok.error()));
      }
      // The first two tests compare each file with its own record; the third compares the two
      // records. Without it, a receipt that pairs two unchanged but different files would pass.
      if (!extensionStillBound(source->second) || !extensionStillBound(copy) || !extensionSameBinding(source->second, copy)) {
        return std::unexpected(errors::New(fmt::format("workflow extension artifact {} changed after child creation", key)));
      }
    }
  } else {
    // A v1 receipt has no copies, so its single map is held to the parent directory instead of the
    // inherited one, and one binding per file is tested.
    for (const auto& [key, artifact] : r.Artifacts) {
      if (strutil::Blank(key)) return std::unexpected(errors::New("workflow extension receipt contains an empty artifact key"));
      if (!competitorWorkflowPathWithin(*parent, artifact.Path)) {
        return std::unexpected(errors::New(fmt::format("workflow extension artifact {} must stay inside the parent run", key)));
      }
      if (!extensionStillBound(artifact)) {
        return std::unexpected(errors::New(fmt::format("workflow extension artifact {} changed after child creation", key)));
      }
    }
  }
  return r;
}

}  // namespace sellbox::competitoranalysis
