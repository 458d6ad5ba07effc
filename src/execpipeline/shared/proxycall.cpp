// How pipeline steps call gateway tools: reads through the proxy, claimed writes sent once without retry, and
// the unwrapping of a tool's {"isError", "content"} envelope at either depth into its text or its refusal.
// A refusal in the answer means nothing was written, so a write's claim just goes; a rate limit reads as the
// catalog commands read it (retryable, with the named delay). The call routines are replaceable for tests.
#include "execpipeline/shared/proxycall.hpp"

#include <fmt/format.h>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "errors/display.hpp"
#include "errors/rate_limit.hpp"
#include "execpipeline/shared/replaceable.hpp"
#include "backend/kestrel/calls/call_errors.hpp"
#include "backend/kestrel/calls/trace.hpp"
#include "ir/command.hpp"
#include "ir/json_value.hpp"
#include "jsonstrict/json.hpp"
#include "jsonstrict/raw.hpp"
#include "mcp2cli/mapping/response.hpp"
#include "strutil/strutil.hpp"
#include "strutil/utf8.hpp"
#include "writeclaim/door.hpp"
#include "writeclaim/write_claim.hpp"

namespace sellbox::execpipeline {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::size_t kShownChars = 300;

// The first 300 characters, redacted before the cut, and "…" when there
// were more.
std::string cut(std::string_view text) { return errors::QuoteUpstream(text, static_cast<int>(kShownChars)); }

struct ToolResult {
  bool is_error = false;
  std::vector<const Json*> content;
};

bool optionalOf(const Json& object, const char* key, bool (Json::*is)() const noexcept) {
  auto it = object.find(key);
  return it == object.end() || it->is_null() || ((*it).*is)();
}

// Reads {"isError", "content"} of one level; false when a member has the
// wrong type.
bool readLevel(const Json& level, bool& is_error, std::vector<const Json*>& content) {
  if (!level.is_object()) return false;
  if (!optionalOf(level, "isError", &Json::is_boolean) || !optionalOf(level, "content", &Json::is_array)) return false;
  auto e = level.find("isError");
  is_error = e != level.end() && e->is_boolean() && e->get<bool>();
  content.clear();
  if (auto c = level.find("content"); c != level.end() && c->is_array()) {
    for (const Json& item : *c) {
      if (item.is_null()) {
        content.push_back(&item);
        continue;
      }
      if (!item.is_object() || !optionalOf(item, "type", &Json::is_string)) return false;
      content.push_back(&item);
    }
  }
  return true;
}

// Either shape: the top-level content when it has items, else the one
// inside "result".
std::optional<ToolResult> readToolResult(const Json& data) {
  if (data.is_null()) return ToolResult{};
  ToolResult top;
  if (!readLevel(data, top.is_error, top.content)) return std::nullopt;
  if (!optionalOf(data, "result", &Json::is_object)) return std::nullopt;
  if (!top.content.empty()) return top;
  ToolResult inner;
  if (auto r = data.find("result"); r != data.end() && r->is_object()) {
    if (!readLevel(*r, inner.is_error, inner.content)) return std::nullopt;
  }
  return inner;
}

// Whether a refusing answer is a rate limit: its code, its delay, or its
// words when it has no code.
errors::Error refusalOf(const mcp2cli::CLIResponse& cli, const Json& answer) {
  const std::optional<long long> delay = errors::AnswerRetryAfterMS(answer);
  if (errors::IsRateLimit(cli.CodeText, cli.Message, delay.has_value()) ||
      errors::AnswerIsRateLimit(answer)) {
    return errors::NewRateLimited(cut(cli.Message.empty() ? jsonstrict::Encode(answer) : cli.Message), delay);
  }
  return backend::kestrel::upstreamRejectedError(cut(cli.Message), cli.CodeText);
}

struct Shared {
  std::once_flag once;
  std::optional<transport::ProxyClient> client;
  errors::Error error;
};

Shared& shared() {
  static Shared s;
  return s;
}

}  // namespace

ProxyCall& CallMCPProxy() { return replaceableSlot<ProxyCall, callMCPProxyDefault>(); }
ProxyWrite& CallMCPProxyNoRetry() { return replaceableSlot<ProxyWrite, callMCPProxyNoRetryDefault>(); }

RequestNamer& WorkflowRequestNamer() {
  static auto* namer = new RequestNamer(
      [](const ctx::Context&, std::string_view tool, const nlohmann::ordered_json& args) {
        return writeclaim::NameRequest(tool, args);
      });
  return *namer;
}

std::expected<std::string, errors::Error> ReadThroughProxy(const ctx::Context& context, std::string_view tool,
                                                           const nlohmann::ordered_json& args) {
  ir::Tool named;
  named.RPCName = std::string(tool);
  if (ir::IsMutatingCall(named, ir::JSONValue(args))) {
    return std::unexpected(errors::NewInternal(
        fmt::format("`{}` is a remote write and was about to be sent as a read, without its claim; nothing was sent",
                    tool)));
  }
  return CallMCPProxy()(context, tool, args);
}

