// Tests of the message filter: legacy layouts, option and keyword checks, input documents and their counts,
// keyword and intent runs with the files they write, reruns under the same conditions, links, and Ready input.
// ChatMessageFilterTest runs each test in a fresh temporary working directory, since message inputs must lie
// inside it; writeConvFilterResult lays down a three-conversation result under sessions/abcd1234/filters.
#include "app/chatanalysis/filters/message_filter.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>

#include "app/chatanalysis/ready/ready_context.hpp"
#include "errors/error.hpp"
#include "errors/test_support.hpp"
#include "jsonstrict/json.hpp"
#include "jsonstrict/test_support.hpp"
#include "strutil/scoped_temp_dir.hpp"

namespace sellbox::app::chatanalysis {
namespace {

using errors::ReasonOf;
using errors::SubreasonOf;
using jsonstrict::testing::MustDecode;

namespace mftfs = std::filesystem;
using MftJSON = jsonstrict::Value;

// Each test runs in a fresh working directory: message inputs must lie
// inside it.
class ChatMessageFilterTest : public ::testing::Test {
  // Members are built in declaration order, so tempDir_ must stand before cwd_, which takes its
  // path. Destruction runs the other way: cwd_ goes first, then the directory object it was built
  // from.
  strutil::ScopedTempDir tempDir_{"msgfilter-run"};
  strutil::ScopedWorkingDir cwd_{tempDir_.path()};

 protected:
  // root_ is what the tests join relative names to. The working directory is the same place, so a
  // relative name handed to the filter and the same name passed to write() meet in one file.
  void SetUp() override { root_ = tempDir_.path(); }
  // The path must be relative: with an absolute rel, operator/ would drop root_ and the file would
  // land elsewhere.
  void write(const mftfs::path& rel, std::string_view text) { strutil::WriteTestFile(root_ / rel, text); }
  // A conversation-filter result in sessions/abcd1234/filters: c1 has a buyer
  // price question, c2 only a seller price line, c3 failed to load.
  void writeConvFilterResult() {
    // The scope repeats the filter ID, as a filtered source must. The extra member "note" belongs
    // to no check of the input; the keyword run looks for it in its output to see that source meta
    // is carried over.
    write(kConv, R"({"meta":{"filter_id":"abcd1234","scope":"abcd1234","note":"kept"},
      "conversations":[{"conversationId":"c1","contactName":"A"},{"conversationId":"c2"},{"conversationId":"c3"}]})");
    // The totals have to agree with both lists: 3 is the number of conversations in kConv, 2 the
    // number of groups here. c3 stands under failures and has no group, because an ID in both
    // places is refused. The text "ok <b>" is there for the escaping check on the written message
    // file.
    write(kMsgs, R"({"meta":{"filter_id":"abcd1234","totalInputConversations":3,"totalConversationsWithMessages":2},
      "conversations":[
        {"conversationId":"c1","messages":[{"from":"buyer","text":"What is the price?"}]},
        {"conversationId":"c2","messages":[{"from":"seller","text":"price is 5"},{"from":"buyer","text":"ok <b>"}]}],
      "failures":[{"conversationId":"c3","error":"timeout"}]})");
  }
  // A complete, valid keyword request. Sender is left unset, so both sides of a chat are searched
  // and c1 and c2 both match "price". Tests change one field of the returned copy to bring about
  // one refusal.
  FilterMessagesOptions keywordOptions() const {
    FilterMessagesOptions o;
    o.MessageFile = kMsgs;
    o.FilterName = "price_words";
    o.FilterDescription = "buyers asking for prices";
    o.Keywords = {"price"};
    return o;
  }
  // The intent-mode counterpart. It leaves FilterName unset, and the run takes its name from the
  // single behaviour ID, giving "price_inquiry". Here c1 matches and c2 does not, since its price
  // line comes from the seller.
  FilterMessagesOptions intentOptions() const {
    FilterMessagesOptions o;
    o.MessageFile = kMsgs;
    o.FilterDescription = "buyers asking for prices";
    o.BehaviorIDs = {"price_inquiry"};
    return o;
  }

  // Both names carry the same suffix, convfilter_price, which is how a message file is paired with
  // its conversation file in one directory.
  static constexpr std::string_view kConv = "sessions/abcd1234/filters/conversations_convfilter_price.json";
  static constexpr std::string_view kMsgs = "sessions/abcd1234/filters/messages_convfilter_price.json";
  mftfs::path root_;
};

