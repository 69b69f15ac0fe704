#include "corvalt-client/internal/identity/identity.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "corvalt-client/internal/httpclient/httpclient.h"
#include "foundation/json/nlohmann.h"
#include "foundation/net/server.h"
#include "foundation/os/host.h"
#include "testing/support/run_program.h"

namespace corvalt::client::identity {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The registration routes of the web application, answered from a script; every request is
// recorded.
class FakeRegistrar {
 public:
  struct Reply {
    int status = 200;
    std::string body;
  };
  struct Seen {
    std::string method;
    std::string path;
    std::string authorization;
    std::string body;
  };

  FakeRegistrar() {
    server_ = std::make_unique<net::Server>(net::ServerOptions{
        .handler = net::MakeHandler([this](net::Request& req, net::ResponseWriter& w) {
          Seen seen{req.method, req.path, req.headers.GetOr("Authorization"),
                    req.body->ReadAll(1 << 20).value_or("")};
          Reply reply{404, "no route"};
          {
            std::lock_guard lock(mu_);
            seen_.push_back(seen);
            auto it = replies_.find(req.method + " " + req.path);
            if (it != replies_.end()) reply = it->second;
          }
          w.Header().Set("Content-Type", "application/json");
          w.WriteHeader(reply.status);
          (void)w.Write(reply.body);
        })});
    EXPECT_TRUE(server_->Start());
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(server_->Port()); }
  void On(const std::string& method_path, Reply reply) {
    std::lock_guard lock(mu_);
    replies_[method_path] = std::move(reply);
  }
  std::vector<Seen> Requests() const {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, Reply> replies_;
  std::vector<Seen> seen_;
  std::unique_ptr<net::Server> server_;
};

constexpr char kAutoPath[] = "POST /api/v1/agent_auto_register";
constexpr char kActivatePath[] = "PUT /api/agents/activate";

class IdentityTest : public ::testing::Test {
 protected:
  IdentityTest() {
    fs::create_directories(dir_.Join("data/config"));
    cfg_.DataDir = dir_.Join("data");
    cfg_.RootDir = "C:\\Program Files\\Corvalt";
    cfg_.ExecutionMode = "go";
    cfg_.AppServerURL = fake_.URL();
    cfg_.AutoRegistrationTitle = "lab-7";
  }

  std::shared_ptr<Service> NewService() {
    auto http = std::make_shared<httpclient::Client>(
        httpclient::Options{.wait = [](const Context&, SteadyClock::duration) { return true; }});
    return New(logger_, webapp::New(cfg_.AppServerURL, http), cfg_);
  }
  std::string PropsPath() const { return dir_.Join("data/config/agent.properties"); }
  void WriteProps(const std::string& text) { std::ofstream(PropsPath()) << text; }
  std::string ReadProps() const {
    std::ifstream in(PropsPath());
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }
  std::vector<std::string> Messages() const {
    std::vector<std::string> out;
    for (const auto& line : sink_->Lines()) {
      auto e = nlohmann::json::parse(line);
      out.push_back(e["level"].get<std::string>() + " " + e["msg"].get<std::string>());
    }
    return out;
  }
  std::string Runtime() const {
    return "agent.mode=go\nagent.root.path=C:\\\\Program Files\\\\Corvalt\nagent.serverUrl=" +
           fake_.URL() + "\n";
  }

