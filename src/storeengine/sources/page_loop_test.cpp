// Pins one source adapter's page loop: the frozen schema hash of a selection, ephemeral params that drop only secret
// placeholders, paging until exhausted with a save before every request, the page limit, repeated and empty pages,
// and the evidence failures leave. SapageLoopTest is a CollectRunTest that reads the checkpoint back as a resume
// would (manifest file plus page ledger); sapageLoopListAdapter is a page-numbered adapter of no catalog dataset.
#include "storeengine/sources/page_loop.hpp"

#include "storeengine/collect/adapter_run.hpp"
#include "storeengine/collect/run_ledger.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "storeengine/sources/source_request.hpp"
#include "storeengine/test_support.hpp"
#include "ctx/context.hpp"
#include "output/files.hpp"
#include "strutil/scoped_temp_dir.hpp"
#include "strutil/sha256.hpp"

namespace sellbox::storeengine {
namespace {

namespace fs = std::filesystem;
namespace chr = std::chrono;
using Value = jsonstrict::Value;

// Sixty-four hex digits, so a page built with the default is taken at its word and no hash is
// derived for it.
const std::string kSapageLoopHash(64, 'a');
constexpr const char* kSapageLoopCommand = "ulvo.test.list";

Value sapageLoopJSON(const std::string& text) { return storetest::ParseJSON(text); }
std::string sapageLoopWhy(const errors::Error& err) { return storetest::ReasonPath(err); }

// The defaults describe a page that proves a full selection. A test overrides the hash to force a
// derived one, or the command to get a page that is refused.
LocalStoreAnalyticsSourcePage sapageLoopPage(const std::string& raw, const std::string& hash = kSapageLoopHash,
                                             const std::string& command = kSapageLoopCommand) {
  return storetest::SourcePage(raw, command, hash);
}

// A page-numbered list adapter of no catalog dataset: every shape passes,
// only pagination and business keys are checked.
LocalStoreAnalyticsSourceAdapter sapageLoopListAdapter() {
  LocalStoreAnalyticsSourceAdapter adapter;
  adapter.Name = "test_list";
  adapter.Role = "primary";
  adapter.CandidatePaths = {kSapageLoopCommand};
  LocalStoreAnalyticsPaginationAdapter paging;
  paging.Kind = "page";
  paging.ItemsPaths = {"items"};
  paging.PageParam = "page";
  paging.PageSizeParam = "size";
  paging.TotalPaths = {"total"};
  // This size counts when the parameters carry none: for {"page":1} a page of two items is full
  // and paging goes on, while a page of one item is short and ends it.
  paging.DefaultPageSize = 2;
  adapter.Pagination = paging;
  return adapter;
}

LocalStoreAnalyticsSourceAdapter sapageLoopTaskAdapter() { return storetest::TaskAdapter(kSapageLoopCommand); }

using SapageLoopInvoker = storetest::RecordingSourceInvoker;

TEST(SapageLoopSelection, FrozenSchemaHash) {
  auto adapter = sapageLoopListAdapter();
  // Without pagination the encoded adapter holds just its name, role, candidate paths and static
  // parameters, which keeps the expected text below short enough to write out by hand.
  adapter.Pagination.reset();
  adapter.StaticParams = sapageLoopJSON(R"({"b":1,"a":"<&>"})");
  // The hash of the compact {command_path, adapter} text: adapter fields in
  // their order, parameter keys sorted, HTML characters escaped.
  const std::string derived =
      strutil::SHA256Hex(R"({"command_path":"ulvo.test.list","adapter":{"name":"test_list","role":"primary",)"
                        R"("candidate_paths":["ulvo.test.list"],"static_params":{"a":"\u003c\u0026\u003e","b":1}}})");
  // Upper-case digits are accepted and keep their case. Of the cases that fall back to the derived
  // hash, one has 63 digits and another has the right length but ends in "g", so both the length
  // and the alphabet are tested.
  const std::string upper(64, 'F');
  struct Case {
    std::string given;
    std::string want;
  } cases[] = {
      {"  " + upper + "\n", upper}, {kSapageLoopHash, kSapageLoopHash}, {"", derived},
      {"schema-v2", derived},       {upper.substr(1), derived},         {std::string(63, 'a') + "g", derived},
  };
  for (const auto& c : cases) {
    auto frozen = freezeLocalStoreAnalyticsSourceSelection(adapter, sapageLoopPage("{}", c.given));
    ASSERT_TRUE(frozen.has_value()) << c.given;
    EXPECT_EQ(frozen->CommandPath, kSapageLoopCommand);
    EXPECT_EQ(frozen->SchemaHash, c.want) << c.given;
  }

  // Key order of the parameters does not matter; the command path does.
  auto reordered = adapter;
  reordered.StaticParams = sapageLoopJSON(R"({"a":"<&>","b":1})");
  EXPECT_EQ(freezeLocalStoreAnalyticsSourceSelection(reordered, sapageLoopPage("{}", ""))->SchemaHash, derived);
  // The adapter is the same as in the first case, so the difference can only come from the command
  // path in the hashed document.
  EXPECT_NE(freezeLocalStoreAnalyticsSourceSelection(adapter, sapageLoopPage("{}", "", "ulvo.other"))->SchemaHash,
            derived);
}

TEST(SapageLoopRequest, EphemeralParamsDropOnlySecretPlaceholders) {
  // Each half of the drop rule is tried alone: "note" holds the marker under an ordinary key and
  // "password" holds a real value under a sensitive one, and both stay. The nested "cookie" and
  // the "token" inside a list element show that the walk goes through objects and arrays.
  const auto got = localStoreAnalyticsEphemeralParams(
      sapageLoopJSON(R"({"page":2,"accessToken":"[REDACTED]","note":"[REDACTED]","password":"real",)"
                     R"("filters":{"cookie":"[REDACTED]","q":"x","list":[{"token":"[REDACTED]","id":1}]}})"));
  EXPECT_EQ(got, sapageLoopJSON(R"({"page":2,"note":"[REDACTED]","password":"real",)"
                                R"("filters":{"q":"x","list":[{"id":1}]}})"));
}

TEST(SapageLoopRequest, InvokesOnePageAndRefusesOneWithoutCommand) {
  SapageLoopInvoker invoker;
  LocalStoreAnalyticsPlanDataset dataset;
  dataset.Dataset = "unlisted_dataset";
  const LocalStoreAnalyticsSourceSelection expected{kSapageLoopCommand, kSapageLoopHash};
  const auto params = sapageLoopJSON(R"({"page":3,"sessionToken":"[REDACTED]"})");

  invoker.script.push_back(sapageLoopPage(R"({"items":[]})"));
  // Sequence 7 and attempt 2 differ because both are plain 64-bit integers: swapped arguments
  // would still compile, and the checks below would show it.
  auto page = invokeLocalStoreAnalyticsAdapterPage(ctx::Context::Background(), &invoker, sapageLoopListAdapter(),
                                                   params, 7, dataset, 2, expected);
  ASSERT_TRUE(page.has_value()) << page.error().Text();
  ASSERT_EQ(invoker.requests.size(), 1U);
  const auto& request = invoker.requests[0];
  EXPECT_EQ(request.Dataset, "unlisted_dataset");
  EXPECT_EQ(request.Adapter.Name, "test_list");
  EXPECT_EQ(*request.Params, sapageLoopJSON(R"({"page":3})"));
  EXPECT_FALSE(request.Poll.has_value());
  EXPECT_EQ(request.Attempt, 2);
  EXPECT_EQ(request.PageSequence, 7);
  EXPECT_EQ(request.ExpectedSelection, expected);

  // Two blanks in place of the path, since the test for a missing command looks at the trimmed
  // text. An otherwise good hash does not save the page.
  invoker.script.push_back(sapageLoopPage("{}", kSapageLoopHash, "  "));
  auto missing = invokeLocalStoreAnalyticsAdapterPage(ctx::Context::Background(), &invoker, sapageLoopListAdapter(),
                                                      params, 8, dataset, 1, std::nullopt);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(sapageLoopWhy(missing.error()), "source_contract_invalid/source_selection_missing");
  EXPECT_EQ(missing.error().Find()->Message, "source adapter \"test_list\" did not return a frozen command selection");

  // An invoker error must come back as it was, without a wrapper or a new reason, so that callers
  // still see the original cause.
  const auto upstream = errors::New("tool unavailable");
  invoker.script.push_back(std::unexpected(upstream));
  auto failed = invokeLocalStoreAnalyticsAdapterPage(ctx::Context::Background(), &invoker, sapageLoopListAdapter(),
                                                     params, 9, dataset, 1, std::nullopt);
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().SameValue(upstream));

