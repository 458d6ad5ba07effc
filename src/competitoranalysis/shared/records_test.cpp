/*
 * Pins the exact JSON text that the result, summary and timeout records serialize to. Small
 * builders make one filled candidate, store and product, and the first test places them in a full
 * result, so the same store appears under two keys and the same product shape is nested twice.
 * Each test then repeats the check on default or nearly default records, which shows what is
 * written as null, as an empty list, as zero, or not at all. The comparison is on the dumped
 * string, so a reordered key fails just as a wrong value does. The builders hold no shared state,
 * and each call returns fresh objects.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <string>

#include "competitoranalysis/shared/collect_result.hpp"
#include "competitoranalysis/shared/records.hpp"

namespace sellbox::competitoranalysis {
namespace {

using ojson = nlohmann::ordered_json;

// Parses the text into a shared, immutable JSON value for the loosely typed fields. Malformed text
// makes parse throw, which fails the test. Passing the word null yields a set pointer to a JSON
// null, which is not the same input as a field left unset; the second half of the result test uses
// that difference.
AnyValue any(const char* text) { return std::make_shared<const nlohmann::json>(nlohmann::json::parse(text)); }

// The values are positional, so their order must follow the member order of ProductCandidate. The
// trailing 1 comes out as rank, and the parsed object comes out whole under search_metadata.
ProductCandidate candidate() {
  return {"Lamp", "https://p/1", "Acme", "https://acme/", "US$2", "10", "https://img/1", "search", 1,
          any(R"({"page":2,"query":"lamp"})")};
}

// Fills at least one field in each part of a store and leaves many lists unset on purpose. The
// expected text therefore shows filled and unset members side by side, for example floor_signals
// with one entry next to trust_signals as null.
StoreBenchmark store() {
  StoreBenchmark s;
  // Positional again. The true after the empty badge list has no key of its own in the expected
  // text, but badges is written there as null, while a default candidate writes an empty list. The
  // three parsed values keep their JSON types: 12 stays an integer, 4.5 a float and gold a string.
  // The closing empty object leaves no key in the output.
  s.Candidate = {"Acme", "https://acme/", "c1", "lamps", "CN", "5", {}, true, "maker", any("12"), any("4.5"),
                 any(R"("gold")"), "gmv", 2, "top seller", any(R"({"uv":3})"), any("{}")};
  s.Profile.StoreID = "acme";
  s.Profile.FloorSignals = {"banner"};
  // Differs from the FloorCount of 2 set below, so a mix-up between structural_floor_count and the
  // deep dive's floor_count would show in the text.
  s.Profile.StructuralFloorCount = 3;
  // Decoration is held by pointer. Set, it is written as a nested object ahead of floor_count; in
  // the default store further down it is unset and the decoration key is absent, not null.
  auto facts = std::make_shared<HomepageDecorationFacts>();
  facts->Source = "decoration";
  facts->Status = "ok";
  facts->Warnings = {"w"};
  facts->AbilityTags = {"oem"};
  // The only one of the block's counts that is set. The layout, grid and module counts stay at
  // zero and are still written, so zero does not mean omitted in this record.
  facts->ComponentCount = 4;
  facts->VisualAssets = {{"banner", "https://img/b", "ok"}};
  facts->OutboundLinks = {{"About", "https://acme/about"}};
  s.Profile.HomepageDeepDive.Decoration = facts;
  s.Profile.HomepageDeepDive.FloorCount = 2;
  s.Profile.HomepageDeepDive.ReplicableMoves = {"video"};
  s.Profile.CollectedAt = "2026-01-01T00:00:00Z";
  // One sample with its fields given by position. The 1 is the rank and the true is
  // keyword_matched, followed by the raw visible text.
  s.Products = {{"p1", 1, "Lamp", "https://p/1", "US$2", "10", "https://img/1", true, "text"}};
  // The components are given as trust, then assets, but the expected text has assets first. The
  // output order of this map comes from its keys and not from the order of insertion.
  s.BenchmarkScore = {81.5, {{"trust", 30}, {"assets", 20}}, "strong"};
  // The nested quality block carries 3 samples, 2 keyword matches, 1 fallback and 4 trust signals.
  // All four numbers differ, so two swapped keys cannot cancel out.
  s.Status = {"https://acme/", "complete", "t0", "t1", "w1", {"e"}, {"full", 3, 2, 1, 4}};
  return s;
}

// Builds a product whose list fields cover three cases: filled, set but empty, and never set. Only
// the strings needed to recognize it are given; the others are expected as empty strings, not left
// out.
Product product() {
  Product p;
  p.ProductID = "p1";
  p.Title = "Lamp";
  p.Images = std::vector<std::string>{"https://img/1"};
  // An assigned empty vector must come out as an empty list. SellingPoints and the other lists not
  // touched here come out as null, so dropping this line would change the expected bytes.
  p.Attributes = std::vector<std::string>{};
  p.ExtractionConfidence = "high";
  // Unlike the product's own lists, the unset lists inside this block are expected as empty lists,
  // for example main_image_types. The Empty flag set in the second half of the result test turns
  // them into null.
  p.VisualAnalysis.ImageCount = 2;
  p.VisualAnalysis.ImageSampleURLs = {"https://img/1"};
  p.VisualAnalysis.AssetGaps = {"video"};
  // The candidate sits behind a pointer, so a product without one has no source_candidate key at
  // all, as the default product further down shows.
  p.SourceCandidate = std::make_shared<ProductCandidate>(candidate());
  return p;
}

// The bytes of a run's result stay as they are: key order, which members
// are left out or null when empty, the loosely typed values as given.
TEST(Records, AnalysisResultBytes) {
  // The filled case: every optional part of the result is present, so the text shows the full key
  // order from metadata to coverage.
  AnalysisResult full;
  // Fifteen positional values. The worker address list and the concurrency of 2 appear here but
  // vanish from the default metadata below, while counts such as benchmark_count are written even
  // at zero.
  full.Metadata = {"t", "run-1", "fp", "keyword", "lamp", "http://cdp", {"http://w1"}, "headless", 2, "assets", 3, 3,
                   5, "high", "12s"};
  full.OwnProduct = std::make_shared<Product>(product());
  // The same builder also feeds Stores, so a change to store() must be carried into two places of
  // the expected text: own_store and stores.
  full.OwnStore = std::make_shared<StoreBenchmark>(store());
  full.BoundOwnStoreMetrics = std::make_shared<BoundOwnStoreMetrics>(
      BoundOwnStoreMetrics{"own", "k", "login", "bound", any(R"({"uv":1})")});
  full.Products = {product()};
  full.Stores = {store()};
  full.Recommendations = {{"high", "assets", "few images", "add video"}};
  full.Sources = {{"search", "web", "ok", "n"}};
  // Eleven consecutive numbers, one for each counter in output order. A counter written under its
  // neighbor's key shows at once, for example 6 must stand under product_detail_attempted.
  full.CollectionQuality = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
  // The numbers agree with each other: 3 attempted split into 2 complete and 1 partial, with none
  // failed or missing.
  full.Coverage = {3, 3, 2, 1, 0, 0, "partial"};
  // Set so that its absence can be checked: the expected text has no key and no value for it, even
  // though the field is filled.
  full.ReportFacts = any(R"({"never":"written"})");
  // The ordered JSON type keeps keys in the order in which they were added; the plain one would
  // sort them. The expected text is one string made of adjacent literals that are cut at a fixed
  // width, often inside a word. Searching for a whole key can therefore miss it: analysis_focus,
  // for one, is split across two lines.
  EXPECT_EQ(ojson(full).dump(),
      R"({"metadata":{"created_at":"t","run_id":"run-1","input_fingerprint":"fp","mode":"keyword","keyword":"lamp)"
      R"(","cdp_url":"http://cdp","worker_cdp_urls":["http://w1"],"browser_mode":"headless","concurrency":2,"anal)"
      R"(ysis_focus":"assets","benchmark_count":3,"required_count":3,"products_per_store":5,"confidence":"high",")"
      R"(runtime":"12s"},"own_product":{"product_id":"p1","product_url":"","title":"Lamp","price":"","moq":"","su)"
      R"(pplier_name":"","store_url":"","images":["https://img/1"],"attributes":[],"selling_points":null,"detail_)"
      R"(blocks":null,"certification_signals":null,"customization_signals":null,"logistics_signals":null,"extract)"
      R"(ion_confidence":"high","collected_at":"","visual_analysis":{"image_count":2,"image_sample_urls":["https:)"
      R"(//img/1"],"main_image_types":[],"detail_module_sequence":[],"parameter_table_signals":[],"selling_point_)"
      R"(signals":[],"certification_display":[],"asset_gaps":["video"],"optimization_routes":[]},"source_candidat)"
      R"(e":{"title":"Lamp","product_url":"https://p/1","supplier_name":"Acme","store_url":"https://acme/","price)"
      R"(":"US$2","moq":"10","image":"https://img/1","source":"search","rank":1,"search_metadata":{"page":2,"quer)"
      R"(y":"lamp"}}},"own_store":{"candidate":{"supplier_name":"Acme","store_url":"https://acme/","company_id":")"
      R"(c1","main_products":"lamps","location":"CN","years":"5","badges":null,"business_type":"maker","review_co)"
      R"(unt":12,"store_score":4.5,"star_level":"gold","source":"gmv","rank":2,"selection_reason":"top seller","d)"
      R"(ata_compass_metrics":{"uv":3}},"profile":{"store_id":"acme","store_url":"","supplier_name":"","homepage_)"
      R"(title":"","floor_signals":["banner"],"structural_floor_count":3,"trust_signals":null,"images":null,"prod)"
      R"(uct_list_url":"","positioning_signals":null,"certification_signals":null,"homepage_deep_dive":{"decorati)"
      R"(on":{"source":"decoration","status":"ok","warnings":["w"],"store_identity":"","tenure_and_rating":"","pl)"
      R"(atform_level":"","certifications":"","ability_tags":["oem"],"component_count":4,"layout_count":0,"grid_c)"
      R"(ount":0,"module_count":0,"module_composition":null,"media":null,"theme_color":"","background_image_statu)"
      R"(s":"","language":"","visual_assets":[{"kind":"banner","url":"https://img/b","status":"ok"}],"outbound_li)"
      R"(nks":[{"label":"About","url":"https://acme/about"}]},"floor_count":2,"floor_sequence":null,"detected_mod)"
      R"(ules":null,"missing_modules":null,"design_style_tags":null,"trust_layers":null,"conversion_focus":null,")"
      R"(image_asset_count":0,"replicable_moves":["video"]},"collected_at":"2026-01-01T00:00:00Z"},"products":[{")"
      R"(product_id":"p1","rank":1,"title":"Lamp","product_url":"https://p/1","price":"US$2","moq":"10","image":")"
      R"(https://img/1","keyword_matched":true,"raw_visible_text":"text"}],"benchmark_score":{"score":81.5,"compo)"
      R"(nents":{"assets":20,"trust":30},"reason":"strong"},"status":{"store_url":"https://acme/","status":"compl)"
      R"(ete","started_at":"t0","finished_at":"t1","worker_id":"w1","errors":["e"],"data_quality":{"homepage_deep)"
      R"(_dive":"full","product_samples":3,"keyword_matched_samples":2,"keyword_fallback_samples":1,"trust_signal)"
      R"(s":4}}},"bound_own_store_metrics":{"role":"own","object_key":"k","identity_mode":"login","status":"bound)"
      R"(","data_compass_metrics":{"uv":1}},"products":[{"product_id":"p1","product_url":"","title":"Lamp","price)"
      R"(":"","moq":"","supplier_name":"","store_url":"","images":["https://img/1"],"attributes":[],"selling_poin)"
      R"(ts":null,"detail_blocks":null,"certification_signals":null,"customization_signals":null,"logistics_signa)"
      R"(ls":null,"extraction_confidence":"high","collected_at":"","visual_analysis":{"image_count":2,"image_samp)"
      R"(le_urls":["https://img/1"],"main_image_types":[],"detail_module_sequence":[],"parameter_table_signals":[)"
      R"(],"selling_point_signals":[],"certification_display":[],"asset_gaps":["video"],"optimization_routes":[]})"
      R"(,"source_candidate":{"title":"Lamp","product_url":"https://p/1","supplier_name":"Acme","store_url":"http)"
      R"(s://acme/","price":"US$2","moq":"10","image":"https://img/1","source":"search","rank":1,"search_metadata)"
      R"(":{"page":2,"query":"lamp"}}}],"stores":[{"candidate":{"supplier_name":"Acme","store_url":"https://acme/)"
      R"(","company_id":"c1","main_products":"lamps","location":"CN","years":"5","badges":null,"business_type":"m)"
      R"(aker","review_count":12,"store_score":4.5,"star_level":"gold","source":"gmv","rank":2,"selection_reason")"
      R"(:"top seller","data_compass_metrics":{"uv":3}},"profile":{"store_id":"acme","store_url":"","supplier_nam)"
      R"(e":"","homepage_title":"","floor_signals":["banner"],"structural_floor_count":3,"trust_signals":null,"im)"
      R"(ages":null,"product_list_url":"","positioning_signals":null,"certification_signals":null,"homepage_deep_)"
      R"(dive":{"decoration":{"source":"decoration","status":"ok","warnings":["w"],"store_identity":"","tenure_an)"
      R"(d_rating":"","platform_level":"","certifications":"","ability_tags":["oem"],"component_count":4,"layout_)"
      R"(count":0,"grid_count":0,"module_count":0,"module_composition":null,"media":null,"theme_color":"","backgr)"
      R"(ound_image_status":"","language":"","visual_assets":[{"kind":"banner","url":"https://img/b","status":"ok)"
      R"("}],"outbound_links":[{"label":"About","url":"https://acme/about"}]},"floor_count":2,"floor_sequence":nu)"
      R"(ll,"detected_modules":null,"missing_modules":null,"design_style_tags":null,"trust_layers":null,"conversi)"
      R"(on_focus":null,"image_asset_count":0,"replicable_moves":["video"]},"collected_at":"2026-01-01T00:00:00Z")"
      R"(},"products":[{"product_id":"p1","rank":1,"title":"Lamp","product_url":"https://p/1","price":"US$2","moq)"
      R"(":"10","image":"https://img/1","keyword_matched":true,"raw_visible_text":"text"}],"benchmark_score":{"sc)"
      R"(ore":81.5,"components":{"assets":20,"trust":30},"reason":"strong"},"status":{"store_url":"https://acme/")"
      R"(,"status":"complete","started_at":"t0","finished_at":"t1","worker_id":"w1","errors":["e"],"data_quality")"
      R"(:{"homepage_deep_dive":"full","product_samples":3,"keyword_matched_samples":2,"keyword_fallback_samples")"
      R"(:1,"trust_signals":4}}}],"recommendations":[{"priority":"high","theme":"assets","evidence":"few images",)"
      R"("action":"add video"}],"sources":[{"phase":"search","source":"web","status":"ok","note":"n"}],"collectio)"
      R"(n_quality":{"store_product_samples":1,"store_samples_keyword_matched":2,"store_samples_keyword_fallback")"
      R"(:3,"store_samples_with_price":4,"store_samples_with_moq":5,"product_detail_attempted":6,"product_detail_)"
      R"(succeeded":7,"product_detail_recovered":8,"product_detail_failed":9,"products_with_price":10,"products_w)"
      R"(ith_moq":11},"coverage":{"required":3,"attempted":3,"complete":2,"partial":1,"failed":0,"missing":0,"sta)"
      R"(tus":"partial"}})");

  // The sparse case: one default product, two default stores and one default metrics record, so
  // nested defaults are checked and not just the empty outer lists. OwnProduct stays unset, and
  // own_product is missing from the text.
  AnalysisResult empty;
  empty.Products.emplace_back();
  // Switches the lists of the visual analysis from empty lists to null. The image count is not
  // affected and is still written as 0.
  empty.Products.back().VisualAnalysis.Empty = true;
  empty.Stores.emplace_back();
  // A set pointer to a default store is still written in full, so presence depends on the pointer
  // and not on the content. Inside it, empty texts such as company_id and selection_reason are
  // dropped, while store_url and location stay as empty strings.
  empty.OwnStore = std::make_shared<StoreBenchmark>();
  // The pointer is set but holds a JSON null, and the expected text has no data_compass_metrics
  // key: a null value counts as absent here, just as an unset one would.
  empty.BoundOwnStoreMetrics = std::make_shared<BoundOwnStoreMetrics>(BoundOwnStoreMetrics{"", "", "", "", any("null")});
  // Empty lists differ by record: store errors, products and badges give an empty list, while
  // floor_signals and trust_signals give null. The score keeps its decimal part and reads 0.0.
  EXPECT_EQ(ojson(empty).dump(),
      R"({"metadata":{"created_at":"","run_id":"","input_fingerprint":"","mode":"","keyword":"","cdp_url":"","bro)"
      R"(wser_mode":"","analysis_focus":"","benchmark_count":0,"required_count":0,"products_per_store":0,"confide)"
      R"(nce":"","runtime":""},"own_store":{"candidate":{"supplier_name":"","store_url":"","main_products":"","lo)"
      R"(cation":"","years":"","badges":[],"source":"","rank":0},"profile":{"store_id":"","store_url":"","supplie)"
      R"(r_name":"","homepage_title":"","floor_signals":null,"structural_floor_count":0,"trust_signals":null,"ima)"
      R"(ges":null,"product_list_url":"","positioning_signals":null,"certification_signals":null,"homepage_deep_d)"
      R"(ive":{"floor_count":0,"floor_sequence":null,"detected_modules":null,"missing_modules":null,"design_style)"
      R"(_tags":null,"trust_layers":null,"conversion_focus":null,"image_asset_count":0,"replicable_moves":null},")"
      R"(collected_at":""},"products":[],"benchmark_score":{"score":0.0,"components":{},"reason":""},"status":{"s)"
      R"(tore_url":"","status":"","started_at":"","finished_at":"","worker_id":"","errors":[],"data_quality":{"ho)"
      R"(mepage_deep_dive":"","product_samples":0,"keyword_matched_samples":0,"keyword_fallback_samples":0,"trust)"
      R"(_signals":0}}},"bound_own_store_metrics":{"role":"","object_key":"","identity_mode":"","status":""},"pro)"
      R"(ducts":[{"product_id":"","product_url":"","title":"","price":"","moq":"","supplier_name":"","store_url":)"
      R"("","images":null,"attributes":null,"selling_points":null,"detail_blocks":null,"certification_signals":nu)"
      R"(ll,"customization_signals":null,"logistics_signals":null,"extraction_confidence":"","collected_at":"","v)"
      R"(isual_analysis":{"image_count":0,"image_sample_urls":null,"main_image_types":null,"detail_module_sequenc)"
      R"(e":null,"parameter_table_signals":null,"selling_point_signals":null,"certification_display":null,"asset_)"
      R"(gaps":null,"optimization_routes":null}}],"stores":[{"candidate":{"supplier_name":"","store_url":"","main)"
      R"(_products":"","location":"","years":"","badges":[],"source":"","rank":0},"profile":{"store_id":"","store)"
      R"(_url":"","supplier_name":"","homepage_title":"","floor_signals":null,"structural_floor_count":0,"trust_s)"
      R"(ignals":null,"images":null,"product_list_url":"","positioning_signals":null,"certification_signals":null)"
      R"(,"homepage_deep_dive":{"floor_count":0,"floor_sequence":null,"detected_modules":null,"missing_modules":n)"
      R"(ull,"design_style_tags":null,"trust_layers":null,"conversion_focus":null,"image_asset_count":0,"replicab)"
      R"(le_moves":null},"collected_at":""},"products":[],"benchmark_score":{"score":0.0,"components":{},"reason")"
      R"(:""},"status":{"store_url":"","status":"","started_at":"","finished_at":"","worker_id":"","errors":[],"d)"
      R"(ata_quality":{"homepage_deep_dive":"","product_samples":0,"keyword_matched_samples":0,"keyword_fallback_)"
      R"(samples":0,"trust_signals":0}}}],"recommendations":[],"sources":[],"collection_quality":{"store_product_)"
      R"(samples":0,"store_samples_keyword_matched":0,"store_samples_keyword_fallback":0,"store_samples_with_pric)"
      R"(e":0,"store_samples_with_moq":0,"product_detail_attempted":0,"product_detail_succeeded":0,"product_detai)"
      R"(l_recovered":0,"product_detail_failed":0,"products_with_price":0,"products_with_moq":0},"coverage":{"req)"
      R"(uired":0,"attempted":0,"complete":0,"partial":0,"failed":0,"missing":0,"status":""}})");
}

// Checks the summary and the timeout record, each once with values and once with defaults, so the
// optional keys can be read off by comparing the two texts.
TEST(Records, SummaryAndTimeoutBytes) {
  CollectSummary s;
  s.Mode = "keyword";
  // Stores is left at zero next to this 3, and the expected text still has it: both counts are
  // written whatever their value.
  s.Products = 3;
  s.Concurrency = 2;
  s.WorkerCDPURLs = {"http://w1"};
  // Inserted as b, then a, and expected as a, then b, which makes the output independent of the
  // order in which fragments were added.
  s.ReportFragments = {{"b", "b.md"}, {"a", "a.md"}};
  s.ReportFragmentIndex = {{"a", "a.md", {"stores"}, 120, "ab"}};
  s.ExcelPath = "x.xlsx";
  // The message is written only when it has text. With this value it follows the path; in the
  // default summary the status ends after the path.
  s.ExcelStatus = {true, "x.xlsx", "written"};
  s.CollectionWarnings = {"slow"};
  s.RunStatus = "published";
  EXPECT_EQ(ojson(s).dump(),
      R"({"mode":"keyword","products":3,"stores":0,"concurrency":2,"worker_cdp_urls":["http://w1"],"data_path":"")"
      R"(,"report_facts_path":"","report_fragments":{"a":"a.md","b":"b.md"},"report_fragment_index":[{"id":"a","p)"
      R"(ath":"a.md","contains":["stores"],"bytes":120,"sha256":"ab"}],"excel_path":"x.xlsx","artifacts_status_path)"
      R"(":"","current_manifest_path":"","snapshot_path":"","run_id":"","input_fingerprint":"","excel_status":{"o)"
      R"(k":true,"path":"x.xlsx","message":"written"},"collection_quality":{"store_product_samples":0,"store_samp)"
      R"(les_keyword_matched":0,"store_samples_keyword_fallback":0,"store_samples_with_price":0,"store_samples_wi)"
      R"(th_moq":0,"product_detail_attempted":0,"product_detail_succeeded":0,"product_detail_recovered":0,"produc)"
      R"(t_detail_failed":0,"products_with_price":0,"products_with_moq":0},"coverage":{"required":0,"attempted":0)"
      R"(,"complete":0,"partial":0,"failed":0,"missing":0,"status":""},"final_report_instruction":"","collection_)"
      R"(warnings":["slow"],"run_status":"published"})");
  // Compared with the filled text, the default drops the worker addresses, the concurrency, both
  // fragment members, excel_path, the warnings and run_status. The other paths stay as empty
  // strings.
  EXPECT_EQ(ojson(CollectSummary{}).dump(),
      R"({"mode":"","products":0,"stores":0,"data_path":"","report_facts_path":"","artifacts_status_path":"","cur)"
      R"(rent_manifest_path":"","snapshot_path":"","run_id":"","input_fingerprint":"","excel_status":{"ok":false,)"
      R"("path":""},"collection_quality":{"store_product_samples":0,"store_samples_keyword_matched":0,"store_samp)"
      R"(les_keyword_fallback":0,"store_samples_with_price":0,"store_samples_with_moq":0,"product_detail_attempte)"
      R"(d":0,"product_detail_succeeded":0,"product_detail_recovered":0,"product_detail_failed":0,"products_with_)"
      R"(price":0,"products_with_moq":0},"coverage":{"required":0,"attempted":0,"complete":0,"partial":0,"failed")"
      R"(:0,"missing":0,"status":""},"final_report_instruction":""})");

  // The 1 and 3 are completed and required stores. The three texts after the domain list are the
  // snapshot, data and spreadsheet paths, in that order.
  CollectionTimeoutError t{"stores", "90s", 1, 3, {"a.com"}, "snap", "data", "x.xlsx", true};
  EXPECT_EQ(ojson(t).dump(),
      R"({"timeout_phase":"stores","elapsed":"90s","completed_stores":1,"required_stores":3,"pending_domains":["a)"
      R"(.com"],"partial_snapshot_path":"snap","partial_data_path":"data","partial_excel_path":"x.xlsx","retry_al)"
      R"(lowed":true})");
  // The domain list and the three partial paths disappear when empty, but the store counts and
  // retry_allowed are written even as zero and false.
  EXPECT_EQ(ojson(CollectionTimeoutError{}).dump(),
      R"({"timeout_phase":"","elapsed":"","completed_stores":0,"required_stores":0,"retry_allowed":false})");
}

}  // namespace
}  // namespace sellbox::competitoranalysis
