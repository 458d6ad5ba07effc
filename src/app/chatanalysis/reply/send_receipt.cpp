// The durable send receipt that keeps send-message from sending one reply twice: one receipt per idempotency key
// (filter, buyer, conversation, scheme, both parties, content hash) under SELLBOX_CONFIG_DIR, guarded by lock leases.
// The receipt is written "attempting" before the message goes out and settled after; "sent" answers from it, an
// attempt or unknown outcome blocks for good, and only "rejected" or no receipt lets the message be sent.
#include "app/chatanalysis/reply/send_receipt.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <thread>

#include "app/chatanalysis/shared/filter_artifacts.hpp"
#include "app/chatanalysis/filters/message_filter_lock.hpp"
#include "errors/rate_limit.hpp"
#include "errors/reasons.hpp"
#include "app/chatanalysis/shared/reasons.hpp"
#include "app/chatanalysis/reply/reply_delivery.hpp"
#include "storedata/chat_values.hpp"
#include "app/frame/global_flags.hpp"
#include "cli/tool_run.hpp"
#include "ctx/context.hpp"
#include "backend/kestrel/seed/seed.hpp"
#include "executor/write_outcome.hpp"
#include "ir/command.hpp"
#include "mcp2cli/call_args.hpp"
#include "writeclaim/door.hpp"
#include "jsonstrict/fields_detail.hpp"
#include "jsonstrict/json.hpp"
#include "errors/display.hpp"
#include "output/files.hpp"
#include "pathutils/beneath.hpp"
#include "pathutils/pathutils.hpp"
#include "strutil/rfc3339.hpp"
#include "strutil/sha256.hpp"
#include "strutil/strutil.hpp"
#include "strutil/utf8.hpp"
#include "strutil/random.hpp"

namespace sellbox::app::chatanalysis {

namespace {

constexpr std::string_view kReceiptHint =
    "Do not delete or replace this receipt until the previous send outcome has been reconciled; doing so may send a "
    "duplicate message.";

std::string receiptNow() { return strutil::FormatRFC3339(std::chrono::system_clock::now(), 0); }

// A send that did not go through: its status, the time under `stamp`, and
// the error's failure codes (else the defaults).
void receiptMarkFailed(SendReceipt& receipt, const errors::Error& sendError, std::string_view status,
                       std::string SendReceipt::*stamp, std::string_view defaultReason,
                       std::string_view defaultSubreason) {
  const std::string now = receiptNow();
  const auto codes = sendFailureCodes(sendError, defaultReason, defaultSubreason);
  receipt.status = std::string(status);
  receipt.updatedAt = now;
  receipt.*stamp = now;
  receipt.failureReason = codes.reason;
  receipt.failureSubreason = codes.subreason;
}

// Removes the entry `rel` below `root` (unlinkat `flags`) in its parent
// reached without following links; with `sync` the parent is flushed after.
// Best effort: a lease or lock directory left behind only blocks until a
// later contender proves its owner gone.
void removeBelow(const std::string& root, const std::string& rel, int flags, bool sync = false) {
  auto base = pathutils::Beneath::Open(root);
  if (!base) return;
  auto parent = base->OpenDir(pathutils::SlashDir(rel));
  if (!parent) return;
  (void)::unlinkat(parent->Get(), pathutils::LastElement(rel).c_str(), flags);
  if (sync) (void)::fsync(parent->Get());
}

// Receipts and leases were always read forgivingly: a member of another
// type reads as empty, unknown members are ignored, and what a receipt or
// lease must hold is checked afterwards against the message.
struct ReceiptDialect {
  using Error = std::string;  // never shown: nothing fails the read
  static constexpr jsonstrict::fields::Rules kRules{.wrong_type_absent = true};
  static Error WrongType(const jsonstrict::fields::Mismatch& /*m*/) { return {}; }
  static Error Missing(std::string_view key) { return std::string(key); }
  static Error Unknown(std::string_view /*record*/, std::string_view key) { return std::string(key); }
};

// A path segment the receipt tree can hold: the buyer-folder rule, so no
// separator, dot name or device name can move the receipt elsewhere.
bool receiptSafeSegment(std::string_view name) {
  return !name.empty() && safeBuyerDirName(name, "") == name;
}

errors::Error receiptOptionError(std::string message, std::string subreason, std::string hint) {
  return errors::NewValidation(std::move(message),
                               {errors::WithReason(reasons::kInvalidParameterValue), errors::WithSubreason(std::move(subreason)),
                                errors::WithHint(std::move(hint)), errors::WithRetryable(false)});
}

}  // namespace

// ---- receipt record ----

// Texts from attemptedAt on are left out when empty.
const auto& FieldsOf(std::type_identity<SendReceipt>) {
  namespace f = jsonstrict::fields;
  using R = SendReceipt;
  static const auto table = f::Record<R>(
      "receipt", f::Bytes::Frozen, f::Member("schema", &R::schema), f::Member("idempotencyKey", &R::idempotencyKey),
      f::Member("status", &R::status), f::Member("attempt", &R::attempt), f::Member("filterId", &R::filterId),
      f::Member("sessionId", &R::sessionId, f::Emit::Never), f::Member("buyerName", &R::buyerName),
      f::Member("conversationID", &R::conversationID), f::Member("schemeId", &R::schemeId),
      f::Member("contactZelId", &R::contactZelId), f::Member("sellerZelId", &R::sellerZelId),
      f::Member("contentSha256", &R::contentSha256), f::Member("contentFile", &R::contentFile),
      f::Member("createdAt", &R::createdAt), f::Member("updatedAt", &R::updatedAt),
      f::Member("attemptedAt", &R::attemptedAt, f::Emit::OmitEmpty),
      f::Member("sentAt", &R::sentAt, f::Emit::OmitEmpty), f::Member("rejectedAt", &R::rejectedAt, f::Emit::OmitEmpty),
      f::Member("unknownAt", &R::unknownAt, f::Emit::OmitEmpty),
      f::Member("messageID", &R::messageID, f::Emit::OmitEmpty),
      f::Member("businessID", &R::businessID, f::Emit::OmitEmpty),
      f::Member("failureReason", &R::failureReason, f::Emit::OmitEmpty),
      f::Member("failureSubreason", &R::failureSubreason, f::Emit::OmitEmpty));
  return table;
}

// The path is kept in memory only.
const auto& FieldsOf(std::type_identity<SendLockLease>) {
  namespace f = jsonstrict::fields;
  using L = SendLockLease;
  static const auto table = f::Record<L>(
      "lease", f::Bytes::Frozen, f::Member("schema", &L::schema), f::Member("idempotencyKey", &L::idempotencyKey),
      f::Member("ownerToken", &L::ownerToken), f::Member("pid", &L::pid, f::Emit::Always, f::Need::Required),
      f::Member("createdAt", &L::createdAt));
  return table;
}

jsonstrict::Value sendReceiptJSON(const SendReceipt& r) {
  return jsonstrict::fields::Encode(r);
}

// ---- failure classification ----

bool sendErrorIsDefinitiveRejection(const errors::Error& err) {
  const errors::Structured* s = err.Find();
  if (s == nullptr) return false;
  // A send an interrupt stopped before it went out reached nobody either,
  // nor one a rate limit turned away.
  return s->Subreason == "send_rejected" || s->Subreason == errors::reasons::kWriteNotSent ||
         s->Reason == reasons::kRecipientUnavailable || s->Reason == reasons::kMcpUpstreamRejected ||
         s->Reason == reasons::kBusinessError || errors::FindRateLimit(err).has_value();
}

SendFailureCodes sendFailureCodes(const errors::Error& err, std::string_view defaultReason,
                                                          std::string_view defaultSubreason) {
  SendFailureCodes codes{std::string(defaultReason), std::string(defaultSubreason)};
  const errors::Structured* s = err.Find();
  // A send whose answer proved nothing is kept with the failure that lost
  // it (a 5xx, a reset): that is what the receipt has to tell.
  if (s != nullptr && s->Reason == "remote_write_outcome_unknown") s = s->Cause ? s->Cause.Find() : nullptr;
  if (s != nullptr) {
    if (std::string reason = std::string(strutil::TrimSpace(s->Reason)); !reason.empty()) codes.reason = std::move(reason);
    if (std::string sub = std::string(strutil::TrimSpace(errors::WrittenSubreason(*s))); !sub.empty()) {
      codes.subreason = std::move(sub);
    }
  }
  return codes;
}

std::expected<void, errors::Error> syncParentDirectory(std::string_view path) {
  const std::string dir = pathutils::SlashDir(path);
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errors::FromErrno("open", dir, errno));
  const int synced = ::fsync(fd);
  const int syncErr = errno;
  ::close(fd);
  if (synced != 0) return std::unexpected(errors::FromErrno("sync", dir, syncErr));
  return {};
}

