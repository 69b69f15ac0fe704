// Wire contracts of the agent services that peers outside this repository depend on: procedure
// paths (case as declared), stream kinds, field numbers that depart from declaration order, and
// self-nesting element trees.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <string>

#include "agent/AgentHomeService.pb.h"
#include "agent/DebuggerEventService.pb.h"
#include "agent/DebuggerNotificationService.pb.h"
#include "agent/DesktopStepRecorderService.pb.h"
#include "agent/ExecutionDispatchService.pb.h"
#include "agent/RecorderControlService.pb.h"
#include "agent/WindowsElementRecorderService.pb.h"
#include "agent/WindowsExecutionService.pb.h"

namespace corvalt::schema {
namespace {

namespace gp = google::protobuf;

// A procedure's path is "/" + full service name + "/" + method name exactly as declared; peers
// call these paths, so a renamed or re-cased method breaks them.
TEST(AgentServices, ProcedurePathsAndKinds) {
  struct Case {
    const char* service;
    const char* method;
    bool server_stream;
  };
  const Case cases[] = {
      {"proto.AgentHomeService", "getHealthStatus", false},
      {"proto.AgentHomeService", "performHandshake", false},
      {"proto.AgentHomeService", "openAgentRegistrationPage", false},
      {"proto.AgentHomeService", "getCertificate", false},
      {"proto.ExecutionDispatchService", "subscribeExecutions", true},
      {"proto.DebuggerEventService", "handleApplyAiResultAction", false},
      {"proto.DebuggerEventService", "handleRestartSession", false},
      {"proto.DebuggerNotificationService", "startSession", false},
      {"proto.DebuggerNotificationService", "getTestStepLiveResults", true},
      {"proto.DebuggerNotificationService", "getTestCaseLiveResults", true},
      {"proto.DebuggerNotificationService", "handleElementSearch", true},
      {"proto.RecorderControlService", "ForwardRecorderAction", false},
      {"proto.RecorderControlService", "RequestScreenshot", false},
      {"proto.DesktopStepRecorderSkiffService", "LaunchRecorderFromSkiff", false},
      {"proto.WindowsElementRecorderService", "RecordElementStream", true},
      {"proto.WindowsElementRecorderService", "cancelRecordElementStream", false},
      {"proto.WindowsExecutionService", "OpenSAPConnection", false},
  };
  const gp::DescriptorPool* pool = gp::DescriptorPool::generated_pool();
  for (const auto& c : cases) {
    const std::string path = std::string("/") + c.service + "/" + c.method;
    const gp::ServiceDescriptor* service = pool->FindServiceByName(c.service);
    ASSERT_NE(service, nullptr) << path;
    const gp::MethodDescriptor* method = service->FindMethodByName(c.method);
    ASSERT_NE(method, nullptr) << path;
    EXPECT_EQ("/" + method->service()->full_name() + "/" + method->name(), path);
    EXPECT_EQ(method->server_streaming(), c.server_stream) << path;
    EXPECT_FALSE(method->client_streaming()) << path;
  }
}

// Numbers that do not follow declaration order: the background runtime reply numbers message
// before success (the reverse of the launch reply), and the SAP connection reply has no field 3.
TEST(AgentMessages, OutOfOrderFieldNumbers) {
  proto::BackgroundRuntimeResponse background;
  background.set_message("m");
  background.set_success(true);
  EXPECT_EQ(background.SerializeAsString(), std::string("\x0a\x01m\x10\x01", 5));

  proto::LaunchRecorderResponse launch;
  launch.set_success(true);
  launch.set_message("m");
  EXPECT_EQ(launch.SerializeAsString(), std::string("\x08\x01\x12\x01m", 5));

  proto::OpenSAPConnectionResponse sap;
  sap.set_connection_name("c");
  EXPECT_EQ(sap.SerializeAsString(), std::string("\x22\x01"
                                                 "c",
                                                 3));
}

TEST(AgentMessages, ElementTreesNestDeeply) {
  // Deep enough for real UI trees, within the decoder's default nesting limit of 100 levels.
  constexpr int kDepth = 90;
  proto::RecordElementResponse response;
  proto::UIElement* node = response.mutable_elements();
  for (int i = 0; i < kDepth; ++i) {
    node->set_id(i);
    node = node->add_childrens();
  }
  node->mutable_grid_cell()->set_row_index(3);

  proto::RecordElementResponse back;
  ASSERT_TRUE(back.ParseFromString(response.SerializeAsString()));
  EXPECT_TRUE(gp::util::MessageDifferencer::Equals(back, response));
}

TEST(AgentMessages, UnsetEnumerationsReadTheirFirstValue) {
  proto::StatusResponse status;
  status.set_isactive(true);
  proto::StatusResponse back;
  ASSERT_TRUE(back.ParseFromString(status.SerializeAsString()));
  EXPECT_EQ(back.type(), proto::SUCCESSFUL);
  EXPECT_EQ(back.cftdownloadstatus(), proto::DOWNLOAD_SUCCESSFUL);
  // Only isActive is on the wire; the zero enumerations are absent.
  EXPECT_EQ(status.SerializeAsString(), std::string("\x08\x01", 2));
}

}  // namespace
}  // namespace corvalt::schema
