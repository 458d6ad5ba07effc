// The shipped seed listing: it must compose without losses onto the
// published command paths, and carry the parameters the program sends.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "ir/command.hpp"
#include "mcp2cli/naming/cli_name_freeze.hpp"
#include "mcp2cli/compose.hpp"
#include "mcp2cli/raw_tool_json.hpp"
#include "mcp2cli/mapping/schema.hpp"

namespace sellbox::mcp2cli {
namespace {

std::filesystem::path seedPath() {
  const char* dir = std::getenv("SELLBOX_TEST_SRCDIR");
  std::filesystem::path base = dir != nullptr && *dir != '\0' ? std::filesystem::path(dir)
                                                               : std::filesystem::path(__FILE__).parent_path();
  return base / "seed_tools.json";
}

class SeedData : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::ifstream in(seedPath(), std::ios::binary);
    ASSERT_TRUE(in) << "cannot read " << seedPath();
    std::stringstream text;
    text << in.rdbuf();
    auto decoded = DecodeRawTools(text.str());
    ASSERT_TRUE(decoded.has_value()) << decoded.error().Text();
    raw_ = new std::vector<RawTool>(std::move(*decoded));
    composed_ = new ComposeResult(ComposeWithStats(*raw_));
    for (const auto& product : composed_->Catalog.Products) {
      for (const auto& tool : product.Tools) paths_[ir::ToolPath(product, tool)].push_back(&tool);
    }
  }
  static void TearDownTestSuite() {
    delete composed_;
    delete raw_;
    paths_.clear();
  }

  // The one tool on a path; nullptr when none or several are there.
  static const ir::Tool* at(const std::string& path) {
    auto it = paths_.find(path);
    return it == paths_.end() || it->second.size() != 1 ? nullptr : it->second.front();
  }

  static inline std::vector<RawTool>* raw_ = nullptr;
  static inline ComposeResult* composed_ = nullptr;
  static inline std::map<std::string, std::vector<const ir::Tool*>> paths_;
};

TEST_F(SeedData, ComposesEveryToolIntoTwentyNineServices) {
  ASSERT_NE(composed_, nullptr);
  const ComposeStats& stats = composed_->Stats;
  EXPECT_EQ(stats.RawToolCount, 206);
  EXPECT_EQ(stats.DroppedToolCount, 0) << (stats.DroppedToolSamples.empty() ? "" : stats.DroppedToolSamples[0].Tool.Name);
  EXPECT_EQ(stats.ComposedToolCount, 206);
  EXPECT_EQ(stats.ComposedProductCount, 29);

  std::size_t withOutput = 0;
  for (const RawTool& tool : *raw_) {
    if (tool.OutputSchema) ++withOutput;
    EXPECT_TRUE(tool.InputSchema) << tool.Name;
    EXPECT_FALSE(tool.MetaString("toolkit").empty()) << tool.Name;
    EXPECT_FALSE(tool.MetaString("toolkit_service").empty()) << tool.Name;
    EXPECT_EQ(tool.Description.find("废弃"), std::string::npos) << tool.Name;
  }
  EXPECT_EQ(withOutput, 181u);
}

TEST_F(SeedData, EveryToolLandsOnItsPublishedPathAlone) {
  ASSERT_NE(composed_, nullptr);
  std::size_t frozen = 0;
  for (const auto& product : composed_->Catalog.Products) {
    for (const auto& tool : product.Tools) {
      std::string path = ir::ToolPath(product, tool);
      EXPECT_EQ(paths_[path].size(), 1u) << "shared path " << path;
      if (const FrozenCLINameMapping* row = LookupFrozenCLIName(product.DomainName, tool.RPCName)) {
        ++frozen;
        EXPECT_EQ(path, row->Command + "." + row->Group + "." + row->CLIName) << product.DomainName << " " << tool.RPCName;
      } else {
        // Only the outside research toolkit is not in the frozen manifest.
        EXPECT_EQ(product.Command, "tool") << product.DomainName << " " << tool.RPCName;
        EXPECT_EQ(path, "tool.jungle-scout." + ExternalToolkitToolName("jungle_scout", tool.RPCName));
      }
    }
  }
  EXPECT_EQ(frozen, 197u);
}

