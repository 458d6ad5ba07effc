// Pins canonicaljson.cpp through tables: limit validation order, the duplicate-key and depth check, exact
// envelopes, canonical numbers, byte-sorted names, records written from their text, SHA-256 checksum text.
// Each failure must carry the invalid-object-contract kind, checked by identity, never by text.
#include "objectcontract/canonicaljson.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "objectcontract/errorkind.hpp"
#include "objectcontract/test_support.hpp"

namespace sellbox::objectcontract {
namespace {

using testsupport::ContractErrorText;

// Three wraps are compared: one made by ContractError, the same error under a further Wrapf layer,
// and two imitations that share only the words. HasErrorKind must answer from the kind value, so
// rewording a message can't change how a failure is classified.
TEST(ErrorKindTest, WrapsAreTestedByIdentityNotText) {
  const errors::Error wrapped = ContractError("detail");
  EXPECT_EQ(wrapped.Text(), "invalid object contract: detail");
  EXPECT_TRUE(HasErrorKind(wrapped, ErrInvalidObjectContract()));
  // The extra layer changes the text to start with "outer", yet the kind underneath must still be
  // found.
  EXPECT_TRUE(HasErrorKind(errors::Wrapf("outer", wrapped), ErrInvalidObjectContract()));
  // Same text, different kind value.
  const errors::Error lookalike = NewErrorKind("invalid object contract");
  // The lookalike wrap reads exactly like a real contract error, so a comparison of strings would
  // wrongly accept it.
  EXPECT_FALSE(HasErrorKind(WrapErrorKind(lookalike, "detail"), ErrInvalidObjectContract()));
  EXPECT_FALSE(HasErrorKind(errors::New("invalid object contract: detail"), ErrInvalidObjectContract()));
}

// Each case breaks a known field so that the message shows which check ran first and whether it
// was the lower or the upper bound that failed.
TEST(ResourceLimitsTest, ValidateChecksFieldsInOrder) {
  EXPECT_TRUE(DefaultResourceLimits().Validate());
  EXPECT_TRUE(HardResourceLimits().Validate());
  // The shifts are byte counts: 16 << 20 is 16777216, or 16 MiB. Depth is 64 in both sets, so the
  // default depth already stands at its ceiling, while the other four fields have room to be
  // raised.
  EXPECT_EQ(DefaultResourceLimits(), (ResourceLimits{16 << 20, 4 << 20, 64, 500000, 10000}));
  EXPECT_EQ(HardResourceLimits(), (ResourceLimits{64 << 20, 16 << 20, 64, 2000000, 100000}));

  // 65 is the smallest depth that fails, since a value equal to the ceiling passes, as the
  // HardResourceLimits check above shows.
  ResourceLimits deep = DefaultResourceLimits();
  deep.MaxJSONDepth = 65;
  EXPECT_EQ(ContractErrorText(deep.Validate()),
            "invalid object contract: ResourceLimits.MaxJSONDepth exceeds hard ceiling 64");
  ResourceLimits noRecords = DefaultResourceLimits();
  noRecords.MaxRecords = 0;
  EXPECT_EQ(ContractErrorText(noRecords.Validate()),
            "invalid object contract: ResourceLimits.MaxRecords must be positive");
  // MaxRecords is still zero here, so two fields are now bad. MaxObjectBytes is declared first and
  // must be the one named.
  noRecords.MaxObjectBytes = 0;
  EXPECT_EQ(ContractErrorText(noRecords.Validate()),
            "invalid object contract: ResourceLimits.MaxObjectBytes must be positive");
  ResourceLimits negative = DefaultResourceLimits();
  // A negative value gets the same message as zero; there is no separate wording for it.
  negative.MaxIndexBytes = -1;
  EXPECT_EQ(ContractErrorText(negative.Validate()),
            "invalid object contract: ResourceLimits.MaxIndexBytes must be positive");
  // The all-zero struct is recognised by IsZero but refused by Validate, so code that reads zero
  // as "use the defaults" has to replace it before validating.
  EXPECT_TRUE(ResourceLimits{}.IsZero());
  EXPECT_FALSE(ResourceLimits{}.Validate());
}

// Four bytes against a limit of 4 pass and five fail, which pins the comparison as "greater than"
// rather than "greater or equal".
TEST(DocumentSizeTest, LimitIsInclusive) {
  EXPECT_TRUE(ValidateObjectStoreDocumentSize("abcd", 4, "Object"));
  EXPECT_EQ(ContractErrorText(ValidateObjectStoreDocumentSize("abcde", 4, "Object")),
            "invalid object contract: Object exceeds 4-byte safety limit");
}

// One row of the structure table: the text, the two limits it is checked under, and the full
// message expected.
struct CjtStructureCase {
  std::string data;
  std::int64_t depth;
  std::int64_t tokens;
  std::string error;  // empty: accepted
};

TEST(RejectDuplicateJSONKeysTest, Table) {
  const std::string p = "invalid object contract: ";
  const CjtStructureCase cases[] = {
      {R"({"a":1})", 64, 4, ""},
      {"[1,2,3]", 64, 4, p + "invalid JSON: JSON exceeds maximum token count 4"},
      {"[1,2,3]", 64, 5, ""},
      {"[[]]", 2, 100, ""},
      {"[[1]]", 2, 100, p + "invalid JSON: JSON exceeds maximum depth 2"},
      {"1", 1, 1, ""},
      {R"({"a":{"a":1}})", 64, 100, ""},
      {R"({"a":1,"a":2})", 64, 100, p + "invalid JSON: duplicate object key \"a\""},
      {R"({"a":1,"\u0061":2})", 64, 100, p + "invalid JSON: duplicate object key \"a\""},
      {R"([{"a":1},{"a":1}])", 64, 100, ""},
      {"{} {}", 64, 100, p + "JSON has multiple top-level values"},
      {"{} x", 64, 100, p + "invalid trailing JSON: invalid character 'x' looking for beginning of value"},
      {"{}]", 64, 100, p + "invalid trailing JSON: invalid character ']' looking for beginning of value"},
      {"{} \n\t ", 64, 100, ""},
      {"", 64, 100, p + "invalid JSON: unexpected end of JSON input"},
      {"[1,2", 64, 100, p + "invalid JSON: unexpected end of JSON input"},
      {"[1,]", 64, 100, p + "invalid JSON: invalid character ']' looking for beginning of value"},
      {R"({"a" 1})", 64, 100, p + "invalid JSON: invalid character '1' after object key"},
      {R"({1:2})", 64, 100, p + "invalid JSON: invalid character '1' looking for beginning of object key string"},
      {"[1}", 64, 100, p + "invalid JSON: invalid character '}' after array element"},
      {"[01]", 64, 100, p + "invalid JSON: invalid character '1' after scalar value"},
      {"nul", 64, 100, p + "invalid JSON: unexpected end of JSON input"},
      {"\"a\x01\"", 64, 100, p + "invalid JSON: invalid character byte 0x01 in string literal"},
      {"\"\\x\"", 64, 100, p + "invalid JSON: invalid character 'x' in string escape code"},
      {"]", 64, 100, p + "invalid JSON: invalid character ']' looking for beginning of value"},
      {"\"ok \xff\"", 64, 100, p + "JSON must be valid UTF-8"},
      {"{\"a\":1} \xc0", 64, 100, p + "JSON must be valid UTF-8"},
  };
  for (const auto& c : cases) {
    auto r = RejectDuplicateJSONKeys(c.data, c.depth, c.tokens);
    if (c.error.empty()) {
      // The streamed text is evaluated only when the expectation fails, so r.error() is not
      // touched while r holds success, where reading it would be undefined.
      EXPECT_TRUE(r) << c.data << ": " << r.error().Text();
    } else {
      EXPECT_EQ(ContractErrorText(r), c.error) << c.data;
    }
  }
}

// With a limit of 64 the 65th bracket ends the run. With the limit at 1 << 30 all 200000 brackets
// are read, so a checker using one call frame per level would risk exhausting the stack here
// instead of returning an error.
TEST(RejectDuplicateJSONKeysTest, DeepNestingIsRefusedWithoutRecursion) {
  const std::string deep(200000, '[');
  EXPECT_EQ(ContractErrorText(RejectDuplicateJSONKeys(deep, 64, 2000000)),
            "invalid object contract: invalid JSON: JSON exceeds maximum depth 64");
  // A limit far beyond the input still ends cleanly at the missing brackets.
  EXPECT_EQ(ContractErrorText(RejectDuplicateJSONKeys(deep, 1 << 30, 1 << 30)),
            "invalid object contract: invalid JSON: unexpected end of JSON input");
}

// 1e400 is beyond the range of a double and -0 would lose its sign as an integer, so both show
// that the text itself is kept. The repeated "a" is accepted without a fault, which is why
// duplicates have to be rejected in a separate step beforehand.
TEST(DecodeStrictJSONTest, UntypedKeepsNumbersAsText) {
  auto v = DecodeStrictJSON(R"({"a": 1.50, "b": [1e400, -0], "a": 2})");
  ASSERT_TRUE(v) << v.error().Text();
  EXPECT_EQ(jsonstrict::NumberText((*v)["a"]), "2");  // later duplicate wins
  EXPECT_EQ(jsonstrict::NumberText((*v)["b"][0]), "1e400");
  EXPECT_EQ(jsonstrict::NumberText((*v)["b"][1]), "-0");
  // Three members were written, but the repeated name leaves two.
  EXPECT_EQ(v->size(), 2u);
}

TEST(DecodeExactObjectFieldsTest, Table) {
  static constexpr std::string_view kAllowed[] = {"schemaVersion", "records"};
  static constexpr std::string_view kRequired[] = {"schemaVersion", "records"};
  // The members come in the opposite order to the lists, which must not matter. The value of
  // "records" keeps its inner space, proving that it is the source text and not a rewritten form.
  auto ok = DecodeExactObjectFields(R"({"records": [1, 2], "schemaVersion": 1})", kAllowed, kRequired, "Object");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->at("records"), "[1, 2]");
  EXPECT_EQ(ok->at("schemaVersion"), "1");

