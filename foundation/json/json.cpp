#include "foundation/json/json.h"
#include "foundation/json/nlohmann.h"

#include <charconv>
#include <cmath>
#include <unordered_map>

namespace corvalt::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr char32_t kRuneError = 0xFFFD;

struct Rune {
  char32_t value;
  size_t size;
};

// Decodes one UTF-8 sequence at s[i] with Go's rules: overlong forms, surrogates, values past
// U+10FFFF and truncated sequences are invalid and count as one byte of U+FFFD.
Rune DecodeRune(std::string_view s, size_t i) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = byte(i);
  if (b0 < 0x80) return {b0, 1};
  const size_t left = s.size() - i;
  auto cont = [&](size_t k, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return k < left && byte(i + k) >= lo && byte(i + k) <= hi;
  };
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (cont(1)) return {static_cast<char32_t>(((b0 & 0x1F) << 6) | (byte(i + 1) & 0x3F)), 2};
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    unsigned char lo = b0 == 0xE0 ? 0xA0 : 0x80;
    unsigned char hi = b0 == 0xED ? 0x9F : 0xBF;
    if (cont(1, lo, hi) && cont(2)) {
      return {static_cast<char32_t>(((b0 & 0x0F) << 12) | ((byte(i + 1) & 0x3F) << 6) |
                                    (byte(i + 2) & 0x3F)),
              3};
    }
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    unsigned char lo = b0 == 0xF0 ? 0x90 : 0x80;
    unsigned char hi = b0 == 0xF4 ? 0x8F : 0xBF;
    if (cont(1, lo, hi) && cont(2) && cont(3)) {
      return {static_cast<char32_t>(((b0 & 0x07) << 18) | ((byte(i + 1) & 0x3F) << 12) |
                                    ((byte(i + 2) & 0x3F) << 6) | (byte(i + 3) & 0x3F)),
              4};
    }
  }
  return {kRuneError, 1};
}

void AppendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

void AppendByteEscape(std::string& out, unsigned char b) {
  out += "\\u00";
  out += kHex[b >> 4];
  out += kHex[b & 0xF];
}

bool IsHtmlChar(unsigned char c) { return c == '<' || c == '>' || c == '&'; }

// U+2028 or U+2029 encoded at s[i] (E2 80 A8 / E2 80 A9).
bool IsLineSeparatorAt(std::string_view s, size_t i) {
  return i + 2 < s.size() && static_cast<unsigned char>(s[i]) == 0xE2 &&
         static_cast<unsigned char>(s[i + 1]) == 0x80 &&
         (static_cast<unsigned char>(s[i + 2]) & ~1u) == 0xA8;
}