// Each row creates an input pair, resolves it with the output name "price" and compares the
// planned paths and IDs. The files hold just "{}", so what is tested here is the layout of names
// and directories, not the documents.
TEST_F(ChatMessageFilterTest, LegacyLayoutsResolveToTheirFiltersDirectory) {
  struct Case {
    std::string message;
    // An empty name means that no conversation file is created, which is how the missing-sibling
    // refusal is produced.
    std::string conversation;  // written beside it
    std::string subreason;     // "" = resolves
    // True where the result is expected beside its source under the source's own filter ID; false
    // where a new sessions/<id>/filters directory is planned.
    bool sameDir = false;
    bool newID = false;
    std::string scope;
    // Also decides the expected UnfilteredSource: an empty source ID means the input was not yet
    // the result of a filter.
    std::string sourceID;
  };
  // The scope of a data file is the part after "messages_", so data/messages_recent.json gives
  // "recent". The directory name matches in capitals too, but an ID keeps its case: AbCd1234 comes
  // back as written. "messages_all_part2" is refused in either case, while plain "messages_part2"
  // is accepted. A msgfilter source lies in a filters directory yet gets a new ID, unlike a
  // convfilter source. "abc" fails where the eight-character IDs pass.
  const std::vector<Case> cases = {
      {"data/messages_recent.json", "data/conversations_recent.json", "", false, true, "recent", ""},
      {"DATA/messages_part2.json", "DATA/conversations_part2.json", "", false, true, "part2", ""},
      {"data/messages_all_part2.json", "data/conversations_all_part2.json", "message_filter_path_invalid", false, false, "", ""},
      {"data/messages_all_PART2.json", "data/conversations_all_PART2.json", "message_filter_path_invalid", false, false, "", ""},
      {"data/notes.json", "data/conversations_notes.json", "message_filter_path_invalid", false, false, "", ""},
      {"sessions/AbCd1234/Filters/messages_convfilter_price.json",
       "sessions/AbCd1234/Filters/conversations_convfilter_price.json", "", true, false, "", "AbCd1234"},
      {"sessions/AbCd1234/filters/messages.json", "sessions/AbCd1234/filters/conversations.json", "", true, false, "",
       "AbCd1234"},
      {"sessions/abcd1234/filters/messages_msgfilter_x.json", "sessions/abcd1234/filters/conversations_msgfilter_x.json",
       "", false, true, "abcd1234", "abcd1234"},
      {"sessions/abc/filters/messages_convfilter_price.json", "sessions/abc/filters/conversations_convfilter_price.json",
       "message_filter_path_invalid", false, false, "", ""},
      {"other/abcd1234/filters/messages.json", "other/abcd1234/filters/conversations.json",
       "message_filter_path_invalid", false, false, "", ""},
      {"data/messages_lonely.json", "", "message_filter_file_unreadable", false, false, "", ""},
  };
  // The rows share one temporary directory and their files pile up, so a new row must use names
  // that no earlier row has created, above all when it relies on a file being absent.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    write(c.message, "{}");
    if (!c.conversation.empty()) write(c.conversation, "{}");
    auto paths = resolveMessageFilterPaths(c.message, "price");
    if (!c.subreason.empty()) {
      ASSERT_FALSE(paths.has_value());
      EXPECT_EQ(SubreasonOf(paths.error()), c.subreason) << paths.error().Text();
      continue;
    }
    // The streamed error() is evaluated just when the assertion fails. That matters because
    // calling error() on an expected that holds a value is undefined behaviour.
    ASSERT_TRUE(paths.has_value()) << paths.error().Text();
    const mftfs::path messageDir = (root_ / c.message).parent_path();
    EXPECT_EQ(paths->SourceMessageFile, (root_ / c.message).string());
    EXPECT_EQ(paths->SourceConversationFile, (root_ / c.conversation).string());
    EXPECT_EQ(paths->NewFilterID, c.newID);
    EXPECT_EQ(paths->UnfilteredSource, c.sourceID.empty());
    EXPECT_EQ(paths->SourceScope, c.scope);
    EXPECT_EQ(paths->SourceFilterID, c.sourceID);
    if (c.sameDir) {
      EXPECT_EQ(paths->FilterDir, messageDir.string());
      EXPECT_EQ(paths->FilterID, c.sourceID);
    } else {
      // Finds the sessions directory from the source. For data/messages_recent.json the parent of
      // data is the root, so sessions lies beside data. For sessions/abcd1234/filters two steps up
      // already lead to sessions.
      const mftfs::path sessions = c.sourceID.empty() ? messageDir.parent_path() / "sessions"
                                                      : messageDir.parent_path().parent_path();
      // A new ID cannot be known beforehand, so its length is checked and the directory is then
      // worked out from the returned value.
      ASSERT_EQ(paths->FilterID.size(), 8u);
      EXPECT_EQ(paths->FilterDir, (sessions / paths->FilterID / "filters").string());
      EXPECT_FALSE(mftfs::exists(paths->FilterDir)) << "allocation reserves nothing";
    }
    // The suffix is the requested name, not the source's. The keyword run later reports a
    // different prefix for its conversation file, conversations_msg_, so this plan is not the
    // final name in that mode.
    EXPECT_EQ(paths->ConversationOutputFile, paths->FilterDir + "/conversations_msgfilter_price.json");
    EXPECT_EQ(paths->MessageOutputFile, paths->FilterDir + "/messages_msgfilter_price.json");
  }
}

TEST_F(ChatMessageFilterTest, LinkedConversationFileElsewhereIsRefused) {
  write("data/messages_a.json", "{}");
  write("elsewhere/conversations_a.json", "{}");
  // By name the pair looks complete inside data, but the link leads to another directory. The
  // refusal has its own subreason, distinct from that of an unreadable file, so the link's target
  // is what counts.
  mftfs::create_symlink(root_ / "elsewhere/conversations_a.json", root_ / "data/conversations_a.json");
  auto paths = resolveMessageFilterPaths("data/messages_a.json", "x");
  ASSERT_FALSE(paths.has_value());
  EXPECT_EQ(SubreasonOf(paths.error()), "message_filter_source_directory_mismatch");
}

