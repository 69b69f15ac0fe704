/*
 * Runs the client against real redis-server processes on the loopback address, over plain TCP or
 * over TLS with generated certificates. Each test starts its own server and takes the client
 * options from it, changing only what the case is about. Together they cover the commands, the
 * pool's recovery after a restart, cancellation, and failures of authentication and certificate
 * checks, including that passwords stay out of error texts.
 */
#include "foundation/redis/client.h"

#include <gtest/gtest.h>

#include <thread>

#include "foundation/net/testing/test_certs.h"
#include "foundation/redis/testing/redis_server.h"

namespace corvalt::redis {
namespace {

using testing::RedisServer;
using testing::ServerOptions;
using namespace std::chrono_literals;

constexpr char kPassword[] = "s3cret-pass";

// Owns the server process, so it has to stay alive as long as a client uses the options.
struct Setup {
  std::unique_ptr<RedisServer> server;
  Options client_options;
};

// A TLS server with a password and client options that trust its throwaway CA.
Setup StartTlsServer() {
  auto certs = net::testing::GenerateTestCerts();
  // EXPECT and not ASSERT, because ASSERT returns without a value and does not compile in a
  // function that returns one.
  EXPECT_TRUE(certs) << certs.error().Message();
  ServerOptions so;
  so.password = kPassword;
  so.tls = true;
  so.cert_pem = certs->cert_pem;
  so.key_pem = certs->key_pem;
  auto server = RedisServer::Start(so);
  EXPECT_TRUE(server) << server.error().Message();
  Setup s{std::move(*server), {}};
  s.client_options = s.server->ClientOptions();
  // ClientOptions leaves ca_pem empty, which would mean the system's roots, and those do not know
  // this CA.
  s.client_options.ca_pem = certs->ca_cert_pem;
  return s;
}

Context Timeout(std::chrono::milliseconds d) { return Context::Background().WithTimeout(d).ctx; }

TEST(RedisClientTest, CommandsOverTlsWithPassword) {
  auto s = StartTlsServer();
  Client c(s.client_options);
  auto ctx = Timeout(10s);
  ASSERT_TRUE(c.Ping(ctx)) << c.Ping(ctx).error().Message();

  // The explicit length of 3 matters: built from the bare literal, the string would end at the NUL
  // and hold just "a".
  auto id = c.XAdd(ctx, "st", 0, {{"data", std::string("a\0b", 3)}});
  ASSERT_TRUE(id) << id.error().Message();
  // "+" and "-" are the highest and lowest possible ids, so a count of 1 gives the newest entry.
  auto last = c.XRevRange(ctx, "st", "+", "-", 1);
  ASSERT_TRUE(last);
  ASSERT_EQ(last->size(), 1u);
  EXPECT_EQ((*last)[0].id, *id);
  ASSERT_NE((*last)[0].Field("data"), nullptr);
  EXPECT_EQ(*(*last)[0].Field("data"), std::string("a\0b", 3));  // binary-safe

  ASSERT_TRUE(c.SetEx(ctx, "owner", "pod-a", 30s));
  auto ttl = c.Do(ctx, {"TTL", "owner"});
  ASSERT_TRUE(ttl);
  // TTL answers -1 for a key without expiry and -2 for a missing key, so a positive value proves
  // that SetEx set one.
  EXPECT_GT(ttl->integer, 0);
  EXPECT_LE(ttl->integer, 30);
  auto expired = c.Expire(ctx, "st", 30s);
  ASSERT_TRUE(expired);
  EXPECT_TRUE(*expired);
  auto missing = c.Expire(ctx, "no-such-stream", 30s);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
}

TEST(RedisClientTest, ScriptFallsBackToEvalThenRunsBySha) {
  auto server = RedisServer::Start({});
  ASSERT_TRUE(server) << server.error().Message();
  Client c((*server)->ClientOptions());
  auto ctx = Timeout(10s);
  Script script("return #KEYS + tonumber(ARGV[1])");
  auto exists = c.Do(ctx, {"SCRIPT", "EXISTS", script.Sha1()});
  ASSERT_TRUE(exists);
  // SCRIPT EXISTS answers with an array holding one 0 or 1 per digest.
  EXPECT_EQ(exists->elements.at(0).integer, 0);  // unknown before the first run
  auto r = c.RunScript(ctx, script, {"a", "b"}, {"5"});
  ASSERT_TRUE(r) << r.error().Message();
  // Two keys plus the argument 5.
  EXPECT_EQ(r->integer, 7);
  exists = c.Do(ctx, {"SCRIPT", "EXISTS", script.Sha1()});
  // The EVAL fallback left the script in the server's cache, so the next run succeeds by digest.
  EXPECT_EQ(exists->elements.at(0).integer, 1);
  r = c.RunScript(ctx, script, {"a"}, {"1"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->integer, 2);
}

TEST(RedisClientTest, XReadReturnsNilAfterBlockAndEntriesInOrder) {
  auto server = RedisServer::Start({});
  ASSERT_TRUE(server);
  Client c((*server)->ClientOptions());
  auto ctx = Timeout(10s);
  // The stream does not exist yet, so the server waits the full 50 ms and answers nil.
  auto none = c.XRead(ctx, "ctl", "0-0", 10, 50ms);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(kErrNil));
  ASSERT_TRUE(c.XAdd(ctx, "ctl", 0, {{"action", "pause"}}));
  ASSERT_TRUE(c.XAdd(ctx, "ctl", 0, {{"action", "resume"}, {"x", "1"}}));
  // "0-0" lies before any real id, so both entries come back, oldest first.
  auto got = c.XRead(ctx, "ctl", "0-0", 10, 50ms);
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ(*(*got)[0].Field("action"), "pause");
  EXPECT_EQ(*(*got)[1].Field("action"), "resume");
  EXPECT_EQ(*(*got)[1].Field("x"), "1");
}

TEST(RedisClientTest, ApproximateTrimKeepsStreamNearLimit) {
  auto server = RedisServer::Start({});
  ASSERT_TRUE(server);
  Client c((*server)->ClientOptions());
  auto ctx = Timeout(20s);
  // Trimming is approximate and may leave more than 10 entries, so the test only asks that some of
  // the 500 are gone.
  for (int i = 0; i < 500; ++i) ASSERT_TRUE(c.XAdd(ctx, "trim", 10, {{"data", "x"}}));
  // A max_len of 0 sends no MAXLEN, so all entries have to remain.
  for (int i = 0; i < 500; ++i) ASSERT_TRUE(c.XAdd(ctx, "keep", 0, {{"data", "x"}}));
  auto trimmed = c.Do(ctx, {"XLEN", "trim"});
  auto kept = c.Do(ctx, {"XLEN", "keep"});
  EXPECT_LT(trimmed->integer, 500);
  EXPECT_EQ(kept->integer, 500);
}

TEST(RedisClientTest, CancellationEndsABlockingRead) {
  auto server = RedisServer::Start({});
  ASSERT_TRUE(server);
  Client c((*server)->ClientOptions());
  auto [ctx, cancel] = Context::Background().WithCancel();
  std::jthread canceller([cancel = cancel] {
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  // "$" waits for entries added after the call, and none are. Without the cancel, the read would
  // block for the whole 60 s.
  auto r = c.XRead(ctx, "ctl", "$", 10, 60000ms);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kErrCanceled) ||
              r.error().Message().find("canceled") != std::string::npos)
      << r.error().Message();
}

TEST(RedisClientTest, RecoversAfterServerRestart) {
  auto server = RedisServer::Start({});
  ASSERT_TRUE(server);
  Client c((*server)->ClientOptions());
  auto ctx = Timeout(20s);
  ASSERT_TRUE(c.Ping(ctx));  // leaves a pooled connection that the restart kills
  ASSERT_TRUE((*server)->Restart());
  // The restarted server keeps its port. The first attempt fails on the dead pooled connection,
  // and the second dials a new one.
  auto st = c.Ping(ctx);
  EXPECT_TRUE(st) << st.error().Message();
}

// One way to fail: the password to send, whether the server's CA is trusted, and what the error
// has to mention.
struct FaultCase {
  const char* name;
  bool trust_ca;
  std::string password;
  const char* want;  // part of the error text
};

TEST(RedisClientTest, FaultsFailCleanlyWithoutThePassword) {
  const FaultCase cases[] = {
      {"wrong password", true, "wrong-pass-123", "WRONGPASS"},
      {"no password", true, "", "NOAUTH"},
      {"untrusted certificate", false, kPassword, "certificate verify failed"},
  };
  auto s = StartTlsServer();
  // Each case builds its own Client, so no authenticated connection carries over. A wrong password
  // is refused by AUTH while dialing; with none, AUTH is skipped and PING itself gets NOAUTH.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Options o = s.client_options;
    o.password = tc.password;
    if (!tc.trust_ca) {
      // A separately generated CA, which did not sign the server's certificate.
      auto other = net::testing::GenerateTestCerts();
      o.ca_pem = other->ca_cert_pem;
    }
    Client c(o);
    auto st = c.Ping(Timeout(10s));
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().Message().find(tc.want), std::string::npos) << st.error().Message();
    EXPECT_EQ(st.error().Message().find(kPassword), std::string::npos);
    // Searching for an empty text matches at position 0, so the check would fail for the case
    // without a password.
    if (!tc.password.empty()) {
      EXPECT_EQ(st.error().Message().find(tc.password), std::string::npos);
    }
  }
}

