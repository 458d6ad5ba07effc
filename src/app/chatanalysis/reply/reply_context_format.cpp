#include "app/chatanalysis/reply/reply_context_format.hpp"

#include <sys/stat.h>

#include <set>
#include <utility>

#include "app/chatanalysis/selection/selection_snapshot.hpp"
#include "errors/try.hpp"
#include "strutil/utf8.hpp"
#include "textencoding/textencoding.hpp"

namespace sellbox::app::chatanalysis {
namespace {

using jsonstrict::Member;
using jsonstrict::Value;

Value rfSourceJSON(const ReplyContextSource& source) {
  Value out = Value::object();
  out["status"] = source.status;
  // Tool results are free-form: keys in byte order at every level, so that
  // equal data always gives equal bytes.
  if (source.data.has_value() && !source.data->is_null()) out["data"] = jsonstrict::SortedDeep(*source.data);
  if (!source.error.empty()) out["error"] = source.error;
  return out;
}

Value rfItemJSON(const PreparedReplyContextItem& item) {
  Value out = Value::object();
  out["conversationId"] = item.conversationId;
  out["contactZelId"] = item.contactZelId;
  if (!item.prodId.empty()) out["prodId"] = item.prodId;
  if (!item.knowledgeQuery.empty()) out["knowledgeQuery"] = item.knowledgeQuery;
  if (!item.buyerCountryCode.empty()) out["buyerCountryCode"] = item.buyerCountryCode;
  if (!item.buyerCountrySource.empty()) out["buyerCountrySource"] = item.buyerCountrySource;
  out["countrySensitiveClaimsAllowed"] = item.countrySensitiveClaimsAllowed;
  out["directSendEligible"] = item.directSendEligible;
  Value sources = Value::object();
  for (const auto& [name, source] : item.sources) sources[name] = rfSourceJSON(source);
  out["sources"] = std::move(sources);
  return out;
}

// ---- strict record readers: a false return means the schema is invalid ----

// As readOptionalText, for a boolean member.
bool rfBool(const Value& object, std::string_view key, bool& out) {
  const Value* v = Member(object, key);
  if (v == nullptr || v->is_null()) return true;
  if (!v->is_boolean()) return false;
  out = v->get<bool>();
  return true;
}

bool rfArtifact(const Value& v, ReplyPlanMessageArtifact& out) {
  if (!v.is_object() || !requireKnownKeys(v, {"bytes", "sha256"})) return false;
  if (const Value* bytes = Member(v, "bytes"); bytes != nullptr && !bytes->is_null()) {
    if (!bytes->is_number_integer()) return false;
    if (bytes->is_number_unsigned() && bytes->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return false;
    out.bytes = bytes->get<std::int64_t>();
  }
  return readOptionalText(v, "sha256", out.sha256);
}

bool rfSource(const Value& v, ReplyContextSource& out) {
  if (v.is_null()) return true;
  if (!v.is_object() || !requireKnownKeys(v, {"status", "data", "error"})) return false;
  if (const Value* data = Member(v, "data"); data != nullptr && !data->is_null()) out.data = *data;
  return readOptionalText(v, "status", out.status) && readOptionalText(v, "error", out.error);
}

bool rfItem(const Value& v, PreparedReplyContextItem& out) {
  if (!v.is_object() ||
      !requireKnownKeys(v, {"conversationId", "contactZelId", "prodId", "knowledgeQuery", "buyerCountryCode",
                                        "buyerCountrySource", "countrySensitiveClaimsAllowed", "directSendEligible",
                                        "sources"})) {
    return false;
  }
  if (!readOptionalText(v, "conversationId", out.conversationId) || !readOptionalText(v, "contactZelId", out.contactZelId) ||
      !readOptionalText(v, "prodId", out.prodId) || !readOptionalText(v, "knowledgeQuery", out.knowledgeQuery) ||
      !readOptionalText(v, "buyerCountryCode", out.buyerCountryCode) || !readOptionalText(v, "buyerCountrySource", out.buyerCountrySource) ||
      !rfBool(v, "countrySensitiveClaimsAllowed", out.countrySensitiveClaimsAllowed) ||
      !rfBool(v, "directSendEligible", out.directSendEligible)) {
    return false;
  }
  if (const Value* sources = Member(v, "sources"); sources != nullptr && !sources->is_null()) {
    if (!sources->is_object()) return false;
    for (auto it = sources->begin(); it != sources->end(); ++it) {
      ReplyContextSource source;
      if (!rfSource(it.value(), source)) return false;
      out.sources[it.key()] = std::move(source);
    }
  }
  return true;
}

bool rfContext(const Value& v, PreparedReplyContext& out) {
  if (!v.is_object() ||
      !requireKnownKeys(v, {"schemaVersion", "contextMode", "enrichmentSkipped", "filterId", "deliveryMode",
                                        "messageArtifact", "currentSellerZelId", "generatedAt", "status", "sellerBasic",
                                        "items", "modelContextArtifact"})) {
    return false;
  }
  out.schemaVersion.clear();
  if (!readOptionalText(v, "schemaVersion", out.schemaVersion) || !readOptionalText(v, "contextMode", out.contextMode) ||
      !rfBool(v, "enrichmentSkipped", out.enrichmentSkipped) || !readOptionalText(v, "filterId", out.filterId) ||
      !readOptionalText(v, "deliveryMode", out.deliveryMode) || !readOptionalText(v, "currentSellerZelId", out.currentSellerZelId) ||
      !readOptionalText(v, "generatedAt", out.generatedAt) || !readOptionalText(v, "status", out.status)) {
    return false;
  }
  if (const Value* a = Member(v, "messageArtifact"); a != nullptr && !a->is_null() && !rfArtifact(*a, out.messageArtifact)) {
    return false;
  }
  if (const Value* a = Member(v, "modelContextArtifact"); a != nullptr && !a->is_null()) {
    ReplyPlanMessageArtifact artifact;
    if (!rfArtifact(*a, artifact)) return false;
    out.modelContextArtifact = std::move(artifact);
  }
  if (const Value* s = Member(v, "sellerBasic"); s != nullptr && !rfSource(*s, out.sellerBasic)) return false;
  if (const Value* items = Member(v, "items"); items != nullptr && !items->is_null()) {
    if (!items->is_array()) return false;
    for (const Value& e : *items) {
      PreparedReplyContextItem item;
      if (!rfItem(e, item)) return false;
      out.items.push_back(std::move(item));
    }
  }
  return true;
}

// Size of a regular file; nullopt when it cannot be examined.
std::optional<std::int64_t> rfFileSize(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::int64_t>(st.st_size);
}

bool rfSourceCompleted(const PreparedReplyContextItem& item, const std::string& name) {
  const auto it = item.sources.find(name);
  return it != item.sources.end() && it->second.status == "completed";
}

}  // namespace

std::string encodePreparedReplyContext(const PreparedReplyContext& context) {
  Value out = Value::object();
  out["schemaVersion"] = context.schemaVersion;
  if (!context.contextMode.empty()) out["contextMode"] = context.contextMode;
  if (context.enrichmentSkipped) out["enrichmentSkipped"] = true;
  out["filterId"] = context.filterId;
  out["deliveryMode"] = context.deliveryMode;
  out["messageArtifact"] = replyArtifactJSON(context.messageArtifact);
  out["currentSellerZelId"] = context.currentSellerZelId;
  out["generatedAt"] = context.generatedAt;
  out["status"] = context.status;
  out["sellerBasic"] = rfSourceJSON(context.sellerBasic);
  Value items = Value::array();
  for (const auto& item : context.items) items.push_back(rfItemJSON(item));
  out["items"] = std::move(items);
  if (context.modelContextArtifact.has_value()) {
    out["modelContextArtifact"] = replyArtifactJSON(*context.modelContextArtifact);
  }
  return marshalSelectionDocument(out);
}

std::expected<LoadedPreparedReplyContext, errors::Error> loadPreparedReplyContext(
    std::string_view path) {
  const std::string file{path};
  SELLBOX_TRY(requireRegularNonSymlink(file, "reply_context.json"));
  const auto size = rfFileSize(file);
  if (!size || *size > kChatPreparedReplyContextMaxBytes) {
    return std::unexpected(replyPlanContractError("reply_context.json exceeds the maximum allowed size"));
  }
  SELLBOX_ASSIGN_OR_RETURN(std::string bytes, textencoding::ReadFileUTF8(file));
  const auto decoded = decodeStrictJSON(bytes);
  LoadedPreparedReplyContext loaded;
  PreparedReplyContext& context = loaded.context;
  if (!decoded || !rfContext(*decoded, context) || context.schemaVersion != kChatPreparedReplyContextSchema ||
      context.items.empty()) {
    return std::unexpected(replyPlanContractError("reply_context.json schema is invalid"));
  }
  const auto mode = validateReplyDeliveryMode(context.deliveryMode);
  if (!mode) return std::unexpected(replyPlanContractError("reply_context.json deliveryMode is invalid"));
  context.deliveryMode = *mode;
  std::set<std::string_view> seen;
  for (const auto& item : context.items) {
    if (strutil::TrimSpace(item.conversationId).empty() || strutil::TrimSpace(item.contactZelId).empty()) {
      return std::unexpected(replyPlanContractError("reply_context.json contains an invalid item"));
    }
    if (!seen.insert(item.conversationId).second) {
      return std::unexpected(replyPlanContractError("reply_context.json contains a duplicate conversationId"));
    }
  }
  loaded.bytes = std::move(bytes);
  return loaded;
}

std::expected<void, errors::Error> validateReplyModelContext(std::string_view messageFilePath,
                                                                         const PreparedReplyContext& context) {
  if (!context.modelContextArtifact.has_value()) {
    return std::unexpected(
        replyPlanContractError("private reply context is missing its model-facing context descriptor"));
  }
  const auto slash = messageFilePath.rfind('/');
  const std::string dir = slash == std::string_view::npos ? "." : std::string{messageFilePath.substr(0, slash == 0 ? 1 : slash)};
  const std::string path = dir == "/" ? "/reply_context.md" : dir + "/reply_context.md";
  SELLBOX_TRY(requireRegularNonSymlink(path, "reply_context.md"));
  const auto size = rfFileSize(path);
  if (!size || *size > kChatReplyModelContextMaxBytes) {
    return std::unexpected(replyPlanContractError("reply_context.md exceeds the maximum allowed size"));
  }
  SELLBOX_ASSIGN_OR_RETURN(const std::string bytes, textencoding::ReadFileUTF8(path));
  if (!replyArtifactDescriptorMatches(context.modelContextArtifact->bytes,
                                                  context.modelContextArtifact->sha256, bytes)) {
    return std::unexpected(replyPlanContractError("reply_context.md does not match the private prepared context"));
  }
  return {};
}

std::expected<std::vector<std::string>, errors::Error> directSendContextTargets(
    const PreparedReplyContext& context) {
  std::vector<std::string> targets;
  bool complete = context.sellerBasic.status == "completed";
  for (const auto& item : context.items) {
    if (!item.directSendEligible) {
      return std::unexpected(replyPlanContractError(
          "reply_context.json contains a rendered conversation that is not direct-send eligible"));
    }
    targets.push_back(item.conversationId);
    if (!rfSourceCompleted(item, "buyerBasic") || (!item.prodId.empty() && !rfSourceCompleted(item, "product")) ||
        (!item.knowledgeQuery.empty() && !rfSourceCompleted(item, "knowledge"))) {
      complete = false;
    }
  }
  if (context.status != (complete ? "completed" : "partial_success")) {
    return std::unexpected(replyPlanContractError(
        "reply_context.json status is inconsistent with its direct-send eligible targets"));
  }
  return targets;
}

}  // namespace sellbox::app::chatanalysis
