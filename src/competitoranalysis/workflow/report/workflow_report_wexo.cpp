// The Wexo browser task and the reference file the agent writes for it. The
// task is bound to the run's plan and scope by their checksums and rendered
// byte-stably, so a stored task that differs from a fresh rendering shows
// that the plan, the scope or the task itself changed since.
#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include "competitoranalysis/shared/fileops.hpp"
#include "competitoranalysis/workflow/report/workflow_report.hpp"
#include "competitoranalysis/workflow/state/workflow_state.hpp"
#include "competitoranalysis/workflow/workflow_artifact_binding.hpp"
#include "strutil/sha256.hpp"
#include "strutil/strutil.hpp"
#include "strutil/url.hpp"

namespace sellbox::competitoranalysis {
namespace {

// A task value as a double-quoted literal: backslash, quote and control
// characters escaped, everything else (Chinese included) as it is.
std::string wexoTaskLiteral(std::string_view text) {
  std::string out = "\"";
  for (char ch : text) {
    // Bytes of UTF-8 text from 0x80 up are negative where char is signed and would pass the test
    // for values below 0x20. The cast keeps Chinese text out of the escape branch.
    const auto c = static_cast<unsigned char>(ch);
    switch (ch) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{:04x}", c);
        } else {
          out.push_back(ch);
        }
    }
  }
  return out + "\"";
}

// The values are stored as finished literals with their quotes. Whoever pastes them into the task
// must not add quotes or escape them again.
struct WexoTaskValues {
  std::string scope, run, task, agent, plan_sha, scope_sha, category, focus, reference;
};

WexoTaskValues wexoTaskValuesOf(const std::string& scope_path, const std::string& reference_path,
                    const CompetitorWorkflowWexoTaskBinding& b, const WorkflowPlan& plan) {
  // The initialisers are matched to the fields by position, and since all of them are strings, the
  // compiler would not notice a swap. Keep this order and the one in the struct the same.
  return {wexoTaskLiteral(scope_path),       wexoTaskLiteral(b.RunID),       wexoTaskLiteral(b.TaskID),
          wexoTaskLiteral("browser"),        wexoTaskLiteral(b.PlanSHA256),  wexoTaskLiteral(b.ScopeSHA256),
          wexoTaskLiteral(plan.CategoryDescription), wexoTaskLiteral(plan.Focus.UserText), wexoTaskLiteral(reference_path)};
}

std::string wexoTaskHeader(const WexoTaskValues& v, bool v2) {
  std::string h = "采集 Wexo 跨平台代表供应商，只能使用真实 Chrome browser，禁止 web_fetch。\n\n";
  h += "analysis_scope_path=" + v.scope + "\n";
  h += "run_id=" + v.run + "\n";
  h += "task_id=" + v.task + "\n";
  h += "browser_agent_id=" + v.agent + "\n";
  // The version line is the only difference between the two headers.
  if (v2) h += "browser_task_version=\"2\"\n";
  h += "plan_sha256=" + v.plan_sha + "\n";
  h += "scope_sha256=" + v.scope_sha + "\n";
  h += "目标品类=" + v.category + "\n";
  h += "用户原始关注点=" + v.focus + "\n";
  h += "输出文件=" + v.reference + "\n\n";
  return h;
}

// The pasted ids and checksums are the ones validateCompetitorWorkflowWexoReference compares
// later, so an agent that copies them unchanged produces a reference bound to this task.
std::string wexoTaskSchema(const WexoTaskValues& v) {
  // The sample link has the https scheme, the host and the /offer/ path that wexoValidDetailURL
  // asks for.
  const std::string detail = fmt::format("https://{}/offer/123456789.html", kWexoDetailHost);
  return "输出 Schema：\n"
         "{\n"
         "  \"platform\": \"wexo\",\n"
         "  \"run_id\": " + v.run + ",\n"
         "  \"task_id\": " + v.task + ",\n"
         "  \"plan_sha256\": " + v.plan_sha + ",\n"
         "  \"scope_sha256\": " + v.scope_sha + ",\n"
         "  \"query\": \"实际使用的核心品类词\",\n"
         "  \"status\": \"success|success_empty|partial|failed\",\n"
         "  \"supplier_name\": \"\",\n"
         "  \"selection_basis\": \"\",\n"
         "  \"products\": [\n"
         "    {\n"
         "      \"product_name\": \"\",\n"
         "      \"image_url\": \"\",\n"
         "      \"price\": null,\n"
         "      \"moq\": null,\n"
         "      \"sold_count\": null,\n"
         "      \"service_signals\": [],\n"
         "      \"selling_points\": [],\n"
         "      \"detail_url\": \"" + detail + "\"\n"
         "    }\n"
         "  ],\n"
         "  \"borrowable_actions\": [\n"
         "    {\n"
         "      \"platform_practice\": \"\",\n"
         "      \"borrowable_action\": \"\"\n"
         "    }\n"
         "  ],\n"
         "  \"error\": \"\"\n"
         "}\n\n";
}

