// Tests of page collection: item path normalisation, the reply shapes items are found in, pagination signals, and
// whole runs with targets, limits, cursors and dedupe. Each run goes through a scripted runner whose replies are
// numbered pages (empty after the last), so the params of every request it was sent can be checked.
#include "app/calls/collect.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/calls/collect_test_support.hpp"

namespace sellbox::app {
namespace {

using collecttest::collectProduct;
using collecttest::collectTool;
using collecttest::JV;
using collecttest::numberedItems;
using collecttest::Reply;

// Pairs the outcome of a run with the parameters of each request in the order sent, so that a test
// can check both what came back and what was asked for.
struct CollectRun {
  std::expected<CollectResult, errors::Error> result;
  std::vector<JV> requests;
};

// The runner lives only inside this call, so its recorded parameters are handed back together with
// the result.
CollectRun collectWith(const ir::Tool& tool, const CollectOptions& options, const JV& params,
                       Reply reply) {
  executor::testing::ScriptedRunner runner(collecttest::replyWith(std::move(reply)));
  auto result = collectCommandPages(ctx::Context::Background(), runner, params, options, collectProduct(), tool);
  return {std::move(result), runner.params()};
}

// Pages of `size` numbered items, page n (from 1) read at `pagePath`
// ("page" unless told), `last` pages in all and empty after that.
Reply numberedPages(int size, int last, std::string pageKey = "page") {
  // Captures by copy because the returned function outlives this call's arguments.
  return [=](const JV& params, int) -> std::expected<JV, errors::Error> {
    int page = params.value(pageKey, 0);
    if (page > last) return JV{{"items", JV::array()}};
    // Page 3 with a size of 2 starts at number 4 and holds 4 and 5. No number occurs on two pages,
    // so dedupe by id would drop nothing.
    return JV{{"items", numberedItems((page - 1) * size, size)}};
  };
}

// Sets just the two limits that are checked against each other; the other options keep their
// defaults.
CollectOptions collectLimits(int maxItems, int targetItems) {
  CollectOptions options;
  options.MaxItems = maxItems;
  options.TargetItems = targetItems;
  return options;
}

// The fatal assertions guard the reads after them: error() needs a failed result, and Find() may
// return null. They leave only this helper, so the calling test goes on with its next check.
void expectCollectError(const std::expected<CollectResult, errors::Error>& result, std::string_view text,
                        std::string_view reason, std::string_view subreason) {
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().Text(), text);
  ASSERT_NE(result.error().Find(), nullptr);
  EXPECT_EQ(result.error().Find()->Reason, reason);
  EXPECT_EQ(result.error().Find()->Subreason, subreason);
}

TEST(CollectPathTest, NormalisationAndErrors) {
  // Surrounding blanks and the leading "$." are removed before the split at the dots. The next two
  // checks show that a lone "$" or a lone dot in front is dropped as well.
  EXPECT_EQ(*normalizeCollectPath(" $.requestPage.pageIndex "), (std::vector<std::string>{"requestPage", "pageIndex"}));
  EXPECT_EQ(*normalizeCollectPath("$page"), std::vector<std::string>{"page"});
  EXPECT_EQ(*normalizeCollectPath(".page"), std::vector<std::string>{"page"});
  struct Bad {
    std::string path;
    std::string text;
  };
  // Messages quote the path as it stands after the prefix is removed, so "$.a..b" is reported as
  // "a..b". A segment that is empty or blank makes the whole path invalid, and so does a trailing
  // dot, which leaves an empty last segment.
  const Bad bad[] = {
      {"", "JSON path must not be empty"},
      {" $. ", "JSON path must not be empty"},
      {"$.a..b", R"(JSON path "a..b" is invalid)"},
      {"a. .b", R"(JSON path "a. .b" is invalid)"},
      {"a.", R"(JSON path "a." is invalid)"},
  };
  for (const Bad& b : bad) {
    auto parts = normalizeCollectPath(b.path);
    ASSERT_FALSE(parts.has_value()) << b.path;
    EXPECT_EQ(parts.error().Text(), b.text);
    EXPECT_EQ(parts.error().Find()->Reason, "invalid_schema_path");
  }
}

TEST(CollectPathTest, LookupAndSet) {
  JV root = JV::parse(R"({"a":{"b":1},"s":"text"})");
  // The first star opens the expected, the second follows the pointer to the value found.
  EXPECT_EQ(**collectLookupPath(root, "a.b"), 1);
  // A missing key and a step into a text both give a null pointer, not an error; errors are kept
  // for paths that cannot be parsed.
  EXPECT_EQ(*collectLookupPath(root, "a.c"), nullptr);
  EXPECT_EQ(*collectLookupPath(root, "s.x"), nullptr);

  // Objects that are missing along the way are created: setting x.y.z on a root without x adds
  // both inner levels.
  ASSERT_TRUE(collectSetPath(root, "x.y.z", JV(2)).has_value());
  EXPECT_EQ(root["x"], JV::parse(R"({"y":{"z":2}})"));
  // Setting is stricter than looking up: a path that would have to pass through a text fails, and
  // the text must be left as it was.
  auto crossing = collectSetPath(root, "$.s.x", JV(3));
  ASSERT_FALSE(crossing.has_value());
  EXPECT_EQ(crossing.error().Text(), R"(JSON path "s.x" crosses a non-object field)");
  EXPECT_EQ(root["s"], "text");
}

// Covers the search without an items path: which replies count as a list of items, and which leave
// the shape unrecognised.
TEST(CollectItemsTest, RecognisedShapes) {
  struct Case {
    std::string envelope;
    int count;  // -1: not recognised
  };
  // An empty list is recognised with zero items, which is not the same as no list at all. One
  // non-object element disqualifies its whole array, and a `data` that is a text does not stop the
  // search from reaching a list beside it.
  const Case cases[] = {
      {R"({"data":[{"a":1},{"a":2}]})", 2},
      {R"({"data":{"result":{"list":[{"a":1}]}}})", 1},
      {R"({"data":{"items":[]}})", 0},
      {R"({"data":{"items":["x"],"records":[{"a":1}]}})", 1},  // a later key may still hold the items
      {R"({"data":"text","list":[{"a":1},{"a":2},{"a":3}]})", 3},
      {R"({"data":{"items":[{"a":1},"x"]}})", -1},
      {R"({"data":{"total":3}})", -1},
      {R"("text")", -1},
  };
  for (const Case& c : cases) {
    CollectItemsFound found = collectItemsFromEnvelopeRecognized(JV::parse(c.envelope));
    // A count of -1 stands for an unrecognised shape, so the sign of the expected count decides
    // this check and whether the size is compared.
    EXPECT_EQ(found.Recognized, c.count >= 0) << c.envelope;
    if (c.count >= 0) {
      EXPECT_EQ(static_cast<int>(found.Items.size()), c.count) << c.envelope;
    }
  }
}

// An explicit path has three outcomes: an array of objects is returned, a missing path is merely
// unrecognised, and a value of the wrong kind is an error. The caller decides what a missing path
// means; in a whole run it becomes an error.
TEST(CollectItemsTest, ExplicitItemsPath) {
  JV envelope = JV::parse(R"({"data":{"items":[{"a":1}],"names":["x"]}})");
  auto found = collectItemsForPath(envelope, "data.items");
  ASSERT_TRUE(found.has_value());
  EXPECT_TRUE(found->Recognized);
  EXPECT_EQ(found->Items.size(), 1u);

  auto missing = collectItemsForPath(envelope, "data.rows");
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->Recognized);

