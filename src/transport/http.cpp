#include "transport/http.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "strutil/strutil.hpp"
#include "strutil/url.hpp"
#include "transport/hop.hpp"

namespace sellbox::transport {

std::string HeaderValue(const Headers& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (strutil::EqualFold(k, name)) return v;
  }
  return {};
}

}  // namespace sellbox::transport

namespace sellbox::transport_internal {

errors::Error netError(NetOp op, std::string url, std::string text, errors::Error cause) {
  return errors::Typed(std::move(text), transport::NetError{op, std::move(url)}, std::move(cause));
}

errors::Error bodyCutError(const errors::Error& err) {
  const transport::NetError* net = errors::As<transport::NetError>(err);
  if (!net || (net->op != NetOp::kNoReply && net->op != NetOp::kReset)) return err;
  transport::NetError cut = *net;
  cut.bodyCut = true;
  return errors::Typed(err.Text(), std::move(cut), err.Unwrap());
}

Origin originOf(std::string_view url) {
  auto u = strutil::ParseURL(url);
  if (!u) return {};
  Origin o{u->Scheme, strutil::Lower(u->Hostname()), u->Port()};
  if (o.port.empty()) o.port = o.scheme == "https" ? "443" : "80";
  return o;
}

void appendWithinLimit(std::string& body, std::string_view bytes, std::size_t limit) {
  const std::size_t need = body.size() + bytes.size();
  if (limit != 0 && need > body.capacity()) {
    // Doubling, but once past half the limit straight to the limit: no second
    // copy of a body near its cap. A fresh string takes the capacity asked
    // for, where growing one in place may round it up past the limit.
    std::size_t target = std::max(need, body.capacity() * 2);
    if (target > limit / 2) target = limit;
    std::string grown;
    grown.reserve(target);
    grown.append(body);
    body.swap(grown);
  }
  body.append(bytes);
}

void addHeaderLine(transport::Headers& headers, std::string_view line) {
  std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return;
  headers.emplace_back(std::string(line.substr(0, colon)), strutil::Trim(line.substr(colon + 1)));
}

std::string dialAddress(std::string_view url) {
  Origin o = originOf(url);
  if (o.host.find(':') != std::string::npos) return fmt::format("[{}]:{}", o.host, o.port);
  return fmt::format("{}:{}", o.host, o.port);
}

}  // namespace sellbox::transport_internal
