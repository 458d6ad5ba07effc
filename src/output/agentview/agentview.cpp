/*
 * Turns a JSON payload into Markdown by finding a built-in profile for the command and rendering
 * through it, or through the fallback view when there is no match or the profile gives no result.
 * The profile builders fill a registry on its first use, and lookup hands out pointers into it.
 * Either route stamps its own metrics onto the finished text. Install connects this to the output
 * layer, which must happen before that layer can render through it.
 */
#include "output/agentview/agentview.hpp"

#include <nlohmann/json.hpp>

#include "output/agentview/views.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::output::agentview {
namespace {

using Labels = std::map<std::string, std::string>;

// Shared by the account profiles and, minus one key, the brief profile. Different source names may
// carry the same label: impression and searchImps both read 搜索曝光.
const Labels& accountSummaryLabels() {
  static const Labels labels = {
      {"fullName", "员工名称"},
      {"totalProductCount", "产品数"},
      {"impression", "搜索曝光"},
      {"searchImps", "搜索曝光"},
      {"clicks", "搜索点击"},
      {"searchClicks", "搜索点击"},
      {"fbPv", "询盘数"},
      {"fbUv", "询盘买家数"},
      {"uvFbKiq", "QK咨询客户数"},
      {"replyRate", "回复率"},
      {"avgReplyTime", "平均回复时长"},
      {"rcvdAmt", "实收金额"},
      {"nrOrdCnt30d", "30天订单数"},
      {"busToOrdRate", "订单转化率"},
      {"statDate", "统计日期"},
  };
  return labels;
}

Profile singleView(std::string id, std::string commandPath, std::string rpcName, std::string viewKey, View view,
                   Labels labels) {
  Profile p;
  p.Version = 1;
  p.ID = std::move(id);
  p.Match = {std::move(commandPath), std::move(rpcName)};
  p.Locale = "zh-CN";
  // Copied rather than moved, because the key is needed again for the Views entry below. The two
  // must agree, as a default view that names no entry renders nothing.
  p.DefaultView = viewKey;
  p.FieldLabels = std::move(labels);
  // Rows and Limit are set here for every built-in view, overwriting whatever the caller put in
  // them.
  view.Rows = "$.data";
  view.Limit = 30;
  p.Views.emplace(std::move(viewKey), std::move(view));
  return p;
}

Profile accountSummaryProfile(std::string id, std::string commandPath, std::string rpcName) {
  View v;
  v.Title = "员工经营数据";
  v.Empty = "暂无员工经营数据";
  v.Columns = {"statDate",  "fullName",     "searchImps",   "searchClicks", "fbUv",
               "replyRate", "busToOrdRate", "avgReplyTime", "nrOrdCnt30d"};
  return singleView(std::move(id), std::move(commandPath), std::move(rpcName), "account_summary", std::move(v),
                    accountSummaryLabels());
}

Profile shopSummaryProfile(std::string id, std::string commandPath, std::string rpcName) {
  View v;
  v.Title = "店铺经营大盘";
  v.Empty = "暂无店铺经营大盘数据";
  v.Columns = {"statDate",  "totalImpsCnt", "totalClkCnt", "uvCnt",        "fbCnt",       "fbUv",           "fbQkUv",
               "crtOrdCnt", "sucOrdCnt",    "sucOrdAmt",   "validProdCnt", "goodProdCnt", "avgReplyTime30d"};
  // statisticsType and sucByrCnt have labels although the view does not list them as columns.
  Labels labels = {
      {"statDate", "统计日期"},
      {"statisticsType", "统计周期"},
      {"totalImpsCnt", "总曝光"},
      {"totalClkCnt", "总点击"},
      {"uvCnt", "访客数"},
      {"fbCnt", "询盘数"},
      {"fbUv", "询盘买家数"},
      {"fbQkUv", "QK咨询客户数"},
      {"crtOrdCnt", "起草订单数"},
      {"sucOrdCnt", "支付订单数"},
      {"sucOrdAmt", "支付金额"},
      {"sucByrCnt", "支付买家数"},
      {"validProdCnt", "有效商品数"},
      {"goodProdCnt", "优品数"},
      {"avgReplyTime30d", "30天平均回复时长"},
  };
  return singleView(std::move(id), std::move(commandPath), std::move(rpcName), "shop_summary", std::move(v),
                    std::move(labels));
}

Profile briefProfile() {
  View v;
  v.Title = "生意简报数据";
  v.Empty = "暂无简报数据";
  v.Columns = {"status", "receipt", "full_result_path", "generated_at", "data_date"};
  Labels labels = {
      {"status", "状态"},
      {"receipt", "回执"},
      {"full_result_path", "完整结果路径"},
      {"full_result_file", "完整结果文件"},
      {"shop_overview", "店铺总览"},
      {"account_summary", "员工经营数据"},
      {"traffic_buyers", "流量买家"},
      {"product_effect", "商品效果"},
      {"product_optimization", "商品优化"},
      {"service_performance", "服务表现"},
      {"generated_at", "生成时间"},
      {"data_date", "数据日期"},
      {"productName", "商品名称"},
      {"productId", "商品ID"},
      {"visitorCnt", "访客数"},
      {"exposureCnt", "曝光数"},
      {"clickCnt", "点击数"},
      {"feedbackCnt", "反馈数"},
      {"inquiryCnt", "询盘数"},
  };
  // The account labels are shared, except fbUv which this profile lacks.
  for (const auto& [k, l] : accountSummaryLabels()) {
    // emplace leaves an existing entry alone, so a label set above wins over a shared one with the
    // same key.
    if (k != "fbUv") labels.emplace(k, l);
  }
  // The RPC name is empty, so this profile is reachable by command path only.
  return singleView("sellbox.workflow.analysis-brief.fetch-all-data", "workflow.analysis-brief.fetch-all-data", "",
                    "summary", std::move(v), std::move(labels));
}

// The order matters, since lookup returns the first match. The vector is const once built, so
// pointers into it stay good until static destruction.
const std::vector<Profile>& registry() {
  static const std::vector<Profile> profiles = {
      briefProfile(),
      accountSummaryProfile("ulvo.advisor.data-compass-account-summary", "ulvo.advisor.data-compass-account-summary",
                            "data_compass_account_summary"),
      accountSummaryProfile("advisor.data.account-summary", "advisor.data.account-summary", ""),
      shopSummaryProfile("ulvo.advisor.data-compass-shop-summary", "ulvo.advisor.data-compass-shop-summary",
                         "data_compass_shop_summary"),
  };
  return profiles;
}

}  // namespace

