/*
 * A map guarded by one mutex stands in for the real store. Get and Set look at their injected
 * error first, under the same lock, so a failing call never touches the map.
 */
#include "keychain/memory.hpp"

namespace sellbox::keychain {

std::expected<std::string, errors::Error> MemoryKeychain::Get(std::string_view service, std::string_view account) {
  std::lock_guard lock(mu_);
  // The error is copied, not moved out, so each later Get fails too until FailGet stores an empty
  // one.
  if (get_error_) return std::unexpected(get_error_);
  auto it = secrets_.find({std::string(service), std::string(account)});
  // A missing pair is a success with empty text, the same answer as for a stored empty secret.
  return it == secrets_.end() ? std::string() : it->second;
}

std::expected<void, errors::Error> MemoryKeychain::Set(std::string_view service, std::string_view account,
                                                       std::string_view secret) {
  std::lock_guard lock(mu_);
  if (set_error_) return std::unexpected(set_error_);
  // Assignment through the index creates the entry or overwrites the one already there.
  secrets_[{std::string(service), std::string(account)}] = std::string(secret);
  return {};
}

void MemoryKeychain::Remove(std::string_view service, std::string_view account) {
  std::lock_guard lock(mu_);
  secrets_.erase({std::string(service), std::string(account)});
}

void MemoryKeychain::FailGet(errors::Error err) {
  std::lock_guard lock(mu_);
  get_error_ = std::move(err);
}

void MemoryKeychain::FailSet(errors::Error err) {
  std::lock_guard lock(mu_);
  set_error_ = std::move(err);
}

std::size_t MemoryKeychain::Size() const {
  std::lock_guard lock(mu_);
  return secrets_.size();
}

}  // namespace sellbox::keychain
