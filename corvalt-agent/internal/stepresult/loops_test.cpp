/*
 * Feeds hand-made result rows through the loop, render and step-group code and checks the rows
 * that come out. The loop tests call ProcessForLoopResults and ProcessWhileLoopResults directly,
 * then go through RestructureMainTree, where a RowIdentities shared between renders carries uuids
 * and metadata over. The last tests cover step groups: their outcome, the split of rows by tree,
 * and the numbering of whole documents by RenderPartitioned. Contexts point into the fixture, so
 * Define has to run before a render and the fixture must outlive its contexts. Checks by position
 * such as out[3] rest on the full row order asserted before them.
 */
#include "corvalt-agent/internal/stepresult/loops.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include <fmt/format.h>

#include "corvalt-agent/internal/stepresult/placeholder.h"
#include "corvalt-agent/internal/stepresult/render.h"
#include "corvalt-agent/internal/stepresult/stepgroups.h"

namespace corvalt::agent::stepresult {
namespace {

// Definitions and a uuid source for one test; rows are made by hand as the book would store them.
class LoopsTest : public ::testing::Test {
 protected:
  // Replaces the definitions in place, so a context made earlier, which holds a pointer into
  // parsed_, sees the new ones. The ASSERT leaves only this helper and not the calling test. The
  // uuid counter is not reset by a second call, so made uuids go on rising.
  void Define(const std::vector<std::string>& raw) {
    parsed_ = ParseStepEntities(raw);
    ASSERT_TRUE(parsed_.problems.empty()) << parsed_.problems.front();
    // Made rows get "u1", "u2" and so on, while Row() hands out "r1", "r2", so a made uuid can't
    // be equal to that of a stored row.
    env_.new_uuid = [this] { return fmt::format("u{}", ++uuids_); };
    // A clock fixed at the epoch keeps the expected times free of the moment the test runs.
    env_.now = [] { return std::chrono::system_clock::time_point{}; };
  }
  LoopContext Ctx(bool final_mode) {
    LoopContext c;
    c.entities = &parsed_.entities;
    c.final_mode = final_mode;
    // Passed by address: a test changes skipped_ and the next call sees it without new
    // definitions.
    c.platform_skipped = &skipped_;
    c.resolved_app_type = "WEB";
    c.env = &env_;
    return c;
  }
  // A live render's context over the defined steps, handing out uuids through `ids`.
  RenderContext LiveRender(RowIdentities* ids) {
    // final_mode keeps its default here; a test that wants the last document sets it on the
    // returned context.
    RenderContext c;
    c.entities = &parsed_.entities;
    c.platform_skipped = &skipped_;
    c.resolved_app_type = "WEB";
    c.env = &env_;
    c.identities = ids;
    return c;
  }
  TestCaseStepResult Row(int64_t step, std::string result, int64_t start_ms = 0,
                         std::string type = "NLP_TEXT") {
    TestCaseStepResult r;
    r.step_id = step;
    r.uuid = fmt::format("r{}", ++rows_);
    r.result = std::move(result);
    r.result_type = std::move(type);
    // A start of 0 means a row without times. Otherwise the row lasts 100 ms, so one that starts
    // at 5000 ends at 5100, and the end times expected below follow from that.
    if (start_ms) {
      r.start_time = EpochMillis::FromMillis(start_ms);
      r.end_time = EpochMillis::FromMillis(start_ms + 100);
    }
    return r;
  }
  // Reduces rows to "type:step", for example "FOR_LOOP:10", so that one comparison checks the
  // order, the number and the kind of rows.
  static std::vector<std::string> Types(const Rows& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.result_type + ":" + std::to_string(r.GetStepID()));
    return out;
  }

  ParsedSteps parsed_;
  std::set<int64_t> skipped_;
  Env env_;
  int uuids_ = 0;
  int rows_ = 0;
};

// Loop 10 with body steps 11 and 12; step 1 before, step 20 after.
const std::vector<std::string> kForLoop = {
    R"({"id":1,"action":"a","type":"NLP_TEXT","stepOrder":1})",
    R"({"id":10,"action":"loop","type":"FOR_LOOP","conditionType":"LOOP_FOR","stepOrder":2,
        "iterationChildSteps":[
          {"id":11,"action":"b","type":"NLP_TEXT","parentId":10,"stepOrder":1},
          {"id":12,"action":"c","type":"NLP_TEXT","parentId":10,"stepOrder":2}]})",
    R"({"id":20,"action":"d","type":"NLP_TEXT","stepOrder":3})"};