// ---- the store ----

SendReceiptStore::SendReceiptStore(const SendMessageOptions& options)
    : options_(options), context_(cli::CommandContext()) {
  std::string filterRoot = std::string(strutil::TrimSpace(options.FilterRoot));
  if (filterRoot.empty()) filterRoot = replyFilterRoot(options.ReplyDir);
  filterID_ = pathutils::LastElement(filterRoot);
  buyerName_ = std::string(strutil::TrimSpace(options.BuyerKey));
  if (buyerName_.empty()) buyerName_ = replyBuyerKey(options.ReplyDir);
  contentSHA256_ = strutil::SHA256Hex(options.Content);
  const std::vector<std::string> fields{std::string(kChatSendReceiptSchema),
                                        filterID_,
                                        buyerName_,
                                        std::string(strutil::TrimSpace(options.ConversationID)),
                                        std::string(strutil::TrimSpace(options.SchemeID)),
                                        std::string(strutil::TrimSpace(options.ContactZelID)),
                                        std::string(strutil::TrimSpace(options.SellerZelID)),
                                        contentSHA256_};
  idempotencyKey_ = "chat-send-v1-" + strutil::SHA256Hex(strutil::Join(fields, std::string_view("\0", 1)));

  const std::string configDir = std::string(strutil::TrimSpace(configDirectory(pathutils::ConfigDirOf(context_))));
  if (configDir.empty() || configDir.front() != '/') {
    deferred_ = receiptOptionError(
        "SELLBOX_CONFIG_DIR must be an absolute path for persistent send deduplication",
        "send_receipt_config_dir_relative",
        "Set SELLBOX_CONFIG_DIR to one stable absolute directory and use the same value for every retry.");
    return;
  }
  if (filterID_.empty() || filterID_ == "." || filterID_ == ".." || filterID_ == "/") {
    deferred_ = receiptOptionError(
        fmt::format("filter ID {} cannot name a persistent send receipt directory", strutil::Quote(filterID_)),
        "send_receipt_filter_invalid", "Pass the filter root of the sealed selection (sessions/<filterId>).");
    return;
  }
  if (!receiptSafeSegment(buyerName_)) {
    deferred_ = receiptOptionError(
        fmt::format("buyer name {} is not a single safe path segment for the persistent send receipt",
                    strutil::Quote(buyerName_)),
        "send_receipt_buyer_invalid",
        "Use the buyer folder name of the selection: lower-case letters, digits and \"_\" only.");
    return;
  }
  configDir_ = configDir;
  relReceipt_ = fmt::format("chat-analysis/send-receipts/{}/{}/{}.json", filterID_, buyerName_, idempotencyKey_);
  receiptFile_ = pathutils::JoinPath(configDir, relReceipt_);
  lockDir_ = receiptFile_ + ".locks";
}

SendReceiptStore newChatAnalysisSendReceiptStore(const SendMessageOptions& options) {
  return SendReceiptStore(options);
}

errors::Error SendReceiptStore::receiptSafetyError(std::string message, std::string subreason,
                                                               errors::Error cause) const {
  errors::Options options{errors::WithReason(reasons::kSendReceiptInvalid), errors::WithSubreason(std::move(subreason)),
                          errors::WithRetryable(false), errors::WithSnapshot(receiptFile_),
                          errors::WithHint(std::string(kReceiptHint))};
  if (cause) options.push_back(errors::WithCause(std::move(cause)));
  return errors::NewValidation(std::move(message), options);
}