  auto texts = collectItemsForPath(envelope, "data.names");
  ASSERT_FALSE(texts.has_value());
  EXPECT_EQ(texts.error().Text(), R"(items path "data.names" does not select an array of objects)");
  EXPECT_EQ(texts.error().Find()->Subreason, "items_path_not_array");
}

TEST(CollectPaginationTest, CandidatesAndValueForms) {
  struct Case {
    std::string envelope;
    std::optional<bool> hasMore;
    std::string cursor;
    std::optional<std::int64_t> total;
  };
  // Each row fixes one rule. The texts "false" and "T" count as booleans, while "no" and "maybe"
  // do not and leave the search to go on. A flag in meta.pagination wins over one in data. Blank
  // cursors are skipped, others are trimmed, and the number 7 becomes the text "7". A negative
  // total and a total given as text are both ignored.
  const Case cases[] = {
      {R"({"data":{"hasMore":"false","total":50}})", false, "", 50},
      {R"({"data":{"hasMore":"no"}})", std::nullopt, "", std::nullopt},
      {R"({"meta":{"pagination":{"has_more":true}},"data":{"has_more":false}})", true, "", std::nullopt},
      {R"({"meta":{"has_more":"maybe"},"data":{"hasMore":"T"}})", true, "", std::nullopt},
      {R"({"data":{"nextCursor":"  ","nextPageToken":" c2 "}})", std::nullopt, "c2", std::nullopt},
      {R"({"data":{"next_cursor":null,"pageToken":7,"total":-1,"totalCount":"9"}})", std::nullopt, "7", std::nullopt},
      {R"([1,2])", std::nullopt, "", std::nullopt},
  };
  for (const Case& c : cases) {
    CollectPagination p = collectPaginationFromEnvelope(JV::parse(c.envelope));
    // Comparing optionals keeps "not reported" apart from "false", a difference the paging loop
    // depends on when it decides whether a source has ended.
    EXPECT_EQ(p.HasMore, c.hasMore) << c.envelope;
    EXPECT_EQ(p.NextCursor, c.cursor) << c.envelope;
    EXPECT_EQ(p.Total, c.total) << c.envelope;
  }
}

