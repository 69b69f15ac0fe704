/*
 * Checks how the executor mode's metadata and debug session key come out of real inputs: JSON
 * files in a temporary folder, a configuration and an environment entity. The file reader is
 * tested alone first, then through ResolveMetadata, where one switch picks the configuration or
 * the file and a file error gains a second prefix. The session key is tested by filling its two
 * sources one after the other.
 */
#include "corvalt-agent/internal/app/executor.h"

#include <gtest/gtest.h>

#include <fstream>

#include "testing/support/run_program.h"

namespace corvalt::agent::app {
namespace {

TEST(ExecutorMetadata, FileKeysIgnoreCaseAndTenantIsRequired) {
  testing::TempDir dir;
  struct Case {
    const char* name;
    const char* text;        // nullptr: no file
    std::string want_error;  // prefix; empty: success
  };
  const std::vector<Case> cases = {
      {"mixed-case keys",
       R"({"TENANTSCHEMA":"acme","authToken":"tk","AppServerUrl":"http://w","requestid":"r",)"
       R"("originRequestId":"o","other":1})",
       ""},
      {"missing file", nullptr, "reading file "},
      {"not JSON", "{tenantSchema", "parsing metadata JSON: "},
      {"no tenant", R"({"authToken":"tk"})", "tenantSchema is required in metadata"},
      {"empty tenant", R"({"tenantSchema":""})", "tenantSchema is required in metadata"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.Join(std::string(c.name) + ".json");
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // read. A null text leaves the path absent.
    if (c.text != nullptr) std::ofstream(path) << c.text;
    auto m = ReadExecutorMetadata(path);
    if (c.want_error.empty()) {
      ASSERT_TRUE(m) << m.error().Message();
      EXPECT_EQ(m->TenantSchema, "acme");
      EXPECT_EQ(m->AuthToken, "tk");
      EXPECT_EQ(m->AppServerURL, "http://w");
      EXPECT_EQ(m->RequestID, "r");
      EXPECT_EQ(m->OriginRequestID, "o");
    } else {
      ASSERT_FALSE(m);
      // rfind from position 0 can match only at the start, so this is a prefix test and the path
      // or parser detail after it stays free.
      EXPECT_EQ(m.error().Message().rfind(c.want_error, 0), 0u) << m.error().Message();
    }
  }
}

TEST(ExecutorMetadata, LocalRunsTakeTheConfiguration) {
  config::Config c;
  c.LocalExecution = true;
  c.TenantSchema = "";  // passed on unchanged
  c.AppServerURL = "http://app";
  c.TraceRequestID = "r";
  c.TraceOriginRequestID = "o";
  c.MetadataPath = "/nonexistent/metadata.json";  // never read
  models::EnvironmentEntity env;
  env.env_settings = models::EnvironmentSettings{};
  env.env_settings->jwt_api_key = "jwt";
  auto m = ResolveMetadata(c, env);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->TenantSchema, "");
  EXPECT_EQ(m->AuthToken, "jwt");
  EXPECT_EQ(m->AppServerURL, "http://app");
  EXPECT_EQ(m->RequestID, "r");
  EXPECT_EQ(m->OriginRequestID, "o");

  // Only the switch changes: the same path, ignored above, is now opened and fails.
  c.LocalExecution = false;
  auto cloud = ResolveMetadata(c, env);
  ASSERT_FALSE(cloud);
  EXPECT_EQ(cloud.error().Message().rfind("reading metadata: reading file ", 0), 0u);
}

TEST(ExecutorMetadata, CloudDebugSessionKey) {
  models::EnvironmentEntity env;
  EXPECT_EQ(DeriveSessionKey(env), "");
  env.env_settings = models::EnvironmentSettings{};
  env.env_settings->tenant_id = "acme";
  EXPECT_EQ(DeriveSessionKey(env), "");
  env.execution_run_id = 42;
  EXPECT_EQ(DeriveSessionKey(env), "acme#42");
  env.env_settings->tenant_id = "";
  EXPECT_EQ(DeriveSessionKey(env), "");
}

}  // namespace
}  // namespace corvalt::agent::app