std::expected<pathutils::Beneath, errors::Error> SendReceiptStore::configRoot() const {
  return pathutils::Beneath::Open(configDir_);
}

std::string SendReceiptStore::below(const std::string& path) const {
  if (path == receiptFile_) return relReceipt_;
  if (path.starts_with(receiptFile_)) return relReceipt_ + path.substr(receiptFile_.size());
  return path;  // not a store path: refused as absolute by the walk
}

errors::Error SendReceiptStore::diskError(std::string message, std::string subreason,
                                                      errors::Error cause) const {
  if (const pathutils::BeneathRefusal* why = pathutils::AsBeneathRefusal(cause)) {
    return receiptSafetyError(
        fmt::format("persistent send receipt path {} must not be or pass through a symbolic link",
                    strutil::Quote(why->path)),
        "symlink_output_path", std::move(cause));
  }
  return receiptSafetyError(std::move(message), std::move(subreason), std::move(cause));
}

std::string SendReceiptStore::readCommand(std::string_view attemptedAt) const {
  using namespace std::chrono;
  auto at = strutil::ParseRFC3339Time(strutil::TrimSpace(attemptedAt));
  const system_clock::time_point when = at ? *at : system_clock::now();
  // The service stamps the message when it takes it, which may be some time
  // after the attempt began (a slow answer, a held request): the window
  // reaches well past it, and a little before for clocks that disagree.
  const auto ms = [](system_clock::time_point t) {
    return duration_cast<milliseconds>(t.time_since_epoch()).count();
  };
  const std::string conversation = std::string(strutil::TrimSpace(options_.ConversationID));
  std::string read = fmt::format(
      "sellbox ulvo qk list-conversation-msg-time-range --conversation-id {} --start-time {} --end-time {}",
      conversation.empty() ? std::string("<conversation-id>") : conversation, ms(when - minutes(10)),
      ms(when + minutes(60)));
  if (const std::string seller = std::string(strutil::TrimSpace(options_.SellerZelID)); !seller.empty()) {
    read += " --self-zel-id " + seller;
  }
  return read + " --format json";
}

jsonstrict::Value SendReceiptStore::requestParams() const {
  const auto contact = parsePositiveZelID(options_.ContactZelID, "contact-zel-id");
  const auto seller = parsePositiveZelID(options_.SellerZelID, "seller-zel-id");
  jsonstrict::Value named = sendParams(contact ? *contact : 0, seller ? *seller : 0, "", options_);
  named["sendRequest"].erase("chatToken");
  return named;
}

namespace {

// The send's name by the embedded seed's schema, for the reads of a receipt
// made before any catalog is loaded.
std::optional<writeclaim::Write> seedRequestWrite(const jsonstrict::Value& params) {
  const auto& seed = backend::kestrel::sharedEmbeddedSeedCatalog();
  if (!seed) return std::nullopt;
  for (const ir::Product& product : seed->Products) {
    for (const ir::Tool& tool : product.Tools) {
      if (ir::ToolPath(product, tool) != sendTool()) continue;
      executor::Request request;
      request.Named = mcp2cli::NormaliseCallArguments(
                          mcp2cli::ApplyRuntimeDefaults(params, mcp2cli::TimePoint{}, tool), tool)
                          .Named;
      return executor::RequestWriteOf(product, tool, request);
    }
  }
  return std::nullopt;
}

}  // namespace

writeclaim::Write SendReceiptStore::request() const {
  if (named_) return *named_;
  const jsonstrict::Value named = requestParams();
  if (auto seeded = seedRequestWrite(named)) return std::move(*seeded);
  // Without a store nothing is claimed or sent: the name only has to be
  // the tool's.
  auto door = writeclaim::DoorOf(context_, sendTool(), named);
  return door ? door->Sends.Name : writeclaim::Write{std::string(sendTool()), ""};
}

std::expected<std::string, errors::Error> SendReceiptStore::requestClaimPath() const {
  auto door = writeclaim::DoorOf(context_, writeclaim::Outgoing{std::string(sendTool()), "", request()});
  if (!door) return std::unexpected(door.error());
  return door->Request.Path();
}

errors::Error SendReceiptStore::claimedElsewhereError(const std::string& claimPath,
                                                                 std::string_view claimedAt) const {
  const std::string read = readCommand(claimedAt);
  return errors::NewAPI(
      "the same message to this buyer was sent from another selection or reply file and its delivery outcome is "
      "unknown, so it was not sent again",
      {errors::WithReason(reasons::kSendOutcomeUnknown), errors::WithSubreason("send_message_retry_blocked"),
       errors::WithRetryable(false), errors::WithSnapshot(claimPath),
       errors::WithHint(fmt::format(
           "Do not send it again: it may have reached the buyer. Read the conversation with `{}` to see whether the "
           "message is there. The claim {} blocks this exact message from any selection: delete it only once the "
           "read shows the message was not delivered.",
           read, claimPath)),
       errors::WithActions({fmt::format("Inspect the conversation (`{}`); if a genuinely new message is required, "
                                        "create a new approved reply instead of replaying this attempt.",
                                        read)}),
       errors::WithDetails(nlohmann::ordered_json{{"receipt_file", receiptFile_},
                                                  {"receipt_status", "outcome_unknown"},
                                                  {"claimPath", claimPath},
                                                  {"read_command", read}})});
}

