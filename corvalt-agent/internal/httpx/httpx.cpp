#include "corvalt-agent/internal/httpx/httpx.h"

#include <cctype>
#include <nlohmann/json.hpp>

namespace corvalt::agent::httpx {

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string Describe(char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  if (std::isprint(static_cast<unsigned char>(c))) return std::string("'") + c + "'";
  return fmt::format("'\\x{:02x}'", static_cast<unsigned char>(c));
}

// Finds where the JSON value starting at `pos` ends, by its brackets and strings; the value's
// validity is checked separately.
Result<size_t> ValueEnd(std::string_view text, size_t pos) {
  char first = text[pos];
  if (first == '{' || first == '[') {
    int depth = 0;
    bool in_string = false;
    for (size_t i = pos; i < text.size(); ++i) {
      char c = text[i];
      if (in_string) {
        if (c == '\\') {
          ++i;
        } else if (c == '"') {
          in_string = false;
        }
        continue;
      }
      if (c == '"') {
        in_string = true;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        if (--depth == 0) return i + 1;
      }
    }
    return Failf("unexpected EOF");
  }
  if (first == '"') {
    for (size_t i = pos + 1; i < text.size(); ++i) {
      if (text[i] == '\\') {
        ++i;
      } else if (text[i] == '"') {
        return i + 1;
      }
    }
    return Failf("unexpected EOF");
  }
  if (first == '-' || std::isdigit(static_cast<unsigned char>(first)) ||
      std::isalpha(static_cast<unsigned char>(first))) {
    size_t i = pos;
    while (i < text.size() && !IsSpace(text[i]) && text[i] != ',' && text[i] != '}' &&
           text[i] != ']' && text[i] != '{' && text[i] != '[' && text[i] != '"') {
      ++i;
    }
    return i;
  }
  return Failf("invalid character {} looking for beginning of value", Describe(first));
}

}  // namespace

bool RequireMethod(net::ResponseWriter& w, const net::Request& req, std::string_view method) {
  if (req.method == method) return true;
  net::WriteError(w, "method not allowed", 405);
  return false;
}

void WriteJSON(net::ResponseWriter& w, int status,
               const std::function<void(json::Writer&)>& encode) {
  json::Writer writer;
  encode(writer);
  auto text = writer.Finish();
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  // An encoding failure leaves the reply without a body: the status has been decided already.
  if (text) (void)w.Write(*text + "\n");
}

void WriteJSON(net::ResponseWriter& w, int status, const nlohmann::ordered_json& value) {
  WriteJSON(w, status, [&](json::Writer& jw) { jw.Value(value); });
}

Result<std::string_view> FirstJSONValue(std::string_view text) {
  size_t pos = 0;
  while (pos < text.size() && IsSpace(text[pos])) ++pos;
  if (pos == text.size()) return Failf("EOF");
  auto end = ValueEnd(text, pos);
  if (!end) return Fail(end.error());
  std::string_view value = text.substr(pos, *end - pos);
  if (!json::Valid(value)) {
    // Let the parser name the first bad character.
    try {
      [[maybe_unused]] auto parsed = nlohmann::json::parse(value);
    } catch (const nlohmann::json::exception& e) {
      return Failf("{}", e.what());
    }
    return Failf("invalid JSON value");
  }
  return value;
}

Result<std::string> ReadFirstJSONValue(net::Request& req, size_t limit) {
  if (req.body == nullptr) return Failf("EOF");
  auto body = req.body->ReadAll(limit);
  if (!body) return Fail(body.error());
  auto value = FirstJSONValue(*body);
  if (!value) return Fail(value.error());
  return std::string(*value);
}

}  // namespace corvalt::agent::httpx
