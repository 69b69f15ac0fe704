// Cost of one batch render of a 1,000-step test case: copy the main rows, restructure (block,
// and in the loop case WHILE and FOR loops), placeholders, order, numbers, and encode the JSON
// document; and of the final flush's split into the main and step-group documents.
// BM_Scenario/<scenario>/<N>: for the test cases of bench/stepresult/scenarios.h, a live render
// half-way through the run (CPU time per rendered row) and the final flush's render of the whole
// run. BM_LivePhases/<scenario>/<N>: that live render phase by phase, with page faults.
// BM_LiveGrowth/<scenario>/<smallest N>/<largest N>: the growth of the live render's time per
// row between the two, measured in turn.
//
//   stepresult_bench [--steps=N[,N...]] [benchmark flags]   (default 1000,10000,50000)
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <span>
#include <string_view>

#include <fmt/format.h>

#include "bench/stepresult/scenarios.h"

#include "corvalt-agent/internal/stepresult/book.h"
#include "corvalt-agent/internal/stepresult/render.h"
#include "corvalt-agent/internal/stepresult/stepgroups.h"

namespace corvalt::agent::stepresult {
namespace {

struct Case {
  int n = 0;
  Env env{[this] { return fmt::format("00000000-0000-4000-8000-{:012d}", ++n); },
          [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1767322800)); }};
  ParsedSteps parsed;
  EntityMap merged;  // with the step group's definitions
  StepGroupInfoMap registry;
  std::unique_ptr<ResultBook> book;
};

