#include "app/hotproduct/delivery.hpp"

#include <fmt/format.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <set>

#include "competitoranalysis/platform.hpp"
#include "app/frame/json_values.hpp"
#include "jsonstrict/lenient.hpp"
#include "pathutils/pathutils.hpp"
#include "strutil/strutil.hpp"
#include "strutil/url.hpp"
#include "strutil/utf8.hpp"
#include "textencoding/textencoding.hpp"
#include "validate/path.hpp"

namespace sellbox::app::hotproduct {
namespace {

using jsonstrict::LenientRecord;
using strutil::Trim;

constexpr int kMaxSymlinkHops = 255;

errors::Error invalidData(std::string message, std::string hint) {
  return errors::NewValidation(std::move(message),
                               {errors::WithReason("invalid_data"), errors::WithHint(std::move(hint))});
}

AnyValue anyOf(const HotProductJSON* v) { return v ? std::make_shared<const HotProductJSON>(*v) : nullptr; }

HotProductJSON anyOrNull(const AnyValue& v) { return v ? *v : HotProductJSON(); }

void readStrings(LenientRecord& r, std::string_view key, std::vector<std::string>& out) {
  const HotProductJSON* list = r.List(key);
  if (!list) return;
  out.clear();
  for (std::size_t i = 0; i < list->size(); ++i) {
    const HotProductJSON& v = (*list)[i];
    if (v.is_null()) {
      out.emplace_back();
    } else if (v.is_string()) {
      out.push_back(v.get<std::string>());
    } else {
      r.Refuse(fmt::format("cannot decode {} into field {}.{}[{}] (want string)", jsonstrict::LenientKindName(v),
                           r.where(), key, i));
      return;
    }
  }
}

// Each object of the list through `read`; null entries give empty records.
template <typename T, typename Read>
void readRecords(LenientRecord& r, std::string_view key, std::vector<T>& out, Read read) {
  const HotProductJSON* list = r.List(key);
  if (!list) return;
  out.clear();
  for (std::size_t i = 0; i < list->size() && r.ok(); ++i) {
    LenientRecord item((*list)[i], fmt::format("{}.{}[{}]", r.where(), key, i));
    T value;
    read(item, value);
    if (!item.ok()) {
      r.Refuse(item.error());
      return;
    }
    out.push_back(std::move(value));
  }
}

std::string jsonPathText(std::string_view path) { return validate::CleanPath(path); }

bool isAbsolute(std::string_view path) { return !path.empty() && path.front() == '/'; }

std::optional<std::string> realPath(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return std::nullopt;
  return std::string(buf);
}

std::expected<void, errors::Error> makeParent(const std::string& path) {
  const std::string dir = pathutils::SlashDir(path);
  if (dir.empty() || dir == ".") return {};
  return pathutils::MkdirAll(dir, 0755);
}

std::optional<std::int64_t> parseInt(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() == '+') return std::nullopt;
  std::int64_t out = 0;
  auto res = std::from_chars(text.data(), text.data() + text.size(), out);
  if (res.ec != std::errc() || res.ptr != text.data() + text.size()) return std::nullopt;
  return out;
}

}  // namespace

hotProductDeliveryOptions defaultHotProductDeliveryOptions() {
  return {"data/hot_product_plan.json", ".", "manifest.json", "direct_answer.md", "", ""};
}

// --- records ---

std::expected<hotProductPlan, std::string> decodeHotProductPlan(const HotProductJSON& value) {
  hotProductPlan plan;
  LenientRecord r(value, "plan");
  r.Text("schema_version", plan.SchemaVersion);
  r.Text("selected_skill", plan.SelectedSkill);
  r.Text("category", plan.Category);
  r.Text("time_window_requested", plan.TimeWindowRequested);
  readStrings(r, "requested_platforms", plan.RequestedPlatforms);
  plan.DisplayProductCount = anyOf(r.Any("display_product_count"));
  plan.SupplierCount = anyOf(r.Any("supplier_count"));
  r.Text("blocked_reason", plan.BlockedReason);
  readRecords(r, "platform_runs", plan.PlatformRuns, [](LenientRecord& item, hotProductPlanRun& run) {
    item.Text("platform", run.Platform);
    item.Text("route", run.Route);
    item.Text("reference", run.Reference);
    item.Bool("requested", run.Requested);
    item.Text("time_window_requested", run.TimeWindowRequested);
    item.Bool("time_window_supported", run.TimeWindowSupported);
    item.Text("status", run.Status);
    item.Text("source_kind", run.SourceKind);
    item.Text("source_path", run.SourcePath);
    item.Text("extract_path", run.ExtractPath);
    item.Text("report_path", run.ReportPath);
    item.Text("html_path", run.HTMLPath);
    item.Text("xlsx_path", run.XLSXPath);
    item.Text("coverage_missing", run.CoverageMissing);
    run.ProductCount = anyOf(item.Any("product_count"));
    run.OriginalProductCount = anyOf(item.Any("original_product_count"));
    run.DisplayProductCount = anyOf(item.Any("display_product_count"));
  });
  if (!r.ok()) return std::unexpected(r.error());
  return plan;
}

