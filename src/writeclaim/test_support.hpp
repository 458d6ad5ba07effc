// Test-only: a ticket for a test that drives a write's send directly. It is
// made the one way there is, by claiming the request: in a store of its own
// under a temporary configuration folder in $TMPDIR (SELLBOX_CONFIG_DIR is
// set only while the claim is taken), so no test's claims meet another's.
// A ticket settles into its folder after it is returned, so the folders are
// removed when the test program exits.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "ctx/context.hpp"
#include "strutil/scoped_env.hpp"
#include "writeclaim/request_claim.hpp"

namespace sellbox::writeclaim::testing {

namespace detail {

// The ticket folders made by this test program, removed at its exit.
class TicketFolders {
 public:
  TicketFolders() = default;
  TicketFolders(const TicketFolders&) = delete;
  TicketFolders& operator=(const TicketFolders&) = delete;
  ~TicketFolders() {
    for (const auto& dir : dirs_) {
      std::error_code ignored;
      std::filesystem::remove_all(dir, ignored);
    }
  }

  std::string Make() {
    const char* tmp = std::getenv("TMPDIR");
    std::string dir = (tmp != nullptr && *tmp != '\0') ? tmp : "/tmp";
    if (dir.back() != '/') dir += '/';
    dir += "sellbox-ticket-XXXXXX";
    if (::mkdtemp(dir.data()) == nullptr) throw std::runtime_error("mkdtemp failed in " + dir);
    const std::lock_guard<std::mutex> lock(mu_);
    dirs_.push_back(dir);
    return dir;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> dirs_;
};

inline TicketFolders& ticketFolders() {
  static TicketFolders folders;
  return folders;
}

}  // namespace detail

[[nodiscard]] inline SentUnderClaim ClaimedForTest(const Outgoing& request) {
  const std::string dir = detail::ticketFolders().Make();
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
