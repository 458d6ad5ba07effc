// Claims named by the request that leaves. A workflow write keeps its claim
// beside the state it guards (a receipt, an item file), which only protects
// the folder it came from: a copy of that input elsewhere, or the same reply
// from another selection, would send the same request again after a lost
// answer. So each such write is also claimed in one store under the
// configuration folder (the catalog writes' own), named by the tool it calls
// and the arguments it sends, never by a path, a folder or a file name.
//
// The folder claim stays as the guard of its slot: while a write from that
// slot has an unknown outcome, a different write to it is refused as well,
// and the answer says so.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "errors/error.hpp"
#include "writeclaim/write_claim.hpp"

namespace sellbox::writeclaim {

// The configuration folder's write-claims folder ($SELLBOX_CONFIG_DIR, else
// ~/.sellbox); the claim-unavailable error when neither can be found.
[[nodiscard]] std::expected<std::string, errors::Error> RequestClaimDir();

// The write a request makes: `tool` as called and `args` as sent, members in
// byte order. Secrets sent with it (a chat token) are left out by the caller:
// they do not change what is written and the claim never holds them.
[[nodiscard]] Write NameRequest(std::string_view tool, const nlohmann::ordered_json& args);

// Where a request's files lie in the store, without their suffix: a digest
// of `name` (the tool, as the write names it) and the arguments' digest, so
// every road that sends the same request meets the same claim.
[[nodiscard]] std::expected<std::string, errors::Error> RequestClaimStem(std::string_view name, std::string_view digest);

// The request's claim in the store (a digest of the write names the file).
[[nodiscard]] std::expected<ClaimFile, errors::Error> RequestClaimOf(const Write& write);

// Whether the request may be sent now: a claim an earlier run left (from
// whatever folder) is `how`'s unknown-outcome error, one a live run holds the
// in-progress error, a damaged one its own error.
[[nodiscard]] std::expected<void, errors::Error> CheckRequest(const ClaimFile& file, const UnknownOutcome& how);

// CheckRequest, then the claim committed as being sent: once this succeeds
// the caller sends, and settles the claim when the outcome is known and
// recorded. On failure nothing may be sent.
[[nodiscard]] std::expected<void, errors::Error> BeginRequest(const ClaimFile& file, const Write& write,
                                                             const UnknownOutcome& how);

// A write a folder claim guards, sent under its request's claim as well:
// BeginRequest first (refused: `refused` is set and nothing is sent), then
// `send`; a known outcome lets the request's claim go, an unknown one keeps
// it, marked made when `madeUnrecorded` says the write was made and its
// record could not be kept.
[[nodiscard]] Ending SendUnderRequest(const ClaimFile& request, const Write& write, const UnknownOutcome& how,
                                      const std::function<Ending()>& send,
                                      const std::function<bool()>& madeUnrecorded,
                                      std::optional<errors::Error>& refused);

// A folder claim whose owner is gone, of a write named by its request: the
// request's claim when it still stands (the write's outcome is unknown and
// that claim is the one to check and delete), nullopt when it is gone (the
// run sent nothing, recorded its answer, or the check was made and the
// claim deleted): the folder claim is then stale and the caller settles it.
// A folder claim an older build wrote (its target names a path) has no
// request claim: it is returned itself and stays the one to delete.
[[nodiscard]] std::expected<std::optional<ClaimFile>, errors::Error> StandingRequestOf(const ClaimFile& slot,
                                                                                      const Claim& record);

}  // namespace sellbox::writeclaim
