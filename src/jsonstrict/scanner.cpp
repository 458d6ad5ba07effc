// The token scanner under the strict decoder: one token at a time over the text, held to a state machine of
// where a value, key or delimiter may stand, plain string runs read eight bytes at a time. A fault stops the
// scan with its kind, place and offset, worded as DescribeFault gives it.
#include "jsonstrict/scanner.hpp"

#include <fmt/format.h>

#include <bit>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "jsonstrict/internal/common.hpp"

namespace sellbox::jsonstrict {
namespace {

using jsonstrict_internal::DecodeRune;
using jsonstrict_internal::HexQuad;
using jsonstrict_internal::HexValue;
using jsonstrict_internal::IsDigit;
using jsonstrict_internal::IsJSONSpace;

std::string_view scnContext(FaultAt at) {
  switch (at) {
    case FaultAt::Value: return "looking for beginning of value";
    case FaultAt::Key: return "looking for beginning of object key string";
    case FaultAt::AfterKey: return "after object key";
    case FaultAt::AfterElement: return "after array element";
    case FaultAt::AfterMember: return "after object key:value pair";
    case FaultAt::AfterScalar: return "after scalar value";
    case FaultAt::Literal: return "in literal";
    case FaultAt::Number: return "in numeric literal";
    case FaultAt::Fraction: return "after decimal point in numeric literal";
    case FaultAt::Exponent: return "in exponent of numeric literal";
    case FaultAt::String: return "in string literal";
    case FaultAt::Escape: return "in string escape code";
    case FaultAt::HexEscape: return "in \\u hexadecimal character escape";
  }
  // The switch names each enumerator and has no default; this return serves a value outside them.
  return "";
}

}  // namespace

void Scanner::skipSpace() {
  while (pos_ < text_.size() && IsJSONSpace(text_[pos_])) ++pos_;
}

int Scanner::PeekNonSpace() {
  skipSpace();
  // Going through unsigned char keeps a byte such as 0xFF at 255, apart from the -1 that means the
  // end.
  return pos_ < text_.size() ? static_cast<unsigned char>(text_[pos_]) : -1;
}

// Returns false in every case so that callers can fail and return in one statement. The whole
// fault is replaced, its word included, and the depth is taken from the stack as it stands.
// Position and state are not rolled back.
bool Scanner::fail(FaultKind kind, FaultAt at, std::size_t offset, std::size_t start) {
  fault_ = Fault{kind, at, offset, start, stack_.size(),
                 offset < text_.size() && kind != FaultKind::End ? static_cast<unsigned char>(text_[offset])
                                                                 : static_cast<unsigned char>(0),
                 {}};
  return false;
}

// Picks what may follow a finished value from the container now on top of the stack. A closing
// bracket must therefore be popped before this runs, or the state would be that of the container
// just closed.
void Scanner::afterValue() {
  if (stack_.empty()) {
    state_ = State::Top;
  } else {
    state_ = stack_.back() != 0 ? State::ObjectNext : State::ArrayNext;
  }
}

bool Scanner::counted() {
  // Tested before counting: with a limit of 3 the fourth token fails, at the offset where it
  // starts. Commas, colons and End never come through here.
  if (options_.max_tokens > 0 && tokens_ >= options_.max_tokens) return fail(FaultKind::Tokens, FaultAt::Value, pos_);
  ++tokens_;
  return true;
}

// Each state says what may stand next. Commas and colons are consumed on the way to the following
// token and yield none of their own. Every call into value() is made with a byte known to be left,
// since value() reads it unchecked.
bool Scanner::Next(Token& token) {
  skipSpace();
  const std::size_t n = text_.size();
  switch (state_) {
    // A finished top-level value leads back here, so "1 2" gives two numbers and then End. A
    // caller that wants a single document has to ask for End itself.
    case State::Top:
      if (pos_ >= n) {
        token = Token{TokenKind::End, 0, pos_, pos_};
        return true;
      }
      return value(token);
    case State::ArrayFirst:
      if (pos_ >= n) return fail(FaultKind::End, FaultAt::Value, n);
      // Only the state right after '[' lets a closing bracket stand where a value could.
      if (text_[pos_] == ']') return close(token, TokenKind::EndArray);
      return value(token);
    case State::ArrayNext: {
      if (pos_ >= n) return fail(FaultKind::End, FaultAt::AfterElement, n);
      const char c = text_[pos_];
      if (c == ']') return close(token, TokenKind::EndArray);
      if (c != ',') return fail(FaultKind::Byte, FaultAt::AfterElement, pos_);
      ++pos_;
      skipSpace();
      if (pos_ >= n) return fail(FaultKind::End, FaultAt::Value, n);
      // A value is required after the comma, so "[1,]" faults at the ']'.
      return value(token);
    }
    case State::ObjectFirstKey:
      if (pos_ >= n) return fail(FaultKind::End, FaultAt::Key, n);
      if (text_[pos_] == '}') return close(token, TokenKind::EndObject);
      return key(token);
    case State::ObjectNext: {
      if (pos_ >= n) return fail(FaultKind::End, FaultAt::AfterMember, n);
      const char c = text_[pos_];
      if (c == '}') return close(token, TokenKind::EndObject);
      if (c != ',') return fail(FaultKind::Byte, FaultAt::AfterMember, pos_);
      ++pos_;
      skipSpace();
      // Going to key() rather than back to the first-key state refuses a '}' after a comma. key()
      // makes its own check for the end of input.
      return key(token);
    }
    case State::ObjectColon:
      if (pos_ >= n) return fail(FaultKind::End, FaultAt::AfterKey, n);
      if (text_[pos_] != ':') return fail(FaultKind::Byte, FaultAt::AfterKey, pos_);
      ++pos_;
      skipSpace();
      if (pos_ >= n) return fail(FaultKind::End, FaultAt::Value, n);
      return value(token);
  }
  return false;
}

// `first` must be the token Next has just returned, because the depth to come back to is worked
// out from the stack it left.
bool Scanner::SkipValue(const Token& first, std::size_t& end) {
  end = first.end;
  if (first.kind != TokenKind::BeginObject && first.kind != TokenKind::BeginArray) return true;
  // The container of `first` is already on the stack, so one less is the depth outside it. For
  // "[[1]]" read from its first bracket, that is 0: the inner ']' leaves the stack at 1 and the
  // loop goes on, the outer one empties it.
  const std::size_t depth = stack_.size() - 1;
  Token tok;
  do {
    if (!Next(tok)) return false;
  } while (stack_.size() > depth);
  end = tok.end;
  return true;
}

// Next calls this only once the bracket has been matched to the state, so the entry popped is of
// the right kind.
bool Scanner::close(Token& token, TokenKind kind) {
  if (!counted()) return false;
  token = Token{kind, 0, pos_, pos_ + 1};
  ++pos_;
  stack_.pop_back();
  afterValue();
  return true;
}

bool Scanner::key(Token& token) {
  if (pos_ >= text_.size()) return fail(FaultKind::End, FaultAt::Key, text_.size());
  if (text_[pos_] != '"') return fail(FaultKind::Byte, FaultAt::Key, pos_);
  // Counted after the quote is seen, so a wrong byte is reported as such even when the token limit
  // is reached.
  if (!counted()) return false;
  if (!string(token, TokenKind::Key)) return false;
  // string() leaves the state alone because keys and string values share it; each caller sets what
  // comes next.
  state_ = State::ObjectColon;
  return true;
}

bool Scanner::value(Token& token) {
  // The open containers are those around this value. With a limit of 1, "[]" passes, but the 1 in
  // "[1]" finds one container open and fails. Both limits are tested before the byte is looked at,
  // so they win over a bad byte.
  if (options_.max_depth > 0 && static_cast<std::int64_t>(stack_.size()) >= options_.max_depth) {
    return fail(FaultKind::Depth, FaultAt::Value, pos_);
  }
  if (!counted()) return false;
  switch (text_[pos_]) {
    case '{':
      stack_.push_back(1);
      state_ = State::ObjectFirstKey;
      token = Token{TokenKind::BeginObject, 0, pos_, pos_ + 1};
      ++pos_;
      return true;
    case '[':
      stack_.push_back(0);
      state_ = State::ArrayFirst;
      token = Token{TokenKind::BeginArray, 0, pos_, pos_ + 1};
      ++pos_;
      return true;
    case '"':
      if (!string(token, TokenKind::String)) return false;
      afterValue();
      return true;
    case 't': return literal(token, "true", TokenKind::True);
    case 'f': return literal(token, "false", TokenKind::False);
    case 'n': return literal(token, "null", TokenKind::Null);
    case '-':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9':
      return number(token);
    default:
      return fail(FaultKind::Byte, FaultAt::Value, pos_);
  }
}

// Called once pos_ has moved past the scalar, so the fault points at the byte after it. For
// "1true" that is offset 1; without the option the same text reads as two tokens. The end of input
// counts as a delimiter.
bool Scanner::delimited() {
  if (!options_.delimited_scalars || pos_ >= text_.size()) return true;
  const char c = text_[pos_];
  if (IsJSONSpace(c) || c == ',' || c == ']' || c == '}' || c == ':') return true;
  return fail(FaultKind::Byte, FaultAt::AfterScalar, pos_);
}

bool Scanner::literal(Token& token, std::string_view word, TokenKind kind) {
  const std::size_t begin = pos_;
  // Starts at the second letter, as value() chose the word by its first.
  for (std::size_t k = 1; k < word.size(); ++k) {
    const bool ended = begin + k >= text_.size();
    if (ended || text_[begin + k] != word[k]) {
      // "nul" ends at offset 3 with kind End, while "nulx" faults at offset 3 with kind Byte; both
      // keep the word's start so that the expected letter can be worked out.
      fail(ended ? FaultKind::End : FaultKind::Byte, FaultAt::Literal, ended ? text_.size() : begin + k, begin);
      // Set after fail(), which would otherwise wipe it.
      fault_.word = word;
      return false;
    }
  }
  pos_ = begin + word.size();
  if (!delimited()) return false;
  token = Token{kind, 0, begin, pos_};
  afterValue();
  return true;
}

// Checks the number's grammar and notes its shape without converting it, so its size does not
// matter here. No flags means a plain integer; "-1.5e+3" carries both the fraction and the
// exponent flag.
bool Scanner::number(Token& token) {
  const std::string_view s = text_;
  const std::size_t n = s.size();
  const std::size_t begin = pos_;
  std::size_t i = pos_;
  std::uint8_t flags = 0;
  if (s[i] == '-') {
    ++i;
    if (i >= n) return fail(FaultKind::End, FaultAt::Number, n, begin);
    if (!IsDigit(s[i])) return fail(FaultKind::Byte, FaultAt::Number, i, begin);
  }
  // A leading zero ends the integer part. In "01" the number is just "0", and the 1 is left for
  // the delimiter check or the next call to judge.
  if (s[i] == '0') {
    ++i;
  } else {
    while (i < n && IsDigit(s[i])) ++i;
  }
  if (i < n && s[i] == '.') {
    flags |= kTokenFraction;
    ++i;
    if (i >= n) return fail(FaultKind::End, FaultAt::Fraction, n, begin);
    if (!IsDigit(s[i])) return fail(FaultKind::Byte, FaultAt::Fraction, i, begin);
    while (i < n && IsDigit(s[i])) ++i;
  }
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    flags |= kTokenExponent;
    ++i;
    // The sign is optional, but a digit must follow in either case: "1e+" fails as ended input.
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    if (i >= n) return fail(FaultKind::End, FaultAt::Exponent, n, begin);
    if (!IsDigit(s[i])) return fail(FaultKind::Byte, FaultAt::Exponent, i, begin);
    while (i < n && IsDigit(s[i])) ++i;
  }
  pos_ = i;
  if (!delimited()) return false;
  token = Token{TokenKind::Number, flags, begin, i};
  afterValue();
  return true;
}

