// The stdio protocol server: one JSON request per line on standard input, one response line per request on standard
// output, until the input ends. A session must open with system.handshake (which also negotiates the input encoding)
// before system.health or anything else; a malformed request is answered with its structured error and the session
// goes on; only a failed write ends it.
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <exception>
#include <istream>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "errors/display.hpp"
#include "jsonstrict/fields_detail.hpp"
#include "jsonstrict/json.hpp"
#include "jsonstrict/scanner.hpp"
#include "jsonstrict/raw.hpp"
#include "strutil/strutil.hpp"
#include "transport/stdio/internal/frames.hpp"
#include "transport/stdio/internal/request.hpp"
#include "transport/stdio/reasons.hpp"
#include "transport/stdio/stdio.hpp"

namespace sellbox::transport::stdio {
namespace {

namespace in = transport_stdio_internal;
using jsonstrict::Value;

// Each response carries this version, the refusal of another one included: a request with version
// 2 is answered with "version":1.
constexpr std::int64_t kProtocolVersion = 1;
// Method names are matched byte for byte, so "System.Health" or a name with a trailing space is
// not one of these two.
constexpr std::string_view kMethodHandshake = "system.handshake";
constexpr std::string_view kMethodHealth = "system.health";

// The keys of the compact error payload that a response carries, in the
// order they are written.
constexpr std::array<std::string_view, 15> kErrorKeys = {
    "details", "error", "error_layer", "error_phase", "exit_code", "message", "next_action", "operation",
    "reason", "retryable", "server_error_code", "server_key", "subreason", "trace_id", "upstream_message"};

// The Canceled condition lets a caller recognise the cancellation with errors::Is instead of
// comparing text.
errors::Error contextError() { return errors::WithCondition("context canceled", errors::Condition::Canceled); }

bool done(const ctx::Context& context) { return context.StopToken().stop_requested(); }

// For requests that parse but whose value or timing is refused; faults of form go through
// ProtocolError and carry another reason.
errors::Error invalidParameter(std::string message, std::string subreason) {
  return errors::NewValidation(std::move(message), {errors::WithReason(reasons::kInvalidParameterValue),
                                                    errors::WithSubreason(std::move(subreason))});
}

// --- raw JSON values (the frame is known to be one valid value) ---------------

enum class Kind { Missing, Null, String, Number, Bool, Object, Array };

// One byte decides, so `raw` must start at the value itself, without leading blanks. Digits and a
// minus sign fall through to Number.
Kind kindOf(std::string_view raw) {
  if (raw.empty()) return Kind::Missing;
  switch (raw.front()) {
    case 'n': return Kind::Null;
    case '"': return Kind::String;
    case '{': return Kind::Object;
    case '[': return Kind::Array;
    case 't':
    case 'f': return Kind::Bool;
    default: return Kind::Number;
  }
}

// Gives "" for a non-string and for a failed decode as well as for an empty string, so callers
// must treat all three alike.
std::string decodeString(std::string_view raw) {
  auto value = jsonstrict::Decode(raw);
  return value && value->is_string() ? value->get<std::string>() : std::string();
}

}  // namespace
}  // namespace sellbox::transport::stdio

