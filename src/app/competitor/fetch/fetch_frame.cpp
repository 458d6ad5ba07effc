// What every competitor fetch command shares: resolving its tool from the catalog, sending frozen requests to a
// pool of workers with bounded attempts, and checking the output folder before the first remote call. An answer
// the step cannot read is the service's fault (mcp_invalid_response), never the caller's input; a rate limit is
// asked again only after the delay it names, and only when that fits the run's --timeout.
#include "app/competitor/fetch/fetch_frame.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <cstring>
#include <filesystem>
#include <set>
#include <thread>

#include "app/competitor/shared/command_errors.hpp"
#include "app/competitor/shared/competitor_paths.hpp"
#include "app/competitor/shared/reasons.hpp"
#include "backend/kestrel/calls/trace.hpp"
#include "catalogrun/catalog_command.hpp"
#include "catalogrun/exact_source.hpp"
#include "errors/rate_limit.hpp"
#include "errors/reasons.hpp"
#include "competitoranalysis/shared/runctx.hpp"
#include "executor/invocation.hpp"
#include "executor/runner.hpp"
#include "ir/command.hpp"
#include "jsonstrict/json.hpp"
#include "jsonstrict/lenient.hpp"
#include "pathutils/pathutils.hpp"
#include "strutil/hand_off.hpp"
#include "strutil/strutil.hpp"
#include "strutil/utf8.hpp"
#include "tarvostorage/resolver.hpp"
#include "validate/path.hpp"
#include "validate/validator.hpp"

namespace sellbox::app::competitor {

using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

StorageResolverFactoryFunc& storageResolverFactory() {
  // Never destroyed, so no exit pays for it.
  static auto* factory = new StorageResolverFactoryFunc([] {
    return tarvostorage::NewResolver({tarvostorage::WithLeaf("competitor_analysis"),
                                      tarvostorage::WithSessionTraceLoader(backend::kestrel::LoadMcpTraceContext)});
  });
  return *factory;
}

namespace {

// The run's --timeout spent before a request was answered (or sent): a
// time-out of the call like any other, which the same command may retry.
errors::Error fetchFrameBudgetSpent(std::string message, errors::Error cause) {
  errors::Options options{errors::WithReason(errors::reasons::kGatewayTimeout), errors::WithRetryable(true),
                          errors::WithHint("the --timeout ran out before every request was answered and nothing "
                                           "was published: run the same command again (only the failed requests "
                                           "are sent), with a longer --timeout when the service is slow.")};
  if (cause) options.push_back(errors::WithCause(std::move(cause)));
  return errors::NewAPI(std::move(message), options);
}

errors::Error fetchFrameContextError(const ctx::Context& context) {
  errors::Error err = competitoranalysis::ContextErr(context);
  if (competitoranalysis::IsDeadline(err)) {
    const std::string text = err.Text();
    return fetchFrameBudgetSpent(text, std::move(err));
  }
  return err ? err : errors::New("context canceled");
}

bool fetchFrameDone(const ctx::Context& context) { return context.StopToken().stop_requested(); }

// Waits `ms` milliseconds unless the run stops first; false when it stopped.
bool fetchFrameSleep(const ctx::Context& context, long long ms) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  std::stop_token token = context.StopToken();
  cv.wait_for(lock, token, std::chrono::milliseconds(ms), [] { return false; });
  return !token.stop_requested();
}

// The rate limit a tool's answer reports ({"success": false} whose code,
// delay or, without a code, words say so), or nullopt.
std::optional<errors::Error> fetchFrameRateLimit(const Json& answer) {
  if (!answer.is_object()) return std::nullopt;
  const auto ok = answer.find("success");
  if (ok == answer.end() || !ok->is_boolean() || ok->get<bool>()) return std::nullopt;
  if (!errors::AnswerIsRateLimit(answer)) return std::nullopt;
  std::string words;
  for (const char* key : {"errorMsg", "errorMessage", "message", "msg", "errorCode", "code"}) {
    const auto it = answer.find(key);
    if (it != answer.end() && it->is_string() && !strutil::Blank(it->get<std::string>())) {
      words = it->get<std::string>();
      break;
    }
  }
  return errors::NewRateLimited(words, errors::AnswerRetryAfterMS(answer));
}

// Whether a failed call is the service's refusal (its envelope's or its
// tool's success:false) rather than a fault of the way there.
bool fetchFrameRefusal(const errors::Error& err) {
  static const std::set<std::string, std::less<>> kRefusals = {
      errors::reasons::kGatewayError, errors::reasons::kMcpUpstreamRejected, "business_error",
      "backend_business_error", "mcp_auth_failed", "mcp_resource_not_found"};
  const errors::Structured* record = err.Find();
  if (record == nullptr || !kRefusals.contains(record->Reason)) return false;
  const errors::RetryableResult retry = errors::RetryableValue(err);
  return !(retry.set && retry.retryable);
}

// An answer the step cannot read is the service's answer, never the
// caller's input: mcp_invalid_response, its cause in the message. An error
// that already names its reason keeps it.
errors::Error fetchFrameUnreadable(const errors::Error& cause) {
  if (const errors::Structured* s = cause.Find(); s != nullptr && !s->Reason.empty()) return cause;
  return errors::NewAPI(cause.Text(), {errors::WithReason(errors::reasons::kMcpInvalidResponse), errors::WithCause(cause)});
}

}  // namespace

