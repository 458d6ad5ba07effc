#include "transport/http.hpp"

#include "strutil/strutil.hpp"

namespace sellbox::transport {

std::string HeaderValue(const Headers& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (strutil::EqualFold(k, name)) return v;
  }
  return {};
}

}  // namespace sellbox::transport
