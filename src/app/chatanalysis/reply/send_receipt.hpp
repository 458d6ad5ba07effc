// Send receipts and lock leases: one persistent receipt per exact message
// under <config>/chat-analysis/send-receipts, and the guarded send that
// delivers each message at most once across repeated, concurrent and killed
// runs.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/chatanalysis/shared/executor.hpp"
#include "app/chatanalysis/reply/reply_contract.hpp"
#include "errors/error.hpp"
#include "jsonstrict/json.hpp"
#include "objectstore/lease_dir.hpp"
#include "pathutils/beneath.hpp"
#include "writeclaim/door.hpp"

namespace sellbox::app::chatanalysis {

// Where a message's receipt lives and the key it is kept under; both empty
// when the options cannot name one (the store's deferred error).
struct SendReceiptIdentity {
  std::string idempotencyKey;  // chat-send-v1-<64 hex>
  std::string receiptFile;
};
[[nodiscard]] SendReceiptIdentity sendReceiptIdentity(
    const SendMessageOptions& options);

using PreSendCheck = std::function<std::expected<void, errors::Error>()>;

// Reads the receipt, takes the message's lease, reads again, runs the
// pre-send check, fetches a chat token, records the attempt, sends once and
// records the outcome. Returns the result object of the send.
[[nodiscard]] std::expected<jsonstrict::Value, errors::Error> executeSendWithReceipt(
    const SendTarget& target, const Executor& executor,
    const SendMessageOptions& options, const PreSendCheck& preSendCheck = {});

[[nodiscard]] bool sendErrorIsDefinitiveRejection(const errors::Error& err);

// The trimmed reason and subreason of the structured error `err` is or wraps,
// each falling back to its default.
struct SendFailureCodes {
  std::string reason;
  std::string subreason;
};
[[nodiscard]] SendFailureCodes sendFailureCodes(const errors::Error& err,
                                                                       std::string_view defaultReason,
                                                                       std::string_view defaultSubreason);

inline constexpr std::string_view kChatSendReceiptSchema = "chat_analysis_send_receipt_v1";
inline constexpr std::string_view kChatSendLockSchema = "chat_analysis_send_lock_v2";

// One receipt file; empty texts are left out when written.
struct SendReceipt {
  std::string schema;
  std::string idempotencyKey;
  std::string status;  // attempting, sent, rejected, outcome_unknown
  std::int64_t attempt = 0;
  std::string filterId;
  std::string sessionId;  // older layout only; read, never written
  std::string buyerName;
  std::string conversationID;
  std::string schemeId;
  std::string contactZelId;
  std::string sellerZelId;
  std::string contentSha256;
  std::string contentFile;
  std::string createdAt;
  std::string updatedAt;
  std::string attemptedAt;
  std::string sentAt;
  std::string rejectedAt;
  std::string unknownAt;
  std::string messageID;
  std::string businessID;
  std::string failureReason;
  std::string failureSubreason;
};
[[nodiscard]] jsonstrict::Value sendReceiptJSON(const SendReceipt& receipt);

// One contender's lease file in the lock directory; path kept in memory only.
struct SendLockLease {
  std::string schema;
  std::string idempotencyKey;
  std::string ownerToken;
  std::int64_t pid = 0;
  std::string createdAt;
  std::string path;
};

// Removes the own lease, then the lock directory when empty; does its work
// once however often it is called.
using SendLockRelease = std::function<void()>;

// The receipt and lock of one exact message. Building one never fails: a
// bad configuration directory or an unsafe path segment is kept and returned
// by every operation that touches the disk.
class SendReceiptStore {
 public:
  explicit SendReceiptStore(const SendMessageOptions& options);

  [[nodiscard]] const std::string& filterID() const { return filterID_; }
  [[nodiscard]] const std::string& buyerName() const { return buyerName_; }
  [[nodiscard]] const std::string& contentSHA256() const { return contentSHA256_; }
  [[nodiscard]] const std::string& idempotencyKey() const { return idempotencyKey_; }
  [[nodiscard]] const std::string& receiptFile() const { return receiptFile_; }
  [[nodiscard]] const std::string& lockDir() const { return lockDir_; }
  // The command's context as the store was built: it carries the
  // configuration folder the receipts and the request claims are kept in.
  [[nodiscard]] const ctx::Context& context() const { return context_; }
  // Empty when the store can touch the disk.
  [[nodiscard]] const errors::Error& deferredError() const { return deferred_; }