std::expected<ResolvedFetchTool, errors::Error> resolveCompetitorFetchTool(
    const ir::Catalog& catalog, const executor::Runner* runner, std::string_view commandPath,
    const Json& firstParams) {
  auto match = catalogrun::resolveCatalogCommand(catalog, runner, commandPath);
  if (!match) {
    return std::unexpected(errors::NewValidation(
        fmt::format("required competitor-analysis command {} is unavailable", strutil::Quote(commandPath)),
        {errors::WithReason(reasons::kSourceContractUnavailable),
         errors::WithHint("Install a sellbox version that provides the native competitor-analysis fetch commands "
                          "and current MCP catalog.")}));
  }
  if (ir::IsMutatingCall(match->Tool, firstParams)) {
    return std::unexpected(errors::NewValidation("competitor-analysis fetch source is mutating",
                                                 {errors::WithReason(reasons::kSourceContractInvalid)}));
  }
  if (auto adapted = adaptCompetitorFetchParams(match->Path, firstParams, match->Tool); !adapted) {
    return std::unexpected(adapted.error());
  }
  return ResolvedFetchTool{std::move(match->Path), std::move(match->Product), std::move(match->Tool)};
}

std::expected<void, errors::Error> validateCompetitorFetchParams(std::string_view commandPath, const Json& params,
                                                                 const ir::Tool& tool) {
  if (auto ok = catalogrun::validateLocalStoreAnalyticsCatalogInputSchema(commandPath, params, tool); !ok) {
    return std::unexpected(ok.error());
  }
  // The frozen params are checked for shape only: the store adapters put the
  // store's own key in `domain`, which the catalog may list with choices.
  if (auto ok = validate::ParamsAgainstSchema(tool.InputSchema ? &*tool.InputSchema : nullptr, params, false); !ok) {
    return std::unexpected(errors::NewValidation(
        fmt::format("source command {} rejected frozen params: {}", strutil::Quote(commandPath), ok.error().Text()),
        {errors::WithReason(reasons::kSourceContractInvalid), errors::WithSubreason("source_required_params_invalid"),
         errors::WithHint("Refresh discovery and review the native competitor-analysis adapter against the current "
                          "schema.")}));
  }
  return {};
}

std::expected<Json, errors::Error> adaptCompetitorFetchParams(std::string_view commandPath, const Json& params,
                                                              const ir::Tool& tool) {
  Json adapted = catalogrun::adaptLocalStoreAnalyticsSourceParamsForSchema(params, tool);
  if (auto ok = validateCompetitorFetchParams(commandPath, adapted, tool); !ok) return std::unexpected(ok.error());
  return adapted;
}

