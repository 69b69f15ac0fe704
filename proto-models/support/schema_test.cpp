// The schema as a whole, walked through the descriptors that the linked program registered:
// its size, its packages (part of the wire format: they name types inside Any and procedures),
// and the conventions every file keeps. The file list comes from protoc's descriptor set, so a
// schema file whose generated code was not linked in shows up as missing from the registry.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::EnumDescriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;

std::string Folder(const FileDescriptor& file) {
  return file.name().substr(0, file.name().find('/'));
}

// Every message of the schema, nested ones included, but not the entry types that protoc makes
// up for map fields.
void CollectMessages(const Descriptor& message, std::vector<const Descriptor*>& out) {
  if (message.options().map_entry()) return;
  out.push_back(&message);
  for (int i = 0; i < message.nested_type_count(); ++i) {
    CollectMessages(*message.nested_type(i), out);
  }
}

class SchemaTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::ifstream in(CORVALT_PROTO_DESCRIPTOR_SET, std::ios::binary);
    ASSERT_TRUE(in) << "missing " << CORVALT_PROTO_DESCRIPTOR_SET;
    std::stringstream bytes;
    bytes << in.rdbuf();
    google::protobuf::FileDescriptorSet set;
    ASSERT_TRUE(set.ParseFromString(bytes.str()));
    files_ = new std::vector<const FileDescriptor*>();
    for (const auto& proto : set.file()) {
      if (proto.name().rfind("google/protobuf/", 0) == 0) continue;
      const FileDescriptor* file = DescriptorPool::generated_pool()->FindFileByName(proto.name());
      EXPECT_NE(file, nullptr) << proto.name() << " is not registered in this program";
      if (file != nullptr) files_->push_back(file);
    }
  }
  static void TearDownTestSuite() {
    delete files_;
    files_ = nullptr;
  }

  static std::vector<const Descriptor*> Messages(const std::string& folder = "") {
    std::vector<const Descriptor*> out;
    for (const FileDescriptor* file : *files_) {
      if (!folder.empty() && Folder(*file) != folder) continue;
      for (int i = 0; i < file->message_type_count(); ++i) {
        CollectMessages(*file->message_type(i), out);
      }
    }
    return out;
  }

  static std::vector<const EnumDescriptor*> Enums() {
    std::vector<const EnumDescriptor*> out;
    for (const FileDescriptor* file : *files_) {
      for (int i = 0; i < file->enum_type_count(); ++i) out.push_back(file->enum_type(i));
    }
    for (const Descriptor* message : Messages()) {
      for (int i = 0; i < message->enum_type_count(); ++i) out.push_back(message->enum_type(i));
    }
    return out;
  }

  static std::vector<const FileDescriptor*>* files_;
};

std::vector<const FileDescriptor*>* SchemaTest::files_ = nullptr;

TEST_F(SchemaTest, HasTheExpectedSize) {
  std::map<std::string, int> files_per_folder;
  for (const FileDescriptor* file : *files_) ++files_per_folder[Folder(*file)];
  EXPECT_EQ(files_->size(), 118u);
  EXPECT_EQ(files_per_folder,
            (std::map<std::string, int>{{"agent", 9}, {"btagent", 5}, {"models", 104}}));

  auto messages = Messages();
  EXPECT_EQ(messages.size(), 212u);
  std::vector<std::string> empty;
  for (const Descriptor* message : messages) {
    if (message->field_count() == 0) empty.push_back(message->full_name());
  }
  EXPECT_EQ(empty.size(), 2u) << ::testing::PrintToString(empty);
  EXPECT_NE(std::find(empty.begin(), empty.end(), "proto.TestCaseStepResult"), empty.end());

  EXPECT_EQ(Enums().size(), 50u);

  int services = 0;
  int procedures = 0;
  int server_streams = 0;
  for (const FileDescriptor* file : *files_) {
    for (int s = 0; s < file->service_count(); ++s) {
      ++services;
      for (int m = 0; m < file->service(s)->method_count(); ++m) {
        const auto* method = file->service(s)->method(m);
        ++procedures;
        if (method->server_streaming()) ++server_streams;
        EXPECT_FALSE(method->client_streaming()) << method->full_name();
      }
    }
  }
  EXPECT_EQ(services, 14);
  EXPECT_EQ(procedures, 77);
  EXPECT_EQ(server_streams, 8);
}

