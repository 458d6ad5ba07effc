// The render-selection-messages command: writes seller_reply/reply_messages.md, the Markdown of each requested
// buyer's selected conversations with silence fields, for the reply steps that follow.
// The current seller comes from the resolved identity file, and only that seller's conversations are replyable;
// a request naming no buyer the selection holds ends early and writes nothing.
#include "app/chatanalysis/reply/render_selection_messages_cmd.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "app/chatanalysis/shared/conversation_filter_support.hpp"
#include "app/chatanalysis/shared/flags.hpp"
#include "app/chatanalysis/shared/reasons.hpp"
#include "biztime/dates.hpp"
#include "app/chatanalysis/ready/render_compact.hpp"
#include "app/chatanalysis/reply/reply_contract.hpp"
#include "app/chatanalysis/shared/result_writer.hpp"
#include "app/chatanalysis/selection/selection_snapshot.hpp"
#include "storedata/chat_values.hpp"
#include "app/frame/output/output_helpers.hpp"
#include "app/frame/contracts/static_contracts.hpp"
#include "app/frame/commands/no_args_command.hpp"
#include "cobracmd/command.hpp"
#include "cobracmd/flags.hpp"
#include "errors/try.hpp"
#include "output/files.hpp"
#include "strutil/sha256.hpp"
#include "strutil/strutil.hpp"
#include "validate/path.hpp"

