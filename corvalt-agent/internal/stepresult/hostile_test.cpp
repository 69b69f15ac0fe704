// Rows of the book under hostile or unusual runner events: retries after the debugger dropped
// rows, times far outside the clock's nanosecond range, deeply nested JSON, and step definitions
// whose parents form a cycle.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "corvalt-agent/internal/highlight/highlight.h"
#include "corvalt-agent/internal/stepresult/book.h"
#include "corvalt-agent/internal/stepresult/mapping.h"
#include "corvalt-agent/internal/stepresult/render.h"
#include "corvalt-agent/internal/stepresult/testing/book_fixture.h"

namespace corvalt::agent::stepresult {
namespace {

btagent::ExecutionEvent RunnerNode(btagent::ExecutionEventType type, int64_t step,
                                   std::string status, int retry_attempt = 0) {
  btagent::ExecutionEvent ev;
  ev.set_type(type);
  ev.mutable_data()->set_node_name(fmt::format("Step_n{}", step));
  ev.mutable_data()->set_node_type("Step");
  ev.mutable_data()->set_status(std::move(status));
  if (retry_attempt > 0) ev.mutable_data()->set_retry_attempt(retry_attempt);
  return ev;
}
btagent::ExecutionEvent Done(int64_t step, std::string status = "SUCCESS", int retry = 0) {
  return RunnerNode(btagent::EVENT_TYPE_NODE_COMPLETED, step, std::move(status), retry);
}

using Book = testing::BookOfSteps;

TEST(RetryTrackerTest, FollowsTheFirstAttemptByIdentityAfterRowsWereDropped) {
  Book b;
  for (auto ev : {Done(1), Done(2), Done(3, "FAILURE", 1), Done(4)}) b.book.Apply(ev);
  // The debugger drops step 2: every later row moves up by one.
  auto& rows = b.book.mutable_rows();
  rows.erase(rows.begin() + 1);
  b.book.ForgetSteps({2});
  b.book.Apply(Done(3, "SUCCESS", 2));
  ASSERT_NE(b.Row(3), nullptr);
  EXPECT_EQ(b.Row(3)->retry_count, 1) << "the retry count goes on the first attempt of step 3";
  EXPECT_FALSE(b.Row(4)->retry_count) << "not on the row that took its place";
  EXPECT_EQ(b.book.rows().back().parent_result_uuid, b.Row(3)->uuid);
}

TEST(EventTimeTest, TimesOutsideTheNanosecondRangeKeepTheirMilliseconds) {
  struct Case {
    const char* name;
    int64_t seconds;
    int32_t nanos;
    int64_t want_ms;
  } cases[] = {
      {"year 9999", 253402300799, 999'999'999, 253402300799999},
      {"year 1000", -30610224000, 500'000'000, -30610223999500},
      {"year 2262 and later", 9300000000, 1'000'000, 9300000000001},
      {"ordinary", 1767322800, 123'456'789, 1767322800123},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Book b;
    auto started = RunnerNode(btagent::EVENT_TYPE_NODE_STARTED, 1, "");
    started.mutable_timestamp()->set_seconds(c.seconds);
    started.mutable_timestamp()->set_nanos(c.nanos);
    auto done = Done(1);
    done.mutable_timestamp()->set_seconds(c.seconds + 2);
    done.mutable_timestamp()->set_nanos(c.nanos);
    b.book.Apply(started);
    b.book.Apply(done);
    const TestCaseStepResult* r = b.Row(1);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->start_time->Millis(), c.want_ms);
    EXPECT_EQ(r->end_time->Millis(), c.want_ms + 2000);
    EXPECT_EQ(r->duration, 2000);
  }
  // The runner's ISO times too.
  EXPECT_EQ(ParseISOToEpochMillis("9999-12-31T23:59:59.5Z")->Millis(), 253402300799500);
  EXPECT_EQ(ParseISOToEpochMillis("1000-01-01T00:00:00Z")->Millis(), -30610224000000);
}

std::string Nested(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(HostileJsonTest, DeeplyNestedRunnerJsonIsRefusedWithoutRecursion) {
  Book b;
  auto done = Done(1);
  done.mutable_data()->set_auto_heal_metadata_json(R"({"a":)" + Nested(50'000) + "}");
  done.mutable_data()->set_highlight_rects_json(Nested(50'000));
  b.book.Apply(done);
  const TestCaseStepResult* r = b.Row(1);
  ASSERT_NE(r, nullptr);
  EXPECT_FALSE(r->auto_heal_metadata);
  EXPECT_TRUE(r->element_positions.empty());
  // The row is copied and written as any other.
  TestCaseStepResult copy = LiveSnapshot(*r);
  EXPECT_TRUE(MarshalRecord(copy));

  auto deep = highlight::Convert(Nested(600));
  ASSERT_FALSE(deep);
  EXPECT_NE(deep.error().Message().find("nesting depth"), std::string::npos)
      << deep.error().Message();
  // Within the bound the shape is judged as before.
  auto shallow = highlight::Convert(Nested(500));
  ASSERT_FALSE(shallow);
  EXPECT_EQ(shallow.error().Message().find("nesting depth"), std::string::npos);
}

TEST(ParentCycleTest, WhileConditionsThatAreEachOthersParentRenderOnce) {
  // Two WHILE conditions, each the other's parent.
  std::vector<std::string> raw = {
      R"({"id":1,"action":"while a","type":"NLP_TEXT","conditionType":"LOOP_WHILE","parentId":2,
          "stepOrder":1})",
      R"({"id":2,"action":"while b","type":"NLP_TEXT","conditionType":"LOOP_WHILE","parentId":1,
          "stepOrder":2})",
  };
  Book b(raw);
  EXPECT_EQ(b.parsed.parent_cycles_cut, 1u);
  for (int i = 0; i < 20'000; ++i) b.book.Apply(Done(i % 2 == 0 ? 1 : 2));
  RenderContext ctx;
  ctx.entities = &b.parsed.entities;
  ctx.step_order = &b.parsed.order;
  ctx.final_mode = true;
  ctx.env = &b.fixed.env;
  auto rows = RenderMainDocument(MainTreeRows(b.book.rows()), ctx);
  size_t conditions = 0;
  for (const auto& r : rows) conditions += r.result_type == "WHILE_LOOP";
  EXPECT_EQ(conditions, 20'000u) << "every evaluation keeps its row";
  EXPECT_TRUE(MarshalDocument(rows));
}

TEST(ParentCycleTest, CutsOnlyTheLinkThatClosesEachCycle) {
  std::vector<std::string> raw = {
      R"({"id":1,"action":"a","parentId":3})",    R"({"id":2,"action":"b","parentId":1})",
      R"({"id":3,"action":"c","parentId":2})",    R"({"id":4,"action":"d","parentId":1})",
      R"({"id":5,"action":"self","parentId":5})", R"({"id":6,"action":"e","parentId":99})",
  };
  ParsedSteps p = ParseStepEntities(raw);
  EXPECT_EQ(p.parent_cycles_cut, 2u);
  auto parent = [&](int64_t id) { return p.entities.at(id)->parent_id.value_or(0); };
  // Walking from 1: 1 -> 3 -> 2 -> 1 closes at 2's link.
  EXPECT_EQ(parent(1), 3);
  EXPECT_EQ(parent(3), 2);
  EXPECT_EQ(parent(2), 0);
  EXPECT_EQ(parent(4), 1);
  EXPECT_EQ(parent(5), 0);
  EXPECT_EQ(parent(6), 99) << "a parent that is not defined is no cycle";
}

}  // namespace
}  // namespace corvalt::agent::stepresult
