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

// The write-claims folder of the configuration folder `context` carries (the
// root's: $SELLBOX_CONFIG_DIR, else ~/.sellbox); the claim-unavailable error
// when neither can be found.
[[nodiscard]] std::expected<std::string, errors::Error> RequestClaimDir(const ctx::Context& context);

// The write a request makes: `tool` as called and `args` as the service
// reads them, so one request however spelled is one write: members in byte
// order, every number in jsonstrict's canonical decimal form (2, 2.0, 2e0 and
// 20e-1 are one; 2.5 and 2.50 are one), every text and member name in Unicode
// NFC. Secrets sent with it (a chat token) are left out by the caller: they
// do not change what is written and the claim never holds them.
[[nodiscard]] Write NameRequest(std::string_view tool, const nlohmann::ordered_json& args);

// Where a request's files lie in the store, without their suffix: a digest
// of `name` (the tool, as the write names it) and the arguments' digest, so
// every road that sends the same request meets the same claim.
[[nodiscard]] std::expected<std::string, errors::Error> RequestClaimStem(const ctx::Context& context,
                                                                        std::string_view name,
                                                                        std::string_view digest);

// The request's claim in the store (a digest of the write names the file).
[[nodiscard]] std::expected<ClaimFile, errors::Error> RequestClaimOf(const ctx::Context& context, const Write& write);

// Whether the request may be sent now: a claim an earlier run left (from
// whatever folder) is `how`'s unknown-outcome error (the made error when it
// is marked made), one a live run holds the in-progress error, a damaged one
// its own error. `asked`, when given, is the write this run was asked to make
// (see OutcomeUnknownError).
[[nodiscard]] std::expected<void, errors::Error> CheckRequest(const ClaimFile& file, const UnknownOutcome& how,
                                                              const Write* asked = nullptr);

// What leaves for the service: the tool's RPC name, the arguments as the
// very bytes that are sent, and the write they are claimed as.
struct Outgoing {
  std::string Tool;
  std::string Arguments;
  Write Name;
};

// `args` to `tool` as the gateway proxy's client sends them (compact JSON,
// members in their order), claimed as `name`.
[[nodiscard]] Outgoing OutgoingOf(std::string_view tool, const nlohmann::ordered_json& args, Write name);
// The same claimed as NameRequest(tool, args).
[[nodiscard]] Outgoing OutgoingOf(std::string_view tool, const nlohmann::ordered_json& args);

class SentUnderClaim;

// CheckRequest, then the claim committed as being sent: once this succeeds
// the caller sends the ticket's request, and settles the claim when the
// outcome is known and recorded (the answer the send noted is then kept
// beside it, NoteAnswer). A request a run launched with this one made
// moments ago is answered by its kept answer, as the catalog command is
// (MadeByRunLaunchedWithError). On failure nothing may be sent.
[[nodiscard]] std::expected<SentUnderClaim, errors::Error> BeginRequest(const ctx::Context& context,
                                                                       const ClaimFile& file, Outgoing request,
                                                                       const UnknownOutcome& how);

// A write a folder claim guards, sent under its request's claim as well:
// BeginRequest first (refused: `refused` is set and nothing is sent), then
// `send` with the ticket; a known outcome lets the request's claim go, an
// unknown one keeps it, marked made when `madeUnrecorded` says the write was
// made and its record could not be kept.
[[nodiscard]] Ending SendUnderRequest(const ctx::Context& context, const ClaimFile& request, Outgoing outgoing,
                                      const UnknownOutcome& how,
                                      const std::function<Ending(SentUnderClaim)>& send,
                                      const std::function<bool()>& madeUnrecorded,
                                      std::optional<errors::Error>& refused);

// Perform (write_claim.hpp) of a claim in the store, `guard` naming it as
// `request` does: `send` gets the ticket of the request once the claim
// stands committed as being sent. A claim outside the store is refused
// (internal error), nothing sent.
[[nodiscard]] std::expected<Performed, errors::Error> PerformRequest(const ctx::Context& context,
                                                                    const ClaimFile& file, Guard guard,
                                                                    const DecideFunc& decide, const Outgoing& request,
                                                                    const std::function<Ending(SentUnderClaim)>& send);

// The proof that a request's claim stands in the store, committed as being
// sent, carrying the request it was taken for: the sends of a write take
// one and send its bytes, so no write leaves unclaimed and none other than
// the claimed one rides on it. Only the claiming functions above make one;
// it moves, never copies, so one claim is one send.
class SentUnderClaim {
 public:
  SentUnderClaim(SentUnderClaim&& other) noexcept;
  SentUnderClaim& operator=(SentUnderClaim&& other) noexcept;
  SentUnderClaim(const SentUnderClaim&) = delete;
  SentUnderClaim& operator=(const SentUnderClaim&) = delete;
  ~SentUnderClaim() = default;

  // The tool's RPC name; "" once moved from.
  [[nodiscard]] const std::string& Tool() const { return request_.Tool; }
  // The arguments' bytes as they are sent.
  [[nodiscard]] const std::string& Arguments() const { return request_.Arguments; }
  [[nodiscard]] const Write& Name() const { return request_.Name; }
  [[nodiscard]] const std::string& ClaimPath() const { return claimPath_; }

 private:
  SentUnderClaim(Outgoing request, std::string claimPath);
  friend std::expected<SentUnderClaim, errors::Error> BeginRequest(const ctx::Context&, const ClaimFile&, Outgoing,
                                                                  const UnknownOutcome&);
  friend std::expected<Performed, errors::Error> PerformRequest(const ctx::Context&, const ClaimFile&, Guard,
                                                                const DecideFunc&, const Outgoing&,
                                                                const std::function<Ending(SentUnderClaim)>&);

  Outgoing request_;
  std::string claimPath_;
};

// A folder claim whose owner is gone, of a write named by its request: the
// request's claim when it still stands (the write's outcome is unknown and
// that claim is the one to check and delete), nullopt when it is gone (the
// run sent nothing, recorded its answer, or the check was made and the
// claim deleted): the folder claim is then stale and the caller settles it.
// A folder claim an older build wrote (its target names a path) has no
// request claim: it is returned itself and stays the one to delete.
[[nodiscard]] std::expected<std::optional<ClaimFile>, errors::Error> StandingRequestOf(const ctx::Context& context,
                                                                                      const ClaimFile& slot,
                                                                                      const Claim& record);

}  // namespace sellbox::writeclaim
