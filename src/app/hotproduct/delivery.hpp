// The common ground of `hot-product finalize` and `verify`: the delivery
// records (plan and manifest), option resolution with every output confined
// to the delivery directory, the readers and whole-file writers, and the
// normalisers of platforms, skills, source kinds, run statuses and counts.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.hpp"

namespace sellbox::app::hotproduct {

using HotProductJSON = nlohmann::ordered_json;
// A decoded value of any kind; null pointer when absent or null.
using AnyValue = std::shared_ptr<const HotProductJSON>;

inline constexpr std::string_view kHotProductPlanSchema = "hot-product-plan/v1";
inline constexpr std::string_view kHotProductManifestSchema = "skill-delivery-manifest/v1";
inline constexpr std::string_view kHotProductSkill = "veltrix-hot-product-insight";
inline constexpr std::string_view kHotProductSubagent = "skill-executor";

// The shape of the plan that --plan names, as a JSON schema with an example
// to copy: what an agent that writes the plan needs to know.
[[nodiscard]] std::string_view hotProductPlanInputSchema();

struct HotProductDeliveryOptions {
  std::string PlanPath;
  std::string DeliveryDir;
  std::string ManifestPath;
  std::string DirectAnswerPath;
  std::string SummaryPath;
  std::string SummaryBodyPath;
};
// The flag defaults of finalize; verify leaves DirectAnswerPath empty.
[[nodiscard]] HotProductDeliveryOptions defaultHotProductDeliveryOptions();

struct HotProductPlanRun {
  std::string Platform;
  std::string Route;
  std::string Reference;
  std::optional<bool> Requested;
  std::string TimeWindowRequested;
  std::optional<bool> TimeWindowSupported;
  std::string Status;
  std::string SourceKind;
  std::string SourcePath, ExtractPath, ReportPath, HTMLPath, XLSXPath;
  std::string CoverageMissing;
  AnyValue ProductCount, OriginalProductCount, DisplayProductCount;
};

struct hotProductPlan {
  std::string SchemaVersion;
  std::string SelectedSkill;
  std::string Category;
  std::string TimeWindowRequested;
  std::vector<std::string> RequestedPlatforms;
  AnyValue DisplayProductCount;
  AnyValue SupplierCount;
  std::vector<HotProductPlanRun> PlatformRuns;
  std::string BlockedReason;
};

struct HotProductArtifact {
  std::string Path;
  std::string Type;
  std::string Visibility;
  std::string Summary;
};

struct HotProductCoverageSource {
  std::string Name;
  std::string Status;
  AnyValue Records;
  std::string Missing;
};

struct HotProductCoverage {
  std::string Status;
  std::vector<HotProductCoverageSource> Sources;
};

struct HotProductEvidenceRef {
  std::string Fact, Source, Ref, Field;
};

struct HotProductManifestRun {
  std::string Platform;
  std::string Route;
  std::string SourceKind;
  std::string Status;
  std::string TimeWindowRequested;
  bool TimeWindowSupported = false;
  AnyValue ProductCount;
  std::string SourcePath, ExtractPath, ReportPath, HTMLPath, XLSXPath;
  std::string CoverageMissing;
};

struct HotProductManifest {
  std::string SchemaVersion;
  std::string Status;
  std::string BlockedReason;
  std::string SubagentID;
  std::string SelectedSkill;
  std::string DeliveryDir;
  std::string SummaryPath;
  std::vector<HotProductArtifact> Artifacts;
  std::vector<std::string> Facts;
  HotProductCoverage Coverage;
  std::vector<HotProductEvidenceRef> EvidenceRefs;
  std::string HotProductPlan;
  std::string NormalizedProducts;
  std::vector<HotProductManifestRun> PlatformRuns;
  std::string GeneratedAt;
};

// Record codecs: lenient decoding (keys in any case, the later duplicate
// wins, numbers as doubles, unknown keys ignored); the manifest is encoded
// in its field order, lists always lists.
[[nodiscard]] std::expected<hotProductPlan, errors::Error> decodeHotProductPlan(const HotProductJSON& value);
[[nodiscard]] std::expected<HotProductManifest, errors::Error> decodeHotProductManifest(const HotProductJSON& value);
[[nodiscard]] HotProductJSON encodeHotProductManifest(const HotProductManifest& manifest);

// --- paths ---
[[nodiscard]] std::expected<HotProductDeliveryOptions, errors::Error> resolveHotProductDeliveryOptions(
    const HotProductDeliveryOptions& given, bool finalize);
[[nodiscard]] std::string hotProductAbsPath(std::string_view path, std::string_view base);
[[nodiscard]] std::expected<std::string, errors::Error> resolveHotProductOutputPath(std::string_view path,
                                                                                   std::string_view deliveryDir);
// `cause` empty: the default hint.
[[nodiscard]] errors::Error hotProductOutputEscapeError(std::string_view written, std::string_view cause = {});
[[nodiscard]] std::expected<std::string, errors::Error> hotProductCanonicalPath(std::string_view path);
[[nodiscard]] bool hotProductFileExists(std::string_view path);
// Whether `path`, every link on it resolved, lies at or below the resolved
// delivery directory; false when either cannot be resolved. A delivery only
// claims files of its own folder.
[[nodiscard]] bool hotProductPathInside(std::string_view path, std::string_view deliveryDir);
[[nodiscard]] bool isHotProductURL(std::string_view text);
[[nodiscard]] std::string hotProductFileURL(std::string_view path);
[[nodiscard]] bool sameHotProductPath(std::string_view a, std::string_view b);
[[nodiscard]] std::string hotProductCleanPath(std::string_view path);

// --- readers and writers ---
[[nodiscard]] std::expected<hotProductPlan, errors::Error> readHotProductPlanFile(const std::string& path);
[[nodiscard]] std::expected<HotProductManifest, errors::Error> readHotProductManifestFile(const std::string& path);
// The decoded document; refusals are `invalid_data` naming the path.
[[nodiscard]] std::expected<HotProductJSON, errors::Error> readHotProductJSON(const std::string& path);
struct HotProductSummaryBody {
  std::string body;
  std::vector<std::string> warnings;
};
[[nodiscard]] std::expected<HotProductSummaryBody, errors::Error> readHotProductSummaryBody(const std::string& path);
// Whole-file replacement: a unique temporary beside the target, flushed,
// renamed over it; mode 0644; parents created (0755) by the text and JSON
// writers.
[[nodiscard]] std::expected<void, errors::Error> writeHotProductBytesAtomic(const std::string& path,
                                                                            std::string_view bytes);
[[nodiscard]] std::expected<void, errors::Error> writeHotProductTextAtomic(const std::string& path,
                                                                           std::string_view text);
[[nodiscard]] std::expected<void, errors::Error> writeHotProductJSONAtomic(const std::string& path,
                                                                           const HotProductJSON& value);

// --- normalisers ---
[[nodiscard]] std::string normalizeHotProductPlatform(std::string_view text);
[[nodiscard]] bool isSupportedHotProductPlatform(std::string_view key);
[[nodiscard]] std::string hotProductPlatformDisplayName(std::string_view text);
[[nodiscard]] std::string normalizeSelectedHotProductSkill(std::string_view text);
[[nodiscard]] std::string normalizeHotProductSourceKind(std::string_view text);
[[nodiscard]] std::string normalizeHotProductRunStatus(std::string_view text);
[[nodiscard]] std::vector<std::string> requestedHotProductPlatforms(const hotProductPlan& plan);
[[nodiscard]] std::optional<std::int64_t> hotProductIntFromAny(const HotProductJSON& value);
[[nodiscard]] std::string appendMissingReason(std::string_view text, std::string_view reason);
[[nodiscard]] std::string extractHotProductFact(const std::vector<std::string>& facts, std::string_view key);
[[nodiscard]] std::vector<std::string> hotProductFilterEmptyStrings(const std::vector<std::string>& list);
[[nodiscard]] std::vector<std::string> hotProductUniqueStrings(const std::vector<std::string>& list);
// Appends `more` to `list` and makes the whole unique.
void hotProductAppendUnique(std::vector<std::string>& list, const std::vector<std::string>& more);

}  // namespace sellbox::app::hotproduct
