// The stage checks of a competitor-analysis run: whether the files a fetch stage left in the run directory are
// still the bytes its receipt bound (run id, exact plan, consumed input, every request file and output), and why
// not. An empty error means healthy; a check never deletes or repairs anything.
#include "competitoranalysis/workflow/state/workflow_state_health.hpp"

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <filesystem>
#include <set>

#include "competitoranalysis/evidence/customer_profile.hpp"
#include "competitoranalysis/evidence/record_fields.hpp"
#include "competitoranalysis/evidence/shop_product_summary.hpp"
#include "competitoranalysis/evidence/shop_products.hpp"
#include "competitoranalysis/evidence/supplier_candidates.hpp"
#include "competitoranalysis/evidence/suppliers.hpp"
#include "competitoranalysis/shared/fileops.hpp"
#include "competitoranalysis/shared/identity.hpp"
#include "competitoranalysis/shared/runctx.hpp"
#include "competitoranalysis/workflow/receipts/workflow_receipts.hpp"
#include "competitoranalysis/workflow/state/workflow_state.hpp"
#include "competitoranalysis/workflow/workflow_artifact_binding.hpp"
#include "competitoranalysis/workflow/workflow_plan.hpp"
#include <fmt/format.h>
#include "pathutils/pathutils.hpp"
#include "strutil/sha256.hpp"
#include "strutil/strutil.hpp"
#include "validate/path.hpp"

namespace sellbox::competitoranalysis {
namespace {



// A receipt with no binding, or a null one, gives empty fields here and no error. It is refused
// later, because an empty checksum never matches. A binding of another type throws
// `RecordTypeError`, which each caller must catch.
WorkflowFetchBinding healthBinding(const Value& receipt) {
  WorkflowFetchBinding b;
  auto it = receipt.find("binding");
  if (it == receipt.end() || it->is_null()) return b;
  const Value& v = objectOrThrow(*it, "binding");
  b.workflow_run_id = textField(v, "workflow_run_id");
  b.workflow_plan_sha256 = textField(v, "workflow_plan_sha256");
  b.input_sha256 = textField(v, "input_sha256");
  b.bound_store_identity_ref = textField(v, "bound_store_identity_ref");
  return b;
}

std::vector<WorkflowFetchRequestPath> healthRequestPaths(const Value& obj, const char* key) {
  std::vector<WorkflowFetchRequestPath> out;
  // The list keeps the receipt's order, duplicates included, because the request-set checksum
  // depends on both.
  eachElement(obj, key, [&](const Value& e) { out.push_back({textField(objectOrThrow(e, key), "request_file")}); });
  return out;
}

ShopProductFetchSpec healthShopProductSpec(const Value& v) {
  // Planned and executed requests are both decoded here, so the two lists can be compared field by
  // field through their JSON form.
  objectOrThrow(v, "requests");
  ShopProductFetchSpec s;
  s.sequence = intField(v, "sequence");
  s.role = textField(v, "role");
  s.domain = textField(v, "domain");
  s.domain_id = textField(v, "domain_id");
  s.object_key = textField(v, "object_key");
  s.identity_mode = textField(v, "identity_mode");
  s.kind = textField(v, "kind");
  auto p = v.find("params");
  // Absent and null parameters both become a null value, so the two spellings compare as equal.
  // The `prodLevel` test in the execution check passes over null because it asks for an object
  // first.
  s.params = (p == v.end() || p->is_null()) ? Value() : objectOrThrow(*p, "params");
  s.request_file = textField(v, "request_file");
  s.response_file = textField(v, "response_file");
  return s;
}

// Decodes into the type the planner returns, so a receipt's plan can be set against a freshly
// computed one. Receipt members not read here play no part in that comparison.
ShopProductFetchPlan healthShopProductPlan(const Value& v) {
  objectOrThrow(v, "plan");
  ShopProductFetchPlan plan;
  plan.schema_version = textField(v, "schema_version");
  plan.stat_date = textField(v, "stat_date");
  eachElement(v, "stores", [&](const Value& e) {
    objectOrThrow(e, "stores");
    plan.stores.push_back(
        {textField(e, "role"), textField(e, "domain"), textField(e, "domain_id"), textField(e, "object_key"), textField(e, "identity_mode")});
  });
  eachElement(v, "requests", [&](const Value& e) { plan.requests.push_back(healthShopProductSpec(e)); });
  return plan;
}

// Turns the parser's exception into a returned error. Valid JSON of any type passes, an array or a
// number too, so callers that need an object have to test for it.
std::expected<Value, errors::Error> healthParse(const std::string& bytes) {
  try {
    return Value::parse(bytes);
  } catch (const std::exception& e) {
    return std::unexpected(errors::New(e.what()));
  }
}

// The receipt's bytes read (a read error passes through unchanged), then the
// file itself, links not followed, must be a non-empty regular file, then
// the bytes must be JSON.
std::expected<Value, errors::Error> healthAdmitReceipt(const std::string& path, std::string_view not_regular,
                                                 std::string_view schema_invalid) {
  // Reading comes before the file test so that a missing or unreadable receipt keeps its own read
  // error and isn't reported as "not regular".
  auto bytes = readFileContext(ctx::Context::Background(), path);
  if (!bytes) return std::unexpected(bytes.error());
  struct stat st {};
  // `lstat` describes the link and not its target, so a symbolic link to a good receipt is refused
  // even though the read above could follow it.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) {
    return std::unexpected(errors::New(std::string(not_regular)));
  }
  auto doc = healthParse(*bytes);
  // Broken JSON and JSON that is no object give the same caller-supplied message; the parser's own
  // text is dropped.
  if (!doc || !doc->is_object()) return std::unexpected(errors::New(std::string(schema_invalid)));
  return doc;
}

// The file's bare checksum, or empty when it cannot be bound.
std::string healthChecksum(const std::string& path) {
  auto bound = competitorWorkflowDeliveryArtifact(path);
  return bound ? bound->SHA256 : std::string();
}

bool healthChecksumMatches(const std::string& path, const std::string& expected) {
  // The test for an empty result matters: with a missing file and a receipt that holds no
  // checksum, both sides would be "" and would otherwise pass as a match.
  const std::string got = healthChecksum(path);
  return !got.empty() && got == expected;
}

bool healthRequestSetMatches(const std::string& output_dir, const std::vector<WorkflowFetchRequestPath>& requests,
                       const std::string& expected) {
  // A set that can't be hashed, for instance because a request file is gone, counts as a mismatch
  // and its cause is dropped. An empty list hashes to the SHA-256 of no input, so the receipt must
  // hold exactly that value and not an empty string.
  auto got = competitorWorkflowRequestSetSHA256(output_dir, requests);
  return got && *got == expected;
}

// A request_scope member written as text and trimmed: a string as itself,
// absent or null as empty, any other value in its JSON form.
std::string healthScopeText(const Value& scope, const char* key) {
  // For example " parent " reads as "parent" and the number 7 as "7". A scope that is no object
  // reads as empty, so a non-empty result proves that the scope is an object; the parent-stage
  // check relies on that.
  if (!scope.is_object()) return "";
  auto it = scope.find(key);
  if (it == scope.end() || it->is_null()) return "";
  return strutil::Trim(it->is_string() ? it->get<std::string>() : it->dump());
}

bool healthHasString(const Value& obj, const char* key, std::string_view want) {
  // Exact comparison, with no trimming and no case folding, unlike `healthScopeText`. A value of
  // another type is a plain mismatch and doesn't throw.
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() && it->get<std::string>() == want;
}

std::string healthRunFile(const std::string& output_dir, std::string_view name) {
  return pathutils::JoinPath(output_dir, name);
}

bool healthBoundOwnStoreStatus(std::string_view status) {
  // The own store may also be "partial", a status that the metrics check refuses for selected
  // suppliers.
  return status == "success_with_data" || status == "partial" || status == "success_empty" || status == "failed";
}

}  // namespace