TEST_F(LoopsTest, ForLoopPassesRetriesAndOutcomes) {
  Define(kForLoop);
  // A retry is told from a new pass by its parent_result_uuid, which names the first attempt.
  // Without it the second row of step 11 would look like the start of another iteration.
  auto retry_of = [&](const TestCaseStepResult& first) {
    TestCaseStepResult r = Row(11, "SUCCESS", 2500);
    r.parent_result_uuid = first.uuid;
    return r;
  };
  Rows rows{Row(1, "SUCCESS", 1000), Row(11, "FAILURE", 2000)};
  // The argument is complete before push_back starts, so reading rows.back() here is not disturbed
  // when the vector grows.
  rows.push_back(retry_of(rows.back()));
  rows.push_back(Row(12, "SUCCESS", 3000));
  // Step 11 comes again with no link to an earlier attempt, which opens the second pass.
  rows.push_back(Row(11, "SUCCESS", 4000));
  rows.push_back(Row(12, "RUNNING", 5000));
  Rows out = ProcessForLoopResults(rows, Ctx(false));
  // The retry stays in the first pass: two iterations, not three.
  EXPECT_EQ(Types(out), (std::vector<std::string>{"NLP_TEXT:1", "FOR_LOOP_HEADER:10", "FOR_LOOP:10",
                                                  "NLP_TEXT:11", "NLP_TEXT:11", "NLP_TEXT:12",
                                                  "FOR_LOOP:10", "NLP_TEXT:11", "NLP_TEXT:12"}));
  // Index 0 is step 1, so the loop's header is at 1, its iterations at 2 and 6. The failed first
  // attempt of step 11 fails iteration 1 and the header, although its retry passed and iteration 2
  // is still running.
  const auto& header = out[1];
  EXPECT_EQ(header.result, "FAILURE");
  EXPECT_EQ(header.message, "Loop execution failed");
  EXPECT_EQ(header.error_code, 1130000);
  EXPECT_EQ(header.error_type, "LOOP_FAILURE");
  EXPECT_EQ(out[2].result, "FAILURE");
  EXPECT_EQ(out[2].message, "Iteration 1 execution failed");
  // Names count from 1 and the index from 0: the second iteration has index 1 and speaks of
  // "Iteration 2" in its message.
  EXPECT_EQ(out[2].metadata->for_loop->iteration, "SET-1");
  EXPECT_EQ(out[6].result, "RUNNING");
  EXPECT_EQ(out[6].message, "Iteration 2 executed successfully");
  EXPECT_EQ(out[6].index, 1);
  // Body rows hang under their iteration; the retry keeps its first attempt as parent.
  EXPECT_EQ(out[3].parent_result_uuid, out[2].uuid);
  EXPECT_EQ(out[4].parent_result_uuid, out[3].uuid);
  EXPECT_EQ(out[7].parent_result_uuid, out[6].uuid);
  // The header spans the body rows: from 2000, the first row of step 11 and not step 1's 1000, to
  // 5100, which is the last row's start of 5000 plus 100.
  EXPECT_EQ(header.start_time->Millis(), 2000);
  EXPECT_EQ(header.end_time->Millis(), 5100);
}

// One pass per case, and no step before the loop, so the header is the first row. The cases fix
// the order of precedence: a failure that counts beats RUNNING, which beats SUCCESS.
TEST_F(LoopsTest, ForLoopHeaderStates) {
  Define(kForLoop);
  struct Case {
    const char* name;
    std::vector<std::pair<int64_t, std::string>> body;
    bool ignore_failures;
    std::string header;
  } cases[] = {
      {"all passed", {{11, "SUCCESS"}, {12, "SUCCESS"}}, false, "SUCCESS"},
      {"ignored failure", {{11, "FAILURE"}, {12, "SUCCESS"}}, true, "SUCCESS"},
      {"still running", {{11, "SUCCESS"}, {12, "RUNNING"}}, false, "RUNNING"},
      {"failure beats running", {{11, "FAILURE"}, {12, "RUNNING"}}, false, "FAILURE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rows rows;
    for (const auto& [step, result] : c.body) {
      // The start grows with the step id, 11000 and then 12000, so the rows are in running order.
      rows.push_back(Row(step, result, 1000 * step));
      // The flag is set on the row's own test step, not in the definition; the outcome has to read
      // it from there.
      if (c.ignore_failures) rows.back().MutableTestStep().ignore_step_result = true;
    }
    Rows out = ProcessForLoopResults(rows, Ctx(false));
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out[0].result, c.header);
    // The error code goes with a failed header and with no other state, so it must be absent while
    // the loop runs or has passed.
    EXPECT_EQ(out[0].error_code.has_value(), c.header == "FAILURE");
  }
}

TEST_F(LoopsTest, MissingBodyStepsAndNestedLoopsGetPlaceholders) {
  Define({R"({"id":10,"action":"outer","type":"FOR_LOOP","conditionType":"LOOP_FOR","stepOrder":1,
              "iterationChildSteps":[
                {"id":11,"action":"b","type":"NLP_TEXT","parentId":10,"stepOrder":1},
                {"id":20,"action":"inner","type":"FOR_LOOP","conditionType":"LOOP_FOR",
                 "parentId":10,"stepOrder":2,"iterationChildSteps":[
                   {"id":21,"action":"x","type":"NLP_TEXT","parentId":20,"stepOrder":1}]},
                {"id":12,"action":"c","type":"NLP_TEXT","parentId":10,"stepOrder":3}]})"});
  // Pass 1 runs the inner loop twice; pass 2 runs neither the inner loop nor step 12.
  Rows rows{Row(11, "SUCCESS", 1000), Row(21, "SUCCESS", 2000), Row(21, "SUCCESS", 3000),
            Row(12, "SUCCESS", 4000), Row(11, "SUCCESS", 5000)};
  // Rows carry no pass number, so passes are found from the steps that repeat. The second row of
  // step 21 opens an inner iteration, because 21 belongs to loop 20, while the second row of step
  // 11 opens the outer pass at out[9].
  Rows out = ProcessForLoopResults(rows, Ctx(false));
  EXPECT_EQ(Types(out),
            (std::vector<std::string>{"FOR_LOOP_HEADER:10", "FOR_LOOP:10", "NLP_TEXT:11",
                                      "FOR_LOOP_HEADER:20", "FOR_LOOP:20", "NLP_TEXT:21",
                                      "FOR_LOOP:20", "NLP_TEXT:21", "NLP_TEXT:12", "FOR_LOOP:10",
                                      "NLP_TEXT:11", "FOR_LOOP_HEADER:20", "NLP_TEXT:12"}));
  // An inner loop that did not run in a pass is shown by its header alone. It reads FAILURE but
  // has no error code, unlike the header of an empty outermost loop at the final flush, which has
  // 1130000.
  const auto& inner_missing = out[11];
  EXPECT_EQ(inner_missing.result, "FAILURE");
  EXPECT_EQ(inner_missing.message, kMsgNoTestDataSets);
  EXPECT_FALSE(inner_missing.error_code.has_value());
  EXPECT_EQ(inner_missing.parent_result_uuid, out[9].uuid);
  // A plain step missing from a pass reads NOT_EXECUTED and not FAILURE. Its start is the end of
  // its iteration, so it sorts behind the rows that ran.
  const auto& c_missing = out[12];
  EXPECT_EQ(c_missing.result, "NOT_EXECUTED");
  EXPECT_EQ(c_missing.message, kMsgCondition);
  EXPECT_EQ(c_missing.skip_exe, false);
  EXPECT_EQ(c_missing.is_condition_success, false);
  EXPECT_EQ(c_missing.start_time, out[9].end_time);
  // The inner header hangs under the outer iteration, its iterations under the inner header.
  EXPECT_EQ(out[3].parent_result_uuid, out[1].uuid);
  EXPECT_EQ(out[4].parent_result_uuid, out[3].uuid);
  EXPECT_EQ(out[5].parent_result_uuid, out[4].uuid);
}