// The braces take the rule on detail links, which differs between the two task versions.
constexpr std::string_view kWexoTaskClosingRule =
    "status=success 时 supplier_name 必须非空，且{}；status=failed 或 success_empty 时 products 必须为 []；"
    "禁止猜测或补造缺失值。\n";

// Surrounding blanks and the letter case of scheme and host don't matter, but the path is matched
// exactly: "/offer/1.html" passes, "/Offer/1.html" does not. A plain http link is refused.
bool wexoValidDetailURL(const std::string& raw) {
  auto u = strutil::ParseURL(strutil::Trim(raw));
  if (!u) return false;
  return strutil::EqualFold(u->Scheme, "https") && strutil::EqualFold(u->Hostname(), kWexoDetailHost) &&
         u->Path.starts_with("/offer/");
}

// Returns an empty error if status and content agree. The status is compared exactly, so "
// success" with a leading blank falls through to the last branch.
errors::Error wexoCheckReferenceStatus(const CompetitorWorkflowWexoReference& r) {
  const bool none = r.Products.empty();
  if (r.Status == "success") {
    if (strutil::Blank(r.SupplierName) || none) {
      return errors::New("successful Wexo reference requires supplier_name and products");
    }
  } else if (r.Status == "success_empty") {
    // An empty success needs neither a supplier nor an error text; the absence of products is
    // enough.
    if (!none) return errors::New("success_empty Wexo reference must not contain products");
  } else if (r.Status == "partial") {
    // A partial result must explain itself one way or the other: without products by an error,
    // with products by the supplier they belong to. With products, the error may stay blank.
    if (none && strutil::Blank(r.Error)) {
      return errors::New("partial Wexo reference without products requires a non-empty error");
    }
    if (!none && strutil::Blank(r.SupplierName)) {
      return errors::New("partial Wexo reference with products requires supplier_name");
    }
  } else if (r.Status == "failed") {
    if (!none || strutil::Blank(r.Error)) {
      return errors::New("failed Wexo reference requires products=[] and a non-empty error");
    }
  } else {
    return errors::New("Wexo reference status must be success, success_empty, partial, or failed");
  }
  return {};
}

}  // namespace

// Takes the checksums from the plan and scope files as they are on disk at the time of the call,
// so editing either one afterwards leads to a different binding.
std::expected<CompetitorWorkflowWexoTaskBinding, errors::Error> competitorWorkflowWexoBinding(
    std::string_view run_id, const std::string& plan_path, const std::string& scope_path) {
  auto plan = competitorWorkflowDeliveryArtifact(plan_path);
  if (!plan) return std::unexpected(plan.error());
  auto scope = competitorWorkflowDeliveryArtifact(scope_path);
  if (!scope) return std::unexpected(scope.error());
  CompetitorWorkflowWexoTaskBinding b;
  b.RunID = strutil::Trim(run_id);
  b.PlanSHA256 = plan->SHA256;
  b.ScopeSHA256 = scope->SHA256;
  // The line breaks keep the three values apart in the hashed text. The id is "wexo_" plus the
  // first 32 of 64 hex digits, 37 characters in all, and the same inputs give the same id again.
  b.TaskID = "wexo_" + strutil::SHA256Hex(b.RunID + "\n" + b.PlanSHA256 + "\n" + b.ScopeSHA256).substr(0, 32);
  return b;
}

std::string competitorWorkflowWexoBrowserTask(const std::string& scope_path, const std::string& reference_path,
                                              const CompetitorWorkflowWexoTaskBinding& binding,
                                              const WorkflowPlan& plan) {
  // Versions 0 and 1 share the first wording. For a version outside 0 to 2 the result is an empty
  // string, not an error, so callers have to be ready for that.
  if (plan.BrowserTaskVersion == 0 || plan.BrowserTaskVersion == 1) {
    return competitorWorkflowWexoBrowserTaskV1(scope_path, reference_path, binding, plan);
  }
  if (plan.BrowserTaskVersion == 2) return competitorWorkflowWexoBrowserTaskV2(scope_path, reference_path, binding, plan);
  return "";
}

