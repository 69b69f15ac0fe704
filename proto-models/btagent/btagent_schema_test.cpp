// Wire behaviour of the BT Runner protocol that the agent and the runner rely on: explicit
// presence where absence differs from zero, open enumerations, the shared prefix of the execute
// and resume replies, maps, and the JSON names the runner's JSON peers see.
#include <google/protobuf/util/json_util.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <string>

#include "btagent/BTAgentDebugService.pb.h"
#include "btagent/BTAgentEventService.pb.h"
#include "btagent/BTAgentHealthService.pb.h"
#include "btagent/BTAgentScreencastService.pb.h"
#include "btagent/BTAgentSessionService.pb.h"

namespace corvalt::schema {
namespace {

using google::protobuf::Message;
using google::protobuf::util::MessageDifferencer;

template <typename T>
T Reparse(const Message& message) {
  T out;
  EXPECT_TRUE(out.ParseFromString(message.SerializeAsString()));
  return out;
}

std::string Json(const Message& message) {
  std::string json;
  EXPECT_TRUE(google::protobuf::util::MessageToJsonString(message, &json).ok());
  return json;
}

TEST(BtagentPresence, EmptyOptionalTextIsWrittenAndKept) {
  btagent::ImportTestCaseRequest without;
  without.set_session_id("s");
  btagent::ImportTestCaseRequest with_empty = without;
  with_empty.set_bundles_json("");

  // Field 5, length-delimited, empty: the two requests differ on the wire.
  EXPECT_EQ(with_empty.SerializeAsString(),
            without.SerializeAsString() + std::string("\x2a\x00", 2));
  EXPECT_FALSE(Reparse<btagent::ImportTestCaseRequest>(without).has_bundles_json());
  auto back = Reparse<btagent::ImportTestCaseRequest>(with_empty);
  EXPECT_TRUE(back.has_bundles_json());
  EXPECT_EQ(back.bundles_json(), "");
}

TEST(BtagentPresence, FirstDataSetIndexDiffersFromNone) {
  btagent::ExecutionEventData none;
  btagent::ExecutionEventData first;
  first.set_dataset_index(0);

  EXPECT_EQ(none.ByteSizeLong(), 0u);
  EXPECT_NE(first.ByteSizeLong(), 0u);
  EXPECT_FALSE(Reparse<btagent::ExecutionEventData>(none).has_dataset_index());
  EXPECT_TRUE(Reparse<btagent::ExecutionEventData>(first).has_dataset_index());
  EXPECT_EQ(Json(first), R"({"datasetIndex":0})");
  EXPECT_EQ(Json(none), "{}");
}

TEST(BtagentPresence, ZeroRectangleIsPresentAbsentOneIsNot) {
  btagent::NDJSONNode without;
  btagent::NDJSONNode zero;
  zero.mutable_view_port_rect();
  EXPECT_FALSE(Reparse<btagent::NDJSONNode>(without).has_view_port_rect());
  EXPECT_TRUE(Reparse<btagent::NDJSONNode>(zero).has_view_port_rect());
}

TEST(BtagentPresence, EventWithoutTimestampDecodesWithoutOne) {
  btagent::ExecutionEvent event;
  event.set_type(btagent::EVENT_TYPE_NODE_STARTED);
  event.set_session_id("s");
  auto back = Reparse<btagent::ExecutionEvent>(event);
  EXPECT_FALSE(back.has_timestamp());
  EXPECT_FALSE(back.has_data());
}

// Enumerations are open: a number that the schema does not name survives decoding and
// re-encoding, whichever enumeration it is in.
TEST(BtagentEnums, UnnamedNumbersSurvive) {
  btagent::ExecuteSessionResponse response;
  response.set_status(static_cast<btagent::ExecutionStatus>(99));
  auto response_back = Reparse<btagent::ExecuteSessionResponse>(response);
  EXPECT_EQ(response_back.status(), 99);
  EXPECT_EQ(response_back.SerializeAsString(), response.SerializeAsString());

  btagent::DebugEvent event;
  event.set_kind(static_cast<btagent::DebugEvent::Kind>(42));
  event.set_step_id(7);
  auto event_back = Reparse<btagent::DebugEvent>(event);
  EXPECT_EQ(event_back.kind(), 42);
  EXPECT_EQ(event_back.step_id(), 7);
}

TEST(BtagentEnums, MissingHealthStatusIsNotServing) {
  btagent::HealthCheckResponse response;
  response.set_version("1.0.0");
  auto back = Reparse<btagent::HealthCheckResponse>(response);
  EXPECT_EQ(back.status(), btagent::SERVING_STATUS_UNKNOWN);
  EXPECT_NE(back.status(), btagent::SERVING_STATUS_SERVING);
}

// The resume reply is the execute reply without iterations and lab fields: a resume reader takes
// the first seven fields unchanged and carries the rest as unknown fields, so nothing is lost
// when it passes the message on.
TEST(BtagentSession, ResumeReplyReadsTheExecuteReplyPrefix) {
  btagent::ExecuteSessionResponse execute;
  execute.set_status(btagent::EXECUTION_STATUS_FAILED);
  execute.set_duration_ms(1234);
  execute.set_test_file("tests/42.zelta");
  execute.set_tick_count(17);
  auto* log = execute.add_logs();
  log->set_level("info");
  log->set_message("started");
  execute.mutable_failed_at()->set_node_name("Step_n42");
  execute.mutable_failed_at()->set_hint("");
  auto* artifact = execute.add_artifacts();
  artifact->set_type("screenshot");
  artifact->mutable_captured_at()->set_seconds(1700000000);
  execute.add_iterations()->set_dataset_index(1);
  execute.set_lab_session_id("");
  execute.set_lab_video_url("https://lab.example/v");

  auto resume = Reparse<btagent::ResumeSessionResponse>(execute);
  EXPECT_EQ(resume.status(), btagent::EXECUTION_STATUS_FAILED);
  EXPECT_EQ(resume.duration_ms(), 1234);
  EXPECT_EQ(resume.test_file(), "tests/42.zelta");
  EXPECT_EQ(resume.tick_count(), 17);
  ASSERT_EQ(resume.logs_size(), 1);
  EXPECT_TRUE(MessageDifferencer::Equals(resume.logs(0), execute.logs(0)));
  EXPECT_TRUE(MessageDifferencer::Equals(resume.failed_at(), execute.failed_at()));
  ASSERT_EQ(resume.artifacts_size(), 1);
  EXPECT_TRUE(MessageDifferencer::Equals(resume.artifacts(0), execute.artifacts(0)));

  auto again = Reparse<btagent::ExecuteSessionResponse>(resume);
  EXPECT_TRUE(MessageDifferencer::Equals(again, execute));
}

TEST(BtagentSession, MapsWriteEntriesNotEmptiness) {
  btagent::BrowserConfig config;
  config.set_provider_type(btagent::BROWSER_PROVIDER_TYPE_LOCAL);
  const std::string without_maps = config.SerializeAsString();

  (*config.mutable_capabilities())["acceptInsecureCerts"] = "";
  (*config.mutable_extra_http_headers())["X-Trace"] = "1";
  EXPECT_GT(config.SerializeAsString().size(), without_maps.size());
  auto back = Reparse<btagent::BrowserConfig>(config);
  ASSERT_EQ(back.capabilities().count("acceptInsecureCerts"), 1u);
  EXPECT_EQ(back.capabilities().at("acceptInsecureCerts"), "");
  EXPECT_EQ(back.extra_http_headers().at("X-Trace"), "1");

  btagent::InvokeHookRequest hook;
  hook.set_fully_qualified_name("addon.hook");
  hook.mutable_environment();  // touched but empty
  btagent::InvokeHookRequest plain;
  plain.set_fully_qualified_name("addon.hook");
  EXPECT_EQ(hook.SerializeAsString(), plain.SerializeAsString());
}

// The JSON form: default lower-camel names, implicit zeros left out, set optional zeros kept.
TEST(BtagentJson, NamesAndPresence) {
  struct Case {
    const char* what;
    std::string got;
    const char* want;
  };
  btagent::CreateSessionResponse created;
  created.set_session_id("abc");
  created.set_worktree_path("/w");
  btagent::ScreencastFrame frame;
  frame.set_base64_data("AA==");
  btagent::DebugControlRequest resume;
  resume.set_session_id("abc");
  resume.set_action(btagent::DebugControlRequest::ACTION_RESUME);
  btagent::GetArtifactRequest artifact;
  artifact.set_step_id("live");
  artifact.set_artifact_type(btagent::ARTIFACT_CONTENT_TYPE_SCREENSHOT);
  artifact.set_execution_index(0);
  btagent::StartScreencastRequest screencast;
  screencast.set_quality(80);

  const Case cases[] = {
      {"snake-case fields", Json(created), R"({"sessionId":"abc","worktreePath":"/w"})"},
      {"digits in names", Json(frame), R"({"base64Data":"AA=="})"},
      {"nested enumeration by name, zero fields left out", Json(resume),
       R"({"sessionId":"abc","action":"ACTION_RESUME"})"},
      {"optional zero kept", Json(artifact),
       R"({"stepId":"live","artifactType":"ARTIFACT_CONTENT_TYPE_SCREENSHOT","executionIndex":0})"},
      {"unset optionals left out", Json(screencast), R"({"quality":80})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
}

// A resume action carries only the session and the action; the step and locator fields stay at
// zero and are not written.
TEST(BtagentDebug, ResumeActionWritesOnlySessionAndAction) {
  btagent::DebugControlRequest resume;
  resume.set_session_id("s");
  resume.set_action(btagent::DebugControlRequest::ACTION_RESUME);
  EXPECT_EQ(resume.SerializeAsString(), std::string("\x0a\x01s\x10\x01", 5));
}

}  // namespace
}  // namespace corvalt::schema
