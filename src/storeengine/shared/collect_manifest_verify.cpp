/*
 * Checks a manifest and the files it names against the current workspace, stopping at the first
 * mismatch with an error. A file reference follows one path: its fields are checked, the path is
 * resolved, the bytes are read through a workspace descriptor, and then size and digest are
 * compared. The check of an incremental base builds on that path, going from header and status to
 * source identity, plan file and the files of the wanted datasets. No state is shared between
 * calls: workspace and manifest come in as const references and results go back through
 * std::expected.
 */
#include "storeengine/shared/collect_manifest_verify.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <utility>

#include "output/files.hpp"
#include "storeengine/reasons.hpp"
#include "strutil/sha256.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::storeengine {
namespace {

using Fail = std::unexpected<errors::Error>;

// Builds a validation error with exit code 30. An empty subreason or hint adds no option at all,
// so callers can pass an empty text for a part they do not have.
errors::Error savfyRefusal(std::string reason, std::string message, std::string subreason, std::string hint = {}) {
  errors::Options options{errors::WithReason(std::move(reason)), errors::WithExitCode(30)};
  if (!subreason.empty()) options.push_back(errors::WithSubreason(std::move(subreason)));
  if (!hint.empty()) options.push_back(errors::WithHint(std::move(hint)));
  return errors::NewValidation(std::move(message), options);
}

errors::Error savfyBase(std::string message, std::string subreason, std::string hint = {}) {
  return savfyRefusal(reasons::kBaseManifestInvalid, std::move(message), std::move(subreason), std::move(hint));
}

errors::Error savfyIdentity(std::string message, std::string subreason) {
  return savfyRefusal(reasons::kSourceIdentityInvalid, std::move(message), std::move(subreason));
}

// The whole file read through a descriptor whose real path is re-checked
// against the workspace, so a link swapped in after resolution cannot
// redirect the read.
}  // namespace

