#include "corvalt-client/internal/control/home.h"

#include <gtest/gtest.h>

#include "corvalt-client/internal/control/test_fixture.h"
#include "foundation/rpc/error.h"

namespace corvalt::client::control {
namespace {

class HomeServiceTest : public ControlServerTest {
 protected:
  void SetUp() override {
    ControlServerTest::SetUp();
    config::Config cfg;
    cfg.DataDir = (dir_ / "data").string();
    std::filesystem::create_directories(dir_ / "data" / "config");
    identity_ = identity::New(deps_.Log, nullptr, cfg);
    deps_.Identity = identity_;
    deps_.Skiff = std::make_shared<lifecycle::SkiffRelease>();
    deps_.Cfg.StarterPort = 8585;
    deps_.Cfg.AppServerURL = "https://app.example.test";
    deps_.Hostname = "build-box";
    deps_.CertPEM = certs_.cert_pem;
    deps_.KeyPEM = certs_.key_pem;
    deps_.OpenRegistrationPage = [opened = opened_] { ++*opened; };
  }

  std::unique_ptr<proto::AgentHomeServiceClient> Client() {
    auto files = certs_.WriteFiles(dir_.string());
    EXPECT_TRUE(files);
    auto http = std::make_shared<net::Client>(net::ClientOptions{.ca_file = files->ca});
    return proto::NewAgentHomeServiceClient(http,
                                            "https://127.0.0.1:" + std::to_string(server_->Port()));
  }

