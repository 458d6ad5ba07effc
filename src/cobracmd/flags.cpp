// Flag values (bool, string, numbers, durations, slices), the FlagSet that registers them, and the word parser
// that sets them from argv. Every refusal is a value carrying a reason and a hint, never a print; only a
// programming fault (a name or shorthand defined twice) aborts.
#include "cobracmd/flags.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <limits>
#include <map>

#include "cobracmd/internal/flagparse.hpp"
#include "errors/reasons.hpp"
#include "cobracmd/internal/gotext.hpp"
#include "strutil/csv.hpp"
#include "strutil/float_text.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::cobracmd {

namespace in = cobracmd_internal;

namespace {

// Prints to stderr and aborts, so callers treat it as the end of the path. Impl::add depends on
// that: it has no return value for a clash and goes straight on to use the maps after its checks.
[[noreturn]] void programmingFault(const std::string& message) {
  std::fprintf(stderr, "cobracmd: %s\n", message.c_str());
  std::abort();
}

// Wraps a variable that lives elsewhere. The pointer must be non-null and stay valid as long as
// the flag does, because String reads through it (at registration already) and Set writes through
// it. A text that fails to parse returns before the write, so the variable keeps its previous
// value. The other scalar value classes below follow the same pattern.
class BoolValue final : public Value {
 public:
  explicit BoolValue(bool* p) : p_(p) {}
  std::expected<void, errors::Error> Set(std::string_view text) override {
    auto v = in::ParseBool(text);
    if (!v) return std::unexpected(v.error());
    *p_ = *v;
    return {};
  }
  std::string String() const override { return *p_ ? "true" : "false"; }
  std::string Type() const override { return "bool"; }

 private:
  bool* p_;
};

class StringValue final : public Value {
 public:
  explicit StringValue(std::string* p) : p_(p) {}
  std::expected<void, errors::Error> Set(std::string_view text) override {
    *p_ = std::string(text);
    return {};
  }
  std::string String() const override { return *p_; }
  std::string Type() const override { return "string"; }

 private:
  std::string* p_;
};

// Bits is the range asked of ParseInt and has to match the width of T, since the cast in Set
// narrows without a check of its own. The instantiations used here are int with 32 and
// std::int64_t with 64.
template <class T, int Bits>
class IntegerValue final : public Value {
 public:
  explicit IntegerValue(T* p) : p_(p) {}
  std::expected<void, errors::Error> Set(std::string_view text) override {
    auto v = in::ParseInt(text, Bits);
    if (!v) return std::unexpected(v.error());
    *p_ = static_cast<T>(*v);
    return {};
  }
  std::string String() const override { return std::to_string(*p_); }
  // These type names are more than labels: refusedValueSubreason, unquoteUsage and defaultIsZero
  // compare them as text, so renaming one here changes refusals and help output. In help both
  // integer types appear as "int".
  std::string Type() const override { return Bits == 64 ? "int64" : "int"; }

 private:
  T* p_;
};

class Float64Value final : public Value {
 public:
  explicit Float64Value(double* p) : p_(p) {}
  std::expected<void, errors::Error> Set(std::string_view text) override {
    auto v = in::ParseFloat(text);
    if (!v) return std::unexpected(v.error());
    *p_ = *v;
    return {};
  }
  std::string String() const override { return strutil::FloatText(*p_); }
  std::string Type() const override { return "float64"; }

 private:
  double* p_;
};

class DurationValue final : public Value {
 public:
  explicit DurationValue(Duration* p) : p_(p) {}
  std::expected<void, errors::Error> Set(std::string_view text) override {
    auto v = ParseDuration(text);
    if (!v) return std::unexpected(v.error());
    *p_ = *v;
    return {};
  }
  std::string String() const override { return FormatDuration(*p_); }
  std::string Type() const override { return "duration"; }

 private:
  Duration* p_;
};

// The first comma-separated record of the text; the rest is not read.
std::expected<std::vector<std::string>, errors::Error> readCSV(std::string_view text) {
  // An empty text is a valid empty list, not an error, so an explicit empty value on a stringSlice
  // flag clears the default and leaves no items.
  if (text.empty()) return std::vector<std::string>{};
  strutil::CSVRecords read = strutil::ReadCSV(text);
  if (read.Error) return std::unexpected(errors::New(read.Error->Text()));
  if (read.Records.empty()) return std::unexpected(errors::New("EOF"));  // only empty lines
  return std::move(read.Records.front());
}

std::string writeCSV(const std::vector<std::string>& fields) {
  std::string out;
  strutil::AppendCSVFields(out, fields);
  return out;
}

// A list flag: the first value typed replaces the default; later ones
// append.
template <class T>
class ListValue : public Value {
 public:
  explicit ListValue(std::vector<T>* p) : p_(p) {}

