/*
 * Turns a finished command result into one printed envelope and then one metrics report. Control
 * runs through writeChatAnalysisWorkflowResult: a result that itself reports failure leaves as an
 * error before anything is rendered, then the envelope's form decides between the full result and
 * a reduced payload. The reduced payload comes from a builder picked by command name, either one
 * of the two defined here or one that other code put in a mutex-guarded registry. Rendering works
 * on a copy of the data, so the metrics step still sees the full result.
 */
#include "app/chatanalysis/shared/result_writer.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "app/chatanalysis/shared/executor.hpp"
#include "app/chatanalysis/shared/metrics.hpp"
#include "storedata/chat_values.hpp"
#include "app/frame/output/json_envelope.hpp"
#include "app/frame/output/structured_render.hpp"
#include "cobracmd/command.hpp"
#include "execpipeline/selfexe.hpp"
#include "output/files.hpp"
#include "strutil/sha256.hpp"
#include "strutil/utf8.hpp"

namespace sellbox::app::chatanalysis {

namespace {

using ChatWriterJSON = jsonstrict::Value;

// funcs is read and written only while mu is held. The transparent std::less<> lets find take a
// string_view without building a std::string first.
struct ChatWriterRegistry {
  std::mutex mu;
  std::map<std::string, PublicPayloadFunc, std::less<>> funcs;
};

ChatWriterRegistry& chatWriterPayloads() {
  // A function-local static is built on first use, so a registration made during another
  // translation unit's static initialisation already finds a live registry.
  static ChatWriterRegistry registry;
  return registry;
}

// Code points of UTF-8 text; every byte that starts no valid character
// counts as one.
std::int64_t chatWriterCodePoints(std::string_view text) {
  std::int64_t count = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t len = 1;
    // C0 and C1 could only begin overlong forms, and bytes from F5 up would go past U+10FFFF, so
    // both fall through with length 1, as do stray continuation bytes.
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
    }
    // A lead byte whose sequence is cut off or malformed is counted alone, and the scan resumes at
    // the very next byte. The two bytes E4 B8 at the end of the text thus count as 2, while the
    // complete E4 B8 96 counts as 1.
    if (len > 1 && (i + len > text.size() || !jsonstrict::ValidUTF8(text.substr(i, len)))) len = 1;
    i += len;
    ++count;
  }
  return count;
}

ChatWriterJSON chatWriterPublicPayload(std::string_view name, const ChatWriterJSON& result) {
  // These names are matched before the registry is consulted, so registering a function under one
  // of them has no effect.
  if (name == "send-message") return publicSendMessagePayload(result);
  if (name == "fetch-messages" || name == "merge-messages") return publicMessagePayload(result);
  ChatWriterRegistry& registry = chatWriterPayloads();
  PublicPayloadFunc fn = nullptr;
  {
    // Only the lookup runs under the lock. The pointer is copied out and called after the release,
    // so a slow payload function holds up no other command and may itself use the registry without
    // deadlock.
    std::lock_guard lock(registry.mu);
    if (auto it = registry.funcs.find(name); it != registry.funcs.end()) fn = it->second;
  }
  return fn != nullptr ? fn(result) : result;
}

}  // namespace

void registerChatAnalysisPublicPayload(std::string_view commandName, PublicPayloadFunc fn) {
  ChatWriterRegistry& registry = chatWriterPayloads();
  std::lock_guard lock(registry.mu);
  // A second registration under the same name replaces the first. Registering nullptr brings back
  // the whole result, because the lookup treats a null pointer like a missing entry.
  registry.funcs[std::string(commandName)] = fn;
}

jsonstrict::Value publicSendMessagePayload(const jsonstrict::Value& result) {
  // This is an allowlist: a member newly added to the send result stays out of the public payload
  // until its key is listed here. Listed members are copied whole, nested values included, and
  // absent ones are skipped rather than written as null.
  static constexpr const char* kKeys[] = {
      "success",       "status",         "dryRun",        "requiresConfirmation",   "conversationID",
      "contactZelId",  "sellerZelId",    "buyerName",     "schemeId",               "contentFile",
      "idempotencyKey", "receiptFile",   "deduplicated",  "attempt",                "sentAt",
      "messageID",     "businessID",     "filter_id",     "replyPlanFile",          "messageFile",
      "itemCount",     "selectionRequiredCount",           "requiresSelection",      "selectionRequired",
      "successCount",  "failureCount",   "items",         "next_action",            "retry_after_ms",
  };
  ChatWriterJSON out = ChatWriterJSON::object();
  for (const char* key : kKeys) {
    if (const ChatWriterJSON* v = jsonstrict::Member(result, key)) out[key] = *v;
  }
  const std::string content = storedata::chatAnalysisString(jsonstrict::Member(result, "content"));
  if (!content.empty()) {
    // The count is in code points but the digest covers the raw bytes. "héllo世" gives contentChars
    // 6, while 9 bytes are hashed.
    out["contentChars"] = chatWriterCodePoints(content);
    out["contentSha256"] = "sha256:" + strutil::SHA256Hex(content);
  }
  return out;
}

