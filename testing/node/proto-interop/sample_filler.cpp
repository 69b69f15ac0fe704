#include "testing/node/proto-interop/sample_filler.h"

#include <google/protobuf/any.pb.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/struct.pb.h>
#include <google/protobuf/timestamp.pb.h>

#include <array>
#include <cstdint>
#include <string_view>

namespace corvalt::protointerop {

namespace gp = google::protobuf;

namespace {

// Types packed into Any fields in turn: a message of our own with nesting and presence, and
// well-known types whose JSON form inside an Any is special ({"@type": ..., "value": ...}).
constexpr std::array<std::string_view, 4> kAnyPayloads = {
    "btagent.FailedAt", "google.protobuf.Timestamp", "google.protobuf.Value",
    "google.protobuf.Struct"};

bool IsWellKnown(const gp::Descriptor* type) {
  return type->file()->package() == "google.protobuf";
}

}  // namespace

bool SampleFiller::WithinDepth(const gp::FieldDescriptor* field, int depth) const {
  // Well-known types bound their own nesting, and a Value must always hold a kind to have a
  // JSON form at all, so they are filled at any depth.
  return IsWellKnown(field->message_type()) || depth + 1 < options_.max_depth;
}

std::unique_ptr<gp::Message> NewMessage(const std::string& full_name) {
  const gp::Descriptor* type =
      gp::DescriptorPool::generated_pool()->FindMessageTypeByName(full_name);
  if (type == nullptr) return nullptr;
  const gp::Message* prototype = gp::MessageFactory::generated_factory()->GetPrototype(type);
  if (prototype == nullptr) return nullptr;
  return std::unique_ptr<gp::Message>(prototype->New());
}

void SampleFiller::Fill(gp::Message* message) {
  message->Clear();
  FillMessage(message, 0);
}

void SampleFiller::FillMessage(gp::Message* message, int depth) {
  const gp::Descriptor* type = message->GetDescriptor();
  if (IsWellKnown(type)) {
    FillWellKnown(message, depth);
    return;
  }
  for (int i = 0; i < type->field_count(); ++i) {
    const gp::FieldDescriptor* field = type->field(i);
    // Only one member of a real oneof can be set; take a different one each time.
    if (const gp::OneofDescriptor* oneof = field->real_containing_oneof()) {
      if (field != oneof->field(0)) continue;
      field = oneof->field(Next() % oneof->field_count());
    }
    if (field->is_map()) {
      AddMapEntry(message, field, depth, true);
      AddMapEntry(message, field, depth, false);
    } else if (field->is_repeated()) {
      AddElement(message, field, depth);
      AddElement(message, field, depth);
    } else {
      SetField(message, field, depth);
    }
  }
}

void SampleFiller::FillWellKnown(gp::Message* message, int depth) {
  const std::string& name = message->GetDescriptor()->full_name();
  if (name == "google.protobuf.Timestamp") {
    auto* ts = static_cast<gp::Timestamp*>(message);
    int n = Next();
    // In 64 bits: the counter grows with the schema, and a few thousand samples in an int
    // would overflow (undefined behaviour, not just a wrong date). Still far below year 9999.
    ts->set_seconds(int64_t{1700000000} + int64_t{n % 1000000} * 86399);
    // Sub-second parts of 3, 6 and 9 digits print differently in JSON.
    static constexpr std::array<int32_t, 3> kNanos = {123000000, 123456000, 123456789};
    ts->set_nanos(kNanos[n % kNanos.size()]);
  } else if (name == "google.protobuf.Any") {
    auto* any = static_cast<gp::Any*>(message);
    auto inner = NewMessage(std::string(kAnyPayloads[Next() % kAnyPayloads.size()]));
    if (inner != nullptr) {
      FillMessage(inner.get(), depth + 1);
      any->PackFrom(*inner);
    }
  } else if (name == "google.protobuf.Value") {
    auto* value = static_cast<gp::Value*>(message);
    bool nested = depth + 1 < options_.max_depth;
    switch (Next() % (nested ? 6 : 4)) {
      case 0:
        value->set_string_value(Text());
        break;
      case 1:
        value->set_number_value(Next() + 0.1);
        break;
      case 2:
        value->set_bool_value(true);
        break;
      case 3:
        value->set_null_value(gp::NULL_VALUE);
        break;
      case 4:
        FillWellKnown(value->mutable_struct_value(), depth + 1);
        break;
      default:
        FillWellKnown(value->mutable_list_value(), depth + 1);
        break;
    }
  } else if (name == "google.protobuf.Struct") {
    auto* fields = static_cast<gp::Struct*>(message)->mutable_fields();
    for (int i = 0; i < 2; ++i) {
      std::string key = "k";
      key += std::to_string(Next());
      FillWellKnown(&(*fields)[key], depth + 1);
    }
  } else if (name == "google.protobuf.ListValue") {
    auto* list = static_cast<gp::ListValue*>(message);
    for (int i = 0; i < 2; ++i) FillWellKnown(list->add_values(), depth + 1);
  } else if (name != "google.protobuf.Empty") {
    // Other well-known types have no special form that needs care here.
    const gp::Descriptor* type = message->GetDescriptor();
    for (int i = 0; i < type->field_count(); ++i) SetField(message, type->field(i), depth);
  }
}

std::string SampleFiller::Text() {
  // Quotes, escapes, markup characters and characters outside the BMP exercise both JSON
  // writers' escaping and both UTF-8 codecs.
  // Built by appending: `"t" + std::to_string(...)` trips GCC 12's -Wrestrict false positive.
  std::string text = "t";
  text += std::to_string(Next());
  text += " \"q\" \\ <a&b> \n\t\xC3\xBC\xE2\x82\xAC\xF0\x9F\x98\x80";
  return text;
}

int SampleFiller::EnumNumber(const gp::EnumDescriptor* type) {
  int n = Next();
  if (options_.unknown_enums && type->file()->package() != "google.protobuf") return 1000 + n;
  // A value other than the zero one where the enumeration has any, so it is written at all.
  if (type->value_count() == 1) return type->value(0)->number();
  return type->value(1 + n % (type->value_count() - 1))->number();
}

void SampleFiller::SetField(gp::Message* message, const gp::FieldDescriptor* field, int depth) {
  const gp::Reflection* r = message->GetReflection();
  const bool zero = options_.optional_zero && field->has_optional_keyword();
  int n = Next();
  switch (field->cpp_type()) {
    case gp::FieldDescriptor::CPPTYPE_INT32:
      // Large values of both signs; kept inside int32 however far the counter gets.
      r->SetInt32(message, field, zero ? 0 : (n % 2 ? -1 : 1) * ((n % 200000) * 7919));
      break;
    case gp::FieldDescriptor::CPPTYPE_INT64:
      // Beyond 2^53, where a JavaScript number would lose digits.
      r->SetInt64(message, field,
                  zero ? 0 : (n % 2 ? -(int64_t{9007199254740993} + n) : 9007199254740993 + n));
      break;
    case gp::FieldDescriptor::CPPTYPE_UINT32:
      r->SetUInt32(message, field, zero ? 0 : 4000000000u - n);
      break;
    case gp::FieldDescriptor::CPPTYPE_UINT64:
      r->SetUInt64(message, field, zero ? 0 : 18000000000000000000ull - n);
      break;
    case gp::FieldDescriptor::CPPTYPE_DOUBLE:
      r->SetDouble(message, field, zero ? 0 : n + 0.1);
      break;
    case gp::FieldDescriptor::CPPTYPE_FLOAT:
      r->SetFloat(message, field, zero ? 0 : static_cast<float>(n) + 0.1f);
      break;
    case gp::FieldDescriptor::CPPTYPE_BOOL:
      r->SetBool(message, field, !zero);
      break;
    case gp::FieldDescriptor::CPPTYPE_ENUM:
      r->SetEnumValue(message, field, zero ? 0 : EnumNumber(field->enum_type()));
      break;
    case gp::FieldDescriptor::CPPTYPE_STRING:
      if (zero) {
        r->SetString(message, field, "");
      } else if (field->type() == gp::FieldDescriptor::TYPE_BYTES) {
        r->SetString(message, field, std::string("\x00\xff\xfe", 3) + static_cast<char>(n));
      } else {
        r->SetString(message, field, Text());
      }
      break;
    case gp::FieldDescriptor::CPPTYPE_MESSAGE:
      if (zero) {
        r->MutableMessage(message, field);  // present and empty
      } else if (WithinDepth(field, depth)) {
        FillMessage(r->MutableMessage(message, field), depth + 1);
      }
      break;
  }
}

void SampleFiller::AddElement(gp::Message* message, const gp::FieldDescriptor* field, int depth) {
  const gp::Reflection* r = message->GetReflection();
  int n = Next();
  switch (field->cpp_type()) {
    case gp::FieldDescriptor::CPPTYPE_INT32:
      r->AddInt32(message, field, n % 2 ? -n : n);
      break;
    case gp::FieldDescriptor::CPPTYPE_INT64:
      r->AddInt64(message, field, n % 2 ? -(int64_t{9007199254740993} + n) : 9007199254740993 + n);
      break;
    case gp::FieldDescriptor::CPPTYPE_UINT32:
      r->AddUInt32(message, field, 4000000000u - n);
      break;
    case gp::FieldDescriptor::CPPTYPE_UINT64:
      r->AddUInt64(message, field, 18000000000000000000ull - n);
      break;
    case gp::FieldDescriptor::CPPTYPE_DOUBLE:
      r->AddDouble(message, field, n + 0.1);
      break;
    case gp::FieldDescriptor::CPPTYPE_FLOAT:
      r->AddFloat(message, field, static_cast<float>(n) + 0.1f);
      break;
    case gp::FieldDescriptor::CPPTYPE_BOOL:
      r->AddBool(message, field, n % 2 == 0);
      break;
    case gp::FieldDescriptor::CPPTYPE_ENUM:
      r->AddEnumValue(message, field, EnumNumber(field->enum_type()));
      break;
    case gp::FieldDescriptor::CPPTYPE_STRING:
      if (field->type() == gp::FieldDescriptor::TYPE_BYTES) {
        r->AddString(message, field, std::string("\x01\x00", 2) + static_cast<char>(n));
      } else {
        r->AddString(message, field, Text());
      }
      break;
    case gp::FieldDescriptor::CPPTYPE_MESSAGE:
      if (WithinDepth(field, depth)) FillMessage(r->AddMessage(message, field), depth + 1);
      break;
  }
}

void SampleFiller::AddMapEntry(gp::Message* message, const gp::FieldDescriptor* field, int depth,
                               bool first) {
  gp::Message* entry = message->GetReflection()->AddMessage(message, field);
  const gp::FieldDescriptor* key = field->message_type()->map_key();
  const gp::FieldDescriptor* value = field->message_type()->map_value();
  const gp::Reflection* r = entry->GetReflection();
  int n = Next();
  switch (key->cpp_type()) {
    case gp::FieldDescriptor::CPPTYPE_INT32:
      r->SetInt32(entry, key, first ? -n : n);
      break;
    case gp::FieldDescriptor::CPPTYPE_INT64:
      r->SetInt64(entry, key, first ? -(int64_t{9007199254740993} + n) : 9007199254740993 + n);
      break;
    case gp::FieldDescriptor::CPPTYPE_UINT32:
      r->SetUInt32(entry, key, 4000000000u - n);
      break;
    case gp::FieldDescriptor::CPPTYPE_UINT64:
      r->SetUInt64(entry, key, 18000000000000000000ull - n);
      break;
    case gp::FieldDescriptor::CPPTYPE_BOOL:
      r->SetBool(entry, key, first);
      break;
    default:
      // The first key is empty: an empty key is still an entry and must be kept.
      r->SetString(entry, key, first ? "" : Text());
      break;
  }
  if (value->cpp_type() == gp::FieldDescriptor::CPPTYPE_MESSAGE) {
    // A map value is always there; past the depth limit it stays empty.
    gp::Message* v = r->MutableMessage(entry, value);
    if (WithinDepth(value, depth)) FillMessage(v, depth + 1);
  } else if (first && value->cpp_type() == gp::FieldDescriptor::CPPTYPE_STRING) {
    r->SetString(entry, value, "");  // an entry whose value is empty is still written
  } else {
    SetField(entry, value, depth);
  }
}

}  // namespace corvalt::protointerop
