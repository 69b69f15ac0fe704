#include "corvalt-client/internal/dispatch/result/result.h"
#include "foundation/json/nlohmann.h"

#include <gtest/gtest.h>

namespace corvalt::client::dispatch::result {
namespace {

struct Call {
  std::string kind;
  int64_t id;
  std::string token;
  std::string message;
  bool has_deadline;
  bool operator==(const Call&) const = default;
};

class RecordingFailer final : public Failer {
 public:
  Status FailEnvironmentResult(const Context& ctx, int64_t id, std::string_view token,
                               std::string_view message) override {
    calls.push_back(
        {"FAILURE", id, std::string(token), std::string(message), ctx.Deadline().has_value()});
    return error ? Fail(*error) : Ok();
  }
  Status StopEnvironmentResult(const Context& ctx, int64_t id, std::string_view token,
                               std::string_view message) override {
    calls.push_back(
        {"STOPPED", id, std::string(token), std::string(message), ctx.Deadline().has_value()});
    return error ? Fail(*error) : Ok();
  }
  std::vector<Call> calls;
  std::optional<Error> error;
};

struct Capture {
  std::shared_ptr<log::MemorySink> sink = std::make_shared<log::MemorySink>();
  log::Logger logger{
      log::LoggerOptions{.outputs = {log::Output{log::NewJsonEncoder({.caller = false}), sink,
                                                 log::AtomicLevel(log::Level::kDebug)}}}};
  // "level msg" of every entry.
  std::vector<std::string> Lines() const {
    std::vector<std::string> out;
    for (const auto& line : sink->Lines()) {
      auto e = nlohmann::json::parse(line);
      out.push_back(e["level"].get<std::string>() + " " + e["msg"].get<std::string>() + " " +
                    e.value("exec_uuid", "") + " " + e.value("error", ""));
    }
    return out;
  }
};

TEST(BackstopTest, WhatEachPostSendsAndLogs) {
  struct Case {
    std::string name;
    std::function<void(Failer*, const log::Logger&)> post;
    std::vector<Call> calls;
    std::vector<std::string> log;
  };
  const Case cases[] = {
      {"exited with a cause",
       [](Failer* f, const log::Logger& l) {
         PostExecutorFailure(f, "agent-token", "4711", Error::New("exit status 3"), l);
       },
       {{"FAILURE", 4711, "agent-token", "executor exited without posting a result: exit status 3",
         true}},
       {"info backstop: posted failure result 4711 "}},
      {"exited without a cause",
       [](Failer* f, const log::Logger& l) {
         PostExecutorFailure(f, "agent-token", "-2", std::nullopt, l);
       },
       {{"FAILURE", -2, "agent-token", "executor exited without posting a result", true}},
       {"info backstop: posted failure result -2 "}},
      {"stopped with a reason",
       [](Failer* f, const log::Logger& l) {
         PostAbort(f, "agent-token", "17", "Device disconnected during execution.", l);
       },
       {{"FAILURE", 17, "agent-token", "Device disconnected during execution.", true}},
       {"info backstop: posted failure result 17 "}},
      {"debug run",
       [](Failer* f, const log::Logger& l) { PostDebugStop(f, "agent-token", "18", l); },
       {{"STOPPED", 18, "agent-token", "Debug session stopped.", true}},
       {"info backstop: posted debug-stop result 18 "}},
      {"unregistered: nothing, not even a line",
       [](Failer* f, const log::Logger& l) { PostDebugStop(f, "", "18", l); },
       {},
       {}},
      {"no failer",
       [](Failer*, const log::Logger& l) {
         PostExecutorFailure(nullptr, "agent-token", "1", std::nullopt, l);
       },
       {},
       {}},
      {"a session id is no environment result",
       [](Failer* f, const log::Logger& l) { PostAbort(f, "agent-token", "session-3", "gone", l); },
       {},
       {"warn backstop: exec uuid is not an environment-result id session-3 "}},
      {"out of range",
       [](Failer* f, const log::Logger& l) {
         PostAbort(f, "agent-token", "99999999999999999999", "gone", l);
       },
       {},
       {"warn backstop: exec uuid is not an environment-result id 99999999999999999999 "}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingFailer f;
    Capture cap;
    c.post(&f, cap.logger);
    EXPECT_EQ(f.calls, c.calls);
    EXPECT_EQ(cap.Lines(), c.log);
  }
}

TEST(BackstopTest, AFailedPostIsLoggedAndReturns) {
  RecordingFailer f;
  f.error = Error::New("rejected credential");
  Capture cap;
  PostAbort(&f, "agent-token", "5", "why", cap.logger);
  EXPECT_EQ(f.calls.size(), 1u);
  EXPECT_EQ(cap.Lines(),
            std::vector<std::string>{"warn backstop: could not post result 5 rejected credential"});
}

}  // namespace
}  // namespace corvalt::client::dispatch::result
