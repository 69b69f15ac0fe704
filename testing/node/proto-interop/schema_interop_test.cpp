// Interoperability of our generated schema code with the reference protobuf runtime for
// JavaScript (the runtime of the BT Runner and of the platform's pages), which reads the schema
// from our descriptor set. Every message type of the schema is sampled with a value in every
// field and carried both ways, in the binary and in the JSON encoding:
//   C++ encodes -> JavaScript decodes and re-encodes -> C++ decodes and compares;
//   JavaScript encodes -> C++ decodes and re-encodes -> JavaScript decodes and compares.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/util/json_util.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/json/nlohmann.h"
#include "testing/node/proto-interop/sample_filler.h"
#include "testing/support/node_peers.h"
#include "testing/support/temp_dir.h"

namespace corvalt::protointerop {
namespace {

namespace fs = std::filesystem;
namespace gp = google::protobuf;

constexpr const char* kVariants[] = {"dense", "edge"};

FillOptions OptionsFor(const std::string& variant) {
  FillOptions options;
  options.optional_zero = variant == "edge";
  options.unknown_enums = variant == "edge";
  return options;
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buf;
  buf << in.rdbuf();
  return buf.str();
}

void WriteFile(const fs::path& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
  ASSERT_TRUE(out.good()) << "writing " << path;
}

// Every message type declared in the schema folders, from the descriptor set that the Node
// side loads, so both sides work on the same list.
std::vector<std::string> SchemaMessageTypes() {
  gp::FileDescriptorSet set;
  std::string data = ReadFile(CORVALT_PROTO_DESCRIPTOR_SET);
  if (!set.ParseFromString(data)) return {};
  std::vector<std::string> types;
  for (const auto& file : set.file()) {
    if (file.package().rfind("google.protobuf", 0) == 0) continue;
    for (const auto& message : file.message_type()) {
      types.push_back(file.package() + "." + message.name());
      for (const auto& nested : message.nested_type()) {
        if (!nested.options().map_entry()) {
          types.push_back(file.package() + "." + message.name() + "." + nested.name());
        }
      }
    }
  }
  std::sort(types.begin(), types.end());
  return types;
}

// A file-name-safe name for one sample.
std::string SampleName(const std::string& type, const std::string& variant) {
  return type + "." + variant;
}

std::string ToJson(const gp::Message& message) {
  std::string json;
  auto status = gp::util::MessageToJsonString(message, &json, gp::util::JsonPrintOptions());
  EXPECT_TRUE(status.ok()) << message.GetTypeName() << ": " << status.ToString();
  return json;
}

// Decodes `path` into `message` by its extension; an error text, empty on success.
std::string Decode(const fs::path& path, gp::Message* message) {
  if (!fs::exists(path)) return "missing " + path.filename().string();
  std::string data = ReadFile(path);
  if (path.extension() == ".bin") {
    return message->ParseFromString(data) ? "" : "binary decoding failed";
  }
  auto status = gp::util::JsonStringToMessage(data, message, gp::util::JsonParseOptions());
  return status.ok() ? "" : "JSON decoding failed: " + status.ToString();
}

// Empty when equal, else the differences (shortened).
std::string Differences(const gp::Message& want, const gp::Message& got) {
  gp::util::MessageDifferencer differencer;
  std::string report;
  differencer.ReportDifferencesToString(&report);
  if (differencer.Compare(want, got)) return "";
  if (report.size() > 1500) report = report.substr(0, 1500) + "...";
  return report.empty() ? "messages differ" : report;
}

class SchemaInteropTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without the reference runtime every comparison would fail on its own; one reason instead.
    auto ready = corvalt::testing::NodePeersReady();
    ASSERT_TRUE(ready) << ready.error().Message();
    types_ = SchemaMessageTypes();
    ASSERT_FALSE(types_.empty()) << "no message types in " << CORVALT_PROTO_DESCRIPTOR_SET;
  }

  // Runs the Node side with the given phases; fails the test with its output when it fails.
  void RunNode(const std::string& phases) {
    fs::path log = dir_ / "node.log";
    std::string command = "node '" CORVALT_PROTO_INTEROP_SCRIPT "' '" CORVALT_PROTO_DESCRIPTOR_SET
                          "' '" +
                          dir_.string() + "' " + phases + " >'" + log.string() + "' 2>&1";
    int rc = std::system(command.c_str());
    ASSERT_EQ(rc, 0) << "node " << phases << " failed:\n" << ReadFile(log);
  }

  std::map<std::string, std::string> Results(const std::string& file) {
    std::map<std::string, std::string> results;
    auto json = nlohmann::json::parse(ReadFile(dir_ / file), nullptr, false);
    EXPECT_TRUE(json.is_object()) << file << " is not a JSON object";
    if (json.is_object()) {
      for (auto& [name, error] : json.items()) results[name] = error.get<std::string>();
    }
    return results;
  }

  void WriteEntries(const std::string& file) {
    nlohmann::json entries = nlohmann::json::array();
    for (const auto& type : types_) {
      for (const char* variant : kVariants) {
        entries.push_back(
            {{"type", type}, {"variant", variant}, {"name", SampleName(type, variant)}});
      }
    }
    WriteFile(dir_ / file, entries.dump());
  }

  std::unique_ptr<gp::Message> Sample(const std::string& type, const std::string& variant) {
    auto message = NewMessage(type);
    if (message != nullptr) SampleFiller(OptionsFor(variant)).Fill(message.get());
    return message;
  }

  std::vector<std::string> types_;
  corvalt::testing::TempDir dir_{"corvalt-proto-interop"};
};