namespace sellbox::transport_stdio_internal {
namespace {

namespace f = jsonstrict::fields;
using jsonstrict::Value;

// A version: an integer that fits 64 bits (no fraction or exponent); null
// leaves what was read before.
struct VersionCodec : f::ValueCodec<std::int64_t> {
  template <class D>
  static f::Result<D> Read(const Value& v, std::string_view key, std::int64_t& out) {
    // After 1, a later null keeps 1. A lone null keeps the initial 0, which serveFrame then
    // refuses as unsupported version 0.
    if (v.is_null()) return {};
    return f::ValueCodec<std::int64_t>::Read<D>(v, key, out);
  }
};

using TextOrNull = f::OrNull<f::ValueCodec<std::string>>;

// Faults of the strict readings name the key; a wrong type says what the
// member must be, in the words a payload's members use when `payload` is set.
template <bool payload>
struct StrictDialect {
  using Error = errors::Error;
  // Null is not treated as absent, so it reaches the codecs: a raw id or payload becomes the text
  // "null", while a TextOrNull member becomes "".
  static constexpr f::Rules kRules{.order = f::Order::Document,
                                   .unknown = f::UnknownKeys::Refuse,
                                   .refuse_duplicate_keys = true,
                                   .null_is_absent = false};
  static Error WrongType(const f::Mismatch& m) {
    // 1.5 and 9223372036854775808 fail for different reasons but share one message.
    if (m.expected == f::Expect::Integer || m.expected == f::Expect::IntegerRange) {
      return errors::New(fmt::format("{} must be a 64-bit integer", m.field));
    }
    if (payload) return errors::New(fmt::format("field {} must be a string", strutil::Quote(m.field)));
    return errors::New(fmt::format("{} must be a string", m.field));
  }
  static Error Missing(std::string_view key) { return errors::New(fmt::format("missing field {}", strutil::Quote(key))); }
  static Error Unknown(std::string_view /*record*/, std::string_view key) {
    return errors::New(fmt::format("unknown field {}", strutil::Quote(key)));
  }
  static Error Duplicate(std::string_view /*record*/, std::string_view key) {
    return errors::New(fmt::format("duplicate field {}", strutil::Quote(key)));
  }
};

// The first reading: keys in any case, the last of a repeated key wins,
// other keys ignored.
struct HeaderDialect : StrictDialect<false> {
  // Hides the strict rules of the base, while the fault texts are still inherited, so a bad
  // version is worded the same in both readings.
  static constexpr f::Rules kRules{.keys = f::Keys::AnyCase, .order = f::Order::Document, .null_is_absent = false};
};

// Looks only at the first byte that is not blank. A missing payload, null, an array and a string
// all end here; the object's content is left to DecodeMembers.
errors::Error payloadObject(std::string_view raw) {
  const std::string_view trimmed = strutil::TrimView(raw);
  if (trimmed.empty() || trimmed.front() != '{') return errors::New("payload must be a JSON object");
  return {};
}

}  // namespace

// Has no members on purpose of the strict rules: every key in a health payload is then unknown and
// refused.
struct HealthPayload {};

// The id is kept as raw text, so that a number or null can still be told from a string when an
// answer needs it. The table is built once, on the first call.
static const auto& FieldsOf(std::type_identity<RequestHeader>) {
  static const auto table = f::Record<RequestHeader>(
      "stdio request", f::Bytes::Free, f::MemberWith<VersionCodec>("version", &RequestHeader::Version),
      f::MemberWith<f::RawText>("id", &RequestHeader::ID));
  return table;
}

// The version goes through its codec here so that a bad one is a fault, but serveFrame has by then
// judged the header's version.
static const auto& FieldsOf(std::type_identity<Request>) {
  static const auto table = f::Record<Request>(
      "stdio request", f::Bytes::Free, f::MemberWith<f::RawText>("id", &Request::ID),
      f::MemberWith<TextOrNull>("method", &Request::Method), f::MemberWith<f::RawText>("payload", &Request::Payload),
      f::MemberWith<VersionCodec>("version", &Request::Version, f::Emit::Never));
  return table;
}

// A null member reads as "", the same as an absent one. DecodeHandshakePayload accepts that even
// for client_name; serveHandshake refuses it.
static const auto& FieldsOf(std::type_identity<HandshakePayload>) {
  using H = HandshakePayload;
  static const auto table =
      f::Record<H>("system.handshake payload", f::Bytes::Free, f::MemberWith<TextOrNull>("client_name", &H::ClientName),
                   f::MemberWith<TextOrNull>("client_version", &H::ClientVersion),
                   f::MemberWith<TextOrNull>("input_encoding", &H::InputEncoding));
  return table;
}

static const auto& FieldsOf(std::type_identity<HealthPayload>) {
  static const auto table = f::Record<HealthPayload>("system.health payload", f::Bytes::Free);
  return table;
}

// Decodes the whole frame to refuse bad JSON and non-objects, then reads the members from the text
// again, because the id must keep its spelling as written.
std::expected<RequestHeader, errors::Error> ReadHeader(std::string_view frame) {
  auto value = jsonstrict::Decode(frame);
  if (!value) return std::unexpected(errors::New(value.error().message));
  if (!value->is_object()) return std::unexpected(errors::New("stdio request must be a JSON object"));
  RequestHeader header;
  if (auto ok = f::DecodeMembers<HeaderDialect>(frame, header); !ok) return std::unexpected(ok.error());
  return header;
}

// Relies on ReadHeader having accepted the same frame first; it makes no check of its own that the
// frame is an object.
std::expected<Request, errors::Error> DecodeRequest(std::string_view frame) {
  Request req;
  if (auto ok = f::DecodeMembers<StrictDialect<false>>(frame, req); !ok) return std::unexpected(ok.error());
  return req;
}

std::expected<HandshakePayload, errors::Error> DecodeHandshakePayload(std::string_view raw) {
  if (errors::Error err = payloadObject(raw)) return std::unexpected(err);
  HandshakePayload out;
  if (auto ok = f::DecodeMembers<StrictDialect<true>>(raw, out); !ok) return std::unexpected(ok.error());
  return out;
}

// Surrounding blanks are accepted, so " {} " passes; any member fails.
std::expected<void, errors::Error> DecodeHealthPayload(std::string_view raw) {
  if (errors::Error err = payloadObject(raw)) return std::unexpected(err);
  HealthPayload none;
  return f::DecodeMembers<StrictDialect<true>>(raw, none);
}

}  // namespace sellbox::transport_stdio_internal