std::expected<std::string, errors::Error> readLocalStoreAnalyticsWorkspaceFile(const LocalStoreAnalyticsWorkspace& workspace,
                                                                               const std::string& absolutePath,
                                                                               std::string_view label) {
  // The descriptor belongs to this function once the open succeeds, so it is closed both after a
  // failed read and at end of file. An open error goes back unchanged, which lets the caller tell
  // a structured refusal from a plain one.
  auto fd = openLocalStoreAnalyticsWorkspaceFile(workspace, absolutePath, label, O_RDONLY);
  if (!fd) return Fail(fd.error());
  std::string bytes;
  char buffer[65536];
  while (true) {
    ssize_t n = ::read(*fd, buffer, sizeof buffer);
    if (n < 0) {
      // A signal can interrupt the read before it delivers data. Nothing was consumed, so the same
      // read is tried again.
      if (errno == EINTR) continue;
      // close may overwrite errno, so the value from read is kept before the descriptor is
      // released.
      int err = errno;
      ::close(*fd);
      return Fail(errors::FromErrno("read", absolutePath, err));
    }
    // Only zero means end of file; a read shorter than the buffer does not. A 70000-byte file
    // therefore takes at least two reads with data and one that returns 0.
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(*fd);
  return bytes;
}

std::expected<LocalStoreAnalyticsVerifiedFile, errors::Error> readVerifiedLocalStoreAnalyticsFile(const LocalStoreAnalyticsWorkspace& workspace,
                                                        const LocalStoreAnalyticsFileReference& reference,
                                                        std::string_view label) {
  const std::string name(label);
  // A byte count of zero or less is refused before the path is resolved, so a reference to an
  // empty file cannot pass even with a matching digest.
  if (strutil::Blank(reference.Path) || reference.Bytes <= 0 || !isLocalStoreAnalyticsSHA256(reference.SHA256)) {
    return Fail(savfyRefusal(reasons::kFileIntegrityFailed, name + " file reference is incomplete", "file_reference_invalid"));
  }
  auto resolved = workspace.resolveRelative(reference.Path, label, PathPresence::Required);
  if (!resolved) return Fail(resolved.error());
  auto bytes = readLocalStoreAnalyticsWorkspaceFile(workspace, resolved->Absolute, label);
  if (!bytes) {
    // A structured error goes up unchanged. A plain one is wrapped as an integrity failure with
    // exit code 30 and kept as the cause, so callers get a reason either way.
    if (bytes.error().IsStructured()) return Fail(bytes.error());
    return Fail(errors::NewValidation(name + " could not be verified: " + bytes.error().Text(),
                                      {errors::WithReason(reasons::kFileIntegrityFailed), errors::WithExitCode(30),
                                       errors::WithCause(bytes.error())}));
  }
  // The size is compared first, so no digest is computed when the lengths differ: a reference of
  // 10 bytes against a 12-byte file is refused at once.
  if (static_cast<std::int64_t>(bytes->size()) != reference.Bytes ||
      !strutil::EqualFold(strutil::SHA256Hex(*bytes), strutil::TrimView(reference.SHA256))) {
    return Fail(savfyRefusal(reasons::kFileIntegrityFailed, name + " bytes or SHA-256 do not match", "file_hash_mismatch"));
  }
  return LocalStoreAnalyticsVerifiedFile{std::move(*resolved), std::move(*bytes)};
}

std::expected<LocalStoreAnalyticsResolvedPath, errors::Error> verifyLocalStoreAnalyticsFileReference(
    const LocalStoreAnalyticsWorkspace& workspace, const LocalStoreAnalyticsFileReference& reference,
    std::string_view label) {
  // The proved bytes are dropped here. A caller that parses the content needs the function above
  // instead, because a second read could return other bytes.
  auto verified = readVerifiedLocalStoreAnalyticsFile(workspace, reference, label);
  if (!verified) return Fail(verified.error());
  return std::move(verified->Path);
}

std::expected<void, errors::Error> validateLocalStoreAnalyticsManifestHeader(
    const LocalStoreAnalyticsWorkspace& workspace, const LocalStoreAnalyticsManifest& manifest) {
  // The schema is judged first, so a manifest of another schema is refused for that and not for a
  // field that may differ in it.
  if (manifest.Schema != localStoreAnalyticsManifestSchema) {
    return Fail(savfyBase("unsupported manifest schema " + strutil::Quote(manifest.Schema),
                          "manifest_schema_unsupported"));
  }
  if (strutil::Blank(manifest.RunID) || !isLocalStoreAnalyticsSHA256(manifest.PlanHash)) {
    return Fail(savfyBase("manifest run_id or plan_hash is invalid", "manifest_identity_invalid"));
  }
  if (manifest.WorkspaceBinding.RootFingerprint != workspace.Fingerprint) {
    return Fail(savfyBase("manifest belongs to a different workspace", "workspace_fingerprint_mismatch"));
  }
  // Only the existence of the run directory inside the workspace counts; the resolved path is not
  // used further.
  auto runDir = workspace.resolveRelative(manifest.WorkspaceBinding.RunDir, "manifest.workspace_binding.run_dir", PathPresence::Required);
  if (!runDir) return Fail(runDir.error());
  return {};
}

std::expected<void, errors::Error> validateLocalStoreAnalyticsReadyBase(const LocalStoreAnalyticsWorkspace& workspace,
                                                                        const std::vector<std::string>& datasetIDs,
                                                                        const LocalStoreAnalyticsManifest& manifest) {
  if (auto header = validateLocalStoreAnalyticsManifestHeader(workspace, manifest); !header) return header;
  // Both conditions are needed: a manifest marked ready but without a completion time is refused
  // too.
  if (manifest.Status != "ready" || !manifest.CompletedAt) {
    return Fail(savfyBase("incremental base must be a final ready manifest", "base_manifest_not_ready"));
  }
  // Only success matters here; the id this call returns is dropped.
  if (auto identity = validateLocalStoreAnalyticsSourceIdentity(workspace, manifest); !identity) {
    return Fail(identity.error());
  }
  if (auto plan = verifyLocalStoreAnalyticsFileReference(workspace, manifest.ExecutionPlan, "base.execution_plan");
      !plan) {
    return Fail(plan.error());
  }
  // Duplicates are looked for in the whole manifest, also among datasets that were not asked for.
  // This makes the first match found by the lookup below the only one.
  std::set<std::string, std::less<>> seen;
  for (const auto& dataset : manifest.Datasets) {
    if (!seen.insert(dataset.Dataset).second) {
      return Fail(savfyBase("base manifest contains duplicate dataset " + strutil::Quote(dataset.Dataset),
                            "duplicate_dataset"));
    }
  }
  // With an empty id list this loop does nothing, and the base passes on the manifest-level checks
  // alone.
  for (const auto& id : datasetIDs) {
    const LocalStoreAnalyticsDatasetManifest* base = nullptr;
    for (const auto& dataset : manifest.Datasets) {
      if (dataset.Dataset == id) {
        base = &dataset;
        break;
      }
    }
    const std::string quoted = strutil::Quote(id);
    if (base == nullptr) {
      return Fail(savfyBase("base manifest does not contain dataset " + quoted, "base_dataset_missing",
                            "Run a full bootstrap for the missing dataset before incremental collection."));
    }
    if (base->Status != "ready" || !base->TaskComplete || !base->SourceComplete) {
      return Fail(savfyBase("base dataset " + quoted + " is not complete", "base_dataset_incomplete"));
    }
    // An unchanged dataset may come without files. Its `verified` set then stays empty, so it can
    // pass only if it lists no source paths either.
    if (base->Files.empty() && !base->Unchanged) {
      return Fail(savfyBase("base dataset " + quoted + " has no verified source files", "base_dataset_files_missing"));
    }
    // Holds the resolved relative paths, not the texts from the manifest, so that the source paths
    // below are compared in the same resolved form.
    std::set<std::string, std::less<>> verified;
    for (std::size_t i = 0; i < base->Files.size(); ++i) {
      const std::string label = "base.datasets[" + id + "].files[" + std::to_string(i) + "]";
      auto path = verifyLocalStoreAnalyticsFileReference(workspace, base->Files[i], label);
      if (!path) return Fail(path.error());
      verified.insert(path->Relative);
    }
    // Each source path must be one of the files proved above. With files a and b verified, source
    // paths a and c fail on c, even if c exists in the workspace.
    for (const auto& sourcePath : base->SourcePaths) {
      auto resolved = workspace.resolveRelative(sourcePath, "base.source_path", PathPresence::Required);
      if (!resolved) return Fail(resolved.error());
      if (!verified.contains(resolved->Relative)) {
        return Fail(savfyBase("base dataset " + quoted + " source path " + strutil::Quote(sourcePath) +
                                  " has no matching file hash",
                              "source_path_unverified"));
      }
    }
  }
  return {};
}

std::expected<std::string, errors::Error> validateLocalStoreAnalyticsSourceIdentity(
    const LocalStoreAnalyticsWorkspace& workspace, const LocalStoreAnalyticsManifest& manifest) {
  if (!manifest.SourceIdentityFile) {
    return Fail(savfyIdentity("manifest is missing a hashed source identity file", "source_identity_file_missing"));
  }
  // The bytes that were verified are the bytes that are parsed: reading the
  // file a second time would let it change in between.
  auto verified = readVerifiedLocalStoreAnalyticsFile(workspace, *manifest.SourceIdentityFile, "manifest.source_identity_file");
  if (!verified) return Fail(verified.error());
  // The manifest names the identity file twice, and the two must agree. The plain path is compared
  // exactly with the resolved relative path, so a different spelling of the same file is refused.
  if (strutil::Blank(manifest.SourceIdentityPath) || manifest.SourceIdentityPath != verified->Path.Relative) {
    return Fail(savfyIdentity("source identity path does not match its verified file reference",
                              "source_identity_path_mismatch"));
  }
  return uniqueLocalStoreAnalyticsSelfZelID(verified->Bytes);
}

}  // namespace sellbox::storeengine
