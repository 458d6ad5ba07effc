// Proofs that a collect manifest and the files it names are the ones that
// were written: file references by byte count and SHA-256, the manifest
// header against the current workspace, an incremental base, and the
// seller's own account id from the stored member list. Everything only
// reads; a refused manifest stays as it is on disk.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "storeengine/shared/collect_manifest.hpp"
#include "storeengine/workspace.hpp"
#include "errors/error.hpp"

namespace sellbox::storeengine {

// The referenced file resolved inside the workspace (must exist) and bound
// by its byte count and digest (digest compared ignoring letter case).
// `label` names the reference in messages.
[[nodiscard]] std::expected<LocalStoreAnalyticsResolvedPath, errors::Error> verifyLocalStoreAnalyticsFileReference(
    const LocalStoreAnalyticsWorkspace& workspace, const LocalStoreAnalyticsFileReference& reference,
    std::string_view label);

// The same proof, also handing back the bytes that were proved, so a
// caller parses exactly what was verified (the file read once, through a
// descriptor re-checked against the workspace).
struct LocalStoreAnalyticsVerifiedFile {
  LocalStoreAnalyticsResolvedPath Path;
  std::string Bytes;
};
[[nodiscard]] std::expected<LocalStoreAnalyticsVerifiedFile, errors::Error> readVerifiedLocalStoreAnalyticsFile(
    const LocalStoreAnalyticsWorkspace& workspace, const LocalStoreAnalyticsFileReference& reference,
    std::string_view label);

// The whole file at a path resolveRelative returned, read through that
// re-checked descriptor.
[[nodiscard]] std::expected<std::string, errors::Error> readLocalStoreAnalyticsWorkspaceFile(
    const LocalStoreAnalyticsWorkspace& workspace, const std::string& absolutePath, std::string_view label);

// Schema, run id and plan hash, workspace fingerprint and run directory.
[[nodiscard]] std::expected<void, errors::Error> validateLocalStoreAnalyticsManifestHeader(
    const LocalStoreAnalyticsWorkspace& workspace, const LocalStoreAnalyticsManifest& manifest);

// A final ready manifest that can serve `datasetIDs` of a new incremental
// run: header, status, identity, plan file, and every file of those datasets.
[[nodiscard]] std::expected<void, errors::Error> validateLocalStoreAnalyticsReadyBase(
    const LocalStoreAnalyticsWorkspace& workspace, const std::vector<std::string>& datasetIDs,
    const LocalStoreAnalyticsManifest& manifest);

// The seller's own account id proved by the manifest's hashed member list.
[[nodiscard]] std::expected<std::string, errors::Error> validateLocalStoreAnalyticsSourceIdentity(
    const LocalStoreAnalyticsWorkspace& workspace, const LocalStoreAnalyticsManifest& manifest);

}  // namespace sellbox::storeengine
