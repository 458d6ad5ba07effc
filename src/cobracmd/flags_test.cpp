// Pins flags.cpp: duration text in both directions, each value type set from text as the parser sets it
// (through the Bound fixture holding one flag of every type), slice append rules, lookup and normalisation,
// the abort on a redefined name, and aligned usage text.
#include "cobracmd/flags.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <limits>

namespace sellbox::cobracmd {
namespace {

using namespace std::chrono_literals;

// Below one second the largest fitting unit carries a decimal fraction (1500us gives 1.5ms). From
// a minute up, the smaller units are printed even when zero, so 2min is 2m0s and 1h is 1h0m0s. The
// last row is the lowest 64-bit count: its magnitude, 9223372036854775808 ns, has no positive
// signed counterpart, so a formatter that simply negates the count would overflow on it.
TEST(FormatDuration, GoStyleText) {
  const struct {
    Duration in;
    const char* want;
  } cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {1500ns, "1.5\xC2\xB5s"},
      {1500us, "1.5ms"},
      {1s, "1s"},
      {90s, "1m30s"},
      {2min, "2m0s"},
      {1h, "1h0m0s"},
      {1h + 2min + 3500ms, "1h2m3.5s"},
      {-1s, "-1s"},
      {Duration{std::numeric_limits<std::int64_t>::min()}, "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.in), c.want) << c.in.count();
}

// One leading sign covers the whole text, and digits on either side of the point are enough, hence
// ".5s" and "1.s". "0" is the one row accepted without a unit. Microseconds may be spelled "us" or
// with the micro sign, whose UTF-8 bytes are C2 B5.
TEST(ParseDuration, AcceptsUnitsFractionsAndSigns) {
  const struct {
    const char* in;
    Duration want;
  } cases[] = {
      {"300ms", 300ms}, {"1h2m", 1h + 2min}, {"1.5h", 90min},  {"-1s", -1s},         {"+5s", 5s},
      {"0", 0ns},       {".5s", 500ms},      {"1us", 1us},     {"1\xC2\xB5s", 1us},  {"2h45m0.5s", 2h + 45min + 500ms},
      {"1.s", 1s},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.in);
    // The streamed part is evaluated only when the assertion fails, which is the only case where
    // got holds an error to read.
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.in;
  }
}

// The text depends on how far parsing got: no usable number, a number without a unit, or a number
// with an unknown unit. A value too large for 64-bit nanoseconds, such as 9999999999h, is reported
// as an invalid duration and not with a range text of its own. The newline row pins the hex escape
// \x0a, which differs from the \n used in the flag error texts further down.
TEST(ParseDuration, FailureTexts) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"x", R"(time: invalid duration "x")"},
      {"", R"(time: invalid duration "")"},
      {".s", R"(time: invalid duration ".s")"},
      {"10", R"(time: missing unit in duration "10")"},
      {"1x", R"(time: unknown unit "x" in duration "1x")"},
      {"9999999999h", R"(time: invalid duration "9999999999h")"},
      {"1s\n", R"(time: unknown unit "s\x0a" in duration "1s\x0a")"},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.in);
    ASSERT_FALSE(got.has_value()) << c.in;
    EXPECT_EQ(got.error().Text(), c.want);
  }
}

// Every typed flag, set from text the way the parser sets it.
struct Bound {
  // The flags registered in this set write through pointers to the members below, so a fixture
  // must stay at its address. FlagSet cannot be copied or moved, which makes Bound immovable too.
  FlagSet set;
  bool b = false;
  std::string s;
  int i = 0;
  std::int64_t i64 = 0;
  double f = 0;
  Duration d{};
  std::vector<std::string> list;
  // Registration overwrites the member initialisers with the flag defaults, so i is 60 and s is
  // "auto" as soon as the constructor ends. Other tests rely on "debug" being registered first and
  // on "big" sorting first by name.
  Bound() {
    set.BoolVar(&b, "debug", "v", false, "Enable debug logging");
    set.StringVar(&s, "format", "f", "auto", "Output format");
    set.IntVar(&i, "timeout", "", 60, "HTTP timeout in seconds");
    set.Int64Var(&i64, "big", "", 0, "Big");
    set.Float64Var(&f, "ratio", "", 0.5, "Ratio");
    set.DurationVar(&d, "wait", "", Duration{0}, "Wait");
    set.StringSliceVar(&list, "tags", "t", {"x"}, "Tags");
  }
};

