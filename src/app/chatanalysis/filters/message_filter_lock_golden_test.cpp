// The message-filter lease file as written, byte for byte, and what a lease
// of each shape reads back as.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "app/chatanalysis/filters/message_filter_lock.hpp"
#include "strutil/scoped_temp_dir.hpp"

namespace sellbox::app::chatanalysis {
namespace {

namespace mflgfs = std::filesystem;

// Values that change from run to run (token, pid, time) are replaced by placeholders and the rest
// is compared literally, so member order, spacing and the one closing newline are all pinned. A
// change to any of them fails here.
TEST(MessageFilterLeaseGolden, ExactBytes) {
  strutil::ScopedTempDir tmp{"mflg"};
  const mflgfs::path filters = tmp.path() / "filters";
  auto release = acquireMessageFilterLockWithHook(filters.string(), nullptr);
  ASSERT_TRUE(release.has_value()) << release.error().Text();
  const mflgfs::path dir = filters / ".message-filter.lock";
  mflgfs::path lease;
  // The filters directory is fresh and the lock is still held, so the own lease is the one entry
  // and the loop ends on its path.
  for (const auto& e : mflgfs::directory_iterator(dir)) lease = e.path();
  const std::string pid = std::to_string(::getpid());
  const std::string token = lease.stem().string();
  std::string text = strutil::ReadTestFile(lease);
  // The token holds just digits, hex letters and dashes, so it can serve as a pattern without
  // escaping.
  text = std::regex_replace(text, std::regex(token), "<token>");
  text = std::regex_replace(text, std::regex("\"pid\":" + pid + ","), R"("pid":<pid>,)");
  // The fraction is optional in the pattern, so a time written in whole seconds matches as well.
  text = std::regex_replace(text, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?Z)"), "<now>");
  EXPECT_EQ(text,
            R"({"schema":"chat_analysis_message_filter_lock_v2","ownerToken":"<token>","pid":<pid>,"createdAt":"<now>"})"
            "\n");
  // The read-back has to come before the release, which removes the file.
  const MessageFilterLockLeaseRead read = readMessageFilterLockLease(lease.string());
  EXPECT_TRUE(read.valid);
  EXPECT_EQ(read.lease.OwnerToken, token);
  EXPECT_EQ(read.lease.PID, ::getpid());
  EXPECT_EQ(read.lease.Path, lease.string());
  (*release)();
}

// Each row is written to the same path, so a valid row must carry the token `1-2-aaa...` that
// names the file. The name's middle part is 2 while the valid rows record pid 7: the reader ties
// the name to the token, not to the recorded pid.
TEST(MessageFilterLeaseGolden, LeasesOfEachShape) {
  strutil::ScopedTempDir tmp{"mflg"};
  const std::string name = "1-2-" + std::string(32, 'a');
  const std::string path = (tmp.path() / (name + ".json")).string();
  const std::string schema = R"("schema":"chat_analysis_message_filter_lock_v2")";
  const std::string owner = R"("ownerToken":")" + name + "\"";
  // The fields after `valid` are compared for refused rows too, so a reader that cleared the
  // record on failure would break the table.
  struct Case {
    std::string text;  // nullopt-like: "<none>" = no file
    bool valid;
    // What the lease reads as, valid or not: the members read before the
    // first mistyped one (schema, ownerToken, createdAt, then pid).
    std::string schema;
    std::string token;
    std::int64_t pid;
    std::string createdAt;
  };
  const std::string v2 = "chat_analysis_message_filter_lock_v2";
  // The fixed reading order shows in two rows. With pid "7" as a string, createdAt still reads
  // "c"; with createdAt 5, pid stays 0 although 7 stands earlier in the text. A null counts as
  // absent: harmless for createdAt, but it leaves pid at 0 and the lease invalid.
  const std::vector<Case> cases{
      {"{" + schema + "," + owner + R"(,"pid":7,"createdAt":"c"})", true, v2, name, 7, "c"},
      {"{" + owner + R"(,"pid":7,"createdAt":"c",)" + schema + "}", true, v2, name, 7, "c"},
      {"{" + schema + "," + owner + R"(,"pid":7,"createdAt":"c","extra":[1]})", true, v2, name, 7, "c"},
      {"{" + schema + "," + owner + R"(,"pid":7})", true, v2, name, 7, ""},
      {"{" + schema + "," + owner + R"(,"pid":7,"createdAt":null})", true, v2, name, 7, ""},
      {"{" + schema + "," + owner + R"(,"pid":null})", false, v2, name, 0, ""},
      {"{" + schema + "," + owner + R"(,"pid":0})", false, v2, name, 0, ""},
      {"{" + schema + "," + owner + R"(,"pid":-4})", false, v2, name, -4, ""},
      {"{" + schema + "," + owner + R"(,"pid":7.0,"createdAt":"c"})", false, v2, name, 0, "c"},
      {"{" + schema + "," + owner + R"(,"pid":"7","createdAt":"c"})", false, v2, name, 0, "c"},
      {"{" + schema + "," + owner + R"(,"pid":7,"createdAt":5})", false, v2, name, 0, ""},
      {"{" + schema + R"(,"ownerToken":1,"pid":7,"createdAt":"c"})", false, v2, "", 0, ""},
      {R"({"schema":2,)" + owner + R"(,"pid":7,"createdAt":"c"})", false, "", "", 0, ""},
      {R"({"schema":"chat_analysis_message_filter_lock_v1",)" + owner + R"(,"pid":7})", false,
       "chat_analysis_message_filter_lock_v1", name, 7, ""},
      {"{" + schema + R"(,"ownerToken":"other","pid":7})", false, v2, "other", 7, ""},
      {"{" + schema + R"(,"pid":7})", false, v2, "", 7, ""},
      {R"([1])", false, "", "", 0, ""},
      {R"(null)", false, "", "", 0, ""},
      {"{" + schema + "," + owner + R"(,"pid":7} {})", false, "", "", 0, ""},
      {"not json", false, "", "", 0, ""},
      {"<none>", false, "", "", 0, ""},
  };
  for (const Case& c : cases) {
    mflgfs::remove(path);
    // The temporary stream is closed at the end of the statement, so the text is on disk before
    // the read.
    if (c.text != "<none>") std::ofstream(path) << c.text;
    const MessageFilterLockLeaseRead read = readMessageFilterLockLease(path);
    EXPECT_EQ(read.valid, c.valid) << c.text;
    EXPECT_EQ(read.lease.Schema, c.schema) << c.text;
    EXPECT_EQ(read.lease.OwnerToken, c.token) << c.text;
    EXPECT_EQ(read.lease.PID, c.pid) << c.text;
    EXPECT_EQ(read.lease.CreatedAt, c.createdAt) << c.text;
    // Path is filled in even when the file is missing or unreadable.
    EXPECT_EQ(read.lease.Path, path) << c.text;
  }
  // A pid past the 64-bit range is no lease.
  std::ofstream(path, std::ios::trunc) << "{" + schema + "," + owner + R"(,"pid":18446744073709551615})";
  // The number is 2^64 - 1, while PID is signed and ends at 2^63 - 1. Only `valid` is pinned here;
  // what the other fields hold is left open.
  EXPECT_FALSE(readMessageFilterLockLease(path).valid);
}

}  // namespace
}  // namespace sellbox::app::chatanalysis
