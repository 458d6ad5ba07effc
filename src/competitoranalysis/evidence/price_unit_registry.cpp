/*
 * Turns a price unit code given as text into its English and Chinese labels by position in a fixed
 * table. The text is trimmed and parsed as one whole decimal number, and the number less one is
 * the index into the table. Text that is no such number, or a number outside the table, gives an
 * empty optional instead of a default unit. There is no state besides the constant table, so calls
 * don't depend on each other.
 */
#include "competitoranalysis/evidence/price_unit_registry.hpp"

#include <array>
#include <charconv>

#include "strutil/strutil.hpp"

namespace sellbox::competitoranalysis {

// The result holds views into string literals, which live as long as the program, so a caller may
// keep the labels after the code text is gone.
std::optional<PriceUnitLabels> resolvePriceUnitCode(std::string_view code) {
  // Position is the code: an entry inserted, removed or moved in the middle shifts the meaning of
  // the codes after it. New units go at the end, and the array size and the upper bound in the
  // check below grow with them. With fewer entries than the declared size the code still compiles,
  // and the rest become empty labels.
  static constexpr std::array<PriceUnitLabels, 92> kUnits = {{
      {"Bag/Bags", "袋"},  // 1
      {"Short Ton/Short Tons", "短吨（美制）"},  // 2
      {"Pound/Pounds", "磅"},  // 3
      {"Piece/Pieces", "件/个"},  // 4
      {"Pair/Pairs", "对/双"},  // 5
      {"Ounce/Ounces", "盎司"},  // 6
      {"Metric Ton/Metric Tons", "公吨"},  // 7
      {"Meter/Meters", "米"},  // 8
      {"Long Ton/Long Tons", "长吨（英制）"},  // 9
      {"Kilometer/Kilometers", "千米/公里"},  // 10
      {"Ton/Tons", "吨"},  // 11
      {"Square Meter/Square Meters", "平方米"},  // 12
      {"Cubic Meter/Cubic Meters", "立方米"},  // 13
      {"Dozen/Dozens", "打（12件）"},  // 14
      {"Gallon/Gallons", "加仑"},  // 15
      {"Kilogram/Kilograms", "千克/公斤"},  // 16
      {"Gram/Grams", "克"},  // 17
      {"Bushel/Bushels", "蒲式耳"},  // 18
      {"Barrel/Barrels", "桶"},  // 19
      {"Set/Sets", "套"},  // 20
      {"Pack/Packs", "包"},  // 21
      {"Liter/Liters", "升"},  // 22
      {"Yard/Yards", "码"},  // 23
      {"Milligram/Milligrams", "毫克"},  // 24
      {"Unit/Units", "单位/台"},  // 25
      {"Acre/Acres", "英亩"},  // 26
      {"Ampere/Amperes", "安培"},  // 27
      {"Box/Boxes", "盒"},  // 28
      {"Carton/Cartons", "纸箱"},  // 29
      {"Case/Cases", "箱"},  // 30
      {"Centimeter/Centimeters", "厘米"},  // 31
      {"Chain/Chains", "链（英制长度）"},  // 32
      {"Cubic Centimeter/Cubic Centimeters", "立方厘米"},  // 33
      {"Cubic Foot/Cubic Feet", "立方英尺"},  // 34
      {"Cubic Inch/Cubic Inches", "立方英寸"},  // 35
      {"Cubic Yard/Cubic Yards", "立方码"},  // 36
      {"Degrees Celsius", "摄氏度"},  // 37
      {"Degrees Fahrenheit", "华氏度"},  // 38
      {"Dram/Drams", "打兰（英制质量）"},  // 39
      {"Fluid Ounce/Fluid Ounces", "液量盎司"},  // 40
      {"Foot/Feet", "英尺"},  // 41
      {"Furlong/Furlongs", "弗隆（英制长度）"},  // 42
      {"Gill/Gills", "及耳（英制容量）"},  // 43
      {"Grain/Grains", "格令（英制质量）"},  // 44
      {"Hectare/Hectares", "公顷"},  // 45
      {"Hertz", "赫兹"},  // 46
      {"Inch/Inches", "英寸"},  // 47
      {"Kiloampere/Kiloamperes", "千安"},  // 48
      {"Kilohertz", "千赫"},  // 49
      {"Kiloohm/Kiloohms", "千欧"},  // 50
      {"Kilovolt/Kilovolts", "千伏"},  // 51
      {"Kilowatt/Kilowatts", "千瓦"},  // 52
      {"Megahertz", "兆赫"},  // 53
      {"Mile/Miles", "英里"},  // 54
      {"Milliampere/Milliamperes", "毫安"},  // 55
      {"Millihertz", "毫赫"},  // 56
      {"Milliliter/Milliliters", "毫升"},  // 57
      {"Millimeter/Millimeters", "毫米"},  // 58
      {"Milliohm/Milliohms", "毫欧"},  // 59
      {"Millivolt/Millivolts", "毫伏"},  // 60
      {"Milliwatt/Milliwatts", "毫瓦"},  // 61
      {"Nautical Mile/Nautical Miles", "海里"},  // 62
      {"Ohm/Ohms", "欧姆"},  // 63
      {"Parcel/Parcels", "包裹"},  // 64
      {"Perch/Perches", "杆（英制）"},  // 65
      {"Pint/Pints", "品脱"},  // 66
      {"Pole/Poles", "杆（英制长度）"},  // 67
      {"Quart/Quarts", "夸脱"},  // 68
      {"Quarter/Quarters", "夸特（英制质量）"},  // 69
      {"Rod/Rods", "竿（英制长度）"},  // 70
      {"Roll/Rolls", "卷"},  // 71
      {"Square Centimeter/Square Centimeters", "平方厘米"},  // 72
      {"Square Foot/Square Feet", "平方英尺"},  // 73
      {"Square Inch/Square Inches", "平方英寸"},  // 74
      {"Square Mile/Square Miles", "平方英里"},  // 75
      {"Square Yard/Square Yards", "平方码"},  // 76
      {"Stone/Stones", "英石"},  // 77
      {"Tonne/Tonnes", "公吨（Tonne）"},  // 78
      {"Tray/Trays", "盘/托"},  // 79
      {"Volt/Volts", "伏特"},  // 80
      {"Watt/Watts", "瓦特"},  // 81
      {"Wp", "峰瓦（光伏）"},  // 82
      {"Twenty-Foot Container", "20英尺集装箱"},  // 83
      {"Strand/Strands", "股/束"},  // 84
      {"Plant/Plants", "株/棵"},  // 85
      {"Pallet/Pallets", "托盘/栈板"},  // 86
      {"Gross", "罗（144件）"},  // 87
      {"Forty-Foot Container", "40英尺集装箱"},  // 88
      {"Sheet/Sheets", "张/片"},  // 89
      {"Carat/Carats", "克拉"},  // 90
      {"Blade/Blades", "片（刀片）"},  // 91
      {"Combo/Combos", "组合装"},  // 92
  }};
  // Trimming comes first because from_chars doesn't skip leading white space and would refuse "
  // 4".
  const std::string t = strutil::Trim(code);
  int n = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
  // The end pointer check refuses trailing text: "4.0" parses as 4 but stops at the dot. A number
  // too large for int sets ec, while "0" and "-1" parse well and fail the range test. Leading
  // zeros pass, so "04" is the same as "4".
  if (t.empty() || ec != std::errc() || p != t.data() + t.size() || n < 1 || n > 92) return std::nullopt;
  // Codes start at 1 and the array at 0, so "4" reads index 3, "Piece/Pieces".
  return kUnits[static_cast<std::size_t>(n - 1)];
}

}  // namespace sellbox::competitoranalysis
