// What every step of the local product pipeline shares: parameter readers,
// the two halt objects, readers of user-supplied text and JSON files, the
// constant extension sets and the replaceable service operations (URL probe,
// download, cancellable sleep, proxy-client check).
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "ctx/context.hpp"
#include "errors/error.hpp"
#include "execpipeline/shared/flow.hpp"
#include "ir/json_value.hpp"

#include "transport/fwd.hpp"
namespace sellbox::execpipeline {

// The plain text form of a decoded value: a text as it is, numbers in
// shortest form (exponent form from 1e+06 and below 1e-04), true/false,
// null as "<nil>", lists as "[a b]" and objects as "map[k:v ...]" with keys
// in ascending order. With NumberForm::Written every number is printed as
// the decimal text it was read with (as the JSON writer gives it).
enum class NumberForm { Shortest, Written };
[[nodiscard]] std::string plainValueText(const nlohmann::ordered_json& value,
                                         NumberForm numbers = NumberForm::Shortest);
// A fixed label for the kind of a decoded value, as messages name a value
// of the wrong kind: "string", "number", "bool", "array", "object", and
// "<nil>" for null.
[[nodiscard]] std::string valueKindLabel(const nlohmann::ordered_json& value);
// The member `key` of `value` when it is an object; an empty object when it
// is missing or of another kind.
[[nodiscard]] const nlohmann::ordered_json& objectMember(const nlohmann::ordered_json& value, std::string_view key);
// The member `key` of `value` when it is a list; an empty list otherwise.
[[nodiscard]] const nlohmann::ordered_json& listMember(const nlohmann::ordered_json& value, std::string_view key);

// Parameter readers; none fails, an unusable value gives `fallback`.
[[nodiscard]] std::string stringParam(const ir::JSONValue& params, std::string_view key, std::string_view fallback);
[[nodiscard]] std::int64_t intParam(const ir::JSONValue& params, std::string_view key, std::int64_t fallback);
[[nodiscard]] bool boolParam(const ir::JSONValue& params, std::string_view key, bool fallback);

// Store the pending_fix / pending_dependency object under `_output` and
// return the flow-halted sentinel for the step to return.
[[nodiscard]] errors::Error haltPendingFix(FlowState& state, std::string_view message, std::string_view nextStep,
                                           const nlohmann::ordered_json* details = nullptr);
[[nodiscard]] errors::Error haltPending(FlowState& state, std::string_view message, std::string_view nextStep,
                                        const std::vector<std::string>& missing = {});

// The reader's refusal of an input file (missing, unreadable, too large) as
// the command's own error, re-hinted with what makes the file: a file no
// running step is about to write is the caller's input, not a halt to retry.
[[nodiscard]] errors::Error inputFileRefusal(const errors::Error& refusal, std::string_view hint);

// How long a step waits for an input file an earlier step wrote and the
// file system does not show yet (a late snapshot).
inline constexpr std::chrono::milliseconds kLateInputFileWait{2000};

// Waits, a short while and within `context`, for `path` to exist. Present
// (of any kind; the reader judges it) gives success; still absent, the
// caller's missing input: `message` (naming the file) with reason
// missing_required_file (exit 30) and `hint` saying what makes the file, so
// no answer asks for a retry that cannot help.
[[nodiscard]] std::expected<void, errors::Error> awaitStepInputFile(const ctx::Context& context, const std::string& path,
                                                                    std::string message, std::string hint);

// User files in UTF-8, UTF-16 (with or without a mark) or, where the
// platform's code page is Chinese, GB18030; anything else fails naming the
// path.
[[nodiscard]] std::expected<std::string, errors::Error> normalizeExternalBytes(std::string_view bytes,
                                                                             std::string_view path);
// One JSON value, numbers kept as their exact decimal text; only white
// space may follow it. Read through the bounded reader (JSON input bound):
// a refusal keeps its named reason (invalid_parameter_value, exit 30). With
// `ownState` (the program's own state files) a link at `path` is refused,
// never followed, the refusal naming it.
[[nodiscard]] std::expected<nlohmann::ordered_json, errors::Error> decodeExternalJSONFile(const std::string& path,
                                                                                        bool ownState = false);

// `path` made absolute against the working directory and cleaned (no "."
// or ".." elements, no trailing slash); nothing when that cannot be done.
[[nodiscard]] std::optional<std::string> absoluteCleanPath(const std::string& path);

// Lower-cased extension with its dot ("" when the last dot is followed by a
// path separator or there is none).
[[nodiscard]] std::string lowerExtension(std::string_view name);

[[nodiscard]] const std::set<std::string, std::less<>>& imageExtensions();
[[nodiscard]] const std::set<std::string, std::less<>>& materialDocumentExtensions();
[[nodiscard]] const std::set<std::string, std::less<>>& splitImageExtensions();
[[nodiscard]] const std::set<std::string, std::less<>>& decorationPlans();
// Error code of a failed publish item -> the next step the agent is given.
[[nodiscard]] const std::map<std::string, std::string, std::less<>>& fatalPublishErrorMessages();

// A download answered outside 200-299; text "HTTP <status>".
struct MaterialDownloadHTTPError {
  int StatusCode = 0;
};
[[nodiscard]] errors::Error newMaterialDownloadHTTPError(int status);

// The HTTP client of the pipeline's plain downloads and probes.
[[nodiscard]] transport::HTTPClient& materialHTTPClient();

// The largest body downloadURLBytes accepts; a longer one fails.
inline constexpr std::size_t kMaterialDownloadMaxBytes = 64u << 20;

using ProbeURLFunc = std::function<std::expected<bool, errors::Error>(const ctx::Context&, const std::string& url)>;
using DownloadURLFunc =
    std::function<std::expected<std::string, errors::Error>(const ctx::Context&, const std::string& url)>;
using SleepFunc = std::function<std::expected<void, errors::Error>(const ctx::Context&, std::chrono::milliseconds)>;
using CheckProxyFunc = std::function<std::expected<void, errors::Error>()>;

// The steps always call through these; tests replace them.
ProbeURLFunc& probeURLReachable();
DownloadURLFunc& downloadURLBytes();
SleepFunc& sleepWithContext();
CheckProxyFunc& checkProxyClient();

// The default implementations.
[[nodiscard]] std::expected<bool, errors::Error> probeURLReachableDefault(const ctx::Context& context,
                                                                        const std::string& url);
[[nodiscard]] std::expected<std::string, errors::Error> downloadURLBytesDefault(const ctx::Context& context,
                                                                              const std::string& url);
// downloadURLBytesDefault with another body cap; a longer body fails.
[[nodiscard]] std::expected<std::string, errors::Error> downloadURLBytesCapped(const ctx::Context& context,
                                                                             const std::string& url,
                                                                             std::size_t maxBytes);
[[nodiscard]] std::expected<void, errors::Error> sleepWithContextDefault(const ctx::Context& context,
                                                                       std::chrono::milliseconds duration);
[[nodiscard]] std::expected<void, errors::Error> checkProxyClientDefault();

}  // namespace sellbox::execpipeline
