// The sync request's exact bytes in a collect manifest and the exact faults
// its reader names: manifests on disk are read back by later builds.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "storeengine/sources/raw_pages.hpp"
#include "jsonstrict/json.hpp"

namespace sellbox::storeengine {
namespace {

using jsonstrict::Value;

// Fills the optional fields so that each shows up in the written text. The second file reference
// is left mostly empty on purpose, to show which of its fields are then omitted.
LocalStoreAnalyticsSyncRequest sagoldFullRequest() {
  LocalStoreAnalyticsSyncRequest r;
  r.Dataset = "orders";
  r.ArtifactMode = "delta";
  r.ApplyMode = "upsert";
  r.BusinessKeys = {"order_id", "line"};
  r.BaseRunID = "run-0";
  r.SourcePaths = {"raw/a.json", "raw/b.json"};
  r.SourceIdentityPath = "raw/identity.json";
  r.EffectiveFetchWindow = {"2026-01-01", "2026-01-31"};
  LocalStoreAnalyticsFileReference file;
  file.Path = "raw/a.json";
  file.Bytes = 12;
  // A SHA-256 digest in hex is 64 characters long; a repeated letter has the right length and is
  // easy to spot in the output.
  file.SHA256 = std::string(64, 'a');
  file.AdapterName = "orders_list";
  file.AdapterRole = "primary";
  file.Importable = true;
  file.Lineage = Value{{"page", 1}};
  // Set by position, so the values follow the order of the struct's fields: path, bytes, digest,
  // adapter name, adapter role, importable, lineage. Reordering those fields would change what
  // this line means.
  r.SourceFiles = {file, LocalStoreAnalyticsFileReference{"raw/b.json", 3, std::string(64, 'b'), "", "", false,
                                                          Value::object()}};
  LocalStoreAnalyticsSourceAdapter adapter;
  adapter.Name = "orders_list";
  adapter.Role = "primary";
  adapter.CandidatePaths = {"orders list"};
  r.SourceAdapters = {adapter};
  r.SourceOrder = {"orders_list"};
  r.AggregateMode = "sum";
  r.AdvisorRegionDimensions = {"country"};
  return r;
}

TEST(SyncRequestGoldenTest, WritesTheSameBytes) {
  // Key order is pinned along with the values. The second file keeps only path, bytes and digest:
  // its empty adapter name and role, false importable flag and empty lineage are not written.
  EXPECT_EQ(jsonstrict::Encode(localStoreAnalyticsSyncRequestJSON(sagoldFullRequest())), "{\"dataset\":\"orders\",\"artifact_mode\":\"delta\",\"apply_mode\":\"upsert\",\"business_keys\":[\"order_id\",\"line\"],\"base_run_id\":\"run-0\",\"source_paths\":[\"raw/a.json\",\"raw/b.json\"],\"source_identity_path\":\"raw/identity.json\",\"effective_fetch_window\":{\"start_date\":\"2026-01-01\",\"end_date\":\"2026-01-31\"},\"source_files\":[{\"path\":\"raw/a.json\",\"bytes\":12,\"sha256\":\"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\",\"adapter_name\":\"orders_list\",\"adapter_role\":\"primary\",\"importable\":true,\"lineage\":{\"page\":1}},{\"path\":\"raw/b.json\",\"bytes\":3,\"sha256\":\"bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb\"}],\"source_adapters\":[{\"name\":\"orders_list\",\"role\":\"primary\",\"candidate_paths\":[\"orders list\"]}],\"source_order\":[\"orders_list\"],\"aggregate_mode\":\"sum\",\"advisor_region_dimensions\":[\"country\"]}");
  // An empty request still writes its empty texts and lists, and a missing start date becomes
  // null. Only the base run and the advisor region dimensions disappear.
  EXPECT_EQ(jsonstrict::Encode(localStoreAnalyticsSyncRequestJSON(LocalStoreAnalyticsSyncRequest{})), "{\"dataset\":\"\",\"artifact_mode\":\"\",\"apply_mode\":\"\",\"business_keys\":[],\"source_paths\":[],\"source_identity_path\":\"\",\"effective_fetch_window\":{\"start_date\":null,\"end_date\":\"\"},\"source_files\":[],\"source_adapters\":[],\"source_order\":[],\"aggregate_mode\":\"\"}");
}

TEST(SyncRequestGoldenTest, ReadsBackWhatItWroteButTheAdapters) {
  const auto full = sagoldFullRequest();
  auto back = localStoreAnalyticsSyncRequestFromJSON(localStoreAnalyticsSyncRequestJSON(full), 0);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_TRUE(back->SourceAdapters.empty());
  // The reader leaves the adapters out, so they are put back before comparing. Any other written
  // field lost in reading would then show up as a difference.
  back->SourceAdapters = full.SourceAdapters;
  EXPECT_EQ(localStoreAnalyticsSyncRequestJSON(*back), localStoreAnalyticsSyncRequestJSON(full));

  // Shows what the reader tolerates: an unknown key, a source_adapters value of the wrong type,
  // null in place of a value, and fields that are absent. Each leaves the default behind.
  auto lenient = localStoreAnalyticsSyncRequestFromJSON(
      *jsonstrict::Decode(R"({"dataset":"d","zz":1,"source_adapters":"any","base_run_id":null,
                              "effective_fetch_window":null,"source_files":null,"business_keys":null})"),
      3);
  ASSERT_TRUE(lenient) << lenient.error().Text();
  EXPECT_EQ(lenient->Dataset, "d");
  EXPECT_TRUE(lenient->BusinessKeys.empty());
  EXPECT_EQ(lenient->EffectiveFetchWindow, LocalStoreAnalyticsRequestedWindow{});
}

TEST(SyncRequestGoldenTest, NamesTheSameFaults) {
  // Rows with two faults fix the order of checking: texts and lists come first, then the window,
  // then the source files. So a bad source_order is named before a bad window, and a bad window
  // before bad source files. A window that is no object is reported as requested_window, not under
  // its JSON key. Unlike the request itself, a file reference refuses unknown fields.
  const std::pair<const char*, const char*> cases[] = {
      {"[]", "manifest sync_requests[7]: expected an object"},
      {"null", "manifest sync_requests[7]: expected an object"},
      {R"({"dataset":1})", "manifest sync_requests[7]: field dataset: expected a text"},
      {R"({"apply_mode":[]})", "manifest sync_requests[7]: field apply_mode: expected a text"},
      {R"({"business_keys":"k"})", "manifest sync_requests[7]: field business_keys: expected a list of texts"},
      {R"({"business_keys":["k",null]})", "manifest sync_requests[7]: field business_keys: expected a list of texts"},
      {R"({"source_paths":[1]})", "manifest sync_requests[7]: field source_paths: expected a list of texts"},
      {R"({"aggregate_mode":true,"dataset":2})", "manifest sync_requests[7]: field dataset: expected a text"},
      {R"({"effective_fetch_window":5,"source_order":5})", "manifest sync_requests[7]: field source_order: expected a list of texts"},
      {R"({"source_files":5,"advisor_region_dimensions":[1]})", "manifest sync_requests[7]: field advisor_region_dimensions: expected a list of texts"},
      {R"({"source_files":5,"effective_fetch_window":5})", "manifest sync_requests[7]: field requested_window: expected an object"},
      {R"({"effective_fetch_window":{"end_date":1}})", "manifest sync_requests[7]: field end_date: expected a text"},
      {R"({"effective_fetch_window":{"start_date":5,"end_date":"2026-01-01"}})", "manifest sync_requests[7]: field start_date: expected a date text or null"},
      {R"({"source_files":{}})", "manifest sync_requests[7]: field source_files: expected a list of file references"},
      {R"({"source_files":[5]})", "manifest sync_requests[7]: field source_files: file reference must be a JSON object"},
      {R"({"source_files":[{"path":1}]})", "manifest sync_requests[7]: field source_files: file reference field path has the wrong type"},
      {R"({"source_files":[{"path":"p","bytes":1,"sha256":"s","extra":1}]})", "manifest sync_requests[7]: field source_files: file reference has unknown field \"extra\""},
  };
  for (const auto& [text, want] : cases) {
    // The 7 is the request's position in the manifest and must come back in each message. The
    // texts are all valid JSON, so it is the reader that fails, not the decoder.
    auto got = localStoreAnalyticsSyncRequestFromJSON(*jsonstrict::Decode(text), 7);
    ASSERT_FALSE(got) << text;
    EXPECT_EQ(got.error().Text(), want) << text;
  }
}

}  // namespace
}  // namespace sellbox::storeengine