// Two full pages do not say whether more follow, so a third request is needed and its empty page
// ends the run.
TEST(CollectPagesTest, PageParamStartsAtOneAndAdvancesToAnEmptyPage) {
  ir::Tool tool = collectTool();
  tool.PageParam = "pageNo";
  const JV params = {{"status", "on"}};
  auto run = collectWith(tool, {}, params, numberedPages(2, 2, "pageNo"));
  ASSERT_TRUE(run.result.has_value()) << run.result.error().Text();
  ASSERT_EQ(run.requests.size(), 3u);
  EXPECT_EQ(run.requests[0], JV::parse(R"({"status":"on","pageNo":1})"));
  EXPECT_EQ(run.requests[1]["pageNo"], 2);
  // The caller's parameters must stay untouched; the page number goes into the requests only.
  EXPECT_EQ(params, JV::parse(R"({"status":"on"})"));

  const CollectResult& r = *run.result;
  EXPECT_EQ(r.Command, "sellbox ulvo ads list");
  EXPECT_EQ(r.StopReason, "source_exhausted");
  EXPECT_TRUE(r.SourceComplete);
  EXPECT_TRUE(r.TaskComplete);
  EXPECT_EQ(r.HasMore, false);
  // The empty page is counted and kept too, while the items are just the 2 x 2 from the full
  // pages.
  EXPECT_EQ(r.PagesFetched, 3);
  EXPECT_EQ(r.Pages.size(), 3u);
  EXPECT_EQ(r.UniqueItems, 4);
  EXPECT_FALSE(r.Resume.has_value());
  JV json = collectResultJSON(r);
  // Stays at the page last requested, since the run ended there and did not move on to page 4.
  EXPECT_EQ(json["next_page"], 3);
  EXPECT_FALSE(json.contains("resume"));
  EXPECT_FALSE(json.contains("status"));
  EXPECT_EQ(json["items"].size(), 4u);
  EXPECT_EQ(json["pages"][0]["success"], true);
}

// The first run starts from empty parameters, so the requestPage object has to be created before
// the page number can be put in it.
TEST(CollectPagesTest, NestedPagePathIsCreatedAndDollarPrefixIsIgnored) {
  CollectOptions options;
  options.PagePath = "requestPage.pageIndex";
  auto nested = collectWith(collectTool(), options, JV::object(), [](const JV&, int) -> std::expected<JV, errors::Error> {
    return JV{{"items", JV::array()}};
  });
  ASSERT_TRUE(nested.result.has_value());
  EXPECT_EQ(nested.requests.at(0), JV::parse(R"({"requestPage":{"pageIndex":1}})"));

  // Blanks and the "$." prefix must vanish before the path is used; otherwise the requests would
  // carry a key that the numbered pages do not read.
  options.PagePath = " $.page ";
  auto dollar = collectWith(collectTool(), options, JV::object(), numberedPages(1, 1));
  ASSERT_TRUE(dollar.result.has_value());
  ASSERT_EQ(dollar.requests.size(), 2u);
  EXPECT_EQ(dollar.requests[1], JV::parse(R"({"page":2})"));
  EXPECT_FALSE(dollar.result->Resume.has_value());
}

