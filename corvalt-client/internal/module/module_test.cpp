#include "corvalt-client/internal/module/module.h"
#include "foundation/json/nlohmann.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace corvalt::client::module {
namespace {

using namespace std::chrono_literals;

// Records every start and stop in one shared journal.
class FakeModule final : public Module {
 public:
  FakeModule(std::string name, std::vector<std::string>& journal, bool enabled = true,
             std::optional<Error> start_error = std::nullopt,
             std::optional<Error> stop_error = std::nullopt)
      : name_(std::move(name)),
        journal_(journal),
        enabled_(enabled),
        start_error_(std::move(start_error)),
        stop_error_(std::move(stop_error)) {}

  bool Enabled(const config::Config&, const Capabilities&) const override { return enabled_; }
  std::string Name() const override { return name_; }
  Status Start(const Context&) override {
    journal_.push_back("start " + name_);
    if (start_error_) return Fail(*start_error_);
    return Ok();
  }
  Status Stop(const Context& ctx) override {
    journal_.push_back(ctx.Done() ? "stop " + name_ + " (expired)" : "stop " + name_);
    if (stop_error_) return Fail(*stop_error_);
    return Ok();
  }

 private:
  std::string name_;
  std::vector<std::string>& journal_;
  bool enabled_;
  std::optional<Error> start_error_;
  std::optional<Error> stop_error_;
};

class RegistryTest : public ::testing::Test {
 protected:
  RegistryTest() {
    log_ = log::Logger(
        log::LoggerOptions{.outputs = {log::Output{log::NewJsonEncoder({.caller = false}), sink_,
                                                   log::AtomicLevel(log::Level::kDebug)}}});
  }

  void Add(std::string name, bool enabled = true, std::optional<Error> start_error = std::nullopt,
           std::optional<Error> stop_error = std::nullopt) {
    registry_.Register(std::make_shared<FakeModule>(std::move(name), journal_, enabled,
                                                    std::move(start_error), std::move(stop_error)));
  }

  // "<level> <msg> <module> <error>" per log line.
  std::vector<std::string> Lines() const {
    std::vector<std::string> out;
    for (const auto& line : sink_->Lines()) {
      auto j = nlohmann::json::parse(line);
      std::string entry = j["level"].get<std::string>() + " " + j["msg"].get<std::string>();
      if (j.contains("module")) entry += " " + j["module"].get<std::string>();
      if (j.contains("error")) entry += " " + j["error"].get<std::string>();
      out.push_back(entry);
    }
    return out;
  }

  std::shared_ptr<log::MemorySink> sink_ = std::make_shared<log::MemorySink>();
  log::Logger log_;
  Registry registry_;
  std::vector<std::string> journal_;
};

TEST_F(RegistryTest, StartsEnabledInOrderAndStopsInReverseOnce) {
  Add("dispatcher");
  Add("winappdriver", /*enabled=*/false);
  Add("agent-web");
  ASSERT_TRUE(registry_.StartEnabled(Context::Background(), config::Config(), log_));
  registry_.StopAll(Context::Background(), log_);
  registry_.StopAll(Context::Background(), log_);
  EXPECT_EQ(journal_, (std::vector<std::string>{"start dispatcher", "start agent-web",
                                                "stop agent-web", "stop dispatcher"}));
  EXPECT_EQ(Lines(), (std::vector<std::string>{
                         "info starting module dispatcher", "debug module disabled winappdriver",
                         "info starting module agent-web", "debug module stopped agent-web",
                         "debug module stopped dispatcher"}));
}

TEST_F(RegistryTest, ThirdModuleFailingStopsTheSecondThenTheFirst) {
  Add("one");
  Add("two");
  Add("three", true, Error::New("port busy"));
  Add("four");
  auto st = registry_.StartEnabled(Context::Background(), config::Config(), log_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "start three: port busy");
  EXPECT_EQ(journal_, (std::vector<std::string>{"start one", "start two", "start three", "stop two",
                                                "stop one"}));
  // The roll-back emptied the started list: the orderly stop that follows has nothing to do.
  registry_.StopAll(Context::Background(), log_);
  EXPECT_EQ(journal_.size(), 5u);
}

TEST_F(RegistryTest, FailedStopIsLoggedAndTheOthersStillStopPastTheDeadline) {
  Add("one");
  Add("two", true, std::nullopt, Error::New("still busy"));
  Add("three");
  ASSERT_TRUE(registry_.StartEnabled(Context::Background(), config::Config(), log_));
  auto [expired, cancel] = Context::Background().WithDeadline(SteadyClock::now() - 1s);
  registry_.StopAll(expired, log_);
  cancel();
  EXPECT_EQ(journal_, (std::vector<std::string>{"start one", "start two", "start three",
                                                "stop three (expired)", "stop two (expired)",
                                                "stop one (expired)"}));
  auto lines = Lines();
  EXPECT_EQ(std::vector<std::string>(lines.end() - 3, lines.end()),
            (std::vector<std::string>{"debug module stopped three",
                                      "warn module stop failed two still busy",
                                      "debug module stopped one"}));
}

}  // namespace
}  // namespace corvalt::client::module
