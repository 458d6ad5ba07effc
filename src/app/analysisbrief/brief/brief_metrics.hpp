// Number readers and formats of the analysis brief, and its core metrics
// table (the store's Data Compass summary with period change, rival values
// and a lamp per metric).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "jsonstrict/json.hpp"

namespace sellbox::app::analysisbrief {

// The number a loose value holds: a text loses one trailing "%" and blanks
// and goes through briefParseFloat; a number literal is parsed whole; an
// integer or a non-NaN double is itself. Anything else (null, booleans,
// lists, objects, nullptr): nullopt.
[[nodiscard]] std::optional<double> briefToFloat(const jsonstrict::Value* value);
[[nodiscard]] std::optional<double> briefToFloat(const jsonstrict::Value& value);

// The number at the start of the trimmed text (sign, digits, fraction,
// exponent); whatever follows is ignored ("1,234" gives 1). nullopt when no
// number starts the text.
[[nodiscard]] std::optional<double> briefParseFloat(std::string_view text);

// A change in percent: the trimmed text form without one trailing "%" and
// then one leading "+". Absent, null, "" and "<nil>" give nullopt.
[[nodiscard]] std::optional<double> briefParsePercentageNumber(const jsonstrict::Value* value);

// Display text of a metric value: "-" when there is no number; dollar
// amounts "$%.2f" (>= 1) or "$%.4f"; percents "%.1f%%" (fractions below 1
// scaled by 100); otherwise whole numbers below 1e9 as digits, else "%.2f".
[[nodiscard]] std::string briefFmtNum(const jsonstrict::Value* value, bool percent, bool dollar);

// "↑12.3%" / "↓10.0%" / "→0%", "-" when absent.
[[nodiscard]] std::string briefTrendArrow(std::optional<double> change);
// 🟢 above 0, 🔴 below -10, 🟡 otherwise, ⚪ when absent.
[[nodiscard]] std::string briefLamp(std::optional<double> change);

// The source note and metric table of the advisor object (nullptr or a
// non-object: none); empty when none of the table's metrics is present.
[[nodiscard]] std::string briefBuildKPITable(const jsonstrict::Value* advisor);

}  // namespace sellbox::app::analysisbrief