// Each reply is the same non-empty page, so a run ends after one request only if a signal in that
// page says so.
TEST(CollectPagesTest, ExhaustionSignals) {
  struct Case {
    std::string name;
    JV page;  // every call's reply
    int wantPages;
  };
  // The total equals the number of items in one page, so the source counts as consumed after the
  // first request.
  JV fifty = JV{{"list", numberedItems(0, 50)}, {"total", 50}};
  const Case cases[] = {
      {"has-more text false", JV{{"list", numberedItems(0, 2)}, {"hasMore", "false"}}, 1},
      {"total reached", fifty, 1},
      // "no" is no boolean here, so paging goes on until the page limit.
      {"has-more text no", JV{{"list", numberedItems(0, 2)}, {"hasMore", "no"}}, 3},
  };
  for (const Case& c : cases) {
    CollectOptions options;
    options.MaxPages = 3;
    ir::Tool tool = collectTool({"page"});
    auto run = collectWith(tool, options, JV::object(),
                           [&](const JV&, int) -> std::expected<JV, errors::Error> { return c.page; });
    ASSERT_TRUE(run.result.has_value()) << c.name;
    EXPECT_EQ(run.result->PagesFetched, c.wantPages) << c.name;
    // The expected page count also selects the stop reason: one page means the signal was
    // understood, three means that only the limit of 3 ended the run.
    EXPECT_EQ(run.result->StopReason, c.wantPages == 1 ? "source_exhausted" : "max_pages_reached") << c.name;
  }
}

TEST(CollectPagesTest, CursorModeAdvancesDetectsLoopsAndMissingCursors) {
  ir::Tool tool = collectTool({"cursor"});
  auto advancing = collectWith(tool, {}, JV::object(), [](const JV& params, int) -> std::expected<JV, errors::Error> {
    // The first request has no cursor because the caller gave none. The cursor from its reply must
    // appear in the second request, whose own reply names no further one and so ends the source.
    if (!params.contains("cursor")) return JV{{"items", numberedItems(0, 2)}, {"nextCursor", "c2"}};
    return JV{{"items", numberedItems(2, 1)}};
  });
  ASSERT_TRUE(advancing.result.has_value());
  ASSERT_EQ(advancing.requests.size(), 2u);
  EXPECT_EQ(advancing.requests[1], JV::parse(R"({"cursor":"c2"})"));
  EXPECT_EQ(advancing.result->StopReason, "source_exhausted");
  // The last cursor followed is still reported, although the final reply did not contain one.
  EXPECT_EQ(advancing.result->NextCursor, "c2");
  EXPECT_EQ(advancing.result->UniqueItems, 3);

  // The reply returns the very cursor that was sent, so following it would fetch the same page
  // again. The run stops after one request and keeps c1 in the checkpoint.
  auto loop = collectWith(tool, {}, JV{{"cursor", "c1"}}, [](const JV&, int) -> std::expected<JV, errors::Error> {
    return JV{{"items", numberedItems(0, 2)}, {"next_cursor", "c1"}};
  });
  ASSERT_TRUE(loop.result.has_value());
  EXPECT_EQ(loop.requests.size(), 1u);
  EXPECT_EQ(loop.result->StopReason, "cursor_loop");
  EXPECT_EQ(loop.result->NextCursor, "c1");
  EXPECT_EQ(loop.result->HasMore, true);
  ASSERT_TRUE(loop.result->Resume.has_value());
  EXPECT_EQ(*loop.result->Resume, JV::parse(R"({"command":"sellbox ulvo ads list","params":{"cursor":"c1"},
      "cursor_path":"cursor","next_cursor":"c1","dedupe_by":""})"));

  // The source says there is more but does not say where. The run can neither continue nor claim
  // completeness, so the checkpoint holds a null cursor.
  auto missing = collectWith(tool, {}, JV::object(), [](const JV&, int) -> std::expected<JV, errors::Error> {
    return JV{{"items", numberedItems(0, 2)}, {"has_more", true}};
  });
  ASSERT_TRUE(missing.result.has_value());
  EXPECT_EQ(missing.result->StopReason, "cursor_missing");
  EXPECT_FALSE(missing.result->SourceComplete);
  EXPECT_TRUE((*missing.result->Resume)["next_cursor"].is_null());
}

