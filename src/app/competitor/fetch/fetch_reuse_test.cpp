// Pins when a rerun fetch reuses stored files: JSON equivalence, frozen files written once then only compared,
// the recoverable runner sending only requests without a stored reply, and each artifact kind reused only while
// its receipt stays bound and unchanged. ReuseDir is a scratch run folder whose writers and hashes let a test lay
// out exactly what an earlier command would have left.
#include "app/competitor/fetch/fetch_reuse.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/competitor/fetch/fetch_frame.hpp"
#include "app/competitor/fetch/fetch_test_support.hpp"
#include "app/competitor/fetch/fetch_transaction.hpp"
#include "ctx/context.hpp"
#include "strutil/scoped_temp_dir.hpp"
#include "strutil/sha256.hpp"

namespace sellbox::app::competitor {
namespace {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

// The comparison failures carry this text either alone or as the tail of a longer message that
// names the scope key, plan or domain list, so the longer expectations are built by appending it.
const char* kMismatch = "existing JSON does not match the current frozen request";

// Success gives an empty string, so a table row with an empty error column demands success and one
// EXPECT_EQ covers both outcomes. The value itself is never touched here, so callers still have to
// check the result before dereferencing it.
template <class T>
std::string errText(const std::expected<T, errors::Error>& r) {
  return r ? std::string() : r.error().Text();
}

class ReuseDir {
 public:
  ReuseDir() : dir_("fetch-reuse") {}
  [[nodiscard]] std::string path(const std::string& name) const { return (dir_.path() / name).string(); }
  [[nodiscard]] std::string str() const { return dir_.str(); }
  void write(const std::string& name, const std::string& bytes) const { strutil::WriteTestFile(dir_.path() / name, bytes); }
  // sum() hashes the bytes on disk, so the two-space indent and final newline are part of what a
  // receipt records. Storing an equal value with other spacing would change the hash.
  void writeJSON(const std::string& name, const ojson& value) const { write(name, value.dump(2) + "\n"); }
  [[nodiscard]] std::string read(const std::string& name) const { return strutil::ReadTestFile(dir_.path() / name); }
  [[nodiscard]] std::string sum(const std::string& name) const { return strutil::SHA256Hex(read(name)); }
  // The digest covers the files' hex digests, not their contents, in the order given. Two files
  // feed 64 digits, a NUL, 64 digits and a NUL, 130 bytes in all, so swapping the names gives
  // another result. The scheme has to stay the same as the one the code under test recomputes, or
  // the intact fixtures would be refused.
  [[nodiscard]] std::string requestSet(const std::vector<std::string>& names) const {
    std::string feed;
    // The NUL is built as a one-character string because appending the literal "\0" would add
    // nothing: a C string ends at its first NUL.
    for (const auto& n : names) feed += sum(n) + std::string(1, '\0');
    return strutil::SHA256Hex(feed);
  }