namespace sellbox::app::chatanalysis {
using namespace biztime;  // the business-zone calendar
namespace {

using RsmJSON = jsonstrict::Value;
namespace rsmfs = std::filesystem;

constexpr std::uintmax_t kRsmIdentityMaxBytes = 1048576;

errors::Error rsmInvalid(std::string message, std::string subreason = {}, std::optional<errors::Error> cause = {}) {
  errors::Options opts = {errors::WithReason(reasons::kInvalidParameterValue)};
  if (!subreason.empty()) opts.push_back(errors::WithSubreason(std::move(subreason)));
  if (cause) opts.push_back(errors::WithCause(*cause));
  return errors::NewValidation(std::move(message), opts);
}

std::string rsmStr(const RsmJSON& object, std::string_view key) {
  return storedata::chatAnalysisString(jsonstrict::Member(object, key));
}
std::string rsmID(const RsmJSON& object, std::string_view key) {
  return storedata::chatAnalysisIDString(jsonstrict::Member(object, key));
}

const RsmJSON& rsmSelected(const LoadedSelectionPair& selection) {
  static const RsmJSON empty = RsmJSON::array();
  const RsmJSON* list = jsonstrict::Member(selection.conversation.json, "conversations");
  return list != nullptr && list->is_array() ? *list : empty;
}

bool rsmPartial(const RsmJSON& document) {
  return storedata::chatAnalysisBoolDefault(jsonstrict::Member(document, "partial"), false);
}

// The selected conversation records' buyer IDs (trimmed, non-empty).
std::set<std::string, std::less<>> rsmSelectedBuyers(const RsmJSON& conversations) {
  std::set<std::string, std::less<>> out;
  for (const RsmJSON& c : conversations) {
    std::string id = rsmID(c, "contactZelId");
    if (!id.empty()) out.insert(std::move(id));
  }
  return out;
}

RsmJSON rsmStringList(const std::vector<std::string>& values) {
  RsmJSON out = RsmJSON::array();
  for (const std::string& v : values) out.push_back(v);
  return out;
}

RsmJSON rsmNoMatchPayload(std::string_view currentSeller, const std::vector<std::string>& requested,
                          const RsmJSON& ineligible, const std::vector<std::string>& notFound,
                          const RsmJSON& document) {
  RsmJSON out = RsmJSON::object();
  out["status"] = "no_match";
  out["reason"] = "no_replyable_buyers";
  out["conclusion"] = "No buyer requested by the user is eligible for reply.";
  out["artifactMode"] = "none";
  out["filter_id"] = rsmStr(document, "filterId");
  out["requestedBuyerCount"] = static_cast<std::int64_t>(requested.size());
  out["eligibleTargetCount"] = 0;
  out["ineligibleTargetCount"] = static_cast<std::int64_t>(ineligible.size());
  out["eligibleTargets"] = RsmJSON::array();
  out["ineligibleTargets"] = ineligible.is_array() ? ineligible : RsmJSON::array();
  out["notFound"] = rsmStringList(notFound);
  out["partial"] = rsmPartial(document);
  const std::string seller = strutil::Trim(currentSeller);
  if (!seller.empty()) out["currentSellerZelId"] = seller;
  return out;
}

// No requested buyer occurs in the selection: nothing to read or write.
std::optional<RsmJSON> rsmPreflightNoMatch(const std::vector<std::string>& requested, const RsmJSON& document,
                                           const RsmJSON& conversations) {
  const auto selected = rsmSelectedBuyers(conversations);
  for (const std::string& id : requested) {
    if (selected.contains(id)) return std::nullopt;
  }
  return rsmNoMatchPayload("", requested, RsmJSON::array(), requested, document);
}

// Only the JSON objects of a message list count as messages.
std::vector<RsmJSON> rsmMessageObjects(const RsmJSON* messages) {
  std::vector<RsmJSON> out;
  if (messages == nullptr || !messages->is_array()) return out;
  for (const RsmJSON& m : *messages) {
    if (m.is_object()) out.push_back(m);
  }
  return out;
}

std::string rsmCell(const RsmJSON& row, std::string_view key) { return mdCell(jsonstrict::Member(row, key)); }

// "|a|b|...|" with every cell through mdCell.
std::string rsmRow(const RsmJSON& row, std::initializer_list<std::string_view> keys) {
  std::string line = "|";
  for (std::string_view key : keys) line.append(rsmCell(row, key)).push_back('|');
  return line;
}

std::string rsmJoinLines(const std::vector<std::string>& lines) {
  std::string text = strutil::Join(lines, "\n");
  while (!text.empty() && text.back() == '\n') text.pop_back();
  text.push_back('\n');
  return text;
}

std::string rsmRenderMarkdown(const std::map<std::string, std::vector<RsmJSON>>& groups,
                              const std::vector<RsmJSON>& eligible, const RsmJSON& ineligible,
                              std::string_view currentSeller, const RsmJSON& document) {
  std::vector<std::string> conversationIDs;
  for (const RsmJSON& c : eligible) conversationIDs.push_back(rsmStr(c, "conversationId"));
  const std::string filterID = rsmStr(document, "filterId");
  const std::string seller = strutil::Trim(currentSeller);

  std::vector<std::string> lines = {
      replyMessagesMarkerLine(kChatReplyMessagesSchema, filterID, seller, conversationIDs),
      "# Selected buyer reply messages",
      "",
      "- Filter ID: `" + filterID + "`",
      "- Current seller ZelID: `" + seller + "`",
      "- Replyable conversations: " + std::to_string(eligible.size()),
      "- Not replyable conversations: " + std::to_string(ineligible.size()),
      "- Message limit: latest " + std::to_string(kChatReplyMessageRenderLimit) + " per conversation",
      "",
  };
  int number = 0;
  for (const RsmJSON& c : eligible) {
    const std::string conversationID = rsmStr(c, "conversationId");
    std::vector<RsmJSON> messages;
    if (auto it = groups.find(conversationID); it != groups.end()) messages = it->second;
    std::vector<RsmJSON> rows = compactMessageRows(messages);
    const std::size_t total = rows.size();
    const std::size_t first = total > kChatReplyMessageRenderLimit ? total - kChatReplyMessageRenderLimit : 0;
    lines.push_back("## " + std::to_string(++number) + ". " + rsmStr(c, "contactName"));
    lines.push_back("");
    lines.push_back("- contactZelId: `" + rsmID(c, "contactZelId") + "`");
    lines.push_back("- conversationId: `" + conversationID + "`");
    lines.push_back("- sellerZelId: `" + rsmID(c, "sellerZelId") + "`");
    lines.push_back(replySilenceMarkdown(c));
    lines.push_back("- messages: latest " + std::to_string(total - first) + " of " + std::to_string(total));
    lines.push_back("");
    lines.push_back("|time|from|text|");
    lines.push_back("|---|---|---|");
    for (std::size_t i = first; i < total; ++i) {
      lines.push_back(rsmRow(rows[i], {"time", "from", "text"}));
    }
    lines.push_back("");
  }
  if (!ineligible.empty()) {
    lines.push_back("## Not replyable");
    lines.push_back("");
    lines.push_back("|contactZelId|contactName|conversationId|sellerZelId|reason|");
    lines.push_back("|---|---|---|---|---|");
    for (const RsmJSON& t : ineligible) {
      lines.push_back(rsmRow(t, {"contactZelId", "contactName", "conversationId", "sellerZelId", "reason"}));
    }
    lines.push_back("");
  }
  return rsmJoinLines(lines);
}

std::string rsmSystemText(int err) { return std::strerror(err); }

}  // namespace

std::expected<void, errors::Error> validateRenderSelectionOptions(
    const RenderSelectionOptions& options) {
  if (options.ContactZelIDs.empty() == !options.AllSelected) {
    return std::unexpected(errors::NewValidation(
        "exactly one of --contact-zel-ids or --all-selected is required",
        {errors::WithReason(reasons::kConflictingFlags), errors::WithSubreason("render_selection_scope_invalid")}));
  }
  return {};
}

std::expected<std::vector<std::string>, errors::Error> renderRequestedBuyers(
    const RenderSelectionOptions& options, const jsonstrict::Value& selectedConversations) {
  std::vector<std::string> out;
  std::set<std::string, std::less<>> seen;
  auto add = [&](std::string id) {
    if (seen.insert(id).second) out.push_back(std::move(id));
  };
  if (options.AllSelected) {
    if (selectedConversations.is_array()) {
      for (const RsmJSON& c : selectedConversations) {
        std::string id = rsmID(c, "contactZelId");
        if (!id.empty()) add(std::move(id));
      }
    }
    return out;
  }
  for (const std::string& raw : options.ContactZelIDs) {
    std::string id = strutil::Trim(raw);
    if (id.empty()) return std::unexpected(rsmInvalid("--contact-zel-ids cannot contain an empty ID"));
    add(std::move(id));
  }
  return out;
}

std::expected<std::string, errors::Error> loadRenderCurrentSellerZelID(
    const RenderSelectionOptions& options, std::string_view selectionConversationPath) {
  if (strutil::Blank(options.IdentitySHA256)) {
    return std::unexpected(
        errors::NewValidation("--identity-sha256 is required when the selection contains a requested buyer",
                              {errors::WithReason(reasons::kMissingRequiredParameter),
                               errors::WithSubreason("render_selection_identity_sha256_required")}));
  }
  std::error_code ec;
  rsmfs::path selection = rsmfs::absolute(rsmfs::path(std::string(selectionConversationPath)), ec);
  if (ec) selection = rsmfs::path(std::string(selectionConversationPath));
  const rsmfs::path cleaned(validate::CleanPath(selection.generic_string()));
  const std::string derived =
      (cleaned.parent_path().parent_path().parent_path().parent_path() / "resolvedId" / "account_identity.json")
          .generic_string();
  SELLBOX_ASSIGN_OR_RETURN(const std::string safe, validate::SafeInputPathForFlag(derived, "account identity file"));
  if (safe != derived) {
    return std::unexpected(rsmInvalid("account identity file must resolve to the fixed path " + strutil::Quote(derived),
                                      "render_selection_identity_path_mismatch"));
  }
  struct stat st {};
  if (::lstat(derived.c_str(), &st) != 0) {
    const int err = errno;
    errors::Error missing =
        rsmInvalid("could not read account identity file " + strutil::Quote(derived) + ": " + rsmSystemText(err),
                   "render_selection_identity_unreadable", errors::FromErrno("lstat", derived, err));
    // The step that makes the file, at the very place it is read from.
    if (errors::Structured* s = missing.Find(); s != nullptr && err == ENOENT) {
      s->Hint = "Write it with: sellbox workflow chat-analysis resolve-id --output-file " + strutil::Quote(derived) +
                " --format json; then pass the identitySha256 it prints as --identity-sha256.";
    }
    return std::unexpected(std::move(missing));
  }
  if (!S_ISREG(st.st_mode) || static_cast<std::uintmax_t>(st.st_size) > kRsmIdentityMaxBytes) {
    return std::unexpected(rsmInvalid("account identity file must be a regular JSON file no larger than 1 MiB",
                                      "render_selection_identity_invalid_file"));
  }
  std::ifstream in(derived, std::ios::binary);
  std::ostringstream buf;
  buf << in.rdbuf();
  if (!in.good() && !in.eof()) {
    const int err = errno != 0 ? errno : EIO;
    return std::unexpected(
        rsmInvalid("could not read account identity file " + strutil::Quote(derived) + ": " + rsmSystemText(err),
                   "render_selection_identity_unreadable", errors::FromErrno("read", derived, err)));
  }
  const std::string bytes = buf.str();
  // The file may have grown between the check and the read.
  if (bytes.size() > kRsmIdentityMaxBytes) {
    return std::unexpected(rsmInvalid("account identity file must be a regular JSON file no larger than 1 MiB",
                                      "render_selection_identity_invalid_file"));
  }
  if ("sha256:" + strutil::SHA256Hex(bytes) != options.IdentitySHA256) {
    return std::unexpected(rsmInvalid("account_identity.json does not match --identity-sha256",
                                      "render_selection_identity_sha256_mismatch"));
  }
  auto decoded = jsonstrict::Decode(bytes);
  if (!decoded || !decoded->is_object()) {
    const std::string why = decoded ? std::string("not a JSON object") : decoded.error().message;
    return std::unexpected(rsmInvalid("account_identity.json is not valid JSON: " + why,
                                      "render_selection_identity_json_invalid", errors::New(why)));
  }
  auto version = storedata::chatAnalysisInt64(jsonstrict::Member(*decoded, "schemaVersion"));
  if (!version || *version != 1) {
    return std::unexpected(
        rsmInvalid("account_identity.json schemaVersion must be 1", "render_selection_identity_schema_invalid"));
  }
  const RsmJSON* self = jsonstrict::Member(*decoded, "CURRENT_SELF_ZELID");
  bool valid = self != nullptr && self->is_string();
  std::string id = valid ? self->get<std::string>() : std::string();
  valid = valid && !id.empty() && id.size() <= 20;
  for (char ch : id) valid = valid && strutil::IsASCIIDigit(ch);
  if (!valid) {
    return std::unexpected(rsmInvalid("account_identity.json CURRENT_SELF_ZELID must be a 1-20 digit JSON string",
                                      "render_selection_identity_self_invalid"));
  }
  return id;
}

jsonstrict::Value replySilenceFields(const std::vector<jsonstrict::Value>& messages,
                                                 std::chrono::system_clock::time_point now) {
  RsmJSON out = RsmJSON::object();
  auto unavailable = [&](std::string_view reason) {
    out["scenarioStatus"] = "unavailable";
    out["scenarioReason"] = reason;
    return out;
  };
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (resolveMessageFilterSender(*it) != "buyer") continue;
    auto value = firstSourceTimeValue(*it, {"time", "timestamp", "sendTime", "sentAt"});
    if (!value) return unavailable("buyer_last_message_time_missing");
    auto parsed = parseSourceTime(*value->second, value->first);
    if (!parsed) return unavailable("buyer_last_message_time_invalid");
    const ChatSilence s = CalculateSilence(chatUnixMillis(*parsed), now);
    out["scenarioStatus"] = "available";
    out["scenario"] = s.scenario;
    out["silenceLevel"] = s.level;
    out["silenceLabel"] = s.label;
    out["diffHours"] = s.hours;
    out["diffDays"] = s.hours / 24;
    out["buyerLastMessageTime"] = ClockText(s.buyerTime);
    out["calculatedAt"] = ClockText(now);
    return out;
  }
  return unavailable("buyer_message_missing");
}

