// Tests of the send receipt that stops a reply going out twice: the key binding the exact message, answers from a
// settled receipt, blocking on open outcomes, the stored bytes, and lock leases of rival runs and processes.
// SendReceiptTest points SELLBOX_CONFIG_DIR at a temporary directory and sends through a stand-in runner that counts
// token and send calls; seedReceipt and seedLease put on disk what an earlier or rival run would have left.
#include "app/chatanalysis/reply/send_receipt.hpp"

#include <cstdio>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <barrier>
#include <chrono>

#include "app/chatanalysis/reply/send_test_support.hpp"
#include "errors/test_support.hpp"
#include "strutil/rfc3339.hpp"
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "executor/result.hpp"
#include "executor/runner.hpp"
#include "ir/model.hpp"
#include "output/files.hpp"
#include "pathutils/pathutils.hpp"
#include "strutil/scoped_env.hpp"
#include "strutil/scoped_temp_dir.hpp"
#include "strutil/sha256.hpp"

namespace sellbox::app::chatanalysis::send_receipt_test {
namespace {

namespace fs = std::filesystem;
using J = jsonstrict::Value;

// A missing file is recorded as a test failure without stopping the test, and the caller goes on
// with an empty value.
J readJSON(const std::string& path) {
  auto bytes = pathutils::ReadFile(path);
  EXPECT_TRUE(bytes.has_value()) << path;
  return bytes ? J::parse(*bytes) : J();
}


// GoogleTest builds a new fixture for each test, so the call counters start again and the config
// directory holds nothing yet. Cases looped inside one test share the fixture; those that must not
// see each other's files change Content, which gives them another key.
class SendReceiptTest : public ::testing::Test {
 public:
  SendReceiptTest()
      : root(tmp.str()),
        configEnv("SELLBOX_CONFIG_DIR", (root + "/config").c_str()),
        exec{ctx::Context(), nullptr, &catalog, runner, nullptr} {
    // The last path component, ab12cd34, serves as the filter ID: it goes into the key and names a
    // directory in the receipt's path.
    options.FilterRoot = "/work/sessions/ab12cd34";
    options.BuyerKey = "2001_buyer_one";
    options.ConversationID = "conv-1";
    options.SchemeID = "A";
    options.ContactZelID = "2001";
    options.SellerZelID = "3001";
    options.Content = "Hello, the samples ship today.";
    options.ContentFile = "/work/sessions/ab12cd34/seller_reply/reply_plan.json";
  }
  // Reads options at the time of the call, so a test changes the message by editing options
  // between two sends.
  std::expected<J, errors::Error> send() { return executeSendWithReceipt(target, exec, options); }
  // Built anew from the current options on each call, so receipt path, key and lock directory
  // follow the latest edit. Tests that compare paths must set Content and BuyerKey first.
  SendReceiptStore store() const { return newChatAnalysisSendReceiptStore(options); }
  // A receipt in `status`, written as the store itself writes one.
  void seedReceipt(std::string_view status) {
    // Passing nullopt writes an attempt that follows no earlier receipt, and only the status is
    // then replaced. A failed ASSERT here leaves this helper alone; the calling test goes on.
    auto s = store();
    auto receipt = s.writeAttempt(std::nullopt);
    ASSERT_TRUE(receipt.has_value()) << receipt.error().Text();
    receipt->status = std::string(status);
    ASSERT_TRUE(s.write(*receipt).has_value());
  }
  // A lease file in the message's lock directory.
  std::string seedLease(std::int64_t pid, std::string_view token = "1-1-00ff") {
    // The process ID goes into the JSON body only. With the default token the file is
    // 1-1-00ff.json whichever pid is given, so for these leases it is the body that tells whether
    // the owner is alive.
    auto s = store();
    fs::create_directories(s.lockDir());
    // File name and ownerToken must agree, as a lease whose token does not name its file is
    // reported as damaged.
    const std::string path = s.lockDir() + "/" + std::string(token) + ".json";
    J lease{{"schema", "chat_analysis_send_lock_v2"},
            {"idempotencyKey", s.idempotencyKey()},
            {"ownerToken", std::string(token)},
            {"pid", pid},
            {"createdAt", strutil::FormatRFC3339(std::chrono::system_clock::now(), 0)}};
    strutil::WriteTestFile(path, lease.dump() + "\n");
    return path;
  }