std::expected<std::string, errors::Error> SendClaimedWrite(const ctx::Context& context,
                                                           writeclaim::SentUnderClaim ticket) {
  const writeclaim::SentUnderClaim spent = std::move(ticket);
  auto reply = CallMCPProxyNoRetry()(context, spent);
  // The answer is kept beside the request's claim when the caller settles
  // it, for the identical runs launched with this one on every road; one
  // refusing the write made nothing and answers none of them.
  if (reply) {
    auto answer = jsonstrict::Decode(*reply);
    if (!answer || !ToolAnswerRefusal(*answer)) writeclaim::NoteAnswer(spent.ClaimPath(), spent.Name(), *reply);
  }
  return reply;
}

namespace {

// A failure that is the gateway's or the tool's own answer refusing the
// call (unwrapMCPToolResult's plain failures): nothing was written.
bool refusedInAnswer(const errors::Error& err) {
  if (err.Find() != nullptr) return false;
  const std::string text = err.Text();
  return text.starts_with(kProxyEnvelopeFailedPrefix) || text.starts_with(kProxyToolErrorPrefix);
}

}  // namespace

std::expected<ClaimedReply, errors::Error> SendClaimedRequest(const ctx::Context& context, std::string_view tool,
                                                              const nlohmann::ordered_json& args,
                                                              const writeclaim::UnknownOutcome& how,
                                                              const std::function<bool(std::string_view)>& made) {
  const writeclaim::Write name = WorkflowRequestNamer()(context, tool, args);
  // The catalog command sending the identical request meets this claim: the
  // same stem, named by the tool and the digest of what is sent.
  auto found = writeclaim::RequestClaimOf(context, name);
  if (!found) return std::unexpected(found.error());
  writeclaim::Door door{std::move(*found), writeclaim::OutgoingOf(tool, args, name), writeclaim::Guard{name, how},
                        {}, {}, {}, {}, {}};
  // Kept only to answer runs launched with this one: lost, a rerun sends
  // again, as a deliberate one would.
  door.Keep = {.durable = false, .resendable = true};
  door.Send = [&](writeclaim::SentUnderClaim ticket) { return SendClaimedWrite(context, std::move(ticket)); };
  door.Read = [&](const std::expected<std::string, errors::Error>& reply) {
    writeclaim::Reading read;
    if (!reply) {
      read.Error = reply.error();
      // A refusal wrote nothing: the claim only goes.
      const bool refused = writeclaim::RefusedOutright(reply.error()) || refusedInAnswer(reply.error());
      read.Is = !refused ? writeclaim::Verdict::Unknown
                : errors::FindRateLimit(reply.error()) ? writeclaim::Verdict::Limited
                                                       : writeclaim::Verdict::Refused;
      return read;
    }
    read.Answer = *reply;
    // The caller reads a refusing answer's words itself.
    read.Is = made(*reply) ? writeclaim::Verdict::Made : writeclaim::Verdict::Refused;
    return read;
  };
  writeclaim::Outcome done = writeclaim::Perform(context, door);
  switch (done.What) {
    case writeclaim::Happened::Answered:
    case writeclaim::Happened::FoundDone:
      return ClaimedReply(std::move(done.Answer));
    case writeclaim::Happened::Refused:
    case writeclaim::Happened::Limited:
      if (!done.Why) return ClaimedReply(std::move(done.Answer));
      return ClaimedReply(std::unexpected(std::move(done.Why)));
    default:
      return std::unexpected(std::move(done.Why));
  }
}

writeclaim::UnknownOutcome ObjectUploadUnknown(std::string_view filename, std::string_view rerun) {
  return writeclaim::UnknownOutcome{
      .What = fmt::format("the upload of {} to OBX", filename),
      .Resend = fmt::format("No sellbox command can show whether it reached OBX (no read lists what was uploaded), "
                            "and sending it again only stores a second copy under a new address: to upload it again, "
                            "delete the claim in error.details.claimPath and rerun {}.",
                            rerun),
      .Reason = "",
      .Subreason = "obx_upload_outcome_unknown"};
}

std::expected<const transport::ProxyClient*, errors::Error> getMCPProxyClient() {
  Shared& s = shared();
  std::call_once(s.once, [&s] {
    auto built = transport::NewProxyClient();
    if (!built) {
      s.error = built.error();
      return;
    }
    if (auto trace = backend::kestrel::BuildCallTrace(); trace && !trace->empty()) {
      Json object = Json::object();
      for (const auto& [key, value] : *trace) object[key] = value;
      built->SetCallTrace(object);
    }
    s.client.emplace(std::move(*built));
  });
  if (!s.client) return std::unexpected(s.error);
  return &*s.client;
}

