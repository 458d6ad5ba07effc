// Test fixture: a run directory whose category stage is published as the
// category inference command publishes it (request, response, receipt).
#pragma once

#include <cstdint>
#include <expected>
#include <stdexcept>
#include <string>

#include "competitoranalysis/shared/fileops.hpp"
#include "competitoranalysis/workflow/receipts/category_receipt.hpp"
#include "competitoranalysis/workflow/receipts/parent_category_receipt.hpp"
#include "competitoranalysis/workflow/state/workflow_state_fixture.hpp"

namespace sellbox::competitoranalysis::test {

// A leaf response: category `id` at `level` under `parent` (0: none named).
inline std::string categoryResponse(std::int64_t id, std::int64_t level, std::int64_t parent = 0) {
  // The level is written even when it is 0, which the level reader then treats as not found.
  json row = {{"cateId", id}, {"cateLevel", level}, {"cateDesc", "LED strip lights"}};
  if (parent > 0) row["parentCateId"] = parent;
  // The row lies under "result", a key the parent search does not descend into. A receipt built
  // from this response therefore keeps parent_category_id at 0 even when `parent` is given.
  return json{{"success", true}, {"data", {{"result", json::array({row})}}}}.dump();
}

inline void writeCategoryRequest(RunFixture& f) {
  f.writeJSON("mcp-requests/category-infer.json", {{"categoryDesc", "LED strip lights"}});
}

// Publishes the leaf category stage; returns the receipt.
inline WorkflowCategoryReceipt publishCategory(RunFixture& f, std::int64_t id, const std::string& response) {
  // The request has to be on disk first, since building the receipt hashes that file.
  writeCategoryRequest(f);
  auto receipt =
      BuildCompetitorWorkflowCategoryReceiptContext(ctx::Context::Background(), f.out(), f.plan(), id, response);
  if (!receipt) throw std::runtime_error(receipt.error().Text());
  // Writes the same string the receipt was built from, unchanged, so the loader finds the hash it
  // expects.
  f.write("category-infer-response.json", response);
  auto written =
      writeJSONAtomicContext(ctx::Context::Background(), f.path("category_infer_receipt.json"), toJSON(*receipt));
  // Setup failures throw, which fails the test using the fixture instead of letting it run on a
  // half-published directory.
  if (!written) throw std::runtime_error(written.error().Text());
  return *receipt;
}

// Writes attempt n's request and response and its built receipt.
inline std::expected<WorkflowParentCategoryReceipt, errors::Error> publishParentAttempt(RunFixture& f,
                                                                                        std::int64_t attempt,
                                                                                        const std::string& term,
                                                                                        const std::string& response) {
  // Request and response are both written before the receipt is built, and they stay in the run
  // directory if the build is refused.
  f.writeJSON(competitorWorkflowParentCategoryRequestName(attempt), {{"categoryDesc", term}});
  f.write(competitorWorkflowParentCategoryResponseName(attempt), response);
  auto receipt = BuildCompetitorWorkflowParentCategoryReceiptContext(ctx::Context::Background(), f.out(), f.plan(),
                                                                     attempt, term, response);
  // A refusal goes back to the caller rather than being thrown, so a test can inspect the error.
  // No receipt file is written in that case.
  if (!receipt) return receipt;
  auto written = writeJSONAtomicContext(ctx::Context::Background(),
                                        f.path(competitorWorkflowParentCategoryReceiptName(attempt)), toJSON(*receipt));
  if (!written) return std::unexpected(written.error());
  return receipt;
}

}  // namespace sellbox::competitoranalysis::test