std::expected<hotProductManifest, std::string> decodeHotProductManifest(const HotProductJSON& value) {
  hotProductManifest m;
  LenientRecord r(value, "manifest");
  r.Text("schema_version", m.SchemaVersion);
  r.Text("status", m.Status);
  r.Text("blocked_reason", m.BlockedReason);
  r.Text("subagent_id", m.SubagentID);
  r.Text("selected_skill", m.SelectedSkill);
  r.Text("delivery_dir", m.DeliveryDir);
  r.Text("summary_path", m.SummaryPath);
  readRecords(r, "artifacts", m.Artifacts, [](LenientRecord& item, hotProductArtifact& a) {
    item.Text("path", a.Path);
    item.Text("type", a.Type);
    item.Text("visibility", a.Visibility);
    item.Text("summary", a.Summary);
  });
  readStrings(r, "facts", m.Facts);
  if (const HotProductJSON* coverage = r.Object("coverage")) {
    LenientRecord c(*coverage, "manifest.coverage");
    c.Text("status", m.Coverage.Status);
    readRecords(c, "sources", m.Coverage.Sources, [](LenientRecord& item, hotProductCoverageSource& s) {
      item.Text("name", s.Name);
      item.Text("status", s.Status);
      s.Records = anyOf(item.Any("records"));
      item.Text("missing", s.Missing);
    });
    if (!c.ok()) r.Refuse(c.error());
  }
  readRecords(r, "evidence_refs", m.EvidenceRefs, [](LenientRecord& item, hotProductEvidenceRef& e) {
    item.Text("fact", e.Fact);
    item.Text("source", e.Source);
    item.Text("ref", e.Ref);
    item.Text("field", e.Field);
  });
  r.Text("hot_product_plan", m.HotProductPlan);
  r.Text("normalized_products", m.NormalizedProducts);
  readRecords(r, "platform_runs", m.PlatformRuns, [](LenientRecord& item, hotProductManifestRun& run) {
    item.Text("platform", run.Platform);
    item.Text("route", run.Route);
    item.Text("source_kind", run.SourceKind);
    item.Text("status", run.Status);
    item.Text("time_window_requested", run.TimeWindowRequested);
    item.Bool("time_window_supported", run.TimeWindowSupported);
    run.ProductCount = anyOf(item.Any("product_count"));
    item.Text("source_path", run.SourcePath);
    item.Text("extract_path", run.ExtractPath);
    item.Text("report_path", run.ReportPath);
    item.Text("html_path", run.HTMLPath);
    item.Text("xlsx_path", run.XLSXPath);
    item.Text("coverage_missing", run.CoverageMissing);
  });
  r.Text("generated_at", m.GeneratedAt);
  if (!r.ok()) return std::unexpected(r.error());
  return m;
}

