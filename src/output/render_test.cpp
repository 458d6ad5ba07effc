// Pins rendering a command's answer: write failures as output errors, jq results and field selection, output
// files, filters reading the whole answer before compaction, receipts for oversized JSON and Markdown, and
// the stats. RenderTest runs in a temp dir and resets the Markdown renderer; big() builds an answer of any size.
#include "output/render.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <streambuf>

#include "output/test_support.hpp"
#include "output/writer.hpp"
#include "telemetry/telemetry.hpp"

namespace sellbox::output {
namespace {

using testing::J;
using testing::readText;
using testing::ReasonOf;

// The blob makes the encoded size a little over `bytes`: big(60000) exceeds the 50000-byte
// threshold set by compactOptions(), while big(10) stays far below it.
Value big(size_t bytes) {
  Value v = J(R"({"success":true,"data":{"items":[{"id":1}]}})");
  v["data"]["blob"] = std::string(bytes, 'x');
  return v;
}

class RenderTest : public testing::TempDirTest {
 protected:
  // The renderer set through SetMarkdownRenderer outlives a single test. Left in place, it would
  // change tests that expect none, such as MarkdownWithoutAViewPrintsJSON.
  void TearDown() override {
    SetMarkdownRenderer({});
    TempDirTest::TearDown();
  }
  // Clears the captured text first, so out_ holds just the latest render. stats_ is not cleared
  // here: tests that render twice rely on RenderWithStats to refresh it, as when Compacted goes
  // from true back to false.
  std::expected<void, errors::Error> render(const Value& v, const RenderOptions& o) {
    out_.str("");
    return RenderWithStats(out_, v, o, stats_);
  }
  // The listing is recursive and counts directories as entries. A store directory that was never
  // created gives an empty list, because the iterator is opened with an error code instead of
  // throwing.
  std::vector<std::string> artifacts() const { return listing(dir_ / "artifacts"); }

  std::ostringstream out_;
  RenderStats stats_;
};

// A stream whose writes fail after `room` bytes, as standard output on a
// full disk does.
class RenderFullBuf final : public std::streambuf {
 public:
  explicit RenderFullBuf(std::streamsize room) : room_(room) {}

 protected:
  // Returning fewer bytes than asked makes ostream::write set the stream's bad bit. With room 5
  // and an 8-byte write, 5 are taken, room_ drops to 0 and the stream fails.
  std::streamsize xsputn(const char*, std::streamsize n) override {
    std::streamsize taken = std::min(n, room_);
    room_ -= taken;
    return taken;
  }
  // The buffer has no put area, so single characters arrive here. An eof argument carries no
  // character and succeeds without using up room.
  int_type overflow(int_type ch) override {
    if (ch == traits_type::eof()) return traits_type::not_eof(ch);
    return room_-- > 0 ? ch : traits_type::eof();
  }