namespace sellbox::transport::stdio {
namespace {

// Whether the raw JSON string holds an invalid byte or an unpaired
// surrogate escape, which decoding would turn into U+FFFD.
bool irregularString(std::string_view raw) {
  // Scans the raw text, since the decoded string no longer shows whether U+FFFD was sent or put
  // in. One token is enough: `raw` is a single JSON value.
  jsonstrict::Scanner scanner(raw);
  jsonstrict::Token token;
  return scanner.Next(token) && token.kind == jsonstrict::TokenKind::String &&
         (token.flags & jsonstrict::kTokenIrregular) != 0;
}

// The header's id when it is a JSON string, else none.
std::string optionalStringID(std::string_view raw) {
  // Used for faults found before the id itself is checked. An id of 7 gives "", and the response
  // then has no id member.
  return kindOf(raw) == Kind::String ? decodeString(raw) : std::string();
}

// --- responses ----------------------------------------------------------------

Value responseMeta() { return Value{{"stdio_output_contract", "v1"}}; }

// Only the listed keys pass to the wire, so a key newly added to the compact payload stays out of
// responses until kErrorKeys names it.
Value errorPayload(const errors::Error& err) {
  const Value compact = errors::PayloadWithDetail(err, "compact");
  Value out = Value::object();
  for (std::string_view key : kErrorKeys) {
    auto it = compact.find(key);
    // A key the error lacks is left out rather than written as null.
    if (it != compact.end()) out[std::string(key)] = *it;
  }
  return out;
}

// The line is put together by hand, which fixes the member order: version, id, success, data,
// error, meta. An empty id and a null `data` or `error` leave their member out.
errors::Error writeResponse(std::ostream* out, std::int64_t version, std::string_view id, bool success,
                            const Value* data, const Value* error, const Value& meta) {
  // Applies to error and meta only; data keeps the order in which it was filled.
  jsonstrict::EncodeOptions sorted;
  sorted.sort_keys = true;
  std::string line = fmt::format("{{\"version\":{}", version);
  // Encoding the id escapes quotes and control characters, so it cannot break the line it is
  // placed in.
  if (!id.empty()) line += ",\"id\":" + jsonstrict::Encode(Value(std::string(id)));
  line += success ? ",\"success\":true" : ",\"success\":false";
  if (data) line += ",\"data\":" + jsonstrict::Encode(*data);
  if (error) line += ",\"error\":" + jsonstrict::Encode(*error, sorted);
  line += ",\"meta\":" + jsonstrict::Encode(meta, sorted);
  line += "}\n";
  // Without an output the response counts as written, and serving goes on.
  if (out == nullptr) return {};
  // Cleared so that a value found after the write does not stem from an earlier call.
  errno = 0;
  // A stream may be set to throw on failure; both ways of failing end in the same kind of error.
  try {
    out->write(line.data(), static_cast<std::streamsize>(line.size()));
    // The host may wait for this answer before it sends more, so a line left in the buffer would
    // stall both sides.
    out->flush();
  } catch (const std::exception& e) {
    return errors::New(fmt::format("write stdio response: {}", e.what()));
  }
  if (out->good()) return {};
  // Copied before formatting, which may itself change errno.
  const int saved = errno;
  return errors::New(fmt::format("write stdio response: {}", saved != 0 ? std::strerror(saved) : "output stream failed"));
}

errors::Error writeSuccess(std::ostream* out, std::string_view id, const Value& data) {
  return writeResponse(out, kProtocolVersion, id, true, &data, nullptr, responseMeta());
}

// The result tells whether the answer was written, not whether the request failed: no error means
// `err` has been delivered.
errors::Error writeError(std::ostream* out, std::string_view id, const errors::Error& err) {
  const Value payload = errorPayload(err);
  return writeResponse(out, kProtocolVersion, id, false, nullptr, &payload, responseMeta());
}

// The order of these assignments is the order on the wire, and the tests compare the bytes.
Value handshakeData(const application::system::BuildInfo& build, const std::string& selected) {
  Value data = Value::object();
  data["protocol_version"] = kProtocolVersion;
  data["server_version"] = build.Version;
  data["server_build"] = Value{{"commit", build.Commit}, {"built", build.Built}};
  data["framing"] = "ndjson";
  data["input_encodings"] = Value::array({"utf-8", "utf-16le", "utf-16be", "gb18030-whatwg"});
  data["initial_handshake_encodings"] =
      Value::array({"utf-8", "utf-16le-bom", "utf-16be-bom", "utf-16le-no-bom-json-object-byte0",
                    "utf-16be-no-bom-json-object-byte0"});
  data["negotiated_input_encodings"] = Value::array({"gb18030-whatwg"});
  data["selected_input_encoding"] = selected;
  data["input_encoding_negotiation"] = "payload.input_encoding";
  data["output_encoding"] = "utf-8";
  data["output_line_ending"] = "lf";
  // Comes from the framing constant, so the announced limit follows a change of it.
  data["max_frame_bytes"] = in::kMaxFrameBytes;
  data["frame_size_semantics"] = "encoded_bytes_excluding_delimiter_and_bom";
  data["max_inflight"] = 1;
  // Has to agree with the methods serveFrame dispatches; a new method needs both places.
  data["methods"] = Value::array({kMethodHandshake, kMethodHealth});
  data["business_commands"] = false;
  return data;
}

// --- the server ---------------------------------------------------------------

class ProtocolServer {
 public:
  // A null input becomes a null stream buffer, which the reader treats as input that has ended.
  ProtocolServer(std::istream* input, std::ostream* output, application::system::Service* service)
      : output_(output), service_(service), frames_(input != nullptr ? input->rdbuf() : nullptr) {}