TEST_F(LoopsTest, EmptyLoopHeaderOnlyAtTheFinalFlush) {
  Define(kForLoop);
  // The header goes before the first row of a later sibling by id (20), not after step 1.
  Rows rows{Row(1, "SUCCESS", 1000), Row(20, "SUCCESS", 2000)};
  // While the run is live, a loop without rows may still be to come, so the two rows come back
  // with no header between them.
  EXPECT_EQ(ProcessForLoopResults(rows, Ctx(false)).size(), 2u);
  Rows out = ProcessForLoopResults(rows, Ctx(true));
  ASSERT_EQ(Types(out),
            (std::vector<std::string>{"NLP_TEXT:1", "FOR_LOOP_HEADER:10", "NLP_TEXT:20"}));
  EXPECT_EQ(out[1].result, "FAILURE");
  EXPECT_EQ(out[1].message, kMsgNoTestDataSets);
  EXPECT_EQ(out[1].error_code, 1130000);
  // A skip for the platform goes before the lack of data sets: the same empty loop now reads
  // NOT_EXECUTED, names the app type from the context and loses its error code.
  skipped_ = {10};
  out = ProcessForLoopResults(rows, Ctx(true));
  EXPECT_EQ(out[1].result, "NOT_EXECUTED");
  EXPECT_EQ(out[1].message, "Step not applicable for WEB");
  EXPECT_EQ(out[1].skip_exe, true);
  EXPECT_FALSE(out[1].error_code.has_value());
}

// Even in final mode, where headers for empty loops are added, a document without loop definitions
// gets no extra rows, and its row keeps its uuid.
TEST_F(LoopsTest, NoForLoopDefinitionLeavesRowsAlone) {
  Define({R"({"id":1,"action":"a","type":"NLP_TEXT","stepOrder":1})"});
  Rows rows{Row(1, "SUCCESS", 1000)};
  Rows out = ProcessForLoopResults(rows, Ctx(true));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].uuid, rows[0].uuid);
}

// WHILE container 30 with condition 31 (limit 3) and body step 32.
const std::vector<std::string> kWhile = {
    R"({"id":1,"action":"a","type":"NLP_TEXT","stepOrder":1})",
    R"({"id":30,"action":"while","type":"WHILE_LOOP","stepOrder":2,
        "loopWhileConditionStep":{"id":31,"action":"cond","type":"NLP_TEXT",
          "conditionType":"LOOP_WHILE","parentId":30,"maxIterations":3,
          "iterationChildSteps":[
            {"id":32,"action":"b","type":"NLP_TEXT","parentId":31,"stepOrder":1}]}})"};

