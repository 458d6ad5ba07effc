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

using JSON = nlohmann::ordered_json;
// A decoded value of any kind; null pointer when absent or null.
using AnyValue = std::shared_ptr<const JSON>;

inline constexpr std::string_view kPlanSchema = "hot-product-plan/v1";
inline constexpr std::string_view kManifestSchema = "skill-delivery-manifest/v1";
inline constexpr std::string_view kSkill = "veltrix-hot-product-insight";
inline constexpr std::string_view kSubagent = "skill-executor";

// The shape of the plan that --plan names, as a JSON schema with an example
// to copy: what an agent that writes the plan needs to know.
[[nodiscard]] std::string_view planInputSchema();

struct DeliveryOptions {
  std::string PlanPath;
  std::string DeliveryDir;
  std::string ManifestPath;
  std::string DirectAnswerPath;
  std::string SummaryPath;
  std::string SummaryBodyPath;
};
// The flag defaults of finalize; verify leaves DirectAnswerPath empty.
[[nodiscard]] DeliveryOptions defaultHotProductDeliveryOptions();

struct PlanRun {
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

struct DeliveryPlan {
  std::string SchemaVersion;
  std::string SelectedSkill;
  std::string Category;
  std::string TimeWindowRequested;
  std::vector<std::string> RequestedPlatforms;
  AnyValue DisplayProductCount;
  AnyValue SupplierCount;
  std::vector<PlanRun> PlatformRuns;
  std::string BlockedReason;
};

struct Artifact {
  std::string Path;
  std::string Type;
  std::string Visibility;
  std::string Summary;
};

struct CoverageSource {
  std::string Name;
  std::string Status;
  AnyValue Records;
  std::string Missing;
};

struct DeliveryCoverage {
  std::string Status;
  std::vector<CoverageSource> Sources;
};

struct EvidenceRef {
  std::string Fact, Source, Ref, Field;
};

struct ManifestRun {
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

struct Manifest {
  std::string SchemaVersion;
  std::string Status;
  std::string BlockedReason;
  std::string SubagentID;
  std::string SelectedSkill;
  std::string DeliveryDir;
  std::string SummaryPath;
  std::vector<Artifact> Artifacts;
  std::vector<std::string> Facts;
  DeliveryCoverage Coverage;
  std::vector<EvidenceRef> EvidenceRefs;
  std::string HotProductPlan;
  std::string NormalizedProducts;
  std::vector<ManifestRun> PlatformRuns;
  std::string GeneratedAt;
};

// Record codecs: lenient decoding (keys in any case, the later duplicate
// wins, numbers as doubles, unknown keys ignored); the manifest is encoded
// in its field order, lists always lists.
[[nodiscard]] std::expected<DeliveryPlan, errors::Error> decodeHotProductPlan(const JSON& value);
[[nodiscard]] std::expected<Manifest, errors::Error> decodeHotProductManifest(const JSON& value);
[[nodiscard]] JSON encodeHotProductManifest(const Manifest& manifest);

// --- paths ---
[[nodiscard]] std::expected<DeliveryOptions, errors::Error> resolveHotProductDeliveryOptions(
    const DeliveryOptions& given, bool finalize);
[[nodiscard]] std::string absPath(std::string_view path, std::string_view base);
[[nodiscard]] std::expected<std::string, errors::Error> resolveHotProductOutputPath(std::string_view path,
                                                                                   std::string_view deliveryDir);
// `cause` empty: the default hint.
[[nodiscard]] errors::Error outputEscapeError(std::string_view written, std::string_view cause = {});
[[nodiscard]] std::expected<std::string, errors::Error> canonicalPath(std::string_view path);
[[nodiscard]] bool fileExists(std::string_view path);
// Whether `path`, every link on it resolved, lies at or below the resolved
// delivery directory; false when either cannot be resolved. A delivery only
// claims files of its own folder.
[[nodiscard]] bool pathInside(std::string_view path, std::string_view deliveryDir);
[[nodiscard]] bool isHotProductURL(std::string_view text);
[[nodiscard]] std::string fileURL(std::string_view path);
[[nodiscard]] bool sameHotProductPath(std::string_view a, std::string_view b);
[[nodiscard]] std::string cleanPath(std::string_view path);

// --- readers and writers ---
[[nodiscard]] std::expected<DeliveryPlan, errors::Error> readHotProductPlanFile(const std::string& path);
[[nodiscard]] std::expected<Manifest, errors::Error> readHotProductManifestFile(const std::string& path);
// The decoded document; refusals are `invalid_data` naming the path.
[[nodiscard]] std::expected<JSON, errors::Error> readHotProductJSON(const std::string& path);
struct SummaryBody {
  std::string body;
  std::vector<std::string> warnings;
};
[[nodiscard]] std::expected<SummaryBody, errors::Error> readHotProductSummaryBody(const std::string& path);
// Whole-file replacement: a unique temporary beside the target, flushed,
// renamed over it; mode 0644; parents created (0755) by the text and JSON
// writers.
[[nodiscard]] std::expected<void, errors::Error> writeHotProductBytesAtomic(const std::string& path,
                                                                            std::string_view bytes);
[[nodiscard]] std::expected<void, errors::Error> writeHotProductTextAtomic(const std::string& path,
                                                                           std::string_view text);
[[nodiscard]] std::expected<void, errors::Error> writeHotProductJSONAtomic(const std::string& path,
                                                                           const JSON& value);

// --- normalisers ---
[[nodiscard]] std::string normalizeHotProductPlatform(std::string_view text);
[[nodiscard]] bool isSupportedHotProductPlatform(std::string_view key);
[[nodiscard]] std::string platformDisplayName(std::string_view text);
[[nodiscard]] std::string normalizeSelectedHotProductSkill(std::string_view text);
[[nodiscard]] std::string normalizeHotProductSourceKind(std::string_view text);
[[nodiscard]] std::string normalizeHotProductRunStatus(std::string_view text);
[[nodiscard]] std::vector<std::string> requestedHotProductPlatforms(const DeliveryPlan& plan);
[[nodiscard]] std::optional<std::int64_t> intFromAny(const JSON& value);
[[nodiscard]] std::string appendMissingReason(std::string_view text, std::string_view reason);
[[nodiscard]] std::string extractHotProductFact(const std::vector<std::string>& facts, std::string_view key);
[[nodiscard]] std::vector<std::string> filterEmptyStrings(const std::vector<std::string>& list);
[[nodiscard]] std::vector<std::string> uniqueStrings(const std::vector<std::string>& list);
// Appends `more` to `list` and makes the whole unique.
void appendUnique(std::vector<std::string>& list, const std::vector<std::string>& more);

}  // namespace sellbox::app::hotproduct