 protected:
  // Must be called only once the whole text has parsed, because the first call throws the default
  // away. With default [a], setting "b,c" and then "d" gives [b,c] and then [b,c,d]. Adding an
  // empty list first also counts as the change, so the default does not come back.
  void add(std::vector<T> items) {
    if (!changed_) p_->clear();
    p_->insert(p_->end(), std::make_move_iterator(items.begin()), std::make_move_iterator(items.end()));
    changed_ = true;
  }
  std::vector<T>* p_;

 private:
  // Separate from Flag::Changed: this one is set inside add and decides between replacing and
  // appending, while SetFlag sets the other after the value has been accepted.
  bool changed_ = false;
};

// A list of texts, shown as one comma-separated record.
class StringListValue : public ListValue<std::string> {
 public:
  using ListValue::ListValue;
  // Feeds Flag::DefValue at registration, and defaultIsZero compares that text with "[]" to decide
  // whether help mentions a default.
  std::string String() const override { return "[" + writeCSV(*p_) + "]"; }
};

class StringSliceValue final : public StringListValue {
 public:
  using StringListValue::StringListValue;
  std::expected<void, errors::Error> Set(std::string_view text) override {
    auto v = readCSV(text);
    if (!v) return std::unexpected(v.error());
    add(std::move(*v));
    return {};
  }
  std::string Type() const override { return "stringSlice"; }
};

// Every occurrence kept whole, commas included.
class StringArrayValue final : public StringListValue {
 public:
  using StringListValue::StringListValue;
  std::expected<void, errors::Error> Set(std::string_view text) override {
    // The braces build a one-element vector, so "a,b" is stored as the single item "a,b", where
    // stringSlice would split it in two.
    add({std::string(text)});
    return {};
  }
  std::string Type() const override { return "stringArray"; }
};

// Comma-separated whole numbers; a repeated flag appends.
class Int64SliceValue final : public ListValue<std::int64_t> {
 public:
  using ListValue::ListValue;
  std::expected<void, errors::Error> Set(std::string_view text) override {
    // Numbers are gathered here first and handed to add only when every part has parsed. For
    // "1,2,x" the refusal leaves the list as it was, with neither 1 nor 2 added.
    std::vector<std::int64_t> parsed;
    std::size_t start = 0;
    while (true) {
      const std::size_t comma = text.find(',', start);
      const std::string_view part =
          strutil::TrimView(text.substr(start, comma == std::string_view::npos ? text.npos : comma - start));
      std::int64_t v = 0;
      // from_chars stops at the first character it can't use and still reports success, so "12x"
      // yields 12. Comparing end with the end of the part is what refuses such trailing text. It
      // also takes no leading plus sign, so "+1" is refused. An empty part, as in "1,,2" or an
      // empty text, is invalid syntax.
      auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), v);
      if (part.empty() || ec != std::errc() || end != part.data() + part.size()) {
        return std::unexpected(errors::New(fmt::format("strconv.Atoi: parsing {}: {}", in::Quote(part),
                                                       ec == std::errc::result_out_of_range ? "value out of range"
                                                                                            : "invalid syntax")));
      }
      parsed.push_back(v);
      // The loop ends after the part that has no comma behind it, so a trailing comma leads to one
      // more, empty part and a refusal.
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
    add(std::move(parsed));
    return {};
  }
  std::string String() const override {
    std::string out = "[";
    for (std::size_t i = 0; i < p_->size(); ++i) {
      if (i) out += ',';
      out += std::to_string((*p_)[i]);
    }
    return out + "]";
  }
  std::string Type() const override { return "intSlice"; }
};

// Duration text helpers.

std::string fracDigits(std::uint64_t& v, int prec) {
  std::string out;
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const auto digit = static_cast<char>(v % 10);
    print = print || digit != 0;
    if (print) out.insert(out.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  if (print) out.insert(out.begin(), '.');
  return out;
}

errors::Error invalidDuration(std::string_view orig) {
  return errors::New("time: invalid duration " + in::TimeQuote(orig));
}

}  // namespace

// Below one second a single unit is used, with a fraction: 1'500'000 ns gives "1.5ms". From one
// second up the text is built from the right, seconds first, and larger units are put in front
// only when non-zero. For 90 minutes the seconds part is "0s", then 90 % 60 gives "30m0s", and the
// remaining 1 gives "1h30m0s". Hours are the largest unit and may exceed 24.
std::string FormatDuration(Duration d) {
  const std::int64_t n = d.count();
  const bool neg = n < 0;
  // The magnitude is taken in unsigned arithmetic because the smallest int64 has no positive
  // counterpart; negating it as a signed number would overflow, while here it becomes 2^63.
  std::uint64_t u = neg ? 0 - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);
  std::string out;
  if (u < 1'000'000'000ULL) {
    if (u == 0) return "0s";
    int prec = 0;
    std::string unit;
    if (u < 1'000ULL) {
      prec = 0, unit = "ns";
    } else if (u < 1'000'000ULL) {
      prec = 3, unit = "\xC2\xB5s";
    } else {
      prec = 6, unit = "ms";
    }
    // Has to run before the next line: fracDigits divides u down to its whole part, which is then
    // printed.
    const std::string frac = fracDigits(u, prec);
    out = std::to_string(u) + frac + unit;
  } else {
    const std::string frac = fracDigits(u, 9);
    out = std::to_string(u % 60) + frac + "s";
    u /= 60;
    if (u > 0) {
      out = std::to_string(u % 60) + "m" + out;
      u /= 60;
      if (u > 0) out = std::to_string(u) + "h" + out;
    }
  }
  return neg ? "-" + out : out;
}