 private:
  std::streamsize room_;
};

TEST_F(RenderTest, AResultThatCannotBeWrittenIsAnOutputFailure) {
  const Value v = J(R"({"success":true,"data":{"id":1}})");
  for (Format format : {Format::JSON, Format::Raw, Format::Markdown}) {
    // Room 0 refuses the very first byte; room 5 fails partway through an answer that is longer
    // than five bytes in every format tried here. Markdown has no renderer set in this test, so it
    // takes the JSON fallback.
    for (std::streamsize room : {0, 5}) {
      SCOPED_TRACE(std::string(FormatName(format)) + " room " + std::to_string(room));
      RenderFullBuf buf(room);
      std::ostream full(&buf);
      RenderOptions o;
      o.Format = format;
      auto r = RenderWithStats(full, v, o, stats_);
      ASSERT_FALSE(r);
      EXPECT_EQ(ReasonOf(r.error()), "write_output_failed");
      EXPECT_EQ(errors::ExitCode(r.error()), 70);
    }
  }
  // An output file on a device that refuses the bytes fails the same way; the
  // null device takes them.
  RenderOptions toDevice;
  toDevice.Format = Format::JSON;
  // This device can be opened but refuses writes for lack of space, so the error comes from
  // writing the bytes and not from opening the path.
  toDevice.OutputPath = "/dev/full";
  auto r = render(v, toDevice);
  ASSERT_FALSE(r);
  EXPECT_EQ(ReasonOf(r.error()), "write_output_failed");
  toDevice.OutputPath = "/dev/null";
  EXPECT_TRUE(render(v, toDevice));
}

TEST_F(RenderTest, JQResultsAndFields) {
  RenderOptions o;
  // The only id is 1, so select drops it. A filter with no results prints an empty list, not empty
  // output.
  o.JQ = ".data.items[] | select(.id > 5)";
  ASSERT_TRUE(render(J(R"({"data":{"items":[{"id":1}]}})"), o).has_value());
  EXPECT_EQ(out_.str(), "[]\n");
  // Several results are gathered into one array, while the single result of the next filter is
  // printed bare.
  o.JQ = ".data.items[].id";
  ASSERT_TRUE(render(J(R"({"data":{"items":[{"id":1},{"id":2}]}})"), o).has_value());
  EXPECT_EQ(out_.str(), "[1,2]\n");
  o.JQ = ".data";
  // Field selection runs on what the filter left: .data yields items and total, then only total is
  // kept.
  o.Fields = {"total"};
  ASSERT_TRUE(render(J(R"({"data":{"items":[],"total":2}})"), o).has_value());
  EXPECT_EQ(out_.str(), "{\"total\":2}\n");
  // {"total":2} is 11 bytes; standard output counts one more for the closing newline.
  EXPECT_EQ(stats_.FilteredBytes, 11);
  EXPECT_EQ(stats_.StdoutBytes, 12);
  EXPECT_EQ(stats_.StdoutFormat, "json");

  // The two bytes of "{}" are still recorded when the filter cannot be parsed, so the input size
  // has to be measured before that failure returns. Nothing may reach the stream.
  o.JQ = ".a |||";
  auto bad = render(J("{}"), o);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(ReasonOf(bad.error()), "jq_parse_error");
  EXPECT_EQ(stats_.RenderInputBytes, 2);
  EXPECT_EQ(out_.str(), "");
}

TEST_F(RenderTest, JQBuiltObjectsKeepTheirOrder) {
  // Objects the filter builds keep the order they were built in; objects it
  // passes through keep the order they are printed in without it.
  const Value input = J(R"({"data":{"z":1,"a":"<b>","m":{"y":1,"b":2}}})");
  // The `.q = 3` row shows both rules at once: a, m and z come out in byte order and the new q is
  // appended last, not sorted between m and z. In the table rows, a list gets upper-case headings,
  // while a lone object prints its keys unchanged, one per line.
  struct Case {
    const char* jq;
    Format format;
    const char* want;
  } cases[] = {
      {"{z:1,a:2}", Format::JSON, "{\"z\":1,\"a\":2}\n"},
      {".data", Format::JSON, "{\"a\":\"<b>\",\"m\":{\"b\":2,\"y\":1},\"z\":1}\n"},
      {".data | {m, z}", Format::JSON, "{\"m\":{\"b\":2,\"y\":1},\"z\":1}\n"},
      {".data | .q = 3", Format::JSON, "{\"a\":\"<b>\",\"m\":{\"b\":2,\"y\":1},\"z\":1,\"q\":3}\n"},
      {"[.data | {z, a}]", Format::Table, "Z  A    \n1  <b>  \n"},
      {".data | {z, a}", Format::Table, "z  1\na  <b>\n"},
  };
  for (const auto& c : cases) {
    RenderOptions o;
    o.JQ = c.jq;
    o.Format = c.format;
    ASSERT_TRUE(render(input, o).has_value()) << c.jq;
    EXPECT_EQ(out_.str(), c.want) << c.jq;
  }
  // Without a filter a table keeps its byte order.
  RenderOptions o;
  o.Format = Format::Table;
  ASSERT_TRUE(render(J(R"([{"z":1,"a":2}])"), o).has_value());
  EXPECT_EQ(out_.str(), "A  Z  \n2  1  \n");
}

TEST_F(RenderTest, OutputFileWithSmallAndLargeResults) {
  RenderOptions o;
  o.OutputPath = (dir_ / "out" / "result.json").string();
  o.Compact = compactOptions();
  const Value small = J(R"({"data":{"n":1}})");
  // A small result goes to both places, and the file holds the same bytes as standard output,
  // newline included.
  ASSERT_TRUE(render(small, o).has_value());
  EXPECT_EQ(out_.str(), "{\"data\":{\"n\":1}}\n");
  EXPECT_EQ(readText(o.OutputPath), out_.str());
  EXPECT_EQ(stats_.OutputFileBytes, static_cast<std::int64_t>(out_.str().size()));
  EXPECT_EQ(stats_.PersistFormat, "json");
  EXPECT_FALSE(stats_.Compacted);

  // Over the budget, standard output gets a receipt that points to the output file, and the file
  // still holds the whole answer.
  ASSERT_TRUE(render(big(60000), o).has_value());
  const Value printed = J(out_.str());
  EXPECT_EQ(printed.at("result_kind"), "file_reference");
  EXPECT_EQ(printed.at("output_path"), o.OutputPath);
  EXPECT_EQ(printed.at("bytes"), stats_.OutputFileBytes);
  // Both sides are encoded again with sorted keys, so a difference in key order or spacing does
  // not count.
  EXPECT_EQ(marshalJSONNoHTMLEscape(J(readText(o.OutputPath))), marshalJSONNoHTMLEscape(big(60000)));
  EXPECT_TRUE(stats_.Compacted);
  // No artifact is stored, since the named file already keeps the answer. OriginalBytes therefore
  // stays 0 even though Compacted is true.
  EXPECT_EQ(stats_.OriginalBytes, 0);
  EXPECT_TRUE(artifacts().empty());
}

// A filter on an oversized answer reads the answer, not its receipt; what
// it leaves is compacted only when it is still over the budget.
TEST_F(RenderTest, FiltersReadTheWholeAnswerBeforeCompaction) {
  // Every expected value is a few bytes cut from an answer of over 60000. Had the filter run on
  // the receipt, these paths would not give these values. The last row has no filter and narrows
  // by field alone.
  const struct {
    const char* jq;
    std::vector<std::string> fields;
    const char* want;
  } cases[] = {
      {".data.items | length", {}, "1"},
      {".data.items[0].id", {}, "1"},
      {".data.items[0]", {}, R"({"id":1})"},
      {".success, .data.items[0].id", {}, "[true,1]"},
      {"", {"success"}, R"({"success":true})"},
  };
  for (const auto& c : cases) {
    RenderOptions o;
    o.Compact = compactOptions();
    o.Format = Format::JSON;
    o.JQ = c.jq;
    o.Fields = c.fields;
    out_.str("");
    ASSERT_TRUE(render(big(60000), o).has_value()) << c.jq;
    EXPECT_EQ(J(out_.str()), J(c.want)) << c.jq;
    EXPECT_FALSE(stats_.Compacted) << c.jq;
  }
  RenderOptions o;
  o.Compact = compactOptions();
  o.Format = Format::JSON;
  // .data still carries the 60000-byte blob, so the filtered result is itself over the budget and
  // becomes a receipt.
  o.JQ = ".data";
  out_.str("");
  ASSERT_TRUE(render(big(60000), o).has_value());
  EXPECT_EQ(J(out_.str()).at("truncated"), true);
  EXPECT_TRUE(stats_.Compacted);
}

TEST_F(RenderTest, CompactionByFormat) {
  RenderOptions o;
  o.Compact = compactOptions();
  o.Format = Format::Raw;
  ASSERT_TRUE(render(big(60000), o).has_value());
  const Value printed = J(out_.str());
  EXPECT_EQ(printed.at("result_kind"), "artifact_reference");
  EXPECT_TRUE(stats_.Compacted);
  // The figure must agree with the receipt's own original_bytes. It exceeds 60000 because the JSON
  // around the blob counts too.
  EXPECT_EQ(stats_.OriginalBytes, printed.at("original_bytes").get<std::int64_t>());
  EXPECT_GT(stats_.OriginalBytes, 60000);
  // The payload size is that of the receipt in the measured encoding, without a newline, whereas
  // StdoutBytes counts what was really printed.
  EXPECT_EQ(stats_.FinalPayloadBytes, MeasuredJSONBytes(printed));
  EXPECT_EQ(stats_.StdoutBytes, static_cast<std::int64_t>(out_.str().size()));
  EXPECT_EQ(artifacts().size(), 3u);  // date directory, payload, metadata

  // A table is printed whole however large it is, even with compaction set up. The check on
  // Compacted also shows that the true left by the raw render does not linger.
  o.Format = Format::Table;
  ASSERT_TRUE(render(big(60000), o).has_value());
  EXPECT_FALSE(stats_.Compacted);
  EXPECT_GT(out_.str().size(), 60000u);
  EXPECT_EQ(stats_.StdoutFormat, "table");

  o.Format = Format::JSON;
  // The answer is tiny, so the mode has to be checked before its size matters.
  o.Compact->Mode = "bogus";
  auto invalid = render(big(10), o);
  ASSERT_FALSE(invalid.has_value());
  EXPECT_EQ(testing::SubreasonOf(invalid.error()), "invalid_compact_output");
}

TEST_F(RenderTest, OversizedMarkdownBecomesAReceipt) {
  // The view is 60001 bytes while the JSON below is short, so it is the size of the Markdown that
  // brings on the receipt. Path and RPC name are echoed in Profile to show that both reach the
  // renderer.
  SetMarkdownRenderer([](const Value&, std::string_view path, std::string_view rpc) {
    MarkdownRendering r;
    r.Text = std::string(60000, 'm') + "\n";
    r.Metrics.Enabled = true;
    r.Metrics.Profile = std::string(path) + "|" + std::string(rpc);
    return std::expected<MarkdownRendering, errors::Error>(r);
  });
  RenderOptions o;
  o.Format = Format::Markdown;
  o.Compact = compactOptions();
  o.CommandPath = "a.b";
  o.RPCName = "tool_x";
  const Value v = J(R"({"success":true,"data":{"items":[{"id":7,"note":"it's"}]}})");
  ASSERT_TRUE(render(v, o).has_value());
  ASSERT_EQ(artifacts().size(), 3u);
  // The artifact's id and size are known only after the render, so they are read back from the
  // store to build the expected text.
  auto listed = o.Compact->Store->List(1);
  ASSERT_TRUE(listed.has_value() && listed->size() == 1);
  const artifact::StoredArtifact& a = listed->front();
  EXPECT_EQ(out_.str(), "# Result\n- Full JSON: `" + a.ID + "`\n- Bytes: `" + std::to_string(a.Bytes) +
                            "`\n\n## Fields\n- `.data.items`\n- `.data.items[].id`\n- `.data.items[].note`\n"
                            "\n## Read\n- `sellbox artifact get " + a.ID +
                            " --format json --jq '.data.items[].id'`\n- `sellbox artifact get " + a.ID +
                            " --format json --jq '.data.items[0]'`\n");
  EXPECT_EQ(stats_.StdoutBytes, static_cast<std::int64_t>(out_.str().size()));
  EXPECT_TRUE(stats_.Compacted);
  // OriginalBytes follows the stored JSON, and Markdown.Bytes counts the printed receipt; neither
  // is the 60001 bytes of the discarded view.
  EXPECT_EQ(stats_.OriginalBytes, a.Bytes);
  EXPECT_EQ(stats_.Markdown.Profile, "a.b|tool_x");
  EXPECT_EQ(stats_.Markdown.Bytes, static_cast<std::int64_t>(out_.str().size()));
  EXPECT_TRUE(stats_.Markdown.Lossy && stats_.Markdown.Truncated && stats_.Markdown.ArtifactWritten);
  auto stored = o.Compact->Store->Read(a.ID);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(marshalJSONNoHTMLEscape(stored->first), marshalJSONNoHTMLEscape(v));  // the JSON, not the Markdown
}

TEST_F(RenderTest, StoreFailurePrintsTheFullResult) {
  // The command's call has already happened: its result must not be lost.
  SetMarkdownRenderer([](const Value&, std::string_view, std::string_view) {
    return std::expected<MarkdownRendering, errors::Error>(MarkdownRendering{std::string(60000, 'm'), {}});
  });
  RenderOptions o;
  o.Compact = compactOptions();
  // /dev/null is not a directory, so nothing can be created beneath it and storing an artifact
  // fails.
  o.Compact->Store = artifact::NewStore("/dev/null/artifacts");
  o.Format = Format::Markdown;
  // The JSON of big(10) is small but its view is over the budget, so a receipt is tried. When the
  // store fails, the view is printed whole, with no newline added.
  ASSERT_TRUE(render(big(10), o).has_value());
  EXPECT_EQ(out_.str(), std::string(60000, 'm'));
  EXPECT_FALSE(stats_.Compacted);
  o.Format = Format::JSON;
  // The JSON path falls back in the same way: the complete answer is printed and not counted as
  // compacted.
  ASSERT_TRUE(render(big(60000), o).has_value());
  EXPECT_EQ(marshalJSONNoHTMLEscape(J(out_.str())), marshalJSONNoHTMLEscape(big(60000)));
  EXPECT_FALSE(stats_.Compacted);
}

TEST_F(RenderTest, MarkdownWithOutputFile) {
  SetMarkdownRenderer([](const Value&, std::string_view, std::string_view) {
    return std::expected<MarkdownRendering, errors::Error>(MarkdownRendering{"| id |", {}});
  });
  RenderOptions o;
  o.Format = Format::Markdown;
  // With compaction off the view is printed in full, and the pointer to the output file is
  // appended to it.
  o.Compact = compactOptions("off");
  // The quote in the file name tests shell quoting: inside single quotes it must be written as
  // '\'' in the suggested commands, while the Path line shows it unchanged.
  o.OutputPath = (dir_ / "o'ut.json").string();
  const Value v = J(R"({"data":{"rows":[{"id":1}]}})");
  ASSERT_TRUE(render(v, o).has_value());
  const std::string p = o.OutputPath;
  const std::string quoted = "'" + dir_.string() + "/o'\\''ut.json'";
  EXPECT_EQ(out_.str(), "| id |\n\n## Full JSON\n- Path: `" + p + "`\n- Bytes: `" +
                            std::to_string(stats_.OutputFileBytes) +
                            "`\n\n## Fields\n- `.data.rows`\n- `.data.rows[].id`\n\n## Read\n- `jq '.data.rows[].id' " +
                            quoted + "`\n- `jq '.data.rows[0]' " + quoted + "`\n");
  EXPECT_FALSE(stats_.Compacted);

  // Forcing replaces even this six-character view with a receipt. It refers to the output file, so
  // no artifact is written.
  o.Compact = compactOptions("force");
  ASSERT_TRUE(render(v, o).has_value());
  // rfind with position 0 matches only at the start, so this is a prefix check; the size and hash
  // that follow are not spelled out.
  EXPECT_EQ(out_.str().rfind("# Result\n- Result kind: `file_reference`\n- Materialized complete: `true`\n- Full "
                             "JSON: `" + p + "`\n- Bytes: `",
                             0),
            0u)
      << out_.str();
  EXPECT_NE(out_.str().find("- SHA256: `"), std::string::npos);
  EXPECT_TRUE(stats_.Compacted);
  EXPECT_FALSE(stats_.Markdown.ArtifactWritten);
  EXPECT_TRUE(artifacts().empty());

  o.Compact->Mode = "bogus";
  auto invalid = render(v, o);
  ASSERT_FALSE(invalid.has_value());
  // For Markdown with an output file, a bad mode gives a plain error with text only, unlike the
  // structured one that CompactionByFormat sees for JSON.
  EXPECT_FALSE(invalid.error().IsStructured());
  EXPECT_EQ(invalid.error().Text(), "invalid --compact-output value \"bogus\"");
}

TEST_F(RenderTest, MarkdownWithoutAViewPrintsJSON) {
  RenderOptions o;
  o.Format = Format::Markdown;
  ASSERT_TRUE(render(J(R"({"a":1})"), o).has_value());
  EXPECT_EQ(out_.str(), "{\"a\":1}\n");
  // The JSON fallback must not be counted as a Markdown view, so its metrics keep their defaults.
  EXPECT_FALSE(stats_.Markdown.Enabled);
  EXPECT_EQ(stats_.Markdown.Bytes, 0);
}

TEST(MarkdownText, CodeAndShellForms) {
  // The fence is one backtick longer than the longest run inside: x``y` holds a run of two and
  // gets three. Spaces are added when the text starts or ends with a backtick, which would
  // otherwise merge with the fence. Line breaks become spaces and the ends are trimmed.
  const struct {
    const char* in;
    const char* code;
  } codes[] = {
      {"plain", "`plain`"},
      {" two\nlines\r ", "`two lines`"},
      {"a`b", "``a`b``"},
      {"x``y`", "``` x``y` ```"},
      {"`start", "`` `start ``"},
  };
  for (const auto& c : codes) EXPECT_EQ(markdownCode(c.in), c.code) << c.in;
  // An empty argument still needs quotes, or the shell would drop it.
  EXPECT_EQ(shellArg(""), "''");
  EXPECT_EQ(shellArg(" .a "), "'.a'");
  EXPECT_EQ(shellArg("it's"), "'it'\\''s'");
}

TEST(ApplyRenderStats, EveryMeasuredFigureReachesItsField) {
  for (const bool compacted : {true, false}) {
    SCOPED_TRACE(compacted);
    RenderStats s;
    // Each figure has its own number, so two fields swapped in the copy would show up.
    s.RenderInputBytes = 11;
    s.FilteredBytes = 12;
    s.Compacted = compacted;
    s.OriginalBytes = 13;
    s.FinalPayloadBytes = 14;
    s.StdoutBytes = 15;
    s.OutputFileBytes = 16;
    s.Markdown.Bytes = 17;
    s.StdoutFormat = "markdown";
    s.PersistFormat = "json";
    telemetry::OutputMetrics m;
    m.Format = "kept";
    ApplyRenderStats(m, s);
    EXPECT_EQ(m.RenderInputBytes, 11);
    EXPECT_EQ(m.FilteredBytes, 12);
    EXPECT_EQ(m.Compacted, compacted);
    EXPECT_EQ(m.ArtifactBytes, compacted ? 13 : 0);  // the original size only when it was set aside
    EXPECT_EQ(m.FinalPayloadBytes, 14);
    EXPECT_EQ(m.StdoutBytes, 15);
    EXPECT_EQ(m.OutputFileBytes, 16);
    EXPECT_EQ(m.Markdown.Bytes, 17);
    EXPECT_EQ(m.StdoutFormat, "markdown");
    EXPECT_EQ(m.PersistFormat, "json");
    // What the caller knows (the requested format, the envelope) is its own.
    EXPECT_EQ(m.Format, "kept");
    // These were never set on m, so a value other than 0 would mean that ApplyRenderStats wrote to
    // them.
    EXPECT_EQ(m.EnvelopeBytes, 0);
    EXPECT_EQ(m.JSONOutputFileBytes, 0);
  }
}

}  // namespace
}  // namespace sellbox::output
