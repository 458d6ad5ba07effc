#include "mcp2cli/overlays.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace sellbox::mcp2cli {
namespace {

TEST(DeriveProtocolOverlay, WriteVerbsAndStateChangingNamesAreMutating) {
  struct Case {
    const char* name;
    bool mutating;
  } cases[] = {
      {"send_msg", true},
      {"query_recent_conversation", false},
      {"rfq-detail-search-batch", true},  // "batch" writes although "search" reads
      {"中文工具", false},
      // State-changing tools whose names miss the write verbs.
      {"consume_ipoint", true},
      {"save_reception_strategy", true},
      {"ulvo_ads_entity_campaign_pause", true},
      {"ulvo_ads_hateoas_mutate", true},
      {"merge_material", true},
  };
  for (const auto& c : cases) {
    auto o = DeriveProtocolOverlay(c.name);
    EXPECT_EQ(o.IsSensitive, c.mutating) << c.name;
    EXPECT_EQ(o.Idempotent, !c.mutating) << c.name;
    if (c.mutating) {
      EXPECT_EQ(o.ProtocolHints, std::vector<std::string>{"bounded_output"}) << c.name;
      EXPECT_EQ(o.SupportsDryRun, true) << c.name;
    } else {
      EXPECT_EQ(o.ProtocolHints, (std::vector<std::string>{"read_only", "bounded_output"})) << c.name;
      EXPECT_EQ(o.SupportsDryRun, true) << c.name;
    }
  }
  // The CLI name counts too: a frozen name may start with a mutating verb.
  EXPECT_TRUE(DeriveProtocolOverlay("ulvo_veltrix_thing", "refresh-thing").IsSensitive);
}

TEST(DerivePaginationOverlay, NeedsALimitBesideTheCursorOrPage) {
  struct Case {
    const char* schema;
    bool paginated;
    const char* type;
    const char* cursor;
    const char* page;
    const char* limit;
  } cases[] = {
      {R"({"properties":{"limitTimeStamp":{},"count":{}}})", true, "cursor", "limitTimeStamp", "", "count"},
      {R"({"properties":{"pageNO":{},"pageSize":{}}})", true, "page", "", "pageNO", "pageSize"},
      {R"({"properties":{"cursor":{},"page":{},"limit":{}}})", true, "cursor", "cursor", "", "limit"},
      {R"({"properties":{"page":{}}})", false, "", "", "", ""},
      {R"({"properties":{"page":{},"limit":{},"pageSize":{}}})", true, "page", "", "page", "pageSize"},
      {R"({"properties":{}})", false, "", "", "", ""},
      {R"({"properties":[]})", false, "", "", "", ""},
  };
  for (const auto& c : cases) {
    auto o = DerivePaginationOverlay(nlohmann::ordered_json::parse(c.schema));
    EXPECT_EQ(o.Paginated, c.paginated) << c.schema;
    EXPECT_EQ(o.Type, c.type) << c.schema;
    EXPECT_EQ(o.CursorParam, c.cursor) << c.schema;
    EXPECT_EQ(o.PageParam, c.page) << c.schema;
    EXPECT_EQ(o.LimitParam, c.limit) << c.schema;
  }
}

}  // namespace
}  // namespace sellbox::mcp2cli
