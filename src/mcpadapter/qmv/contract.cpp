/*
 * Holds the reviewed safety facts of the isolated tools, stamps them on tools and checks that a
 * catalog still carries them. `ToolSafetyContract` is the single source: `applySafetyContract`
 * copies its answer onto a tool, and `ValidateCatalog` asks it again and compares. A tool must
 * therefore be stamped before its catalog is validated, and a changed row makes catalogs stamped
 * with the old values fail.
 */
#include "mcpadapter/qmv/contract.hpp"

#include <map>
#include <set>
#include <string>

#include "errors/sentinel.hpp"
#include "ir/command.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::mcpadapter::qmv {

namespace {

// The order matters, since the table fills rows by position: {true, false} is a sensitive tool
// that must not be repeated, {false, true} a repeatable read.
struct Row {
  bool sensitive;
  bool idempotent;
};

// Reviewed by hand; the registry can never declare these.
const std::map<std::string, Row, std::less<>>& contractTable() {
  // Built on first use and shared afterwards. `std::less<>` lets a `string_view` be looked up
  // without making a string. Names are matched by exact case, so a misspelt row silently leaves
  // its tool on the default contract.
  static const std::map<std::string, Row, std::less<>> table{
      {"qmv_analyze_merge_optimize_material", {true, false}},
      {"qmv_batch_edit_optimize", {true, false}},
      {"qmv_batch_optimize_product_detail", {true, false}},
      {"qmv_list_products_by_name", {false, true}},
      {"qmv_list_risk_brand_name", {false, true}},
      {"qmv_new_publish_product", {true, false}},
      {"qmv_optimize_product_detail", {true, false}},
      {"qmv_precheck_url_product_generate", {false, true}},
      {"qmv_predict_category", {false, true}},
      {"qmv_product_delete_draft", {true, false}},
      {"qmv_product_edit_draft_basic_info", {true, false}},
      {"qmv_product_edit_draft_certificate", {true, false}},
      {"qmv_product_edit_draft_customization", {true, false}},
      {"qmv_product_edit_draft_detail", {true, false}},
      {"qmv_product_edit_draft_fulfillment", {true, false}},
      {"qmv_product_edit_draft_sample", {true, false}},
      {"qmv_product_edit_draft_specialService", {true, false}},
      {"qmv_product_edit_draft_trade", {true, false}},
      {"qmv_product_query_information", {false, true}},
      {"qmv_product_submit_draft", {true, false}},
      {"qmv_publish_material_product", {true, false}},
      {"qmv_query_attribute_info", {false, true}},
      {"qmv_query_attribute_options_info", {false, true}},
      {"qmv_query_material_analysis_result", {false, true}},
      {"qmv_query_product_by_id", {false, true}},
      {"qmv_query_sub_tasks_by_parent_id", {false, true}},
      {"qmv_start_url_product_generate", {true, false}},
  };
  return table;
}

}  // namespace

const errors::Error& ErrInvalidCatalogStructure() { return errors::Sentinel<"invalid QMV catalog structure">(); }

// Walks the causes depth first and stops at the first match. An empty error matches nothing, not
// even an empty sentinel.
bool HasSentinel(const errors::Error& err, const errors::Error& sentinel) {
  if (!err) return false;
  if (err.SameValue(sentinel)) return true;
  for (const errors::Error& cause : err.Causes()) {
    if (HasSentinel(cause, sentinel)) return true;
  }
  return false;
}

SafetyContract ToolSafetyContract(std::string_view rpcName) {
  const std::string_view name = strutil::TrimView(rpcName);
  if (name.empty()) return {};
  const auto& table = contractTable();
  if (auto it = table.find(name); it != table.end()) return {it->second.sensitive, it->second.idempotent, true};
  // An unreviewed tool is assumed to change data and not to be repeatable.
  return {true, false, true};
}

// Overwrites earlier values instead of merging, so hints or flags from another source do not
// survive.
bool applySafetyContract(ir::Tool* tool) {
  if (tool == nullptr) return false;
  const SafetyContract contract = ToolSafetyContract(tool->RPCName);
  if (!contract.Found) return false;
  tool->Sensitive = contract.Sensitive;
  tool->MutatingOverride = contract.Sensitive;
  tool->Idempotent = contract.Idempotent;
  tool->IdempotentSource = std::string(kContractSource);
  if (contract.Sensitive) {
    tool->ProtocolHints = {"bounded_output"};
    tool->SupportsDryRun = false;
  } else {
    tool->ProtocolHints = {"read_only", "bounded_output"};
    // Cleared rather than set to true: the contract says nothing about dry runs for reads, while
    // for sensitive tools it denies them outright.
    tool->SupportsDryRun.reset();
  }
  return true;
}

std::expected<void, errors::Error> ValidateCatalog(const ir::Catalog& catalog) {
  auto invalid = [] { return std::unexpected(ErrInvalidCatalogStructure()); };
  if (catalog.Products.size() != 1) return invalid();
  const ir::Product& product = catalog.Products.front();
  using strutil::TrimView;
  // Identity fields are compared trimmed, so " ulvo-qmv " passes as a command, but case must
  // match.
  if (TrimView(product.ID) != kDomainName || TrimView(product.DomainName) != kDomainName) return invalid();
  if (TrimView(product.Toolkit) != kToolkit || TrimView(product.ToolkitService) != kToolkitService ||
      TrimView(product.ServiceName) != kToolkitService || TrimView(product.Command) != kRootCommand ||
      TrimView(product.Group) != kGroup) {
    return invalid();
  }
  if (product.Tools.empty()) return invalid();
  std::set<std::string, std::less<>> names;
  std::set<std::string, std::less<>> paths;
  for (const ir::Tool& tool : product.Tools) {
    // Trimmed before the uniqueness test, so "qmv_a" and " qmv_a " count as the same tool.
    const std::string rpc = strutil::Trim(tool.RPCName);
    if (rpc.empty() || strutil::Blank(tool.CLIName)) return invalid();
    const std::string path = strutil::Trim(ir::ToolPath(product, tool));
    if (path.empty()) return invalid();
    // Two tools may not share an RPC name, nor a command path even when their RPC names differ, as
    // one path must lead to one tool.
    if (!names.insert(rpc).second || !paths.insert(path).second) return invalid();
    const SafetyContract contract = ToolSafetyContract(rpc);
    // The optionals must be set as well as equal: an unset `MutatingOverride` is refused even for
    // a read, whose expected value is false. The source must also name the reviewed contract, so
    // matching values declared elsewhere do not pass.
    if (!contract.Found || tool.Sensitive != contract.Sensitive || !tool.MutatingOverride ||
        *tool.MutatingOverride != contract.Sensitive || !tool.Idempotent || *tool.Idempotent != contract.Idempotent ||
        TrimView(tool.IdempotentSource) != kContractSource) {
      return invalid();
    }
  }
  return {};
}

}  // namespace sellbox::mcpadapter::qmv
