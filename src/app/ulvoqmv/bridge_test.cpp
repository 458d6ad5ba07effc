/*
 * Checks the bridge in three layers: binding and calling through a scripted runner, file and
 * receipt handling on a real temporary directory, and the command tree that the attach functions
 * build. The runner records its invocations, which lets a test prove both what was sent and that
 * nothing was sent. Catalogs start from the seed catalog and are bent in one respect, such as a
 * removed tool or a doubled product. A shared helper checks the incomplete-catalog error wherever
 * it can surface: in the binding, in a lookup and in a run of the stub command.
 */
#include "app/ulvoqmv/bridge.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>

#include "app/frame/annotations.hpp"
#include "app/frame/contracts/static_contracts.hpp"
#include "app/frame/ulvo_qmv_hybrid.hpp"
#include "app/ulvoqmv/test_support.hpp"
#include "cli/tool_command.hpp"
#include "cli/tree.hpp"
#include "executor/runner.hpp"
#include "executor/test_support.hpp"
#include "mcpadapter/qmv/test_support.hpp"

namespace sellbox::app::ulvoqmv {
namespace {

using testing::Json;
using publish_testing::errMessage;

// Answers every call with {"ok": true}.
std::shared_ptr<executor::testing::ScriptedRunner> bridgeOkRunner() {
  return std::make_shared<executor::testing::ScriptedRunner>(
      executor::testing::ScriptedRunner::payloadAnswer(Json{{"ok", true}}));
}

// Removes the tool from the first product only and matches the name exactly. The rest of the
// catalog is unchanged, so a failure to bind comes from that one gap.
ir::Catalog seedWithout(std::string_view rpc) {
  ir::Catalog catalog = mcpadapter::qmv::testing::seedCatalog();
  auto& tools = catalog.Products.front().Tools;
  std::erase_if(tools, [&](const ir::Tool& t) { return t.RPCName == rpc; });
  return catalog;
}

// The ASSERT guards the dereference of Find() below. It leaves only this helper, so the calling
// test goes on after a failure.
void expectIncomplete(const errors::Error& err) {
  ASSERT_TRUE(err);
  EXPECT_EQ(errMessage(err), "ULVO QMV publishflow is unavailable because its catalog is incomplete");
  EXPECT_EQ(err.Find()->Reason, "qmv_tool_not_allowed");
  EXPECT_EQ(errors::SubreasonOf(err), "static_publishflow_catalog_incomplete");
  EXPECT_EQ(errors::ExitCode(err), 51);
}

// The binder does not fail outright, so the bad catalogs are judged by the bindErr they leave
// behind.
TEST(UlvoQMVBridge, BindsTheFourProceduresOrRecordsTheCatalogIncomplete) {
  auto runner = bridgeOkRunner();
  auto complete = bindULVOQMVStaticCatalog(mcpadapter::qmv::testing::seedCatalog(), runner);
  EXPECT_FALSE(complete->bindErr) << complete->bindErr.Text();
  EXPECT_EQ(complete->bindings.size(), 4u);
  // The blanks show that a name is trimmed before it is looked up.
  EXPECT_TRUE(complete->RequireRPC(" qmv_predict_category "));
  // A tool of the catalog outside the four is never callable here.
  auto other = complete->RequireRPC("qmv_list_products_by_name");
  ASSERT_FALSE(other);
  expectIncomplete(other.error());

  // One tool missing, no runner at all, and a product listed twice all end in the same error.
  expectIncomplete(bindULVOQMVStaticCatalog(seedWithout("qmv_predict_category"), runner)->bindErr);
  expectIncomplete(bindULVOQMVStaticCatalog(mcpadapter::qmv::testing::seedCatalog(), nullptr)->bindErr);
  ir::Catalog twice = mcpadapter::qmv::testing::seedCatalog();
  twice.Products.push_back(twice.Products.front());
  expectIncomplete(bindULVOQMVStaticCatalog(twice, runner)->bindErr);

  // The procedure asked for below is present in this catalog. It is refused all the same, because
  // one missing procedure disables the whole flow.
  auto incomplete = bindULVOQMVStaticCatalog(seedWithout("qmv_predict_category"), runner);
  auto refused = incomplete->RequireRPC("qmv_query_product_by_id");
  ASSERT_FALSE(refused);
  expectIncomplete(refused.error());
  auto call = incomplete->Call(ctx::Context(), CallRequest{"qmv_query_product_by_id", Json{{"productId", 1}}});
  ASSERT_FALSE(call);
  // The refusal has to come before the runner is reached, so no request is recorded.
  EXPECT_TRUE(runner->calls().empty());
}

// Follows one request from the flow to the runner and compares what the runner saw with what the
// catalog declared.
TEST(UlvoQMVBridge, CallRunsOneInvocationWithTheCatalogProvenance) {
  struct Provenance {
    const char* source;
    const char* reported;
  };
  // Only the seed source is reported under another name, and it is recognised despite its case and
  // blanks. The other two must arrive unchanged.
  for (const Provenance& p : std::vector<Provenance>{{" Seed ", "seed_exact"}, {"cache", "cache"}, {"live", "live"}}) {
    // Built anew for each row, together with its runner, so the recorded calls belong to that row
    // alone.
    ir::Catalog catalog = mcpadapter::qmv::testing::seedCatalog();
    catalog.CatalogSource = p.source;
    catalog.CatalogRevision = "rev-9";
    catalog.CatalogStatus = "complete";
    catalog.CatalogFresh = true;
    auto runner = bridgeOkRunner();
    auto caller = bindULVOQMVStaticCatalog(catalog, runner);
    auto got = caller->Call(ctx::Context(), CallRequest{" qmv_query_material_analysis_result ", Json{{"taskId", 7}}});
    ASSERT_TRUE(got) << got.error().Text();
    // The first star unwraps the expected result and the second reaches the JSON document inside
    // it.
    EXPECT_EQ(**got, (Json{{"ok", true}}));
    const std::vector<executor::Invocation> seen = runner->calls();
    // Must be an ASSERT, since front() on an empty list would be undefined behaviour.
    ASSERT_EQ(seen.size(), 1u);
    const executor::Invocation& inv = seen.front();
    EXPECT_EQ(inv.Tool.RPCName, "qmv_query_material_analysis_result");
    EXPECT_EQ((*inv.Params)["taskId"], 7);
    EXPECT_EQ(inv.Catalog.Source, p.reported);
    EXPECT_EQ(inv.Catalog.Revision, "rev-9");
    EXPECT_EQ(inv.Catalog.Status, "complete");
    EXPECT_TRUE(inv.Catalog.Fresh);
  }
  // The runner's errors reach the flow unchanged.
  const errors::Error rejected = errors::NewAPI("rejected", {errors::WithReason("business_error")});
  // The lambda holds rejected by reference, which works because rejected is declared before the
  // runner and so outlives it.
  auto runner = std::make_shared<executor::testing::ScriptedRunner>(
      [&](const executor::Invocation& inv, std::size_t) { return executor::testing::failure(inv, rejected); });
  auto caller = bindULVOQMVStaticCatalog(mcpadapter::qmv::testing::seedCatalog(), runner);
  auto got = caller->Call(ctx::Context(), CallRequest{"qmv_new_publish_product", Json::object()});
  ASSERT_FALSE(got);
  // Compares the whole error value, so a changed reason would fail the test even if the text
  // stayed the same.
  EXPECT_TRUE(got.error().SameValue(rejected));
}

// Covers the size bound, absent paths and links. A caller needs to tell these apart, above all an
// absent file from a refused one.
TEST(UlvoQMVBridge, ReadsAreBoundedAndRefuseLinks) {
  testing::FlowRig rig;
  Files files;
  // Ten bytes against a limit of 10 pass and eleven fail, so the limit is inclusive.
  rig.write("ten.txt", "0123456789");
  rig.write("eleven.txt", "0123456789A");
  EXPECT_EQ(files.ReadFile(rig.path("ten.txt"), 10).value(), "0123456789");
  auto over = files.ReadFile(rig.path("eleven.txt"), 10);
  ASSERT_FALSE(over);
  EXPECT_EQ(errMessage(over.error()), "QMV input file exceeds the read limit");
  EXPECT_EQ(over.error().Find()->Reason, "invalid_input_file");
  EXPECT_EQ(errors::SubreasonOf(over.error()), "input_file_too_large");
  EXPECT_FALSE(files.ReadFile(rig.path("ten.txt"), 0));  // a limit below 1 counts as 1

  // A path made only of blanks is treated like a missing file: it trims to nothing and gets the
  // same NotExist condition.
  for (std::string path : {rig.path("missing.json"), std::string("  ")}) {
    auto missing = files.ReadFile(path, 10);
    ASSERT_FALSE(missing);
    EXPECT_TRUE(errors::Is(missing.error(), errors::Condition::NotExist)) << missing.error().Text();
  }
  // The link points to a file that was read without trouble above, so only the link itself can
  // cause the refusal. The error must not carry NotExist, or a caller that tolerates absent files
  // would skip over the link.
  std::filesystem::create_symlink(rig.path("ten.txt"), rig.path("link.txt"));
  auto linked = files.ReadFile(rig.path("link.txt"), 10);
  ASSERT_FALSE(linked);
  EXPECT_FALSE(errors::Is(linked.error(), errors::Condition::NotExist));
}

TEST(UlvoQMVBridge, ListingsAreSortedBoundedAndRegularFilesOnly) {
  testing::FlowRig rig;
  Files files;
  // Writes 101 files, from the highest number to the lowest, so that neither the count nor the
  // order of creation suits the checks that follow.
  for (int i = 100; i >= 0; --i) rig.write("t/ref_" + std::to_string(i) + ".json", "{}");
  auto over = files.ListFiles(rig.path("t/ref_*.json"), 100);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Text(), "too many matching QMV files");
  // Brings the count to exactly 100, which the limit of 100 still allows.
  std::filesystem::remove(rig.path("t/ref_100.json"));
  auto listed = files.ListFiles(rig.path("t/ref_*.json"), 100);
  ASSERT_TRUE(listed) << listed.error().Text();
  ASSERT_EQ(listed->size(), 100u);
  EXPECT_TRUE(std::ranges::is_sorted(*listed));
  EXPECT_EQ(listed->front(), rig.path("t/ref_0.json"));
  EXPECT_TRUE(files.ListFiles(rig.path("t/none_*.json"), 1).value().empty());
  // The same pattern with limit 1 gives an empty list. With limit 0 it fails, so a limit below 1
  // is an error even when nothing matches.
  EXPECT_FALSE(files.ListFiles(rig.path("t/none_*.json"), 0));

