#include "corvalt-client/internal/ios/cli.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "foundation/os/process.h"
#include "testing/fakes/ios/fake_ios.h"

namespace corvalt::client::ios {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

json Out(std::string stdout_text, std::string stderr_text, int code) {
  json out = json::array();
  if (!stdout_text.empty()) out.push_back({"stdout", stdout_text});
  if (!stderr_text.empty()) out.push_back({"stderr", stderr_text});
  return {{"out", out}, {"exit", code}};
}

// Pieces written in this order.
json Pieces(std::vector<std::pair<std::string, std::string>> pieces, int code = 0) {
  json out = json::array();
  for (auto& [stream, text] : pieces) out.push_back(json::array({stream, text}));
  return {{"out", out}, {"exit", code}};
}

std::shared_ptr<CLI> MustCLI(const testing::FakeIOS& fake) {
  auto cli = NewCLI(fake.Root());
  EXPECT_TRUE(cli.has_value());
  return cli ? *cli : nullptr;
}

TEST(NewCLITest, FindsTheToolAndTheOptionalMounter) {
  testing::FakeIOS fake;
  auto cli = MustCLI(fake);
  EXPECT_EQ(cli->Binary(), fake.Root() + "/ios/ios");
  EXPECT_EQ(cli->ImageMounter(), "");  // no libimobiledevice folder: no error either
  auto mounter = fake.InstallMounter();
  EXPECT_EQ(MustCLI(fake)->ImageMounter(), mounter);

  testing::TempDir empty;
  auto missing = NewCLI(empty.path());
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Is(kErrCLINotFound));
  EXPECT_EQ(missing.error().Message(), "go-ios binary not found at " + empty.path() + "/ios/ios");
}

TEST(CLIRunTest, OutputsAndExitCodes) {
  testing::FakeIOS fake;
  fake.SetRules({
      {{"match", "ios out-fail"}, {"seq", {Out("printed\n", "", 1)}}},
      {{"match", "ios err-only"}, {"seq", {Out("", "complaint\n", 0)}}},
      {{"match", "ios both"},
       {"seq", {Pieces({{"stdout", "a\n"}, {"stderr", "b\n"}, {"stdout", "c\n"}})}}},
  });
  auto cli = MustCLI(fake);
  const Context ctx = Context::Background();

  auto r = cli->RunWithTimeout(ctx, 5s, {"out-fail"});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "ios out-fail: exit status 1");
  auto c = cli->RunCombined(ctx, 5s, {"out-fail"});
  EXPECT_EQ(c.output, "printed\n");
  ASSERT_FALSE(c.status.has_value());
  EXPECT_EQ(c.status.error().Message(), "exit status 1");

  r = cli->RunWithTimeout(ctx, 5s, {"err-only"});
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(*r, "");

  c = cli->RunCombined(ctx, 5s, {"both"});
  EXPECT_TRUE(c.status.has_value());
  EXPECT_EQ(c.output, "a\nb\nc\n");
  r = cli->Run(ctx, {"both"});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, "a\nc\n");
}

TEST(CLIRunTest, OutputPastTheBoundFailsTheRun) {
  struct Case {
    std::string name;
    std::string script;
    bool too_large;
  };
  const std::string bound = std::to_string(kMaxRunOutput);
  const std::vector<Case> cases = {
      {"at the bound", "head -c " + bound + " /dev/zero", false},
      {"one byte past, then a clean exit", "head -c " + bound + " /dev/zero; printf x", true},
      // A tool that never stops writing is stopped at the bound, long before its time is up.
      {"endless", "exec yes", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = RunProgram(Context::Background(), 10min, {.program = "sh", .args = {"-c", c.script}},
                        Capture::kStdout);
    EXPECT_EQ(r.output.size(), kMaxRunOutput);
    if (c.too_large) {
      ASSERT_FALSE(r.status.has_value());
      EXPECT_TRUE(r.status.error().Is(os::kErrOutputTooLarge)) << r.status.error().Message();
      EXPECT_EQ(r.status.error().Message(), "output too large: more than " + bound + " bytes");
    } else {
      EXPECT_TRUE(r.status.has_value()) << r.status.error().Message();
    }
  }
}

// The pid of the last call of the fake.
int LastPid(const testing::FakeIOS& fake) {
  auto calls = fake.Calls();
  return calls.empty() ? 0 : calls.back()["pid"].get<int>();
}

TEST(CLIRunTest, TimeOutAndCancelKillTheTool) {
  testing::FakeIOS fake;
  fake.SetRules(
      {{{"match", "ios hang"}, {"seq", {{{"out", {{"stdout", "partial\n"}}}, {"hold", true}}}}}});
  auto cli = MustCLI(fake);

  auto start = SteadyClock::now();
  auto r = cli->RunWithTimeout(Context::Background(), 300ms, {"hang"});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "ios hang: signal: killed");
  EXPECT_LT(SteadyClock::now() - start, 10s);
  EXPECT_FALSE(os::ProcessExists(LastPid(fake)));

  auto caller = Context::Background().WithCancel();
  const size_t before = fake.Calls().size();
  std::thread canceller([&] {
    // Cancel once the tool runs, so the kill (not a refused start) is what ends it.
    while (fake.Calls().size() <= before) std::this_thread::sleep_for(10ms);
    caller.cancel();
  });
  auto c = cli->RunCombined(caller.ctx, 60s, {"hang"});
  canceller.join();
  EXPECT_FALSE(c.status.has_value());
  EXPECT_FALSE(os::ProcessExists(LastPid(fake)));
}