 private:
  strutil::ScopedTempDir dir_;
};

// The two long fields are 64 hex digits, the length of a SHA-256 in hex. The fixtures record this
// binding in their receipts and the tests pass it as the current one, so a binding refusal needs a
// test to store a different one.
const FetchBinding kBinding{"ca_run", std::string(64, 'a'), std::string(64, 'b'), ""};

// Equality is judged on parsed values: 1 equals 1e0, 2 equals 2.0 and an escaped letter equals the
// plain one. Object keys may come in any order, but array order counts, and a key holding null is
// not the same as a key that is absent.
TEST(CompetitorFetchReuseTest, EquivalenceIgnoresKeyOrderSpacingAndNumberSpelling) {
  struct Case {
    std::string a, b;
    bool equal;
  } cases[] = {
      {R"({"a":1,"b":[1,2]})", "{ \"b\" : [1, 2.0], \"a\" : 1e0 }", true},
      {R"({"n":10})", R"({"n":10.0})", true},
      {R"({"s":"\u0041"})", R"({"s":"A"})", true},
      {R"({"a":1})", R"({"a":2})", false},
      {R"({"a":1})", R"({"a":1,"b":null})", false},
      {R"([1,2])", R"([2,1])", false},
  };
  for (const Case& c : cases) {
    auto got = fetchJSONEquivalent(c.a, c.b);
    if (c.equal) {
      EXPECT_TRUE(got) << c.a << " vs " << c.b << ": " << errText(got);
    } else {
      EXPECT_EQ(errText(got), kMismatch) << c.a << " vs " << c.b;
    }
  }
  // Text that does not parse is a failure as well. Only the failure is pinned here, not its
  // wording.
  EXPECT_FALSE(fetchJSONEquivalent("{", "{}"));
}

// The steps share one folder and build on each other: every later write or comparison runs against
// the file stored by the first successful one, so they cannot be reordered.
TEST(CompetitorFetchReuseTest, FrozenFilesAreWrittenOnceAndThenOnlyCompared) {
  const ctx::Context context = ctx::Context::Background();
  ReuseDir dir;
  const std::string request = dir.path("mcp-requests/one.json");
  // Nothing has created the mcp-requests folder at this point, so the writer has to make the
  // parent folder itself.
  ASSERT_TRUE(writeCompetitorFetchJSONRecoverable(context, request, ojson{{"b", 10}, {"a", "x"}}));
  // These bytes are kept to show that the second write leaves the file alone. That write passes an
  // equal value with its keys swapped and 10 spelled 10.0, which would serialize differently if it
  // reached the disk.
  const std::string first = dir.read("mcp-requests/one.json");
  // The comparison has three outcomes: true for an equivalent stored file, false when there is no
  // file yet, and an error when the stored value differs. A caller must not read the error as a
  // missing file.
  EXPECT_EQ(*fetchJSONMatches(request, ojson{{"a", "x"}, {"b", 10.0}}), true);
  ASSERT_TRUE(writeCompetitorFetchJSONRecoverable(context, request, ojson{{"a", "x"}, {"b", 10.0}}));
  EXPECT_EQ(dir.read("mcp-requests/one.json"), first);
  EXPECT_EQ(errText(writeCompetitorFetchJSONRecoverable(context, request, ojson{{"a", "y"}, {"b", 10}})), kMismatch);
  EXPECT_EQ(errText(fetchJSONMatches(request, ojson{{"a", "y"}})), kMismatch);
  EXPECT_EQ(*fetchJSONMatches(dir.path("absent.json"), ojson::object()), false);

  const std::string response = dir.path("responses/one.json");
  // Validation comes before any file is created. A bad reply left on disk would be picked up as a
  // stored one by the next run, hence the check that the path does not exist.
  EXPECT_EQ(errText(writeCompetitorFetchRawRecoverable(context, response, "not json")), "raw JSON output is invalid");
  EXPECT_FALSE(fs::exists(response));
  ASSERT_TRUE(writeCompetitorFetchRawRecoverable(context, response, R"({"success":true,"data":[1]})"));
  // A reply is stored byte for byte, without reformatting or an added newline.
  EXPECT_EQ(dir.read("responses/one.json"), R"({"success":true,"data":[1]})");
  EXPECT_TRUE(writeCompetitorFetchRawRecoverable(context, response, R"({"data":[1.0],"success":true})"));
  EXPECT_EQ(errText(writeCompetitorFetchRawRecoverable(context, response, R"({"success":false})")), kMismatch);

  // A stored file that is a link or empty is never trusted.
  dir.write("empty.json", "");
  // The link points to a valid stored reply, so its content is no reason to refuse it. The
  // expected message shows that the kind of file is checked before the JSON is compared.
  fs::create_symlink(response, dir.path("link.json"));
  for (const char* name : {"empty.json", "link.json"}) {
    EXPECT_EQ(errText(writeCompetitorFetchRawRecoverable(context, dir.path(name), "{}")),
              "existing artifact must be a non-empty regular file")
        << name;
  }
}

// The three vectors run in parallel: index i of requests, responses and params describes one call.
// Index 1, the "b" entry, is the one the tests store files for, so it has a neighbour on each
// side.
class RecoverableRunnerTest : public ::testing::Test {
 protected:
  ReuseDir dir;
  fetchtest::FakeRunner runner;
  ResolvedFetchTool tool{"ulvo.product.data-compass-category-infer", fetchtest::product(),
                                   fetchtest::tool()};
  std::vector<std::string> requests, responses;
  std::vector<ojson> params;

