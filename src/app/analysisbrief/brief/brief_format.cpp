// The format-brief command and the brief it builds from a fetch-all-data answer: header, KPI table, realtime
// dashboard, ads, traffic and service sections in Markdown, plus the report context. The second-tier detail files
// are written first, since the index appended to the brief describes what was written; a detail file that could
// not be written shows as a warning, never as missing data. Only a fetch-all-data answer makes a brief.
#include "app/analysisbrief/brief/followup_format.hpp"
#include "app/analysisbrief/brief/brief_format.hpp"

#include <charconv>
#include <cmath>
#include <expected>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/analysisbrief/brief/brief_metrics.hpp"
#include "app/analysisbrief/brief/brief_sections_a.hpp"
#include "app/analysisbrief/brief/brief_sections_b.hpp"
#include "app/analysisbrief/brief/brief_tier2.hpp"
#include "app/analysisbrief/commands.hpp"
#include "app/analysisbrief/reasons.hpp"
#include "app/frame/output/json_envelope.hpp"
#include "app/frame/output/output_helpers.hpp"
#include "app/frame/contracts/static_contracts.hpp"
#include "cobracmd/command.hpp"
#include "errors/error.hpp"
#include "strutil/utf8.hpp"
#include "pathutils/input.hpp"
#include "textencoding/textencoding.hpp"

namespace sellbox::app::analysisbrief {
namespace {

// Markdown rule between sections, also placed before the detail file index, so the whole brief is
// divided in one way.
constexpr std::string_view kAbformatSeparator = "\n\n---\n\n";

// Shortest round-trip digits, plain for decimal exponents -4..5, otherwise
// one digit, the rest after a point and a signed two-digit-or-more exponent.
std::string abformatDouble(double d) {
  // NaN and the infinities must leave here: their to_chars text has no 'e', so the exponent
  // parsing below would be handed "nan" or "inf" and std::stoi would throw.
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  // The shortest scientific form needs at most 17 digits plus sign, point and exponent, about 24
  // characters, so the conversion always fits and res.ec is not examined.
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  const std::string sci(buf, res.ptr);
  const std::size_t ePos = sci.find('e');
  std::string mantissa = sci.substr(0, ePos);
  // std::stoi accepts the sign and leading zeros, so "+06" gives 6 and "-05" gives -5.
  const int exponent = std::stoi(sci.substr(ePos + 1));
  // The scientific text is already in the wanted shape. 1000000.0 has exponent 6 and stays
  // "1e+06", while 123456.0 has exponent 5 and is written out below.
  if (exponent < -4 || exponent >= 6) return sci;
  std::string sign;
  // The sign is set aside so that padding zeros land between it and the digits: -0.05 must become
  // "-0.05", not "0.0-5".
  if (!mantissa.empty() && mantissa.front() == '-') {
    sign = "-";
    mantissa.erase(0, 1);
  }
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits += c;
  }
  std::string out;
  if (exponent >= 0) {
    // Number of digits before the point. 100.0 has digits "1" and exponent 2, so it is padded to
    // three places; 1.5 has digits "15" and exponent 0, so the point goes after the first.
    const std::size_t intLen = static_cast<std::size_t>(exponent) + 1;
    if (digits.size() <= intLen) {
      out = digits + std::string(intLen - digits.size(), '0');
    } else {
      out = digits.substr(0, intLen) + "." + digits.substr(intLen);
    }
  } else {
    // For 0.0001 the exponent is -4, which puts three zeros between the point and the digit 1.
    out = "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
  }
  return sign + out;
}

// Treats a missing member and an explicit null alike, which is how the brief reads most optional
// fields.
bool abformatSet(const jsonstrict::Value* v) { return v != nullptr && !v->is_null(); }

// A member of another kind, such as "advisor": "x", counts as missing, so section builders get
// either an object or nullptr. The pointer refers into input and is valid only as long as input
// is.
const jsonstrict::Value* abformatObject(const jsonstrict::Value& input, std::string_view key) {
  const jsonstrict::Value* v = jsonstrict::Member(input, key);
  return v != nullptr && v->is_object() ? v : nullptr;
}

// "<prefix>" and the text forms of the first three elements of a non-empty
// list, or "" when there is no such list.
std::string abformatListLine(const jsonstrict::Value& input, std::string_view key, std::string_view prefix) {
  const jsonstrict::Value* list = jsonstrict::Member(input, key);
  if (list == nullptr || !list->is_array() || list->empty()) return {};
  std::string line(prefix);
  std::size_t shown = 0;
  for (const jsonstrict::Value& element : *list) {
    if (shown == 3) break;
    if (shown > 0) line += "; ";
    // Uses briefTextForm and not briefText, so a null element shows as "<nil>" and does not leave
    // an empty gap between separators.
    line += briefTextForm(element);
    ++shown;
  }
  return line;
}

// Any kind of value goes through its text form first, so the number 77 gives "77". The trimmed
// view refers to a temporary string, hence the copy made before returning.
std::string abformatTrimmed(const jsonstrict::Value* v) {
  return std::string(strutil::TrimSpace(briefText(v)));
}

// Builds the validation error shared by the command's checks on decoded input. Its details hold
// the input's length in bytes rather than the input itself.
errors::Error abformatBadInput(std::string message, std::size_t rawLength) {
  nlohmann::ordered_json details = nlohmann::ordered_json::object();
  details["raw_length"] = rawLength;
  return errors::NewValidation(std::move(message),
                               {errors::WithReason(reasons::kInvalidParameterValue), errors::WithDetails(details),
                                errors::WithHint("Pass the JSON object printed by fetch-all-data (stdin or --input).")});
}

// The sections fetch-all-data always writes (null when nothing filled one).
bool abformatIsFetchAnswer(const jsonstrict::Value& doc) {
  // The status has to be a text that is not blank; a number or null fails the test even when
  // sections are present.
  const jsonstrict::Value* status = jsonstrict::Member(doc, "status");
  if (status == nullptr || !status->is_string() || strutil::TrimSpace(status->get_ref<const std::string&>()).empty()) {
    return false;
  }
  for (std::string_view key : {"advisor", "orders", "im", "ads", "channel", "channel_prev", "channel_trend",
                               "region_imps", "region_uv", "region_bus", "account_summary", "star_rating",
                               "product_top", "product_potential", "product_normal", "product_low", "visitor_inquiry",
                               "visitor_qk", "advisor_query"}) {
    // One known section is enough, and its value is not examined: a section holding null still
    // counts, because a fetch may have found nothing for it.
    if (jsonstrict::Member(doc, key) != nullptr) return true;
  }
  return false;
}

}  // namespace

