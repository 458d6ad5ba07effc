// Numbers a double cannot hold, through a --jq filter: they come back with
// their own digits, stay apart and in order, and do not grow the compile.
#include "output/internal/exact_numbers.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "output/filters.hpp"
#include "output/test_support.hpp"
#include "output/writer.hpp"

namespace sellbox::output {
namespace {

using testing::J;
using testing::jqResults;
using testing::ReasonOf;

TEST(ExactNumbers, ComeBackWithTheirOwnDigits) {
  const std::string doc =
      R"({"big":12345678901234567890123,"id":1234567890123456789,"max":18446744073709551615,)"
      R"("p":1.10,"tiny":1e-400,"x":0.1,"n":-9007199254740993})";
  const Value v = J(doc);
  EXPECT_EQ(jqResults(v, "."), std::vector<std::string>{marshalJSONNoHTMLEscape(v)});
  EXPECT_EQ(jqResults(v, ".id"), std::vector<std::string>{"1234567890123456789"});
  EXPECT_EQ(jqResults(v, "[.big, .p, .n]"),
            std::vector<std::string>{"[12345678901234567890123,1.10,-9007199254740993]"});
  // Arithmetic on ordinary numbers stays ordinary.
  EXPECT_EQ(jqResults(J(R"({"a":2})"), ".a * 3"), std::vector<std::string>{"6"});
  EXPECT_EQ(jqResults(J(R"({"a":1.5})"), ".a / 3"), std::vector<std::string>{"0.5"});
}

TEST(ExactNumbers, NumbersThatShareADoubleStayApart) {
  // 2^53 and 2^53+1 are one double to libjq.
  const Value v = J(R"({"items":[{"id":9007199254740993},{"id":9007199254740992},)"
                    R"({"id":1234567890123456789012345}],"neg":-9007199254740993})");
  const struct {
    const char* expr;
    const char* want;
  } cases[] = {
      {"[.items[].id]", "[9007199254740993,9007199254740992,1234567890123456789012345]"},
      {".items | sort_by(.id) | map(.id)", "[9007199254740992,9007199254740993,1234567890123456789012345]"},
      {"[.items[].id] | unique | length", "3"},
      {"[.items[].id] | max", "1234567890123456789012345"},
      {"[.items[] | select(.id == 9007199254740993) | .id]", "[9007199254740993]"},
      {"[.items[] | select(.id > 9007199254740992) | .id]", "[9007199254740993,1234567890123456789012345]"},
      {"[.items[].id | -.]", "[-9007199254740993,-9007199254740992,-1234567890123456789012345]"},
      {".neg | length", "9007199254740993"},
      {"[9007199254740993, 9007199254740992, 1e400]", "[9007199254740993,9007199254740992,1e400]"},
  };
  for (const auto& c : cases) EXPECT_EQ(jqResults(v, c.expr), std::vector<std::string>{c.want}) << c.expr;

  // Texts made from them carry the original digits too.
  const struct {
    const char* expr;
    const char* want;
  } texts[] = {
      {"[.items[].id | tostring]", R"(["9007199254740993","9007199254740992","1234567890123456789012345"])"},
      {R"jq("id \(.items[0].id)/\(.items[2].id)")jq", R"("id 9007199254740993/1234567890123456789012345")"},
      {".items[2] | tojson", R"("{\"id\":1234567890123456789012345}")"},
      {"{(.items[0].id | tostring): 1}", R"({"9007199254740993":1})"},
      // Plain numbers keep their arithmetic, and generators their order.
      {"[.items | length + 1, ((1,2) + (10,20))]", "[4,11,12,21,22]"},
      // Sums whose result is one of them are exact: add over one number (it
      // starts from null), nulls, zero and one as the other operand, and
      // objects merged by add.
      {"[.items[0].id] | add", "9007199254740993"},
      {"[null, .items[2].id, null] | add", "1234567890123456789012345"},
      {"[.items[0].id + 0, 0 + .items[2].id, .neg - 0, .items[0].id * 1, 1 * .neg, .items[2].id / 1]",
       "[9007199254740993,1234567890123456789012345,-9007199254740993,9007199254740993,-9007199254740993,"
       "1234567890123456789012345]"},
      {"[.items[] | {(.id | tostring): .id}] | add | [.[]]",
       "[9007199254740993,9007199254740992,1234567890123456789012345]"},
      {"[.items | length, 2, 0.5] | add", "5.5"},
      {"[[.items[0].id], [1]] | add", "[9007199254740993,1]"},
      // Literals of the program are held the same way.
      {"[9007199254740993, 1234567890123456789012345] | map(tostring)",
       R"(["9007199254740993","1234567890123456789012345"])"},
  };
  for (const auto& c : texts) EXPECT_EQ(jqResults(v, c.expr), std::vector<std::string>{c.want}) << c.expr;
  // Arithmetic on them cannot be exact: a clear error, never the same digits
  // or a neighbour's, also inside add and reduce.
  for (const char* expr : {".items[2].id + 1", ".items[0].id - 1", ".neg * 2", "1 + .items[0].id",
                           "[.items[].id] | add", "[.items[0].id, 1] | add", "[1, .items[2].id] | add",
                           "reduce .items[].id as $x (0; . + $x)", ".items[0].id - .items[0].id",
                           "{id: 1234567890123456789012345} | .id + 1"}) {
    auto r = ApplyJQ(v, expr);
    ASSERT_FALSE(r.has_value()) << expr;
    EXPECT_EQ(ReasonOf(r.error()), "jq_eval_error");
    EXPECT_NE(r.error().Find()->Message.find("would not be exact"), std::string::npos) << r.error().Text();
  }
  // A type error stays jq's own.
  auto mixed = ApplyJQ(v, "[] + 0");
  ASSERT_FALSE(mixed.has_value());
  EXPECT_NE(mixed.error().Text().find("cannot be added"), std::string::npos) << mixed.error().Text();

  // Hundreds of ids within reach of one double (its step is 128 there).
  std::vector<long long> ids;
  for (int i = 0; i < 300; ++i) ids.push_back(1000000000000000000LL + (i * 7) % 300);
  std::string shuffled = "[";
  for (long long id : ids) shuffled += (shuffled.size() > 1 ? "," : "") + std::to_string(id);
  shuffled += "]";
  std::sort(ids.begin(), ids.end());
  std::string sorted = "[";
  for (long long id : ids) sorted += (sorted.size() > 1 ? "," : "") + std::to_string(id);
  sorted += "]";
  EXPECT_EQ(jqResults(J(shuffled), "."), std::vector<std::string>{shuffled});
  EXPECT_EQ(jqResults(J(shuffled), "sort"), std::vector<std::string>{sorted});
  EXPECT_EQ(jqResults(J(shuffled), "unique | length"), std::vector<std::string>{"300"});
}

TEST(ExactNumbers, AnInputWithTensOfThousandsOfLongIdsFiltersAsAnyOther) {
  // Nineteen-digit order ids, every one past 2^53: the numbers' tables must
  // not grow the compiled filter.
  std::string doc = "[";
  for (int i = 0; i < 20000; ++i) {
    doc += (i ? "," : "") + std::string(R"({"id":)") + std::to_string(1000000000000000001LL + 3LL * i) + "}";
  }
  doc += "]";
  const Value v = J(doc);
  EXPECT_EQ(jqResults(v, "length"), std::vector<std::string>{"20000"});
  EXPECT_EQ(jqResults(v, ".[19999].id"), std::vector<std::string>{"1000000000000059998"});
  EXPECT_EQ(jqResults(v, "map(.id | tostring) | .[1]"), std::vector<std::string>{R"("1000000000000000004")"});
  EXPECT_EQ(jqResults(v, "[.[] | select(.id == 1000000000000000007)] | length"), std::vector<std::string>{"1"});
}

}  // namespace
}  // namespace sellbox::output