TEST_F(LoopsTest, WhileLimitRowOnlyWhenTheLimitStoppedTheLoop) {
  Define(kWhile);
  // The condition's row opens a pass and carries id 31, the condition's own, not the container's
  // 30. Its value is held in is_condition_success and repeated in conditional_result.
  auto cond = [&](bool value, int64_t at) {
    TestCaseStepResult r = Row(31, value ? "SUCCESS" : "FAILURE", at, "WHILE_LOOP");
    r.is_condition_success = value;
    r.conditional_result = r.result;
    r.metadata = Metadata{};
    r.MutableTestStep().id = 31;
    return r;
  };
  // The iteration text counts the checks of the condition. Three true checks at a limit of 3 give
  // "4", since the check that hits the limit counts too; {true, true, false} gives "3", as the
  // false check ended the loop itself. The count is the same before the final flush, but the limit
  // row waits for it.
  struct Case {
    const char* name;
    std::vector<bool> conditions;
    bool final_mode;
    bool limit_row;
    std::string iteration;
  } cases[] = {
      {"three true passes: limit", {true, true, true}, true, true, "4"},
      {"limit counted before the final flush", {true, true, true}, false, false, "4"},
      {"false in the third pass: ended by itself", {true, true, false}, true, false, "3"},
      {"below the limit", {true, false}, true, false, "2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rows rows{Row(1, "SUCCESS", 500)};
    int64_t t = 1000;
    for (bool v : c.conditions) {
      rows.push_back(cond(v, t));
      // A false condition runs no body, so its pass consists of the condition's row alone.
      if (v) rows.push_back(Row(32, "SUCCESS", t + 200));
      t += 1000;
    }
    Rows out = ProcessWhileLoopResults(rows, Ctx(c.final_mode));
    // At least step 1, the header and one condition row; this guards the access to out[1] and to
    // the back below.
    ASSERT_GE(out.size(), 3u);
    const auto& header = out[1];
    EXPECT_EQ(header.result_type, "WHILE_LOOP_HEADER");
    // The header stands for the container, 30, while the passes keep the condition's id, 31.
    EXPECT_EQ(header.GetStepID(), 30);
    // A condition that turned false has a FAILURE row of its own, yet this is the normal way out
    // of the loop and must not fail the header.
    EXPECT_EQ(header.result, "SUCCESS");
    EXPECT_EQ(header.metadata->test_step->iteration, c.iteration);
    const auto& last = out.back();
    // The limit row has no type of its own to look for in this test, so its message text tells it
    // from an ordinary last row.
    bool has_limit = last.message.find("breached") != std::string::npos;
    EXPECT_EQ(has_limit, c.limit_row);
    if (has_limit) {
      EXPECT_EQ(last.message, "Set maximum iteration limit 3 breached");
      // Reaching the limit stops the loop without failing it: the row's result is SUCCESS while
      // the refused check is kept as conditional_result FAILURE. Index 4 is the limit of 3 plus
      // one.
      EXPECT_EQ(last.result, "SUCCESS");
      EXPECT_EQ(last.conditional_result, "FAILURE");
      EXPECT_EQ(last.index, 4);
      EXPECT_EQ(last.parent_result_uuid, header.uuid);
    }
  }
}

TEST_F(LoopsTest, WhilePassesSplitByDataSetOtherTreesAndStartTimes) {
  Define(kWhile);
  // The data-set name is what separates two runs of the same loop: passes with "s1" share a
  // header, and the first pass with "s2" opens a new one.
  auto cond = [&](int64_t at, std::string set) {
    TestCaseStepResult r = Row(31, "SUCCESS", at, "WHILE_LOOP");
    r.test_data_set_name = std::move(set);
    return r;
  };
  Rows rows{cond(1000, "s1"), Row(32, "FAILURE", 1200), cond(2000, "s1")};
  // A row of another tree that falls among the loop's rows is not part of any pass. It keeps its
  // place after pass 2 and does not end the loop.
  TestCaseStepResult other = Row(99, "SUCCESS", 2100);
  other.source_tree_id = "stepgroup-7";
  rows.push_back(other);
  // Started in pass 1, reported after pass 2 opened.
  rows.push_back(Row(32, "SUCCESS", 1500));
  rows.push_back(cond(5000, "s2"));
  // The late row of step 32 started at 1500, between the conditions at 1000 and 2000, so it is put
  // into pass 1 even though it comes after pass 2 in the input.
  Rows out = ProcessWhileLoopResults(rows, Ctx(false));
  EXPECT_EQ(Types(out),
            (std::vector<std::string>{"WHILE_LOOP_HEADER:30", "WHILE_LOOP:31", "NLP_TEXT:32",
                                      "NLP_TEXT:32", "WHILE_LOOP:31", "NLP_TEXT:99",
                                      "WHILE_LOOP_HEADER:30", "WHILE_LOOP:31"}));
  // The failed body row fails pass 1 and through it the header, although the pass's condition
  // held. Pass 2 and the header of "s2" stay SUCCESS, so an outcome doesn't spread to other passes
  // or data sets.
  EXPECT_EQ(out[0].result, "FAILURE");
  EXPECT_EQ(out[0].message, "While loop execution failed");
  EXPECT_EQ(out[0].error_code, 1130000);
  EXPECT_EQ(out[1].result, "FAILURE");
  EXPECT_EQ(out[4].result, "SUCCESS");
  EXPECT_EQ(out[6].result, "SUCCESS");
}

// Every live render builds the block and loop rows again from the stored rows. A made row that
// stands for the same thing as in the previous render keeps its uuid, so that a page whose rows
// did not change is the same text and need not be sent again; no two rows of a document share
// one.
TEST_F(LoopsTest, MadeRowsKeepTheirUuidsFromRenderToRender) {
  Define({R"({"id":2,"action":"block","type":"BLOCK","stepOrder":1})",
          R"({"id":3,"action":"m1","type":"NLP_TEXT","parentId":2,"blockId":2,"stepOrder":2})",
          R"({"id":4,"action":"m2","type":"NLP_TEXT","parentId":2,"blockId":2,"stepOrder":3})",
          R"({"id":10,"action":"outer","type":"FOR_LOOP","conditionType":"LOOP_FOR","stepOrder":4,
              "iterationChildSteps":[
                {"id":11,"action":"b","type":"NLP_TEXT","parentId":10,"stepOrder":1},
                {"id":20,"action":"inner","type":"FOR_LOOP","conditionType":"LOOP_FOR",
                 "parentId":10,"stepOrder":2,"iterationChildSteps":[
                   {"id":21,"action":"x","type":"NLP_TEXT","parentId":20,"stepOrder":1}]},
                {"id":12,"action":"c","type":"NLP_TEXT","parentId":10,"stepOrder":3}]})",
          kWhile[1]});
  auto cond = [&](int64_t at) {
    TestCaseStepResult r = Row(31, "SUCCESS", at, "WHILE_LOOP");
    r.is_condition_success = true;
    r.metadata = Metadata{};
    r.MutableTestStep().id = 31;
    return r;
  };
  // Half-way: the block's second member runs, the outer loop is in its first pass (step 12 not
  // yet run, so a placeholder stands in for it), the WHILE loop in its first pass.
  Rows stored{Row(3, "SUCCESS", 1000),
              Row(4, "RUNNING", 1100),
              Row(11, "SUCCESS", 2000),
              Row(21, "SUCCESS", 2100),
              cond(3000),
              Row(32, "SUCCESS", 3100)};
  // One set of identities serves all the renders below; it is the memory that lets a made row find
  // its earlier uuid.
  RowIdentities ids;
  RenderContext ctx = LiveRender(&ids);
  std::set<std::string> stored_uuids;
  auto made = [&](const Rows& doc) {
    // (type, step, occurrence under its parent) -> uuid of the rows the rebuild made; a parent
    // that changed makes another key.
    std::map<std::string, std::string> out;
    std::map<std::string, int> seen;
    for (const auto& r : doc) {
      // What is left after the stored uuids are taken out are the rows the rebuild made itself.
      if (stored_uuids.count(r.uuid.str())) continue;
      std::string what = fmt::format("{}:{}", r.result_type, r.GetStepID());
      // Counts rows of one type and step under one parent, so that the second iteration of loop 10
      // gets "FOR_LOOP:10#1/" and the header's uuid, apart from the first one's "#0".
      const int n = seen[what + "/" + r.parent_result_uuid.str()]++;
      out[fmt::format("{}#{}/{}", what, n, r.parent_result_uuid)] = r.uuid.str();
    }
    return out;
  };
  auto render = [&] {
    // Repeated at each render because stored grows between them; a stored row missing from the set
    // would be taken for a made one.
    for (const auto& r : stored) stored_uuids.insert(r.uuid.str());
    return RestructureMainTree(stored, ctx);
  };
  // The first render fills ids; the later ones are compared with it.
  const Rows half = render();
  // The rest of the run: the member completes, the inner loop's second pass, step 12, the outer
  // loop's second pass (neither the inner loop nor step 12 run in it), the WHILE loop's second
  // pass.
  stored[1].result = "SUCCESS";
  // Three inserts at the same place end up in reverse: after the first row of step 21 come 21 at
  // 2200, 12 at 2300 and 11 at 2400, all ahead of the WHILE rows.
  stored.insert(stored.begin() + 4, Row(11, "SUCCESS", 2400));
  stored.insert(stored.begin() + 4, Row(12, "SUCCESS", 2300));
  stored.insert(stored.begin() + 4, Row(21, "SUCCESS", 2200));
  stored.push_back(cond(4000));
  const Rows later = render();
  // The same rows rendered once more, with nothing changed in between, must give the same uuids.
  const Rows again = render();

  const auto made_half = made(half), made_later = made(later);
  EXPECT_EQ(made_half.size(), 7u);  // block, outer header, iteration, inner header, iteration,
                                    // step 12's placeholder, WHILE header
  EXPECT_GE(made_later.size(), 10u);
  // A key may be gone from the later render: step 12 has run by then, so its placeholder under the
  // first iteration is replaced by the stored row.
  for (const auto& [what, uuid] : made_half) {
    auto it = made_later.find(what);
    if (it != made_later.end()) {
      EXPECT_EQ(it->second, uuid) << what;
    }
  }
  // The rows made from the same rows in both renders: found under the same parents.
  size_t kept = 0;
  // The loop above would also pass if no key matched, so the six lasting rows are counted here.
  // The "#" at the end keeps step 10 from matching an id such as 100.
  for (const char* what : {"BLOCK:2#", "FOR_LOOP_HEADER:10#", "FOR_LOOP:10#", "FOR_LOOP_HEADER:20#",
                           "FOR_LOOP:20#", "WHILE_LOOP_HEADER:30#"}) {
    for (const auto& [key, _] : made_half) kept += key.starts_with(what) && made_later.count(key);
  }
  EXPECT_EQ(kept, 6u);
  ASSERT_EQ(again.size(), later.size());
  // Made and stored rows go into one set, so a made uuid that repeats a stored one is caught as
  // well.
  std::set<std::string> unique;
  for (size_t i = 0; i < later.size(); ++i) {
    EXPECT_EQ(again[i].uuid, later[i].uuid) << i;
    EXPECT_EQ(again[i].parent_result_uuid, later[i].parent_result_uuid) << i;
    EXPECT_TRUE(unique.insert(later[i].uuid.str()).second) << "uuid of row " << i << " used twice";
  }
  // The final document names the rows the live pages named.
  ctx.final_mode = true;
  // Comparing whole maps also shows that the final flush adds no rows here: the WHILE loop had two
  // passes, below its limit of 3, so no limit row is due.
  EXPECT_EQ(made(RestructureMainTree(stored, ctx)), made_later);
}

