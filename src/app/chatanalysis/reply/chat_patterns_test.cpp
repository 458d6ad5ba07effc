/*
 * Pins what the three reply patterns accept and refuse, mostly through near misses that differ
 * from a valid text in one detail.
 */
#include "app/chatanalysis/reply/chat_patterns.hpp"

#include <gtest/gtest.h>

namespace sellbox::app::chatanalysis {
namespace {

TEST(ChatReplyPatternsTest, ReplyFileNames) {
  struct Case {
    const char* name;
    std::optional<std::string> want;
  } cases[] = {
      {"reply_plan-A_2.txt", "plan-A_2"},
      {"reply_.txt", std::nullopt},
      {"reply_a.b.txt", std::nullopt},
      {"reply_a.TXT", std::nullopt},
      {"xreply_a.txt", std::nullopt},
      {"reply_a.txt\n", std::nullopt},
  };
  // The name ending in a newline guards the end anchor, which in some regex engines also matches
  // before a final line break.
  for (const Case& c : cases) EXPECT_EQ(replyFileSchemeID(c.name), c.want) << c.name;
}

TEST(ChatReplyPatternsTest, SchemeIDs) {
  EXPECT_TRUE(isReplySchemeID("A-z_09"));
  for (const char* bad : {"", "a b", "a/b", "..", "ä"}) EXPECT_FALSE(isReplySchemeID(bad)) << bad;
}

TEST(ChatReplyPatternsTest, DigestsWithOrWithoutPrefix) {
  const std::string hex(64, 'a');
  EXPECT_EQ(replyDigestHex("sha256:" + hex), hex);
  EXPECT_EQ(replyDigestHex(hex), hex);
  // Lengths 63 and 65 fence in the exact 64; the others test case and trailing space.
  for (const std::string& bad : {std::string(64, 'A'), "sha256:" + std::string(63, 'a'), std::string(65, 'a'),
                                 "SHA256:" + hex, "sha256:" + hex + " "}) {
    EXPECT_EQ(replyDigestHex(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace sellbox::app::chatanalysis