errors::Error SendReceiptStore::unknownOutcomeError(const SendReceipt* receipt, const errors::Error& sendError,
                                                   bool thisRun, bool claimStands) const {
  // An earlier run's message that went and whose receipt could not say so:
  // the request's claim, marked made, says it as that run did.
  if (!thisRun && !sendError && !claimStands) {
    if (auto made = writeclaim::MadeEarlierOf(context_, request())) return std::move(*made);
  }
  const std::string status = receipt != nullptr && !receipt->status.empty() ? receipt->status : "outcome_unknown";
  const std::string attempt = thisRun ? "this run's send attempt" : "the previous send attempt";
  // The read that shows whether the message reached the buyer.
  const std::string read = readCommand(receipt != nullptr ? receipt->attemptedAt : std::string());
  nlohmann::ordered_json details{{"receipt_file", receiptFile_},
                                 {"receipt_status", status},
                                 {"cause", fmt::format("{} has status {}", attempt, strutil::Quote(status))},
                                 {"read_command", read}};
  // The claim that blocks the same message from any other selection: let
  // go with the receipt.
  std::string also;
  if (auto claim = requestClaimPath(); claim && (claimStands || ::access(claim->c_str(), F_OK) == 0)) {
    details["claimPath"] = *claim;
    also = fmt::format(" (and the claim {} that blocks it from any other selection)", *claim);
  }
  if (sendError) {
    const auto codes = sendFailureCodes(sendError, reasons::kSendOutcomeUnknown, "send_message_retry_blocked");
    details["send_failure"] = {{"reason", codes.reason},
                               {"subreason", codes.subreason},
                               {"message", errors::PublicMessage(sendError)}};
  } else if (receipt != nullptr && !receipt->failureReason.empty()) {
    details["send_failure"] = {{"reason", receipt->failureReason}, {"subreason", receipt->failureSubreason}};
  }
  return errors::NewAPI(
      fmt::format("{} has status {}, so its delivery outcome is unknown and this message was not sent again", attempt,
                  strutil::Quote(status)),
      {errors::WithReason(reasons::kSendOutcomeUnknown), errors::WithSubreason("send_message_retry_blocked"),
       errors::WithRetryable(false), errors::WithSnapshot(receiptFile_),
       errors::WithHint(fmt::format(
           "Do not send it again: it may have reached the buyer. Read the conversation with `{}` to see whether the "
           "message is there, or reconcile it in Chirply using the receipt metadata. The receipt {} blocks this exact "
           "message: do not delete it or retry this idempotency key until the outcome is known; delete it{} only once "
           "the read shows the message was not delivered.",
           read, receiptFile_, also)),
       errors::WithActions({fmt::format("Inspect the conversation (`{}`) and persistent receipt; if a genuinely new "
                                        "message is required, create a new approved reply instead of replaying this "
                                        "attempt.",
                                        read)}),
       errors::WithDetails(details)});
}

std::expected<void, errors::Error> SendReceiptStore::validate(const SendReceipt& r) const {
  std::string filter = std::string(strutil::TrimSpace(r.filterId));
  if (filter.empty()) filter = std::string(strutil::TrimSpace(r.sessionId));
  const bool same = r.schema == kChatSendReceiptSchema && r.idempotencyKey == idempotencyKey_ && filter == filterID_ &&
                    r.buyerName == buyerName_ && r.conversationID == std::string(strutil::TrimSpace(options_.ConversationID)) &&
                    r.schemeId == std::string(strutil::TrimSpace(options_.SchemeID)) &&
                    r.contactZelId == std::string(strutil::TrimSpace(options_.ContactZelID)) &&
                    r.sellerZelId == std::string(strutil::TrimSpace(options_.SellerZelID)) && r.contentSha256 == contentSHA256_;
  if (!same) {
    return std::unexpected(
        receiptSafetyError("persistent send receipt does not match the selected message", "send_receipt_mismatch"));
  }
  if (r.status != "attempting" && r.status != "sent" && r.status != "rejected" && r.status != "outcome_unknown") {
    return std::unexpected(receiptSafetyError(
        fmt::format("persistent send receipt has unsupported status {}", strutil::Quote(r.status)),
        "send_receipt_invalid_status"));
  }
  return {};
}

std::expected<std::optional<SendReceipt>, errors::Error> SendReceiptStore::load() const {
  if (deferred_) return std::unexpected(deferred_);
  auto root = configRoot();
  if (!root) {
    if (errors::Is(root.error(), errors::Condition::NotExist)) return std::optional<SendReceipt>();
    return std::unexpected(diskError("could not read the persistent send receipt", "send_receipt_read_failed",
                                     root.error()));
  }
  auto bytes = root->ReadFile(relReceipt_);
  if (!bytes) {
    if (pathutils::AsBeneathRefusal(bytes.error()) == nullptr &&
        errors::Is(bytes.error(), errors::Condition::NotExist)) {
      return std::optional<SendReceipt>();
    }
    return std::unexpected(
        diskError("could not read the persistent send receipt", "send_receipt_read_failed", bytes.error()));
  }
  auto decoded = jsonstrict::Decode(*bytes);
  if (!decoded || !decoded->is_object()) {
    errors::Error cause = decoded ? errors::New("the receipt is not a JSON object") : errors::New(decoded.error().message);
    return std::unexpected(
        receiptSafetyError("persistent send receipt contains invalid JSON", reasons::kSendReceiptInvalid, cause));
  }
  SendReceipt receipt;
  (void)jsonstrict::fields::Decode<ReceiptDialect>(*decoded, receipt);
  if (auto ok = validate(receipt); !ok) return std::unexpected(ok.error());
  return std::optional<SendReceipt>(std::move(receipt));
}

std::expected<void, errors::Error> SendReceiptStore::ensureReceiptDir() const {
  // The configuration directory itself is the caller's (made when missing);
  // below it nothing is created through a link.
  if (auto made = pathutils::MkdirAll(configDir_, 0700); !made) {
    return std::unexpected(receiptSafetyError("could not create the persistent send receipt directory",
                                              "send_receipt_directory_failed", made.error()));
  }
  auto root = configRoot();
  auto dir = root ? root->OpenDir(pathutils::SlashDir(relReceipt_), true, 0700)
                  : std::expected<pathutils::UniqueFd, errors::Error>(std::unexpected(root.error()));
  if (!dir) {
    return std::unexpected(diskError("could not create the persistent send receipt directory",
                                     "send_receipt_directory_failed", dir.error()));
  }
  (void)::fchmod(dir->Get(), 0700);
  return {};
}

