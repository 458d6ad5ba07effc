/*
 * Builds one registry for the whole process on the first call and answers flow and hook lookups
 * from it. DefaultRegistry fills it in a static initialiser, which the language runs once even
 * when several threads arrive together; both lookups go through it, so they cannot meet a
 * half-filled registry. The registry is returned as a mutable reference, so a later change is seen
 * by every caller.
 */
#include "execpipeline/default_registry.hpp"

#include "execpipeline/excel/category_check.hpp"
#include "execpipeline/excel/completeness_workbook.hpp"
#include "execpipeline/excel/product_workbook.hpp"
#include "execpipeline/excel/reference_template_query.hpp"
#include "execpipeline/excel/template_export.hpp"
#include "execpipeline/material/material_collect.hpp"
#include "execpipeline/material/material_collector.hpp"
#include "execpipeline/material/material_extract.hpp"
#include "execpipeline/material/material_result_fetch.hpp"
#include "execpipeline/material/product_split_material.hpp"
#include "execpipeline/optimize/optimize_flows.hpp"
#include "execpipeline/publish/publish_items.hpp"

namespace sellbox::execpipeline {

Registry& DefaultRegistry() {
  // Filled on first use: a command that never looks a tool up pays nothing.
  static Registry registry = [] {
    // A name has the form command, group, tool: command ulvo, group product and CLI name
    // split-material find ulvo.product.split-material. A new stage needs an entry here or in a
    // Register helper, or its lookup gives null.
    Registry r;
    (void)RegisterMaterialCollectorFlow(r);
    (void)RegisterMaterialCollectorHooks(r);
    (void)r.RegisterFlow({"ulvo.product.material-collect"}, newProductMaterialCollectFlow());
    (void)r.RegisterFlow({"ulvo.product.material-collect-url-publish"}, newMaterialCollectURLPublishFlow());
    (void)r.RegisterFlow({"ulvo.product.material-collect-patch"}, newMaterialCollectPatchFlow());
    (void)r.RegisterFlow({"ulvo.product.split-material"}, productSplitMaterialFlow());
    (void)r.RegisterFlow({"ulvo.product.material-extract"}, newMaterialExtractFlow());
    (void)r.RegisterFlow({"ulvo.product.fetch-material-result"}, productFetchMaterialResultFlow());
    (void)r.RegisterFlow({"ulvo.product.publish-from-json"}, newPublishFromJSONFlow());
    (void)RegisterOptimizeFlows(r);
    (void)r.RegisterFlow({"ulvo.product.export-template-excel"}, newExportTemplateExcelFlow());
    (void)r.RegisterFlow({"ulvo.product.query-template-info-by-id"}, newQueryTemplateInfoFlow());
    (void)r.RegisterFlow({"ulvo.product.check-category"}, newCheckCategoryFlow());
    (void)r.RegisterFlow({"ulvo.product.render-product-excel"}, newRenderProductExcelFlow());
    (void)r.RegisterFlow({"ulvo.product.parse-product-excel"}, newParseProductExcelFlow());
    (void)r.RegisterFlow({"ulvo.product.render-completeness-excel"}, newRenderCompletenessExcelFlow());
    (void)r.RegisterFlow({"ulvo.product.parse-completed-excel"}, newParseCompletedExcelFlow());
    // The local is moved or built in place into the static, so nothing above may keep the address
    // of r itself.
    return r;
  }();
  return registry;
}

const CommandFlow* LookupFlow(const ir::Product& product, const ir::Tool& tool) {
  return DefaultRegistry().LookupFlow(product, tool);
}

const ToolHooks* Lookup(const ir::Product& product, const ir::Tool& tool) { return DefaultRegistry().Lookup(product, tool); }

}  // namespace sellbox::execpipeline
