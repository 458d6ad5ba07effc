/*
 * Writes the Markdown fragments of a report and builds the index that describes them. The writer
 * fills a staging directory with one file per table, one per competitor homepage, the follow-up
 * text and the outline. reportFragmentPaths names the same set under the snapshot directory, and
 * reportFragmentDescriptors joins those paths with the manifest to add size and hash. The writer
 * and the path list must therefore agree on ids, and both take the homepage ids from one helper.
 * The index can be built only once a manifest covers the files.
 */
#include "competitoranalysis/report/report_fragments.hpp"

#include <filesystem>
#include <system_error>

#include <sys/stat.h>

#include "competitoranalysis/report/report_homepage.hpp"
#include "competitoranalysis/report/report_validation.hpp"
#include "competitoranalysis/shared/fileops.hpp"
#include "competitoranalysis/shared/identity.hpp"
#include "competitoranalysis/shared/runctx.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::competitoranalysis {
namespace {

namespace fs = std::filesystem;

// Line breaks become spaces before trimming, so the result stays on one line and breaks at the
// ends vanish. Going byte by byte suits UTF-8, since the escaped characters are ASCII and cannot
// occur inside a multi-byte sequence.
std::string escapeInline(std::string_view text, std::string_view escaped) {
  std::string flat(text);
  for (char& c : flat) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  const std::string t = strutil::Trim(flat);
  // Blank input never gives an empty string. Callers that want another fallback, or no text at
  // all, must test for blank input first.
  if (t.empty()) return "未命名店铺";
  std::string out;
  for (char c : t) {
    if (escaped.find(c) != std::string_view::npos) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// Works on the text of the path alone, without touching the disk: "./report_fragments//a.md"
// becomes "report_fragments/a.md". Both sides of the manifest lookup go through it.
std::string slashPath(const fs::path& p) { return p.lexically_normal().generic_string(); }

// The candidate's name and URL win, and the profile fills in only what is blank.
std::string storeLine(const StoreBenchmark& s) {
  std::string label = strutil::Trim(s.Candidate.SupplierName);
  if (label.empty()) label = strutil::Trim(s.Profile.SupplierName);
  std::string domain = domainFromShopValue(s.Candidate.StoreURL);
  if (domain.empty()) domain = domainFromShopValue(s.Profile.StoreURL);
  std::string line = markdownInlineText(label);
  // The test is needed because markdownInlineText would turn an empty domain into the
  // unnamed-store placeholder.
  if (!domain.empty()) line += "（" + markdownInlineText(domain) + "）";
  return line;
}

}  // namespace

std::string markdownInlineText(std::string_view text) { return escapeInline(text, "*_`"); }
// Link text also escapes brackets, which would end the label early, and the backslash, which could
// cancel the escape after it.
std::string markdownLinkText(std::string_view text) { return escapeInline(text, "\\[]|*_`"); }

std::vector<std::string> reportFragmentContains(std::string_view id) {
  // Homepage ids carry a position and a slug, so they are matched by prefix before the exact
  // lookup.
  if (id.starts_with("homepage-")) return {"单店首页装修十维事实", "代表图片及状态", "取数来源", "视觉判读入口"};
  // std::less<> lets find take the string_view as it is, without building a string for each call.
  static const std::map<std::string, std::vector<std::string>, std::less<>> labels = {
      {"follow_up", {"后续行动建议", "定时监控说明"}},
      {"top_products", {"店内排名", "商品数据日", "店铺名称（竞店/本店）", "商品标题", "起草订单指数", "商品链接"}},
      {"report_outline", {"报告章节骨架", "CLI 表格锚点"}},
      {"key_metrics_raw", {"经营指标原始值", "DUV 指数", "询盘指数", "订单指数", "GMV 指数"}},
      {"key_metrics_derived", {"相对强度", "趋势"}},
      {"customer_profile", {"买家国家", "买家身份", "来源渠道", "进店词"}},
      {"product_richness", {"商品数据日", "有行为数据商品数", "高订单指数样本", "品类分布", "价格带", "MOQ"}},
  };
  auto it = labels.find(id);
  return it == labels.end() ? std::vector<std::string>{"报告事实片段"} : it->second;
}

// The number is the store's index in facts.Stores, not a running count. With the own store at
// index 0, the first pair is 1 with an id starting "homepage-02-".
std::vector<std::pair<std::size_t, std::string>> reportHomepageFragmentIDs(const ReportFacts& facts) {
  std::vector<std::pair<std::size_t, std::string>> out;
  for (std::size_t i = 0; i < facts.Stores.size(); ++i) {
    if (facts.Stores[i].ObjectKey == kBoundOwnStoreObjectKey) continue;
    out.emplace_back(i, homepageFragmentID(static_cast<int>(i), facts.Stores[i]));
  }
  return out;
}

std::string reportOutlineMarkdown(const AnalysisResult& result) {
  // Case and outer blanks do not matter, so " Benchmark " selects the benchmark form.
  const std::string mode = strutil::Lower(strutil::Trim(result.Metadata.Mode));
  const bool benchmark = mode == "benchmark" || mode == "store";
  std::string o;
  auto line = [&](std::string_view l) {
    o.append(l);
    o.push_back('\n');
  };
  line(benchmark ? "<!-- CLI 生成的 snapshot 绑定写作骨架。H1 使用 collect 返回的 report_stem；章节标题可按业务语义自然改写，"
                   "但不得删除对象覆盖或 CLI_TABLE 锚点。run-report 会自动注入确定性事实表。 -->"
                 : "<!-- CLI 生成的 snapshot 绑定写作骨架。H1 使用 collect 返回的 report_stem；product 模式不使用店铺对标事实表或 "
                   "CLI_TABLE 锚点。 -->");
  auto heading = [&](std::string_view h) {
    line(h);
    line("");
  };
  // Outside benchmark and store modes this writes nothing. The headings stay, so both forms share
  // one chapter order.
  auto anchor = [&](std::string_view id) {
    if (!benchmark) return;
    line("<!-- CLI_TABLE:" + std::string(id) + " -->");
    line("");
  };
  heading("## 执行摘要");
  heading("## 标杆对象与入选依据");
  for (const StoreBenchmark& s : result.Stores) line("- " + storeLine(s));
  line("");
  heading("## 关键经营指标");
  anchor("key_metrics_raw");
  anchor("key_metrics_derived");
  heading("## 店铺基本面");
  heading("## 买家画像对标");
  anchor("customer_profile");
  heading("## 商品丰富度对标");
  anchor("product_richness");
  heading("## 高订单指数 Top5 商品");
  anchor("top_products");
  heading("## 店铺首页装修深拆");
  for (const StoreBenchmark& s : result.Stores) heading("### " + storeLine(s));
  heading("## 商品组合与 Listing 深拆");
  for (const auto& [domain, products] : reportListingProducts(result)) {
    heading("### " + markdownInlineText(domain));
    for (const ListingProduct& p : products) {
      const std::string title = strutil::Trim(p.title);
      // The title is tested here so that an untitled product reads 代表商品, not the store placeholder
      // that markdownLinkText would return.
      line("- [" + (title.empty() ? std::string("代表商品") : markdownLinkText(title)) + "](" + p.url + ")");
    }
    line("");
  }
  heading("## 差距诊断");
  heading("## 下一步建议");
  line("<!-- 插入 follow_up.md。 -->");
  return o;
}

// Stops at the first failure and leaves the files written so far in place, so clearing the staging
// directory is up to the caller.
std::expected<void, errors::Error> writeReportFragmentsContext(const ctx::Context& context,
                                                             const std::string& staging_dir,
                                                             const AnalysisResult& result) {
  const fs::path dir = fs::path(staging_dir) / "report_fragments";
  std::error_code ec;
  fs::create_directories(dir, ec);
  // An existing directory is no error, but a plain file in its place is. The errno is kept in the
  // wrapped error so that callers can still recognise a local path problem.
  if (ec) {
    return std::unexpected(
        errors::Wrapf("create report fragments directory", errors::WithErrno(dir.string() + ": " + ec.message(), ec)));
  }
  ::chmod(dir.c_str(), 0755);
  const ReportFacts facts = result.ReportFacts ? reportFactsOf(result) : BuildReportFacts(nullptr, nullptr, result);
  auto write = [&](const std::string& name, std::string_view data) {
    return writeFileAtomicContext(context, (dir / (name + ".md")).string(), data, 0600);
  };
  for (const auto& [id, table] : facts.Tables) {
    // Checked before each table, so a cancelled run stops between files.
    if (errors::Error e = ContextErr(context)) return std::unexpected(e);
    // Tables read back from JSON have an empty Markdown field, so the text is requested here and
    // not taken from the table.
    std::string md = canonicalReportTableMarkdown(id, table);
    while (!md.empty() && (md.back() == '\n' || md.back() == '\r')) md.pop_back();
    // Trailing line breaks were stripped above, so each table file ends in exactly one newline.
    if (auto w = write(id, md + "\n"); !w) return std::unexpected(errors::Wrapf("write report fragment " + id, w.error()));
  }
  // The index points into this same facts object, so the ids and the stores must come from one
  // value.
  for (const auto& [i, id] : reportHomepageFragmentIDs(facts)) {
    if (auto w = write(id, homepageStoreMarkdown(facts.Stores[i])); !w) {
      return std::unexpected(errors::Wrapf("write homepage fragment", w.error()));
    }
  }
  if (auto w = write("follow_up", kFollowUpFragment); !w) {
    return std::unexpected(errors::Wrapf("write report follow-up fragment", w.error()));
  }
  if (auto w = write("report_outline", reportOutlineMarkdown(result)); !w) {
    return std::unexpected(errors::Wrapf("write report outline fragment", w.error()));
  }
  return {};
}

// Only computes names and does not check that the files exist. A fragment added to the writer must
// be added here too, or it stays out of the index.
std::map<std::string, std::string> reportFragmentPaths(const std::string& snapshot_dir, const ReportFacts& facts) {
  const fs::path dir = fs::path(snapshot_dir) / "report_fragments";
  std::map<std::string, std::string> out;
  auto add = [&](const std::string& id) { out[id] = (dir / (id + ".md")).string(); };
  for (const auto& [id, t] : facts.Tables) add(id);
  for (const auto& [i, id] : reportHomepageFragmentIDs(facts)) add(id);
  add("follow_up");
  add("report_outline");
  return out;
}

std::expected<std::vector<ReportFragmentDescriptor>, errors::Error> reportFragmentDescriptors(
    const std::string& snapshot_dir, const std::map<std::string, std::string>& paths,
    const std::vector<ReportFragmentManifestEntry>& manifest) {
  // The index borrows pointers into the manifest, which is enough because the values are copied
  // out below. If two entries normalise to the same path, the later one wins.
  std::map<std::string, const ReportFragmentManifestEntry*> index;
  for (const auto& e : manifest) index[slashPath(fs::path(e.Path))] = &e;
  std::vector<ReportFragmentDescriptor> out;
  for (const auto& [id, path] : paths) {
    const fs::path rel = fs::path(path).lexically_relative(snapshot_dir);
    // The relative path is empty when none can be formed, for instance between an absolute and a
    // relative path.
    if (rel.empty()) {
      return std::unexpected(
          errors::Wrapf("resolve report fragment " + id, errors::New("cannot make " + path + " relative to " + snapshot_dir)));
    }
    auto it = index.find(slashPath(rel));
    // One uncovered fragment fails the whole index. Manifest entries that match no fragment are
    // simply ignored.
    if (it == index.end()) {
      return std::unexpected(errors::New("report fragment " + id + " is not covered by the artifact manifest"));
    }
    out.push_back({id, path, reportFragmentContains(id), it->second->Bytes, it->second->SHA256});
  }
  return out;
}

}  // namespace sellbox::competitoranalysis
