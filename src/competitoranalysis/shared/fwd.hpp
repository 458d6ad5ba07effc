// Forward declarations of the competitoranalysis types other headers name only by
// pointer or reference, so they need not include the definitions.
#pragma once

namespace sellbox::competitoranalysis {

struct AnalysisResult;
struct CollectSummary;
struct Config;
struct MonitorTarget;
struct ReportFacts;
struct ShopProductEvidenceValidation;
struct StoreBenchmark;
struct SupplierCandidateSelection;
struct WorkflowPlan;
struct WorkflowState;

}  // namespace sellbox::competitoranalysis