// The metadata an iteration row keeps from render to render (with its JSON text) follows its
// pass: a data-set name that arrives with a later row is in the next render, and every
// iteration reads as it does when rendered afresh.
TEST_F(LoopsTest, KeptIterationMetadataFollowsItsPass) {
  Define(kForLoop);
  Rows stored{Row(1, "SUCCESS", 1000), Row(11, "SUCCESS", 2000)};
  RowIdentities ids;
  RenderContext kept = LiveRender(&ids);
  // The same context without identities renders from scratch and serves as the reference for what
  // the kept metadata should read.
  RenderContext fresh = kept;
  fresh.identities = nullptr;
  // The metadata of each iteration row, as written.
  auto iterations = [](const Rows& doc) {
    std::vector<std::string> out;
    for (const auto& r : doc) {
      if (r.result_type != Type::kForLoop) continue;
      TestCaseStepResult only;
      only.metadata = r.metadata;
      auto text = MarshalRecord(only);
      EXPECT_TRUE(text.has_value());
      // A record that can't be written still adds an entry, so the counts checked below stay those
      // of the iterations.
      out.push_back(text ? *text : "");
    }
    return out;
  };
  auto first = iterations(RestructureMainTree(stored, kept));
  ASSERT_EQ(first.size(), 1u);
  EXPECT_NE(first[0].find("SET-1"), std::string::npos) << first[0];

  // The row changes in place and keeps its uuid, so kept metadata can't be reused merely because
  // the pass has the same rows.
  stored[1].test_data_set_name = "users";
  auto named = iterations(RestructureMainTree(stored, kept));
  EXPECT_EQ(named, iterations(RestructureMainTree(stored, fresh)));
  ASSERT_EQ(named.size(), 1u);
  EXPECT_NE(named[0].find("users"), std::string::npos) << named[0];

  // Step 12 fills up the first pass, and the second row of step 11 opens another. The first
  // iteration's text must come through this unchanged.
  stored.push_back(Row(12, "SUCCESS", 2100));
  stored.push_back(Row(11, "SUCCESS", 3000));
  auto two = iterations(RestructureMainTree(stored, kept));
  EXPECT_EQ(two, iterations(RestructureMainTree(stored, fresh)));
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0], named[0]);
  EXPECT_NE(two[1].find("SET-2"), std::string::npos) << two[1];
}