// The wrapper names a flag as "-v, --debug" when it has a shorthand and as "--timeout" when it has
// none, then appends the value parser's own text. An unknown flag gets no wrapper, since there is
// no flag to name. 99999999999 is out of range for "timeout" because that flag is bound to an int,
// while "1_" fails on its trailing underscore.
TEST(FlagSet, ValueFailureTextsKeepTheParserMarkers) {
  const struct {
    const char* flag;
    const char* value;
    const char* want;
  } cases[] = {
      {"debug", "maybe",
       R"(invalid argument "maybe" for "-v, --debug" flag: strconv.ParseBool: parsing "maybe": invalid syntax)"},
      {"timeout", "x", R"(invalid argument "x" for "--timeout" flag: strconv.ParseInt: parsing "x": invalid syntax)"},
      {"timeout", "99999999999",
       R"(invalid argument "99999999999" for "--timeout" flag: strconv.ParseInt: parsing "99999999999": value out of range)"},
      {"timeout", "", R"(invalid argument "" for "--timeout" flag: strconv.ParseInt: parsing "": invalid syntax)"},
      {"big", "1_", R"(invalid argument "1_" for "--big" flag: strconv.ParseInt: parsing "1_": invalid syntax)"},
      {"ratio", "abc", R"(invalid argument "abc" for "--ratio" flag: strconv.ParseFloat: parsing "abc": invalid syntax)"},
      {"ratio", "1e400",
       R"(invalid argument "1e400" for "--ratio" flag: strconv.ParseFloat: parsing "1e400": value out of range)"},
      {"wait", "soon", R"(invalid argument "soon" for "--wait" flag: time: invalid duration "soon")"},
      {"debug", "a\"b\n", R"(invalid argument "a\"b\n" for "-v, --debug" flag: strconv.ParseBool: parsing "a\"b\n": invalid syntax)"},
      {"nope", "1", "no such flag -nope"},
  };
  for (const auto& c : cases) {
    // A fresh fixture per row keeps a value set by one row from reaching the next.
    Bound b;
    auto r = b.set.Set(c.flag, c.value);
    ASSERT_FALSE(r.has_value()) << c.flag << "=" << c.value;
    EXPECT_EQ(r.error().Text(), c.want);
  }
}

// The prefix selects the base: 0x1f is 1*16+15 = 31, and both 0o17 and a bare leading zero in 017
// are octal, 8+7 = 15. Underscores may group digits. The lowest int64 value must parse even though
// its positive counterpart does not fit.
TEST(FlagSet, ParsesNumberAndBoolForms) {
  const struct {
    const char* flag;
    const char* value;
    std::int64_t want;
  } ints[] = {{"big", "0x1f", 31}, {"big", "0o17", 15}, {"big", "017", 15}, {"big", "0b101", 5},
              {"big", "1_000", 1000}, {"big", "-42", -42}, {"timeout", "+7", 7},
              {"big", "-9223372036854775808", std::numeric_limits<std::int64_t>::min()}};
  for (const auto& c : ints) {
    Bound b;
    ASSERT_TRUE(b.set.Set(c.flag, c.value).has_value()) << c.value;
    // The conditional widens the int member to 64 bits, so one table serves both integer flags.
    EXPECT_EQ(std::string(c.flag) == "big" ? b.i64 : b.i, c.want) << c.value;
  }
  for (const char* t : {"1", "t", "T", "true", "TRUE", "True"}) {
    Bound b;
    ASSERT_TRUE(b.set.Set("debug", t).has_value());
    EXPECT_TRUE(b.b) << t;
  }
  // Both results are exact in binary, which makes plain equality valid: -1.25e2 is -125, and
  // 0x1p-2 is 1 * 2^-2 = 0.25. Setting "ratio" must leave the Changed mark of "debug" alone.
  Bound b;
  ASSERT_TRUE(b.set.Set("ratio", "-1.25e2").has_value());
  EXPECT_EQ(b.f, -125.0);
  ASSERT_TRUE(b.set.Set("ratio", "0x1p-2").has_value());
  EXPECT_EQ(b.f, 0.25);
  EXPECT_TRUE(b.set.Lookup("ratio")->Changed);
  EXPECT_FALSE(b.set.Lookup("debug")->Changed);
}