std::string replySilenceMarkdown(const jsonstrict::Value& record) {
  if (rsmStr(record, "scenarioStatus") != "available") {
    return "- scenario: unavailable (" + rsmStr(record, "scenarioReason") + ")";
  }
  const double hours = storedata::chatFloat(jsonstrict::Member(record, "diffHours")).value_or(0);
  char diff[64];
  std::snprintf(diff, sizeof diff, "%.2f", hours);
  return "- scenario: `" + rsmStr(record, "scenario") + "`; silenceLevel: `" + rsmStr(record, "silenceLevel") +
         "`; silenceLabel: `" + rsmStr(record, "silenceLabel") + "`; diffHours: `" + diff + "`; calculatedAt: `" +
         rsmStr(record, "calculatedAt") + "`";
}

std::expected<jsonstrict::Value, errors::Error> renderLoadedSelectionMessagesAt(
    const RenderSelectionOptions& options, std::string_view currentSellerZelID,
    std::string_view selectionConversationPath, const LoadedSelectionPair& selection,
    std::chrono::system_clock::time_point now) {
  const RsmJSON& document = selection.conversation.json;
  const RsmJSON& conversations = rsmSelected(selection);
  SELLBOX_ASSIGN_OR_RETURN(const std::vector<std::string> requested,
                           renderRequestedBuyers(options, conversations));
  if (auto noMatch = rsmPreflightNoMatch(requested, document, conversations)) return *noMatch;
  const std::string seller = strutil::Trim(currentSellerZelID);
  if (seller.empty()) {
    return std::unexpected(
        errors::NewValidation("current seller ZelID is empty", {errors::WithReason(reasons::kSelfNotFound)}));
  }

  std::map<std::string, std::vector<RsmJSON>> groups;
  if (const RsmJSON* list = jsonstrict::Member(selection.message.json, "conversations");
      list != nullptr && list->is_array()) {
    for (const RsmJSON& g : *list) {
      if (g.is_object()) groups[rsmStr(g, "conversationId")] = rsmMessageObjects(jsonstrict::Member(g, "messages"));
    }
  }

  const std::set<std::string, std::less<>> wanted(requested.begin(), requested.end());
  std::set<std::string, std::less<>> found;
  RsmJSON eligibleTargets = RsmJSON::array();
  RsmJSON ineligibleTargets = RsmJSON::array();
  std::vector<RsmJSON> eligibleRecords;
  for (const RsmJSON& c : conversations) {
    const std::string buyer = rsmID(c, "contactZelId");
    if (!wanted.contains(buyer)) continue;
    found.insert(buyer);
    RsmJSON target = RsmJSON::object();
    target["contactZelId"] = buyer;
    target["contactName"] = rsmStr(c, "contactName");
    target["conversationId"] = rsmStr(c, "conversationId");
    target["sellerZelId"] = rsmID(c, "sellerZelId");
    const std::string conversationSeller = target["sellerZelId"].get<std::string>();
    const auto group = groups.find(target["conversationId"].get<std::string>());
    if (conversationSeller.empty() || conversationSeller != seller) {
      target["reason"] = "seller_not_current_account";
      ineligibleTargets.push_back(std::move(target));
      continue;
    }
    if (group == groups.end() || group->second.empty()) {
      target["reason"] = "messages_empty";
      ineligibleTargets.push_back(std::move(target));
      continue;
    }
    const auto count = static_cast<std::int64_t>(group->second.size());
    target["messageCount"] = count;
    target["renderedMessageCount"] = std::min<std::int64_t>(count, kChatReplyMessageRenderLimit);
    const RsmJSON silence = replySilenceFields(group->second, now);
    RsmJSON record = c.is_object() ? c : RsmJSON::object();
    for (const auto& [key, value] : silence.items()) {
      target[key] = value;
      record[key] = value;
    }
    eligibleTargets.push_back(std::move(target));
    eligibleRecords.push_back(std::move(record));
  }
  std::vector<std::string> notFound;
  for (const std::string& id : requested) {
    if (!found.contains(id)) notFound.push_back(id);
  }
  if (eligibleRecords.empty()) return rsmNoMatchPayload(seller, requested, ineligibleTargets, notFound, document);

  std::error_code ec;
  rsmfs::path selectionPath = rsmfs::absolute(rsmfs::path(std::string(selectionConversationPath)), ec);
  if (ec) selectionPath = rsmfs::path(std::string(selectionConversationPath));
  const rsmfs::path filterRoot =
      rsmfs::path(validate::CleanPath(selectionPath.generic_string())).parent_path().parent_path();
  const std::string messageFile = (filterRoot / "seller_reply" / "reply_messages.md").generic_string();
  const std::string planFile = (filterRoot / "seller_reply" / "reply_plan.json").generic_string();
  const std::string requestFile =
      (filterRoot / ".runtime" / "chat-analysis" / "prepare_reply_context.json").generic_string();

  const std::string markdown = rsmRenderMarkdown(groups, eligibleRecords, ineligibleTargets, seller, document);
  SELLBOX_TRY(writePrivateFileAtomic(messageFile, markdown));
  // The agent writes the request where it is told: its folder is there.
  SELLBOX_TRY(makePrivateParentDir(requestFile));

  RsmJSON artifact = RsmJSON::object();
  artifact["bytes"] = static_cast<std::int64_t>(markdown.size());
  artifact["sha256"] = "sha256:" + strutil::SHA256Hex(markdown);
  RsmJSON out = RsmJSON::object();
  out["status"] = ineligibleTargets.empty() && notFound.empty() ? "completed" : "partial_success";
  out["artifactMode"] = "reply";
  out["filter_id"] = rsmStr(document, "filterId");
  out["currentSellerZelId"] = seller;
  out["message_file"] = messageFile;
  out["message_artifact"] = std::move(artifact);
  out["reply_plan_file"] = planFile;
  out["reply_context_request_file"] = requestFile;
  out["eligibleTargetCount"] = static_cast<std::int64_t>(eligibleTargets.size());
  out["ineligibleTargetCount"] = static_cast<std::int64_t>(ineligibleTargets.size());
  out["eligibleTargets"] = std::move(eligibleTargets);
  out["ineligibleTargets"] = std::move(ineligibleTargets);
  out["notFound"] = rsmStringList(notFound);
  out["partial"] = rsmPartial(document);
  return out;
}