// A pass of many body steps (more than a pass looks through before indexing them): each row
// hangs under its own pass's row of its parent, placeholders of a pass's missing steps too, and
// a header shares its kept metadata only while its definition stays the same.
TEST_F(LoopsTest, LongPassesLinkToTheirOwnPassAndHeadersFollowTheirDefinition) {
  // Defines loop 10 around an IF step, 100, with thirty steps, 101 to 130, inside it. The loop's
  // action is the one part that differs between calls.
  auto define = [&](const std::string& loop_action) {
    std::string inside;
    for (int64_t id = 101; id <= 130; ++id) {
      if (!inside.empty()) inside += ',';
      inside += fmt::format(R"({{"id":{},"action":"s{}","parentId":100,"stepOrder":{}}})", id, id,
                            id - 100);
    }
    Define({fmt::format(
        R"({{"id":10,"action":"{}","type":"FOR_LOOP","conditionType":"LOOP_FOR","stepOrder":1,)"
        R"("iterationChildSteps":[{{"id":100,"action":"if","conditionType":"CONDITION_IF",)"
        R"("parentId":10,"stepOrder":1,"testCaseSteps":[{}]}}]}})",
        loop_action, inside)});
  };
  define("loop");
  // Pass 1 runs every step; pass 2 runs the IF and steps 101 to 120 only.
  Rows stored;
  int64_t t = 1000;
  for (int pass = 0; pass < 2; ++pass) {
    // The time rises by 100 with each row, so no two rows start together and order by time equals
    // order of insertion.
    stored.push_back(Row(100, "SUCCESS", t += 100));
    const int64_t last = pass == 0 ? 130 : 120;
    for (int64_t id = 101; id <= last; ++id) stored.push_back(Row(id, "SUCCESS", t += 100));
  }
  // Pass 1 takes 31 rows, the IF and its 30 steps, at indexes 0 to 30; index 31 is therefore the
  // IF of pass 2.
  const std::string if1 = stored[0].uuid.str(), if2 = stored[31].uuid.str();
  RowIdentities ids;
  RenderContext kept = LiveRender(&ids);
  RenderContext fresh = kept;
  fresh.identities = nullptr;
  // Both ways of rendering must link rows alike, with identities and without.
  for (const RenderContext* ctx : {&kept, &fresh}) {
    Rows doc = RestructureMainTree(stored, *ctx);
    // Header, iteration, IF and its 30 steps; iteration, IF, 20 steps run and 10 placeholders.
    ASSERT_EQ(doc.size(), 1u + 32u + 32u);
    std::string pass_if;
    int placeholders = 0;
    for (const auto& r : doc) {
      const int64_t step = r.GetStepID();
      // Follows the latest IF row on the way down, so each step after it is compared with the IF
      // of its own pass. A link to the other pass's IF, which has the same step id, would fail
      // here.
      if (step == 100) pass_if = r.uuid;
      if (step <= 100) continue;
      EXPECT_EQ(r.parent_result_uuid, pass_if) << "step " << step;
      if (r.result == "NOT_EXECUTED") ++placeholders;
    }
    EXPECT_EQ(pass_if, if2);
    EXPECT_EQ(placeholders, 10);
    // Header, iteration and IF come first, so index 3 is step 101 of pass 1. Together with the
    // check above, this shows that the two passes hang under two different IF rows.
    EXPECT_EQ(doc[3].parent_result_uuid, if1);
  }
  auto header_metadata = [&](const RenderContext& ctx) {
    Rows doc = RestructureMainTree(stored, ctx);
    TestCaseStepResult only;
    only.metadata = doc.at(0).metadata;
    return MarshalRecord(only).value_or("");
  };
  const std::string before = header_metadata(kept);
  EXPECT_EQ(before, header_metadata(fresh));
  EXPECT_NE(before.find(R"("action":"loop")"), std::string::npos) << before;
  define("loop two");  // the same rows, a new definition of the loop
  // Neither the stored rows nor the identities change, so the definition alone must make the kept
  // header metadata give way.
  kept.entities = fresh.entities = &parsed_.entities;
  const std::string after = header_metadata(kept);
  EXPECT_EQ(after, header_metadata(fresh));
  EXPECT_NE(after.find(R"("action":"loop two")"), std::string::npos) << after;
}