FetchInvocationResult runCompetitorFetchInvocationWithAttempts(const ctx::Context& context,
                                                                         executor::Runner& runner, const Json& params,
                                                                         const FetchResponseCheck& check,
                                                                         int attempts, const ir::Product& product,
                                                                         const ir::Tool& tool) {
  attempts = std::max(attempts, 1);
  FetchInvocationResult result;
  errors::Error last;
  for (int i = 1; i <= attempts; ++i) {
    if (fetchFrameDone(context)) {
      result.Attempts = i - 1;
      result.Err = fetchFrameContextError(context);
      return result;
    }
    auto run = runner.Run(context, catalogrun::exactSourceSubmitInvocation(product, tool, params));
    if (!run) {
      if (fetchFrameDone(context)) {
        result.Attempts = i;
        result.Err = fetchFrameContextError(context);
        return result;
      }
      last = std::move(run.error().Error);
      // A rate limit is asked again only after the delay it names, and only
      // when that fits the run; otherwise the request stops with it.
      if (auto limit = errors::FindRateLimit(last)) {
        const long long wait = limit->DelayMS.value_or(0);
        if (i == attempts || wait > errors::kLongestInRunWaitMS || !fetchFrameSleep(context, wait)) {
          result.Attempts = i;
          result.Err = std::move(last);
          return result;
        }
      }
      // The service's own refusal says the same on a second asking: only an
      // answer that says it may be asked again is.
      if (fetchFrameRefusal(last)) {
        result.Attempts = i;
        result.Err = std::move(last);
        return result;
      }
      continue;
    }
    auto raw = catalogrun::exactLocalStoreAnalyticsRunnerResponse(*run);
    if (!raw) {
      // A runner that never exposes the bytes will not on a second try.
      result.Attempts = i;
      result.Err = raw.error();
      return result;
    }
    auto decoded = catalogrun::decodeLocalStoreAnalyticsRawJSON(*raw);
    if (!decoded) {
      last = fetchFrameUnreadable(decoded.error());
      continue;
    }
    // An answer refusing for a rate limit is read as every path reads one;
    // asking again at once would meet the same limit.
    if (auto limit = fetchFrameRateLimit(*decoded)) {
      result.Attempts = i;
      result.Err = std::move(*limit);
      return result;
    }
    if (check) {
      if (auto ok = check(*raw); !ok) {
        last = fetchFrameUnreadable(ok.error());
        continue;
      }
    }
    result.Raw = std::move(*raw);
    result.Attempts = i;
    return result;
  }
  result.Attempts = attempts;
  result.Err = last;
  return result;
}

std::vector<FetchInvocationResult> runCompetitorFetchInvocationsWithAttempts(
    const ctx::Context& context, executor::Runner& runner, const std::vector<Json>& params,
    const std::vector<FetchResponseCheck>& checks, int workers, int attempts, const ir::Product& product,
    const ir::Tool& tool) {
  attempts = std::max(attempts, 1);
  workers = std::max(workers, 1);
  std::vector<FetchInvocationResult> results(params.size());
  strutil::HandOff<std::size_t> queue;
  {
    std::vector<std::jthread> pool;
    const std::size_t count = std::min(params.size(), static_cast<std::size_t>(workers));
    pool.reserve(count);
    for (std::size_t w = 0; w < count; ++w) {
      pool.emplace_back([&] {
        while (auto k = queue.take()) {
          static const FetchResponseCheck kNoCheck;
          const FetchResponseCheck& check = *k < checks.size() ? checks[*k] : kNoCheck;
          results[*k] = runCompetitorFetchInvocationWithAttempts(context, runner, params[*k], check, attempts,
                                                                 product, tool);
        }
      });
    }
    for (std::size_t k = 0; k < params.size() && count > 0; ++k) {
      if (fetchFrameDone(context)) break;
      queue.put(k);
    }
    queue.close();
  }  // joins every worker
  for (auto& slot : results) {
    if (slot.Attempts != 0) continue;
    slot.Err = fetchFrameDone(context) ? fetchFrameContextError(context) : fetchFrameBudgetSpent("request_not_started", {});
  }
  return results;
}

std::expected<void, errors::Error> validateSupplierCandidateResponse(std::string_view raw) {
  const auto decoded = jsonstrict::Decode(raw, jsonstrict::kNativeNumbers);
  if (!decoded || !decoded->is_object()) {
    std::string why = !decoded ? "invalid JSON" : "response is not a JSON object";
    return std::unexpected(errors::New(fmt::format("parse supplier candidate response: {}", why)));
  }
  Json doc = *decoded;
  auto success = doc.find("success");
  if (success == doc.end() || !success->is_boolean() || !success->get<bool>()) {
    return std::unexpected(errors::New("supplier candidate response envelope reports success=false"));
  }
  if (!doc.contains("data")) return std::unexpected(errors::New("supplier candidate response is missing data"));
  // Rows are read from a list or an object; any other data is an answer this
  // command cannot read, never an empty success.
  if (const Json& data = doc["data"]; !data.is_null() && !data.is_array() && !data.is_object()) {
    std::string shown = data.is_string() ? data.get<std::string>() : data.dump();
    if (strutil::RuneCount(shown) > 80) shown = strutil::RunePrefix(shown, 80) + "...";
    return std::unexpected(errors::NewAPI(
        fmt::format("supplier answer data is a {}, not the supplier rows this command reads: {}",
                    data.is_string() ? "text" : data.type_name(), shown),
        {errors::WithReason(errors::reasons::kMcpInvalidResponse)}));
  }
  return {};
}