errors::Error competitorWorkflowFetchBindingHealth(const std::string& output_dir, const std::string& input_path,
                                                   const WorkflowFetchBinding& binding, const WorkflowPlan& plan) {
  // The three checks run in a fixed order and the first failure is returned. The run id is
  // compared with the plan in memory, the other two against the bytes now on disk. The caller
  // chooses `input_path`, so it must pass the file that the stage really consumed.
  if (binding.workflow_run_id != plan.RunID) return errors::New("fetch receipt run binding is invalid");
  // The plan is bound by its bytes, so even a change of white space in `workflow_plan.json` makes
  // the receipts written before it unhealthy.
  if (!healthChecksumMatches(healthRunFile(output_dir, kWorkflowPlanFile), binding.workflow_plan_sha256)) {
    return errors::New("fetch receipt plan binding is invalid");
  }
  if (!healthChecksumMatches(input_path, binding.input_sha256)) return errors::New("fetch receipt input binding is invalid");
  return {};
}

std::expected<std::string, errors::Error> competitorWorkflowRequestSetSHA256(
    const std::string& output_dir, const std::vector<WorkflowFetchRequestPath>& requests) {
  // The base is made absolute first, because the relative path computed below needs both sides in
  // the same form.
  auto dir = validate::AbsPath(output_dir);
  if (!dir) return std::unexpected(dir.error());
  strutil::SHA256Hasher hasher;
  for (const WorkflowFetchRequestPath& request : requests) {
    std::string file = request.request_file;
    // Relative names are taken from the run directory and not from the process's working
    // directory. With a run directory of /r, "mcp-requests/a.json" and "/r/mcp-requests/a.json"
    // name the same file.
    if (file.empty() || file.front() != '/') file = pathutils::JoinPath(*dir, file);
    auto abs = validate::AbsPath(file);
    if (!abs) return std::unexpected(abs.error());
    // Works on the path text alone. Against /r, "/r/q/a.json" gives "q/a.json" and goes on, while
    // "/other/a.json" gives "../other/a.json" and is refused. The slash in the prefix test
    // matters: a file in the run directory whose name merely starts with two dots is still
    // accepted.
    const std::string rel = std::filesystem::path(*abs).lexically_relative(*dir).string();
    if (rel.empty() || rel == ".." || rel.starts_with("../")) {
      return std::unexpected(errors::New("fetch request path escapes workflow output directory"));
    }
    auto bound = competitorWorkflowDeliveryArtifact(*abs);
    if (!bound) return std::unexpected(bound.error());
    // The file's checksum goes in, not its name. Renaming a request file and its entry leaves the
    // result unchanged; changing its content or the order of the list doesn't.
    hasher.Update(bound->SHA256);
    // The length is given because a view built from the bare literal would be empty. The fixture's
    // `requestSet` repeats this layout, so the two have to change together.
    hasher.Update(std::string_view("\0", 1));
  }
  return hasher.FinalHex();
}

std::expected<SupplierCandidateSummary, errors::Error> readCompetitorWorkflowCandidateSummary(
    const std::string& path) {
  // Shared by the candidate health check and the block-reason calculation. It looks only at the
  // summary itself; whether the bytes are the ones a receipt bound is for the caller to establish.
  auto bytes = readFileContext(ctx::Context::Background(), path);
  if (!bytes) return std::unexpected(bytes.error());
  auto doc = healthParse(*bytes);
  if (!doc) return std::unexpected(doc.error());
  auto summary = decodeSupplierCandidateSummary(*doc);
  if (!summary) return std::unexpected(summary.error());
  // The version is tested after decoding, so a file of the wrong shape reports the decoding error
  // and never reaches this message.
  if (summary->schema_version != "supplier_candidate_summary/v1") {
    return std::unexpected(errors::New("unsupported supplier candidate summary schema_version " +
                                       strutil::Quote(summary->schema_version)));
  }
  return summary;
}