TEST(FlagSet, DefaultsAndValueTexts) {
  Bound b;
  EXPECT_EQ(b.s, "auto");  // the bound variable receives the default at once
  EXPECT_EQ(b.i, 60);
  EXPECT_EQ(b.list, std::vector<std::string>{"x"});
  EXPECT_EQ(b.set.Lookup("debug")->NoOptDefVal, "true");
  EXPECT_EQ(b.set.Lookup("tags")->DefValue, "[x]");
  EXPECT_EQ(b.set.Lookup("wait")->DefValue, "0s");

  // The text is the shortest one that identifies the value. Exponent form takes over at 1e6 and
  // above and below 1e-4: 100000 and 0.0001 stay plain, while 1e6 and 1e-5 do not.
  const struct {
    double v;
    const char* want;
  } floats[] = {{0.5, "0.5"},       {3, "3"},        {100000, "100000"}, {1e6, "1e+06"},
                {1e-5, "1e-05"},    {0.0001, "0.0001"}, {-2.5e-7, "-2.5e-07"}, {123456.7, "123456.7"}, {1234567.5, "1.2345675e+06"}};
  for (const auto& c : floats) {
    double v = 0;
    // Each row needs its own set, because registering "r" a second time would abort.
    FlagSet set;
    EXPECT_EQ(set.Float64Var(&v, "r", "", c.v, "").DefValue, c.want);
  }
}

TEST(FlagSet, OwnedStorageKeepsDefaultsTypesAndParsing) {
  FlagSet set;
  set.Bool("yes", "y", false, "");
  set.String("format", "f", "auto", "");
  set.Int("count", "", 3, "");
  // This default is 2^53 + 1, the first whole number a double cannot hold. It would come back as
  // 9007199254740992 if the value ever passed through floating point.
  set.Int64("id", "", 9007199254740993, "");
  set.Float64("ratio", "", 0.5, "");
  const struct {
    const char* name;
    const char* type;
    const char* def;
    const char* typed;
    const char* after;
  } cases[] = {
      {"yes", "bool", "false", "true", "true"},
      {"format", "string", "auto", "-5", "-5"},
      {"count", "int", "3", "42", "42"},
      {"id", "int64", "9007199254740993", "-9223372036854775808", "-9223372036854775808"},
      {"ratio", "float64", "0.5", "2.25", "2.25"},
  };
  for (const auto& c : cases) {
    // The pointer is taken before Set and read after it, so setting a value has to update the flag
    // in place.
    Flag* f = set.Lookup(c.name);
    ASSERT_NE(f, nullptr) << c.name;
    EXPECT_EQ(f->value->Type(), c.type);
    EXPECT_EQ(f->DefValue, c.def);
    ASSERT_TRUE(set.Set(c.name, c.typed).has_value()) << c.name;
    EXPECT_EQ(f->value->String(), c.after);
    EXPECT_TRUE(f->Changed);
  }
  EXPECT_THAT(set.Set("count", "x").error().Text(), testing::HasSubstr("strconv.ParseInt"));
}