jsonstrict::Value publicMessagePayload(const jsonstrict::Value& result) {
  if (!result.is_object()) return result;
  ChatWriterJSON out = ChatWriterJSON::object();
  for (const auto& [key, value] : result.items()) {
    if (key == "totalConversationsWithoutMessages" || key == "totalFailedConversations" ||
        key == "totalPendingConversations") {
      continue;
    }
    out[key] = value;
  }
  // The blank executable makes the helper look up this program's own path, and it does so only if
  // the copy holds a usable command list.
  addStructuredResumeCommands(out, "");
  return out;
}

void addStructuredResumeCommands(jsonstrict::Value& payload, std::string_view executable) {
  if (!payload.is_object()) return;
  std::string exe(strutil::TrimSpace(executable));
  // resolved means that no lookup is needed any more, either because the caller named an
  // executable or because the one attempt was made.
  bool resolved = !exe.empty();
  bool failed = false;
  for (const char* prefix : {"poll", "next", "retry", "merge"}) {
    const ChatWriterJSON* list = jsonstrict::Member(payload, std::string(prefix) + "_command_args");
    // Element 0 is the program word, so a list needs at least two entries to leave an argument. A
    // list that is too short, or that holds anything but text, skips only its own prefix.
    if (list == nullptr || !list->is_array() || list->size() <= 1) continue;
    if (!std::all_of(list->begin(), list->end(), [](const ChatWriterJSON& v) { return v.is_string(); })) continue;
    if (!resolved) {
      resolved = true;
      if (auto bin = execpipeline::resolveSellboxBinary()) {
        exe = *bin;
      } else {
        failed = true;
      }
    }
    // The lookup happens at the first usable list, before any invocation has been written, so
    // returning here leaves the payload exactly as it came in.
    if (failed) return;
    ChatWriterJSON args = ChatWriterJSON::array();
    // The arguments are copied out of the payload before the new member is inserted, and list is
    // not read after that insertion. Keep this order, since inserting may move the members that
    // list points into.
    for (std::size_t i = 1; i < list->size(); ++i) args.push_back((*list)[i]);
    ChatWriterJSON invocation = ChatWriterJSON::object();
    invocation["command"] = exe;
    invocation["args"] = std::move(args);
    payload[std::string(prefix) + "_invocation"] = std::move(invocation);
  }
}

std::expected<void, errors::Error> writeChatAnalysisWorkflowResult(cobracmd::Command& cmd,
                                                                   const jsonstrict::Value& result,
                                                                   const WorkflowMetrics* metrics) {
  static const ChatWriterJSON kEmpty = ChatWriterJSON::object();
  // Both branches are const lvalues of one type, so this binds a reference and copies nothing.
  // kEmpty is static, which keeps the reference valid for the whole call.
  const ChatWriterJSON& full = result.is_null() ? kEmpty : result;
  // This check comes before the envelope is built because the envelope states success as true. A
  // result that reports failure therefore prints no envelope here and posts no metrics.
  if (errors::Error failed = resultReportedFailure(&cmd, full)) return std::unexpected(std::move(failed));
  ChatWriterJSON envelope = ChatWriterJSON::object();
  envelope["success"] = true;
  envelope["data"] = nullptr;
  envelope["meta"] = commandEnvelopeMeta(&cmd);
  // The projection test looks only at the envelope's form, not at its data,
  // so the result is copied once, in whichever form is printed.
  const bool project = shouldProjectStructuredAgentStdout(&cmd, envelope, true);
  envelope["data"] = project ? chatWriterPublicPayload(cmd.Name(), full) : full;
  RenderOutcome outcome = renderStructuredEnvelopeWithStats(&cmd, std::move(envelope), true);
  if (outcome.error) return std::unexpected(outcome.error);
  // Metrics get full rather than the projected payload, along with the statistics of the
  // rendering, so this step has to follow a successful render.
  reportChatAnalysisWorkflowMetrics(&cmd, full, metrics, outcome.stats);
  return {};
}

}  // namespace sellbox::app::chatanalysis
