// The message collection of chat analysis: for each conversation, reads its messages over the time window in
// three slices (ulvo.qk.list-conversation-msg-time-range), by a pool of workers, into one messages file.
// Each finished conversation is checkpointed under .temp_msgs, keyed by its exact window bounds so a rerun reuses
// only what covers the same window; a run that hits its time budget reports the rest as not reached.
#include "app/chatanalysis/collect/fetch_messages_core.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <filesystem>
#include <mutex>
#include <thread>
#include <utility>

#include "app/chatanalysis/collect/buyer_message_fetch.hpp"
#include "app/chatanalysis/collect/chat_error_type.hpp"
#include "app/chatanalysis/collect/date_ranges.hpp"
#include "app/chatanalysis/shared/reasons.hpp"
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
#include "cli/tool_run.hpp"
#include "strutil/hand_off.hpp"
#include "strutil/sha256.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::app::chatanalysis {
using namespace biztime;  // the business-zone calendar
namespace {

using FmsgJSON = jsonstrict::Value;
using FmsgTime = std::chrono::system_clock::time_point;

constexpr std::string_view kFmsgTool = "ulvo.qk.list-conversation-msg-time-range";
// Each conversation costs this many tool calls, unless its checkpoint answers it or a slice fails.
constexpr int kFmsgSlices = 3;
// Takes effect when the chunk size option is below 1.
constexpr int kFmsgDefaultChunk = 20;
// The two messages tell apart where the budget ran out: here the conversation was never handed to
// a worker, while in the next one a worker had already taken it.
constexpr const char* kFmsgBeforeEnqueue = "max run seconds reached before enqueue";
constexpr const char* kFmsgBeforeStart = "max run seconds reached before this conversation";

const FmsgJSON* fmsgMember(const FmsgJSON& v, std::string_view key) { return jsonstrict::Member(v, key); }
// A missing member and an explicit JSON null count alike as absent.
bool fmsgPresent(const FmsgJSON* v) { return v != nullptr && !v->is_null(); }

// Carries the Canceled condition, so callers can tell a cancellation from a failed collection
// without reading the text.
errors::Error fmsgCanceled() { return errors::WithCondition("context canceled", errors::Condition::Canceled); }

// Copies the members in sorted key order, so the result does not depend on the order in which the
// code filled them in. The argument must be an object.
FmsgJSON fmsgSorted(const FmsgJSON& obj) {
  FmsgJSON out = FmsgJSON::object();
  for (const std::string& key : jsonstrict::SortedKeys(obj)) out[key] = obj.at(key);
  return out;
}

// The last instant the end date covers and the first of the start date:
// when the window has exactly these bounds it is fixed by its dates alone.
bool fmsgWindowFromDates(FmsgTime start, FmsgTime end) {
  // Going through the date text and back drops the time of day, which leaves midnight CST of that
  // day.
  auto startDay = chatParseCSTDate(chatCSTDateText(start));
  auto endDay = chatParseCSTDate(chatCSTDateText(end));
  if (!startDay || !endDay) return false;
  // For an end date of 2026-03-30 this is 23:59:59.999 of that day. A window that ends at noon
  // fails the comparison below and counts as cut.
  const FmsgTime lastInstant = chatCSTAddDays(*endDay, 1) - std::chrono::milliseconds(1);
  return start == *startDay && end == lastInstant;
}

// One message entry, or nullopt when the message is outside the window or
// carries no usable time.
std::optional<FmsgJSON> fmsgEntry(const FmsgJSON& message, const std::string& contactID, std::int64_t startMS,
                                  std::int64_t endMS) {
  FmsgJSON entry = FmsgJSON::object();
  auto ts = storedata::chatAnalysisInt64(fmsgMember(message, "timestamp"));
  // A missing, zero or negative timestamp does not drop the message. It falls through to the text
  // fields further down.
  if (ts && *ts >= 1) {
    // Both bounds belong to the window, so a message at exactly startMS or endMS is kept.
    if (*ts < startMS || *ts > endMS) return std::nullopt;
    if (contactID.empty()) {
      entry["from"] = "unknown";
    } else {
      // Whoever is not the contact counts as the seller, and that includes a message whose sender
      // is missing.
      entry["from"] = storedata::chatAnalysisIDString(fmsgMember(message, "senderZelId")) == contactID ? "buyer" : "seller";
    }
    const FmsgJSON* content = fmsgMember(message, "content");
    entry["text"] = content ? *content : FmsgJSON(nullptr);
    entry["time"] = chatCSTDateTimeText(chatInstantFromUnixMillis(*ts));
    return entry;
  }
  // Reached for messages without a positive timestamp. Their time text is taken over as it stands,
  // and a message without one can't be placed and is dropped.
  const std::string time = storedata::chatAnalysisString(fmsgMember(message, "time"));
  if (time.empty()) return std::nullopt;
  const std::string from = storedata::chatAnalysisString(fmsgMember(message, "from"));
  entry["from"] = from.empty() ? "unknown" : from;
  const FmsgJSON* text = fmsgMember(message, "text");
  // text wins over content, but a null text does not hide a content that is there.
  if (!fmsgPresent(text)) text = fmsgMember(message, "content");
  entry["text"] = fmsgPresent(text) ? *text : FmsgJSON(nullptr);
  entry["time"] = time;
  return entry;
}

// Buyer snapshot runs may write their final file only as messages.json
// beside the buyer's conversations file.
std::expected<void, errors::Error> fmsgWriteBuyerMessagesAtomic(const std::string& conversationsFile,
                                                                const std::string& outputFile, const FmsgJSON& doc) {
  return writeBuyerMessageJSONAtomic(conversationsFile, outputFile, doc);
}

// Records the buyer's final output in a manifest written by this run.
std::expected<void, errors::Error> fmsgAnnotateBuyerManifest(const std::string& manifestPath,
                                                             const FetchMessagesOptions& options) {
  return annotateBuyerFetchManifest(manifestPath, options);
}

// What a worker tells the collecting thread about one conversation. Record, Failure and Pending
// carry their JSON in value, and Error carries err. A conversation without messages in the window
// produces no report at all.
struct FmsgReport {
  enum class Kind { Record, Failure, Pending, Error } kind = Kind::Record;
  FmsgJSON value;
  errors::Error err;
};

}  // namespace