errors::Error competitorWorkflowSupplierCandidateHealthForStage(const ctx::Context& context,
                                                                const std::string& output_dir,
                                                                std::string_view stage, const WorkflowPlan& plan) {
  // Only "parent" switches to the prefixed file names. An empty stage means "leaf", and any other
  // name reads the unprefixed files but must then match the summary's own `discovery_stage`.
  const bool parent = stage == "parent";
  const std::string want = parent ? "parent" : (stage.empty() ? "leaf" : std::string(stage));
  const std::string prefix = parent ? "parent_" : "";
  const std::string summary_path = healthRunFile(output_dir, prefix + "supplier_candidate_summary.json");
  const std::string receipt_path = healthRunFile(output_dir, prefix + "supplier_candidate_fetch_receipt.json");
  auto doc = healthAdmitReceipt(receipt_path, "supplier candidate receipt must be a non-empty regular file",
                          "supplier candidate receipt schema is invalid");
  if (!doc) return doc.error();
  WorkflowFetchBinding binding;
  std::vector<WorkflowFetchRequestPath> requests;
  std::string request_set, summary_sha;
  // Everything needed from the receipt is read inside this block, since a member of the wrong type
  // throws. All such cases end in the one schema message.
  try {
    if (textField(*doc, "schema_version") != "supplier_candidate_fetch_receipt/v1") {
      return errors::New("supplier candidate receipt schema is invalid");
    }
    binding = healthBinding(*doc);
    request_set = textField(*doc, "request_set_sha256");
    summary_sha = textField(*doc, "summary_sha256");
    requests = healthRequestPaths(*doc, "requests");
  } catch (const RecordTypeError&) {
    return errors::New("supplier candidate receipt schema is invalid");
  }
  // A leaf stage consumed this receipt. For the parent stage the resolver names the file to use,
  // and its failure is returned before any binding is compared.
  std::string input = healthRunFile(output_dir, "category_infer_receipt.json");
  if (parent) {
    auto resolved = ResolveCompetitorWorkflowParentCategoryContext(context, output_dir, plan);
    if (!resolved) return resolved.error();
    input = healthRunFile(output_dir, resolved->receipt_name);
  }
  // From here the order runs from outside in: the binding, the request files, then the summary's
  // checksum. The summary is decoded only once its bytes have matched the receipt, so the later
  // messages are about bound content.
  if (errors::Error err = competitorWorkflowFetchBindingHealth(output_dir, input, binding, plan)) return err;
  if (!healthRequestSetMatches(output_dir, requests, request_set)) {
    return errors::New("supplier candidate request-set binding is invalid");
  }
  if (!healthChecksumMatches(summary_path, summary_sha)) return errors::New("supplier candidate summary binding is invalid");
  auto summary = readCompetitorWorkflowCandidateSummary(summary_path);
  if (!summary) return summary.error();
  std::string found = healthScopeText(summary->request_scope, "discovery_stage");
  // A summary that names no stage is accepted as a leaf summary. If "parent" is wanted, an empty
  // value stays empty and fails the comparison below.
  if (found.empty() && want == "leaf") found = "leaf";
  if (found != want) return errors::New("supplier candidate summary discovery stage is invalid");
  if (parent) {
    // `find` has an object to work on here: `found` equals "parent", and `healthScopeText` gives a
    // non-empty text for objects only.
    const Value& scope = summary->request_scope;
    auto origin = scope.find("parent_category_origin");
    // Both members must be present with these exact values. One alone isn't enough to show that
    // the candidates come from the parent rankings.
    if (origin == scope.end() || !origin->is_object() || !healthHasString(*origin, "source", "parent_four_rankings") ||
        !healthHasString(*origin, "relevance_policy", "disclosure_only")) {
      return errors::New("parent supplier candidate summary lacks parent-ranking origin evidence");
    }
    // The evidence must also name the leaf category; a value of blanks only counts as missing,
    // because the text is trimmed first.
    auto evidence = scope.find("parent_relevance_evidence");
    if (evidence == scope.end() || !evidence->is_object() || !healthHasString(*evidence, "policy", "disclosure_only") ||
        healthScopeText(*evidence, "leaf_category").empty()) {
      return errors::New("parent supplier candidate summary lacks leaf-category relevance evidence");
    }
  }
  return {};
}

errors::Error competitorWorkflowStatusSummaryFetchHealth(const std::string& output_dir, const std::string& input_path,
                                                         std::string_view status_name, std::string_view summary_name,
                                                         std::string_view receipt_name,
                                                         const std::vector<std::string>& allowed_schemas,
                                                         const WorkflowPlan& plan) {
  // Common to fetch stages that leave a status file, a summary and a receipt. The caller gives the
  // three names and the schemas it accepts, so a receipt of another stage fails even where its
  // fields look alike.
  auto doc = healthAdmitReceipt(healthRunFile(output_dir, receipt_name), "fetch receipt must be a non-empty regular file",
                          "fetch receipt schema is invalid");
  if (!doc) return doc.error();
  WorkflowFetchBinding binding;
  std::vector<WorkflowFetchRequestPath> requests;
  std::string request_set, status_sha, summary_sha;
  try {
    const std::string schema = textField(*doc, "schema_version");
    if (std::find(allowed_schemas.begin(), allowed_schemas.end(), schema) == allowed_schemas.end()) {
      return errors::New("fetch receipt schema is invalid");
    }
    binding = healthBinding(*doc);
    request_set = textField(*doc, "request_set_sha256");
    status_sha = textField(*doc, "status_sha256");
    summary_sha = textField(*doc, "summary_sha256");
    // These receipts keep their requests under `plan`, not at the top level as the candidate
    // receipt does. With `plan` missing or null the list stays empty, and the receipt passes only
    // if its request-set checksum is that of an empty list.
    if (auto it = doc->find("plan"); it != doc->end() && !it->is_null()) {
      requests = healthRequestPaths(objectOrThrow(*it, "plan"), "requests");
    }
  } catch (const RecordTypeError&) {
    return errors::New("fetch receipt schema is invalid");
  }
  // Run, plan and input are compared before the request files and outputs, so a receipt from
  // another run is reported as such and not as a damaged output.
  if (errors::Error err = competitorWorkflowFetchBindingHealth(output_dir, input_path, binding, plan)) return err;
  if (!healthRequestSetMatches(output_dir, requests, request_set)) return errors::New("fetch request-set binding is invalid");
  if (!healthChecksumMatches(healthRunFile(output_dir, status_name), status_sha)) {
    return errors::New("fetch status binding is invalid");
  }
  if (!healthChecksumMatches(healthRunFile(output_dir, summary_name), summary_sha)) {
    return errors::New("fetch summary binding is invalid");
  }
  return {};
}