// Without a page or cursor parameter only one request can be made. What matters is whether that
// single reply may be taken as the whole source.
TEST(CollectPagesTest, NoPaginationParameter) {
  struct Case {
    std::string name;
    std::optional<bool> declared;
    JV page;
    std::string wantReason;
    std::optional<bool> wantHasMore;
  };
  // A reply that reports more and a tool declared as paginated both leave the run incomplete. In
  // the declared case HasMore stays unset, because the reply itself said nothing. Only the plain
  // list counts as exhausted.
  const Case cases[] = {
      {"has more reported", std::nullopt, JV{{"items", numberedItems(0, 2)}, {"has_more", true}},
       "pagination_parameter_missing", true},
      {"declared paginated", true, JV{{"items", numberedItems(0, 2)}}, "pagination_parameter_missing", std::nullopt},
      {"plain list", std::nullopt, JV{{"items", numberedItems(0, 2)}}, "source_exhausted", false},
  };
  for (const Case& c : cases) {
    ir::Tool tool = collectTool();
    tool.Paginated = c.declared;
    auto run = collectWith(tool, {}, JV::object(),
                           [&](const JV&, int) -> std::expected<JV, errors::Error> { return c.page; });
    ASSERT_TRUE(run.result.has_value()) << c.name;
    EXPECT_EQ(run.requests.size(), 1u) << c.name;
    EXPECT_EQ(run.result->StopReason, c.wantReason) << c.name;
    EXPECT_EQ(run.result->HasMore, c.wantHasMore) << c.name;
    // A checkpoint exists exactly when the source was not consumed.
    EXPECT_EQ(run.result->Resume.has_value(), c.wantReason != "source_exhausted") << c.name;
  }
}

// Five of the ten items on page 1 are kept, so the rest of that page is unread. The checkpoint
// must point back to page 1, not on to page 2, and say that a replay is needed.
TEST(CollectPagesTest, TargetReachedInsideAPageReplaysIt) {
  CollectOptions options;
  options.TargetItems = 5;
  auto run = collectWith(collectTool({"page"}), options, JV::object(), numberedPages(10, 5));
  ASSERT_TRUE(run.result.has_value());
  const CollectResult& r = *run.result;
  EXPECT_EQ(run.requests.size(), 1u);
  EXPECT_EQ(r.StopReason, "target_reached");
  EXPECT_TRUE(r.TaskComplete);
  EXPECT_FALSE(r.SourceComplete);
  EXPECT_EQ(r.HasMore, true);
  EXPECT_EQ(r.Items.size(), 5u);
  // Counts the whole page, including the five items that were not kept.
  EXPECT_EQ(r.ItemsSeen, 10);
  EXPECT_EQ(*r.NextPage, 1);
  EXPECT_EQ(r.ClaimScope,
            "first 5 items collected from sellbox ulvo ads list (collection order only; no business ordering implied)");
  ASSERT_TRUE(r.Resume.has_value());
  EXPECT_EQ(*r.Resume, JV::parse(R"({"command":"sellbox ulvo ads list","params":{"page":1},"page_path":"page",
      "next_page":1,"dedupe_by":"","replay_page":true,"lossless":false,"lossless_reason":"page_tail_unconsumed"})"));

  // A claim given by the user replaces the generated one and is trimmed. The generated text
  // further down says "unique items" only because a dedupe field is set.
  options.DedupeBy = "id";
  options.ClaimScope = "  top five  ";
  auto scoped = collectWith(collectTool({"page"}), options, JV::object(), numberedPages(10, 5));
  EXPECT_EQ(scoped.result->ClaimScope, "top five");
  CollectOptions unique;
  unique.DedupeBy = "id";
  unique.TargetItems = 3;
  EXPECT_EQ(collectClaimScope("sellbox x", unique),
            "first 3 unique items collected from sellbox x (collection order only; no business ordering implied)");
}