std::string DescribeChar(unsigned char c) {
  if (c >= 0x20 && c < 0x7F) return fmt::format("'{}'", static_cast<char>(c));
  return fmt::format("'\\x{:02x}'", c);
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Status DepthError() { return Failf("json: nesting depth exceeds {}", kMaxDepth); }

// A validating recursive-descent parser. When `out` is set, the value is appended to it
// compacted (Go's json.Compact, optionally with its HTML escaping).
class Parser {
 public:
  Parser(std::string_view in, std::string* out, bool escape_html)
      : in_(in), out_(out), escape_html_(escape_html) {}

  size_t pos() const { return pos_; }
  void Advance() { ++pos_; }
  bool AtEnd() const { return pos_ >= in_.size(); }
  char Peek() const { return in_[pos_]; }

  void SkipSpace() {
    while (pos_ < in_.size()) {
      char c = in_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++pos_;
    }
  }

  Status Value() { return ParseValue(0); }

  // Parses a string at pos(); `decoded` receives its value when set.
  Status String(std::string* decoded) {
    if (AtEnd()) return Unexpected();
    if (Peek() != '"') return Invalid("looking for beginning of object key string");
    Emit('"');
    ++pos_;
    size_t run = pos_;  // start of bytes not yet copied to out_
    auto flush = [&](size_t upto) {
      if (out_ != nullptr) out_->append(in_.substr(run, upto - run));
    };
    while (true) {
      if (AtEnd()) return Unexpected();
      const auto c = static_cast<unsigned char>(in_[pos_]);
      if (c == '"') {
        flush(pos_);
        Emit('"');
        ++pos_;
        return Ok();
      }
      if (c < 0x20) return Invalid("in string literal");
      if (c == '\\') {
        if (pos_ + 1 >= in_.size()) return Unexpected();
        const char e = in_[pos_ + 1];
        size_t len = 2;
        if (e == 'u') {
          for (size_t k = 2; k < 6; ++k) {
            if (pos_ + k >= in_.size()) return Unexpected();
            if (HexValue(in_[pos_ + k]) < 0) {
              pos_ += k;
              return Invalid("in \\u hexadecimal character escape");
            }
          }
          len = 6;
          if (decoded != nullptr) DecodeUnicodeEscape(*decoded, len);
        } else if (std::string_view("\"\\/bfnrt").find(e) != std::string_view::npos) {
          if (decoded != nullptr) {
            static constexpr std::string_view kFrom = "\"\\/bfnrt";
            static constexpr std::string_view kTo = "\"\\/\b\f\n\r\t";
            *decoded += kTo[kFrom.find(e)];
          }
        } else {
          ++pos_;
          return Invalid("in string escape code");
        }
        pos_ += len;
        continue;
      }
      if (out_ != nullptr && escape_html_ && (IsHtmlChar(c) || IsLineSeparatorAt(in_, pos_))) {
        flush(pos_);
        if (IsHtmlChar(c)) {
          AppendByteEscape(*out_, c);
          ++pos_;
        } else {
          *out_ += "\\u202";
          *out_ += kHex[static_cast<unsigned char>(in_[pos_ + 2]) & 0xF];
          pos_ += 3;
        }
        run = pos_;
        continue;
      }
      if (decoded != nullptr) {
        if (c < 0x80) {
          // The plain ASCII bytes up to the next one that needs a look of its own are copied at
          // once: a long value costs one append, not one a byte.
          size_t end = pos_ + 1;
          while (end < in_.size() && PlainAscii(static_cast<unsigned char>(in_[end]))) ++end;
          decoded->append(in_.substr(pos_, end - pos_));
          pos_ = end;
          continue;
        }
        Rune r = DecodeRune(in_, pos_);
        if (r.value == kRuneError && r.size == 1) {
          AppendRune(*decoded, kRuneError);
        } else {
          decoded->append(in_.substr(pos_, r.size));
        }
        pos_ += r.size;
      } else {
        ++pos_;
      }
    }
  }

  // A byte of a string that is copied as it is, with no escape, check or rewriting.
  bool PlainAscii(unsigned char c) const {
    return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' &&
           !(out_ != nullptr && escape_html_ && IsHtmlChar(c));
  }

  Status Invalid(std::string_view context) const {
    return Failf("json: invalid character {} {} (offset {})",
                 DescribeChar(static_cast<unsigned char>(in_[pos_])), context, pos_);
  }
  Status Unexpected() const { return Failf("json: unexpected end of JSON input"); }

 private:
  void Emit(char c) {
    if (out_ != nullptr) *out_ += c;
  }
  void EmitSpan(size_t from) {
    if (out_ != nullptr) out_->append(in_.substr(from, pos_ - from));
  }

  // Decodes the \uXXXX at pos_ into `decoded`, pairing UTF-16 surrogates as Go does; a pair
  // takes both escapes (len becomes 12), a lone surrogate becomes U+FFFD.
  void DecodeUnicodeEscape(std::string& decoded, size_t& len) const {
    auto u4 = [&](size_t at) {
      char32_t v = 0;
      for (size_t k = 0; k < 4; ++k) v = (v << 4) | static_cast<char32_t>(HexValue(in_[at + k]));
      return v;
    };
    char32_t r = u4(pos_ + 2);
    if (r >= 0xD800 && r < 0xE000) {
      const size_t next = pos_ + 6;
      if (r < 0xDC00 && next + 6 <= in_.size() && in_[next] == '\\' && in_[next + 1] == 'u' &&
          HexValue(in_[next + 2]) >= 0 && HexValue(in_[next + 3]) >= 0 &&
          HexValue(in_[next + 4]) >= 0 && HexValue(in_[next + 5]) >= 0) {
        char32_t low = u4(next + 2);
        if (low >= 0xDC00 && low < 0xE000) {
          AppendRune(decoded, 0x10000 + ((r - 0xD800) << 10) + (low - 0xDC00));
          len = 12;
          return;
        }
      }
      r = kRuneError;
    }
    AppendRune(decoded, r);
  }

  Status ParseValue(int depth) {
    if (AtEnd()) return Unexpected();
    switch (Peek()) {
      case '{':
        return Object(depth + 1);
      case '[':
        return Array(depth + 1);
      case '"':
        return String(nullptr);
      case 't':
        return Literal("true");
      case 'f':
        return Literal("false");
      case 'n':
        return Literal("null");
      default:
        if (Peek() == '-' || (Peek() >= '0' && Peek() <= '9')) return Number();
        return Invalid("looking for beginning of value");
    }
  }

  Status Object(int depth) {
    if (depth > kMaxDepth) return DepthError();
    Emit('{');
    ++pos_;
    SkipSpace();
    if (!AtEnd() && Peek() == '}') {
      Emit('}');
      ++pos_;
      return Ok();
    }
    while (true) {
      SkipSpace();
      if (auto st = String(nullptr); !st) return st;
      SkipSpace();
      if (AtEnd()) return Unexpected();
      if (Peek() != ':') return Invalid("after object key");
      Emit(':');
      ++pos_;
      SkipSpace();
      if (auto st = ParseValue(depth); !st) return st;
      SkipSpace();
      if (AtEnd()) return Unexpected();
      if (Peek() == '}') {
        Emit('}');
        ++pos_;
        return Ok();
      }
      if (Peek() != ',') return Invalid("after object key:value pair");
      Emit(',');
      ++pos_;
    }
  }

  Status Array(int depth) {
    if (depth > kMaxDepth) return DepthError();
    Emit('[');
    ++pos_;
    SkipSpace();
    if (!AtEnd() && Peek() == ']') {
      Emit(']');
      ++pos_;
      return Ok();
    }
    while (true) {
      SkipSpace();
      if (auto st = ParseValue(depth); !st) return st;
      SkipSpace();
      if (AtEnd()) return Unexpected();
      if (Peek() == ']') {
        Emit(']');
        ++pos_;
        return Ok();
      }
      if (Peek() != ',') return Invalid("after array element");
      Emit(',');
      ++pos_;
    }
  }

  Status Literal(std::string_view word) {
    const size_t start = pos_;
    for (char expected : word) {
      if (AtEnd()) return Unexpected();
      if (Peek() != expected) return Invalid(fmt::format("in literal {}", word));
      ++pos_;
    }
    EmitSpan(start);
    return Ok();
  }

  Status Number() {
    const size_t start = pos_;
    auto digit = [&] { return !AtEnd() && Peek() >= '0' && Peek() <= '9'; };
    auto digits = [&] {
      while (digit()) ++pos_;
    };
    if (Peek() == '-') {
      ++pos_;
      if (AtEnd()) return Unexpected();
      if (!digit()) return Invalid("in numeric literal");
    }
    if (Peek() == '0') {
      ++pos_;
    } else {
      digits();
    }
    if (!AtEnd() && Peek() == '.') {
      ++pos_;
      if (AtEnd()) return Unexpected();
      if (!digit()) return Invalid("after decimal point in numeric literal");
      digits();
    }
    if (!AtEnd() && (Peek() == 'e' || Peek() == 'E')) {
      ++pos_;
      if (!AtEnd() && (Peek() == '+' || Peek() == '-')) ++pos_;
      if (AtEnd()) return Unexpected();
      if (!digit()) return Invalid("in exponent of numeric literal");
      digits();
    }
    EmitSpan(start);
    return Ok();
  }

  std::string_view in_;
  std::string* out_;
  bool escape_html_;
  size_t pos_ = 0;
};

// Parses exactly one value filling the whole of `text` (surrounding whitespace allowed).
Status ParseWhole(std::string_view text, std::string* out, bool escape_html) {
  Parser p(text, out, escape_html);
  p.SkipSpace();
  if (auto st = p.Value(); !st) return st;
  p.SkipSpace();
  if (!p.AtEnd()) return p.Invalid("after top-level value");
  return Ok();
}

// True when the whole text is the literal null.
bool IsNull(std::string_view text) {
  size_t b = text.find_first_not_of(" \t\r\n");
  size_t e = text.find_last_not_of(" \t\r\n");
  return b != std::string_view::npos && text.substr(b, e - b + 1) == "null";
}

std::string_view KindOf(char c) {
  switch (c) {
    case '{':
      return "object";
    case '[':
      return "array";
    case '"':
      return "string";
    case 't':
    case 'f':
      return "bool";
    default:
      return "number";
  }
}

}  // namespace

