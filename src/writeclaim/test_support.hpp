// Test-only: a ticket for a test that drives a write's send directly. It is
// made the one way there is, by claiming the request: in a store of its own
// under a temporary configuration folder (SELLBOX_CONFIG_DIR is set only
// while the claim is taken), so no test's claims meet another's.
#pragma once

#include <stdlib.h>

#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "ctx/context.hpp"
#include "strutil/scoped_env.hpp"
#include "writeclaim/request_claim.hpp"

namespace sellbox::writeclaim::testing {

[[nodiscard]] inline SentUnderClaim ClaimedForTest(const Outgoing& request) {
  std::string dir = "/tmp/sellbox-ticket-XXXXXX";
  if (::mkdtemp(dir.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  const strutil::ScopedEnv config("SELLBOX_CONFIG_DIR", dir.c_str());
  const ctx::Context context;
  auto file = RequestClaimOf(context, request.Name);
  if (!file) throw std::runtime_error(file.error().Text());
  auto ticket = BeginRequest(context, *file, request, UnknownOutcome{});
  if (!ticket) throw std::runtime_error(ticket.error().Text());
  return std::move(*ticket);
}

[[nodiscard]] inline SentUnderClaim ClaimedForTest(std::string_view tool, const nlohmann::ordered_json& args) {
  return ClaimedForTest(OutgoingOf(tool, args));
}

}  // namespace sellbox::writeclaim::testing
