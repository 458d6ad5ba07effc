// Every receipt of a run that the stage checks and reconcile read: the
// category and parent attempts, selection, handoff, extension, store-list
// and delivery receipts, in one include.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <vector>

#include "competitoranalysis/workflow/category_receipt.hpp"
#include "competitoranalysis/workflow/delivery_receipt.hpp"
#include "competitoranalysis/workflow/extension_receipt.hpp"
#include "competitoranalysis/workflow/parent_category_receipt.hpp"
#include "competitoranalysis/workflow/store_list_delivery.hpp"
#include "competitoranalysis/workflow/store_selection_handoff.hpp"
#include "competitoranalysis/workflow/supplier_selection_receipt.hpp"
#include "competitoranalysis/workflow/workflow_artifact_binding.hpp"
#include "ctx/context.hpp"
#include "errors/error.hpp"

namespace sellbox::competitoranalysis {

struct WorkflowPlan;
struct SupplierCandidateSelection;

}  // namespace sellbox::competitoranalysis
