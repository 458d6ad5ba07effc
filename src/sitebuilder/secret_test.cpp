#include "sitebuilder/secret.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "strutil/scoped_temp_dir.hpp"

namespace sellbox::sitebuilder {
namespace {

using strutil::ScopedTempDir;
using strutil::WriteTestFile;

// Key texts are assembled so no literal key sits in the source tree.
std::string key(std::string_view prefix, std::size_t n) { return std::string(prefix) + std::string(n, 'A'); }

TEST(Redact, BlanksEachFormKeepingPrefixesAndNames) {
  const std::string jwt = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2lnbmF0dXJl";
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"nothing secret here", "nothing secret here"},
      {"key " + key("sk_live_", 5) + " end", "key sk_live_[REDACTED] end"},
      {key("sk_test_", 30), "sk_test_[REDACTED]"},
      {key("rk_live_", 8) + "," + key("pk_test_", 8), "rk_live_[REDACTED],pk_test_[REDACTED]"},
      {"hook=" + key("whsec_", 20), "hook=whsec_[REDACTED]"},
      {key("sbp_", 40) + " " + key("sb_secret_", 3), "sbp_[REDACTED] sb_secret_[REDACTED]"},
      {"url postgresql://u:p@h:5432/db?x=1 'q'", "url [REDACTED] 'q'"},
      {"POSTGRES://u:p@h/db", "POSTGRES://u:p@h/db"},
      {"Authorization: Bearer " + jwt, "Authorization: Bearer [REDACTED]"},
      {"export PASSWORD=hunter2 next", "export PASSWORD=[REDACTED] next"},
      {"my_api_token = abc\"rest", "my_api_token = [REDACTED]\"rest"},
      {"SUPABASE_SERVICE_ROLE_KEY=xyz", "SUPABASE_SERVICE_ROLE_KEY=[REDACTED]"},
      // The assignment keeps its name even when the value was already blanked.
      {"STRIPE_SECRET_KEY=" + key("sk_live_", 20), "STRIPE_SECRET_KEY=[REDACTED]"},
      {"DATABASE_URL=postgres://u:p@h/db", "DATABASE_URL=[REDACTED]"},
  };
  for (const auto& c : cases) EXPECT_EQ(Redact(c.in), c.want) << c.in;
}

class SecretScan : public ::testing::Test {
 protected:
  ScopedTempDir dir_{"sitebuilder-secret"};
  void write(const std::string& rel, std::string_view text) { WriteTestFile(dir_.path() / rel, text); }
  SecretScanResult scan() { return ScanSecretHygiene(dir_.str()); }
};

TEST_F(SecretScan, CleanTreeAndSkippedPlacesGiveNullFindings) {
  const std::string secret = "const k = '" + key("sk_live_", 20) + "';\n";
  write("src/app.ts", "export const x = 1;\n");
  write("node_modules/pkg/index.js", secret);
  write("dist/assets/index.js", secret);
  write("src/deep/build", secret);  // a file named like a skipped directory
  write(".git/config", secret);
  write("big.txt", std::string(300000, 'x') + secret);
  write("logo.png", std::string("\x89PNG\0\0", 6) + secret);
  std::filesystem::create_symlink(dir_.path() / "node_modules/pkg/index.js", dir_.path() / "linked.js");
  const auto r = scan();
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.code, "SECRET_SCAN_OK");
  EXPECT_EQ(r.scannedRoot, dir_.str());
  const auto j = SecretScanResultJSON(r);
  EXPECT_EQ(j.dump(), nlohmann::ordered_json({{"ok", true},
                                              {"code", "SECRET_SCAN_OK"},
                                              {"scannedRoot", dir_.str()},
                                              {"findings", nullptr}})
                          .dump());
}