  corvalt::testing::TempDir dir_;
  FakeRegistrar fake_;
  config::Config cfg_;
  std::shared_ptr<log::MemorySink> sink_ = std::make_shared<log::MemorySink>();
  log::Logger logger_{
      log::LoggerOptions{.outputs = {log::Output{log::NewJsonEncoder({.caller = false}), sink_,
                                                 log::AtomicLevel(log::Level::kDebug)}}}};
};

TEST_F(IdentityTest, NoFileNoKeyWaitsUnregisteredAndWritesRuntimeKeys) {
  auto id = NewService();
  ASSERT_TRUE(id->Bootstrap(Context::Background()));
  EXPECT_FALSE(id->IsRegistered());
  EXPECT_THAT(fake_.Requests(), IsEmpty());
  EXPECT_THAT(Messages(),
              ElementsAre("warn agent unregistered and no registration key set; awaiting "
                          "registration"));
  EXPECT_EQ(ReadProps(), Runtime());
}

TEST_F(IdentityTest, BootstrapTable) {
  const std::string ok_reply = R"({"uniqueId":"uuid-new","jwtApiKey":"issued-token"})";
  const std::string no_token_reply = R"({"uniqueId":"uuid-new","jwtApiKey":""})";
  struct Case {
    std::string name;
    std::string file;  // agent.properties before the start ("" = none)
    std::string auto_key;
    std::string activation_key;
    std::optional<FakeRegistrar::Reply> auto_reply;
    std::optional<FakeRegistrar::Reply> activate_reply;
    std::string want_err;  // "" = success
    std::vector<std::string> want_calls;
    std::string want_uuid;
    std::string want_token;
  };
  const Case cases[] = {
      {"stored identity in capitals is kept without a call, keys or not",
       "agent.registered=TRUE\nagent.UUID=uuid-old\nagent.jwtApiKey=tok-old\n",
       "auto-key",
       "act-key",
       std::nullopt,
       std::nullopt,
       "",
       {},
       "uuid-old",
       "tok-old"},
      {"registered without a UUID registers again by key",
       "agent.registered=true\nagent.UUID=\n",
       "auto-key",
       "",
       FakeRegistrar::Reply{200, ok_reply},
       std::nullopt,
       "",
       {kAutoPath},
       "uuid-new",
       "issued-token"},
      {"auto-registration keeps the token the web application issues",
       "",
       "auto-key",
       "",
       FakeRegistrar::Reply{200, ok_reply},
       std::nullopt,
       "",
       {kAutoPath},
       "uuid-new",
       "issued-token"},
      {"auto-registration without an issued token keeps the key",
       "",
       "auto-key",
       "",
       FakeRegistrar::Reply{200, no_token_reply},
       std::nullopt,
       "",
       {kAutoPath},
       "uuid-new",
       "auto-key"},
      {"both keys: only auto-registration, and no activation after its failure",
       "",
       "auto-key",
       "act-key",
       FakeRegistrar::Reply{401, "{}"},
       FakeRegistrar::Reply{200, ok_reply},
       "auto-register: webapp rejected credential",
       {kAutoPath},
       "",
       ""},
      {"activation keeps the issued token",
       "",
       "",
       "act-key",
       std::nullopt,
       FakeRegistrar::Reply{200, ok_reply},
       "",
       {kActivatePath},
       "uuid-new",
       "issued-token"},
      {"activation without an issued token keeps the key",
       "",
       "",
       "act-key",
       std::nullopt,
       FakeRegistrar::Reply{200, no_token_reply},
       "",
       {kActivatePath},
       "uuid-new",
       "act-key"},
      {"activation failure",
       "",
       "",
       "act-key",
       std::nullopt,
       FakeRegistrar::Reply{503, "busy"},
       "activate: ",
       {kActivatePath, kActivatePath, kActivatePath},
       "",
       ""},
      {"a reply without uniqueId stores nothing",
       "",
       "auto-key",
       "",
       FakeRegistrar::Reply{200, R"({"jwtApiKey":"t"})"},
       std::nullopt,
       "registration response missing uniqueId",
       {kAutoPath},
       "",
       ""},
      {"an unparseable file",
       "agent.UUID=\\uZZZZ\n",
       "auto-key",
       "",
       std::nullopt,
       std::nullopt,
       "load agent.properties: parse ",
       {},
       "",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(PropsPath());
    if (!c.file.empty()) WriteProps(c.file);
    FakeRegistrar fake;
    cfg_.AppServerURL = fake.URL();
    cfg_.AutoRegistrationKey = c.auto_key;
    cfg_.ActivationKey = c.activation_key;
    if (c.auto_reply) fake.On(kAutoPath, *c.auto_reply);
    if (c.activate_reply) fake.On(kActivatePath, *c.activate_reply);

    auto id = NewService();
    auto st = id->Bootstrap(Context::Background());
    if (c.want_err.empty()) {
      ASSERT_TRUE(st) << st.error().Message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_THAT(st.error().Message(), ::testing::StartsWith(c.want_err));
    }
    std::vector<std::string> calls;
    for (const auto& r : fake.Requests()) calls.push_back(r.method + " " + r.path);
    EXPECT_EQ(calls, c.want_calls);
    EXPECT_EQ(id->UUID(), c.want_uuid);
    EXPECT_EQ(id->JWT(), c.want_token);
    EXPECT_EQ(id->IsRegistered(), !c.want_uuid.empty());
    if (!c.want_uuid.empty() && c.file.empty()) {
      // What the file holds after a registration at this start.
      EXPECT_EQ(ReadProps(), "agent.UUID=" + c.want_uuid + "\nagent.isActive=true\n" +
                                 "agent.jwtApiKey=" + c.want_token + "\n" +
                                 "agent.mode=go\nagent.registered=true\n" +
                                 "agent.root.path=C:\\\\Program Files\\\\Corvalt\n" +
                                 "agent.serverUrl=" + fake.URL() + "\n");
    }
  }
}

TEST_F(IdentityTest, RegistrationRequestCarriesTheKeyAsBearerAndInTheBody) {
  cfg_.AutoRegistrationKey = "auto-key";
  fake_.On(kAutoPath, {200, R"({"uniqueId":"u1","jwtApiKey":""})"});
  ASSERT_TRUE(NewService()->Bootstrap(Context::Background()));
  cfg_.AutoRegistrationKey = "";
  cfg_.ActivationKey = "act-key";
  cfg_.AutoRegistrationTitle = "";
  fake_.On(kActivatePath, {200, R"({"uniqueId":"u2","jwtApiKey":"t2"})"});
  fs::remove(PropsPath());
  ASSERT_TRUE(NewService()->Bootstrap(Context::Background()));

  const std::string host = os::Hostname().value_or("");
  auto reqs = fake_.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].authorization, "Bearer auto-key");
  EXPECT_EQ(reqs[0].body, R"({"title":"lab-7","hostname":")" + host + R"(","os":"linux","arch":")" +
                              HostArch() + R"(","jwtApiKey":"auto-key"})");
  EXPECT_EQ(reqs[1].authorization, "Bearer act-key");
  EXPECT_EQ(reqs[1].body, R"({"hostname":")" + host + R"(","os":"linux","arch":")" + HostArch() +
                              R"(","jwtApiKey":"act-key"})");
  // Keys and tokens stay out of the log.
  for (const auto& line : sink_->Lines()) {
    EXPECT_THAT(line, ::testing::Not(HasSubstr("auto-key")));
    EXPECT_THAT(line, ::testing::Not(HasSubstr("act-key")));
    EXPECT_THAT(line, ::testing::Not(HasSubstr("t2")));
  }
}