// Starts each row from a valid keyword request and spoils or stretches one field, so that a
// refusal can be traced to that field.
TEST_F(ChatMessageFilterTest, OptionChecks) {
  writeConvFilterResult();
  // Repeats whole units rather than bytes. "价" takes 3 bytes in UTF-8, so 2000 of them make 6000
  // bytes and must still pass a limit of 2000: the limits count characters.
  auto repeat = [](std::string_view unit, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += unit;
    return s;
  };
  struct Case {
    std::string what;
    std::function<void(FilterMessagesOptions&)> change;
    std::string subreason;  // "" = accepted
    // Left empty where the wording is not pinned; the subreason is then the sole check.
    std::string message;
  };
  // Limits are tested on both sides: 2000 and 2001 characters for a description, 200 and 201 for a
  // keyword. A name of blanks counts as missing, not as invalid. Keyword positions in messages
  // start at 1, so the blank second entry is "value 2". The 2001 equal keywords are refused
  // although they would collapse into one, so the count is taken before duplicates are removed.
  const std::vector<Case> cases = {
      {"upper-case name", [](auto& o) { o.FilterName = "Price"; }, "message_filter_name_invalid", ""},
      {"65-character name", [&](auto& o) { o.FilterName = repeat("a", 65); }, "message_filter_name_invalid", ""},
      {"digit hyphen letter", [](auto& o) { o.FilterName = "1-a"; }, "", ""},
      {"name starting with _", [](auto& o) { o.FilterName = "_a"; }, "message_filter_name_invalid", ""},
      {"blank name", [](auto& o) { o.FilterName = "  "; }, "message_filter_required_flag_missing",
       "--filter-name is required"},
      {"blank description", [](auto& o) { o.FilterDescription = " "; }, "message_filter_required_flag_missing",
       "--filter-description is required"},
      {"2000-character description", [&](auto& o) { o.FilterDescription = repeat("价", 2000); }, "", ""},
      {"2001-character description", [&](auto& o) { o.FilterDescription = repeat("价", 2001); },
       "message_filter_description_too_long", "--filter-description cannot exceed 2000 characters"},
      {"blank keyword", [](auto& o) { o.Keywords = {"price", "   "}; }, "message_filter_keyword_empty",
       "--keyword value 2 cannot be empty"},
      {"200-character keyword", [&](auto& o) { o.Keywords = {repeat("价", 200)}; }, "", ""},
      {"201-character keyword", [&](auto& o) { o.Keywords = {repeat("价", 201)}; }, "message_filter_keyword_too_long",
       "--keyword value 1 cannot exceed 200 characters"},
      {"too many keywords", [](auto& o) { o.Keywords.assign(2001, "k"); }, "message_filter_too_many_keywords", ""},
      {"sender in capitals", [](auto& o) { o.Sender = " BUYER "; }, "", ""},
      {"sender plural", [](auto& o) { o.Sender = "buyers"; }, "message_filter_sender_invalid", ""},
      {"match mode", [](auto& o) { o.MatchMode = "some"; }, "message_filter_match_mode_invalid", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FilterMessagesOptions o = keywordOptions();
    c.change(o);
    auto valid = validateMessageFilterOptions(nullptr, o);
    if (c.subreason.empty()) {
      EXPECT_TRUE(valid.has_value()) << valid.error().Text();
      continue;
    }
    ASSERT_FALSE(valid.has_value());
    EXPECT_EQ(SubreasonOf(valid.error()), c.subreason) << valid.error().Text();
    if (!c.message.empty()) {
      EXPECT_EQ(valid.error().Text(), c.message);
    }
  }
  // Validation returns a normalised copy, and later steps should read that rather than the
  // caller's options: " BUYER " becomes "buyer" and an empty match mode becomes "any".
  FilterMessagesOptions o = keywordOptions();
  o.Sender = " BUYER ";
  o.MatchMode = "";
  auto valid = validateMessageFilterOptions(nullptr, o);
  ASSERT_TRUE(valid.has_value());
  EXPECT_EQ(valid->Sender, "buyer");
  EXPECT_EQ(valid->MatchMode, "any");

  // The name, description and keyword are filled in, leaving the absent source as the one thing to
  // refuse.
  FilterMessagesOptions none;
  none.FilterName = "x";
  none.FilterDescription = "x";
  none.Keywords = {"x"};
  auto missing = validateMessageFilterOptions(nullptr, none);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(SubreasonOf(missing.error()), "message_filter_source_required");
}

TEST(ChatMessageFilterKeywords, TrimmedNormalisedAndDeduplicated) {
  // U+3000, the ideographic space, is trimmed like an ordinary one, which leaves the fourth entry
  // empty. Its position is that in the caller's list: the duplicate "PRICE" before it still
  // counts, so the message says 4.
  auto keywords = normalizeMessageFilterKeywords({" price ", "PRICE", "ＭＯＱ", "\u3000", "moq"});
  ASSERT_FALSE(keywords.has_value()) << "a keyword of only white space is empty";
  EXPECT_EQ(keywords.error().Text(), "--keyword value 4 cannot be empty");

  // Four entries give two. "PRICE" folds to the same form as "price", and full-width "ＭＯＱ" to the
  // same form as "moq". The first spelling of each survives as original, trimmed but with its case
  // and width intact, while normalized holds the folded form.
  keywords = normalizeMessageFilterKeywords({" price ", "PRICE", "ＭＯＱ", "moq"});
  ASSERT_TRUE(keywords.has_value());
  ASSERT_EQ(keywords->size(), 2u);
  EXPECT_EQ((*keywords)[0].original, "price");
  EXPECT_EQ((*keywords)[1].original, "ＭＯＱ");
  EXPECT_EQ((*keywords)[1].normalized, "moq");

  // An empty list is an error here, so a caller that has no keywords, such as an intent run, must
  // not expect an empty result from this function.
  auto none = normalizeMessageFilterKeywords({});
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(ReasonOf(none.error()), "missing_required_parameter");
}

// Runs whole filterMessages calls, since these refusals concern how options combine and not the
// value of a single one.
TEST_F(ChatMessageFilterTest, PreparationRefusesMixedModesAndMissingSources) {
  writeConvFilterResult();
  struct Case {
    std::string what;
    std::function<void(FilterMessagesOptions&)> change;
    std::string subreason;
  };
  // "no_such_id" is not a known behaviour, yet the row expects the mode conflict: mixing the modes
  // is reported before the ID is looked up. Without a name the keywords do not make a request on
  // their own, and the refusal asks for an intent.
  const std::vector<Case> cases = {
      {"behaviour with keyword", [](auto& o) { o.BehaviorIDs = {"no_such_id"}; }, "message_filter_mode_conflict"},
      {"keywords without name", [](auto& o) { o.FilterName.clear(); }, "message_filter_intent_required"},
      {"conversation file without Ready", [](auto& o) { o.ConversationFile = "x.json"; }, "ready_manifest_required"},
      {"token alone", [](auto& o) { o.ReadyToken = "sha256:00"; }, "message_filter_required_flag_missing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FilterMessagesOptions o = keywordOptions();
    c.change(o);
    auto result = filterMessages(o);
    ASSERT_FALSE(result.has_value());
    // The row for a lone token is matched on its text, which names the flag that has to accompany
    // it.
    if (c.what == "token alone") {
      EXPECT_EQ(result.error().Text(), "--ready-manifest-file is required for direct Ready input");
    } else {
      EXPECT_EQ(SubreasonOf(result.error()), c.subreason) << result.error().Text();
    }
  }
  // Without keywords there is no mode conflict, so the ID itself is examined. The message repeats
  // it exactly as given.
  FilterMessagesOptions unknown = intentOptions();
  unknown.BehaviorIDs = {"Order_Intent"};
  auto result = filterMessages(unknown);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(SubreasonOf(result.error()), "message_filter_intent_invalid");
  EXPECT_EQ(result.error().Text(), "unsupported behavior id \"Order_Intent\"");
  // The source directory would also receive the output, so a refused request must leave no lock
  // file there that could block the next run.
  EXPECT_FALSE(mftfs::exists(root_ / "sessions/abcd1234/filters/.message-filter.lock"));
}

// A document check's refusal: its text, and the schema subreason every such
// check gives.
template <class T>
void expectSchemaRefusal(const std::expected<T, errors::Error>& got, const std::string& text) {
  // A failed ASSERT returns from this helper alone. That keeps error() from being called on a
  // value, and the caller's loop goes on to its next row.
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(), text);
  EXPECT_EQ(SubreasonOf(got.error()), "message_filter_schema_invalid");
}

TEST(ChatMessageFilterCounts, ExactNonNegativeIntegers) {
  struct Case {
    std::string json;
    bool ok;
    // Read just for accepted rows; the 0 in refused rows is a filler.
    std::int64_t value;
  };
  // A count may be a JSON integer or a string of digits with blanks around it. 12.0 and "1e1" are
  // refused although both have whole values, and so is 99999999999999999999, which is more than a
  // 64-bit integer can hold. An absent member yields 0 without an error, so a check that a count
  // is present has to be made separately, as the message document checks do.
  const std::vector<Case> cases = {
      {R"({"n":12})", true, 12},         {R"({"n":" 12 "})", true, 12}, {R"({})", true, 0},
      {R"({"n":12.0})", false, 0},       {R"({"n":-1})", false, 0},     {R"({"n":"1e1"})", false, 0},
      {R"({"n":99999999999999999999})", false, 0}, {R"({"n":true})", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    // The caller passes the bare member name, and the function adds the "meta." that appears in
    // its message.
    auto n = messageFilterNonNegativeCount(MustDecode(c.json), "n", "f.json");
    if (c.ok) {
      ASSERT_TRUE(n.has_value()) << n.error().Text();
      EXPECT_EQ(*n, c.value);
    } else {
      expectSchemaRefusal(n, "f.json: meta.n must be a non-negative integer");
    }
  }
}

TEST(ChatMessageFilterDocuments, ConversationIndexScopeRules) {
  // An unfiltered source. Its document may name the scope "recent" but must not claim a filter ID.
  // FilterID holds the ID planned for the output and is not what the document is compared with.
  MessageFilterPaths data;
  data.SourceConversationFile = "data/conversations_recent.json";
  data.FilterID = "newid123";
  data.SourceScope = "recent";
  data.UnfilteredSource = true;
  // A source that is itself a filter result: the document must now name the filter ID, and a
  // scope, if present, must equal that same ID.
  MessageFilterPaths conv;
  conv.SourceConversationFile = "f/conversations_convfilter_x.json";
  conv.FilterID = "AbCd1234";
  conv.SourceFilterID = "AbCd1234";
  struct Case {
    // Points at one of the two locals above, which outlive the table.
    const MessageFilterPaths* paths;
    std::string json;
    std::string error;  // "" = accepted
  };
  // For the data source, null and "" count as no filter ID, whereas "x1" is refused. For the
  // filtered source an absent ID is refused, but " AbCd1234 " passes because blanks round it are
  // ignored. An empty conversation list is valid. A blank ID and the number 7 give the same
  // message, and a repeated ID is refused rather than merged.
  const std::vector<Case> cases = {
      {&data, R"({"meta":{"filter_id":""},"conversations":[{"conversationId":"a"}]})", ""},
      {&data, R"({"meta":{"filter_id":null,"scope":"recent"},"conversations":[]})", ""},
      {&data, R"({"meta":{"filter_id":"x1"},"conversations":[]})",
       "data/conversations_recent.json: data conversation input must not declare meta.filter_id"},
      {&data, R"({"meta":{"scope":"other"},"conversations":[]})",
       "data/conversations_recent.json: meta.scope must equal recent"},
      {&conv, R"({"meta":{},"conversations":[]})", "f/conversations_convfilter_x.json: meta.filter_id must equal AbCd1234"},
      {&conv, R"({"meta":{"filter_id":" AbCd1234 ","scope":"AbCd1234"},"conversations":[]})", ""},
      {&conv, R"({"meta":{"filter_id":"AbCd1234","scope":"recent"},"conversations":[]})",
       "f/conversations_convfilter_x.json: meta.scope must equal AbCd1234"},
      {&data, R"({"meta":[],"conversations":[]})", "data/conversations_recent.json: meta must be an object"},
      {&data, R"({"meta":{},"conversations":[{"conversationId":" "}]})",
       "data/conversations_recent.json: conversations[0].conversationId must be a non-empty string"},
      {&data, R"({"meta":{},"conversations":[{"conversationId":"a"},{"conversationId":"a"}]})",
       "data/conversations_recent.json: duplicate conversationId a"},
      {&data, R"({"meta":{},"conversations":[{"conversationId":7}]})",
       "data/conversations_recent.json: conversations[0].conversationId must be a non-empty string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto index = indexMessageFilterConversations(MustDecode(c.json), *c.paths);
    if (c.error.empty()) {
      EXPECT_TRUE(index.has_value()) << index.error().Text();
    } else {
      expectSchemaRefusal(index, c.error);
    }
  }
}

TEST(ChatMessageFilterDocuments, MessageDocumentChecks) {
  MessageFilterPaths paths;
  paths.SourceConversationFile = "c.json";
  paths.SourceMessageFile = "m.json";
  paths.FilterID = "abcd1234";
  paths.SourceFilterID = "abcd1234";
  // Message documents are checked against the index of their conversation file, so it has to be
  // built first. It knows a and b, which makes 2 the right input count and "zz" a foreign ID in
  // the rows below.
  auto index = indexMessageFilterConversations(
      MustDecode(R"({"meta":{"filter_id":"abcd1234"},"conversations":[{"conversationId":"a"},{"conversationId":"b"}]})"),
      paths);
  ASSERT_TRUE(index.has_value());
  const std::string conversations = R"("conversations":[{"conversationId":"a","messages":[{"text":"hi"}]}])";
  struct Case {
    std::string meta;   // inside "meta":{...}
    // Spliced in directly after the conversations array, so a non-empty value must begin with a
    // comma.
    std::string extra;  // more top-level members
    std::string error;  // "" = accepted
  };
  // Agrees with the fixture: two indexed conversations, one group with messages. Rows that test
  // something else reuse it, so that the counts do not cause the refusal.
  const std::string counts = R"("totalInputConversations":2,"totalConversationsWithMessages":1)";
  // A scope or a filter ID must be declared, and each one that is declared must match. Both totals
  // are compared with the real numbers, so 3 input conversations against the 2 in the index is
  // refused. The string "2" is accepted, 2.0 is not. A null or empty pending list means collection
  // has finished; an entry in it stops the filter. A failed ID must be in the index, appear once
  // and have no message group.
  const std::vector<Case> cases = {
      {R"("filter_id":"abcd1234",)" + counts, "", ""},
      {R"("scope":"abcd1234","filter_id":"abcd1234",)" + counts, R"(,"pending":[],"failures":null)", ""},
      {R"("filter_id":"abcd1234",)" + counts, R"(,"pending":null)", ""},
      {R"("filter_id":"abcd1234","totalInputConversations":"2","totalConversationsWithMessages":1)", "", ""},
      {counts, "", "m.json: meta.scope or meta.filter_id is required"},
      {R"("scope":"other","filter_id":"abcd1234",)" + counts, "",
       "m.json: every declared source scope must equal abcd1234"},
      {R"("filter_id":"abcd1234","totalMessageConversations":1,)" + counts, "",
       "m.json: meta.totalMessageConversations is not supported in message files; use totalConversationsWithMessages"},
      {R"("filter_id":"abcd1234","totalConversations":2,)" + counts, "",
       "m.json: meta.totalConversations is not supported in message files; use totalConversationsWithMessages"},
      {R"("filter_id":"abcd1234","totalConversationsWithMessages":1)", "",
       "m.json: meta.totalInputConversations is required"},
      {R"("filter_id":"abcd1234","totalInputConversations":2.0,"totalConversationsWithMessages":1)", "",
       "m.json: meta.totalInputConversations must be a non-negative integer"},
      {R"("filter_id":"abcd1234","totalInputConversations":3,"totalConversationsWithMessages":1)", "",
       "m.json: meta.totalInputConversations must equal sibling conversations.json count"},
      {R"("filter_id":"abcd1234","totalInputConversations":2,"totalConversationsWithMessages":2)", "",
       "m.json: meta.totalConversationsWithMessages must equal conversations array length"},
      {R"("filter_id":"abcd1234",)" + counts, R"(,"pending":[{"conversationId":"b"}])",
       "m.json: message collection is still pending (pending contains unfinished conversations)"},
      {R"("filter_id":"abcd1234",)" + counts, R"(,"pending":{})", "m.json: pending must be an array when present"},
      {R"("filter_id":"abcd1234",)" + counts, R"(,"failures":[{"conversationId":"a"}])",
       "m.json: conversationId a cannot be both successful and failed"},
      {R"("filter_id":"abcd1234",)" + counts, R"(,"failures":[{"conversationId":"zz"}])",
       "m.json: failure conversationId zz does not exist in sibling conversations.json"},
      {R"("filter_id":"abcd1234",)" + counts, R"(,"failures":[{"conversationId":"b"},{"conversationId":"b"}])",
       "m.json: duplicate failure conversationId b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.meta + c.extra);
    MftJSON document = MustDecode("{\"meta\":{" + c.meta + "}," + conversations + c.extra + "}");
    // The third argument is the number of conversations in the sibling file, which
    // totalInputConversations has to equal.
    auto data = validateMessageFilterData(document, *index, 2, paths);
    if (c.error.empty()) {
      ASSERT_TRUE(data.has_value()) << data.error().Text();
      // Conversation b has neither messages nor a failure entry, and the document is still
      // accepted: a conversation without a group is not an error.
      ASSERT_EQ(data->Conversations.size(), 1u);
      EXPECT_EQ(data->Conversations[0].conversationID, "a");
      EXPECT_EQ(data->Conversations[0].messages.size(), 1u);
    } else {
      ASSERT_FALSE(data.has_value());
      EXPECT_EQ(data.error().Text(), c.error);
    }
  }
  // Elements of the message list.
  const std::vector<std::pair<std::string, std::string>> lists = {
      {R"([{"conversationId":"zz","messages":[]}])",
       "m.json: conversationId zz does not exist in sibling conversations.json"},
      {R"([{"conversationId":"a","messages":{}}])", "m.json: conversations[0].messages must be an array"},
      {R"([{"conversationId":"a","messages":[1]}])", "m.json: conversations[0].messages[0] must be an object"},
      {R"([{"messages":[]}])", "m.json: message conversations[0].conversationId must be a non-empty string"},
      {R"(["a"])", "m.json: conversations[0] must be an object"},
  };
  for (const auto& [list, error] : lists) {
    SCOPED_TRACE(list);
    MftJSON document = MustDecode(R"({"meta":{"filter_id":"abcd1234","totalInputConversations":2,)"
                                R"("totalConversationsWithMessages":1},"conversations":)" +
                                list + "}");
    auto data = validateMessageFilterData(document, *index, 2, paths);
    ASSERT_FALSE(data.has_value());
    EXPECT_EQ(data.error().Text(), error);
  }
}

TEST_F(ChatMessageFilterTest, ReadingRefusesTrailingDataAndNonObjects) {
  // "[]" is well-formed JSON and so fails as a schema error, while a second value, stray text or a
  // cut-off object fails as invalid JSON. Reading just the first value would let the first two
  // rows through.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{} {}", "message_filter_json_invalid"},
      {"{} x", "message_filter_json_invalid"},
      {"{", "message_filter_json_invalid"},
      {"[]", "message_filter_schema_invalid"},
  };
  for (const auto& [text, subreason] : cases) {
    SCOPED_TRACE(text);
    write("f.json", text);
    auto doc = readMessageFilterJSON((root_ / "f.json").string());
    ASSERT_FALSE(doc.has_value());
    EXPECT_EQ(SubreasonOf(doc.error()), subreason) << doc.error().Text();
  }
  write("f.json", "{} {}");
  // The message tells a second JSON value apart from other trailing text, and it begins with the
  // path as the caller passed it.
  EXPECT_EQ(readMessageFilterJSON((root_ / "f.json").string()).error().Text(),
            (root_ / "f.json").string() + " contains invalid trailing data: multiple JSON values");
  // A file that cannot be opened has its own subreason, so callers can tell it from a file with
  // bad contents.
  auto missing = readMessageFilterJSON((root_ / "none.json").string());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(SubreasonOf(missing.error()), "message_filter_file_unreadable");
}

TEST_F(ChatMessageFilterTest, KeywordRunWritesFourFilesAndReportsPartialSuccess) {
  writeConvFilterResult();
  auto result = filterMessages(keywordOptions());
  ASSERT_TRUE(result.has_value()) << result.error().Text();
  const mftfs::path dir = root_ / "sessions/abcd1234/filters";
  // One source conversation, c3, failed to load, so the run is a partial success even though
  // matching itself went through.
  EXPECT_EQ((*result)["status"], "partial_success");
  EXPECT_EQ((*result)["filter_id"], "abcd1234");
  // In keyword mode the conversation file starts with conversations_msg_ and the message file with
  // messages_msgfilter_. Intent mode uses conversations_msgfilter_ for the former, so a reader
  // must take the paths from the result instead of building them.
  EXPECT_EQ((*result)["output_file"], (dir / "conversations_msg_price_words.json").string());
  EXPECT_EQ((*result)["message_file"], (dir / "messages_msgfilter_price_words.json").string());
  EXPECT_EQ((*result)["compact_file"], (dir / "conversations_msg_price_words.compact.md").string());
  EXPECT_EQ((*result)["message_compact_file"], (dir / "messages_msgfilter_price_words.compact.md").string());
  // The counts follow the conversations through the run: 3 in the source, 2 with messages, 1
  // failed. Both of the 2 match, c1 by the buyer's question and c2 by the seller's "price is 5".
  EXPECT_EQ((*result)["source_conversation_count"], 3);
  EXPECT_EQ((*result)["message_conversation_count"], 2);
  EXPECT_EQ((*result)["matched_conversation_count"], 2);
  EXPECT_EQ((*result)["failed_message_conversation_count"], 1);
  // Members that belong to the other mode are present and null, not absent and not empty arrays.
  EXPECT_TRUE((*result)["behavior_ids"].is_null());
  EXPECT_TRUE((*result)["behavior_categories"].is_null());
  EXPECT_EQ((*result)["catalog_version"], "1");
  // The second match is c2. Its buyer line "ok <b>" does not hold the keyword, so the seller is
  // the one sender listed.
  EXPECT_EQ((*result)["matches"][1]["matchedSenders"], MustDecode(R"(["seller"])"));
  EXPECT_FALSE(result->contains("readyToken"));
  for (const auto& key : {"compact_file", "message_compact_file"}) {
    EXPECT_TRUE(mftfs::exists((*result)[key].get<std::string>())) << key;
  }

  // The raw text is kept as well as the decoded document, because indentation and escapes are lost
  // in decoding.
  const std::string conversationText = strutil::ReadTestFile(dir / "conversations_msg_price_words.json");
  EXPECT_NE(conversationText.find("\n  \"conversations\": ["), std::string::npos) << "two-space indentation";
  const MftJSON conversations = MustDecode(conversationText);
  EXPECT_EQ(jsonstrict::SortedKeys(conversations), (std::vector<std::string>{"conversations", "count", "meta"}));
  EXPECT_EQ(conversations["count"], 2);
  EXPECT_EQ(conversations["meta"]["note"], "kept");
  EXPECT_EQ(conversations["meta"]["filter_id"], "abcd1234");
  EXPECT_EQ(conversations["meta"]["totalConversations"], 2);
  EXPECT_FALSE(conversations["meta"].contains("sourceScope")) << "the result stays in its own filter ID";
  const MftJSON& filter = conversations["meta"]["messageFilter"];
  // Pins the size of the condition record. A member added to or taken from messageFilter has to be
  // reflected here, and reruns compare stored results with this record.
  EXPECT_EQ(jsonstrict::SortedKeys(filter).size(), 11u);
  EXPECT_EQ(filter["keywords"], MustDecode(R"(["price"])"));
  EXPECT_EQ(filter["sourceFailureCount"], 1);
  EXPECT_EQ(filter["sourceMessageFile"], (root_ / kMsgs).string());
  EXPECT_EQ(filter["sourceConversationFile"], (root_ / kConv).string());

  const std::string messageText = strutil::ReadTestFile(dir / "messages_msgfilter_price_words.json");
  EXPECT_NE(messageText.find("\\u003cb\\u003e"), std::string::npos) << "message file escapes <>";
  EXPECT_NE(conversationText.find("\"sender\": \"any\""), std::string::npos);
  const MftJSON messages = MustDecode(messageText);
  // Validation refuses meta.totalConversations in message files, so writing it would make this
  // result useless as input for another filter.
  EXPECT_FALSE(messages["meta"].contains("totalConversations"));
  // This is 2 and not the source's 3, because the total must equal the number of conversations in
  // the file written beside it, from which c3 is gone.
  EXPECT_EQ(messages["meta"]["totalInputConversations"], 2);
  EXPECT_EQ(messages["meta"]["totalConversationsWithMessages"], 2);
  // One message from c1 and two from c2. A matched conversation keeps its whole message list,
  // including lines that do not contain the keyword.
  EXPECT_EQ(messages["meta"]["totalMessages"], 3);
  EXPECT_EQ(messages["conversations"][1]["messages"][1]["text"], "ok <b>");
  EXPECT_FALSE(mftfs::exists(dir / ".message-filter.lock"));

  // The result is now the only message-filter result this directory takes:
  // an intent-mode run is refused without writing.
  auto intent = filterMessages(intentOptions());
  ASSERT_FALSE(intent.has_value());
  EXPECT_EQ(SubreasonOf(intent.error()), "message_filter_output_conflict");
  EXPECT_FALSE(mftfs::exists(dir / "conversations_msgfilter_price_inquiry.json"));
  EXPECT_FALSE(mftfs::exists(dir / ".message-filter.lock"));
}

TEST_F(ChatMessageFilterTest, IntentRerunNeedsTheSameConditions) {
  writeConvFilterResult();
  auto first = filterMessages(intentOptions());
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  // No name was given; the single behaviour ID supplies it and so determines the output file names
  // too.
  EXPECT_EQ((*first)["filter_name"], "price_inquiry");
  EXPECT_EQ((*first)["sender"], "buyer");
  EXPECT_EQ((*first)["behavior_ids"], MustDecode(R"(["price_inquiry"])"));
  EXPECT_EQ((*first)["matched_conversation_count"], 1) << "seller messages never count in intent mode";
  // In intent mode this member lists the behaviour IDs that matched, so its name should not be
  // taken to mean literal words from the messages.
  EXPECT_EQ((*first)["matches"][0]["matchedKeywords"], MustDecode(R"(["price_inquiry"])"));
  const mftfs::path output = root_ / "sessions/abcd1234/filters/conversations_msgfilter_price_inquiry.json";
  // Keeps the exact text of the first result. It serves to show that the rerun leaves the file
  // byte for byte the same, and later as the base for the damaged copy.
  const std::string before = strutil::ReadTestFile(output);

  auto again = filterMessages(intentOptions());
  ASSERT_TRUE(again.has_value()) << again.error().Text();
  EXPECT_EQ(strutil::ReadTestFile(output), before);

  FilterMessagesOptions otherDescription = intentOptions();
  // The description does not affect which messages match, but it is recorded as a condition, so
  // changing it makes this a different filter under the same name.
  otherDescription.FilterDescription = "something else";
  auto mismatch = filterMessages(otherDescription);
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_EQ(SubreasonOf(mismatch.error()), "message_filter_output_config_mismatch");
  EXPECT_EQ(mismatch.error().Text(), output.string() + ": existing result uses different message filter conditions");

  // One selected name: the mode is not part of the file name, and it is not
  // a recorded condition either.
  FilterMessagesOptions otherMode = intentOptions();
  otherMode.BehaviorMatchMode = "all";
  EXPECT_TRUE(filterMessages(otherMode).has_value());

  // A stored result that lost its keywords is refused, not rewritten.
  MftJSON stored = MustDecode(before);
  // An intent result stores keywords in its condition record as well, so without them the record
  // can no longer be compared as equal.
  stored["meta"]["messageFilter"].erase("keywords");
  // The stream is a temporary that is destroyed at the end of the statement, which flushes and
  // closes the file before the next run reads it.
  std::ofstream(output) << jsonstrict::Encode(stored);
  auto lost = filterMessages(intentOptions());
  ASSERT_FALSE(lost.has_value());
  EXPECT_EQ(SubreasonOf(lost.error()), "message_filter_output_config_mismatch");
}

TEST_F(ChatMessageFilterTest, LinkedOutputsAreRefused) {
  writeConvFilterResult();
  const mftfs::path dir = root_ / "sessions/abcd1234/filters";
  write("elsewhere/target.json", "{}");
  // The link has the name that the intent run will want for its conversation file. Writing through
  // it would change a file outside the filters directory.
  mftfs::create_symlink(root_ / "elsewhere/target.json", dir / "conversations_msgfilter_price_inquiry.json");
  auto linked = filterMessages(intentOptions());
  ASSERT_FALSE(linked.has_value());
  EXPECT_EQ(SubreasonOf(linked.error()), "message_filter_output_path_unsafe");
  // The target keeps its "{}", and the message file, whose own name is not linked, is not written
  // either: one bad output stops the pair.
  EXPECT_EQ(strutil::ReadTestFile(root_ / "elsewhere/target.json"), "{}");
  EXPECT_FALSE(mftfs::exists(dir / "messages_msgfilter_price_inquiry.json"));

  // A filters directory reached through a link is refused when writing.
  MessageFilterPaths paths;
  mftfs::create_directories(root_ / "real");
  mftfs::create_directory_symlink(root_ / "real", root_ / "alias");
  // The paths are set by hand and the writer is called directly, so this exercises the writer's
  // own directory check and not the one made when paths are resolved.
  paths.FilterDir = (root_ / "alias").string();
  paths.ConversationOutputFile = (root_ / "alias/conversations_msgfilter_x.json").string();
  auto wrote = writeMessageFilterOutput(MftJSON::object(), paths);
  ASSERT_FALSE(wrote.has_value());
  EXPECT_EQ(wrote.error().Text(), "message filter output directory changed through a symlink");
  EXPECT_TRUE(mftfs::is_empty(root_ / "real"));
}

TEST_F(ChatMessageFilterTest, DataPairStartsNewFilterIDAndNoMatchStillWrites) {
  // The empty filter_id counts as none, as a data source requires, and the scope matches the
  // suffix of the file name.
  write("data/conversations_recent.json",
        R"({"meta":{"filter_id":"","scope":"recent"},"conversations":[{"conversationId":"c1"}]})");
  write("data/messages_recent.json", R"({"meta":{"scope":"recent","totalInputConversations":1,)"
                                     R"("totalConversationsWithMessages":1},"conversations":[{"conversationId":"c1",)"
                                     R"("messages":[{"from":"buyer","text":"hello"}]}]})");
  FilterMessagesOptions o;
  o.MessageFile = "data/messages_recent.json";
  o.FilterDescription = "sample seekers";
  // A single category names the filter just as a single behaviour ID does, so the files end in
  // msgfilter_sample.
  o.BehaviorCategories = {"sample"};
  auto result = filterMessages(o);
  ASSERT_TRUE(result.has_value()) << result.error().Text();
  // No match is still a success. The status turns partial through failed source conversations, and
  // this source has none.
  EXPECT_EQ((*result)["status"], "success");
  EXPECT_EQ((*result)["matched_conversation_count"], 0);
  EXPECT_TRUE((*result)["behavior_ids"].is_null());
  EXPECT_EQ((*result)["behavior_categories"], MustDecode(R"(["sample"])"));
  // The ID is allocated during the run, so the result is the one place to learn it and, with it,
  // the output directory.
  const std::string id = (*result)["filter_id"].get<std::string>();
  const mftfs::path dir = root_ / "sessions" / id / "filters";
  const MftJSON conversations = MustDecode(strutil::ReadTestFile(dir / "conversations_msgfilter_sample.json"));
  EXPECT_EQ(conversations["count"], 0);
  EXPECT_TRUE(conversations["conversations"].empty());
  // The output's scope is replaced by the new filter ID, so the source's "recent" is kept under
  // sourceScope. A result that stays in its source's filter ID has no such member.
  EXPECT_EQ(conversations["meta"]["sourceScope"], "recent");
  EXPECT_EQ(conversations["meta"]["scope"], id);
  EXPECT_EQ(conversations["meta"]["filter_id"], id);
  const MftJSON messages = MustDecode(strutil::ReadTestFile(dir / "messages_msgfilter_sample.json"));
  // Zero agrees with the empty conversation list written beside it, though the source had one
  // conversation. That agreement is what lets the pair pass validation when it is read back below.
  EXPECT_EQ(messages["meta"]["totalInputConversations"], 0);
  EXPECT_EQ(messages["meta"]["filter_id"], id);

  // That result can feed the next message filter, which again gets its own ID.
  FilterMessagesOptions next;
  // An absolute path is accepted as long as it lies inside the working directory. The source holds
  // no conversations at all, which is valid input as well.
  next.MessageFile = (dir / "messages_msgfilter_sample.json").string();
  next.FilterDescription = "again";
  next.BehaviorIDs = {"price_inquiry"};
  auto chained = filterMessages(next);
  ASSERT_TRUE(chained.has_value()) << chained.error().Text();
  EXPECT_NE((*chained)["filter_id"], id);
}

}  // namespace
}  // namespace sellbox::app::chatanalysis

namespace sellbox::app::chatanalysis {
namespace {

TEST(ChatMessageFilterReady, DocumentsBuiltFromTheDataset) {
  // The three conversations cover the kinds of message list: a has two message objects, b has an
  // empty list, and c has a list whose one element is a string.
  ReadyDataset dataset;
  dataset.AnalysisRequestID = "r1";
  dataset.ReadyManifestRef = "ready/r1/dataset_manifest.json";
  dataset.ReadyToken = "sha256:" + std::string(64, 'a');
  dataset.Conversations = MustDecode(R"({"analysisRequestId":"r1","meta":{"timeRange":{"startDate":"2026-01-01"}},
    "conversations":[{"conversationId":"a","selfZelId":"1","latestMessage":{}},{"conversationId":"b"},
                     {"conversationId":"c"}],"warnings":["w"]})");
  dataset.Messages = MustDecode(R"({"analysisRequestId":"r1","meta":{"timeRange":{"endDate":"2026-01-02"}},
    "conversations":[{"conversationId":"a","messages":[{"content":"price?"},{"content":"x"}]},
                     {"conversationId":"b","messages":[]},{"conversationId":"c","messages":["not an object"]}]})");
  dataset.ConversationCount = 3;
  // The paths are filled in by hand as for an unfiltered source with scope r1, so the built
  // documents must carry that scope and no filter ID.
  MessageFilterPaths paths;
  paths.SourceMessageFile = "ready/r1/messages_ready.json";
  paths.SourceConversationFile = "ready/r1/conversations_ready.json";
  paths.FilterID = "newid123";
  paths.SourceScope = "r1";
  paths.UnfilteredSource = true;
  paths.NewFilterID = true;

  auto conversations = readyMessageFilterConversationData("", dataset, paths);
  ASSERT_TRUE(conversations.has_value()) << conversations.error().Text();
  EXPECT_EQ((*conversations)["meta"]["scope"], "r1");
  EXPECT_EQ((*conversations)["meta"]["totalConversations"], 3);
  EXPECT_EQ((*conversations)["meta"]["sourceReadyToken"], dataset.ReadyToken);
  // This member is in the dataset's record for a and must not reach the document, which in turn is
  // what the output files are made from.
  EXPECT_FALSE((*conversations)["conversations"][0].contains("selfZelId"));
  EXPECT_EQ((*conversations)["warnings"], MustDecode(R"(["w"])"));
  // The built document goes through the same index check as one read from a file, so the two kinds
  // of input must keep the same shape and rules.
  auto index = indexMessageFilterConversations(*conversations, paths);
  ASSERT_TRUE(index.has_value()) << index.error().Text();

  // Needs the index to know which conversations are wanted. Of the three, just a has usable
  // messages, which gives 3 input conversations, 1 with messages and 2 messages in total.
  auto messages = readyMessageFilterMessageData(*index, dataset, paths);
  ASSERT_TRUE(messages.has_value()) << messages.error().Text();
  EXPECT_EQ((*messages)["conversations"].size(), 1u) << "empty and object-less message lists are left out";
  EXPECT_EQ((*messages)["meta"]["totalInputConversations"], 3);
  EXPECT_EQ((*messages)["meta"]["totalConversationsWithMessages"], 1);
  EXPECT_EQ((*messages)["meta"]["totalMessages"], 2);
  // The dataset holds the date inside meta.timeRange, and the built document places it directly in
  // meta.
  EXPECT_EQ((*messages)["meta"]["endDate"], "2026-01-02");
  // The taking variant moves the message groups out of its argument, so it gets a copy. The
  // dataset itself must stay whole for the subset check at the end.
  ReadyDataset owned = dataset;
  auto taken = takeReadyMessageFilterMessageData(*index, owned, paths);
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(*taken, *messages) << "moving the groups builds the same document";
  // The same checks as for a message file, with 3 as the sibling count. Leaving out b and c is
  // valid because conversations without a group are allowed.
  auto data = validateMessageFilterData(*messages, *index, 3, paths);
  ASSERT_TRUE(data.has_value()) << data.error().Text();
  EXPECT_EQ(data->Conversations[0].messages.size(), 2u);

  // A conversation subset naming a record the dataset lacks.
  MessageFilterPaths subset = paths;
  // With a source filter ID and UnfilteredSource off, the index requires meta.filter_id and no
  // longer expects the scope r1.
  subset.UnfilteredSource = false;
  subset.SourceFilterID = "abcd1234";
  // Indexing succeeds, since it looks at the document alone and cannot tell that the dataset has
  // no such ID. The mismatch shows up when the message document is built from index and dataset
  // together.
  auto foreign = indexMessageFilterConversations(
      MustDecode(R"({"meta":{"filter_id":"abcd1234"},"conversations":[{"conversationId":"a"},{"conversationId":"z\"z"}]})"),
      subset);
  ASSERT_TRUE(foreign.has_value());
  auto mismatch = readyMessageFilterMessageData(*foreign, dataset, subset);
  ASSERT_FALSE(mismatch.has_value());
  // The ID contains a double quote, which the message escapes, so the end of the ID stays clear to
  // the reader.
  EXPECT_EQ(mismatch.error().Text(), R"(--conversation-file conversationId "z\"z" is not present in the Ready dataset)");
  EXPECT_EQ(SubreasonOf(mismatch.error()), "ready_conversation_filter_dataset_mismatch");
}

}  // namespace
}  // namespace sellbox::app::chatanalysis