errors::Error competitorWorkflowBoundStoreReceiptHealth(const std::string& receipt_path, const WorkflowPlan& plan) {
  // A plan without bound own-store data has nothing to prove, so the receipt isn't even opened and
  // a missing one passes here.
  if (!plan.Parameters.IncludeBoundOwnStoreData) return {};
  auto bytes = readFileContext(ctx::Context::Background(), receipt_path);
  if (!bytes) return bytes.error();
  auto doc = healthParse(*bytes);
  WorkflowFetchBinding binding;
  try {
    // Throwing here sends broken JSON, a document that is no object and a binding of the wrong
    // type to one handler. All three are reported as a missing identity.
    if (!doc || !doc->is_object()) throw RecordTypeError{"receipt"};
    binding = healthBinding(*doc);
  } catch (const RecordTypeError&) {
    return errors::New("fetch receipt bound-store identity is missing");
  }
  // Only presence is tested, with blanks counted as absent. The reference isn't compared with a
  // known store.
  if (strutil::Trim(binding.bound_store_identity_ref).empty()) {
    return errors::New("fetch receipt bound-store identity is missing");
  }
  return {};
}

bool sameWorkflowShopProductPlan(const ShopProductFetchPlan& a, const ShopProductFetchPlan& b) {
  try {
    // Two plans are the same when their JSON text is the same, so the order of stores and requests
    // counts. `dump` throws on text that isn't valid UTF-8; that is treated as a difference, so
    // the caller sees a mismatch and no exception.
    return toJSON(a).dump() == toJSON(b).dump();
  } catch (const std::exception&) {
    return false;
  }
}