  // Leaves the loop on cancellation, at the end of the input or on a failed write; all other
  // faults are answered and the loop goes on.
  errors::Error serve(const ctx::Context& context) {
    for (;;) {
      if (done(context)) return contextError();
      auto frame = frames_.ReadFrame();
      // The read may have blocked for long, so a stop during it is noticed here and the frame just
      // read is dropped unanswered.
      if (done(context)) return contextError();
      if (!frame) {
        // No request was decoded, so there is no id to echo. Continuing cannot spin on a broken
        // input: after a read failure the next ReadFrame reports the end.
        if (errors::Error err = writeError(output_, "", frame.error())) return err;
        continue;
      }
      if (!frame->has_value()) return {};
      if (strutil::Blank(**frame)) continue;
      if (errors::Error err = serveFrame(context, **frame)) return err;
    }
  }

 private:
  // Answers one request; only a failed write is returned.
  errors::Error serveFrame(const ctx::Context& context, std::string_view frame) {
    // Checked before the line is parsed, so this answer never has an id.
    if (service_ == nullptr) {
      return writeError(output_, "", errors::NewInternal("stdio system service is not configured",
                                                         {errors::WithReason(reasons::kCliInternalError)}));
    }
    // The lenient reading comes first so that the version is judged before the keys: version 2
    // with an extra key is reported as unsupported, not as invalid JSON.
    auto header = in::ReadHeader(frame);
    if (!header) {
      return writeError(output_, "", in::ProtocolError("invalid stdio request JSON", "stdio_invalid_json", header.error()));
    }
    if (header->Version != kProtocolVersion) {
      return writeError(output_, optionalStringID(header->ID),
                        invalidParameter(fmt::format("unsupported stdio protocol version {}; supported version is {}",
                                                     header->Version, kProtocolVersion),
                                         "stdio_unsupported_version"));
    }
    auto req = in::DecodeRequest(frame);
    if (!req) {
      // The strict reading gave no request, so the id is the header's. With "id":"a" followed by
      // "id":2 the last one counts, and none is echoed.
      return writeError(output_, optionalStringID(header->ID),
                        in::ProtocolError("invalid stdio v1 request JSON", "stdio_invalid_json", req.error()));
    }
    if (req->ID.empty()) return writeError(output_, "", in::ProtocolError("stdio id is required", "stdio_invalid_id"));
    const std::string id = optionalStringID(req->ID);
    // Numbers and null decode to "", so this one test covers them together with blank strings.
    if (strutil::Blank(id)) {
      return writeError(output_, "", in::ProtocolError("stdio id must be a non-empty string", "stdio_invalid_id"));
    }
    // An id that only reads as text with U+FFFD in it (an unpaired surrogate
    // escape) could not be echoed as given: the answer would carry another id.
    if (irregularString(req->ID)) {
      return writeError(output_, "", in::ProtocolError("stdio id must be valid Unicode text", "stdio_invalid_id"));
    }
    if (strutil::Blank(req->Method)) {
      return writeError(output_, id, in::ProtocolError("stdio method must not be empty", "stdio_method_missing"));
    }
    // Both known methods are dispatched before the general handshake test, because each answers
    // for the handshake state in its own words.
    if (req->Method == kMethodHealth) return serveHealth(context, id, req->Payload);
    if (req->Method == kMethodHandshake) return serveHandshake(context, id, req->Payload);
    // Before the handshake an unknown method gets this answer too; "not available" is only said
    // afterwards.
    if (!handshaken_) {
      return writeError(output_, id, invalidParameter("stdio session requires system.handshake before other methods",
                                                      "stdio_handshake_required"));
    }
    return writeError(output_, id,
                      errors::NewValidation("requested stdio method is not available",
                                            {errors::WithReason(reasons::kUnknownParameter),
                                             errors::WithSubreason("stdio_method_not_found"),
                                             errors::WithHint("Use the methods returned by system.handshake.")}));
  }