// Cuts the window into at most n consecutive slices that include both ends and neither overlap nor
// leave a gap. The first slices take the remainder: 0 to 9 in three has length 10, base 3 and
// extra 1, which gives 0-3, 4-6 and 7-9.
std::vector<std::pair<std::int64_t, std::int64_t>> splitTimeRangeMS(std::chrono::system_clock::time_point start,
                                                                                std::chrono::system_clock::time_point end,
                                                                                int n) {
  std::vector<std::pair<std::int64_t, std::int64_t>> out;
  const std::int64_t s = chatUnixMillis(start);
  const std::int64_t e = chatUnixMillis(end);
  // A reversed window or a count below 1 gives no slices, so the caller's loop makes no calls.
  if (e < s || n <= 0) return out;
  // The end is inclusive, hence the 1: a window with equal bounds is one millisecond long.
  const std::int64_t length = e - s + 1;
  const std::int64_t base = length / n;
  const std::int64_t extra = length % n;
  std::int64_t from = s;
  for (int i = 0; i < n; ++i) {
    const std::int64_t len = base + (i < extra ? 1 : 0);
    // Happens when there are more slices than milliseconds. Two milliseconds in three slices have
    // lengths 1, 1 and 0, so two ranges come back.
    if (len == 0) continue;
    out.emplace_back(from, from + len - 1);
    from += len;
  }
  return out;
}

// The name and ID are copied as the input has them, or set to null when missing, so that a failure
// can be traced to its conversation even if the input was incomplete. The seller ID is turned into
// text.
jsonstrict::Value messageFailure(const jsonstrict::Value& conversation, const std::string& errorType,
                                             const std::string& errorText) {
  FmsgJSON rec = FmsgJSON::object();
  const FmsgJSON* contactName = fmsgMember(conversation, "contactName");
  const FmsgJSON* conversationId = fmsgMember(conversation, "conversationId");
  rec["contactName"] = contactName ? *contactName : FmsgJSON(nullptr);
  rec["conversationId"] = conversationId ? *conversationId : FmsgJSON(nullptr);
  rec["errorMsg"] = errorText;
  rec["errorType"] = errorType;
  rec["sellerZelId"] = storedata::chatAnalysisIDString(fmsgMember(conversation, "sellerZelId"));
  return rec;
}

