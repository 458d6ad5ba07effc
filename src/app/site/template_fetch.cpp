/*
 * Asks the gateway's tool proxy for a template, digs the base64 archive out of the reply and hands
 * the decoded bytes to the extraction. The steps run in a straight line of early returns, so a
 * fault in the answer ends the run before extraction starts. A failed call is reported through
 * toolCallError, while an answer without a usable archive goes through tplBadAnswer, which keeps
 * the two kinds of failure apart.
 */
#include "app/site/template_fetch.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <string_view>

#include "app/site/mcp_envelope.hpp"
#include "app/site/reasons.hpp"
#include "app/site/site_errors.hpp"
#include "cli/tool_run.hpp"
#include "cobracmd/command.hpp"
#include "execpipeline/shared/proxycall.hpp"
#include "strutil/base64.hpp"

namespace sellbox::app::site {
namespace {

using Json = nlohmann::ordered_json;

// The gateway answered, but not with a template: its fault (12), with what
// the caller can do about it.
errors::Error tplBadAnswer(std::string message, std::string_view templateID) {
  // The text is copied into the details first, because the next statement moves message away.
  const Json cause = {{"cause", message}};
  return errors::NewAPI(
      std::move(message),
      {errors::WithReason(reasons::kMcpInvalidResponse), errors::WithDetails(cause),
       errors::WithHint(fmt::format("the gateway sent no usable template for --template-id {}: check the id, or "
                                    "omit --template-id to use the built-in react-vite-base",
                                    templateID))});
}

// An object at data.result wins over one at the top-level result; a string, array or null in
// either place counts as absent. The pointer returned points into reply, so reply must outlive it.
const Json* tplResultObject(const Json& reply) {
  if (auto data = reply.find("data"); data != reply.end() && data->is_object()) {
    if (auto inner = data->find("result"); inner != data->end() && inner->is_object()) return &*inner;
  }
  if (auto top = reply.find("result"); top != reply.end() && top->is_object()) return &*top;
  return nullptr;
}

}  // namespace

std::expected<sitebuilder::ExtractedTemplate, errors::Error> fetchAndExtractTemplateZip(
    cobracmd::Command& cmd, const std::string& templateID) {
  auto answer =
      execpipeline::ReadThroughProxy(cli::CommandContext(), "get_template_files", Json{{"template_id", templateID}});
  if (!answer) return std::unexpected(toolCallError("get_template_files failed", answer.error()));
  const Json reply = parseMCPEnvelope(*answer);
  const Json* result = tplResultObject(reply);
  if (!result) return std::unexpected(tplBadAnswer("result not found in MCP response", templateID));
  auto zipText = result->find("zip_base64");
  // The type is tested before get_ref, which throws on a value that is not a string.
  if (zipText == result->end() || !zipText->is_string() || zipText->get_ref<const std::string&>().empty()) {
    return std::unexpected(tplBadAnswer("zip_base64 is empty in MCP response", templateID));
  }
  // A non-empty id in the reply replaces the requested one for the check and the extraction; the
  // error texts still quote the requested id.
  std::string used = templateID;
  if (auto id = result->find("template_id");
      id != result->end() && id->is_string() && !id->get_ref<const std::string&>().empty()) {
    used = id->get<std::string>();
  }
  auto zipBytes = strutil::Base64Decode(zipText->get_ref<const std::string&>());
  if (!zipBytes) {
    return std::unexpected(tplBadAnswer(
        zipBytes.error().badLength
            ? std::string("base64 decode failed: illegal base64 data: the text ends inside a quantum")
            : fmt::format("base64 decode failed: illegal base64 data at input byte {}", zipBytes.error().offset),
        templateID));
  }
  // The id names a directory: a refusal says what to fix, before anything
  // is written.
  if (auto valid = sitebuilder::ValidateTemplateID(used); !valid) {
    return std::unexpected(valid.error());
  }
  // The extraction prints its own progress lines, the count among them.
  auto extracted = sitebuilder::ExtractTemplateZip(*zipBytes, used, cmd.ErrOrStderr());
  // Flushed before the outcome is looked at, so progress lines appear after a failed extraction
  // too.
  cmd.ErrOrStderr() << std::flush;
  return extracted;
}

}  // namespace sellbox::app::site
