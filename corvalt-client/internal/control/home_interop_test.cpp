// The home service called by the reference Connect, gRPC-Web and gRPC clients (connect-node and
// grpc-js from testing/node) over TLS, HTTP/2 and HTTP/1.1.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "corvalt-client/internal/control/home.h"
#include "corvalt-client/internal/control/test_fixture.h"
#include "foundation/os/process.h"
#include "testing/support/node_peers.h"

namespace corvalt::client::control {
namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

TEST_F(ControlServerTest, ReferenceClientsCallTheHomeService) {
  ASSERT_TRUE(corvalt::testing::NodePeersReady());
  deps_.Cfg.StarterPort = 8585;
  deps_.Hostname = "interop-box";
  deps_.CertPEM = certs_.cert_pem;
  deps_.KeyPEM = certs_.key_pem;
  Start();
  auto files = certs_.WriteFiles(dir_.string());
  ASSERT_TRUE(files);

  os::ProcessOptions opts;
  opts.program = "node";
  opts.args = {"home-checks.mjs", "--url=https://localhost:" + std::to_string(server_->Port()),
               "--ca=" + files->ca,
               "--schema=" + Env("CORVALT_BINARY_DIR") + "/proto-models/corvalt.binpb"};
  opts.dir = Env("CORVALT_SOURCE_DIR") + "/testing/node/rpc-peers";
  opts.stdout_mode = os::Stdio::kPipe;
  opts.stderr_mode = os::Stdio::kInherit;
  auto node = os::Process::Start(opts);
  ASSERT_TRUE(node) << node.error().Message();
  os::LineReader lines(*(*node)->Stdout(), 1 << 16);
  int ok = 0;
  for (;;) {
    auto line = lines.Next();
    ASSERT_TRUE(line) << line.error().Message();
    if (!*line) break;
    if ((*line)->rfind("ok ", 0) == 0) {
      ++ok;
    } else {
      ADD_FAILURE() << **line;
    }
  }
  auto status = (*node)->WaitFor(60s);
  ASSERT_TRUE(status && *status);
  EXPECT_TRUE((*status)->Success()) << (*status)->String();
  EXPECT_EQ(ok, 13);  // three procedures over four transports, and grpc-js
}

bool OnPath(const std::string& program) {
  std::string path = Env("PATH");
  for (size_t start = 0; start <= path.size();) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    if (end > start &&
        std::filesystem::exists(std::filesystem::path(path.substr(start, end - start)) / program)) {
      return true;
    }
    start = end + 1;
  }
  return false;
}

// Runs `program` with `args`; its exit status and standard output.
std::pair<bool, std::string> RunTool(std::string program, std::vector<std::string> args) {
  os::ProcessOptions opts;
  opts.program = std::move(program);
  opts.args = std::move(args);
  opts.stdout_mode = os::Stdio::kPipe;
  opts.stderr_mode = os::Stdio::kInherit;
  auto p = os::Process::Start(opts);
  EXPECT_TRUE(p) << p.error().Message();
  if (!p) return {false, ""};
  std::string out;
  os::LineReader lines(*(*p)->Stdout(), 1 << 16);
  for (;;) {
    auto line = lines.Next();
    if (!line || !*line) break;
    out += **line + "\n";
  }
  auto status = (*p)->WaitFor(60s);
  return {status && *status && (*status)->Success(), out};
}

// The keystore of getCertificate opens with OpenSSL (no legacy provider) and Java's keytool.
TEST_F(ControlServerTest, CertificateKeystoreOpensWithOpenSSLAndKeytool) {
  deps_.CertPEM = certs_.cert_pem;
  deps_.KeyPEM = certs_.key_pem;
  HomeServer home(deps_);
  net::Request req;
  req.remote_addr = "127.0.0.1:5000";
  rpc::ServerCall call(Context::Background(), req, "/proto.AgentHomeService/getCertificate",
                       rpc::Protocol::kConnect);
  auto cert = home.GetCertificate(call, {});
  ASSERT_TRUE(cert) << cert.error().Message();
  std::string path = (dir_ / "agent.p12").string();
  {
    std::ofstream f(path, std::ios::binary);
    f << cert->certificate();
  }
  auto [openssl_ok, pem] =
      RunTool("openssl", {"pkcs12", "-in", path, "-passin", "pass:" + cert->key(), "-nodes"});
  EXPECT_TRUE(openssl_ok);
  EXPECT_NE(pem.find("BEGIN CERTIFICATE"), std::string::npos);
  EXPECT_NE(pem.find("BEGIN PRIVATE KEY"), std::string::npos);

  if (!OnPath("keytool")) GTEST_SKIP() << "no keytool on PATH";
  auto [keytool_ok, listing] = RunTool(
      "keytool", {"-list", "-storetype", "PKCS12", "-keystore", path, "-storepass", cert->key()});
  EXPECT_TRUE(keytool_ok) << listing;
  EXPECT_NE(listing.find("PrivateKeyEntry"), std::string::npos) << listing;
}

}  // namespace
}  // namespace corvalt::client::control
