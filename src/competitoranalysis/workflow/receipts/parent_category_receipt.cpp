// The parent-category attempts. An attempt's receipt is never rewritten; a
// rejected one stays as the record of the try, and the loader re-binds
// every attempt on disk, so a changed byte in any of them fails the stage.
#include "competitoranalysis/workflow/receipts/parent_category_receipt.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <cerrno>

#include "competitoranalysis/shared/fileops.hpp"
#include "competitoranalysis/workflow/receipts/category_receipt.hpp"
#include "competitoranalysis/workflow/state/workflow_state.hpp"
#include "competitoranalysis/workflow/workflow_artifact_binding_codec.hpp"
#include "pathutils/pathutils.hpp"
#include "strutil/strutil.hpp"
#include "strutil/utf8.hpp"

namespace sellbox::competitoranalysis {

// Ties each JSON key to its member, in the order listed. The table is built on the first call and
// lives until the program ends, so returning a reference is fine.
const auto& FieldsOf(std::type_identity<WorkflowParentCategoryReceipt>) {
  using R = WorkflowParentCategoryReceipt;
  namespace sf = jsonstrict::fields;
  // Used for the parent id, the parent level and the reason, which may be empty depending on the
  // outcome. The leaf level goes without it on purpose: a 0 there is itself a ground for rejection
  // and has to be visible in the file.
  constexpr auto omit = sf::Emit::OmitEmpty;
  static const auto table = sf::Record<R>(
      "parent_category_receipt", sf::Bytes::Frozen, sf::Member("schema_version", &R::schema_version),
      sf::Member("run_id", &R::run_id), sf::Member("plan_sha256", &R::plan_sha256),
      sf::Member("leaf_receipt_sha256", &R::leaf_receipt_sha256), sf::Member("attempt", &R::attempt),
      sf::Member("parent_category_description", &R::parent_category_description),
      sf::Member("request_sha256", &R::request_sha256), sf::Member("response_sha256", &R::response_sha256),
      sf::Member("leaf_category_id", &R::leaf_category_id), sf::Member("leaf_category_level", &R::leaf_category_level),
      sf::Member("parent_category_id", &R::parent_category_id, omit),
      sf::Member("parent_category_level", &R::parent_category_level, omit), sf::Member("status", &R::status),
      sf::Member("reason", &R::reason, omit), sf::Member("completed_at", &R::completed_at));
  return table;
}

namespace {

// The normalised `categoryDesc` of a request file; nullopt when the bytes
// are no JSON object.
std::optional<std::string> parentRequestTerm(std::string_view bytes) {
  // Has three outcomes: nullopt for bytes that are no JSON object, "" for a missing key, and
  // otherwise the normalised term. The first two both end as a mismatch, because the builder and
  // the checker refuse a blank description before they compare.
  auto doc = jsonstrict::Decode(bytes);
  if (!doc || !doc->is_object()) return std::nullopt;
  auto it = doc->find("categoryDesc");
  if (it == doc->end()) return std::string();
  // Uses the same normaliser as the builder, so a file with "LED  lighting" matches the term "LED
  // lighting". A value that is not a string is compared by its JSON text.
  return normalizeCompetitorWorkflowParentCategoryTerm(it->is_string() ? it->get<std::string>() : it->dump());
}

// The first rejection reason that applies; "" when the attempt qualifies.
std::string parentRejection(std::int64_t leaf_id, std::int64_t leaf_level, std::int64_t parent_id,
                            std::int64_t parent_level) {
  // The order decides which reason gets recorded. The leaf level comes first, since without it
  // there is nothing to measure a parent against.
  if (leaf_level <= 0) return "leaf_category_level_missing";
  if (parent_id <= 0) return "parent_category_not_inferred";
  // Asked before the levels, so an answer that repeats the leaf is reported as such even when it
  // carries a lower level.
  if (parent_id == leaf_id) return "parent_category_same_as_leaf";
  if (parent_level <= 0) return "parent_category_level_missing";
  // A smaller level is a broader category. With a leaf at level 3, a parent at 2 qualifies and one
  // at 3 does not. Only ids and levels are compared; no category tree is walked.
  if (parent_level >= leaf_level) return "parent_category_is_not_strict_ancestor";
  return "";
}

// One stored attempt, checked as a whole.
std::expected<WorkflowParentCategoryReceipt, errors::Error> parentCheckAttempt(const ctx::Context& context,
                                                                               const std::string& dir,
                                                                               const WorkflowPlan& plan,
                                                                               std::int64_t attempt,
                                                                               std::string_view bytes) {
  // Bytes that do not decode and fields that do not fit share one message. The attempt number
  // inside must equal the one in the file name, so receipt 1 copied to the name of receipt 2 is
  // refused.
  auto receipt = decodeWorkflowReceiptBytes<WorkflowParentCategoryReceipt>(bytes);
  if (!receipt || receipt->schema_version != kWorkflowParentCategoryReceiptSchema || receipt->run_id != plan.RunID ||
      receipt->attempt != attempt || strutil::Blank(receipt->parent_category_description) ||
      (receipt->status != "accepted" && receipt->status != "rejected")) {
    return std::unexpected(errors::New("parent category receipt identity is invalid"));
  }
  const std::string request = pathutils::JoinPath(dir, competitorWorkflowParentCategoryRequestName(attempt));
  // The hashes are references into the receipt, which must therefore stay in place while the table
  // is in use. The paths are held by value because JoinPath returns a new string.
  const struct {
    const char* label;
    std::string path;
    const std::string& sha256;
  } bindings[] = {
      {"plan", pathutils::JoinPath(dir, kWorkflowPlanFile), receipt->plan_sha256},
      {"leaf_receipt", pathutils::JoinPath(dir, kWorkflowCategoryReceiptFile), receipt->leaf_receipt_sha256},
      {"request", request, receipt->request_sha256},
      {"response", pathutils::JoinPath(dir, competitorWorkflowParentCategoryResponseName(attempt)),
       receipt->response_sha256},
  };
  // Compares each file's present hash with the recorded one. Rewriting the plan or the leaf
  // receipt therefore invalidates attempts made before it. A file that cannot be bound gives the
  // same error as a changed one, and the table order decides which label is named.
  for (const auto& b : bindings) {
    auto bound = competitorWorkflowDeliveryArtifact(b.path);
    if (!bound || bound->SHA256 != b.sha256) {
      return std::unexpected(errors::New(fmt::format("parent category {} binding is invalid", b.label)));
    }
  }
  // The hash shows that the request file is unchanged; this shows that it asked for the term the
  // receipt claims. A failed read leaves term empty and ends in the same error.
  auto request_bytes = readFileContext(context, request);
  std::optional<std::string> term;
  if (request_bytes) term = parentRequestTerm(*request_bytes);
  if (!term || *term != receipt->parent_category_description) {
    return std::unexpected(errors::New("parent category request does not match receipt description"));
  }
  // No hash covers the receipt itself, so the conditions for acceptance are tested again on its
  // own numbers. With a leaf at level 3, a parent level edited from 1 to 3 is caught here.
  // Rejected receipts skip this, as their parent id or level may be 0.
  if (receipt->status == "accepted" &&
      (receipt->parent_category_id <= 0 || receipt->parent_category_id == receipt->leaf_category_id ||
       receipt->parent_category_level <= 0 || receipt->leaf_category_level <= 0 ||
       receipt->parent_category_level >= receipt->leaf_category_level)) {
    return std::unexpected(errors::New("accepted parent category receipt is not a strict ancestor"));
  }
  return receipt;
}

}  // namespace

nlohmann::ordered_json toJSON(const WorkflowParentCategoryReceipt& receipt) {
  return jsonstrict::fields::Encode(receipt);
}

std::string competitorWorkflowParentCategoryRequestName(std::int64_t attempt) {
  // Requests sit in a subdirectory, while responses and receipts lie directly in the run
  // directory.
  return fmt::format("mcp-requests/parent-category-infer-attempt-{}.json", attempt);
}

std::string competitorWorkflowParentCategoryResponseName(std::int64_t attempt) {
  return fmt::format("parent-category-infer-response-attempt-{}.json", attempt);
}

std::string competitorWorkflowParentCategoryReceiptName(std::int64_t attempt) {
  // The loader finds attempts by this name alone. With another pattern, stored receipts would
  // count as attempts never made, which is not an error there.
  return fmt::format("parent_category_infer_attempt_{}_receipt.json", attempt);
}

std::string normalizeCompetitorWorkflowParentCategoryTerm(std::string_view term) {
  // Turns "  LED \t lighting  " into "LED lighting". A term of nothing but white space comes out
  // empty, which is how the builder recognises it.
  return strutil::Join(strutil::SpaceFields(term), " ");
}

// Checks its arguments before it looks at the run directory, so a bad attempt number is reported
// even when no leaf receipt exists. It only returns the receipt; storing it under the attempt's
// receipt name is up to the caller.
std::expected<WorkflowParentCategoryReceipt, errors::Error> BuildCompetitorWorkflowParentCategoryReceiptContext(
    const ctx::Context& context, const std::string& output_dir, const WorkflowPlan& plan, std::int64_t attempt,
    std::string_view term, std::string_view response) {
  if (auto valid = ValidateCompetitorWorkflowPlan(plan); !valid) return std::unexpected(valid.error());
  if (attempt < 1 || attempt > kWorkflowParentCategoryAttempts) {
    return std::unexpected(errors::New("parent category attempt is outside the bounded retry budget"));
  }
  const std::string normalized = normalizeCompetitorWorkflowParentCategoryTerm(term);
  // The limit applies to the normalised term and counts code points, so 80 Chinese characters pass
  // although they take 240 bytes.
  if (normalized.empty() || strutil::RuneCount(normalized) > kWorkflowParentCategoryTermMax) {
    return std::unexpected(errors::New("parent category description must be one concise term"));
  }
  // Only asks for valid JSON. An answer without a category, such as {"success":false}, gets
  // through and becomes a rejected receipt further down.
  if (response.empty() || !jsonstrict::Decode(response)) {
    return std::unexpected(errors::New("parent category receipt requires one valid JSON response"));
  }
  auto dir = canonicalCompetitorWorkflowOutputDir(output_dir);
  if (!dir) return std::unexpected(dir.error());
  // The leaf is the measure for the parent, so its receipt has to hold before anything is compared
  // with it.
  auto leaf = LoadAndValidateCompetitorWorkflowCategoryReceiptContext(context, *dir, plan);
  if (!leaf) return std::unexpected(errors::Wrapf("validate leaf category receipt", leaf.error()));
  auto leaf_response = readFileContext(context, pathutils::JoinPath(*dir, kWorkflowCategoryResponseFile));
  if (!leaf_response) return std::unexpected(errors::Wrapf("read leaf category response", leaf_response.error()));
  // A leaf receipt without a level falls back to the raw leaf response. If that has none either,
  // the attempt is recorded as rejected and does not fail with an error.
  const std::int64_t leaf_level = leaf->category_level > 0
                                      ? leaf->category_level
                                      : competitorWorkflowCategoryLevel(*leaf_response, leaf->category_id);
  // This hash and the three after it are the ones parentCheckAttempt computes again on every load.
  auto plan_file = competitorWorkflowDeliveryArtifact(pathutils::JoinPath(*dir, kWorkflowPlanFile));
  if (!plan_file) return std::unexpected(errors::Wrapf("bind parent category plan", plan_file.error()));
  auto leaf_file = competitorWorkflowDeliveryArtifact(pathutils::JoinPath(*dir, kWorkflowCategoryReceiptFile));
  if (!leaf_file) return std::unexpected(errors::Wrapf("bind parent category leaf receipt", leaf_file.error()));
  const std::string request_path = pathutils::JoinPath(*dir, competitorWorkflowParentCategoryRequestName(attempt));
  auto request = competitorWorkflowDeliveryArtifact(request_path);
  if (!request) return std::unexpected(errors::Wrapf("bind parent category request", request.error()));
  auto request_bytes = readFileContext(context, request_path);
  if (!request_bytes) return std::unexpected(errors::Wrapf("read parent category request", request_bytes.error()));
  // Without this, a receipt could pair a description with a request for something else, and the
  // loader would then refuse it.
  if (auto requested = parentRequestTerm(*request_bytes); !requested || *requested != normalized) {
    return std::unexpected(errors::New("parent category request does not match proposed description"));
  }
  // The hash is taken from the file, but the ids below come from the response argument, so the
  // caller has to pass the same text it wrote.
  auto response_file = competitorWorkflowDeliveryArtifact(
      pathutils::JoinPath(*dir, competitorWorkflowParentCategoryResponseName(attempt)));
  if (!response_file) return std::unexpected(errors::Wrapf("bind parent category response", response_file.error()));

  WorkflowParentCategoryReceipt receipt;
  receipt.schema_version = std::string(kWorkflowParentCategoryReceiptSchema);
  receipt.run_id = plan.RunID;
  receipt.plan_sha256 = plan_file->SHA256;
  receipt.leaf_receipt_sha256 = leaf_file->SHA256;
  receipt.attempt = attempt;
  // Stored in normalised form because the loader compares it with the normalised request term.
  receipt.parent_category_description = normalized;
  receipt.request_sha256 = request->SHA256;
  receipt.response_sha256 = response_file->SHA256;
  receipt.leaf_category_id = leaf->category_id;
  receipt.leaf_category_level = leaf_level;
  // Takes one category from the response: if the list holds 7 and then 5, the attempt is judged on
  // 7 and the 5 is not tried.
  receipt.parent_category_id = competitorWorkflowCategoryIDFromRaw(response);
  receipt.parent_category_level = competitorWorkflowCategoryLevel(response, receipt.parent_category_id);
  receipt.reason =
      parentRejection(leaf->category_id, leaf_level, receipt.parent_category_id, receipt.parent_category_level);
  // An empty reason and "accepted" always go together here.
  receipt.status = receipt.reason.empty() ? "accepted" : "rejected";
  receipt.completed_at = competitorWorkflowReceiptTime();
  return receipt;
}

std::expected<std::vector<WorkflowParentCategoryReceipt>, errors::Error>
LoadCompetitorWorkflowParentCategoryReceiptsContext(const ctx::Context& context, const std::string& output_dir,
                                                    const WorkflowPlan& plan) {
  auto dir = canonicalCompetitorWorkflowOutputDir(output_dir);
  if (!dir) return std::unexpected(dir.error());
  std::vector<WorkflowParentCategoryReceipt> out;
  // Walks the whole budget, so the result holds zero, one or two receipts in attempt order.
  for (std::int64_t attempt = 1; attempt <= kWorkflowParentCategoryAttempts; ++attempt) {
    auto bytes =
        readFileContext(context, pathutils::JoinPath(*dir, competitorWorkflowParentCategoryReceiptName(attempt)));
    if (!bytes) {
      // Only a missing file means that the attempt was not made; any other read error stops the
      // load.
      if (!errors::Is(bytes.error(), errors::Condition::NotExist)) return std::unexpected(bytes.error());
      if (attempt == 1) {
        // Without a first receipt there must be no second. Looking at number 2 alone is enough for
        // a budget of two attempts; a larger budget would need more checks here.
        const std::string second = pathutils::JoinPath(*dir, competitorWorkflowParentCategoryReceiptName(2));
        struct stat st {};
        // Uses lstat so that even a dangling link under that name counts as present.
        if (::lstat(second.c_str(), &st) == 0) {
          return std::unexpected(errors::New("parent category attempt receipts are not sequential"));
        }
        // Any failure other than "no such file" leaves open whether a second receipt exists, so it
        // is reported.
        if (errno != ENOENT) return std::unexpected(errors::FromErrno("lstat", second, errno));
      }
      continue;
    }
    // A rejected attempt goes through the same check, and its failure discards what was loaded so
    // far.
    auto receipt = parentCheckAttempt(context, *dir, plan, attempt, *bytes);
    if (!receipt) return std::unexpected(receipt.error());
    out.push_back(std::move(*receipt));
  }
  return out;
}

std::expected<WorkflowParentCategoryReceipt, errors::Error> LoadAcceptedCompetitorWorkflowParentCategoryReceiptContext(
    const ctx::Context& context, const std::string& output_dir, const WorkflowPlan& plan) {
  // All attempts are validated before one is picked, so a damaged second attempt fails the call
  // even if the first was accepted.
  auto receipts = LoadCompetitorWorkflowParentCategoryReceiptsContext(context, output_dir, plan);
  if (!receipts) return std::unexpected(receipts.error());
  for (auto& receipt : *receipts) {
    if (receipt.status == "accepted") return std::move(receipt);
  }
  return std::unexpected(errors::New("no accepted parent category receipt"));
}

std::expected<WorkflowParentCategoryResolution, errors::Error> ResolveCompetitorWorkflowParentCategoryContext(
    const ctx::Context& context, const std::string& output_dir, const WorkflowPlan& plan) {
  auto leaf = LoadAndValidateCompetitorWorkflowCategoryReceiptContext(context, output_dir, plan);
  if (!leaf) return std::unexpected(leaf.error());
  // A leaf that names itself as parent is treated as naming none.
  if (leaf->parent_category_id > 0 && leaf->parent_category_id != leaf->category_id) {
    return WorkflowParentCategoryResolution{leaf->parent_category_id, std::string(kWorkflowCategoryReceiptFile)};
  }
  // Reached only when the leaf names no usable parent. Otherwise the attempts are not read, and
  // damaged ones do not matter.
  auto accepted = LoadAcceptedCompetitorWorkflowParentCategoryReceiptContext(context, output_dir, plan);
  if (!accepted) return std::unexpected(accepted.error());
  // The name is rebuilt from the attempt number, which the loader has matched with the file it
  // came from.
  return WorkflowParentCategoryResolution{accepted->parent_category_id,
                                          competitorWorkflowParentCategoryReceiptName(accepted->attempt)};
}

}  // namespace sellbox::competitoranalysis
