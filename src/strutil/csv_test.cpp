/*
 * Pins the CSV writer and reader to exact bytes, then to each other by a round trip. Writer cases
 * append to a string and compare the text; reader cases parse literals and compare records, error
 * text or the point where reading stops. The tests share no state, so each can run alone.
 */
#include "strutil/csv.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace sellbox::strutil {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Each row pairs a raw field with its exact written form. Only leading white space forces quotes,
// so "trail " stays bare, and `\.` is quoted only when it is the whole field.
TEST(CSVWrite, QuotesOnlyWhatAReaderWouldMisread) {
  const struct {
    std::string field;
    std::string want;
  } cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"a,b", "\"a,b\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"two\nlines", "\"two\nlines\""},
      {"cr\r", "\"cr\r\""},
      {" lead", "\" lead\""},
      {"\tlead", "\"\tlead\""},
      {"\vlead", "\"\vlead\""},
      {"\xC2\xA0nbsp", "\"\xC2\xA0nbsp\""},      // a leading Unicode space
      {"\xE3\x80\x80wide", "\"\xE3\x80\x80wide\""},  // ideographic space
      {"trail ", "trail "},
      {"\\.", "\"\\.\""},
      {"\\.x", "\\.x"},
      {"\xFF bad", "\xFF bad"},  // an invalid first byte is no space
      {"中文", "中文"},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendCSVField(out, c.field);
    EXPECT_EQ(out, c.want) << c.field;
  }
  std::string record;
  AppendCSVRecord(record, {"a", "", "b;c"});
  // The same "b;c" that stayed bare under a comma would need quotes here, since quoting follows
  // the delimiter in use.
  AppendCSVRecord(record, {"a;b"}, ';');
  EXPECT_EQ(record, "a,,b;c\n\"a;b\"\n");
}

TEST(CSVRead, ReadsWhatTheWriterWrites) {
  const std::vector<std::string> fields = {"", "a,b", "say \"hi\"", "two\nlines", " lead", "\\."};
  std::string text;
  AppendCSVRecord(text, fields);
  AppendCSVRecord(text, {"x"});
  const CSVRecords read = ReadCSV(text);
  ASSERT_FALSE(read.Error);
  EXPECT_THAT(read.Records, ElementsAre(fields, std::vector<std::string>{"x"}));
}

TEST(CSVRead, LineEndsAndEmptyLines) {
  // The CR that ends the input is dropped although no LF follows, so the last field is "c".
  EXPECT_THAT(ReadCSV("a,b\r\n\r\n\nc\r").Records,
              ElementsAre(ElementsAre("a", "b"), ElementsAre("c")));
  EXPECT_THAT(ReadCSV("\"x\r\ny\"\tz\n", {.Delimiter = '\t', .ChargeField = {}}).Records, ElementsAre(ElementsAre("x\ny", "z")));
  // A CR between other bytes stays in the field, and a delimiter just before the line end yields a
  // last empty field.
  EXPECT_THAT(ReadCSV("a\rb,c,\n").Records, ElementsAre(ElementsAre("a\rb", "c", "")));
  EXPECT_THAT(ReadCSV("\"x\r\ny\",z\r\n\r\n\nw\n", {.ChargeField = {}, .ForWriteBack = true}).Records,
              ElementsAre(ElementsAre("x\r\ny", "z"), IsEmpty(), IsEmpty(), ElementsAre("w")));
}

TEST(CSVRead, ErrorsNameLineAndColumn) {
  const struct {
    std::string text;
    std::string want;
  } cases[] = {
      {"a,b\nc,d\"e\n", "parse error on line 2, column 4: bare \" in non-quoted-field"},
      {"a\n\"b\nc\"x\n", "record on line 2; parse error on line 3, column 3: extraneous or missing \" in quoted-field"},
      {"\"open", "parse error on line 1, column 6: extraneous or missing \" in quoted-field"},
  };
  // Columns count bytes from 1: in `c,d"e` the quote is byte 4, and the unclosed `"open` is
  // reported at 6, one past its five bytes.
  for (const auto& c : cases) {
    const CSVRecords read = ReadCSV(c.text);
    ASSERT_TRUE(read.Error) << c.text;
    EXPECT_EQ(read.Error->Text(), c.want);
  }
}

TEST(CSVRead, ChargeStopsReadingWithoutAnError) {
  std::size_t charged = 0;
  CSVReadOptions options;
  // The running total goes 2, 3, 5: "de" breaks the budget of 3, so its record is left out and the
  // finished one is kept.
  options.ChargeField = [&](std::size_t size) { return (charged += size) <= 3; };
  const CSVRecords read = ReadCSV("ab,c\nde,f\n", options);
  EXPECT_FALSE(read.Error);
  EXPECT_THAT(read.Records, ElementsAre(ElementsAre("ab", "c")));
}

}  // namespace
}  // namespace sellbox::strutil
