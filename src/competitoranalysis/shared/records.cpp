// The JSON forms of the engine's records (records.hpp and collect_result.hpp), one
// field table each. Lists written as null when empty are the forms the
// result's readers already know; the tables keep them.
#include "competitoranalysis/shared/records.hpp"

#include <nlohmann/json.hpp>

#include "competitoranalysis/shared/collect_result.hpp"
#include "jsonstrict/fields_detail.hpp"

namespace sellbox::competitoranalysis {
namespace {

using ojson = nlohmann::ordered_json;
namespace f = jsonstrict::fields;

// A loosely typed value as given; `Keep` says whether it is written at all.
template <bool (*Keep)(const nlohmann::json&)>
struct AnyCodec {
  // Two things count as empty: no value held at all, and a held value the filter turns down. The
  // null test has to come first, since Keep dereferences the pointer.
  static bool Empty(const AnyValue& v) { return v == nullptr || !Keep(*v); }
  // Compares the JSON values, not the pointers: two separately read copies of {"a":1} are the
  // same, two null pointers are the same, and a null pointer differs from a held JSON null.
  static bool Same(const AnyValue& a, const AnyValue& b) {
    return a == nullptr ? b == nullptr : b != nullptr && *a == *b;
  }
  // AnyValue holds a plain nlohmann::json, a different type from the ordered one written here, so
  // the value crosses over as text. The plain type keeps object keys sorted, so a nested object
  // comes out in key order and not in the order it was first read in. dump() throws on a string
  // that is not valid UTF-8.
  static ojson Write(const AnyValue& v) { return v ? ojson::parse(v->dump()) : ojson(); }
  template <class D>
  static f::Result<D> Read(const ojson& v, std::string_view, AnyValue& out) {
    // Each read builds a fresh value, so the record does not point into the parsed document. A
    // JSON null becomes a pointer to a null value, not a null pointer, which keeps "given as null"
    // apart from "not given". No type is refused.
    out = std::make_shared<const nlohmann::json>(nlohmann::json::parse(v.dump()));
    return {};
  }
};

// Lets an explicit JSON null through: with this filter just a null pointer counts as empty.
bool anyPresent(const nlohmann::json& /*v*/) { return true; }
// Drops null alone; false, 0, "" and {} are still values.
bool anyNotNull(const nlohmann::json& v) { return !v.is_null(); }
// Drops {} as well as anything that is not an object, such as [] or a string.
bool anyFilledObject(const nlohmann::json& v) { return v.is_object() && !v.empty(); }

using anyValue = AnyCodec<anyPresent>;
using AnyNonNull = AnyCodec<anyNotNull>;
using searchMetadata = AnyCodec<anyFilledObject>;

// A score in the JSON library's own number form (0.0, 81.5).
struct PlainDouble {
  // Zero counts as empty, so giving a PlainDouble member an emit mode would hide a real score of
  // 0; the score field passes none.
  static bool Empty(double v) { return v == 0; }
  static bool Same(double a, double b) { return a == b; }
  static ojson Write(double v) { return v; }
  template <class D>
  static f::Result<D> Read(const ojson& v, std::string_view key, double& out) {
    // Reading goes to the stock double codec with the same dialect D, so a mistyped score is
    // reported just as a plain double field would be.
    return f::ValueCodec<double>::Read<D>(v, key, out);
  }
};

// What to do with an empty member: kOmit leaves the key out, kNull keeps the key and writes null.
// Changing a field from one to the other changes the result's shape for its readers.
constexpr auto kOmit = f::Emit::OmitEmpty;
constexpr auto kNull = f::Emit::NullWhenEmpty;

}  // namespace

// The type_identity argument picks the overload for a record type without needing an object of it.
// The return type is deduced, so the body has to be seen before the function is called; keep a
// nested record's table ahead of the table that holds it, as this one stands ahead of the
// product's.
const auto& FieldsOf(std::type_identity<ProductCandidate>) {
  using R = ProductCandidate;
  // Built once, on the first call, and handed out by reference afterwards. The order of the
  // members is the order of the keys in the JSON, so moving or inserting a line changes the
  // written form even when no value changes.
  static const auto table = f::Record<R>(
      "product_candidate", f::Bytes::Frozen, f::Member("title", &R::Title), f::Member("product_url", &R::ProductURL),
      f::Member("supplier_name", &R::SupplierName), f::Member("store_url", &R::StoreURL),
      f::Member("price", &R::Price), f::Member("moq", &R::MOQ), f::Member("image", &R::Image, kOmit),
      f::Member("source", &R::Source), f::Member("rank", &R::Rank),
      f::MemberWith<searchMetadata>("search_metadata", &R::SearchMetadata, kOmit));
  return table;
}

// Badges flagged absent are written as null rather than [].
const auto& FieldsOf(std::type_identity<SupplierCandidate>) {
  using R = SupplierCandidate;
  // The loosely typed members follow two rules. review_count, store_score, star_level and
  // data_compass_metrics are written whenever a value is held, a JSON null included;
  // search_metadata is written just for an object with at least one key.
  static const auto table =
      f::Record<R>("supplier_candidate", f::Bytes::Frozen, f::Member("supplier_name", &R::SupplierName),
                   f::Member("store_url", &R::StoreURL), f::Member("company_id", &R::CompanyID, kOmit),
                   f::Member("main_products", &R::MainProducts), f::Member("location", &R::Location),
                   f::Member("years", &R::Years), f::Member("badges", &R::Badges),
                   f::Member("business_type", &R::BusinessType, kOmit),
                   f::MemberWith<anyValue>("review_count", &R::ReviewCount, kOmit),
                   f::MemberWith<anyValue>("store_score", &R::StoreScore, kOmit),
                   f::MemberWith<anyValue>("star_level", &R::StarLevel, kOmit), f::Member("source", &R::Source),
                   f::Member("rank", &R::Rank), f::Member("selection_reason", &R::SelectionReason, kOmit),
                   f::MemberWith<anyValue>("data_compass_metrics", &R::DataCompassMetrics, kOmit),
                   f::MemberWith<searchMetadata>("search_metadata", &R::SearchMetadata, kOmit))
          .FinishingWith([](ojson& j, const R& v) {
            // Both conditions are needed: the flag alone must not discard badges that are held.
            // The step runs on the finished object and overwrites an existing key, so "badges"
            // keeps its place in the order. The flag itself has no key in the table.
            if (v.BadgesAbsent && v.Badges.empty()) j["badges"] = nullptr;
          });
  return table;
}

const auto& FieldsOf(std::type_identity<BoundOwnStoreMetrics>) {
  using R = BoundOwnStoreMetrics;
  // data_compass_metrics is stricter here than in the supplier candidate: a held JSON null is left
  // out too, where the candidate would write it as null.
  static const auto table =
      f::Record<R>("bound_own_store_metrics", f::Bytes::Frozen, f::Member("role", &R::Role),
                   f::Member("object_key", &R::ObjectKey), f::Member("identity_mode", &R::IdentityMode),
                   f::Member("status", &R::Status),
                   f::MemberWith<AnyNonNull>("data_compass_metrics", &R::DataCompassMetrics, kOmit));
  return table;
}

const auto& FieldsOf(std::type_identity<HomepageVisualAsset>) {
  using R = HomepageVisualAsset;
  // The first argument names the record and is no key in the output; the list holding these assets
  // is written under "visual_assets".
  static const auto table = f::Record<R>("visual_asset", f::Bytes::Frozen, f::Member("kind", &R::Kind),
                                         f::Member("url", &R::URL), f::Member("status", &R::Status));
  return table;
}

const auto& FieldsOf(std::type_identity<HomepageLink>) {
  using R = HomepageLink;
  static const auto table =
      f::Record<R>("outbound_link", f::Bytes::Frozen, f::Member("label", &R::Label), f::Member("url", &R::URL));
  return table;
}

const auto& FieldsOf(std::type_identity<HomepageDecorationFacts>) {
  using R = HomepageDecorationFacts;
  // Empty members go two ways here. resolved_path, fallback_reason and warnings disappear, while
  // ability_tags, module_composition, media, visual_assets and outbound_links stay as null, so a
  // reader can count on those five keys being there.
  static const auto table = f::Record<R>(
      "decoration", f::Bytes::Frozen, f::Member("source", &R::Source), f::Member("status", &R::Status),
      f::Member("resolved_path", &R::ResolvedPath, kOmit), f::Member("fallback_reason", &R::FallbackReason, kOmit),
      f::Member("warnings", &R::Warnings, kOmit), f::Member("store_identity", &R::StoreIdentity),
      f::Member("tenure_and_rating", &R::TenureAndRating), f::Member("platform_level", &R::PlatformLevel),
      f::Member("certifications", &R::Certifications), f::Member("ability_tags", &R::AbilityTags, kNull),
      f::Member("component_count", &R::ComponentCount), f::Member("layout_count", &R::LayoutCount),
      f::Member("grid_count", &R::GridCount), f::Member("module_count", &R::ModuleCount),
      f::Member("module_composition", &R::ModuleComposition, kNull), f::Member("media", &R::Media, kNull),
      f::Member("theme_color", &R::ThemeColor), f::Member("background_image_status", &R::BackgroundImageStatus),
      f::Member("language", &R::Language), f::Member("visual_assets", &R::VisualAssets, kNull),
      f::Member("outbound_links", &R::OutboundLinks, kNull));
  return table;
}

const auto& FieldsOf(std::type_identity<HomepageDeepDive>) {
  using R = HomepageDeepDive;
  // decoration is a pointer and its key goes away when none was set; the lists next to it keep
  // their keys and turn to null when empty.
  static const auto table = f::Record<R>(
      "homepage_deep_dive", f::Bytes::Frozen, f::Member("decoration", &R::Decoration, kOmit),
      f::Member("floor_count", &R::FloorCount), f::Member("floor_sequence", &R::FloorSequence, kNull),
      f::Member("detected_modules", &R::DetectedModules, kNull),
      f::Member("missing_modules", &R::MissingModules, kNull),
      f::Member("design_style_tags", &R::DesignStyleTags, kNull), f::Member("trust_layers", &R::TrustLayers, kNull),
      f::Member("conversion_focus", &R::ConversionFocus, kNull), f::Member("image_asset_count", &R::ImageAssetCount),
      f::Member("replicable_moves", &R::ReplicableMoves, kNull));
  return table;
}

const auto& FieldsOf(std::type_identity<StoreProfile>) {
  using R = StoreProfile;
  // These lists are plain vectors, so "none found" and "not looked for" both come out as null. The
  // product record can tell the two apart because its lists are optionals.
  static const auto table = f::Record<R>(
      "profile", f::Bytes::Frozen, f::Member("store_id", &R::StoreID), f::Member("store_url", &R::StoreURL),
      f::Member("supplier_name", &R::SupplierName), f::Member("homepage_title", &R::HomepageTitle),
      f::Member("floor_signals", &R::FloorSignals, kNull), f::Member("structural_floor_count", &R::StructuralFloorCount),
      f::Member("trust_signals", &R::TrustSignals, kNull), f::Member("images", &R::Images, kNull),
      f::Member("product_list_url", &R::ProductListURL),
      f::Member("positioning_signals", &R::PositioningSignals, kNull),
      f::Member("certification_signals", &R::CertificationSignals, kNull),
      f::Member("homepage_deep_dive", &R::HomepageDeepDive), f::Member("collected_at", &R::CollectedAt));
  return table;
}

const auto& FieldsOf(std::type_identity<StoreProduct>) {
  using R = StoreProduct;
  static const auto table = f::Record<R>(
      "store_product", f::Bytes::Frozen, f::Member("product_id", &R::ProductID), f::Member("rank", &R::Rank),
      f::Member("title", &R::Title), f::Member("product_url", &R::ProductURL), f::Member("price", &R::Price),
      f::Member("moq", &R::MOQ), f::Member("image", &R::Image), f::Member("keyword_matched", &R::KeywordMatched),
      f::Member("raw_visible_text", &R::RawVisibleText));
  return table;
}

// An analysis that never ran writes its lists as null; its sample URLs
// even when some are held.
const auto& FieldsOf(std::type_identity<VisualAnalysis>) {
  using R = VisualAnalysis;
  // The lists are declared without kNull because their empty form depends on the record: [] after
  // an analysis that ran, null after one that did not. The finishing step below makes that choice,
  // and Empty itself is not written.
  static const auto table =
      f::Record<R>("visual_analysis", f::Bytes::Frozen, f::Member("image_count", &R::ImageCount),
                   f::Member("image_sample_urls", &R::ImageSampleURLs),
                   f::Member("main_image_types", &R::MainImageTypes),
                   f::Member("detail_module_sequence", &R::DetailModuleSequence),
                   f::Member("parameter_table_signals", &R::ParameterTableSignals),
                   f::Member("selling_point_signals", &R::SellingPointSignals),
                   f::Member("certification_display", &R::CertificationDisplay),
                   f::Member("asset_gaps", &R::AssetGaps), f::Member("optimization_routes", &R::OptimizationRoutes))
          .FinishingWith([](ojson& j, const R& v) {
            // An analysis that ran leaves here untouched, so its empty lists stay [].
            if (!v.Empty) return;
            // Example: Empty is set, image_count is 3, two sample URLs are held, asset_gaps has
            // one entry and the other lists have none. image_count stays 3 because it is no array,
            // image_sample_urls becomes null by its name, asset_gaps keeps its entry, and the rest
            // become null by being empty. Values are replaced in place and no key is added or
            // removed, so the loop stays valid.
            for (auto& [key, value] : j.items()) {
              if (value.is_array() && (value.empty() || key == "image_sample_urls")) value = nullptr;
            }
          });
  return table;
}

const auto& FieldsOf(std::type_identity<Product>) {
  using R = Product;
  // The lists are optionals and need no emit mode to separate null from []. source_candidate is a
  // pointer, and its key is left out when the product has none.
  static const auto table = f::Record<R>(
      "product", f::Bytes::Frozen, f::Member("product_id", &R::ProductID), f::Member("product_url", &R::ProductURL),
      f::Member("title", &R::Title), f::Member("price", &R::Price), f::Member("moq", &R::MOQ),
      f::Member("supplier_name", &R::SupplierName), f::Member("store_url", &R::StoreURL),
      f::Member("images", &R::Images), f::Member("attributes", &R::Attributes),
      f::Member("selling_points", &R::SellingPoints), f::Member("detail_blocks", &R::DetailBlocks),
      f::Member("certification_signals", &R::CertificationSignals),
      f::Member("customization_signals", &R::CustomizationSignals),
      f::Member("logistics_signals", &R::LogisticsSignals),
      f::Member("extraction_confidence", &R::ExtractionConfidence), f::Member("collected_at", &R::CollectedAt),
      f::Member("visual_analysis", &R::VisualAnalysis), f::Member("source_candidate", &R::SourceCandidate, kOmit));
  return table;
}

const auto& FieldsOf(std::type_identity<BenchmarkScore>) {
  using R = BenchmarkScore;
  // The score has its own codec to keep the JSON library's number form. components is a std::map,
  // which iterates by key, so the order in which a scorer adds its parts does not matter.
  static const auto table =
      f::Record<R>("benchmark_score", f::Bytes::Frozen, f::MemberWith<PlainDouble>("score", &R::Score),
                   f::Member("components", &R::Components), f::Member("reason", &R::Reason));
  return table;
}

const auto& FieldsOf(std::type_identity<DataQuality>) {
  using R = DataQuality;
  // homepage_deep_dive is a string here and trust_signals a number, though the profile uses the
  // same two keys for an object and a list. Readers have to go by the record they are in.
  static const auto table = f::Record<R>(
      "data_quality", f::Bytes::Frozen, f::Member("homepage_deep_dive", &R::HomepageDeepDive),
      f::Member("product_samples", &R::ProductSamples), f::Member("keyword_matched_samples", &R::KeywordMatchedSamples),
      f::Member("keyword_fallback_samples", &R::KeywordFallbackSamples),
      f::Member("trust_signals", &R::TrustSignals));
  return table;
}

const auto& FieldsOf(std::type_identity<StoreStatus>) {
  using R = StoreStatus;
  static const auto table = f::Record<R>(
      "store_status", f::Bytes::Frozen, f::Member("store_url", &R::StoreURL), f::Member("status", &R::Status),
      f::Member("started_at", &R::StartedAt), f::Member("finished_at", &R::FinishedAt),
      f::Member("worker_id", &R::WorkerID), f::Member("errors", &R::Errors),
      f::Member("data_quality", &R::DataQuality));
  return table;
}

const auto& FieldsOf(std::type_identity<StoreBenchmark>) {
  using R = StoreBenchmark;
  // The record is named "store", not after its C++ type; that name is what a decoding message can
  // show.
  static const auto table = f::Record<R>(
      "store", f::Bytes::Frozen, f::Member("candidate", &R::Candidate), f::Member("profile", &R::Profile),
      f::Member("products", &R::Products), f::Member("benchmark_score", &R::BenchmarkScore),
      f::Member("status", &R::Status));
  return table;
}

const auto& FieldsOf(std::type_identity<Recommendation>) {
  using R = Recommendation;
  static const auto table =
      f::Record<R>("recommendation", f::Bytes::Frozen, f::Member("priority", &R::Priority),
                   f::Member("theme", &R::Theme), f::Member("evidence", &R::Evidence), f::Member("action", &R::Action));
  return table;
}

const auto& FieldsOf(std::type_identity<SourceRecord>) {
  using R = SourceRecord;
  static const auto table =
      f::Record<R>("source", f::Bytes::Frozen, f::Member("phase", &R::Phase), f::Member("source", &R::Source),
                   f::Member("status", &R::Status), f::Member("note", &R::Note));
  return table;
}

const auto& FieldsOf(std::type_identity<Metadata>) {
  using R = Metadata;
  // worker_cdp_urls and concurrency leave no key behind when empty, so readers must treat both as
  // optional.
  static const auto table = f::Record<R>(
      "metadata", f::Bytes::Frozen, f::Member("created_at", &R::CreatedAt), f::Member("run_id", &R::RunID),
      f::Member("input_fingerprint", &R::InputFingerprint), f::Member("mode", &R::Mode),
      f::Member("keyword", &R::Keyword), f::Member("cdp_url", &R::CDPURL),
      f::Member("worker_cdp_urls", &R::WorkerCDPURLs, kOmit), f::Member("browser_mode", &R::BrowserMode),
      f::Member("concurrency", &R::Concurrency, kOmit), f::Member("analysis_focus", &R::AnalysisFocus),
      f::Member("benchmark_count", &R::BenchmarkCount), f::Member("required_count", &R::RequiredCount),
      f::Member("products_per_store", &R::ProductsPerStore), f::Member("confidence", &R::Confidence),
      f::Member("runtime", &R::Runtime));
  return table;
}

const auto& FieldsOf(std::type_identity<CollectionQuality>) {
  using R = CollectionQuality;
  static const auto table = f::Record<R>(
      "collection_quality", f::Bytes::Frozen, f::Member("store_product_samples", &R::StoreProductSamples),
      f::Member("store_samples_keyword_matched", &R::StoreSamplesKeywordMatched),
      f::Member("store_samples_keyword_fallback", &R::StoreSamplesKeywordFallback),
      f::Member("store_samples_with_price", &R::StoreSamplesWithPrice),
      f::Member("store_samples_with_moq", &R::StoreSamplesWithMOQ),
      f::Member("product_detail_attempted", &R::ProductDetailAttempted),
      f::Member("product_detail_succeeded", &R::ProductDetailSucceeded),
      f::Member("product_detail_recovered", &R::ProductDetailRecovered),
      f::Member("product_detail_failed", &R::ProductDetailFailed),
      f::Member("products_with_price", &R::ProductsWithPrice), f::Member("products_with_moq", &R::ProductsWithMOQ));
  return table;
}

const auto& FieldsOf(std::type_identity<CoverageReceipt>) {
  using R = CoverageReceipt;
  static const auto table = f::Record<R>(
      "coverage", f::Bytes::Frozen, f::Member("required", &R::Required), f::Member("attempted", &R::Attempted),
      f::Member("complete", &R::Complete), f::Member("partial", &R::Partial), f::Member("failed", &R::Failed),
      f::Member("missing", &R::Missing), f::Member("status", &R::Status));
  return table;
}

// The report facts are never written.
const auto& FieldsOf(std::type_identity<AnalysisResult>) {
  using R = AnalysisResult;
  // DecodeAnalysisResult reads through this same table, so a change here affects both the files
  // written from now on and the reading of files already on disk. own_product, own_store and
  // bound_own_store_metrics are the keys that may be missing.
  static const auto table = f::Record<R>(
      "result", f::Bytes::Frozen, f::Member("metadata", &R::Metadata), f::Member("own_product", &R::OwnProduct, kOmit),
      f::Member("own_store", &R::OwnStore, kOmit),
      f::Member("bound_own_store_metrics", &R::BoundOwnStoreMetrics, kOmit), f::Member("products", &R::Products),
      f::Member("stores", &R::Stores), f::Member("recommendations", &R::Recommendations),
      f::Member("sources", &R::Sources), f::Member("collection_quality", &R::CollectionQuality),
      f::Member("coverage", &R::Coverage));
  return table;
}

const auto& FieldsOf(std::type_identity<ReportFragmentDescriptor>) {
  using R = ReportFragmentDescriptor;
  static const auto table = f::Record<R>(
      "report_fragment", f::Bytes::Frozen, f::Member("id", &R::ID), f::Member("path", &R::Path),
      f::Member("contains", &R::Contains), f::Member("bytes", &R::Bytes), f::Member("sha256", &R::SHA256));
  return table;
}

const auto& FieldsOf(std::type_identity<ArtifactStatus>) {
  using R = ArtifactStatus;
  // Named after the key it is written under in the summary, excel_status. message appears just
  // when there is one.
  static const auto table = f::Record<R>("excel_status", f::Bytes::Frozen, f::Member("ok", &R::OK),
                                         f::Member("path", &R::Path), f::Member("message", &R::Message, kOmit));
  return table;
}

const auto& FieldsOf(std::type_identity<CollectSummary>) {
  using R = CollectSummary;
  // Holds stored members only. What HomepageAnalysis() derives from report_fragment_index is not
  // part of this form, so a caller who wants it in the output has to add it.
  static const auto table = f::Record<R>(
      "summary", f::Bytes::Frozen, f::Member("mode", &R::Mode), f::Member("products", &R::Products),
      f::Member("stores", &R::Stores), f::Member("concurrency", &R::Concurrency, kOmit),
      f::Member("worker_cdp_urls", &R::WorkerCDPURLs, kOmit), f::Member("data_path", &R::DataPath),
      f::Member("report_facts_path", &R::ReportFactsPath), f::Member("report_fragments", &R::ReportFragments, kOmit),
      f::Member("report_fragment_index", &R::ReportFragmentIndex, kOmit), f::Member("excel_path", &R::ExcelPath, kOmit),
      f::Member("artifacts_status_path", &R::ArtifactsStatusPath),
      f::Member("current_manifest_path", &R::CurrentManifestPath), f::Member("snapshot_path", &R::SnapshotPath),
      f::Member("run_id", &R::RunID), f::Member("input_fingerprint", &R::InputFingerprint),
      f::Member("excel_status", &R::ExcelStatus), f::Member("collection_quality", &R::CollectionQuality),
      f::Member("coverage", &R::Coverage), f::Member("final_report_instruction", &R::FinalReportInstruction),
      f::Member("collection_warnings", &R::CollectionWarnings, kOmit), f::Member("run_status", &R::RunStatus, kOmit));
  return table;
}

const auto& FieldsOf(std::type_identity<CollectionTimeoutError>) {
  using R = CollectionTimeoutError;
  // Several keys differ from their members: Phase is written as timeout_phase, and SnapshotPath,
  // DataPath and ExcelPath get the prefix partial_. Renaming a member leaves the output alone;
  // changing the string does not.
  static const auto table = f::Record<R>(
      "timeout", f::Bytes::Frozen, f::Member("timeout_phase", &R::Phase), f::Member("elapsed", &R::Elapsed),
      f::Member("completed_stores", &R::CompletedStores), f::Member("required_stores", &R::RequiredStores),
      f::Member("pending_domains", &R::PendingDomains, kOmit),
      f::Member("partial_snapshot_path", &R::SnapshotPath, kOmit), f::Member("partial_data_path", &R::DataPath, kOmit),
      f::Member("partial_excel_path", &R::ExcelPath, kOmit), f::Member("retry_allowed", &R::RetryAllowed));
  return table;
}

namespace {

// Supplies the error type and the message wording that f::Decode uses while reading a result; the
// tables hold the field rules. The rules object is left at its defaults.
struct ResultFileDialect {
  using Error = errors::Error;
  static constexpr f::Rules kRules{};
  // Names the record, the field and the type that was met in the JSON, not the one wanted: a bad
  // moq in a product begins "cannot read product moq as ".
  static Error WrongType(const f::Mismatch& m) {
    return errors::New("cannot read " + std::string(m.record) + " " + std::string(m.field) + " as " +
                       std::string(f::TypeWord(m.found)));
  }
  // Gives the key alone, so for a key that several records share, such as status, the message does
  // not say which record lacked it.
  static Error Missing(std::string_view key) { return errors::New("missing " + std::string(key)); }
  // The unnamed first argument is dropped, which keeps this message in the same short form as
  // Missing.
  static Error Unknown(std::string_view, std::string_view key) { return errors::New("unknown " + std::string(key)); }
};

}  // namespace

// Reads the whole tree in one call, nested records included. On the first error returned the
// partly filled result is thrown away, so a caller gets either a complete record or the error.
std::expected<AnalysisResult, errors::Error> DecodeAnalysisResult(const nlohmann::ordered_json& value) {
  AnalysisResult result;
  if (auto read = f::Decode<ResultFileDialect>(value, result); !read) return std::unexpected(read.error());
  return result;
}

// nlohmann finds these overloads by argument-dependent lookup, so they must stay in the namespace
// of the records. They take the ordered type, which keeps the tables' key order. Visual assets,
// links, data quality, fragment descriptors and the artifact status have no overload here and are
// written through the records that hold them.
void to_json(ojson& j, const ProductCandidate& v) { j = f::Encode(v); }
void to_json(ojson& j, const SupplierCandidate& v) { j = f::Encode(v); }
void to_json(ojson& j, const BoundOwnStoreMetrics& v) { j = f::Encode(v); }
void to_json(ojson& j, const HomepageDecorationFacts& v) { j = f::Encode(v); }
void to_json(ojson& j, const HomepageDeepDive& v) { j = f::Encode(v); }
void to_json(ojson& j, const StoreProfile& v) { j = f::Encode(v); }
void to_json(ojson& j, const StoreProduct& v) { j = f::Encode(v); }
void to_json(ojson& j, const VisualAnalysis& v) { j = f::Encode(v); }
void to_json(ojson& j, const Product& v) { j = f::Encode(v); }
void to_json(ojson& j, const BenchmarkScore& v) { j = f::Encode(v); }
void to_json(ojson& j, const StoreStatus& v) { j = f::Encode(v); }
void to_json(ojson& j, const StoreBenchmark& v) { j = f::Encode(v); }
void to_json(ojson& j, const Recommendation& v) { j = f::Encode(v); }
void to_json(ojson& j, const SourceRecord& v) { j = f::Encode(v); }
void to_json(ojson& j, const Metadata& v) { j = f::Encode(v); }
void to_json(ojson& j, const CollectionQuality& v) { j = f::Encode(v); }
void to_json(ojson& j, const CoverageReceipt& v) { j = f::Encode(v); }
void to_json(ojson& j, const AnalysisResult& v) { j = f::Encode(v); }
void to_json(ojson& j, const CollectSummary& v) { j = f::Encode(v); }
void to_json(ojson& j, const CollectionTimeoutError& v) { j = f::Encode(v); }

// With Phase "stores" and Elapsed "90s" this gives "competitor analysis collection timed out
// during stores after 90s". The store counts and partial paths are in the JSON form, not in this
// text.
std::string CollectionTimeoutError::Text() const {
  return "competitor analysis collection timed out during " + Phase + " after " + Elapsed;
}

// Derived anew on each call from ReportFragmentIndex, not from ReportFragments, so the index has
// to be filled first. Paths come out in index order and duplicates are kept.
std::optional<HomepageAnalysisEntry> CollectSummary::HomepageAnalysis() const {
  HomepageAnalysisEntry e;
  for (const auto& d : ReportFragmentIndex) {
    // The id prefix is the one link to whatever names the fragments: "homepage-acme" is taken,
    // "homepage" and "store-acme" are not. A renamed prefix would raise no error; the result would
    // just be empty.
    if (d.ID.starts_with("homepage-")) e.Files.push_back(d.Path);
  }
  // No homepage fragment means no entry at all, so an agent is not told to read files from an
  // empty list.
  if (e.Files.empty()) return std::nullopt;
  // Text for the agent that writes the report: read just the small per-store files and the images
  // they need, leave the raw output and report_facts.json alone, judge visual style from images
  // really opened, and deliver even if an image cannot be read. The two literals join into one
  // string, so the space that ends the first one is part of the text.
  e.Instruction =
      "装修分析只读取 files 中的每店 Markdown 小文件，并按需读取其中的图片。不要读取 MCP 原文、采集总 JSON 或 "
      "report_facts.json，也不要自行拆包或重复统计。视觉风格仅在实际读取图片后判断；已关闭显示或平台默认素材不作为商家风格主要依据。读图失败说明“视觉素材未能读取”，继续交付。";
  return e;
}

}  // namespace sellbox::competitoranalysis
