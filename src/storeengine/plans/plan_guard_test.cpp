/*
 * Exercises the turn plan guard, a small JSON file that ties a plan to one conversation turn. The
 * first test checks how the trace context, workspace and output path together choose the guard's
 * path. The second writes an attempt over an empty slot, then a frozen record over the attempt,
 * and checks what each state lets through. The last feeds hand-written files to the reader and
 * pins its error texts. The tests share a fixture that keeps workspaces and cache under one
 * temporary directory.
 */
#include "storeengine/plans/plan_guard.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "storeengine/workspace.hpp"
#include "strutil/scoped_env.hpp"
#include "strutil/scoped_temp_dir.hpp"

namespace sellbox::storeengine {
namespace {

namespace fs = std::filesystem;

// Two different strings of 64 hex characters, the length the reader accepts for a hash. Using one
// for the requirement and the other for the plan shows up any swap of the two fields.
const std::string kSawsPgHashA(64, 'a');
const std::string kSawsPgHashB(64, 'b');

class SawsPlanGuardTest : public ::testing::Test {
  strutil::ScopedTempDir tempDir_{"saws-pg"};

 protected:
  void SetUp() override {
    base_ = tempDir_.path();
    fs::create_directories(base_ / "ws1");
    fs::create_directories(base_ / "ws2");
    // Guard paths start from XDG_CACHE_HOME, so pointing it into the temporary directory keeps the
    // tests out of the user's real cache.
    cache_ = std::make_unique<strutil::ScopedEnv>("XDG_CACHE_HOME", (base_ / "cache").c_str());
    ws1_ = *resolveLocalStoreAnalyticsWorkspace((base_ / "ws1").string());
    ws2_ = *resolveLocalStoreAnalyticsWorkspace((base_ / "ws2").string());
  }
  void TearDown() override {
    // The override ends here, while the directory it names still exists: tempDir_ is the first
    // member declared and so the last destroyed.
    cache_.reset();
  }
  void sawsWriteGuard(const std::string& path, const std::string& text) {
    // An ofstream does not create directories, so the parent must exist before the file is opened.
    fs::create_directories(fs::path(path).parent_path());
    // The unnamed stream closes at the end of the statement, so a read that follows sees the whole
    // text. Opening also truncates, which lets several cases reuse one path.
    std::ofstream(path) << text;
  }

