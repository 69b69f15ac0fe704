// JSON from outside through the Go-compatible writer and the raw-member helpers: hostile strings
// (invalid UTF-8, control characters, lone surrogates) must come out as valid JSON that decodes
// again, and raw documents are validated, compacted, indented and split consistently.
#include "foundation/json/json.h"
#include "foundation/json/nlohmann.h"
#include "fuzz/input.h"

namespace {

namespace json = corvalt::json;

using corvalt::fuzz::Check;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  corvalt::fuzz::Input in(data, size);
  bool escape_html = in.Bool();
  std::string_view text = in.Rest();

  // Any bytes as a string value.
  std::string quoted;
  json::AppendString(quoted, text, escape_html);
  Check(json::Valid(quoted));
  auto decoded = json::DecodeString(quoted);
  Check(decoded.has_value());
  // Writing the decoded value again gives the same value (invalid UTF-8 was replaced the first
  // time).
  std::string again;
  json::AppendString(again, *decoded, escape_html);
  auto decoded_again = json::DecodeString(again);
  Check(decoded_again.has_value() && *decoded_again == *decoded);

  // The bytes as a raw document.
  bool valid = json::Validate(text).has_value();
  Check(valid == json::Valid(text));
  std::string compact;
  bool compacted = json::AppendCompact(compact, text, escape_html).has_value();
  Check(compacted == valid);
  if (!valid) {
    Check(compact.empty());
    return 0;
  }
  Check(json::Valid(compact));
  auto indented = json::Indent(compact, "", "  ");
  Check(indented.has_value() && json::Valid(*indented));

  if (auto members = json::SplitObject(text)) {
    for (const auto& m : *members) Check(json::Valid(m.value));
    auto views = json::SplitObjectViews(text);
    Check(views.has_value() && views->size() == members->size());
    auto map = json::MarshalRawMap(*members);
    Check(map.has_value() && json::Valid(*map));
  }
  if (auto elems = json::SplitArray(text)) {
    for (const auto& e : *elems) Check(json::Valid(e));
    auto views = json::SplitArrayViews(text);
    Check(views.has_value() && views->size() == elems->size());
  }
  if (auto doc = json::Parse(text)) {
    json::Writer w(json::WriterOptions{escape_html, false});
    w.Value(*doc);
    auto out = w.Finish();
    Check(out.has_value() && json::Valid(*out));
  }
  if (auto doc = json::ParseOrdered(text)) {
    json::Writer w;
    w.Value(*doc);
    auto out = w.Finish();
    Check(out.has_value() && json::Valid(*out));
  }
  if (!text.empty() && text.front() == '"') {
    if (auto s = json::DecodeString(text)) {
      std::string back;
      json::AppendString(back, *s, escape_html);
      Check(json::Valid(back));
    }
  }
  return 0;
}
