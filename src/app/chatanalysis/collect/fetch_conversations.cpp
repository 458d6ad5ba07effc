// The conversation collection of chat analysis: pages each account's recent conversations back through the
// window (ulvo.qk.query-recent-conversation) into one conversations file, newest first, with a compact rendering.
// Each account is fetched once and checkpointed by its window, so a rerun of the same window makes no call; the
// output and its compact file are swapped in together only after their flush, so earlier files stay whole till then.
#include "app/chatanalysis/collect/fetch_conversations.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <system_error>
#include <unordered_set>
#include <utility>

#include "app/chatanalysis/shared/reasons.hpp"
#include "app/chatanalysis/collect/chat_error_type.hpp"
#include "app/chatanalysis/shared/conversation_filter_support.hpp"
#include "app/chatanalysis/collect/date_ranges.hpp"
#include "biztime/dates.hpp"
#include "app/chatanalysis/shared/executor.hpp"
#include "app/chatanalysis/collect/failure_summary.hpp"
#include "app/chatanalysis/collect/fetch_pages.hpp"
#include "app/chatanalysis/shared/json_files.hpp"
#include "app/chatanalysis/shared/worker_pool.hpp"
#include "app/chatanalysis/collect/parts_manifest.hpp"
#include "app/chatanalysis/ready/render_compact.hpp"
#include "pathutils/pathutils.hpp"
#include "storedata/chat_values.hpp"
#include "strutil/strutil.hpp"
#include "textencoding/textencoding.hpp"