// `at` is the first hex digit and `backslash` goes into the fault as its start. The digits build
// up from the left, so 00e9 gives 233.
bool Scanner::hex4(std::size_t at, std::size_t backslash, int& code) {
  code = 0;
  for (std::size_t k = 0; k < 4; ++k) {
    if (at + k >= text_.size()) return fail(FaultKind::End, FaultAt::HexEscape, text_.size(), backslash);
    const int h = HexValue(text_[at + k]);
    if (h < 0) return fail(FaultKind::Byte, FaultAt::HexEscape, at + k, backslash);
    code = code * 16 + h;
  }
  return true;
}

// Finds the closing quote and checks the content without decoding it; UnescapeString does that
// later, from the span. Malformed UTF-8 and unpaired surrogates are flagged rather than refused,
// so a caller can choose how to treat them.
bool Scanner::string(Token& token, TokenKind kind) {
  const std::string_view s = text_;
  const std::size_t n = s.size();
  const std::size_t begin = pos_;
  std::size_t i = begin + 1;
  std::uint8_t flags = 0;
  for (;;) {
#ifdef __SSE2__
    // Runs of plain ASCII sixteen bytes at a time: a signed compare with
    // 0x20 flags control bytes and every byte above 0x7f in one go.
    {
      const __m128i quote = _mm_set1_epi8('"');
      const __m128i slash = _mm_set1_epi8('\\');
      const __m128i space = _mm_set1_epi8(0x20);
      // Full blocks only, so the load never reads past the text; a shorter tail goes byte by byte
      // below.
      while (i + 16 <= n) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
        const __m128i special =
            _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, slash)), _mm_cmplt_epi8(v, space));
        const int mask = _mm_movemask_epi8(special);
        if (mask != 0) {
          // Bit k of the mask stands for byte k, so the count of trailing zeros is the number of
          // plain bytes to skip. A mask of binary 1000 moves i on by 3, onto the special byte.
          i += static_cast<std::size_t>(std::countr_zero(static_cast<unsigned>(mask)));
          break;
        }
        i += 16;
      }
    }