// Reads an optional sign followed by one or more number-and-unit pairs and sums them in
// nanoseconds, so "1h30m" is 3600 s + 1800 s. Units may repeat and come in any order. The sum is
// kept as an unsigned magnitude and the sign is applied at the end. Failures quote the whole
// original text, sign included, which is why orig is kept apart from the shrinking s.
std::expected<Duration, errors::Error> ParseDuration(std::string_view text) {
  // 2^63 is the magnitude of the most negative int64 and one more than the largest positive one.
  // It is allowed while summing, and the last lines refuse it when there is no minus sign.
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;
  const std::string_view orig = text;
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number accepted without a unit, also as "+0" or "-0". The check comes after
  // the sign is removed, and a sign with nothing behind it fails on the next line.
  if (s == "0") return Duration{0};
  if (s.empty()) return std::unexpected(invalidDuration(orig));
  std::uint64_t d = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return std::unexpected(invalidDuration(orig));
    // Integer part.
    std::uint64_t v = 0;
    std::size_t i = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      // Checked before the multiplication so that v * 10 plus a digit still fits in 64 unsigned
      // bits; the check after it then refuses anything above 2^63.
      if (v > kLimit / 10) return std::unexpected(invalidDuration(orig));
      v = v * 10 + static_cast<std::uint64_t>(s[i] - '0');
      if (v > kLimit) return std::unexpected(invalidDuration(orig));
    }
    const bool pre = i > 0;
    s.remove_prefix(i);
    // Fraction; extra digits only stop adding precision.
    std::uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool overflow = false;
      std::size_t k = 0;
      for (; k < s.size() && s[k] >= '0' && s[k] <= '9'; ++k) {
        // Once f can't take another digit, the loop keeps running so that k still counts the
        // remaining digits and they are removed from s. Otherwise they would be read as the start
        // of the next number.
        if (overflow) continue;
        if (f > (kLimit - 1) / 10) {
          overflow = true;
          continue;
        }
        const std::uint64_t y = f * 10 + static_cast<std::uint64_t>(s[k] - '0');
        if (y > kLimit) {
          overflow = true;
          continue;
        }
        f = y;
        // scale grows only with digits that went into f, so f / scale stays the value of the
        // fraction: ".25" gives f = 25 and scale = 100.
        scale *= 10;
      }
      post = k > 0;
      s.remove_prefix(k);
    }
    // Digits are needed on at least one side of the point: "1.s" and ".5s" pass, ".s" does not.
    if (!pre && !post) return std::unexpected(invalidDuration(orig));
    // The unit runs up to the next digit or point, so "ms" is compared as a whole and never taken
    // for "m" followed by "s". In "5" the run is empty, which is the missing-unit refusal.
    std::size_t u = 0;
    while (u < s.size() && s[u] != '.' && !(s[u] >= '0' && s[u] <= '9')) ++u;
    if (u == 0) return std::unexpected(errors::New("time: missing unit in duration " + in::TimeQuote(orig)));
    const std::string_view unitText = s.substr(0, u);
    s.remove_prefix(u);
    std::uint64_t unit = 0;
    if (unitText == "ns") {
      unit = 1;
    } else if (unitText == "us" || unitText == "\xC2\xB5s" || unitText == "\xCE\xBCs") {
      unit = 1'000;
    } else if (unitText == "ms") {
      unit = 1'000'000;
    } else if (unitText == "s") {
      unit = 1'000'000'000;
    } else if (unitText == "m") {
      unit = 60'000'000'000ULL;
    } else if (unitText == "h") {
      unit = 3'600'000'000'000ULL;
    } else {
      return std::unexpected(errors::New("time: unknown unit " + in::TimeQuote(unitText) + " in duration " +
                                         in::TimeQuote(orig)));
    }
    // Dividing the limit avoids the overflow that multiplying first could cause. The integer part
    // is scaled exactly; only the fraction goes through floating point.
    if (v > kLimit / unit) return std::unexpected(invalidDuration(orig));
    v *= unit;
    if (f > 0) {
      // For "1.5h", v is already 3'600'000'000'000; f = 5 and scale = 10 add 5 * 360'000'000'000,
      // giving 5'400'000'000'000 ns. The cast drops any part below one nanosecond.
      v += static_cast<std::uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kLimit) return std::unexpected(invalidDuration(orig));
    }
    d += v;
    if (d > kLimit) return std::unexpected(invalidDuration(orig));
  }
  // Negating while unsigned lets a magnitude of 2^63 become the smallest int64, a value that has
  // no positive form to negate.
  if (neg) return Duration{static_cast<std::int64_t>(0 - d)};
  if (d > kLimit - 1) return std::unexpected(invalidDuration(orig));
  return Duration{static_cast<std::int64_t>(d)};
}

