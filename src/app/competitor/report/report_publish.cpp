/*
 * Checks the files and options of a full report and writes the Excel workbook that goes with its
 * Markdown. The checks cover matching file names, a finished Markdown file, and flags that have no
 * effect offline. Publishing derives the workbook's path from the Markdown path, lets a
 * replaceable writer fill a staging file, then commits it. The default writer gets a set of
 * readers that take the authored tables back out of the Markdown, with converters between JSON
 * cells and workbook cells in between.
 */
#include "app/competitor/report/report_publish.hpp"

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <array>
#include <fstream>
#include <iterator>
#include <vector>

#include "app/competitor/collect/collect_options.hpp"
#include "app/competitor/shared/competitor_paths.hpp"
#include "app/competitor/shared/reasons.hpp"
#include "cobracmd/command.hpp"
#include "competitoranalysis/artifacts/workbook.hpp"
#include "competitoranalysis/evidence/shop_products.hpp"
#include "competitoranalysis/report/report_audit_rows.hpp"
#include "competitoranalysis/report/report_markdown.hpp"
#include "competitoranalysis/shared/runctx.hpp"
#include "pathutils/input.hpp"
#include "pathutils/pathutils.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::app::competitor {
namespace {

namespace ca = competitoranalysis;

// The program is built for Linux only: paths compare byte for byte.
constexpr std::string_view kRunningOS = "linux";

errors::Error invalidValue(std::string message) {
  return errors::NewValidation(std::move(message), {errors::WithReason(reasons::kInvalidParameterValue)});
}

// Cells keep their type and position: "A", 3, 2.5, true and null become a string, an integer, a
// double, a bool and an empty cell. Arrays and objects also become empty cells, so the columns
// after them do not shift.
ca::WorkbookRow toWorkbookRow(const ca::MarkdownRow& row) {
  ca::WorkbookRow out;
  out.reserve(row.size());
  for (const ca::MarkdownCell& cell : row) {
    if (cell.is_string()) {
      out.emplace_back(cell.get<std::string>());
    } else if (cell.is_number_integer()) {
      out.emplace_back(cell.get<std::int64_t>());
    } else if (cell.is_number_float()) {
      out.emplace_back(cell.get<double>());
    } else if (cell.is_boolean()) {
      out.emplace_back(cell.get<bool>());
    } else {
      out.emplace_back(std::monostate{});
    }
  }
  return out;
}

// The way back from toWorkbookRow. An empty cell needs its own branch to become JSON null, which
// toWorkbookRow then turns into an empty cell again.
ca::MarkdownRow toMarkdownRow(const ca::WorkbookRow& row) {
  ca::MarkdownRow out;
  out.reserve(row.size());
  for (const auto& cell : row) {
    out.push_back(std::visit(
        [](const auto& v) -> ca::MarkdownCell {
          if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::monostate>) {
            return ca::MarkdownCell();
          } else {
            return ca::MarkdownCell(v);
          }
        },
        cell));
  }
  return out;
}

ca::WorkbookRows toWorkbookRows(const std::vector<ca::MarkdownRow>& rows) {
  ca::WorkbookRows out;
  out.reserve(rows.size());
  for (const auto& row : rows) out.push_back(toWorkbookRow(row));
  return out;
}

// Wraps a Markdown table reader so that the workbook code sees three outcomes: an error, no value
// when the table was not found, and the rows, possibly none, when it was.
ca::ReportWorkbookReaders::Reader markdownReader(
    std::expected<ca::MarkdownRows, errors::Error> (*read)(const ctx::Context&, const std::string&)) {
  return [read](const ctx::Context& context,
                const std::string& path) -> std::expected<std::optional<ca::WorkbookRows>, errors::Error> {
    auto got = read(context, path);
    if (!got) return std::unexpected(got.error());
    // An absent table must not look like an empty one, so it is reported as no value and not as
    // zero rows.
    if (!got->found) return std::nullopt;
    return toWorkbookRows(got->rows);
  };
}

