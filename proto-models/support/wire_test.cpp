// Wire-format behaviour of the models that peers rely on: zero values, open enumerations,
// fields this schema does not know, nesting, and the type names that travel inside Any.
#include <google/protobuf/any.pb.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/dynamic_message.h>
#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <type_traits>
#include <vector>

#include "models/AfterTestCaseConfigEntity.pb.h"
#include "models/ApplicationType.pb.h"
#include "models/ConditionType.pb.h"
#include "models/FindByType.pb.h"
#include "models/LocatorType.pb.h"
#include "models/MailBoxRequest.pb.h"
#include "models/PhoneNumberRequest.pb.h"
#include "models/StepResultForLoopMetadataDTO.pb.h"
#include "models/TestCaseResult.pb.h"
#include "models/TestCaseStepEntity.pb.h"
#include "models/TestDataOverrideType.pb.h"
#include "models/TestStepConditionType.pb.h"
#include "proto-models/support/codec.h"
#include "proto-models/support/enum_names.h"

namespace {

using google::protobuf::DescriptorPool;
using google::protobuf::Message;
using google::protobuf::MessageFactory;

std::unique_ptr<Message> NewMessage(const std::string& full_name) {
  const auto* descriptor = DescriptorPool::generated_pool()->FindMessageTypeByName(full_name);
  if (descriptor == nullptr) return nullptr;
  return std::unique_ptr<Message>(
      MessageFactory::generated_factory()->GetPrototype(descriptor)->New());
}

// An enumeration field that was never set reads as the value numbered 0, which in models and
// agent is a real value; set to that value it still puts nothing on the wire.
struct ZeroValueCase {
  std::string message;
  std::string field;
  std::string value;
};

// Names the case in test names (CTest lists each case by its printed value).
void PrintTo(const ZeroValueCase& c, std::ostream* os) { *os << c.message << "." << c.field; }

class ZeroValueTest : public ::testing::TestWithParam<ZeroValueCase> {};

TEST_P(ZeroValueTest, UnsetEnumerationReadsItsFirstValue) {
  const auto& c = GetParam();
  auto message = NewMessage(c.message);
  ASSERT_NE(message, nullptr) << c.message;
  const auto* field = message->GetDescriptor()->FindFieldByName(c.field);
  ASSERT_NE(field, nullptr) << c.field;
  const auto* reflection = message->GetReflection();
  EXPECT_EQ(reflection->GetEnum(*message, field)->name(), c.value);

  reflection->SetEnumValue(message.get(), field, 0);
  EXPECT_EQ(message->ByteSizeLong(), 0u);
  auto decoded = NewMessage(c.message);
  ASSERT_TRUE(corvalt::wire::FromBinary(message->SerializeAsString(), *decoded));
  EXPECT_EQ(reflection->GetEnum(*decoded, field)->name(), c.value);
}

INSTANTIATE_TEST_SUITE_P(
    Models, ZeroValueTest,
    ::testing::Values(
        ZeroValueCase{"proto.TestCaseResult", "result", "SUCCESS"},
        ZeroValueCase{"proto.DebuggerEventResponse", "result", "SUCCESS"},
        ZeroValueCase{"proto.AutoHealedElement", "healType", "BACKUP_LOCATOR_HEAL"},
        ZeroValueCase{"proto.AutoHealedElement", "originalLocatorType", "xpath"},
        ZeroValueCase{"proto.AutoHealedElement", "healedLocatorType", "xpath"},
        ZeroValueCase{"proto.AutoHealedStepResultDTO", "status", "AUTO_HEAL_SUCCESS"},
        ZeroValueCase{"proto.ExecutionSettingEntity", "recoveryAction", "Run_Next_Testcase"},
        ZeroValueCase{"proto.ExecutionSettingEntity", "onSuitePreRequisiteFail", "Abort"},
        ZeroValueCase{"proto.ExecutionSettingEntity", "screenshot", "NONE"},
        ZeroValueCase{"proto.AfterTestCaseConfigEntity", "afterTestResultOutcome",
                      "SHOW_TEST_RESULT"},
        ZeroValueCase{"proto.AfterTestCaseConfigEntity", "dataDrivenFrequency", "ALL_ITERATIONS"},
        ZeroValueCase{"proto.SalesforceConnectionEntity", "loginMethod", "USERNAME_PASSWORD"},
        ZeroValueCase{"proto.ElementPropertiesEntity", "findByType", "NOT_USED"},
        ZeroValueCase{"proto.ElementEntity", "createdType", "NOT_USED"},
        ZeroValueCase{"mailbox.MailBoxRequest", "status", "AVAILABLE"},
        ZeroValueCase{"phone.PhoneNumberRequest", "status", "AVAILABLE"},
        ZeroValueCase{"proto.MervanaPluginNlpEntity", "applicationType", "WebApplication"},
        ZeroValueCase{"proto.StepDetails", "conditionType", "NOT_USED"}));

// ResultConstant has no value 2. A peer may still send it; it must come back out unchanged.
TEST(OpenEnumTest, UnlistedResultConstantSurvivesReencoding) {
  proto::TestCaseResult result;
  result.set_result(static_cast<mervana::ResultConstant>(2));
  const std::string bytes = result.SerializeAsString();

  proto::TestCaseResult decoded;
  ASSERT_TRUE(corvalt::wire::FromBinary(bytes, decoded));
  EXPECT_EQ(static_cast<int>(decoded.result()), 2);
  EXPECT_EQ(decoded.SerializeAsString(), bytes);

  EXPECT_EQ(corvalt::wire::EnumName(decoded.result()), "2");
  EXPECT_EQ(mervana::ResultConstant_Name(decoded.result()), "");  // why EnumName exists
  EXPECT_EQ(corvalt::wire::EnumName(mervana::NOT_EXECUTED), "NOT_EXECUTED");
  EXPECT_EQ(corvalt::wire::EnumName(static_cast<proto::ApplicationType>(14)), "14");
}

TEST(OpenEnumTest, NameLookupIsExact) {
  using corvalt::wire::EnumFromName;
  EXPECT_EQ(EnumFromName<proto::LocatorType>("NAME"), proto::NAME);
  EXPECT_EQ(static_cast<int>(proto::NAME), 3);
  EXPECT_EQ(static_cast<int>(findByType::NAME), 2);
  EXPECT_EQ(EnumFromName<proto::LocatorType>("name"), std::nullopt);
  EXPECT_EQ(EnumFromName<proto::TestDataOverrideType>("STEP_GROUP_STEP_OVERRIDES_DATA_GENARATOR"),
            proto::STEP_GROUP_STEP_OVERRIDES_DATA_GENARATOR);
  EXPECT_EQ(EnumFromName<proto::TestDataOverrideType>("STEP_GROUP_STEP_OVERRIDES_DATA_GENERATOR"),
            std::nullopt);
}

// The step-role enumerations of step entities and of step details carry the same roles under the
// same numbers, but spell two of them differently; converting between them goes by number.
TEST(OpenEnumTest, StepRoleEnumerationsDifferOnlyInSpelling) {
  const auto* entity = stepresult::ConditionType_descriptor();
  const auto* details = testStepConditionType::TestStepConditionType_descriptor();
  ASSERT_EQ(entity->value_count(), details->value_count());
  std::vector<std::string> differing;
  for (int i = 0; i < entity->value_count(); ++i) {
    EXPECT_EQ(entity->value(i)->number(), details->value(i)->number());
    if (entity->value(i)->name() != details->value(i)->name()) {
      differing.push_back(entity->value(i)->name() + "/" + details->value(i)->name());
    }
  }
  EXPECT_EQ(differing, (std::vector<std::string>{"CONDITION_IF_NOT/CONDITION_IFNOT",
                                                 "CONDITION_ELSE_IF_NOT/CONDITION_ELSE_IFNOT"}));
  auto converted =
      static_cast<testStepConditionType::TestStepConditionType>(stepresult::CONDITION_IF_NOT);
  EXPECT_EQ(converted, testStepConditionType::CONDITION_IFNOT);
  EXPECT_EQ(static_cast<int>(converted), 2);
}

// Same value names and numbers, different types in different packages.
TEST(OpenEnumTest, MailboxAndPhoneStatusesAreDistinctTypes) {
  static_assert(!std::is_same_v<mailbox::MailBoxStatus, phone::PhoneNumberStatus>);
  EXPECT_EQ(mailbox::MailBoxStatus_descriptor()->full_name(), "mailbox.MailBoxStatus");
  EXPECT_EQ(phone::PhoneNumberStatus_descriptor()->full_name(), "phone.PhoneNumberStatus");
  EXPECT_EQ(static_cast<int>(mailbox::ASSIGNED), 1);
  EXPECT_EQ(static_cast<int>(phone::ASSIGNED), 1);
  EXPECT_EQ(static_cast<int>(mailbox::AVAILABLE), 0);
  EXPECT_EQ(static_cast<int>(phone::AVAILABLE), 0);
}

// TestCaseStepEntity has no field 67. A value under that number is not any declared field, and
// re-encoding keeps it where a newer peer put it.
TEST(UnknownFieldTest, UndeclaredNumberIsKept) {
  proto::TestCaseStepEntity step;
  step.set_id(7);
  std::string bytes = step.SerializeAsString();
  bytes += std::string("\x98\x04\x2a", 3);  // field 67, varint 42

  proto::TestCaseStepEntity decoded;
  ASSERT_TRUE(corvalt::wire::FromBinary(bytes, decoded));
  EXPECT_EQ(decoded.id(), 7);
  EXPECT_EQ(decoded.GetDescriptor()->FindFieldByNumber(67), nullptr);
  const auto& unknown = decoded.GetReflection()->GetUnknownFields(decoded);
  ASSERT_EQ(unknown.field_count(), 1);
  EXPECT_EQ(unknown.field(0).number(), 67);
  EXPECT_EQ(unknown.field(0).varint(), 42u);
  EXPECT_EQ(decoded.SerializeAsString(), bytes);
}

TEST(NestingTest, RecursiveMessagesRoundTripAtDepth) {
  proto::TestCaseResult top;
  proto::TestCaseResult* level = &top;
  for (int depth = 1; depth <= 3; ++depth) {
    level->set_id(depth);
    level = level->mutable_aftertestparentresult();
  }
  level->set_result(mervana::FAILURE);

  proto::TestCaseResult decoded;
  ASSERT_TRUE(corvalt::wire::FromBinary(top.SerializeAsString(), decoded));
  EXPECT_EQ(decoded.aftertestparentresult().aftertestparentresult().id(), 3);
  EXPECT_EQ(
      decoded.aftertestparentresult().aftertestparentresult().aftertestparentresult().result(),
      mervana::FAILURE);

  proto::TestCaseStepEntity step;
  step.add_iterationchildsteps()
      ->mutable_loopwhileconditionstep()
      ->add_conditionchildsteps()
      ->set_id(99);
  proto::TestCaseStepEntity step_decoded;
  ASSERT_TRUE(corvalt::wire::FromBinary(step.SerializeAsString(), step_decoded));
  EXPECT_EQ(
      step_decoded.iterationchildsteps(0).loopwhileconditionstep().conditionchildsteps(0).id(), 99);
}

TEST(DecodeTest, InvalidBytesFailAndLeaveNoMessage) {
  proto::TestCaseResult target;
  target.set_id(5);
  // A length-delimited testCaseName that claims five bytes and brings two.
  auto status = corvalt::wire::FromBinary(std::string("\x12\x05"
                                                      "ab",
                                                      4),
                                          target);
  ASSERT_FALSE(status);
  EXPECT_TRUE(status.error().Is(corvalt::wire::kErrDecode));
  EXPECT_EQ(status.error().Message(),
            "decode proto.TestCaseResult from wire format: invalid encoding");
  EXPECT_EQ(target.ByteSizeLong(), 0u);
}

// Any names its content by the full type name, package included, however odd the package.
TEST(AnyTest, TypeUrlCarriesThePackage) {
  struct Case {
    const char* type;
    const char* url;
  };
  for (const Case& c : {
           Case{"proto.TestCaseResult", "type.googleapis.com/proto.TestCaseResult"},
           Case{"stepresult.StepResultMetadataTestStepDTO",
                "type.googleapis.com/stepresult.StepResultMetadataTestStepDTO"},
           Case{"StepResultForLoopMetadataDTO.StepResultForLoopMetadataDTO",
                "type.googleapis.com/StepResultForLoopMetadataDTO.StepResultForLoopMetadataDTO"},
       }) {
    auto message = NewMessage(c.type);
    ASSERT_NE(message, nullptr) << c.type;
    google::protobuf::Any any;
    any.PackFrom(*message);
    EXPECT_EQ(any.type_url(), c.url);
  }
}

}  // namespace
