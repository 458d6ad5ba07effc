#include "app/json_envelope.hpp"

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <iostream>
#include <ostream>

#include "app/annotations.hpp"
#include "app/error_normalize.hpp"
#include "app/output_helpers.hpp"
#include "app/static_contracts.hpp"
#include "cobracmd/command.hpp"
#include "errors/display.hpp"
#include "jsonstrict/json.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::app {
namespace {

using json = nlohmann::ordered_json;
using strutil::Trim;

std::string traceIDFromEnv() {
  auto env = [](const char* name) {
    const char* v = std::getenv(name);
    return v ? Trim(v) : std::string();
  };
  std::string id = env("SELLBOX_TRACE_ID");
  return id.empty() ? env("SELLBOX_MESSAGE_ID") : id;
}

std::string annotation(const Command* cmd, std::string_view key) {
  auto it = cmd->Annotations.find(std::string(key));
  return it == cmd->Annotations.end() ? std::string() : Trim(it->second);
}

// Envelopes print as one compact line with keys in byte order.
std::string encodeEnvelope(const json& envelope) {
  jsonstrict::EncodeOptions opts;
  opts.sort_keys = true;
  return jsonstrict::Encode(envelope, opts) + "\n";
}

std::expected<void, errors::Error> renderEnvelope(Command* cmd, const json& envelope) {
  auto target = commandOutputWriter(cmd);
  if (!target) return std::unexpected(target.error());
  return writeAndFinalizeCommandOutput(std::move(*target), encodeEnvelope(envelope));
}

std::string tokenAfterLastDot(std::string_view path) {
  auto dot = path.rfind('.');
  return std::string(dot == std::string_view::npos ? path : path.substr(dot + 1));
}

}  // namespace

std::string CommandStringFromPath(std::string_view path) {
  std::string p = Trim(path);
  for (auto& c : p) {
    if (c == '.') c = ' ';
  }
  p = Trim("sellbox " + p);
  return p;
}

bool isMutatingCommandName(std::string_view name) {
  // The first name token: a run of letters and digits, lower-cased; a new
  // token starts at an upper-case letter after a lower-case letter or digit.
  std::string n = Trim(name);
  std::string token;
  for (size_t i = 0; i < n.size(); ++i) {
    char c = n[i];
    bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum) {
      if (!token.empty()) break;
      continue;
    }
    bool upper = c >= 'A' && c <= 'Z';
    if (upper && !token.empty()) {
      char prev = n[i - 1];
      if ((prev >= 'a' && prev <= 'z') || (prev >= '0' && prev <= '9')) break;
    }
    token += upper ? static_cast<char>(c - 'A' + 'a') : c;
  }
  static const char* const verbs[] = {"set",    "send",   "reset",  "write",   "apply",   "login",   "recall", "remove",
                                      "update", "create", "delete", "logout", "execute", "refresh", "finalize"};
  for (const char* v : verbs) {
    if (token == v) return true;
  }
  return false;
}

std::string staticCommandPath(const Command* cmd) {
  if (!cmd) return {};
  std::vector<std::string> words = strutil::Fields(cmd->CommandPath());
  if (!words.empty() && words.front() == "sellbox") words.erase(words.begin());
  return strutil::Join(words, ".");
}

json commandEnvelopeMeta(Command* cmd) {
  json meta = json::object();
  if (std::string trace = traceIDFromEnv(); !trace.empty()) meta["trace_id"] = trace;
  if (!cmd) return meta;
  bool dynamic = false;
  const std::pair<const char*, std::string_view> texts[] = {
      {"path", kDynamicCommandPath},       {"command", kDynamicCommandString}, {"source_kind", kDynamicSourceKind},
      {"product", kDynamicProduct},        {"tool", kDynamicTool},             {"route_domain", kDynamicRouteDomain},
  };
  for (const auto& [key, ann] : texts) {
    std::string v = annotation(cmd, ann);
    if (!v.empty()) {
      meta[key] = v;
      dynamic = true;
    }
  }
  const std::pair<const char*, std::string_view> flags[] = {
      {"mutating", kDynamicMutating}, {"paginated", kDynamicPaginated}, {"idempotent", kDynamicIdempotent}};
  for (const auto& [key, ann] : flags) {
    std::string v = annotation(cmd, ann);
    if (!v.empty()) {
      meta[key] = strutil::EqualFold(v, "true");
      dynamic = true;
    }
  }
  if (!dynamic) {
    std::string path = staticCommandPath(cmd);
    if (!path.empty()) {
      meta["path"] = path;
      meta["command"] = CommandStringFromPath(path);
      ContractLookup contract = staticCommandContractFor(cmd);
      if (contract.found) {
        meta["mutating"] = contract.contract.Mutating;
        meta["requires_yes"] = contract.contract.RequiresYes;
        meta["supports_stdin"] = contract.contract.SupportsStdin;
        meta["paginated"] = contract.contract.Paginated;
        meta["idempotent"] = contract.contract.Idempotent;
      } else {
        meta["mutating"] = isMutatingCommandName(tokenAfterLastDot(path));
        meta["requires_yes"] = false;
        meta["supports_stdin"] = false;
        meta["paginated"] = false;
        meta["idempotent"] = false;
      }
    }
    meta["source_kind"] = "static";
  } else {
    if (!meta.contains("paginated")) meta["paginated"] = false;
    if (!meta.contains("idempotent")) meta["idempotent"] = false;
  }
  meta["output_version"] = 1;
  return meta;
}