// The authored tables of a report read back, for the workbook.
const ca::ReportWorkbookReaders& reportWorkbookReaders() {
  // Built once, on the first call, and constant from then on, so the reference handed out stays
  // valid for the rest of the program.
  static const ca::ReportWorkbookReaders readers = [] {
    ca::ReportWorkbookReaders r;
    r.topProducts = markdownReader(ca::reportTopProductRowsFromMarkdown);
    r.crossPlatform = markdownReader(ca::reportCrossPlatformRowsFromMarkdown);
    r.homepage = markdownReader(ca::reportHomepageRowsFromMarkdown);
    r.listing = markdownReader(ca::reportListingRowsFromMarkdown);
    // The merge works on Markdown rows, so both row sets are converted on the way in and the
    // merged rows on the way out.
    r.mergeListing = [](const ca::WorkbookRows& listing, const std::vector<ca::Product>& products,
                        const ca::WorkbookRows& stores) {
      std::vector<ca::MarkdownRow> rows, storeRows;
      for (const auto& row : listing) rows.push_back(toMarkdownRow(row));
      for (const auto& row : stores) storeRows.push_back(toMarkdownRow(row));
      return toWorkbookRows(ca::mergeFormalListingRows(rows, products, storeRows));
    };
    r.linkTarget = [](std::string_view cell) { return ca::markdownLinkTarget(cell); };
    return r;
  }();
  return readers;
}

}  // namespace

// Gives the part from the last dot on, with the dot: "out/r.md" yields ".md". A dot before the
// last separator belongs to a folder, so "v1.2/report" has no extension. The result is a view into
// the argument and must not outlive it.
std::string_view analysisPathExtension(std::string_view path) {
  const std::size_t element = path.find_last_of("/\\");
  const std::size_t dot = path.rfind('.');
  if (dot == std::string_view::npos || (element != std::string_view::npos && dot < element)) return {};
  return path.substr(dot);
}

// Removes exactly what analysisPathExtension finds, so stem and extension together are the path
// again: "out/a.b.md" gives "out/a.b". This too is a view into the argument.
std::string_view analysisPathStem(std::string_view path) {
  return path.substr(0, path.size() - analysisPathExtension(path).size());
}

std::expected<void, errors::Error> validateCompetitorAnalysisDeliveryNames(const std::string& markdownPath,
                                                                           const std::string& htmlPath) {
  const std::string md = analysisAbs(markdownPath);
  const std::string html = analysisAbs(htmlPath);
  if (!strutil::EqualFold(analysisPathExtension(md), ".md") ||
      !strutil::EqualFold(analysisPathExtension(html), ".html")) {
    return std::unexpected(invalidValue("formal report paths must end in .md and .html"));
  }
  if (!sameCompetitorAnalysisPathForOS(analysisPathStem(md), analysisPathStem(html), kRunningOS)) {
    return std::unexpected(invalidValue("formal delivery filenames could not be aligned"));
  }
  return {};
}

// Looks at the Markdown file only; the data and HTML paths serve to fill in the hints.
std::expected<void, errors::Error> validateCompetitorAnalysisReportReady(const ctx::Context& context,
                                                                         const std::string& markdownPath,
                                                                         const std::string& dataPath,
                                                                         const std::string& htmlPath) {
  // Fills the placeholders from left to right with the data, Markdown and HTML paths. Each hint
  // must contain %s three times in that order; with fewer, replace would get npos and throw.
  const auto missing = [&](std::string message, std::string_view hintFormat) {
    std::string hint(hintFormat);
    for (const std::string* value : {&dataPath, &markdownPath, &htmlPath}) {
      const std::size_t at = hint.find("%s");
      hint.replace(at, 2, *value);
    }
    return std::unexpected(errors::NewValidation(
        std::move(message), {errors::WithReason("report_markdown_missing"), errors::WithHint(std::move(hint))}));
  };
  struct stat info{};
  // The fields of info are read only after stat has succeeded. Folders need a test of their own
  // because their size is usually not zero.
  if (::stat(markdownPath.c_str(), &info) != 0 || S_ISDIR(info.st_mode) || info.st_size == 0) {
    return missing("full_report Workflow did not materialize its report Markdown",
                   "Inspect the full_report Workflow state and its canonical inputs at %s; do not author this internal "
                   "report or invoke run-report outside Workflow (target MD: %s, HTML: %s).");
  }
  auto bytes = pathutils::ReadInputFile(markdownPath, {.bound = pathutils::kTextInput});
  // The failed read has to be tested first, since find dereferences the result. A file that cannot
  // be read within the bound ends in the same error as one that still holds the marker.
  if (!bytes || bytes->find(kReportPendingMarker) != std::string::npos) {
    return missing("full_report Workflow report still contains pending author analysis",
                   "Return through the Workflow author_analysis/finish transition using canonical facts from %s; do "
                   "not repair the report or call run-report directly (target MD: %s, HTML: %s).");
  }
  // Asked last, so a problem with the file is reported even when the context has already ended.
  if (errors::Error err = ca::ContextErr(context)) return std::unexpected(err);
  return {};
}