std::expected<jsonstrict::Value, errors::Error> renderLoadedSelectionMessages(
    const RenderSelectionOptions& options, std::string_view currentSellerZelID,
    std::string_view selectionConversationPath, const LoadedSelectionPair& selection) {
  return renderLoadedSelectionMessagesAt(options, currentSellerZelID, selectionConversationPath, selection,
                                                     std::chrono::system_clock::now());
}

std::expected<jsonstrict::Value, errors::Error> renderSelectionMessages(
    const RenderSelectionOptions& options, std::string_view currentSellerZelID) {
  SELLBOX_ASSIGN_OR_RETURN(const LoadedSelectionPair selection,
                           loadSelectionPair(options.SelectionConversationFile, options.SelectionToken));
  return renderLoadedSelectionMessages(options, currentSellerZelID, selection.conversationPath, selection);
}

namespace {

std::expected<RsmJSON, errors::Error> rsmRun(const RenderSelectionOptions& options) {
  SELLBOX_TRY(validateRenderSelectionOptions(options));
  SELLBOX_ASSIGN_OR_RETURN(const LoadedSelectionPair selection,
                           loadSelectionPair(options.SelectionConversationFile, options.SelectionToken));
  const RsmJSON& conversations = rsmSelected(selection);
  SELLBOX_ASSIGN_OR_RETURN(const std::vector<std::string> requested,
                           renderRequestedBuyers(options, conversations));
  if (auto noMatch = rsmPreflightNoMatch(requested, selection.conversation.json, conversations)) return *noMatch;
  SELLBOX_ASSIGN_OR_RETURN(const std::string seller,
                           loadRenderCurrentSellerZelID(options, selection.conversationPath));
  return renderLoadedSelectionMessages(options, seller, selection.conversationPath, selection);
}

}  // namespace