std::expected<void, errors::Error> writeSuccessEnvelopeJSON(Command* cmd, const json& data) {
  return writeSuccessEnvelopeJSONWithMeta(cmd, data, nullptr);
}

std::expected<void, errors::Error> writeSuccessEnvelopeJSONWithMeta(Command* cmd, const json& data,
                                                                    const json* extraMeta) {
  json meta = commandEnvelopeMeta(cmd);
  if (extraMeta && extraMeta->is_object()) {
    for (auto& [k, v] : extraMeta->items()) meta[k] = v;
  }
  json envelope = json::object();
  envelope["success"] = true;
  envelope["data"] = data;
  envelope["meta"] = std::move(meta);
  return renderEnvelope(cmd, envelope);
}

json errorPayloadForCommand(Command* cmd, const errors::Error& err) {
  if (cmd) {
    cobracmd::Flag* debug = cmd->LookupFlag("debug");
    if (debug && debug->value && debug->value->Type() == "bool" && debug->value->String() == "true") {
      return errors::PayloadWithDetail(err, "verbose");
    }
  }
  return errors::Payload(err);
}

void ensureErrorPayloadSummary(json& payload, const errors::Error& err) {
  if (!payload.is_object()) return;
  auto text = [](const json& v) -> std::string {
    if (!v.is_string()) return {};
    std::string s = Trim(v.get<std::string>());
    return s == "<nil>" ? std::string() : s;
  };
  std::string summary;
  if (auto it = payload.find("message"); it != payload.end()) summary = text(*it);
  if (summary.empty()) {
    if (auto it = payload.find("error"); it != payload.end()) summary = text(*it);
  }
  if (summary.empty()) {
    summary = Trim(err.Text());
    if (summary == "<nil>") summary.clear();
  }
  if (!summary.empty()) {
    payload["message"] = summary;
    if (!payload.contains("error")) payload["error"] = summary;
  }
  if (!payload.contains("exit_code")) payload["exit_code"] = errors::ExitCode(err);
}

void writeStructuredErrorSummary(std::ostream* w, const json& payload) {
  if (!w || !payload.is_object() || payload.empty()) return;
  auto text = [&](const char* key) -> std::string {
    auto it = payload.find(key);
    if (it == payload.end() || !it->is_string()) return {};
    return Trim(it->get<std::string>());
  };
  std::string message = text("message");
  if (message.empty()) message = text("error");
  if (message.empty()) return;
  std::string reason = text("reason");
  if (reason.empty()) {
    *w << "Error: " << message << "\n";
  } else {
    *w << "Error: " << message << " (reason: " << reason << ")\n";
  }
  w->flush();
}

errors::Error writeErrorEnvelopeJSON(Command* cmd, const errors::Error& err, std::string_view recoveryEventID) {
  const std::string eventID = Trim(recoveryEventID);
  auto buildPayload = [&](const errors::Error& e) {
    json payload = errorPayloadForCommand(cmd, e);
    ensureErrorPayloadSummary(payload, e);
    if (!eventID.empty()) payload["recovery_event_id"] = eventID;
    return payload;
  };
  auto buildEnvelope = [&](const json& payload) {
    json envelope = json::object();
    envelope["success"] = false;
    envelope["error"] = payload;
    envelope["meta"] = commandEnvelopeMeta(cmd);
    return envelope;
  };
  auto finish = [&](const json& payload) {
    std::ostream* errStream = cmd ? &cmd->ErrOrStderr() : nullptr;
    writeStructuredErrorSummary(errStream, payload);
    if (errStream && !eventID.empty()) *errStream << "RECOVERY_EVENT_ID=" << eventID << "\n" << std::flush;
  };

  json payload = buildPayload(err);
  auto rendered = cmd ? renderEnvelope(cmd, buildEnvelope(payload))
                      : std::expected<void, errors::Error>(std::unexpected(errors::New("command is not configured")));
  if (rendered) {
    finish(payload);
    return err;
  }
  // The envelope could not be written where it was asked for: report that
  // failure, on standard output, so the error is never lost.
  errors::Error failure = ensureStructuredExecutionError(normalizeExecutionErrorWithCommand(cmd, rendered.error()));
  json failurePayload = buildPayload(failure);
  std::ostream& out = cmd ? cmd->OutOrStdout() : std::cout;
  out << encodeEnvelope(buildEnvelope(failurePayload)) << std::flush;
  finish(failurePayload);
  return failure;
}

}  // namespace sellbox::app