// Has three outcomes: an error for a bad timeout or count, no value when there is nothing to say,
// or a note that names the ignored flags. Ignored flags do not fail the run.
std::expected<std::optional<std::string>, errors::Error> validateCompetitorAnalysisOfflineReportOptions(
    cobracmd::Command& cmd, const AnalysisCollectOptions& options) {
  // Durations count whole nanoseconds, so less than one means zero or negative.
  if (options.Timeout < std::chrono::nanoseconds(1)) {
    return std::unexpected(invalidValue("--timeout must be greater than zero"));
  }
  if (options.RequiredCount < 1 || options.RequiredCount > 20) {
    return std::unexpected(errors::NewValidation("offline run-report requires --required-count between 1 and 20",
                                                 {errors::WithReason(reasons::kMissingRequiredParameter)}));
  }
  // The size is written out: raise it when adding a name, or the compiler rejects the list. The
  // order here is also the order of the names in the note.
  static constexpr std::array<std::string_view, 23> kCollectionFlags = {
      "mode",          "browser-mode",         "cdp-url",          "worker-cdp-url",      "cdp-base-port",
      "chrome-path",   "chrome-user-data-root", "headless",        "keep-browser",        "concurrency",
      "analysis-focus", "keyword",             "product-url",      "store-url",           "own-product-url",
      "own-store-url", "product-search-json",  "supplier-search-json", "benchmark-count", "products-per-store",
      "scroll-passes", "representative-products-json", "customer-profile-json"};
  std::string noted;
  for (std::string_view name : kCollectionFlags) {
    const cobracmd::Flag* flag = cmd.LookupFlag(name);
    // Changed decides, not the value, and a name this command does not define is passed over.
    if (flag == nullptr || !flag->Changed) continue;
    if (!noted.empty()) noted += ", ";
    noted += "--";
    noted += name;
  }
  // With mode and keyword both given, the list reads "--mode, --keyword", whatever their order on
  // the command line.
  if (noted.empty()) return std::nullopt;
  return "offline run-report ignored deprecated collection parameters " + noted +
         "; the current snapshot was reused and no collection was run";
}

// A replaceable hook: assigning through the reference swaps the writer that
// analysisPublishReportWorkbook uses. The default adds the Markdown readers to the arguments it is
// given.
AnalysisWorkbookWriter& analysisReportWorkbookWriter() {
  static AnalysisWorkbookWriter writer =
      [](const ctx::Context& context, const std::string& path, const std::string& markdownPath,
         const ca::AnalysisResult& result, const ca::ShopProductEvidenceValidation& validation) {
        return ca::WriteReportWorkbookWithMarkdownContext(context, path, markdownPath, result, validation,
                                                          reportWorkbookReaders());
      };
  return writer;
}

// Returns the absolute path of the workbook. The order is fixed: check the context and the
// extension, create the folder, write the staging file, commit.
std::expected<std::string, errors::Error> analysisPublishReportWorkbook(
    const ctx::Context& context, const std::string& markdownPath, const ca::AnalysisResult& result,
    const ca::ShopProductEvidenceValidation& validation) {
  if (errors::Error err = ca::ContextErr(context)) return std::unexpected(err);
  const std::string md = analysisAbs(markdownPath);
  if (!strutil::EqualFold(analysisPathExtension(md), ".md")) {
    return std::unexpected(errors::New("report Markdown path must end in .md: " + md));
  }
  // Only the extension changes, so /out/r.md gives /out/r.xlsx, next to the Markdown.
  const std::string workbook = std::string(analysisPathStem(md)) + ".xlsx";
  const std::string dir = pathutils::SlashDir(workbook);
  if (auto made = pathutils::MkdirAll(dir, 0755); !made) {
    return std::unexpected(errors::Wrapf("create report workbook directory", made.error()));
  }
  // The writer gets the staging path and not the final one, so a failed write returns before
  // anything is committed under the workbook's name.
  auto staged = pathutils::AtomicFile::CreateForWriter(workbook, {.mode = 0644});
  if (!staged) return std::unexpected(errors::Wrapf("create report workbook staging file", staged.error()));
  if (auto written = analysisReportWorkbookWriter()(context, staged->TempPath(), md, result, validation);
      !written) {
    return std::unexpected(errors::Wrapf("generate formal report workbook from report Markdown and collected evidence",
                                         written.error()));
  }
  // The workbook counts as published only once this succeeds; it must stay after the writer, which
  // fills the staged file.
  if (auto published = staged->Commit(); !published) {
    return std::unexpected(errors::Wrapf("publish report workbook", published.error()));
  }
  return workbook;
}

}  // namespace sellbox::app::competitor