std::expected<void, errors::Error> SendReceiptStore::write(const SendReceipt& receipt) const {
  if (deferred_) return std::unexpected(deferred_);
  if (auto ok = ensureReceiptDir(); !ok) return ok;
  // A 0600 temporary beside the receipt, flushed, renamed over it, and the
  // directory flushed: a reader (another contender's first look happens
  // without the lease) sees the old receipt or the new one, never a part.
  const std::string bytes = jsonstrict::Encode(sendReceiptJSON(receipt)) + "\n";
  auto root = configRoot();
  auto written = root ? root->WriteFileAtomic(relReceipt_, bytes, {.mode = 0600}, false)
                      : std::expected<void, errors::Error>(std::unexpected(root.error()));
  if (!written) {
    return std::unexpected(diskError("could not atomically persist the send receipt", "send_receipt_write_failed",
                                     written.error()));
  }
  return {};
}

std::expected<SendReceipt, errors::Error> SendReceiptStore::writeAttempt(
    const std::optional<SendReceipt>& previous) const {
  SendReceipt r = attemptAfter(previous);
  if (auto ok = write(r); !ok) return std::unexpected(ok.error());
  return r;
}

SendReceipt SendReceiptStore::attemptAfter(const std::optional<SendReceipt>& previous) const {
  const std::string now = receiptNow();
  SendReceipt r;
  r.schema = std::string(kChatSendReceiptSchema);
  r.idempotencyKey = idempotencyKey_;
  r.status = "attempting";
  r.attempt = previous ? previous->attempt + 1 : 1;
  r.filterId = filterID_;
  r.buyerName = buyerName_;
  r.conversationID = std::string(strutil::TrimSpace(options_.ConversationID));
  r.schemeId = std::string(strutil::TrimSpace(options_.SchemeID));
  r.contactZelId = std::string(strutil::TrimSpace(options_.ContactZelID));
  r.sellerZelId = std::string(strutil::TrimSpace(options_.SellerZelID));
  r.contentSha256 = contentSHA256_;
  r.contentFile = strutil::Blank(options_.ContentFile) ? std::string() : pathutils::LastElement(strutil::TrimSpace(options_.ContentFile));
  r.createdAt = previous && !previous->createdAt.empty() ? previous->createdAt : now;
  r.updatedAt = now;
  r.attemptedAt = now;
  return r;
}

std::expected<void, errors::Error> SendReceiptStore::writeSent(SendReceipt& receipt,
                                                                           const jsonstrict::Value& sendResult) const {
  const std::string now = receiptNow();
  receipt.status = "sent";
  receipt.updatedAt = now;
  receipt.sentAt = now;
  receipt.failureReason.clear();
  receipt.failureSubreason.clear();
  receipt.messageID = storedata::chatAnalysisString(jsonstrict::Member(sendResult, "messageID"));
  receipt.businessID = storedata::chatAnalysisString(jsonstrict::Member(sendResult, "businessID"));
  return write(receipt);
}

std::expected<void, errors::Error> SendReceiptStore::writeRejected(SendReceipt& receipt,
                                                                               const errors::Error& sendError) const {
  receiptMarkFailed(receipt, sendError, "rejected", &SendReceipt::rejectedAt, reasons::kMcpUpstreamRejected,
                    "send_rejected");
  return write(receipt);
}

std::expected<void, errors::Error> SendReceiptStore::writeUnknown(SendReceipt& receipt,
                                                                              const errors::Error& sendError) const {
  receiptMarkFailed(receipt, sendError, "outcome_unknown", &SendReceipt::unknownAt,
                    reasons::kSendOutcomeUnknown, "send_message_retry_blocked");
  return write(receipt);
}

jsonstrict::Value SendReceiptStore::sentPayload(const SendReceipt& receipt) const {
  const auto contact = parsePositiveZelID(options_.ContactZelID, "contact-zel-id");
  const auto seller = parsePositiveZelID(options_.SellerZelID, "seller-zel-id");
  jsonstrict::Value out = sendMessagePreview(contact ? *contact : 0, seller ? *seller : 0, options_);
  if (!out.is_object()) out = jsonstrict::Value::object();
  out["idempotencyKey"] = idempotencyKey_;
  out["receiptFile"] = receiptFile_;
  out["success"] = true;
  out["status"] = "sent";
  out["deduplicated"] = true;
  out["attempt"] = receipt.attempt;
  out["sentAt"] = receipt.sentAt;
  if (!receipt.messageID.empty()) out["messageID"] = receipt.messageID;
  if (!receipt.businessID.empty()) out["businessID"] = receipt.businessID;
  return out;
}

// ---- lock leases ----

std::expected<SendLockLease, errors::Error> SendReceiptStore::createLockLease() const {
  for (int attempt = 0; attempt < 8; ++attempt) {
    auto random = strutil::RandomHex(16);
    if (!random) {
      return std::unexpected(receiptSafetyError("could not generate a unique send lock owner",
                                                "send_lock_owner_generation_failed",
                                                errors::FromErrno("getrandom", "", random.error())));
    }
    const std::string hex = std::move(*random);
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
    SendLockLease lease;
    lease.schema = std::string(kChatSendLockSchema);
    lease.idempotencyKey = idempotencyKey_;
    lease.pid = static_cast<std::int64_t>(::getpid());
    lease.ownerToken = fmt::format("{}-{}-{}", static_cast<long long>(nanos), lease.pid, hex);
    lease.path = pathutils::JoinPath(lockDir_, lease.ownerToken + ".json");

    // The lock directory is made again when a contender that released its
    // lease removed it (once empty) since it was made: creating a file in a
    // removed directory fails with ENOENT even through a held descriptor.
    auto root = configRoot();
    auto opened = root ? root->OpenFile(below(lease.path), O_WRONLY | O_CREAT | O_EXCL, 0600)
                       : std::expected<pathutils::UniqueFd, errors::Error>(std::unexpected(root.error()));
    if (!opened) {
      const bool plain = pathutils::AsBeneathRefusal(opened.error()) == nullptr;
      if (plain && errors::Is(opened.error(), errors::Condition::Exist)) continue;
      if (plain && root && errors::Is(opened.error(), errors::Condition::NotExist) &&
          root->OpenDir(below(lockDir_), true, 0700)) {
        continue;
      }
      return std::unexpected(diskError("could not create the persistent send lock owner", "send_lock_create_failed",
                                       opened.error()));
    }
    const int fd = opened->Release();
    // Read once the file exists: it ranks the lease among contenders.
    lease.createdAt = receiptNow();
    const jsonstrict::Value record = jsonstrict::fields::Encode(lease);
    if (!pathutils::WriteAll(fd, jsonstrict::Encode(record) + "\n") || ::fsync(fd) != 0) {
      const int err = errno;
      ::close(fd);
      removeBelow(configDir_, below(lease.path), 0);
      return std::unexpected(receiptSafetyError("could not persist the send lock owner", "send_lock_write_failed",
                                                errors::FromErrno("write", lease.path, err)));
    }
    if (::close(fd) != 0) {
      const int err = errno;
      removeBelow(configDir_, below(lease.path), 0);
      return std::unexpected(receiptSafetyError("could not close the send lock owner", "send_lock_close_failed",
                                                errors::FromErrno("close", lease.path, err)));
    }
    return lease;
  }
  return std::unexpected(
      receiptSafetyError("could not allocate a unique send lock owner", "send_lock_owner_collision"));
}

