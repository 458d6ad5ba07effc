/*
 * Pins the exact text the object marshals write and the exact error each decoder gives for a
 * broken document. One test compares a bare object and a richly filled persisted one with literal
 * text. The other marshals a one-day message twice, as a plain object document and as a persisted
 * one with observedThrough, then applies the same small text edits to both. Each edited pair goes
 * through the plain decoder and the persisted merged decoder, whose wording differs for many of
 * the same faults. The day built for the object must agree with the logical key, or the unedited
 * case would already fail.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "objectcontract/objects.hpp"

namespace sellbox::objectcontract {
namespace {

// Changes the first match only. When the text is not found the test is marked failed but runs on
// with the string unchanged, since a helper that returns a value cannot use an ASSERT macro.
std::string ogSwap(std::string s, std::string_view from, std::string_view to) {
  const auto at = s.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

// Falls back to an empty key after a failed parse, so the expectation reports the failure without
// an empty expected being dereferenced.
LogicalKey ogKey() {
  auto key = ParseLogicalKey("message/d/acct/20240501");
  EXPECT_TRUE(key);
  return key ? *key : LogicalKey{};
}

// The scope d/acct and the window from midnight to midnight at +08:00 are what the key's 20240501
// stands for; change one and the other must follow. The records text is passed on unchecked.
MessageObject ogDay(std::string records) {
  return MessageObject{1, ObjectScope{"d", "acct"},
                       ObjectWindow{"2024-05-01T00:00:00+08:00", "2024-05-02T00:00:00+08:00"}, std::move(records)};
}

TEST(ObjectGoldenTest, BytesWrittenForFullAndMinimalObjects) {
  auto minimal = MarshalCanonicalMessageObject(ogDay("[]"));
  ASSERT_TRUE(minimal) << minimal.error().Text();
  EXPECT_EQ(*minimal, R"({
  "schemaVersion": 1,
  "scope": {
    "domain": "d",
    "accountId": "acct"
  },
  "window": {
    "start": "2024-05-01T00:00:00+08:00",
    "endExclusive": "2024-05-02T00:00:00+08:00"
  },
  "records": []
}
)");
  // Each odd spelling here has its own canonical form below: the quote in the domain is escaped,
  // keys a and b (and y and z) are sorted, 1.50e1 becomes 15, the escaped e-acute becomes plain
  // UTF-8, and the less-than sign becomes an escape. The empty array stays on one line even inside
  // a record.
  ConversationObject conv{1, ObjectScope{"d\"q", "acct"},
                          ObjectWindow{"2024-05-01T00:00:00+08:00", "2024-05-01T09:00:00+08:00"},
                          R"([{"b":[],"a":{"z":1.50e1,"y":"\u00e9<"}}])"};
  // The trailing zeros of the fraction go, so 59.900 is written as 59.9, while the +08:00 offset
  // is kept.
  auto full =
      MarshalCanonicalPersistedConversationObject(conv, "2024-05-01T08:59:59.900+08:00", DefaultResourceLimits());
  ASSERT_TRUE(full) << full.error().Text();
  EXPECT_EQ(*full, R"({
  "schemaVersion": 1,
  "scope": {
    "domain": "d\"q",
    "accountId": "acct"
  },
  "window": {
    "start": "2024-05-01T00:00:00+08:00",
    "endExclusive": "2024-05-01T09:00:00+08:00"
  },
  "records": [
    {
      "a": {
        "y": "é\u003c",
        "z": 15
      },
      "b": []
    }
  ],
  "observedThrough": "2024-05-01T08:59:59.9+08:00"
}
)");
}

// Both decoders are held to whole messages, so a reworded error or a change in which fault is
// found first shows up here.
TEST(ObjectGoldenTest, DecodeFaults) {
  const LogicalKey key = ogKey();
  // The edits below search for text with the marshal's own spacing and line breaks, so the
  // multi-line search strings in the table depend on this layout.
  const std::string object = *MarshalCanonicalMessageObject(ogDay(R"([{"id":"m1"}])"));
  const std::string persisted = *MarshalCanonicalPersistedMessageObject(
      ogDay(R"([{"id":"m1"}])"), "2024-05-01T13:20:00+08:00", DefaultResourceLimits());
  // The first edit is from and to; from2 and to2 add a second one and stay empty for most rows. An
  // empty search string means no edit.
  struct Case {
    const char* name;
    std::string from;
    std::string to;
    std::string object;     // DecodeMessageObjectWithLimits; "" = decodes
    std::string persisted;  // DecodePersistedMergedMessageObject
    std::string from2 = {};
    std::string to2 = {};
  };
  const std::string p = "invalid object contract: ";
  // Rows with two faults pin which is reported. With schemaVersion as text and start as a number,
  // both decoders name schemaVersion. With observedThrough also a number, the persisted decoder
  // names observedThrough, though it stands last in the document. A duplicate domain key is
  // reported ahead of the wrong type of its first value.
  const std::vector<Case> cases = {
      {"as written", "", "", "", ""},
      {"version text", R"("schemaVersion": 1)", R"("schemaVersion": "1")",
       p + R"(decode Object: json: cannot unmarshal string into field "schemaVersion" of type int64)",
       p + R"(decode persisted Object: json: cannot unmarshal string into field "schemaVersion" of type int64)"},
      {"version fraction", R"("schemaVersion": 1)", R"("schemaVersion": 1.5)",
       p + R"(decode Object: json: cannot unmarshal number 1.5 into field "schemaVersion" of type int64)",
       p + R"(decode persisted Object: json: cannot unmarshal number 1.5 into field "schemaVersion" of type int64)"},
      {"version big", R"("schemaVersion": 1)", R"("schemaVersion": 1e400)",
       p + R"(decode Object: json: cannot unmarshal number 1e400 into field "schemaVersion" of type int64)",
       p + R"(decode persisted Object: json: cannot unmarshal number 1e400 into field "schemaVersion" of type int64)"},
      {"version null", R"("schemaVersion": 1)", R"("schemaVersion": null)",
       p + R"(Object requires schemaVersion, scope, window and records)",
       p + R"(persisted Object is missing required fields)"},
      {"scope no object", R"({
    "domain": "d",
    "accountId": "acct"
  })",
       "5", p + R"(Object.scope must be a JSON object: json: cannot unmarshal number into an object)",
       p + R"(decode persisted Object: json: cannot unmarshal number into a record)"},
      {"scope null", R"({
    "domain": "d",
    "accountId": "acct"
  })",
       "null", p + R"(Object.scope must be a JSON object)", p + R"(persisted Object is missing required fields)"},
      {"window list", R"({
    "start": "2024-05-01T00:00:00+08:00",
    "endExclusive": "2024-05-02T00:00:00+08:00"
  })",
       "[]", p + R"(Object.window must be a JSON object: json: cannot unmarshal array into an object)",
       p + R"(decode persisted Object: json: cannot unmarshal array into a record)"},
      {"window null", R"({
    "start": "2024-05-01T00:00:00+08:00",
    "endExclusive": "2024-05-02T00:00:00+08:00"
  })",
       "null", p + R"(Object.window must be a JSON object)", p + R"(persisted Object is missing required fields)"},
      {"domain number", R"("domain": "d")", R"("domain": 5)",
       p + R"(decode Object: json: cannot unmarshal number into field "domain" of type string)",
       p + R"(decode persisted Object: json: cannot unmarshal number into field "domain" of type string)"},
      {"domain null", R"("domain": "d")", R"("domain": null)", p + R"(domain segment is empty or unsafe)",
       p + R"(domain segment is empty or unsafe)"},
      {"start bool", R"("start": "2024-05-01T00:00:00+08:00")", R"("start": true)",
       p + R"(decode Object: json: cannot unmarshal bool into field "start" of type string)",
       p + R"(decode persisted Object: json: cannot unmarshal bool into field "start" of type string)"},
      {"end null", R"("endExclusive": "2024-05-02T00:00:00+08:00")", R"("endExclusive": null)",
       p + R"(window.endExclusive is required and canonical)", p + R"(window.endExclusive is required and canonical)"},
      {"scope key in another case", R"("accountId")", R"("AccountId")",
       p + R"(Object.scope contains unknown or non-canonical field "AccountId")",
       p + R"(persisted Object is not exact canonical bytes)"},
      {"unknown key in window", R"("start": "2024-05-01T00:00:00+08:00")",
       R"("start": "2024-05-01T00:00:00+08:00", "x": 1)",
       p + R"(Object.window contains unknown or non-canonical field "x")",
       p + R"(decode persisted Object: json: unknown field "x")"},
      {"duplicate key in scope", R"("domain": "d")", R"("domain": 5, "domain": "d")",
       p + R"(invalid JSON: duplicate object key "domain")", p + R"(invalid JSON: duplicate object key "domain")"},
      {"two wrong members", R"("schemaVersion": 1)", R"("schemaVersion": "1")",
       p + R"(decode Object: json: cannot unmarshal string into field "schemaVersion" of type int64)",
       p + R"(decode persisted Object: json: cannot unmarshal string into field "schemaVersion" of type int64)",
       R"("start": "2024-05-01T00:00:00+08:00")", R"("start": 5)"},
      {"observed number", R"("observedThrough": "2024-05-01T13:20:00+08:00")", R"("observedThrough": 5)", "",
       p + R"(decode persisted Object: json: cannot unmarshal number into field "observedThrough" of type string)"},
      {"observed number and version text", R"("schemaVersion": 1)", R"("schemaVersion": "1")",
       p + R"(decode Object: json: cannot unmarshal string into field "schemaVersion" of type int64)",
       p + R"(decode persisted Object: json: cannot unmarshal number into field "observedThrough" of type string)",
       R"("observedThrough": "2024-05-01T13:20:00+08:00")", R"("observedThrough": 5)"},
      {"records null", "\"records\": [\n    {\n      \"id\": \"m1\"\n    }\n  ]", R"("records": null)",
       p + R"(records must be an array)", p + R"(persisted Object is missing required fields)"},
  };
  for (const auto& c : cases) {
    // Each change applies where the document has it (observedThrough is
    // only in the persisted one).
    const auto edit = [&](std::string doc) {
      // The second edit works on the result of the first. Looking for the text beforehand keeps
      // ogSwap from failing the test when the plain object lacks observedThrough.
      for (const auto& [from, to] : {std::pair{c.from, c.to}, std::pair{c.from2, c.to2}}) {
        if (!from.empty() && doc.find(from) != std::string::npos) doc = ogSwap(doc, from, to);
      }
      return doc;
    };
    // The persisted document has all the members, so an edit that leaves it unchanged means a
    // search string that matches nothing, and the row would be testing the unedited text.
    EXPECT_TRUE(c.from.empty() || edit(persisted) != persisted) << c.name;
    auto gotObject = DecodeMessageObjectWithLimits(edit(object), key, DefaultResourceLimits());
    // Success is turned into an empty string, which lets one comparison cover both the rows that
    // decode and those that fail.
    EXPECT_EQ(gotObject ? std::string() : gotObject.error().Text(), c.object) << c.name;
    auto gotPersisted = DecodePersistedMergedMessageObject(edit(persisted), key, DefaultResourceLimits());
    EXPECT_EQ(gotPersisted ? std::string() : gotPersisted.error().Text(), c.persisted) << c.name;
  }
  // What a marshal wrote reads back as it was.
  auto back = DecodePersistedMergedMessageObject(persisted, key, DefaultResourceLimits());
  ASSERT_TRUE(back) << back.error().Text();
  // The records come back in the layout they have inside the document, indentation included, not
  // as the compact text given to the marshal. Equality compares that text byte for byte.
  EXPECT_EQ(back->Object, ogDay(R"([
    {
      "id": "m1"
    }
  ])"));
  EXPECT_EQ(back->ObservedThrough, "2024-05-01T13:20:00+08:00");
  EXPECT_EQ(back->ObjectBytes, object);
}

}  // namespace
}  // namespace sellbox::objectcontract
