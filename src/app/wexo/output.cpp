/*
 * Builds the finder output, a success flag with optional Markdown and data, and writes it as the
 * command's JSON envelope. Incoming payloads are loaded from a file or standard input, and a saved
 * envelope is unwrapped to the finder output inside it. Errors become in-band failure outputs
 * whose advice depends on a marker in the error chain and on words in its text. On writing, a
 * successful product list requested in agent mode may be stored as an artifact and replaced by a
 * short projection. That path relies on the nested data.data shape set up when results are
 * wrapped.
 */
#include "app/wexo/output.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <istream>
#include <iterator>

#include "app/frame/annotations.hpp"
#include "app/frame/output/json_envelope.hpp"
#include "app/frame/output/output_helpers.hpp"
#include "app/frame/output/structured_render.hpp"
#include "app/wexo/flags.hpp"
#include "app/wexo/reasons.hpp"
#include "app/wexo/settings.hpp"
#include "artifact/store.hpp"
#include "cli/tool_run.hpp"
#include "cobracmd/command.hpp"
#include "output/format.hpp"
#include "pathutils/input.hpp"
#include "pathutils/pathutils.hpp"
#include "strutil/strutil.hpp"
#include "transport/http.hpp"

namespace sellbox::app::wexo {
namespace {

// Used twice: as the lifetime of a new artifact and as the limit for the sweep before it is
// written.
constexpr std::chrono::hours kProjectionTTL{24};

// A command without the flag, or with one of another type, counts as not debugging.
bool debugFlagSet(Command& cmd) {
  cobracmd::Flag* f = cmd.LookupFlag("debug");
  return f && f->value && f->value->Type() == "bool" && f->value->String() == "true";
}

std::string metaString(const nlohmann::ordered_json& meta, std::string_view key) {
  return artifact::stringMeta(&meta, key);
}

}  // namespace

// Empty Markdown and null data leave their keys out entirely instead of writing empty values. The
// data is copied, so the caller keeps its own.
Value findWexoMakeOutput(Outcome outcome, std::string_view markdown, const Value* data) {
  Value out = Value::object();
  out["success"] = outcome == Outcome::Success;
  if (!markdown.empty()) out["markdown"] = std::string(markdown);
  if (data) out["data"] = *data;
  return out;
}

// Puts the result under data.data, the depth at which findWexoInnerResult looks for it and which
// the artifact's jq path spells out.
Value findWexoWrapResult(Outcome outcome, std::string_view markdown, Value inner) {
  Value data = Value::object();
  data["data"] = std::move(inner);
  return findWexoMakeOutput(outcome, markdown, &data);
}

errors::Error findWexoAKChannelError(errors::Error cause) {
  // The text is taken before cause is moved into the wrapper, which keeps the visible message the
  // same and adds only the marker.
  std::string text = cause.Text();
  return errors::Typed(std::move(text), FindWexoAKChannelMarker{}, std::move(cause));
}

bool findWexoIsAKChannelError(const errors::Error& err) { return errors::As<FindWexoAKChannelMarker>(err) != nullptr; }

bool findWexoIsOAuthFailure(const errors::Error& err) {
  // A request that got no reply was refused by nobody: its text names our own
  // address (a port like 34015 holds "401"), not the service's words.
  if (errors::As<transport::NetError>(err) != nullptr) return false;
  const std::string text = err.Text();
  const std::string lower = strutil::Lower(text);
  // The text decides here: "HTTP 错误 403" holds none of these words and is no authorization
  // failure, while 请重新授权 is. Only the English words need the lower-cased copy.
  return strutil::ContainsNumber(text, "401") || strutil::Contains(lower, "oauth") ||
         strutil::Contains(lower, "unauthorized") || strutil::Contains(text, "授权");
}

Value findWexoAKAuthFailureOutput() {
  Value inner = Value::object();
  inner["action"] = "run_configure";
  return findWexoWrapResult(
      Outcome::Failure,
      fmt::format(
          "❌ AK 凭证无效或已过期\n\n请重新执行 `sellbox workflow wexo-product-find configure YOUR_AK` "
          "完成配置。\n\n推荐在连接器设置中授权 zelwexo 连接器（MCP 通道为主路径，AK 通道为降级备选）。\n\n获取 AK: {}",
          kAKPageURL),
      std::move(inner));
}

Value findWexoAKNotReadyOutput() {
  Value inner = Value::object();
  inner["action"] = "run_configure";
  return findWexoWrapResult(
      Outcome::Failure,
      fmt::format("❌ AK 未就绪。请先执行 `sellbox workflow wexo-product-find configure` "
                  "检查配置状态；如确认未配置，再执行 `sellbox workflow wexo-product-find configure YOUR_AK` "
                  "完成配置。\n\n获取 AK: {}",
                  kAKPageURL),
      std::move(inner));
}

// The same authorization text leads to two different instructions: with the marker the user is
// told to configure the AK, without it to authorize the connector again. Failures of other kinds
// on either road share the general message.
Value findWexoErrorOutput(const errors::Error& err) {
  const bool oauth = findWexoIsOAuthFailure(err);
  if (findWexoIsAKChannelError(err)) {
    if (oauth) return findWexoAKAuthFailureOutput();
  } else if (oauth) {
    return findWexoWrapResult(Outcome::Failure,
                              "❌ MCP 连接器授权无效或已过期\n\n请检查 `zelwexo` MCP 连接器是否已完成 OAuth "
                              "授权；如授权过期，请在连接器设置中重新授权。",
                              Value::object());
  }
  return findWexoWrapResult(Outcome::Failure, "❌ 操作失败：" + err.Text(), Value::object());
}

// Skips the authorization check, so a parameter error whose text mentions oauth is still reported
// as a parameter error.
Value findWexoParamErrorOutput(const errors::Error& err) {
  return findWexoWrapResult(Outcome::Failure, "❌ 参数错误：" + err.Text(), Value::object());
}

void findWexoAddCommonOutputFlags(Command& cmd) { registerOutputFlagsWithDefault(cmd, "json"); }

// A character device, such as a terminal or /dev/null, means no payload, while a pipe or a
// redirected file counts as one. Nothing is read here, so an empty pipe also returns true and only
// fails later in findWexoLoadPayload. If fstat fails, for example on a closed descriptor, the
// answer is false.
bool findWexoStdinHasPayload(Command&) {
  struct stat st{};
  if (::fstat(STDIN_FILENO, &st) != 0) return false;
  return !S_ISCHR(st.st_mode);
}

namespace {

constexpr std::string_view kMcpResultFileHint =
    "Pass --mcp-result-file a readable file holding the MCP tool's JSON result (or pipe the JSON on stdin), then "
    "retry.";

// A result file that cannot be used is the caller's mistake, named with the
// flag: the reader's refusal keeps its reason and cause.
errors::Error mcpResultFileRefusal(std::string_view file, const errors::Error& err) {
  const std::string prefix = fmt::format("--{} {}", flagnames::kFlagMcpResultFile, file);
  // A structured cause is copied so that its other fields survive; only the message gains the flag
  // and file name, and the hint is replaced.
  if (errors::Error inner = err.FindError()) {
    errors::Structured copy = *inner.Self();
    copy.Message = fmt::format("{}: {}", prefix, copy.Message);
    copy.Hint = std::string(kMcpResultFileHint);
    return errors::FromStructured(std::move(copy));
  }
  // Plain errors, such as the one for an empty file, become a validation error here, so both
  // branches return a structured one.
  return errors::NewValidation(fmt::format("{}: {}", prefix, err.Text()),
                               {errors::WithReason(reasons::kInvalidInputFile),
                                errors::WithHint(std::string(kMcpResultFileHint)), errors::WithCause(err)});
}

// A search's own saved answer (the envelope --output writes) holds the
// finder output one level deeper than the product search looks; the finder
// output under it is what compare and a later search read.
Value findWexoOwnEnvelopeData(Value payload) {
  // A boolean success next to a meta object marks an envelope. The data below must have its own
  // boolean success as well; otherwise the payload goes back untouched.
  if (!payload.is_object() || !findWexoGet(payload, "success").is_boolean() ||
      !findWexoGet(payload, "meta").is_object()) {
    return payload;
  }
  const Value& data = findWexoGet(payload, "data");
  if (!data.is_object() || !findWexoGet(data, "success").is_boolean()) return payload;
  // The reference points into the local payload, so a copy has to be returned.
  return Value(data);
}

}  // namespace

std::expected<std::optional<Value>, errors::Error> findWexoLoadPayload(Command& cmd, std::string_view file) {
  std::string text;
  // A named file takes precedence: standard input is then not looked at, even if something is
  // piped in.
  if (!strutil::Blank(file)) {
    auto read = pathutils::ReadInputFile(std::string(file), {.bound = pathutils::kJSONInput});
    if (!read) return std::unexpected(mcpResultFileRefusal(file, read.error()));
    if (strutil::Blank(*read)) return std::unexpected(mcpResultFileRefusal(file, errors::New("the file is empty")));
    auto parsed = findWexoParseJSON(strutil::Trim(*read));
    if (!parsed) {
      return std::unexpected(
          mcpResultFileRefusal(file, errors::Wrapf("the file is not valid JSON", parsed.error())));
    }
    return std::optional<Value>(findWexoOwnEnvelopeData(std::move(*parsed)));
  } else if (findWexoStdinHasPayload(cmd)) {
    // Reads up to end of input, so the command waits until the writing side closes the pipe.
    std::istream& in = cmd.InOrStdin();
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (in.bad()) return std::unexpected(errors::New("read standard input failed"));
  } else {
    return std::optional<Value>{};
  }
  std::string trimmed = strutil::Trim(text);
  // Unlike the file errors above, this one does not go through mcpResultFileRefusal;
  // findWexoRunSearch tells the two kinds apart with IsStructured.
  if (trimmed.empty()) return std::unexpected(errors::New(std::string(kFindWexoMissingPayload)));
  auto parsed = findWexoParseJSON(trimmed);
  if (!parsed) return std::unexpected(parsed.error());
  return std::optional<Value>(findWexoOwnEnvelopeData(std::move(*parsed)));
}

// The pointer leads into output and is valid only while that value lives and stays unchanged. Null
// means that either data level is missing or is not an object.
const Value* findWexoInnerResult(const Value& output) {
  const Value& data = findWexoGet(output, "data");
  if (!data.is_object()) return nullptr;
  auto it = data.find("data");
  if (it == data.end() || !it->is_object()) return nullptr;
  return &*it;
}

// One failed test is enough to print the full output. An explicit output path, filter, compact
// mode or debug flag therefore switches the projection off, as do failures and empty product
// lists.
bool findWexoShouldProject(Command& cmd, const Value& output) {
  if (!output::AgentModeFromEnv()) return false;
  if (!commandOutputPath(&cmd).empty()) return false;
  if (commandHasStructuredFilters(&cmd)) return false;
  if (!commandRequestsJSONForFormat(&cmd, commandFormatValue(&cmd))) return false;
  std::string compact = strutil::Lower(strutil::Trim(compactOutputMode(&cmd)));
  if (!compact.empty() && compact != "auto") return false;
  if (debugFlagSet(cmd)) return false;
  const Value& success = findWexoGet(output, "success");
  if (!success.is_boolean() || !success.get<bool>()) return false;
  const Value& markdown = findWexoGet(output, "markdown");
  // The projection keeps the Markdown as its readable part, so without any there would be little
  // left to show.
  if (!markdown.is_string() || strutil::Blank(markdown.get_ref<const std::string&>())) return false;
  const Value* inner = findWexoInnerResult(output);
  if (!inner) return false;
  const Value& products = findWexoGet(*inner, "similar_products");
  return products.is_array() && !products.empty();
}

std::expected<Value, errors::Error> findWexoProjectForAgent(Command& cmd, const Value& output) {
  artifact::Store store = artifact::DefaultStore(cli::CommandContext());
  // The sweep runs before the new artifact is stored. If it fails, the error goes back to
  // findWexoWriteOutput, which then prints nothing.
  if (auto cleaned = store.CleanExpired(kProjectionTTL); !cleaned) return std::unexpected(cleaned.error());
  nlohmann::ordered_json meta = commandEnvelopeMeta(&cmd);
  artifact::WriteOptions options;
  options.Command = metaString(meta, "command");
  options.Path = metaString(meta, "path");
  options.Tool = metaString(meta, "tool");
  options.TTL = kProjectionTTL;
  auto stored = store.Write(output, options);
  if (!stored) return std::unexpected(stored.error());
  Value projection = Value::object();
  projection["artifact_id"] = stored->ID;
  projection["expires_at"] = artifact::FormatTime(stored->ExpiresAt);
  // The path starts at the stored output, where the first data is the member of the output and the
  // second the wrapper from findWexoWrapResult.
  projection["next_action"] =
      fmt::format("sellbox artifact get {} --jq '.data.data.similar_products' --format json", stored->ID);
  projection["original_bytes"] = stored->Bytes;
  projection["sha256"] = stored->SHA256;
  if (const Value* inner = findWexoInnerResult(output)) {
    // Copies only these short members and skips absent ones; the product list itself stays in the
    // artifact.
    for (const char* key : {"search_type", "source_image", "source_url", "total_results", "visual_html_path"}) {
      if (inner->contains(key)) projection[key] = inner->at(key);
    }
  }
  // Needs findWexoShouldProject to have passed, because reading the Markdown as a string throws if
  // it is not one. The projection sits directly under data, one level higher than a normal result.
  return findWexoMakeOutput(Outcome::Success, findWexoGet(output, "markdown").get<std::string>(), &projection);
}

std::expected<void, errors::Error> findWexoWriteOutput(Command& cmd, const Value& output) {
  // The finder's records keep their key order and HTML-safe escaping.
  cmd.Annotations[std::string(kOrderedDataOutput)] = "true";
  if (findWexoShouldProject(cmd, output)) {
    auto projected = findWexoProjectForAgent(cmd, output);
    if (!projected) return std::unexpected(projected.error());
    return writeSuccessEnvelopeJSONWithMeta(&cmd, *projected, nullptr);
  }
  return writeSuccessEnvelopeJSONWithMeta(&cmd, output, nullptr);
}

}  // namespace sellbox::app::wexo