btagent::ExecutionEvent Event(btagent::ExecutionEventType type, int64_t id, const char* node_type,
                              const char* status, int32_t attempt, int64_t sec,
                              const char* tree = "") {
  btagent::ExecutionEvent ev;
  ev.set_type(type);
  ev.mutable_timestamp()->set_seconds(1767322800 + sec);
  auto* d = ev.mutable_data();
  d->set_node_name(fmt::format("Step_n{}", id));
  d->set_node_type(node_type);
  d->set_status(status);
  if (attempt) d->set_retry_attempt(attempt);
  if (*tree) d->set_source_tree_id(tree);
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

// The same 1,000 steps with loops and a step group in place of some plain steps: a FOR loop of
// 5 body steps over 4 data sets (600), a WHILE loop of 3 body steps that runs 3 passes and ends
// on its condition (700), and a step-group step (800) whose group of 20 steps runs in its own
// tree. Everything before step 900 has run.
std::unique_ptr<Case> MakeLoopCase() {
  auto c = std::make_unique<Case>();
  std::vector<std::string> raw;
  for (int64_t id = 1; id <= 1000; ++id) {
    if (id == 600) {
      std::string body;
      for (int64_t m = 601; m <= 605; ++m) {
        if (m > 601) body += ',';
        body += fmt::format(
            R"({{"id":{},"parentId":600,"action":"body {}","type":"NLP_TEXT","stepOrder":{}}})", m,
            m, m - 600);
      }
      raw.push_back(fmt::format(
          R"({{"id":600,"type":"FOR_LOOP","conditionType":"LOOP_FOR","action":"for each row",)"
          R"("forLoopConditionsEntity":{{"startIndex":1,"endIndex":4}},)"
          R"("iterationChildSteps":[{}]}})",
          body));
      id = 605;
      continue;
    }
    if (id == 700) {
      raw.push_back(
          R"({"id":700,"type":"WHILE_LOOP","action":"while","loopWhileConditionStep":)"
          R"({"id":701,"parentId":700,"conditionType":"LOOP_WHILE","action":"while next",)"
          R"("maxIterations":5,"iterationChildSteps":[)"
          R"({"id":702,"parentId":701,"action":"w1","stepOrder":1},)"
          R"({"id":703,"parentId":701,"action":"w2","stepOrder":2},)"
          R"({"id":704,"parentId":701,"action":"w3","stepOrder":3}]}})");
      id = 704;
      continue;
    }
    if (id == 800) {
      raw.push_back(R"({"id":800,"type":"STEP_GROUP","action":"login group","stepGroupId":9000})");
      continue;
    }
    raw.push_back(fmt::format(
        R"({{"id":{},"action":"Enter <user> & check {}","type":"NLP_TEXT","priority":"MAJOR",)"
        R"("dataMap":{{"testData":{{"testData":{{"type":"raw","value":"@user"}}}}}},)"
        R"("uiIdentifiersMap":{{"element":{{"uiIdentifierEntity":{{"id":{}}},)"
        R"("uiIdentifierDefinition":"//div[@id='x{}']"}}}},"waitTime":30}})",
        id, id, id, id));
  }
  c->parsed = ParseStepEntities(raw);
  std::vector<std::string> group_raw;
  for (int64_t id = 9001; id <= 9020; ++id) {
    group_raw.push_back(
        fmt::format(R"({{"id":{},"action":"group step {}","type":"NLP_TEXT","stepOrder":{}}})", id,
                    id, id - 9000));
  }
  ParsedSteps group = ParseStepEntities(group_raw);
  c->merged = c->parsed.entities;
  for (const auto& [id, e] : group.entities) c->merged.try_emplace(id, e);
  auto info = std::make_shared<StepGroupExecInfo>();
  info->tree_id = "stepgroup-9000";
  info->step_group_test_case_id = 9000;
  info->result_id = 5000;
  info->step_group_step_result_uuid = "00000000-0000-4000-8000-999999999999";
  info->host_step_id = 800;
  info->step_entities = std::make_shared<const EntityMap>(group.entities);
  info->step_order = std::make_shared<const std::vector<int64_t>>(group.order);
  c->registry.Put(info->tree_id, info);

  BookConfig cfg;
  cfg.mapping.test_case_result_id = 1001;
  cfg.mapping.env_run_id = 77;
  cfg.mapping.env = &c->env;
  Case* self = c.get();
  cfg.lookup = [self](int64_t id, const std::string&) -> std::shared_ptr<const StepEntityLite> {
    auto it = self->merged.find(id);
    return it == self->merged.end() ? nullptr : it->second;
  };
  c->book = std::make_unique<ResultBook>(cfg);
  int64_t sec = 0;
  auto step = [&](int64_t id, const char* status = "SUCCESS", const char* tree = "") {
    c->book->Apply(Event(btagent::EVENT_TYPE_NODE_STARTED, id, "Step", "RUNNING", 0, ++sec, tree));
    c->book->Apply(Event(btagent::EVENT_TYPE_NODE_COMPLETED, id, "Step", status, 0, ++sec, tree));
  };
  for (int64_t id : c->parsed.order) {
    if (id >= 900) break;
    if ((id > 600 && id <= 605) || id == 700 || (id > 701 && id <= 704)) continue;
    if (id == 600) {
      for (int pass = 0; pass < 4; ++pass) {
        for (int64_t m = 601; m <= 605; ++m) step(m);
      }
    } else if (id == 701) {
      for (int pass = 0; pass < 3; ++pass) {
        step(701);
        for (int64_t m = 702; m <= 704; ++m) step(m);
      }
      step(701, "FAILURE");
    } else if (id == 800) {
      c->book->Apply(Event(btagent::EVENT_TYPE_NODE_STARTED, 800, "Step", "RUNNING", 0, ++sec));
      for (int64_t g = 9001; g <= 9020; ++g) step(g, "SUCCESS", "stepgroup-9000");
      c->book->Apply(Event(btagent::EVENT_TYPE_NODE_COMPLETED, 800, "Step", "SUCCESS", 0, ++sec));
    } else {
      step(id);
    }
  }
  return c;
}

RenderContext LoopCtx(Case& c, bool final_mode) {
  RenderContext ctx;
  ctx.entities = &c.parsed.entities;
  ctx.merged_entities = &c.merged;
  ctx.step_order = &c.parsed.order;
  ctx.env = &c.env;
  ctx.env_run_id = 77;
  ctx.test_case_result_id = 1001;
  ctx.final_mode = final_mode;
  return ctx;
}

// A live batch: the main tree restructured (loops included), completed, ordered, numbered and
// encoded.
void BM_RenderThousandStepsWithLoops(benchmark::State& state) {
  auto c = MakeLoopCase();
  const RenderContext ctx = LoopCtx(*c, false);
  size_t bytes = 0, rows = 0;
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
BENCHMARK(BM_RenderThousandStepsWithLoops)->Unit(benchmark::kMicrosecond);

// The final flush: all rows restructured once, split by tree, the main document and the step
// group's document rendered and encoded.
void BM_FinalPartitionedWithLoopsAndGroup(benchmark::State& state) {
  auto c = MakeLoopCase();
  const RenderContext ctx = LoopCtx(*c, true);
  StepGroupSettings sg;
  sg.registry = &c->registry;
  size_t rows = 0, groups = 0;
  for (auto _ : state) {
    Rows all;
    all.reserve(c->book->rows().size());
    for (const auto& r : c->book->rows()) all.push_back(LiveSnapshot(r));
    all = RestructureMainTree(std::move(all), ctx);
    auto docs = RenderPartitioned(std::move(all), ctx, sg);
    auto out = MarshalDocument(docs.main);
    for (const auto& g : docs.groups) benchmark::DoNotOptimize(MarshalDocument(g.rows));
    rows = docs.main.size();
    groups = docs.groups.size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["main_rows"] = static_cast<double>(rows);
  state.counters["group_docs"] = static_cast<double>(groups);
}
BENCHMARK(BM_FinalPartitionedWithLoopsAndGroup)->Unit(benchmark::kMicrosecond);

// Encodes the document as the streamer does, in pages of 100 rows (upload::kRecordsPerPage);
// returns the bytes.
size_t EncodePages(const Rows& doc) {
  constexpr size_t kPage = 100;
  size_t bytes = 0;
  for (size_t first = 0; first < doc.size(); first += kPage) {
    auto page = MarshalDocument(std::span<const TestCaseStepResult>(doc).subspan(
        first, std::min(kPage, doc.size() - first)));
    bytes += page ? page->size() : 0;
    benchmark::DoNotOptimize(page);
  }
  return bytes;
}

// The thread's CPU time: on a busy machine wall time says more about the neighbours.
double ThreadCpu() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// One scenario's live render half-way through its run, made again and again as the streamer
// makes it: the rows copied over the previous render's rows with room for a placeholder per step
// (the rest of those kept for the rows the render makes), shaped, encoded in pages, and kept for
// the next render. Made twice at the start, for the steady state of a run that renders its
// document many times (the document and the loop rebuild's spare memory trade places from one
// render to the next).
class LiveCase {
 public:
  LiveCase(std::string_view name, int64_t n)
      : sc_(bench::MakeScenario(name, n)), parsed_(ParseStepEntities(sc_.raw_steps)) {
    half_ = std::make_unique<ResultBook>(Config());
    const size_t events = sc_.events.size() - 1;
    for (size_t i = 0; i < events / 2; ++i) half_->Apply(sc_.events[i]);
    ctx_.entities = &parsed_.entities;
    ctx_.step_order = &parsed_.order;
    ctx_.env = &env_;
    ctx_.env_run_id = 77;
    ctx_.test_case_result_id = 1001;
    ctx_.placeholder_memo = &memo_;
    ctx_.identities = &ids_;
    ctx_.spare = &spare_;
    ctx_.pool = &pool_;
    // Kept as the streamer keeps them.
    ctx_.for_loop_plan = MakeForLoopPlan(parsed_.entities);
    ctx_.block_maps = std::make_shared<const BlockMaps>(MakeBlockMaps(parsed_.entities));
    ctx_.order_index = MakeOrderIndex(parsed_.order, &parsed_.entities);
    Render();
    Render();
  }

  // The thread's CPU seconds for one render, encoding included.
  double Render() {
    const double t0 = ThreadCpu();
    Rows doc = RenderMainDocument(
        MainTreeRows(half_->rows(), parsed_.order.size() + 8, std::move(buffer_), &pool_), ctx_);
    EncodePages(doc);
    rows_ = doc.size();
    buffer_ = std::move(doc);
    return ThreadCpu() - t0;
  }
  // The same render made phase by phase, `mark` called after each: the copy, restructuring,
  // placeholders, order, numbers and encoding (the phases of RenderMainDocument).
  template <typename Mark>
  void RenderInPhases(const Mark& mark) {
    Rows r = MainTreeRows(half_->rows(), parsed_.order.size() + 8, std::move(buffer_), &pool_);
    mark();
    r = RestructureMainTree(std::move(r), ctx_);
    mark();
    RowUuids uuids;
    r = AppendNotYetExecutedSteps(std::move(r), MainPlaceholderContext(ctx_), &uuids);
    mark();
    r = ReorderByStepHierarchy(std::move(r), parsed_.order, ctx_.order_index.get(), &uuids);
    mark();
    ComputeStepNumbers(r, &uuids);
    mark();
    EncodePages(r);
    rows_ = r.size();
    mark();
    // Kept for the next render, which copies over them (and drops the rows it does not need as
    // it copies): nothing is freed here.
    buffer_ = std::move(r);
  }
  size_t rows() const { return rows_; }
  const bench::Scenario& scenario() const { return sc_; }
  // The book's settings, for another book of the same run.
  BookConfig Config() {
    BookConfig cfg;
    cfg.mapping.test_case_result_id = 1001;
    cfg.mapping.env_run_id = 77;
    cfg.mapping.env = &env_;
    cfg.lookup = [this](int64_t id, const std::string&) -> std::shared_ptr<const StepEntityLite> {
      auto it = parsed_.entities.find(id);
      return it == parsed_.entities.end() ? nullptr : it->second;
    };
    return cfg;
  }
  // The context of the final flush's render.
  RenderContext FinalContext() const {
    RenderContext fin;
    fin.entities = &parsed_.entities;
    fin.step_order = &parsed_.order;
    fin.env = &env_;
    fin.env_run_id = 77;
    fin.test_case_result_id = 1001;
    fin.final_mode = true;
    return fin;
  }

 private:
  int64_t uuids_ = 0;
  Env env_{[this] { return fmt::format("00000000-0000-4000-8000-{:012d}", ++uuids_); },
           [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1767322800)); }};
  bench::Scenario sc_;
  ParsedSteps parsed_;
  std::unique_ptr<ResultBook> half_;
  PlaceholderMemo memo_;
  RowIdentities ids_;
  RenderContext ctx_;
  Rows buffer_, spare_;
  RowPool pool_;
  size_t rows_ = 0;
};

// Live render half-way through the run and the final flush's render of the whole run.
void BM_Scenario(benchmark::State& state, std::string_view name, int64_t n) {
  LiveCase live(name, n);
  const bench::Scenario& sc = live.scenario();
  ResultBook whole(live.Config());
  const size_t events = sc.events.size() - 1;  // the last one ends the run
  for (size_t i = 0; i < events; ++i) whole.Apply(sc.events[i]);
  const RenderContext fin = live.FinalContext();
  StepGroupInfoMap registry;
  StepGroupSettings sg;
  sg.registry = &registry;

  double live_s = 0, final_s = 0;
  size_t final_rows = 0, final_bytes = 0;
  int64_t renders = 0;
  for (auto _ : state) {
    live_s += live.Render();

    const double t0 = ThreadCpu();
    Rows all;
    all.reserve(whole.rows().size());
    for (const auto& r : whole.rows()) all.push_back(LiveSnapshot(r));
    CleanupIncompleteResults(all);
    all = RestructureMainTree(std::move(all), fin);
    auto docs = RenderPartitioned(std::move(all), fin, sg);
    auto fout = MarshalDocument(docs.main);
    final_s += ThreadCpu() - t0;
    final_rows = docs.main.size();
    final_bytes = fout ? fout->size() : 0;
    ++renders;
  }
  const size_t live_rows = live.rows();
  const double per = renders ? 1.0 / static_cast<double>(renders) : 0;
  state.counters["steps"] = static_cast<double>(n);
  state.counters["live_rows"] = static_cast<double>(live_rows);
  state.counters["live_render_ms"] = live_s * per * 1e3;
  state.counters["live_render_us_per_row"] =
      live_rows ? live_s * per * 1e6 / static_cast<double>(live_rows) : 0;
  state.counters["final_rows"] = static_cast<double>(final_rows);
  state.counters["final_render_ms"] = final_s * per * 1e3;
  state.counters["final_render_us_per_row"] =
      final_rows ? final_s * per * 1e6 / static_cast<double>(final_rows) : 0;
  state.counters["final_doc_bytes"] = static_cast<double>(final_bytes);
}

// The live render of BM_Scenario phase by phase (thread CPU time per row of the document, and
// the thread's minor page faults per row): where the time goes as the case grows.
void BM_LivePhases(benchmark::State& state, std::string_view name, int64_t n) {
  LiveCase live(name, n);  // in the steady state already, as BM_Scenario's
  auto faults = [] {
    rusage ru{};
    getrusage(RUSAGE_THREAD, &ru);
    return static_cast<double>(ru.ru_minflt);
  };
  enum { kCopy, kRestructure, kPlaceholders, kReorder, kNumbers, kEncode, kFree, kPhases };
  static constexpr const char* kNames[kPhases] = {
      "copy", "restructure", "placeholders", "reorder", "numbers", "encode", "free"};
  double spent[kPhases] = {}, flt[kPhases] = {};
  int64_t renders = 0;
  for (auto _ : state) {
    int phase = 0;
    double t = ThreadCpu(), f = faults();
    auto mark = [&] {
      double t2 = ThreadCpu(), f2 = faults();
      spent[phase] += t2 - t;
      flt[phase] += f2 - f;
      t = t2;
      f = f2;
      ++phase;
    };
    live.RenderInPhases(mark);
    mark();
    ++renders;
  }
  const size_t rows = live.rows();
  const double per = rows && renders ? 1.0 / static_cast<double>(rows * renders) : 0;
  double total = 0;
  for (int i = 0; i < kPhases; ++i) {
    state.counters[fmt::format("{}_us_per_row", kNames[i])] = spent[i] * per * 1e6;
    state.counters[fmt::format("{}_faults_per_row", kNames[i])] = flt[i] * per;
    total += spent[i];
  }
  state.counters["total_us_per_row"] = total * per * 1e6;
  state.counters["rows"] = static_cast<double>(rows);
}
// How the live render's time per row grows from `small` to `large` steps: the two cases' renders
// taken in turn (several of the small one per large one, about as long), so that both see the
// same machine; the best of each. A machine whose speed drifts (a shared host) moves both alike.
void BM_LiveGrowth(benchmark::State& state, std::string_view name, int64_t small, int64_t large) {
  LiveCase a(name, small), b(name, large);
  const int per = static_cast<int>(std::max<int64_t>(1, large / small));
  double best_a = 1e9, best_b = 1e9;
  for (auto _ : state) {
    for (int i = 0; i < per; ++i) best_a = std::min(best_a, a.Render());
    best_b = std::min(best_b, b.Render());
  }
  const double us_a = best_a * 1e6 / static_cast<double>(a.rows());
  const double us_b = best_b * 1e6 / static_cast<double>(b.rows());
  state.counters["small_us_per_row"] = us_a;
  state.counters["large_us_per_row"] = us_b;
  state.counters["growth"] = us_b / us_a;
}

}  // namespace
}  // namespace corvalt::agent::stepresult

