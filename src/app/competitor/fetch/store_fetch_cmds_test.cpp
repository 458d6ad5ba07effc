// Pins the two per-store fetch commands, fetch-customer-profiles and fetch-shop-products: a fetch per store (four
// dimensions for profiles, one ranked sample for products), reuse on rerun, only failed stores asked again, and a
// bound run accepting only its own input, date and store. StoreFetchFixture loads a two-tool catalog whose
// StoreFetchRunner fails the domain ids it is told to and answers every other call with a small valid page.
#include "app/competitor/fetch/store_fetch_cmds.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>

#include <sys/wait.h>
#include <unistd.h>

#include "app/competitor/shared/command_test_support.hpp"
#include "app/competitor/fetch/fetch_transaction.hpp"
#include "app/competitor/orchestrator/next_action_test_support.hpp"
#include "cobracmd/command.hpp"
#include "executor/invocation.hpp"
#include "executor/result.hpp"
#include "executor/runner.hpp"
#include "executor/test_support.hpp"
#include "strutil/scoped_temp_dir.hpp"

namespace sellbox::app::competitor {
namespace {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

ir::Property storeFetchProp(std::string type) {
  // Sets the type and leaves every other field at its default; the catalog below needs no more to
  // describe an input.
  ir::Property p;
  p.Type = std::move(type);
  return p;
}

// `profileParams`: the customer-profile tool's input properties.
ir::Catalog storeFetchCatalog(std::vector<std::string> profileParams = {"nd", "terminalType", "dimensionType",
                                                                       "domainId"}) {
  ir::Tool shop;
  shop.Group = "advisor";
  shop.CLIName = "data-compass-shop-product";
  shop.RPCName = "data_compass_shop_product";
  // The shop tool takes one object with all seven parameters inside it, whereas the profile tool
  // takes its parameters at the top level. This difference is what the runner later uses to tell
  // the two calls apart.
  ir::Property wrapper = storeFetchProp("object");
  for (const char* name : {"statisticsType", "statDate", "orderBy", "orderModel", "domain"}) {
    wrapper.Properties[name] = storeFetchProp("string");
  }
  wrapper.Properties["pageNo"] = storeFetchProp("integer");
  wrapper.Properties["pageSize"] = storeFetchProp("integer");
  ir::Schema shopSchema;
  shopSchema.Type = "object";
  shopSchema.Properties["shopProductQueryParam"] = wrapper;
  // Names the wrapper alone, so the schema does not make any of the inner parameters mandatory.
  shopSchema.Required = {"shopProductQueryParam"};
  shop.InputSchema = shopSchema;

  ir::Tool profile;
  profile.Group = "advisor";
  profile.CLIName = "data-compass-shop-customer-profile";
  profile.RPCName = "data_compass_shop_customer_profile";
  ir::Schema profileSchema;
  profileSchema.Type = "object";
  // Every listed name becomes a string property. A test that shortens the list gets a tool whose
  // schema lacks a parameter the profile plan uses.
  for (const std::string& name : profileParams) profileSchema.Properties[name] = storeFetchProp("string");
  // Stays the same whatever `profileParams` holds, so a list without dimensionType would require a
  // property the schema does not declare.
  profileSchema.Required = {"dimensionType"};
  profile.InputSchema = profileSchema;

  ir::Product product;
  product.ID = "data-compass-server";
  product.Command = "ulvo";
  // Both tools sit in one product, so the same catalog serves either command.
  product.Tools = {shop, profile};
  ir::Catalog catalog;
  catalog.Products.push_back(product);
  return catalog;
}

// Answers by what is asked: a store named in `failing` (its domain id) gets a
// runner failure; every other call a small valid page for its store or
// dimension.
class StoreFetchRunner final : public executor::testing::ScriptedRunner {
 public:
  // Domain ids to refuse, with "*" refusing every call. It is read at each call, so a test changes
  // it between runs to make a store break or recover.
  std::set<std::string> failing;

  // The callback captures `this` while the base is being built, before `failing` exists, so it
  // must not be called until construction is finished. A copied runner would still answer from the
  // original's set; the fixtures therefore share one through a shared_ptr.
  StoreFetchRunner()
      : ScriptedRunner([this](const executor::Invocation& invocation, std::size_t) { return answer(invocation); }) {}