  const std::string p = "invalid object contract: Object must be a JSON object";
  // A null is refused even with spaces around it, and without the decoder detail that the array
  // and the truncated object below carry.
  EXPECT_EQ(ContractErrorText(DecodeExactObjectFields(" null ", kAllowed, kRequired, "Object")), p);
  EXPECT_EQ(ContractErrorText(DecodeExactObjectFields("[]", kAllowed, kRequired, "Object")),
            p + ": json: cannot unmarshal array into an object");
  EXPECT_EQ(ContractErrorText(DecodeExactObjectFields("{", kAllowed, kRequired, "Object")),
            p + ": unexpected end of JSON input");
  // Two faults are present, an unknown "SchemaVersion" and a missing "schemaVersion". The unknown
  // name must be reported, as that tells the reader about the wrong case directly.
  EXPECT_EQ(ContractErrorText(DecodeExactObjectFields(R"({"SchemaVersion": 1, "records": []})", kAllowed, kRequired,
                                                    "Object")),
            "invalid object contract: Object contains unknown or non-canonical field \"SchemaVersion\"");
  EXPECT_EQ(ContractErrorText(DecodeExactObjectFields(R"({"records": []})", kAllowed, kRequired, "Object")),
            "invalid object contract: Object requires field \"schemaVersion\"");
}

TEST(ValidateExactObjectEnvelopeTest, NestedMembersAreExact) {
  const std::string good =
      R"({"schemaVersion":1,"scope":{"domain":"d","accountId":"a"},"window":{"start":"s","endExclusive":"e"},"records":[]})";
  EXPECT_TRUE(validateExactObjectEnvelope(good));
  std::string badScope = good;
  // Only the case of the last letter changes; nine characters replace nine, so the rest of the
  // envelope stays valid.
  badScope.replace(badScope.find("accountId"), 9, "accountID");
  EXPECT_EQ(ContractErrorText(validateExactObjectEnvelope(badScope)),
            "invalid object contract: Object.scope contains unknown or non-canonical field \"accountID\"");
  std::string badWindow = good;
  // The 18 characters are the whole "endExclusive" member with its value. The window then has both
  // an unknown and a missing member, and the unknown one is named.
  badWindow.replace(badWindow.find(R"("endExclusive":"e")"), 18, R"("x":1)");
  EXPECT_EQ(ContractErrorText(validateExactObjectEnvelope(badWindow)),
            "invalid object contract: Object.window contains unknown or non-canonical field \"x\"");
  // The empty window is faulty too, but scope is checked before it and so decides the message.
  EXPECT_EQ(ContractErrorText(validateExactObjectEnvelope(R"({"schemaVersion":1,"scope":null,"window":{},"records":[]})")),
            "invalid object contract: Object.scope must be a JSON object");
}

// Accepted rows move the decimal point by the exponent and then trim: -1.50e1 becomes -15.0 and
// then -15, and 120e-1 becomes 12.0 and then 12. Any zero loses its sign and exponent.
TEST(CanonicalizeJSONNumberTest, Table) {
  const std::string zeros253(253, '0');
  const struct {
    std::string in;
    std::string out;
  } accepted[] = {
      {"0.5", "0.5"},       {"0.050", "0.05"},   {"1.0", "1"},       {"-1.50e1", "-15"}, {"1.50", "1.5"},
      {"1e3", "1000"},      {"1E+2", "100"},     {"1.5e-3", "0.0015"}, {"120e-1", "12"}, {"-0.0", "0"},
      {"100", "100"},       {"0", "0"},          {"-0", "0"},        {"0e5", "0"},      {"123.456e1", "1234.56"},
      {"1e-254", "0." + zeros253 + "1"},         {"1e255", "1" + std::string(255, '0')},
      {"-12.5e-1", "-1.25"}, {"5e-0", "5"},
  };
  for (const auto& c : accepted) {
    auto r = canonicalizeJSONNumber(c.in);
    ASSERT_TRUE(r) << c.in << ": " << r.error().Text();
    EXPECT_EQ(*r, c.out) << c.in;
  }
  // Both rows sit exactly on the output limit: "0." with 253 zeros and a 1 is 2 + 253 + 1 = 256
  // characters, and a 1 with 255 zeros is 256.
  EXPECT_EQ(canonicalizeJSONNumber("1e-254")->size(), 256u);
  EXPECT_EQ(canonicalizeJSONNumber("1e255")->size(), 256u);

  const std::string p = "invalid object contract: ";
  // The two limits have different messages. 1e256 has a permitted exponent but needs 257
  // characters, and -1e255 reaches 257 through its sign; 1e257 already fails on the exponent. The
  // twenty-digit exponent doesn't fit 64 bits and must be refused, not wrapped round to a small
  // one. Empty input is reported as a size fault, not as bad syntax.
  const struct {
    std::string in;
    std::string error;
  } refused[] = {
      {"1e-255", p + "canonical JSON number exceeds size limit"},
      {"-1e255", p + "canonical JSON number exceeds size limit"},
      {"1e256", p + "canonical JSON number exceeds size limit"},
      {"1e257", p + "JSON number exponent exceeds canonical limit"},
      {"1e-99999999999999999999", p + "JSON number exponent exceeds canonical limit"},
      {"", p + "JSON number exceeds canonical size limit"},
      {std::string(257, '1'), p + "JSON number exceeds canonical size limit"},
      {"1.", p + "invalid JSON number \"1.\""},
  };
  for (const auto& c : refused) EXPECT_EQ(ContractErrorText(canonicalizeJSONNumber(c.in)), c.error) << c.in;
}

TEST(MarshalCanonicalJSONTest, Bytes) {
  // The result is dereferenced unchecked, so mk may be given only text that decodes.
  const auto mk = [](std::string_view text) { return *DecodeStrictJSON(text); };
  EXPECT_EQ(*MarshalCanonicalJSON(mk("[]")), "[]\n");
  EXPECT_EQ(*MarshalCanonicalJSON(mk("{}")), "{}\n");
  EXPECT_EQ(*MarshalCanonicalJSON(mk(R"({"b":1,"a":2})")), "{\n  \"a\": 2,\n  \"b\": 1\n}\n");
  // The same value as above, now with its members left as they were written.
  EXPECT_EQ(*MarshalCanonicalJSON(mk(R"({"b":1,"a":2})"), CanonicalMemberOrder::Stored),
            "{\n  \"b\": 1,\n  \"a\": 2\n}\n");
  EXPECT_EQ(*MarshalCanonicalJSON(mk(R"({"x":[1.50,{"z":[],"y":{}},true,null,"s"]})")),
            "{\n  \"x\": [\n    1.5,\n    {\n      \"y\": {},\n      \"z\": []\n    },\n    true,\n    null,\n"
            "    \"s\"\n  ]\n}\n");
  // Names sort by their bytes before escaping: "<" (0x3c) before "a", "\u00e9" after "z".
  EXPECT_EQ(*MarshalCanonicalJSON(mk(R"({"z":1,"\u00e9":2,"<":3})")),
            "{\n  \"\\u003c\": 3,\n  \"z\": 1,\n  \"\xc3\xa9\": 2\n}\n");
  // Angle brackets, the ampersand and U+2028 and U+2029 are escaped although JSON allows them raw,
  // while 0x7f, the slash and other non-ASCII text pass through. Changing any of these choices
  // changes the stored bytes.
  EXPECT_EQ(*MarshalCanonicalJSON(jsonstrict::Value(std::string("<>&\"\\\b\f\n\r\t\x01\x1f\x7f\xe2\x80\xa8\xe2\x80\xa9/\xc3\xa9"))),
            "\"\\u003c\\u003e\\u0026\\\"\\\\\\b\\f\\n\\r\\t\\u0001\\u001f\x7f\\u2028\\u2029/\xc3\xa9\"\n");
  // Native numbers are written canonically too.
  jsonstrict::Value native = jsonstrict::Value::array({1.5e-3, 42, -7, 1e21});
  // 1e21 has to come out as 22 plain digits, never in exponent form.
  EXPECT_EQ(*MarshalCanonicalJSON(native), "[\n  0.0015,\n  42,\n  -7,\n  1000000000000000000000\n]\n");

  EXPECT_EQ(ContractErrorText(MarshalCanonicalJSON(jsonstrict::Value(std::string("\xff")))),
            "invalid object contract: marshal canonical JSON: string is not valid UTF-8");
  EXPECT_EQ(ContractErrorText(MarshalCanonicalJSON(jsonstrict::Value(std::nan("")))),
            "invalid object contract: marshal canonical JSON: unsupported value: nan");
  // The contract prefix appears twice because the number's error is already a contract error when
  // the marshaller wraps it. 1e300 would fit a double; it is the exponent limit of 256 that
  // refuses it.
  EXPECT_EQ(ContractErrorText(MarshalCanonicalJSON(mk("[1e300]"))),
            "invalid object contract: marshal canonical JSON: invalid object contract: JSON number exponent exceeds "
            "canonical limit");
}

// Writing, reading back and writing again must give identical bytes, otherwise a document would
// change merely by being stored twice. The sample mixes unsorted names, an escaped line separator,
// a number with an exponent and empty containers.
TEST(MarshalCanonicalJSONTest, OutputPassesTheStructuralCheckAndIsStable) {
  const std::string text = R"([{"b":[1,2,{"c":"\u2028<"}],"a":-0.10e2},"x",[[]],{}])";
  auto once = MarshalCanonicalJSON(*DecodeStrictJSON(text));
  ASSERT_TRUE(once);
  EXPECT_TRUE(RejectDuplicateJSONKeys(*once, 64, 1000));
  auto twice = MarshalCanonicalJSON(*DecodeStrictJSON(*once));
  ASSERT_TRUE(twice);
  EXPECT_EQ(*once, *twice);
  EXPECT_EQ(once->find('\r'), std::string::npos);
}

// The records are written straight from their text: the bytes must be
// those of the decoded tree, nested where they stand, whatever order the
// members come in.
TEST(AppendCanonicalRecordsTest, Table) {
  // The text "head" stands for a document already begun, so a result that replaced it instead of
  // appending would show. Its four bytes are subtracted wherever lengths are compared below.
  const auto append = [](std::string_view records, int level,
                         const ResourceLimits& limits) -> std::expected<std::string, errors::Error> {
    std::string out = "head";
    if (auto r = AppendCanonicalRecords(out, records, level, limits); !r) return std::unexpected(r.error());
    return out;
  };
  for (const char* text : {"[]", " [ ] ", R"([{"n":1.50,"id":"b"},{"id":"a"},{"id":"a"}])",
                           R"([{"z":{"y":[{"b":1,"a":[]}],"x":{}},"a":"\u2028<\ud800","m":[1e2,-0.0,true,null]}])",
                           R"([[{"b":"\"","a":"\\"}],{"c":{"b":2,"a":1},"b":[{"d":4,"c":3}]}])"}) {
    // The expected text takes the other route, through a decoded tree; the lone surrogate and the
    // escaped quote and backslash in the samples must come out the same both ways.
    const std::string tree = *MarshalCanonicalJSON(*DecodeStrictJSON(text));
    for (const int level : {0, 1, 3}) {
      std::string want = "head";
      ASSERT_TRUE(AppendCanonicalJSON(want, *DecodeStrictJSON(tree), level));
      EXPECT_EQ(append(text, level, DefaultResourceLimits()).value_or("failed"), want) << text << " at " << level;
      // A document reserved to the hint never has to grow.
      EXPECT_GE(CanonicalRecordsSizeHint(text, level), want.size() - 4) << text << " at " << level;
      // The hint must also hold for input that is already indented, whose text contains spaces and
      // line feeds of its own.
      EXPECT_GE(CanonicalRecordsSizeHint(tree, level), want.size() - 4) << text << " at " << level;
    }
  }
  {
    // Nor does it reserve much more than a day of messages takes.
    std::string many = "[";
    for (int i = 0; i < 500; ++i) {
      if (i > 0) many += ',';
      many += R"({"sentAt":"2026-01-02T03:04:05+08:00","messageId":")" + std::to_string(i) +
              R"(","content":"hello \"there\"","sender":{"role":"buyer","id":7},"attachments":[]})";
    }
    many += ']';
    for (const int level : {0, 1}) {
      // Should the append fail, the empty string makes this subtraction wrap to a huge size, so
      // the comparison with the hint fails too instead of passing unnoticed.
      const std::size_t written = append(many, level, DefaultResourceLimits()).value_or("").size() - 4;
      const std::size_t hint = CanonicalRecordsSizeHint(many, level);
      EXPECT_GE(hint, written) << level;
      // At most a twentieth, 5 percent, may be reserved in excess: 100000 written bytes allow a
      // hint of up to 105000.
      EXPECT_LE(hint, written + written / 20) << level;
    }
  }
  // At level 1 the records are indented by four spaces and the closing bracket by two. The opening
  // bracket gets no indentation, since it follows whatever the caller has already written on that
  // line.
  auto kept = append(R"([{"n":1.50,"id":"b"},{"id":"a"},{"id":"a"}])", 1, DefaultResourceLimits());
  ASSERT_TRUE(kept);  // order and duplicates stay
  EXPECT_EQ(*kept,
            "head[\n    {\n      \"id\": \"b\",\n      \"n\": 1.5\n    },\n    {\n      \"id\": \"a\"\n    },\n"
            "    {\n      \"id\": \"a\"\n    }\n  ]");

  const std::string p = "invalid object contract: ";
  // Empty text gives this message too, and not "unexpected end of JSON input", so the array test
  // has to come before the structural check.
  for (const std::string_view bad : {"null", " null ", "{}", "", "\"x\""}) {
    EXPECT_EQ(ContractErrorText(append(bad, 0, DefaultResourceLimits())), p + "records must be an array") << bad;
  }
  ResourceLimits small = DefaultResourceLimits();
  small.MaxObjectBytes = 3;
  // The limit applies to the source text: the space makes "[1 ]" four bytes long, and without it
  // the three bytes would fit.
  EXPECT_EQ(ContractErrorText(append("[1 ]", 0, small)), p + "Object.records exceeds 3-byte safety limit");
  small = DefaultResourceLimits();
  // [1,2] holds four tokens, two brackets and two numbers, so a limit of 3 is one short.
  small.MaxJSONTokens = 3;
  EXPECT_EQ(ContractErrorText(append("[1,2]", 0, small)), p + "invalid JSON: JSON exceeds maximum token count 3");
  EXPECT_EQ(ContractErrorText(append(R"([{"a":1,"a":2}])", 0, DefaultResourceLimits())),
            p + "invalid JSON: duplicate object key \"a\"");
  // A failure leaves what was written before as it was.
  std::string out = "head";
  // The bad number lies inside an object within the array, so the fault may be met after output
  // has started; nothing of that may remain behind "head".
  EXPECT_EQ(ContractErrorText(AppendCanonicalRecords(out, R"([{"b":1,"a":1e999}])", 0, DefaultResourceLimits())),
            p + "JSON number exponent exceeds canonical limit");
  EXPECT_EQ(out, "head");
}

// Prefix, length and digits are each broken alone: upper-case hex, 63 digits, 65 digits, an
// upper-case prefix, and a "g" in text of the right length.
TEST(IsSHA256ChecksumTest, Table) {
  const std::string hex64 = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  EXPECT_TRUE(IsSHA256Checksum("sha256:" + hex64));
  std::string upper = hex64;
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF. Digits are left as they are; only a to f change.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_FALSE(IsSHA256Checksum("sha256:" + upper));
  EXPECT_FALSE(IsSHA256Checksum("sha256:" + hex64.substr(1)));
  EXPECT_FALSE(IsSHA256Checksum("sha256:" + hex64 + "0"));
  EXPECT_FALSE(IsSHA256Checksum("SHA256:" + hex64));
  EXPECT_FALSE(IsSHA256Checksum("sha256:" + hex64.substr(1) + "g"));
}

}  // namespace
}  // namespace sellbox::objectcontract
