// The bridge's checks and its HTTP handler.
#include <arpa/inet.h>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstring>
#include <utility>

#include "app/desktop/commands.hpp"
#include "errors/reasons.hpp"
#include "strutil/strutil.hpp"
#include "strutil/url.hpp"
#include "strutil/utf8.hpp"

namespace sellbox::app::desktop {
namespace {

using Json = jsonstrict::Value;

// Checks the flags the desktop bridge starts with, and answers its HTTP requests. The listen
// address must name a loopback host, and the allowed origins are reduced to a set that the handler
// compares with each request's Origin header. A comparison request passes the origin, path, method
// and content type checks in turn, is decoded strictly into a request struct, gets its defaults,
// is validated and only then reaches the analyzer. Decoding settles shape and types, while
// validation settles values and limits, so a field left out or null passes the first and may fail
// the second.
std::expected<std::pair<std::string, std::string>, std::string> splitHostPort(std::string_view hostport) {
  const std::string shown(hostport);
  const auto fail = [&](std::string_view why) { return fmt::format("address {}: {}", shown, why); };
  // The last colon is the one before the port, since an IPv6 host has colons of its own. In
  // "[::1]:18765" it is at index 5.
  const std::size_t colon = hostport.rfind(':');
  if (colon == std::string_view::npos) return std::unexpected(fail("missing port in address"));
  std::string_view host;
  // The bracketed form needs the port's colon right after the bracket. For "[::1]:18765" the
  // bracket closes at 4 and the colon is at 5, so the host is the three characters from index 1,
  // "::1". "[::1]" has colons too, but ends at the bracket and is refused for its missing port.
  if (!hostport.empty() && hostport.front() == '[') {
    const std::size_t end = hostport.find(']');
    if (end == std::string_view::npos) return std::unexpected(fail("missing ']' in address"));
    if (end + 1 == hostport.size()) return std::unexpected(fail("missing port in address"));
    if (end + 1 != colon) return std::unexpected(fail("missing port in address"));
    host = hostport.substr(1, end - 1);
  } else {
    host = hostport.substr(0, colon);
    // An unbracketed IPv6 address is ambiguous: "::1:18765" could be a host with a port or one
    // longer address. It is refused, not guessed at.
    if (host.find(':') != std::string_view::npos) return std::unexpected(fail("too many colons in address"));
  }
  // Catches brackets that the branches above let through, such as "a]b:80" or a second opening
  // bracket inside the first.
  if (host.find('[') != std::string_view::npos || host.find(']') != std::string_view::npos) {
    return std::unexpected(fail("unexpected '[' or ']' in address"));
  }
  return std::pair{std::string(host), std::string(hostport.substr(colon + 1))};
}

// The error shape shared by the JSON refusals: "ok" is false and "error" holds a stable code for
// programs beside a message for people. The 404 and 405 answers are plain text instead.
Json bridgeFailure(std::string_view code, std::string_view message) {
  Json error = Json::object();
  error["code"] = std::string(code);
  error["message"] = std::string(message);
  Json out = Json::object();
  out["error"] = std::move(error);
  out["ok"] = false;
  return out;
}

transport::LoopbackHTTPResponse plainText(int status, std::string text) {
  return {status, {{"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}},
          std::move(text) + "\n"};
}

// --- strict request decoding ---------------------------------------------

std::string typeName(const Json& v) {
  // Null has no branch of its own and would come out as "number". The callers deal with null
  // before they report a wrong type.
  if (v.is_string()) return "string";
  if (v.is_boolean()) return "bool";
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  return "number";
}

errors::Error wrongType(const Json& v, std::string_view field, std::string_view want) {
  return errors::New(fmt::format("cannot decode {} into field {} of type {}", typeName(v), field, want));
}

// Null counts as not given: it succeeds and leaves the target as it was. The other read functions
// follow the same rule.
std::expected<void, errors::Error> readText(const Json& v, std::string_view field, std::string& out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return std::unexpected(wrongType(v, field, "string"));
  out = v.get<std::string>();
  return {};
}

std::expected<void, errors::Error> readFloat(const Json& v, std::string_view field, std::optional<double>& out) {
  if (v.is_null()) return {};
  if (!jsonstrict::IsNumber(v)) return std::unexpected(wrongType(v, field, "number"));
  // A number kept as its source text is converted here. One too large for a double, such as 1e999,
  // becomes infinity in strtod and is refused instead of being passed on.
  if (jsonstrict::IsNumberLiteral(v)) {
    const std::string text = jsonstrict::NumberText(v);
    char* end = nullptr;
    const double x = std::strtod(text.c_str(), &end);
    if (!std::isfinite(x)) return std::unexpected(errors::New(fmt::format("number {} out of range for field {}", text, field)));
    out = x;
    return {};
  }
  out = v.get<double>();
  return {};
}

std::expected<void, errors::Error> readInt(const Json& v, std::string_view field, std::optional<std::int64_t>& out) {
  if (v.is_null()) return {};
  if (v.is_number_integer()) {
    // JSON integers can exceed the signed range. 9223372036854775808 is one above INT64_MAX and
    // would turn negative in the conversion below, so it is refused first.
    if (v.is_number_unsigned() && v.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
      return std::unexpected(wrongType(v, field, "integer"));
    }
    out = v.get<std::int64_t>();
    return {};
  }
  // A number that is not stored as an integer is refused, not rounded, and the message shows the
  // number itself so the sender can find it.
  if (jsonstrict::IsNumber(v)) {
    return std::unexpected(
        errors::New(fmt::format("cannot decode number {} into field {} of type integer", jsonstrict::NumberText(v), field)));
  }
  return std::unexpected(wrongType(v, field, "integer"));
}

std::expected<void, errors::Error> readBool(const Json& v, std::string_view field, std::optional<bool>& out) {
  if (v.is_null()) return {};
  if (!v.is_boolean()) return std::unexpected(wrongType(v, field, "bool"));
  out = v.get<bool>();
  return {};
}

errors::Error unknownField(std::string_view key) {
  return errors::New(fmt::format("unknown field {}", strutil::Quote(key)));
}

std::expected<ComparisonProduct, errors::Error> decodeProduct(const Json& v, std::size_t index) {
  ComparisonProduct p;
  // A null item becomes an empty product here and is refused later, when validation finds no id.
  if (v.is_null()) return p;
  const std::string at = fmt::format("products[{}]", index);
  if (!v.is_object()) return std::unexpected(wrongType(v, at, "object"));
  for (const auto& [key, value] : v.items()) {
    // The full path, such as "products[2].price", goes into type errors so the sender can tell
    // which item is wrong.
    const std::string field = at + "." + key;
    // Starts out as success, so the tags branch, which returns its own errors, passes the check at
    // the end of the loop.
    std::expected<void, errors::Error> r;
    if (key == "id") r = readText(value, field, p.ID);
    else if (key == "title") r = readText(value, field, p.Title);
    else if (key == "imageUrl") r = readText(value, field, p.ImageURL);
    else if (key == "price") r = readFloat(value, field, p.Price);
    else if (key == "priceMax") r = readFloat(value, field, p.PriceMax);
    else if (key == "currency") r = readText(value, field, p.Currency);
    else if (key == "moqText") r = readText(value, field, p.MOQText);
    else if (key == "supplierName") r = readText(value, field, p.SupplierName);
    else if (key == "supplierCountry") r = readText(value, field, p.SupplierCountry);
    else if (key == "supplierYears") r = readInt(value, field, p.SupplierYears);
    else if (key == "rating") r = readFloat(value, field, p.Rating);
    else if (key == "reviewCount") r = readInt(value, field, p.ReviewCount);
    else if (key == "tags") {
      // Null gives an empty list. A null inside the array is kept as an empty tag, because
      // readText accepts it and leaves the text empty.
      p.Tags.clear();
      if (!value.is_null()) {
        if (!value.is_array()) return std::unexpected(wrongType(value, field, "array"));
        for (const Json& tag : value) {
          std::string text;
          if (auto t = readText(tag, field, text); !t) return std::unexpected(t.error());
          p.Tags.push_back(std::move(text));
        }
      }
    } else if (key == "category") r = readText(value, field, p.Category);
    else if (key == "deliveryDays") r = readInt(value, field, p.DeliveryDays);
    else if (key == "easyReturns") r = readBool(value, field, p.EasyReturns);
    else if (key == "isVerified") r = readBool(value, field, p.IsVerified);
    else if (key == "isTradeAssurance") r = readBool(value, field, p.IsTradeAssurance);
    else if (key == "reason") r = readText(value, field, p.Reason);
    else if (key == "selection") r = readText(value, field, p.Selection);
    else return std::unexpected(unknownField(key));
    if (!r) return std::unexpected(r.error());
  }
  return p;
}

std::expected<ProductComparisonRequest, errors::Error> fillRequest(const Json& doc) {
  ProductComparisonRequest request;
  // A body of just null decodes to an empty request. Validation then refuses it for its version.
  if (doc.is_null()) return request;
  if (!doc.is_object()) return std::unexpected(wrongType(doc, "request", "object"));
  for (const auto& [key, value] : doc.items()) {
    std::expected<void, errors::Error> r;
    if (key == "version") r = readText(value, key, request.Version);
    else if (key == "requestId") r = readText(value, key, request.RequestID);
    else if (key == "intent") r = readText(value, key, request.Intent);
    else if (key == "locale") r = readText(value, key, request.Locale);
    else if (key == "context") {
      // The context must be an object or null, but its contents are kept as they came: the
      // unknown-field rule does not reach inside it.
      if (value.is_null()) {
        request.Context.reset();
      } else if (!value.is_object()) {
        return std::unexpected(wrongType(value, key, "object"));
      } else {
        request.Context = value;
      }
    } else if (key == "products") {
      request.Products.clear();
      if (!value.is_null()) {
        if (!value.is_array()) return std::unexpected(wrongType(value, key, "array"));
        for (std::size_t i = 0; i < value.size(); ++i) {
          auto product = decodeProduct(value[i], i);
          if (!product) return std::unexpected(product.error());
          request.Products.push_back(std::move(*product));
        }
      }
    } else {
      return std::unexpected(unknownField(key));
    }
    if (!r) return std::unexpected(r.error());
  }
  return request;
}

std::string headerValue(const transport::Headers& headers, std::string_view name) {
  return transport::HeaderValue(headers, name);
}

}  // namespace

// Returns two empty strings when the address cannot be split, so the reason is lost here.
// validateLoopbackListenAddr reports it.
std::pair<std::string, std::string> splitListenAddr(std::string_view address) {
  auto parts = splitHostPort(strutil::TrimSpace(address));
  return parts ? *parts : std::pair<std::string, std::string>{};
}

namespace {

// A flag value the bridge cannot start with: the caller's to mend.
errors::Error bridgeFlagRefusal(std::string message, std::string_view subreason, std::string hint) {
  // The refusals share one reason, and the subreason tells a malformed address, a host that is not
  // loopback and a bad origin apart.
  return errors::NewValidation(std::move(message), {errors::WithReason(errors::reasons::kInvalidParameterValue),
                                                    errors::WithSubreason(std::string(subreason)),
                                                    errors::WithHint(std::move(hint))});
}

constexpr std::string_view kListenHint = "Pass --listen as a loopback host and a port, e.g. 127.0.0.1:18765 or [::1]:18765.";
constexpr std::string_view kOriginHint = "Pass --allow-origin as a loopback Web origin, e.g. http://localhost:8080.";

}  // namespace

std::expected<void, errors::Error> validateLoopbackListenAddr(std::string_view address) {
  auto parts = splitHostPort(strutil::TrimSpace(address));
  if (!parts) {
    return std::unexpected(bridgeFlagRefusal(fmt::format("invalid --listen address: {}", parts.error()),
                                             "invalid_listen_address", std::string(kListenHint)));
  }
  // The port is a decimal number of a TCP port, all of it: the listener
  // would otherwise bind whatever digits lead ("18765x" as 18765).
  const std::string& port = parts->second;
  // The limit of five digits also keeps std::stoul from overflowing, and the digit test keeps it
  // from throwing on an empty or non-numeric port. "123456" fails on length, "65536" on the range
  // test that follows.
  const bool digits = !port.empty() && port.size() <= 5 &&
                      port.find_first_not_of("0123456789") == std::string::npos;
  if (!digits || std::stoul(port) > 65535) {
    return std::unexpected(bridgeFlagRefusal(
        fmt::format("invalid --listen address: address {}: invalid port", strutil::TrimSpace(address)),
        "invalid_listen_address", std::string(kListenHint)));
  }
  // The host is tested without its brackets, as splitHostPort has removed them: "[::1]:18765" is
  // checked as "::1".
  if (!strutil::IsLoopbackHost(parts->first)) {
    return std::unexpected(
        bridgeFlagRefusal(fmt::format("--listen must use a loopback host, got {}", strutil::Quote(parts->first)),
                          "listen_host_not_loopback", std::string(kListenHint)));
  }
  return {};
}

// Each origin is reduced to scheme, host and port, the form a browser sends in the Origin header,
// so the handler can use a plain set lookup. The first bad value ends the call with an error;
// repeated values merge in the set.
std::expected<std::set<std::string>, errors::Error> normalizeAllowedOrigins(const std::vector<std::string>& origins) {
  std::set<std::string> out;
  for (const std::string& raw : origins) {
    const std::string value = std::string(strutil::TrimSpace(raw));
    const auto invalid = [&] {
      return std::unexpected(bridgeFlagRefusal(fmt::format("invalid --allow-origin {}", strutil::Quote(raw)),
                                               "invalid_allow_origin", std::string(kOriginHint)));
    };
    auto url = strutil::ParseURL(value);
    if (!url) return invalid();
    const std::string scheme = strutil::Lower(url->Scheme);
    // An origin has no path, query, fragment or user part. A value carrying one is refused instead
    // of cut down, since it would suggest that access is limited to that path.
    if ((scheme != "http" && scheme != "https") || url->Host.empty() || !url->RawPath.empty() || url->HasQuery ||
        url->HasFragment || url->HasUserinfo) {
      return invalid();
    }
    if (!strutil::IsLoopbackHost(url->Hostname())) {
      return std::unexpected(bridgeFlagRefusal(fmt::format("--allow-origin must be loopback, got {}", strutil::Quote(raw)),
                                               "invalid_allow_origin", std::string(kOriginHint)));
    }
    out.insert(scheme + "://" + url->Host);
  }
  // Reached with an empty set only when no origin was passed, because a bad one has already
  // returned.
  if (out.empty()) {
    return std::unexpected(errors::NewValidation(
        "at least one --allow-origin is required",
        {errors::WithReason(errors::reasons::kMissingRequiredParameter), errors::WithHint(std::string(kOriginHint))}));
  }
  return out;
}

// The first JSON value is decoded and turned into a request before the rest of the body is looked
// at. An unknown field in that value is therefore reported ahead of any trailing content.
std::expected<ProductComparisonRequest, errors::Error> decodeComparisonRequest(std::string_view body) {
  auto first = jsonstrict::DecodeFirst(body);
  if (!first) return std::unexpected(errors::New(first.error().message));
  auto request = fillRequest(*first);
  if (!request) return std::unexpected(request.error());
  // Exactly one value: white space may follow it, nothing else.
  auto whole = jsonstrict::Decode(body);
  // "{} {}" passes the first step, since its first object is fine, and is refused here for the
  // second one.
  if (!whole) {
    if (whole.error().kind == jsonstrict::DecodeErrorKind::MultipleValues) {
      return std::unexpected(errors::New("request body must contain exactly one JSON object"));
    }
    return std::unexpected(errors::New(whole.error().message));
  }
  return request;
}

// The unnamed parameters, which are the request id, the locale and the context, are accepted
// without a check. Products are checked in order and the first problem is returned, named by its
// index from 0.
std::expected<void, errors::Error> validateComparisonRequest(std::string_view version, std::string_view,
                                                             std::string_view intent, std::string_view,
                                                             const ir::JSONValue&,
                                                             const std::vector<ComparisonProduct>& products) {
  if (version != "1") return std::unexpected(errors::New("version must be \"1\""));
  if (intent != "compare_products") return std::unexpected(errors::New("intent must be \"compare_products\""));
  if (products.empty() || products.size() > kComparisonMaxProducts) {
    return std::unexpected(errors::New(fmt::format("products must contain 1-{} items", kComparisonMaxProducts)));
  }
  std::set<std::string> seen;
  for (std::size_t i = 0; i < products.size(); ++i) {
    // The trimmed id is what counts for emptiness, length and duplicates, so "a" and " a "
    // collide. The product itself keeps its text untrimmed.
    const std::string id = std::string(strutil::TrimSpace(products[i].ID));
    if (id.empty() || id.size() > 256) {
      return std::unexpected(
          errors::New(fmt::format("products[{}].id is required and must not exceed 256 characters", i)));
    }
    const std::string title = std::string(strutil::TrimSpace(products[i].Title));
    if (title.empty() || title.size() > 2000) {
      return std::unexpected(
          errors::New(fmt::format("products[{}].title is required and must not exceed 2000 characters", i)));
    }
    if (!seen.insert(id).second) {
      return std::unexpected(errors::New(fmt::format("products[{}].id duplicates {}", i, strutil::Quote(id))));
    }
    if (products[i].Tags.size() > 32) {
      return std::unexpected(errors::New(fmt::format("products[{}].tags must contain at most 32 items", i)));
    }
  }
  return {};
}

// The no-store header keeps replies out of caches, as they can hold a user's analysis. Sorted keys
// give a fixed field order.
transport::LoopbackHTTPResponse writeBridgeJSON(int status, const Json& value) {
  jsonstrict::EncodeOptions opts;
  opts.sort_keys = true;
  opts.escape_html = true;
  return {status,
          {{"Content-Type", "application/json; charset=utf-8"}, {"Cache-Control", "no-store"}},
          jsonstrict::Encode(value, opts) + "\n"};
}

// The returned handler owns the set of origins and shares the analyzer, so it can outlive the
// caller's copies. It keeps no state between requests, and the analyzer must not be null.
transport::LoopbackHTTPHandler newDesktopBridgeHandler(std::set<std::string> origins,
                                                       std::shared_ptr<const ProductAnalyzer> analyzer) {
  return [origins = std::move(origins), analyzer](const transport::LoopbackHTTPRequest& request) {
    transport::Headers cors;
    const std::string origin = std::string(strutil::TrimSpace(headerValue(request.headers, "Origin")));
    if (!origin.empty()) {
      // This refusal carries no CORS headers, so a browser also keeps its text from the page. It
      // comes before any look at the path, the method or the body.
      if (!origins.contains(origin)) {
        return writeBridgeJSON(403, bridgeFailure("origin_not_allowed", "browser origin is not allowed"));
      }
      // The reply names the caller's origin, not a wildcard, so it differs by caller. Vary tells
      // caches not to serve one origin's reply to another.
      cors = {{"Access-Control-Allow-Origin", origin},
              {"Vary", "Origin"},
              {"Access-Control-Allow-Methods", "GET, POST, OPTIONS"},
              {"Access-Control-Allow-Headers", "Content-Type"}};
    } else if (request.method == "POST") {
      return writeBridgeJSON(403, bridgeFailure("origin_required", "Origin header is required"));
    }
    // Adds the CORS headers to a reply. Every return below goes through it, because a browser page
    // could not read even an error without them.
    const auto with = [&cors](transport::LoopbackHTTPResponse response) {
      response.headers.insert(response.headers.begin(), cors.begin(), cors.end());
      return response;
    };

    if (request.path == "/health") {
      if (request.method != "GET" && request.method != "HEAD") {
        auto r = plainText(405, "Method Not Allowed");
        // HTTP requires a 405 to list the methods that are allowed.
        r.headers.emplace_back("Allow", "GET, HEAD");
        return with(std::move(r));
      }
      Json ok = Json::object();
      ok["ok"] = true;
      ok["service"] = "tarvo-desktop-bridge";
      ok["version"] = "v1";
      return with(writeBridgeJSON(200, ok));
    }
    if (request.path != "/v1/product-comparisons") return with(plainText(404, "404 page not found"));
    // Answers the preflight that a browser sends before a cross-origin POST with a JSON content
    // type. It has to come before the method check, which would refuse OPTIONS.
    if (request.method == "OPTIONS") return with(transport::LoopbackHTTPResponse{204, {}, ""});
    if (request.method != "POST") {
      auto r = plainText(405, "Method Not Allowed");
      r.headers.emplace_back("Allow", "OPTIONS, POST");
      return with(std::move(r));
    }

    const std::string contentType = strutil::Lower(headerValue(request.headers, "Content-Type"));
    // A prefix test, so that "application/json; charset=utf-8" is accepted. The value was put in
    // lower case above because media types ignore letter case.
    if (!strutil::StartsWith(contentType, "application/json")) {
      return with(writeBridgeJSON(415, bridgeFailure("unsupported_media_type", "Content-Type must be application/json")));
    }
    // Tested before decoding, so the sender hears about the size and not about a JSON error.
    if (request.bodyTooLarge) {
      return with(writeBridgeJSON(400, bridgeFailure("invalid_json", "request body too large")));
    }
    auto decoded = decodeComparisonRequest(request.body);
    if (!decoded) return with(writeBridgeJSON(400, bridgeFailure("invalid_json", decoded.error().Text())));
    ProductComparisonRequest comparison = std::move(*decoded);
    // Filled in before the analysis, so the analyzer and the reply use the same id. An id sent by
    // the caller is kept as it is.
    if (comparison.RequestID.empty()) comparison.RequestID = randomID();
    if (comparison.Locale.empty()) comparison.Locale = "zh-CN";
    if (auto valid = validateComparisonRequest(comparison.Version, comparison.RequestID, comparison.Intent,
                                               comparison.Locale, comparison.Context, comparison.Products);
        !valid) {
      return with(writeBridgeJSON(400, bridgeFailure("invalid_request", valid.error().Text())));
    }
    // A steady clock is used because a change of the system time during the analysis would distort
    // the duration.
    const auto started = std::chrono::steady_clock::now();
    auto result = analyzer->Analyze(request.context, comparison);
    // The request was valid and the analyzer behind the bridge failed, hence 502 and not a 4xx
    // status.
    if (!result) {
      return with(writeBridgeJSON(502, bridgeFailure("desktop_analysis_failed", result.error().Text())));
    }
    Json ok = Json::object();
    ok["analysis"] = result->Analysis;
    ok["conversationId"] = result->ConversationID;
    ok["durationMs"] = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)
                           .count();
    ok["ok"] = true;
    // Returns the id so that the caller can match the reply to its request, including an id that
    // was made here.
    ok["requestId"] = comparison.RequestID;
    return with(writeBridgeJSON(200, ok));
  };
}

}  // namespace sellbox::app::desktop
