#include "mcp2cli/naming/naming.hpp"

#include "ir/names.hpp"
#include "strutil/strutil.hpp"

#include <algorithm>
#include <array>
#include <set>
#include <utility>

namespace sellbox::mcp2cli {

namespace {

using Pair = std::pair<std::string_view, std::string_view>;

constexpr std::array<Pair, 9> kVerbCanonicalNames = {{
    {"batch", "update"},
    {"fetch", "get"},
    {"find", "search"},
    {"lookup", "get"},
    {"patch", "update"},
    {"query", "list"},
    {"read", "get"},
    {"remove", "delete"},
    {"retrieve", "get"},
}};

constexpr std::array<std::string_view, 8> kFillerTokens = {"all",  "by",       "detail", "details",
                                                           "info", "metadata", "recent", "with"};

constexpr std::array<Pair, 6> kDefaultGroupNames = {{
    {"communication", "qk"},
    {"data", "advisor"},
    {"ulvo", "product"},
    {"veltrix", "other"},
    {"default", "other"},
    {"fulfillment", "logistics"},
}};

// Service texts exactly as descriptors spell them, misspellings included.
constexpr std::array<Pair, 26> kServiceGroupNames = {{
    {"ulvo-im-server", "qk"},
    {"ulvo-reception-mcp-service", "qk"},
    {"ulvo-ads-ai-support", "ads"},
    {"ulvo-ad-brand-rec-keyword", "ads"},
    {"data-compass-server", "advisor"},
    {"ulvo-starrating", "advisor"},
    {"ulvo_supplier_starrating", "advisor"},
    {"ulvo-cco-mcpserver", "cco"},
    {"seller-logisitics-order-list-query", "logistics"},
    {"ulvo-logistics-expression-tarvo-mcp-server", "logistics"},
    {"ulvo-logistics-customs-calculate-tariff-tool-for-tarvo", "logistics"},
    {"logistics-soluton-query-mcp", "logistics"},
    {"ulvomember", "member"},
    {"ulvo-product-agent", "product"},
    {"ulvo-ai-image-agent", "product"},
    {"ulvo-ai-video-agent", "product"},
    {"product-selection-server", "product"},
    {"tarvo-work-create-website", "storefront"},
    {"ai-minisite-tarvo-work-server", "storefront"},
    {"tradelist", "trade"},
    {"risk-for-tarvo", "trade"},
    {"supplier-verification-report", "trade"},
    {"ulvo-smart-assistant-framework", "trade"},
    {"zel-logistics-mcp-server", "logistics"},
    {"tarvo-ulvo-brand-data-report", "ads"},
    {"ulvo-rfq", "rfq"},
}};

constexpr std::array<Pair, 13> kGroupDescriptions = {{
    {"ulvo", "ULVO博易站商家工具"},
    {"qk", "QK消息与买家接待：会话、聊天、质检、买家信息、回复建议"},
    {"ads", "广告：关键词、诊断、报告、投放"},
    {"advisor", "数据罗盘：经营、流量、商品效果、访客"},
    {"cco", "知识库：平台规则、市场准入、物流知识"},
    {"logistics", "物流：运费查询、线路推荐、订单列表"},
    {"member", "账号：子账号管理"},
    {"other", "未分类工具：尚未指定业务域的工具"},
    {"product", "商品：发品、编辑、AI图片/视频、类目推断、选品"},
    {"storefront", "AI星橱：网页创建、编辑、预览、发布"},
    {"trade", "交易与风控：订单、关税、风险诊断、权益、供应商验证"},
    {"rfq", "RFQ商机：采购需求搜索、筛选与推荐"},
    {"tool", "外部工具"},
}};

constexpr std::array<Pair, 26> kServiceDescriptions = {{
    {"veltrix/data-compass-server", "数据罗盘：店铺经营数据、流量分析、商品效果、访客明细查询"},
    {"veltrix/ulvo-starrating", "商家星等级：查询店铺星等级页面数据与评分明细"},
    {"veltrix/ulvo_supplier_starrating", "商家星等级：查询店铺星等级页面数据与评分明细"},
    {"veltrix/ulvo-im-server", "IM消息服务：会话列表、聊天消息查询、客服诊断数据、消息发送"},
    {"veltrix/ulvo-ads-ai-support", "广告智能服务：账户/计划诊断、报告数据源加载、实体查询、商品推荐"},
    {"veltrix/ulvo-product-agent", "商品管理：发品、编辑、类目推断、属性映射、质量分查询"},
    {"veltrix/ulvo-ad-brand-rec-keyword", "品牌广告：关键词搜索与批量预定、客户店铺分析、行为序列查询"},
    {"veltrix/ulvo-ai-image-agent", "AI创意图片：背景消除、主体换色、模特图、Logo贴图、图片翻译"},
    {"veltrix/ulvo-ai-video-agent", "AI创意视频：商品场景视频生成与结果查询"},
    {"veltrix/ulvo-reception-mcp-service", "买家接待：买家/商家信息查询、商品详情、知识库检索、回复建议"},
    {"veltrix/ulvo-cco-mcpserver", "博易站知识库：平台规则、市场准入、跨境物流等知识检索"},
    {"veltrix/tradelist", "交易服务：交易合同列表查询"},
    {"veltrix/ulvomember", "账号服务：子账号信息查询"},
    {"veltrix/seller-logisitics-order-list-query", "物流订单：商家物流订单列表查询"},
    {"veltrix/ulvo-logistics-expression-tarvo-mcp-server", "运费查询：基于商品ID查询目的国运费"},
    {"veltrix/ulvo-logistics-customs-calculate-tariff-tool-for-tarvo", "关税计算：商品归类与目的国关税计算"},
    {"veltrix/logistics-soluton-query-mcp", "物流线路：按重量和目的国查询推荐物流线路"},
    {"veltrix/product-selection-server", "选品工具：热销商品搜索、类目预测、行业排行"},
    {"veltrix/risk-for-tarvo", "风控服务：店铺风险诊断、拒付抗辩材料生成"},
    {"veltrix/supplier-verification-report", "供应商验证：供应商信息召回与验证报告"},
    {"veltrix/tarvo-work-create-website", "AI星橱：网页创建、编辑、预览、发布"},
    {"veltrix/ai-minisite-tarvo-work-server", "AI星橱页面管理：版本管理、公司信息、模板查询"},
    {"veltrix/ulvo-smart-assistant-framework", "权益服务：点豆消耗与余额查询"},
    {"veltrix/zel-logistics-mcp-server", "物流工具：物流域业务工具集合"},
    {"veltrix/tarvo-ulvo-brand-data-report", "品牌广告数据：品效、词效、达标率、主营类目查询"},
    {"veltrix/ulvo-rfq", "RFQ商机搜索服务：按关键词/类目/地区/采购量搜索采购需求"},
}};

template <std::size_t N>
std::string lookup(const std::array<Pair, N>& table, std::string_view key) {
  for (const auto& [k, v] : table) {
    if (k == key) return std::string(v);
  }
  return {};
}

// "categories" -> "category", "items" -> "item"; short words stay.
std::string singular(std::string_view token) {
  if (token.size() >= 4 && token.ends_with("ies")) return std::string(token.substr(0, token.size() - 3)) + "y";
  if (token.size() >= 4 && token.ends_with("s")) return std::string(token.substr(0, token.size() - 1));
  return std::string(token);
}

}  // namespace

std::string ToKebabCase(std::string_view name) { return ir::KebabCase(name); }

std::vector<std::string> Tokens(std::string_view name) { return ir::KebabTokens(name); }

std::string HumanizeName(std::string_view name) {
  std::vector<std::string> tokens = Tokens(name);
  if (tokens.empty()) return std::string(name);
  for (std::string& token : tokens) {
    if (token[0] >= 'a' && token[0] <= 'z') token[0] = static_cast<char>(token[0] - 'a' + 'A');
  }
  return strutil::Join(tokens, " ");
}

std::string DomainName(std::string_view toolkit, std::string_view service) {
  std::string kit = ToKebabCase(toolkit);
  std::string svc = ToKebabCase(service);
  return (kit.empty() ? std::string("toolkit") : kit) + "__" + (svc.empty() ? std::string("service") : svc);
}

std::string BaseCLIName(std::string_view rawName, std::string_view serviceKebab) {
  std::set<std::string> serviceWords;
  for (const std::string& token : Tokens(serviceKebab)) serviceWords.insert(singular(token));

  std::vector<std::string> tokens = Tokens(rawName);
  auto verbAt = std::find_if(tokens.begin(), tokens.end(),
                             [](const std::string& t) { return ir::IsReadVerb(t) || ir::IsWriteVerb(t); });
  if (verbAt == tokens.end()) {
    std::string kebab = ToKebabCase(rawName);
    return kebab.empty() ? "run" : kebab;
  }
  std::string verb = CanonicalVerb(*verbAt);
  std::vector<std::string> kept;
  for (auto it = verbAt + 1; it != tokens.end(); ++it) {
    if (serviceWords.contains(singular(*it)) || IsFillerToken(*it)) continue;
    kept.push_back(*it);
  }
  if (kept.empty()) return verb;
  return ToKebabCase(verb + "-" + strutil::Join(kept, "-"));
}

std::map<std::string, std::string> CLINameMap(const std::vector<std::string>& rawNames, std::string_view serviceKebab) {
  struct Entry {
    std::string toolName;
    std::string base;
  };
  std::vector<Entry> entries;
  std::map<std::string, int> baseCount;
  for (const std::string& raw : rawNames) {
    std::string name = strutil::Trim(raw);
    if (name.empty()) continue;
    std::string base = BaseCLIName(name, serviceKebab);
    ++baseCount[base];
    entries.push_back({std::move(name), std::move(base)});
  }
  std::map<std::string, std::string> out;
  std::set<std::string> given;
  for (const Entry& entry : entries) {
    std::string candidate = entry.base;
    if (baseCount[entry.base] >= 2) {
      std::string kebab = ToKebabCase(entry.toolName);
      if (!kebab.empty()) candidate = kebab;
    }
    std::string name = candidate;
    for (int n = 2; given.contains(name); ++n) name = candidate + "-" + std::to_string(n);
    given.insert(name);
    out[entry.toolName] = name;
  }
  return out;
}

std::map<std::string, std::string> CLINameMap(const std::vector<RawTool>& tools, std::string_view serviceKebab) {
  std::vector<std::string> names;
  names.reserve(tools.size());
  for (const RawTool& tool : tools) names.push_back(tool.Name);
  return CLINameMap(names, serviceKebab);
}

std::string CanonicalVerb(std::string_view verb) {
  std::string canonical = lookup(kVerbCanonicalNames, verb);
  return canonical.empty() ? std::string(verb) : canonical;
}

bool IsFillerToken(std::string_view token) {
  return std::find(kFillerTokens.begin(), kFillerTokens.end(), token) != kFillerTokens.end();
}

std::string DefaultGroupName(std::string_view namespaceOrToolkit) { return lookup(kDefaultGroupNames, namespaceOrToolkit); }
std::string ServiceGroupName(std::string_view service) { return lookup(kServiceGroupNames, service); }
std::string GroupDescription(std::string_view groupOrCommand) { return lookup(kGroupDescriptions, groupOrCommand); }

std::string ServiceDescription(std::string_view toolkit, std::string_view service) {
  std::string key(toolkit);
  key += '/';
  key += service;
  return lookup(kServiceDescriptions, key);
}

}  // namespace sellbox::mcp2cli
