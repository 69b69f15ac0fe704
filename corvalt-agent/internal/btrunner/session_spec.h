// The messages a runner session is created with and a post-plan hook is invoked with, apart from
// the client so that the client's users need not parse the session service's generated header.
#pragma once

#include <optional>
#include <string>

#include "btagent/BTAgentSessionService.pb.h"
#include "corvalt-agent/internal/btrunner/client.h"

namespace corvalt::agent::btrunner {

// What a runner session is created with; absent messages are not sent.
struct SessionSpec {
  std::string ProjectDir;
  std::string WorktreeBaseDir;
  btagent::Platform Platform = btagent::PLATFORM_UNSPECIFIED;
  std::optional<btagent::BrowserConfig> BrowserConfig;
  std::optional<btagent::AppiumConfig> AppiumConfig;
  std::optional<btagent::ExecutionMetadata> ExecutionMetadata;
  std::optional<btagent::EnvironmentTestData> EnvironmentTestData;
  std::string TestDataEncryptionKey;     // secret: never logged
  std::string RawTestDataEncryptionKey;  // secret: never logged
};

// One post-plan hook call.
struct HookInvocation {
  std::string FullyQualifiedName;
  std::string BundlePath;
  btagent::HookType HookType = btagent::HOOK_TYPE_UNSPECIFIED;
  StringMap TestData;
  StringMap Environment;
  StringMap RuntimeVariables;
  std::optional<btagent::ExecutionMetadata> ExecutionMetadata;
  std::optional<btagent::Permissions> Permissions;
  std::optional<btagent::RunResultProto> RunResult;
  std::optional<btagent::CICDCredentialsProto> CICDCredentials;  // holds a password
  std::string JunitFetchURL;
  std::string SessionID;
};

}  // namespace corvalt::agent::btrunner
