// JSON that peers read byte for byte. The writer produces exactly what Go's encoding/json
// produces for the same values: members in the order they are written (struct declaration
// order), sorted keys where a map is written, Go's string escapes (HTML characters, U+2028,
// U+2029, control characters, invalid UTF-8 replaced by U+FFFD), Go's number text, and raw JSON
// embedded compacted with its number text kept. The split helpers take an object or array apart
// into members/elements whose raw text is kept unchanged, as Go's json.RawMessage does.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "foundation/base/error.h"

namespace corvalt::json {

// The deepest nesting of objects and arrays accepted anywhere JSON is read: deeper documents are
// refused before any value is built ("json: nesting depth exceeds 512"), which bounds both the
// validator's recursion and the memory a small body full of brackets could claim. Payloads nest a
// dozen levels; 512 leaves room for any caller's own data inside them.
inline constexpr int kMaxDepth = 512;

struct WriterOptions {
  // Escape '<', '>' and '&' as \u003c, \u003e and \u0026 (Go's default for Marshal). Logs turn
  // it off so that URLs stay readable; U+2028 and U+2029 are escaped either way, as in Go.
  bool escape_html = true;
  // ", " between elements and ": " after keys, the form of the console log's field object.
  bool spaced = false;
};

// Appends `s` as a quoted JSON string escaped the way Go escapes it.
void AppendString(std::string& out, std::string_view s, bool escape_html = true);
// Appends a finite double the way Go's encoding/json writes a float64: shortest text that reads
// back exactly, plain decimals for 1e-6 <= |v| < 1e21, exponent form ("1e+21", "1e-7") outside.
// NaN and infinities have no JSON form: the caller must check (Writer reports an error).
void AppendFloat(std::string& out, double v);
std::string FormatFloat(double v);

// Checks that `raw` is one valid JSON value and appends it without insignificant whitespace;
// everything else (number text, escapes, member order) is kept. With escape_html, '<', '>', '&',
// U+2028 and U+2029 inside strings are escaped as Go does when it embeds a json.RawMessage.
// On error nothing is appended.
Status AppendCompact(std::string& out, std::string_view raw, bool escape_html = true);
// True when `text` is exactly one valid JSON value (surrounding whitespace allowed).
bool Valid(std::string_view text);
// The same with the reason when it is not ("json: invalid character ...", "json: nesting depth
// exceeds 512"); keeps nothing of the text, so it costs no memory whatever the input.
Status Validate(std::string_view text);

// Go's json.Indent: each element on its own line, `prefix` then `indent` per nesting level,
// "key": value with one blank, empty objects and arrays kept as {} and []. MarshalIndent(v, "",
// "  ") is Indent(Marshal(v), "", "  ").
Result<std::string> Indent(std::string_view json, std::string_view prefix = "",
                           std::string_view indent = "  ");

// A streaming writer. Commas and colons are placed by the writer; misuse (a value in an object
// without a key, unbalanced ends) and values JSON cannot hold (NaN, invalid raw JSON) are
// recorded as the first error and reported by Finish().
class Writer {
 public:
  explicit Writer(WriterOptions options = {});

  Writer& BeginObject();
  Writer& EndObject();
  Writer& BeginArray();
  Writer& EndArray();
  Writer& Key(std::string_view key);

  Writer& String(std::string_view value);
  Writer& Int(int64_t value);
  Writer& Uint(uint64_t value);
  Writer& Float(double value);
  Writer& Bool(bool value);
  Writer& Null();
  // A raw JSON value, validated and compacted (see AppendCompact).
  Writer& Raw(std::string_view json);
  // A parsed value, written as Go writes the same interface{} value: objects of nlohmann::json
  // have their keys sorted (Go's map order); ordered_json keeps its member order (a struct).
  Writer& Value(const nlohmann::json& value);
  Writer& Value(const nlohmann::ordered_json& value);