void AppendString(std::string& out, std::string_view s, bool escape_html) {
  out += '"';
  size_t start = 0;
  size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      const bool safe = b >= 0x20 && b != '"' && b != '\\' && !(escape_html && IsHtmlChar(b));
      if (safe) {
        ++i;
        continue;
      }
      out.append(s.substr(start, i - start));
      switch (b) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          // Other control characters (\b and \f too) and the HTML characters.
          AppendByteEscape(out, b);
      }
      start = ++i;
      continue;
    }
    Rune r = DecodeRune(s, i);
    if (r.value == kRuneError && r.size == 1) {
      out.append(s.substr(start, i - start));
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    // U+2028 and U+2029 are valid JSON but end lines in JavaScript.
    if (r.value == 0x2028 || r.value == 0x2029) {
      out.append(s.substr(start, i - start));
      out += "\\u202";
      out += kHex[r.value & 0xF];
      i += r.size;
      start = i;
      continue;
    }
    i += r.size;
  }
  out.append(s.substr(start));
  out += '"';
}

void AppendFloat(std::string& out, double v) {
  char buf[64];
  const double a = std::fabs(v);
  const bool exponent = a != 0 && (a < 1e-6 || a >= 1e21);
  auto res = std::to_chars(buf, buf + sizeof buf, v,
                           exponent ? std::chars_format::scientific : std::chars_format::fixed);
  size_t n = static_cast<size_t>(res.ptr - buf);
  // Go writes "1e-7" where the shortest exponent form is "1e-07".
  if (exponent && n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
    buf[n - 2] = buf[n - 1];
    --n;
  }
  out.append(buf, n);
}

