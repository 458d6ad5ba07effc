// Gateway tool calls through the local gateway's proxy endpoint with one
// proxy client shared by the whole process, and the reading of the reply
// into the text the tool returned.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "ctx/context.hpp"
#include "errors/error.hpp"
#include "transport/proxy_client.hpp"
#include "writeclaim/request_claim.hpp"

namespace sellbox::execpipeline {

// Built once per process on first use (concurrent first calls build once),
// with the call trace of this invocation; a failed construction is returned
// again on every call and never retried. Safe from any thread.
[[nodiscard]] std::expected<const transport::ProxyClient*, errors::Error> getMCPProxyClient();

// Calls `tool` with `args` (a JSON object) through `client` (the retrying
// read) and unwraps the reply; `ticket`'s claimed request once, for a write.
[[nodiscard]] std::expected<std::string, errors::Error> callMCPProxyWith(const transport::ProxyClient& client,
                                                                       const ctx::Context& context,
                                                                       std::string_view tool,
                                                                       const nlohmann::ordered_json& args);
[[nodiscard]] std::expected<std::string, errors::Error> callMCPProxyWith(const transport::ProxyClient& client,
                                                                       const ctx::Context& context,
                                                                       const writeclaim::SentUnderClaim& ticket);

// Through the shared client: the retrying read, and the single attempt of a
// claimed write.
[[nodiscard]] std::expected<std::string, errors::Error> callMCPProxyDefault(const ctx::Context& context,
                                                                          std::string_view tool,
                                                                          const nlohmann::ordered_json& args);
[[nodiscard]] std::expected<std::string, errors::Error> callMCPProxyNoRetryDefault(
    const ctx::Context& context, const writeclaim::SentUnderClaim& ticket);

// The transports under the two sends below; tests replace them. Nothing
// else calls them: the sends are the door.
using ProxyCall = std::function<std::expected<std::string, errors::Error>(
    const ctx::Context&, std::string_view tool, const nlohmann::ordered_json& args)>;
using ProxyWrite =
    std::function<std::expected<std::string, errors::Error>(const ctx::Context&, const writeclaim::SentUnderClaim&)>;
ProxyCall& CallMCPProxy();          // starts as callMCPProxyDefault
ProxyWrite& CallMCPProxyNoRetry();  // starts as callMCPProxyNoRetryDefault

// The name a workflow's write of `tool` with `args` is claimed under in the
// store: the name the catalog command sending the identical request claims
// (the tool's schema, its listed defaults and coercions at every depth).
// Starts as writeclaim::NameRequest of the arguments as they are; a command
// that can load the catalog sets it for its run.
using RequestNamer =
    std::function<writeclaim::Write(const ctx::Context&, std::string_view tool, const nlohmann::ordered_json& args)>;
RequestNamer& WorkflowRequestNamer();

// A read of `tool` through CallMCPProxy(). A call that writes
// (ir::IsMutatingCall) is refused, an internal error with nothing sent: a
// write leaves only by SendClaimedWrite.
[[nodiscard]] std::expected<std::string, errors::Error> ReadThroughProxy(const ctx::Context& context,
                                                                       std::string_view tool,
                                                                       const nlohmann::ordered_json& args);
// A workflow's write: the request `ticket` was claimed for, sent once
// through CallMCPProxyNoRetry(). Taking the ticket spends it. An answer that
// does not refuse the write is noted for its claim (writeclaim::NoteAnswer),
// so the caller's settle keeps it for the runs launched with this one.
[[nodiscard]] std::expected<std::string, errors::Error> SendClaimedWrite(const ctx::Context& context,
                                                                       writeclaim::SentUnderClaim ticket);

// A workflow's write that no state of the workflow records (an upload,
// named by its request alone): claimed in the store under the name
// WorkflowRequestNamer gives, sent once through SendClaimedWrite and settled
// by how it ended. The inner value is the tool's text, or the call's own
// failure where that proves nothing was written (refused outright, or
// refused in the gateway's or the tool's answer): the claim goes. A text
// that `made` says proves the write made is kept beside the claim, so the
// same request asked again by this process, or by a run launched with it,
// is answered by it and not sent again; a deliberate rerun sends again. The
// outer error is the door's: another run's claim of the same request (in
// progress, outcome unknown), the claim store, and this run's lost answer
// (`how`'s unknown outcome, the claim kept).
using ClaimedReply = std::expected<std::string, errors::Error>;
[[nodiscard]] std::expected<ClaimedReply, errors::Error> SendClaimedRequest(
    const ctx::Context& context, std::string_view tool, const nlohmann::ordered_json& args,
    const writeclaim::UnknownOutcome& how, const std::function<bool(std::string_view reply)>& made);

// The unknown outcome of an upload of `filename` to the object store whose
// answer was lost: no read shows an uploaded object, and a resend stores a
// second copy under a new address; `rerun` is the command to run again once
// its claim is deleted.
[[nodiscard]] writeclaim::UnknownOutcome ObjectUploadUnknown(std::string_view filename, std::string_view rerun);

// The plain failures of unwrapMCPToolResult start with these, the gateway's
// or the tool's own words after them.
inline constexpr std::string_view kProxyEnvelopeFailedPrefix = "mcp proxy returned success=false: ";
inline constexpr std::string_view kProxyToolErrorPrefix = "mcp tool error: ";

// The tool's text out of a raw proxy reply: the text content items joined by
// line feeds. Fails with "mcp proxy returned success=false: ..." and "mcp
// tool error: ..." (each cut to 300 characters), with a relayed envelope's
// refusal (ToolAnswerRefusal), and with the rate limit a text answer states;
// a reply that is no envelope or tool result, or has no text content, comes
// back unchanged.
[[nodiscard]] std::expected<std::string, errors::Error> unwrapMCPToolResult(std::string_view raw);

// The refusal a tool's answer states in its envelope (success false, an
// error code), read as the catalog commands read it: the rate limit with its
// delay, or mcp_upstream_rejected with the service's words and code. None
// when the answer refuses nothing. unwrapMCPToolResult applies it to an
// envelope relayed as an object; a step reading a text answer applies it
// itself.
[[nodiscard]] errors::Error ToolAnswerRefusal(const nlohmann::ordered_json& answer);

// The text of one content item's raw `text` JSON: "" for empty or null, a
// string's value, any other value as its trimmed JSON text.
[[nodiscard]] std::string mcpContentText(std::string_view raw_json);

}  // namespace sellbox::execpipeline
