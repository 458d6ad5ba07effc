#include "mcp2cli/naming/naming.hpp"

#include <gtest/gtest.h>

namespace sellbox::mcp2cli {
namespace {

using NameMap = std::map<std::string, std::string>;

TEST(Naming, DomainsTitlesAndTables) {
  EXPECT_EQ(DomainName("", ""), "toolkit__service");
  EXPECT_EQ(DomainName("veltrix", "ulvo_supplier_starrating"), "veltrix__ulvo-supplier-starrating");
  EXPECT_EQ(DomainName("查询", "ulvoIMServer"), "toolkit__ulvo-im-server");
  EXPECT_EQ(HumanizeName("query_recent_conversation"), "Query Recent Conversation");
  EXPECT_EQ(HumanizeName("查询"), "查询");
  EXPECT_EQ(Tokens("a__b-C"), (std::vector<std::string>{"a", "b", "c"}));

  EXPECT_EQ(ServiceGroupName("seller-logisitics-order-list-query"), "logistics");
  EXPECT_EQ(ServiceGroupName("seller-logistics-order-list-query"), "");
  EXPECT_EQ(ServiceGroupName("ulvo_supplier_starrating"), "advisor");
  EXPECT_EQ(DefaultGroupName("fulfillment"), "logistics");
  EXPECT_EQ(GroupDescription("tool"), "外部工具");
  EXPECT_EQ(GroupDescription("recruitment-topic"), "");
  EXPECT_EQ(ServiceDescription("veltrix", "ulvo-rfq"), "RFQ商机搜索服务：按关键词/类目/地区/采购量搜索采购需求");
  EXPECT_EQ(ServiceDescription("Veltrix", "ulvo-rfq"), "");
  EXPECT_EQ(CanonicalVerb("retrieve"), "get");
  EXPECT_EQ(CanonicalVerb("send"), "send");
}

TEST(BaseCLIName, KeepsTheVerbAndTheWordsThatSayWhat) {
  struct Case {
    const char* name;
    const char* service;
    const char* base;
  } cases[] = {
      {"query_recent_conversation", "ulvo-im-server", "list-conversation"},
      {"subaccount_query", "ulvomember", "list"},
      {"tarvo_brand_find_prod_effect", "tarvo-ulvo-brand-data-report", "search-prod-effect"},
      {"ulvo_faq_knowledge_chunk", "ulvo-cco-mcpserver", "ulvo-faq-knowledge-chunk"},
      {"!!!", "x", "run"},
      {"查询", "x", "run"},
      // Service words match after singularising both sides.
      {"list_categories", "category-server", "list"},
      {"list_items", "item-server", "list"},
      {"get_bus", "bu-server", "get-bus"},  // "bus" is too short to lose its s
      {"batch_edit_product", "ulvo-product-agent", "update-edit"},
  };
  for (const Case& c : cases) EXPECT_EQ(BaseCLIName(c.name, c.service), c.base) << c.name;
}

TEST(CLINameMap, SharedBasesFallBackToKebabFormsThenSuffixes) {
  EXPECT_EQ(CLINameMap(std::vector<std::string>{"query_conversation_info", "query_recent_conversation", " send_msg "},
                       "ulvo-im-server"),
            (NameMap{{"query_conversation_info", "query-conversation-info"},
                     {"query_recent_conversation", "query-recent-conversation"},
                     {"send_msg", "send-msg"}}));
  EXPECT_EQ(CLINameMap(std::vector<std::string>{"external_rfq_detail_search", "external_rfq_search"}, "ulvo-rfq"),
            (NameMap{{"external_rfq_detail_search", "external-rfq-detail-search"},
                     {"external_rfq_search", "external-rfq-search"}}));
  // "list-x" is taken by the first entry's base, so the kebab form of the
  // third collides and takes a suffix; blank names are skipped.
  EXPECT_EQ(CLINameMap(std::vector<std::string>{"list_x", "  ", "list-x_", "query_x"}, "svc"),
            (NameMap{{"list_x", "list-x"}, {"list-x_", "list-x-2"}, {"query_x", "query-x"}}));
  // Tool descriptors work the same way.
  std::vector<RawTool> tools(2);
  tools[0].Name = "get_a";
  tools[1].Name = "fetch_a";
  EXPECT_EQ(CLINameMap(tools, "svc"), (NameMap{{"get_a", "get-a"}, {"fetch_a", "fetch-a"}}));
}

}  // namespace
}  // namespace sellbox::mcp2cli
