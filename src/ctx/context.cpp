#include "ctx/context.hpp"

#include <utility>

namespace sellbox::ctx {

Context Context::WithValue(std::string key, std::any value) const {
  // Copy on write: holders of the receiver keep seeing the old map.
  auto next = values_ ? std::make_shared<Map>(*values_) : std::make_shared<Map>();
  (*next)[std::move(key)] = std::move(value);
  Context out = *this;
  out.values_ = std::move(next);
  return out;
}

const std::any* Context::Value(std::string_view key) const {
  if (!values_) return nullptr;
  auto it = values_->find(key);
  return it == values_->end() ? nullptr : &it->second;
}

Context Context::WithStopToken(std::stop_token token) const {
  Context out = *this;
  out.stop_ = std::move(token);
  return out;
}

}  // namespace sellbox::ctx