TEST_F(SchemaTest, BtagentDeclaresPresenceWhereAbsenceDiffersFromZero) {
  int fields = 0;
  int optional = 0;
  for (const Descriptor* message : Messages("btagent")) {
    for (int i = 0; i < message->field_count(); ++i) {
      ++fields;
      if (message->field(i)->has_optional_keyword()) ++optional;
    }
  }
  EXPECT_EQ(fields, 357);
  EXPECT_EQ(optional, 165);

  for (const std::string folder : {"models", "agent"}) {
    for (const Descriptor* message : Messages(folder)) {
      for (int i = 0; i < message->field_count(); ++i) {
        EXPECT_FALSE(message->field(i)->has_optional_keyword()) << message->field(i)->full_name();
      }
    }
  }
}

// Packages decide every type's full name, so they are wire format. The small packages keep apart
// enumeration values that would collide inside `proto`.
TEST_F(SchemaTest, AssignsPackagesByFile) {
  const std::map<std::string, std::string> small_packages = {
      {"models/ConditionType.proto", "stepresult"},
      {"models/Screenshot.proto", "stepresult"},
      {"models/ScreenshotStrategy.proto", "stepresult"},
      {"models/StepLevelScreenshot.proto", "stepresult"},
      {"models/AttributePropertiesEntity.proto", "stepresult"},
      {"models/StepResultMetadataTestStepDTO.proto", "stepresult"},
      {"models/FindByType.proto", "findByType"},
      {"models/TestStepConditionType.proto", "testStepConditionType"},
      {"models/MervanaNLPParameterType.proto", "mervana"},
      {"models/ResultConstant.proto", "mervana"},
      {"models/MailBoxStatus.proto", "mailbox"},
      {"models/MailBoxRequest.proto", "mailbox"},
      {"models/PhoneNumberStatus.proto", "phone"},
      {"models/PhoneNumberRequest.proto", "phone"},
      {"models/StepResultForLoopMetadataDTO.proto", "StepResultForLoopMetadataDTO"},
  };
  std::map<std::string, int> files_per_package;
  for (const FileDescriptor* file : *files_) {
    ++files_per_package[file->package()];
    std::string want = Folder(*file) == "btagent" ? "btagent" : "proto";
    if (auto it = small_packages.find(file->name()); it != small_packages.end()) want = it->second;
    EXPECT_EQ(file->package(), want) << file->name();
  }
  EXPECT_EQ(files_per_package["proto"], 98);

  // No two enumerations of one package share a value name (protoc would refuse that too; this
  // names the packages that keep the known pairs apart).
  EXPECT_NE(DescriptorPool::generated_pool()->FindEnumTypeByName("mailbox.MailBoxStatus"), nullptr);
  EXPECT_NE(DescriptorPool::generated_pool()->FindEnumTypeByName("phone.PhoneNumberStatus"),
            nullptr);
  EXPECT_NE(DescriptorPool::generated_pool()->FindEnumValueByName("mervana.SUCCESS"), nullptr);
  EXPECT_NE(DescriptorPool::generated_pool()->FindEnumValueByName("proto.SUCCESS"), nullptr);
}

// In models each file holds one top-level type named like the file, but for two files with
// companions; in agent and btagent each file holds one service named like the file.
TEST_F(SchemaTest, NamesFilesAfterTheirType) {
  const std::map<std::string, int> multi = {{"models/AutoHealedElement.proto", 4},
                                            {"models/MervanaTestCaseResult.proto", 2}};
  for (const FileDescriptor* file : *files_) {
    std::string base = file->name().substr(file->name().find('/') + 1);
    base = base.substr(0, base.size() - std::string(".proto").size());
    EXPECT_EQ(file->syntax(), FileDescriptor::SYNTAX_PROTO3) << file->name();
    if (Folder(*file) == "models") {
      int types = file->message_type_count() + file->enum_type_count();
      auto it = multi.find(file->name());
      EXPECT_EQ(types, it == multi.end() ? 1 : it->second) << file->name();
      std::string first = file->message_type_count() > 0 ? file->message_type(0)->name()
                                                         : file->enum_type(0)->name();
      EXPECT_EQ(first, base);
      EXPECT_EQ(file->service_count(), 0) << file->name();
    } else {
      ASSERT_EQ(file->service_count(), 1) << file->name();
      EXPECT_EQ(file->service(0)->name(), base);
    }
  }
}