std::string briefTextForm(const jsonstrict::Value& value) {
  if (value.is_string()) return value.get_ref<const std::string&>();
  if (value.is_null()) return "<nil>";
  if (value.is_boolean()) return value.get<bool>() ? "true" : "false";
  // Has to precede the native number kinds, so that integers wider than 64 bits keep all their
  // digits.
  if (jsonstrict::IsNumberLiteral(value)) return jsonstrict::NumberText(value);
  // nlohmann reports unsigned values as integers too, so this test comes first; read as int64,
  // 18446744073709551615 would turn into -1.
  if (value.is_number_unsigned()) return std::to_string(value.get<std::uint64_t>());
  if (value.is_number_integer()) return std::to_string(value.get<std::int64_t>());
  if (value.is_number_float()) return abformatDouble(value.get<double>());
  if (value.is_object()) {
    std::string out = "map[";
    bool first = true;
    // Sorted keys make the text independent of the order in which the members arrived. Nested
    // values recurse, so {"b":[1,null],"a":{"z":"x"}} gives "map[a:map[z:x] b:[1 <nil>]]".
    for (const std::string& key : jsonstrict::SortedKeys(value)) {
      if (!first) out += ' ';
      first = false;
      out += key;
      out += ':';
      out += briefTextForm(*jsonstrict::Member(value, key));
    }
    return out + "]";
  }
  if (value.is_array()) {
    std::string out = "[";
    bool first = true;
    for (const jsonstrict::Value& element : value) {
      if (!first) out += ' ';
      first = false;
      out += briefTextForm(element);
    }
    return out + "]";
  }
  return {};
}

std::string briefText(const jsonstrict::Value* value) {
  // Returning "" for null, not "<nil>", lets callers drop a fact with a plain empty() test.
  if (!abformatSet(value)) return {};
  return briefTextForm(*value);
}