  // A directory whose name fits the pattern. The listing has to fail on it and not just leave it
  // out.
  std::filesystem::create_directories(rig.path("d/ref_dir.json"));
  auto dir = files.ListFiles(rig.path("d/ref_*.json"), 100);
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().Text(), "QMV file match is not a regular file");
}

// Walks one receipt path through claim, write and release. The claim and the receipt are separate
// files, so writing the receipt while the claim is held works.
TEST(UlvoQMVBridge, ClaimsAreExclusiveAndReceiptsOwnerOnly) {
  testing::FlowRig rig;
  SecureReceiptWriter receipts;
  const std::string receipt = rig.path("r/item.receipt.json");
  ASSERT_TRUE(receipts.AcquireClaim(receipt));
  auto again = receipts.AcquireClaim(receipt);
  ASSERT_FALSE(again);
  // The Exist condition is what lets a caller recognise a claim that is already held among other
  // failures.
  EXPECT_TRUE(errors::Is(again.error(), errors::Condition::Exist));
  ASSERT_TRUE(receipts.WriteJSON(receipt, Json{{"k", 1}}));
  // Compares all permission bits for equality, so a single group or other bit would fail. The
  // result has to be 0600.
  EXPECT_EQ(std::filesystem::status(receipt).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  ASSERT_TRUE(receipts.ReleaseClaim(receipt));
  EXPECT_TRUE(receipts.ReleaseClaim(receipt));  // an absent claim is released already
  // After the release the path can be claimed again, even though the receipt itself is still
  // there.
  EXPECT_TRUE(receipts.AcquireClaim(receipt));
}

// Builds the dynamic product commands first, as the attach function expects to find them. The
// vector owns the commands, and the pointers handed out by the methods are borrowed from it.
struct AttachRig {
  std::shared_ptr<executor::testing::ScriptedRunner> runner = bridgeOkRunner();
  std::vector<std::unique_ptr<cobracmd::Command>> commands;
  explicit AttachRig(const ir::Catalog& catalog) {
    commands = cli::BuildDynamicCommands(catalog, runner, cli::newToolCommand);
  }
  cobracmd::Command* qmv() {
    for (auto& c : commands)
      if (c->Name() == "ulvo-qmv") return c.get();
    return nullptr;
  }
  // Dereferences qmv() without a check, so the catalog given to the rig must produce that group.
  // It returns a list so that a test can detect a second copy.
  std::vector<cobracmd::Command*> flows() {
    std::vector<cobracmd::Command*> out;
    for (cobracmd::Command* c : qmv()->Commands())
      if (c->Name() == "publishflow") out.push_back(c);
    return out;
  }
};

// A complete catalog gives a visible group whose commands carry contracts, and attaching it again
// changes nothing.
TEST(UlvoQMVBridge, AttachesTheGroupWithContractsOnce) {
  ir::Catalog catalog = mcpadapter::qmv::testing::seedCatalog();
  AttachRig rig(catalog);
  ASSERT_NE(rig.qmv(), nullptr);
  attachULVOQMVPublishflow(rig.commands, rig.runner, "0123456789abcdef", "kestrel", catalog);
  // Repeats the call on purpose: the second one finds the group already there and must not add
  // another.
  attachULVOQMVPublishflow(rig.commands, rig.runner, "0123456789abcdef", "kestrel", catalog);
  ASSERT_EQ(rig.flows().size(), 1u);
  cobracmd::Command* flow = rig.flows().front();
  EXPECT_FALSE(flow->Hidden);
  EXPECT_EQ(flow->Short, "Run ULVO QMV publishing workflows");
  std::vector<std::string> names;
  for (cobracmd::Command* c : flow->Commands()) names.push_back(c->Name());
  // The order is part of the check, because the contracts below are fetched by position: 1 is the
  // publish command and 3 the lookup.
  EXPECT_EQ(names, (std::vector<std::string>{"fetch-material-result", "publish-from-json", "check-category",
                                             "query-template-info-by-id"}));
  EXPECT_TRUE(staticCommandContractFor(rig.qmv()).found);
  EXPECT_TRUE(staticCommandContractFor(flow).found);
  auto publish = staticCommandContractFor(flow->Commands()[1]);
  ASSERT_TRUE(publish.found);
  // Publishing is marked as not idempotent and needs explicit consent, so a repeat is not treated
  // as harmless. The lookup below is also marked mutating, yet idempotent.
  EXPECT_TRUE(publish.contract.Mutating && publish.contract.RequiresYes && !publish.contract.Idempotent);
  ASSERT_EQ(publish.contract.Constraints.size(), 1u);
  EXPECT_EQ(publish.contract.Constraints[0].Params, (std::vector<std::string>{"input", "batch+work_dir"}));
  auto lookup = staticCommandContractFor(flow->Commands()[3]);
  EXPECT_TRUE(lookup.contract.Mutating && lookup.contract.Idempotent);
  EXPECT_EQ(lookup.contract.RequiredFlags.size(), 2u);

  // A catalog the structure check rejects gets neither the group nor the stub.
  ir::Catalog rejected = catalog;
  rejected.Products.push_back(rejected.Products.front());
  // This rig is built from the good catalog, so the product group exists and flows() can look
  // inside it. Only the catalog passed to the attach call is the rejected one.
  AttachRig none(catalog);
  attachULVOQMVPublishflow(none.commands, none.runner, "", "", rejected);
  EXPECT_TRUE(none.flows().empty());
}

// Lacking one procedure differs from being rejected by the structure check: here a stub is
// attached, so a user gets an explanation instead of an unknown command.
TEST(UlvoQMVBridge, IncompleteCatalogGetsAHiddenStubThatAlwaysFails) {
  ir::Catalog catalog = seedWithout("qmv_predict_category");
  AttachRig rig(catalog);
  attachULVOQMVPublishflow(rig.commands, rig.runner, "", "", catalog);
  ASSERT_EQ(rig.flows().size(), 1u);
  cobracmd::Command* stub = rig.flows().front();
  EXPECT_TRUE(stub->Hidden);
  EXPECT_EQ(stub->Annotation(kUlvoQMVStaticIncomplete), "true");
  // The stub carries an annotation but no contract, so it is not described as a working command.
  EXPECT_FALSE(staticCommandContractFor(stub).found);

  cobracmd::Command root;
  root.Use = "sellbox";
  // Moves the group out of the rig and leaves a null entry behind, so qmv() and flows() must not
  // be called after this loop.
  for (auto& c : rig.commands)
    if (c->Name() == "ulvo-qmv") root.AddCommand(std::move(c));
  // One line uses a real subcommand and flag, the other invented ones. Both must end in the same
  // error, so the stub may not fail earlier while parsing names or flags.
  for (std::vector<std::string> args : {std::vector<std::string>{"ulvo-qmv", "publishflow", "check-category",
                                                                  "--work_dir", "w"},
                                        std::vector<std::string>{"ulvo-qmv", "publishflow", "anything", "--x"}}) {
    expectIncomplete(frametest::runCaptured(root, args).error);
  }
  EXPECT_TRUE(rig.runner->calls().empty());
}

// Starts from an empty root, so both the product group and the flow under it have to be added by
// the call.
TEST(UlvoQMVBridge, HybridRootAddsTheToolkitCommandOnceThroughTheFrame) {
  // Has to run first: the calls below go through the frame's function in namespace app, which
  // reaches this family only after registration.
  registerULVOQMVHybridRoot();
  ir::Catalog catalog = mcpadapter::qmv::testing::seedCatalog();
  auto runner = bridgeOkRunner();
  cobracmd::Command root;
  root.Use = "sellbox";
  app::ensureULVOQMVHybridRoot(&root, catalog, runner, "", "");
  app::ensureULVOQMVHybridRoot(&root, catalog, runner, "", "");
  ASSERT_EQ(root.Commands().size(), 1u);
  cobracmd::Command* qmv = root.Commands().front();
  EXPECT_EQ(qmv->Name(), "ulvo-qmv");
  // Two calls were made, so a count of 1 shows that the second found the flow already present.
  EXPECT_EQ(std::ranges::count_if(qmv->Commands(), [](auto* c) { return c->Name() == "publishflow"; }), 1);
  app::ensureULVOQMVHybridRoot(nullptr, catalog, runner, "", "");  // nothing to add to
}

// The revision in the identity comes from the bound catalog, while scope and environment come from
// the arguments. Receipts and batch states are matched against this identity.
TEST(UlvoQMVBridge, DependenciesCarryTheSessionIdentity) {
  ir::Catalog catalog = mcpadapter::qmv::testing::seedCatalog();
  catalog.CatalogRevision = "rev-3";
  auto caller = bindULVOQMVStaticCatalog(catalog, bridgeOkRunner());
  Dependencies deps = dependencies(caller, "0123456789abcdef", "kestrel");
  EXPECT_EQ(deps.Identity, (ReceiptIdentity{"qmv", "kestrel", "0123456789abcdef", "rev-3", "ulvo-qmv-product-agent"}));
  // The clock is left unset here, unlike the other dependencies, which must be filled in because
  // the flow calls through them.
  EXPECT_FALSE(deps.Now);
  EXPECT_TRUE(deps.Caller && deps.Capability && deps.Reader && deps.Lister && deps.Writer && deps.ReceiptWriter &&
              deps.PathValidator && deps.Renderer);
}

}  // namespace
}  // namespace sellbox::app::ulvoqmv