  // A lease file named by a well-formed owner token of `pid`, holding `bytes`.
  std::string seedRawLease(std::int64_t pid, std::string_view bytes) {
    // The bytes may be empty or cut short, so the pid between the dashes of the file name is the
    // only place left to learn the owner from.
    fs::create_directories(store().lockDir());
    const std::string path =
        store().lockDir() + "/1765000000000000000-" + std::to_string(pid) + "-" + std::string(32, 'a') + ".json";
    strutil::WriteTestFile(path, bytes);
    return path;
  }

  // Declaration order matters from here on: root is built from tmp, configEnv from root, and exec
  // takes the catalog's address and the runner. Destruction runs backwards, so exec goes before
  // what it refers to and the directory goes last.
  strutil::ScopedTempDir tmp{"send-receipt"};
  std::string root;
  strutil::ScopedEnv configEnv;
  ir::Catalog catalog = sendtest::SendToolsCatalog();
  // Shared with exec, so answers, errors and hooks set on it later take effect in the next send,
  // and its counters can be read afterwards.
  std::shared_ptr<sendtest::SendRunner> runner = std::make_shared<sendtest::SendRunner>();
  Executor exec;
  SendMessageOptions options;
  // The same two IDs as ContactZelID and SellerZelID in options, here as numbers.
  SendTarget target{2001, 3001};
};

TEST_F(SendReceiptTest, KeyAndPathBindTheExactMessage) {
  const auto identity = sendReceiptIdentity(options);
  // The key is rebuilt by hand, with a NUL between the fields so that "a","bc" and "ab","c" cannot
  // give the same bytes. The NUL is added as a char because a string literal converted to
  // std::string would end at it. The content takes part through its hash.
  const std::string fields = std::string("chat_analysis_send_receipt_v1") + '\0' + "ab12cd34" + '\0' +
                             "2001_buyer_one" + '\0' + "conv-1" + '\0' + "A" + '\0' + "2001" + '\0' + "3001" + '\0' +
                             strutil::SHA256Hex(options.Content);
  EXPECT_EQ(identity.idempotencyKey, "chat-send-v1-" + strutil::SHA256Hex(fields));
  EXPECT_EQ(identity.receiptFile, root + "/config/chat-analysis/send-receipts/ab12cd34/2001_buyer_one/" +
                                      identity.idempotencyKey + ".json");
  // Padding of the identifiers does not make another message; content does.
  auto padded = options;
  padded.ConversationID = " conv-1 ";
  EXPECT_EQ(sendReceiptIdentity(padded).idempotencyKey, identity.idempotencyKey);
  // One trailing space is enough for another key, since content is hashed untrimmed, unlike the
  // identifiers.
  auto edited = options;
  edited.Content += " ";
  EXPECT_NE(sendReceiptIdentity(edited).idempotencyKey, identity.idempotencyKey);
  // Working out key and path must not touch the disk; no directory has appeared by now.
  EXPECT_FALSE(fs::exists(root + "/config/chat-analysis"));
}

TEST_F(SendReceiptTest, SecondSendIsAnsweredFromTheReceipt) {
  auto first = send();
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  // The fallback handed to value() is a wrong answer on purpose: were the member missing, true
  // would come back and the check would fail. The same holds for the other fallbacks in this test.
  EXPECT_EQ(first->value("deduplicated", true), false);
  EXPECT_EQ(first->value("attempt", 0), 1);
  EXPECT_EQ(first->value("messageID", ""), "m-1");
  EXPECT_FALSE(first->value("sentAt", "").empty());

  const std::string file = store().receiptFile();
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask drops the file type bits; 0600 leaves reading and writing to the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const J receipt = readJSON(file);
  EXPECT_EQ(receipt["status"], "sent");
  // Only the file name of ContentFile is stored, not its directory.
  EXPECT_EQ(receipt["contentFile"], "reply_plan.json");
  EXPECT_EQ(receipt["businessID"], "b-1");
  // Releasing the last lease removes the lock directory too, so a finished send leaves just the
  // receipt.
  EXPECT_FALSE(fs::exists(store().lockDir()));

  auto second = send();
  ASSERT_TRUE(second.has_value()) << second.error().Text();
  EXPECT_EQ(second->value("deduplicated", false), true);
  EXPECT_EQ(second->value("attempt", 0), 1);
  // Different fallbacks, "" and "x", keep two missing timestamps from passing as equal.
  EXPECT_EQ(second->value("sentAt", ""), first->value("sentAt", "x"));
  EXPECT_EQ(second->value("messageID", ""), "m-1");
  EXPECT_EQ(second->value("businessID", ""), "b-1");
  // Both counters still stand at 1 after two sends: the repeated one did not even ask for a token.
  EXPECT_EQ(runner->sendCalls, 1);
  EXPECT_EQ(runner->tokenCalls, 1);
}

TEST_F(SendReceiptTest, OpenOutcomesBlockWithoutAnyCall) {
  for (const char* status : {"attempting", "outcome_unknown"}) {
    SCOPED_TRACE(status);
    // Both rounds use the same message, so the second seed replaces the receipt of the first.
    seedReceipt(status);
    auto sent = send();
    ASSERT_FALSE(sent.has_value());
    // This reference points into the error held by sent, which has to stay alive while it is used.
    const errors::Structured& s = errors::StructuredOf(sent.error());
    EXPECT_EQ(s.Reason, "send_outcome_unknown");
    EXPECT_EQ(s.Subreason, "send_message_retry_blocked");
    EXPECT_NE(s.Message.find(std::string("\"") + status + "\""), std::string::npos) << s.Message;
    EXPECT_EQ(s.Snapshot, store().receiptFile());
    EXPECT_EQ(errors::ExitCode(sent.error()), 11);
    // Neither counter goes below zero, so a sum of 0 shows that neither call was made.
    EXPECT_EQ(runner->tokenCalls + runner->sendCalls, 0);
  }
}

TEST_F(SendReceiptTest, RejectedMessageIsSentAgainAsTheNextAttempt) {
  // An explicit success:false is a verdict that the message was not accepted. That is what makes
  // another attempt allowed, unlike an answer that leaves the outcome open.
  runner->sendAnswer = J{{"success", false}, {"errorMsg", "content blocked"}};
  auto rejected = send();
  ASSERT_FALSE(rejected.has_value());
  EXPECT_EQ(errors::StructuredOf(rejected.error()).Subreason, "send_rejected");
  EXPECT_EQ(errors::StructuredOf(rejected.error()).Message, "content blocked");
  const J first = readJSON(store().receiptFile());
  EXPECT_EQ(first["status"], "rejected");
  EXPECT_EQ(first["failureReason"], "mcp_upstream_rejected");
  EXPECT_TRUE(first.contains("rejectedAt"));

  // Between the attempt record and the send, the receipt carries nothing of
  // the rejection.
  J during;
  // The hook runs inside the send call, after the attempt was recorded and before its outcome is,
  // so it sees the receipt a crash at that moment would leave behind.
  runner->duringSend = [&] { during = readJSON(store().receiptFile()); };
  runner->sendAnswer = J{{"success", true}};
  auto sent = send();
  ASSERT_TRUE(sent.has_value()) << sent.error().Text();
  // The count goes on from the rejected receipt, 1 + 1 = 2, while createdAt below stays that of
  // the first attempt.
  EXPECT_EQ(sent->value("attempt", 0), 2);
  EXPECT_EQ(during["status"], "attempting");
  EXPECT_EQ(during["attempt"], 2);
  EXPECT_EQ(during["createdAt"], first["createdAt"]);
  EXPECT_FALSE(during.contains("rejectedAt") || during.contains("failureReason"));
  EXPECT_EQ(readJSON(store().receiptFile())["status"], "sent");
  EXPECT_EQ(runner->sendCalls, 2);
}

// When nobody can tell whether the message arrived, sending again could deliver it twice, so even
// a service that has recovered must not be called.
TEST_F(SendReceiptTest, FailureWithoutVerdictBlocksForGood) {
  struct Case {
    const char* name;
    bool transport;
    const char* failureReason;
  } cases[] = {
      {"transport", true, "send_outcome_unknown"},
      {"no success marker", false, "send_outcome_unknown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs its own message, because the receipt left by the case before would block
    // this one.
    options.Content = std::string("message for ") + c.name;
    // A default-constructed Error means that the runner reports no failure.
    runner->sendError = c.transport ? errors::New("connection reset") : errors::Error{};
    // A message ID alone does not count as delivery; without a success member the outcome stays
    // open.
    runner->sendAnswer = J{{"data", {{"messageId", "m-2"}}}};
    // The runner keeps counting across the cases, so the check is relative: one call for the first
    // send and none for the second, from 0 to 1 in the first case and from 1 to 2 in the next.
    const int before = runner->sendCalls;
    auto sent = send();
    ASSERT_FALSE(sent.has_value());
    EXPECT_EQ(errors::StructuredOf(sent.error()).Reason, "send_outcome_unknown");
    EXPECT_NE(errors::StructuredOf(sent.error()).Message.find("\"outcome_unknown\""), std::string::npos);
    const J receipt = readJSON(store().receiptFile());
    EXPECT_EQ(receipt["status"], "outcome_unknown");
    EXPECT_EQ(receipt["failureReason"], c.failureReason);
    EXPECT_TRUE(receipt.contains("unknownAt"));

    // From here the service would accept the message; only the stored outcome_unknown stands in
    // the way.
    runner->sendError = errors::Error{};
    runner->sendAnswer = J{{"success", true}};
    auto again = send();
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(errors::StructuredOf(again.error()).Reason, "send_outcome_unknown");
    EXPECT_EQ(runner->sendCalls, before + 1);
  }
}

TEST_F(SendReceiptTest, DeliveredButUnrecordedStaysBlocked) {
  // Taken before the send, since the hook needs the directory's name while the call is running.
  const std::string buyerDir = fs::path(store().receiptFile()).parent_path().string();
  // While the message is on the wire the receipt's directory becomes
  // unwritable, so recording "sent" fails.
  runner->duringSend = [&] {
    // The directory moves away together with its "attempting" receipt, and a plain file takes its
    // name, so no path below it can be opened. Unlike permission bits, this stops root as well.
    fs::rename(buyerDir, buyerDir + ".moved");
    strutil::WriteTestFile(buyerDir, "x");
  };
  auto sent = send();
  ASSERT_FALSE(sent.has_value());
  // Delivered: said as made, with the service's answer, never as unknown.
  const errors::Structured& made = errors::StructuredOf(sent.error());
  EXPECT_EQ(made.Reason, "remote_write_unrecorded");
  ASSERT_TRUE(made.Details);
  EXPECT_TRUE(made.Details->contains("answer")) << made.Details->dump();
  // Putting the directory back shows what the next run finds: the record made before the call,
  // still "attempting", which blocks a second delivery.
  fs::remove(buyerDir);
  fs::rename(buyerDir + ".moved", buyerDir);
  EXPECT_EQ(readJSON(store().receiptFile())["status"], "attempting");

  // The hook has to go, or a send that wrongly got through would move the directory once more.
  runner->duringSend = nullptr;
  EXPECT_FALSE(send().has_value());
  EXPECT_EQ(runner->sendCalls, 1);
}

// The token is fetched before the attempt is recorded. A failure there proves that nothing was
// sent, so neither receipt nor lock may remain to block the retry.
TEST_F(SendReceiptTest, TokenFailureLeavesNoAttempt) {
  const J token = runner->tokenAnswer;
  runner->tokenAnswer = J{{"chatToken", nullptr}};
  auto sent = send();
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(errors::StructuredOf(sent.error()).Subreason, "missing_chat_token");
  EXPECT_FALSE(fs::exists(store().receiptFile()));
  EXPECT_FALSE(fs::exists(store().lockDir()));
  EXPECT_EQ(runner->sendCalls, 0);

  runner->tokenAnswer = token;
  EXPECT_TRUE(send().has_value());
}

TEST_F(SendReceiptTest, PreSendCheckRunsUnderTheLeaseAndWritesNothing) {
  // Starts as false, so a check that never ran fails the test too.
  bool leased = false;
  // The callback is the last gate: it runs with the lease already held but before the token call,
  // and its error reaches the caller with its own reason.
  auto refused = executeSendWithReceipt(target, exec, options, [&]() -> std::expected<void, errors::Error> {
    leased = fs::exists(store().lockDir());
    return std::unexpected(errors::NewValidation("seller changed", {errors::WithReason("seller_account_mismatch")}));
  });
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(leased);
  EXPECT_EQ(errors::StructuredOf(refused.error()).Reason, "seller_account_mismatch");
  EXPECT_FALSE(fs::exists(store().receiptFile()));
  EXPECT_EQ(runner->tokenCalls, 0);
}

TEST_F(SendReceiptTest, BadReceiptsRefuse) {
  struct Case {
    const char* name;
    std::function<void(J&)> edit;  // null: the file is not JSON
    const char* subreason;
  } cases[] = {
      {"not JSON", nullptr, "send_receipt_invalid"},
      {"conversation edited", [](J& r) { r["conversationID"] = "conv-2"; }, "send_receipt_mismatch"},
      {"buyer edited", [](J& r) { r["buyerName"] = "2002_other"; }, "send_receipt_mismatch"},
      {"hash edited", [](J& r) { r["contentSha256"] = std::string(64, '0'); }, "send_receipt_mismatch"},
      {"empty status", [](J& r) { r["status"] = ""; }, "send_receipt_invalid_status"},
      {"unknown status", [](J& r) { r["status"] = "delivered"; }, "send_receipt_invalid_status"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // "rejected" is a status that would allow another send, so each refusal below comes from the
    // damage alone. Seeding again in each round also replaces the broken file of the round before.
    seedReceipt("rejected");
    const std::string file = store().receiptFile();
    if (c.edit) {
      J receipt = readJSON(file);
      c.edit(receipt);
      strutil::WriteTestFile(file, receipt.dump());
    } else {
      strutil::WriteTestFile(file, "");
    }
    auto sent = send();
    ASSERT_FALSE(sent.has_value());
    const errors::Structured& s = errors::StructuredOf(sent.error());
    EXPECT_EQ(s.Reason, "send_receipt_invalid");
    EXPECT_EQ(s.Subreason, c.subreason);
    // The error names the receipt file, so the user can find what has to be looked at.
    EXPECT_EQ(s.Snapshot, file);
    EXPECT_EQ(runner->tokenCalls, 0);
  }
}

TEST_F(SendReceiptTest, OlderLayoutFilterIDInSessionID) {
  seedReceipt("sent");
  J receipt = readJSON(store().receiptFile());
  // A blank filterId counts as missing and sessionId is used in its place; the receipt then
  // matches the message and answers the send.
  receipt["filterId"] = " ";
  receipt["sessionId"] = "ab12cd34";
  strutil::WriteTestFile(store().receiptFile(), receipt.dump());
  auto sent = send();
  ASSERT_TRUE(sent.has_value()) << sent.error().Text();
  EXPECT_EQ(sent->value("deduplicated", false), true);
}

// The stored bytes of a receipt and a lease stay as they are: key order,
// texts left out when empty from attemptedAt on, the older sessionId never
// written.
TEST_F(SendReceiptTest, ReceiptAndLeaseBytes) {
  // With every field empty, the members up to updatedAt are still written, attempt as 0, and the
  // later ones are left out.
  SendReceipt r;
  EXPECT_EQ(jsonstrict::Encode(sendReceiptJSON(r)),
            R"({"schema":"","idempotencyKey":"","status":"","attempt":0,"filterId":"","buyerName":"",)"
            R"("conversationID":"","schemeId":"","contactZelId":"","sellerZelId":"","contentSha256":"",)"
            R"("contentFile":"","createdAt":"","updatedAt":""})");
  // The values follow the declaration order of SendReceipt. Nearly all differ, so two swapped
  // fields would show in the text. The sixth, "old", is sessionId and must not appear below.
  r = {"s", "k", "sent", 3, "f", "old", "b", "c", "A", "2001", "3001", "h", "plan.json", "t1", "t2", "t3", "t4",
       "t5", "t6", "m", "bz", "why", "sub"};
  EXPECT_EQ(jsonstrict::Encode(sendReceiptJSON(r)),
            R"({"schema":"s","idempotencyKey":"k","status":"sent","attempt":3,"filterId":"f","buyerName":"b",)"
            R"("conversationID":"c","schemeId":"A","contactZelId":"2001","sellerZelId":"3001","contentSha256":"h",)"
            R"("contentFile":"plan.json","createdAt":"t1","updatedAt":"t2","attemptedAt":"t3","sentAt":"t4",)"
            R"("rejectedAt":"t5","unknownAt":"t6","messageID":"m","businessID":"bz","failureReason":"why",)"
            R"("failureSubreason":"sub"})");

  // The lease is created directly, without the acquiring step around it, so the test makes the
  // directory itself.
  fs::create_directories(store().lockDir());
  auto lease = store().createLockLease();
  ASSERT_TRUE(lease.has_value()) << lease.error().Text();
  auto bytes = pathutils::ReadFile(lease->path);
  ASSERT_TRUE(bytes.has_value());
  // The expected text takes token and time from the lease just made, as both change from run to
  // run. The pid is a bare number, and a newline ends the file.
  EXPECT_EQ(*bytes, R"({"schema":"chat_analysis_send_lock_v2","idempotencyKey":")" + store().idempotencyKey() +
                        R"(","ownerToken":")" + lease->ownerToken + R"(","pid":)" + std::to_string(::getpid()) +
                        R"(,"createdAt":")" + lease->createdAt + "\"}\n");
  auto back = store().readLockLease(lease->path);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->ownerToken, lease->ownerToken);
  EXPECT_EQ(back->createdAt, lease->createdAt);
  EXPECT_EQ(back->pid, ::getpid());
}

