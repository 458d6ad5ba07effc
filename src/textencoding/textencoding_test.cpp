// Pins text decoding to UTF-8: lenient detection of UTF-16 and legacy code pages and its thresholds, strict
// JSON decoding, the WHATWG GB18030 mapping, text extensions, and bytes read in a form written back the same.
// UTF-16 inputs are built from ASCII by utf16le/utf16be; FileTest writes and reads files in a scoped temp dir.
#include "strutil/scoped_temp_dir.hpp"
#include "strutil/temp_dir_test.hpp"
#include "textencoding/textencoding.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

namespace sellbox::textencoding {
namespace {

using namespace std::string_literals;

// Appends a zero high byte after each character, which is correct UTF-16 only for ASCII input. No
// mark is added, so callers prepend one when a case needs it.
std::string utf16le(std::string_view ascii) {
  std::string out;
  for (char c : ascii) out += std::string{c, '\0'};
  return out;
}

std::string utf16be(std::string_view ascii) {
  std::string out;
  for (char c : ascii) out += std::string{'\0', c};
  return out;
}

// Inputs with embedded zero bytes carry the `s` suffix, because a plain literal converted to
// std::string would stop at the first zero. The surrogate pair case holds the units D83D and DE00:
// 0x10000 + (0x3D << 10) + 0x200 = U+1F600, which is F0 9F 98 80 in UTF-8.
TEST(DecodeToUTF8Test, LenientCases) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  } cases[] = {
      {"utf8 mark removed, rest not validated",
       "\xEF\xBB\xBF"
       "a\xFF",
       "a\xFF"},
      {"utf16le mark", "\xFF\xFE" + utf16le("{}"), "{}"},
      {"utf16be mark", "\xFE\xFF" + utf16be("ok"), "ok"},
      {"surrogate pair", "\xFF\xFE\x3D\xD8\x00\xDE"s, "\xF0\x9F\x98\x80"},
      {"lone high surrogate", "\xFF\xFE\x3D\xD8\x41\x00"s,
       "\xEF\xBF\xBD"
       "A"},
      {"lone low surrogate", "\xFE\xFF\xDC\x00"s, "\xEF\xBF\xBD"},
      {"no mark, 8 bytes little endian", utf16le("abcd"), "abcd"},
      {"no mark, 8 bytes big endian", utf16be("abcd"), "abcd"},
      {"4 bytes is below the detection minimum", "{\0}\0"s, "{\0}\0"s},
      {"invalid utf8 passes", "\xD6\xD0\xCE\xC4", "\xD6\xD0\xCE\xC4"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    auto got = DecodeToUTF8(c.in);
    // ASSERT leaves the test before the dereference below, which would be undefined on an error
    // result.
    ASSERT_TRUE(got) << c.name << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

// What a file's bytes decode to comes back as the same bytes once encoded in
// the form they were read from.
TEST(TextFormTest, EncodingInTheReadFormGivesTheBytesBack) {
  // Mixes ASCII, two three-byte characters and one four-byte character, so the UTF-16 trips below
  // need both single units and a surrogate pair.
  const std::string text = "sku,\xE6\x8A\xA5\xE5\x91\x8A \xF0\x9F\x98\x80\nnext line\n";
  struct Case {
    const char* name;
    std::string bytes;
    TextForm form;
  } cases[] = {
      {"as is", text, TextForm::AsIs},
      {"utf8 mark", "\xEF\xBB\xBF" + text, TextForm::UTF8Mark},
      {"utf16le mark", "\xFF\xFE" + utf16le("a,b\nplain line\n"), TextForm::UTF16LEMark},
      {"utf16be mark", "\xFE\xFF" + utf16be("a,b\nplain line\n"), TextForm::UTF16BEMark},
      {"utf16le, no mark", utf16le("a,b\nplain line\n"), TextForm::UTF16LE},
      {"utf16be, no mark", utf16be("a,b\nplain line\n"), TextForm::UTF16BE},
      {"gb18030 bytes stay as they are", "\xC4\xE3\xBA\xC3", TextForm::AsIs},
  };
  for (const auto& c : cases) {
    // The form is checked before the round trip, since encoding in a wrongly told form could not
    // give the same bytes back.
    EXPECT_EQ(TextFormOf(c.bytes), c.form) << c.name;
    const auto decoded = DecodeToUTF8(c.bytes);
    ASSERT_TRUE(decoded) << c.name;
    EXPECT_EQ(EncodeInForm(*decoded, c.form), c.bytes) << c.name;
  }
  // Characters past the basic plane and wide ones survive the trip through UTF-16.
  for (TextForm form : {TextForm::UTF16LEMark, TextForm::UTF16BE}) {
    // The unmarked big-endian form relies on detection. Of the 20 code units, the 16 ASCII ones
    // have a zero high byte, while the low surrogate DE00 puts a single zero on the opposite side,
    // within the limit of 20/20 = 1.
    EXPECT_EQ(*DecodeToUTF8(EncodeInForm(text, form)), text);
  }
}

TEST(DecodeToUTF8Test, DetectionThresholds) {
  // 40 code units: the opposite-side limit is 40/20 = 2 zero bytes.
  std::string oneStray = utf16le(std::string(40, 'a'));
  // Byte 0 is the low byte of the first unit, so this zero falls on the side where the letters
  // are: one stray, under the limit of 2.
  oneStray[0] = '\0';
  std::string threeStray = oneStray;
  // Bytes 2 and 4 are the low bytes of the next two units, which raises the strays to three, one
  // over the limit.
  threeStray[2] = threeStray[4] = '\0';
  auto detected = DecodeToUTF8(oneStray);
  ASSERT_TRUE(detected);
  std::string want(40, 'a');
  // The stray unit decodes to U+0000 and stays in the text; one control character in 40 is too few
  // to reject it.
  want[0] = '\0';
  EXPECT_EQ(*detected, want);
  // Without detection all 80 bytes come back, zeros included.
  EXPECT_EQ(*DecodeToUTF8(threeStray), threeStray);

  // More than one character in ten is a control character: not text.
  std::string controls = utf16le(
      "ab\x01"
      "cd\x02"
      "ef\x03"
      "g");
  // Three of the ten characters are controls. The literal is split because "\x01cd" would be read
  // as one long hex escape.
  EXPECT_EQ(*DecodeToUTF8(controls), controls);
}

TEST(DecodeToUTF8Test, OddUTF16Fails) {
  // Three bytes follow the mark, so the last unit is only half there.
  const std::string cut =
      "\xFF\xFE"
      "a\0b"s;
  auto got = DecodeToUTF8(cut);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "UTF-16 text has odd byte length");
  // A lenient failure must not carry the strict decoder's sentinel, so callers can tell the two
  // apart.
  EXPECT_FALSE(IsInvalidJSONTextEncoding(got.error()));
  EXPECT_TRUE(LegacyDecodeToUTF8WouldFail(cut));
  EXPECT_FALSE(LegacyDecodeToUTF8WouldFail("\xFE\xFF\x00\x41"s));
  // An odd length alone is not enough; without a mark the answer is false.
  EXPECT_FALSE(LegacyDecodeToUTF8WouldFail("abc"));
}

// The four-byte cases sit at the starts of their ranges: 81 30 81 30 has pointer 0 and gives
// U+0080, and 90 30 81 30 has pointer 15 * 12600 = 189000 and gives U+10000. The lone 0x80 is
// answered by whatwgPatch without the system converter. 84 31 A4 37 is the one sequence allowed to
// produce U+FFFD; from any other sequence that result is refused.
TEST(DecodeJSONToUTF8Test, Accepted) {
  struct Case {
    const char* name;
    std::string in;
    bool gb;
    std::string want;
  } cases[] = {
      {"utf8 with mark", "\xEF\xBB\xBF{\"a\":\"\xE4\xB8\xAD\"}", false, "{\"a\":\"\xE4\xB8\xAD\"}"},
      {"utf8 plain", "{\"a\":1}", false, "{\"a\":1}"},
      {"empty", "", false, ""},
      {"short utf16 stays as utf8 with zeros", "{\0}\0"s, false, "{\0}\0"s},
      {"utf16le mark", "\xFF\xFE" + utf16le("[1]"), false, "[1]"},
      {"utf16be no mark", utf16be("{\"k\":true}"), false, "{\"k\":true}"},
      {"gb18030 two-byte", "\xD6\xD0\xCE\xC4", true, "\xE4\xB8\xAD\xE6\x96\x87"},
      {"gb18030 four-byte BMP", "\x81\x30\x81\x30", true, "\xC2\x80"},
      {"gb18030 four-byte supplementary", "\x90\x30\x81\x30", true, "\xF0\x90\x80\x80"},
      {"gb18030 lone 0x80 is the euro sign", "\x80", true, "\xE2\x82\xAC"},
      {"gb18030 sequence for U+FFFD", "\x84\x31\xA4\x37", true, "\xEF\xBF\xBD"},
      {"gb18030 mixed with ascii",
       "a\xD6\xD0"
       "b",
       true,
       "a\xE4\xB8\xAD"
       "b"},
  };
  for (const auto& c : cases) {
    auto got = DecodeJSONToUTF8(c.in, {c.gb});
    ASSERT_TRUE(got) << c.name << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

// Positions are 1-based: in "ab\xFF" the ASCII run ends at index 2, reported as byte 3.
// "Malformed" means the byte structure is wrong, as when 81 30 81 lacks its fourth byte. "Invalid
// mapping" means a well-formed sequence has no character, as with E3 32 9A 36, one step past the
// sequence for U+10FFFF.
TEST(DecodeJSONToUTF8Test, Refused) {
  struct Case {
    const char* name;
    std::string in;
    bool gb;
    std::string text;
  } cases[] = {
      {"invalid utf8 without fallback", "\xD6\xD0\xCE\xC4", false, "invalid JSON text encoding"},
      {"utf8 mark then invalid: no legacy guess", "\xEF\xBB\xBF\xD6\xD0", true, "invalid JSON text encoding"},
      {"odd utf16",
       "\xFF\xFE"
       "a\0b"s,
       false, "invalid JSON text encoding: UTF-16 text has odd byte length"},
      {"unpaired high", "\xFF\xFE\x3D\xD8\x41\x00"s, false,
       "invalid JSON text encoding: UTF-16 contains an unpaired high surrogate"},
      {"high at the end", "\xFE\xFF\xD8\x3D"s, false,
       "invalid JSON text encoding: UTF-16 contains an unpaired high surrogate"},
      {"unpaired low", "\xFE\xFF\x00\x41\xDC\x00"s, false,
       "invalid JSON text encoding: UTF-16 contains an unpaired low surrogate"},
      {"gb18030 0xFF", "ab\xFF", true, "invalid JSON text encoding: malformed GB18030 sequence at byte 3"},
      {"gb18030 lead byte at the end", "a\xD6", true,
       "invalid JSON text encoding: malformed GB18030 sequence at byte 2"},
      {"gb18030 truncated four-byte", "\x81\x30\x81", true,
       "invalid JSON text encoding: malformed GB18030 sequence at byte 1"},
      {"gb18030 unmapped four-byte", "a\x85\x30\x81\x30", true,
       "invalid JSON text encoding: invalid GB18030 mapping at byte 2"},
      {"gb18030 past U+10FFFF", "\xE3\x32\x9A\x36", true,
       "invalid JSON text encoding: invalid GB18030 mapping at byte 1"},
  };
  for (const auto& c : cases) {
    auto got = DecodeJSONToUTF8(c.in, {c.gb});
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().Text(), c.text) << c.name;
    // The text differs from case to case, so callers must recognise the failure through the error
    // chain.
    EXPECT_TRUE(IsInvalidJSONTextEncoding(got.error())) << c.name;
  }
}

// The places where the WHATWG table differs from the system converter's.
TEST(DecodeNegotiatedGB18030Test, WHATWGMapping) {
  struct Case {
    std::string in;
    char32_t want;
  } cases[] = {
      {"\xA3\xA0", 0x3000},         {"\xFE\x51", 0xE816},         {"\xFE\x91", 0xE855},
      {"\xA6\xD9", 0xFE10},         {"\xFE\x59", 0x9FB4},         {"\xA8\xBC", 0x1E3F},
      {"\x81\x35\xF4\x37", 0xE7C7}, {"\x82\x35\x90\x37", 0x9FB4}, {"\x82\x35\x91\x34", 0x9FBB},
      {"\x84\x31\x82\x36", 0xFE10}, {"\x84\x31\x83\x35", 0xFE19}, {"\xE3\x32\x9A\x35", 0x10FFFF},
  };
  for (const auto& c : cases) {
    auto got = DecodeNegotiatedGB18030ToUTF8(c.in);
    ASSERT_TRUE(got) << std::hex << static_cast<unsigned>(c.want) << ": " << got.error().Text();
    // Compare by re-encoding the expected code point.
    std::string want;
    // The encoding is spelled out here because the decoder writes its output with AppendUTF8, and
    // using that for the expectation would hide a mistake in it. For example, U+3000 becomes E3 80
    // 80.
    const char32_t cp = c.want;
    if (cp < 0x800) {
      want = {static_cast<char>(0xC0 | (cp >> 6)), static_cast<char>(0x80 | (cp & 0x3F))};
    } else if (cp < 0x10000) {
      want = {static_cast<char>(0xE0 | (cp >> 12)), static_cast<char>(0x80 | ((cp >> 6) & 0x3F)),
              static_cast<char>(0x80 | (cp & 0x3F))};
    } else {
      want = {static_cast<char>(0xF0 | (cp >> 18)), static_cast<char>(0x80 | ((cp >> 12) & 0x3F)),
              static_cast<char>(0x80 | ((cp >> 6) & 0x3F)), static_cast<char>(0x80 | (cp & 0x3F))};
    }
    EXPECT_EQ(*got, want) << std::hex << static_cast<unsigned>(c.want);
  }
  // 0x7F falls in the gap between the two-byte trail ranges 40-7E and 80-FE and is no digit
  // either, so the sequence has no valid length.
  auto bad = DecodeNegotiatedGB18030ToUTF8("\xA1\x7F");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "invalid JSON text encoding: malformed GB18030 sequence at byte 1");
}

// The dotted directories show that only the last element counts, with either slash, and
// "archive.tar.gz" that only the part after its last dot does.
TEST(IsTextPathTest, Extensions) {
  struct Case {
    const char* path;
    bool want;
  } cases[] = {
      {"README", true},          {"notes.TXT", true},       {"data.jsonl", true},  {"image.png", false},
      {"dir.v2/Makefile", true}, {"C:\\a.b\\report", true}, {"trailing.", true},   {"page.HTM", true},
      {"archive.tar.gz", false}, {"x.yml", true},           {"dir/x.docx", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsTextPath(c.path), c.want) << c.path;
  // The mark survives in the .png copy, which proves the bytes were not decoded; the same bytes
  // under .md lose it.
  auto copy = DecodeIfTextPath("a.png", "\xEF\xBB\xBFx");
  ASSERT_TRUE(copy);
  EXPECT_EQ(*copy, "\xEF\xBB\xBFx");
  EXPECT_EQ(*DecodeIfTextPath("a.md", "\xEF\xBB\xBFx"), "x");
}

class FileTest : public strutil::TempDirTest<std::string> {};

TEST_F(FileTest, WriteThenRead) {
  const std::string p = dir_ + "/out.json";
  // 0600 has no group or other bits, so the usual umasks leave it intact and the mode check below
  // does not depend on the environment.
  ASSERT_TRUE(WriteFileUTF8(p, "\xEF\xBB\xBF{}", 0600));
  EXPECT_EQ(strutil::ReadTestFile(p), "{}");
  struct stat st {};
  ASSERT_EQ(stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Replaced in place; UTF-16 with a mark converted.
  ASSERT_TRUE(WriteFileUTF8(p, "\xFE\xFF" + utf16be("[1]"), 0644));
  EXPECT_EQ(strutil::ReadTestFile(p), "[1]");

  // A cut UTF-16 text writes nothing.
  auto bad = WriteFileUTF8(p,
                           "\xFF\xFE"
                           "a"s,
                           0644);
  // Conversion fails before the file is touched, so the content of the previous write must still
  // be there.
  ASSERT_FALSE(bad);
  EXPECT_EQ(strutil::ReadTestFile(p), "[1]");

  {
    // Written directly, since WriteFileUTF8 would turn the UTF-16 into UTF-8. The block closes the
    // stream, and so flushes it, before the file is read back.
    std::ofstream f(p, std::ios::binary);
    f << "\xFF\xFE" << utf16le("hi");
  }
  auto read = ReadFileUTF8(p);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, "hi");

  std::istringstream stream("\xEF\xBB\xBFok");
  EXPECT_EQ(*ReadAllUTF8(stream), "ok");
}

// ReadFileUTF8 hands on the reader's error unwrapped, so both the not-exist condition and the path
// must survive.
TEST_F(FileTest, ReadErrorKeepsCondition) {
  auto got = ReadFileUTF8(dir_ + "/missing.json");
  ASSERT_FALSE(got);
  EXPECT_TRUE(errors::Is(got.error(), errors::Condition::NotExist));
  EXPECT_NE(got.error().Text().find("missing.json"), std::string::npos);
}

TEST(DecodeOptionsTest, CodePagesAndLocales) {
  EXPECT_TRUE(JSONDecodeOptionsForWindowsCodePage(936).AllowGB18030Fallback);
  EXPECT_TRUE(JSONDecodeOptionsForWindowsCodePage(54936).AllowGB18030Fallback);
  EXPECT_FALSE(JSONDecodeOptionsForWindowsCodePage(65001).AllowGB18030Fallback);
  EXPECT_FALSE(JSONDecodeOptionsForWindowsCodePage(950).AllowGB18030Fallback);
  for (const char* yes : {"zh_CN.GB18030", "zh_CN.gbk", "zh_CN.GB2312@stroke", "zh_SG.gb-2312"})
    EXPECT_TRUE(JSONDecodeOptionsForLocale(yes).AllowGB18030Fallback) << yes;
  // "GBK" is refused because a code set is only looked for after a dot; "C", "POSIX" and the empty
  // name end the same way.
  for (const char* no : {"zh_CN.UTF-8", "C", "POSIX", "zh_TW.BIG5", "", "GBK"})
    EXPECT_FALSE(JSONDecodeOptionsForLocale(no).AllowGB18030Fallback) << no;
}

TEST(DecodeOptionsTest, PlatformReadsLocaleEnvironment) {
  struct Saved {
    const char* name;
    std::optional<std::string> value;
  };
  // The environment is shared by the whole process, so the old values are put back at the end.
  // Each is copied, because setenv may invalidate the pointer from getenv, and nullopt keeps an
  // unset variable distinct from an empty one.
  std::vector<Saved> saved;
  for (const char* n : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    const char* v = std::getenv(n);
    saved.push_back({n, v ? std::optional<std::string>(v) : std::nullopt});
  }
  setenv("LC_ALL", "", 1);
  setenv("LC_CTYPE", "zh_CN.GB18030", 1);
  setenv("LANG", "en_US.UTF-8", 1);
  // LC_ALL is set but empty and so is skipped; LC_CTYPE then wins over LANG. EXPECT is used here
  // so that a failure still reaches the restoring loop.
  EXPECT_TRUE(PlatformJSONDecodeOptions().AllowGB18030Fallback);
  setenv("LC_ALL", "C.UTF-8", 1);
  // LC_CTYPE still names GB18030, but the non-empty LC_ALL ends the search.
  EXPECT_FALSE(PlatformJSONDecodeOptions().AllowGB18030Fallback);
  for (const auto& s : saved) {
    if (s.value) {
      setenv(s.name, s.value->c_str(), 1);
    } else {
      unsetenv(s.name);
    }
  }
}

}  // namespace
}  // namespace sellbox::textencoding