struct FlagSet::Impl {
  // Owns the flags. The two maps hold raw pointers to them, which stay valid as the vector grows
  // because each Flag has its own heap allocation; the same holds for the references returned at
  // registration.
  std::vector<std::unique_ptr<Flag>> flags;  // registration order
  std::map<std::string, Flag*, std::less<>> byName;
  // Keyed by a single-character string. Shorthands are stored as given and do not pass through the
  // normalize function, unlike the names in byName.
  std::map<std::string, Flag*, std::less<>> byShort;
  std::function<std::string(std::string_view)> normalize;

  // The path shared by all registrations. The name is normalized before the duplicate check, so
  // two spellings that normalize to the same name count as a redefinition. All checks come before
  // the flag is entered in either map or in the owning vector.
  Flag& add(std::unique_ptr<Value> value, std::string name, std::string shorthand, std::string usage,
            std::string noOptDefVal, const FlagSet& set) {
    auto flag = std::make_unique<Flag>();
    flag->Name = set.Normalize(name);
    flag->Shorthand = std::move(shorthand);
    flag->Usage = std::move(usage);
    // The default's text is captured from the value's current contents, so a variable must hold
    // its default before add is called. That is why the Var methods assign *p first. Later sets do
    // not alter DefValue.
    flag->DefValue = value->String();
    flag->NoOptDefVal = std::move(noOptDefVal);
    flag->value = std::move(value);
    if (byName.contains(flag->Name)) programmingFault(fmt::format("flag redefined: {}", flag->Name));
    if (flag->Shorthand.size() > 1)
      programmingFault(fmt::format("{} shorthand is more than one ASCII character", in::Quote(flag->Shorthand)));
    if (!flag->Shorthand.empty()) {
      if (auto it = byShort.find(flag->Shorthand); it != byShort.end()) {
        programmingFault(fmt::format("unable to redefine {} shorthand: it's already used for {} flag",
                                     in::Quote(flag->Shorthand), in::Quote(it->second->Name)));
      }
      byShort[flag->Shorthand] = flag.get();
    }
    // Both maps take the raw pointer while the local unique_ptr still holds it; after the move
    // into flags it would be null.
    byName[flag->Name] = flag.get();
    flags.push_back(std::move(flag));
    return *flags.back();
  }
};

FlagSet::FlagSet() : impl_(std::make_unique<Impl>()) {}
FlagSet::~FlagSet() = default;

Flag& FlagSet::BoolVar(bool* p, std::string name, std::string shorthand, bool def, std::string usage) {
  *p = def;
  // "true" as NoOptDefVal lets a bool flag stand alone. The parser then never takes the following
  // word as its value: in "--x false" the flag becomes true and "false" is a positional argument,
  // while "--x=false" sets it to false.
  return impl_->add(std::make_unique<BoolValue>(p), std::move(name), std::move(shorthand), std::move(usage), "true",
                    *this);
}

Flag& FlagSet::StringVar(std::string* p, std::string name, std::string shorthand, std::string def, std::string usage) {
  *p = std::move(def);
  return impl_->add(std::make_unique<StringValue>(p), std::move(name), std::move(shorthand), std::move(usage), "",
                    *this);
}

Flag& FlagSet::IntVar(int* p, std::string name, std::string shorthand, int def, std::string usage) {
  *p = def;
  return impl_->add(std::make_unique<IntegerValue<int, 32>>(p), std::move(name), std::move(shorthand),
                    std::move(usage), "", *this);
}

Flag& FlagSet::Int64Var(std::int64_t* p, std::string name, std::string shorthand, std::int64_t def,
                        std::string usage) {
  *p = def;
  return impl_->add(std::make_unique<IntegerValue<std::int64_t, 64>>(p), std::move(name), std::move(shorthand),
                    std::move(usage), "", *this);
}

Flag& FlagSet::Float64Var(double* p, std::string name, std::string shorthand, double def, std::string usage) {
  *p = def;
  return impl_->add(std::make_unique<Float64Value>(p), std::move(name), std::move(shorthand), std::move(usage), "",
                    *this);
}

