#include "execpipeline/excel/reference_template_query.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <filesystem>

#include <fmt/format.h>

#include "execpipeline/excel/reference_template.hpp"
#include "execpipeline/shared/gateway_replies.hpp"
#include "execpipeline/shared/proxycall.hpp"
#include "execpipeline/shared/reasons.hpp"
#include "backend/kestrel/calls/retry.hpp"
#include "errors/rate_limit.hpp"
#include "errors/reasons.hpp"
#include "transport/client.hpp"
#include "transport/http.hpp"
#include "execpipeline/shared/step_conventions.hpp"
#include "jsonstrict/json.hpp"
#include "pathutils/pathutils.hpp"
#include "strutil/strutil.hpp"
#include "strutil/utf8.hpp"

namespace sellbox::execpipeline {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view kRtqQueryTool = "query_product_by_id";


bool rtqIsDirectory(const std::string& path) {
  std::error_code ec;
  return std::filesystem::is_directory(path, ec);
}

std::optional<std::int64_t> rtqParseProductID(std::string_view digits) {
  std::int64_t id = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
  if (ec != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
  return id;
}

errors::Error rtqHaltBadProductID(FlowState& state, std::string_view id) {
  return haltPendingFix(state, fmt::format("productId 非法: {}", id),
                        "productId 必须是纯数字商品 ID; 若来源是 URL, 请重新从 URL 中提取数字 ID 后重试");
}

errors::Error rtqIoError(std::string message, const errors::Error& cause) {
  return errors::NewInternal(std::move(message), {errors::WithReason(reasons::kCliIoError), errors::WithCause(cause)});
}

}  // namespace

std::expected<Json, errors::Error> decodeJSONPreservingNumbers(std::string_view bytes) {
  auto decoded = jsonstrict::DecodeFirst(bytes, {.numbers = jsonstrict::NumberMode::Exact});
  if (!decoded) return std::unexpected(errors::New(decoded.error().message));
  return std::move(*decoded);
}

std::optional<Json> jsonKeyAsObject(const Json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  if (it->is_object()) return *it;
  if (!it->is_string()) return std::nullopt;
  auto decoded = decodeJSONPreservingNumbers(it->get_ref<const std::string&>());
  if (!decoded || !decoded->is_object() || decoded->empty()) return std::nullopt;
  return std::move(*decoded);
}

std::optional<LocatedProduct> locateProductQueryResult(std::string_view text) {
  auto decoded = decodeJSONPreservingNumbers(text);
  if (!decoded || !decoded->is_object()) return std::nullopt;
  const Json& top = *decoded;
  if (auto s = top.find("success"); s != top.end() && s->is_boolean() && !s->get<bool>()) return std::nullopt;

  // Each descent may decode a JSON text, so the values are owned here.
  Json current = top;
  for (int descents = 0; current.is_object() && descents < 4; ++descents) {
    auto data = current.find("data");
    if (data == current.end()) break;
    if (data->is_string()) {
      auto inner = decodeJSONPreservingNumbers(data->get_ref<const std::string&>());
      if (!inner) break;
      current = std::move(*inner);
    } else {
      Json next = *data;
      current = std::move(next);
    }
  }
  Json candidate;
  if (current.is_object()) {
    candidate = std::move(current);
  } else if (current.is_array() && !current.empty() && current.front().is_object()) {
    candidate = current.front();
  } else {
    candidate = top;
  }

  if (auto model = candidate.find("model"); model != candidate.end() && model->is_object()) {
    Json next = *model;
    candidate = std::move(next);
  } else if (const Json* found = findJSONKey(&candidate, "model", 3); found != nullptr && found->is_object()) {
    Json next = *found;
    candidate = std::move(next);
  }

  LocatedProduct located;
  auto product = jsonKeyAsObject(candidate, "productQueryResult");
  located.Product = std::make_shared<Json>(product ? std::move(*product) : candidate);
  if (auto desc = jsonKeyAsObject(candidate, "descComponentData")) located.Description = std::make_shared<Json>(std::move(*desc));
  const Json* title = located.Product->is_object() && located.Product->contains("title") ? &(*located.Product)["title"]
                                                                                          : nullptr;
  if (refText(title).empty() && extractCategoryID(*located.Product).empty()) return std::nullopt;
  return located;
}

namespace {

constexpr std::string_view kRtqRetryHint = "参考品信息查询失败, 可能是网关问题或者网络抖动, 请等待后重试";

// A refusal the service answered keeps its words and class (11); a fault on
// the way to it keeps its transport reason (13), a time-out its own (10);
// the rest (an answer that cannot be used) is the gateway's failure.
errors::Error rtqQueryFailure(const errors::Error& err) {
  constexpr std::string_view kFailed = "query product by id failed";
  const std::string text = err.Text();
  const errors::Structured* why = err.Find();
  const int code = why != nullptr && !why->Reason.empty() ? errors::ExitCode(err) : 0;
  std::string words;
  if (code == 11) {
    words = why->UpstreamMessage.empty() ? why->Message : why->UpstreamMessage;
  } else if (why == nullptr && text.starts_with(kProxyEnvelopeFailedPrefix)) {
    words = text.substr(kProxyEnvelopeFailedPrefix.size());
  }
  if (!words.empty()) {
    return errors::NewAPI(
        fmt::format("{}: {}", kFailed, words),
        {errors::WithReason(code == 11 ? why->Reason : std::string(errors::reasons::kMcpUpstreamRejected)),
         errors::WithUpstreamMessage(words), errors::WithRetryable(false), errors::WithCause(err),
         errors::WithHint("服务拒绝了参考品查询（见 error.message 中服务的原话）：按原话处理（确认商品 ID 正确且本账号可见）后再重试")});
  }
  if (const auto* http = errors::As<transport::HTTPStatusError>(err); http != nullptr && why == nullptr) {
    return errors::NewAPI(std::string(kFailed),
                          {errors::WithReason(errors::reasons::kGatewayHttpError), errors::WithHttpStatus(http->StatusCode),
                           errors::WithSafeUpstreamMessage(http->Body), errors::WithRetryable(true),
                           errors::WithCause(err), errors::WithHint(std::string(kRtqRetryHint))});
  }
  errors::Error link = code == 0 && errors::As<transport::NetError>(err) != nullptr
                           ? backend::kestrel::mapTransportError(err)
                           : err;
  const auto timedOut = [](const errors::Structured& l) {
    return l.Reason == errors::reasons::kGatewayTimeout || l.Reason == errors::reasons::kUpstreamTimeout;
  };
  if (const errors::Structured* l = link.Find();
      l != nullptr && !l->Reason.empty() && (errors::ExitCode(link) == 13 || timedOut(*l))) {
    return errors::NewAPI(std::string(kFailed), {errors::WithReason(l->Reason), errors::WithRetryable(true),
                                                 errors::WithCause(err), errors::WithHint(std::string(kRtqRetryHint))});
  }
  return errors::NewAPI(std::string(kFailed),
                        {errors::WithReason(reasons::kGatewayError), errors::WithHint(std::string(kRtqRetryHint))});
}

}  // namespace

std::expected<void, errors::Error> stepValidateTemplateQueryInput(const ctx::Context&, FlowState& state) {
  const std::string id(strutil::TrimSpace(stringParam(state.Params, "product_id", "")));
  if (id.empty()) {
    return std::unexpected(haltPendingFix(state, "缺少 --productId 参数",
                                          "请传入参考品的商品 ID (纯数字), 例如 --productId 1601234567890; 若用户提供的是商品 "
                                          "URL, 先从 URL 中提取 productId"));
  }
  const bool digits = std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; });
  // An id past the 64-bit range would reach the tool as some other number.
  if (!digits || !rtqParseProductID(id)) return std::unexpected(rtqHaltBadProductID(state, id));
  const std::string workDir(strutil::TrimSpace(stringParam(state.Params, "work_dir", "")));
  if (workDir.empty()) return std::unexpected(haltPendingFix(state, "缺少 --work_dir 参数", "请传入本次发品的工作目录绝对路径"));
  if (!rtqIsDirectory(workDir)) {
    return std::unexpected(haltPending(state, fmt::format("工作目录尚未就绪: {}", workDir),
                                       "请先创建工作目录后重试。若已确认目录存在, 可能由平台文件系统快照延迟引起, 等待 2 "
                                       "秒后直接重试即可",
                                       {workDir}));
  }
  state.Set("product_id", id);
  state.Set("work_dir", workDir);
  return {};
}