#endif
    if (i >= n) return fail(FaultKind::End, FaultAt::String, n, begin);
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '"') {
      token = Token{kind, flags, begin, i + 1};
      pos_ = i + 1;
      return true;
    }
    if (c == '\\') {
      if (i + 1 >= n) return fail(FaultKind::End, FaultAt::Escape, n, begin);
      flags |= kTokenEscaped;
      switch (s[i + 1]) {
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't':
        case '\\':
        case '/':
        case '"':
          i += 2;
          continue;
        case 'u':
          break;
        default:
          return fail(FaultKind::Byte, FaultAt::Escape, i + 1, begin);
      }
      int code = 0;
      if (!hex4(i + 2, i, code)) return false;
      if (code >= 0xD800 && code <= 0xDBFF && i + 7 < n && s[i + 6] == '\\' && s[i + 7] == 'u') {
        // A high surrogate pairs only with a low one right after it.
        int low = 0;
        if (!hex4(i + 8, i + 6, low)) return false;
        if (low >= 0xDC00 && low <= 0xDFFF) {
          i += 12;
          continue;
        }
      }
      // Reached by a lone low surrogate or a high one with no partner. Only its own six bytes are
      // passed, so a second escape is read again on the next turn and may itself begin a pair.
      if (code >= 0xD800 && code <= 0xDFFF) {
        flags |= kTokenIrregular;
        if (irregular_ != nullptr) irregular_->push_back({i, i + 6, true});
      }
      i += 6;
      continue;
    }
    // Control bytes must be escaped in JSON, so a raw newline or tab ends the scan; 0x7f is let
    // through.
    if (c < 0x20) return fail(FaultKind::Byte, FaultAt::String, i, begin);
    if (c < 0x80) {
      ++i;
      continue;
    }
    const auto r = DecodeRune(s, i);
    if (!r.valid) {
      flags |= kTokenIrregular;
      // The spot covers one byte, whereas an unpaired escape is recorded with all six of its
      // bytes.
      if (irregular_ != nullptr) irregular_->push_back({i, i + 1, false});
    }
    i += r.size;
  }
}

