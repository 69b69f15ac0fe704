// The JSON form that peers read and write: canonical names, enumeration names, presence,
// tolerance of unknown keys, 64-bit numbers as strings and Any resolved through the registry.
#include <google/protobuf/any.pb.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "btagent/BTAgentSessionService.pb.h"
#include "models/ElementPropertiesEntity.pb.h"
#include "models/MervanaTestCaseResult.pb.h"
#include "models/StepResultMetadataTestStepDTO.pb.h"
#include "models/TestCaseResult.pb.h"
#include "models/TestCaseStepEntity.pb.h"
#include "models/TestDataSetEntity.pb.h"
#include "proto-models/support/codec.h"

namespace {

using corvalt::wire::FromJson;
using corvalt::wire::ToJson;

// A failed encoding is recorded without ending the test and yields an empty string, so the
// caller's comparison fails as well. The error is read only when the expectation fails, because
// gtest evaluates the streamed text only then.
std::string Json(const google::protobuf::Message& message) {
  auto json = ToJson(message);
  EXPECT_TRUE(json) << json.error().Message();
  return json ? *json : std::string();
}

TEST(JsonNamesTest, SnakeCaseFieldsAreWrittenInCamelCaseAndReadEitherWay) {
  btagent::GetArtifactRequest request;
  request.set_session_id("s-1");
  request.set_step_id("live");
  EXPECT_EQ(Json(request), R"({"sessionId":"s-1","stepId":"live"})");

  // A fresh message for each spelling, so the second pass cannot succeed on the value left by the
  // first.
  for (const char* json : {R"({"sessionId":"s-2"})", R"({"session_id":"s-2"})"}) {
    btagent::GetArtifactRequest decoded;
    ASSERT_TRUE(FromJson(json, decoded)) << json;
    EXPECT_EQ(decoded.session_id(), "s-2") << json;
  }

  // Only field names are re-cased. The map key "x" is data and is written as it stands.
  proto::TestCaseStepEntity step;
  (*step.mutable_element_position())["x"] = 3;
  EXPECT_EQ(Json(step), R"({"elementPosition":{"x":3}})");
  // One message serves both passes; FromJson replaces its content, so the entry checked in the
  // second pass comes from the second document.
  stepresult::StepResultMetadataTestStepDTO metadata;
  for (const char* json : {R"({"uiIdentifiersMap":{"a":{"hirechyName":"h"}}})",
                           R"({"ui_identifiers_map":{"a":{"hirechyName":"h"}}})"}) {
    ASSERT_TRUE(FromJson(json, metadata)) << json;
    // The C++ accessor is all lower case, while the JSON name keeps the capital N of the
    // declaration.
    EXPECT_EQ(metadata.ui_identifiers_map().at("a").hirechyname(), "h") << json;
  }
}

// The JSON name of every field is derived from its declared name, letter case and the platform's
// own spellings included; these are the ones that are easy to "correct" by mistake.
TEST(JsonNamesTest, KeepsDeclaredSpellings) {
  // The declared field name and the JSON name expected for it, with the full name of the message
  // that holds the field.
  struct Case {
    const char* message;
    const char* field;
    const char* json;
  };
  // The derivation drops an underscore and capitalises the letter after it, so "data_type" gives
  // "dataType"; everything else stays, including a leading capital as in "IsActive". Several rows
  // are near twins that must not be unified: "isGlobalTimeoutApplied" and
  // "isGlobalTimeOutApplied", "mailBoxId" and "mailboxId", "PreSignedURL" and "PreSignedUrl".
  for (const Case& c : {
           Case{"proto.KeywordParemeterEntity", "data_type", "dataType"},
           Case{"proto.KeywordParemeterEntity", "is_mandatory", "isMandatory"},
           Case{"proto.StepDetails", "exceptedResult", "exceptedResult"},
           Case{"proto.StepDetails", "isGlobalTimeoutApplied", "isGlobalTimeoutApplied"},
           Case{"proto.TestCaseStepEntity", "isGlobalTimeOutApplied", "isGlobalTimeOutApplied"},
           Case{"proto.TestCaseEntity", "caseEligbleForHighlight", "caseEligbleForHighlight"},
           Case{"proto.TestCaseEntity", "mailBoxId", "mailBoxId"},
           Case{"proto.SalesforceAPIStepDatamapEntity", "mailboxId", "mailboxId"},
           Case{"proto.TestDataPropertiesEntity", "testDataValuePreSignedURL",
                "testDataValuePreSignedURL"},
           Case{"proto.TestDataPropertiesEntity", "salesforceAPIStepDatamapEntity",
                "salesforceAPIStepDatamapEntity"},
           Case{"proto.TestStepDataOverriddenMappingEntity", "uploadPathPreSignedUrl",
                "uploadPathPreSignedUrl"},
           Case{"proto.SalesforceRecordTypesEntity", "IsActive", "IsActive"},
           Case{"proto.SalesforceApplicationEntity", "DurableId", "DurableId"},
           Case{"proto.ElementPropertiesEntity", "hirechyName", "hirechyName"},
           Case{"stepresult.StepResultMetadataTestStepDTO", "additional_data", "additionalData"},
           Case{"stepresult.StepResultMetadataTestStepDTO", "if_condition_expected_results",
                "ifConditionExpectedResults"},
       }) {
    // Looking names up in the generated pool needs no typed accessor. Both lookups return null for
    // an unknown name, hence the assertions before each pointer is used.
    const auto* type =
        google::protobuf::DescriptorPool::generated_pool()->FindMessageTypeByName(c.message);
    ASSERT_NE(type, nullptr) << c.message;
    const auto* field = type->FindFieldByName(c.field);
    ASSERT_NE(field, nullptr) << c.message << "." << c.field;
    EXPECT_EQ(field->json_name(), c.json) << c.message << "." << c.field;
  }
}

// Sets two fields to zero, one with presence and one without, and expects only the first in the
// JSON. Clearing it then removes the presence too, leaving an empty object.
TEST(JsonPresenceTest, OptionalFieldsAreWrittenWhenSetEvenAtZero) {
  btagent::GetArtifactRequest request;
  request.set_dataset_index(0);
  request.set_artifact_type(static_cast<btagent::ArtifactContentType>(0));  // no presence
  EXPECT_EQ(Json(request), R"({"datasetIndex":0})");
  request.clear_dataset_index();
  EXPECT_EQ(Json(request), "{}");

  btagent::GetArtifactRequest decoded;
  ASSERT_TRUE(FromJson(R"({"datasetIndex":0})", decoded));
  EXPECT_TRUE(decoded.has_dataset_index());
  // Decoding into the same message again shows that absence is restored: the index set by the
  // previous document must not linger.
  ASSERT_TRUE(FromJson("{}", decoded));
  EXPECT_FALSE(decoded.has_dataset_index());
}

// The cast stores a number that the enumeration does not list. It is written as a bare 2 beside
// the quoted name of the listed value, and reading the same text back restores both, so a value
// from a newer peer survives the round trip.
TEST(JsonEnumTest, ValuesAreWrittenByNameAndUnlistedNumbersAsNumbers) {
  proto::TestCaseResult result;
  result.set_result(mervana::NOT_EXECUTED);
  result.set_visualtestresult(static_cast<mervana::ResultConstant>(2));
  EXPECT_EQ(Json(result), R"({"result":"NOT_EXECUTED","visualTestResult":2})");

  proto::TestCaseResult decoded;
  ASSERT_TRUE(FromJson(R"({"result":"NOT_EXECUTED","visualTestResult":2})", decoded));
  EXPECT_EQ(decoded.result(), mervana::NOT_EXECUTED);
  EXPECT_EQ(static_cast<int>(decoded.visualtestresult()), 2);
}

// The debugger decodes the elements of a step from the platform's JSON, which carries keys and
// enumeration names that this schema does not declare.
TEST(JsonReadTest, IgnoresUndeclaredKeysAndEnumerationNames) {
  // Neither "BY_MAGIC" nor the locator type "name" is taken over; both fields read back as their
  // zero values, NOT_USED and xpath. The nested "extra" object is skipped whole, without
  // disturbing the definition next to it.
  proto::ElementPropertiesEntity element;
  ASSERT_TRUE(FromJson(R"({"uiIdentifierName":"login","name":"x","definition":"//a",
                           "findByType":"BY_MAGIC",
                           "uiIdentifierEntity":{"locatorType":"name","definition":"//b",
                                                 "extra":{"deep":[1,2]}}})",
                       element));
  EXPECT_EQ(element.uiidentifiername(), "login");
  EXPECT_EQ(element.findbytype(), findByType::NOT_USED);
  EXPECT_EQ(element.uiidentifierentity().locatortype(), proto::xpath);
  EXPECT_EQ(element.uiidentifierentity().definition(), "//b");
}