TEST_F(IdentityTest, ChangedRuntimeInfoIsRewrittenAndIdentityAndExtraKeysKept) {
  WriteProps(
      "agent.UUID=u1\nagent.jwtApiKey=t1\nagent.registered=true\nagent.isActive=true\n"
      "agent.mode=both\nagent.root.path=D:\\\\old\nagent.serverUrl=https://old\n"
      "skiff.port=9000\n");
  auto id = NewService();
  ASSERT_TRUE(id->Bootstrap(Context::Background()));
  EXPECT_EQ(ReadProps(),
            "agent.UUID=u1\nagent.isActive=true\nagent.jwtApiKey=t1\n"
            "agent.mode=go\nagent.registered=true\n"
            "agent.root.path=C:\\\\Program Files\\\\Corvalt\nagent.serverUrl=" +
                fake_.URL() + "\nskiff.port=9000\n");

  ASSERT_TRUE(id->Deregister());
  EXPECT_EQ(ReadProps(),
            "agent.UUID=\nagent.isActive=false\nagent.jwtApiKey=\n"
            "agent.mode=go\nagent.registered=false\n"
            "agent.root.path=C:\\\\Program Files\\\\Corvalt\nagent.serverUrl=" +
                fake_.URL() + "\nskiff.port=9000\n");
  // Then what that means for the user: the machine goes quiet until it registers again.
  const auto said = Messages();
  ASSERT_GE(said.size(), 2u);
  EXPECT_EQ(said[said.size() - 2], "warn agent deregistered");
  EXPECT_THAT(said.back(), HasSubstr("warn the web application no longer knows this machine: no "
                                     "heartbeat, run poll or push stream until it is registered "
                                     "again"));

  ASSERT_TRUE(id->Register("u9", "t9"));
  EXPECT_TRUE(id->IsRegistered());
  EXPECT_TRUE(id->IsActive());
  EXPECT_EQ(Messages().back(), "info agent registered");
  EXPECT_THAT(ReadProps(), HasSubstr("agent.UUID=u9\n"));
  EXPECT_THAT(ReadProps(), HasSubstr("skiff.port=9000\n"));
  EXPECT_FALSE(id->Register("", "t"));
  EXPECT_EQ(id->UUID(), "u9");
}

