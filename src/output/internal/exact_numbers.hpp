// Not for use outside src/output: the numbers a --jq filter works on. libjq
// holds every number as a double, so each number a double would change goes
// in as a stand-in double of its own, chosen so that order and equality hold,
// and results equal to a stand-in come back out with the original digits.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "jsonstrict/json.hpp"

namespace sellbox::output_internal {

// An exact decimal: a number's digits as written, whatever a double makes of them.
struct Decimal {
  bool negative = false;
  std::string digits;  // no leading or trailing zeros; empty for zero
  long exponent = 0;   // value = digits * 10^exponent
  friend bool operator==(const Decimal&, const Decimal&) = default;
};

// The shortest text that reads back as the double; "1e1000" for infinity,
// which libjq's parser reads back as infinity.
[[nodiscard]] std::string shortestText(double x);

// The doubles jq works on, and the way back to the original numbers.
//
// Below 2^53 a number is plain when its double stands for the same value: an
// integer, a decimal whose double reads back as it (1.10 and 1.1 alike). It
// goes in as its double; when it is a literal (1.10) that is the only
// spelling of that double, results equal to it print that spelling.
//
// Every other number goes in as a stand-in: from 2^53 on, where neighbouring
// integers share a double (2^53 and 2^53+1, 25-digit ids), and below it any
// literal its double would change (0.1000000000000000000001, 1e-400). Each
// value gets a double no plain number and no other value has; taken in
// ascending order, its own double when that is free, else the free double just
// below the value, else the next free one above the stand-in before it. So
// passing values through, selecting, sorting and comparing for equality keep
// them apart and in their order, and a value whose double is not crowded goes
// in as that double. Stand-ins are chosen by magnitude: -x goes in as minus
// the stand-in of x, so negation and `length` (absolute value) come back exact
// too. A result equal to a stand-in prints the original digits; arithmetic on
// one gives an ordinary double near the value. Literals of the filter take
// part, so `select(.id == 9007199254740993)` finds that id and no neighbour.
class NumberTable {
 public:
  using Value = jsonstrict::Value;

  // Notes every number of the input.
  void gather(const Value& v);

  // Notes a number of the filter. Plain ones only keep stand-ins off their
  // double: the filter's own spelling (1e3) is not what jq prints.
  void gatherProgram(const Value& v);

  // Chooses the stand-ins and the spellings to restore; once, after every
  // gather. `input` is walked again only when there is anything to choose.
  // `strings`: also note the input's strings that hold a number (see
  // gatherStrings), for a filter that reads numbers out of text.
  void assign(const Value& input, bool strings);

  // The double jq gets for a gathered number.
  double standIn(const Value& v) const;

  // Whether a gathered number goes in as a stand-in.
  bool isMoved(const Value& v) const;

  // Whether any number goes in as a stand-in.
  bool anyMoved() const { return !moved_.empty(); }

  // Each moved stand-in with the digits printed for it, both signs.
  std::vector<std::pair<double, std::string>> movedTexts() const;

  // The texts that read as a moved number (its spellings in the input and
  // the filter, and input strings holding one), each with its stand-in.
  std::vector<std::pair<std::string, double>> movedSpellings() const;

  // The original number a result double stands for, or nullptr.
  const Value* restore(double d) const;

 private:
  static constexpr double kTwoPow53 = 9007199254740992.0;

  struct Moved {
    Decimal magnitude;
    double rounded = 0;  // the magnitude's own double
    double standIn = 0;
    std::optional<Value> positive, negative;  // first original of each sign
  };
  struct Text {
    double value = 0;        // the number's own double
    Moved* moved = nullptr;  // set when it goes in as a stand-in
    bool negative = false;
  };
  struct Spelled {
    Value original;
    bool ambiguous = false;  // another spelling or a plain number shares the double
  };

  // The double of an integer or double below 2^53, which stands for itself.
  static std::optional<double> plainDouble(const Value& v);

  // Whether a literal below 2^53 is the value its double reads back as.
  static bool readsBack(double d, const Decimal& value);

  // Notes a number that is not plain; false for a plain one.
  bool noteNumber(const Value& v);

  void noteSpelling(double d, const Value& v);

  // A string of the input that holds a number only (an id sent as text) is
  // noted as that number, so tonumber and fromjson of it give the number
  // exactly: one a double cannot hold goes in as a stand-in, a plain one keeps
  // stand-ins off its double.
  void gatherStrings(const Value& v);

  template <class F>
  static void collectPlain(const Value& v, F& note);

  // The stand-in of the next magnitude in ascending order, above `last`.
  static double pick(const Moved& entry, double last, const std::unordered_set<uint64_t>& taken);

  std::map<std::string, Moved> moved_;  // by magnitude; nodes stay put
  std::unordered_map<std::string, Text> texts_;
  std::unordered_map<uint64_t, Spelled> spelled_;
  std::vector<double> programPlain_;
  std::unordered_map<std::string, std::string> stringNumbers_;  // input string -> its number's text
  std::unordered_map<uint64_t, Value> restore_;
};

}  // namespace sellbox::output_internal
