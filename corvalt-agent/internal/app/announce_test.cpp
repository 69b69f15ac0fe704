// The announcement against a fake of the client's route: what is sent, how the starter's
// certificate is checked, and how each kind of failure comes back.
#include "corvalt-agent/internal/app/announce.h"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "foundation/net/client.h"
#include "foundation/os/host.h"
#include "testing/fakes/announce/fake_announce.h"

namespace corvalt::agent::app {
namespace {

using fakes::FakeAnnounce;
using namespace std::chrono_literals;

// Each row fills the four fields in declaration order: pid, exec_uuid, grpc_port, endpoints. The
// exact text is compared, so a change in member order fails here even where the JSON would mean
// the same.
TEST(EncodeAnnouncementTest, KeepsMemberOrderAndLeavesOutEmptyOnes) {
  struct Case {
    Announcement in;
    std::string out;
  };
  for (const auto& c : std::vector<Case>{
           {{12, "exec-1", 50051, {}}, R"({"pid":12,"exec_uuid":"exec-1","grpc_port":50051})"},
           {{12, "sess-1", 0, {{"recorder-http", 8443}}},
            R"({"pid":12,"exec_uuid":"sess-1","endpoints":{"recorder-http":8443}})"},
           {{12, "e", 7, {{"b", 2}, {"a", 1}}},
            R"({"pid":12,"exec_uuid":"e","grpc_port":7,"endpoints":{"a":1,"b":2}})"},
           {{12, "", 0, {}}, R"({"pid":12,"exec_uuid":""})"},
           {{12, "<&>", 0, {}}, R"({"pid":12,"exec_uuid":"\u003c\u0026\u003e"})"},
       }) {
    EXPECT_EQ(EncodeAnnouncement(c.in), c.out);
  }
}

// SetUp starts a new fake for each test, so Received() holds just that test's requests. Options()
// hands over the fake's CA, without which the TLS check fails, and leaves pid at 0, so this
// process's id is announced.
class AnnounceTest : public ::testing::Test {
 protected:
  void SetUp() override { fake_ = FakeAnnounce::Start().value(); }
  AnnounceOptions Options() const {
    AnnounceOptions o;
    o.ca_file = fake_->CAFile();
    return o;
  }
  std::unique_ptr<FakeAnnounce> fake_;
};

TEST_F(AnnounceTest, RecorderFormCarriesEndpointsAndNoDebuggerPort) {
  auto st = AnnounceEndpoints(Context::Background(), fake_->URL(), "session-9",
                              {{std::string(kRecorderEndpoint), 40123}}, Options());
  ASSERT_TRUE(st) << st.error().Message();
  auto got = fake_->Received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].target, fakes::kAnnouncePath);
  EXPECT_EQ(got[0].content_type, "application/json");
  EXPECT_EQ(got[0].status, 204);
  EXPECT_EQ(got[0].json["pid"], os::CurrentProcessId());
  EXPECT_EQ(got[0].json["exec_uuid"], "session-9");
  EXPECT_EQ(got[0].json["endpoints"], nlohmann::json({{"recorder-http", 40123}}));
  EXPECT_FALSE(got[0].json.contains("grpc_port"));
}

TEST_F(AnnounceTest, ExecutorFormCarriesTheDebuggerPort) {
  auto st = AnnounceToStarter(Context::Background(), fake_->URL(), "exec-1", 50051, Options());
  ASSERT_TRUE(st) << st.error().Message();
  auto got = fake_->Received();
  ASSERT_EQ(got.size(), 1u);
  // The raw body is compared, not the parsed JSON, which pins the member order on the wire too.
  // Doubled braces are fmt's escape for literal ones.
  EXPECT_EQ(got[0].body, fmt::format(R"({{"pid":{},"exec_uuid":"exec-1","grpc_port":50051}})",
                                     os::CurrentProcessId()));
}

TEST_F(AnnounceTest, RepliesOutside2xxAreErrors) {
  fake_->SetMode(FakeAnnounce::Mode::kFail500);
  auto st = AnnounceToStarter(Context::Background(), fake_->URL(), "exec-1", 1, Options());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "starter callback: status 500");

  // The client's own refusal of a bad announcement (no id) is reported the same way.
  fake_->SetMode(FakeAnnounce::Mode::kAccept);
  // The empty id does not stop the call on this side: EncodeAnnouncement writes it as "" and the
  // refusal comes back as the fake's 400.
  auto missing = AnnounceToStarter(Context::Background(), fake_->URL(), "", 1, Options());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "starter callback: status 400");
}

TEST_F(AnnounceTest, RefusedConnectionIsReturnedAsTheTransportError) {
  fake_->SetMode(FakeAnnounce::Mode::kRefuse);
  auto st = AnnounceToStarter(Context::Background(), fake_->URL(), "exec-1", 1, Options());
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(net::kErrConnectionRefused)) << st.error().Message();
}

TEST_F(AnnounceTest, StarterThatNeverAnswersTimesOut) {
  fake_->SetMode(FakeAnnounce::Mode::kHang);
  auto o = Options();
  // PostAnnouncement uses this one value for the connection and for the whole call.
  o.timeout = 300ms;
  auto st = AnnounceToStarter(Context::Background(), fake_->URL(), "exec-1", 1, o);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(net::ErrClientTimeout())) << st.error().Message();
  // One request was received, so the time ran out while waiting for the reply and not while
  // connecting.
  EXPECT_EQ(fake_->Received().size(), 1u);
}

TEST_F(AnnounceTest, CancelledContextEndsTheCall) {
  fake_->SetMode(FakeAnnounce::Mode::kHang);
  auto ctx = Context::Background().WithCancel();
  // The cancel waits until the fake has the request, so that it meets a call in flight and not one
  // that has yet to begin.
  std::thread canceller([&] {
    fake_->WaitFor(1, 60s);
    ctx.cancel();
  });
  auto st = AnnounceToStarter(ctx.ctx, fake_->URL(), "exec-1", 1, Options());
  // Joined before the assertion: a failed ASSERT returns from the test, and destroying a joinable
  // std::thread ends the process.
  canceller.join();
  ASSERT_FALSE(st);
}

TEST_F(AnnounceTest, StarterCertificateMustBeTrusted) {
  // Without the fake's CA the system roots apply, and they do not know it.
  auto st = AnnounceToStarter(Context::Background(), fake_->URL(), "exec-1", 1, {});
  ASSERT_FALSE(st);
  // The handshake fails before the request is sent, so the fake has nothing on record.
  EXPECT_TRUE(fake_->Received().empty());
}

TEST_F(AnnounceTest, ProxyVariablesAreIgnored) {
  // A proxy that would refuse every connection: the call must not go through it.
  for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    ::setenv(name, "http://127.0.0.1:1", 1);
  }
  auto st = AnnounceToStarter(Context::Background(), fake_->URL(), "exec-1", 1, Options());
  // Cleared before the assertion, which may return early and would leave the variables set for
  // later tests in this process.
  for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    ::unsetenv(name);
  }
  ASSERT_TRUE(st) << st.error().Message();
}

TEST(WriteReadyTest, WritesOneLine) {
  std::ostringstream out;
  WriteReady(out);
  EXPECT_EQ(out.str(), "ready\n");
}

}  // namespace
}  // namespace corvalt::agent::app
