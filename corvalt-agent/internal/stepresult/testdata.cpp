// Objects are taken apart with foundation/json's splitter and written again with sorted keys, so
// member values that are not touched keep their exact text (numbers included).
#include "corvalt-agent/internal/stepresult/testdata.h"

#include <map>
#include <set>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "foundation/json/json.h"

namespace corvalt::agent::stepresult {
namespace {

using Members = std::vector<json::RawMember>;
using Texts = std::map<std::string, std::string>;

// Looks only at the first character that is not blank, so a true result does not mean the text is
// valid JSON; Split leaves that to the splitter.
bool IsObjectText(std::string_view t) {
  size_t i = t.find_first_not_of(" \t\r\n");
  return i != std::string_view::npos && t[i] == '{';
}

// Text that is not an object and an object that does not parse both give none. Callers need not
// tell them apart and mostly hand back their input or an empty result.
std::optional<Members> Split(std::string_view text) {
  if (!IsObjectText(text)) return std::nullopt;
  auto m = json::SplitObject(text);
  if (!m) return std::nullopt;
  return std::move(*m);
}

// The pointer leads into m and is good only while m is neither changed nor destroyed. A member
// whose value is null is still found, with the text "null".
const json::RawMember* FindMember(const Members& m, std::string_view key) {
  for (const auto& x : m) {
    if (x.key == key) return &x;
  }
  return nullptr;
}

// A JSON string's decoded text; none when the value is not a string.
std::optional<std::string> DecodeString(std::string_view raw) {
  if (raw.empty() || raw.front() != '"') return std::nullopt;
  // The splitter decodes keys, so the string is made the key of a small object: "a\n" is wrapped
  // as {"a\n":0} and comes back with its escape resolved.
  auto m = json::SplitObject(fmt::format("{{{}:0}}", raw));
  if (!m || m->size() != 1) return std::nullopt;
  return std::move(m->front().key);
}

// An object whose every value is a string; none otherwise (null gives an empty map, as Go).
std::optional<Texts> DecodeTexts(std::string_view text) {
  if (std::string_view(text) == "null") return Texts{};
  auto m = Split(text);
  if (!m) return std::nullopt;
  Texts out;
  for (const auto& x : *m) {
    // A null counts as an empty string, so {"a":null,"b":"x"} decodes, while {"a":1} makes the
    // whole object fail.
    if (x.value == "null") {
      out[x.key] = "";
      continue;
    }
    auto s = DecodeString(x.value);
    if (!s) return std::nullopt;
    out[x.key] = std::move(*s);
  }
  return out;
}

std::string QuotedJson(std::string_view s) {
  std::string out;
  json::AppendString(out, s);
  return out;
}

// An empty string means that the members could not be written; StripJSONNulls tests for it and
// falls back to its input.
std::string WriteMembers(const Members& m) {
  auto out = json::MarshalRawMap(m);
  return out ? std::move(*out) : std::string();
}

// Replaces the first member with this key or appends a new one, so it adds no duplicate. The value
// must already be JSON text: a string needs its quotes, usually through QuotedJson.
void SetMember(Members& m, std::string_view key, std::string value) {
  for (auto& x : m) {
    if (x.key == key) {
      x.value = std::move(value);
      return;
    }
  }
  m.push_back({std::string(key), std::move(value)});
}

// These members sit beside the fields in the test data without being fields. Their values are
// objects or lists, so DecodeTexts would refuse the whole text if they were still in it.
constexpr std::string_view kTypes = "__testDataTypes__";
constexpr std::string_view kResolved = "__resolvedValues__";
constexpr std::string_view kEncrypted = "__encryptedKeys__";

// Has to read the test data before ExtractAndStripEmbeddedTypes is applied, as that removes the
// list. Missing or undecodable lists give an empty set.
std::set<std::string> ExtractEncryptedKeys(std::string_view test_data) {
  std::set<std::string> keys;
  auto m = Split(test_data);
  if (!m) return keys;
  const auto* enc = FindMember(*m, kEncrypted);
  if (!enc) return keys;
  auto items = json::SplitArray(enc->value);
  if (!items) return keys;
  std::set<std::string> decoded;
  for (const auto& item : *items) {
    auto s = DecodeString(item);
    if (!s) return keys;  // a list that is not all strings does not decode
    decoded.insert(std::move(*s));
  }
  return decoded;
}

// The test data with only its fields left, and the type of each field that came with one.
struct Stripped {
  std::string text;
  Texts types;
};

// Removes the three special members; keeps the embedded types.
Stripped ExtractAndStripEmbeddedTypes(std::string_view test_data) {
  Stripped out{std::string(test_data), {}};
  auto m = Split(test_data);
  if (!m) return out;
  const auto* types = FindMember(*m, kTypes);
  // Without special members the text is returned byte for byte and not rewritten with sorted keys.
  if (!types && !FindMember(*m, kResolved) && !FindMember(*m, kEncrypted)) return out;
  if (types) {
    auto t = DecodeTexts(types->value);
    if (!t) return out;  // undecodable types: the text stays as it came
    out.types = std::move(*t);
  }
  Members rest;
  for (auto& x : *m) {
    // The types are decoded before this loop because it moves members out of m, into which their
    // pointer leads.
    if (x.key != kTypes && x.key != kResolved && x.key != kEncrypted) rest.push_back(std::move(x));
  }
  out.text = WriteMembers(rest);
  return out;
}

struct DataMapFacts {
  std::map<std::string, std::string> types;
  std::set<std::string> encrypted;
};

// Reads the shape {"testData":{"<field>":{"type":...,"isEncrypted":...}}}. An entry that is not an
// object is passed over without affecting the others.
DataMapFacts ReadDataMapFacts(std::string_view data_map) {
  DataMapFacts f;
  auto m = Split(data_map);
  if (!m) return f;
  const auto* td = FindMember(*m, "testData");
  if (!td) return f;
  auto entries = Split(td->value);
  if (!entries) return f;
  for (const auto& e : *entries) {
    auto fields = Split(e.value);
    if (!fields) continue;
    if (const auto* t = FindMember(*fields, "type")) {
      // An empty type is not recorded, so the field later falls back to "raw".
      if (auto s = DecodeString(t->value); s && !s->empty()) f.types[e.key] = *s;
    }
    if (const auto* enc = FindMember(*fields, "isEncrypted"); enc && enc->value == "true") {
      f.encrypted.insert(e.key);
    }
  }
  return f;
}

// Works through nested objects and arrays: [1,null,2] becomes [1,2], and {"a":{"b":null}} becomes
// {"a":{}}, since a container that ends up empty is kept. Other values keep their text.
std::string StripNullsValue(std::string_view v) {
  if (v.empty()) return std::string(v);
  if (v.front() == '{') {
    auto m = json::SplitObject(v);
    if (!m) return std::string(v);
    Members kept;
    for (auto& x : *m) {
      if (x.value == "null") continue;
      x.value = StripNullsValue(x.value);
      kept.push_back(std::move(x));
    }
    return WriteMembers(kept);
  }
  if (v.front() == '[') {
    auto items = json::SplitArray(v);
    if (!items) return std::string(v);
    std::string out = "[";
    bool first = true;
    for (const auto& item : *items) {
      if (item == "null") continue;
      if (!first) out += ',';
      first = false;
      out += StripNullsValue(item);
    }
    out += ']';
    return out;
  }
  return std::string(v);
}

// The views point to string literals, so they stay valid for the whole run. Similar keys can lead
// to different names: "Session_name" gives sessionName but "session-name" gives sessionValue.
const std::unordered_map<std::string_view, std::string_view>& KeyTable() {
  static const std::unordered_map<std::string_view, std::string_view> kTable = {
      {"test-data", "testData"},
      {"test-data1", "testData1"},
      {"test-data2", "testData2"},
      {"test-data3", "testData3"},
      {"test-data-profile", "testDataProfile"},
      {"test-data-profile-id", "testDataProfileId"},
      {"parameter", "parameter"},
      {"operator", "operator"},
      {"right-data", "rightData"},
      {"left-data", "leftData"},
      {"end-swipe", "endSwipe"},
      {"start-swipe", "startSwipe"},
      {"present/enabled/checked/displayed/etc.", "presentEnabledCheckedDisplayedEtc"},
      {"visible/selected/enabled/clickable/etc.", "visibleSelectedEnabledClickableEtc"},
      {"visible/not visible", "visibleNotVisible"},
      {"enabled/disabled", "enabledDisabled"},
      {"enabled/disabled/visible/etc.", "enabledDisabledVisibleEtc"},
      {"Exe_Path", "exePath"},
      {"Session_name", "sessionName"},
      {"session-name", "sessionValue"},
      {"Window_name", "windowName"},
      {"ON/OFF", "onOff"},
      {"app-name", "appName"},
      {"app-version", "appVersion"},
      {"salesforce-connection", "salesforceConnection"},
      {"salesforce-object-form", "salesforceObjectForm"},
      {"salesforce-object", "salesforceObject"},
      {"record-id", "recordId"},
      {"salesforce-application", "salesforceApplication"},
      {"salesforce-tab", "salesforceTab"},
      {"is-scroll", "isScroll"},
      {"name", "name"},
  };
  return kTable;
}

// The text of `uiIdentifierEntity.id`: a number's text or a string's content.
std::string ElementIDOf(const Members& def) {
  const auto* ent = FindMember(def, "uiIdentifierEntity");
  if (!ent) return {};
  auto m = Split(ent->value);
  if (!m) return {};
  const auto* id = FindMember(*m, "id");
  if (!id || id->value == "null") return {};
  // Both 42 and "42" give the text 42, which lets the id be compared with the locators' keys, as
  // JSON keys are strings. Other kinds of value give no id.
  if (auto s = DecodeString(id->value)) return *s;
  if (!id->value.empty() && (id->value.front() == '-' || std::isdigit(id->value.front()))) {
    return id->value;
  }
  return {};
}

}  // namespace

// An unknown key is returned as it is, as a view of the caller's own text, so the result must not
// outlive the argument.
std::string_view ConvertTestDataKey(std::string_view key) {
  auto it = KeyTable().find(key);
  return it == KeyTable().end() ? key : it->second;
}

// Invalid JSON comes back unchanged, and so does a null at the top level, as only nulls inside an
// object or array are removed.
std::string StripJSONNulls(std::string_view text) {
  if (!json::Valid(text)) return std::string(text);
  std::string out = StripNullsValue(text);
  return out.empty() ? std::string(text) : out;
}

std::string ConvertTestDataKeys(std::string_view data_map) {
  auto m = Split(data_map);
  if (!m) return std::string(data_map);
  const auto* td = FindMember(*m, "testData");
  if (!td) return std::string(data_map);
  auto entries = Split(td->value);
  if (!entries || entries->empty()) return std::string(data_map);
  Members converted;
  // Two keys may convert to one name, such as "test-data" and "testData". SetMember then keeps a
  // single entry, with the value of the later one.
  for (auto& e : *entries) SetMember(converted, ConvertTestDataKey(e.key), std::move(e.value));
  SetMember(*m, "testData", WriteMembers(converted));
  return WriteMembers(*m);
}

RawJSON ExtractDataMap(std::string_view step_details) {
  auto m = Split(step_details);
  if (!m) return {};
  const auto* dm = FindMember(*m, "dataMap");
  if (!dm || dm->value.empty() || dm->value == "null") return {};
  // Nulls go first: a null under "test-data" could otherwise replace a filled "testData" when the
  // keys are converted.
  return ConvertTestDataKeys(StripJSONNulls(dm->value));
}

// The entity's own data map wins and is returned without conversion; the step details are read
// only when it is empty.
RawJSON ResolveEntityDataMap(const StepEntityLite* entity) {
  if (!entity) return {};
  if (!entity->data_map.empty()) return entity->data_map;
  return ExtractDataMap(entity->step_details);
}

// For a step without a data map. {"testData":"@pwd","__encryptedKeys__":["testData"]} gives
// {"testData":{"testData":{"isEncrypted":true,"type":"raw","value":"@pwd"}}}. The value is the
// text before resolution.
RawJSON BuildDataMap(std::string_view test_data) {
  std::set<std::string> encrypted = ExtractEncryptedKeys(test_data);
  Stripped s = ExtractAndStripEmbeddedTypes(test_data);
  auto fields = DecodeTexts(s.text);
  if (!fields || fields->empty()) return {};
  std::string out = R"({"testData":{)";
  bool first = true;
  for (const auto& [name, text] : *fields) {
    if (!first) out += ',';
    first = false;
    auto t = s.types.find(name);
    out += QuotedJson(name);
    out += fmt::format(
        R"(:{{"isEncrypted":{},"type":{},"value":{}}})", encrypted.count(name) ? "true" : "false",
        QuotedJson(t == s.types.end() ? std::string("raw") : t->second), QuotedJson(text));
  }
  out += "}}";
  return out;
}

// Updates only entries that the data map already has; a field found only in the test data is not
// added. If nothing matches, the original text is returned without being rewritten.
RawJSON OverlayResolvedValues(std::string_view data_map, std::string_view test_data) {
  Stripped s = ExtractAndStripEmbeddedTypes(test_data);
  auto fields = DecodeTexts(s.text);
  if (!fields || fields->empty()) return std::string(data_map);
  auto m = Split(data_map);
  if (!m) return std::string(data_map);
  const auto* td = FindMember(*m, "testData");
  if (!td) return std::string(data_map);
  auto entries = Split(td->value);
  if (!entries) return std::string(data_map);
  bool changed = false;
  for (auto& e : *entries) {
    auto f = fields->find(e.key);
    if (f == fields->end()) continue;
    auto entry = Split(e.value);
    if (!entry) continue;
    // The field's text is what the step was given, before resolution; the resolved values of
    // the runner are dropped here, so an encrypted value cannot reach the data map.
    SetMember(*entry, "value", QuotedJson(f->second));
    // Without an embedded type the entry keeps the one from the definition.
    if (auto t = s.types.find(e.key); t != s.types.end())
      SetMember(*entry, "type", QuotedJson(t->second));
    e.value = WriteMembers(*entry);
    changed = true;
  }
  if (!changed) return std::string(data_map);
  SetMember(*m, "testData", WriteMembers(*entries));
  return WriteMembers(*m);
}

// Gives one record per field: the name is the text as defined and the value what it resolved to,
// so "@user" resolved to "alice" shows both. No usable fields give none, not an empty map.
std::optional<RawMap> BuildTestDataDetails(std::string_view test_data, std::string_view data_map) {
  std::set<std::string> encrypted = ExtractEncryptedKeys(test_data);
  // The resolved values are taken out first.
  Texts resolved;
  std::string text(test_data);
  if (auto m = Split(test_data)) {
    if (const auto* r = FindMember(*m, kResolved)) {
      if (auto decoded = DecodeTexts(r->value)) {
        resolved = std::move(*decoded);
        Members rest;
        for (auto& x : *m) {
          if (x.key != kResolved) rest.push_back(std::move(x));
        }
        text = WriteMembers(rest);
      }
    }
  }
  Stripped s = ExtractAndStripEmbeddedTypes(text);
  auto fields = DecodeTexts(s.text);
  if (!fields || fields->empty()) return std::nullopt;
  DataMapFacts facts = ReadDataMapFacts(data_map);
  RawMap out;
  for (const auto& [name, field_text] : *fields) {
    bool is_encrypted = facts.encrypted.count(name) || encrypted.count(name);
    std::string value = field_text;
    // An encrypted field keeps its defined text as the value too, so name and value are then the
    // same.
    if (auto r = resolved.find(name); r != resolved.end() && !is_encrypted) value = r->second;
    std::string type = "raw";
    // The type embedded in the test data comes before the data map's, and "raw" is used when
    // neither has one.
    if (auto t = s.types.find(name); t != s.types.end()) {
      type = t->second;
    } else if (auto dt = facts.types.find(name); dt != facts.types.end()) {
      type = dt->second;
    }
    std::string rec = fmt::format(R"({{"testDataName":{},"testDataValue":{},"testDataType":{})",
                                  QuotedJson(field_text), QuotedJson(value), QuotedJson(type));
    if (is_encrypted) rec += R"(,"isEncrypted":true)";
    rec += '}';
    out[name] = std::move(rec);
  }
  return out;
}

// Puts the locators found at run time into the field definitions, matched by element id. A
// definition whose uiIdentifierEntity.id is 7, with locators {"7":{"value":"//a"}}, gets "//a" as
// its uiIdentifierDefinition.
RawMap BuildFieldDefinitionDetails(const RawMap& definitions, std::string_view elements) {
  if (definitions.empty()) return definitions;
  auto m = Split(elements);
  if (!m) return definitions;
  const auto* rl = FindMember(*m, "__resolvedLocators__");
  if (!rl) return definitions;
  auto locs = Split(rl->value);
  if (!locs || locs->empty()) return definitions;
  std::map<std::string, std::string> values;
  for (const auto& l : *locs) {
    auto lm = Split(l.value);
    if (!lm) {
      // A null locator is passed over alone, whereas another value that is not an object leaves
      // all definitions as they were.
      if (l.value == "null") continue;
      return definitions;  // not an object of locator objects
    }
    if (const auto* v = FindMember(*lm, "value")) {
      if (auto s = DecodeString(v->value)) values[l.key] = *s;
    }
  }
  RawMap out;
  bool changed = false;
  for (const auto& [field, def] : definitions) {
    auto dm = Split(def);
    if (!dm) continue;
    std::string id = ElementIDOf(*dm);
    if (id.empty()) continue;
    auto v = values.find(id);
    if (v == values.end() || v->second.empty()) continue;
    if (const auto* cur = FindMember(*dm, "uiIdentifierDefinition")) {
      // A definition that already has this locator keeps its exact text.
      if (auto s = DecodeString(cur->value); s && *s == v->second) continue;
    }
    SetMember(*dm, "uiIdentifierDefinition", QuotedJson(v->second));
    // The copy is made at the first real change. The loop reads definitions and writes to out, so
    // the map being walked is not altered.
    if (!changed) out = definitions;
    changed = true;
    out[field] = WriteMembers(*dm);
  }
  return changed ? out : definitions;
}

}  // namespace corvalt::agent::stepresult
