// Pins the stored object documents: canonical bytes round-trip, non-canonical ones decode but are never the
// persisted form, size is checked before parsing, and a reader refuses a key of the other object kind.
// Fixture: objtDay builds a one-day MessageObject for key "message/d/acct/20240501"; failures must carry the
// invalid-object-contract kind, and objtReplace edits one spot of a canonical text to break it.
#include "objectcontract/objects.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

#include "objectcontract/errorkind.hpp"
#include "objectcontract/test_support.hpp"

namespace sellbox::objectcontract {
namespace {

using testsupport::ContractErrorText;
using testsupport::ExpectLogicalKey;

// Replaces the first match only, which matters when a search string occurs more than once. A
// search string that is not there fails the test but returns the text as it was, so the later
// comparison still runs and prints its own message.
std::string objtReplace(std::string s, std::string_view from, std::string_view to) {
  const auto at = s.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

// The records text is not looked at here, so a test can pass in broken JSON and see the marshal
// refuse it. The window is one full day at +08:00.
MessageObject objtDay(std::string records = "[]") {
  return MessageObject{1, ObjectScope{"d", "acct"},
                       ObjectWindow{"2024-05-01T00:00:00+08:00", "2024-05-02T00:00:00+08:00"}, std::move(records)};
}

// Names the same domain, account and day as objtDay. The keyed decoders compare the two, so they
// have to be changed together.
const char* const kObjtDayKey = "message/d/acct/20240501";

TEST(MessageObjectTest, CanonicalBytesRoundTrip) {
  auto bytes = MarshalCanonicalMessageObject(objtDay());
  ASSERT_TRUE(bytes) << bytes.error().Text();
  // The layout itself is the contract: two spaces for each level, members in this fixed order, an
  // empty array on one line and a newline after the last brace.
  EXPECT_EQ(*bytes,
            "{\n"
            "  \"schemaVersion\": 1,\n"
            "  \"scope\": {\n"
            "    \"domain\": \"d\",\n"
            "    \"accountId\": \"acct\"\n"
            "  },\n"
            "  \"window\": {\n"
            "    \"start\": \"2024-05-01T00:00:00+08:00\",\n"
            "    \"endExclusive\": \"2024-05-02T00:00:00+08:00\"\n"
            "  },\n"
            "  \"records\": []\n"
            "}\n");
  // The persisted decoder accepts only exact canonical bytes, so this also shows that the marshal
  // and the decoder agree on what canonical means.
  auto decoded = DecodePersistedMessageObject(*bytes, ExpectLogicalKey(kObjtDayKey));
  ASSERT_TRUE(decoded) << decoded.error().Text();
  EXPECT_EQ(*decoded, objtDay("[]"));
}

// A candidate is held from its fetch to its commit, several days at once:
// its text keeps no room that the canonical writer's growth left over.
TEST(MessageObjectTest, MarshalledTextKeepsNoSpareRoom) {
  std::string records = "[";
  // One record per line of thought in compact form, spread over seven lines when canonical. The
  // record m1000 takes 24 bytes here and a comma, but 76 bytes once indented, so the output is
  // about three times the input.
  for (int i = 0; i < 5000; ++i) records += (i ? ",{\"id\":\"m" : "{\"id\":\"m") + std::to_string(i) + "\",\"n\":[1,2]}";
  records += "]";
  auto bytes = MarshalCanonicalMessageObject(objtDay(records));
  ASSERT_TRUE(bytes) << bytes.error().Text();
  EXPECT_GT(bytes->size(), 2 * records.size());  // the canonical text outgrew what was reserved for it
  // The allowance is an eighth of the text: about 47,000 spare bytes for some 379,000 written. A
  // buffer left at a doubled capacity could hold far more than that.
  EXPECT_LE(bytes->capacity() - bytes->size(), bytes->size() / 8);
}

TEST(MessageObjectTest, RecordsAreRewrittenCanonically) {
  // The second record is a bare number: the records need only form a JSON array, and its elements
  // are not required to be objects at this level.
  auto bytes = MarshalCanonicalMessageObject(objtDay(R"([{"text":"<hi>","at":1.50e1,"id":"m1"}, 7])"));
  ASSERT_TRUE(bytes) << bytes.error().Text();
  // Keys are sorted (at, id, text), 1.50e1 is written as 15, and the angle brackets become
  // escapes. The search string runs to the end of the document, so nothing may follow the records
  // but the closing brace and newline.
  EXPECT_NE(bytes->find("  \"records\": [\n    {\n      \"at\": 15,\n      \"id\": \"m1\",\n      \"text\": "
                        "\"\\u003chi\\u003e\"\n    },\n    7\n  ]\n}\n"),
            std::string::npos)
      << *bytes;
  auto decoded = DecodePersistedMessageObject(*bytes, ExpectLogicalKey(kObjtDayKey));
  ASSERT_TRUE(decoded) << decoded.error().Text();
  // The decoder hands back the member's own text.
  EXPECT_EQ(decoded->Records.front(), '[');
  // The number is already 15 with a space after the colon, because the text is taken from the
  // canonical document and not from the records first passed in.
  EXPECT_NE(decoded->Records.find("\"at\": 15"), std::string::npos);
}

TEST(MessageObjectTest, NonCanonicalBytesDecodeButAreNotPersistedForm) {
  const std::string canonical = *MarshalCanonicalMessageObject(objtDay(R"([{"a":1,"b":2}])"));
  const LogicalKey key = ExpectLogicalKey(kObjtDayKey);
  // In order: a tab for the indent, no final newline, 1.0 for 1, swapped keys, an extra newline,
  // and an escaped letter d. The swap takes two steps: the first leaves two b members, and only
  // the last is followed by a newline instead of a comma, so the second step turns that one into
  // a.
  const std::string variants[] = {
      objtReplace(canonical, "  \"schemaVersion\"", "\t\"schemaVersion\""),
      canonical.substr(0, canonical.size() - 1),
      objtReplace(canonical, "\"a\": 1", "\"a\": 1.0"),
      objtReplace(objtReplace(canonical, "\"a\": 1,", "\"b\": 2,"), "\"b\": 2\n", "\"a\": 1\n"),
      canonical + "\n",
      objtReplace(canonical, "\"d\"", "\"\\u0064\""),
  };
  for (const auto& v : variants) {
    // The same text passes the plain decoder first, which shows that the refusal below comes from
    // the byte comparison and not from the JSON, the shape or the key.
    EXPECT_TRUE(DecodeMessageObjectWithLimits(v, key, DefaultResourceLimits())) << v;
    EXPECT_EQ(ContractErrorText(DecodePersistedMessageObject(v, key)),
              "invalid object contract: persisted Message Object is not exact canonical bytes")
        << v;
  }
}

TEST(MessageObjectTest, CanonicalizeGivesWhatAMarshalOfTheDecodeGives) {
  const std::string canonical = *MarshalCanonicalMessageObject(objtDay(R"([{"a":1,"b":[2.50,"\u0041"]}])"));
  const LogicalKey key = ExpectLogicalKey(kObjtDayKey);
  // Holds the same values as the canonical text with members reversed at each level, no white
  // space, and 2.5e0 for 2.5. It differs in order, spacing and number spelling at once.
  const std::string compact =
      R"({"records":[{"b":[2.5e0,"A"],"a":1}],"window":{"endExclusive":"2024-05-02T00:00:00+08:00",)"
      R"("start":"2024-05-01T00:00:00+08:00"},"scope":{"accountId":"acct","domain":"d"},"schemaVersion":1})";
  for (const std::string& v : {canonical, compact, objtReplace(canonical, "\"a\": 1", "\"a\": 1.0")}) {
    auto got = CanonicalizeMessageObjectWithLimits(v, key, DefaultResourceLimits());
    ASSERT_TRUE(got) << got.error().Text();
    auto decoded = DecodeMessageObjectWithLimits(v, key, DefaultResourceLimits());
    ASSERT_TRUE(decoded) << decoded.error().Text();
    // Two checks on the same bytes: this one ties the single pass to a decode followed by a
    // marshal, and the next ties both to the known canonical text, so they cannot agree on a wrong
    // result.
    EXPECT_EQ(got->Bytes, *MarshalCanonicalMessageObject(*decoded)) << v;
    EXPECT_EQ(got->Bytes, canonical) << v;
    // Object equality includes the records as text, so both decoders must hand back the same
    // spelling of the records and not merely equal values.
    EXPECT_EQ(got->Object, *decoded);
    // The same without a copy of the records: they stand in the bytes.
    auto text = CanonicalizeObjectTextWithLimits(v, key, DefaultResourceLimits());
    ASSERT_TRUE(text) << text.error().Text();
    EXPECT_EQ(text->Bytes, canonical);
    // The view starts at the opening bracket and ends at the closing one, without the member name
    // or the final newline. The inner lines keep the indentation they have in the whole document.
    EXPECT_EQ(text->Records(), R"([
    {
      "a": 1,
      "b": [
        2.5,
        "A"
      ]
    }
  ])");
    EXPECT_EQ(text->Scope, decoded->Scope);
    EXPECT_EQ(text->Window, decoded->Window);
  }
  // The canonical text is longer than the compact one: the size limit holds
  // for it as it does for a marshal.
  ResourceLimits limits = DefaultResourceLimits();
  // The limit equals the length of the compact input, so the input itself is let in and the
  // failure can come only from the longer canonical output.
  limits.MaxObjectBytes = static_cast<std::int64_t>(compact.size());
  EXPECT_EQ(ContractErrorText(CanonicalizeMessageObjectWithLimits(compact, key, limits)),
            "invalid object contract: Object exceeds " + std::to_string(compact.size()) + "-byte safety limit");
  EXPECT_EQ(ContractErrorText(CanonicalizeMessageObjectWithLimits(objtReplace(canonical, "\"acct\"", "\"other\""), key,
                                                         DefaultResourceLimits())),
            "invalid object contract: Object identity does not match logicalKey");
}

TEST(MessageObjectTest, DecodeRefusals) {
  const std::string canonical = *MarshalCanonicalMessageObject(objtDay());
  const LogicalKey key = ExpectLogicalKey(kObjtDayKey);
  const std::string p = "invalid object contract: ";
  // Each row makes one change to a valid document. Absent and null are told apart: without records
  // the field is required, while null records must be an array. The account with a leading space
  // fails the segment check, not the comparison with the key. The window cut to 13:00 is refused
  // because the key 20240501 does not match it.
  const struct {
    std::string data;
    std::string error;
  } cases[] = {
      {objtReplace(canonical, "\"schemaVersion\": 1", "\"schemaVersion\": 2"), p + "message schemaVersion must be 1"},
      {objtReplace(canonical, "\"records\": []", "\"records\": [],\n  \"extra\": 1"),
       p + "Object contains unknown or non-canonical field \"extra\""},
      {objtReplace(canonical, ",\n  \"records\": []", ""), p + "Object requires field \"records\""},
      {objtReplace(canonical, "\"records\": []", "\"records\": null"), p + "records must be an array"},
      {objtReplace(canonical, "\"records\": []", "\"records\": {}"), p + "records must be an array"},
      {objtReplace(canonical, "\"schemaVersion\": 1", "\"schemaVersion\": null"),
       p + "Object requires schemaVersion, scope, window and records"},
      {objtReplace(canonical, "\"schemaVersion\": 1", "\"schemaVersion\": \"1\""),
       p + "decode Object: json: cannot unmarshal string into field \"schemaVersion\" of type int64"},
      {objtReplace(canonical, "\"acct\"", "\"other\""), p + "Object identity does not match logicalKey"},
      {objtReplace(canonical, "\"acct\"", "\" acct\""), p + "accountId segment is empty or unsafe"},
      {objtReplace(canonical, "2024-05-02T00:00:00+08:00", "2024-05-01T13:00:00+08:00"),
       p + "Message day window does not match logicalKey"},
      {objtReplace(canonical, "\"records\": []", "\"records\": [{\"a\":1,\"a\":1}]"),
       p + "invalid JSON: duplicate object key \"a\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ContractErrorText(DecodeMessageObjectWithLimits(c.data, key, DefaultResourceLimits())), c.error)
        << c.data;
  }
  // The Message decoder is held to message keys.
  EXPECT_EQ(ContractErrorText(DecodeMessageObjectWithLimits(
                canonical, ExpectLogicalKey("conversation/d/acct/20240501_20240501"), DefaultResourceLimits())),
            p + "Object identity does not match logicalKey");
  // A value-initialised ResourceLimits is refused outright and does not mean unlimited. Callers
  // start from DefaultResourceLimits and change the one limit they need, as the tests here do.
  EXPECT_EQ(ContractErrorText(DecodeMessageObjectWithLimits(canonical, key, ResourceLimits{})),
            p + "ResourceLimits.MaxObjectBytes must be positive");
}

TEST(MessageObjectTest, SizeIsCheckedBeforeParsing) {
  const std::string canonical = *MarshalCanonicalMessageObject(objtDay());
  ResourceLimits limits = DefaultResourceLimits();
  limits.MaxObjectBytes = static_cast<std::int64_t>(canonical.size());
  const LogicalKey key = ExpectLogicalKey(kObjtDayKey);
  // The byte limit is inclusive: a document of exactly that length is accepted.
  EXPECT_TRUE(DecodePersistedMessageObjectWithLimits(canonical, key, limits));
  // One byte over, and not even JSON: the size message wins.
  const std::string over = canonical + "x";
  EXPECT_EQ(ContractErrorText(DecodePersistedMessageObjectWithLimits(over, key, limits)),
            "invalid object contract: Object exceeds " + std::to_string(canonical.size()) + "-byte safety limit");
  // The byte limit still admits this document, so the token limit is the one that stops it. Its
  // eight member names and five scalar values already come to more than ten.
  limits.MaxJSONTokens = 10;
  EXPECT_EQ(ContractErrorText(DecodePersistedMessageObjectWithLimits(canonical, key, limits)),
            "invalid object contract: invalid JSON: JSON exceeds maximum token count 10");
}

TEST(ObjectMarshalTest, ShapeWithoutKey) {
  MessageObject tail = objtDay();
  // Runs from 08:00 to 09:00, neither a full day nor a tail that starts at midnight. No key is
  // given, so the marshal refuses it by the shape rules of the Message kind alone.
  tail.Window = ObjectWindow{"2024-05-01T08:00:00+08:00", "2024-05-01T09:00:00+08:00"};
  EXPECT_EQ(ContractErrorText(MarshalCanonicalMessageObject(tail)),
            "invalid object contract: Message Object window must be a full day or a current-day open tail");
  // The very same scope and window are lawful for a Conversation, which shows that the shape rule
  // depends on the kind.
  ConversationObject conv{1, tail.Scope, tail.Window, "[]"};
  auto bytes = MarshalCanonicalConversationObject(conv);
  ASSERT_TRUE(bytes) << bytes.error().Text();
  // The key's last bucket 2024050109 goes with the exclusive end 09:00, while its first bucket
  // names only the day even though the window starts at 08:00. The key ending in 2024050108 below
  // is therefore refused.
  auto decoded = DecodePersistedConversationObject(*bytes, ExpectLogicalKey("conversation/d/acct/20240501_2024050109"));
  ASSERT_TRUE(decoded) << decoded.error().Text();
  EXPECT_EQ(*decoded, conv);
  EXPECT_EQ(ContractErrorText(
                DecodePersistedConversationObject(*bytes, ExpectLogicalKey("conversation/d/acct/20240501_2024050108"))),
            "invalid object contract: Conversation window does not match logicalKey buckets");

  // An unfinished array. The object is built without complaint, and the marshal reports it when it
  // parses the records.
  MessageObject badRecords = objtDay("[1,");
  EXPECT_EQ(ContractErrorText(MarshalCanonicalMessageObject(badRecords)),
            "invalid object contract: invalid JSON: unexpected end of JSON input");
  EXPECT_EQ(ContractErrorText(objectSchemaVersion("shard")),
            "invalid object contract: unsupported object kind \"shard\"");
}

TEST(PersistedMergedObjectTest, RoundTripAndRefusals) {
  const LogicalKey key = ExpectLogicalKey(kObjtDayKey);
  const MessageObject object = objtDay(R"([{"id":"m1"}])");
  // The fraction .000 is given on purpose: the marshal drops it, so the stored text holds 13:20:00
  // and no fraction.
  auto persisted =
      MarshalCanonicalPersistedMessageObject(object, "2024-05-01T13:20:00.000+08:00", DefaultResourceLimits());
  ASSERT_TRUE(persisted) << persisted.error().Text();
  // observedThrough is the last member, right after the records. The functions that cut or append
  // the stored tail rely on this place.
  EXPECT_NE(persisted->find("  ],\n  \"observedThrough\": \"2024-05-01T13:20:00+08:00\"\n}\n"), std::string::npos)
      << *persisted;

  auto merged = DecodePersistedMergedMessageObject(*persisted, key, DefaultResourceLimits());
  ASSERT_TRUE(merged) << merged.error().Text();
  EXPECT_EQ(merged->ObservedThrough, "2024-05-01T13:20:00+08:00");
  // Removing observedThrough gives back exactly what a plain marshal of the object writes, closing
  // brace and newline included.
  EXPECT_EQ(merged->ObjectBytes, *MarshalCanonicalMessageObject(object));
  EXPECT_EQ(merged->Object.Window, object.Window);
  // The parts view the records inside the same object bytes.
  auto parts = DecodePersistedMergedObjectParts(*persisted, key, DefaultResourceLimits());
  ASSERT_TRUE(parts) << parts.error().Text();
  EXPECT_EQ(parts->ObjectBytes, merged->ObjectBytes);
  EXPECT_EQ(parts->ObservedThrough, merged->ObservedThrough);
  EXPECT_EQ(parts->Window, object.Window);
  // RecordsAt and RecordsSize count from the start of ObjectBytes. They stay valid when the parts
  // are moved or copied, where a stored view could be left pointing at an old buffer.
  EXPECT_EQ(std::string_view(parts->ObjectBytes).substr(parts->RecordsAt, parts->RecordsSize),
            merged->Object.Records);

  const std::string p = "invalid object contract: ";
  // Some rows fail only at the final byte comparison: 13:20:00.000 is the same instant but not the
  // normalised spelling, and accountID differs from accountId in case alone. In the row with null
  // records, the old array is given to a new member x so that the text stays valid JSON, and the
  // unknown member is reported ahead of the null.
  const struct {
    std::string data;
    std::string error;
  } cases[] = {
      {objtReplace(*persisted, "13:20:00+08:00", "13:20:00.000+08:00"),
       p + "persisted Object is not exact canonical bytes"},
      {objtReplace(*persisted, "\"2024-05-01T13:20:00+08:00\"", "null"),
       p + "persisted Object is missing required fields"},
      {objtReplace(*persisted, "\"records\": [", "\"records\": null, \"x\": ["),
       p + "persisted Object contains unknown or non-canonical field \"x\""},
      {objtReplace(*persisted, ",\n  \"observedThrough\": \"2024-05-01T13:20:00+08:00\"", ""),
       p + "persisted Object requires field \"observedThrough\""},
      {objtReplace(*persisted, "\"accountId\"", "\"accountID\""),
       p + "persisted Object is not exact canonical bytes"},
      {objtReplace(*persisted, "\"domain\": \"d\",", "\"domain\": \"d\", \"x\": 1,"),
       p + "decode persisted Object: json: unknown field \"x\""},
      {objtReplace(*persisted, "2024-05-01T13:20:00+08:00", "2024-05-01 13:20:00+08:00"),
       p + "observedThrough must be RFC3339 with an explicit timezone"},
      {*MarshalCanonicalMessageObject(object), p + "persisted Object requires field \"observedThrough\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ContractErrorText(DecodePersistedMergedMessageObject(c.data, key, DefaultResourceLimits())), c.error)
        << c.data;
    EXPECT_EQ(ContractErrorText(DecodePersistedMergedObjectParts(c.data, key, DefaultResourceLimits())), c.error)
        << c.data;
    // The overload that takes over its input needs a string it may change. The copy leaves the
    // row's own text whole for the failure message.
    std::string given = c.data;
    EXPECT_EQ(ContractErrorText(DecodePersistedMergedObjectParts(std::move(given), key, DefaultResourceLimits())),
              c.error)
        << c.data;
  }
  // Bytes given up are cut in place into the same parts.
  std::string given = *persisted;
  // Taken before the move so that the result's address can be compared with it. The document is
  // far too long for a string's internal buffer, so a move hands over the heap block and its
  // address stays the same.
  const char* buffer = given.data();
  auto cut = DecodePersistedMergedObjectParts(std::move(given), key, DefaultResourceLimits());
  ASSERT_TRUE(cut) << cut.error().Text();
  EXPECT_EQ(cut->ObjectBytes, parts->ObjectBytes);
  // An equal address means the object was shortened inside the buffer it came in and no second
  // copy was allocated.
  EXPECT_EQ(cut->ObjectBytes.data(), buffer);
  EXPECT_EQ(cut->ObservedThrough, parts->ObservedThrough);
  EXPECT_EQ(cut->RecordsAt, parts->RecordsAt);
  EXPECT_EQ(cut->RecordsSize, parts->RecordsSize);
  // The object document never passes as a persisted merged one, nor the
  // reverse.
  EXPECT_EQ(ContractErrorText(DecodePersistedMessageObject(*persisted, key)),
            p + "Object contains unknown or non-canonical field \"observedThrough\"");
}

// The stored form made from canonical bytes is what a marshal of their
// object writes and what the keyed decode takes back; it refuses bytes that
// are not the key's object, or not canonical, as the persisted decode would.
TEST(PersistedMergedObjectTest, StoredFormFromCanonicalBytesIsCheckedAsAKeyedDecode) {
  const LogicalKey key = ExpectLogicalKey(kObjtDayKey);
  const MessageObject object = objtDay(R"([{"id":"m1"}])");
  const std::string canonical = *MarshalCanonicalMessageObject(object);
  // Deliberately not in normalised form, so the comparison below also shows that both ways of
  // writing the stored text normalise it alike.
  const std::string observed = "2024-05-01T13:20:00.000+08:00";
  auto keyed = MarshalPersistedFromCanonicalObject(canonical, key, observed, DefaultResourceLimits());
  ASSERT_TRUE(keyed) << keyed.error().Text();
  EXPECT_EQ(*keyed, *MarshalCanonicalPersistedMessageObject(object, observed, DefaultResourceLimits()));
  ASSERT_TRUE(DecodePersistedMergedMessageObject(*keyed, key, DefaultResourceLimits()));
  // The check reads the records where they stand.
  auto view = CheckPersistedObjectWithLimits(canonical, key, DefaultResourceLimits());
  ASSERT_TRUE(view) << view.error().Text();
  EXPECT_EQ(view->Records, "[\n    {\n      \"id\": \"m1\"\n    }\n  ]");
  // The view must lie inside the caller's own bytes. It owns nothing, so the caller has to keep
  // those bytes alive and unchanged while reading the records.
  EXPECT_GE(view->Records.data(), canonical.data());
  EXPECT_LE(view->Records.data() + view->Records.size(), canonical.data() + canonical.size());
  EXPECT_EQ(view->Scope, object.Scope);
  EXPECT_EQ(view->Window, object.Window);

  // This object and the next are valid in themselves and marshal without error. They are wrong
  // only when held against the key.
  MessageObject otherAccount = object;
  otherAccount.Scope.AccountID = "other";
  MessageObject otherDay = object;
  otherDay.Window = ObjectWindow{"2024-05-02T00:00:00+08:00", "2024-05-03T00:00:00+08:00"};
  const std::string p = "invalid object contract: ";
  // The kind comes from the key, so the same canonical bytes are refused under the kind unknown.
  // The last row feeds a stored form back in as if it were an object, which would otherwise gain a
  // second observedThrough.
  const struct {
    std::string bytes;
    LogicalKey key;
    std::string error;
  } cases[] = {
      {*MarshalCanonicalMessageObject(otherAccount), key, p + "Object identity does not match logicalKey"},
      {*MarshalCanonicalMessageObject(otherDay), key, p + "Message day window does not match logicalKey"},
      {canonical, ExpectLogicalKey("unknown/d/acct/20240501"), p + "unsupported object kind \"unknown\""},
      {objtReplace(canonical, "\"id\": \"m1\"", "\"id\":\"m1\""), key,
       p + "persisted Message Object is not exact canonical bytes"},
      {*keyed, key, p + "Object contains unknown or non-canonical field \"observedThrough\""},
  };
  for (const auto& c : cases) {
    // The writer and the bare check must give the same error for the same bytes, so a caller may
    // use either one to test an object.
    EXPECT_EQ(ContractErrorText(MarshalPersistedFromCanonicalObject(c.bytes, c.key, observed, DefaultResourceLimits())),
              c.error);
    EXPECT_EQ(ContractErrorText(CheckPersistedObjectWithLimits(c.bytes, c.key, DefaultResourceLimits())), c.error);
  }
  EXPECT_EQ(
      ContractErrorText(MarshalPersistedFromCanonicalObject(canonical, key, "yesterday", DefaultResourceLimits())),
      p + "observedThrough must be RFC3339 with an explicit timezone");
}

// Large objects are compared with their canonical text a block at a time:
// a difference in any block, the first or a later one, is found, and the
// stored form written in two parts is the joined one.
TEST(PersistedMergedObjectTest, LargeObjectsAreComparedBlockByBlock) {
  const LogicalKey key = ExpectLogicalKey(kObjtDayKey);
  std::string records = "[";
  // The ids are padded to five digits, so each of the 6000 records takes 34 bytes in canonical
  // form, and the searches below match one record each.
  for (int i = 0; i < 6000; ++i) records += fmt::format("{}{{\"id\":\"m{:05}\"}}", i == 0 ? "" : ",", i);
  records += "]";
  const MessageObject object = objtDay(records);
  const std::string canonical = *MarshalCanonicalMessageObject(object);
  // The records alone come to about 204,000 bytes against the 196,608 required here. With
  // noticeably fewer records the text would be too short for this test.
  ASSERT_GT(canonical.size(), std::size_t{3} << 16);
  const std::string observed = "2024-05-01T13:20:00.000+08:00";
  auto whole = MarshalPersistedFromCanonicalObject(canonical, key, observed, DefaultResourceLimits());
  auto tail = MarshalPersistedTailFromCanonicalObject(canonical, key, observed, DefaultResourceLimits());
  ASSERT_TRUE(whole && tail);
  // The three characters removed are the closing newline, brace and newline. The tail supplies its
  // own ending, so the two parts join without a gap or a repeat.
  EXPECT_EQ(canonical.substr(0, canonical.size() - 3) + *tail, *whole);
  ASSERT_TRUE(CheckPersistedObjectWithLimits(canonical, key, DefaultResourceLimits()));
  ASSERT_TRUE(MatchCanonicalObjectTextWithLimits(canonical, key, DefaultResourceLimits()).value().has_value());

  const std::string p = "invalid object contract: ";
  // The chosen records stand near bytes 240, 102,000 and 204,000, that is at the start, in the
  // middle and at the very end of the text.
  for (const std::string id : {"m00001", "m03000", "m05999"}) {
    // Drops the single space after the colon. The JSON value is unchanged, but the text is one
    // byte shorter and all that follows is shifted by one.
    const std::string loose = objtReplace(canonical, "\"id\": \"" + id + "\"", "\"id\":\"" + id + "\"");
    EXPECT_EQ(ContractErrorText(CheckPersistedObjectWithLimits(loose, key, DefaultResourceLimits())),
              p + "persisted Message Object is not exact canonical bytes")
        << id;
    EXPECT_EQ(ContractErrorText(MarshalPersistedTailFromCanonicalObject(loose, key, observed, DefaultResourceLimits())),
              p + "persisted Message Object is not exact canonical bytes")
        << id;
    // Not being canonical is no failure here: the call succeeds and the optional inside is empty.
    // A caller has to test both layers before it uses the view.
    auto matched = MatchCanonicalObjectTextWithLimits(loose, key, DefaultResourceLimits());
    ASSERT_TRUE(matched) << id;
    EXPECT_FALSE(matched->has_value()) << id;
    // Written out, the loose text is canonicalised to the same bytes.
    EXPECT_EQ(CanonicalizeObjectTextWithLimits(loose, key, DefaultResourceLimits())->Bytes, canonical) << id;
    std::string stored = objtReplace(*whole, "\"id\": \"" + id + "\"", "\"id\":\"" + id + "\"");
    // std::move is only a cast, so what happens to the string is up to the callee. This copy lets
    // the test confirm that a refused input is left intact, even when the difference lies in the
    // last record.
    const std::string kept = stored;
    EXPECT_EQ(ContractErrorText(DecodePersistedMergedObjectParts(std::move(stored), key, DefaultResourceLimits())),
              p + "persisted Object is not exact canonical bytes")
        << id;
    EXPECT_EQ(stored, kept) << id;
  }
}

TEST(PersistedMergedObjectTest, CuttingTheStoredFormGivesTheCanonicalBytesBack) {
  const LogicalKey key = ExpectLogicalKey(kObjtDayKey);
  // The record has a member of its own called observedThrough. The cut must take the outer member
  // at the end and leave this one, or the result would not equal the canonical bytes.
  const std::string canonical = *MarshalCanonicalMessageObject(objtDay(R"([{"id":"m1","observedThrough":"x"}])"));
  std::string stored = *MarshalPersistedFromCanonicalObject(canonical, key, "2024-05-01T13:20:00.000+08:00",
                                                            DefaultResourceLimits());
  ASSERT_TRUE(CutPersistedToCanonicalObjectUnchecked(stored));
  EXPECT_EQ(stored, canonical);
  // Texts not laid out as a stored object: left for the checksum to refuse.
  for (std::string other : {canonical, std::string("damaged"), std::string(),
                            objtReplace(*MarshalCanonicalPersistedMessageObject(objtDay("[]"), "2024-05-01T13:20:00+08:00",
                                                                                DefaultResourceLimits()),
                                        "\n}\n", "\n}\n ")}) {
    // In turn: an object with no stored tail, plain words, an empty string, and a stored form with
    // one space added after its last newline. The loop takes copies because the function edits its
    // argument in place.
    EXPECT_FALSE(CutPersistedToCanonicalObjectUnchecked(other)) << other;
  }
}

TEST(PersistedMergedObjectTest, ReaderKindMustMatchKey) {
  const ConversationObject conv{1, ObjectScope{"d", "acct"},
                                ObjectWindow{"2024-05-01T00:00:00+08:00", "2024-05-02T00:00:00+08:00"}, "[]"};
  // For a whole day both buckets are 20240501, although the window's exclusive end is 2 May. A
  // last bucket given as a day names the final day covered, unlike the hour bucket 2024050109,
  // which goes with an end of 09:00.
  const LogicalKey convKey = ExpectLogicalKey("conversation/d/acct/20240501_20240501");
  // This instant is 08:00 on 2 May at +08:00, later than the window's end, and it is accepted:
  // observedThrough may lie past the window and may use another offset.
  auto persisted = MarshalCanonicalPersistedConversationObject(conv, "2024-05-02T00:00:00Z", DefaultResourceLimits());
  ASSERT_TRUE(persisted) << persisted.error().Text();
  auto merged = DecodePersistedMergedConversationObject(*persisted, convKey, DefaultResourceLimits());
  ASSERT_TRUE(merged) << merged.error().Text();
  EXPECT_EQ(merged->Object, conv);
  // A full-day conversation window has a valid Message shape too; the
  // Message reader must still refuse the conversation key.
  EXPECT_EQ(ContractErrorText(DecodePersistedMergedMessageObject(*persisted, convKey, DefaultResourceLimits())),
            "invalid object contract: Object identity does not match logicalKey");
}

}  // namespace
}  // namespace sellbox::objectcontract