std::string FormatFloat(double v) {
  std::string s;
  AppendFloat(s, v);
  return s;
}

Status AppendCompact(std::string& out, std::string_view raw, bool escape_html) {
  const size_t mark = out.size();
  auto st = ParseWhole(raw, &out, escape_html);
  if (!st) out.resize(mark);
  return st;
}

bool Valid(std::string_view text) { return ParseWhole(text, nullptr, false).has_value(); }

Status Validate(std::string_view text) { return ParseWhole(text, nullptr, false); }

Result<std::string> Indent(std::string_view json, std::string_view prefix,
                           std::string_view indent) {
  if (auto st = ParseWhole(json, nullptr, false); !st) return Fail(st.error());
  std::string out;
  out.reserve(json.size() * 2);
  int depth = 0;
  // After an opening bracket the newline is held back until we know the container is not empty.
  bool pending_open = false;
  auto newline = [&] {
    out += '\n';
    out += prefix;
    for (int k = 0; k < depth; ++k) out += indent;
  };
  for (size_t i = 0; i < json.size(); ++i) {
    const char c = json[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    if (pending_open && c != '}' && c != ']') {
      pending_open = false;
      ++depth;
      newline();
    }
    switch (c) {
      case '"': {
        size_t j = i + 1;
        while (json[j] != '"') j += json[j] == '\\' ? 2 : 1;
        out.append(json.substr(i, j - i + 1));
        i = j;
        break;
      }
      case '{':
      case '[':
        out += c;
        pending_open = true;
        break;
      case '}':
      case ']':
        if (pending_open) {
          pending_open = false;
        } else {
          --depth;
          newline();
        }
        out += c;
        break;
      case ',':
        out += c;
        newline();
        break;
      case ':':
        out += ": ";
        break;
      default:
        out += c;
    }
  }
  return out;
}

Writer::Writer(WriterOptions options) : options_(options) {}

void Writer::SetError(std::string message) {
  if (error_.empty()) error_ = std::move(message);
}

bool Writer::BeforeValue() {
  if (stack_.empty()) {
    if (done_) {
      SetError("json writer: more than one top-level value");
      return false;
    }
    return true;
  }
  if (stack_.back() == Frame::kObject) {
    if (!have_key_) {
      SetError("json writer: object member without a key");
      return false;
    }
    have_key_ = false;
    return true;
  }
  if (need_comma_) out_ += options_.spaced ? ", " : ",";
  return true;
}

Writer& Writer::BeginObject() {
  if (BeforeValue()) {
    out_ += '{';
    stack_.push_back(Frame::kObject);
    need_comma_ = false;
  }
  return *this;
}

Writer& Writer::EndObject() {
  if (stack_.empty() || stack_.back() != Frame::kObject || have_key_) {
    SetError("json writer: EndObject without an open object");
    return *this;
  }
  stack_.pop_back();
  out_ += '}';
  need_comma_ = true;
  done_ = stack_.empty();
  return *this;
}

Writer& Writer::BeginArray() {
  if (BeforeValue()) {
    out_ += '[';
    stack_.push_back(Frame::kArray);
    need_comma_ = false;
  }
  return *this;
}

Writer& Writer::EndArray() {
  if (stack_.empty() || stack_.back() != Frame::kArray) {
    SetError("json writer: EndArray without an open array");
    return *this;
  }
  stack_.pop_back();
  out_ += ']';
  need_comma_ = true;
  done_ = stack_.empty();
  return *this;
}

Writer& Writer::Key(std::string_view key) {
  if (stack_.empty() || stack_.back() != Frame::kObject || have_key_) {
    SetError("json writer: key outside an object");
    return *this;
  }
  if (need_comma_) out_ += options_.spaced ? ", " : ",";
  AppendString(out_, key, options_.escape_html);
  out_ += options_.spaced ? ": " : ":";
  have_key_ = true;
  return *this;
}

#define CORVALT_JSON_SCALAR(body) \
  if (BeforeValue()) {            \
    body;                         \
    need_comma_ = true;           \
    done_ = stack_.empty();       \
  }                               \
  return *this

Writer& Writer::String(std::string_view value) {
  CORVALT_JSON_SCALAR(AppendString(out_, value, options_.escape_html));
}

Writer& Writer::Int(int64_t value) { CORVALT_JSON_SCALAR(out_ += fmt::format_int(value).str()); }

Writer& Writer::Uint(uint64_t value) { CORVALT_JSON_SCALAR(out_ += fmt::format_int(value).str()); }

Writer& Writer::Float(double value) {
  if (!std::isfinite(value)) {
    SetError(fmt::format("json: unsupported value: {}", value));
    return *this;
  }
  CORVALT_JSON_SCALAR(AppendFloat(out_, value));
}

Writer& Writer::Bool(bool value) { CORVALT_JSON_SCALAR(out_ += value ? "true" : "false"); }

Writer& Writer::Null() { CORVALT_JSON_SCALAR(out_ += "null"); }

Writer& Writer::Raw(std::string_view json) {
  const size_t mark = out_.size();
  if (!BeforeValue()) return *this;
  if (auto st = AppendCompact(out_, json, options_.escape_html); !st) {
    out_.resize(mark);
    SetError(Error::Wrap(st.error(), "raw value").Message());
    return *this;
  }
  need_comma_ = true;
  done_ = stack_.empty();
  return *this;
}

#undef CORVALT_JSON_SCALAR

template <typename J>
void Writer::WriteJson(const J& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
      Null();
      break;
    case nlohmann::json::value_t::boolean:
      Bool(value.template get<bool>());
      break;
    case nlohmann::json::value_t::number_integer:
      Int(value.template get<int64_t>());
      break;
    case nlohmann::json::value_t::number_unsigned:
      Uint(value.template get<uint64_t>());
      break;
    case nlohmann::json::value_t::number_float:
      Float(value.template get<double>());
      break;
    case nlohmann::json::value_t::string:
      String(value.template get_ref<const std::string&>());
      break;
    case nlohmann::json::value_t::array:
      BeginArray();
      for (const auto& item : value) WriteJson(item);
      EndArray();
      break;
    case nlohmann::json::value_t::object:
      // nlohmann::json keeps members in a std::map, whose order is Go's sorted map order;
      // ordered_json keeps them as inserted.
      BeginObject();
      for (const auto& [k, v] : value.items()) {
        Key(k);
        WriteJson(v);
      }
      EndObject();
      break;
    default:
      SetError("json: unsupported value type");
  }
}