std::unique_ptr<cobracmd::Command> newChatAnalysisRenderSelectionMessagesCommand() {
  auto cmd = newNoArgsCommand(
      "render-selection-messages",
      "Render fixed reply_messages.md with at most the latest 20 messages per selected conversation");
  auto opts = std::make_shared<RenderSelectionOptions>();
  cobracmd::FlagSet& fs = cmd->Flags();
  fs.StringVar(&opts->SelectionConversationFile, "selection-conversation-file", "", "",
               "Exact selection_conversation.json returned by select-buyers");
  fs.StringVar(&opts->SelectionToken, flagnames::kFlagSelectionToken, "", "",
               "Exact selectionToken returned with selection_conversation.json");
  fs.StringVar(&opts->IdentitySHA256, flagnames::kFlagIdentitySha256, "", "",
               "Exact identitySha256 returned by resolve-id");
  fs.StringSliceVar(&opts->ContactZelIDs, "contact-zel-ids", "", {}, "Exact selected contact ZelIDs to render");
  fs.BoolVar(&opts->AllSelected, "all-selected", "", false,
             "Render every selected buyer handled by the current account");
  registerOutputFlagsWithDefault(*cmd, "json");

  (void)describeInputFileFlag(*cmd, "selection-conversation-file", "JSON");
  notePrintedIdFlags(*cmd, {flagnames::kFlagSelectionToken, flagnames::kFlagIdentitySha256});
  // Every selected buyer: the buyer ids a selection holds are known only
  // once select-buyers has run.
  cmd->Example = "  " + std::string(kRenderSelectionExample);
  attachStaticContract(cmd.get(), [] {
    StaticCommandContract contract;
    StaticInputFile selection = producedInputFile(
        "selection-conversation-file", "json",
        "The exact selection_conversation.json select-buyers wrote, with its selectionToken",
        std::string(kSelectBuyersExample));
    selection.ValueFrom = "selection_conversation_file";
    contract.InputFiles = {
        std::move(selection),
        printedIdInput(flagnames::kFlagSelectionToken, "The selectionToken select-buyers printed with that file",
                       std::string(kSelectBuyersExample), "selectionToken"),
        printedIdInput(flagnames::kFlagIdentitySha256,
                       "The identitySha256 resolve-id printed for the account_identity.json it wrote beside the "
                       "sessions folder",
                       std::string(kResolveIDExample), "identitySha256"),
    };
    contract.Idempotent = true;
    contract.RequiredFlags = {
        {"selection-conversation-file", true}, {"selection-token", true}, {"identity-sha256", true}};
    contract.OutputFields = {
        {"status", "string", "completed, partial_success, or no_match"},
        {"reason", "string", "Machine-readable terminal reason when status is no_match"},
        {"conclusion", "string", "User-facing conclusion when no requested buyer is replyable"},
        {"artifactMode", "string", "reply when reply artifacts are produced; none for no_match"},
        {"message_file", "string", "Exact Markdown file containing replyable conversation messages"},
        {"message_artifact", "object", "Exact bytes and SHA-256 descriptor for the rendered Markdown"},
        {"reply_plan_file", "string", "Canonical reply_plan.json path the model must write"},
        {"reply_context_request_file", "string",
         "Fixed prepare_reply_context.json path the agent writes for prepare-reply-context"},
        {"eligibleTargets", "array", "Current-account conversations that may receive replies"},
        {"ineligibleTargets", "array", "Selected conversations handled by another account or missing a seller"},
        {"notFound", "array", "Requested contact ZelIDs absent from the selection"},
    };
    contract.Constraints.push_back(oneOfFlags({"contact-zel-ids", "all-selected"}));
    contract.ExitCodes.push_back(conflictingFlagsExit());
    contract.Samples["contact-zel-ids"] = "1";
    return contract;
  });

  cmd->Run = [opts](cobracmd::Command& c, const cobracmd::Args&) -> cobracmd::Result {
    SELLBOX_ASSIGN_OR_RETURN(const RsmJSON result, rsmRun(*opts));
    return writeChatAnalysisWorkflowResult(c, result, nullptr);
  };
  return cmd;
}

}  // namespace sellbox::app::chatanalysis