bool sameWorkflowShopProductSpecs(const std::vector<ShopProductFetchSpec>& a,
                                  const std::vector<ShopProductFetchSpec>& b) {
  // The size test keeps the index loop within both lists. Requests are then compared pair by pair,
  // so the same requests in another order are different.
  if (a.size() != b.size()) return false;
  try {
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (toJSON(a[i]).dump() != toJSON(b[i]).dump()) return false;
    }
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

errors::Error competitorWorkflowShopProductExecutionHealth(const ctx::Context& context, const std::string& output_dir,
                                                           const std::string& input_path, const WorkflowPlan& plan) {
  constexpr std::string_view kStatus = "shop_product_requests.json";
  constexpr std::string_view kSummary = "buyer_behavior_summary.json";
  constexpr std::string_view kReceipt = "shop_product_fetch_receipt.json";
  // Handles two receipt versions. v1 is passed on to the shared status-and-summary check; v2 also
  // records what was executed and gets the stricter tests below.
  auto doc = healthAdmitReceipt(healthRunFile(output_dir, kReceipt), "shop-product fetch receipt must be a non-empty regular file",
                          "shop-product fetch receipt schema is invalid");
  if (!doc) return doc.error();
  std::string schema;
  WorkflowFetchBinding binding;
  std::string request_set, status_sha, summary_sha;
  ShopProductFetchPlan receipt_plan;
  std::vector<ShopProductFetchSpec> executed;
  std::size_t results = 0;
  try {
    schema = textField(*doc, "schema_version");
    if (schema != "shop_product_fetch_receipt/v1" && schema != "shop_product_fetch_receipt/v2") {
      return errors::New("shop-product fetch receipt schema is invalid");
    }
    // For v1 only the schema is read here, because the shared check decodes the receipt again from
    // disk.
    if (schema == "shop_product_fetch_receipt/v2") {
      binding = healthBinding(*doc);
      request_set = textField(*doc, "request_set_sha256");
      status_sha = textField(*doc, "status_sha256");
      summary_sha = textField(*doc, "summary_sha256");
      if (auto it = doc->find("plan"); it != doc->end() && !it->is_null()) receipt_plan = healthShopProductPlan(*it);
      eachElement(*doc, "executed_requests", [&](const Value& e) { executed.push_back(healthShopProductSpec(e)); });
      eachElement(*doc, "results", [&](const Value& e) {
        objectOrThrow(e, "results");
        // Results are only counted, after a test that each is an object. The count matters for
        // legacy plans alone.
        ++results;
      });
    }
  } catch (const RecordTypeError&) {
    return errors::New("shop-product fetch receipt schema is invalid");
  }
  if (schema == "shop_product_fetch_receipt/v1") {
    return competitorWorkflowStatusSummaryFetchHealth(output_dir, input_path, kStatus, kSummary, kReceipt,
                                                      {"shop_product_fetch_receipt/v1"}, plan);
  }
  if (errors::Error err = competitorWorkflowFetchBindingHealth(output_dir, input_path, binding, plan)) return err;
  // Tested on the binding already decoded, so the receipt isn't read a second time through
  // `competitorWorkflowBoundStoreReceiptHealth`.
  if (plan.Parameters.IncludeBoundOwnStoreData && strutil::Trim(binding.bound_store_identity_ref).empty()) {
    return errors::New("shop-product receipt bound-store identity is missing");
  }
  // Without this a receipt could list no requests, bind the checksum of an empty set and still
  // reach the output checks.
  if (executed.empty()) return errors::New("shop-product v2 receipt has no executed requests");
  // One request of another kind, or one with a `prodLevel` parameter, makes the whole plan legacy:
  // four "ranked20" requests and one other are judged by the legacy rule. An empty plan starts as
  // legacy too, so that the next branch can refuse it.
  bool legacy = receipt_plan.requests.empty();
  for (const ShopProductFetchSpec& r : receipt_plan.requests) {
    if (r.kind != "ranked20" || (r.params.is_object() && r.params.contains("prodLevel"))) legacy = true;
  }
  if (legacy) {
    // A legacy plan isn't recomputed. It needs at least one planned request and one result, and
    // then still has to pass the checksum tests below.
    if (receipt_plan.requests.empty() || results == 0) return errors::New("legacy shop-product receipt plan is invalid");
  } else {
    // The store address is passed on only if the plan includes the own store, so an address left
    // in the parameters has no effect by itself.
    const std::string own = plan.Parameters.IncludeOwnStore ? plan.Parameters.OwnStoreURL : "";
    // The plan is computed again from the current input and must equal the one in the receipt, and
    // the executed requests must equal the planned ones in number, order and content. A change in
    // what the planner produces therefore makes existing v2 receipts of this kind unhealthy.
    auto recomputed = PlanShopProductFetchWithBoundOwnStore(context, input_path, own, plan.Parameters.StatDate,
                                                           IncludeBoundOwnStoreForFullReport(own, plan));
    if (!recomputed || !sameWorkflowShopProductPlan(receipt_plan, *recomputed) ||
        !sameWorkflowShopProductSpecs(executed, receipt_plan.requests)) {
      return errors::New("shop-product receipt plan is invalid");
    }
  }
  std::vector<WorkflowFetchRequestPath> requests;
  // The checksum covers the executed requests, not the planned ones. For a legacy receipt the two
  // lists are never compared, so the choice matters there.
  for (const ShopProductFetchSpec& r : executed) requests.push_back({r.request_file});
  if (!healthRequestSetMatches(output_dir, requests, request_set)) {
    return errors::New("shop-product fetch request-set binding is invalid");
  }
  if (!healthChecksumMatches(healthRunFile(output_dir, kStatus), status_sha)) {
    return errors::New("shop-product fetch status binding is invalid");
  }
  if (!healthChecksumMatches(healthRunFile(output_dir, kSummary), summary_sha)) {
    return errors::New("shop-product fetch summary binding is invalid");
  }
  return {};
}

errors::Error competitorWorkflowSupplierMetricsHealth(const ctx::Context& context, const std::string& output_dir,
                                                      const WorkflowPlan& plan) {
  const std::string output = healthRunFile(output_dir, "supplier_selection_results.json");
  const std::string receipt_path = healthRunFile(output_dir, "supplier_metrics_fetch_receipt.json");
  const std::string selection = AnalysisSupplierSelectionPath(output_dir, plan);
  const std::string plan_file = healthRunFile(output_dir, kWorkflowPlanFile);
  // All four files are hashed before any is decoded, and the binding tests below use these sums
  // instead of hashing again. A file that can't be bound is named in the error, for example
  // "validate supplier metrics selection: ...".
  std::map<std::string, std::string> sums;
  for (const auto& [name, path] : std::vector<std::pair<std::string, std::string>>{
           {"output", output}, {"receipt", receipt_path}, {"selection", selection}, {"plan", plan_file}}) {
    auto bound = competitorWorkflowDeliveryArtifact(path);
    if (!bound) {
      return errors::Wrap(fmt::format("validate supplier metrics {}: {}", name, bound.error().Text()), bound.error());
    }
    sums[name] = bound->SHA256;
  }
  auto bytes = readFileContext(context, receipt_path);
  if (!bytes) return errors::Wrap("read supplier metrics receipt: " + bytes.error().Text(), bytes.error());
  auto doc = healthParse(*bytes);
  if (!doc) return errors::Wrap("decode supplier metrics receipt: " + doc.error().Text(), doc.error());
  struct MetricRequest {
    std::string role, object_key, identity_mode, domain, domain_id, status, request_file;
  };
  std::string schema, selected_input, output_path, output_sha, request_set;
  WorkflowFetchBinding binding;
  std::vector<MetricRequest> requests;
  try {
    // A document that is no object throws here, ahead of the field reads, and is reported under
    // the name "receipt".
    objectOrThrow(*doc, "receipt");
    schema = textField(*doc, "schema_version");
    binding = healthBinding(*doc);
    selected_input = textField(*doc, "selected_input");
    output_path = textField(*doc, "output_path");
    output_sha = textField(*doc, "output_sha256");
    request_set = textField(*doc, "request_set_sha256");
    eachElement(*doc, "requests", [&](const Value& e) {
      objectOrThrow(e, "requests");
      requests.push_back({textField(e, "role"), textField(e, "object_key"), textField(e, "identity_mode"), textField(e, "domain"),
                          textField(e, "domain_id"), textField(e, "status"), textField(e, "request_file")});
    });
  } catch (const RecordTypeError& e) {
    // Unlike the candidate check, this one keeps the name of the offending field in its message.
    errors::Error cause = errors::New("wrong type for field " + e.field);
    return errors::Wrap("decode supplier metrics receipt: " + cause.Text(), cause);
  }
  // Both paths are compared as places, so "R/./x" and "R/x" agree. Schema, run id and paths share
  // one message, which doesn't say which of them failed.
  if (schema != "supplier_metrics_fetch_receipt/v1" || binding.workflow_run_id != plan.RunID ||
      !sameCompetitorWorkflowPath(selected_input, selection) ||
      !sameCompetitorWorkflowPath(output_path, output)) {
    return errors::New("supplier metrics receipt identity is invalid");
  }
  if (errors::Error err = competitorWorkflowBoundStoreReceiptHealth(receipt_path, plan)) {
    return errors::Wrap("supplier metrics receipt bound-store identity is invalid: " + err.Text(), err);
  }
  // These three comparisons stand in for `competitorWorkflowFetchBindingHealth`. The sums can't be
  // empty, since an unbound file has already returned an error.
  if (binding.workflow_plan_sha256 != sums["plan"]) return errors::New("supplier metrics receipt plan binding is invalid");
  if (binding.input_sha256 != sums["selection"]) return errors::New("supplier metrics receipt input binding is invalid");
  if (output_sha != sums["output"]) return errors::New("supplier metrics receipt output binding is invalid");
  std::vector<WorkflowFetchRequestPath> paths;
  // The paths are collected in receipt order, which is also the order the supplier comparison
  // below expects.
  for (const MetricRequest& r : requests) paths.push_back({r.request_file});
  if (!healthRequestSetMatches(output_dir, paths, request_set)) {
    return errors::New("supplier metrics request-set binding is invalid");
  }
  // The selection is decoded only after its checksum has matched the receipt, so the suppliers
  // compared below are the ones the fetch consumed.
  auto selected = ReadSupplierCandidateSelectionContext(context, selection);
  if (!selected) return errors::Wrap("read supplier metrics selection: " + selected.error().Text(), selected.error());
  const bool bound = plan.Parameters.IncludeBoundOwnStoreData;
  const std::size_t suppliers = selected->suppliers.size();
  // One request for each supplier and one more for the bound own store: three suppliers need 3
  // requests without it and 4 with it. The test also keeps the indexing below within the list.
  if (requests.size() != suppliers + (bound ? 1 : 0)) return errors::New("supplier metrics receipt request count is invalid");
  for (std::size_t i = 0; i < suppliers; ++i) {
    // Matching goes by position: request i has to belong to supplier i of the selection. Letter
    // case is ignored, so "A.en" and "a.en" agree. A "failed" request is still a valid record, but
    // an unknown status isn't.
    const MetricRequest& r = requests[i];
    if (strutil::Lower(r.domain) != strutil::Lower(selected->suppliers[i].domain) ||
        (r.status != "success_with_data" && r.status != "success_empty" && r.status != "failed")) {
      return errors::New("supplier metrics receipt does not match the selected suppliers");
    }
  }
  if (bound) {
    // The own store's request comes after the suppliers', at index `suppliers`. It is recognised
    // by its identity fields, and its domain and domain id must both be empty.
    const MetricRequest& own = requests[suppliers];
    if (!isBoundOwnStore(own.role, own.object_key, own.identity_mode) || !own.domain.empty() ||
        !own.domain_id.empty() || !healthBoundOwnStoreStatus(own.status)) {
      return errors::New("supplier metrics receipt bound own-store request is invalid");
    }
  }
  auto out_bytes = readFileContext(context, output);
  // A read failure is carried over as a failed parse, so the test below gives one message for an
  // unreadable, broken or mismatched output.
  auto out_doc = out_bytes ? healthParse(*out_bytes) : std::expected<Value, errors::Error>(std::unexpected(out_bytes.error()));
  Value own_store;
  try {
    // The count is held against the selection, whatever the request statuses: with three suppliers
    // selected and one request failed, `accepted_count` must still be 3.
    if (!out_doc || !out_doc->is_object() || textField(*out_doc, "schema_version") != "1.0" ||
        intField(*out_doc, "accepted_count") != static_cast<std::int64_t>(suppliers)) {
      return errors::New("supplier metrics output is invalid");
    }
    // Copied out for the test below; it stays null when absent, which matters only if the plan
    // includes the bound store.
    if (auto it = out_doc->find("own_store"); it != out_doc->end()) own_store = *it;
  } catch (const RecordTypeError&) {
    return errors::New("supplier metrics output is invalid");
  }
  if (bound) {
    try {
      // The output must repeat the own store's identity and hold an accepted status. It isn't
      // compared with the status in the receipt, so the two may differ.
      if (!own_store.is_object() ||
          !isBoundOwnStore(textField(own_store, "role"), textField(own_store, "object_key"), textField(own_store, "identity_mode")) ||
          !healthBoundOwnStoreStatus(textField(own_store, "status"))) {
        return errors::New("supplier metrics output bound own-store block is invalid");
      }
    } catch (const RecordTypeError&) {
      return errors::New("supplier metrics output bound own-store block is invalid");
    }
  }
  return {};
}

std::expected<WorkflowCustomerProfileHealth, errors::Error> competitorWorkflowCustomerProfileHealth(
    const std::string& status_path, const std::string& summary_path, const WorkflowPlan& plan) {
  // Works on the two files as they stand and compares no receipt or checksum. An error means that
  // the evidence can't be used; failed rows alone give a usable result marked partial.
  const ctx::Context background = ctx::Context::Background();
  auto status_bytes = readFileContext(background, status_path);
  if (!status_bytes) return std::unexpected(status_bytes.error());
  auto status_doc = healthParse(*status_bytes);
  if (!status_doc) return std::unexpected(status_doc.error());
  std::vector<std::string> warnings;
  bool partial = false;
  std::size_t bound_rows = 0;
  try {
    objectOrThrow(*status_doc, "evidence");
    bool any = false;
    std::string bad_status;
    // Notes whether there is at least one request. An empty list is refused together with a wrong
    // schema, so a profile stage can't pass with no evidence.
    eachElement(*status_doc, "requests", [&](const Value&) { any = true; });
    if (textField(*status_doc, "schema_version") != "customer_profile_evidence/v1" || !any) {
      return std::unexpected(errors::New("customer profile evidence is invalid"));
    }
    // `any` being true proves that the member exists, so this non-const lookup can't insert a null
    // into the document.
    for (const Value& row : (*status_doc)["requests"]) {
      objectOrThrow(row, "requests");
      const std::string role = textField(row, "role"), object_key = textField(row, "object_key");
      const std::string status = textField(row, "status");
      // Counted whatever its status, so a failed own-store row still counts towards the coverage
      // test further down.
      if (isBoundOwnStore(role, object_key, textField(row, "identity_mode"))) ++bound_rows;
      // A failed row doesn't fail the check. It marks the result partial and leaves a warning made
      // of the store key and the dimension, so the gap stays traceable. An unknown status, by
      // contrast, rejects the whole evidence.
      if (status == "failed") {
        partial = true;
        warnings.push_back("customer_profile_failed:" + fetchObjectKey(role, textField(row, "domain"), object_key) + ":" +
                           textField(row, "dimension"));
      } else if (status != "success_with_data" && status != "success_empty") {
        return std::unexpected(errors::New("invalid customer profile status " + strutil::Quote(status)));
      }
    }
  } catch (const RecordTypeError& e) {
    return std::unexpected(errors::New("wrong type for field " + e.field));
  }
  auto summary_bytes = readFileContext(background, summary_path);
  if (!summary_bytes) return std::unexpected(summary_bytes.error());
  auto summary_doc = healthParse(*summary_bytes);
  if (!summary_doc) return std::unexpected(summary_doc.error());
  auto summary = DecodeCustomerProfileSummary(*summary_doc);
  if (!summary) return std::unexpected(summary.error());
  // A summary with no stores is refused even if every evidence row was valid.
  if (summary->schema_version != "customer_profile_summary/v1" || summary->stores.empty()) {
    return std::unexpected(errors::New("customer profile summary is invalid"));
  }
  std::size_t bound_stores = 0;
  for (const CustomerProfileStoreSummary& s : summary->stores) {
    if (isBoundOwnStore(s.role, s.object_key, s.identity_mode)) ++bound_stores;
  }
  // The bound store must have as many evidence rows as there are profile dimensions, and exactly
  // one entry in the summary. If the list held four dimensions, three rows or two entries would
  // both fail. The rows are counted, not matched to dimensions by name.
  if (plan.Parameters.IncludeBoundOwnStoreData &&
      (bound_rows != customerProfileDimensions().size() || bound_stores != 1)) {
    return std::unexpected(errors::New("customer profile bound own-store coverage is invalid"));
  }
  for (const std::string& w : summary->warnings) {
    if (!strutil::Trim(w).empty()) warnings.push_back(w);
  }
  // Warnings from the evidence rows come before those of the summary, and a text present in both
  // is kept once.
  return WorkflowCustomerProfileHealth{partial, normalizedWorkflowReceiptWarnings(warnings)};
}

std::expected<std::string, errors::Error> materializeInheritedShopProductSummary(
    const ctx::Context& context, const std::string& output_dir, const std::string& inherited_status_path) {
  // The summary is computed again from the inherited status evidence and stored in this run's
  // directory under the name that the shop-product check reads. No receipt is written here, so the
  // new file isn't bound by this step.
  auto summary = SummarizeShopProductEvidence(context, inherited_status_path);
  if (!summary) return std::unexpected(summary.error());
  const std::string path = healthRunFile(output_dir, "buyer_behavior_summary.json");
  // The path is returned only after the write succeeded, so a caller that gets one can count on
  // this run having stored the summary.
  if (auto written = writeJSONAtomicContext(context, path, toJSON(*summary)); !written) {
    return std::unexpected(written.error());
  }
  return path;
}

WorkflowSupplierDiscoveryReceiptLoad LoadCompetitorWorkflowSupplierDiscoveryReceiptContext(
    const ctx::Context& context, const std::string& output_dir, std::string_view stage, const WorkflowPlan& plan) {
  // The result carries both the receipt and an error. On failure the receipt may be empty or
  // partly filled, so `err` has to be tested before any field is used.
  WorkflowSupplierDiscoveryReceiptLoad out;
  std::string name;
  if (stage == "keyword") {
    name = "keyword_supplier_discovery_receipt.json";
  } else if (stage == "product_supplier_search") {
    name = "product_supplier_search_receipt.json";
  } else {
    // An unknown stage is refused before any path is built, so a stage name never becomes part of
    // a file name.
    out.err = errors::New("unsupported supplier discovery stage " + strutil::Quote(stage));
    return out;
  }
  // A cancelled context is reported before the file is touched.
  if (errors::Error err = ContextErr(context)) {
    out.err = err;
    return out;
  }
  auto bytes = readFileContext(context, healthRunFile(output_dir, name));
  if (!bytes) {
    out.err = bytes.error();
    return out;
  }
  auto doc = healthParse(*bytes);
  if (!doc) {
    out.err = doc.error();
    return out;
  }
  // A reference into the result: fields read before a type error stay in `out` and reach the
  // caller along with the error.
  WorkflowSupplierDiscoveryReceipt& r = out.receipt;
  try {
    objectOrThrow(*doc, "receipt");
    r.schema_version = textField(*doc, "schema_version");
    r.run_id = textField(*doc, "run_id");
    r.stage = textField(*doc, "stage");
    r.query = textField(*doc, "query");
    r.requested_count = intField(*doc, "requested_count");
    r.candidate_count = intField(*doc, "candidate_count");
    r.status = textField(*doc, "status");
    r.warnings = textListField(*doc, "warnings");
    // The discovery writes its source records as objects.
    const nlohmann::json sources = anyField(*doc, "sources");
    // Null is let through and reads as no sources; any other type that isn't an array is an error.
    if (!sources.is_null() && !sources.is_array()) throw RecordTypeError{"sources"};
    // The conditional gives a temporary array that lives as long as the loop. For null it is
    // empty, so the body doesn't run.
    for (const nlohmann::json& e : sources.is_array() ? sources : nlohmann::json::array()) {
      objectOrThrow(e, "sources");
      r.sources.push_back({textField(e, "phase"), textField(e, "source"), textField(e, "status"), textField(e, "note")});
    }
    r.completed_at = textField(*doc, "completed_at");
  } catch (const RecordTypeError& e) {
    out.err = errors::New("wrong type for field " + e.field);
    return out;
  }
  // The requested count is compared with what the plan requires now, so a receipt written for a
  // requirement of 3 is refused once the plan asks for 5. A candidate count of 0 is valid; only a
  // negative one isn't.
  if (r.schema_version != "competitor_workflow_supplier_discovery_receipt/v1" || r.run_id != plan.RunID ||
      r.stage != stage || r.requested_count != CompetitorWorkflowCandidateRequirement(plan) || r.candidate_count < 0) {
    out.err = errors::New("supplier discovery receipt identity is invalid");
    return out;
  }
  // "insufficient" and "failed" are valid outcomes and return no error; the caller must look at
  // `status` to tell them from "complete". With an unknown status the receipt still comes back
  // fully decoded beside the error.
  if (r.status != "complete" && r.status != "insufficient" && r.status != "failed") {
    out.err = errors::New("supplier discovery receipt has invalid status " + strutil::Quote(r.status));
  }
  return out;
}

std::string competitorWorkflowCandidateBlockReasonForPlan(const std::string& summary_path, const WorkflowPlan& plan) {
  // A positive `SelectionCount` asks for the full requirement on each ranking separately.
  // Otherwise the rankings are pooled, which is easier to meet.
  return competitorWorkflowCandidateBlockReasonWithPolicy(
      summary_path, CompetitorWorkflowCandidateRequirement(plan), plan.Parameters.SelectionMetric,
      plan.Parameters.SelectionCount > 0 ? CandidateQuota::EachRanking : CandidateQuota::Overall);
}

std::string competitorWorkflowCandidateBlockReasonWithPolicy(const std::string& summary_path, std::int64_t required,
                                                             std::string_view metric, CandidateQuota quota) {
  auto summary = readCompetitorWorkflowCandidateSummary(summary_path);
  // An empty result means that no block reason was found, and an unreadable summary gives one too.
  // Callers can't take it as proof of enough candidates; the candidate health check is what
  // reports a bad summary.
  if (!summary) return "";
  // Any one of the three signs is enough, so a summary that says "success" but lists no suppliers
  // is blocked as well.
  if (summary->delivery_status == "success_empty" || summary->candidate_count == 0 || summary->suppliers.empty()) {
    return "no_qualified_candidates: supplier discovery returned zero candidates";
  }
  auto rankings = supplierSelectionRankings(strutil::Lower(strutil::Trim(metric)), *summary);
  // The error text for an unusable metric becomes the block reason itself, without the
  // "no_qualified_candidates" prefix of the other reasons.
  if (!rankings) return rankings.error().Text();
  const auto shortage = [&](std::string_view label, std::int64_t count) {
    return fmt::format("no_qualified_candidates: requested {} suppliers but the {} ranking returned only {}", required,
                       label, count);
  };
  const auto onRanking = [](const SupplierCandidateSummaryRow& row, const SupplierRankingSpec& ranking) {
    // Positions count from 1: a missing entry and a value of 0 or less both mean that the store
    // isn't on the ranking.
    auto it = row.source_rankings.find(ranking.Key);
    return it != row.source_rankings.end() && it->second > 0;
  };
  // A parent-stage summary is counted over all rankings together, even if the caller asked for the
  // quota on each one.
  const bool parent = strutil::Lower(healthScopeText(summary->request_scope, "discovery_stage")) == "parent";
  if (quota == CandidateQuota::Overall || parent) {
    std::int64_t count = 0;
    for (const SupplierCandidateSummaryRow& row : summary->suppliers) {
      for (const SupplierRankingSpec& ranking : *rankings) {
        // The `break` counts a row once however many rankings it is on. With rows on {A, B}, {A}
        // and {B} the count is 3, not 4. Rows are counted as listed here, while the branch below
        // counts distinct stores.
        if (onRanking(row, ranking)) {
          ++count;
          break;
        }
      }
    }
    if (count >= required) return "";
    std::string label;
    // For the pooled count the message names the joint set when the metric is "balanced",
    // otherwise the first ranking. The label only affects the text, not the decision.
    if (strutil::Lower(strutil::Trim(metric)) == "balanced") {
      label = "四榜联合候选集";
    } else if (!rankings->empty()) {
      label = rankings->front().Label;
    }
    return shortage(label, count);
  }
  // Every ranking has to meet the requirement alone, and the first one that falls short is
  // reported. With 3 required, a first ranking of 3 stores passes, and a second of 2 gives
  // "requested 3 suppliers but the ... ranking returned only 2".
  for (const SupplierRankingSpec& ranking : *rankings) {
    std::set<std::string> identities;
    for (const SupplierCandidateSummaryRow& row : summary->suppliers) {
      if (!onRanking(row, ranking)) continue;
      // Rows whose domains normalise to the same identity fill one place, and a domain that
      // normalises to nothing fills none. The set's size can therefore be smaller than the number
      // of ranked rows.
      std::string identity = normalizeSupplierSelectionIdentity(row.domain);
      if (!identity.empty()) identities.insert(std::move(identity));
    }
    if (static_cast<std::int64_t>(identities.size()) < required) {
      return shortage(ranking.Label, static_cast<std::int64_t>(identities.size()));
    }
  }
  return "";
}

}  // namespace sellbox::competitoranalysis