std::expected<std::string, errors::Error> callMCPProxyWith(const transport::ProxyClient& client,
                                                         const ctx::Context& context, std::string_view tool,
                                                         const nlohmann::ordered_json& args) {
  auto raw = client.CallToolProxy(context, tool, args);
  if (!raw) return std::unexpected(raw.error());
  return unwrapMCPToolResult(*raw);
}

std::expected<std::string, errors::Error> callMCPProxyWith(const transport::ProxyClient& client,
                                                         const ctx::Context& context,
                                                         const writeclaim::SentUnderClaim& ticket) {
  auto raw = client.CallToolProxyOnce(context, ticket);
  if (!raw) return std::unexpected(raw.error());
  return unwrapMCPToolResult(*raw);
}

std::expected<std::string, errors::Error> callMCPProxyDefault(const ctx::Context& context, std::string_view tool,
                                                            const nlohmann::ordered_json& args) {
  auto client = getMCPProxyClient();
  if (!client) return std::unexpected(client.error());
  return callMCPProxyWith(**client, context, tool, args);
}

std::expected<std::string, errors::Error> callMCPProxyNoRetryDefault(const ctx::Context& context,
                                                                   const writeclaim::SentUnderClaim& ticket) {
  auto client = getMCPProxyClient();
  if (!client) return std::unexpected(client.error());
  return callMCPProxyWith(**client, context, ticket);
}

std::string mcpContentText(std::string_view raw_json) {
  std::string_view trimmed = strutil::TrimView(raw_json);
  if (trimmed.empty() || trimmed == "null") return "";
  if (trimmed.front() == '"') {
    if (auto value = jsonstrict::Decode(trimmed); value && value->is_string()) return value->get<std::string>();
  }
  return std::string(trimmed);
}

errors::Error ToolAnswerRefusal(const nlohmann::ordered_json& answer) {
  if (!answer.is_object()) return {};
  const mcp2cli::CLIResponse cli = mcp2cli::UnwrapEnvelope(answer);
  if (cli.Success) return {};
  return refusalOf(cli, answer);
}

std::expected<std::string, errors::Error> unwrapMCPToolResult(std::string_view raw) {
  const std::string unchanged(raw);
  auto envelope = jsonstrict::Decode(raw);
  if (!envelope || !envelope->is_object() || !optionalOf(*envelope, "success", &Json::is_boolean)) return unchanged;
  if (auto s = envelope->find("success"); s != envelope->end() && s->is_boolean() && !s->get<bool>()) {
    // A rate limit reads as the catalog commands read it: retryable, with
    // the delay the answer names.
    if (errors::AnswerIsRateLimit(*envelope)) {
      return std::unexpected(errors::NewRateLimited(cut(raw), errors::AnswerRetryAfterMS(*envelope)));
    }
    return std::unexpected(errors::New(std::string(kProxyEnvelopeFailedPrefix) + cut(raw)));
  }
  auto data_it = envelope->find("data");
  if (data_it == envelope->end()) return unchanged;
  Json data;
  if (data_it->is_string()) {
    auto inner = jsonstrict::Decode(data_it->get<std::string>());
    if (!inner) return unchanged;
    data = std::move(*inner);
  } else {
    data = *data_it;
  }
  auto result = readToolResult(data);
  if (!result || result->content.empty()) {
    // The tool's envelope relayed as an object is the tool's answer, read at
    // the depth the catalog command reads it, its refusal included.
    if (data_it->is_object() && mcp2cli::IsRelayedToolEnvelope(data)) {
      if (errors::Error refused = ToolAnswerRefusal(data)) return std::unexpected(std::move(refused));
      return std::string(strutil::TrimView(jsonstrict::RawMember(raw, "data")));
    }
    return unchanged;
  }
  std::vector<std::string> texts;
  for (const Json* item : result->content) {
    if (!item->is_object()) continue;
    auto type = item->find("type");
    if (type == item->end() || !type->is_string() || type->get<std::string>() != "text") continue;
    auto text = item->find("text");
    if (text == item->end()) continue;
    if (std::string t = mcpContentText(jsonstrict::Encode(*text)); !t.empty()) texts.push_back(std::move(t));
  }
  if (texts.empty()) return unchanged;
  std::string joined = strutil::Join(texts, "\n");
  if (result->is_error) return std::unexpected(errors::New(std::string(kProxyToolErrorPrefix) + cut(joined)));
  // The tool's own answer refusing for a rate limit is the same rate limit;
  // its other refusals are the caller's to read.
  if (auto answer = jsonstrict::Decode(joined); answer && answer->is_object()) {
    const auto ok = answer->find("success");
    if (ok != answer->end() && ok->is_boolean() && !ok->get<bool>() && errors::AnswerIsRateLimit(*answer)) {
      return std::unexpected(errors::NewRateLimited(cut(joined), errors::AnswerRetryAfterMS(*answer)));
    }
  }
  return joined;
}

}  // namespace sellbox::execpipeline
