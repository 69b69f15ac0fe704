// Test helper: runs testdata/http_peer.js under Node and learns its port.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "foundation/json/nlohmann.h"
#include "foundation/os/process.h"
#include "testing/support/temp_dir.h"

namespace corvalt::net::testing {

inline std::filesystem::path SourceDir() {
  // Without the variable, paths are relative to the working directory, so the test must then run
  // from the root of the source tree.
  const char* dir = std::getenv("CORVALT_SOURCE_DIR");
  return dir ? std::filesystem::path(dir) : std::filesystem::path(".");
}

class NodePeer {
 public:
  // Starts the peer in `mode` ("h1", "h2c", "tls", "proxy"); extra arguments follow the mode.
  static std::unique_ptr<NodePeer> Start(const std::string& mode,
                                         std::vector<std::string> extra = {}) {
    os::ProcessOptions opts;
    opts.program = "node";
    opts.args = {(SourceDir() / "foundation/net/testdata/http_peer.js").string(), mode};
    opts.args.insert(opts.args.end(), extra.begin(), extra.end());
    // The pipe to the peer's stdin stays open while the object lives; the destructor closes it
    // before it kills the process.
    opts.stdin_mode = os::Stdio::kPipe;
    opts.stdout_mode = os::Stdio::kPipe;
    auto proc = os::Process::Start(opts);
    if (!proc) {
      ADD_FAILURE() << "start node peer: " << proc.error().Message();
      return nullptr;
    }
    // Ownership passes to the NodePeer before anything is read, so each early return below also
    // kills and reaps the process. The constructor is private, which rules out make_unique.
    auto peer = std::unique_ptr<NodePeer>(new NodePeer(std::move(*proc)));
    os::LineReader lines(*peer->proc_->Stdout(), 4096);
    // Waits for the peer's first line of output, a JSON object whose "port" is a number, for
    // example {"port": 4711}.
    auto line = lines.Next();
    if (!line || !*line) {
      ADD_FAILURE() << "node peer " << mode << " printed no port";
      return nullptr;
    }
    // A line that is not such JSON throws here, and unwinding destroys the peer.
    peer->port_ = nlohmann::json::parse(**line).at("port").get<int>();
    return peer;
  }

  ~NodePeer() {
    if (proc_->Stdin()) proc_->Stdin()->Close();
    (void)proc_->Kill();
    (void)proc_->Wait();
  }

  int Port() const { return port_; }
  std::string Url(const std::string& scheme, const std::string& path) const {
    return scheme + "://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  explicit NodePeer(std::unique_ptr<os::Process> proc) : proc_(std::move(proc)) {}
  std::unique_ptr<os::Process> proc_;
  int port_ = 0;
};

// A self-signed certificate for 127.0.0.1 made with the openssl tool, in a fresh folder that
// goes away with the object.
struct TestCert {
  ::corvalt::testing::TempDir dir{"corvalt-net-test"};
  // Both paths lie inside `dir` and stop being valid when it is removed.
  std::filesystem::path cert, key;

  // Returns an object even when openssl fails: the paths are set but the files may not exist, and
  // the failure is recorded in the running test.
  static TestCert Make() {
    TestCert c;
    c.cert = c.dir / "cert.pem";
    c.key = c.dir / "key.pem";
    os::ProcessOptions opts;
    opts.program = "openssl";
    // -nodes leaves the key unencrypted, so it loads without a passphrase. The address is also
    // given as a subjectAltName, since that is where TLS clients look for an IP address.
    opts.args = {"req",
                 "-x509",
                 "-newkey",
                 "ec",
                 "-pkeyopt",
                 "ec_paramgen_curve:prime256v1",
                 "-nodes",
                 "-keyout",
                 c.key.string(),
                 "-out",
                 c.cert.string(),
                 "-days",
                 "2",
                 "-subj",
                 "/CN=127.0.0.1",
                 "-addext",
                 "subjectAltName=IP:127.0.0.1"};
    opts.stdout_mode = os::Stdio::kNull;
    opts.stderr_mode = os::Stdio::kNull;
    auto proc = os::Process::Start(opts);
    if (!proc) {
      ADD_FAILURE() << "start openssl: " << proc.error().Message();
      return c;
    }
    auto st = (*proc)->Wait();
    EXPECT_TRUE(st && st->Success()) << "openssl req failed";
    return c;
  }
};

}  // namespace corvalt::net::testing