TEST_F(SchemaTest, ImportsStayWithinTheirLayer) {
  for (const FileDescriptor* file : *files_) {
    int agent_imports = 0;
    for (int i = 0; i < file->dependency_count(); ++i) {
      const std::string& dep = file->dependency(i)->name();
      std::string layer =
          dep.rfind("google/protobuf/", 0) == 0 ? "wkt" : Folder(*file->dependency(i));
      if (Folder(*file) == "models") {
        EXPECT_TRUE(layer == "wkt" || layer == "models") << file->name() << " imports " << dep;
      } else if (Folder(*file) == "agent") {
        EXPECT_NE(layer, "btagent") << file->name() << " imports " << dep;
        if (layer == "agent") ++agent_imports;
      } else {
        EXPECT_EQ(layer, "wkt") << file->name() << " imports " << dep;
      }
    }
    EXPECT_LE(agent_imports, 1) << file->name();
  }
}

// Field and value numbers are wire format: they run from 1 (fields) or 0 (values) without gaps,
// with exactly the documented holes.
TEST_F(SchemaTest, NumbersRunWithoutGaps) {
  const std::map<std::string, std::set<int>> field_holes = {
      {"proto.TestCaseStepEntity", {67}}, {"proto.OpenSAPConnectionResponse", {3}}};
  for (const Descriptor* message : Messages()) {
    std::set<int> numbers;
    for (int i = 0; i < message->field_count(); ++i) numbers.insert(message->field(i)->number());
    std::set<int> holes;
    int max = numbers.empty() ? 0 : *numbers.rbegin();
    for (int n = 1; n <= max; ++n) {
      if (!numbers.count(n)) holes.insert(n);
    }
    auto it = field_holes.find(message->full_name());
    EXPECT_EQ(holes, it == field_holes.end() ? std::set<int>{} : it->second)
        << message->full_name();
  }
  for (const EnumDescriptor* type : Enums()) {
    std::set<int> numbers;
    for (int i = 0; i < type->value_count(); ++i) numbers.insert(type->value(i)->number());
    std::set<int> holes;
    for (int n = 0; n <= *numbers.rbegin(); ++n) {
      if (!numbers.count(n)) holes.insert(n);
    }
    std::set<int> want;
    if (type->full_name() == "mervana.ResultConstant") want = {2};
    EXPECT_EQ(holes, want) << type->full_name();
  }
}

// No oneof of its own, no extensions, reserved ranges, JSON names or options anywhere: the
// descriptors carry nothing that a peer with a plain copy of the schema would not know.
TEST_F(SchemaTest, UsesNoDeclarationOptions) {
  for (const FileDescriptor* file : *files_) {
    EXPECT_EQ(file->extension_count(), 0) << file->name();
  }
  for (const Descriptor* message : Messages()) {
    EXPECT_EQ(message->real_oneof_decl_count(), 0) << message->full_name();
    EXPECT_EQ(message->reserved_range_count(), 0) << message->full_name();
    EXPECT_EQ(message->reserved_name_count(), 0) << message->full_name();
    EXPECT_EQ(message->extension_range_count(), 0) << message->full_name();
    for (int i = 0; i < message->field_count(); ++i) {
      const FieldDescriptor* field = message->field(i);
      EXPECT_FALSE(field->has_json_name()) << field->full_name();
      EXPECT_FALSE(field->has_default_value()) << field->full_name();
      EXPECT_EQ(field->options().ByteSizeLong(), 0u) << field->full_name();
    }
  }
  for (const EnumDescriptor* type : Enums()) {
    EXPECT_EQ(type->options().ByteSizeLong(), 0u) << type->full_name();
  }
  for (const FileDescriptor* file : *files_) {
    for (int s = 0; s < file->service_count(); ++s) {
      for (int m = 0; m < file->service(s)->method_count(); ++m) {
        EXPECT_EQ(file->service(s)->method(m)->options().ByteSizeLong(), 0u);
      }
    }
  }
}

}  // namespace
