/*
 * Links a corrected command line to the call it led to, using the root command's annotations as
 * shared state. Before the call, a stored decision that passes every check becomes an intent bound
 * to the invocation. Afterwards the intent is checked against what was executed and sent, and a
 * receipt is written back to the annotations, where it can be read or cleared. A failed check
 * yields no intent or receipt and reports no error.
 */
#include "cli/compat/compat_intent.hpp"

#include <nlohmann/json.hpp>

#include "ir/command.hpp"
#include "jsonstrict/json.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::cli {

namespace {

// Returns a pointer into the root's own map, so what is written through it is visible from every
// command of the tree.
std::map<std::string, std::string>* rootAnnotations(cobracmd::Command* command) {
  if (!command) return nullptr;
  cobracmd::Command& root = command->Root();
  // A root without annotations takes part in none of this.
  return root.Annotations.empty() ? nullptr : &root.Annotations;
}

// A missing annotation and a blank one both come back empty, so callers need one test.
std::string annotation(const std::map<std::string, std::string>& annotations, std::string_view key) {
  auto it = annotations.find(std::string(key));
  return it == annotations.end() ? std::string() : strutil::Trim(it->second);
}

agentcontract::CompatibilityReceipt receiptFor(const executor::CompatibilityIntent& intent, std::string path) {
  agentcontract::CompatibilityReceipt receipt;
  receipt.Applied = true;
  receipt.RequestedPath = intent.RequestedPath;
  // The canonical command is worked out before the path is moved into the receipt on the next
  // step.
  receipt.CanonicalCommand = ir::CommandStringFromPath(path);
  receipt.ExecutedPath = std::move(path);
  receipt.Transformations = intent.Transformations;
  receipt.CatalogSource = intent.Catalog.Source;
  return receipt;
}

}  // namespace

// The first field that is not blank wins, in the order listed; with all three blank the identity
// is empty.
std::string compatibilityServiceIdentity(const ir::Product& product) {
  for (const std::string* field : {&product.ServiceName, &product.DomainName, &product.ServerKey}) {
    if (!strutil::TrimView(*field).empty()) return strutil::Trim(*field);
  }
  return {};
}

// Joins the parts with dots and skips empty ones: command "shop", group "order" and name "get"
// give "shop.order.get", and without the group "shop.get". The product ID stands in for an empty
// command.
std::string executedInvocationPath(const executor::Invocation& invocation) {
  std::string path = invocation.Product.Command.empty() ? invocation.Product.ID : invocation.Product.Command;
  if (!invocation.Tool.Group.empty()) path += "." + invocation.Tool.Group;
  if (!invocation.Tool.CLIName.empty()) path += "." + invocation.Tool.CLIName;
  return strutil::Trim(path);
}

// Yields an intent only for a decision marked safe and auto-executed, with at least one
// transformation, a requested path and all tokens consumed. Anything else, unreadable JSON
// included, gives no intent.
std::optional<executor::CompatibilityIntent> executionCompatibilityIntent(cobracmd::Command* command,
                                                                         const executor::Invocation& invocation) {
  auto* annotations = rootAnnotations(command);
  if (!annotations) return std::nullopt;
  const std::string raw = annotation(*annotations, kAnnotationCompatibilityDecision);
  if (raw.empty()) return std::nullopt;
  auto decision = jsonstrict::Decode(raw);
  if (!decision || !decision->is_object()) return std::nullopt;
  const auto& d = *decision;
  // A field that is absent or of another type reads as empty here and as false below, so the
  // string "true" does not count as a set flag.
  auto text = [&](const char* key) {
    return d.contains(key) && d[key].is_string() ? d[key].get<std::string>() : std::string();
  };
  auto flag = [&](const char* key) { return d.contains(key) && d[key].is_boolean() && d[key].get<bool>(); };
  std::vector<std::string> transformations;
  if (d.contains("transformations")) {
    if (!d["transformations"].is_array()) return std::nullopt;
    for (const auto& t : d["transformations"]) {
      // One entry that is not a string voids the decision; dropping it would leave an incomplete
      // list of transformations.
      if (!t.is_string()) return std::nullopt;
      transformations.push_back(t.get<std::string>());
    }
  }
  const std::string requested = annotation(*annotations, kAnnotationCompatibilityRequestedPath);
  if (text("mode") != "safe" || text("outcome") != "auto_execute" || transformations.empty() || requested.empty() ||
      !flag("all_tokens_consumed") || flag("parameter_loss") || flag("blocked")) {
    return std::nullopt;
  }
  executor::CompatibilityIntent intent;
  intent.RequestedPath = requested;
  // The fields from here on come from the invocation, not the decision, so that the recording step
  // can derive them again and compare.
  intent.ResolvedPath = executedInvocationPath(invocation);
  intent.Transformations = std::move(transformations);
  intent.Catalog = invocation.Catalog;
  intent.RPCName = strutil::Trim(invocation.Tool.RPCName);
  intent.ServiceIdentity = compatibilityServiceIdentity(invocation.Product);
  intent.ActionVersion = strutil::Trim(invocation.Tool.ActionVersion);
  // A trial run of the receipt: an intent that could not produce a valid payload is refused before
  // the call.
  if (!agentcontract::CompatibilityPayload(receiptFor(intent, intent.ResolvedPath))) return std::nullopt;
  return intent;
}

// Both invocations must carry the same intent, and the executed one must still match it in path,
// RPC name, service, action version and catalog. Each early return leaves an earlier receipt in
// place; only the clearing function removes it.
void recordExecutionCompatibilityReceipt(cobracmd::Command* command, const executor::Invocation& executed,
                                         const executor::Invocation& sent) {
  auto* annotations = rootAnnotations(command);
  if (!annotations || !executed.Compatibility || !sent.Compatibility) return;
  const executor::CompatibilityIntent& intent = *executed.Compatibility;
  if (!(intent == *sent.Compatibility)) return;
  const std::string path = executedInvocationPath(executed);
  // These values are derived afresh with the same helpers and trimming that built the intent, so a
  // difference means the invocation changed in between.
  if (path.empty() || path != intent.ResolvedPath || strutil::Trim(executed.Tool.RPCName) != intent.RPCName ||
      compatibilityServiceIdentity(executed.Product) != intent.ServiceIdentity ||
      strutil::Trim(executed.Tool.ActionVersion) != intent.ActionVersion || !(executed.Catalog == intent.Catalog)) {
    return;
  }
  auto payload = agentcontract::CompatibilityPayload(receiptFor(intent, path));
  if (!payload) return;
  (*annotations)[std::string(kAnnotationCompatibilityReceipt)] = jsonstrict::Encode(*payload);
}

std::optional<agentcontract::CompatibilityReceipt> executionCompatibilityReceipt(cobracmd::Command* command) {
  auto* annotations = rootAnnotations(command);
  if (!annotations) return std::nullopt;
  const std::string raw = annotation(*annotations, kAnnotationCompatibilityReceipt);
  if (raw.empty()) return std::nullopt;
  auto receipt = agentcontract::DecodeCompatibilityReceipt(raw);
  // Decoding is not enough: the receipt must also pass the payload check that was applied when it
  // was written.
  if (!receipt || !agentcontract::CompatibilityPayload(*receipt)) return std::nullopt;
  return receipt;
}

void clearExecutionCompatibilityReceipt(cobracmd::Command* command) {
  // Erasing an absent key does nothing, so this may be called when no receipt was recorded.
  if (auto* annotations = rootAnnotations(command)) annotations->erase(std::string(kAnnotationCompatibilityReceipt));
}

}  // namespace sellbox::cli