// Both end conditions hold after the same item: the target of 10 is met and the reply reports no
// more. Exhaustion must win, so that the result is complete and has no checkpoint, while the claim
// scope of the target is still filled in.
TEST(CollectPagesTest, TargetMetWithTheLastItemOfAnExhaustedSource) {
  CollectOptions options;
  options.TargetItems = 10;
  auto run = collectWith(collectTool(), options, JV::object(), [](const JV&, int) -> std::expected<JV, errors::Error> {
    return JV{{"items", numberedItems(0, 10)}, {"has_more", false}};
  });
  ASSERT_TRUE(run.result.has_value());
  EXPECT_EQ(run.result->StopReason, "source_exhausted");
  EXPECT_TRUE(run.result->SourceComplete);
  EXPECT_TRUE(run.result->TaskComplete);
  EXPECT_FALSE(run.result->ClaimScope.empty());
  EXPECT_FALSE(run.result->Resume.has_value());
}

// Compares a limit that cuts a page in two with one that falls on a page's end, since only the
// first leaves items behind.
TEST(CollectPagesTest, MaxItemsInsideAndAtTheEndOfAPage) {
  CollectOptions options;
  // With two items per page, the third is the first of page 2. Resuming at page 2 brings that item
  // again, so the checkpoint is marked as not lossless.
  options.MaxItems = 3;
  auto inside = collectWith(collectTool({"page"}), options, JV::object(), numberedPages(2, 5));
  ASSERT_TRUE(inside.result.has_value());
  EXPECT_EQ(inside.result->StopReason, "max_items_reached");
  EXPECT_EQ(inside.result->Items.size(), 3u);
  EXPECT_EQ((*inside.result->Items[2])["id"], 2);
  const JV& insideResume = *inside.result->Resume;
  EXPECT_EQ(insideResume["params"], JV::parse(R"({"page":2})"));
  EXPECT_EQ(insideResume["lossless"], false);
  EXPECT_EQ(insideResume["lossless_reason"], "page_tail_unconsumed");

  // Four items use up pages 1 and 2 exactly, so the checkpoint moves on to page 3 and needs no
  // mark about lost items.
  options.MaxItems = 4;
  auto atEnd = collectWith(collectTool({"page"}), options, JV::object(), numberedPages(2, 5));
  ASSERT_TRUE(atEnd.result.has_value());
  EXPECT_EQ(atEnd.result->StopReason, "max_items_reached");
  EXPECT_EQ(atEnd.result->Items.size(), 4u);
  const JV& endResume = *atEnd.result->Resume;
  EXPECT_EQ(endResume["params"], JV::parse(R"({"page":3})"));
  EXPECT_EQ(endResume["next_page"], 3);
  EXPECT_FALSE(endResume.contains("lossless"));

  // The item limit is moved out of reach so that the page limit is what ends the run; the next
  // page is again 3.
  options.MaxItems = 100;
  options.MaxPages = 2;
  auto pages = collectWith(collectTool({"page"}), options, JV::object(), numberedPages(2, 5));
  EXPECT_EQ(pages.result->StopReason, "max_pages_reached");
  EXPECT_EQ((*pages.result->Resume)["params"], JV::parse(R"({"page":3})"));
}

// Two identical pages of four items make 8 seen. The ids 1 and "2" are kept once each, and the two
// items per page whose id is missing or null are kept each time: 2 + 4 = 6.
TEST(CollectPagesTest, DedupeCountsEverySeenItemAndKeepsKeylessOnes) {
  CollectOptions options;
  options.DedupeBy = "id";
  auto run = collectWith(collectTool({"page"}), options, JV::object(),
                         [](const JV& params, int) -> std::expected<JV, errors::Error> {
                           if (params["page"] == 3) return JV{{"items", JV::array()}};
                           return JV::parse(R"({"items":[{"id":1},{"id":"2"},{"name":"no id"},{"id":null}]})");
                         });
  ASSERT_TRUE(run.result.has_value());
  EXPECT_EQ(run.result->ItemsSeen, 8);
  EXPECT_EQ(run.result->UniqueItems, 6);
}