Writer& Writer::Value(const nlohmann::json& value) {
  WriteJson(value);
  return *this;
}

Writer& Writer::Value(const nlohmann::ordered_json& value) {
  WriteJson(value);
  return *this;
}

Result<std::string> Writer::Finish() {
  if (!error_.empty()) return Fail(Error::New(error_));
  if (!done_) return Failf("json writer: incomplete document");
  return std::move(out_);
}

namespace {

// Walks the members of an object or the elements of an array at the top of `text`, calling
// on_item(key, raw_value) for each (key empty for arrays). Go validates a document before it
// decodes it, so malformed input is reported as such even where the kind is also wrong.
template <typename OnItem>
Status SplitContainer(std::string_view text, char open, OnItem on_item) {
  if (auto st = ParseWhole(text, nullptr, false); !st) return st;
  Parser p(text, nullptr, false);
  p.SkipSpace();
  if (p.Peek() != open) {
    return Failf("json: cannot split {} as {}", KindOf(p.Peek()),
                 open == '{' ? "an object" : "an array");
  }
  const char close = open == '{' ? '}' : ']';
  p.Advance();
  p.SkipSpace();
  if (p.Peek() == close) return Ok();
  while (true) {
    p.SkipSpace();
    std::string key;
    if (open == '{') {
      if (auto st = p.String(&key); !st) return st;
      p.SkipSpace();
      p.Advance();  // ':' (the document is known to be valid)
      p.SkipSpace();
    }
    const size_t start = p.pos();
    if (auto st = p.Value(); !st) return st;
    on_item(std::move(key), text.substr(start, p.pos() - start));
    p.SkipSpace();
    if (p.Peek() == close) return Ok();
    p.Advance();  // ','
  }
}

}  // namespace

