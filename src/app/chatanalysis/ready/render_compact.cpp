// The compact Markdown rendering of chat analysis files: a conversations file as one table, a messages file as
// one section per conversation with its header from the conversation records, plus the failures table.
// Values print as the file holds them (numbers keep their digits); the compact file is made again from its
// input at will, so writing it flushes only its directory.
#include "app/chatanalysis/ready/render_compact.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <system_error>

#include "app/chatanalysis/shared/conversation_filter_support.hpp"
#include "app/chatanalysis/shared/json_files.hpp"
#include "storedata/chat_values.hpp"
#include "errors/try.hpp"
#include "pathutils/pathutils.hpp"
#include "strutil/strutil.hpp"
#include "textencoding/textencoding.hpp"
#include "validate/path.hpp"

namespace sellbox::app::chatanalysis {
namespace {

using CompactKeySet = std::set<std::string, std::less<>>;

// Preferred order only: chatOrderedKeys skips the names no record has and puts the remaining keys
// after these, so adding a name here moves a column rather than making it appear.
const std::vector<std::string>& compactConversationColumns() {
  static const std::vector<std::string> cols = {"conversationId", "contactName",        "contactZelId", "contactLevel",
                                                "country",        "lastActiveTime",     "unreadMessageCount",
                                                "hasUnread",      "latestMessageIsRead", "sellerZelId"};
  return cols;
}

// Works in one pass from left to right and doesn't scan inserted text again, so replacing "|" with
// an escaped "|" ends. from must not be empty: pos moves on by its length, and a zero step would
// never leave the loop.
void compactReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(s.size());
  std::size_t pos = 0;
  while (true) {
    const std::size_t hit = s.find(from, pos);
    if (hit == std::string::npos) break;
    out.append(s, pos, hit - pos);
    out.append(to);
    pos = hit + from.size();
  }
  out.append(s, pos, std::string::npos);
  s = std::move(out);
}

// The text before the extension of the last path element.
std::string_view compactWithoutExtension(std::string_view path) {
  const std::size_t slash = path.find_last_of("/\\");
  const std::size_t dot = path.rfind('.');
  // A dot before the last slash belongs to a directory, so "/a.b/messages" comes back whole, while
  // "/a.b/messages.json" gives "/a.b/messages". The result is a view into path and must not
  // outlive it.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return path;
  return path.substr(0, dot);
}

// Copies the object entries and drops others silently; a missing or non-array list gives an empty
// result, so callers need no check of their own.
std::vector<jsonstrict::Value> compactObjectItems(const jsonstrict::Value* list) {
  std::vector<jsonstrict::Value> out;
  if (!list || !list->is_array()) return out;
  for (const jsonstrict::Value& item : *list) {
    if (item.is_object()) out.push_back(item);
  }
  return out;
}

// Renderers may add blank lines after each section without tracking which is last: trailing
// newlines are cut and exactly one is put back.
std::string compactJoinLines(const std::vector<std::string>& lines) {
  std::string out = strutil::Join(lines, "\n");
  while (!out.empty() && out.back() == '\n') out.pop_back();
  out.push_back('\n');
  return out;
}

void compactAppend(std::vector<std::string>& lines, const std::vector<std::string>& more) {
  lines.insert(lines.end(), more.begin(), more.end());
}

// Both the index and the lookups in renderMessagesWithIndex take their key from here, which keeps
// an id spelled the same on both sides.
std::string compactConversationID(const jsonstrict::Value& conversation) {
  return storedata::chatAnalysisIDString(jsonstrict::Member(conversation, "conversationId"));
}

// The caller's file wins; meta.sourceConversationFile is used only when that is blank. A relative
// path from either source is resolved against the input file's directory, not the working
// directory: "conversations.json" with input "/w/messages.json" is read from
// "/w/conversations.json".
ChatConversationIndex compactIndexFromFile(const jsonstrict::Value& document, std::string_view inputPath,
                                           std::string_view conversationFile) {
  std::string source = strutil::Trim(conversationFile);
  if (source.empty()) {
    if (const jsonstrict::Value* meta = jsonstrict::Member(document, "meta"); meta && meta->is_object()) {
      source = strutil::Trim(storedata::chatAnalysisString(jsonstrict::Member(*meta, "sourceConversationFile")));
    }
  }
  if (source.empty()) return {};
  std::filesystem::path path(source);
  if (path.is_relative()) {
    const std::filesystem::path inputDir = std::filesystem::path(std::string(strutil::TrimView(inputPath))).parent_path();
    path = inputDir / path;
  }
  std::expected<jsonstrict::Value, errors::Error> conversations = readJSONFile(path.string());
  // The index only enriches headers, so an unreadable file is not an error: the messages still
  // render, with headers that show just the id.
  if (!conversations) return {};
  return indexConversationsByOccurrence(storedata::chatAnalysisExtractConversations(*conversations));
}

}  // namespace