// Ids must be compared digit by digit. Reading them as doubles would merge neighbours and silently
// drop items.
TEST(CollectPagesTest, DedupeKeepsDistinctLargeNumericIds) {
  CollectOptions options;
  options.DedupeBy = "ref.id";
  auto run = collectWith(collectTool(), options, JV::object(), [](const JV&, int) -> std::expected<JV, errors::Error> {
    JV items = JV::array();
    // The first and third literals are equal, so these three items count as two. The pair added
    // below differs by one, a difference a double cannot hold at that size, and must stay two,
    // which gives 4 of 5.
    for (const char* id : {"123456789012345678901", "123456789012345678902", "123456789012345678901"}) {
      items.push_back({{"ref", {{"id", jsonstrict::MakeNumberLiteral(id)}}}});
    }
    items.push_back({{"ref", {{"id", 9007199254740993LL}}}});
    items.push_back({{"ref", {{"id", 9007199254740992LL}}}});
    return JV{{"items", items}};
  });
  ASSERT_TRUE(run.result.has_value());
  EXPECT_EQ(run.result->ItemsSeen, 5);
  EXPECT_EQ(run.result->UniqueItems, 4);
}

// Covers failures from the options, the paths, the given parameters and the runner. Each must
// surface as an error and not as a short result.
TEST(CollectPagesTest, FailuresEndTheRun) {
  auto reply = [](const JV&, int) -> std::expected<JV, errors::Error> { return JV{{"items", numberedItems(0, 2)}}; };
  CollectOptions itemsPath;
  itemsPath.ItemsPath = "data.rows";
  CollectOptions pagePath;
  pagePath.PagePath = "a..b";
  // The limits are checked against each other as well: a target of 6 can never be met with at most
  // 5 items, so the next case is refused too.
  expectCollectError(collectWith(collectTool(), collectLimits(1000, -1), JV::object(), reply).result,
                     "--target-items must be zero or greater", "invalid_parameter_value", "invalid_target_items");
  expectCollectError(collectWith(collectTool(), collectLimits(5, 6), JV::object(), reply).result,
                     "--target-items cannot exceed --max-items", "invalid_parameter_value",
                     "target_exceeds_max_items");
  // An unset max items is the default of 1000, which a target may equal.
  EXPECT_TRUE(collectWith(collectTool(), collectLimits(0, 1000), JV::object(), reply).result);
  expectCollectError(collectWith(collectTool(), itemsPath, JV::object(), reply).result,
                     R"(items path "data.rows" was not found in the response)", "invalid_schema_path",
                     "items_path_not_found");
  // The caller's own page value is where counting would start, so a text such as "first" cannot be
  // advanced and is refused.
  expectCollectError(collectWith(collectTool({"page"}), {}, JV{{"page", "first"}}, reply).result,
                     R"(page path "page" is not numeric)", "invalid_parameter_value", "invalid_page_path");
  expectCollectError(collectWith(collectTool(), pagePath, JV::object(), reply).result,
                     R"(JSON path "a..b" is invalid)", "invalid_schema_path", "");

  // An error from the runner must come back as the same value, without being wrapped or replaced,
  // so that the gateway's own reason reaches the user.
  errors::Error upstream = errors::New("gateway down");
  auto failed = collectWith(collectTool({"page"}), {}, JV::object(),
                            [&](const JV&, int call) -> std::expected<JV, errors::Error> {
                              if (call == 1) return std::unexpected(upstream);
                              return JV{{"items", numberedItems(0, 2)}};
                            });
  ASSERT_FALSE(failed.result.has_value());
  EXPECT_TRUE(failed.result.error().SameValue(upstream));
}

// A reply without any item list ends the run, since asking for further pages could not show when
// the source is finished. It is reported as a status in a valid result, not as an error.
TEST(CollectPagesTest, UnrecognisedShapeStopsWithStatus) {
  auto run = collectWith(collectTool({"page"}), {}, JV::object(), [](const JV&, int) -> std::expected<JV, errors::Error> {
    return JV{{"summary", "nothing listed"}};
  });
  ASSERT_TRUE(run.result.has_value());
  EXPECT_EQ(run.result->Status, "items_shape_unrecognized");
  EXPECT_EQ(run.result->StopReason, "items_shape_unrecognized");
  EXPECT_FALSE(run.result->TaskComplete);
  // The page gave no items, so the checkpoint stays on page 1 instead of skipping it.
  EXPECT_EQ((*run.result->Resume)["params"], JV::parse(R"({"page":1})"));
  EXPECT_EQ(collectResultJSON(*run.result)["status"], "items_shape_unrecognized");
}

}  // namespace
}  // namespace sellbox::app