// A receipt member of another type reads as empty, as it always did; the
// receipt still has to match the message.
TEST_F(SendReceiptTest, ReceiptMembersOfAnotherTypeReadAsEmpty) {
  seedReceipt("sent");
  J receipt = readJSON(store().receiptFile());
  // A number held as text is not converted: "3" gives attempt 0, not 3.
  receipt["attempt"] = "3";
  receipt["messageID"] = 5;
  receipt["sentAt"] = nullptr;
  receipt["failureReason"] = J::array();
  // filterId now reads as empty, so the match with the message rests on sessionId in the next
  // line.
  receipt["filterId"] = 12;
  receipt["sessionId"] = "ab12cd34";
  // A member the receipt does not know is passed over without an error.
  receipt["extra"] = true;
  strutil::WriteTestFile(store().receiptFile(), receipt.dump());
  auto loaded = store().load();
  ASSERT_TRUE(loaded.has_value()) << loaded.error().Text();
  ASSERT_TRUE(loaded->has_value());
  // Two layers are opened here: the expected tells a failed load from a good one, and the optional
  // inside tells whether there was a receipt at all.
  const SendReceipt& r = **loaded;
  EXPECT_EQ(r.attempt, 0);
  EXPECT_EQ(r.messageID, "");
  EXPECT_EQ(r.sentAt, "");
  EXPECT_EQ(r.failureReason, "");
  EXPECT_EQ(r.filterId, "");
  EXPECT_EQ(r.sessionId, "ab12cd34");
  EXPECT_EQ(r.status, "sent");
  EXPECT_EQ(r.buyerName, "2001_buyer_one");
}