TEST_F(SecretScan, ReportsEachPatternOncePerFileWithRedactedSamples) {
  write("a/.env", "DATABASE_URL=postgres://user:pw@db.example:5432/app\n");
  write("b/keys.ts", "a='" + key("sk_test_", 11) + "' b='" + key("rk_live_", 12) + "' c='" + key("sk_live_", 30) +
                         "'\nw=" + key("whsec_", 16) + "\n" + key("sbp_", 12) + " " + key("sb_secret_", 12) +
                         "\npassword = hunter2\n");
  const auto r = scan();
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.code, "SECRET_PATTERN_FOUND");
  std::vector<std::string> got;
  for (const auto& f : r.findings) got.push_back(f.file + " " + f.pattern + " " + f.sample);
  const std::vector<std::string> want = {
      "a/.env postgres-url [REDACTED]",
      "a/.env secret-env-assignment DATABASE_URL=[REDACTED]",
      // The 11-character key is too short to report; the next one is found.
      "b/keys.ts stripe-secret-key rk_live_[REDACTED]",
      "b/keys.ts stripe-webhook-secret whsec_[REDACTED]",
      "b/keys.ts supabase-access-token sbp_[REDACTED]",
      "b/keys.ts supabase-secret-key sb_secret_[REDACTED]",
      "b/keys.ts secret-env-assignment password = [REDACTED]",
  };
  EXPECT_EQ(got, want);
}

TEST_F(SecretScan, SampleIsCutTo120Bytes) {
  write("x.txt", "postgres://" + std::string(500, 'h') + "\nTOKEN=" + std::string(500, 'v'));
  const auto r = scan();
  ASSERT_EQ(r.findings.size(), 2u);
  EXPECT_EQ(r.findings[1].sample, "TOKEN=[REDACTED]");
  // The kept name and spaces alone are longer than a sample may be.
  write("y.txt", "TOKEN" + std::string(200, ' ') + "=v\n");
  const auto cut = scan();
  ASSERT_EQ(cut.findings.size(), 3u);
  EXPECT_EQ(cut.findings[2].sample, "TOKEN" + std::string(115, ' '));
}

TEST_F(SecretScan, StopsAtFiftyFindingsInNameOrder) {
  for (int i = 0; i < 60; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "d/f%02d.env", i);
    write(name, "TOKEN=abc\n");
  }
  const auto r = scan();
  ASSERT_EQ(r.findings.size(), 50u);
  EXPECT_EQ(r.findings.front().file, "d/f00.env");
  EXPECT_EQ(r.findings.back().file, "d/f49.env");
}

TEST(ReadTail, KeepsTheLastBytesRedacted) {
  ScopedTempDir dir{"sitebuilder-tail"};
  const auto log = dir.path() / "dev.log";
  std::string body(100000 - 20, 'a');
  body += "\nPASSWORD=s3cret\n";  // 17 bytes
  body += "zzz";
  WriteTestFile(log, body);
  const std::string tail = ReadTail(log.string(), 0);
  EXPECT_EQ(tail.size(), 65536u);
  EXPECT_EQ(tail.substr(tail.size() - 24), "\nPASSWORD=[REDACTED]\nzzz");
  EXPECT_EQ(ReadTail(log.string(), 3), "zzz");
  EXPECT_EQ(ReadTail((dir.path() / "missing.log").string(), 10), "");
  EXPECT_EQ(ReadTail(dir.str(), 10), "");
}

// A secret across the cut is redacted whole: no piece of it starts the tail.
TEST(ReadTail, ASecretAcrossTheCutIsNeverShownInPart) {
  ScopedTempDir dir{"sitebuilder-tail-cut"};
  const auto log = dir.path() / "dev.log";
  const std::string secret = "sk_live_Rg7kQ2mZx9VwL4tB8nC3pD6sF";
  for (std::size_t before = 20; before <= 20 + secret.size(); ++before) {
    WriteTestFile(log, std::string(5000, 'a') + "\nkey " + secret + " " + std::string(before, 'z'));
    const std::string tail = ReadTail(log.string(), static_cast<std::int64_t>(before + secret.size() / 2));
    for (std::size_t n = 6; n <= secret.size(); ++n) {
      EXPECT_EQ(tail.find(secret.substr(secret.size() - n)), std::string::npos) << before << ": " << tail;
    }
  }
}

}  // namespace
}  // namespace sellbox::sitebuilder
