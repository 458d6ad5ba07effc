// The records the collection engine passes between its parts and writes
// into a run's result, with their JSON forms (keys and order fixed).
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace sellbox::competitoranalysis {

// A loosely typed JSON value kept as given; null pointer when absent.
using AnyValue = std::shared_ptr<const nlohmann::json>;

// A product as a search listed it, before its own page is read. Price and MOQ stay text as in
// Product and StoreProduct, so nothing here may be compared as a number without parsing.
struct ProductCandidate {
  std::string Title;
  std::string ProductURL;
  std::string SupplierName;
  std::string StoreURL;
  std::string Price;
  std::string MOQ;
  std::string Image;
  std::string Source;
  int Rank = 0;
  AnyValue SearchMetadata;  // an object, or absent
};

// The AnyValue members have three states: a null pointer, a held JSON null and a real value. Test
// the pointer before dereferencing it.
struct SupplierCandidate {
  std::string SupplierName;
  std::string StoreURL;
  std::string CompanyID;
  std::string MainProducts;
  std::string Location;
  std::string Years;
  std::vector<std::string> Badges;
  bool BadgesAbsent = false;  // written as null rather than []
  std::string BusinessType;
  AnyValue ReviewCount;
  AnyValue StoreScore;
  AnyValue StarLevel;
  std::string Source;
  int Rank = 0;
  std::string SelectionReason;
  AnyValue DataCompassMetrics;
  // Survives writing just as a non-empty object; a held {} is lost on the way out.
  AnyValue SearchMetadata;
};

struct HomepageVisualAsset {
  std::string Kind;
  std::string URL;
  std::string Status;
};

struct HomepageLink {
  std::string Label;
  std::string URL;
};

struct HomepageDecorationFacts {
  std::string Source;
  std::string Status;
  std::string ResolvedPath;
  std::string FallbackReason;
  std::vector<std::string> Warnings;
  std::string StoreIdentity;
  std::string TenureAndRating;
  std::string PlatformLevel;
  std::string Certifications;
  std::vector<std::string> AbilityTags;
  int ComponentCount = 0;
  int LayoutCount = 0;
  int GridCount = 0;
  int ModuleCount = 0;
  std::vector<std::string> ModuleComposition;
  std::vector<std::string> Media;
  std::string ThemeColor;
  std::string BackgroundImageStatus;
  std::string Language;
  std::vector<HomepageVisualAsset> VisualAssets;
  std::vector<HomepageLink> OutboundLinks;
};

struct HomepageDeepDive {
  // Null when there are no decoration facts. Copies of the record share the one object, so a
  // change made through one copy shows in the others.
  std::shared_ptr<HomepageDecorationFacts> Decoration;
  int FloorCount = 0;
  std::vector<std::string> FloorSequence;
  std::vector<std::string> DetectedModules;
  std::vector<std::string> MissingModules;
  std::vector<std::string> DesignStyleTags;
  std::vector<std::string> TrustLayers;
  std::vector<std::string> ConversionFocus;
  int ImageAssetCount = 0;
  std::vector<std::string> ReplicableMoves;
};

// The member HomepageDeepDive bears the name of its own type, hence the fully qualified type in
// its declaration; the same pattern recurs in the records below.
struct StoreProfile {
  std::string StoreID;
  std::string StoreURL;
  std::string SupplierName;
  std::string HomepageTitle;
  std::vector<std::string> FloorSignals;
  // A count of its own, not the size of FloorSignals; setting one does not update the other.
  int StructuralFloorCount = 0;
  std::vector<std::string> TrustSignals;
  std::vector<std::string> Images;
  std::string ProductListURL;
  std::vector<std::string> PositioningSignals;
  std::vector<std::string> CertificationSignals;
  ::sellbox::competitoranalysis::HomepageDeepDive HomepageDeepDive;
  std::string CollectedAt;
};

struct StoreProduct {
  std::string ProductID;
  int Rank = 0;
  std::string Title;
  std::string ProductURL;
  std::string Price;
  std::string MOQ;
  std::string Image;
  // False until set, so a sample that was not checked against the keyword looks like one that did
  // not match.
  bool KeywordMatched = false;
  std::string RawVisibleText;
};

// A default-built value has Empty false and is therefore written like an analysis that ran and
// found nothing, with []. Code that skips the analysis has to set Empty itself.
struct VisualAnalysis {
  // Kept apart from ImageSampleURLs, and still written when an unrun analysis has its sample URLs
  // replaced by null.
  int ImageCount = 0;
  std::vector<std::string> ImageSampleURLs;
  std::vector<std::string> MainImageTypes;
  std::vector<std::string> DetailModuleSequence;
  std::vector<std::string> ParameterTableSignals;
  std::vector<std::string> SellingPointSignals;
  std::vector<std::string> CertificationDisplay;
  std::vector<std::string> AssetGaps;
  std::vector<std::string> OptimizationRoutes;
  // An analysis that was never run writes its lists as null.
  bool Empty = false;
};

// A list that may be absent (written as null) or present (possibly empty).
using OptList = std::optional<std::vector<std::string>>;

struct Product {
  std::string ProductID;
  std::string ProductURL;
  std::string Title;
  std::string Price;
  std::string MOQ;
  std::string SupplierName;
  std::string StoreURL;
  // For this and the six lists after it, nullopt and an empty vector are different answers, null
  // and [] in the JSON. Check that a list is there before reading it, and assign an empty vector
  // to say "looked, found none".
  OptList Images;
  OptList Attributes;
  OptList SellingPoints;
  OptList DetailBlocks;
  OptList CertificationSignals;
  OptList CustomizationSignals;
  OptList LogisticsSignals;
  std::string ExtractionConfidence;
  std::string CollectedAt;
  ::sellbox::competitoranalysis::VisualAnalysis VisualAnalysis;
  // The search hit this product came from, or null when there is none. It is shared and not copied
  // when the Product is copied.
  std::shared_ptr<ProductCandidate> SourceCandidate;
};

struct BenchmarkScore {
  double Score = 0;
  // Whole-number parts by name, while Score is a double; nothing in the record ties Score to their
  // sum, so code that changes one has to see to the other.
  std::map<std::string, std::int64_t> Components;
  std::string Reason;
};

struct DataQuality {
  // A word describing the deep dive's state, not the deep dive; the TrustSignals below is likewise
  // a number and not the profile's list.
  std::string HomepageDeepDive;
  int ProductSamples = 0;
  int KeywordMatchedSamples = 0;
  int KeywordFallbackSamples = 0;
  int TrustSignals = 0;
};

struct StoreStatus {
  std::string StoreURL;
  std::string Status;
  std::string StartedAt;
  std::string FinishedAt;
  std::string WorkerID;
  std::vector<std::string> Errors;
  ::sellbox::competitoranalysis::DataQuality DataQuality;
};

// Gathers what is known of one store. Candidate, Profile and Status each have their own StoreURL,
// and the record does not keep the three equal.
struct StoreBenchmark {
  SupplierCandidate Candidate;
  StoreProfile Profile;
  std::vector<StoreProduct> Products;
  ::sellbox::competitoranalysis::BenchmarkScore BenchmarkScore;
  StoreStatus Status;
};

struct Recommendation {
  std::string Priority;
  std::string Theme;
  std::string Evidence;
  std::string Action;
};

// The metrics of the seller's logged-in own store, as the supplier
// preparation hands them on.
struct BoundOwnStoreMetrics {
  std::string Role;
  std::string ObjectKey;
  std::string IdentityMode;
  std::string Status;
  AnyValue DataCompassMetrics;  // left out when absent
};

// JSON forms.
void to_json(nlohmann::ordered_json& j, const ProductCandidate& v);
// Just json_fwd.hpp is included above, so code that converts a record has to include
// nlohmann/json.hpp itself. Conversion is offered for ordered_json alone, since a plain json would
// sort the keys.
void to_json(nlohmann::ordered_json& j, const SupplierCandidate& v);
void to_json(nlohmann::ordered_json& j, const HomepageDecorationFacts& v);
void to_json(nlohmann::ordered_json& j, const HomepageDeepDive& v);
void to_json(nlohmann::ordered_json& j, const StoreProfile& v);
void to_json(nlohmann::ordered_json& j, const StoreProduct& v);
void to_json(nlohmann::ordered_json& j, const VisualAnalysis& v);
void to_json(nlohmann::ordered_json& j, const Product& v);
void to_json(nlohmann::ordered_json& j, const BenchmarkScore& v);
void to_json(nlohmann::ordered_json& j, const StoreStatus& v);
void to_json(nlohmann::ordered_json& j, const StoreBenchmark& v);
void to_json(nlohmann::ordered_json& j, const Recommendation& v);
void to_json(nlohmann::ordered_json& j, const BoundOwnStoreMetrics& v);

}  // namespace sellbox::competitoranalysis
