#include "corvalt-agent/internal/module/module.h"
#include "foundation/json/nlohmann.h"

#include <gtest/gtest.h>

namespace corvalt::agent::module {
namespace {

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

  bool Enabled() const override { return enabled_; }
  std::string Name() const override { return name_; }
  Status Start(const Context&) override {
    journal_.push_back("start " + name_);
    if (start_error_) return Fail(*start_error_);
    return Ok();
  }
  Status Stop(const Context& ctx) override {
    journal_.push_back("stop " + name_);
    deadline_seen_ = ctx.Deadline().has_value();
    if (stop_error_) return Fail(*stop_error_);
    return Ok();
  }
  bool deadline_seen_ = false;

 private:
  std::string name_;
  std::vector<std::string>& journal_;
  bool enabled_;
  std::optional<Error> start_error_;
  std::optional<Error> stop_error_;
};

class ModuleRegistryTest : public ::testing::Test {
 protected:
  std::shared_ptr<log::MemorySink> sink_ = std::make_shared<log::MemorySink>();
  Registry registry_{log::Logger(
      log::LoggerOptions{.outputs = {log::Output{log::NewJsonEncoder({.caller = false}), sink_,
                                                 log::AtomicLevel(log::Level::kDebug)}}})};
  std::vector<std::string> journal_;

  std::vector<std::string> Messages() const {
    std::vector<std::string> out;
    for (const auto& line : sink_->Lines()) {
      auto j = nlohmann::json::parse(line);
      std::string entry = j["msg"].get<std::string>();
      if (j.contains("module")) {
        entry += ' ';
        entry += j["module"].get<std::string>();
      }
      out.push_back(std::move(entry));
    }
    return out;
  }
};

TEST_F(ModuleRegistryTest, StartsInOrderStopsInReverseOnce) {
  registry_.Register(std::make_shared<FakeModule>("api-step-sidecar", journal_));
  registry_.Register(std::make_shared<FakeModule>("http-server", journal_));
  registry_.Register(nullptr);
  ASSERT_TRUE(registry_.StartAll(Context::Background()));
  auto stop_ctx = Context::Background().WithTimeout(std::chrono::seconds(30));
  registry_.StopAll(stop_ctx.ctx);
  registry_.StopAll(stop_ctx.ctx);
  EXPECT_EQ(journal_, (std::vector<std::string>{"start api-step-sidecar", "start http-server",
                                                "stop http-server", "stop api-step-sidecar"}));
  EXPECT_EQ(Messages(), (std::vector<std::string>{
                            "starting module api-step-sidecar", "starting module http-server",
                            "stopping module http-server", "stopping module api-step-sidecar"}));
}

TEST_F(ModuleRegistryTest, FailedStartRollsBackNewestFirstAndStartsNothingLater) {
  auto boom = Error::New("port in use");
  registry_.Register(std::make_shared<FakeModule>("a", journal_));
  registry_.Register(std::make_shared<FakeModule>("b", journal_));
  registry_.Register(std::make_shared<FakeModule>("c", journal_, true, boom));
  registry_.Register(std::make_shared<FakeModule>("d", journal_));
  auto st = registry_.StartAll(Context::Background());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "starting module \"c\": port in use");
  EXPECT_TRUE(st.error().Is(boom));
  EXPECT_EQ(journal_,
            (std::vector<std::string>{"start a", "start b", "start c", "stop b", "stop a"}));
  // The rollback emptied the started list: a later stop does nothing.
  registry_.StopAll(Context::Background());
  EXPECT_EQ(journal_.size(), 5u);
}

TEST_F(ModuleRegistryTest, DisabledModuleIsNeverStartedOrStopped) {
  registry_.Register(std::make_shared<FakeModule>("off", journal_, false));
  registry_.Register(std::make_shared<FakeModule>("on", journal_));
  ASSERT_TRUE(registry_.StartAll(Context::Background()));
  registry_.StopAll(Context::Background());
  EXPECT_EQ(journal_, (std::vector<std::string>{"start on", "stop on"}));
  auto msgs = Messages();
  EXPECT_EQ(std::count(msgs.begin(), msgs.end(), "module disabled, skipping off"), 1);
}

TEST_F(ModuleRegistryTest, StopFailureIsLoggedAndTheRestStillStop) {
  auto a = std::make_shared<FakeModule>("a", journal_);
  registry_.Register(a);
  registry_.Register(
      std::make_shared<FakeModule>("b", journal_, true, std::nullopt, Error::New("stuck")));
  ASSERT_TRUE(registry_.StartAll(Context::Background()));
  auto stop_ctx = Context::Background().WithTimeout(std::chrono::seconds(30));
  registry_.StopAll(stop_ctx.ctx);
  EXPECT_EQ(journal_, (std::vector<std::string>{"start a", "start b", "stop b", "stop a"}));
  EXPECT_TRUE(a->deadline_seen_);
  bool warned = false;
  for (const auto& line : sink_->Lines()) {
    auto j = nlohmann::json::parse(line);
    if (j["msg"] == "module stop failed") {
      warned = true;
      EXPECT_EQ(j["level"], "warn");
      EXPECT_EQ(j["module"], "b");
      EXPECT_EQ(j["error"], "stuck");
    }
  }
  EXPECT_TRUE(warned);
}

}  // namespace
}  // namespace corvalt::agent::module