std::string_view supplierFetchResponseStatus(std::string_view raw) {
  Json doc = jsonstrict::DecodeOrDiscarded<Json>(raw);
  if (doc.is_discarded() || !doc.is_object()) return kSupplierFetchFailed;
  auto success = doc.find("success");
  if (success == doc.end() || !success->is_boolean() || !success->get<bool>()) return kSupplierFetchFailed;
  auto data = doc.find("data");
  if (data == doc.end() || !data->is_array() || data->empty()) return kSupplierFetchSuccessEmpty;
  return kSupplierFetchSuccessWithData;
}

std::expected<std::string, errors::Error> fetchOutputDir(std::string_view raw) {
  auto checked = validate::SafeOutputPathForFlag(raw, "--output-dir");
  if (!checked) return std::unexpected(checked.error());
  return analysisAbs(*checked);
}

std::expected<void, errors::Error> preflightCompetitorFetchTargets(const std::string& outputDir,
                                                                   const std::vector<std::string>& targets) {
  std::set<std::string> seen;
  const fs::path root = fs::path(analysisAbs(outputDir));
  for (const std::string& target : targets) {
    const std::string abs = analysisAbs(target);
    fs::path rel = fs::path(abs).lexically_relative(root);
    const std::string relText = rel.generic_string();
    if (rel.empty() || relText == ".." || relText.starts_with("../")) {
      return std::unexpected(errors::NewValidation("competitor-analysis fetch target escapes output-dir",
                                                   {errors::WithReason(reasons::kPathInvalid)}));
    }
    if (!seen.insert(abs).second) {
      return std::unexpected(errors::NewValidation("duplicate competitor-analysis fetch target",
                                                   {errors::WithReason(reasons::kInvalidParameterValue),
                                                    errors::WithHint(fmt::format(
                                                        "Name each fetch target once: {} is listed twice.", abs))}));
    }
    struct stat st {};
    if (::lstat(abs.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;
      return std::unexpected(errors::NewValidation(
          "cannot inspect competitor-analysis fetch target",
          {errors::WithReason(reasons::kPathInvalid), errors::WithHint(fmt::format("Make the directory of {} readable ({}), or choose another --output-dir.", abs,
                                                   std::strerror(errno)))}));
    }
    if (!S_ISREG(st.st_mode) || st.st_size < 1) {
      return std::unexpected(errors::NewValidation(
          "existing competitor-analysis fetch target is unsafe",
          {errors::WithReason(reasons::kPathInvalid),
           errors::WithHint(fmt::format("{} is not a non-empty regular file: remove it, or choose another --output-dir.",
                                        abs))}));
    }
  }
  // What the fetch writes into is made, or refused, before its first remote
  // call: the output directory exists, and no directory of a target is a
  // link or a file (the request directory itself is made when written).
  if (auto made = pathutils::MkdirAll(root.string(), 0700); !made) {
    return std::unexpected(analysisInternalError("create competitor-analysis output directory",
                                                           reasons::kWriteOutputFailed, made.error()));
  }
  std::set<std::string> dirs;
  for (const std::string& abs : seen) dirs.insert(fs::path(abs).parent_path().string());
  for (const std::string& dir : dirs) {
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0 && errno == ENOENT) continue;
    if (!S_ISDIR(st.st_mode)) {
      return std::unexpected(errors::NewValidation(
          "competitor-analysis fetch directory is unsafe",
          {errors::WithReason(reasons::kPathInvalid),
           errors::WithHint(fmt::format("{} is not a directory: remove it, or choose another --output-dir.", dir))}));
    }
  }
  return {};
}

std::string fetchFailureSummary(const std::vector<FetchInvocationResult>& results) {
  std::vector<std::string> parts;
  for (std::size_t i = 0; i < results.size(); ++i) {
    if (results[i].Err) parts.push_back(fmt::format("request_{}:{}", i + 1, results[i].Err.Text()));
  }
  if (parts.empty()) return "all requests failed without a response";
  return strutil::Join(parts, "; ");
}

std::expected<std::chrono::nanoseconds, errors::Error> fetchRequestBudget(std::chrono::nanoseconds timeout) {
  if (timeout <= kFetchFinalizeReserve) {
    return std::unexpected(errors::NewValidation("--timeout must be greater than 15s",
                                                 {errors::WithReason(reasons::kInvalidParameterValue)}));
  }
  return timeout - kFetchFinalizeReserve;
}

}  // namespace sellbox::app::competitor