  void SetUp() override {
    // With echo on, each reply carries its own categoryDesc, so a result put in the wrong slot is
    // noticed whatever order the calls are made in.
    runner.echo = true;
    for (const char* name : {"a", "b", "c"}) {
      requests.push_back(dir.path(std::string("mcp-requests/") + name + ".json"));
      responses.push_back(dir.path(std::string("responses/") + name + ".json"));
      params.push_back(ojson{{"categoryDesc", name}});
    }
  }
  std::expected<std::vector<FetchInvocationResult>, errors::Error> run(
      const std::vector<FetchResponseCheck>& checks = {}) {
    return runCompetitorFetchInvocationsRecoverable(ctx::Context::Background(), runner, requests, responses, params, 5,
                                                    tool, checks);
  }
};

TEST_F(RecoverableRunnerTest, SendsOnlyTheRequestsWithoutAStoredReply) {
  // The three entries start in different states: a has nothing stored, b has a request and its
  // reply, and c has only its request. Only b can be answered from disk, which leaves two calls
  // for the runner.
  dir.writeJSON("mcp-requests/b.json", {{"categoryDesc", "b"}});
  dir.write("responses/b.json", R"({"success":true,"data":"stored"})");
  // A request stored without its reply is simply sent again.
  dir.writeJSON("mcp-requests/c.json", {{"categoryDesc", "c"}});
  auto got = run();
  ASSERT_TRUE(got) << errText(got);
  ASSERT_EQ(got->size(), 3U);
  EXPECT_EQ(runner.callCount(), 2);
  EXPECT_EQ((*got)[1].Raw, R"({"success":true,"data":"stored"})");
  // Zero attempts marks a result read from disk, while a request that was sent and answered the
  // first time counts one.
  EXPECT_EQ((*got)[1].Attempts, 0);
  EXPECT_FALSE((*got)[1].Err);
  // Results come back by input index, so the stored reply in the middle must not shift the ones
  // around it.
  EXPECT_EQ(ojson::parse((*got)[0].Raw)["data"], "a");
  EXPECT_EQ(ojson::parse((*got)[2].Raw)["data"], "c");
  EXPECT_EQ((*got)[0].Attempts, 1);
  // Nothing is written by the runner itself.
  EXPECT_FALSE(fs::exists(responses[0]));
}

TEST_F(RecoverableRunnerTest, RefusesAnInconsistentStoreBeforeAnyCall) {
  // This check refuses any reply containing the word "stored", which only the last table row
  // writes. It shows that a reply which is valid JSON and has its matching request can still be
  // turned down by the caller.
  const FetchResponseCheck rejectStored = [](std::string_view raw) -> std::expected<void, errors::Error> {
    if (raw.find("stored") != std::string_view::npos) return std::unexpected(errors::New("reply is stale"));
    return {};
  };
  // An empty request or response means that file is not written. Only b's files are laid out, so
  // every row also shows that a fault at index 1 stops the whole batch, including a, which comes
  // first and has nothing stored.
  struct Case {
    std::string request, response;
    // A null entry is accepted and means no check, and the list may be shorter than the requests:
    // the last row passes two entries for three requests.
    std::vector<FetchResponseCheck> checks;
    std::string error;
  } cases[] = {
      {R"({"categoryDesc":"changed"})", "", {},
       "validate existing request " + requests[1] + ": " + kMismatch},
      {"", R"({"success":true})", {}, "response exists without its bound request: " + responses[1]},
      {R"({"categoryDesc":"b"})", "[", {}, "validate existing response " + responses[1] +
                                              ": existing artifact is not valid JSON"},
      {R"({"categoryDesc":"b"})", R"({"data":"stored"})", {nullptr, rejectStored},
       "existing response failed validation: reply is stale"},
  };
  for (const Case& c : cases) {
    // Both folders are cleared so that one row's files cannot decide the next row's error. On the
    // first pass they do not exist yet, which remove_all accepts.
    fs::remove_all(dir.path("mcp-requests"));
    fs::remove_all(dir.path("responses"));
    if (!c.request.empty()) dir.write("mcp-requests/b.json", c.request);
    if (!c.response.empty()) dir.write("responses/b.json", c.response);
    EXPECT_EQ(errText(run(c.checks)), c.error);
  }
  // The fixture's runner is shared by all rows, so this one count covers every refusal above.
  EXPECT_EQ(runner.callCount(), 0);
  // Two response paths now face three requests and three parameter sets. Without equal lengths an
  // index would no longer name one call.
  responses.pop_back();
  EXPECT_EQ(errText(run()), "recoverable fetch path count mismatch");
}

TEST(CompetitorFetchReuseTest, RequestSetScopeAndValueChecks) {
  ReuseDir dir;
  dir.write("mcp-requests/a.json", "{\"a\":1}\n");
  dir.write("mcp-requests/b.json", "{\"b\":2}\n");
  // This file is never written. Only its folder matters here, as the base that relative request
  // paths are resolved against and must stay inside.
  const std::string receipt = dir.path("receipt.json");
  const std::string recorded = dir.requestSet({"mcp-requests/a.json", "mcp-requests/b.json"});
  // Relative and absolute paths may be mixed, provided they lead to files under the receipt's
  // folder. The next check passes the same two files in reverse and fails, because order is part
  // of the digest.
  EXPECT_TRUE(validateCompetitorFetchRequestSet(receipt, recorded, {"mcp-requests/a.json", dir.path("mcp-requests/b.json")}));
  EXPECT_EQ(errText(validateCompetitorFetchRequestSet(receipt, recorded, {"mcp-requests/b.json", "mcp-requests/a.json"})),
            "existing fetch request set does not match its receipt");
  EXPECT_EQ(errText(validateCompetitorFetchRequestSet(receipt, recorded, {"../outside.json"})),
            "existing fetch request path escapes its workflow output directory");

  // The scope check runs one way. Each key of the current scope must be stored with an equivalent
  // value, while extra stored keys such as only_stored are ignored.
  const ojson stored = {{"cate_id", 7}, {"stat_date", "2026-01-01"}, {"only_stored", true}};
  EXPECT_TRUE(validateCompetitorFetchScope(stored, {{"cate_id", 7.0}, {"stat_date", "2026-01-01"}}, "scope"));
  EXPECT_EQ(errText(validateCompetitorFetchScope(stored, {{"ranking", "gmv"}}, "scope")),
            "existing fetch scope is missing \"ranking\"");
  EXPECT_EQ(errText(validateCompetitorFetchScope(stored, {{"cate_id", 8}}, "scope")),
            std::string("existing fetch scope.cate_id does not match the current frozen plan: ") + kMismatch);
  // Supplier domains are compared as an ordered list, so the same names in another order count as
  // a different plan.
  EXPECT_EQ(errText(validateCompetitorFetchValue(ojson::array({"a", "b"}), ojson::array({"b", "a"}), "supplier domains")),
            std::string("existing fetch supplier domains does not match the current frozen plan: ") + kMismatch);

  // The clone keeps insertion order: n stays ahead of list, where a sorted object would put list
  // first.
  auto clone = cloneCompetitorFetchValue(ojson{{"n", 1}, {"list", {1, 2}}});
  ASSERT_TRUE(clone);
  EXPECT_EQ(clone->dump(), R"({"n":1,"list":[1,2]})");
}

// A supplier-candidate fetch as the command leaves it.
void writeSupplierFetch(const ReuseDir& dir, const FetchBinding& binding) {
  // The request file has to exist before the receipt is built, because requestSet() reads it back
  // to hash it.
  dir.write("mcp-requests/gmv.json", "{\"orderBy\":\"gmv\"}\n");
  dir.writeJSON("supplier_candidate_summary.json",
                {{"schema_version", "supplier_candidate_summary/v1"},
                 {"delivery_status", "complete"},
                 {"fallback_state", "none"},
                 {"next_action", "Run workflow resume."},
                 {"request_scope", {{"cate_id", 7}, {"stat_date", "2026-01-01"}}},
                 {"requests", ojson::array({{{"request_file", "mcp-requests/gmv.json"}}})},
                 {"candidate_count", 4},
                 {"warnings", ojson::array({"thin ranking"})}});
  // The receipt goes last, since its hashes are taken from the request and summary already on
  // disk. Any later change to either file leaves the recorded hash behind, which is what the
  // altering cases rely on.
  dir.writeJSON("supplier_candidate_fetch_receipt.json",
                {{"schema_version", "supplier_candidate_fetch_receipt/v1"},
                 {"binding", toJSON(binding)},
                 {"scope", {{"cate_id", 7}, {"stat_date", "2026-01-01"}}},
                 {"request_set_sha256", dir.requestSet({"mcp-requests/gmv.json"})},
                 {"summary_sha256", dir.sum("supplier_candidate_summary.json")},
                 {"requests", ojson::array({{{"request_file", "mcp-requests/gmv.json"}}})}});
}

// The call has three outcomes: an error when the stored files cannot be accepted, an empty
// optional when the fetch should simply run again, and a payload when it is reused. Each row
// starts from an intact fetch and applies one alteration.
TEST(CompetitorFetchReuseTest, SupplierFetchIsReusedOnlyWhileBoundAndUnchanged) {
  const ojson scope = {{"cate_id", 7}};
  struct Case {
    const char* name;
    std::function<void(const ReuseDir&)> alter;
    std::string error;  // empty with reuse false: fetch again
    bool reused;
  } cases[] = {
      {"intact", [](const ReuseDir&) {}, "", true},
      {"summary missing", [](const ReuseDir& d) { fs::remove(d.path("supplier_candidate_summary.json")); }, "", false},
      {"another plan",
       [](const ReuseDir& d) {
         // The whole fetch is written again under the other plan hash, so its file hashes still
         // agree and only the binding is left to refuse it.
         FetchBinding other = kBinding;
         other.WorkflowPlanSHA256 = std::string(64, 'c');
         writeSupplierFetch(d, other);
       },
       "existing fetch receipt is not bound to the current run, plan, or input", false},
      {"summary edited",
       [](const ReuseDir& d) {
         // The count changes from 4 to 5 and the receipt is left alone. The file stays well-formed
         // with its schema intact, so it is the hash that gives the edit away.
         ojson summary = ojson::parse(d.read("supplier_candidate_summary.json"));
         summary["candidate_count"] = 5;
         d.writeJSON("supplier_candidate_summary.json", summary);
       },
       "existing supplier summary hash does not match its receipt", false},
      {"request edited", [](const ReuseDir& d) { d.write("mcp-requests/gmv.json", "{\"orderBy\":\"x\"}\n"); },
       "existing fetch request set does not match its receipt", false},
      {"summary is a link",
       [](const ReuseDir& d) {
         // The link leads to the very bytes the receipt hashed, so a hash check alone would accept
         // it. The refusal comes from the path being a link.
         fs::rename(d.path("supplier_candidate_summary.json"), d.path("real.json"));
         fs::create_symlink(d.path("real.json"), d.path("supplier_candidate_summary.json"));
       },
       "existing artifact must be a non-empty regular file", false},
      {"summary empty", [](const ReuseDir& d) { d.write("supplier_candidate_summary.json", ""); },
       "existing artifact must be a non-empty regular file", false},
  };
  for (const Case& c : cases) {
    // Each row needs its own folder, because the alterations remove, rename or overwrite files.
    ReuseDir dir;
    writeSupplierFetch(dir, kBinding);
    c.alter(dir);
    auto got = existingSupplierFetchPayload(dir.path("supplier_candidate_summary.json"),
                                            dir.path("supplier_candidate_fetch_receipt.json"), kBinding, scope);
    EXPECT_EQ(errText(got), c.error) << c.name;
    if (!got) continue;
    // This has to be an ASSERT: the payload is dereferenced below, which is undefined behaviour on
    // an empty optional.
    ASSERT_EQ(got->has_value(), c.reused) << c.name;
    if (!c.reused) continue;
    const ojson& payload = **got;
    EXPECT_EQ(payload["candidate_count"], 4);
    EXPECT_EQ(payload["request_count"], 1);
    EXPECT_EQ(payload["fallback_state"], "none");
    EXPECT_EQ(payload["warnings"], ojson::array({"thin ranking"}));
    EXPECT_EQ(payload["summary_path"], dir.path("supplier_candidate_summary.json"));
    EXPECT_EQ(payload["recovered"], true);
  }

  // The stored files are intact here, but the current scope asks for a ranking that the receipt
  // never recorded. That is an error, not a quiet refetch.
  ReuseDir dir;
  writeSupplierFetch(dir, kBinding);
  auto narrower = existingSupplierFetchPayload(dir.path("supplier_candidate_summary.json"),
                                               dir.path("supplier_candidate_fetch_receipt.json"), kBinding,
                                               {{"cate_id", 7}, {"ranking", "gmv"}});
  EXPECT_EQ(errText(narrower), "existing fetch scope is missing \"ranking\"");
}

// A shop-product or customer-profile fetch with one request per status row.
struct EvidenceFixture {
  // The first three are file names inside the run folder, the last three the schema_version
  // written into each of those files. The versions move separately: shops use v1, v3 and v2,
  // profiles v1 for all three.
  std::string status, summary, receipt, statusSchema, summarySchema, receiptSchema;
};
const EvidenceFixture kShop{"shop_product_requests.json",    "buyer_behavior_summary.json",
                            "shop_product_fetch_receipt.json", "shop_product_evidence/v1",
                            "buyer_behavior_summary/v3",     "shop_product_fetch_receipt/v2"};
const EvidenceFixture kProfile{"customer_profile_requests.json",    "customer_profile_summary.json",
                               "customer_profile_fetch_receipt.json", "customer_profile_evidence/v1",
                               "customer_profile_summary/v1",       "customer_profile_fetch_receipt/v1"};

ojson writeEvidence(const ReuseDir& dir, const EvidenceFixture& f, const std::vector<std::string>& statuses) {
  // Each status yields one row, one request file and one plan entry at the same index. The plan is
  // both recorded in the receipt and returned, so a caller that passes it back unchanged has a
  // matching current plan.
  ojson rows = ojson::array(), requests = ojson::array();
  std::vector<std::string> files;
  for (std::size_t i = 0; i < statuses.size(); ++i) {
    const std::string file = "mcp-requests/r" + std::to_string(i) + ".json";
    dir.write(file, "{\"i\":" + std::to_string(i) + "}\n");
    files.push_back(file);
    // The first two rows share a domain, so three statuses describe two stores. This keeps
    // store_count and request_count apart in the assertions.
    rows.push_back({{"domain", i < 2 ? "a.en.veltrix.com" : "b.en.veltrix.com"}, {"status", statuses[i]}});
    requests.push_back({{"request_file", file}});
  }
  const ojson plan = {{"requests", requests}, {"window", "30d"}};
  dir.writeJSON(f.status, {{"schema_version", f.statusSchema}, {"requests", rows}});
  dir.writeJSON(f.summary, {{"schema_version", f.summarySchema}, {"warnings", ojson::array()}});
  // The receipt is written after the status and summary files because it hashes both from disk.
  dir.writeJSON(f.receipt, {{"schema_version", f.receiptSchema},
                            {"binding", toJSON(kBinding)},
                            {"plan", plan},
                            {"request_set_sha256", dir.requestSet(files)},
                            {"status_sha256", dir.sum(f.status)},
                            {"summary_sha256", dir.sum(f.summary)}});
  return plan;
}

// One failed row is enough to give up the stored fetch, and the answer is then an empty optional,
// not an error. A partial row is still reused but lowers the delivery status to partial, while
// success_empty counts as complete.
TEST(CompetitorFetchReuseTest, EvidenceFetchesAreReusedUnlessARowFailed) {
  struct Case {
    const char* name;
    const EvidenceFixture* kind;
    std::vector<std::string> statuses;
    bool reused;
    std::string delivery;
  } cases[] = {
      {"shop complete", &kShop, {"success_with_data", "success_empty", "success_with_data"}, true, "complete"},
      {"shop partial", &kShop, {"success_with_data", "partial", "success_with_data"}, true, "partial"},
      {"shop failed", &kShop, {"success_with_data", "failed", "partial"}, false, ""},
      {"profiles complete", &kProfile, {"success_with_data", "success_empty", "success_empty"}, true, "complete"},
      {"profiles failed", &kProfile, {"failed", "success_empty", "success_empty"}, false, ""},
  };
  for (const Case& c : cases) {
    ReuseDir dir;
    const ojson plan = writeEvidence(dir, *c.kind, c.statuses);
    const bool shop = c.kind == &kShop;
    // The shop and profile functions share a signature, so one loop can drive both kinds through
    // the chosen pointers.
    auto test = shop ? existingShopProductFetchPayload : existingCustomerProfileFetchPayload;
    auto failedRows = shop ? shopProductFetchCheckpointHasFailedRows : customerProfileFetchCheckpointHasFailedRows;
    auto got = test(dir.path(c.kind->status), dir.path(c.kind->summary), dir.path(c.kind->receipt), kBinding, plan);
    ASSERT_TRUE(got) << c.name << ": " << errText(got);
    ASSERT_EQ(got->has_value(), c.reused) << c.name;
    // The checkpoint query reads only the status file and must agree with the loader: it reports
    // failed rows exactly for the fetches that are not reused.
    EXPECT_EQ(*failedRows(dir.path(c.kind->status)), !c.reused) << c.name;
    if (!c.reused) continue;
    const ojson& payload = **got;
    EXPECT_EQ(payload["delivery_status"], c.delivery) << c.name;
    EXPECT_EQ(payload["store_count"], 2);
    EXPECT_EQ(payload["request_count"], 3);
    EXPECT_EQ(payload[shop ? "shop_product_status_path" : "customer_profile_status_path"], dir.path(c.kind->status));
    EXPECT_EQ(payload["recovered"], true);
  }
  ReuseDir dir;
  // A status file that does not exist yet means no failed rows and is not an error.
  EXPECT_EQ(*shopProductFetchCheckpointHasFailedRows(dir.path("shop_product_requests.json")), false);
}

TEST(CompetitorFetchReuseTest, EvidenceFetchRefusesAnotherPlanOrAlteredFiles) {
  ReuseDir dir;
  const ojson plan = writeEvidence(dir, kShop, {"success_with_data"});
  auto shop = [&](const ojson& current) {
    return existingShopProductFetchPayload(dir.path(kShop.status), dir.path(kShop.summary), dir.path(kShop.receipt),
                                           kBinding, current);
  };
  // Only the window differs, and the files on disk are untouched, so the plan comparison is what
  // refuses this.
  ojson other = plan;
  other["window"] = "7d";
  EXPECT_EQ(errText(shop(other)),
            std::string("existing fetch shop-product plan does not match the current frozen plan: ") + kMismatch);
  ojson status = ojson::parse(dir.read(kShop.status));
  // Both the old and the new status would allow reuse. The edit is refused because the receipt
  // still holds the hash of the earlier status file.
  status["requests"][0]["status"] = "success_empty";
  dir.writeJSON(kShop.status, status);
  EXPECT_EQ(errText(shop(plan)), "existing shop-product status hash does not match its receipt");

  ReuseDir profiles;
  const ojson profilePlan = writeEvidence(profiles, kProfile, {"success_with_data"});
  ojson receipt = ojson::parse(profiles.read(kProfile.receipt));
  // No stored hash covers the receipt itself, so changing its version leaves every recorded hash
  // valid and the schema check has to catch it.
  receipt["schema_version"] = "customer_profile_fetch_receipt/v2";
  profiles.writeJSON(kProfile.receipt, receipt);
  EXPECT_EQ(errText(existingCustomerProfileFetchPayload(profiles.path(kProfile.status), profiles.path(kProfile.summary),
                                                        profiles.path(kProfile.receipt), kBinding, profilePlan)),
            "existing customer-profile fetch artifacts have an unsupported schema");
}

// A supplier-metrics fetch of `domains`, with the bound own store last.
void writeMetrics(const ReuseDir& dir, const std::vector<std::string>& domains, bool ownStore, ojson counts) {
  ojson requests = ojson::array();
  std::vector<std::string> files;
  // The own store takes one extra index after the competitors. Two domains give metrics-0 and
  // metrics-1, and metrics-2 when the own store is included.
  for (std::size_t i = 0; i < domains.size() + (ownStore ? 1 : 0); ++i) {
    const std::string file = "mcp-requests/metrics-" + std::to_string(i) + ".json";
    dir.write(file, "{}\n");
    files.push_back(file);
    if (i < domains.size()) {
      requests.push_back({{"role", "competitor"}, {"domain", domains[i]}, {"status", "success_with_data"},
                          {"request_file", file}});
    } else {
      // The own store's domain is blank, so it is identified by its object key and identity mode.
      // Its partial status does not prevent reuse, as the subset case shows.
      requests.push_back({{"role", "own_store"}, {"object_key", "own_store:bound"},
                          {"identity_mode", "current_bound_store"}, {"domain", ""}, {"domain_id", ""},
                          {"status", "partial"}, {"request_file", file}});
    }
  }
  ojson output = {{"schema_version", "1.0"}, {"accepted_count", domains.size()}};
  if (ownStore) {
    output["own_store"] = {{"role", "own_store"}, {"object_key", "own_store:bound"},
                           {"identity_mode", "current_bound_store"}, {"status", "partial"}};
  }
  dir.writeJSON("supplier_selection_results.json", output);
  ojson receipt = {{"schema_version", "supplier_metrics_fetch_receipt/v1"},
                   {"binding", toJSON(kBinding)},
                   {"selected_input", dir.path("selected_supplier_candidates.json")},
                   {"output_sha256", dir.sum("supplier_selection_results.json")},
                   {"request_set_sha256", dir.requestSet(files)},
                   {"requests", requests}};
  // The selection counts are merged in as top-level receipt keys, so each case can set them
  // without touching the rest.
  receipt.update(counts);
  dir.writeJSON("supplier_metrics_fetch_receipt.json", receipt);
}

TEST(CompetitorFetchReuseTest, SupplierMetricsAreReusedOnlyForTheFrozenSubset) {
  const std::vector<std::string> ab = {"a.en.veltrix.com", "b.en.veltrix.com"};
  // Three suppliers were selected, two analyzed and one omitted, so the counts add up as 3 = 2 +
  // 1.
  const ojson subset = {{"selected_count", 3}, {"analyzed_count", 2}, {"omitted_count", 1}};
  // All-zero counts are accepted only when the current selection is no larger than the analyzed
  // list: two selected for two domains passes, three selected for the same two is refused.
  const ojson legacy = {{"selected_count", 0}, {"analyzed_count", 0}, {"omitted_count", 0}};
  const std::string counts = "existing supplier-metrics selection counts do not match the frozen analysis subset";
  struct Case {
    const char* name;
    ojson counts;
    std::int64_t selected;
    std::vector<std::string> current;
    // The first flag decides what the stored fetch contains, the second what the current call
    // expects. With the own store recorded but no longer wanted, three receipt rows face two
    // expected ones.
    bool storedOwnStore, ownStore;
    std::string error;
  } cases[] = {
      {"subset", subset, 3, ab, true, true, ""},
      {"legacy counts, whole selection", legacy, 2, ab, false, false, ""},
      {"legacy counts, subset", legacy, 3, ab, false, false, counts},
      {"other order", subset, 3, {"b.en.veltrix.com", "a.en.veltrix.com"}, true, true,
       std::string("existing fetch supplier domains does not match the current frozen plan: ") + kMismatch},
      {"own store no longer asked", subset, 3, ab, true, false,
       "existing supplier-metrics receipt request count does not match the expected scope"},
  };
  for (const Case& c : cases) {
    ReuseDir dir;
    writeMetrics(dir, ab, c.storedOwnStore, c.counts);
    auto got = existingSupplierMetricsPayload(dir.path("supplier_selection_results.json"),
                                              dir.path("supplier_metrics_fetch_receipt.json"), kBinding, c.current,
                                              c.selected, c.ownStore);
    EXPECT_EQ(errText(got), c.error) << c.name;
    if (!got) continue;
    ASSERT_TRUE(got->has_value()) << c.name;
    const ojson& payload = **got;
    // The own store is not counted: the subset case has three receipt rows but still reports two
    // stores.
    EXPECT_EQ(payload["store_count"], 2);
    // In the legacy case the receipt says 0 but the payload must report 2, so the recorded zeros
    // are not passed through. The omitted count follows as 2 - 2 = 0, against 3 - 2 = 1 for the
    // subset.
    EXPECT_EQ(payload["selected_count"], c.selected);
    EXPECT_EQ(payload["omitted_count"], c.selected - 2);
    EXPECT_EQ(payload["selected_input"], dir.path("selected_supplier_candidates.json"));
    EXPECT_EQ(payload["next_action"], "Run workflow resume; do not rebuild supplier_selection_results.json.");
  }

  ReuseDir dir;
  writeMetrics(dir, ab, false, subset);
  // Only a row's status is edited. The receipt's hashes cover the results and request files, not
  // its own text, so the run gets past them to the status check. A pending row is an error, as the
  // receipt does not describe a finished fetch.
  ojson receipt = ojson::parse(dir.read("supplier_metrics_fetch_receipt.json"));
  receipt["requests"][1]["status"] = "pending";
  dir.writeJSON("supplier_metrics_fetch_receipt.json", receipt);
  EXPECT_EQ(errText(existingSupplierMetricsPayload(dir.path("supplier_selection_results.json"),
                                                   dir.path("supplier_metrics_fetch_receipt.json"), kBinding, ab, 3,
                                                   false)),
            "existing supplier-metrics competitor receipt is not complete");
  // A store whose metrics failed: not reused, fetched again.
  receipt["requests"][1]["status"] = "failed";
  dir.writeJSON("supplier_metrics_fetch_receipt.json", receipt);
  auto failed = existingSupplierMetricsPayload(dir.path("supplier_selection_results.json"),
                                               dir.path("supplier_metrics_fetch_receipt.json"), kBinding, ab, 3, false);
  // The two checks look at different layers: the outer one says that no error occurred, the inner
  // one that there is no payload to reuse.
  ASSERT_TRUE(failed.has_value()) << errText(failed);
  EXPECT_FALSE(failed->has_value());
}

}  // namespace
}  // namespace sellbox::app::competitor