Flag& FlagSet::DurationVar(Duration* p, std::string name, std::string shorthand, Duration def, std::string usage) {
  *p = def;
  return impl_->add(std::make_unique<DurationValue>(p), std::move(name), std::move(shorthand), std::move(usage), "",
                    *this);
}

Flag& FlagSet::StringSliceVar(std::vector<std::string>* p, std::string name, std::string shorthand,
                              std::vector<std::string> def, std::string usage) {
  *p = std::move(def);
  return impl_->add(std::make_unique<StringSliceValue>(p), std::move(name), std::move(shorthand), std::move(usage),
                    "", *this);
}

Flag& FlagSet::StringArrayVar(std::vector<std::string>* p, std::string name, std::string shorthand,
                              std::vector<std::string> def, std::string usage) {
  *p = std::move(def);
  return impl_->add(std::make_unique<StringArrayValue>(p), std::move(name), std::move(shorthand), std::move(usage),
                    "", *this);
}

Flag& FlagSet::Int64SliceVar(std::vector<std::int64_t>* p, std::string name, std::string shorthand,
                             std::vector<std::int64_t> def, std::string usage) {
  *p = std::move(def);
  return impl_->add(std::make_unique<Int64SliceValue>(p), std::move(name), std::move(shorthand), std::move(usage),
                    "", *this);
}

namespace {

// Keeps the storage of a flag registered without a caller variable.
template <class T>
class OwningValue final : public Value {
 public:
  // All calls are passed to inner, the value that writes into storage; this wrapper only ties
  // their lifetimes together.
  OwningValue(std::unique_ptr<T> storage, std::unique_ptr<Value> inner)
      : storage_(std::move(storage)), inner_(std::move(inner)) {}
  std::expected<void, errors::Error> Set(std::string_view text) override { return inner_->Set(text); }
  std::string String() const override { return inner_->String(); }
  std::string Type() const override { return inner_->Type(); }

 private:
  // Declared before inner_ on purpose: members are destroyed in reverse order, so the value
  // holding a pointer into the storage goes first.
  std::unique_ptr<T> storage_;
  std::unique_ptr<Value> inner_;
};

// Registers against heap storage through the matching Var method, then wraps the flag's value so
// the flag itself keeps that storage alive. Moving the unique_ptr does not move the T it points
// to, so the pointer given to reg stays good. The old value is moved into the wrapper before
// flag.value is overwritten.
template <class T, class Register>
Flag& registerOwned(Register reg) {
  auto storage = std::make_unique<T>();
  Flag& flag = reg(storage.get());
  flag.value = std::make_unique<OwningValue<T>>(std::move(storage), std::move(flag.value));
  return flag;
}

}  // namespace

Flag& FlagSet::Bool(std::string name, std::string shorthand, bool def, std::string usage) {
  // The lambda captures the parameters by reference and moves out of them, which works because
  // registerOwned calls it exactly once, before this method returns.
  return registerOwned<bool>([&](bool* p) -> Flag& {
    return BoolVar(p, std::move(name), std::move(shorthand), def, std::move(usage));
  });
}

Flag& FlagSet::String(std::string name, std::string shorthand, std::string def, std::string usage) {
  return registerOwned<std::string>([&](std::string* p) -> Flag& {
    return StringVar(p, std::move(name), std::move(shorthand), std::move(def), std::move(usage));
  });
}

Flag& FlagSet::Int(std::string name, std::string shorthand, int def, std::string usage) {
  return registerOwned<int>([&](int* p) -> Flag& {
    return IntVar(p, std::move(name), std::move(shorthand), def, std::move(usage));
  });
}

Flag& FlagSet::Int64(std::string name, std::string shorthand, std::int64_t def, std::string usage) {
  return registerOwned<std::int64_t>([&](std::int64_t* p) -> Flag& {
    return Int64Var(p, std::move(name), std::move(shorthand), def, std::move(usage));
  });
}

Flag& FlagSet::Float64(std::string name, std::string shorthand, double def, std::string usage) {
  return registerOwned<double>([&](double* p) -> Flag& {
    return Float64Var(p, std::move(name), std::move(shorthand), def, std::move(usage));
  });
}

// Takes ownership of a caller-made value, whose current String text becomes the default shown in
// help. NoOptDefVal starts empty, so the flag needs a value unless the caller fills that field on
// the returned Flag.
Flag& FlagSet::Var(std::unique_ptr<Value> value, std::string name, std::string shorthand, std::string usage) {
  return impl_->add(std::move(value), std::move(name), std::move(shorthand), std::move(usage), "", *this);
}

// The name is normalized just as at registration, so any spelling the normalize function maps to
// the same name finds the flag. Returns null for an unknown name; the pointer belongs to this set.
Flag* FlagSet::Lookup(std::string_view name) const {
  auto it = impl_->byName.find(Normalize(name));
  return it == impl_->byName.end() ? nullptr : it->second;
}