// Missing, null and empty string all become "-", so a table cell is never blank. False and 0 are
// real values and print as such.
std::string stringifyChatValue(const jsonstrict::Value* value) {
  if (!value || value->is_null()) return "-";
  if (value->is_string()) {
    const std::string& s = value->get_ref<const std::string&>();
    return s.empty() ? "-" : s;
  }
  if (value->is_boolean()) return value->get<bool>() ? "true" : "false";
  // Decoded numbers keep the file's digits: a double only stands for a
  // literal that prints back the same.
  if (jsonstrict::IsNumber(*value)) return jsonstrict::NumberText(*value);
  if (value->is_object() || value->is_array()) {
    // Sorted keys make equal objects print the same text whatever order the file holds them in.
    jsonstrict::EncodeOptions options;
    options.sort_keys = true;
    options.escape_html = true;
    return jsonstrict::Encode(*value, options);
  }
  return storedata::chatAnalysisString(*value);
}

std::string mdCell(const jsonstrict::Value* value) {
  std::string s = stringifyChatValue(value);
  // The pair must go first: "a\r\nb" then gives one literal \n between a and b, whereas replacing
  // the single characters first would give two. Without these steps a line break in a value would
  // end the table row, and a bare "|" would start a new cell.
  compactReplaceAll(s, "\r\n", "\\n");
  compactReplaceAll(s, "\n", "\\n");
  compactReplaceAll(s, "\r", "\\n");
  compactReplaceAll(s, "|", "\\|");
  return s;
}

// For values printed outside tables, in the meta line and section headers; mdCell has already
// folded line breaks, so the value stays on its line.
std::string mdInline(const jsonstrict::Value* value) {
  std::string s = mdCell(value);
  compactReplaceAll(s, "#", "\\#");
  return s;
}