TEST(CLIStreamTest, BothOutputsThroughOnePipeUntilTheEnd) {
  testing::FakeIOS fake;
  fake.SetRules(
      {{{"match", "ios listen"}, {"seq", {Pieces({{"stdout", "one\n"}, {"stderr", "two\n"}})}}},
       {{"match", "ios forever"}, {"seq", {{{"hold", true}}}}}});
  auto cli = MustCLI(fake);
  auto s = cli->Stream(Context::Background(), {"listen"});
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  os::LineReader lines((*s)->Output(), 1 << 20);
  std::vector<std::string> got;
  while (auto l = lines.Next()) {
    if (!*l) break;
    got.push_back(**l);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"one", "two"}));
  EXPECT_TRUE((*s)->Wait()->Success());

  // Ending the context ends the program and the reading.
  auto ctx = Context::Background().WithCancel();
  auto f = cli->Stream(ctx.ctx, {"forever"});
  ASSERT_TRUE(f.has_value());
  std::thread stopper([&] {
    std::this_thread::sleep_for(100ms);
    ctx.cancel();
  });
  char buf[64];
  while (true) {
    auto n = (*f)->Output().Read(buf, sizeof buf);
    if (!n || *n == 0) break;
  }
  stopper.join();
  EXPECT_FALSE((*f)->Wait()->Success());

  // A program that cannot start.
  std::filesystem::remove(fake.Root() + "/ios/ios");
  auto bad = cli->Stream(Context::Background(), {"listen"});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message().rfind("start ios listen: ", 0), 0u) << bad.error().Message();
}

TEST(ProbeTest, Table) {
  struct Case {
    std::string name;
    json info;     // outcome of "info"
    json display;  // outcome of "info display"
    std::string want_error;
    std::string want_name;
    int64_t want_width;
  };
  const std::string info = R"({"DeviceName":"Pad","ProductType":"iPad8,1","ProductVersion":"17.2",)"
                           R"("CPUArchitecture":"arm64e","Other":[1]})";
  std::vector<Case> cases = {
      {"all", Out(info, "", 0), Out(R"({"width":1170,"height":2532})", "", 0), "", "Pad", 1170},
      {"display fails", Out(info, "", 0), Out("", "no display\n", 1), "", "Pad", 0},
      {"display not JSON", Out(info, "", 0), Out("garbage", "", 0), "", "Pad", 0},
      {"info fails", Out("", "boom\n", 1), Out("{}", "", 0),
       "info: ios --udid U1 info: exit status 1", "", 0},
      {"info not JSON", Out("nope", "", 0), Out("{}", "", 0), "decode info: ", "", 0},
      {"empty info", Out("{}", "", 0), Out("{}", "", 0), "", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeIOS fake;
    fake.SetRules({{{"match", "ios --udid U1 info display"}, {"seq", {c.display}}},
                   {{"match", "ios --udid U1 info"}, {"seq", {c.info}}}});
    auto r = Probe(Context::Background(), *MustCLI(fake), "U1");
    EXPECT_EQ(r.device.UniqueID, "U1");
    EXPECT_EQ(r.device.OSName, "IOS");
    EXPECT_TRUE(r.device.IsOnline);
    EXPECT_TRUE(r.device.IsInitialised);
    EXPECT_FALSE(r.device.IsEmulator);
    EXPECT_EQ(r.device.Name, c.want_name);
    EXPECT_EQ(r.device.ScreenWidth, c.want_width);
    if (c.want_error.empty()) {
      EXPECT_TRUE(r.status.has_value()) << r.status.error().Message();
    } else {
      ASSERT_FALSE(r.status.has_value());
      EXPECT_EQ(r.status.error().Message().rfind(c.want_error, 0), 0u)
          << r.status.error().Message();
    }
    if (c.name == "all") {
      EXPECT_EQ(r.device.ProductModel, "iPad8,1");
      EXPECT_EQ(r.device.OSVersion, "17.2");
      EXPECT_EQ(r.device.ABI, "arm64e");
      EXPECT_EQ(r.device.ScreenHeight, 2532);
    }
  }
}

}  // namespace
}  // namespace corvalt::client::ios