std::optional<SendLockLease> SendReceiptStore::leaseFromBytes(std::string_view bytes,
                                                                                    const std::string& path) const {
  auto decoded = jsonstrict::Decode(bytes);
  if (!decoded || !decoded->is_object()) return std::nullopt;
  SendLockLease lease;
  if (!jsonstrict::fields::Decode<ReceiptDialect>(*decoded, lease)) return std::nullopt;  // no pid
  lease.path = path;
  if (lease.schema != kChatSendLockSchema || lease.idempotencyKey != idempotencyKey_ || lease.ownerToken.empty() ||
      pathutils::LastElement(path) != lease.ownerToken + ".json" || lease.pid <= 0) {
    return std::nullopt;
  }
  return lease;
}

std::optional<SendLockLease> SendReceiptStore::readLockLease(const std::string& path) const {
  auto root = configRoot();
  if (!root) return std::nullopt;
  auto bytes = root->ReadFile(below(path));
  if (!bytes) return std::nullopt;
  return leaseFromBytes(*bytes, path);
}

std::expected<objectstore::LeaseScan, errors::Error> SendReceiptStore::findCompetingLockLease(
    const SendLockLease& own) const {
  auto root = configRoot();
  auto dir = root ? root->OpenDir(below(lockDir_))
                  : std::expected<pathutils::UniqueFd, errors::Error>(std::unexpected(root.error()));
  if (!dir) {
    return std::unexpected(
        diskError("could not inspect persistent send lock owners", "send_lock_read_failed", dir.error()));
  }
  objectstore::LeaseScanOptions options;
  options.ownName = pathutils::LastElement(own.path);
  options.skipDirectories = true;
  options.decode = [&](std::string_view name, std::string_view bytes) -> std::optional<objectstore::LeaseRecord> {
    const auto lease = leaseFromBytes(bytes, pathutils::JoinPath(lockDir_, name));
    if (!lease) return std::nullopt;
    return rankedLeaseRecord(lease->pid, lease->createdAt, lease->ownerToken);
  };
  // Of contenders that all wrote their leases before scanning, the first
  // ranked sends and the others stand back, where each refused for the other.
  options.ownRank = rankedLeaseRecord(own.pid, own.createdAt, own.ownerToken).Rank;
  options.settleWait = std::chrono::milliseconds(1000);
  options.namePID = leaseTokenNamePID;
  auto scan = objectstore::ScanLeaseDir(dir->Get(), lockDir_, options);
  if (!scan) {
    return std::unexpected(
        receiptSafetyError("could not inspect persistent send lock owners", "send_lock_read_failed", scan.error()));
  }
  return std::move(*scan);
}

std::expected<SendLockRelease, errors::Error> SendReceiptStore::acquireWithHook(
    const std::function<void()>& hook) const {
  if (deferred_) return std::unexpected(deferred_);
  if (auto ok = ensureReceiptDir(); !ok) return std::unexpected(ok.error());
  auto root = configRoot();
  auto lockDir = root ? root->OpenDir(below(lockDir_), true, 0700)
                      : std::expected<pathutils::UniqueFd, errors::Error>(std::unexpected(root.error()));
  if (!lockDir) {
    return std::unexpected(diskError("could not create the persistent send lock directory",
                                     "send_lock_directory_failed", lockDir.error()));
  }
  auto lease = createLockLease();
  if (!lease) return std::unexpected(lease.error());

  auto released = std::make_shared<bool>(false);
  SendLockRelease release = [released, config = configDir_, leaseRel = below(lease->path),
                                          lockRel = below(lockDir_)] {
    if (*released) return;
    *released = true;
    removeBelow(config, leaseRel, 0);
    removeBelow(config, lockRel, AT_REMOVEDIR);
  };
  const auto cleanUp = [&] {
    *released = true;
    removeBelow(configDir_, below(lease->path), 0, true);
    removeBelow(configDir_, below(lockDir_), AT_REMOVEDIR, true);
  };
  if (hook) hook();
  auto competitor = findCompetingLockLease(*lease);
  if (!competitor) {
    cleanUp();
    return std::unexpected(competitor.error());
  }
  if (competitor->block == objectstore::LeaseBlock::Damaged) {
    cleanUp();
    return std::unexpected(errors::NewValidation(
        fmt::format("a damaged send lock lease blocks this exact message: {}", competitor->path),
        {errors::WithReason(reasons::kSendInProgress), errors::WithSubreason("send_lock_damaged"),
         errors::WithSnapshot(competitor->path),
         errors::WithHint(fmt::format(
             "No sender wrote {} as a lease. If no other command is sending this message, remove it and rerun the "
             "same command; left alone, it is taken over {} seconds after it was written.",
             competitor->path, objectstore::kLeaseDamagedAbandonAge.count()))}));
  }
  if (competitor->block == objectstore::LeaseBlock::Held) {
    cleanUp();
    const std::optional<SendLockLease> holder = readLockLease(competitor->path);
    nlohmann::ordered_json details{{"leasePath", competitor->path}, {"receipt_file", receiptFile_}};
    if (holder) details["holderPid"] = holder->pid;
    return std::unexpected(errors::NewValidation(
        "another process is already preparing or sending this exact message",
        {errors::WithReason(reasons::kSendInProgress), errors::WithSubreason("send_message_locked"),
         errors::WithSnapshot(competitor->path), errors::WithDetails(std::move(details)),
         errors::WithHint(fmt::format(
             "Wait for the current command to finish (its lease is {}), then rerun the same command; a successful "
             "attempt will be returned from its persistent receipt without sending again.",
             competitor->path))}));
  }
  return release;
}