const Profile* Lookup(std::string_view commandPath, std::string_view rpcName) {
  commandPath = strutil::TrimView(commandPath);
  rpcName = strutil::TrimView(rpcName);
  // Both fields are tested on one profile before moving to the next, so an earlier RPC match beats
  // a later path match. The shop summary path with data_compass_account_summary returns the
  // account profile, which stands before the shop one.
  for (const Profile& p : registry()) {
    // Without the empty checks, a call with a blank RPC name would match the brief profile, whose
    // own RPC name is empty.
    if (!p.Match.CommandPath.empty() && p.Match.CommandPath == commandPath) return &p;
    if (!p.Match.RPCName.empty() && p.Match.RPCName == rpcName) return &p;
  }
  return nullptr;
}

MarkdownRendering RenderMarkdown(const nlohmann::ordered_json& payload, std::string_view commandPath,
                                 std::string_view rpcName) {
  if (const Profile* profile = Lookup(commandPath, rpcName)) {
    // An empty result is not an error; control drops out of both ifs to the fallback below.
    if (auto r = agentview_internal::RenderProfile(*profile, payload)) {
      r->Metrics.Enabled = true;
      r->Metrics.Profile = profile->ID;
      r->Metrics.ProfileSource = "builtin";
      // Counts UTF-8 bytes, not characters, so a Chinese label weighs three per character.
      r->Metrics.Bytes = static_cast<std::int64_t>(r->Text.size());
      // *r is not a plain local name, so without the move the rendered text would be copied.
      return std::move(*r);
    }
  }
  MarkdownRendering r = agentview_internal::RenderFallback(payload);
  r.Metrics.Enabled = true;
  r.Metrics.Profile = r.Metrics.ProfileSource = "fallback";
  r.Metrics.Bytes = static_cast<std::int64_t>(r.Text.size());
  r.Metrics.FallbackCount = 1;
  return r;
}

void Install() {
  // The renderer's signature allows an error, but this one returns a value on every call.
  output::SetMarkdownRenderer([](const nlohmann::ordered_json& payload, std::string_view commandPath,
                                 std::string_view rpcName) -> std::expected<MarkdownRendering, errors::Error> {
    return RenderMarkdown(payload, commandPath, rpcName);
  });
}

}  // namespace sellbox::output::agentview
