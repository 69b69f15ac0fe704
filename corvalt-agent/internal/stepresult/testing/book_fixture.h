// What the step-result tests build a book on: uuids and a clock that give the same rows every
// run, and a result book (test case result 7) over a list of step definitions, with a render
// context that reads them.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "corvalt-agent/internal/stepresult/book.h"
#include "corvalt-agent/internal/stepresult/render.h"

namespace corvalt::agent::stepresult::testing {

// uuids "u1", "u2", ... and a clock standing still at 1000 s after the epoch.
struct Fixed {
  int n = 0;
  Env env{[this] { return fmt::format("u{}", ++n); },
          [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1000)); }};
};

struct BookOfSteps {
  explicit BookOfSteps(const std::vector<std::string>& raw_steps = {})
      : parsed(ParseStepEntities(raw_steps)), book(Config()) {
    ctx.entities = &parsed.entities;
    ctx.step_order = &parsed.order;
    ctx.env = &fixed.env;
  }
  BookOfSteps(const BookOfSteps&) = delete;  // the book's look-up points at this one
  BookOfSteps& operator=(const BookOfSteps&) = delete;

  // The first row of a step, or null.
  const TestCaseStepResult* Row(int64_t step) const {
    for (const auto& r : book.rows()) {
      if (r.step_id == step) return &r;
    }
    return nullptr;
  }

  Fixed fixed;
  ParsedSteps parsed;
  ResultBook book;
  RenderContext ctx;

 private:
  BookConfig Config() {
    BookConfig cfg;
    cfg.mapping.test_case_result_id = 7;
    cfg.mapping.env = &fixed.env;
    cfg.lookup = [this](int64_t id, const std::string&) -> std::shared_ptr<const StepEntityLite> {
      auto it = parsed.entities.find(id);
      return it == parsed.entities.end() ? nullptr : it->second;
    };
    return cfg;
  }
};

}  // namespace corvalt::agent::stepresult::testing