  errors::Error serveHealth(const ctx::Context& context, const std::string& id, std::string_view payload) {
    // Tested before the payload, so a bad payload sent too early is still answered with the
    // missing handshake.
    if (!handshaken_) {
      return writeError(output_, id, invalidParameter("stdio session requires system.handshake before system.health",
                                                      "stdio_handshake_required"));
    }
    if (auto fields = in::DecodeHealthPayload(payload); !fields) {
      return writeError(output_, id,
                        in::ProtocolError("invalid system.health payload", "stdio_invalid_payload", fields.error()));
    }
    auto health = service_->Health(context);
    if (!health) return writeError(output_, id, health.error());
    return writeSuccess(output_, id, Value{{"status", health->Status}});
  }

  errors::Error serveHandshake(const ctx::Context& context, const std::string& id, std::string_view payload) {
    // Refused before the payload is read, so a second handshake cannot change the encoding of a
    // running session.
    if (handshaken_) {
      return writeError(output_, id,
                        invalidParameter("stdio session handshake is already complete", "stdio_already_handshaken"));
    }
    auto fields = in::DecodeHandshakePayload(payload);
    if (!fields) {
      return writeError(output_, id,
                        in::ProtocolError("invalid system.handshake payload", "stdio_invalid_payload", fields.error()));
    }
    if (strutil::Blank(fields->ClientName)) {
      return writeError(output_, id,
                        in::ProtocolError("system.handshake client_name must not be empty", "stdio_invalid_payload"));
    }
    // Runs before the negotiation, which changes the reader: if the service fails, the encoding
    // stays as it was and the host can try again.
    auto result = service_->Handshake(context);
    if (!result) return writeError(output_, id, result.error());
    // This frame is already decoded, so the choice affects the lines after it. A refusal leaves
    // the handshake open.
    auto selected = frames_.NegotiateInputEncoding(fields->InputEncoding);
    if (!selected) return writeError(output_, id, selected.error());
    if (errors::Error err = writeSuccess(output_, id, handshakeData(result->Build, *selected))) return err;
    // Set only once the answer is written; every earlier return leaves the session waiting for a
    // handshake.
    handshaken_ = true;
    return {};
  }

  std::ostream* output_;
  application::system::Service* service_;
  bool handshaken_ = false;
  // Holds the encoding and the bytes read ahead, so one reader must serve the whole session.
  in::FrameReader frames_;
};

}  // namespace

errors::Error Serve(const ctx::Context& context, std::istream* input, std::ostream* output,
                    application::system::Service* service) {
  // Each call is a session of its own: the handshake state starts anew, and input buffered but not
  // yet served is lost on return.
  ProtocolServer server(input, output, service);
  return server.serve(context);
}

}  // namespace sellbox::transport::stdio