  fs::path base_;
  std::unique_ptr<strutil::ScopedEnv> cache_;
  LocalStoreAnalyticsWorkspace ws1_;
  LocalStoreAnalyticsWorkspace ws2_;
};

TEST_F(SawsPlanGuardTest, IdentityFromTraceContext) {
  // The cases in turn: variable unset, no conversation, neither request nor trace id, ids that are
  // numbers instead of strings, and a conversation id of blanks.
  const char* noIdentity[] = {
      nullptr,
      R"({"userRequestId":"r1"})",
      R"({"conversationId":"c1"})",
      R"({"conversationId":"c1","userRequestId":7,"traceId":8})",
      R"({"conversationId":"  ","userRequestId":"r1"})",
  };
  for (const char* trace : noIdentity) {
    strutil::ScopedEnv env("TARVO_TRACE_CONTEXT", trace);
    auto loc = localStoreAnalyticsTurnPlanGuardPath(ws1_, "plans/p.json");
    // A missing identity is not an error. The call succeeds with HasIdentity false and an empty
    // path.
    ASSERT_TRUE(loc.has_value());
    EXPECT_FALSE(loc->HasIdentity) << (trace ? trace : "unset");
    EXPECT_TRUE(loc->Path.empty());
  }

  auto pathFor = [](const char* trace, const LocalStoreAnalyticsWorkspace& ws, const char* out) {
    strutil::ScopedEnv env("TARVO_TRACE_CONTEXT", trace);
    auto loc = localStoreAnalyticsTurnPlanGuardPath(ws, out);
    // EXPECT is needed here because ASSERT returns without a value, which a lambda returning a
    // string cannot do. A failed lookup therefore yields an empty path.
    EXPECT_TRUE(loc.has_value() && loc->HasIdentity) << trace;
    return loc ? loc->Path : std::string();
  };
  // The blank userRequestId is passed over and traceId "r1" takes its place, so this must equal
  // the path built next from userRequestId "r1". That second call also shows that blanks around
  // the conversation id and output path do not count.
  const std::string byTrace = pathFor(R"({"conversationId":"c1","userRequestId":" ","traceId":"r1"})", ws1_, "p.json");
  const std::string byRequest = pathFor(R"({"conversationId":" c1 ","userRequestId":"r1"})", ws1_, " p.json ");
  EXPECT_EQ(byTrace, byRequest);
  // A search by rfind from position 0 can match only at the very start, so a result of 0 means
  // "begins with".
  EXPECT_EQ(byTrace.rfind((base_ / "cache" / "sellbox/local-store-analytics/frozen-plans/").string(), 0), 0u) << byTrace;
  EXPECT_TRUE(byTrace.ends_with(".json"));
  // From here each call changes one input against byTrace: the output path, the workspace, then an
  // added connectId. Each change must lead to a different guard.
  EXPECT_NE(byTrace, pathFor(R"({"conversationId":"c1","userRequestId":"r1"})", ws1_, "q.json"));
  EXPECT_NE(byTrace, pathFor(R"({"conversationId":"c1","userRequestId":"r1"})", ws2_, "p.json"));
  EXPECT_NE(byTrace, pathFor(R"({"conversationId":"c1","userRequestId":"r1","connectId":"x"})", ws1_, "p.json"));
}

TEST_F(SawsPlanGuardTest, AttemptThenFrozenRoundTrip) {
  const std::string path = (base_ / "cache" / "g.json").string();
  auto none = readLocalStoreAnalyticsTurnPlanGuard(path);
  ASSERT_TRUE(none.has_value());
  // Two layers are checked: the outer value says the read did not fail, the empty inner one says
  // there is no guard file yet.
  EXPECT_FALSE(none->has_value());

  ASSERT_TRUE(writeLocalStoreAnalyticsTurnPlanAttemptGuard(path, kSawsPgHashA, "2026-12-01").has_value());
  auto attempted = readLocalStoreAnalyticsTurnPlanGuard(path);
  ASSERT_TRUE(attempted.has_value() && attempted->has_value());
  EXPECT_EQ((*attempted)->Status, "attempted");
  EXPECT_TRUE((*attempted)->PlanHash.empty());
  // An attempted guard with the same requirement hash and date does not block another try.
  EXPECT_TRUE(checkLocalStoreAnalyticsTurnPlanGuard(**attempted, kSawsPgHashA, "2026-12-01").has_value());

  // The same path is written again, so the attempted record is replaced by the frozen one.
  ASSERT_TRUE(writeLocalStoreAnalyticsTurnPlanGuard(path, kSawsPgHashA, "2026-12-01", kSawsPgHashB).has_value());
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The bytes are pinned exactly: keys in alphabetical order, two-space indent and a final
  // newline.
  EXPECT_EQ(text, "{\n  \"as_of\": \"2026-12-01\",\n  \"plan_hash\": \"" + kSawsPgHashB + "\",\n  \"requirement_hash\": \"" +
                      kSawsPgHashA + "\",\n  \"schema\": \"local-store-analytics-turn-plan-guard/v2\",\n  \"status\": \"frozen\"\n}\n");
  auto frozen = readLocalStoreAnalyticsTurnPlanGuard(path);
  ASSERT_TRUE(frozen.has_value() && frozen->has_value());
  EXPECT_EQ((*frozen)->PlanHash, kSawsPgHashB);

  // One mismatch at a time against the frozen guard: first another requirement hash on the same
  // date, then the same hash one day later.
  for (const auto& [hash, asOf] : {std::pair{kSawsPgHashB, "2026-12-01"}, std::pair{kSawsPgHashA, "2026-12-02"}}) {
    auto refused = checkLocalStoreAnalyticsTurnPlanGuard(**frozen, hash, asOf);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().Find()->Subreason, "plan_already_frozen");
    EXPECT_EQ(errors::ExitCode(refused.error()), 30);
  }
  const errors::Error frozenErr = localStoreAnalyticsPlanFrozenHashMismatchError();
  EXPECT_EQ(frozenErr.Find()->Subreason, "plan_frozen_hash_mismatch");
}

TEST_F(SawsPlanGuardTest, ReadRefusesMalformedGuards) {
  const std::string path = (base_ / "cache" / "bad.json").string();
  auto guardText = [](const std::string& schema, const std::string& status, const std::string& req,
                      const std::string& asOf, const std::string& plan) {
    // Values are pasted in without JSON escaping, so pass plain text only. An empty plan leaves
    // the plan_hash member out altogether.
    std::string out = R"({"schema":")" + schema + R"(","status":")" + status + R"(","requirement_hash":")" + req +
                      R"(","as_of":")" + asOf + "\"";
    if (!plan.empty()) out += R"(,"plan_hash":")" + plan + "\"";
    return out + "}";
  };
  const std::string v2(kLocalStoreAnalyticsTurnPlanGuardSchemaV2);
  // The first three texts fail in decoding and the fourth has a second value after a good one. The
  // rest are well-formed JSON that breaks one rule each: a 63-character hash, a blank date, frozen
  // without a plan hash, attempted with one, and an unknown schema.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"schema":"x","extra":1})", "decode local store analytics plan guard: "},
      {"[1]", "decode local store analytics plan guard: "},
      {"{", "decode local store analytics plan guard: "},
      {guardText(v2, "attempted", kSawsPgHashA, "2026-12-01", "") + " {}", "local store analytics plan guard contains trailing JSON"},
      {guardText(v2, "attempted", std::string(63, 'a'), "2026-12-01", ""), "local store analytics plan guard is invalid"},
      {guardText(v2, "attempted", kSawsPgHashA, "  ", ""), "local store analytics plan guard is invalid"},
      {guardText(v2, "frozen", kSawsPgHashA, "2026-12-01", ""), "local store analytics plan guard is invalid"},
      {guardText(v2, "attempted", kSawsPgHashA, "2026-12-01", kSawsPgHashB), "local store analytics plan guard is invalid"},
      {guardText("other/v2", "attempted", kSawsPgHashA, "2026-12-01", ""), "local store analytics plan guard is invalid"},
  };
  for (const auto& [text, prefix] : cases) {
    sawsWriteGuard(path, text);
    auto got = readLocalStoreAnalyticsTurnPlanGuard(path);
    ASSERT_FALSE(got.has_value()) << text;
    EXPECT_EQ(got.error().Text().rfind(prefix, 0), 0u) << text << " -> " << got.error().Text();
  }

  // The faults of the decoding itself are worded exactly.
  for (const auto& [text, want] : std::initializer_list<std::pair<std::string, std::string>>{
           {R"({"schema":"x","extra":1})", "unknown field \"extra\""},
           {"[1]", "plan guard is not a JSON object"},
           {R"({"status":1})", "field \"status\" must be a string"},
           {R"({"plan_hash":["a"]})", "field \"plan_hash\" must be a string"},
       }) {
    sawsWriteGuard(path, text);
    auto got = readLocalStoreAnalyticsTurnPlanGuard(path);
    // These objects also lack required members, yet the error names the decoding fault, so shape
    // is judged before content.
    ASSERT_FALSE(got.has_value()) << text;
    EXPECT_EQ(got.error().Text(), "decode local store analytics plan guard: " + want) << text;
  }
  // Null reads as absent.
  sawsWriteGuard(path, R"({"schema":")" + v2 + R"(","status":"attempted","requirement_hash":")" + kSawsPgHashA +
                           R"(","as_of":"2026-12-01","plan_hash":null})");
  // An attempted guard with a real plan hash was refused above, so passing here proves that null
  // counts as no hash.
  EXPECT_TRUE(readLocalStoreAnalyticsTurnPlanGuard(path).has_value());

  // A v1 guard is always frozen.
  sawsWriteGuard(path, guardText(std::string(kLocalStoreAnalyticsTurnPlanGuardSchemaV1), "attempted", kSawsPgHashA,
                                 "2026-12-01", kSawsPgHashB));
  auto v1 = readLocalStoreAnalyticsTurnPlanGuard(path);
  ASSERT_TRUE(v1.has_value() && v1->has_value()) << (v1 ? "" : v1.error().Text());
  // The file says "attempted" and carries a plan hash, a pair refused under v2. Under the v1
  // schema the stored status gives way to "frozen".
  EXPECT_EQ((*v1)->Status, "frozen");
}

}  // namespace
}  // namespace sellbox::storeengine