int main(int argc, char** argv) {
  std::vector<int64_t> steps;
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    std::string_view a(argv[i]);
    if (a.starts_with("--steps=")) {
      std::string list(a.substr(8));
      for (size_t p = 0; p < list.size();) {
        size_t q = list.find(',', p);
        if (q == std::string::npos) q = list.size();
        steps.push_back(std::stoll(list.substr(p, q - p)));
        p = q + 1;
      }
    } else {
      rest.push_back(argv[i]);
    }
  }
  if (steps.empty()) steps = {1000, 10000, 50000};
  for (std::string_view name : corvalt::bench::ScenarioNames()) {
    for (int64_t n : steps) {
      benchmark::RegisterBenchmark(
          fmt::format("BM_Scenario/{}/{}", name, n).c_str(),
          [name, n](benchmark::State& st) { corvalt::agent::stepresult::BM_Scenario(st, name, n); })
          ->Iterations(n >= 10000 ? 2 : 10)
          ->Unit(benchmark::kMillisecond);
      benchmark::RegisterBenchmark(fmt::format("BM_LivePhases/{}/{}", name, n).c_str(),
                                   [name, n](benchmark::State& st) {
                                     corvalt::agent::stepresult::BM_LivePhases(st, name, n);
                                   })
          ->Iterations(n >= 10000 ? 4 : 20)
          ->Unit(benchmark::kMillisecond);
    }
  }
  if (steps.size() >= 2) {
    const int64_t small = *std::min_element(steps.begin(), steps.end());
    const int64_t large = *std::max_element(steps.begin(), steps.end());
    for (std::string_view name : corvalt::bench::ScenarioNames()) {
      benchmark::RegisterBenchmark(
          fmt::format("BM_LiveGrowth/{}/{}/{}", name, small, large).c_str(),
          [name, small, large](benchmark::State& st) {
            corvalt::agent::stepresult::BM_LiveGrowth(st, name, small, large);
          })
          ->Iterations(16)
          ->Unit(benchmark::kMillisecond);
    }
  }
  int n = static_cast<int>(rest.size());
  benchmark::Initialize(&n, rest.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
