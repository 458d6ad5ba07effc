/*
 * Summarises the failures recorded in a collected chat file and assembles the result a fetch
 * reports. The summary path reads the file back from disk, takes kind and scope from its name and
 * metadata, counts failures by type, and writes a JSON summary beside a short merchant text. The
 * fetch path builds the document, sets the status, and on failures adds a debug file and, if
 * asked, that same summary. The chat file must therefore be on disk before the summary is
 * requested.
 */
#include "app/chatanalysis/collect/failure_summary.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>

#include "app/chatanalysis/shared/json_files.hpp"
#include "app/chatanalysis/collect/manifest_lock.hpp"
#include "app/chatanalysis/collect/parts_manifest.hpp"
#include "app/chatanalysis/shared/reasons.hpp"
#include "storedata/chat_values.hpp"
#include "errors/try.hpp"
#include "jsonstrict/json.hpp"
#include "pathutils/pathutils.hpp"
#include "strutil/strutil.hpp"
#include "textencoding/textencoding.hpp"

namespace sellbox::app::chatanalysis {
namespace {

using FsJSON = jsonstrict::Value;

// A record whose errorType yields no text is counted under "unknown", so the counts add up to the
// number of records. The map keeps types in name order, which makes the output stable.
std::map<std::string, std::int64_t> fsCountTypes(const std::vector<FsJSON>& failures) {
  std::map<std::string, std::int64_t> counts;
  for (const FsJSON& failure : failures) {
    std::string type = storedata::chatAnalysisIDString(jsonstrict::Member(failure, "errorType"));
    ++counts[type.empty() ? "unknown" : type];
  }
  return counts;
}

}  // namespace

// Four decimals, so 1/3 becomes 0.3333, which matches a percentage with two decimals.
double roundRatio4(double ratio) { return std::round(ratio * 10000.0) / 10000.0; }

// Entries that are not objects are dropped here, so they count neither as failures nor in the
// ratio. A missing or non-array list gives an empty result.
std::vector<FsJSON> failureRecords(const FsJSON& document) {
  std::vector<FsJSON> out;
  if (const FsJSON* list = jsonstrict::Member(document, "failures"); list && list->is_array()) {
    for (const FsJSON& item : *list) {
      if (item.is_object()) out.push_back(item);
    }
  }
  return out;
}

double failureRatio(std::int64_t failed, std::int64_t total) {
  // A total below one gives 0.0 even when there are failures, which avoids dividing by zero.
  return total >= 1 ? roundRatio4(static_cast<double>(failed) / static_cast<double>(total)) : 0.0;
}

std::expected<FailureKind, errors::Error> detectFailureKind(std::string_view inputPath,
                                                                                   const FsJSON& document) {
  const std::string name = fileNameStem(inputPath);
  for (std::string_view kind : {std::string_view("messages"), std::string_view("conversations")}) {
    const std::string prefix = std::string(kind) + "_";
    // The name must be the kind itself or the kind plus an underscore: messages_42 matches,
    // messages42 does not.
    if (name != kind && !name.starts_with(prefix)) continue;
    FailureKind out;
    out.kind = std::string(kind);
    out.scope = strutil::Trim(storedata::chatAnalysisMetaScope(document));
    // Metadata wins over the path; the name is used when the metadata has no scope. For
    // messages_42 the scope is then 42.
    if (out.scope.empty()) {
      if (name == kind) {
        // messages.json inside sessions/<id>/filters/ is named by that id.
        const std::filesystem::path p{std::string(inputPath)};
        // Two levels up from the file; a path too short for that leaves the scope empty.
        out.scope = p.parent_path().parent_path().filename().string();
      } else {
        out.scope = name.substr(prefix.size());
      }
    }
    const storedata::ChatAnalysisDateRange range = storedata::chatAnalysisMetaDateRange(document);
    if (range.startDate.empty() || range.endDate.empty()) {
      return std::unexpected(errors::NewValidation("chat file must include meta.startDate/meta.endDate",
                                                   {errors::WithReason(reasons::kInvalidParameterValue)}));
    }
    out.startDate = range.startDate;
    out.endDate = range.endDate;
    return out;
  }
  return std::unexpected(errors::NewValidation("cannot infer chat file kind from name",
                                               {errors::WithReason(reasons::kInvalidParameterValue)}));
}

std::int64_t inferTotal(const FsJSON& meta, const std::vector<FsJSON>& failures, std::string_view kind) {
  if (kind == "messages") {
    auto total = storedata::chatAnalysisInt64(jsonstrict::Member(meta, "totalInputConversations"));
    // Without a usable count the total is 0, which later yields a ratio of 0.
    return total ? *total : 0;
  }
  // A negative count is ignored and the next source is tried; zero is accepted as a real total.
  if (auto accounts = storedata::chatAnalysisInt64(jsonstrict::Member(meta, "totalAccounts")); accounts && *accounts >= 0) {
    return *accounts;
  }
  if (const FsJSON* list = jsonstrict::Member(meta, "accounts"); list && list->is_array()) {
    return static_cast<std::int64_t>(list->size());
  }
  auto conversations = storedata::chatAnalysisInt64(jsonstrict::Member(meta, "totalConversations"));
  // Last resort: 2 failures and a totalConversations of 10 give 12. The failures are added so that
  // the total is not below them when the conversation count is absent.
  return static_cast<std::int64_t>(failures.size()) + (conversations ? *conversations : 0);
}

// The ratio is expected as an unrounded fraction and is turned into a percentage here. With no
// failures the text returns early, before total or ratio is used.
std::string chatMerchantMessage(std::string_view kind, std::int64_t total, const std::vector<FsJSON>& failures,
                                double ratio) {
  const bool messages = kind == "messages";
  const std::string_view label = messages ? "会话消息" : "账号会话列表";
  const std::string_view unit = messages ? "会话" : "账号";
  if (failures.empty()) return fmt::format("本次{}采集未发现失败项。", label);
  std::vector<std::string> typed;
  for (const auto& [type, count] : fsCountTypes(failures)) typed.push_back(fmt::format("{} {} 个", type, count));
  // Byte order of the whole text, not of the count: the list names types.
  std::sort(typed.begin(), typed.end());
  // Types past the third are left out of the text; errorCounts in the JSON summary still lists
  // them.
  if (typed.size() > 3) typed.resize(3);
  const std::string types = fmt::format("{}", fmt::join(typed, "、"));
  const auto failed = static_cast<std::int64_t>(failures.size());
  // The wording for a complete failure needs a known total that the failures reach; an unknown
  // total takes this branch, where the remainder is held at zero rather than going negative.
  if (total < 1 || failed < total) {
    return fmt::format(
        "本次{}采集中有 {}/{} 个{}失败（{:.2f}%）。当前结果仅包含其余 {} 个{}的成功采集数据，失败项不会自动重试。"
        "主要失败类型：{}。",
        label, failed, total, unit, ratio * 100, std::max<std::int64_t>(total - failed, 0), unit, types);
  }
  return fmt::format("本次{}采集的 {} 个{}全部失败，当前没有可用于分析的数据。主要失败类型：{}。", label, total,
                     unit, types);
}

std::expected<FsJSON, errors::Error> writeFailureSummary(std::string_view inputFile,
                                                                    std::string_view outputDir) {
  SELLBOX_ASSIGN_OR_RETURN(const FsJSON document, readJSONFile(inputFile));
  SELLBOX_ASSIGN_OR_RETURN(const FailureKind kind, detectFailureKind(inputFile, document));
  // The scope names the summary file; meta is outside input.
  if (!kind.scope.empty()) SELLBOX_TRY(checkFileNameSegment("scope", kind.scope));
  const std::vector<FsJSON> failures = failureRecords(document);
  const FsJSON* metaPtr = jsonstrict::Member(document, "meta");
  const FsJSON meta = metaPtr ? *metaPtr : FsJSON::object();
  const std::int64_t total = inferTotal(meta, failures, kind.kind);
  const auto failed = static_cast<std::int64_t>(failures.size());
  // The full value goes to the merchant text and the rounded one to the JSON fields: 1 of 3 prints
  // as 33.33% and is stored as 0.3333.
  const double ratio = total >= 1 ? static_cast<double>(failed) / static_cast<double>(total) : 0.0;
  const double rounded = roundRatio4(ratio);
  // The directory is requested after the input has been read and checked, so a bad chat file fails
  // before this step.
  SELLBOX_ASSIGN_OR_RETURN(const std::string dir, ensureChatAnalysisDir(outputDir));

  FsJSON errorCounts = FsJSON::object();
  for (const auto& [type, count] : fsCountTypes(failures)) errorCounts[type] = count;
  const std::string merchant = chatMerchantMessage(kind.kind, total, failures, ratio);

  const std::string summaryFile =
      (std::filesystem::path(dir) / fmt::format("failure_summary_{}_{}.json", kind.kind, kind.scope)).string();
  // Five is the length of ".json", so both files share one stem and differ in the extension.
  const std::string merchantFile = summaryFile.substr(0, summaryFile.size() - 5) + ".md";

  FsJSON summary = FsJSON::object();
  summary["summary"] = {{"total", total}, {"totalFailures", failed}, {"failureRatio", rounded}};
  summary["meta"] = {{"inputFile", std::string(inputFile)},
                     {"kind", kind.kind},
                     {"scope", kind.scope},
                     {"startDate", kind.startDate},
                     {"endDate", kind.endDate},
                     {"total", total},
                     {"totalFailures", failed},
                     {"failureRatio", rounded},
                     {"generatedAt", nowCSTRFC3339()}};
  summary["errorCounts"] = std::move(errorCounts);
  summary["merchantMessage"] = merchant;
  // The JSON goes first; if the text write then fails, the error is returned and the JSON file
  // stays. The text file's mode allows its owner alone to read and write.
  SELLBOX_TRY(writeJSONFile(summaryFile, summary));
  SELLBOX_TRY(writeWorkspaceFile(merchantFile, merchant + "\n", 0600));

  FsJSON result = FsJSON::object();
  result["summary_file"] = summaryFile;
  result["merchant_file"] = merchantFile;
  result["total"] = total;
  result["totalFailures"] = failed;
  result["failureRatio"] = rounded;
  result["merchantMessage"] = merchant;
  return result;
}

// The result is touched only after the summary has been written, so a failure leaves it as it was.
std::expected<void, errors::Error> attachFailureSummary(nlohmann::ordered_json& result,
                                                                  std::string_view inputFile,
                                                                  std::string_view outputDir) {
  auto summary = writeFailureSummary(inputFile, outputDir);
  if (!summary) return std::unexpected(summary.error());
  const auto copy = [&](const char* from, const char* to) {
    auto it = summary->find(from);
    // A key absent from the summary becomes null, so the three fields are present either way.
    result[to] = it != summary->end() ? *it : nlohmann::ordered_json(nullptr);
  };
  copy("summary_file", "failure_summary_file");
  copy("merchant_file", "merchant_file");
  copy("merchantMessage", "merchantMessage");
  return {};
}

std::expected<nlohmann::ordered_json, errors::Error> finishFetchResult(
    const nlohmann::ordered_json& result, const nlohmann::ordered_json& failures,
    const nlohmann::ordered_json& debugMeta, const std::string& debugFile, std::string_view outputFile,
    std::string_view outputDir, bool sidecars) {
  // Works on a copy; the caller's result stays unchanged.
  nlohmann::ordered_json out = result;
  if (!failures.empty()) {
    nlohmann::ordered_json debug = nlohmann::ordered_json::object();
    debug["failures"] = failures;
    debug["meta"] = debugMeta;
    (void)writeJSONFile(debugFile, debug);  // diagnostics only
    out["debug_file"] = debugFile;
    // Reads outputFile back, so it must already hold the fetched document. Unlike the debug write
    // above, an error here fails the whole call.
    if (sidecars) SELLBOX_TRY(attachFailureSummary(out, outputFile, outputDir));
  }
  nlohmann::ordered_json sorted = nlohmann::ordered_json::object();
  // An ordered_json keeps insertion order, so inserting by sorted key fixes the order of the
  // top-level fields; nested objects keep their own.
  for (const std::string& key : jsonstrict::SortedKeys(out)) sorted[key] = std::move(out.at(key));
  return sorted;
}

nlohmann::ordered_json fetchedDocument(std::vector<nlohmann::ordered_json>& records,
                                       const nlohmann::ordered_json& failures, const nlohmann::ordered_json& meta) {
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  doc["conversations"] = nlohmann::ordered_json::array();
  // Moves the records out: the caller's vector keeps its length, but its elements should not be
  // read afterwards.
  for (nlohmann::ordered_json& rec : records) doc["conversations"].push_back(std::move(rec));
  // The key is left out when nothing failed; failureRecords reads its absence as an empty list.
  if (!failures.empty()) doc["failures"] = failures;
  doc["meta"] = meta;
  return doc;
}

// The order of the tests decides: 3 of 3 failed is "failed" even with items pending, and 1 of 3
// failed with items pending reports pending_conversations, not collection_partial. Nothing failed
// out of a total of zero counts as success unless items are pending.
void setFetchStatus(nlohmann::ordered_json& result, std::size_t failed, std::size_t total, bool pending) {
  // status and error_reason are always set; a result of which every item
  // failed ends the command non-zero (error.details holds it).
  if (failed > 0 && failed == total) {
    result["error_reason"] = reasons::kCollectionFailed;
    result["status"] = "failed";
  } else if (pending) {
    result["error_reason"] = "pending_conversations";
    result["status"] = "partial_success";
  } else if (failed > 0) {
    result["error_reason"] = "collection_partial";
    result["status"] = "partial_success";
  } else {
    // Written as an explicit null, which also clears a reason set earlier on the same result.
    result["error_reason"] = nullptr;
    result["status"] = "success";
  }
}

}  // namespace sellbox::app::chatanalysis