// Allows up to three suppliers to be checked and asks for at least one detail link. Stored tasks
// are compared with this text byte for byte, so even a small change of wording makes the tasks of
// existing runs count as outdated; new wording belongs in a new version.
std::string competitorWorkflowWexoBrowserTaskV1(const std::string& scope_path, const std::string& reference_path,
                                                const CompetitorWorkflowWexoTaskBinding& binding,
                                                const WorkflowPlan& plan) {
  const WexoTaskValues v = wexoTaskValuesOf(scope_path, reference_path, binding, plan);
  std::string t = wexoTaskHeader(v, false);
  t += "执行要求：\n";
  t += "1. 在浏览器中打开 Wexo，搜索与目标品类直接相关的商品。\n";
  t += "2. 打开页面后等待页面稳定，先做页面快照，只在需要时滚动；最多核验 3 个供应商。\n";
  t += fmt::format(
      "3. 只使用页面上真实出现的商品名称、价格、MOQ、销量或热度、服务、卖点，以及 Wexo 商品详情页（{}）上的商品详情链接。\n",
      kWexoDetailHost);
  t += "4. 选择主营最相关、真实供给信号最完整的 1 个代表供应商；不得声称它是行业第一或销量最高的供应商。\n";
  t += "5. 把结果直接写入输出文件；成功和失败都必须是合法 JSON；不得修改任何其他 Workflow 文件。\n\n";
  t += wexoTaskSchema(v);
  t += fmt::format(fmt::runtime(kWexoTaskClosingRule), "至少给出 1 个真实商品详情链接");
  return t;
}

// Narrows the work to one supplier, one detail page and at most one product. The product limit is
// also enforced on the result through the strict flag of the validation, so the two have to change
// together. The text is as fixed as that of the first version.
std::string competitorWorkflowWexoBrowserTaskV2(const std::string& scope_path, const std::string& reference_path,
                                                const CompetitorWorkflowWexoTaskBinding& binding,
                                                const WorkflowPlan& plan) {
  const WexoTaskValues v = wexoTaskValuesOf(scope_path, reference_path, binding, plan);
  std::string t = wexoTaskHeader(v, true);
  t += "执行要求：\n";
  t += "1. 本任务只需要 1 个有页面证据的 Wexo 代表供应商；不做候选横向比较，不列供应商核验清单，不做销量排名调研，"
       "不做 Wexo 六维深拆。\n";
  t += "2. 在浏览器中打开 Wexo，搜索与目标品类直接相关的商品，从第一批可用搜索结果中选取主营最相关、供给信号完整的 1 个候选。\n";
  t += fmt::format(
      "3. 只打开该候选在 Wexo 商品详情页（{}）上的 1 个真实商品详情页进行核验；搜索结果卡片或详情正文一出现就继续，"
      "不反复等待网络空闲、懒加载完成，不额外滚动，不寻找更多候选。\n",
      kWexoDetailHost);
  t += "4. 只使用该搜索页和该详情页上真实出现的名称、价格、MOQ、销量或热度、服务、卖点和详情链接；不得声称行业第一或销量最高。\n";
  t += "5. success 或有证据的 partial 结果只包含这 1 个供应商和最多 1 个代表商品；第一个候选拿不到可信的详情证据时，"
       "立即写入 partial 或 failed JSON 并停止，不再寻找、核验或比较其他候选。\n";
  t += "6. 把结果直接写入输出文件；成功和失败都必须是合法 JSON；不得修改任何其他 Workflow 文件。\n\n";
  t += wexoTaskSchema(v);
  t += "products 最多一条。";
  t += fmt::format(fmt::runtime(kWexoTaskClosingRule), "必须给出恰好 1 个真实商品详情链接");
  return t;
}