TEST(JsonReadTest, RejectsValuesOfTheWrongKind) {
  struct Case {
    const char* what;
    const char* json;
  };
  // Tolerance ends at declared fields: a value of the wrong JSON kind, a document cut off after
  // the colon and a number that is not integral each fail the whole decoding.
  for (const Case& c : {
           Case{"string for a message", R"({"uiIdentifierEntity":"//a"})"},
           Case{"object for a string", R"({"uiIdentifierName":{}})"},
           Case{"not JSON", R"({"uiIdentifierName":)"},
           Case{"fraction for int64", R"({"uiIdentifierEntity":{"id":12.5}})"},
       }) {
    proto::ElementPropertiesEntity element;
    // Content set beforehand makes the emptying visible; without it, the zero size expected at the
    // end would prove nothing.
    element.set_uiidentifiername("kept?");
    auto status = FromJson(c.json, element);
    ASSERT_FALSE(status) << c.what;
    EXPECT_TRUE(status.error().Is(corvalt::wire::kErrDecode)) << c.what;
    // Only the prefix built by the codec is compared. The cause after it is the library's wording
    // and may change with the library.
    EXPECT_NE(status.error().Message().find("decode proto.ElementPropertiesEntity from JSON: "),
              std::string::npos)
        << status.error().Message();
    EXPECT_EQ(element.ByteSizeLong(), 0u) << c.what;
  }
}

TEST(JsonNumbersTest, SixtyFourBitIntegersAreStringsAndReadFromEither) {
  proto::TestCaseResult result;
  // A reader that went through a double would get 9007199254740992, one less, which is why the
  // number is written as a string. The map key 12 is quoted for another reason: JSON object keys
  // are strings. Its value 3 is written bare.
  result.set_id(9007199254740993);  // 2^53 + 1: not exact as a double
  (*result.mutable_whileloopiterationmap())[12] = 3;
  EXPECT_EQ(Json(result), R"({"id":"9007199254740993","whileLoopIterationMap":{"12":3}})");

  for (const char* json : {R"({"id":"42"})", R"({"id":42})"}) {
    proto::TestCaseResult decoded;
    ASSERT_TRUE(FromJson(json, decoded)) << json;
    EXPECT_EQ(decoded.id(), 42) << json;
  }
}

// Free JSON values: an explicit null is a present value holding null, an absent key no value.
TEST(JsonValueTest, ExplicitNullIsKeptApartFromAbsence) {
  // For a google.protobuf.Value field, null is itself a value, so startTime becomes present with
  // the null kind, while endTime, missing from the document, stays absent. The two empty objects
  // still count as list elements and are written out again.
  proto::MervanaTestCaseResult result;
  ASSERT_TRUE(FromJson(R"({"startTime":null,"testCaseStepResults":[{},{}]})", result));
  EXPECT_TRUE(result.has_starttime());
  EXPECT_EQ(result.starttime().kind_case(), google::protobuf::Value::kNullValue);
  EXPECT_FALSE(result.has_endtime());
  EXPECT_EQ(result.testcasestepresults_size(), 2);
  EXPECT_EQ(Json(result), R"({"startTime":null,"testCaseStepResults":[{},{}]})");
}

// Any is written with "@type" and its content; both ways need the content's type in the
// program's registry. The type used here is named nowhere in this program's code, so only the
// whole-schema link puts it there.
TEST(JsonAnyTest, ResolvesTypesThroughTheRegistry) {
  const auto* type = google::protobuf::DescriptorPool::generated_pool()->FindMessageTypeByName(
      "proto.ElementSearchNotificationDTO");
  ASSERT_NE(type, nullptr);
  // With no generated class at hand, the message is created from the factory's prototype. The
  // factory keeps the prototype; New returns a separate object that the caller owns, hence the
  // unique_ptr.
  std::unique_ptr<google::protobuf::Message> found(
      google::protobuf::MessageFactory::generated_factory()->GetPrototype(type)->New());
  // Reflection sets the field by name, in place of the generated setter.
  found->GetReflection()->SetString(found.get(), type->FindFieldByName("xpath"), "//a");

  proto::TestDataSetEntity set;
  set.set_name("row");
  (*set.mutable_data())["hit"].PackFrom(*found);
  // PackFrom has stored the serialised content together with a type URL, the default prefix
  // "type.googleapis.com/" plus the full type name. Writing JSON has to resolve that URL to unpack
  // the content.
  const std::string json = Json(set);
  EXPECT_EQ(json, R"({"name":"row","data":{"hit":{"@type":)"
                  R"("type.googleapis.com/proto.ElementSearchNotificationDTO","xpath":"//a"}}})");

  proto::TestDataSetEntity decoded;
  ASSERT_TRUE(FromJson(json, decoded));
  // Comparing bytes works here because the map has a single entry; with several, equal messages
  // could serialise in different orders.
  EXPECT_EQ(decoded.SerializeAsString(), set.SerializeAsString());

  proto::TestDataSetEntity unknown;
  // Ignoring unknown keys does not extend to this: without a known type the content of an Any
  // cannot be interpreted, so the decoding fails.
  auto status =
      FromJson(R"({"data":{"x":{"@type":"type.googleapis.com/proto.NoSuchThing"}}})", unknown);
  EXPECT_FALSE(status);
}

}  // namespace
