// Cost of one batch render of a 1,000-step test case: copy the main rows, restructure (block),
// placeholders, order, numbers, and encode the JSON document.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include "corvalt-agent/internal/engine/stepresult/book.h"
#include "corvalt-agent/internal/engine/stepresult/render.h"

namespace corvalt::agent::stepresult {
namespace {

struct Case {
  int n = 0;
  Env env{[this] { return fmt::format("00000000-0000-4000-8000-{:012d}", ++n); },
          [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1767322800)); }};
  ParsedSteps parsed;
  std::unique_ptr<ResultBook> book;
};

btagent::ExecutionEvent Event(btagent::ExecutionEventType type, int64_t id, const char* node_type,
                              const char* status, int32_t attempt, int64_t sec) {
  btagent::ExecutionEvent ev;
  ev.set_type(type);
  ev.mutable_timestamp()->set_seconds(1767322800 + sec);
  auto* d = ev.mutable_data();
  d->set_node_name(fmt::format("Step_n{}", id));
  d->set_node_type(node_type);
  d->set_status(status);
  if (attempt) d->set_retry_attempt(attempt);
  if (id % 7 == 0) {
    d->set_test_data_json(R"({"testData":"@user","__resolvedValues__":{"testData":"alice"}})");
  }
  return ev;
}

// 1,000 steps: plain steps with data maps and element definitions, API steps, an IF with a
// child, a 10-member block; every 50th step retried once; the last 100 not run yet.
std::unique_ptr<Case> MakeCase() {
  auto c = std::make_unique<Case>();
  std::vector<std::string> raw;
  for (int64_t id = 1; id <= 1000; ++id) {
    if (id == 500) {
      std::string members;
      for (int64_t m = 501; m <= 510; ++m) {
        if (m > 501) members += ',';
        members += fmt::format(
            R"({{"id":{},"parentId":500,"action":"member {}","type":"NLP_TEXT"}})", m, m);
      }
      raw.push_back(fmt::format(
          R"({{"id":500,"type":"BLOCK","action":"block","iterationChildSteps":[{}]}})", members));
      id = 510;
      continue;
    }
    if (id == 300) {
      raw.push_back(R"({"id":300,"conditionType":"CONDITION_IF","action":"if x",)"
                    R"("testCaseSteps":[{"id":301,"parentId":300,"action":"inside"}]})");
      id = 301;
      continue;
    }
    const char* type = id % 10 == 3 ? "API_STEP" : "NLP_TEXT";
    raw.push_back(fmt::format(
        R"({{"id":{},"action":"Enter <user> & check {}","type":"{}","priority":"MAJOR",)"
        R"("dataMap":{{"testData":{{"testData":{{"type":"raw","value":"@user"}}}}}},)"
        R"("uiIdentifiersMap":{{"element":{{"uiIdentifierEntity":{{"id":{}}},)"
        R"("uiIdentifierDefinition":"//div[@id='x{}']"}}}},"waitTime":30}})",
        id, id, type, id, id));
  }
  c->parsed = ParseStepEntities(raw);
  BookConfig cfg;
  cfg.mapping.test_case_result_id = 1001;
  cfg.mapping.env_run_id = 77;
  cfg.mapping.env = &c->env;
  Case* self = c.get();
  cfg.lookup = [self](int64_t id, const std::string&) -> std::shared_ptr<const StepEntityLite> {
    auto it = self->parsed.entities.find(id);
    return it == self->parsed.entities.end() ? nullptr : it->second;
  };
  c->book = std::make_unique<ResultBook>(cfg);
  int64_t sec = 0;
  size_t run = c->parsed.order.size() - 100;
  for (size_t i = 0; i < run; ++i) {
    int64_t id = c->parsed.order[i];
    const char* nt = id % 10 == 3 ? "APIStep" : "Step";
    bool retried = id % 50 == 0;
    int32_t attempts = retried ? 2 : 1;
    for (int32_t a = 1; a <= attempts; ++a) {
      c->book->Apply(Event(btagent::EVENT_TYPE_NODE_STARTED, id, nt, "RUNNING", a, ++sec));
      bool fail = retried && a == 1;
      c->book->Apply(
          Event(fail ? btagent::EVENT_TYPE_NODE_FAILED : btagent::EVENT_TYPE_NODE_COMPLETED, id, nt,
                fail ? "FAILURE" : "SUCCESS", a, ++sec));
    }
  }
  return c;
}

void BM_RenderThousandSteps(benchmark::State& state) {
  auto c = MakeCase();
  RenderContext ctx;
  ctx.entities = &c->parsed.entities;
  ctx.step_order = &c->parsed.order;
  ctx.env = &c->env;
  ctx.env_run_id = 77;
  ctx.test_case_result_id = 1001;
  size_t bytes = 0;
  size_t rows = 0;
  for (auto _ : state) {
    auto doc = RenderMainDocument(MainTreeRows(c->book->rows(), c->parsed.order.size()), ctx);
    auto out = MarshalDocument(doc);
    bytes = out->size();
    rows = doc.size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["json_bytes"] = static_cast<double>(bytes);
  state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_RenderThousandSteps)->Unit(benchmark::kMicrosecond);

// The two halves: shaping the rows, and encoding the shaped rows.
void BM_ShapeOnly(benchmark::State& state) {
  auto c = MakeCase();
  RenderContext ctx;
  ctx.entities = &c->parsed.entities;
  ctx.step_order = &c->parsed.order;
  ctx.env = &c->env;
  for (auto _ : state) {
    auto doc = RenderMainDocument(MainTreeRows(c->book->rows(), c->parsed.order.size()), ctx);
    benchmark::DoNotOptimize(doc);
  }
}
BENCHMARK(BM_ShapeOnly)->Unit(benchmark::kMicrosecond);

void BM_EncodeOnly(benchmark::State& state) {
  auto c = MakeCase();
  RenderContext ctx;
  ctx.entities = &c->parsed.entities;
  ctx.step_order = &c->parsed.order;
  ctx.env = &c->env;
  auto doc = RenderMainDocument(MainTreeRows(c->book->rows(), c->parsed.order.size()), ctx);
  for (auto _ : state) {
    auto out = MarshalDocument(doc);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_EncodeOnly)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace corvalt::agent::stepresult

BENCHMARK_MAIN();