// A registration that cannot be saved would be gone at the next start: memory keeps what the
// file holds, so the process never acts registered on it.
TEST_F(IdentityTest, UnsavableIdentityIsNotTakenInMemory) {
  fs::remove_all(dir_.Join("data/config"));  // the identity never makes its folder
  cfg_.ActivationKey = "act-key";
  fake_.On(kActivatePath, {200, R"({"uniqueId":"u1","jwtApiKey":"t1"})"});
  auto id = NewService();
  auto st = id->Bootstrap(Context::Background());
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(), ::testing::StartsWith("persist agent.properties: "));
  EXPECT_FALSE(id->IsRegistered());
  EXPECT_FALSE(id->IsActive());
  EXPECT_EQ(id->UUID(), "");
  EXPECT_EQ(id->JWT(), "");
  EXPECT_THAT(Messages(),
              ::testing::Contains("debug refresh agent.properties runtime info failed"));
  EXPECT_THAT(Messages(), ::testing::Not(::testing::Contains("info agent registered")));
  EXPECT_FALSE(fs::exists(dir_.Join("data/config")));

  // A new registration that cannot be saved leaves the saved one in place, in memory too.
  fs::create_directories(dir_.Join("data/config"));
  ASSERT_TRUE(id->Register("u1", "t1"));
  fs::remove_all(dir_.Join("data/config"));
  std::ofstream(dir_.Join("data/config")) << "not a folder";
  ASSERT_FALSE(id->Register("u2", "t2"));
  EXPECT_EQ(id->UUID(), "u1");
  EXPECT_EQ(id->JWT(), "t1");
  EXPECT_TRUE(id->IsRegistered());
  fs::remove(dir_.Join("data/config"));

  auto dereg = id->Deregister();
  ASSERT_FALSE(dereg);
  EXPECT_THAT(dereg.error().Message(), ::testing::StartsWith("persist deregistration: "));
  EXPECT_FALSE(id->IsRegistered());
  EXPECT_EQ(id->UUID(), "");
}

TEST_F(IdentityTest, ConcurrentDeregistrationsLeaveOneWholeFile) {
  WriteProps("agent.UUID=u1\nagent.jwtApiKey=t1\nagent.registered=true\nagent.isActive=true\n");
  auto id = NewService();
  ASSERT_TRUE(id->Bootstrap(Context::Background()));
  for (int round = 0; round < 20; ++round) {
    ASSERT_TRUE(id->Register("u1", "t1"));
    std::vector<std::jthread> tasks;
    for (int i = 0; i < 2; ++i) {
      tasks.emplace_back([&id] { EXPECT_TRUE(id->Deregister()); });
    }
    tasks.clear();
    EXPECT_EQ(ReadProps(),
              "agent.UUID=\nagent.isActive=false\nagent.jwtApiKey=\n"
              "agent.mode=go\nagent.registered=false\n"
              "agent.root.path=C:\\\\Program Files\\\\Corvalt\nagent.serverUrl=" +
                  fake_.URL() + "\n");
    EXPECT_FALSE(fs::exists(PropsPath() + ".tmp"));
  }
}

}  // namespace
}  // namespace corvalt::client::identity