 private:
  executor::RunResult answer(const executor::Invocation& invocation) const {
    const ojson params = executor::testing::paramsOf(invocation);
    // The wrapper key decides which tool was called. It must be tested before the lookup on the
    // next line, because operator[] on a const json object has no defined result for a missing
    // key.
    const bool shop = params.contains("shopProductQueryParam");
    const ojson& args = shop ? params["shopProductQueryParam"] : params;
    // The two tools name the store differently, domain and domainId. A call without it gives an
    // empty string and is then answered as a store with no name.
    const std::string store = args.value(shop ? "domain" : "domainId", "");
    // The refusal carries the store id in its text, which lets the tests see which store's failure
    // a command reports.
    if (failing.count(store) || failing.count("*")) {
      return executor::testing::failure(invocation, errors::New("gateway refused " + store));
    }
    ojson reply;
    // One row whose id is derived from the store, so s123 gets p-s123, with a recordCount that
    // agrees with it.
    if (shop) {
      reply = {{"success", true},
               {"data", {{"recordCount", 1}, {"domainId", store}, {"data", {{{"id", "p-" + store}, {"crtOrd", 3}}}}}}};
    } else {
      const std::string dimension = args.value("dimensionType", "");
      const std::map<std::string, ojson> rows = {
          {"country", {{"country", "US"}, {"visitorRate", 0.5}}},
          {"byr_identity", {{"byrIdentity", "wholesale"}, {"visitorRate", 0.4}}},
          {"source", {{"source", "search"}, {"visitorRate", 0.3}}},
          {"shop_keyword", {{"query", "lamp"}, {"pv", 5}}},
      };
      // An unknown dimension gets an empty row instead of an exception from at(), so the call
      // still succeeds.
      const ojson row = rows.count(dimension) ? rows.at(dimension) : ojson::object();
      // The row list is keyed by the dimension asked for: a country request gets its row under
      // "country". The row fields differ as well, shop_keyword having query and pv where the
      // others have a visitorRate.
      reply = {{"success", true}, {"data", {{{dimension, {row}}}}}};
    }
    return executor::testing::rawReply(invocation, reply.dump());
  }
};

struct StoreFetchFixture : testsupport::OutputDirFixture {
  // Shared by all runs of one fixture, so recorded calls add up until a test calls clear().
  // Clearing the record leaves `failing` as it was.
  std::shared_ptr<StoreFetchRunner> runner = std::make_shared<StoreFetchRunner>();
  std::string input;
  std::vector<std::string> profileParams = {"nd", "terminalType", "dimensionType", "domainId"};