  // A null invoker is a legal argument here: it gives a reasoned error and is not dereferenced.
  auto unavailable = invokeLocalStoreAnalyticsAdapterPage(ctx::Context::Background(), nullptr, sapageLoopListAdapter(),
                                                          params, 9, dataset, 1, std::nullopt);
  ASSERT_FALSE(unavailable.has_value());
  EXPECT_EQ(sapageLoopWhy(unavailable.error()), "source_runtime_unavailable/source_invoker_unavailable");
}

// Fixture with one dataset and one adapter. Use sets both up with a fresh checkpoint, Run drives
// the loop on them, and Entry, Checkpoint and SavedCheckpoint then show the result in memory and
// on disk.
class SapageLoopTest : public storetest::CollectRunTest {
 protected:
  void SetUp() override {
    CollectRunTest::SetUp();
    Use("unlisted_dataset", {"order_id"}, sapageLoopListAdapter());
  }

  // Starts a new dataset entry with an empty checkpoint. The invoker's script and recorded
  // requests are left alone, so tests that loop over cases reset those themselves. References
  // taken from Entry() or Checkpoint() before this call are invalid after it.
  void Use(const std::string& dataset, std::vector<std::string> keys, LocalStoreAnalyticsSourceAdapter adapter) {
    dataset_ = {};
    dataset_.Dataset = dataset;
    dataset_.BusinessKeys = std::move(keys);
    // The adapter is copied here and moved only in the next statement, so the dataset and adapter_
    // hold equal adapters.
    dataset_.SourceAdapters = {adapter};
    adapter_ = std::move(adapter);
    run_.Manifest.Datasets.clear();
    LocalStoreAnalyticsDatasetManifest entry;
    entry.Dataset = dataset;
    entry.Checkpoint = newLocalStoreAnalyticsCheckpoint(adapter_.Name);
    run_.Manifest.Datasets.push_back(std::move(entry));
  }