  std::shared_ptr<identity::Service> identity_;
  std::shared_ptr<std::atomic<int>> opened_ = std::make_shared<std::atomic<int>>(0);
};

TEST_F(HomeServiceTest, HealthFollowsTheIdentityAndTheSkiffRelease) {
  Start();
  auto client = Client();
  auto before = client->GetHealthStatus(Context::Background(), {});
  ASSERT_TRUE(before) << before.error().Message();
  EXPECT_FALSE(before->isactive());
  EXPECT_EQ(before->type(), proto::SUCCESSFUL);
  EXPECT_FALSE(before->isupgradeinprogress());
  EXPECT_EQ(before->cftdownloadstatus(), proto::DOWNLOAD_SUCCESSFUL);
  EXPECT_EQ(before->latestskiffversion(), "");
  EXPECT_FALSE(before->forceupgradeskiff());

  deps_.Skiff->Set("2.4.0", true);
  auto after = client->GetHealthStatus(Context::Background(), {});
  ASSERT_TRUE(after);
  EXPECT_EQ(after->latestskiffversion(), "2.4.0");
  EXPECT_TRUE(after->forceupgradeskiff());

  EXPECT_TRUE(client->OpenAgentRegistrationPage(Context::Background(), {}));
  EXPECT_EQ(*opened_, 1);
}

TEST_F(HomeServiceTest, HandshakeCarriesIdentityPortsAndTheCurrentDebugger) {
  Start();
  auto client = Client();
  proto::SkiffDetails details;
  details.set_version("9.9");
  details.set_serverport("50053");
  auto unregistered = client->PerformHandshake(Context::Background(), details);
  ASSERT_TRUE(unregistered) << unregistered.error().Message();
  proto::AgentResponse want;
  want.set_hostname("build-box");
  want.set_serverurl("https://app.example.test");
  want.set_httpsport("8585");
  want.set_skiffserverport("50053");
  EXPECT_EQ(unregistered->SerializeAsString(), want.SerializeAsString())
      << unregistered->DebugString();

  ASSERT_TRUE(identity_->Register("agent-7", "token-7"));
  deps_.Executors->Announce("4711", 12, {{"debugger-grpc", 51000}});
  deps_.Executors->Announce("session-1", 13, {{"recorder-http", 53000}});
  auto registered = client->PerformHandshake(Context::Background(), details);
  ASSERT_TRUE(registered);
  EXPECT_EQ(registered->uniqueid(), "agent-7");
  EXPECT_EQ(registered->jwtapikey(), "token-7");
  EXPECT_TRUE(registered->isregistered());
  EXPECT_EQ(registered->debuggerport(), "51000");

  deps_.Executors->Clear("4711");
  auto cleared = client->PerformHandshake(Context::Background(), proto::SkiffDetails());
  ASSERT_TRUE(cleared);
  EXPECT_EQ(cleared->debuggerport(), "");
  EXPECT_EQ(cleared->skiffserverport(), "");
}

TEST_F(HomeServiceTest, CertificateIsOneKeystorePerProcess) {
  Start();
  auto client = Client();
  auto first = client->GetCertificate(Context::Background(), {});
  ASSERT_TRUE(first) << first.error().Message();
  auto second = client->GetCertificate(Context::Background(), {});
  ASSERT_TRUE(second);
  EXPECT_EQ(first->certificate(), second->certificate());
  EXPECT_EQ(first->key(), second->key());
  EXPECT_EQ(first->key().size(), 32u);
  auto opened = crypto::DecodePKCS12(first->certificate(), first->key());
  ASSERT_TRUE(opened) << opened.error().Message();
  EXPECT_NE(opened->cert_pem.find("BEGIN CERTIFICATE"), std::string::npos);
}

TEST_F(HomeServiceTest, AFailedKeystoreFailsEveryCallAsInternal) {
  deps_.CertPEM = "not a certificate";
  Start();
  auto client = Client();
  for (int i = 0; i < 2; ++i) {
    auto r = client->GetCertificate(Context::Background(), {});
    ASSERT_FALSE(r);
    EXPECT_EQ(rpc::CodeOf(r.error()), rpc::Code::kInternal);
    EXPECT_NE(r.error().Message().find("no certificate in PEM bundle"), std::string::npos)
        << r.error().Message();
  }
}

TEST_F(HomeServiceTest, OtherProtocolsAndUnknownProcedures) {
  Start();
  net::Headers json;
  json.Set("Content-Type", "application/json");
  auto connect_json = Call("POST", "/proto.AgentHomeService/performHandshake", json,
                           net::HttpVersion::kHttp1, R"({"serverPort":"1234"})");
  EXPECT_EQ(connect_json.status, 200);
  EXPECT_NE(connect_json.body.find(R"("httpsPort":"8585")"), std::string::npos)
      << connect_json.body;
  EXPECT_NE(connect_json.body.find(R"("skiffServerPort":"1234")"), std::string::npos);

  // gRPC-Web: one length-prefixed message (an empty Empty), then the trailer frame in the body.
  net::Headers web;
  web.Set("Content-Type", "application/grpc-web+proto");
  auto grpc_web = Call("POST", "/proto.AgentHomeService/getHealthStatus", web,
                       net::HttpVersion::kHttp1, std::string("\0\0\0\0\0", 5));
  EXPECT_EQ(grpc_web.status, 200);
  EXPECT_NE(grpc_web.body.find("grpc-status: 0\r\n"), std::string::npos) << grpc_web.body;

  net::Headers grpc;
  grpc.Set("Content-Type", "application/grpc");
  grpc.Set("TE", "trailers");
  auto over_h2 = Call("POST", "/proto.AgentHomeService/getHealthStatus", grpc,
                      net::HttpVersion::kAuto, std::string("\0\0\0\0\0", 5));
  EXPECT_EQ(over_h2.status, 200);
  EXPECT_EQ(over_h2.headers.GetOr("Content-Type"), "application/grpc");

  auto unknown =
      Call("POST", "/proto.AgentHomeService/noSuchProcedure", json, net::HttpVersion::kAuto, "{}");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, "404 page not found\n");
}

TEST(HomeServerTest, HandshakeAndCertificateRefuseCallersOffThisMachine) {
  Deps deps;
  deps.Identity = identity::New();
  HomeServer server(deps);
  for (const char* remote : {"192.168.1.20:4000", "[fe80::1]:4000", "10.0.0.1:1"}) {
    net::Request req;
    req.remote_addr = remote;
    rpc::ServerCall call(Context::Background(), req, "/proto.AgentHomeService/performHandshake",
                         rpc::Protocol::kConnect);
    auto hs = server.PerformHandshake(call, proto::SkiffDetails());
    ASSERT_FALSE(hs);
    EXPECT_EQ(rpc::CodeOf(hs.error()), rpc::Code::kPermissionDenied) << remote;
    auto cert = server.GetCertificate(call, {});
    ASSERT_FALSE(cert);
    EXPECT_EQ(rpc::CodeOf(cert.error()), rpc::Code::kPermissionDenied) << remote;
    // Health answers every caller.
    EXPECT_TRUE(server.GetHealthStatus(call, {}));
  }
}

}  // namespace
}  // namespace corvalt::client::control
