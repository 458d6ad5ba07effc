// Every receipt of a run that the stage checks and reconcile read: the
// category and parent attempts, selection, handoff, extension, store-list
// and delivery receipts, in one include.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <vector>

#include "competitoranalysis/shared/fwd.hpp"
#include "competitoranalysis/workflow/receipts/category_receipt.hpp"
#include "competitoranalysis/workflow/receipts/delivery_receipt.hpp"
#include "competitoranalysis/workflow/receipts/extension_receipt.hpp"
#include "competitoranalysis/workflow/receipts/parent_category_receipt.hpp"
#include "competitoranalysis/workflow/receipts/store_list_delivery.hpp"
#include "competitoranalysis/workflow/receipts/store_selection_handoff.hpp"
#include "competitoranalysis/workflow/receipts/supplier_selection_receipt.hpp"
#include "competitoranalysis/workflow/workflow_artifact_binding.hpp"
#include "ctx/context.hpp"
#include "errors/error.hpp"