// ---- the guarded send ----

namespace {

// How long an identical send another run holds is waited for: a send takes
// seconds at most.
constexpr std::chrono::milliseconds kSendHolderWait{20000};

// Whether another live run holds the message's lease (this process's own
// lease is no one to wait for).
bool isSendLocked(const errors::Error& err) {
  const errors::Structured* s = err.Find();
  if (s == nullptr || s->Subreason != "send_message_locked") return false;
  if (s->Details) {
    if (auto it = s->Details->find("holderPid"); it != s->Details->end() && it->is_number_integer() &&
                                                 it->get<std::int64_t>() == static_cast<std::int64_t>(::getpid())) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::expected<SendLockRelease, errors::Error> acquireSendLease(
    const SendReceiptStore& store) {
  // An identical send another run has in flight is waited for: its receipt
  // then answers this run too (sent: its result; unknown: blocked).
  auto release = store.acquireWithHook();
  const auto deadline = std::chrono::steady_clock::now() + kSendHolderWait;
  while (!release && isSendLocked(release.error()) && std::chrono::steady_clock::now() < deadline &&
         !cli::CommandContext().StopToken().stop_requested()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    release = store.acquireWithHook();
  }
  return release;
}

SendReceiptIdentity sendReceiptIdentity(const SendMessageOptions& options) {
  const SendReceiptStore store(options);
  if (store.deferredError()) return {};
  return {store.idempotencyKey(), store.receiptFile()};
}

std::expected<jsonstrict::Value, errors::Error> executeSendWithReceipt(
    const SendTarget& target, const Executor& executor,
    const SendMessageOptions& options, const PreSendCheck& preSendCheck) {
  SendReceiptStore store(options);
  if (auto named = executor.requestWriteOf(sendTool(), store.requestParams())) {
    store.nameRequestAs(std::move(*named));
  }
  // "sent" answers from the receipt; "attempting" and "outcome_unknown" block
  // for good; "rejected" or nothing may be sent.
  using Loaded = std::optional<SendReceipt>;
  enum class Next { Send, Done };
  const auto settle = [&](const Loaded& receipt) -> std::expected<Next, errors::Error> {
    if (!receipt) return Next::Send;
    if (receipt->status == "sent") return Next::Done;
    if (receipt->status == "rejected") return Next::Send;
    return std::unexpected(store.unknownOutcomeError(&*receipt));
  };

  // Nothing is sent when the receipt or its lease cannot be written: the
  // folder cannot hold what guards the message.
  const auto unkept = [&](const errors::Error& err) {
    const errors::Structured* s = err.Find();
    const bool disk = s != nullptr && (s->Subreason == "send_receipt_directory_failed" ||
                                       s->Subreason == "send_lock_directory_failed" ||
                                       s->Subreason == "send_lock_write_failed" ||
                                       s->Subreason == "send_receipt_write_failed");
    return disk ? writeclaim::StateUnwritableError(store.receiptFile(), err) : err;
  };
  auto first = store.load();
  if (!first) return std::unexpected(first.error());
  // "attempting" seen without the lease may be a send still under way: the
  // lease tells a live holder (send_in_progress) from one that ended mid-send
  // (the second look, under the lease, blocks the message for good).
  if (!*first || (*first)->status != "attempting") {
    auto firstNext = settle(*first);
    if (!firstNext) return std::unexpected(firstNext.error());
    if (*firstNext == Next::Done) return store.sentPayload(**first);
  }

  auto release = acquireSendLease(store);
  if (!release) return std::unexpected(unkept(release.error()));
  struct ReleaseOnExit {
    SendLockRelease& fn;
    ~ReleaseOnExit() { fn(); }
  } releaseOnExit{*release};

  auto current = store.load();
  if (!current) return std::unexpected(current.error());
  auto next = settle(*current);
  if (!next) return std::unexpected(next.error());
  if (*next == Next::Done) return store.sentPayload(**current);

  if (preSendCheck) {
    if (auto ok = preSendCheck(); !ok) return std::unexpected(ok.error());
  }
  // The receipt lives with the selection; the request's claim in the
  // store stops the same message to the same buyer sent from another
  // scheme file or selection while its outcome is unknown. It is named
  // without the chat token, and taken for the bytes that leave, the token
  // among them.
  const writeclaim::Write request = store.request();
  auto door = writeclaim::DoorOf(store.context(), writeclaim::Outgoing{std::string(sendTool()), "", request});
  if (!door) return std::unexpected(door.error());
  const std::string claimPath = door->Request.Path();
  const auto blocked = [&](const errors::Error& err) -> errors::Error {
    const errors::Structured* s = err.Find();
    if (s == nullptr || s->Reason != reasons::kSendOutcomeUnknown) return err;
    std::string claimedAt;
    if (s->Details) {
      if (auto it = s->Details->find("claimedAt"); it != s->Details->end() && it->is_string()) claimedAt = *it;
    }
    return store.claimedElsewhereError(claimPath, claimedAt);
  };
  auto token = sellerReplyChatToken(executor, target.contactZelID);
  if (!token) return std::unexpected(token.error());
  auto outgoing = executor.outgoingOf(
      sendTool(), sendParams(target.contactZelID, target.sellerZelID, *token, options), request);
  if (!outgoing) return std::unexpected(outgoing.error());
  door->Sends = std::move(*outgoing);

  // The receipt records the attempt once the claim stands, just before the
  // message leaves. Stopped while it is on its way, the unknown outcome
  // names the request's claim, like every write's, with the step its rerun
  // gives (the read that shows whether the message arrived, the receipt that
  // blocks it and the claim).
  SendReceipt receipt = store.attemptAfter(*current);
  writeclaim::UnknownOutcome how{.What = "the chat message", .Resend = "", .Reason = reasons::kSendOutcomeUnknown,
                                 .Subreason = "send_message_retry_blocked"};
  if (const errors::Error rerun = store.unknownOutcomeError(&receipt, {}, false, true);
      const errors::Structured* s = rerun.Find()) {
    how.Step = s->Hint;
    auto named = nlohmann::ordered_json::object();
    for (const char* member : {"receipt_file", "read_command"}) {
      if (s->Details && s->Details->contains(member)) named[member] = s->Details->at(member);
    }
    how.StepDetails = std::make_shared<const nlohmann::ordered_json>(std::move(named));
  }
  door->Rules.Unknown = how;
  door->Made = "the chat message";
  // Only another run's kept answer answers this one (a second identical
  // send of this very run is its caller's).
  door->Kept.OwnRun = false;
  door->MarkMadeFirst = true;

  bool sentHere = false;
  std::optional<errors::Error> attemptUnkept;
  std::optional<errors::Error> receiptUnkept;
  std::expected<jsonstrict::Value, errors::Error> sent = std::unexpected(errors::Error{});
  door->Send = [&](writeclaim::SentUnderClaim ticket) -> std::expected<std::string, errors::Error> {
    sentHere = true;
    if (auto ok = store.write(receipt); !ok) {
      attemptUnkept = unkept(ok.error());  // nothing was sent
      return std::unexpected(*attemptUnkept);
    }
    sent = sendSellerReplyWithToken(executor, target.contactZelID, target.sellerZelID, *token, options,
                                    std::move(ticket));
    if (!sent) return std::unexpected(sent.error());
    (*sent)["idempotencyKey"] = store.idempotencyKey();
    (*sent)["receiptFile"] = store.receiptFile();
    (*sent)["deduplicated"] = false;
    (*sent)["attempt"] = receipt.attempt;
    // Delivered but not recorded: the receipt still reads "attempting", so
    // the message stays blocked rather than risk a second copy, and the
    // request's claim stays, marked made with the answer.
    if (auto ok = store.writeSent(receipt, *sent); !ok) receiptUnkept = ok.error();
    return jsonstrict::Encode(*sent);
  };
  door->Read = [&](const std::expected<std::string, errors::Error>& reply) {
    writeclaim::Reading r;
    if (attemptUnkept) {
      r.Is = writeclaim::Verdict::Refused;
      r.Error = *attemptUnkept;
    } else if (reply) {
      r.Is = writeclaim::Verdict::Made;
      r.Answer = *reply;
      if (receiptUnkept) r.Unrecorded = *receiptUnkept;
    } else {
      // Refused: nothing reached the buyer.
      r.Is = sendErrorIsDefinitiveRejection(reply.error()) ? writeclaim::Verdict::Refused
                                                           : writeclaim::Verdict::Unknown;
      r.Error = reply.error();
    }
    return r;
  };

  writeclaim::Outcome done = writeclaim::Perform(store.context(), *door);
  switch (done.What) {
    case writeclaim::Happened::Answered:
      (*sent)["sentAt"] = receipt.sentAt;
      return std::move(*sent);
    case writeclaim::Happened::FoundDone: {
      // A run launched with this one made the very request moments ago,
      // from another selection or the tool command: not sent again.
      nlohmann::ordered_json details{{"claimPath", claimPath}, {"answerPath", door->Request.AnswerPath()}};
      if (auto kept = jsonstrict::Decode(done.Answer); kept && !kept->is_null()) details["answer"] = std::move(*kept);
      return std::unexpected(errors::NewValidation(
          fmt::format("`{}` with these very parameters was made moments ago by a run launched with this one; it was "
                      "not sent again",
                      door->Sends.Tool),
          {errors::WithReason(std::string(writeclaim::kReasonInProgress)), errors::WithRetryable(false),
           errors::WithSnapshot(claimPath), errors::WithDetails(std::move(details)),
           errors::WithHint(fmt::format("Use that run's answer (error.details.answer when it was small enough to "
                                        "keep). Only to make the same write a second time on purpose, run the "
                                        "command again after {} s.",
                                        door->Kept.Window.count() / 1000))}));
    }
    case writeclaim::Happened::Refused:
    case writeclaim::Happened::Limited:
      if (attemptUnkept) return std::unexpected(*attemptUnkept);
      if (auto ok = store.writeRejected(receipt, sent.error()); !ok) return std::unexpected(ok.error());
      return std::unexpected(sent.error());
    case writeclaim::Happened::NotSent:
      return std::unexpected(blocked(done.Why));
    case writeclaim::Happened::Unknown:
      break;
  }
  // Another selection's claim, or this run's made message the receipt
  // cannot say: the door's words.
  if (!sentHere || attemptUnkept || sent.has_value()) return std::unexpected(blocked(done.Why));
  // Left "attempting" when this fails, the receipt blocks the message all
  // the same.
  auto marked = store.writeUnknown(receipt, sent.error());
  errors::Error unknown = store.unknownOutcomeError(&receipt, sent.error(), true);
  if (!marked) {
    if (const errors::Structured* s = unknown.Find(); s != nullptr && s->Details) {
      errors::Structured record = *s;
      auto details = std::make_shared<nlohmann::ordered_json>(*record.Details);
      (*details)["receipt_update_failed"] = errors::PublicMessage(marked.error());
      record.Details = std::move(details);
      unknown = errors::FromStructured(std::move(record));
    }
  }
  return std::unexpected(std::move(unknown));
}

}  // namespace sellbox::app::chatanalysis