  // Returns true when the adapter finished and false when it stopped without error on a detached
  // task. The page limit is the normal one unless a test lowers it.
  std::expected<bool, errors::Error> Run(const std::string& params,
                                         std::int64_t maxPages = kLocalStoreAnalyticsMaxSourcePages) {
    return executeLocalStoreAnalyticsAdapter(ctx::Context::Background(), run_, Entry(), adapter_,
                                             sapageLoopJSON(params), dataset_, deps_, maxPages);
  }

  LocalStoreAnalyticsDatasetManifest& Entry() { return run_.Manifest.Datasets[0]; }
  // Relies on Use having given the entry a checkpoint; the optional is not tested here.
  LocalStoreAnalyticsCheckpoint& Checkpoint() { return *Entry().Checkpoint; }

  // The checkpoint as the last save wrote it (the manifest file and the
  // page ledger beside it, as a resume reads them).
  Value SavedCheckpoint() const {
    const std::string text = strutil::ReadTestFile(run_.ManifestPath);
    auto manifest = decodeLocalStoreAnalyticsManifest(text);
    if (!manifest) return Value();
    auto folded = foldLocalStoreAnalyticsRunLedger(run_.Workspace, run_.ManifestPath, text, *manifest);
    if (!folded) return Value();
    auto encoded = encodeLocalStoreAnalyticsJSON(localStoreAnalyticsManifestJSON(*folded));
    auto saved = jsonstrict::Decode(*encoded);
    if (!saved) return Value();
    return (*saved)["datasets"][0]["checkpoint"];
  }