std::string briefBuildHeader(const jsonstrict::Value& input) {
  const std::string status = briefText(jsonstrict::Member(input, "status"));
  std::string statDate;
  std::string industry;
  if (const jsonstrict::Value* advisor = abformatObject(input, "advisor")) {
    statDate = briefText(jsonstrict::Member(*advisor, "statDate"));
    if (const jsonstrict::Value* category = abformatObject(*advisor, "category")) {
      // The first name that is not blank wins, so a zhDisplay of spaces falls through to
      // enDisplay. If both are blank, the industry fact is left out.
      for (std::string_view key : {"zhDisplay", "enDisplay"}) {
        const std::string name = abformatTrimmed(jsonstrict::Member(*category, key));
        if (!name.empty()) {
          industry = name;
          break;
        }
      }
    }
  }
  // Collects just the facts that have text, so the " | " separators need no special case for a
  // missing one. With no facts at all, the title stands alone without an empty line below it.
  std::vector<std::string> facts;
  if (!statDate.empty()) facts.push_back("统计日期: " + statDate);
  if (!status.empty()) facts.push_back("数据状态: " + status);
  if (!industry.empty()) facts.push_back("行业: " + industry);

  std::string out = "# 经营数据摘要";
  if (!facts.empty()) {
    out += '\n';
    for (std::size_t i = 0; i < facts.size(); ++i) {
      if (i > 0) out += " | ";
      out += facts[i];
    }
  }
  // Errors are listed before warnings whatever their order in the input. A value that is not a
  // list, or is an empty one, gives no line here, though formatBrief still copies it into the
  // result.
  for (const auto& [key, prefix] : {std::pair<std::string_view, std::string_view>{"errors", "⚠️ 错误: "},
                                    std::pair<std::string_view, std::string_view>{"warnings", "💡 警告: "}}) {
    const std::string line = abformatListLine(input, key, prefix);
    if (!line.empty()) out += "\n" + line;
  }
  return out;
}

jsonstrict::Value briefBuildReportContext(const jsonstrict::Value& input) {
  jsonstrict::Value ctx = jsonstrict::Value::object();
  // Defaults are set first so that these five keys exist for the reader even when the input lacks
  // them or holds null.
  ctx["im"] = nullptr;
  ctx["ads"] = nullptr;
  ctx["status"] = briefText(jsonstrict::Member(input, "status"));
  ctx["warnings"] = jsonstrict::Value::array();
  ctx["errors"] = jsonstrict::Value::array();
  for (const char* key : {"im", "ads", "warnings", "errors"}) {
    const jsonstrict::Value* v = jsonstrict::Member(input, key);
    // A null in the input keeps the default, so "errors": null is reported as an empty list.
    if (abformatSet(v)) ctx[key] = *v;
  }
  for (const char* key : {"shop_name", "shop_id"}) {
    const std::string text = abformatTrimmed(jsonstrict::Member(input, key));
    // The shop fields are optional: a blank one is omitted, and a numeric shop_id is stored as
    // text, 77 as "77".
    if (!text.empty()) ctx[key] = text;
  }
  return ctx;
}

std::string briefBuildMarkdown(const jsonstrict::Value& input) {
  std::vector<std::string> pieces;
  pieces.push_back(briefBuildHeader(input));
  const std::string kpi = briefBuildKPITable(abformatObject(input, "advisor"));
  // The heading and legend are added here and not by the table builder, so the test has to come
  // first; otherwise a shop without KPI data would get a heading above nothing.
  if (!kpi.empty()) pieces.push_back("## 核心经营指标\n🟢优于同行 · 🟡持平/分化 · 🔴低于同行 · ⚪数据不足\n" + kpi);
  pieces.push_back(briefBuildRealtimeDashboard(abformatObject(input, "orders"), abformatObject(input, "logistics"),
                                               abformatObject(input, "im"), abformatObject(input, "ads")));
  pieces.push_back(briefBuildAdsSummary(abformatObject(input, "ads")));
  pieces.push_back(briefBuildTrafficStructure(input));
  pieces.push_back(briefBuildServiceCapability(input));

  std::string out;
  for (const std::string& piece : pieces) {
    // Builders signal "nothing to show" with an empty string. Skipping those before adding the
    // separator prevents doubled or trailing rules; for {} only the title remains.
    if (piece.empty()) continue;
    if (!out.empty()) out += kAbformatSeparator;
    out += piece;
  }
  return out;
}

