#include "objectcontract/internal/json_tokenizer.hpp"

#include <fmt/format.h>

#include "strutil/utf8.hpp"

namespace sellbox::objectcontract_internal {

namespace {

constexpr std::string_view kTokUnexpectedEnd = "unexpected end of JSON input";

bool tokIsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool tokIsDigit(char c) { return c >= '0' && c <= '9'; }

int tokHexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string describeByte(unsigned char c) {
  if (c == '\'') return "'\\''";
  if (c >= 0x20 && c < 0x7f) return fmt::format("'{}'", static_cast<char>(c));
  return fmt::format("byte 0x{:02x}", c);
}

void JSONTokenizer::skipSpace() {
  while (pos_ < data_.size() && tokIsSpace(data_[pos_])) ++pos_;
}

std::optional<char> JSONTokenizer::PeekNonSpace() {
  skipSpace();
  if (pos_ >= data_.size()) return std::nullopt;
  return data_[pos_];
}

void JSONTokenizer::afterValue() {
  if (stack_.empty()) {
    state_ = State::TopDone;
  } else {
    state_ = stack_.back() ? State::ObjectNext : State::ArrayNext;
  }
}

std::expected<Token, std::string> JSONTokenizer::Next() {
  skipSpace();
  const bool atEnd = pos_ >= data_.size();
  const char c = atEnd ? '\0' : data_[pos_];
  const auto closeToken = [&](TokenKind kind) {
    Token tok{kind, {}, pos_, pos_ + 1};
    ++pos_;
    stack_.pop_back();
    afterValue();
    return tok;
  };
  const auto readKey = [&]() -> std::expected<Token, std::string> {
    if (pos_ >= data_.size()) return std::unexpected(std::string(kTokUnexpectedEnd));
    if (data_[pos_] != '"') {
      return std::unexpected(fmt::format("invalid character {} looking for beginning of object key string",
                                         describeByte(static_cast<unsigned char>(data_[pos_]))));
    }
    auto tok = readString();
    if (tok) state_ = State::ObjectColon;
    return tok;
  };
  switch (state_) {
    case State::Value:
      if (atEnd) {
        if (stack_.empty()) return Token{TokenKind::End, {}, pos_, pos_};
        return std::unexpected(std::string(kTokUnexpectedEnd));
      }
      return readValue();
    case State::TopDone:
      if (atEnd) return Token{TokenKind::End, {}, pos_, pos_};
      state_ = State::Value;
      return readValue();
    case State::ArrayFirst:
      if (atEnd) return std::unexpected(std::string(kTokUnexpectedEnd));
      if (c == ']') return closeToken(TokenKind::EndArray);
      return readValue();
    case State::ArrayNext:
      if (atEnd) return std::unexpected(std::string(kTokUnexpectedEnd));
      if (c == ']') return closeToken(TokenKind::EndArray);
      if (c != ',') {
        return std::unexpected(
            fmt::format("invalid character {} after array element", describeByte(static_cast<unsigned char>(c))));
      }
      ++pos_;
      skipSpace();
      if (pos_ >= data_.size()) return std::unexpected(std::string(kTokUnexpectedEnd));
      return readValue();
    case State::ObjectFirstKey:
      if (atEnd) return std::unexpected(std::string(kTokUnexpectedEnd));
      if (c == '}') return closeToken(TokenKind::EndObject);
      return readKey();
    case State::ObjectNext:
      if (atEnd) return std::unexpected(std::string(kTokUnexpectedEnd));
      if (c == '}') return closeToken(TokenKind::EndObject);
      if (c != ',') {
        return std::unexpected(fmt::format("invalid character {} after object key:value pair",
                                           describeByte(static_cast<unsigned char>(c))));
      }
      ++pos_;
      skipSpace();
      return readKey();
    case State::ObjectColon:
      if (atEnd) return std::unexpected(std::string(kTokUnexpectedEnd));
      if (c != ':') {
        return std::unexpected(
            fmt::format("invalid character {} after object key", describeByte(static_cast<unsigned char>(c))));
      }
      ++pos_;
      skipSpace();
      if (pos_ >= data_.size()) return std::unexpected(std::string(kTokUnexpectedEnd));
      return readValue();
  }
  return std::unexpected(std::string("tokenizer in unknown state"));
}

std::expected<Token, std::string> JSONTokenizer::readValue() {
  const char c = data_[pos_];
  switch (c) {
    case '{':
      stack_.push_back(true);
      state_ = State::ObjectFirstKey;
      ++pos_;
      return Token{TokenKind::BeginObject, {}, pos_ - 1, pos_};
    case '[':
      stack_.push_back(false);
      state_ = State::ArrayFirst;
      ++pos_;
      return Token{TokenKind::BeginArray, {}, pos_ - 1, pos_};
    case '"': {
      auto tok = readString();
      if (tok) afterValue();
      return tok;
    }
    case 't':
      return readLiteral("true", TokenKind::True);
    case 'f':
      return readLiteral("false", TokenKind::False);
    case 'n':
      return readLiteral("null", TokenKind::Null);
    default:
      if (c == '-' || tokIsDigit(c)) return readNumber();
      return std::unexpected(fmt::format("invalid character {} looking for beginning of value",
                                         describeByte(static_cast<unsigned char>(c))));
  }
}

std::expected<void, std::string> JSONTokenizer::endOfScalar() {
  // A number or literal must be followed by a delimiter, as in "1x" or
  // "truex" the scalar would otherwise be split silently.
  if (pos_ >= data_.size()) return {};
  const char c = data_[pos_];
  if (tokIsSpace(c) || c == ',' || c == ']' || c == '}' || c == ':') return {};
  return std::unexpected(
      fmt::format("invalid character {} after scalar value", describeByte(static_cast<unsigned char>(c))));
}

std::expected<Token, std::string> JSONTokenizer::readLiteral(std::string_view word, TokenKind kind) {
  const std::size_t begin = pos_;
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (pos_ >= data_.size()) return std::unexpected(std::string(kTokUnexpectedEnd));
    if (data_[pos_] != word[i]) {
      return std::unexpected(fmt::format("invalid character {} in literal {} (expecting '{}')",
                                         describeByte(static_cast<unsigned char>(data_[pos_])), word, word[i]));
    }
    ++pos_;
  }
  if (auto ok = endOfScalar(); !ok) return std::unexpected(ok.error());
  afterValue();
  return Token{kind, {}, begin, pos_};
}

std::expected<Token, std::string> JSONTokenizer::readNumber() {
  const std::size_t begin = pos_;
  const auto fail = [&](std::string_view where) -> std::expected<Token, std::string> {
    if (pos_ >= data_.size()) return std::unexpected(std::string(kTokUnexpectedEnd));
    return std::unexpected(fmt::format("invalid character {} {}",
                                       describeByte(static_cast<unsigned char>(data_[pos_])), where));
  };
  if (data_[pos_] == '-') ++pos_;
  if (pos_ >= data_.size() || !tokIsDigit(data_[pos_])) return fail("in numeric literal");
  if (data_[pos_] == '0') {
    ++pos_;
  } else {
    while (pos_ < data_.size() && tokIsDigit(data_[pos_])) ++pos_;
  }
  if (pos_ < data_.size() && data_[pos_] == '.') {
    ++pos_;
    if (pos_ >= data_.size() || !tokIsDigit(data_[pos_])) return fail("after decimal point in numeric literal");
    while (pos_ < data_.size() && tokIsDigit(data_[pos_])) ++pos_;
  }
  if (pos_ < data_.size() && (data_[pos_] == 'e' || data_[pos_] == 'E')) {
    ++pos_;
    if (pos_ < data_.size() && (data_[pos_] == '+' || data_[pos_] == '-')) ++pos_;
    if (pos_ >= data_.size() || !tokIsDigit(data_[pos_])) return fail("in exponent of numeric literal");
    while (pos_ < data_.size() && tokIsDigit(data_[pos_])) ++pos_;
  }
  if (auto ok = endOfScalar(); !ok) return std::unexpected(ok.error());
  afterValue();
  return Token{TokenKind::Number, std::string(data_.substr(begin, pos_ - begin)), begin, pos_};
}

std::expected<Token, std::string> JSONTokenizer::readString() {
  const std::size_t begin = pos_;
  ++pos_;  // opening quote
  std::string out;
  const auto readHex4 = [&](std::size_t at) -> int {
    if (at + 4 > data_.size()) return -2;
    int v = 0;
    for (std::size_t i = 0; i < 4; ++i) {
      const int h = tokHexValue(data_[at + i]);
      if (h < 0) return -1;
      v = v * 16 + h;
    }
    return v;
  };
  while (true) {
    if (pos_ >= data_.size()) return std::unexpected(std::string(kTokUnexpectedEnd));
    const auto c = static_cast<unsigned char>(data_[pos_]);
    if (c == '"') {
      ++pos_;
      return Token{TokenKind::String, std::move(out), begin, pos_};
    }
    if (c < 0x20) {
      return std::unexpected(fmt::format("invalid character {} in string literal", describeByte(c)));
    }
    if (c == '\\') {
      if (pos_ + 1 >= data_.size()) return std::unexpected(std::string(kTokUnexpectedEnd));
      const char e = data_[pos_ + 1];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          const int v = readHex4(pos_ + 2);
          if (v == -2) return std::unexpected(std::string(kTokUnexpectedEnd));
          if (v < 0) return std::unexpected(std::string("invalid character in \\u hexadecimal character escape"));
          pos_ += 6;
          auto cp = static_cast<char32_t>(v);
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            // A high surrogate counts only with a low one right after it;
            // alone it stands for U+FFFD, as does a lone low surrogate.
            if (pos_ + 1 < data_.size() && data_[pos_] == '\\' && data_[pos_ + 1] == 'u') {
              const int low = readHex4(pos_ + 2);
              if (low >= 0xDC00 && low <= 0xDFFF) {
                cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<char32_t>(low) - 0xDC00);
                pos_ += 6;
              } else {
                cp = strutil::kReplacementRune;
              }
            } else {
              cp = strutil::kReplacementRune;
            }
          } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            cp = strutil::kReplacementRune;
          }
          strutil::AppendRune(out, cp);
          continue;
        }
        default:
          return std::unexpected(fmt::format("invalid character {} in string escape code",
                                             describeByte(static_cast<unsigned char>(e))));
      }
      pos_ += 2;
      continue;
    }
    if (c < 0x80) {
      // A run of plain ASCII is copied whole.
      std::size_t run = pos_ + 1;
      while (run < data_.size()) {
        const auto d = static_cast<unsigned char>(data_[run]);
        if (d >= 0x80 || d < 0x20 || d == '"' || d == '\\') break;
        ++run;
      }
      out.append(data_.substr(pos_, run - pos_));
      pos_ = run;
      continue;
    }
    const strutil::Rune r = strutil::DecodeRune(data_, pos_);
    if (r.valid) {
      out.append(data_.substr(pos_, r.size));
    } else {
      out.append(strutil::kReplacementUTF8);
    }
    pos_ += r.size;
  }
}

}  // namespace sellbox::objectcontract_internal
