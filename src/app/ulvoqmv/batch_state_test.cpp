// Tests of the QMV batch pipeline state: portable route names, the product manifest, route selection windows and
// lists, the task map, and pipeline_state.json (round trip, refusals, its exclusive claim, checkpoints, error codes).
// Tests run over the shared FlowFixture's temporary directory and scripted dependencies; sampleState gives a valid
// state for the identity under test, which each refusal bends one field at a time.
#include "app/ulvoqmv/batch_state.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/ulvoqmv/batch_routes.hpp"
#include "app/ulvoqmv/flow.hpp"
#include "app/ulvoqmv/publish_test_support.hpp"

namespace sellbox::app::ulvoqmv {
namespace {

using publish_testing::FlowFixture;
using Json = nlohmann::ordered_json;
using publish_testing::errMessage;

// Each entry carries only a "dir" key, the one field these tests need. An empty list still yields
// a "products" key holding an empty array, which is how the case with no routes reaches the array
// check rather than a missing key.
Json manifestOf(const std::vector<std::string>& dirs) {
  Json products = Json::array();
  for (const auto& d : dirs) products.push_back({{"dir", d}});
  return {{"products", products}};
}

// The rule must hold on every supported platform at once, so a name that one of them would reserve
// or misread is refused wherever the program runs.
TEST(BatchRouteNames, PortableNamesRefuseWhatSomePlatformMisreads) {
  struct Case {
    std::string name;
    bool portable;
  };
  // Device names are matched without regard to case and with their extension ignored, so "nul.txt"
  // and "COM1.json" fail. Only the digits 1 to 9 count after COM and LPT, which is why "COM0" and
  // "com10" pass. The superscript digits, as in the bytes C2 B2 and C2 B9, count as digits too.
  // Control characters are refused in the ASCII range, at 7F, and in the C1 range (C2 85).
  const std::vector<Case> cases = {
      {"shoe-01", true},   {"COM0", true},      {"LPT0.json", true}, {"console", true},  {"com10", true},
      {"", false},         {".", false},        {"..", false},       {" lead", false},   {"trail ", false},
      {"dot.", false},     {"a:b", false},      {"a*b", false},      {"a|b", false},     {"q?", false},
      {"x\x01y", false},   {"x\xC2\x85y", false}, {"a\x7F", false},  {"CON", false},     {"nul.txt", false},
      {"COM1.json", false}, {"lpt9", false},    {"lpt\xC2\xB2", false}, {"Com\xC2\xB9.x", false},
      {"clock$", false},   {"CONOUT$.log", false}, {"a\\b", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isPortableBatchRouteName(c.name), c.portable) << c.name;
}


// A route name is the last component of a product's dir. The table covers the accepted sizes and
// each kind of refusal, and the refusals share one subreason, so only the message tells them
// apart.
TEST(BatchManifest, ChecksProductsAndRouteNames) {
  struct Case {
    Json manifest;
    std::string message;  // "" when it passes
  };
  // Pins the upper bound from both sides: 5000 products pass, and one more makes 5001, which is
  // refused with the same message as an empty array.
  std::vector<std::string> many(5000);
  for (std::size_t i = 0; i < many.size(); ++i) many[i] = fmt::format("p/r{}", i);
  std::vector<std::string> tooMany = many;
  tooMany.push_back("p/extra");
  // Two different dirs can end in the same route. "a/shoe" and "b/shoe" both give "shoe" and are
  // ambiguous, while "Shoe" and "shoe" differ only in case and get their own message, because they
  // would share one directory on a file system that ignores case.
  const std::vector<Case> cases = {
      {manifestOf(many), ""},
      {manifestOf({"x/COM0"}), ""},
      {manifestOf(tooMany), "QMV split manifest has an invalid products array"},
      {manifestOf({}), "QMV split manifest has an invalid products array"},
      {Json::array(), "QMV split manifest must be an object"},
      {Json{{"products", Json::array({1})}}, "QMV split manifest contains an invalid route"},
      {manifestOf({"a", "  "}), "QMV split manifest contains an invalid route"},
      {manifestOf({"a/shoe", "b/shoe"}), "QMV split manifest routes are ambiguous"},
      {manifestOf({"a/Shoe", "b/shoe"}), "QMV split manifest routes \"Shoe\" and \"shoe\" collide on a supported platform"},
      {manifestOf({"x/COM1.json"}), "QMV split manifest contains an unsafe route"},
      {manifestOf({"x/lpt\xC2\xB2"}), "QMV split manifest contains an unsafe route"},
  };
  for (const auto& c : cases) {
    auto routes = batchManifestRoutesOf(c.manifest);
    if (c.message.empty()) {
      // The streamed text is evaluated only when the check fails, so error() is not read from a
      // result that holds routes.
      EXPECT_TRUE(routes.has_value()) << errMessage(routes.error());
      continue;
    }
    // Must be an ASSERT: the lines below read error(), which is valid only when there is no value.
    ASSERT_FALSE(routes.has_value()) << c.message;
    EXPECT_EQ(errMessage(routes.error()), c.message);
    EXPECT_EQ(errors::SubreasonOf(routes.error()), "invalid_batch_manifest");
  }
  // Blanks around a dir are trimmed, and the routes keep the manifest's order instead of being
  // sorted: r2 stays ahead of r1. Selection windows are cut from this order, so sorting here would
  // move routes between batches.
  auto routes = batchManifestRoutesOf(manifestOf({" parent/r2 ", "parent/r1"}));
  ASSERT_TRUE(routes.has_value());
  EXPECT_EQ(*routes, (std::vector<std::string>{"r2", "r1"}));
}

// A missing file and a file that breaks strict JSON share one subreason, so a caller handles both
// in the same way.
TEST(BatchManifest, UnreadableManifestIsOneError) {
  FlowFixture fx;
  auto missing = loadBatchManifestRoutes(fx.deps, fx.dir.str());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(errMessage(missing.error()), "cannot read QMV split manifest");
  EXPECT_EQ(errors::SubreasonOf(missing.error()), "batch_manifest_unreadable");
  // The repeated "products" key is the point here. A parser that keeps one of the two would
  // silently choose between a route and an empty list, so the document is refused as unreadable.
  fx.write("split_manifest.json", R"({"products":[{"dir":"a"}],"products":[]})");
  EXPECT_EQ(errors::SubreasonOf(loadBatchManifestRoutes(fx.deps, fx.dir.str()).error()), "batch_manifest_unreadable");
}

// Routes come either from a window of the manifest (empty dirs) or from an explicit list, given
// inline with commas or as a JSON array named after "@".
TEST(BatchSelection, WindowsListsAndTheirErrors) {
  FlowFixture fx;
  std::vector<std::string> ten;
  for (int i = 1; i <= 10; ++i) ten.push_back(fmt::format("r{}", i));
  // Lists r9 ahead of r2, the reverse of the manifest, so the matching case proves that the file's
  // own order is kept.
  fx.write("dirs.json", R"(["r9", "r2"])");
  fx.write("bad.json", R"(["r9", 3])");
  struct Case {
    std::string dirs;
    int index, size;
    std::vector<std::string> want;
    std::string message;
  };
  // Windows count from 1. With ten routes and size 4, index 3 starts at offset (3 - 1) * 4 = 8 and
  // yields r9 and r10, while index 4 would start at 12, past the end, and is refused. An explicit
  // list does not excuse a bad index: "r1" with index 4 fails as well. Blanks around inline names
  // are dropped before the duplicate check, so "r1, r1" is a duplicate.
  const std::vector<Case> cases = {
      {"", 3, 4, {"r9", "r10"}, ""},
      {"", 1, 4, {"r1", "r2", "r3", "r4"}, ""},
      {" r1 ,  r2", 1, 50, {"r1", "r2"}, ""},
      {"r2,r1", 1, 50, {"r2", "r1"}, ""},
      {"@" + fx.path("dirs.json"), 1, 50, {"r9", "r2"}, ""},
      {"", 4, 4, {}, "QMV batch selection is invalid"},
      {"r1", 4, 4, {}, "QMV batch selection is invalid"},
      {"", 1, 0, {}, "QMV batch selection is invalid"},
      {"r1,zz", 1, 50, {}, "QMV batch selection is invalid"},
      {"r1,,r2", 1, 50, {}, "--dirs contains an empty route"},
      {"r1, r1", 1, 50, {}, "--dirs contains a duplicate route"},
      {"@" + fx.path("bad.json"), 1, 50, {}, "QMV batch route list contains a non-string"},
      {"@" + fx.path("none.json"), 1, 50, {}, "cannot read QMV batch route list"},
  };
  for (const auto& c : cases) {
    auto got = selectBatchRoutes(fx.deps, ten, c.dirs, c.index, c.size);
    if (c.message.empty()) {
      ASSERT_TRUE(got.has_value()) << c.dirs << ": " << errMessage(got.error());
      EXPECT_EQ(got->routes, c.want) << c.dirs;
      // Ten routes in windows of 4 make three batches, the last one short. The other passing rows
      // use size 50, which holds their whole selection in one.
      EXPECT_EQ(got->batchTotal, c.size == 4 ? 3 : 1);
    } else {
      ASSERT_FALSE(got.has_value()) << c.dirs;
      EXPECT_EQ(errMessage(got.error()), c.message) << c.dirs;
    }
  }
}

// The map has to name exactly the manifest's routes, with one positive 64-bit task id for each.
TEST(BatchTaskMap, ValuesMustBePositiveIntegersCoveringTheManifest) {
  FlowFixture fx;
  const std::vector<std::string> routes = {"r1", "r2"};
  struct Case {
    std::string text;
    std::string message;
  };
  // The form of a number counts as well as its value: 12.0 and 1e3 are refused although both are
  // whole, while the string "12" is accepted. 9223372036854775808 is one more than a signed 64-bit
  // integer can hold and must fail rather than wrap round. A missing route and an extra one give
  // the same coverage error, and a repeated key is refused as invalid JSON before any coverage
  // check could hide it.
  const std::vector<Case> cases = {
      {R"({"r1": 12, "r2": "12"})", ""},
      {R"({"r1": 12.0, "r2": 1})", "QMV task map contains an invalid taskId"},
      {R"({"r1": 1e3, "r2": 1})", "QMV task map contains an invalid taskId"},
      {R"({"r1": 0, "r2": 1})", "QMV task map contains an invalid taskId"},
      {R"({"r1": "abc", "r2": 1})", "QMV task map contains an invalid taskId"},
      {R"({"r1": 9223372036854775808, "r2": 1})", "QMV task map contains an invalid taskId"},
      {R"({"r1": 1})", "QMV task map does not cover the split manifest"},
      {R"({"r1": 1, "r2": 2, "r3": 3})", "QMV task map does not cover the split manifest"},
      {R"(["r1"])", "QMV task map must be an object"},
      {R"({"r1": 1, "r1": 2})", "QMV task map is invalid JSON"},
  };
  for (const auto& c : cases) {
    fx.write("map.json", c.text);
    // The blanks around the argument check that it is trimmed before the leading "@" is looked
    // for.
    auto got = parseBatchTaskMap(fx.deps, " @" + fx.path("map.json") + " ", routes);
    if (c.message.empty()) {
      ASSERT_TRUE(got.has_value()) << c.text << ": " << errMessage(got.error());
      EXPECT_EQ(got->at("r1"), 12);
      EXPECT_EQ(got->at("r2"), 12);
    } else {
      ASSERT_FALSE(got.has_value()) << c.text;
      EXPECT_EQ(errMessage(got.error()), c.message) << c.text;
    }
  }
  // Without an "@" the text is not taken as a file name, even though map.json exists here. An "@"
  // followed only by blanks counts as no map at all, which is a different error from a named file
  // that cannot be read.
  for (std::string bare : {"", "map.json", "@ "}) {
    EXPECT_EQ(errors::SubreasonOf(parseBatchTaskMap(fx.deps, bare, routes).error()), "missing_batch_task_map") << bare;
  }
  EXPECT_EQ(errors::SubreasonOf(parseBatchTaskMap(fx.deps, "@" + fx.path("none.json"), routes).error()),
            "batch_task_map_unreadable");
}

// The two routes are chosen to differ: r1 is finished, with a digest and a publish status, and r2
// is pending with its optional fields empty. The encoder and the refusal cases thereby see both
// the full and the sparse form. The route values are positional, so a change in the struct's field
// order has to be followed here.
BatchPipelineState sampleState(const ReceiptIdentity& identity) {
  BatchPipelineState state = newBatchPipelineState(identity);
  state.updated_at = "2026-12-17T10:00:00.5Z";
  state.routes["r1"] = {"r1", 7, "done", std::string(64, 'a'), "", "blocked", ""};
  state.routes["r2"] = {"r2", 8, "pending", "", "", "", ""};
  return state;
}

// Compares the exact bytes, so a renamed, reordered or newly added key shows up as a failure.
TEST(BatchState, RoundTripsAndWritesKeysInFileOrder) {
  FlowFixture fx;
  const BatchPipelineState state = sampleState(fx.deps.Identity);
  const std::string bytes = jsonstrict::Encode(encodeBatchPipelineState(state));
  // Empty optional fields are left out instead of being written as "". That is why r2 has only
  // name, taskId and status, and r1 has no error code key.
  EXPECT_EQ(bytes,
            R"({"version":1,"profile":"qmv","environment":"kestrel","toolkit":"veltrix-qmv",)"
            R"("toolkit_service":"ulvo-qmv-product-agent","scope_hash":"scope0123456789a","catalog_revision":"rev-1",)"
            R"("updated_at":"2026-12-17T10:00:00.5Z","routes":{"r1":{"name":"r1","taskId":7,"status":"done",)"
            R"("result_sha256":")" + std::string(64, 'a') + R"(","publish_status":"blocked"},)"
            R"("r2":{"name":"r2","taskId":8,"status":"pending"}}})");
  // Decoding needs the identity of the current invocation, because a state is accepted only for
  // the identity it was written under.
  auto back = decodeBatchPipelineState(bytes, fx.deps.Identity);
  ASSERT_TRUE(back.has_value()) << errMessage(back.error());
  EXPECT_EQ(back->routes.at("r1").result_sha256, std::string(64, 'a'));
}

// The message identifies which check fired, which also pins the order of the checks: shape comes
// before identity, and identity before the content of the routes.
TEST(BatchState, RefusesStatesItCannotTrust) {
  FlowFixture fx;
  const ReceiptIdentity id = fx.deps.Identity;
  // Starts from a freshly encoded valid state on each call, so edits do not pile up and a refusal
  // can only come from the one change made.
  auto edit = [&](const std::function<void(Json&)>& change) {
    Json doc = encodeBatchPipelineState(sampleState(id));
    change(doc);
    return jsonstrict::Encode(doc);
  };
  struct Case {
    std::string bytes;
    std::string message;
    ReceiptIdentity identity;
  };
  // The two identities differ from the written one in a single field each. Paired with an edit
  // that changes nothing, they show that valid bytes are still refused for another revision or
  // scope.
  ReceiptIdentity otherRevision = id;
  otherRevision.CatalogRevision = "rev-2";
  ReceiptIdentity otherScope = id;
  otherScope.ScopeHash = "ffff";
  // Version "1" is a string and so a shape error, while the number 2 has the right type and is a
  // mismatch with this invocation. A route's inner name must equal its key, a done route must
  // carry its digest, and a task id of 0 is as invalid here as in the task map. An error code of
  // 129 characters is too long.
  const std::vector<Case> cases = {
      {edit([](Json& d) { d["extra"] = 1; }), "QMV batch state has an invalid shape", id},
      {edit([](Json& d) { d["routes"]["r2"]["note"] = "x"; }), "QMV batch state has an invalid shape", id},
      {edit([](Json& d) { d["version"] = "1"; }), "QMV batch state has an invalid shape", id},
      {R"({"version":1,"version":1})", "QMV batch state is invalid", id},
      {"{} {}", "QMV batch state has an invalid shape", id},
      {edit([](Json&) {}), "QMV batch state does not match this invocation", otherRevision},
      {edit([](Json&) {}), "QMV batch state does not match this invocation", otherScope},
      {edit([](Json& d) { d["version"] = 2; }), "QMV batch state does not match this invocation", id},
      {edit([](Json& d) { d["routes"] = Json::object(); }), "QMV batch state contains no routes", id},
      {edit([](Json& d) { d["updated_at"] = " "; }), "QMV batch state has no checkpoint timestamp", id},
      {edit([](Json& d) { d["updated_at"] = "yesterday"; }), "QMV batch state has an invalid checkpoint timestamp", id},
      {edit([](Json& d) { d["routes"]["r1"].erase("result_sha256"); }), "QMV batch state contains an invalid route", id},
      {edit([](Json& d) { d["routes"]["r2"]["name"] = "r3"; }), "QMV batch state contains an invalid route", id},
      {edit([](Json& d) { d["routes"]["r2"]["taskId"] = 0; }), "QMV batch state contains an invalid route", id},
      {edit([](Json& d) { d["routes"]["r2"]["status"] = "running"; }), "QMV batch state contains an invalid route", id},
      {edit([](Json& d) { d["routes"]["r2"]["publish_status"] = "succeeded"; }),
       "QMV batch state contains an invalid route", id},
      {edit([](Json& d) { d["routes"]["r2"]["error_code"] = std::string(129, 'e'); }),
       "QMV batch state contains an invalid route", id},
  };
  for (const auto& c : cases) {
    auto got = decodeBatchPipelineState(c.bytes, c.identity);
    ASSERT_FALSE(got.has_value()) << c.bytes;
    EXPECT_EQ(errMessage(got.error()), c.message) << c.bytes;
  }
}

// Follows one pipeline directory through its life: claimed, checkpointed, released, claimed again,
// and finally refused after the identity changed.
TEST(BatchState, ClaimIsExclusiveAndReleasedWhenTheStateIsRefused) {
  FlowFixture fx;
  const std::string path = batchStatePath(fx.dir.str());
  EXPECT_EQ(path, fx.path(".sellbox/ulvo-qmv/pipeline_state.json"));

  // No state has been written yet. That is not an error: the claim is taken and exists tells the
  // caller to start a new state.
  auto first = acquireBatchState(fx.deps, fx.dir.str());
  ASSERT_TRUE(first.has_value()) << errMessage(first.error());
  EXPECT_FALSE(first->exists);
  // The first claim is still held, so the second attempt fails even though it comes from the same
  // process.
  auto second = acquireBatchState(fx.deps, fx.dir.str());
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(errors::SubreasonOf(second.error()), "batch_claim_exists");
  EXPECT_EQ(errMessage(second.error()), "another QMV batch invocation owns this pipeline");

  first->state = sampleState(fx.deps.Identity);
  ASSERT_TRUE(checkpointBatchPipelineState(fx.deps, first->path, first->state).has_value());
  // Checkpointing stamps the time into the state it is given, so the caller's copy changes along
  // with the file and the sample's timestamp is gone.
  EXPECT_NE(first->state.updated_at, "2026-12-17T10:00:00.5Z");
  ASSERT_TRUE(first->release(false).has_value());
  EXPECT_FALSE(fx.exists(".sellbox/ulvo-qmv/pipeline_state.json.claim"));

  auto again = acquireBatchState(fx.deps, fx.dir.str());
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->exists);
  EXPECT_EQ(again->state.routes.size(), 2U);
  // The argument of release decides whether the claim file stays. With true the call succeeds but
  // leaves the claim on disk, which would block the next invocation, so the test removes it by
  // hand afterwards.
  ASSERT_TRUE(again->release(true).has_value());
  EXPECT_TRUE(fx.exists(".sellbox/ulvo-qmv/pipeline_state.json.claim"));
  // Takes the path of the state, not that of the ".claim" file beside it.
  ASSERT_TRUE(fx.receipts->ReleaseClaim(path).has_value());

  // A new catalog revision refuses the state and leaves no claim behind.
  fx.deps.Identity.CatalogRevision = "rev-2";
  // The state on disk still carries the earlier revision. Had the refusal kept its claim, the next
  // attempt would report batch_claim_exists and hide the real cause.
  auto refused = acquireBatchState(fx.deps, fx.dir.str());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(errors::SubreasonOf(refused.error()), "batch_state_identity_mismatch");
  EXPECT_FALSE(fx.exists(".sellbox/ulvo-qmv/pipeline_state.json.claim"));
}

// A write failure must come back as an error, since a batch that went on without its checkpoint
// could not be resumed from the right place.
TEST(BatchState, FailedCheckpointIsReported) {
  FlowFixture fx;
  BatchPipelineState state = sampleState(fx.deps.Identity);
  const std::string path = batchStatePath(fx.dir.str());
  // Makes the scripted writer fail for this one path only.
  fx.receipts->failWritesTo.insert(path);
  auto written = checkpointBatchPipelineState(fx.deps, path, state);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(errors::SubreasonOf(written.error()), "batch_state_persist_failed");
}

// Both checks compare whole sets. Order does not matter, but a route too few or too many, or one
// differing task id, is a mismatch.
TEST(BatchState, RouteSetAndTaskMapMustAgreeWithTheState) {
  FlowFixture fx;
  const BatchPipelineState state = sampleState(fx.deps.Identity);
  EXPECT_TRUE(reconcileBatchRoutes(state, {"r2", "r1"}).has_value());
  EXPECT_EQ(errors::SubreasonOf(reconcileBatchRoutes(state, {"r1"}).error()), "batch_route_set_mismatch");
  EXPECT_EQ(errors::SubreasonOf(reconcileBatchRoutes(state, {"r1", "r2", "r3"}).error()), "batch_route_set_mismatch");
  // The state holds r1 as 7 and r2 as 8. Changing r2 to 9 fails on the value, and leaving r2 out
  // fails on coverage, both under the same subreason.
  EXPECT_TRUE(ensureStateTaskMapMatches(state, {{"r1", 7}, {"r2", 8}}).has_value());
  EXPECT_EQ(errors::SubreasonOf(ensureStateTaskMapMatches(state, {{"r1", 7}, {"r2", 9}}).error()),
            "batch_task_map_identity_mismatch");
  EXPECT_EQ(errors::SubreasonOf(ensureStateTaskMapMatches(state, {{"r1", 7}}).error()),
            "batch_task_map_identity_mismatch");
}

// The code is picked in steps: no error gives an empty string, then the trimmed subreason is used,
// then the reason, and finally a fixed fallback. Wrapping does not hide the subreason of the inner
// error.
TEST(BatchState, ErrorCodeOfARoute) {
  EXPECT_EQ(safeBatchErrorCode({}), "");
  EXPECT_EQ(safeBatchErrorCode(validationError("x", " sub ", "")), "sub");
  EXPECT_EQ(safeBatchErrorCode(errors::NewAPI("x", {errors::WithReason("transport_error")})), "transport_error");
  EXPECT_EQ(safeBatchErrorCode(errors::New("plain")), "batch_route_failed");
  EXPECT_EQ(safeBatchErrorCode(errors::Wrapf("wrapped", validationError("x", "inner", ""))), "inner");
}

}  // namespace
}  // namespace sellbox::app::ulvoqmv