jsonstrict::Value formatBrief(const jsonstrict::Value& rawInput, const std::string& baseDir) {
  static const jsonstrict::Value kEmpty = jsonstrict::Value::object();
  const jsonstrict::Value& input = rawInput.is_object() ? rawInput : kEmpty;

  // The detail files come first: the index describes what was written.
  const BriefTier2Result tier2 = briefWriteTier2(input, baseDir);
  std::string markdown = briefBuildMarkdown(input);
  // Without a written file there is nothing to index, so neither the index nor its separator is
  // added.
  if (!tier2.paths.empty()) {
    const std::string index = briefBuildTier2Index(tier2, input);
    if (!index.empty()) {
      markdown += kAbformatSeparator;
      markdown += index;
    }
  }

  jsonstrict::Value result = jsonstrict::Value::object();
  result["markdown"] = std::move(markdown);
  jsonstrict::Value paths = jsonstrict::Value::object();
  // The map is set even when it is empty, so a reader can rely on tier2_paths being an object.
  for (const auto& [key, path] : tier2.paths) paths[key] = path;
  result["tier2_paths"] = std::move(paths);
  result["report_context"] = briefBuildReportContext(input);
  for (const char* key : {"status", "full_result_path", "errors", "warnings", "ads"}) {
    const jsonstrict::Value* v = jsonstrict::Member(input, key);
    // Absent and null fields are left out of the result altogether, unlike in the report context,
    // where they get defaults.
    if (abformatSet(v)) result[key] = *v;
  }
  // A detail file that could not be written must not look like missing data.
  if (!tier2.warnings.empty()) {
    // Rebuilds the list from the input's warnings followed by the new lines, and replaces what the
    // loop above copied. A single warning that is not a list becomes the first element: "w" gives
    // ["w", ...]. The report context was built from the input and does not carry the added lines.
    jsonstrict::Value warnings = jsonstrict::Value::array();
    if (const jsonstrict::Value* given = jsonstrict::Member(input, "warnings"); abformatSet(given)) {
      if (given->is_array()) {
        warnings = *given;
      } else {
        warnings.push_back(*given);
      }
    }
    for (const std::string& line : tier2.warnings) warnings.push_back(line);
    result["warnings"] = std::move(warnings);
  }
  return result;
}