// Preferred keys that occur in some row come first in the given order, then the remaining keys
// sorted by bytes. Rows with keys b, time and a, and preferred {time, from}, give time, a, b.
// excluded overrides preferred, and no rows or only excluded keys give an empty list, which
// callers take as the cue for a placeholder line.
std::vector<std::string> chatOrderedKeys(const std::vector<jsonstrict::Value>& rows,
                                         const std::vector<std::string>& preferred, const CompactKeySet& excluded) {
  std::vector<std::string> out;
  CompactKeySet chosen;
  auto present = [&](const std::string& key) {
    for (const jsonstrict::Value& row : rows) {
      if (row.is_object() && row.contains(key)) return true;
    }
    return false;
  };
  for (const std::string& key : preferred) {
    if (excluded.contains(key) || chosen.contains(key) || !present(key)) continue;
    out.push_back(key);
    chosen.insert(key);
  }
  CompactKeySet rest;
  for (const jsonstrict::Value& row : rows) {
    if (!row.is_object()) continue;
    for (const auto& [key, unused] : row.items()) {
      if (!excluded.contains(key) && !chosen.contains(key)) rest.insert(key);
    }
  }
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

std::vector<std::string> chatMarkdownTable(const std::vector<jsonstrict::Value>& rows,
                                           const std::vector<std::string>& columns) {
  std::vector<std::string> lines;
  lines.push_back("|" + strutil::Join(columns, "|") + "|");
  lines.push_back("|" + strutil::Join(std::vector<std::string>(columns.size(), "---"), "|") + "|");
  for (const jsonstrict::Value& row : rows) {
    std::vector<std::string> cells;
    cells.reserve(columns.size());
    // Cells are looked up by column and an absent value prints "-", so each row has as many cells
    // as the header even when the records differ in shape.
    for (const std::string& key : columns) cells.push_back(mdCell(jsonstrict::Member(row, key)));
    std::string line = "|";
    line += strutil::Join(cells, "|");
    line += "|";
    lines.push_back(std::move(line));
  }
  return lines;
}

// Brings differently shaped messages to the same columns, working on copies. Row count equals
// message count, as a non-object entry becomes an empty row.
std::vector<jsonstrict::Value> compactMessageRows(const std::vector<jsonstrict::Value>& messages) {
  std::vector<jsonstrict::Value> rows;
  rows.reserve(messages.size());
  for (const jsonstrict::Value& message : messages) {
    jsonstrict::Value row = message.is_object() ? message : jsonstrict::Value::object();
    const jsonstrict::Value* text = jsonstrict::Member(row, "text");
    // content fills in only when text is missing or blank; if both have words, text stays. content
    // is then erased in either case, so it never gets a column.
    const bool textBlank = !row.contains("text") || strutil::Blank(storedata::chatAnalysisString(text));
    if (textBlank && row.contains("content")) row["text"] = row["content"];
    row.erase("content");
    // The side has to be resolved before senderRole and sender are erased, since the whole row is
    // handed to the resolver. A result other than buyer or seller leaves from as the message had
    // it.
    const std::string side = resolveMessageFilterSender(row);
    if (side == "buyer" || side == "seller") row["from"] = side;
    row.erase("senderRole");
    row.erase("sender");
    rows.push_back(std::move(row));
  }
  return rows;
}

std::string chatMetaLine(const jsonstrict::Value& document, std::string_view kind) {
  static const std::vector<std::string> conversationKeys = {
      "startDate",           "endDate",      "totalAccounts", "totalConversations", "totalMessages",
      "totalFailedAccounts", "failureRatio", "part",          "totalParts"};
  static const std::vector<std::string> messageKeys = {"startDate",
                                                       "endDate",
                                                       "totalAccounts",
                                                       "totalInputConversations",
                                                       "totalConversationsWithMessages",
                                                       "totalMessages"};
  std::vector<std::string> parts{"type=" + std::string(kind)};
  const jsonstrict::Value* meta = jsonstrict::Member(document, "meta");
  if (meta && meta->is_object()) {
    // Members print in list order, not file order, and absent ones are skipped, giving for example
    // "meta: type=conversations startDate=2024-05-01 totalConversations=2".
    for (const std::string& key : kind == "messages" ? messageKeys : conversationKeys) {
      if (meta->contains(key)) parts.push_back(key + "=" + mdInline(jsonstrict::Member(*meta, key)));
    }
    // Only the number of accounts is printed, to keep the line short; an empty list prints nothing
    // rather than 0.
    if (const jsonstrict::Value* succeeded = jsonstrict::Member(*meta, "succeededAccounts");
        succeeded && succeeded->is_array() && !succeeded->empty()) {
      parts.push_back(fmt::format("succeededAccounts={}", succeeded->size()));
    }
  }
  return "meta: " + strutil::Join(parts, " ");
}

// With no record the header is the id alone, and an empty id shows as "id=-". With one it reads
// like "id=c1 | contactName=Bo", leaving out fields the record lacks.
std::string chatConversationHeader(std::string_view conversationId, const jsonstrict::Value* record) {
  const jsonstrict::Value id(conversationId);
  std::vector<std::string> parts{"id=" + mdInline(&id)};
  if (record && record->is_object()) {
    for (const char* key : {"contactName", "contactZelId", "contactLevel", "country", "conversationModifyTime",
                            "unreadMessageCount", "hasUnread", "sellerZelId"}) {
      if (record->contains(key)) parts.push_back(std::string(key) + "=" + mdInline(jsonstrict::Member(*record, key)));
    }
  }
  return strutil::Join(parts, " | ");
}

// Without failures it returns no lines at all, so no empty heading appears. The leading blank line
// sets the heading off from the table above.
std::vector<std::string> chatRenderFailureTable(const jsonstrict::Value& document) {
  const std::vector<jsonstrict::Value> failures = compactObjectItems(jsonstrict::Member(document, "failures"));
  if (failures.empty()) return {};
  std::vector<std::string> lines{"", "## failures"};
  compactAppend(lines, chatMarkdownTable(failures, chatOrderedKeys(failures,
                                                                   {"account", "conversationId", "contactName",
                                                                    "sellerZelId", "errorType", "errorMsg"},
                                                                   {"selfZelId"})));
  return lines;
}

std::string renderConversations(const jsonstrict::Value& document) {
  std::vector<std::string> lines{chatMetaLine(document, "conversations"), ""};
  const std::vector<jsonstrict::Value> conversations = storedata::chatAnalysisExtractConversations(document);
  const std::vector<std::string> columns =
      chatOrderedKeys(conversations, compactConversationColumns(), {"chatLink", "latestMessage", "selfZelId"});
  // Empty columns cover two cases: no conversations, or records holding nothing but the excluded
  // keys.
  if (columns.empty()) {
    lines.push_back("(no conversations)");
  } else {
    compactAppend(lines, chatMarkdownTable(conversations, columns));
  }
  compactAppend(lines, chatRenderFailureTable(document));
  return compactJoinLines(lines);
}

// Keeps repeated ids as a list in file order, which the pairing by occurrence depends on: c1, c2,
// c1 gives c1 two records, first and third. Records without an id are left out, since no section
// could claim them.
ChatConversationIndex indexConversationsByOccurrence(const std::vector<jsonstrict::Value>& conversations) {
  ChatConversationIndex index;
  for (const jsonstrict::Value& conversation : conversations) {
    std::string id = compactConversationID(conversation);
    if (!id.empty()) index[id].push_back(conversation);
  }
  return index;
}

std::string renderMessagesWithIndex(const jsonstrict::Value& document, const ChatConversationIndex& index) {
  std::vector<std::string> lines{chatMetaLine(document, "messages"), ""};
  const std::vector<jsonstrict::Value> conversations = storedata::chatAnalysisExtractConversations(document);
  if (conversations.empty()) lines.push_back("(no messages)");
  std::map<std::string, std::size_t, std::less<>> occurrences;  // M per id
  // Totals are needed before the first section is written, because whether an id can be paired
  // depends on how often it occurs in the whole document.
  for (const jsonstrict::Value& conversation : conversations) ++occurrences[compactConversationID(conversation)];
  std::map<std::string, std::size_t, std::less<>> taken;
  std::size_t position = 0;
  for (const jsonstrict::Value& conversation : conversations) {
    ++position;
    const std::string id = compactConversationID(conversation);
    const jsonstrict::Value* record = nullptr;
    if (auto hit = index.find(id); hit != index.end()) {
      const std::size_t r = hit->second.size();
      // r counts the records for this id and m its sections. With r=2 and m=2 they pair in order;
      // with r=2 and m=1 the right record is unknown, so the header shows only the id. With r=1
      // and m=2 the first section takes the record and the second gets none, as next has reached
      // r.
      const std::size_t m = occurrences[id];
      // Pair by occurrence only when the pairing is unambiguous.
      if (r == 1 || (m >= 1 && r == m)) {
        std::size_t& next = taken[id];
        if (next < r) record = &hit->second[next++];
      }
    }
    lines.push_back(fmt::format("## {}. {}", position, chatConversationHeader(id, record)));
    std::vector<jsonstrict::Value> rows =
        compactMessageRows(compactObjectItems(jsonstrict::Member(conversation, "messages")));
    // The notice is built before the erase because it reports the full count. Trimming removes
    // rows from the front, so "newest" relies on the file listing messages oldest first; three
    // rows over the limit means the first three go.
    if (rows.size() > kChatCompactMessageLimit) {
      lines.push_back(fmt::format("> 共 {} 条消息；compact 仅展示最新 {} 条，已省略较早的 {} 条；完整消息请读取对应 JSON。",
                                  rows.size(), kChatCompactMessageLimit, rows.size() - kChatCompactMessageLimit));
      rows.erase(rows.begin(), rows.end() - static_cast<std::ptrdiff_t>(kChatCompactMessageLimit));
    }
    // Chosen after the trim, so a key found only in omitted messages adds no column of dashes.
    const std::vector<std::string> columns = chatOrderedKeys(rows, {"time", "from", "text"}, {"messageId", "quoteMessage"});
    if (columns.empty()) {
      lines.push_back("(no messages)");
    } else {
      compactAppend(lines, chatMarkdownTable(rows, columns));
    }
    lines.push_back("");
  }
  compactAppend(lines, chatRenderFailureTable(document));
  return compactJoinLines(lines);
}

std::string renderMessages(const jsonstrict::Value& document, std::string_view inputPath,
                                       std::string_view conversationFile) {
  return renderMessagesWithIndex(document, compactIndexFromFile(document, inputPath, conversationFile));
}

// Same rendering as renderMessages, but from conversations already in memory, so no path is
// resolved and no file is read.
std::string renderMessagesWithConversationData(const jsonstrict::Value& document,
                                                           const jsonstrict::Value& conversations) {
  return renderMessagesWithIndex(
      document, indexConversationsByOccurrence(storedata::chatAnalysisExtractConversations(conversations)));
}

// The file name decides first: "messages_ready.json" is a messages file even when its list is
// empty, where the content would give no hint. Otherwise only the first conversation is examined,
// and an empty document under another name counts as conversations.
std::string detectKind(std::string_view inputPath, const jsonstrict::Value& document) {
  const std::string_view stem = compactWithoutExtension(pathutils::BaseName(strutil::TrimView(inputPath)));
  if (stem == "messages" || strutil::StartsWith(stem, "messages_")) return "messages";
  const std::vector<jsonstrict::Value> conversations = storedata::chatAnalysisExtractConversations(document);
  if (!conversations.empty() && conversations.front().contains("messages")) return "messages";
  return "conversations";
}

// Renders and makes the target directory but doesn't write the file; that is left to the caller. A
// blank compactPath puts the result next to the input: "/w/messages.json" becomes
// "/w/messages.compact.md".
std::expected<ChatCompactRendering, errors::Error> renderCompactFile(std::string_view inputFile,
                                                                                 const jsonstrict::Value& document,
                                                                                 std::string_view compactPath,
                                                                                 std::string_view conversationFile) {
  const std::string input = strutil::Trim(inputFile);
  std::string target = strutil::Trim(compactPath);
  if (target.empty()) target = std::string(compactWithoutExtension(input)) + ".compact.md";
  std::string markdown = detectKind(input, document) == "messages"
                             ? renderMessages(document, input, conversationFile)
                             : renderConversations(document);
  SELLBOX_ASSIGN_OR_RETURN(std::string absolute, validate::AbsPath(target));
  const std::filesystem::path parent = std::filesystem::path(absolute).parent_path();
  std::error_code ec;
  // The error_code overload reports failure through ec instead of throwing, and a directory that
  // already exists is not an error.
  std::filesystem::create_directories(parent, ec);
  if (ec) return std::unexpected(errors::FromErrno("mkdir", parent.string(), ec.value()));
  return ChatCompactRendering{std::move(absolute), std::move(markdown)};
}

// Reads, renders and writes in that order, returning at the first error, so an unreadable input
// creates neither directory nor file. On success the result is the absolute path written.
std::expected<std::string, errors::Error> writeCompactFile(std::string_view inputFile,
                                                                       std::string_view compactPath,
                                                                       std::string_view conversationFile) {
  SELLBOX_ASSIGN_OR_RETURN(const jsonstrict::Value document, readJSONFile(inputFile));
  SELLBOX_ASSIGN_OR_RETURN(ChatCompactRendering compact,
                           renderCompactFile(inputFile, document, compactPath, conversationFile));
  // Rendered from the input file again at will: only its directory is
  // flushed, which also makes an input renamed just before it durable.
  SELLBOX_TRY(writeWorkspaceFile(compact.path, compact.markdown, 0600, ChatFileFlush::Derived));
  // The move is spelled out because a member of a local is not moved implicitly on return and
  // would be copied.
  return std::move(compact.path);
}

}  // namespace sellbox::app::chatanalysis