  // The receipt, nullopt when there is none, or the error.
  [[nodiscard]] std::expected<std::optional<SendReceipt>, errors::Error> load() const;
  [[nodiscard]] std::expected<SendLockRelease, errors::Error> acquireWithHook(
      const std::function<void()>& hook = {}) const;
  // The attempt that follows `previous`, as writeAttempt records it.
  [[nodiscard]] SendReceipt attemptAfter(const std::optional<SendReceipt>& previous) const;
  [[nodiscard]] std::expected<SendReceipt, errors::Error> writeAttempt(
      const std::optional<SendReceipt>& previous) const;
  [[nodiscard]] std::expected<void, errors::Error> writeSent(SendReceipt& receipt,
                                                             const jsonstrict::Value& sendResult) const;
  [[nodiscard]] std::expected<void, errors::Error> writeRejected(SendReceipt& receipt,
                                                                 const errors::Error& sendError) const;
  [[nodiscard]] std::expected<void, errors::Error> writeUnknown(SendReceipt& receipt,
                                                                const errors::Error& sendError) const;
  [[nodiscard]] std::expected<void, errors::Error> write(const SendReceipt& receipt) const;
  [[nodiscard]] jsonstrict::Value sentPayload(const SendReceipt& receipt) const;
  // The error that blocks a message whose outcome is unknown. Its details
  // name the receipt file and the failure that left the outcome open: the
  // send error when there is one (redacted), else the receipt's own codes.
  // `thisRun`: the attempt was this run's own (its texts say so);
  // `claimStands`: the request's claim is named as standing whether or not
  // it stands yet (the step of a send about to take it).
  [[nodiscard]] errors::Error unknownOutcomeError(const SendReceipt* receipt,
                                                  const errors::Error& sendError = {}, bool thisRun = false,
                                                  bool claimStands = false) const;
  // The same message sent from another selection or scheme file has an
  // unknown outcome: its claim (at `claimPath`, taken at `claimedAt`)
  // blocks this one too.
  [[nodiscard]] errors::Error claimedElsewhereError(const std::string& claimPath, std::string_view claimedAt) const;
  // The read that shows whether the message sent at `attemptedAt` (RFC 3339;
  // now when empty) reached the conversation: a real call over a window
  // around the attempt.
  [[nodiscard]] std::string readCommand(std::string_view attemptedAt) const;
  // The send's request as its claim names it, and the path of that claim
  // in the store (the claim-unavailable error without a configuration
  // folder).
  // Named as the tool command names the identical send (the catalog's
  // schema, the defaults the program adds), so either meets the other's
  // claim; without `nameRequestAs` by the embedded seed's schema.
  [[nodiscard]] writeclaim::Write request() const;
  [[nodiscard]] std::expected<std::string, errors::Error> requestClaimPath() const;
  // The send's parameters as the claim reads them (no chat token).
  [[nodiscard]] jsonstrict::Value requestParams() const;
  // The name the catalog in use gives the send (Executor::requestWriteOf).
  void nameRequestAs(writeclaim::Write named) { named_ = std::move(named); }
  [[nodiscard]] errors::Error receiptSafetyError(std::string message, std::string subreason,
                                                 errors::Error cause = {}) const;

  // The own lease (created exclusively, 0600, synced) and the competitor scan.
  [[nodiscard]] std::expected<SendLockLease, errors::Error> createLockLease() const;
  // The first lease that blocks, after taking over those of gone owners.
  [[nodiscard]] std::expected<objectstore::LeaseScan, errors::Error> findCompetingLockLease(
      const SendLockLease& own) const;
  // nullopt when the file is not a valid lease of this store's key.
  [[nodiscard]] std::optional<SendLockLease> readLockLease(const std::string& path) const;
  [[nodiscard]] std::optional<SendLockLease> leaseFromBytes(std::string_view bytes,
                                                                        const std::string& path) const;

 private:
  [[nodiscard]] std::expected<void, errors::Error> validate(const SendReceipt& receipt) const;
  [[nodiscard]] std::expected<void, errors::Error> ensureReceiptDir() const;
  // Everything below the configuration directory is reached from it one
  // component at a time without following links; `rel` is a store path
  // (the receipt, its lock directory or a lease) relative to it.
  [[nodiscard]] std::expected<pathutils::Beneath, errors::Error> configRoot() const;
  [[nodiscard]] std::string below(const std::string& path) const;
  // The failure of a disk step: a link on the way is refused as such, any
  // other failure keeps `subreason`.
  [[nodiscard]] errors::Error diskError(std::string message, std::string subreason, errors::Error cause) const;

  SendMessageOptions options_;
  ctx::Context context_;
  std::string filterID_;
  std::string buyerName_;
  std::string contentSHA256_;
  std::string idempotencyKey_;
  std::string receiptFile_;
  std::string lockDir_;
  std::string configDir_;
  std::string relReceipt_;  // receiptFile_ relative to configDir_
  errors::Error deferred_;
  std::optional<writeclaim::Write> named_;
};

// The message's lease, waiting (up to 20 s) while another live run holds
// it: that run's receipt then answers this one.
[[nodiscard]] std::expected<SendLockRelease, errors::Error> acquireSendLease(
    const SendReceiptStore& store);
[[nodiscard]] SendReceiptStore newChatAnalysisSendReceiptStore(
    const SendMessageOptions& options);

// Makes the removal (or creation) of an entry durable in its parent directory.
[[nodiscard]] std::expected<void, errors::Error> syncParentDirectory(std::string_view path);

}  // namespace sellbox::app::chatanalysis
