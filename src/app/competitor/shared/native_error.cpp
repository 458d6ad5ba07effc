#include "app/competitor/shared/native_error.hpp"

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>

#include "app/competitor/shared/reasons.hpp"
#include "competitoranalysis/collect.hpp"
#include "competitoranalysis/shared/runctx.hpp"
#include "pathutils/beneath.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::app::competitor {
namespace {

namespace ca = competitoranalysis;

// The timeout record's JSON text; none when it does not serialise (text
// that is not UTF-8 makes the encoder throw).
std::optional<std::string> collectTimeoutJSON(const ca::CollectionTimeoutError& record) {
  try {
    nlohmann::ordered_json j;
    ca::to_json(j, record);
    return j.dump();
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

}  // namespace

errors::Error analysisNativeError(const errors::Error& err) {
  // An error that names its reason keeps it: the class comes from the reason.
  if (err.IsStructured() && !errors::As<competitoranalysis::CollectionTimeoutError>(err)) return err;
  const std::string text = err.Text();
  auto internal = [&](std::string message, std::string reason, int code, std::string hint) {
    return errors::NewInternal(std::move(message),
                               {errors::WithReason(std::move(reason)), errors::WithHint(std::move(hint)),
                                errors::WithExitCode(code), errors::WithCause(err)});
  };
  if (const auto* record = errors::As<ca::CollectionTimeoutError>(err)) {
    if (std::optional<std::string> hint = collectTimeoutJSON(*record)) {
      return internal(
          "competitor-analysis collection timed out; the current run is terminal and must not be retried "
          "automatically",
          "timeout", 10, std::move(*hint));
    }
  }
  if (ca::IsDeadline(err)) {
    return internal("competitor-analysis collection timed out; do not retry automatically", "timeout", 10, text);
  }
  // Stopped (a signal, or the caller's cancellation): the stop it is, not a
  // collection failure, wherever the engine was when it came.
  if (errors::Is(err, errors::Condition::Canceled)) {
    return errors::NewInternal(
        "interrupted: the competitor-analysis collection was stopped before it finished (" + text + ")",
        {errors::WithReason(reasons::kCliWaitCancelled),
         errors::WithHint("The collection is not complete: run the same command again when it may run to its end; "
                          "a collection's files are published whole, so none was left half written."),
         errors::WithCause(err)});
  }
  constexpr const char* kFailed = "competitor-analysis collection failed";
  // A browser missing or not answering is the machine's to mend (50).
  if (strutil::Contains(text, "Chrome executable")) return internal(kFailed, "chrome_not_found", 50, text);
  if (strutil::Contains(text, "CDP endpoint") || strutil::Contains(text, "connect CDP")) {
    return internal(kFailed, "cdp_not_reachable", 50, text);
  }
  // A file or folder of the caller's that cannot be used as it is, as the
  // failed call's errno says: the frame names it as the local fault it is.
  if (errors::LocalPathErrno(errors::Errno(err)) || pathutils::AsBeneathRefusal(err) != nullptr) return err;
  if (strutil::Contains(text, "no competitor") || strutil::Contains(text, "no supplier") ||
      strutil::Contains(text, "no product")) {
    return internal(kFailed, "no_data", 30, text);
  }
  return internal(kFailed, reasons::kCollectionFailed, 70, text);
}

}  // namespace sellbox::app::competitor