// Tells the output of an earlier split from a full conversation list. fetchMessagesWithTool uses
// it to avoid splitting a part again, so both numbers must be present and positive.
bool isConversationPart(const jsonstrict::Value& document) {
  const FmsgJSON* meta = fmsgMember(document, "meta");
  if (!meta || !meta->is_object()) return false;
  auto part = storedata::chatAnalysisInt64(fmsgMember(*meta, "part"));
  auto total = storedata::chatAnalysisInt64(fmsgMember(*meta, "totalParts"));
  return part && total && *part > 0 && *total > 0;
}

// The name is a hash, so its length is fixed and no character of the conversation ID can reach the
// file system. Changing the pieces of the key or their order would leave existing checkpoints
// unfound and have their conversations fetched again.
std::string messageCheckpointName(const jsonstrict::Value& conversation,
                                              std::chrono::system_clock::time_point windowStart,
                                              std::chrono::system_clock::time_point windowEnd) {
  std::string key = fmt::format("{}:{}:{}:{}", strutil::Trim(storedata::chatAnalysisString(fmsgMember(conversation, "conversationId"))),
                                chatCSTDateText(windowStart), chatCSTDateText(windowEnd),
                                storedata::chatAnalysisIDString(fmsgMember(conversation, "sellerZelId")));
  // A window cut at "now" (or at the rolling floor) moves with every run;
  // keying it by its exact bounds keeps a rerun from reusing a checkpoint
  // that misses messages that arrived since.
  if (!fmsgWindowFromDates(windowStart, windowEnd)) {
    // A window over whole days has a key of ID, start date, end date and seller. One that stops at
    // noon gets both bounds in milliseconds as well, so a run an hour later builds another name.
    key += fmt::format(":{}:{}", chatUnixMillis(windowStart), chatUnixMillis(windowEnd));
  }
  return "conv_" + strutil::MD5Hex(key) + ".json";
}

// Answers from the checkpoint if it can, otherwise asks for the slices in order and keeps the
// usable messages. An empty optional means that the window held none, which is not an error. The
// directory must exist already, and the caller creates it.
std::expected<std::optional<jsonstrict::Value>, errors::Error> fetchMessagesForConversation(
    const ToolCall& call, const jsonstrict::Value& conversation,
    std::chrono::system_clock::time_point windowStart, std::chrono::system_clock::time_point windowEnd,
    const std::string& checkpointDir) {
  const std::string conversationID = strutil::Trim(storedata::chatAnalysisString(fmsgMember(conversation, "conversationId")));
  if (conversationID.empty()) return std::unexpected(errors::New("conversationId is empty"));
  const std::string sellerID = storedata::chatAnalysisIDString(fmsgMember(conversation, "sellerZelId"));
  const std::string contactID = storedata::chatAnalysisIDString(fmsgMember(conversation, "contactZelId"));
  // Without both IDs the sides of the conversation can't be told apart, so no call is made. The
  // wording matters: chatErrorType sorts errors by their text, and this one is meant to come out
  // as permission_denied.
  if (sellerID.empty() || contactID.empty()) {
    return std::unexpected(errors::New(
        "permission denied: current login identity is not authorized to access this conversation: trusted "
        "sellerZelId or contactZelId is missing"));
  }

  const std::string checkpointPath =
      pathutils::JoinPath(checkpointDir, messageCheckpointName(conversation, windowStart, windowEnd));
  // The file name already ties the checkpoint to the conversation and window, so only its shape is
  // checked here. A file without a message list or conversation ID is removed and the conversation
  // fetched anew.
  if (auto checkpoint = readJSONFile(checkpointPath)) {
    const FmsgJSON* messages = fmsgMember(*checkpoint, "messages");
    if (messages && messages->is_array() && !storedata::chatAnalysisString(fmsgMember(*checkpoint, "conversationId")).empty()) {
      return std::optional<FmsgJSON>(std::move(*checkpoint));
    }
    std::error_code ignored;
    // A failed removal is ignored, since the fetch goes ahead either way.
    std::filesystem::remove(checkpointPath, ignored);
  }

  // These are the bounds of the whole window. Messages are checked against them, not against the
  // slice that returned them.
  const std::int64_t startMS = chatUnixMillis(windowStart);
  const std::int64_t endMS = chatUnixMillis(windowEnd);
  std::vector<FmsgJSON> entries;
  for (const auto& [from, to] : splitTimeRangeMS(windowStart, windowEnd, kFmsgSlices)) {
    FmsgJSON params = FmsgJSON::object();
    params["conversationId"] = conversationID;
    params["domain"] = "ulvo";
    params["endTime"] = to;
    params["selfZelId"] = sellerID;
    params["startTime"] = from;
    auto reply = call(kFmsgTool, params);
    // One failed slice gives up the conversation, including what earlier slices returned. No
    // checkpoint is written, so a rerun starts again with the first slice.
    if (!reply) return std::unexpected(reply.error());
    // The reply may carry its list under one of several names.
    for (const FmsgJSON& message : fetchObjectItems(fetchPageData(*reply), {"messages", "items", "list"})) {
      if (auto entry = fmsgEntry(message, contactID, startMS, endMS)) entries.push_back(std::move(*entry));
    }
  }
  // Compares the time texts, whose order from year down to second makes text order the order in
  // time. Messages with the same text stay in the order in which they arrived, which needs the
  // stable sort.
  std::stable_sort(entries.begin(), entries.end(), [](const FmsgJSON& a, const FmsgJSON& b) {
    return storedata::chatAnalysisString(fmsgMember(a, "time")) < storedata::chatAnalysisString(fmsgMember(b, "time"));
  });
  // Nothing is checkpointed for an empty window, so a rerun asks for this conversation again.
  if (entries.empty()) return std::optional<FmsgJSON>();

  FmsgJSON record = FmsgJSON::object();
  record["conversationId"] = conversationID;
  record["messages"] = FmsgJSON::array();
  for (FmsgJSON& entry : entries) record["messages"].push_back(std::move(entry));
  // Comes after the last slice, so a checkpoint never stands for a partly read window. If it can't
  // be written, the conversation counts as failed although its messages were read.
  if (auto written = writeJSONFile(checkpointPath, record); !written) {
    return std::unexpected(written.error());
  }
  return std::optional<FmsgJSON>(std::move(record));
}