std::expected<void, errors::Error> ValidateCompetitorWorkflowWexoReferenceForRun(const ctx::Context& context,
                                                                                const std::string& reference_path,
                                                                                const std::string& run_dir,
                                                                                const WorkflowPlan& plan) {
  if (auto ok = ValidateCompetitorWorkflowPlan(plan); !ok) {
    return std::unexpected(errors::Wrapf("validate competitor workflow plan", ok.error()));
  }
  // The root becomes part of the task text through the scope and reference paths. Another spelling
  // of the same directory would render a different text and fail the comparison below.
  auto root = canonicalCompetitorWorkflowOutputDir(run_dir);
  if (!root) return std::unexpected(root.error());
  const std::string scope_path = *root + "/" + std::string(kWorkflowScopeFile);
  auto binding = competitorWorkflowWexoBinding(plan.RunID, *root + "/" + std::string(kWorkflowPlanFile), scope_path);
  if (!binding) return std::unexpected(errors::Wrapf("bind Wexo reference", binding.error()));
  const std::string task_path = competitorWorkflowExistingInternalArtifactPath(*root, std::string(kWexoBrowserTaskFile));
  // Checks the stored task as an artifact first, which gives a problem with the file its own
  // message; the resulting checksum is not used.
  if (auto bound = competitorWorkflowDeliveryArtifact(task_path); !bound) {
    return std::unexpected(errors::Wrapf("bind Wexo task", bound.error()));
  }
  // Rendered with the run's own reference location, not with the reference_path argument, so
  // validating a file from elsewhere does not disturb the comparison.
  const std::string expected = competitorWorkflowWexoBrowserTask(
      scope_path, *root + "/" + std::string(kWexoReferenceFile), *binding, plan);
  auto stored = readFileContext(context, task_path);
  // A read error and a differing text give the same message: in both cases the stored task can't
  // be shown to be current.
  if (!stored || *stored != expected) {
    return std::unexpected(errors::New("Wexo browser task is not the current Workflow task"));
  }
  // Only version 2 promises a single product, so older tasks are not held to that limit.
  return validateCompetitorWorkflowWexoReference(context, reference_path, *binding, plan.BrowserTaskVersion == 2);
}

// Checks from the outside in: file type, JSON, platform, binding, product count, status, links.
// The first problem found is the one reported. Without a binding the ownership check is skipped,
// and the rest still applies.
std::expected<void, errors::Error> validateCompetitorWorkflowWexoReference(
    const ctx::Context& context, const std::string& reference_path,
    const std::optional<CompetitorWorkflowWexoTaskBinding>& binding, bool strict) {
  struct stat st {};
  // lstat looks at the path itself, so a symbolic link is seen as a link and refused below even if
  // its target is a valid reference.
  if (::lstat(reference_path.c_str(), &st) != 0) {
    return std::unexpected(
        errors::Wrapf("read Wexo reference", errors::FromErrno("lstat", reference_path, errno)));
  }
  if (S_ISLNK(st.st_mode) || !S_ISREG(st.st_mode) || st.st_size == 0) {
    return std::unexpected(errors::New("Wexo reference must be a non-empty regular file, not a symbolic link"));
  }
  auto bytes = readFileContext(context, reference_path);
  if (!bytes) return std::unexpected(errors::Wrapf("read Wexo reference", bytes.error()));
  auto ref = decodeCompetitorWorkflowWexoReference(*bytes);
  if (!ref) return std::unexpected(errors::Wrapf("decode Wexo reference", ref.error()));
  if (ref->Platform != "wexo") return std::unexpected(errors::New("Wexo reference platform must equal wexo"));
  // All four values have to match. After an edit of the scope, for instance, both the scope
  // checksum and the task id differ, and a reference from the earlier task is turned away.
  if (binding && (ref->RunID != binding->RunID || ref->TaskID != binding->TaskID ||
                  ref->PlanSHA256 != binding->PlanSHA256 || ref->ScopeSHA256 != binding->ScopeSHA256)) {
    return std::unexpected(errors::New("Wexo reference does not belong to the current Workflow task"));
  }
  if (strict && ref->Products.size() > 1) {
    return std::unexpected(errors::New("Wexo reference must contain at most one representative product"));
  }
  // The error converts to true only if one is set, so a consistent status falls through to the
  // link check.
  if (errors::Error e = wexoCheckReferenceStatus(*ref)) return std::unexpected(e);
  // One bad link refuses the whole reference, whatever its status. An empty list passes, because
  // the status rules have already decided whether that is allowed.
  for (const CompetitorWorkflowWexoProduct& p : ref->Products) {
    if (!wexoValidDetailURL(p.DetailURL)) {
      return std::unexpected(errors::New("Wexo reference contains an invalid product detail_url"));
    }
  }
  return {};
}

// Reports what the file claims, without validating it: "success" here does not mean that the
// reference would be accepted. An unreadable file, broken JSON and a blank status all give an
// empty string.
std::string competitorWorkflowWexoReferenceStatus(const std::string& reference_path) {
  auto bytes = readFileContext(ctx::Context::Background(), reference_path);
  if (!bytes) return "";
  auto ref = decodeCompetitorWorkflowWexoReference(*bytes);
  return ref ? strutil::Trim(ref->Status) : std::string();
}

}  // namespace sellbox::competitoranalysis