  StoreFetchFixture() : OutputDirFixture("store-fetch") {
    // The input is kept out of the output directory, so entries() can be expected empty after a
    // refused run.
    input = (fs::path(tmp.path()) / "suppliers.json").string();
    // One URL is bare and the other has a scheme and trailing slash; they must come out as stores
    // s123 and s456. The temporary stream closes at the end of the statement, so the file is
    // complete before a command reads it.
    std::ofstream(input) << R"({"suppliers": [{"url": "s123.en.veltrix.com"}, {"url": "https://s456.en.veltrix.com/"}]})";
  }
  FetchCatalogLoader loader() {
    // Builds the catalog at each call from the current `profileParams`, so a change made before a
    // run takes effect. It holds a pointer to the fixture, which must outlive the command.
    return [this](const ctx::Context&) -> std::expected<FetchCatalog, errors::Error> {
      return FetchCatalog{storeFetchCatalog(profileParams), runner};
    };
  }
  testsupport::CommandRun profiles(std::vector<std::string> extra = {}) {
    auto cmd = newCompetitorAnalysisFetchCustomerProfilesCommandWithLoader(loader());
    std::vector<std::string> args = {"--supplier-input", input, "--output-dir", dir};
    // Extras go after the defaults, so a repeated flag replaces the default value. The bad-flag
    // cases depend on this: `--supplier-input ""` blanks the input set above.
    args.insert(args.end(), extra.begin(), extra.end());
    return testsupport::runCapturing(*cmd, args);
  }
  testsupport::CommandRun shop(std::vector<std::string> extra = {}) {
    // A new command for each run means that a rerun can learn of the earlier one through the
    // output directory alone.
    auto cmd = newCompetitorAnalysisFetchShopProductsCommandWithLoader(loader());
    std::vector<std::string> args = {"--supplier-input", input, "--stat-date", "2026-02-03", "--output-dir", dir};
    args.insert(args.end(), extra.begin(), extra.end());
    return testsupport::runCapturing(*cmd, args);
  }
};

ojson storeFetchData(const testsupport::CommandRun& run) { return testsupport::envelopeData(run); }

TEST(CustomerProfileFetchCommand, FetchesFourDimensionsPerStoreAndReusesThem) {
  StoreFetchFixture f;
  auto run = f.profiles();
  ASSERT_FALSE(run.error) << run.error.Text() << run.out;
  const ojson data = storeFetchData(run);
  EXPECT_EQ(data["delivery_status"], "complete");
  EXPECT_EQ(data["store_count"], 2);
  // Two stores times four dimensions.
  EXPECT_EQ(data["request_count"], 8);
  // Converted to the sorted json type because ordered_json also compares key order, which is not
  // what is being pinned here.
  EXPECT_EQ(nlohmann::json(data["status_counts"]), (nlohmann::json{{"success_with_data", 8}, {"success_empty", 0}, {"failed", 0}}));
  EXPECT_EQ(data["receipt_path"], f.file("customer_profile_fetch_receipt.json"));

  const ojson receipt = f.json("customer_profile_fetch_receipt.json");
  std::vector<std::string> files;
  // Collected in plan order, so the comparison fixes the sequence too: all dimensions of the first
  // store, then those of the second.
  for (const ojson& r : receipt["plan"]["requests"]) files.push_back(r["response_file"]);
  EXPECT_EQ(files, (std::vector<std::string>{
                       "customer-profile-s123-country.json", "customer-profile-s123-byr-identity.json",
                       "customer-profile-s123-source.json", "customer-profile-s123-shop-keyword.json",
                       "customer-profile-s456-country.json", "customer-profile-s456-byr-identity.json",
                       "customer-profile-s456-source.json", "customer-profile-s456-shop-keyword.json"}));
  // File names use a hyphen where the parameter sent keeps its underscore: byr-identity against
  // byr_identity.
  EXPECT_EQ(f.json("mcp-requests/customer-profile-s123-byr-identity.json")["dimensionType"], "byr_identity");
  EXPECT_EQ(f.runner->params().size(), 8u);
  EXPECT_EQ(f.json("customer_profile_summary.json")["status_path"], f.file("customer_profile_requests.json"));
  // No staged status, journal or staging directory is left behind (only
  // the transaction's lock file).
  for (const std::string& name : f.entries()) {
    if (name.find(".lock") == std::string::npos) {
      EXPECT_NE(name.front(), '.') << name;
    }
  }

  // Drops the first run's eight calls, so an empty record afterwards proves that the rerun asked
  // nothing.
  f.runner->clear();
  auto again = f.profiles();
  ASSERT_FALSE(again.error) << again.error.Text();
  EXPECT_EQ(storeFetchData(again)["recovered"], true);
  EXPECT_TRUE(f.runner->params().empty());
}

TEST(CustomerProfileFetchCommand, APublicationCutShortIsCompletedWithoutAsking) {
  for (const char* step : {"recorded", "moved:1", "moved:2"}) {
    // Created before the fork, so parent and child work on the same directory on disk while each
    // has its own copy of the runner in memory.
    StoreFetchFixture f;
    const pid_t pid = ::fork();
    if (pid == 0) {
      // Installed in the child alone, so the parent's rerun is not cut short. _exit ends the
      // process without running destructors; otherwise the child's fixture would clean up the
      // directory the parent still needs.
      fetchTransactionStepHook() = [step](std::string_view at) {
        if (at == step) ::_exit(9);
      };
      (void)f.profiles();
      ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Exit code 9 shows that the named step was reached. A 0 would mean the child ran to the end
    // without the hook seeing that step, and the case would prove nothing.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 9) << step;
    // The journal must outlive the child at all three steps, as it tells the rerun that a
    // publication is pending. Its absence at the end of the loop shows that the rerun finished the
    // work.
    ASSERT_TRUE(fs::exists(f.file(".competitor-fetch-customer-profiles.json"))) << step;

    auto rerun = f.profiles();
    ASSERT_FALSE(rerun.error) << step << ": " << rerun.error.Text();
    EXPECT_EQ(storeFetchData(rerun)["recovered"], true) << step;
    EXPECT_EQ(storeFetchData(rerun)["request_count"], 8) << step;
    // The child's calls were recorded in its own memory, so this counts the parent's rerun alone.
    EXPECT_TRUE(f.runner->params().empty()) << step;
    EXPECT_FALSE(fs::exists(f.file(".competitor-fetch-customer-profiles.json"))) << step;
  }
}

TEST(CustomerProfileFetchCommand, NothingAnsweredFailsAndWritesNothing) {
  StoreFetchFixture f;
  // Refuses all eight requests. With no answer at all the run is an error, unlike a run in which
  // one store still answers, which succeeds as partial.
  f.runner->failing = {"*"};
  auto run = f.profiles();
  ASSERT_TRUE(run.error);
  // The service's failure, with its words, never an internal one.
  EXPECT_EQ(run.error.Text(), "gateway refused s123");
  EXPECT_EQ(errors::ReasonOf(run.error), "mcp_unclassified_error");
  EXPECT_EQ(errors::ExitCode(run.error), 10);
  EXPECT_EQ(f.runner->params().size(), 16u);  // two attempts each
  EXPECT_TRUE(f.entries().empty());
}

TEST(CustomerProfileFetchCommand, ARerunSendsOnlyTheFailedStoreAndReplacesThePartialFetch) {
  StoreFetchFixture f;
  f.runner->failing = {"s456"};
  auto first = f.profiles();
  ASSERT_FALSE(first.error) << first.error.Text();
  EXPECT_EQ(storeFetchData(first)["delivery_status"], "partial");
  // One refused store costs its four dimensions, while the command itself still succeeds.
  EXPECT_EQ(storeFetchData(first)["status_counts"]["failed"], 4);
  // A failed request leaves no response file, so the rerun has nothing of s456 to reuse.
  EXPECT_FALSE(fs::exists(f.file("customer-profile-s456-country.json")));

  f.runner->failing.clear();
  f.runner->clear();
  auto second = f.profiles();
  ASSERT_FALSE(second.error) << second.error.Text();
  EXPECT_EQ(storeFetchData(second)["delivery_status"], "complete");
  const auto calls = f.runner->params();
  // Four calls, one for each dimension of s456; the four answers of s123 are taken from disk.
  ASSERT_EQ(calls.size(), 4u);
  for (const ojson& call : calls) EXPECT_EQ(call["domainId"], "s456");
  const ojson receipt = f.json("customer_profile_fetch_receipt.json");
  // The new receipt covers the whole plan, reused results included, and not just the requests sent
  // this time.
  ASSERT_EQ(receipt["results"].size(), 8u);
  for (const ojson& r : receipt["results"]) {
    // Zero attempts marks a result that was reused, so the s123 entries show 0 and the resent s456
    // entries show 1.
    EXPECT_EQ(r["attempts"], r["spec"]["domain_id"] == "s456" ? 1 : 0) << r.dump();
  }
}

TEST(StoreFetchCommands, RefuseBadFlagsBeforeAnyFile) {
  struct Case {
    const char* name;
    bool shop;
    std::vector<std::string> extra;
    std::string message, reason;
  };
  // The budget limit is exclusive, so exactly 15s is refused. A date of one space counts as
  // missing, while 2026-2-3 is present but fails for its unpadded month and day.
  const std::vector<Case> cases = {
      {"profile budget of 15s", false, {"--timeout", "15s"}, "--timeout must be greater than 15s",
       "invalid_parameter_value"},
      {"shop budget of 15s", true, {"--timeout", "15s"}, "--timeout must be greater than 15s",
       "invalid_parameter_value"},
      {"blank date", true, {"--stat-date", " "}, "--supplier-input, --stat-date, and --output-dir are required",
       "missing_required_parameter"},
      {"bad date", true, {"--stat-date", "2026-2-3"}, "stat-date must be latest or yyyy-MM-dd", "invalid_data"},
      {"blank input", false, {"--supplier-input", ""}, "--supplier-input and --output-dir are required",
       "missing_required_parameter"},
  };
  for (const Case& c : cases) {
    // A new fixture for each case keeps files and calls of one case from hiding or causing a
    // failure in the next.
    StoreFetchFixture f;
    auto run = c.shop ? f.shop(c.extra) : f.profiles(c.extra);
    ASSERT_TRUE(run.error) << c.name;
    EXPECT_EQ(run.error.Text(), c.message) << c.name;
    EXPECT_EQ(errors::ReasonOf(run.error), c.reason) << c.name;
    EXPECT_TRUE(f.runner->params().empty()) << c.name;
    EXPECT_TRUE(f.entries().empty()) << c.name;
  }
}

TEST(CustomerProfileFetchCommand, AFrozenParameterTheSchemaLacksStopsBeforeAnyCall) {
  StoreFetchFixture f;
  // Leaves out nd, which the plan uses. The command must stop with an error that names it, not
  // drop the parameter and send the rest.
  f.profileParams = {"dimensionType", "domainId", "terminalType"};
  auto run = f.profiles();
  ASSERT_TRUE(run.error);
  EXPECT_EQ(errors::ReasonOf(run.error), "source_contract_invalid");
  EXPECT_NE(run.error.Text().find("nd"), std::string::npos) << run.error.Text();
  EXPECT_TRUE(f.runner->params().empty());
  EXPECT_TRUE(f.entries().empty());
}

TEST(ShopProductFetchCommand, FetchesOneRankedSamplePerStore) {
  StoreFetchFixture f;
  auto run = f.shop();
  ASSERT_FALSE(run.error) << run.error.Text() << run.out;
  const ojson data = storeFetchData(run);
  EXPECT_EQ(data["delivery_status"], "complete");
  EXPECT_EQ(data["request_count"], 2);
  EXPECT_EQ(data["status_counts"]["success_with_data"], 2);
  const ojson receipt = f.json("shop_product_fetch_receipt.json");
  EXPECT_EQ(receipt["schema_version"], "shop_product_fetch_receipt/v2");
  // The plan keeps the flat parameters; the executed requests carry them as sent.
  EXPECT_EQ(receipt["plan"]["requests"][0]["params"]["domain"], "s123");
  EXPECT_EQ(receipt["executed_requests"][0]["params"]["shopProductQueryParam"]["domain"], "s123");
  // Shop-product results are stored with capitalised keys (Success, Error, Attempts), whereas the
  // profile results use lower case such as attempts.
  EXPECT_EQ(receipt["results"][0]["Success"], true);
  // Compared as a number, since the wrapper declares pageSize as an integer. The request file
  // holds the nested form that was sent.
  EXPECT_EQ(f.json("mcp-requests/shop-product-s456-ranked20.json")["shopProductQueryParam"]["pageSize"], 20);
  EXPECT_TRUE(fs::exists(f.file("shop-product-s456-ranked20.json")));
  EXPECT_EQ(f.json("buyer_behavior_summary.json")["status_path"], f.file("shop_product_requests.json"));
}

TEST(ShopProductFetchCommand, AllFailingPublishesNothingAndOneFailingIsRefetchedAlone) {
  // One fixture carries all three runs, each starting from what the one before left: nothing after
  // the total failure, then s456 alone after the partial one.
  StoreFetchFixture f;
  f.runner->failing = {"*"};
  auto none = f.shop();
  ASSERT_TRUE(none.error);
  EXPECT_EQ(none.error.Text(), "gateway refused s123");
  EXPECT_EQ(errors::ExitCode(none.error), 10);
  EXPECT_TRUE(f.entries().empty());

  f.runner->failing = {"s123"};
  f.runner->clear();
  auto partial = f.shop();
  ASSERT_FALSE(partial.error) << partial.error.Text();
  EXPECT_EQ(storeFetchData(partial)["delivery_status"], "partial");
  // Index 0 is s123, the first store of the input, so the status file records the failure in its
  // plan position.
  EXPECT_EQ(f.json("shop_product_requests.json")["requests"][0]["status"], "failed");

  f.runner->failing.clear();
  f.runner->clear();
  auto healed = f.shop();
  ASSERT_FALSE(healed.error) << healed.error.Text();
  EXPECT_EQ(storeFetchData(healed)["delivery_status"], "complete");
  const auto calls = f.runner->params();
  // The answer of s456 is reused, so a single call remains, for the store that had failed.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["shopProductQueryParam"]["domain"], "s123");
}

TEST(ShopProductFetchCommand, AStoredResponseWithoutItsRequestStopsTheBatch) {
  StoreFetchFixture f;
  // The planted page is valid in itself but has no file under mcp-requests to show which request
  // it answers. It must be neither reused nor overwritten by a fresh fetch.
  std::ofstream(f.file("shop-product-s123-ranked20.json")) << R"({"success": true, "data": {"data": []}})";
  auto run = f.shop();
  ASSERT_TRUE(run.error);
  EXPECT_EQ(run.error.Text(), "recover shop_product requests");
  EXPECT_NE(run.error.Find()->Hint.find(f.file("shop-product-s123-ranked20.json")), std::string::npos);
  // The other store has no stored response, yet it is not asked either: the conflict ends the
  // batch before the first call.
  EXPECT_TRUE(f.runner->params().empty());
}

// A full-report run with its frozen selection: its plan asks for the bound
// own store and its business date.
struct BoundStoreFetchRun {
  // Kept for the fixture's whole life, because the tests read the plan and the parent directory
  // through it.
  std::unique_ptr<nexttest::StartedRun> started;
  std::shared_ptr<StoreFetchRunner> runner = std::make_shared<StoreFetchRunner>();
  std::string dir, input;

  BoundStoreFetchRun() {
    WorkflowStartOptions o;
    o.Category = "蓝牙耳机";
    o.SelectionPurpose = "full_report";
    started = nexttest::startRun(o);
    // The output directory is the started run's own, which is what makes the commands below check
    // their flags against that run's plan.
    dir = started->run.State.OutputDir;
    input = (fs::path(dir) / "supplier_selection_results.json").string();
    // Lists one competitor. The bound own store is not in this file; the plan adds it, which is
    // why later counts speak of two stores.
    std::ofstream(input) << R"({"suppliers": [{"url": "s123.en.veltrix.com"}]})";
  }
  testsupport::CommandRun run(bool shop, std::vector<std::string> extra) {
    auto loader = [this](const ctx::Context&) -> std::expected<FetchCatalog, errors::Error> {
      return FetchCatalog{storeFetchCatalog(), runner};
    };
    auto cmd = shop ? newCompetitorAnalysisFetchShopProductsCommandWithLoader(loader)
                    : newCompetitorAnalysisFetchCustomerProfilesCommandWithLoader(loader);
    // Unlike the unbound fixture, this passes no default input or date, so each test states the
    // values that are to be checked against the plan.
    std::vector<std::string> args = {"--output-dir", dir};
    args.insert(args.end(), extra.begin(), extra.end());
    return testsupport::runCapturing(*cmd, args);
  }
};

TEST(StoreFetchCommands, ABoundRunAcceptsOnlyItsOwnInputDateAndStore) {
  BoundStoreFetchRun r;
  const std::string planDate = r.started->run.Plan.Parameters.StatDate;
  // Picks a date that differs from the plan's whatever that is: 2026-01-01 normally, and
  // 2026-01-02 if the plan already has the first.
  const std::string otherDate = planDate == "2026-01-01" ? "2026-01-02" : "2026-01-01";
  const std::string foreign = (fs::path(r.started->parent.path()) / "suppliers.json").string();
  // The same supplier as in the run's own input, so the refusal must come from where the file is
  // and not from what it says.
  std::ofstream(foreign) << R"({"suppliers": [{"url": "s123.en.veltrix.com"}]})";
  struct Case {
    const char* name;
    bool shop;
    std::vector<std::string> args;
    std::string message, reason;
  };
  // Each of the first four cases departs from the run in one argument, so the expected message can
  // be traced to that argument.
  const std::vector<Case> cases = {
      {"another input", true, {"--supplier-input", foreign, "--stat-date", planDate},
       "bind shop-product input to Workflow", "path_invalid"},
      {"another date", true, {"--supplier-input", r.input, "--stat-date", otherDate},
       "--stat-date must equal the current Workflow plan", "invalid_parameter_value"},
      {"an own store the plan lacks", true,
       {"--supplier-input", r.input, "--stat-date", planDate, "--own-store-url", "https://own.en.veltrix.com"},
       "bind shop-product own store to Workflow", "invalid_parameter_value"},
      {"profiles of another input", false, {"--supplier-input", foreign}, "bind customer-profile input to Workflow",
       "path_invalid"},
      // The bound store is frozen by the shop-product fetch, which has not run.
      {"profiles before the shop products", false, {"--supplier-input", r.input},
       "bind current store for customer-profile fetch", "invalid_data"},
  };
  for (const Case& c : cases) {
    // All cases share one run, so a refused command must leave nothing behind that changes the
    // next. The last case in particular needs that no earlier one has fetched the shop products.
    auto run = r.run(c.shop, c.args);
    ASSERT_TRUE(run.error) << c.name << run.out;
    EXPECT_EQ(run.error.Text(), c.message) << c.name;
    EXPECT_EQ(errors::ReasonOf(run.error), c.reason) << c.name;
  }
  EXPECT_TRUE(r.runner->params().empty());
  EXPECT_FALSE(fs::exists(fs::path(r.dir) / "mcp-requests" / "shop-product-s123-ranked20.json"));
}

TEST(StoreFetchCommands, AnUnidentifiedBoundStoreIsNotAskedAndTheCompetitorsAre) {
  BoundStoreFetchRun r;
  // The supplier-metrics collection could not tell which store is bound.
  std::ofstream(fs::path(r.dir) / "supplier_metrics_fetch_receipt.json")
      << R"({"binding": {"bound_store_identity_ref": "unavailable"}})";
  auto shop = r.run(true, {"--supplier-input", r.input, "--stat-date", r.started->run.Plan.Parameters.StatDate});
  ASSERT_FALSE(shop.error) << shop.error.Text() << shop.out;
  EXPECT_EQ(storeFetchData(shop)["delivery_status"], "partial");
  // The competitor from the input plus the bound own store.
  EXPECT_EQ(storeFetchData(shop)["store_count"], 2);
  // The one call is for the competitor; the own store's request is held back.
  ASSERT_EQ(r.runner->params().size(), 1u);
  // The held-back request is still written, under the name own-store because no real id is known,
  // but it gets no response file.
  EXPECT_TRUE(fs::exists(fs::path(r.dir) / "mcp-requests" / "shop-product-own-store-ranked20.json"));
  EXPECT_FALSE(fs::exists(fs::path(r.dir) / "shop-product-own-store-ranked20.json"));
  std::ifstream in(fs::path(r.dir) / "shop_product_fetch_receipt.json");
  const ojson receipt = ojson::parse(in);
  EXPECT_EQ(receipt["binding"]["bound_store_identity_ref"], "unavailable");
  // The own store follows the competitor in the plan, hence index 1. Zero attempts with an error
  // tells a request that was not sent from one that was tried and refused.
  EXPECT_EQ(receipt["results"][1]["Error"], "bound_store_identity_unavailable");
  EXPECT_EQ(receipt["results"][1]["Attempts"], 0);

  // The customer profiles take the frozen store from that receipt.
  r.runner->clear();
  auto profiles = r.run(false, {"--supplier-input", r.input});
  ASSERT_FALSE(profiles.error) << profiles.error.Text() << profiles.out;
  // Two stores in four dimensions are planned. The own store's four fail unsent, so the runner
  // sees just the competitor's four.
  EXPECT_EQ(storeFetchData(profiles)["request_count"], 8);
  EXPECT_EQ(storeFetchData(profiles)["status_counts"]["failed"], 4);
  EXPECT_EQ(r.runner->params().size(), 4u);
  EXPECT_TRUE(fs::exists(fs::path(r.dir) / "mcp-requests" / "customer-profile-own-store-byr-identity.json"));
}

}  // namespace
}  // namespace sellbox::app::competitor
