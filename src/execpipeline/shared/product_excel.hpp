// What the material stages need of the product workbook: telling a workbook
// the pipeline rendered from a seller's own, reading the first number of a
// cell text, and the one text form of a JSON scalar in a cell.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace sellbox::execpipeline {

// (true, "") when the file opens as a workbook with the sheets "商品信息" and
// "基线JSON" and some row below row 1 of "基线JSON" holds in column B a text
// that decodes as a JSON object (or null); else false and the first failing
// reason of: "无法读取 Excel: <cause>", "缺少 Sheet「商品信息」",
// "缺少 Sheet「基线JSON」", "无法读取基线 Sheet: <cause>",
// "Sheet「基线JSON」无有效 JSON 数据".
[[nodiscard]] std::pair<bool, std::string> probeProductExcel(const std::string& path);

// The first -?digits(.digits)? of the text as a double; nullopt without one.
// "约 1.5 kg" gives 1.5, "1,200" gives 1, "第2行" gives 2.
[[nodiscard]] std::optional<double> extractFirstNumber(std::string_view text);

// The cell text of a decoded value: "" for null, a text unchanged, a whole
// number as its integer digits, another number in shortest form (exponent
// form below 1e-4 and from 1e6); a number literal without ".", "e" or "E"
// unchanged, one that does not read as a double unchanged; anything else in
// its plain text form.
[[nodiscard]] std::string jsonScalarText(const nlohmann::ordered_json& value);

}  // namespace sellbox::execpipeline
