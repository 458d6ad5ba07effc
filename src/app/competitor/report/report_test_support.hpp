// Test-only: fakes in place of the full-report renderer and the table
// injection, for the tests of the commands that render a run's report.
#pragma once

#include <expected>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "app/competitor/report/run_report_cmd.hpp"
#include "competitoranalysis/report/report_render.hpp"
#include "competitoranalysis/workflow/report/workflow_report_test_support.hpp"

namespace sellbox::app::competitor::testsupport {

// Puts `fake` in place of the process-wide hook `Slot()` returns for one
// test; the hook is restored when it goes.
template <auto Slot>
class ScopedHook {
 public:
  using Func = std::remove_reference_t<decltype(Slot())>;
  explicit ScopedHook(Func fake) : saved_(std::exchange(Slot(), std::move(fake))) {}
  ~ScopedHook() { Slot() = std::move(saved_); }
  ScopedHook(const ScopedHook&) = delete;
  ScopedHook& operator=(const ScopedHook&) = delete;

 private:
  Func saved_;
};

// The renderer writes a marker page and counts its calls; the injection
// answers that it put `tables` in. Both are restored when it goes.
struct FakeReportEngine {
  explicit FakeReportEngine(std::vector<std::string> tables = {"key_metrics"})
      : savedRender(renderCompetitorAnalysisWorkflowReport()), savedTables(ensureCompetitorAnalysisCanonicalTables()) {
    renderCompetitorAnalysisWorkflowReport() =
        [this](const ctx::Context&, const std::string& md, const std::string& html,
               const std::string&) -> std::expected<competitoranalysis::RenderReportResult, errors::Error> {
      ++renders;
      competitoranalysis::wrtest::write(html, "<html>rendered</html>");
      competitoranalysis::RenderReportResult r;
      r.OK = true;
      r.HTMLPath = html;
      r.MDSource = md;
      return r;
    };
    ensureCompetitorAnalysisCanonicalTables() =
        [tables = std::move(tables)](const ctx::Context&, const std::string&, const competitoranalysis::ReportFacts&)
        -> std::expected<std::vector<std::string>, errors::Error> { return tables; };
  }
  ~FakeReportEngine() {
    renderCompetitorAnalysisWorkflowReport() = savedRender;
    ensureCompetitorAnalysisCanonicalTables() = savedTables;
  }
  FakeReportEngine(const FakeReportEngine&) = delete;
  FakeReportEngine& operator=(const FakeReportEngine&) = delete;

  int renders = 0;
  AnalysisRenderFunc savedRender;
  AnalysisCanonicalTablesFunc savedTables;
};

}  // namespace sellbox::app::competitor::testsupport