HotProductJSON encodeHotProductManifest(const hotProductManifest& m) {
  HotProductJSON out = HotProductJSON::object();
  out["schema_version"] = m.SchemaVersion;
  out["status"] = m.Status;
  if (!m.BlockedReason.empty()) out["blocked_reason"] = m.BlockedReason;
  out["subagent_id"] = m.SubagentID;
  out["selected_skill"] = m.SelectedSkill;
  out["delivery_dir"] = m.DeliveryDir;
  out["summary_path"] = m.SummaryPath;
  HotProductJSON artifacts = HotProductJSON::array();
  for (const auto& a : m.Artifacts) {
    HotProductJSON item = HotProductJSON::object();
    item["path"] = a.Path;
    item["type"] = a.Type;
    item["visibility"] = a.Visibility;
    if (!a.Summary.empty()) item["summary"] = a.Summary;
    artifacts.push_back(std::move(item));
  }
  out["artifacts"] = std::move(artifacts);
  out["facts"] = HotProductJSON::array();
  for (const auto& f : m.Facts) out["facts"].push_back(f);
  HotProductJSON coverage = HotProductJSON::object();
  coverage["status"] = m.Coverage.Status;
  coverage["sources"] = HotProductJSON::array();
  for (const auto& s : m.Coverage.Sources) {
    HotProductJSON item = HotProductJSON::object();
    item["name"] = s.Name;
    item["status"] = s.Status;
    item["records"] = anyOrNull(s.Records);
    item["missing"] = s.Missing;
    coverage["sources"].push_back(std::move(item));
  }
  out["coverage"] = std::move(coverage);
  out["evidence_refs"] = HotProductJSON::array();
  for (const auto& e : m.EvidenceRefs) {
    out["evidence_refs"].push_back(
        HotProductJSON{{"fact", e.Fact}, {"source", e.Source}, {"ref", e.Ref}, {"field", e.Field}});
  }
  out["hot_product_plan"] = m.HotProductPlan;
  out["normalized_products"] = m.NormalizedProducts;
  HotProductJSON runs = HotProductJSON::array();
  for (const auto& run : m.PlatformRuns) {
    HotProductJSON item = HotProductJSON::object();
    item["platform"] = run.Platform;
    if (!run.Route.empty()) item["route"] = run.Route;
    item["source_kind"] = run.SourceKind;
    item["status"] = run.Status;
    item["time_window_requested"] = run.TimeWindowRequested;
    item["time_window_supported"] = run.TimeWindowSupported;
    item["product_count"] = anyOrNull(run.ProductCount);
    item["source_path"] = run.SourcePath;
    item["extract_path"] = run.ExtractPath;
    item["report_path"] = run.ReportPath;
    item["html_path"] = run.HTMLPath;
    item["xlsx_path"] = run.XLSXPath;
    item["coverage_missing"] = run.CoverageMissing;
    runs.push_back(std::move(item));
  }
  out["platform_runs"] = std::move(runs);
  if (!m.GeneratedAt.empty()) out["generated_at"] = m.GeneratedAt;
  return out;
}

// --- paths ---

std::string hotProductCleanPath(std::string_view path) { return jsonPathText(path); }

bool isHotProductURL(std::string_view text) {
  const std::string lowered = strutil::Lower(strutil::TrimView(text));
  return lowered.starts_with("http://") || lowered.starts_with("https://");
}

std::string hotProductAbsPath(std::string_view path, std::string_view base) {
  std::string p = Trim(path);
  if (p.empty() || isHotProductURL(p)) return p;
  if (p.starts_with("file://")) {
    if (auto url = strutil::ParseURL(p)) p = url->Path;
  }
  if (isAbsolute(p)) return validate::CleanPath(p);
  return validate::CleanPath(pathutils::JoinPath(base, p));
}

errors::Error hotProductOutputEscapeError(std::string_view written, std::string_view cause) {
  return errors::NewValidation(
      fmt::format("hot-product output path {} escapes the delivery directory", strutil::Quote(written)),
      {errors::WithReason("path_invalid"),
       errors::WithHint(cause.empty() ? std::string("Use a path without .. or symlinks that resolve outside "
                                                    "--delivery-dir.")
                                      : std::string(cause))});
}