TEST_F(SendReceiptTest, LeasesOfOthers) {
  // The child ends at once and is waited for, which leaves a pid without a process. Until waitpid
  // has collected it, it would remain as a zombie and could still look alive.
  const pid_t dead = ::fork();
  if (dead == 0) ::_exit(0);
  ASSERT_GT(dead, 0);
  ASSERT_EQ(::waitpid(dead, nullptr, 0), dead);

  struct Case {
    const char* name;
    std::function<std::string(SendReceiptTest&)> seed;  // returns the path expected as competitor, "" = none
    // A file that is no lease and no writer's: reported as damaged, by path.
    const char* subreason = "send_message_locked";
  } cases[] = {
      {"live owner", [](SendReceiptTest& t) { return t.seedLease(::getppid()); }},
      {"own process id", [](SendReceiptTest& t) { return t.seedLease(::getpid()); }},
      {"dead owner", [dead](SendReceiptTest& t) { t.seedLease(dead); return std::string(); }},
      {"stray file",
       [](SendReceiptTest& t) {
         // The name of this file carries no owner token and its JSON is cut off, so there is no
         // pid to test and the file cannot be cleared away as a dead owner's.
         fs::create_directories(t.store().lockDir());
         strutil::WriteTestFile(t.store().lockDir() + "/half-written.json", "{\"schema\":");
         return t.store().lockDir() + "/half-written.json";
       },
       "send_lock_damaged"},
      {"token does not name the file",
       [](SendReceiptTest& t) {
         // The body is a sound lease of a live process; only the new name breaks the tie between
         // file and token.
         const std::string path = t.seedLease(::getppid());
         fs::rename(path, t.store().lockDir() + "/other.json");
         return t.store().lockDir() + "/other.json";
       },
       "send_lock_damaged"},
      // What a contender leaves when it dies between creating its lease file
      // and writing it: recoverable once its owner is proven gone, never
      // while the owner may still be writing.
      {"empty lease of a dead owner",
       [dead](SendReceiptTest& t) {
         t.seedRawLease(dead, "");
         return std::string();
       }},
      {"cut-short lease of a live owner",
       [](SendReceiptTest& t) { return t.seedRawLease(::getppid(), "{\"schema\":"); }},
      {"empty lease of this process", [](SendReceiptTest& t) { return t.seedRawLease(::getpid(), ""); }},
      {"subdirectory",
       [](SendReceiptTest& t) {
         // A directory among the leases is nobody's claim, so it must not hold up the send.
         fs::create_directories(t.store().lockDir() + "/nested");
         return std::string();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The lock directory depends on the message, so each case gets its own and leftovers cannot
    // block the next. This has to come before seeding, which derives its paths from options.
    options.Content = std::string("lease case ") + c.name;
    const std::string competitor = c.seed(*this);
    const int before = runner->sendCalls;
    auto sent = send();
    // An empty path means the seeded entry must not stop the send: its owner is gone, or it is no
    // lease.
    if (competitor.empty()) {
      ASSERT_TRUE(sent.has_value()) << sent.error().Text();
      EXPECT_EQ(runner->sendCalls, before + 1);
      continue;
    }
    ASSERT_FALSE(sent.has_value());
    const errors::Structured& s = errors::StructuredOf(sent.error());
    EXPECT_EQ(s.Reason, "send_in_progress");
    EXPECT_EQ(s.Subreason, c.subreason);
    EXPECT_EQ(s.Snapshot, competitor);
    // The path may stand in the error text or in the hint; either one tells the user which file is
    // in the way.
    EXPECT_NE((sent.error().Text() + s.Hint).find(competitor), std::string::npos) << s.Hint;
    // A refused sender must leave the other side's file alone and take back only its own lease,
    // hence the count of one entry below.
    EXPECT_TRUE(fs::exists(competitor));
    EXPECT_EQ(runner->sendCalls, before);
    EXPECT_FALSE(fs::exists(store().receiptFile()));
    // Only the competitor is left in the lock directory.
    EXPECT_EQ(std::distance(fs::directory_iterator(store().lockDir()), fs::directory_iterator()), 1);
  }
}

// Contenders whose leases are all on disk before any of them scans: the
// first ranked goes on, every other one stands back; none is left without
// an owner (each refusing for the other) and none goes on beside another.
TEST_F(SendReceiptTest, LeasesWrittenBeforeEitherScanLetExactlyOneProceed) {
  for (int contenders : {2, 5}) {
    for (int round = 0; round < 10; ++round) {
      SCOPED_TRACE(testing::Message() << contenders << " contenders, round " << round);
      // Each contender waits in the hook until all have arrived, which forces the order under
      // test. The barrier's count must equal the number of threads, or they would wait for good.
      std::barrier written(contenders);
      // Sized in advance so that each thread writes its own element without a lock. The "not run"
      // error makes a slot that was never filled fail the reason check below.
      std::vector<std::expected<SendLockRelease, errors::Error>> got(
          contenders, std::unexpected(errors::New("not run")));
      {
        // The jthreads join when the enclosing block ends, so got is read only after every
        // contender has finished.
        std::vector<std::jthread> threads;
        for (int i = 0; i < contenders; ++i) {
          // i is captured by value because the loop changes it while the threads run.
          threads.emplace_back([&, i] { got[i] = store().acquireWithHook([&] { written.arrive_and_wait(); }); });
        }
      }
      int held = 0;
      for (auto& g : got) {
        if (g) {
          ++held;
          continue;
        }
        EXPECT_EQ(errors::StructuredOf(g.error()).Reason, "send_in_progress") << g.error().Text();
      }
      EXPECT_EQ(held, 1);
      // The holder lets go only after all threads have joined, so its lease was on disk during
      // every scan. Once it is released, the lock directory is gone and the next round starts
      // empty.
      for (auto& g : got) {
        if (g) (*g)();
      }
      EXPECT_FALSE(fs::exists(store().lockDir()));
    }
  }
}

TEST_F(SendReceiptTest, UnusableStoreRefusesBeforeAnyFile) {
  struct Case {
    const char* name;
    // Null keeps the fixture's absolute directory in place.
    const char* configDir;
    const char* buyerKey;
    const char* subreason;
  } cases[] = {
      {"relative config dir", "send-receipt-relative/config", "2001_buyer_one", "send_receipt_config_dir_relative"},
      {"buyer climbs out", nullptr, "../../escape", "send_receipt_buyer_invalid"},
      {"buyer with separator", nullptr, "a/b", "send_receipt_buyer_invalid"},
      {"buyer with capitals", nullptr, "Buyer", "send_receipt_buyer_invalid"},
      {"buyer is a device name", nullptr, "con", "send_receipt_buyer_invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Lives for one round, so the relative directory is undone before the buyer cases, which need
    // a usable one.
    std::optional<strutil::ScopedEnv> env;
    if (c.configDir != nullptr) env.emplace("SELLBOX_CONFIG_DIR", c.configDir);
    options.BuyerKey = c.buyerKey;
    // An empty path is how the identity says that no receipt can be kept for these options.
    EXPECT_TRUE(sendReceiptIdentity(options).receiptFile.empty());
    auto sent = send();
    ASSERT_FALSE(sent.has_value());
    const errors::Structured& s = errors::StructuredOf(sent.error());
    EXPECT_EQ(s.Reason, "invalid_parameter_value");
    EXPECT_EQ(s.Subreason, c.subreason);
    EXPECT_EQ(runner->tokenCalls + runner->sendCalls, 0);
    EXPECT_FALSE(fs::exists(root + "/config"));
    // A relative setting would have created this directory below the working directory of the
    // test.
    EXPECT_FALSE(fs::exists("send-receipt-relative"));
  }
}

TEST_F(SendReceiptTest, RacingProcessesSendOnce) {
  // After fork each child counts in its own memory, so the number of sends across processes can
  // only be read from a file they share.
  runner->sendLog = root + "/sends.log";
  // Holding the lease a little longer makes the contenders overlap.
  runner->duringSend = [] { std::this_thread::sleep_for(std::chrono::milliseconds(50)); };
  // The pipe is a starting gate: children block reading it, and all of them are let go together
  // when the last write end closes.
  int gate[2];
  ASSERT_EQ(::pipe(gate), 0);
  constexpr int kContenders = 6;
  std::vector<pid_t> children;
  for (int i = 0; i < kContenders; ++i) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // Each child first closes its own copy of the write end. If one stayed open, the read would
    // never see the end of the pipe and no child would start.
    if (pid == 0) {
      ::close(gate[1]);
      char byte;
      (void)::read(gate[0], &byte, 1);  // returns when the parent closes the gate
      // A contender refused for a live lease runs the same command again, as
      // its user would. None may see the attempt in flight as an unknown
      // outcome: its holder is alive.
      for (int tries = 0; tries < 200; ++tries) {
        auto sent = send();
        // Exit codes carry the result to the parent: 1 sent, 2 answered from the receipt, 3
        // outcome unknown, 4 tries used up, 5 another refusal. _exit skips the fixture's
        // destructors, which must not clean up the directory the other processes still use.
        if (sent) ::_exit(sent->value("deduplicated", false) ? 2 : 1);
        const errors::Structured* s = sent.error().Find();
        if (s != nullptr && s->Reason == "send_outcome_unknown") ::_exit(3);
        if (s == nullptr || s->Reason != "send_in_progress") {
          std::fprintf(stderr, "contender refused: %s\n", sent.error().Text().c_str());
          ::_exit(5);
        }
        // 200 tries with 5 ms between them give about a second of waiting, against a lease held
        // for roughly 50 ms.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      ::_exit(4);
    }
    children.push_back(pid);
  }
  ::close(gate[0]);
  ::close(gate[1]);
  int sentCount = 0;
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    const int code = WEXITSTATUS(status);
    // Each child has to end with the message delivered, by itself or by another; codes 3, 4 and 5
    // are failures.
    EXPECT_TRUE(code == 1 || code == 2) << "child exit " << code;
    if (code == 1) ++sentCount;
  }
  EXPECT_EQ(sentCount, 1);
  // The log confirms the exit codes from the runner's side: one line for one send, whatever the
  // children reported.
  std::ifstream log(runner->sendLog);
  int lines = 0;
  for (std::string line; std::getline(log, line);) ++lines;
  EXPECT_EQ(lines, 1);
  EXPECT_EQ(readJSON(store().receiptFile())["status"], "sent");
}

TEST(SendFailureCodes, Classification) {
  // The expected columns are whether the error proves that the message was not sent, and the codes
  // to be stored for it.
  struct Case {
    errors::Error err;
    bool definitive;
    const char* reason;
    const char* subreason;
  } cases[] = {
      {errors::NewAPI("x", {errors::WithReason("business_error")}), true, "business_error", "d-sub"},
      {errors::Wrapf("send", errors::NewAPI("x", {errors::WithReason("recipient_unavailable"),
                                                  errors::WithSubreason("receiver_not_exist_or_not_enabled")})),
       true, "recipient_unavailable", "receiver_not_exist_or_not_enabled"},
      {errors::NewAPI("x", {errors::WithReason("gateway_timeout"), errors::WithSubreason("mcp_call_timeout")}), false,
       "gateway_timeout", "mcp_call_timeout"},
      {errors::New("connection reset"), false, "d-reason", "d-sub"},
      {errors::NewAPI("x", {errors::WithReason("request_canceled"), errors::WithSubreason("write_not_sent")}), true,
       "request_canceled", "write_not_sent"},
      {errors::NewAPI("x", {errors::WithReason("request_canceled"), errors::WithSubreason("mcp_call_canceled")}),
       false, "request_canceled", "mcp_call_canceled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err.Text());
    // The reason alone does not always decide: request_canceled is definitive with write_not_sent,
    // but open with mcp_call_canceled, where the call may already have gone out.
    EXPECT_EQ(sendErrorIsDefinitiveRejection(c.err), c.definitive);
    // The defaults fill only what the error lacks. A business_error without a subreason gives
    // business_error and d-sub, a plain error gives both defaults, and a wrapped error still
    // yields the codes found inside it.
    const auto codes = sendFailureCodes(c.err, "d-reason", "d-sub");
    EXPECT_EQ(codes.reason, c.reason);
    EXPECT_EQ(codes.subreason, c.subreason);
  }
}

}  // namespace
}  // namespace sellbox::app::chatanalysis::send_receipt_test