std::expected<void, errors::Error> stepQueryProductByID(const ctx::Context& context, FlowState& state) {
  const std::string idText = state.GetString("product_id");
  const std::optional<std::int64_t> id = rtqParseProductID(idText);
  if (!id) return std::unexpected(rtqHaltBadProductID(state, idText));
  auto reply = ReadThroughProxy(context, kRtqQueryTool, Json{{"productId", *id}});
  if (reply && !strutil::TrimSpace(*reply).empty()) {
    state.Set("raw_response", std::move(*reply));
    return {};
  }
  // A limit is the service's, with the delay it asked for: no gateway fault.
  if (!reply && errors::FindRateLimit(reply.error())) return std::unexpected(reply.error());
  if (!reply && isMCPToolNotFound(reply.error())) {
    return std::unexpected(errors::NewAPI(
        "query_product_by_id tool not registered on gateway",
        {errors::WithReason(reasons::kMcpToolNotFound),
         errors::WithHint("商品查询工具未在网关注册, 可能是网关工具目录未就绪, 请稍后重试或重启 Tarvo 后重试")}));
  }
  if (!reply) return std::unexpected(rtqQueryFailure(reply.error()));
  return std::unexpected(errors::NewAPI("query product by id failed",
                                        {errors::WithReason(reasons::kGatewayError), errors::WithHint(std::string(kRtqRetryHint))}));
}