std::expected<jsonstrict::Value, errors::Error> fetchMessages(const Executor& executor,
                                                             const FetchMessagesOptions& options) {
  // Takes the executor's own context if it has one and the command's otherwise, so that cancelling
  // either kind of run reaches the workers.
  const ctx::Context context = executor.ctx ? *executor.ctx : cli::CommandContext();
  return fetchMessagesWithTool(executorToolCall(executor), context, options);
}

// Runs in one of two ways. A long list is split into part files and the call returns at once with
// a manifest and no messages. Otherwise a pool fetches the conversations, and the reports are
// gathered into the messages file, with a manifest for those the time budget left out.
std::expected<jsonstrict::Value, errors::Error> fetchMessagesWithTool(const ToolCall& call,
                                                                     const ctx::Context& context,
                                                                     const FetchMessagesOptions& options) {
  const std::stop_token stop = context.StopToken();
  // Checked before the input is read, so a cancelled run leaves no files or directories.
  if (stop.stop_requested()) return std::unexpected(fmsgCanceled());

  const std::string inputFile = strutil::Trim(options.InputFile);
  auto input = readJSONFile(inputFile);
  if (!input) return std::unexpected(input.error());
  // The workers get pointers into this vector, so it must stay unchanged until the pool has ended.
  const std::vector<FmsgJSON> conversations = storedata::chatAnalysisExtractConversations(*input);
  auto context2 = storedata::chatAnalysisParseConversationContext(inputFile, *input);
  if (!context2) return std::unexpected(context2.error());
  const std::string scope = context2->scope;
  // The scope names the output and debug files.
  if (auto ok = checkFileNameSegment("conversation scope", scope); !ok) {
    return std::unexpected(ok.error());
  }

  // A default time point stands for "not set" and means the real clock. Tests can pass a fixed
  // time.
  const FmsgTime now = options.Now == FmsgTime{} ? std::chrono::system_clock::now() : options.Now;
  auto window = boundMessageWindow(context2->startDate, context2->endDate, now);
  if (!window) return std::unexpected(window.error());
  // The reported dates are those of the bounded window, which can be narrower than the dates named
  // in the input file.
  const std::string startDate = chatCSTDateText(window->from);
  const std::string endDate = chatCSTDateText(window->to);

  auto outDir = ensureChatAnalysisDir(options.OutputDir);
  if (!outDir) return std::unexpected(outDir.error());

  const std::int64_t chunk = options.ChunkSize < 1 ? kFmsgDefaultChunk : options.ChunkSize;
  // With the default chunk of 20, a list of 45 conversations is split and a list of 20 is not. A
  // file that is itself a part is fetched even if it is longer than the chunk, otherwise resuming
  // could split without end.
  if (chunk < static_cast<std::int64_t>(conversations.size()) && !isConversationPart(*input)) {
    auto manifest = splitConversations(inputFile, *outDir, chunk);
    if (!manifest) return std::unexpected(manifest.error());
    const std::string manifestPath = storedata::chatAnalysisString(fmsgMember(*manifest, "manifest_file"));
    if (auto annotated = fmsgAnnotateBuyerManifest(manifestPath, options); !annotated) {
      return std::unexpected(annotated.error());
    }
    FmsgJSON result = FmsgJSON::object();
    // Zero or less means that no part is pending. The next command and next part below are null in
    // that case.
    const std::int64_t nextPart = nextPendingManifestPart(*manifest);
    // A key that the manifest lacks is written as null, so the result has the same keys in either
    // case.
    const auto copy = [&](const char* key) {
      const FmsgJSON* v = fmsgMember(*manifest, key);
      result[key] = v ? *v : FmsgJSON(nullptr);
    };
    result["conversation_file"] = inputFile;
    result["error_reason"] = "pending_parts";
    copy("expectedMessageFiles");
    result["next_action"] =
        "Input was split into parts; run fetch-messages with --resume-manifest and --part for each pending part, then "
        "merge-messages.";
    // Empty both when no part is pending and when no command could be built.
    if (auto next = nextPart > 0 ? nextPartCommand(manifestPath, nextPart) : std::nullopt) {
      result["next_command"] = *next;
    } else {
      result["next_command"] = nullptr;
    }
    result["next_part"] = nextPart > 0 ? FmsgJSON(nextPart) : FmsgJSON(nullptr);
    copy("partFiles");
    copy("parts");
    result["resume_manifest"] = manifestPath;
    result["sourceConversationFile"] = inputFile;
    result["status"] = "partial_success";
    result["totalInputConversations"] = conversations.size();
    copy("totalParts");
    return fmsgSorted(result);
  }

  const std::string checkpointDir = pathutils::JoinPath(*outDir, ".temp_msgs");
  // An Error converts to true when it holds one, so an empty error means the directory is there.
  if (errors::Error err = fetchMkdir(checkpointDir)) return std::unexpected(err);
  std::optional<FmsgTime> deadline;
  // Zero or a negative value means no time limit.
  if (options.MaxRunSeconds > 0) {
    // Fractions of a second count: 1.5 becomes 1,500,000,000 ns. The budget starts here, after the
    // input has been read and the window worked out.
    deadline = std::chrono::system_clock::now() +
               std::chrono::duration_cast<std::chrono::system_clock::duration>(
                   std::chrono::nanoseconds(static_cast<std::int64_t>(options.MaxRunSeconds * 1e9)));
  }
  // Asked between conversations and not within one, so a fetch that has begun runs to its end and
  // the run can last longer than the budget.
  const auto budgetSpent = [&deadline] { return deadline && std::chrono::system_clock::now() > *deadline; };

  std::mutex mu;  // guards reports and the stop flag
  std::vector<FmsgReport> reports;
  reports.reserve(conversations.size());
  // Set by whoever first sees the budget spent, and read by the enqueuing loop. It is not cleared
  // again.
  bool stopFlag = false;
  // Takes mu itself, so a caller must not hold the lock: std::mutex is not recursive and the call
  // would block forever.
  const auto report = [&](FmsgReport r) {
    std::lock_guard lock(mu);
    reports.push_back(std::move(r));
  };
  const auto pending = [](const FmsgJSON& conv, const char* message) {
    return FmsgReport{FmsgReport::Kind::Pending, pendingConversation(conv, "run_budget_exceeded", message),
                      {}};
  };

  {
    // Declared before the pool so that it is destroyed after it: the jthreads join first, while
    // the queue they read still exists. Once this block ends no worker runs, and the reports can
    // be read without the lock.
    strutil::HandOff<const FmsgJSON*> queue;
    // At least one worker and no more than there are conversations: a limit of 8 with 3
    // conversations gives 3. An empty list still gives 1.
    const std::size_t workers =
        std::min<std::size_t>(static_cast<std::size_t>(std::max(options.MaxParallel, 1)),
                              std::max<std::size_t>(conversations.size(), 1));
    const auto fetchOne = [&](const FmsgJSON& conv) {
      // The queue may still hold conversations after a cancellation. Each is answered with an
      // error here instead of a call.
      if (stop.stop_requested()) {
        report({FmsgReport::Kind::Error, {}, fmsgCanceled()});
        return;
      }
      if (budgetSpent()) {
        {
          // The braces release the lock before report takes it again.
          std::lock_guard lock(mu);
          stopFlag = true;
        }
        report(pending(conv, kFmsgBeforeStart));
        return;
      }
      auto fetched = fetchMessagesForConversation(call, conv, window->from, window->to, checkpointDir);
      if (!fetched) {
        // A call that breaks off because of the cancellation also returns an error. It must not be
        // listed as a failure of the conversation, so the stop token is checked first.
        if (stop.stop_requested()) {
          report({FmsgReport::Kind::Error, {}, fmsgCanceled()});
        } else {
          report({FmsgReport::Kind::Failure,
                  messageFailure(conv, chatErrorType(fetched.error()), fetched.error().Text()), {}});
        }
      } else if (*fetched) {
        // An empty optional falls through without a report. The conversation then counts in
        // totalInputConversations but in none of the other totals.
        report({FmsgReport::Kind::Record, std::move(**fetched), {}});
      }
    };
    const auto work = [&] {
      while (const auto conv = queue.take()) fetchOne(**conv);
    };
    const std::vector<std::jthread> pool = startWorkers(workers, work);
    for (const FmsgJSON& conv : conversations) {
      bool stopped = false;
      {
        std::lock_guard lock(mu);
        // Copied under the lock, and the lock is gone before report or the queue is used below.
        stopped = stopFlag;
      }
      // The budget is asked here as well, because the flag is set only once a worker or this loop
      // has noticed.
      if (stopped || budgetSpent()) {
        report(pending(conv, kFmsgBeforeEnqueue));
        std::lock_guard lock(mu);
        stopFlag = true;
        // The loop goes on instead of stopping, so that each remaining conversation is reported as
        // pending and reaches the manifest.
        continue;
      }
      // Without a single worker the hand-off would wait forever: fetch here.
      if (pool.empty()) {
        fetchOne(conv);
      } else {
        // Passes the address of the element and no copy, which holds because conversations
        // outlives the pool.
        queue.put(&conv);
      }
    }
    // Workers leave their loop when take() returns nothing. Without the close they would wait for
    // more, and the join at the end of the block would not return.
    queue.close();
  }

  std::vector<FmsgJSON> records;
  FmsgJSON failures = FmsgJSON::array();
  std::vector<FmsgJSON> pendingRecords;
  for (FmsgReport& r : reports) {
    switch (r.kind) {
      // One cancellation ends the run without a messages file. Checkpoints already written stay
      // and can serve a rerun over the same window.
      case FmsgReport::Kind::Error: return std::unexpected(r.err);
      case FmsgReport::Kind::Record: records.push_back(std::move(r.value)); break;
      case FmsgReport::Kind::Failure: failures.push_back(std::move(r.value)); break;
      case FmsgReport::Kind::Pending: pendingRecords.push_back(std::move(r.value)); break;
    }
  }
  // Reports arrive in the order in which workers finish, which varies from run to run. Sorting by
  // ID gives the records the same order each time.
  std::stable_sort(records.begin(), records.end(), [](const FmsgJSON& a, const FmsgJSON& b) {
    return storedata::chatAnalysisString(fmsgMember(a, "conversationId")) < storedata::chatAnalysisString(fmsgMember(b, "conversationId"));
  });

  const bool hasPending = !pendingRecords.empty();
  // The output path asked for by the caller is used only by a complete run. With conversations
  // pending, the partial file goes under its default name in the output directory, so it isn't
  // taken for the finished one.
  const std::string outputFile = !hasPending && !strutil::Blank(options.ConversationOut)
                                     ? strutil::Trim(options.ConversationOut)
                                     : storedata::chatAnalysisMessageOutputFile(*outDir, scope, {inputFile});
  std::string manifestPath;
  if (hasPending) {
    // Written ahead of the messages file, whose meta names the manifest path.
    auto manifest = writePendingManifest(inputFile, outputFile, *outDir, pendingRecords, chunk);
    if (!manifest) return std::unexpected(manifest.error());
    manifestPath = storedata::chatAnalysisString(fmsgMember(*manifest, "manifest_file"));
    if (auto annotated = fmsgAnnotateBuyerManifest(manifestPath, options); !annotated) {
      return std::unexpected(annotated.error());
    }
  }

  std::size_t totalMessages = 0;
  for (const FmsgJSON& rec : records) {
    const FmsgJSON* messages = fmsgMember(rec, "messages");
    if (messages && messages->is_array()) totalMessages += messages->size();
  }
  const std::size_t failedCount = failures.size();
  // Measured against the whole input, so pending conversations count in the total but not as
  // failures.
  const double ratio = failureRatio(failedCount, conversations.size());
  const bool buyerSnapshot = !strutil::Blank(options.BuyerFilterID);

  FmsgJSON meta = FmsgJSON::object();
  // This key and filter_id appear for buyer runs alone. Other files don't carry them, not even as
  // null.
  if (buyerSnapshot) meta["buyerSnapshot"] = true;
  meta["endDate"] = endDate;
  meta["failureRatio"] = ratio;
  if (buyerSnapshot) meta["filter_id"] = strutil::Trim(options.BuyerFilterID);
  meta["resumeManifest"] = hasPending ? FmsgJSON(manifestPath) : FmsgJSON(nullptr);
  meta["scope"] = scope;
  meta["sourceConversationFile"] = inputFile;
  meta["startDate"] = startDate;
  meta["totalConversationsWithMessages"] = records.size();
  meta["totalInputConversations"] = conversations.size();
  meta["totalMessages"] = totalMessages;
  FmsgJSON doc = fetchedDocument(records, failures, meta);
  if (hasPending) {
    // Present only when something was left out, so the key itself marks a partial file.
    doc["pending"] = FmsgJSON::array();
    for (const FmsgJSON& p : pendingRecords) doc["pending"].push_back(p);
  }

  std::expected<void, errors::Error> written;
  // True when the caller's path is the one in use, or happens to be the same file as the default
  // name. That file is replaced atomically, so a reader sees the old or the new content but no
  // half-written one.
  if (!strutil::Blank(options.ConversationOut) && storedata::chatAnalysisSameFilePath(options.ConversationOut, outputFile)) {
    written = buyerSnapshot ? fmsgWriteBuyerMessagesAtomic(inputFile, outputFile, doc)
                            : writeJSONFileAtomic(outputFile, doc);
  } else {
    written = writeJSONFile(outputFile, doc);
  }
  if (!written) return std::unexpected(written.error());

  std::string compactFile;
  // Has to follow the write above, because the compact file is rendered from the output file on
  // disk.
  if (options.RenderCompact) {
    auto compact = writeCompactFile(outputFile, "", inputFile);
    if (!compact) return std::unexpected(compact.error());
    compactFile = *compact;
  }

  FmsgJSON result = FmsgJSON::object();
  // An empty string when no compact file was asked for.
  result["compact_file"] = compactFile;
  result["conversation_file"] = inputFile;
  result["failureRatio"] = ratio;
  result["output_file"] = outputFile;
  result["resume_manifest"] = hasPending ? FmsgJSON(manifestPath) : FmsgJSON(nullptr);
  setFetchStatus(result, failedCount, conversations.size(), hasPending);
  result["totalConversationsWithMessages"] = meta["totalConversationsWithMessages"];
  result["totalFailedConversations"] = failedCount;
  result["totalInputConversations"] = conversations.size();
  result["totalMessages"] = totalMessages;
  result["totalPendingConversations"] = pendingRecords.size();
  if (hasPending) {
    // The manifest was made just now from the pending conversations alone, so resuming starts with
    // its first part.
    result["next_part"] = 1;
    auto next = nextPartCommand(manifestPath, 1);
    result["next_command"] = next ? FmsgJSON(*next) : FmsgJSON(nullptr);
    result["next_action"] =
        "Run fetch-messages with --resume-manifest and --part for pending conversations, then merge-messages.";
  }
  const FmsgJSON debugMeta{{"inputFile", inputFile}, {"script", "fetch-messages"}};
  // The last step takes the failures and the scope-named debug path along with the result, and
  // what it returns is the answer of the run.
  return finishFetchResult(result, failures, debugMeta,
                                       pathutils::JoinPath(*outDir, "debug_messages_" + scope + ".json"), outputFile, *outDir,
                                       options.GenerateSidecars);
}

}  // namespace sellbox::app::chatanalysis
