// Test cases of N steps for the step-result benchmarks, as step definitions and the runner
// events of one run of them:
//   flat    N plain steps;
//   for     a fifth of the steps FOR loops: per five steps three plain ones, a FOR loop and its
//           body step, which runs two passes;
//   nested  per five steps an IF with four steps inside (placeholders for nested steps while
//           the rest has not run);
//   loop    one FOR loop whose body step runs N passes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "btagent/BTAgentEventService.pb.h"

namespace corvalt::bench {

struct Scenario {
  std::vector<std::string> raw_steps;
  std::vector<btagent::ExecutionEvent> events;  // ends with EXECUTION_COMPLETED
};

inline const std::vector<std::string_view>& ScenarioNames() {
  static const std::vector<std::string_view> names{"flat", "for", "nested", "loop"};
  return names;
}

inline std::string PlainStep(int64_t id, int64_t parent = 0) {
  return fmt::format(
      R"({{"id":{},{}"testCaseId":501,"action":"Enter <user{}> & check","type":"NLP_TEXT",)"
      R"("priority":"MAJOR","stepOrder":{},)"
      R"("dataMap":{{"testData":{{"testData":{{"type":"raw","value":"@user"}}}}}}}})",
      id, parent ? fmt::format(R"("parentId":{},)", parent) : std::string(), id, id);
}

inline void AddRun(Scenario& s, int64_t id, int64_t& sec) {
  for (auto type : {btagent::EVENT_TYPE_NODE_STARTED, btagent::EVENT_TYPE_NODE_COMPLETED}) {
    btagent::ExecutionEvent ev;
    ev.set_type(type);
    ev.mutable_timestamp()->set_seconds(1767322800 + ++sec);
    auto* d = ev.mutable_data();
    d->set_node_name(fmt::format("Step_n{}", id));
    d->set_node_type("Step");
    d->set_status(type == btagent::EVENT_TYPE_NODE_STARTED ? "RUNNING" : "SUCCESS");
    s.events.push_back(std::move(ev));
  }
}

// An empty scenario for an unknown name.
inline Scenario MakeScenario(std::string_view name, int64_t n) {
  Scenario s;
  int64_t sec = 0;
  if (name == "flat") {
    for (int64_t id = 1; id <= n; ++id) {
      s.raw_steps.push_back(PlainStep(id));
      AddRun(s, id, sec);
    }
  } else if (name == "for") {
    for (int64_t id = 1; id <= n; id += 5) {
      for (int64_t k = id; k < id + 3; ++k) {
        s.raw_steps.push_back(PlainStep(k));
        AddRun(s, k, sec);
      }
      const int64_t loop = id + 3, body = id + 4;
      s.raw_steps.push_back(fmt::format(
          R"({{"id":{},"type":"FOR_LOOP","conditionType":"LOOP_FOR","action":"for each row",)"
          R"("stepOrder":{},"forLoopConditionsEntity":{{"startIndex":1,"endIndex":2}},)"
          R"("iterationChildSteps":[{}]}})",
          loop, loop, PlainStep(body, loop)));
      for (int pass = 0; pass < 2; ++pass) AddRun(s, body, sec);
    }
  } else if (name == "nested") {
    for (int64_t id = 1; id <= n; id += 5) {
      std::string inside;
      for (int64_t k = id + 1; k < id + 5; ++k) {
        if (!inside.empty()) inside += ',';
        inside += PlainStep(k, id);
      }
      s.raw_steps.push_back(
          fmt::format(R"({{"id":{},"conditionType":"CONDITION_IF","action":"if x","stepOrder":{},)"
                      R"("testCaseSteps":[{}]}})",
                      id, id, inside));
      for (int64_t k = id; k < id + 5; ++k) AddRun(s, k, sec);
    }
  } else if (name == "loop") {
    s.raw_steps.push_back(fmt::format(
        R"({{"id":1,"type":"FOR_LOOP","conditionType":"LOOP_FOR","action":"for each row",)"
        R"("stepOrder":1,"forLoopConditionsEntity":{{"startIndex":1,"endIndex":{}}},)"
        R"("iterationChildSteps":[{}]}})",
        n, PlainStep(2, 1)));
    for (int64_t pass = 0; pass < n; ++pass) AddRun(s, 2, sec);
  } else {
    return s;
  }
  btagent::ExecutionEvent done;
  done.set_type(btagent::EVENT_TYPE_EXECUTION_COMPLETED);
  s.events.push_back(std::move(done));
  return s;
}

}  // namespace corvalt::bench