namespace sellbox::app::chatanalysis {
using namespace biztime;  // the business-zone calendar
namespace {

using FconvJSON = jsonstrict::Value;
using FconvTime = std::chrono::system_clock::time_point;

constexpr std::string_view kFconvTool = "ulvo.qk.query-recent-conversation";
constexpr int kFconvPageSize = 20;
constexpr int kFconvCheckpointVersion = 3;

const FconvJSON* fconvMember(const FconvJSON& v, std::string_view key) { return jsonstrict::Member(v, key); }

bool fconvPresent(const FconvJSON* v) { return v != nullptr && !v->is_null(); }

bool fconvAllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::vector<std::string> fconvSplitComma(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = text.find(',', start);
    std::string piece = strutil::Trim(text.substr(start, comma == std::string_view::npos ? comma : comma - start));
    if (!piece.empty()) out.push_back(std::move(piece));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}


std::int64_t fconvIntOr(const FconvJSON* v, std::int64_t fallback) {
  if (!fconvPresent(v)) return fallback;
  auto parsed = storedata::chatAnalysisInt64(v);
  return parsed ? *parsed : fallback;
}

FconvJSON fconvConversationRecord(const FconvJSON& item, const std::string& accountID, FconvTime sourceTime) {
  FconvJSON rec = FconvJSON::object();
  const auto text = [&item](const char* key) { return storedata::chatAnalysisString(fconvMember(item, key)); };
  const auto firstPresent = [&item](std::initializer_list<const char*> keys) -> const FconvJSON* {
    for (const char* key : keys) {
      const FconvJSON* v = fconvMember(item, key);
      if (fconvPresent(v)) return v;
    }
    return nullptr;
  };
  rec["chatLink"] = text("chatLink");
  rec["contactLevel"] = text("contactLevel");
  rec["contactLoginId"] = text("contactLoginId");
  rec["contactName"] = text("contactName");
  rec["contactZelId"] = storedata::chatAnalysisIDString(fconvMember(item, "contactZelId"));
  rec["conversationCreateTime"] = text("conversationCreateTime");
  rec["conversationId"] = storedata::chatAnalysisIDString(fconvMember(item, "conversationId"));
  rec["conversationModifyTime"] = text("conversationModifyTime");
  rec["country"] = storedata::chatAnalysisString(firstPresent({"contactCountry", "country"}));
  rec["customerBuyerName"] = text("customerBuyerName");
  rec["displayName"] = text("displayName");

  const std::int64_t unread = fconvIntOr(firstPresent({"unreadMessageCount", "unreadCount"}), 0);
  const FconvJSON* hasUnread = fconvMember(item, "hasUnread");
  if (hasUnread && hasUnread->is_boolean()) {
    rec["hasUnread"] = hasUnread->get<bool>();
  } else if (hasUnread && hasUnread->is_string()) {
    rec["hasUnread"] = strutil::EqualFold(hasUnread->get<std::string>(), "true");
  } else {
    rec["hasUnread"] = unread > 0;
  }
  rec["lastActiveTime"] = chatCSTDateTimeText(sourceTime);
  if (const FconvJSON* v = fconvMember(item, "latestMessageIsRead")) rec["latestMessageIsRead"] = *v;
  if (const FconvJSON* v = fconvMember(item, "latestMessageTimestamp")) rec["latestMessageTimestamp"] = *v;
  rec["sellerLoginId"] = text("sellerLoginId");
  rec["sellerName"] = text("sellerName");
  std::string seller = storedata::chatAnalysisIDString(fconvMember(item, "sellerZelId"));
  if (seller.empty()) seller = strutil::Trim(accountID);
  rec["sellerZelId"] = seller.empty() ? FconvJSON(nullptr) : FconvJSON(seller);
  rec["stage"] = text("stage");
  const FconvJSON* tags = fconvMember(item, "tags");
  rec["tags"] = tags ? *tags : FconvJSON(nullptr);
  rec["unreadMessageCount"] = unread;
  return rec;
}

FconvJSON fconvAccountValue(const std::string& account) {
  return strutil::Blank(account) ? FconvJSON(nullptr) : FconvJSON(account);
}

FconvJSON fconvFailureRecord(const std::string& account, const errors::Error& err) {
  FconvJSON rec = FconvJSON::object();
  rec["account"] = fconvAccountValue(account);
  rec["errorMsg"] = err.Text();
  rec["errorType"] = chatErrorType(err);
  return rec;
}

std::optional<errors::Error> fconvSegmentError(std::string_view what, const std::string& value) {
  auto checked = checkFileNameSegment(what, value);
  if (!checked) return checked.error();
  return std::nullopt;
}

// The output file and its compact rendering, committed together. The
// output's bytes are flushed on a second thread while the compact file is
// rendered from those same bytes and written beside it; then both are
// renamed, and the one directory flush that follows makes both renames
// durable. Until then the earlier files stay whole, and nothing is reported
// before the flush has returned.
std::expected<std::string, errors::Error> fconvWriteOutputs(const std::string& outputFile, const FconvJSON& doc,
                                                           const std::function<void()>& whileFlushing) {
  const std::string bytes = encodeJSONFile(doc);
  auto output = stageWorkspaceFile(outputFile, bytes, 0600, ChatFileFlush::DirectoryLater);
  if (!output) return std::unexpected(output.error());
  const auto flush = [&output] { return output->Flush(); };
  std::future<std::expected<void, errors::Error>> flushed;  // joined before `output` goes
  try {
    flushed = std::async(std::launch::async, flush);
  } catch (const std::system_error&) {
    flushed = std::async(std::launch::deferred, flush);  // no thread to spare: flushed in turn
  }
  // Decoded as a reader of the file decodes it, so the rendering is the
  // one the file itself gives.
  auto text = textencoding::DecodeToUTF8(bytes);
  if (!text) return std::unexpected(text.error());
  auto document = decodeJSONMap(*text);
  if (!document) return std::unexpected(document.error());
  auto compact = renderCompactFile(outputFile, *document, "", "");
  if (!compact) return std::unexpected(compact.error());
  // Made again from the output at will: only the directory is flushed.
  auto compactFile = stageWorkspaceFile(compact->path, compact->markdown, 0600, ChatFileFlush::Derived);
  if (!compactFile) return std::unexpected(compactFile.error());
  if (whileFlushing) whileFlushing();
  if (auto done = flushed.get(); !done) return std::unexpected(done.error());
  if (auto committed = output->Commit(); !committed) return std::unexpected(committed.error());
  if (auto committed = compactFile->Commit(); !committed) return std::unexpected(committed.error());
  return std::move(compact->path);
}

}  // namespace

ToolCall executorToolCall(const Executor& executor) {
  return [executor](std::string_view path, const jsonstrict::Value& params) { return executor.runTool(path, params); };
}

std::expected<std::vector<std::string>, errors::Error> mergeAccountIDArgs(
    const std::vector<std::string>& flagValues, const std::vector<std::string>& args) {
  if (args.empty()) return flagValues;
  std::vector<std::string> out = flagValues;
  for (const std::string& arg : args) {
    for (std::string& piece : fconvSplitComma(strutil::Trim(arg))) {
      if (!fconvAllDigits(piece)) {
        return std::unexpected(errors::NewValidation(
            "unexpected positional argument for fetch-conversations",
            {errors::WithReason(reasons::kInvalidParameterValue),
             errors::WithHint(
                 "Pass multiple account IDs as one quoted comma-separated value, for example --account-ids '123,456'.")}));
      }
      out.push_back(std::move(piece));
    }
  }
  return out;
}

std::vector<std::string> parseAccounts(const std::vector<std::string>& values) {
  std::vector<std::string> out;
  for (const std::string& value : values) {
    for (std::string& piece : fconvSplitComma(value)) out.push_back(std::move(piece));
  }
  return out;
}

bool nextConversationCursor(const jsonstrict::Value& page, std::int64_t cursorMS,
                                        std::int64_t windowStartMS, const std::set<std::int64_t>& used,
                                        std::int64_t& next) {
  auto parsed = storedata::chatAnalysisInt64(fconvMember(page, "nextTimeStamp"));
  if (!parsed) return false;
  const std::int64_t value = *parsed;
  if (value <= 0 || value >= cursorMS || value < windowStartMS || used.contains(value)) return false;
  next = value;
  return true;
}

bool hasExplicitEmptyLatestMessageTimestamp(const jsonstrict::Value& item) {
  const FconvJSON* v = fconvMember(item, "latestMessageTimestamp");
  if (v == nullptr) return false;
  return v->is_null() || strutil::Blank(storedata::chatAnalysisString(*v));
}

errors::Error validateConversationStringFields(const jsonstrict::Value& item) {
  for (const char* key : {"contactCountry", "contactLoginId", "contactName", "displayName", "customerBuyerName",
                          "contactLevel", "stage", "conversationCreateTime", "conversationModifyTime", "sellerName",
                          "sellerLoginId"}) {
    const FconvJSON* v = fconvMember(item, key);
    if (v && !v->is_null() && !v->is_string()) {
      return errors::New(fmt::format("conversation field {} must be a string or null", key));
    }
  }
  return {};
}

std::string checkpointTime(std::chrono::system_clock::time_point t) {
  return ClockText(t, ClockFraction::Kept);
}

bool conversationCheckpointMatches(const jsonstrict::Value& checkpoint, const std::string& accountID,
                                               std::chrono::system_clock::time_point windowStart,
                                               std::chrono::system_clock::time_point windowEnd) {
  const FconvJSON* meta = fconvMember(checkpoint, "meta");
  if (!meta || !meta->is_object()) return false;
  auto version = storedata::chatAnalysisInt64(fconvMember(*meta, "checkpointVersion"));
  if (!version || *version != kFconvCheckpointVersion) return false;
  if (storedata::chatAnalysisIDString(fconvMember(*meta, "account")) != strutil::Trim(accountID)) return false;
  if (storedata::chatAnalysisString(fconvMember(*meta, "windowStart")) != checkpointTime(windowStart)) return false;
  if (storedata::chatAnalysisString(fconvMember(*meta, "windowEnd")) != checkpointTime(windowEnd)) return false;
  const FconvJSON* list = fconvMember(checkpoint, "conversations");
  if (list && list->is_array()) return true;
  const FconvJSON* object = fconvMember(checkpoint, "object");
  if (!object || !object->is_object()) return false;
  const FconvJSON* inner = fconvMember(*object, "conversations");
  return inner && inner->is_array();
}

std::expected<std::vector<jsonstrict::Value>, errors::Error> fetchConversationsForAccount(
    const ToolCall& call, const std::string& accountID, std::chrono::system_clock::time_point windowStart,
    std::chrono::system_clock::time_point windowEnd, int pageLimit, const std::string& checkpointDir,
    std::chrono::system_clock::time_point now) {
  const std::string account = strutil::Trim(accountID);
  if (account.empty()) {
    return std::unexpected(errors::NewValidation("conversation account ID is required",
                                                 {errors::WithReason(reasons::kMissingRequiredParameter)}));
  }
  // The ID becomes a file name: it must not leave the checkpoint directory.
  if (auto bad = fconvSegmentError("account ID", account)) return std::unexpected(*bad);
  const std::string checkpointPath = pathutils::JoinPath(checkpointDir, "account_" + account + ".json");
  // A checkpoint behind a link is neither read, removed nor written: the
  // account is fetched afresh and the run goes on.
  const bool checkpointUsable = checkOutputPath(checkpointPath).has_value();
  if (auto checkpoint = checkpointUsable ? readJSONFile(checkpointPath)
                                         : std::unexpected(errors::New("checkpoint behind a link"))) {
    if (conversationCheckpointMatches(*checkpoint, account, windowStart, windowEnd)) {
      return storedata::chatAnalysisNormalizeConversationZelIDs(storedata::chatAnalysisExtractConversations(*checkpoint));
    }
    std::error_code ignored;
    std::filesystem::remove(checkpointPath, ignored);
  }

  const std::int64_t startMS = chatUnixMillis(windowStart);
  const std::int64_t endMS = chatUnixMillis(windowEnd);
  std::int64_t cursor = endMS + 1;
  std::set<std::int64_t> used{cursor};
  const std::int64_t floorMS = chatUnixMillis(imWindowFloor(now));
  int pagesLeft = pageLimit;
  std::vector<FconvJSON> records;

  while (pagesLeft > 0 && cursor >= floorMS) {
    FconvJSON params = FconvJSON::object();
    params["count"] = kFconvPageSize;
    params["domain"] = "ulvo";
    params["limitTimeStamp"] = cursor;
    params["selfZelId"] = account;
    auto reply = call(kFconvTool, params);
    if (!reply) return std::unexpected(reply.error());
    const FconvJSON& page = fetchPageData(*reply);
    const std::vector<FconvJSON> items = fetchObjectItems(page, {"conversations", "items", "list"});
    if (items.empty()) break;

    bool dated = false;
    bool notWhollyOlder = false;
    for (const FconvJSON& item : items) {
      if (errors::Error bad = validateConversationStringFields(item)) return std::unexpected(bad);
      const std::string id = storedata::chatAnalysisIDString(fconvMember(item, "conversationId"));
      if (id.empty() || hasExplicitEmptyLatestMessageTimestamp(item)) continue;
      auto when = conversationSourceTime(item);
      if (!when) {
        return std::unexpected(
            errors::Wrap(fmt::format("conversation {}: {}", strutil::Quote(id), when.error().Text()), when.error()));
      }
      dated = true;
      if (*when < windowStart) continue;
      notWhollyOlder = true;
      if (*when > windowEnd) continue;
      records.push_back(fconvConversationRecord(item, account, *when));
    }
    // Pages come newest first: a page dated wholly before the window means
    // every later page is older still.
    if (dated && !notWhollyOlder) break;
    if (!storedata::chatAnalysisBoolDefault(fconvMember(page, "hasMore"), false)) break;
    std::int64_t next = 0;
    if (!nextConversationCursor(page, cursor, startMS, used, next)) break;
    cursor = next;
    used.insert(next);
    --pagesLeft;
  }

  FconvJSON meta = FconvJSON::object();
  meta["account"] = fconvAccountValue(account);
  meta["checkpointVersion"] = kFconvCheckpointVersion;
  meta["totalConversations"] = records.size();
  meta["windowEnd"] = checkpointTime(windowEnd);
  meta["windowStart"] = checkpointTime(windowStart);
  FconvJSON doc = FconvJSON::object();
  doc["conversations"] = FconvJSON::array();
  for (const FconvJSON& r : records) doc["conversations"].push_back(r);
  doc["meta"] = std::move(meta);
  // A lost or torn checkpoint only costs a refetch (one that does not read
  // back whole is removed above), so it is not flushed.
  if (checkpointUsable) (void)writeJSONFile(checkpointPath, doc, ChatFileFlush::None);
  return records;
}

std::expected<jsonstrict::Value, errors::Error> fetchConversations(const Executor& executor,
                                                                  const FetchConversationsOptions& options,
                                                                  const std::function<void()>& whileFlushing) {
  return fetchConversationsWithTool(executorToolCall(executor), options, whileFlushing);
}

std::expected<jsonstrict::Value, errors::Error> fetchConversationsWithTool(
    const ToolCall& call, const FetchConversationsOptions& options,
    const std::function<void()>& whileFlushing) {
  const FconvTime now = options.Now == FconvTime{} ? std::chrono::system_clock::now() : options.Now;
  auto dates = resolveConversationDateRange(options.StartDate, options.EndDate, now);
  if (!dates) return std::unexpected(dates.error());
  auto window = boundConversationWindow(dates->first, dates->second, now);
  if (!window) return std::unexpected(window.error());
  const std::string startDate = chatCSTDateText(window->from);
  const std::string endDate = chatCSTDateText(window->to);

  // Each account is fetched once: a repeated ID would only duplicate records
  // and race on its checkpoint file.
  std::vector<std::string> accounts;
  {
    std::unordered_set<std::string> seen;
    for (std::string& id : parseAccounts(options.AccountIDs)) {
      if (seen.insert(id).second) accounts.push_back(std::move(id));
    }
  }
  if (accounts.empty()) {
    return std::unexpected(errors::NewValidation(
        "--account-ids is required; read CURRENT_SELF_ZELID and otherMembers from the resolve-id identity file",
        {errors::WithReason(reasons::kMissingRequiredParameter)}));
  }
  for (const std::string& id : accounts) {
    if (auto bad = fconvSegmentError("--account-ids", id)) return std::unexpected(*bad);
  }

  auto outDir = ensureChatAnalysisDir(options.OutputDir);
  if (!outDir) return std::unexpected(outDir.error());
  const std::string checkpointDir = pathutils::JoinPath(*outDir, ".temp_convs");
  if (errors::Error err = fetchMkdir(checkpointDir)) return std::unexpected(err);

  struct FconvOutcome {
    std::string account;
    std::vector<FconvJSON> records;
    errors::Error err;
  };
  std::vector<FconvOutcome> outcomes;  // in the order the tasks finished
  {
    std::mutex mu;
    std::size_t nextIndex = 0;
    const int maxParallel = std::max(options.MaxParallel, 1);
    const std::size_t workers = std::min<std::size_t>(static_cast<std::size_t>(maxParallel), accounts.size());
    const auto work = [&] {
      while (true) {
        std::string account;
        {
          std::lock_guard lock(mu);
          if (nextIndex >= accounts.size()) return;
          account = accounts[nextIndex++];
        }
        FconvOutcome outcome{account, {}, {}};
        auto fetched = fetchConversationsForAccount(call, account, window->from, window->to,
                                                    std::max(options.MaxPages, 1), checkpointDir, now);
        if (fetched) {
          outcome.records = std::move(*fetched);
        } else {
          outcome.err = fetched.error();
        }
        std::lock_guard lock(mu);
        outcomes.push_back(std::move(outcome));
      }
    };
    // One worker runs here: a thread of its own would only add its start,
    // a fresh heap arena and the join to a one-account fetch.
    runOnWorkers(workers > 1 ? workers : 0, work);
  }

  FconvJSON succeeded = FconvJSON::array();
  FconvJSON failures = FconvJSON::array();
  std::vector<FconvJSON> merged;
  for (FconvOutcome& outcome : outcomes) {
    if (outcome.err) {
      failures.push_back(fconvFailureRecord(outcome.account, outcome.err));
      continue;
    }
    succeeded.push_back(outcome.account);
    for (FconvJSON& rec : storedata::chatAnalysisNormalizeConversationZelIDs(outcome.records)) merged.push_back(std::move(rec));
  }
  // Newest first; records without a readable time keep arrival order after them.
  {
    std::vector<std::pair<std::optional<FconvTime>, FconvJSON>> keyed;
    keyed.reserve(merged.size());
    for (FconvJSON& rec : merged) {
      auto when = conversationSourceTime(rec);
      keyed.emplace_back(when ? std::optional<FconvTime>(*when) : std::nullopt, std::move(rec));
    }
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
      if (a.first && b.first) return *a.first > *b.first;
      return a.first.has_value() && !b.first.has_value();
    });
    merged.clear();
    for (auto& entry : keyed) merged.push_back(std::move(entry.second));
  }

  const std::string scope = accounts.size() == 1 ? "self" : "all";
  const std::size_t failedCount = failures.size();
  const double ratio = failureRatio(failedCount, accounts.size());

  FconvJSON meta = FconvJSON::object();
  meta["accounts"] = accounts;
  meta["endDate"] = endDate;
  meta["failureRatio"] = ratio;
  meta["scope"] = scope;
  meta["startDate"] = startDate;
  meta["succeededAccounts"] = succeeded;
  meta["totalAccounts"] = accounts.size();
  meta["totalConversations"] = merged.size();
  meta["totalFailedAccounts"] = failedCount;
  const FconvJSON doc = fetchedDocument(merged, failures, meta);

  const std::string outputFile = pathutils::JoinPath(*outDir, "conversations_" + scope + ".json");
  auto compact = fconvWriteOutputs(outputFile, doc, whileFlushing);
  if (!compact) return std::unexpected(compact.error());

  FconvJSON result = FconvJSON::object();
  result["compact_file"] = *compact;
  result["failureRatio"] = ratio;
  result["output_file"] = outputFile;
  setFetchStatus(result, failedCount, accounts.size(), false);
  result["totalAccounts"] = accounts.size();
  result["totalConversations"] = meta["totalConversations"];
  result["totalFailedAccounts"] = failedCount;
  const FconvJSON debugMeta{
      {"endDate", endDate}, {"scope", scope}, {"script", "fetch-conversations"}, {"startDate", startDate}};
  return finishFetchResult(result, failures, debugMeta,
                                       pathutils::JoinPath(*outDir, "debug_conversations_" + scope + ".json"), outputFile,
                                       *outDir, options.GenerateSidecars);
}

}  // namespace sellbox::app::chatanalysis