TEST(RedisClientTest, ServerNameMustMatchCertificate) {
  auto certs = net::testing::GenerateTestCerts();
  ASSERT_TRUE(certs);
  // Signed by the CA that the client trusts below, so only the mismatched name and address can
  // make verification fail.
  auto other = net::testing::GenerateLeaf(*certs, "redis.example.test", "10.9.9.9");
  ASSERT_TRUE(other);
  ServerOptions so;
  so.tls = true;
  so.cert_pem = other->cert_pem;
  so.key_pem = other->key_pem;
  auto server = RedisServer::Start(so);
  ASSERT_TRUE(server) << server.error().Message();
  Options o = (*server)->ClientOptions();
  o.ca_pem = certs->ca_cert_pem;
  Client c(o);  // dials 127.0.0.1, which the certificate does not name
  auto st = c.Ping(Timeout(10s));
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("certificate verify failed"), std::string::npos)
      << st.error().Message();
}

TEST(RedisClientTest, ClosedClientRefusesCommands) {
  auto server = RedisServer::Start({});
  ASSERT_TRUE(server);
  Client c((*server)->ClientOptions());
  c.Close();
  // The server is still running: the refusal comes from Do, before any dialing.
  auto st = c.Ping(Timeout(5s));
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(kErrClosed));
}

}  // namespace
}  // namespace corvalt::redis