Flag* FlagSet::ShorthandLookup(std::string_view letter) const {
  if (letter.empty()) return nullptr;
  // Only the first character counts, so passing the rest of a cluster such as "vx" looks up "v".
  auto it = impl_->byShort.find(letter.substr(0, 1));
  return it == impl_->byShort.end() ? nullptr : it->second;
}

std::expected<void, errors::Error> FlagSet::Set(std::string_view name, std::string_view value) {
  Flag* flag = Lookup(name);
  if (flag == nullptr) return std::unexpected(errors::New(fmt::format("no such flag -{}", name)));
  // Goes through the same SetFlag as the command line, so a value set from code also marks the
  // flag Changed and is refused with the same wording.
  return in::SetFlag(*flag, value);
}

std::expected<void, errors::Error> FlagSet::MarkHidden(std::string_view name) {
  Flag* flag = Lookup(name);
  if (flag == nullptr) return std::unexpected(errors::New(fmt::format("flag {} does not exist", in::Quote(name))));
  // Hides the flag from help only; the parser doesn't look at Hidden, so it can still be set.
  flag->Hidden = true;
  return {};
}

std::vector<Flag*> FlagSet::All() const {
  std::vector<Flag*> out;
  out.reserve(impl_->flags.size());
  for (const auto& f : impl_->flags) out.push_back(f.get());
  return out;
}

std::vector<Flag*> FlagSet::Sorted() const {
  std::vector<Flag*> out;
  out.reserve(impl_->byName.size());
  // The map is ordered by normalized name, so walking it gives the sorted list that FlagUsages
  // prints; All gives registration order instead.
  for (const auto& [name, flag] : impl_->byName) out.push_back(flag);
  return out;
}

bool FlagSet::HasFlags() const { return !impl_->flags.empty(); }

bool FlagSet::HasVisibleFlags() const {
  return std::ranges::any_of(impl_->flags, [](const auto& f) { return !f->Hidden; });
}

// Also applies to flags already registered: each is renamed in place and the name map is rebuilt,
// since its old keys would no longer match what Lookup asks for. The function is installed first
// because Normalize reads it. An empty function turns normalization off for later lookups but does
// not bring back names already rewritten.
void FlagSet::SetNormalizeFunc(std::function<std::string(std::string_view)> fn) {
  impl_->normalize = std::move(fn);
  impl_->byName.clear();
  for (const auto& f : impl_->flags) {
    f->Name = Normalize(f->Name);
    impl_->byName[f->Name] = f.get();
  }
}

std::string FlagSet::Normalize(std::string_view name) const {
  return impl_->normalize ? impl_->normalize(name) : std::string(name);
}

std::string FlagSet::FlagUsages() const { return in::FlagUsages(Sorted()); }

std::string FlagUsages(const std::vector<Flag*>& flags) { return in::FlagUsages(flags); }

}  // namespace sellbox::cobracmd