// Paths the program calls, with the parameters it sends there.
TEST_F(SeedData, CalledToolsAcceptTheParametersTheProgramSends) {
  ASSERT_NE(composed_, nullptr);
  struct Case {
    const char* path;
    std::vector<const char*> params;
  } cases[] = {
      {"ulvo.member.list", {}},
      {"ulvo.trade.list-trade-list-mcp", {"limit", "start", "statusList", "tradeId", "masterId", "tradeIds"}},
      {"ulvo.advisor.data-compass-shop-summary", {"statisticsType", "startDate", "endDate"}},
      {"ulvo.advisor.data-compass-shop-product",
       {"statisticsType", "statDate", "orderBy", "orderModel", "pageNo", "pageSize", "prodLevel", "domainId"}},
      {"ulvo.advisor.data-compass-visitor-detail",
       {"startDate", "endDate", "isMcFb", "isZqkFb", "orderBy", "orderModel", "pageNO", "pageSize"}},
      {"ulvo.advisor.data-compass-account-summary", {"startDate", "endDate", "statisticsType"}},
      {"ulvo.advisor.data-compass-shop-region", {"startDate", "endDate", "dimensionType", "terminalType"}},
      {"ulvo.advisor.data-compass-shop-channel-trend",
       {"dimensionType", "channelType", "startDate", "endDate", "statisticsType", "terminalType"}},
      {"ulvo.advisor.data-compass-shop-flow-profile", {"sourceType", "indexName", "terminalType"}},
      {"ulvo.advisor.data-compass-to-product", {"sourceType", "terminalType"}},
      {"ulvo.advisor.data-compass-shop-customer-profile", {"domainId", "dimensionType", "terminalType"}},
      {"ulvo.ads.list", {"entityType", "include", "filters", "page"}},
      {"ulvo.qk.query-recent-conversation", {"selfZelId", "count", "limitTimeStamp", "domain"}},
      {"ulvo.qk.list-active-conversation-msg",
       {"selfZelId", "domain", "activeStartTime", "activeEndTime", "msgStartTime", "msgEndTime"}},
      {"ulvo.qk.list-conversation-msg-time-range", {"conversationId", "startTime", "endTime", "domain", "selfZelId"}},
      {"ulvo.qk.list-seller-shop-dim-diag-data", {"buyerType", "dateType", "queryDate"}},
      {"ulvo.qk.get-buyer-basic", {"contactZelId", "prod_id"}},
      {"ulvo.qk.get-product", {"prod_id", "buyer_country_code"}},
      {"ulvo.qk.get-communication-chat-token", {"targetZelId", "scene"}},
      {"ulvo.qk.save-reception-strategy", {"topic", "description", "sceneType", "content", "strategyId"}},
      {"ulvo.qk.send-msg", {"domainEnum", "sendRequest"}},
      {"ulvo.product.data-compass-supplier-selection", {"cateId", "countryId", "statisticsType", "orderBy", "order", "domainId"}},
      {"ulvo.product.data-compass-industry-crowd-insight", {"industryId", "nd"}},
      {"ulvo.logistics.zel-logistics-util", {"apiName", "params"}},
      {"ulvo.rfq.rfq-quote-history-search",
       {"gmtCreateFrom", "gmtCreateTo", "documentaryStatus", "loginId", "currentPage", "pageSize"}},
      {"tool.jungle-scout.keywords-by-keyword", {"search_terms", "marketplace", "page_size"}},
      {"tool.jungle-scout.historical-search-volume", {"keyword", "start_date", "end_date", "marketplace"}},
  };
  for (const Case& c : cases) {
    const ir::Tool* tool = at(c.path);
    ASSERT_NE(tool, nullptr) << c.path;
    ASSERT_TRUE(tool->InputSchema) << c.path;
    for (const char* param : c.params) {
      EXPECT_TRUE(tool->InputSchema->Properties.contains(param)) << c.path << " lacks " << param;
    }
  }
}

// The message tool takes the request as the reply road sends it: the site
// selector beside the wrapped request, every member of which is declared.
TEST_F(SeedData, SendMsgTakesTheWrappedRequest) {
  ASSERT_NE(composed_, nullptr);
  const ir::Tool* send = at("ulvo.qk.send-msg");
  ASSERT_NE(send, nullptr);
  EXPECT_EQ(send->FlattenedWrapper, "");
  ASSERT_TRUE(send->InputSchema);
  const auto& props = send->InputSchema->Properties;
  EXPECT_EQ(props.size(), 2u);
  EXPECT_EQ(send->InputSchema->Required, (std::vector<std::string>{"sendRequest"}));
  ASSERT_TRUE(props.contains("domainEnum"));
  EXPECT_EQ(props.at("domainEnum").Type, "string");
  EXPECT_EQ(props.at("domainEnum").Enum, (ir::StringList{"ULVO", "TARVO"}));
  ASSERT_TRUE(props.contains("sendRequest"));
  const ir::Property& request = props.at("sendRequest");
  EXPECT_EQ(request.Type, "object");
  for (const char* member : {"chatTypeEnum", "conversationID", "receiverZelID", "content", "chatToken", "messageType",
                             "clearRedPoint", "autoReply", "requestFrom"}) {
    EXPECT_TRUE(request.Properties.contains(member)) << member;
  }
  EXPECT_EQ(request.Required, (std::vector<std::string>{"receiverZelID", "content", "chatToken"}));
  for (const auto& product : composed_->Catalog.Products) {
    for (const auto& tool : product.Tools) {
      for (const auto& hint : tool.ProtocolHints) EXPECT_NE(hint, kRequestParamsLostHint) << tool.RPCName;
    }
  }
}

// The seed route only runs read-only tools, so the data must not blur which
// tools change the seller's data.
TEST_F(SeedData, MutatingVerdictFollowsTheToolNames) {
  ASSERT_NE(composed_, nullptr);
  struct Case {
    const char* path;
    bool mutating;
  } cases[] = {
      {"ulvo.qk.send-msg", true},
      {"ulvo.qk.delete-reception-strategy", true},
      {"ulvo.trade.consume-ipoint", true},
      {"ulvo.ads.ulvo-ads-entity-campaign-pause", true},
      {"ulvo.product.publish-product", true},
      {"ulvo.product.submit-product-diagnosis-optimize-task", true},
      {"ulvo.other.upload-file", true},
      {"ulvo.member.list", false},
      {"ulvo.trade.list-trade-list-mcp", false},
      {"ulvo.qk.query-recent-conversation", false},
      {"ulvo.advisor.data-compass-shop-summary", false},
      {"ulvo.advisor.data-compass-visitor-detail", false},
  };
  for (const Case& c : cases) {
    const ir::Tool* tool = at(c.path);
    ASSERT_NE(tool, nullptr) << c.path;
    EXPECT_EQ(ir::IsMutatingTool(*tool), c.mutating) << c.path;
    if (!c.mutating) {
      EXPECT_FALSE(tool->Sensitive) << c.path;
      EXPECT_EQ(tool->Idempotent, std::optional<bool>(true)) << c.path;
    }
  }
}

}  // namespace
}  // namespace sellbox::mcp2cli