std::expected<std::string, errors::Error> hotProductCanonicalPath(std::string_view given) {
  auto abs = validate::AbsPath(given);
  if (!abs) return std::unexpected(abs.error());
  std::string cur = *abs;
  for (int hop = 0; hop < kMaxSymlinkHops; ++hop) {
    if (auto resolved = realPath(cur)) return *resolved;
    struct stat st{};
    if (::lstat(cur.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      std::string target(PATH_MAX, '\0');
      const ssize_t n = ::readlink(cur.c_str(), target.data(), target.size());
      if (n < 0) return std::unexpected(errors::FromErrno("readlink", cur, errno));
      target.resize(static_cast<std::size_t>(n));
      cur = validate::CleanPath(isAbsolute(target) ? target : pathutils::JoinPath(pathutils::SlashDir(cur), target));
      continue;
    }
    std::vector<std::string> names;
    std::string p = cur;
    while (true) {
      const std::string parent = pathutils::SlashDir(p);
      if (parent == p) {
        return std::unexpected(errors::New(fmt::format("cannot resolve path {}", strutil::Quote(given))));
      }
      names.emplace_back(pathutils::SlashBase(p));
      if (auto resolved = realPath(parent)) {
        std::string out = *resolved;
        for (auto it = names.rbegin(); it != names.rend(); ++it) out = pathutils::JoinPath(out, *it);
        return out;
      }
      p = parent;
    }
  }
  return std::unexpected(errors::New(fmt::format("too many symlinks resolving {}", strutil::Quote(given))));
}

std::expected<std::string, errors::Error> resolveHotProductOutputPath(std::string_view path,
                                                                     std::string_view deliveryDir) {
  const std::string written = Trim(path);
  if (written.empty()) return std::string();
  const std::string joined =
      validate::CleanPath(isAbsolute(written) ? written : pathutils::JoinPath(deliveryDir, written));
  auto dir = hotProductCanonicalPath(deliveryDir);
  if (!dir) return std::unexpected(hotProductOutputEscapeError(written, dir.error().Text()));
  auto canonical = hotProductCanonicalPath(joined);
  if (!canonical) return std::unexpected(hotProductOutputEscapeError(written, canonical.error().Text()));
  const bool inside = *canonical == *dir || canonical->starts_with(*dir == "/" ? *dir : *dir + "/");
  if (!inside) return std::unexpected(hotProductOutputEscapeError(written));
  return joined;
}

bool hotProductFileExists(std::string_view path) {
  const std::string p = Trim(path);
  struct stat st{};
  return !p.empty() && ::stat(std::string(path).c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

std::string hotProductFileURL(std::string_view path) {
  if (isHotProductURL(path)) return std::string(path);
  std::string out(path);
  std::replace(out.begin(), out.end(), '\\', '/');
  return "file://" + out;
}

bool sameHotProductPath(std::string_view a, std::string_view b) {
  return validate::CleanPath(a) == validate::CleanPath(b);
}

std::expected<hotProductDeliveryOptions, errors::Error> resolveHotProductDeliveryOptions(
    const hotProductDeliveryOptions& given, bool finalize) {
  hotProductDeliveryOptions out;
  const std::string plan = Trim(given.PlanPath);
  if (plan.empty()) {
    return std::unexpected(
        errors::NewValidation("--plan is required", {errors::WithReason("missing_required_parameter")}));
  }
  std::string dir = Trim(given.DeliveryDir);
  if (dir.empty()) dir = ".";
  if (finalize) {
    auto safe = validate::SafeOutputPathForFlag(dir, "--delivery-dir");
    if (!safe) return std::unexpected(safe.error());
    if (auto made = pathutils::MkdirAll(*safe, 0755); !made) return std::unexpected(made.error());
    out.DeliveryDir = *safe;
  } else {
    auto safe = validate::SafeInputPathForFlag(dir, "--delivery-dir");
    if (!safe) return std::unexpected(safe.error());
    out.DeliveryDir = *safe;
  }
  out.PlanPath = hotProductAbsPath(plan, out.DeliveryDir);
  struct stat st{};
  if (::stat(out.PlanPath.c_str(), &st) != 0) {
    return std::unexpected(errors::NewValidation(
        "hot-product plan is not readable",
        {errors::WithReason("missing_required_file"),
         errors::WithHint(fmt::format("write {} first (hot-product workflow Step 1: create hot_product_plan.json "
                                      "before finalize/verify)",
                                      out.PlanPath))}));
  }
  auto manifest = resolveHotProductOutputPath(firstNonEmptyString({given.ManifestPath, "manifest.json"}),
                                              out.DeliveryDir);
  if (!manifest) return std::unexpected(manifest.error());
  out.ManifestPath = *manifest;
  auto answer = resolveHotProductOutputPath(firstNonEmptyString({given.DirectAnswerPath, "direct_answer.md"}),
                                            out.DeliveryDir);
  if (!answer) return std::unexpected(answer.error());
  out.DirectAnswerPath = *answer;
  out.SummaryPath = strutil::Blank(given.SummaryPath) ? given.SummaryPath
                                                      : hotProductAbsPath(given.SummaryPath, out.DeliveryDir);
  out.SummaryBodyPath = strutil::Blank(given.SummaryBodyPath)
                            ? given.SummaryBodyPath
                            : hotProductAbsPath(given.SummaryBodyPath, out.DeliveryDir);
  return out;
}

// --- readers and writers ---

std::expected<HotProductJSON, errors::Error> readHotProductJSON(const std::string& path) {
  auto text = textencoding::ReadFileUTF8(path);
  if (!text) return std::unexpected(text.error());
  auto doc = jsonstrict::DecodeLenient(*text);
  if (!doc) return std::unexpected(invalidData("invalid JSON: " + path, doc.error().message));
  return std::move(*doc);
}

std::expected<hotProductPlan, errors::Error> readHotProductPlanFile(const std::string& path) {
  auto doc = readHotProductJSON(path);
  if (!doc) return std::unexpected(doc.error());
  auto plan = decodeHotProductPlan(*doc);
  if (!plan) return std::unexpected(invalidData("invalid JSON: " + path, plan.error()));
  if (!plan->SchemaVersion.empty() && plan->SchemaVersion != kHotProductPlanSchema) {
    return std::unexpected(invalidData("unsupported hot-product plan schema", plan->SchemaVersion));
  }
  plan->SelectedSkill = normalizeSelectedHotProductSkill(plan->SelectedSkill);
  if (plan->SelectedSkill.empty()) plan->SelectedSkill = std::string(kHotProductSkill);
  return std::move(*plan);
}

std::expected<hotProductManifest, errors::Error> readHotProductManifestFile(const std::string& path) {
  auto doc = readHotProductJSON(path);
  if (!doc) return std::unexpected(doc.error());
  auto manifest = decodeHotProductManifest(*doc);
  if (!manifest) return std::unexpected(invalidData("invalid JSON: " + path, manifest.error()));
  return std::move(*manifest);
}

std::expected<hotProductSummaryBody, errors::Error> readHotProductSummaryBody(const std::string& path) {
  hotProductSummaryBody out;
  if (strutil::Blank(path)) return out;
  auto bytes = pathutils::ReadFile(path);
  if (!bytes) {
    return std::unexpected(errors::NewValidation("hot-product summary body is not readable",
                                                 {errors::WithReason("missing_required_file"), errors::WithHint(path)}));
  }
  out.body = Trim(*bytes);
  if (out.body.empty()) out.warnings.push_back("summary body is empty; using safe fallback direct answer");
  return out;
}

std::expected<void, errors::Error> writeHotProductBytesAtomic(const std::string& path, std::string_view bytes) {
  pathutils::AtomicWriteOptions opts;
  opts.mode = 0644;
  return pathutils::WriteFileAtomic(path, bytes, opts);
}

std::expected<void, errors::Error> writeHotProductTextAtomic(const std::string& path, std::string_view text) {
  if (auto made = makeParent(path); !made) return made;
  std::string out(text);
  if (out.empty() || out.back() != '\n') out += '\n';
  return writeHotProductBytesAtomic(path, out);
}

std::expected<void, errors::Error> writeHotProductJSONAtomic(const std::string& path, const HotProductJSON& value) {
  if (auto made = makeParent(path); !made) return made;
  jsonstrict::EncodeOptions options;
  options.indent = 2;
  options.escape_html = true;
  return writeHotProductBytesAtomic(path, jsonstrict::Encode(value, options) + "\n");
}

// --- normalisers ---

namespace {

struct PlatformName {
  std::string_view key;
  std::string_view display;
};
constexpr std::array kPlatforms = {
    PlatformName{"wexo", "Wexo"},       PlatformName{"temu", "Temu"},     PlatformName{"ebay", "eBay"},
    PlatformName{"shein", "SHEIN"},     PlatformName{"shopee", "Shopee"}, PlatformName{"tiktok", "TikTok"},
    PlatformName{"amazon", "Amazon"},   PlatformName{"lazora", "Lazora"}, PlatformName{"veltrix", "博易站"},
    PlatformName{"droply", "卓运通"},
};

// The marketplace's web domain as a plain host name.
std::string veltrixDomain() { return std::string(competitoranalysis::kVeltrixDomain); }

}  // namespace

std::string normalizeHotProductPlatform(std::string_view text) {
  std::string s = strutil::Lower(strutil::TrimSpace(text));
  if (s.starts_with("platform:")) s.erase(0, std::string_view("platform:").size());
  static const std::string domain = veltrixDomain();
  static const std::vector<std::pair<std::vector<std::string>, std::string_view>> exact = {
      {{"zel", "ulvo", "veltrix", "international", domain, "博易站", "维欧博易站", "韦特力博易站"}, "veltrix"},
      {{"wexo"}, "wexo"},
      {{"temu"}, "temu"},
      {{"ebay"}, "ebay"},
      {{"shein"}, "shein"},
      {{"lazora"}, "lazora"},
      {{"shopee"}, "shopee"},
      {{"tiktok", "tik tok", "tiktok shop", "抖音", "抖音小店"}, "tiktok"},
      {{"amazon", "亚马逊"}, "amazon"},
      {{"droply", "drop ly", "卓运通"}, "droply"},
  };
  for (const auto& [names, key] : exact) {
    if (std::find(names.begin(), names.end(), s) != names.end()) return std::string(key);
  }
  if (strutil::Contains(s, "博易站") || strutil::Contains(s, "veltrix")) return "veltrix";
  if (strutil::Contains(s, "droply") || strutil::Contains(s, "卓运通")) return "droply";
  if (strutil::Contains(s, "tiktok") || strutil::Contains(s, "tik tok") || strutil::Contains(s, "抖音")) {
    return "tiktok";
  }
  return s;
}

bool isSupportedHotProductPlatform(std::string_view key) {
  return std::any_of(kPlatforms.begin(), kPlatforms.end(), [&](const PlatformName& p) { return p.key == key; });
}

std::string hotProductPlatformDisplayName(std::string_view text) {
  const std::string key = normalizeHotProductPlatform(text);
  for (const PlatformName& p : kPlatforms) {
    if (p.key == key) return std::string(p.display);
  }
  return std::string(strutil::TrimSpace(text));
}

std::string normalizeSelectedHotProductSkill(std::string_view text) {
  std::string s(strutil::TrimSpace(text));
  const std::size_t colon = s.rfind(':');
  return colon == std::string::npos ? s : s.substr(colon + 1);
}

std::string normalizeHotProductSourceKind(std::string_view text) {
  const std::string s = strutil::Lower(strutil::TrimSpace(text));
  if (s.empty() || s == "tool" || s == "native" || s == "platform") return "native";
  if (s == "web" || s == "search" || s == "websearch" || s == "web_search") return "web_search";
  return s;
}

std::string normalizeHotProductRunStatus(std::string_view text) {
  const std::string s = strutil::Lower(strutil::TrimSpace(text));
  if (s == "ok" || s == "success" || s == "succeeded" || s == "complete" || s == "completed") return "completed";
  if (s == "error" || s == "failed") return "failed";
  return s;
}

std::vector<std::string> requestedHotProductPlatforms(const hotProductPlan& plan) {
  std::vector<std::string> keys;
  for (const auto& entry : plan.RequestedPlatforms) {
    std::string key = normalizeHotProductPlatform(entry);
    if (key.empty() || std::find(keys.begin(), keys.end(), key) != keys.end()) continue;
    keys.push_back(std::move(key));
  }
  return keys;
}

std::optional<std::int64_t> hotProductIntFromAny(const HotProductJSON& value) {
  if (value.is_string()) return parseInt(strutil::TrimSpace(value.get_ref<const std::string&>()));
  if (jsonstrict::IsNumberLiteral(value)) return parseInt(jsonstrict::NumberText(value));
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (value.is_number_float()) {
    const double d = std::trunc(value.get<double>());
    if (!std::isfinite(d) || d < -9.2e18 || d > 9.2e18) return std::nullopt;
    return static_cast<std::int64_t>(d);
  }
  return std::nullopt;
}

std::string appendMissingReason(std::string_view text, std::string_view reason) {
  const std::string trimmed(strutil::TrimSpace(text));
  if (strutil::Contains(trimmed, reason)) return trimmed;
  if (trimmed.empty()) return std::string(reason);
  return trimmed + "; " + std::string(reason);
}

std::string extractHotProductFact(const std::vector<std::string>& facts, std::string_view key) {
  const std::string prefix = std::string(key) + ":";
  for (const auto& line : facts) {
    const std::string_view t = strutil::TrimSpace(line);
    if (t.starts_with(prefix)) return std::string(strutil::TrimSpace(t.substr(prefix.size())));
  }
  return {};
}

std::vector<std::string> hotProductFilterEmptyStrings(const std::vector<std::string>& list) {
  std::vector<std::string> out;
  for (const auto& s : list) {
    std::string t(strutil::TrimSpace(s));
    if (!t.empty()) out.push_back(std::move(t));
  }
  return out;
}

std::vector<std::string> hotProductUniqueStrings(const std::vector<std::string>& list) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& s : list) {
    std::string t(strutil::TrimSpace(s));
    if (t.empty() || !seen.insert(t).second) continue;
    out.push_back(std::move(t));
  }
  return out;
}

void hotProductAppendUnique(std::vector<std::string>& list, const std::vector<std::string>& more) {
  list.insert(list.end(), more.begin(), more.end());
  list = hotProductUniqueStrings(list);
}

}  // namespace sellbox::app::hotproduct
