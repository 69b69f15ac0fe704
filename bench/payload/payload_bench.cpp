// Cost of PreparePayload for an Android run with the local Appium server up: read the execution
// JSON, edit webDriverSettings and envSettings, add the shared_resources block, sort the top
// level and write the file. Execution JSON of about 100 KiB and 5 MiB, made of steps with nested
// objects, numbers and strings as the web application sends them. The peak counter is what the
// preparation held at once above what was held before it, as a multiple of the JSON's size.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include "corvalt-client/internal/session/session.h"
#include "testing/support/alloc_peak.h"
#include "testing/support/run_program.h"

namespace corvalt::client::session {
namespace {

class Appium final : public control::AppiumURLProvider {
 public:
  std::string URL() const override { return "http://127.0.0.1:4723"; }
};

std::string ExecutionJson(size_t target) {
  std::string steps;
  for (int i = 0; steps.size() < target; ++i) {
    if (i > 0) steps += ',';
    steps += fmt::format(
        R"j({{"id":{},"type":"NLP_TEXT","action":"Click on <button> \"Submit & go\" #{}",)j"
        R"j("element":{{"locators":[{{"type":"xpath","value":"//div[@id='a{}']/span[2]"}},)j"
        R"j({{"type":"css","value":"div#a{} > span:nth-child(2)"}}],"score":0.{}5,)j"
        R"j("timeout":30000}},"testData":{{"value":"@user{}","masked":false}},)j"
        R"j("retries":[1,2.50,1e3]}})j",
        i, i, i, i, i % 10, i);
  }
  return fmt::format(
      R"({{"environmentResultId":9001,"executionRunId":77,"applicationType":"ANDROID",)"
      R"("agentDeviceUuid":"and-1","runtime":"go",)"
      R"("envSettings":{{"browser":"Chrome","tenant_id":"t-1","resolution":"1920x1080"}},)"
      R"("webDriverSettings":{{"implicitWait":10}},"testCases":[{{"id":1,"steps":[{}]}}]}})",
      steps);
}

void BM_PreparePayload(benchmark::State& state) {
  testing::TempDir dir;
  config::Config cfg;
  cfg.RootDir = "/opt/corvalt";
  cfg.AssetProxyURL = "https://assets.example";
  auto res = NewResources(devices::NewRegistry(), cfg, dir.Join("temp"));
  res->Devices->Upsert({.UniqueID = "and-1",
                        .OSName = "ANDROID",
                        .BrowserList = {{"Chrome", "120.0.6099.43", 64, 120, ""}}});
  res->SetMobile(std::make_shared<Appium>(), nullptr);
  webapp::Environment env;
  env.EnvironmentResultID = 9001;
  env.AgentDeviceUUID = "and-1";
  env.Raw = ExecutionJson(static_cast<size_t>(state.range(0)) * 1024);
  const std::string path = dir.Join("run.json");
  size_t peak = 0;
  for (auto _ : state) {
    testing::ResetAllocationPeak();
    auto prepared = res->PreparePayload(Context::Background(), env, path, true);
    peak = std::max(peak, testing::AllocationPeakSinceReset());
    if (!prepared) {
      state.SkipWithError(prepared.error().Message().c_str());
      break;
    }
    prepared->Cleanup();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * env.Raw.size()));
  state.counters["json_bytes"] = static_cast<double>(env.Raw.size());
  state.counters["peak_bytes"] = static_cast<double>(peak);
  state.counters["peak_per_json"] = static_cast<double>(peak) / static_cast<double>(env.Raw.size());
}
BENCHMARK(BM_PreparePayload)->Arg(100)->Arg(5 * 1024)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace corvalt::client::session

BENCHMARK_MAIN();