  std::vector<std::int64_t> Attempts() const {
    std::vector<std::int64_t> out;
    for (const auto& r : invoker_->requests) out.push_back(r.Attempt);
    return out;
  }
  std::vector<std::int64_t> Sequences() const {
    std::vector<std::int64_t> out;
    for (const auto& r : invoker_->requests) out.push_back(r.PageSequence);
    return out;
  }

  LocalStoreAnalyticsPlanDataset dataset_;
  LocalStoreAnalyticsSourceAdapter adapter_;
};

TEST_F(SapageLoopTest, PagesUntilExhaustedSavingBeforeEveryRequest) {
  // The total is 3: page 1 brings two items and page 2 the third, so the loop ends with the count
  // reached and asks for no third page.
  invoker_->script.push_back(sapageLoopPage(R"({"items":[{"orderId":"b"},{"orderId":"a"}],"total":3})"));
  invoker_->script.push_back(sapageLoopPage(R"({"items":[{"orderId":"c"}],"total":3})"));
  std::vector<Value> savedAtRequest;
  // The hook reads the disk from inside the invocation. What it sees must therefore have been
  // saved before the request went out, which a look at the file after the run could not prove.
  invoker_->onInvoke = [&](const LocalStoreAnalyticsSourceRequest&) { savedAtRequest.push_back(SavedCheckpoint()); };

  auto finished = Run(R"({"page":1,"size":2})");
  ASSERT_TRUE(finished.has_value()) << finished.error().Text();
  EXPECT_TRUE(*finished);

  EXPECT_EQ(Attempts(), (std::vector<std::int64_t>{1, 2}));
  EXPECT_EQ(Sequences(), (std::vector<std::int64_t>{1, 2}));
  // No page has proved a selection before the first request. The second request carries what the
  // first page proved, so a source that switched command or schema between pages could be noticed.
  EXPECT_FALSE(invoker_->requests[0].ExpectedSelection.has_value());
  EXPECT_EQ(invoker_->requests[1].ExpectedSelection,
            (LocalStoreAnalyticsSourceSelection{kSapageLoopCommand, kSapageLoopHash}));
  EXPECT_EQ(*invoker_->requests[1].Params, sapageLoopJSON(R"({"page":2,"size":2})"));
  // The file already named the page in flight when it was requested.
  ASSERT_EQ(savedAtRequest.size(), 2U);
  EXPECT_EQ(savedAtRequest[0]["page_sequence"], 1);
  EXPECT_EQ(savedAtRequest[0]["next_params"], sapageLoopJSON(R"({"page":1,"size":2})"));
  EXPECT_EQ(savedAtRequest[1]["page_sequence"], 2);
  EXPECT_EQ(savedAtRequest[1]["next_params"], sapageLoopJSON(R"({"page":2,"size":2})"));
  // The two items of page 1 are already counted on disk when page 2 is requested, so a crash at
  // that moment would not lose them.
  EXPECT_EQ(savedAtRequest[1]["items_seen"], 2);

  const auto& cp = Checkpoint();
  // Absent next parameters mark a finished variant. The sequence stays at 2, the last page
  // requested, and does not move on to a page that will not be asked for.
  EXPECT_FALSE(cp.NextParams.has_value());
  EXPECT_EQ(cp.PageSequence, 2);
  EXPECT_EQ(cp.ItemsSeen, 3);
  EXPECT_EQ(cp.UniqueItems, 3);
  EXPECT_EQ(cp.CommandPath, kSapageLoopCommand);
  // In memory the keys stay in the order found (the file holds them sorted);
  // they are the very keys of the set, each once.
  std::vector<std::string> keys(cp.SeenBusinessKeys.begin(), cp.SeenBusinessKeys.end());
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(std::adjacent_find(keys.begin(), keys.end()), keys.end());
  for (const auto& key : keys) EXPECT_TRUE(cp.SeenBusinessKeys.contains(key)) << key;
  // The announced total is kept in the checkpoint's bindings under the adapter's name, so it is
  // saved with the rest of the progress.
  EXPECT_EQ((*cp.Bindings)["pagination_total:test_list"], 3);

  ASSERT_EQ(Entry().Files.size(), 2U);
  // A raw file is named by its page sequence in six digits, then the adapter and the phase, so the
  // names sort in the order of the requests.
  EXPECT_EQ(Entry().SourcePaths,
            (std::vector<std::string>{"runs/r1/raw/unlisted_dataset/000001_test_list_source.json",
                                      "runs/r1/raw/unlisted_dataset/000002_test_list_source.json"}));
  const auto& second = Entry().Files[1];
  EXPECT_TRUE(second.Importable);
  EXPECT_EQ(second.Lineage["commandPath"], kSapageLoopCommand);
  EXPECT_EQ(second.Lineage["schemaHash"], kSapageLoopHash);
  EXPECT_EQ(second.Lineage["pageSequence"], 2);
  EXPECT_EQ(second.Lineage["phase"], "source");
  EXPECT_EQ(second.Lineage["params"], sapageLoopJSON(R"({"page":2,"size":2})"));
  // The evidence file holds the source's text byte for byte and not a re-encoded copy.
  EXPECT_EQ(strutil::ReadTestFile(run_.Workspace.Root + "/" + second.Path), R"({"items":[{"orderId":"c"}],"total":3})");
}

TEST_F(SapageLoopTest, StopsAtThePageLimitWithTheUnrequestedPageSaved) {
  // One item at size 1 makes each page full, and no total is announced, so nothing but the limit
  // can end the paging. The fourth scripted page would be served if a fourth request were made,
  // which the count of three requests below rules out.
  for (int i = 1; i <= 4; ++i) {
    invoker_->script.push_back(sapageLoopPage(R"({"items":[{"orderId":")" + std::to_string(i) + R"("}]})"));
  }
  auto finished = Run(R"({"page":1,"size":1})", 3);
  ASSERT_FALSE(finished.has_value());
  EXPECT_EQ(sapageLoopWhy(finished.error()), "pagination_incomplete/max_pages_reached");
  EXPECT_EQ(finished.error().Find()->Message, "source adapter \"test_list\" exceeded the 3-page safety limit");
  EXPECT_EQ(finished.error().Find()->Actions,
            std::vector<std::string>{
                "Resume from the persisted checkpoint after reviewing the upstream pagination contract."});
  EXPECT_EQ(invoker_->requests.size(), 3U);
  // The sequence counts pages requested, the parameters name the page to ask for next. After three
  // pages they read 3 and 4, and a resumption starts at page 4 without fetching page 3 again.
  EXPECT_EQ(Checkpoint().PageSequence, 3);
  EXPECT_EQ(*Checkpoint().NextParams, sapageLoopJSON(R"({"page":4,"size":1})"));
  EXPECT_EQ(SavedCheckpoint()["next_params"], sapageLoopJSON(R"({"page":4,"size":1})"));
  EXPECT_EQ(Entry().Files.size(), 3U);
}

TEST_F(SapageLoopTest, RepeatedPageIsRefusedEvenAsTheLastOne) {
  struct Case {
    const char* second;
    const char* want;  // "" for finished
  } cases[] = {
      // Page 2 is short, so the advance would end the variant.
      {R"({"items":[{"orderId":"a"}]})", "pagination_incomplete/business_page_repeated"},
      {R"({"items":[{"orderId":"b"},{"orderId":"a"}]})", "pagination_incomplete/business_page_repeated"},
      {R"({"items":[]})", ""},
      {R"({"items":[{"orderId":"a"},{"orderId":"c"}]})", "script exhausted"},
  };
  for (const auto& c : cases) {
    Use("unlisted_dataset", {"order_id"}, sapageLoopListAdapter());
    // The invoker is shared by the cases, so its record is cleared to keep one case's requests out
    // of the next.
    invoker_->requests.clear();
    invoker_->script = {sapageLoopPage(R"({"items":[{"orderId":"a"},{"orderId":"b"}]})"), sapageLoopPage(c.second)};
    auto finished = Run(R"({"page":1})");
    if (std::string(c.want).empty()) {
      ASSERT_TRUE(finished.has_value()) << c.second << ": " << finished.error().Text();
      EXPECT_TRUE(*finished);
    } else {
      ASSERT_FALSE(finished.has_value()) << c.second;
      const std::string why = sapageLoopWhy(finished.error());
      EXPECT_NE(why.find(c.want), std::string::npos) << c.second << ": " << why;
    }
    EXPECT_EQ(Entry().Files.size(), 2U) << c.second;  // the repeated page is kept as evidence
  }
}

TEST_F(SapageLoopTest, EmptyProductPageIsFetchedAgainAtMostTwice) {
  // The dataset's business keys and first adapter come from the real catalog, so this runs the
  // empty-page handling of an actual product adapter and not that of the test list adapter.
  auto [capability, known] = localStoreAnalyticsCapability("product_performance");
  ASSERT_TRUE(known);
  // No rows although two records are announced: the page contradicts itself, so it is neither
  // accepted as the end nor refused at once.
  const char* empty = R"({"data":{"data":[],"recordCount":2}})";
  const char* full = R"({"data":{"data":[{"productId":"p1","uvCnt":3},{"productId":"p2","uvCnt":1}],"recordCount":2}})";
  struct Case {
    std::vector<const char*> pages;
    std::string want;  // "" for finished
  } cases[] = {
      {{empty, empty, full}, ""},
      {{empty, full}, ""},
      {{empty, empty, empty}, "pagination_incomplete/empty_page_before_total"},
  };
  for (const auto& c : cases) {
    Use("product_performance", capability.BusinessKeys, capability.Adapters.at(0));
    invoker_->requests.clear();
    invoker_->script.clear();
    for (const char* p : c.pages) invoker_->script.push_back(sapageLoopPage(p));
    auto finished = Run(R"({"pageNo":1,"pageSize":20})");
    if (c.want.empty()) {
      ASSERT_TRUE(finished.has_value()) << finished.error().Text();
    } else {
      ASSERT_FALSE(finished.has_value());
      EXPECT_EQ(sapageLoopWhy(finished.error()), c.want);
    }
    std::vector<std::int64_t> attempts;
    // Each repeat is a new attempt at the same page: three fetches give attempts 1, 2, 3 and
    // sequences 1, 1, 1.
    for (std::size_t i = 0; i < c.pages.size(); ++i) attempts.push_back(static_cast<std::int64_t>(i) + 1);
    EXPECT_EQ(Attempts(), attempts);
    EXPECT_EQ(Sequences(), std::vector<std::int64_t>(c.pages.size(), 1));
    // Only the last fetch is evidence.
    ASSERT_EQ(Entry().Files.size(), 1U);
    // The empty and the full answer differ in length, so the byte count tells which of them was
    // kept.
    EXPECT_EQ(Entry().Files[0].Bytes, static_cast<std::int64_t>(std::string(c.pages.back()).size()));
  }
}

TEST_F(SapageLoopTest, DerivedSchemaHashHoldsAcrossPages) {
  // "v1" is no usable hash, so a hash is derived for each page. Both pages name the same command
  // and adapter, and the second must come to the same value or it would not match the selection
  // expected of it.
  invoker_->script.push_back(sapageLoopPage(R"({"items":[{"orderId":"a"},{"orderId":"b"}]})", "v1"));
  invoker_->script.push_back(sapageLoopPage(R"({"items":[]})", "v1"));
  auto finished = Run(R"({"page":1})");
  ASSERT_TRUE(finished.has_value()) << finished.error().Text();
  auto derived = freezeLocalStoreAnalyticsSourceSelection(adapter_, sapageLoopPage("{}", "v1"));
  ASSERT_TRUE(derived.has_value());
  // The next request expects the derived hash, not the source's own "v1"; the checkpoint and the
  // lineage of both files carry the same value.
  EXPECT_EQ(invoker_->requests[1].ExpectedSelection, *derived);
  EXPECT_EQ(Checkpoint().Selections.at("test_list"), *derived);
  for (const auto& file : Entry().Files) EXPECT_EQ(file.Lineage["schemaHash"], derived->SchemaHash);
}

TEST_F(SapageLoopTest, FailuresAndTheEvidenceTheyLeave) {
  struct Case {
    std::string name;
    std::vector<std::expected<LocalStoreAnalyticsSourcePage, errors::Error>> pages;
    std::string want;
    // Zero where the failure comes before there is an accepted answer: the invoker failed, or the
    // page named no command. In the total-changed case only the first page is stored.
    std::size_t files;            // raw pages stored in all
    // False when the payload itself was refused (no item list, a business failure). True when the
    // stored page was sound in shape and the run failed later, on its keys or totals.
    bool lastImportable = false;  // of the last stored page
  } cases[] = {
      {"invoker failure", {std::unexpected(errors::New("boom"))}, "plain:boom", 0},
      {"no command path",
       {sapageLoopPage("{}", kSapageLoopHash, "")},
       "source_contract_invalid/source_selection_missing",
       0},
      {"no item list", {sapageLoopPage(R"({"rows":{}})")}, "source_contract_invalid/pagination_items_missing", 1},
      {"business failure",
       {sapageLoopPage(R"({"success":false,"items":[]})")},
       "source_business_failure/business_success_false",
       1},
      {"total changed",
       {sapageLoopPage(R"({"items":[{"orderId":"a"},{"orderId":"b"}],"total":5})"),
        sapageLoopPage(R"({"items":[{"orderId":"c"}],"total":6})")},
       "pagination_incomplete/total_changed_between_pages",
       1,
       true},
      {"item without key",
       {sapageLoopPage(R"({"items":[{"orderId":" "}]})")},
       "source_completeness_invalid/business_key_missing",
       1,
       true},
      {"cannot advance",
       {sapageLoopPage(R"({"items":[{"orderId":"a"},{"orderId":"b"}],"total":1})")},
       "pagination_incomplete/total_contradiction",
       1,
       true},
  };
  for (auto& c : cases) {
    Use("unlisted_dataset", {"order_id"}, sapageLoopListAdapter());
    invoker_->script.clear();
    for (auto& p : c.pages) invoker_->script.push_back(std::move(p));
    // The clock moves one second per case, which lets the check after the loop tell which case
    // last set the manifest's time.
    now_ += chr::seconds{1};
    auto finished = Run(R"({"page":1})");
    ASSERT_FALSE(finished.has_value()) << c.name;
    EXPECT_EQ(sapageLoopWhy(finished.error()), c.want) << c.name;
    ASSERT_EQ(Entry().Files.size(), c.files) << c.name;
    if (c.files > 0) {
      EXPECT_EQ(Entry().Files.back().Importable, c.lastImportable) << c.name;
    }
    // A failure leaves the page in flight named for the resumption.
    EXPECT_EQ(SavedCheckpoint()["next_params"], sapageLoopJSON(R"({"page":)" + std::to_string(c.pages.size()) + "}"))
        << c.name;
  }
  // A refused page is saved with the time of the refusal.
  EXPECT_EQ(run_.Manifest.UpdatedAt, now_ - chr::seconds{3});
}

TEST_F(SapageLoopTest, FailedEvidenceWriteJoinsThePageFailure) {
  // A file where the dataset's raw directory belongs makes every raw write fail.
  fs::create_directories(base_ / "ws/runs/r1/raw");
  std::ofstream(base_ / "ws/runs/r1/raw/unlisted_dataset") << "x";
  // Two things go wrong at once here: the answer is a business failure, and storing it as evidence
  // fails too.
  invoker_->script.push_back(sapageLoopPage(R"({"success":false,"items":[]})"));
  auto finished = Run(R"({"page":1})");
  ASSERT_FALSE(finished.has_value());
  const auto& causes = finished.error().Causes();
  ASSERT_EQ(causes.size(), 2U) << finished.error().Text();
  // The page failure comes first and the write failure second, so a search of the joined error
  // still finds the business reason and the run is classified by its real cause.
  EXPECT_EQ(sapageLoopWhy(causes[0]), "source_business_failure/business_success_false");
  EXPECT_EQ(finished.error().Find()->Reason, "source_business_failure");
  // A file that could not be written is not listed, so the manifest names no missing evidence.
  EXPECT_TRUE(Entry().Files.empty());

  // A good page whose evidence cannot be written fails with the write error.
  Use("unlisted_dataset", {"order_id"}, sapageLoopListAdapter());
  invoker_->script.push_back(sapageLoopPage(R"({"items":[]})"));
  auto unwritten = Run(R"({"page":1})");
  ASSERT_FALSE(unwritten.has_value());
  EXPECT_EQ(Checkpoint().ItemsSeen, 0);
}

TEST_F(SapageLoopTest, TaskIsDetachedOrAwaited) {
  // The runtime reports the task it saw in the answer.
  const auto withTask = [](const std::string& raw, const std::string& status) {
    auto page = sapageLoopPage(raw);
    // The poll path is the submitting command itself. The submission time and schema hash are left
    // out because the loop fills them in, as the checks on the saved task show.
    page.Task = LocalStoreAnalyticsSourceTask{.Status = status,
                                              .SuccessStates = {"done"},
                                              .TaskID = "t-7",
                                              .PollPath = kSapageLoopCommand,
                                              .PollIDParam = "taskId",
                                              .StatusPath = "data.status",
                                              .FailureStates = {"failed"}};
    return page;
  };
  const auto running = withTask(R"({"success":true,"data":{"status":"running"}})", "running");
  const auto done = withTask(R"({"success":true,"data":{"status":"done","rows":[1]}})", "done");
  for (const std::string policy : {"detach", "wait"}) {
    Use("unlisted_dataset", {"order_id"}, sapageLoopTaskAdapter());
    invoker_->requests.clear();
    // Both answers are scripted under either policy. Detaching must leave the second one unused,
    // waiting must consume it.
    invoker_->script = {running, done};
    // The plan is given the opposite policy, so a loop that read the plan and not the override
    // would fail under both values.
    run_.Plan.CompletionPolicy = policy == "detach" ? "wait" : "detach";
    run_.CompletionPolicy = policy;  // the override given on resumption wins
    auto finished = Run(R"({"reportId":"r1"})");
    ASSERT_TRUE(finished.has_value()) << policy << ": " << finished.error().Text();
    EXPECT_EQ(Entry().SourceSelections.at("report_task").SchemaHash, kSapageLoopHash) << policy;
    EXPECT_EQ(Checkpoint().CommandPath, kSapageLoopCommand);
    if (policy == "detach") {
      // False without an error means stopped but not finished: the task stays in the checkpoint
      // with its id, so a later resumption can poll it.
      EXPECT_FALSE(*finished);
      EXPECT_EQ(invoker_->requests.size(), 1U);
      ASSERT_TRUE(Checkpoint().Task.has_value());
      EXPECT_EQ(Checkpoint().Task->TaskID, "t-7");
      EXPECT_EQ(Checkpoint().Task->SchemaHash, kSapageLoopHash);  // polled on the same command
      EXPECT_EQ(Checkpoint().Task->SubmittedAt, now_);
      const Value saved = SavedCheckpoint();
      EXPECT_EQ(saved["task"]["task_id"], "t-7");
      EXPECT_EQ(saved["task"]["submitted_at"], formatLocalStoreAnalyticsInstant(now_));
      ASSERT_EQ(Entry().Files.size(), 1U);
      // The answer of a running task is kept as evidence only, since "running" is not among the
      // success states.
      EXPECT_FALSE(Entry().Files[0].Importable);
    } else {
      EXPECT_TRUE(*finished);
      ASSERT_EQ(invoker_->requests.size(), 2U);
      // The second request polls the task by its id and does not submit the report again.
      ASSERT_TRUE(invoker_->requests[1].Poll.has_value());
      EXPECT_EQ(invoker_->requests[1].Poll->TaskID, "t-7");
      // A completed task is removed from the checkpoint, or a resumption would poll it once more.
      EXPECT_FALSE(Checkpoint().Task.has_value());
      ASSERT_EQ(Entry().Files.size(), 2U);
      EXPECT_EQ(Entry().Files[1].Path, "runs/r1/raw/unlisted_dataset/000002_report_task_poll.json");
      EXPECT_TRUE(Entry().Files[1].Importable);
    }
  }
}

}  // namespace
}  // namespace sellbox::storeengine