std::unique_ptr<cobracmd::Command> newAnalysisBriefFormatBriefCommand(const WorkflowGroupInputs&) {
  // Shared between the flag, which writes through the raw pointer, and Run, whose capture keeps
  // the string alive after this function returns.
  auto input = std::make_shared<std::string>();
  auto cmd = cobracmd::NewCommand(
      "format-brief", "Convert fetch-all-data JSON to tiered markdown brief + detail files");
  cmd->Example = "  sellbox workflow analysis-brief format-brief --input fetch.json\n  sellbox workflow analysis-brief format-brief --input fetch.json --format json";
  cmd->Long =
      "Read JSON from stdin or --input file (output of sellbox workflow analysis-brief fetch-all-data),\n"
      "produce a compact Markdown brief (Tier-1, ~3-5K chars) for LLM context,\n"
      "and write detailed data to Tier-2 files for on-demand follow-up reads.";
  cmd->Flags().StringVar(input.get(), "input", "", "",
                         "Read JSON from file instead of stdin (avoids PowerShell encoding issues on Windows)");
  (void)describeInputFileFlag(*cmd, "input", "JSON");
  registerOutputFlagsWithDefault(*cmd, "json");
  attachStaticContract(cmd.get(), [] {
    StaticCommandContract contract;
    contract.InputFiles = {producedInputFile(
        "input", "json", "The answer of workflow analysis-brief fetch-all-data (standard input when not given)",
        "sellbox workflow analysis-brief fetch-all-data --data-compassy-date 2026-01-01 --output fetch.json")};
    contract.Idempotent = true;
    contract.OutputFields = {
        {"markdown", "string", "Tier-1 markdown brief for LLM context"},
        {"tier2_paths", "object", "Map of tier-2 file names to absolute paths"},
        {"report_context", "object", "Versioned structured context for deterministic default-report renderers"},
        {"status", "string", "Data status from fetch-all-data"},
        {"full_result_path", "string",
         "Compatibility/debug pointer to raw full result; agents must not load it for first-screen brief generation"},
        {"ads", "object", "Compressed ads summary from report_sql when available"},
        {"fetch_error", "object", "The failed fetch's reason and message, when the input is a failed fetch's answer"},
    };
    return contract;
  });
  // Works in stages: read, decode, take the answer out of a failure or success envelope, check it,
  // then build and print. The detail files are written in the build stage, so rejected input
  // leaves none behind.
  cmd->Run = [input](cobracmd::Command& c, const cobracmd::Args&) -> cobracmd::Result {
    auto text = input->empty() ? textencoding::ReadAllUTF8(c.InOrStdin()) : textencoding::ReadInputFileUTF8(*input, pathutils::kJSONInput.maxBytes);
    if (!text) return std::unexpected(inputReadError(*input, text.error()));
    auto decoded = jsonstrict::Decode(*text);
    if (!decoded) {
      return std::unexpected(abformatBadInput("JSON parse failed: " + decoded.error().message, text->size()));
    }
    jsonstrict::Value doc = std::move(*decoded);
    // A bare null is handled as {}, so it fails the later answer check and its message names the
    // sections that are needed.
    if (doc.is_null()) doc = jsonstrict::Value::object();
    if (!doc.is_object()) {
      return std::unexpected(abformatBadInput("JSON parse failed: the input must be a JSON object", text->size()));
    }
    // A fetch that failed printed its result in its error's details: that is
    // still its answer, briefed as failed and said to be so.
    std::optional<jsonstrict::Value> fetchError;
    // Only a boolean false marks a failed fetch. If the error's details are not a fetch answer,
    // doc stays as it is and has to pass the checks below.
    if (const jsonstrict::Value* ok = jsonstrict::Member(doc, "success"); ok != nullptr && ok->is_boolean() &&
                                                                          !ok->get<bool>()) {
      const jsonstrict::Value* error = jsonstrict::Member(doc, "error");
      const jsonstrict::Value* details = error != nullptr ? jsonstrict::Member(*error, "details") : nullptr;
      if (details != nullptr && details->is_object() && abformatIsFetchAnswer(*details)) {
        jsonstrict::Value said = jsonstrict::Value::object();
        for (const char* key : {"reason", "subreason", "message"}) {
          if (const jsonstrict::Value* v = jsonstrict::Member(*error, key); v != nullptr) said[key] = *v;
        }
        // The reason and message are copied out before doc is replaced, since error and details
        // both point into doc and become invalid with that assignment.
        fetchError = std::move(said);
        jsonstrict::Value inner = *details;
        doc = std::move(inner);
      }
    }
    // Takes the answer out of a success envelope: {"success":true,"data":{...}} continues with
    // data. An object without "success" is taken as the bare answer. The fetchError test stops an
    // answer already taken out of a failure from being opened a second time.
    if (!fetchError && doc.contains("success")) {
      if (const jsonstrict::Value* data = jsonstrict::Member(doc, "data"); data != nullptr && data->is_object()) {
        jsonstrict::Value inner = *data;
        doc = std::move(inner);
      }
    }
    // Only a fetch-all-data answer makes a brief: any other object ({} or a
    // chat download) would print an empty brief under its own status.
    if (!abformatIsFetchAnswer(doc)) {
      return std::unexpected(abformatBadInput(
          "the input is not a fetch-all-data answer: it needs a status and the collected sections "
          "(advisor, orders, im, ads, ...)",
          text->size()));
    }
    // No base directory is given, so the detail files go under the working directory.
    jsonstrict::Value result = formatBrief(doc);
    // formatBrief sees only the inner answer and cannot know that the fetch failed, so the failure
    // is added to its result here.
    if (fetchError && result.is_object()) result["fetch_error"] = std::move(*fetchError);
    auto written = writeSuccessEnvelopeJSONWithMeta(&c, result, nullptr);
    // By this point the detail files have been written; a failure to print is returned and does
    // not remove them.
    if (!written) return std::unexpected(written.error());
    return {};
  };
  return cmd;
}

}  // namespace sellbox::app::analysisbrief
