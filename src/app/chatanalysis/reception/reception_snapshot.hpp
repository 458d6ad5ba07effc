// The managed snapshot directory of one reception scene:
// <delivery root>/reception_strategies/<auto_reception|chat_reception> with
// one <NN>_<name>/SKILL.md per strategy, index.json and the marker
// .reception-snapshot.json. A snapshot is always rebuilt in a temporary
// sibling and installed with two renames, so readers never see a mix; a
// directory the program does not manage (user files) is refused untouched.
#pragma once

#include <cstddef>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.hpp"
#include "jsonstrict/json.hpp"

namespace sellbox::app::chatanalysis {

inline constexpr std::string_view kReceptionSnapshotMarkerName = ".reception-snapshot.json";
inline constexpr std::string_view kReceptionSnapshotManagedBy = "sellbox.workflow.chat-analysis.reception-strategy";

// "auto_reception" / "chat_reception"; empty for any other scene type.
[[nodiscard]] std::string receptionSceneDir(std::string_view sceneType);

// Absolute (against the working directory) and lexically cleaned.
[[nodiscard]] std::expected<std::string, errors::Error> absCleanPath(std::string_view path);

struct ReceptionSnapshotPaths {
  std::string dir;    // absolute snapshot directory
  std::string index;  // absolute index path in use
};

// Resolves and checks the snapshot directory: only the scene's directory
// under the working directory, no symbolic link on the way, and managed,
// legacy (adopted when `mutating`) or absent.
[[nodiscard]] std::expected<ReceptionSnapshotPaths, errors::Error> receptionSnapshotPathsMode(
    std::string_view sceneType, std::string_view outputDir, std::string_view indexPath, bool mutating);

[[nodiscard]] std::expected<void, errors::Error> validateManagedReceptionSnapshotMode(
    const std::string& dir, std::string_view sceneType, bool mutating);
// nullopt when the directory is exactly what a replacement writes (marker
// aside); else the first mismatch found.
[[nodiscard]] std::optional<std::string> validateLegacyReceptionSnapshot(const std::string& dir,
                                                                                     std::string_view sceneType);
[[nodiscard]] errors::Error unmanagedSnapshotError(std::string_view dir, std::string_view detail);
[[nodiscard]] std::expected<void, errors::Error> writeReceptionSnapshotMarkerExclusive(
    const std::string& dir, std::string_view sceneType);

// Rebuilds the snapshot from `records` and installs it; returns the
// snapshot result {success, status, sceneType, outputDir, indexOutput,
// artifactIds, count, strategies}.
[[nodiscard]] std::expected<jsonstrict::Value, errors::Error> replaceReceptionSnapshot(
    std::string_view sceneType, const std::string& dir, const std::string& indexPath,
    const std::vector<std::string>& artifactIds, const std::vector<jsonstrict::Value>& records);
[[nodiscard]] std::expected<void, errors::Error> atomicReplaceDir(const std::string& newDir,
                                                                             const std::string& dir,
                                                                             std::string_view sceneType);

// "sha256:<hex>" over the sorted (strategyId, gmtModified, sceneType)
// triples of strategy records or index entries.
[[nodiscard]] std::string receptionSnapshotDigest(std::string_view sceneType,
                                                              const std::vector<jsonstrict::Value>& records);

[[nodiscard]] std::string buildStrategySkillText(std::string_view sceneType,
                                                             const jsonstrict::Value& record);
// "%02d_<safe name>" for the record at 1-based `position`.
[[nodiscard]] std::string strategyDirName(const jsonstrict::Value& record, int position);

struct ChatFrontmatter {
  std::map<std::string, std::string> fields;
  std::string body;  // trimmed
};
[[nodiscard]] ChatFrontmatter chatSplitFrontmatter(std::string_view text);
[[nodiscard]] std::string unquoteChatScalar(std::string_view value);
[[nodiscard]] std::string safeChatAnalysisFilename(std::string_view name, std::string_view fallback);
[[nodiscard]] std::string shortenChat(std::string_view text, std::size_t limit);

// <dir>.stale.json; write failures are ignored, as is a missing file on
// removal.
void markReceptionSnapshotStale(const std::string& dir, std::string_view sceneType,
                                            std::string_view strategyId, std::string_view mutation,
                                            const errors::Error& err);
void markReceptionSnapshotOutcomeUnknown(const std::string& dir, std::string_view sceneType,
                                                     std::string_view strategyId, bool refreshed,
                                                     const errors::Error& err);
void removeReceptionSnapshotStale(const std::string& dir);

// <dir>.write.claim: the claim of a save or delete in flight for the scene
// whose snapshot is `dir`.
[[nodiscard]] std::string receptionWriteClaimPath(const std::string& dir);

// Fails with reception_strategy_mutation_outcome_unknown while the stale
// marker beside `dir` records a save whose outcome is unknown, or is not a
// whole marker (unreadable, null, {}, ...); a missing marker, or one left by
// a refresh after a change that did take effect, passes. `mutation` ("save" or "delete") names the refused run.
[[nodiscard]] std::expected<void, errors::Error> refuseWhileReceptionOutcomeUnknown(
    const std::string& dir, std::string_view sceneType, std::string_view mutation);

}  // namespace sellbox::app::chatanalysis