TEST(StepGroupOutcomeTest, OutcomeRules) {
  auto row = [](std::string result, std::string message, bool ignored = false) {
    TestCaseStepResult r;
    r.result = std::move(result);
    r.message = std::move(message);
    if (ignored) r.MutableTestStep().ignore_step_result = true;
    return r;
  };
  // The cases fix how a group's result is chosen: STOPPED beats FAILURE, an ignored failure
  // doesn't count, the message comes from the last failed row, and a fixed text steps in when that
  // message is empty.
  struct Case {
    const char* name;
    Rows rows;
    std::string result, message;
  } cases[] = {
      {"success", {row("SUCCESS", "")}, "SUCCESS", "Step group execution completed successfully"},
      {"ignored failure",
       {row("FAILURE", "x", true)},
       "SUCCESS",
       "Step group execution completed successfully"},
      {"failure with message",
       {row("FAILURE", "first"), row("FAILURE", "last")},
       "FAILURE",
       "last"},
      {"failure without message", {row("FAILURE", "")}, "FAILURE", "Step group execution failed"},
      {"stopped beats failure",
       {row("FAILURE", "x"), row("STOPPED", "")},
       "STOPPED",
       "Step group execution was stopped"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = ComputeStepGroupOutcome("stepgroup-1", 5, c.rows);
    EXPECT_EQ(o.Result, c.result);
    EXPECT_EQ(o.Message, c.message);
  }
  // Part pages are rounded up, and zero rows still make one page.
  EXPECT_EQ(PagesFor(250), 3);
  EXPECT_EQ(PagesFor(1), 1);
  EXPECT_EQ(PagesFor(0), 1);
}

TEST(StepGroupOutcomeTest, PartitionKeepsOrderAndOnlyStepGroupTrees) {
  std::vector<std::string> items{"", "stepgroup-12", "tree-3", "stepgroup-12", "stepgroup-4"};
  std::vector<std::string> main;
  std::unordered_map<std::string, std::vector<std::string>> buckets;
  std::vector<std::string> tagged;
  // The position is added after "#", so that the result shows both the bucket and the original
  // order.
  for (size_t i = 0; i < items.size(); ++i) tagged.push_back(items[i] + "#" + std::to_string(i));
  PartitionByTree(
      tagged, [](const std::string& s) -> std::string { return s.substr(0, s.find('#')); }, main,
      buckets);
  EXPECT_EQ(main, (std::vector<std::string>{"#0", "tree-3#2"}));
  EXPECT_EQ(buckets["stepgroup-12"],
            (std::vector<std::string>{"stepgroup-12#1", "stepgroup-12#3"}));
  // Looking up a missing bucket with [] would have created it; the count shows that there are just
  // two, for stepgroup-12 and stepgroup-4.
  EXPECT_EQ(buckets.size(), 2u);
}

class PartitionedTest : public LoopsTest {
 protected:
  // Puts a step group into the registry under its tree id. Each group gets the same two steps, 901
  // and 902, and passing iteration ids is what makes it data-driven.
  void Register(std::string tree, int64_t result_id, int64_t host,
                std::vector<int64_t> iteration_ids = {}) {
    auto info = std::make_shared<StepGroupExecInfo>();
    info->tree_id = tree;
    info->result_id = result_id;
    info->host_step_id = host;
    info->step_group_step_result_uuid = "sg-" + tree;
    // Has to be read before iteration_ids is moved away on the next statement.
    info->is_data_driven = !iteration_ids.empty();
    info->iteration_result_ids = std::move(iteration_ids);
    auto group = ParseStepEntities({R"({"id":901,"action":"g1","type":"NLP_TEXT","stepOrder":1})",
                                    R"({"id":902,"action":"g2","type":"NLP_TEXT","stepOrder":2})"});
    // Both are copies held by shared pointers, so they outlive the local group.
    info->step_entities = std::make_shared<const EntityMap>(group.entities);
    info->step_order = std::make_shared<const std::vector<int64_t>>(group.order);
    registry_.Put(tree, info);
  }
  // A row tagged with its tree. The index selects the iteration of a data-driven group, and the
  // indent starts at 0 so that what the render adds can be seen.
  TestCaseStepResult GroupRow(int64_t step, const std::string& tree, int64_t index = 0) {
    TestCaseStepResult r = Row(step, "SUCCESS", 1000 + step);
    r.source_tree_id = tree;
    r.index = index;
    r.indent = 0;
    return r;
  }
  PartitionedDocuments Render(Rows rows) {
    RenderContext ctx;
    ctx.entities = &parsed_.entities;
    ctx.step_order = &parsed_.order;
    ctx.final_mode = true;
    ctx.env = &env_;
    StepGroupSettings s;
    s.registry = &registry_;
    return RenderPartitioned(std::move(rows), ctx, s);
  }
  StepGroupInfoMap registry_;
};

TEST_F(PartitionedTest, GroupsNumberedUnderTheirHostAndUnregisteredTreesStayInMain) {
  Define({R"({"id":1,"action":"a","type":"NLP_TEXT","stepOrder":1})",
          R"({"id":2,"action":"a","type":"NLP_TEXT","stepOrder":2})",
          R"({"id":3,"action":"host","type":"STEP_GROUP","stepOrder":3})"});
  // The larger tree id is registered first, so the order of registration can't be what picks the
  // host's group.
  Register("stepgroup-b", 800, 3);
  Register("stepgroup-a", 700, 3);  // same host: the smaller tree id hosts
  Rows rows{Row(1, "SUCCESS", 100),           Row(2, "SUCCESS", 200),
            Row(3, "SUCCESS", 300),           GroupRow(902, "stepgroup-a"),
            GroupRow(901, "stepgroup-a"),     GroupRow(901, "stepgroup-b"),
            GroupRow(55, "stepgroup-unknown")};
  auto docs = Render(rows);
  ASSERT_EQ(docs.outcomes.size(), 2u);
  EXPECT_EQ(docs.main.back().GetStepID(), 55);  // unregistered tree: in the main document
  const auto& host = docs.main[2];
  // The host row takes over the uuid registered for its group, in place of the "r3" it came with,
  // so the group's rows can name it.
  EXPECT_EQ(host.uuid, "sg-stepgroup-a");
  EXPECT_EQ(host.step_group_test_case_result_id, 700);
  ASSERT_EQ(docs.groups.size(), 2u);
  const auto& a = docs.groups[0];
  EXPECT_EQ(a.result_id, 700);
  ASSERT_EQ(a.rows.size(), 2u);
  EXPECT_EQ(a.rows[0].GetStepID(), 901);  // the group's own step order
  // The host's number, 3, followed by the place in the group's order. The rows came in as 902, 901
  // and are put into the order of the definitions first.
  EXPECT_EQ(a.rows[0].step_number, "3.1");
  EXPECT_EQ(a.rows[1].step_number, "3.2");
  EXPECT_EQ(a.rows[0].indent, 1);  // host indent 0, plus 1
  EXPECT_EQ(a.rows[0].step_group_host_case_result_id, 700);
  EXPECT_EQ(a.rows[0].step_group_result_uuid, "sg-stepgroup-a");
  // The second group's rows have no entry for step 902: a placeholder completes it.
  EXPECT_EQ(docs.groups[1].rows.size(), 2u);
  // The placeholder in a step group has an empty result, not the NOT_EXECUTED that a missing loop
  // step gets.
  EXPECT_EQ(docs.groups[1].rows[1].result, "");
}

TEST_F(PartitionedTest, DataDrivenPartsAndStalledBuckets) {
  Define({R"({"id":3,"action":"host","type":"STEP_GROUP","stepOrder":1})"});
  Register("stepgroup-dd", 900, 3, {101, 102});
  Register("stepgroup-lost", 950, 777);  // its host never gets a number
  Rows rows{Row(3, "SUCCESS", 100), GroupRow(901, "stepgroup-dd", 0),
            GroupRow(901, "stepgroup-dd", 1), GroupRow(901, "stepgroup-dd", 2),
            GroupRow(901, "stepgroup-lost")};
  // This row has index 1, so the failure belongs to the second iteration, the one with result id
  // 102.
  rows[2].result = "FAILURE";
  auto docs = Render(rows);
  // Looked up by result id because the order of the documents is not part of what this test fixes.
  // The pointers reach into docs.groups, which must stay as it is from here on.
  std::map<int64_t, const StepGroupDocument*> by_id;
  for (const auto& g : docs.groups) by_id[g.result_id] = &g;
  ASSERT_TRUE(by_id.count(101) && by_id.count(102) && by_id.count(900) && by_id.count(950));
  EXPECT_EQ(by_id[101]->rows.front().step_group_host_case_result_id, 101);
  EXPECT_EQ(by_id[101]->rows.front().step_number, "1.1");
  // Iterations don't count on from each other: each part starts again at the host's number, 1,
  // with 1.1.
  EXPECT_EQ(by_id[102]->rows.front().step_number, "1.1");
  EXPECT_EQ(by_id[900]->rows.front().index, 2);  // beyond the iteration ids: the group's own
  // The group whose host has no number is still written with its rows, but without references and
  // step numbers.
  EXPECT_FALSE(by_id[950]->with_references);
  EXPECT_TRUE(by_id[950]->rows.front().step_number.empty());
  const StepGroupOutcome* dd = nullptr;
  for (const auto& o : docs.outcomes) {
    if (o.TreeID == "stepgroup-dd") dd = &o;
  }
  ASSERT_NE(dd, nullptr);
  // One outcome per iteration id: the row with index 2 has no id of its own and adds no third
  // entry. A single failed iteration fails the whole group.
  ASSERT_EQ(dd->IterationOutcomes.size(), 2u);
  EXPECT_EQ(dd->IterationOutcomes[0].Result, "SUCCESS");
  EXPECT_EQ(dd->IterationOutcomes[1].Result, "FAILURE");
  EXPECT_EQ(dd->Result, "FAILURE");
}

}  // namespace
}  // namespace corvalt::agent::stepresult
