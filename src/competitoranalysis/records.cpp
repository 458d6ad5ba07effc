/*
 * Converts the collected records to JSON through to_json overloads, which the JSON library finds
 * by argument type, so a record that holds other records is written by assigning them. The ordered
 * JSON type keeps keys in the order they are assigned, so moving a line here changes the output.
 * Missing data takes three forms that readers can tell apart: a key left out, a null, and an empty
 * list or string. The small helpers at the top decide between null and an empty list.
 */
#include "competitoranalysis/records.hpp"

#include <nlohmann/json.hpp>

namespace sellbox::competitoranalysis {
namespace {

using ojson = nlohmann::ordered_json;

// The stored value has another JSON type than the ordered one, so it is carried over as text and
// parsed again. A null pointer becomes a JSON null.
ojson anyJSON(const AnyValue& v) { return v ? ojson::parse(v->dump()) : ojson(); }

// An unset list becomes null and a set but empty one becomes []. A product rebuilt from its
// candidate without a picture thus shows images as [], an unavailable one as null.
ojson listOrNull(const OptList& v) { return v ? ojson(*v) : ojson(); }

// For plain lists, which have no unset state of their own, the caller says whether empty means
// missing. A list with entries is written whatever the flag says.
ojson listOrEmptyNull(const std::vector<std::string>& v, bool null_when_empty) {
  if (null_when_empty && v.empty()) return ojson();
  return ojson(v);
}

}  // namespace

void to_json(ojson& j, const ProductCandidate& v) {
  j = ojson::object();
  j["title"] = v.Title;
  j["product_url"] = v.ProductURL;
  j["supplier_name"] = v.SupplierName;
  j["store_url"] = v.StoreURL;
  j["price"] = v.Price;
  j["moq"] = v.MOQ;
  // The image key is left out when there is no picture, while the other text fields stay as empty
  // strings.
  if (!v.Image.empty()) j["image"] = v.Image;
  j["source"] = v.Source;
  j["rank"] = v.Rank;
  // Metadata is written only as an object with content; a null, a list or {} leaves the key out.
  if (v.SearchMetadata && v.SearchMetadata->is_object() && !v.SearchMetadata->empty()) {
    j["search_metadata"] = anyJSON(v.SearchMetadata);
  }
}

void to_json(ojson& j, const SupplierCandidate& v) {
  j = ojson::object();
  j["supplier_name"] = v.SupplierName;
  j["store_url"] = v.StoreURL;
  if (!v.CompanyID.empty()) j["company_id"] = v.CompanyID;
  j["main_products"] = v.MainProducts;
  j["location"] = v.Location;
  j["years"] = v.Years;
  // Badges are null only when the list is empty and marked as absent; an empty list without that
  // mark is written as [], so "none found" and "not known" stay distinct.
  j["badges"] = listOrEmptyNull(v.Badges, v.BadgesAbsent);
  if (!v.BusinessType.empty()) j["business_type"] = v.BusinessType;
  // These optional values are tested only for a pointer, so a held JSON null is still written as
  // null, unlike the metadata below, which must be a non-empty object.
  if (v.ReviewCount) j["review_count"] = anyJSON(v.ReviewCount);
  if (v.StoreScore) j["store_score"] = anyJSON(v.StoreScore);
  if (v.StarLevel) j["star_level"] = anyJSON(v.StarLevel);
  j["source"] = v.Source;
  j["rank"] = v.Rank;
  if (!v.SelectionReason.empty()) j["selection_reason"] = v.SelectionReason;
  if (v.DataCompassMetrics) j["data_compass_metrics"] = anyJSON(v.DataCompassMetrics);
  if (v.SearchMetadata && v.SearchMetadata->is_object() && !v.SearchMetadata->empty()) {
    j["search_metadata"] = anyJSON(v.SearchMetadata);
  }
}

void to_json(ojson& j, const BoundOwnStoreMetrics& v) {
  // Each inner pair starts with a string, which makes the library read the braces as an object and
  // not as a list of lists.
  j = ojson{{"role", v.Role}, {"object_key", v.ObjectKey}, {"identity_mode", v.IdentityMode}, {"status", v.Status}};
  // Here a held null also leaves the key out, so a reader that finds the key gets actual metrics.
  if (v.DataCompassMetrics && !v.DataCompassMetrics->is_null()) {
    j["data_compass_metrics"] = anyJSON(v.DataCompassMetrics);
  }
}

void to_json(ojson& j, const HomepageDecorationFacts& v) {
  j = ojson::object();
  j["source"] = v.Source;
  j["status"] = v.Status;
  // Path, reason and warnings appear only when they have content; the lists further down keep
  // their key and become null when empty.
  if (!v.ResolvedPath.empty()) j["resolved_path"] = v.ResolvedPath;
  if (!v.FallbackReason.empty()) j["fallback_reason"] = v.FallbackReason;
  if (!v.Warnings.empty()) j["warnings"] = v.Warnings;
  j["store_identity"] = v.StoreIdentity;
  j["tenure_and_rating"] = v.TenureAndRating;
  j["platform_level"] = v.PlatformLevel;
  j["certifications"] = v.Certifications;
  j["ability_tags"] = listOrEmptyNull(v.AbilityTags, true);
  j["component_count"] = v.ComponentCount;
  j["layout_count"] = v.LayoutCount;
  j["grid_count"] = v.GridCount;
  j["module_count"] = v.ModuleCount;
  j["module_composition"] = listOrEmptyNull(v.ModuleComposition, true);
  j["media"] = listOrEmptyNull(v.Media, true);
  j["theme_color"] = v.ThemeColor;
  j["background_image_status"] = v.BackgroundImageStatus;
  j["language"] = v.Language;
  // Starts as null and becomes a list only if there is something to add, matching the other empty
  // lists of this record. The links below work the same way.
  ojson assets = v.VisualAssets.empty() ? ojson() : ojson::array();
  for (const auto& a : v.VisualAssets) assets.push_back({{"kind", a.Kind}, {"url", a.URL}, {"status", a.Status}});
  j["visual_assets"] = assets;
  ojson links = v.OutboundLinks.empty() ? ojson() : ojson::array();
  for (const auto& l : v.OutboundLinks) links.push_back({{"label", l.Label}, {"url", l.URL}});
  j["outbound_links"] = links;
}

void to_json(ojson& j, const HomepageDeepDive& v) {
  j = ojson::object();
  // The key is missing when no decoration facts were gathered, while the remaining keys are
  // written in any case.
  if (v.Decoration) j["decoration"] = *v.Decoration;
  j["floor_count"] = v.FloorCount;
  j["floor_sequence"] = listOrEmptyNull(v.FloorSequence, true);
  j["detected_modules"] = listOrEmptyNull(v.DetectedModules, true);
  j["missing_modules"] = listOrEmptyNull(v.MissingModules, true);
  j["design_style_tags"] = listOrEmptyNull(v.DesignStyleTags, true);
  j["trust_layers"] = listOrEmptyNull(v.TrustLayers, true);
  j["conversion_focus"] = listOrEmptyNull(v.ConversionFocus, true);
  j["image_asset_count"] = v.ImageAssetCount;
  j["replicable_moves"] = listOrEmptyNull(v.ReplicableMoves, true);
}

void to_json(ojson& j, const StoreProfile& v) {
  j = ojson::object();
  j["store_id"] = v.StoreID;
  j["store_url"] = v.StoreURL;
  j["supplier_name"] = v.SupplierName;
  j["homepage_title"] = v.HomepageTitle;
  j["floor_signals"] = listOrEmptyNull(v.FloorSignals, true);
  j["structural_floor_count"] = v.StructuralFloorCount;
  j["trust_signals"] = listOrEmptyNull(v.TrustSignals, true);
  j["images"] = listOrEmptyNull(v.Images, true);
  j["product_list_url"] = v.ProductListURL;
  j["positioning_signals"] = listOrEmptyNull(v.PositioningSignals, true);
  j["certification_signals"] = listOrEmptyNull(v.CertificationSignals, true);
  j["homepage_deep_dive"] = v.HomepageDeepDive;
  j["collected_at"] = v.CollectedAt;
}

void to_json(ojson& j, const StoreProduct& v) {
  j = ojson{{"product_id", v.ProductID},   {"rank", v.Rank},         {"title", v.Title},
            {"product_url", v.ProductURL}, {"price", v.Price},       {"moq", v.MOQ},
            {"image", v.Image},            {"keyword_matched", v.KeywordMatched}, {"raw_visible_text", v.RawVisibleText}};
}

void to_json(ojson& j, const VisualAnalysis& v) {
  // One flag settles how the empty lists below are written: null when no analysis was made, []
  // when an analysis found nothing.
  bool n = v.Empty;
  j = ojson::object();
  j["image_count"] = v.ImageCount;
  // Unlike the lists after it, this one looks at the flag alone, so with the flag set it is null
  // even if it holds addresses.
  j["image_sample_urls"] = n ? ojson() : ojson(v.ImageSampleURLs);
  j["main_image_types"] = listOrEmptyNull(v.MainImageTypes, n);
  j["detail_module_sequence"] = listOrEmptyNull(v.DetailModuleSequence, n);
  j["parameter_table_signals"] = listOrEmptyNull(v.ParameterTableSignals, n);
  j["selling_point_signals"] = listOrEmptyNull(v.SellingPointSignals, n);
  j["certification_display"] = listOrEmptyNull(v.CertificationDisplay, n);
  j["asset_gaps"] = listOrEmptyNull(v.AssetGaps, n);
  j["optimization_routes"] = listOrEmptyNull(v.OptimizationRoutes, n);
}

void to_json(ojson& j, const Product& v) {
  j = ojson::object();
  j["product_id"] = v.ProductID;
  j["product_url"] = v.ProductURL;
  j["title"] = v.Title;
  j["price"] = v.Price;
  j["moq"] = v.MOQ;
  j["supplier_name"] = v.SupplierName;
  j["store_url"] = v.StoreURL;
  // These seven lists can be unset, so a reader can tell a section that was not collected from one
  // that was empty.
  j["images"] = listOrNull(v.Images);
  j["attributes"] = listOrNull(v.Attributes);
  j["selling_points"] = listOrNull(v.SellingPoints);
  j["detail_blocks"] = listOrNull(v.DetailBlocks);
  j["certification_signals"] = listOrNull(v.CertificationSignals);
  j["customization_signals"] = listOrNull(v.CustomizationSignals);
  j["logistics_signals"] = listOrNull(v.LogisticsSignals);
  j["extraction_confidence"] = v.ExtractionConfidence;
  j["collected_at"] = v.CollectedAt;
  j["visual_analysis"] = v.VisualAnalysis;
  // Present only for products that came from a candidate; it shows the values known before the
  // page was read.
  if (v.SourceCandidate) j["source_candidate"] = *v.SourceCandidate;
}

void to_json(ojson& j, const BenchmarkScore& v) {
  // Created as an object first, so a score without components gives {} and not null.
  ojson components = ojson::object();
  for (const auto& [k, n] : v.Components) components[k] = n;
  j = ojson{{"score", v.Score}, {"components", components}, {"reason", v.Reason}};
}

void to_json(ojson& j, const StoreStatus& v) {
  j = ojson::object();
  j["store_url"] = v.StoreURL;
  j["status"] = v.Status;
  j["started_at"] = v.StartedAt;
  j["finished_at"] = v.FinishedAt;
  j["worker_id"] = v.WorkerID;
  j["errors"] = v.Errors;
  // The quality values have no overload of their own, so they are written out here, key by key.
  j["data_quality"] = ojson{{"homepage_deep_dive", v.DataQuality.HomepageDeepDive},
                            {"product_samples", v.DataQuality.ProductSamples},
                            {"keyword_matched_samples", v.DataQuality.KeywordMatchedSamples},
                            {"keyword_fallback_samples", v.DataQuality.KeywordFallbackSamples},
                            {"trust_signals", v.DataQuality.TrustSignals}};
}

void to_json(ojson& j, const StoreBenchmark& v) {
  j = ojson::object();
  j["candidate"] = v.Candidate;
  j["profile"] = v.Profile;
  // Each element goes through the StoreProduct overload; a store without products gives [].
  j["products"] = v.Products;
  j["benchmark_score"] = v.BenchmarkScore;
  j["status"] = v.Status;
}

void to_json(ojson& j, const Recommendation& v) {
  j = ojson{{"priority", v.Priority}, {"theme", v.Theme}, {"evidence", v.Evidence}, {"action", v.Action}};
}

}  // namespace sellbox::competitoranalysis