  // Shorthands for one member.
  Writer& Member(std::string_view key, std::string_view value) { return Key(key).String(value); }
  Writer& Member(std::string_view key, const char* value) { return Key(key).String(value); }
  Writer& Member(std::string_view key, int64_t value) { return Key(key).Int(value); }
  Writer& Member(std::string_view key, int value) { return Key(key).Int(value); }
  Writer& Member(std::string_view key, uint64_t value) { return Key(key).Uint(value); }
  Writer& Member(std::string_view key, double value) { return Key(key).Float(value); }
  Writer& Member(std::string_view key, bool value) { return Key(key).Bool(value); }

  // Writes an object from a map-like range of (string key, value) pairs with the keys in Go's
  // map order (byte-wise ascending), calling write_value(*this, value) for each value.
  template <typename Map, typename WriteValue>
  Writer& SortedObject(const Map& map, WriteValue write_value) {
    std::vector<const typename Map::value_type*> items;
    items.reserve(map.size());
    for (const auto& item : map) items.push_back(&item);
    std::sort(items.begin(), items.end(), [](const auto* a, const auto* b) {
      return std::string_view(a->first) < std::string_view(b->first);
    });
    BeginObject();
    for (const auto* item : items) {
      Key(item->first);
      write_value(*this, item->second);
    }
    return EndObject();
  }

  // The text so far, whether complete or not (for tests and streaming).
  const std::string& Buffer() const { return out_; }
  // The complete document, or the first error.
  Result<std::string> Finish();

 private:
  enum class Frame : uint8_t { kObject, kArray };
  // Puts a comma (and a key check) before a value or key; false when the value is misplaced.
  bool BeforeValue();
  void SetError(std::string message);
  template <typename J>
  void WriteJson(const J& value);

  WriterOptions options_;
  std::string out_;
  std::vector<Frame> stack_;
  bool need_comma_ = false;
  bool have_key_ = false;
  bool done_ = false;
  std::string error_;
};

// One member of an object with the exact text of its value.
struct RawMember {
  std::string key;  // decoded (escapes resolved, invalid UTF-8 as U+FFFD)
  std::string value;
};

// Splits a JSON object into its members, keeping each value's text byte for byte. Members keep
// their order; a key seen again replaces the earlier value in the earlier position (last wins,
// as Go's Unmarshal into a map). "null" gives no members. Malformed input, or a value that is not
// an object, is an error.
Result<std::vector<RawMember>> SplitObject(std::string_view text);
// Splits a JSON array into the exact text of its elements; "null" gives none.
Result<std::vector<std::string>> SplitArray(std::string_view text);

// The same without copying the values: each value is a view into `text`, which must outlive the
// result. For decoders of large documents, where a copy per nesting level would multiply the
// memory a body costs.
struct RawMemberView {
  std::string key;
  std::string_view value;
};
Result<std::vector<RawMemberView>> SplitObjectViews(std::string_view text);
Result<std::vector<std::string_view>> SplitArrayViews(std::string_view text);

// The value of the JSON string whose text is `raw` (quotes included), decoded as Go decodes
// strings: escapes resolved, surrogate pairs joined, a lone surrogate or invalid UTF-8 as U+FFFD.
Result<std::string> DecodeString(std::string_view raw);

// Writes an object of raw members with sorted keys and compacted values, as Go marshals a
// map[string]json.RawMessage.
Result<std::string> MarshalRawMap(const std::vector<RawMember>& members);

// Parses JSON read from outside (request bodies, files, peers' replies) into a tree. The text is
// first checked by the validator, which keeps no tree: a malformed or too deeply nested document
// is refused with Go's wording and no memory beyond the text, and an accepted one costs memory
// in proportion to its size. Exactly one value, surrounding whitespace allowed. Every reading of
// outside JSON into nlohmann's tree goes through these.
Result<nlohmann::json> Parse(std::string_view text);
Result<nlohmann::ordered_json> ParseOrdered(std::string_view text);

// The JSON kind of a parsed value as Go's decoder names it in its errors: "object", "array",
// "string", "number", "bool" or "null".
const char* TypeName(const nlohmann::json& value);
// The same for a value still in its text (a member split out of a validated document), read from
// its first character.
std::string_view RawTypeName(std::string_view raw);

}  // namespace corvalt::json