// The first Set drops the default {"x"} and later ones append. Values are split as comma-separated
// fields with double quotes, so "c,d" in quotes stays one element, and String puts the quotes back
// to keep that element distinct from two.
TEST(FlagSet, StringSliceReplacesDefaultThenAppends) {
  Bound b;
  ASSERT_TRUE(b.set.Set("tags", "a,b").has_value());
  EXPECT_EQ(b.list, (std::vector<std::string>{"a", "b"}));
  ASSERT_TRUE(b.set.Set("tags", "\"c,d\",e").has_value());
  EXPECT_EQ(b.list, (std::vector<std::string>{"a", "b", "c,d", "e"}));
  EXPECT_EQ(b.set.Lookup("tags")->value->String(), R"([a,b,"c,d",e])");
  // A quote inside an unquoted field is rejected. Only the wrapper's prefix is pinned, leaving the
  // wording of the field error free.
  auto bad = b.set.Set("tags", "a\"b");
  ASSERT_FALSE(bad.has_value());
  EXPECT_THAT(bad.error().Text(), ::testing::StartsWith(R"(invalid argument "a\"b" for "-t, --tags" flag: )"));
}

// Commas and quotes are ordinary characters here, unlike in a string slice. The first occurrence
// still replaces the default, which is why "default" is missing from the result.
TEST(FlagSet, StringArrayKeepsEachOccurrenceWhole) {
  FlagSet set;
  std::vector<std::string> urls;
  set.StringArrayVar(&urls, "url", "", {"default"}, "URLs");
  ASSERT_TRUE(set.Set("url", "https://a/x?p=1,2").has_value());
  ASSERT_TRUE(set.Set("url", "\"b\"").has_value());
  EXPECT_EQ(urls, (std::vector<std::string>{"https://a/x?p=1,2", "\"b\""}));
  EXPECT_EQ(set.Lookup("url")->value->Type(), "stringArray");
}

TEST(FlagSet, Int64SliceReplacesDefaultThenAppends) {
  FlagSet set;
  std::vector<std::int64_t> days;
  set.Int64SliceVar(&days, "days", "", {7}, "Days");
  // The blank after the comma is tolerated.
  ASSERT_TRUE(set.Set("days", "8, 14").has_value());
  ASSERT_TRUE(set.Set("days", "-1").has_value());
  EXPECT_EQ(days, (std::vector<std::int64_t>{8, 14, -1}));
  EXPECT_EQ(set.Lookup("days")->value->String(), "[8,14,-1]");
  EXPECT_EQ(set.Lookup("days")->value->Type(), "intSlice");
  // An empty element, a non-number and a 20-digit number beyond int64 each fail, and the text
  // names Atoi where the scalar integer flags name ParseInt.
  for (const char* bad : {"8,,9", "x", "99999999999999999999"}) {
    auto r = set.Set("days", bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_THAT(r.error().Text(), ::testing::HasSubstr("strconv.Atoi: parsing")) << bad;
  }
  // A failing value must change nothing: "8,,9" starts with a valid 8, yet no 8 is appended.
  EXPECT_EQ(days, (std::vector<std::int64_t>{8, 14, -1}));
}

TEST(FlagSet, LookupNormalizationAndHiding) {
  Bound b;
  EXPECT_EQ(b.set.ShorthandLookup("v"), b.set.Lookup("debug"));
  EXPECT_EQ(b.set.ShorthandLookup("q"), nullptr);
  // The function is installed after the fixture's flags exist, so those flags must remain
  // reachable by long name and by shorthand.
  b.set.SetNormalizeFunc([](std::string_view n) {
    std::string out(n);
    std::ranges::replace(out, '_', '-');
    return out;
  });
  EXPECT_EQ(b.set.Lookup("debug"), b.set.ShorthandLookup("v"));
  bool dry = false;
  // Registration stores the normalised name, and lookups normalise their argument, so dry_run and
  // dry-run both reach the flag called "dry-run".
  b.set.BoolVar(&dry, "dry_run", "", false, "Dry run");
  EXPECT_NE(b.set.Lookup("dry-run"), nullptr);
  EXPECT_EQ(b.set.Lookup("dry_run")->Name, "dry-run");

  ASSERT_TRUE(b.set.MarkHidden("format").has_value());
  EXPECT_FALSE(b.set.MarkHidden("missing").has_value());
  EXPECT_TRUE(b.set.HasVisibleFlags());
  EXPECT_EQ(b.set.All().front()->Name, "debug");  // registration order
  EXPECT_EQ(b.set.Sorted().front()->Name, "big");
}

// EXPECT_DEATH runs its block in a child process and matches the pattern against what that process
// writes to stderr, so the abort does not end the test run.
TEST(FlagSetDeathTest, RedefiningANameOrShorthandAborts) {
  EXPECT_DEATH(
      {
        Bound b;
        bool again = false;
        b.set.BoolVar(&again, "debug", "", false, "");
      },
      "flag redefined: debug");
  // The long name is new, so only the shorthand "v", already taken by "debug", can cause this
  // abort.
  EXPECT_DEATH(
      {
        Bound b;
        bool other = false;
        b.set.BoolVar(&other, "verbose", "v", false, "");
      },
      "shorthand");
}

// The widest left part, "  -f, --format string", takes 21 columns and three spaces follow, so
// descriptions and continuation lines start after column 24. A backquoted word in the usage text
// replaces the type name and loses its quotes, which turns "string" into "file". Defaults of
// false, an empty string and 0s are not shown.
TEST(FlagSet, UsagesAlignHideAndShowDefaults) {
  FlagSet set;
  bool debug = false;
  std::string format;
  std::string output;
  std::string token;
  int timeout = 0;
  Duration wait{};
  set.BoolVar(&debug, "debug", "v", false, "Enable debug logging");
  set.StringVar(&format, "format", "f", "auto", "Output format");
  set.StringVar(&output, "output", "o", "", "Write output to `file`");
  set.IntVar(&timeout, "timeout", "", 60, "HTTP timeout\nin seconds");
  set.DurationVar(&wait, "wait", "", Duration{0}, "Wait");
  set.StringVar(&token, "token", "", "", "Secret");
  ASSERT_TRUE(set.MarkHidden("token").has_value());
  EXPECT_EQ(set.FlagUsages(),
            "  -v, --debug           Enable debug logging\n"
            "  -f, --format string   Output format (default \"auto\")\n"
            "  -o, --output file     Write output to file\n"
            "      --timeout int     HTTP timeout\n"
            "                        in seconds (default 60)\n"
            "      --wait duration   Wait\n");
}

}  // namespace
}  // namespace sellbox::cobracmd
