/*
 * Builds the command that saves a Wexo access key, reports whether one is set, or prints the
 * configuration detail. A run tests for the detail flag first, then for a key argument, and
 * otherwise falls back to the status check. Saving tries the local file and the gateway
 * independently and counts as done when either one took the key. All paths end in the same print
 * helper, which sorts the keys and writes one JSON envelope with the outcome, the text and the
 * data.
 */
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "app/frame/annotations.hpp"
#include "app/frame/contracts/static_contracts.hpp"
#include "app/frame/output/json_envelope.hpp"
#include "app/frame/output/output_helpers.hpp"
#include "app/wexo/api.hpp"
#include "app/wexo/output.hpp"
#include "app/wexo/search.hpp"
#include "app/wexo/settings.hpp"
#include "cli/tool_run.hpp"
#include "cobracmd/command.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::app::wexo {
namespace {

struct ConfigureFlags {
  bool detail = false;
};

StaticCommandContract configureContract() {
  StaticCommandContract c;
  c.ExitCodes = {reportedFailureExit("The configuration is not in place (success false); the output is the error's details")};
  // Without a key in place its check says so and ends 1.
  c.ExampleNeeds = std::string(kKeyExampleNeeds);
  // A run with an argument writes the key, so the command as a whole is marked mutating, though
  // detail and status runs only report.
  c.Mutating = true;
  c.Idempotent = true;
  c.Positionals = {{"AK", "string", "Wexo access key to save", false, {}}};
  // The keys under data depend on the path: detail alone, configured with source, configured with
  // file_ok and gateway_ok, or configured with file_error and gateway_error.
  c.OutputFields = {{"success", "boolean", "Whether the access key is in place"},
                    {"markdown", "string", "The outcome in words"},
                    {"data", "object", "Where the key is kept and whether the gateway takes it (configured, source, "
                                       "file_ok, gateway_ok, ...)"}};
  return c;
}

// The configuration outputs are plain maps: keys in ascending order.
Value sorted(const Value& v) {
  // Rebuilds the value depth first, inserting keys in order at each level:
  // {"b":1,"a":{"d":2,"c":3}} becomes {"a":{"c":3,"d":2},"b":1}. Array elements keep their
  // positions, and only their contents are sorted.
  if (v.is_object()) {
    Value out = Value::object();
    for (const std::string& k : jsonstrict::SortedKeys(v)) out[k] = sorted(v.at(k));
    return out;
  }
  if (v.is_array()) {
    Value out = Value::array();
    for (const Value& e : v) out.push_back(sorted(e));
    return out;
  }
  return v;
}

// Failures go through the same envelope as successes; success false and the markdown carry the
// difference, so a caller must read that field.
cobracmd::Result print(Command& cmd, Outcome outcome, const std::string& markdown, Value data) {
  Value out = Value::object();
  out["success"] = outcome == Outcome::Success;
  out["markdown"] = markdown;
  out["data"] = std::move(data);
  return writeSuccessEnvelopeJSONWithMeta(&cmd, sorted(out), nullptr);
}

cobracmd::Result runConfigure(Command& cmd, const ConfigureFlags& flags, const cobracmd::Args& args) {
  // Detail wins over a key argument: given both, the run reports and saves nothing.
  if (flags.detail) {
    Value detail = getWexoConfigDetail();
    Value data = Value::object();
    data["detail"] = detail;
    return print(cmd, Outcome::Success, formatWexoConfigDetail(detail), std::move(data));
  }
  if (!args.empty()) {
    // An argument of blanks only becomes an empty key here and goes to validation, not to the
    // status check below, because args itself is not empty.
    const std::string key = strutil::Trim(args.front());
    auto [valid, message] = validateWexoAK(key);
    if (!valid) {
      Value data = Value::object();
      data["configured"] = false;
      return print(cmd, Outcome::Failure, "❌ " + message, std::move(data));
    }
    // The gateway is tried whatever the file write returned, so one failing store does not keep
    // the key out of the other. Nothing is rolled back after a partial save.
    auto [fileOK, fileError] = writeWexoAKConfig(key);
    std::shared_ptr<transport::HTTPClient> client = transport::NewCurlClient();
    auto [gatewayOK, gatewayError] = syncWexoAKGateway(cli::CommandContext(), key, *client);
    if (!fileOK && !gatewayOK) {
      Value data = Value::object();
      data["configured"] = false;
      data["file_error"] = fileError;
      data["gateway_error"] = gatewayError;
      std::vector<std::string> lines = {"❌ AK 写入失败，所有存储通道均不可用。", "", "失败原因:"};
      if (!fileError.empty()) lines.push_back("  - 本地文件: " + fileError);
      if (!gatewayError.empty()) lines.push_back("  - Gateway: " + gatewayError);
      return print(cmd, Outcome::Failure, strutil::Join(lines, "\n"), std::move(data));
    }
    std::vector<std::string> lines = {fmt::format("✅ AK 已保存: `{}`", maskWexoAK(key))};
    if (fileOK) lines.push_back("- 本地配置: 已写入 `" + preferredWexoConfigPath() + "`");
    if (gatewayOK) lines.push_back("- Gateway: 已同步 `" + gatewayURL() + "`");
    lines.emplace_back("");
    // Both having failed was handled above, so the last branch means gateway only. A partial save
    // is still a success; the failed channel shows up as a missing line and a false flag in data.
    if (fileOK && gatewayOK) {
      lines.emplace_back("当前会话和后续新会话均可直接使用。");
    } else if (fileOK) {
      lines.emplace_back("后续新会话可直接使用。如需当前会话立即生效，请新开会话或执行：`openclaw secrets reload`");
    } else {
      lines.emplace_back("仅通过 Gateway 写入，若新会话仍提示 AK 未配置，请重新执行 configure。");
    }
    Value data = Value::object();
    data["configured"] = true;
    data["file_ok"] = fileOK;
    data["gateway_ok"] = gatewayOK;
    return print(cmd, Outcome::Success, strutil::Join(lines, "\n"), std::move(data));
  }
  AKFound found = findWexoAK();
  Value data = Value::object();
  // An empty key is how the lookup reports that nothing was found.
  if (found.key.empty()) {
    data["configured"] = false;
    return print(cmd, Outcome::Failure,
                 fmt::format("❌ 尚未配置 AK\n\n如果还没有 API_KEY，请前往 {} 获取。\n\n运行: `sellbox workflow "
                             "wexo-product-find configure YOUR_AK`",
                             kAKPageURL),
                 std::move(data));
  }
  data["configured"] = true;
  data["source"] = found.source;
  return print(cmd, Outcome::Success,
               fmt::format("✅ AK 已配置: `{}`（来源: {}）\n\n使用 `sellbox workflow wexo-product-find configure "
                           "--detail` 查看详细配置信息。",
                           maskWexoAK(found.key),
                           found.source == "env" ? "环境变量（已生效）" : "OpenClaw 配置（新会话/重载后生效）"),
               std::move(data));
}

}  // namespace

std::unique_ptr<Command> newWexoFindConfigureCommand() {
  auto cmd = cobracmd::NewCommand(
      "configure [AK]", "Configure or inspect Wexo AK (fallback channel; prefer the zelwexo MCP connector)",
      "Configure or inspect the Wexo AK direct channel.\n\n"
      "推荐在连接器设置中授权 zelwexo 连接器（MCP 通道为主路径）；AK 通道为降级备选，仅在 MCP 连接器不可用时使用。",
      cobracmd::MaximumNArgs(1));
  // The key is given on the command line; it is never recorded.
  cmd->Annotations[std::string(kSecretPositionals)] = "true";
  // Shared with the Run closure: BoolVar keeps a pointer into this object, so it has to outlive
  // this function and be the same one that Run reads.
  auto flags = std::make_shared<ConfigureFlags>();
  cmd->Flags().BoolVar(&flags->detail, "detail", "d", false, "Show detailed AK configuration status");
  registerOutputFlagsWithDefault(*cmd, "json");
  attachStaticContract(cmd.get(), configureContract);
  cmd->Run = [flags](Command& c, const cobracmd::Args& args) { return runConfigure(c, *flags, args); };
  return cmd;
}

}  // namespace sellbox::app::wexo
