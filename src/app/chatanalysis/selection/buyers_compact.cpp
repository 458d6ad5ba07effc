/*
 * Turns selected conversations into a Markdown snapshot with one entry per buyer.
 * writeBuyersCompact drives the work: it has the conversations folded into groups, has the groups
 * rendered as text, and then writes that text to a file. Grouping takes two passes joined by the
 * conversation id. The first pass reads the selected conversations and records which group each id
 * went into; the second walks the dataset's messages and uses that record to attach evidence. The
 * second pass and the evidence section depend on the request holding a messageBehavior object.
 */
#include "app/chatanalysis/selection/buyers_compact.hpp"

#include <algorithm>
#include <map>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/chatanalysis/shared/conversation_filter_support.hpp"
#include "app/chatanalysis/shared/conversation_predicates.hpp"
#include "app/chatanalysis/shared/message_intents.hpp"
#include "app/chatanalysis/shared/message_text.hpp"
#include "app/chatanalysis/shared/json_files.hpp"
#include "app/chatanalysis/ready/ready_context.hpp"
#include "app/chatanalysis/ready/render_compact.hpp"
#include "storedata/chat_values.hpp"
#include "errors/try.hpp"
#include "strutil/strutil.hpp"
#include "strutil/utf8.hpp"

namespace sellbox::app::chatanalysis {
namespace {

using jsonstrict::Member;
using jsonstrict::Value;

// mdCell takes a JSON value, so plain text is wrapped in one to get the same escaping as payload
// fields: "Z|1" becomes "Z\|1". Empty text comes out as "-", which differs from the "—" used for
// empty sets.
std::string bcCell(std::string_view text) {
  const Value v(std::string{text});
  return mdCell(&v);
}

// A value that does not convert counts as 0, so an unreadMessageCount of "x" adds nothing to a
// buyer's total instead of failing the snapshot.
std::int64_t bcInt(const Value* v) {
  auto n = storedata::chatAnalysisInt64(v);
  return n ? *n : 0;
}

// The first present value of `keys`; a text must not be blank.
const Value* bcFirstPresent(const Value& object, std::initializer_list<std::string_view> keys) {
  // The order of `keys` is their priority: the first usable one wins, whatever the later ones
  // hold.
  for (std::string_view key : keys) {
    const Value* v = Member(object, key);
    if (v == nullptr || v->is_null()) continue;
    // Only strings are tested for blankness, so a numeric 0 still counts as present.
    if (v->is_string() && strutil::Blank(v->get_ref<const std::string&>())) continue;
    return v;
  }
  return nullptr;
}

// The presence of `content` decides, not its value: a null or empty `content` still hides `text`.
// Matching and display both read through here, so the text shown is from the same field that was
// searched.
const Value* bcMessageValue(const Value& message) {
  if (message.is_object() && message.contains("content")) return &message["content"];
  return Member(message, "text");
}



// The builder and the renderer share this test, so evidence is collected and printed under the
// same condition. A null or non-object messageBehavior counts as not requested.
bool bcHasMessageBehavior(const Value& request) {
  const Value* mb = Member(request, "messageBehavior");
  return mb != nullptr && mb->is_object();
}

}  // namespace

std::string buyerCompactDisplaySet(const std::set<std::string>& values) {
  if (values.empty()) return "—";
  return strutil::Join(std::vector<std::string>(values.begin(), values.end()), ", ");
}

std::string buyerCompactMessageText(const Value& message) {
  const Value* v = bcMessageValue(message);
  std::string text;
  if (v != nullptr && v->is_string()) {
    text = v->get<std::string>();
  } else {
    // Structured content is shown as its JSON, for example {"k":1}; a message with neither field
    // is encoded as JSON null.
    text = jsonstrict::Encode(v ? *v : Value(nullptr));
  }
  // Collapsing comes before counting, so runs of spaces and line breaks do not use up the length
  // limit.
  text = strutil::Join(strutil::Fields(text), " ");
  // Length is counted in code points, so a multi-byte character is not split. A text of 360 stays
  // whole; one of 361 becomes 357 plus three dots, which is 360 again.
  if (strutil::RuneCount(text) > 360) text = strutil::RunePrefix(text, 357) + "...";
  return text;
}

// The match result names behaviours per conversation, not per message, so this searches each
// message again for the keywords. It is a plain substring search on normalised text and normalised
// keywords.
std::vector<std::string> buyerCompactMessageBehaviors(
    const Value& message, const std::vector<const MessageBehavior*>& behaviors,
    const std::set<std::string>& matched) {
  const Value* v = bcMessageValue(message);
  const std::string text = normalizedMessageFilterText(v ? *v : Value(nullptr));
  std::vector<std::string> out;
  if (strutil::Blank(text)) return out;
  for (const MessageBehavior* b : behaviors) {
    // A behaviour the conversation was not matched for is skipped even if its keyword occurs in
    // this message.
    if (b == nullptr || !matched.contains(b->id)) continue;
    for (const std::string& keyword : b->keywords) {
      const std::string k = normalizeMessageFilterText(keyword);
      // find() reports an empty string as found in any text, so a keyword that normalises to
      // nothing must not take part.
      if (!k.empty() && text.find(k) != std::string::npos) {
        out.push_back(b->id);
        // One keyword is enough; going on would list the same id again for each further hit.
        break;
      }
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::expected<std::vector<BuyerCompactGroup>, errors::Error> buildBuyerCompactGroups(
    const Value& request, const std::vector<Value>& selected, const Value* matchResult,
    const ReadyDataset& dataset) {
  std::map<std::string, std::vector<std::string>> matchedByID;
  if (matchResult != nullptr) {
    if (const Value* matches = Member(*matchResult, "matches"); matches && matches->is_array()) {
      for (const Value& m : *matches) {
        if (!m.is_object()) continue;
        const std::string id = storedata::chatAnalysisString(Member(m, "conversationId"));
        if (id.empty()) continue;
        // matchedKeywords is used as a list of behaviour ids: it is later compared with the ids of
        // MessageBehavior. A later entry for the same conversation replaces the earlier one.
        matchedByID[id] = storedata::chatAnalysisStringSlice(Member(m, "matchedKeywords"));
      }
    }
  }

  std::map<std::string, BuyerCompactGroup> groups;
  // The map iterates by key, so the order in which buyers were first seen is kept separately.
  std::vector<std::string> order;
  std::map<std::string, std::string> keyOfConversation;
  for (const Value& c : selected) {
    if (!c.is_object()) continue;
    const std::string id = storedata::chatAnalysisString(Member(c, "conversationId"));
    const std::string zel = storedata::chatAnalysisIDString(Member(c, "contactZelId"));
    const std::string name = storedata::chatAnalysisIDString(Member(c, "contactName"));
    // The contact's zel id identifies the buyer when there is one, then the lower-cased name, then
    // the conversation id. Without zel ids, "BOB" and " bob " therefore fall into one group, while
    // a conversation with neither id nor name gets a group under its own id.
    std::string key = zel;
    if (key.empty()) key = unicodeLower(name);
    if (key.empty()) key = strutil::Trim(id);
    auto [it, inserted] = groups.try_emplace(key);
    BuyerCompactGroup& g = it->second;
    // Name and zel id come from the group's first conversation. If Z1 appears as "Alice" and then
    // as "Other", the group stays "Alice".
    if (inserted) {
      g.Key = key;
      g.ContactName = name;
      g.ContactZelID = zel;
      order.push_back(key);
    }
    g.ConversationIDs.push_back(id);
    // This links the second pass to the groups, as message records carry a conversation id but no
    // buyer key.
    keyOfConversation[id] = key;
    // The pairs hold pointers to the group's sets, so the inserts below reach the group although
    // each pair is a copy.
    for (auto [field, set] : {std::pair{"country", &g.Countries}, std::pair{"contactLevel", &g.ContactLevels},
                              std::pair{"sellerZelId", &g.SellerZelIDs}}) {
      const std::string v = storedata::chatAnalysisIDString(Member(c, field));
      if (!v.empty()) set->insert(v);
    }
    g.UnreadCount += bcInt(Member(c, "unreadMessageCount"));
    // One value is taken per conversation: conversationModifyTime wins over lastActiveTime even if
    // the latter is more recent.
    if (const Value* a = bcFirstPresent(c, {"conversationModifyTime", "lastActiveTime", "latestMessageTimestamp"})) {
      const std::string active = storedata::chatAnalysisIDString(*a);
      // The comparison is textual, which follows time for values in one year-first format:
      // "2026-02-01 10:00" beats "2026-01-01 10:00".
      if (active > g.LastActive) g.LastActive = active;
    }
    if (auto m = matchedByID.find(id); m != matchedByID.end()) {
      for (const std::string& b : m->second) {
        const std::string t = strutil::Trim(b);
        if (!t.empty()) g.BehaviorIDs.insert(t);
      }
    }
  }

  if (bcHasMessageBehavior(request)) {
    const Value& mb = request["messageBehavior"];
    // The resolved selection supplies the keywords, which the match result lacks. An unknown
    // behaviour id makes the whole build fail here.
    SELLBOX_ASSIGN_OR_RETURN(
        const MessageIntentSelection selection,
        resolveMessageIntentSelection(storedata::chatAnalysisStringSlice(Member(mb, "behaviorIds")),
                                                  storedata::chatAnalysisStringSlice(Member(mb, "behaviorCategories")),
                                                  storedata::chatAnalysisString(Member(mb, "matchMode"))));
    const Value* records = Member(dataset.Messages, "conversations");
    if (records != nullptr && records->is_array()) {
      for (const Value& record : *records) {
        if (!record.is_object()) continue;
        const std::string id = storedata::chatAnalysisString(Member(record, "conversationId"));
        auto k = keyOfConversation.find(id);
        if (k == keyOfConversation.end()) continue;
        // The key was stored together with its group in the first pass, so this lookup finds an
        // existing group and does not create an empty one.
        BuyerCompactGroup& g = groups[k->second];
        // A conversation without a match entry leaves this set empty, and then none of its
        // messages can become evidence.
        std::set<std::string> matched;
        if (auto m = matchedByID.find(id); m != matchedByID.end()) {
          for (const std::string& b : m->second) matched.insert(strutil::Trim(b));
        }
        const Value* messages = Member(record, "messages");
        if (messages == nullptr || !messages->is_array()) continue;
        for (const Value& message : *messages) {
          if (!message.is_object() || resolveMessageFilterSender(message) != "buyer") continue;
          std::vector<std::string> ids = buyerCompactMessageBehaviors(message, selection.behaviors, matched);
          if (ids.empty()) continue;
          const Value* t = bcFirstPresent(message, {"time", "sendTime", "timestamp"});
          // The time is kept as the JSON value found, or null, so that its type survives until
          // rendering.
          g.Evidence.push_back({id, t ? *t : Value(nullptr), std::move(ids), buyerCompactMessageText(message)});
          // Dropping the oldest entry keeps the last three in document order, across all of the
          // buyer's conversations. Times are not compared: messages t1 to t5 leave t3, t4 and t5.
          if (g.Evidence.size() > 3) g.Evidence.erase(g.Evidence.begin());
        }
      }
    }
  }

  std::vector<BuyerCompactGroup> out;
  out.reserve(order.size());
  // Each key was added to `order` once, on insertion, so no group is moved out twice.
  for (const std::string& key : order) out.push_back(std::move(groups[key]));
  // Buyers sort by name, then zel id, then key, taking the first that is not blank. A nameless
  // buyer "aaa" thus comes before "Alice".
  auto sortText = [](const BuyerCompactGroup& g) {
    for (const std::string* s : {&g.ContactName, &g.ContactZelID, &g.Key}) {
      const std::string t = strutil::Trim(*s);
      if (!t.empty()) return unicodeLower(t);
    }
    return std::string{};
  };
  std::stable_sort(out.begin(), out.end(), [&](const auto& a, const auto& b) {
    const std::string sa = sortText(a), sb = sortText(b);
    if (sa != sb) return sa < sb;
    // Different buyers may share a name; the key, unique per group, settles their order.
    return a.Key < b.Key;
  });
  for (auto& g : out) std::sort(g.ConversationIDs.begin(), g.ConversationIDs.end());
  return out;
}

std::string renderBuyersCompact(const Value& request, const std::vector<BuyerCompactGroup>& groups,
                                            const Value& payload) {
  const bool withBehavior = bcHasMessageBehavior(request);
  // The dash stays when no behaviours were requested and also when both lists are empty.
  std::string criteria = "—";
  if (withBehavior) {
    std::vector<std::string> all = storedata::chatAnalysisStringSlice(Member(request["messageBehavior"], "behaviorIds"));
    for (std::string& c : storedata::chatAnalysisStringSlice(Member(request["messageBehavior"], "behaviorCategories"))) {
      all.push_back(std::move(c));
    }
    std::sort(all.begin(), all.end());
    if (!all.empty()) criteria = strutil::Join(all, ", ");
  }
  // Counts only string entries, so ["w", 3] gives 1; a missing or non-array member gives 0.
  auto textCount = [&](std::string_view key) {
    std::size_t n = 0;
    if (const Value* v = Member(payload, key); v && v->is_array()) {
      for (const Value& e : *v) n += e.is_string();
    }
    return n;
  };
  // buyerCount is taken from the groups, the other numbers from the payload, where a missing count
  // prints as 0.
  std::vector<std::string> lines = {
      "# Buyer Selection Snapshot",
      "",
      "- filterId: " + mdCell(Member(payload, "filter_id")),
      "- status: " + mdCell(Member(payload, "status")),
      "- description: " + mdCell(Member(request, "description")),
      fmt::format("- buyerCount: {}", groups.size()),
      fmt::format("- conversationMatchedCount: {}", bcInt(Member(payload, "conversationMatchedCount"))),
      fmt::format("- discardedNoMessageConversationCount: {}",
                  bcInt(Member(payload, "discardedNoMessageConversationCount"))),
      "- behaviorCriteria: " + bcCell(criteria),
      fmt::format("- behaviorMatchedConversationCount: {}", bcInt(Member(payload, "behaviorMatchedConversationCount"))),
      "- partial: " + mdCell(Member(payload, "partial")),
      fmt::format("- warningCount: {}", textCount("warnings")),
      fmt::format("- failureCount: {}", textCount("failures")),
      "",
      "|#|contactName|contactZelId|sellerZelIds|contactLevels|countries|conversationCount|unreadMessageCount|"
      "lastActiveTime|matchedBehaviorIds|",
      "|---|---|---|---|---|---|---|---|---|---|",
  };
  for (std::size_t i = 0; i < groups.size(); ++i) {
    const auto& g = groups[i];
    // The ten placeholders follow the column order of the table header above, so a new column has
    // to be added to the header, the separator row and here.
    lines.push_back(fmt::format("|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|", i + 1, bcCell(g.ContactName), bcCell(g.ContactZelID),
                                bcCell(buyerCompactDisplaySet(g.SellerZelIDs)),
                                bcCell(buyerCompactDisplaySet(g.ContactLevels)),
                                bcCell(buyerCompactDisplaySet(g.Countries)), g.ConversationIDs.size(),
                                g.UnreadCount, bcCell(g.LastActive),
                                bcCell(buyerCompactDisplaySet(g.BehaviorIDs))));
  }
  if (withBehavior) {
    lines.insert(lines.end(), {"", "## Matched Behavior Evidence", ""});
    for (const auto& g : groups) {
      // A buyer without evidence gets no heading, but still has a row in the main table.
      if (g.Evidence.empty()) continue;
      lines.push_back(fmt::format("### {} ({})", bcCell(g.ContactName), bcCell(g.ContactZelID)));
      lines.insert(lines.end(), {"", "|conversationId|time|matchedBehaviorIds|buyerMessage|", "|---|---|---|---|"});
      for (const auto& e : g.Evidence) {
        const std::string ids = e.BehaviorIDs.empty() ? "—" : strutil::Join(e.BehaviorIDs, ", ");
        lines.push_back(fmt::format("|{}|{}|{}|{}|", bcCell(e.ConversationID), mdCell(&e.Time), bcCell(ids),
                                    bcCell(e.Text)));
      }
      // The blank line ends this Markdown table before the next buyer's heading.
      lines.push_back("");
    }
  }
  // Lists can end in an empty line; trimming first makes the text end in exactly one newline in
  // either layout.
  std::string text = strutil::Join(lines, "\n");
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text + "\n";
}

std::expected<std::string, errors::Error> writeBuyersCompact(
    std::string_view dir, const Value& request, const std::vector<Value>& selected, const Value* matchResult,
    const Value& payload, const ReadyDataset& dataset) {
  // Grouping must succeed before the file is touched, so an unresolvable behaviour selection
  // leaves no snapshot behind.
  SELLBOX_ASSIGN_OR_RETURN(const auto groups, buildBuyerCompactGroups(request, selected, matchResult, dataset));
  const std::string path = storedata::chatAnalysisCleanSlashPath(std::string{dir} + "/buyers.compact.md");
  SELLBOX_TRY(writeWorkspaceFile(path, renderBuyersCompact(request, groups, payload), 0600));
  return path;
}

}  // namespace sellbox::app::chatanalysis
