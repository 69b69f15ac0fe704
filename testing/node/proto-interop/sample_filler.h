// Builds sample messages of any schema type by reflection, with a value in every field: nested
// messages, repeated fields and maps with two entries, one member of each oneof, and the
// well-known types in forms their JSON mapping accepts. The samples are deterministic, so a
// failing comparison can be reproduced.
#pragma once

#include <google/protobuf/message.h>

#include <memory>
#include <string>

namespace corvalt::protointerop {

struct FillOptions {
  // Message fields deeper than this stay unset (the schema has self-nesting types).
  int max_depth = 3;
  // Fields with explicit presence hold their zero value (set, but 0, "", false or empty), the
  // case that a runtime ignoring presence would lose.
  bool optional_zero = false;
  // Enumeration fields of the schema hold numbers that no value names; enumerations are open,
  // so these must survive decoding and re-encoding.
  bool unknown_enums = false;
};

class SampleFiller {
 public:
  explicit SampleFiller(FillOptions options) : options_(options) {}

  // Fills every field of `message` (cleared first).
  void Fill(google::protobuf::Message* message);

 private:
  void FillMessage(google::protobuf::Message* message, int depth);
  void FillWellKnown(google::protobuf::Message* message, int depth);
  void SetField(google::protobuf::Message* message, const google::protobuf::FieldDescriptor* field,
                int depth);
  void AddElement(google::protobuf::Message* message,
                  const google::protobuf::FieldDescriptor* field, int depth);
  void AddMapEntry(google::protobuf::Message* message,
                   const google::protobuf::FieldDescriptor* field, int depth, bool first);
  bool WithinDepth(const google::protobuf::FieldDescriptor* field, int depth) const;
  int EnumNumber(const google::protobuf::EnumDescriptor* type);
  std::string Text();
  int Next() { return ++counter_; }

  FillOptions options_;
  int counter_ = 0;
};

// A new empty message of the named type from the generated pool, or nullptr when the type is
// not linked in.
std::unique_ptr<google::protobuf::Message> NewMessage(const std::string& full_name);

}  // namespace corvalt::protointerop