std::string DescribeFault(const Fault& fault, std::string (*quote)(unsigned char)) {
  // Tested first because ended input has no offending byte to show.
  if (fault.kind == FaultKind::End) return "unexpected end of JSON input";
  if (fault.at == FaultAt::Literal) {
    // The distance from the word's start picks the letter that was due: for "nulx" it is 3, so the
    // message expects 'l'.
    const std::size_t k = fault.offset - fault.start;
    const unsigned char expected = k < fault.word.size() ? static_cast<unsigned char>(fault.word[k]) : 0;
    return fmt::format("invalid character {} in literal {} (expecting {})", quote(fault.byte), fault.word,
                       quote(expected));
  }
  return fmt::format("invalid character {} {}", quote(fault.byte), scnContext(fault.at));
}

std::string UnescapeString(std::string_view raw) {
  std::string out;
  if (raw.size() < 2) return out;
  // Drops the quotes. The scanner's checks are relied on from here on, so raw text it has not
  // accepted must not be passed in.
  const std::string_view body = raw.substr(1, raw.size() - 2);
  // A first guess, not a bound: an invalid byte grows to the three bytes of U+FFFD.
  out.reserve(body.size());
  const std::size_t n = body.size();
  const auto hexAt = [&](std::size_t at) { return at + 4 > n ? -1 : HexQuad(body.data() + at); };
  std::size_t i = 0;
  while (i < n) {
    const auto c = static_cast<unsigned char>(body[i]);
    if (c == '\\' && i + 1 < n) {
      const char e = body[i + 1];
      if (e != 'u') {
        switch (e) {
          case 'b': out += '\b'; break;
          case 'f': out += '\f'; break;
          case 'n': out += '\n'; break;
          case 'r': out += '\r'; break;
          case 't': out += '\t'; break;
          default: out += e; break;  // '"', '\\' and '/'
        }
        i += 2;
        continue;
      }
      auto code = static_cast<char32_t>(hexAt(i + 2));
      // Moves past the first escape before looking for a partner, so the next test reads the bytes
      // right after it.
      i += 6;
      if (code >= 0xD800 && code <= 0xDBFF) {
        // A high surrogate counts only with a low one right after it.
        const int low = i + 1 < n && body[i] == '\\' && body[i + 1] == 'u' ? hexAt(i + 2) : -1;
        if (low >= 0xDC00 && low <= 0xDFFF) {
          code = 0x10000 + ((code - 0xD800) << 10) + (static_cast<char32_t>(low) - 0xDC00);
          i += 6;
        } else {
          // The escape that follows, if there is one, is not consumed and is decoded on its own in
          // the next turn.
          code = strutil::kReplacementRune;
        }
      } else if (code >= 0xDC00 && code <= 0xDFFF) {
        code = strutil::kReplacementRune;
      }
      strutil::AppendRune(out, code);
      continue;
    }
    if (c < 0x80) {
      // A run of plain ASCII is copied whole.
      std::size_t run = i + 1;
      while (run < n) {
        const auto d = static_cast<unsigned char>(body[run]);
        // Stops only at what needs decoding; a bare quote cannot occur inside an accepted string.
        if (d >= 0x80 || d == '\\') break;
        ++run;
      }
      out.append(body.substr(i, run - i));
      i = run;
      continue;
    }
    const auto r = DecodeRune(body, i);
    if (r.valid) {
      out.append(body.substr(i, r.size));
    } else {
      out.append(strutil::kReplacementUTF8);
    }
    i += r.size;
  }
  return out;
}

}  // namespace sellbox::jsonstrict