std::expected<void, errors::Error> stepFilterAndSaveTemplateInfo(const ctx::Context&, FlowState& state) {
  const std::string raw = state.GetString("raw_response");
  const std::string id = state.GetString("product_id");
  const std::string workDir = state.GetString("work_dir");
  auto located = locateProductQueryResult(raw);
  if (!located) {
    return std::unexpected(haltPendingFix(state, "参考品查询未返回商品信息",
                                          "该 productId 可能不存在或无权限查看, 请确认商品 ID 正确(须为本账号可见商品)后重试, "
                                          "或更换参考品"));
  }
  auto built = BuildProductTemplate(*located->Product, located->Description.get());
  if (!built) {
    const auto* incomplete = errors::As<ProductTemplateIncompleteError>(built.error());
    if (incomplete == nullptr) return std::unexpected(built.error());
    const Json details = {{"missing", incomplete->Missing}};
    return std::unexpected(haltPendingFix(state,
                                          fmt::format("参考品信息不完整, 缺少: {}", strutil::Join(incomplete->Missing, ", ")),
                                          "请更换参考品 productId, 或改用模版 xlsx 文件后重试", &details));
  }
  const Json& tmpl = *built->Template;

  const std::string dir = pathutils::JoinPath(workDir, "template");
  if (auto made = pathutils::MkdirAll(dir, 0755); !made) {
    return std::unexpected(rtqIoError(fmt::format("create template dir: {}", made.error().Text()), made.error()));
  }
  const std::string path = pathutils::JoinPath(dir, "ref_" + id + ".json");
  std::string text = jsonstrict::Encode(tmpl, {.indent = 2, .sort_keys = true, .escape_html = true}) + "\n";
  // Later stages read this file, so it is never left half written.
  if (auto wrote = pathutils::WriteFileAtomic(path, text, {.mode = 0644}); !wrote) {
    return std::unexpected(rtqIoError(fmt::format("write {}: {}", path, wrote.error().Text()), wrote.error()));
  }

  Json out = {{"status", "done"},
              {"categoryId", tmpl["categoryId"]},
              {"title", tmpl["title"]},
              {"textCount", tmpl["texts"].size()},
              {"companyImageCount", built->CompanyImageCount},
              {"savedPath", path},
              {"next_step",
               "参考品模版信息已保存到 <work_dir>/template; 全部模版就绪后对该目录执行 material-extract, 再执行 "
               "material-collect --template 打包"},
              {"imageNote",
               "模版不产出 image_list (恒为空): 商品图一律由用户本次上传的新素材提供; 参考品的公司图(公司概览/工厂概况/包装规格等)以 "
               "'Company Image: <url>' 文本行形式在 texts 中, 无需回查参考品原始返回或质疑模版完整性"}};
  state.Set(kOutputKey, std::move(out));
  return {};
}

CommandFlow newQueryTemplateInfoFlow() {
  return AbortingFlow({
      {"validate-input", stepValidateTemplateQueryInput, false},
      {"query-product", stepQueryProductByID, false},
      {"filter-and-save", stepFilterAndSaveTemplateInfo, false},
  });
}

}  // namespace sellbox::execpipeline
