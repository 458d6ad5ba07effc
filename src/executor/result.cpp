// A call's Result and what is read off it: the output and envelope payloads, diagnostics, and the pagination
// and protocol meta found in a payload. A JSON null stands for no payload everywhere, an MCP content text
// is unwrapped into its JSON, and a payload is moved into the envelope rather than copied.
#include "executor/result.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <vector>

#include "agentfriendly/hints.hpp"
#include "ir/command.hpp"
#include "jsonstrict/json.hpp"
#include "strutil/url.hpp"
#include "strutil/utf8.hpp"
#include "transport/client.hpp"
#include "jsonstrict/raw.hpp"
#include "transport/trace.hpp"

namespace sellbox::executor {

using Json = nlohmann::ordered_json;

namespace {

// Only a zero-length value is dropped; a value of blanks is still written.
void putNonEmpty(Json& out, const char* key, const std::string& value) {
  if (!value.empty()) out[key] = value;
}


// The base layer of the envelope's meta. The trace context is loaded again for each envelope, so a
// changed trace id shows up in the next one; a blank id leaves the key out.
Json diagnosticsMap(const Diagnostics& d) {
  Json meta = Json::object();
  const transport::TraceContext trace = transport::LoadTraceContext();
  if (std::string_view id = strutil::TrimSpace(trace.TraceID); !id.empty()) meta["trace_id"] = std::string(id);
  meta.update(DiagnosticsJSON(d));
  meta["output_version"] = 1;
  return meta;
}

// The catalog's own view of the call; it replaces what the runner reported,
// so a local policy result still shows the catalog's source kind and flags.
Json invocationMetaMap(const Invocation& inv) {
  // Keys missing here matter: EnvelopeFor overwrites only the keys this map holds, so for an
  // invocation without a product or tool the runner's own values and flags stay in place.
  Json meta = Json::object();
  putNonEmpty(meta, "product", inv.Product.ID);
  putNonEmpty(meta, "route_domain", RouteDomain(inv.Product));
  putNonEmpty(meta, "tool", inv.Tool.CLIName);
  if (!inv.Product.ID.empty() && !inv.Tool.CLIName.empty()) {
    const overlay::ResolvedCommandMetadata metadata = overlay::ResolveCommandMetadata(inv.Product, inv.Tool);
    meta["path"] = CommandPath(inv.Product, inv.Tool);
    meta["command"] = ir::CommandString(inv.Product, inv.Tool);
    meta["source_kind"] = metadata.SourceKind;
    // Depends on this call's parameters as well as the tool, whereas the other two flags come from
    // the command metadata alone.
    meta["mutating"] = ir::IsMutatingCall(inv.Tool, inv.Params);
    meta["paginated"] = metadata.Paginated;
    meta["idempotent"] = metadata.Idempotent;
  }
  return meta;
}

// Same JSON shape as the MCP result on the wire, so the size matches what
// the server sent closely.
std::string encodeResponse(const transport::ToolCallResult& response) {
  Json content = Json::array();
  for (const transport::ContentBlock& block : response.Content) {
    Json item = {{"type", block.Type}};
    if (!block.Text.empty()) item["text"] = block.Text;
    content.push_back(std::move(item));
  }
  return jsonstrict::Encode(Json{{"content", std::move(content)}}, {.escape_html = true});
}

}  // namespace

// The order of these statements is the key order of the output, because an ordered object keeps
// insertion order.
Json DiagnosticsJSON(const Diagnostics& d) {
  Json out = Json::object();
  putNonEmpty(out, "mode", d.Mode);
  // Whatever runner filled it, the address reaches no output with credentials.
  putNonEmpty(out, "endpoint", strutil::URLWithoutUserinfo(d.Endpoint));
  putNonEmpty(out, "product", d.Product);
  putNonEmpty(out, "route_domain", d.RouteDomain);
  putNonEmpty(out, "tool", d.Tool);
  putNonEmpty(out, "path", d.Path);
  putNonEmpty(out, "command", d.Command);
  putNonEmpty(out, "source_kind", d.SourceKind);
  out["mutating"] = d.Mutating;
  out["paginated"] = d.Paginated;
  out["idempotent"] = d.Idempotent;
  putNonEmpty(out, "reason", d.Reason);
  return out;
}

// Reason is left empty, so its key doesn't appear in the JSON. Endpoint is copied as it stands;
// DiagnosticsJSON strips the user info when writing it.
Diagnostics BuildDiagnostics(const Invocation& inv, const overlay::ResolvedCommandMetadata& metadata) {
  Diagnostics d;
  d.Mode = "live";
  d.Endpoint = inv.Product.Endpoint;
  d.Product = inv.Product.ID;
  d.RouteDomain = RouteDomain(inv.Product);
  d.Tool = inv.Tool.CLIName;
  d.Path = CommandPath(inv.Product, inv.Tool);
  d.Command = ir::CommandString(inv.Product, inv.Tool);
  d.SourceKind = metadata.SourceKind;
  d.Mutating = ir::IsMutatingCall(inv.Tool, inv.Params);
  d.Paginated = metadata.Paginated;
  d.Idempotent = metadata.Idempotent;
  return d;
}

std::expected<Json, errors::Error> DecodeJSONUseNumber(std::string_view text) {
  // Exact mode keeps digits a double would lose: 12345678901234567890123 and 0.10 come out as they
  // were written.
  auto decoded = jsonstrict::DecodeFirst(text, {.numbers = jsonstrict::NumberMode::Exact});
  if (!decoded) return std::unexpected(errors::New(decoded.error().message));
  return std::move(*decoded);
}

namespace {

// The first content text of a payload that wraps MCP content, trimmed;
// empty when it wraps none.
std::string_view contentText(const Json& value) {
  // The returned view points into the string held by `value`, so it's valid only while `value` is
  // alive and unchanged. The block's type isn't looked at, and blocks after the first are ignored.
  const Json* content = jsonstrict::Member(value, "content");
  if (content == nullptr || !content->is_array() || content->empty() || !content->front().is_object()) return {};
  const Json* text = jsonstrict::Member(content->front(), "text");
  return text != nullptr && text->is_string() ? strutil::TrimSpace(text->get_ref<const std::string&>())
                                              : std::string_view();
}

Json unwrappedText(std::string_view trimmed) {
  // Text that fails to decode isn't an error here: " oops " becomes the JSON string "oops". This
  // differs from response text in OutputPayload, where the same failure is reported.
  if (auto decoded = DecodeJSONUseNumber(trimmed)) return std::move(*decoded);
  return Json(std::string(trimmed));
}

}  // namespace

Json UnwrapContentTextPayload(const Json& value) {
  const std::string_view trimmed = contentText(value);
  // Blank text is treated like no wrapper, so the payload comes back whole, content array
  // included.
  if (trimmed.empty()) return value;
  return unwrappedText(trimmed);
}

Json UnwrapContentTextPayload(Json&& value) {
  const std::string_view trimmed = contentText(value);
  // Moving `value` is fine at this point because the view is empty; on the other path `value` must
  // stay intact until the text has been decoded.
  if (trimmed.empty()) return std::move(value);
  return unwrappedText(trimmed);
}

Json PayloadPaginationMeta(const Json& payload) {
  struct Field {
    const char* canonical;
    std::vector<std::string_view> aliases;
  };
  static const Field kFields[] = {
      {"has_more", {"has_more", "hasMore"}},
      {"next_cursor", {"next_cursor", "nextCursor", "nextPageToken", "pageToken"}},
      {"total", {"total", "totalCount", "total_count"}},
      {"page", {"page", "pageNo", "pageIndex", "currentPage"}},
      {"page_size", {"page_size", "pageSize", "limit"}},
      {"total_pages", {"total_pages", "totalPages"}},
  };
  Json record = Json::object();
  if (!payload.is_object()) return record;
  const Json* metaObject = jsonstrict::Member(payload, "meta");
  // A meta that isn't an object is dropped here, so the lookup inside it below never sees a wrong
  // type.
  if (metaObject != nullptr && !metaObject->is_object()) metaObject = nullptr;
  const Json* pagination = jsonstrict::Member(payload, "pagination");
  const Json* metaPagination = metaObject ? jsonstrict::Member(*metaObject, "pagination") : nullptr;
  // The order of this list is the precedence. With pagination.has_more true and a top-level
  // hasMore false, the record gets true, because the first source fills the key and later ones
  // skip it.
  for (const Json* source : {pagination, &payload, metaPagination, metaObject}) {
    if (source == nullptr || !source->is_object()) continue;
    for (const auto& [canonical, aliases] : kFields) {
      if (record.contains(canonical)) continue;
      // Within one source the alias listed first wins, whatever the order of keys in the payload.
      for (std::string_view alias : aliases) {
        // A null counts as missing, so a later alias or source can still fill the key:
        // pagination.pageSize null and meta.pagination.limit 20 give page_size 20.
        if (const Json* v = jsonstrict::Member(*source, alias); v != nullptr && !v->is_null()) {
          record[canonical] = *v;
          break;
        }
      }
    }
  }
  return record;
}

Json PayloadProtocolMeta(const Json& payload) {
  Json meta = Json::object();
  if (!payload.is_object()) return meta;
  Json pagination = PayloadPaginationMeta(payload);
  if (!pagination.empty()) {
    // The cursor points into `pagination`, so it must be read before that object is moved into the
    // meta below. Only the top-level copy is trimmed: " c1 " becomes "c1" there and keeps its
    // blanks under pagination.
    const Json* cursor = jsonstrict::Member(pagination, "next_cursor");
    if (jsonstrict::NonBlankString(cursor, jsonstrict::Blanks::Unicode)) {
      meta["next_cursor"] = std::string(strutil::TrimSpace(cursor->get_ref<const std::string&>()));
    }
    meta["pagination"] = std::move(pagination);
  }
  // No break on purpose of order: request_id is tried last and overwrites requestId when both are
  // non-blank strings. A blank or non-string id is skipped.
  for (std::string_view key : {"requestId", "request_id"}) {
    const Json* id = jsonstrict::Member(payload, key);
    if (jsonstrict::NonBlankString(id, jsonstrict::Blanks::Unicode)) meta["request_id"] = *id;
  }
  if (const Json* dedup = jsonstrict::Member(payload, "deduplicated"); dedup != nullptr && dedup->is_boolean()) {
    meta["deduplicated"] = *dedup;
  }
  return meta;
}

void MergeProtocolMeta(Json& target, const Json& source) {
  if (!source.is_object()) return;
  // A target that isn't an object is discarded, but only once the source is known to be one, so a
  // bad source changes nothing.
  if (!target.is_object()) target = Json::object();
  for (const auto& [key, value] : source.items()) {
    // The merge goes one level deep. Target {"total":5,"x":1} with source {"total":7,"page":2}
    // gives {"total":7,"x":1,"page":2}. A source pagination that isn't an object replaces the
    // target's whole value, like other keys.
    if (key == "pagination" && value.is_object()) {
      Json merged = Json::object();
      if (const Json* current = jsonstrict::Member(target, "pagination"); current != nullptr && current->is_object()) {
        merged = *current;
      }
      for (const auto& [k, v] : value.items()) merged[k] = v;
      target["pagination"] = std::move(merged);
      continue;
    }
    target[key] = value;
  }
}

namespace {

// A JSON null stands for "no payload" everywhere a payload is consumed.
ir::JSONValue present(Json value) {
  if (value.is_null()) return {};
  return ir::JSONValue(std::move(value));
}

}  // namespace

Result ResultFor(const Invocation& invocation) {
  Result r;
  r.Invocation = invocation;
  return r;
}

std::expected<ir::JSONValue, errors::Error> Result::OutputPayload() const {
  // A preview hides the payload and response even when it isn't an object; it is then shown as an
  // empty object.
  if (Preview) return Preview->is_object() ? *Preview : Json::object();
  // A null payload falls through to the response. A payload whose wrapped text decodes to null
  // doesn't: it ends here as absent.
  if (Payload && !Payload->is_null()) return present(UnwrapContentTextPayload(*Payload));
  if (Response != nullptr && !Response->Content.empty()) {
    const std::string& text = Response->Content.front().Text;
    // Empty text means no output rather than a parse error, which decoding it would give.
    if (text.empty()) return ir::JSONValue();
    auto decoded = DecodeJSONUseNumber(text);
    if (!decoded) return std::unexpected(errors::Wrapf("parse JSON response", decoded.error()));
    return present(std::move(*decoded));
  }
  return ir::JSONValue();
}

std::expected<ir::JSONValue, errors::Error> Result::TakeOutputPayload() {
  if (Preview) {
    ir::JSONValue taken = std::move(Preview);
    // The reset makes the member read as absent whatever the move left behind, so a second call
    // can't return a hollow value.
    Preview.reset();
    if (!taken->is_object()) return ir::JSONValue(Json::object());
    return taken;
  }
  if (Payload && !Payload->is_null()) {
    // A large reply is held once: the payload moves out instead of being copied.
    ir::JSONValue taken = std::move(Payload);
    Payload.reset();
    return present(UnwrapContentTextPayload(std::move(*taken)));
  }
  // Nothing is left to move: the response is shared and const, and its text is decoded into a
  // fresh value.
  return OutputPayload();
}

std::expected<ir::JSONValue, errors::Error> Result::AsyncResolvePayload() const {
  if (!strutil::TrimSpace(RawResponse).empty()) {
    // A body that doesn't decode, or decodes to null, isn't an error; the lookup goes on with the
    // output payload. The raw body isn't unwrapped, so fields beside "data" stay visible.
    if (auto decoded = DecodeJSONUseNumber(RawResponse); decoded && !decoded->is_null()) {
      return ir::JSONValue(std::move(*decoded));
    }
  }
  return OutputPayload();
}

std::expected<ir::JSONValue, errors::Error> Result::EnvelopePayload() const {
  auto output = OutputPayload();
  if (!output) return std::unexpected(output.error());
  // Without a payload there is no envelope at all, not one with null data.
  if (!*output) return ir::JSONValue();
  // The payload is this call's own copy: moved, not copied again.
  return ir::JSONValue(EnvelopeFor(std::move(**output)));
}

// Meta is built in layers, each overwriting the one before: runner diagnostics, catalog view,
// remote meta, then what the payload itself says. A remote pagination total of 5 gives way to a
// payload total of 7, while a remote request_id stays if the payload has none.
Json Result::EnvelopeFor(Json payload) const {
  Json meta = diagnosticsMap(Diagnostics);
  const Json catalogView = invocationMetaMap(Invocation);
  for (const auto& [key, value] : catalogView.items()) meta[key] = value;
  if (RemoteMeta && RemoteMeta->is_object() && !RemoteMeta->empty()) MergeProtocolMeta(meta, *RemoteMeta);
  if (payload.is_object()) {
    Json protocol = PayloadProtocolMeta(payload);
    if (!protocol.empty()) MergeProtocolMeta(meta, protocol);
  }
  // The hints and the protocol meta both read the payload, so they must come before it is moved
  // into the envelope.
  if (ir::JSONValue hints = agentfriendly::SuccessHints(payload, Invocation.Product, Invocation.Tool);
      hints && !hints->empty()) {
    meta["agent_friendly"] = *hints;
  }
  Json envelope = Json::object();
  // An ordered object is a vector of pairs with const keys: growing it
  // copies every member, the payload too, so its room is made first.
  envelope.get_ref<Json::object_t&>().reserve(3);
  // The reserve above matches the three members set here; a further member needs a larger number,
  // or growth copies the payload again.
  envelope["success"] = true;
  envelope["data"] = std::move(payload);
  envelope["meta"] = std::move(meta);
  return envelope;
}

std::int64_t Result::MCPResponseBytes() const {
  // A decoded response is measured by encoding it again, and takes precedence over the raw body.
  if (Response != nullptr) return static_cast<std::int64_t>(encodeResponse(*Response).size());
  if (strutil::TrimSpace(RawResponse).empty()) return 0;
  // Only a body that is a whole JSON object counts.
  auto decoded = jsonstrict::Decode(RawResponse);
  if (!decoded || !decoded->is_object()) return 0;
  // Measured on the raw text, so inner spacing counts and spacing around the value doesn't: in
  // {"data": {"a": 1} , "code":0} the value is 8 bytes. Encoding the decoded value could give
  // another size.
  std::string_view data = jsonstrict::RawMember(RawResponse, "data");
  if (data.empty() || data == "null") return 0;
  return static_cast<std::int64_t>(data.size());
}

}  // namespace sellbox::executor