namespace sellbox::cobracmd_internal {

using cobracmd::Flag;

// Builds a validation error with a reason. An empty subreason or hint is left out entirely instead
// of being attached as an empty text.
errors::Error Refusal(std::string text, std::string reason, std::string subreason, std::string hint) {
  errors::Options options{errors::WithReason(std::move(reason))};
  if (!subreason.empty()) options.push_back(errors::WithSubreason(std::move(subreason)));
  if (!hint.empty()) options.push_back(errors::WithHint(std::move(hint)));
  return errors::NewValidation(std::move(text), options);
}

namespace {

// What kind of value a flag refused, by the type it declares.
std::string refusedValueSubreason(const Flag& flag) {
  const std::string type = flag.value->Type();
  if (type == "int" || type == "int64" || type == "float64" || type == "intSlice") return "invalid_number";
  if (type == "bool") return "invalid_boolean";
  // Every other type ends up here, including duration, string and custom values.
  return "invalid_flag_value";
}

}  // namespace

// The single place where a parsed text reaches a flag. Changed is set only after the value
// accepted the text, so a refused value doesn't make the flag look set. The refusal names the flag
// in both forms when it has a shorthand, for example "-n, --count".
std::expected<void, errors::Error> SetFlag(Flag& flag, std::string_view value) {
  if (auto r = flag.value->Set(value); !r) {
    const std::string name =
        flag.Shorthand.empty() ? "--" + flag.Name : fmt::format("-{}, --{}", flag.Shorthand, flag.Name);
    std::string text = fmt::format("invalid argument {} for {} flag: {}", Quote(value), Quote(name), r.error().Text());
    // A value type that names its own refusal (a choice flag's) keeps it.
    if (r.error().IsStructured()) return std::unexpected(errors::Wrap(std::move(text), r.error()));
    return std::unexpected(errors::NewValidation(std::move(text),
                                                 {errors::WithReason(errors::reasons::kInvalidParameterValue),
                                                  errors::WithSubreason(refusedValueSubreason(flag))}));
  }
  flag.Changed = true;
  return {};
}

namespace {

using Words = std::vector<std::string>;

// `flag` is the flag as typed, without a long flag's value.
errors::Error unknownFlagRefusal(std::string text, std::string_view flag) {
  return Refusal(std::move(text), errors::reasons::kUnknownFlag, {},
                 fmt::format("Remove or correct {}, or run the command with --help to inspect supported flags.", flag));
}

errors::Error missingValueRefusal(std::string text) {
  return Refusal(std::move(text), errors::reasons::kInvalidParameterValue, "missing_flag_value",
                 "Give the flag its value (`--name value` or `--name=value`), or leave the flag out.");
}

// Expects a word that starts with "--" and is longer than that. next is the index of the first
// unread word and is shared with ParseArgs; it moves on only when the flag takes its value from
// the following word.
std::expected<void, errors::Error> parseLong(std::string_view s, Words& rest, std::size_t& next,
                                             const FlagFinder& byName) {
  std::string_view name = s.substr(2);
  if (name.empty() || name[0] == '-' || name[0] == '=')
    return std::unexpected(Refusal(fmt::format("bad flag syntax: {}", s), errors::reasons::kInvalidParameterValue,
                                   "bad_flag_syntax", "Write flags as `--name value`, `--name=value` or `-x value`."));
  // Splits at the first "=", so "--a=b=c" sets a to "b=c". hasValue is kept separately because
  // "--a=" gives an explicit empty value, which must not fall through to the default or to the
  // next word.
  const std::size_t eq = name.find('=');
  const bool hasValue = eq != std::string_view::npos;
  const std::string_view value = hasValue ? name.substr(eq + 1) : std::string_view{};
  if (hasValue) name = name.substr(0, eq);
  Flag* flag = byName(name);
  if (flag == nullptr) {
    return std::unexpected(unknownFlagRefusal(fmt::format("unknown flag: --{}", name), s.substr(0, 2 + name.size())));
  }
  // The order of these cases matters. A value after "=" wins; a flag with NoOptDefVal never takes
  // the next word; any other flag takes it whatever it looks like, so "--a --b" sets a to "--b".
  if (hasValue) return SetFlag(*flag, value);
  if (!flag->NoOptDefVal.empty()) return SetFlag(*flag, flag->NoOptDefVal);
  if (next < rest.size()) return SetFlag(*flag, rest[next++]);
  return std::unexpected(missingValueRefusal(fmt::format("flag needs an argument: {}", s)));
}

// The whole cluster stays in the failure texts so the user sees what was typed.
std::expected<void, errors::Error> parseShort(std::string_view s, Words& rest, std::size_t& next,
                                              const FlagFinder& byShort) {
  const std::string_view cluster = s.substr(1);
  std::string_view shorthands = cluster;
  while (!shorthands.empty()) {
    const char c = shorthands[0];
    Flag* flag = byShort(shorthands.substr(0, 1));
    if (flag == nullptr) {
      // char may be signed; the cast to unsigned char keeps a byte above 127 from reaching
      // QuoteRune as a negative number.
      return std::unexpected(unknownFlagRefusal(
          fmt::format("unknown shorthand flag: {} in -{}", QuoteRune(static_cast<unsigned char>(c)), cluster), s));
    }
    std::string_view value;
    // Tested before NoOptDefVal so that "-v=false" can turn a bool off. It needs at least one
    // character after the "=", hence the size above 2.
    if (shorthands.size() > 2 && shorthands[1] == '=') {
      value = shorthands.substr(2);
      shorthands = {};
    } else if (!flag->NoOptDefVal.empty()) {
      value = flag->NoOptDefVal;
      // Only here does the cluster go on to another letter. The other branches use up the rest of
      // the word, or take the next one, and end the loop.
      shorthands.remove_prefix(1);
    } else if (shorthands.size() > 1) {
      value = shorthands.substr(1);
      shorthands = {};
    } else if (next < rest.size()) {
      value = rest[next++];
      shorthands = {};
    } else {
      return std::unexpected(missingValueRefusal(
          fmt::format("flag needs an argument: {} in -{}", QuoteRune(static_cast<unsigned char>(c)), cluster)));
    }
    if (auto r = SetFlag(*flag, value); !r) return r;
  }
  return {};
}

// Picks the placeholder shown after the flag's name. A part of the usage in backquotes gives the
// name and loses its quotes: "write to `file`" yields "file" and "write to file". Without a
// complete pair the usage stays as it is and the type name serves, except that bool shows none.
std::pair<std::string, std::string> unquoteUsage(const Flag& flag) {
  const std::string& usage = flag.Usage;
  if (const std::size_t i = usage.find('`'); i != std::string::npos) {
    if (const std::size_t j = usage.find('`', i + 1); j != std::string::npos) {
      std::string name = usage.substr(i + 1, j - i - 1);
      return {name, usage.substr(0, i) + name + usage.substr(j + 1)};
    }
  }
  std::string type = flag.value->Type();
  if (type == "bool") type.clear();
  else if (type == "float64") type = "float";
  else if (type == "int64") type = "int";
  else if (type == "stringSlice") type = "strings";
  return {type, usage};
}

// Decides whether help leaves out the default. It compares text, so each case depends on what the
// type's String method writes, such as "0s" from FormatDuration.
bool defaultIsZero(const Flag& flag) {
  const std::string type = flag.value->Type();
  const std::string& d = flag.DefValue;
  if (type == "bool") return d == "false";
  if (type == "duration") return d == "0" || d == "0s";
  if (type == "int" || type == "int64" || type == "float64") return d == "0";
  if (type == "string") return d.empty();
  if (type == "stringSlice" || type == "stringArray") return d == "[]";
  return d == "false" || d == "<nil>" || d.empty() || d == "0";
}

}  // namespace

// Flags and positional arguments may be mixed: with n taking a value, "a -n 5 b" leaves a and b
// positional. Flags are found through the two callbacks, which return null for an unknown name.
// Parsing stops at the first refusal, and flags set before it keep their new values.
std::expected<Parsed, errors::Error> ParseArgs(const std::vector<std::string>& args, const FlagFinder& byName,
                                               const FlagFinder& byShort) {
  Parsed out;
  Words rest = args;
  std::size_t next = 0;
  while (next < rest.size()) {
    const std::string s = rest[next++];
    // An empty word and a lone "-" are positional arguments, not flags. The size test also makes
    // reading s[1] below valid.
    if (s.size() < 2 || s[0] != '-') {
      out.positional.push_back(s);
      continue;
    }
    if (s[1] == '-') {
      // A bare "--" ends flag parsing. The words after it are copied unread, so "-- -x" yields the
      // positional "-x"; the "--" itself is dropped, and terminated records that it was there.
      if (s.size() == 2) {
        out.terminated = true;
        out.positional.insert(out.positional.end(), rest.begin() + static_cast<std::ptrdiff_t>(next), rest.end());
        break;
      }
      if (auto r = parseLong(s, rest, next, byName); !r) return std::unexpected(r.error());
    } else {
      if (auto r = parseShort(s, rest, next, byShort); !r) return std::unexpected(r.error());
    }
  }
  return out;
}

// Works in two passes, since the usage column can be placed only once the longest head is known.
// Lines keep the order of the given list, hidden flags are skipped and don't affect the width, and
// an empty list gives an empty text.
std::string FlagUsages(const std::vector<Flag*>& flags) {
  struct Line {
    std::string head;
    std::string usage;
  };
  std::vector<Line> lines;
  std::size_t width = 0;
  for (const Flag* flag : flags) {
    if (flag->Hidden) continue;
    Line line;
    // Six spaces take the place of "  -x, ", so long names line up whether or not a flag has a
    // shorthand.
    line.head = flag->Shorthand.empty() ? fmt::format("      --{}", flag->Name)
                                        : fmt::format("  -{}, --{}", flag->Shorthand, flag->Name);
    auto [varname, usage] = unquoteUsage(*flag);
    if (!varname.empty()) line.head += " " + varname;
    // Shows the value a flag takes when it is given bare. The usual bool case, "true", is left out
    // as self-evident; a string is shown in quotes.
    if (!flag->NoOptDefVal.empty()) {
      const std::string type = flag->value->Type();
      if (type == "string") {
        line.head += fmt::format("[=\"{}\"]", flag->NoOptDefVal);
      } else if (type != "bool" || flag->NoOptDefVal != "true") {
        line.head += fmt::format("[={}]", flag->NoOptDefVal);
      }
    }
    // Measured after the placeholder and the optional value have been added, and in bytes, not in
    // displayed characters.
    width = std::max(width, line.head.size());
    line.usage = std::move(usage);
    if (!defaultIsZero(*flag)) {
      line.usage += flag->value->Type() == "string" ? fmt::format(" (default {})", Quote(flag->DefValue))
                                                    : fmt::format(" (default {})", flag->DefValue);
    }
    lines.push_back(std::move(line));
  }
  std::string out;
  const std::string indent(width + 3, ' ');
  for (const Line& line : lines) {
    out += line.head;
    // Pads to three columns past the longest head. width is the maximum over these same heads, so
    // the unsigned subtraction can't go below 3.
    out.append(width + 3 - line.head.size(), ' ');
    // Continuation lines of a multi-line usage start under the first.
    for (const char c : line.usage) {
      out += c;
      if (c == '\n') out += indent;
    }
    out += '\n';
  }
  return out;
}

}  // namespace sellbox::cobracmd_internal
