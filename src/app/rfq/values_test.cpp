/*
 * Pins down, with GoogleTest, the tables, value readers, text cleaning, error classification,
 * retry delays and compact items of the RFQ workflows. JSON input goes through parse, so the
 * readers see values as the strict decoder delivers them. Errors with a server code are built by
 * structured, which both classification tests use, and the delay test replaces the random source
 * to reach the exact ends of a range. The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include "errors/rate_limit.hpp"
#include <nlohmann/json.hpp>

#include "app/rfq/shared.hpp"
#include "app/rfq/test_support.hpp"

namespace sellbox::app::rfq {
namespace {

using testing::parse;

TEST(RFQTables, StopReasonsMergeByRank) {
  EXPECT_EQ(mergeStoppedReasons({"target_reached", "global_timeout"}), "global_timeout");
  EXPECT_EQ(mergeStoppedReasons({}), "no_more_pages");
  // The blank is skipped, and the unknown reason is returned because nothing known competes with
  // it.
  EXPECT_EQ(mergeStoppedReasons({" ", "budget_insufficient"}), "budget_insufficient");
  // Rank 2 beats the unknown reason's 0 although it comes second.
  EXPECT_EQ(mergeStoppedReasons({"budget_insufficient", "no_more_pages"}), "no_more_pages");
}

TEST(RFQTables, PlaceholderIDsAndDegradations) {
  for (const char* id : {"id12_p3", "ID12_P3_4", "Id7_p2"}) EXPECT_TRUE(isPlaceholderRFQID(id)) << id;
  // In turn: no digit after P, a letter where the last number belongs, and a wrong prefix.
  for (const char* id : {"ID12_P", "ID7_P2_X", "R12"}) EXPECT_FALSE(isPlaceholderRFQID(id)) << id;
  EXPECT_EQ(degradationForCode("rfq_tag_no_permission"), "tag_permission_4001");
  EXPECT_EQ(degradableFilterParams("external_attachment_filter"), std::vector<std::string>{"attachmentAvailable"});
  // A type the table does not know must be disclosed by default.
  EXPECT_TRUE(degradationDisclosureRequired("something_new"));
  EXPECT_FALSE(degradationDisclosureRequired("external_attachment_filter"));
}

TEST(RFQTables, ReplacersPreferTheEarlierRowAtOnePlace) {
  // U+00C2 U+00A0 is one space, not a space after a leftover character.
  EXPECT_EQ(replaceMojibake("a\xC3\x82\xC2\xA0" "b"), "a b");
  // The bullet (row 1) wins over its own prefix (row 2 would leave U+20AC).
  EXPECT_EQ(replaceMojibake("\xC3\xA2\xE2\x82\xAC\xC2\xA2x"), " x");
  // This is the opening quote, row 10 of the table, so the bullet replacer with its three rows has
  // to leave it unchanged.
  EXPECT_EQ(replaceBulletMojibake("\xC3\xA2\xE2\x82\xAC\xC5\x93"), "\xC3\xA2\xE2\x82\xAC\xC5\x93");
  // The opening quote comes from the row ending in U+0153 and the closing one from the row ending
  // in U+009D.
  EXPECT_EQ(replaceMojibake("\xC3\xA2\xE2\x82\xAC\xC5\x93q\xC3\xA2\xE2\x82\xAC\xC2\x9D"), "\"q\"");
}

TEST(RFQValues, TextForms) {
  EXPECT_EQ(anyString(parse("1000000.0")), "1e+06");
  EXPECT_EQ(anyString(parse("999999.5")), "999999.5");
  EXPECT_EQ(anyString(parse("12345")), "12345");
  // Arrays and objects do not come out as JSON: elements are separated by blanks, and in the next
  // case the keys are sorted and a null inside reads "<nil>".
  EXPECT_EQ(anyString(parse(R"(["a","b"])")), "[a b]");
  EXPECT_EQ(anyString(parse(R"({"b":1,"a":null})")), "map[a:<nil> b:1]");
  EXPECT_EQ(anyString(parse("null")), "");
  EXPECT_EQ(anyString(parse(R"("  x ")")), "x");
  EXPECT_EQ(textForm(Json(0.00001)), "1e-05");
  EXPECT_EQ(textForm(parse("0.00001")), "0.00001");  // a literal stays as written
}

TEST(RFQValues, IntegerReaders) {
  // A quoted number is no number for anyInt, while optionalInt reads the same "12" below.
  EXPECT_EQ(anyInt(parse(R"("12")")), 0);
  // The fraction is cut towards zero; rounding down would give -4.
  EXPECT_EQ(anyInt(parse("-3.9")), -3);
  const Json o = parse(R"({"a":"12","b":"12.9","c":"x","d":7.5,"e":true})");
  EXPECT_EQ(optionalInt(o, "a"), std::make_pair(std::int64_t{12}, true));
  EXPECT_EQ(optionalInt(o, "b"), std::make_pair(std::int64_t{12}, true));
  EXPECT_FALSE(optionalInt(o, "c").second);
  EXPECT_EQ(optionalInt(o, "d"), std::make_pair(std::int64_t{7}, true));
  // A boolean is present but not a number, so the flag is false just as for a missing member.
  EXPECT_FALSE(optionalInt(o, "e").second);
  EXPECT_FALSE(optionalInt(o, "missing").second);
}

TEST(RFQValues, BooleansAndLinks) {
  EXPECT_TRUE(anyBool(parse(R"(" YES ")")));
  // The quoted "1.0" is false because strings are compared with a word list and not parsed.
  for (const char* v : {R"("on")", R"("y")", "0", R"("1.0")", "null"}) EXPECT_FALSE(anyBool(parse(v))) << v;
  EXPECT_TRUE(anyBool(parse("2")));
  EXPECT_TRUE(isValidURL("HTTPS://rfq.example.com/1"));
  // In turn: no host, wrong scheme, shortened text, a template brace, a field name left in the
  // path, and an empty text.
  for (const char* url : {"https://", "ftp://h/x", "https://h/a...b", "https://h/{id}", "https://h/rfqDetailUrl", ""}) {
    EXPECT_FALSE(isValidURL(url)) << url;
  }
}

TEST(RFQText, CleaningTagsEntitiesAndEncodings) {
  // The non-breaking space stays: the text scores 0 and only ASCII blanks collapse.
  EXPECT_EQ(cleanText("<p>Need&nbsp;500 pcs</p>"), "Need\xC2\xA0" "500 pcs");
  // U+00C3 U+00A9 taken as the bytes C3 A9 is "é"; the score falls from 1 to 0, so the repair is
  // kept.
  EXPECT_EQ(cleanText("caf\xC3\x83\xC2\xA9 au lait"), "caf\xC3\xA9 au lait");
  EXPECT_EQ(cleanText("a\xC3\xA2\xE2\x82\xAC\xC2\xA2" "b"), "a b");
  EXPECT_EQ(cleanText("  a \t\n b  "), "a b");
  // The escaped tag stays visible because tags are stripped before entities are decoded. "&copy"
  // is decoded even without its semicolon.
  EXPECT_EQ(cleanText("x &lt;b&gt; &amp; &#39;y&#x27; &copy"), "x <b> & 'y' \xC2\xA9");
  EXPECT_EQ(repairMojibake("plain text"), "plain text");
}

TEST(RFQText, IDs) {
  EXPECT_EQ(sanitizeRunID("rfq run/1"), "rfqrun1");
  EXPECT_EQ(sanitizeRunID(std::string(200, 'a')).size(), 128u);
  // No character of "///" is allowed, so the generated form is used: 5 characters of prefix plus 8
  // hex digits make 13.
  const std::string id = sanitizeCallID("///");
  EXPECT_EQ(id.size(), 13u);
  EXPECT_EQ(id.rfind("call_", 0), 0u);
  EXPECT_EQ(randomHex(4).size(), 8u);
}

// An exit code of 0 or an empty subreason leaves that option off, while the server code is set
// even when empty, so the exit code fallback can be tested.
errors::Error structured(std::string code, int exit, std::string message, std::string subreason = {}) {
  errors::Options opts = {errors::WithServerDiag({"", code, "", std::nullopt})};
  if (exit != 0) opts.push_back(errors::WithExitCode(exit));
  if (!subreason.empty()) opts.push_back(errors::WithSubreason(subreason));
  return errors::NewAPI(std::move(message), opts);
}

TEST(RFQClassify, CallErrors) {
  struct Case {
    errors::Error err;
    std::string want;
  };
  // Several cases hold two signals at once to fix which one wins: the blanks around 4001 are
  // trimmed, and 429 outranks "timed out".
  const std::vector<Case> cases = {
      {structured(" 4001 ", 0, "x"), "rfq_tag_no_permission"},
      {structured("429", 0, "request timed out"), "rfq_rate_limited"},
      {structured("", 13, "boom", "timeout"), "upstream_timeout"},
      {structured("SYSTEM_ERROR", 0, "x"), "system_error"},
      {structured("5001", 0, "x"), "empty_result"},
      // An external search refused by the runner as a business failure still
      // opens the attachment-filter fallback.
      {structured("E500", 0, "External Search Engine search failed"), "external_search_engine_failed"},
      {errors::New("dial tcp: connection refused"), "gateway_unreachable"},
      // A status number inside a port is no status.
      {errors::New("dial tcp 127.0.0.1:14290: connect: connection refused"), "gateway_unreachable"},
      {errors::New("read 127.0.0.1:34015: unexpected end of reply"), "upstream_error"},
      {errors::New("read 127.0.0.1:35049: unexpected end of reply"), "upstream_error"},
      {errors::New("read: connection reset by peer"), "upstream_timeout"},
      {errors::New("HTTP 401"), "desktop_not_attached"},
      {errors::New("too many requests"), "rfq_rate_limited"},
      // A rate limit is read as everywhere else: a record that says so, a
      // code naming one, or words only where no other code is given.
      {errors::NewRateLimited("slow down", 2000), "rfq_rate_limited"},
      {structured("THROTTLED", 0, "busy"), "rfq_rate_limited"},
      {structured("TITLE_FORBIDDEN_WORD", 0, "标题含禁用词：恒压限流阀"), "upstream_error"},
      {structured("E1001", 0, "note: rate limit is 10 per minute"), "upstream_error"},
      {errors::New("request throttled"), "rfq_rate_limited"},
      {errors::New("quota exceeded for the month"), "upstream_error"},
      {errors::New("cancelled by the operator"), "upstream_error"},
      {errors::New("operation cancelled"), "upstream_timeout"},
  };
  for (const Case& c : cases) EXPECT_EQ(classifyError(c.err), c.want) << c.err.Text();
  // The same kind of error without the flag would be "upstream_error"; the ended context decides
  // alone.
  EXPECT_EQ(classifyError(errors::New("anything"), true), "upstream_timeout");
}

TEST(RFQClassify, RefusalsAndDetails) {
  ResponseMeta m;
  m.ErrorCode = "4003";
  EXPECT_EQ(classifyMCPError(m), "url_decrypt_failed");
  // The code stays 429 for the remaining checks, so from here on the message alone makes the
  // difference.
  m.ErrorCode = "429";
  m.ErrorMsg = "plain";
  EXPECT_EQ(classifyMCPError(m), "mcp_error");
  m.ErrorMsg = "No Access to tags";
  EXPECT_EQ(classifyMCPError(m), "no_permission");
  m.ErrorMsg = "Search engine search failed";
  EXPECT_EQ(classifyMCPError(m), "external_search_engine_failed");

  EXPECT_EQ(extractErrorDetail(structured("4001", 0, "[rfq-tw-search] no permission")),
            std::make_pair(std::string("4001"), std::string("no permission")));
  // The "] " sits at index 21, past the limit of 20, so the bracketed part is kept.
  const std::string late = "[" + std::string(20, 'x') + "] kept";
  EXPECT_EQ(extractErrorDetail(structured("", 11, late)).second, late);
  EXPECT_EQ(extractErrorDetail(structured("", 11, late)).first, "11");
  EXPECT_EQ(extractErrorDetail(errors::New("plain")), std::make_pair(std::string(), std::string("plain")));
}

TEST(RFQBackoff, RangesFollowReasonAndAttempt) {
  using std::chrono::milliseconds;
  // These return the two ends of the permitted spread, which makes the delays exact.
  const RandomFunc low = [](std::uint64_t) { return std::uint64_t{0}; };
  const RandomFunc high = [](std::uint64_t bound) { return bound; };
  // 500 ms less 30 percent is 350 ms, and plus 30 percent it is 650 ms.
  EXPECT_EQ(retryBackoff("upstream_timeout", 1, low), milliseconds(350));
  EXPECT_EQ(retryBackoff("upstream_timeout", 1, high), milliseconds(650));
  EXPECT_EQ(retryBackoff("upstream_timeout", 2, low), milliseconds(700));
  // The base of 1500 ms doubles to 3000 ms, and 900 ms of spread is added.
  EXPECT_EQ(retryBackoff("rfq_rate_limited", 2, high), milliseconds(3900));
  // Attempt 65 would shift by 64 bits, where the function returns 0 instead.
  EXPECT_EQ(retryBackoff("x", 65, low), milliseconds(0));
  // Without a random function the built-in engine draws, so only the range 1500 ms plus or minus
  // 450 ms can be checked.
  const auto drawn = retryBackoff("rfq_rate_limited", 1);
  EXPECT_GE(drawn, milliseconds(1050));
  EXPECT_LE(drawn, milliseconds(1950));
}

TEST(RFQCompact, ItemFields) {
  const Json record = parse(R"({
    "rfqName": "<b>LED</b> panel", "countryName": null, "countryCode": "DE", "quantity": 5, "quantityUnit": "pcs",
    "gmtCreateText": " 3天前 ", "gmtCreate": 1, "rfqType": "", "remainingQuota": 3.7, "quotedCount": 0,
    "rfqDetailUrl": "https://h/1", "quoteUrl": null, "detail": "abcdefghij",
    "attachments": [{"type": "image"}, {"type": "pdf"}], "buyerTags": [" a ", "", 5], "source_platform": "VELTRIX"})");
  // The 4 limits the description: ten letters become "abcd...".
  const Json c = compactItem(record, 4);
  // The country code stands in for the null name, the quota of 3.7 is cut to 3, a numeric quote
  // count of 0 is kept, and the null quoteUrl leaves no key.
  EXPECT_EQ(c.dump(), R"({"age":"3天前","att":{"img":true},"country":"DE","desc":"abcd...","qty":5,"quota":3,"quotes":0,)"
                      R"("source_platform":"VELTRIX","tags":["a","5"],"title":"LED panel","unit":"pcs","url":"https://h/1"})");
  Json none = record;
  // A quota of 0 is left out, unlike the quote count of 0 above; the quote count is left out here
  // because it is a string.
  none["remainingQuota"] = 0;
  none["quotedCount"] = "2";
  none["attachments"] = Json::array();
  // A limit of 0 means the description is not cut.
  const Json d = compactItem(none, 0);
  EXPECT_FALSE(d.contains("quota"));
  EXPECT_FALSE(d.contains("quotes"));
  EXPECT_FALSE(d.contains("att"));
  EXPECT_EQ(d["desc"], "abcdefghij");
}

}  // namespace
}  // namespace sellbox::app::rfq