// The samples are only as good as their coverage: every field of a top-level message must be
// set, one member per oneof, and in the edge variant the fields with explicit presence must be
// set to their zero value rather than left out.
TEST_F(SchemaInteropTest, SamplesSetEveryField) {
  for (const auto& type : types_) {
    for (const char* variant : kVariants) {
      auto message = Sample(type, variant);
      ASSERT_NE(message, nullptr) << type << " is not linked into the C++ program";
      const gp::Descriptor* desc = message->GetDescriptor();
      const gp::Reflection* r = message->GetReflection();
      for (int i = 0; i < desc->field_count(); ++i) {
        const gp::FieldDescriptor* field = desc->field(i);
        if (field->real_containing_oneof() != nullptr) continue;
        bool set = field->is_repeated() ? r->FieldSize(*message, field) == 2
                                        : r->HasField(*message, field);
        EXPECT_TRUE(set) << type << "." << field->name() << " (" << variant << ")";
      }
      for (int i = 0; i < desc->real_oneof_decl_count(); ++i) {
        EXPECT_NE(r->GetOneofFieldDescriptor(*message, desc->oneof_decl(i)), nullptr)
            << type << " oneof " << desc->oneof_decl(i)->name();
      }
    }
  }
}

TEST_F(SchemaInteropTest, TheLargestMessagesAreSampled) {
  for (const char* type :
       {"proto.TestCaseStepEntity", "proto.TestStepResultDTO", "btagent.ExecutionEvent",
        "btagent.ExecutionEventData", "btagent.CreateSessionRequest", "btagent.DebugEvent"}) {
    EXPECT_NE(std::find(types_.begin(), types_.end(), type), types_.end()) << type;
  }
}

// The comparison must tell a field set to zero from an unset one, or a runtime that drops
// presence would pass unnoticed.
TEST_F(SchemaInteropTest, ComparisonSeesLostPresence) {
  auto want = Sample("btagent.ExecutionEventData", "edge");
  ASSERT_NE(want, nullptr);
  std::unique_ptr<gp::Message> got(want->New());
  got->CopyFrom(*want);
  const gp::FieldDescriptor* field = want->GetDescriptor()->FindFieldByName("dataset_index");
  ASSERT_TRUE(want->GetReflection()->HasField(*want, field));
  EXPECT_EQ(want->GetReflection()->GetInt32(*want, field), 0);
  EXPECT_EQ(Differences(*want, *got), "");
  got->GetReflection()->ClearField(got.get(), field);
  EXPECT_NE(Differences(*want, *got), "");
}

TEST_F(SchemaInteropTest, OurEncodingsSurviveTheReferenceRuntime) {
  std::map<std::string, std::unique_ptr<gp::Message>> samples;
  for (const auto& type : types_) {
    for (const char* variant : kVariants) {
      std::string name = SampleName(type, variant);
      auto message = Sample(type, variant);
      ASSERT_NE(message, nullptr) << type;
      std::string binary;
      ASSERT_TRUE(message->SerializeToString(&binary)) << type;
      WriteFile(dir_ / (name + ".cpp.bin"), binary);
      WriteFile(dir_ / (name + ".cpp.json"), ToJson(*message));
      samples[name] = std::move(message);
    }
  }
  WriteEntries("cpp-samples.json");
  RunNode("echo");
  auto results = Results("echo-results.json");

  for (const auto& [name, want] : samples) {
    SCOPED_TRACE(name);
    auto it = results.find(name);
    ASSERT_NE(it, results.end()) << "no result from the reference runtime";
    if (!it->second.empty()) {
      ADD_FAILURE() << "reference runtime: " << it->second;
      continue;
    }
    for (const char* file :
         {".js-from-bin.bin", ".js-from-bin.json", ".js-from-json.bin", ".js-from-json.json"}) {
      std::unique_ptr<gp::Message> got(want->New());
      std::string error = Decode(dir_ / (name + file), got.get());
      if (error.empty()) error = Differences(*want, *got);
      EXPECT_EQ(error, "") << file;
    }
  }
}

TEST_F(SchemaInteropTest, ReferenceEncodingsSurviveOurs) {
  WriteEntries("js-samples.json");
  RunNode("generate");

  for (const auto& type : types_) {
    for (const char* variant : kVariants) {
      std::string name = SampleName(type, variant);
      SCOPED_TRACE(name);
      auto from_bin = NewMessage(type);
      auto from_json = NewMessage(type);
      ASSERT_NE(from_bin, nullptr);
      std::string bin_error = Decode(dir_ / (name + ".js.bin"), from_bin.get());
      std::string json_error = Decode(dir_ / (name + ".js.json"), from_json.get());
      EXPECT_EQ(bin_error, "");
      EXPECT_EQ(json_error, "");
      if (!bin_error.empty() || !json_error.empty()) continue;
      // Both files encode one JavaScript message, so they must decode to the same one here.
      EXPECT_EQ(Differences(*from_bin, *from_json), "");
      for (const auto& [source, message] : {std::pair{"cpp-from-bin", from_bin.get()},
                                            std::pair{"cpp-from-json", from_json.get()}}) {
        std::string binary;
        ASSERT_TRUE(message->SerializeToString(&binary));
        WriteFile(dir_ / (name + "." + source + ".bin"), binary);
        WriteFile(dir_ / (name + "." + source + ".json"), ToJson(*message));
      }
    }
  }

  RunNode("verify");
  auto results = Results("verify-results.json");
  for (const auto& type : types_) {
    for (const char* variant : kVariants) {
      std::string name = SampleName(type, variant);
      auto it = results.find(name);
      ASSERT_NE(it, results.end()) << name << ": no result from the reference runtime";
      EXPECT_EQ(it->second, "") << name;
    }
  }
}

}  // namespace
}  // namespace corvalt::protointerop