Result<std::vector<RawMemberView>> SplitObjectViews(std::string_view text) {
  std::vector<RawMemberView> members;
  if (IsNull(text)) return members;
  std::unordered_map<std::string, size_t> index;
  auto st = SplitContainer(text, '{', [&](std::string key, std::string_view value) {
    auto [it, inserted] = index.try_emplace(key, members.size());
    if (inserted) {
      members.push_back({std::move(key), value});
    } else {
      members[it->second].value = value;
    }
  });
  if (!st) return Fail(st.error());
  return members;
}

Result<std::vector<std::string_view>> SplitArrayViews(std::string_view text) {
  std::vector<std::string_view> elements;
  if (IsNull(text)) return elements;
  auto st = SplitContainer(text, '[',
                           [&](std::string, std::string_view value) { elements.push_back(value); });
  if (!st) return Fail(st.error());
  return elements;
}

Result<std::vector<RawMember>> SplitObject(std::string_view text) {
  auto views = SplitObjectViews(text);
  if (!views) return Fail(views.error());
  std::vector<RawMember> members;
  members.reserve(views->size());
  for (auto& m : *views) members.push_back({std::move(m.key), std::string(m.value)});
  return members;
}

Result<std::vector<std::string>> SplitArray(std::string_view text) {
  auto views = SplitArrayViews(text);
  if (!views) return Fail(views.error());
  return std::vector<std::string>(views->begin(), views->end());
}

Result<std::string> DecodeString(std::string_view raw) {
  Parser p(raw, nullptr, false);
  p.SkipSpace();
  if (p.AtEnd()) return Fail(p.Unexpected().error());
  if (p.Peek() != '"') return Failf("json: cannot decode {} as a string", KindOf(p.Peek()));
  std::string out;
  out.reserve(raw.size());
  if (auto st = p.String(&out); !st) return Fail(st.error());
  p.SkipSpace();
  if (!p.AtEnd()) return Fail(p.Invalid("after top-level value").error());
  return out;
}

Result<std::string> MarshalRawMap(const std::vector<RawMember>& members) {
  std::vector<const RawMember*> sorted;
  sorted.reserve(members.size());
  for (const auto& m : members) sorted.push_back(&m);
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const RawMember* a, const RawMember* b) { return a->key < b->key; });
  Writer w;
  w.BeginObject();
  for (const RawMember* m : sorted) w.Key(m->key).Raw(m->value);
  w.EndObject();
  return w.Finish();
}

namespace {

template <typename J>
Result<J> ParseTree(std::string_view text) {
  // The validator keeps nothing but its position, so a hostile document (millions of brackets,
  // a cut-off value) is refused before nlohmann builds a node of it.
  if (auto st = ParseWhole(text, nullptr, false); !st) return Fail(st.error());
  try {
    return J::parse(text);
  } catch (const std::exception& e) {
    // What the validator lets through and nlohmann refuses: invalid UTF-8 inside strings.
    return Failf("json: {}", e.what());
  }
}

}  // namespace

Result<nlohmann::json> Parse(std::string_view text) { return ParseTree<nlohmann::json>(text); }

Result<nlohmann::ordered_json> ParseOrdered(std::string_view text) {
  return ParseTree<nlohmann::ordered_json>(text);
}

const char* TypeName(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::object:
      return "object";
    case nlohmann::json::value_t::array:
      return "array";
    case nlohmann::json::value_t::string:
      return "string";
    case nlohmann::json::value_t::boolean:
      return "bool";
    case nlohmann::json::value_t::null:
      return "null";
    default:
      return "number";
  }
}

std::string_view RawTypeName(std::string_view raw) {
  switch (raw.empty() ? '\0' : raw.front()) {
    case '"':
      return "string";
    case '{':
      return "object";
    case '[':
      return "array";
    case 't':
    case 'f':
      return "bool";
    case 'n':
      return "null";
    default:
      return "number";
  }
}

}  // namespace corvalt::json
