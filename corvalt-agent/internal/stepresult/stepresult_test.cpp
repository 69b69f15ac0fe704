/*
 * Checks step results from raw step definitions and execution events through to the marshalled
 * JSON document. The document tests apply events to a result book and render its rows; NodeEvent
 * and Render are the short path for that, while RenderOverAndFresh renders each state twice so
 * that reused memory can be compared with fresh memory. The other tests call parsing, numbering,
 * registry, record and test data functions directly. Expected values are often exact JSON text, so
 * key order, spelling and number format count as behaviour here. Several tests apply their events
 * or edits one after another to the same book, so the order of those steps matters.
 */
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "corvalt-agent/internal/stepresult/book.h"
#include "corvalt-agent/internal/stepresult/registry.h"
#include "corvalt-agent/internal/stepresult/render.h"
#include "corvalt-agent/internal/stepresult/testdata.h"
#include "corvalt-agent/internal/stepresult/testing/book_fixture.h"

namespace corvalt::agent::stepresult {
namespace {

using testing::BookOfSteps;
using testing::Fixed;

// The step is carried only inside the node name: step 3 gives "Step_n3", a form that ExtractStepID
// reads back as 3. Test data and a retry attempt are left unset; a test that needs them adds them
// to the returned event.
btagent::ExecutionEvent NodeEvent(btagent::ExecutionEventType type, int64_t step,
                                  std::string status) {
  btagent::ExecutionEvent ev;
  ev.set_type(type);
  ev.mutable_data()->set_node_name(fmt::format("Step_n{}", step));
  ev.mutable_data()->set_node_type("Step");
  ev.mutable_data()->set_status(std::move(status));
  return ev;
}

// Applies the events in the order given, then switches the context to final mode and runs the
// cleanup over the rows before they are rendered. A test that wants the document of a run still in
// progress has to go through RenderOverAndFresh or call RenderMainDocument itself.
std::string Render(const std::vector<std::string>& raw_steps,
                   const std::vector<btagent::ExecutionEvent>& events) {
  BookOfSteps b(raw_steps);
  for (const auto& ev : events) b.book.Apply(ev);
  b.ctx.final_mode = true;
  CleanupIncompleteResults(b.book.mutable_rows());
  auto rows = RenderMainDocument(MainTreeRows(b.book.rows()), b.ctx);
  return MarshalDocument(rows).value();
}

// The encrypted flag has two sources and either one must be enough. For step 1, testData is marked
// false in the definition but listed in the runner's __encryptedKeys__, while testData1 is marked
// true in the definition and absent from that list.
TEST(EncryptedTestDataTest, ResolvedValueNeverInTheDocument) {
  // The two secrets differ, so a failing search tells which of the two flags was not honoured.
  const std::string secret = "s3cr3t-Pa55";
  const std::string map_secret = "map-flagged-s3cr3t";
  // One field encrypted by the runner's list, one by the definition's data map.
  std::vector<std::string> steps = {
      R"({"id":1,"action":"Type password","type":"NLP_TEXT","dataMap":{"testData":{"testData":)"
      R"({"type":"raw","value":"@pwd","isEncrypted":false},"testData1":{"type":"raw",)"
      R"("value":"@pin","isEncrypted":true}}}})",
      R"({"id":2,"action":"Type other","type":"NLP_TEXT"})"};
  // The doubled braces are fmt's escape for a literal brace; only the two single pairs are filled,
  // with the secrets. Both fields therefore have a resolved value that could be shown if its flag
  // were overlooked.
  std::string test_data = fmt::format(
      R"({{"testData":"@pwd","testData1":"@pin","__resolvedValues__":{{"testData":"{}",)"
      R"("testData1":"{}"}},"__encryptedKeys__":["testData"]}})",
      secret, map_secret);
  // The same test data goes into the started and the completed event, so a secret kept from either
  // one would be found.
  auto started = NodeEvent(btagent::EVENT_TYPE_NODE_STARTED, 1, "RUNNING");
  started.mutable_data()->set_test_data_json(test_data);
  auto done = NodeEvent(btagent::EVENT_TYPE_NODE_COMPLETED, 1, "SUCCESS");
  done.mutable_data()->set_test_data_json(test_data);
  // The second step has no data map of its own: it is built from the test data.
  auto done2 = NodeEvent(btagent::EVENT_TYPE_NODE_COMPLETED, 2, "SUCCESS");
  done2.mutable_data()->set_test_data_json(
      fmt::format(R"({{"testData":"@pwd","__resolvedValues__":{{"testData":"{}"}},)"
                  R"("__encryptedKeys__":["testData"]}})",
                  secret));
  std::string doc = Render(steps, {started, done, done2});
  // The whole document is searched, not one member, because a row may carry the test data in more
  // than one place.
  EXPECT_EQ(doc.find(secret), std::string::npos) << doc;
  EXPECT_EQ(doc.find(map_secret), std::string::npos) << doc;
  // Both fields show their text as defined, flagged as encrypted.
  EXPECT_NE(doc.find(R"("testDataName":"@pwd","testDataValue":"@pwd","testDataType":"raw",)"
                     R"("isEncrypted":true)"),
            std::string::npos)
      << doc;
  // This is the field that only the definition's data map marks as encrypted.
  EXPECT_NE(doc.find(R"("testDataName":"@pin","testDataValue":"@pin","testDataType":"raw",)"
                     R"("isEncrypted":true)"),
            std::string::npos)
      << doc;
}

// Counterpart of the encrypted case: the name keeps the text as defined while the value is the
// resolved one. With an empty data map and no embedded type the type falls back to "raw", and
// isEncrypted is not written at all for an unflagged field.
TEST(EncryptedTestDataTest, UnencryptedFieldShowsResolvedValue) {
  auto details =
      BuildTestDataDetails(R"({"testData":"@user","__resolvedValues__":{"testData":"alice"}})", "");
  ASSERT_TRUE(details);
  EXPECT_EQ(details->at("testData"),
            R"({"testDataName":"@user","testDataValue":"alice","testDataType":"raw"})");
}

TEST(MalformedStepTest, CostsOnlyItsOwnRowDetails) {
  std::vector<std::string> steps = {
      R"({"id":1,"action":"First","type":"NLP_TEXT","priority":"MINOR"})",
      R"({"id":2,"action":"Broken","waitTime":"ten"})",  // waitTime of the wrong type
      R"({"id":3,"action":"Third","type":"NLP_TEXT","priority":"MINOR"})",
      R"({"id":4,"action":)",  // not JSON at all
  };
  ParsedSteps parsed = ParseStepEntities(steps);
  // Two bad inputs give two problems. The index in the message is the zero-based position in the
  // input, so "[1]" is the step with id 2; rfind with position 0 tests that the message starts
  // with that text.
  ASSERT_EQ(parsed.problems.size(), 2u);
  EXPECT_EQ(parsed.problems[0].rfind("parsing step entity [1]: ", 0), 0u) << parsed.problems[0];
  // Step 2 keeps its place in the order although it has no entity, because its id could still be
  // read. The fourth text yields no id, so it appears in neither.
  EXPECT_EQ(parsed.order, (std::vector<int64_t>{1, 2, 3}));
  EXPECT_EQ(parsed.entities.count(2), 0u);
  // Only steps 1 and 2 get events; step 3 is left without a row of its own, so the final document
  // has to supply one.
  std::string doc = Render(steps, {NodeEvent(btagent::EVENT_TYPE_NODE_COMPLETED, 1, "SUCCESS"),
                                   NodeEvent(btagent::EVENT_TYPE_NODE_COMPLETED, 2, "SUCCESS")});
  // Step 2's row is there, in its place and numbered, without details from its definition;
  // step 3 still gets its placeholder with all its details.
  auto first = doc.find(R"("action":"First")");
  // Step 2's row is found by uuid and number since it has no action text to search for.
  auto second = doc.find(R"("uuid":"u2","stepNumber":"2")");
  auto third = doc.find(R"("action":"Third")");
  EXPECT_NE(first, std::string::npos) << doc;
  EXPECT_NE(second, std::string::npos) << doc;
  EXPECT_NE(third, std::string::npos) << doc;
  EXPECT_LT(first, second);
  EXPECT_LT(second, third);
  // One member of the wrong type costs the step its whole definition: even the action, which is
  // well formed, must not show.
  EXPECT_EQ(doc.find("Broken"), std::string::npos) << doc;
}

// Renders a book twice per call: over the previous call's rows with the spare list and row pool
// a streamer keeps from render to render, and into fresh memory. Both documents are returned
// (over, fresh) for the test to compare.
class RenderOverAndFresh {
 public:
  // Both renders share this memo and these identities, so what is generated for a placeholder
  // cannot make the two documents differ. The book's context keeps pointers into this object,
  // which must therefore stay in place for as long as that context is used for rendering.
  explicit RenderOverAndFresh(BookOfSteps& b) : b_(b) {
    b_.ctx.placeholder_memo = &memo_;
    b_.ctx.identities = &ids_;
  }

  // The spare list and the pool are set on a copy of the context, so the second render sees
  // neither and has to use fresh memory.
  std::pair<std::string, std::string> Render() {
    RenderContext over_ctx = b_.ctx;
    over_ctx.spare = &spare_;
    over_ctx.pool = &pool_;
    // On the first call buffer_ is empty and there is nothing to copy over; from the second call
    // on it holds the rows of the previous document, which may belong to other steps at the same
    // positions.
    Rows over = RenderMainDocument(
        MainTreeRows(b_.book.rows(), b_.parsed.order.size() + 8, std::move(buffer_), &pool_),
        over_ctx);
    Rows fresh = RenderMainDocument(MainTreeRows(b_.book.rows()), b_.ctx);
    // Both documents become text before the rows are moved away, so the strings do not depend on
    // memory that the next call reuses.
    auto docs = std::make_pair(MarshalDocument(over).value(), MarshalDocument(fresh).value());
    buffer_ = std::move(over);  // the next render copies over these rows
    return docs;
  }

 private:
  // Held by reference: the book must outlive this object, and edits made between calls are seen by
  // the next render.
  BookOfSteps& b_;
  PlaceholderMemo memo_;
  RowIdentities ids_;
  // Neither list is cleared between calls. Contents left from an earlier render are the point of
  // the test, as a member that is not overwritten would show in the next document.
  Rows buffer_, spare_;
  RowPool pool_;
};

// A live render copies the stored rows over the previous render's rows and makes its own rows
// over those it did not copy over (using their memory again, as the streamer does): after each
// edit of a table of them its document is the one a render into fresh memory makes, byte for
// byte.
TEST(RenderOverPreviousTest, EachEditRendersAsAFreshRenderWould) {
  // A small case with a plain step, a FOR loop with one body step, an IF with two steps and a last
  // step. The first action contains <, > and &, characters that JSON writers may escape, so both
  // renders must treat them alike.
  const std::vector<std::string> raw = {
      R"({"id":1,"action":"Enter <user> & check","type":"NLP_TEXT","stepOrder":1,)"
      R"("dataMap":{"testData":{"testData":{"type":"raw","value":"@user"}}}})",
      R"({"id":2,"type":"FOR_LOOP","conditionType":"LOOP_FOR","action":"for each row",)"
      R"("stepOrder":2,"forLoopConditionsEntity":{"startIndex":1,"endIndex":2},)"
      R"("iterationChildSteps":[{"id":3,"parentId":2,"action":"body","stepOrder":1}]})",
      R"({"id":4,"conditionType":"CONDITION_IF","action":"if x","stepOrder":3,"testCaseSteps":[)"
      R"({"id":5,"parentId":4,"action":"in 1","stepOrder":1},)"
      R"({"id":6,"parentId":4,"action":"in 2","stepOrder":2}]})",
      R"({"id":7,"action":"last","type":"NLP_TEXT","stepOrder":4})",
  };
  BookOfSteps b(raw);
  ResultBook& book = b.book;
  RenderOverAndFresh render(b);
  // One full run of a step: started, then finished. The event type follows from the status,
  // "FAILURE" giving NODE_FAILED and other texts NODE_COMPLETED. The string_view makes the
  // comparison one of text; comparing two char pointers would compare addresses.
  auto run = [&](int64_t step, const char* status) {
    book.Apply(NodeEvent(btagent::EVENT_TYPE_NODE_STARTED, step, "RUNNING"));
    book.Apply(NodeEvent(std::string_view(status) == "FAILURE" ? btagent::EVENT_TYPE_NODE_FAILED
                                                               : btagent::EVENT_TYPE_NODE_COMPLETED,
                         step, status));
  };
  struct Edit {
    const char* what;
    std::function<void()> apply;
  };
  // The edits add up on one book: each starts from the rows the one before it left, so moving or
  // removing an entry changes what the later ones test.
  const std::vector<Edit> edits = {
      {"nothing run", [] {}},
      {"a step starts",
       [&] { book.Apply(NodeEvent(btagent::EVENT_TYPE_NODE_STARTED, 1, "RUNNING")); }},
      {"it completes",
       [&] { book.Apply(NodeEvent(btagent::EVENT_TYPE_NODE_COMPLETED, 1, "SUCCESS")); }},
      {"a loop pass", [&] { run(3, "SUCCESS"); }},
      {"a second pass fails", [&] { run(3, "FAILURE"); }},
      {"the IF and a step in it",
       [&] {
         // Step 6 is left out here, so the IF has one step that ran and one that did not until a
         // later edit runs both.
         run(4, "SUCCESS");
         run(5, "SUCCESS");
       }},
      {"a row changes in place",
       [&] {
         // The long text does not fit the buffer inside a typical string and so uses heap memory,
         // which a reused row has to take over correctly. Clearing the screenshot name covers the
         // opposite change: a member that becomes empty must not keep the previous render's text.
         book.mutable_rows().front().message = "a message longer than a short string holds";
         book.mutable_rows().front().screenshot_name.clear();
       }},
      {"the last row is dropped", [&] { book.mutable_rows().pop_back(); }},
      {"every step runs",
       [&] {
         run(5, "SUCCESS");
         run(6, "SUCCESS");
         run(7, "SUCCESS");
       }},
      {"rows are dropped from the front",
       [&] {
         // Needs at least three rows in the book, which the edits before it provide. The rows that
         // remain move up three places, so they are copied over rows that held other content.
         book.mutable_rows().erase(book.mutable_rows().begin(), book.mutable_rows().begin() + 3);
       }},
  };
  // ASSERT_EQ leaves the test at the first difference, since later edits build on the same
  // buffers; the trace names the edit that caused it.
  for (const auto& edit : edits) {
    SCOPED_TRACE(edit.what);
    edit.apply();
    const auto [over, fresh] = render.Render();
    ASSERT_EQ(over, fresh);
  }
}

// The same over random runs of a case with every kind of made row (FOR loops with and without a
// nested loop, a WHILE loop, a block, IF / ELSE IF / ELSE, prerequisites, a step skipped on this
// platform): steps start, pass, fail and retry in any order, rows change in place and are
// dropped. After every event the document rendered over the previous one (its rows, the loop
// rebuild's spare list and the rows it made) is the one a fresh render makes.
TEST(RenderOverPreviousTest, RandomRunsRenderAsAFreshRenderWould) {
  // Ids run from 1 to 22, nested steps included. The branches of the condition are chained by
  // parentId: ELSE IF 9 points to IF 7, and ELSE 11 points to 9. The WHILE loop keeps its body one
  // level deeper, under the condition step 17 in loopWhileConditionStep.
  const std::vector<std::string> raw = {
      R"({"id":1,"action":"first","type":"NLP_TEXT","stepOrder":1,)"
      R"("dataMap":{"testData":{"testData":{"type":"raw","value":"@user"}}}})",
      R"({"id":2,"type":"FOR_LOOP","conditionType":"LOOP_FOR","action":"for each row",)"
      R"("stepOrder":2,"forLoopConditionsEntity":{"startIndex":1,"endIndex":3},)"
      R"("iterationChildSteps":[{"id":3,"parentId":2,"action":"body a","stepOrder":1},)"
      R"({"id":4,"parentId":2,"action":"body b","stepOrder":2},)"
      R"({"id":5,"parentId":2,"type":"FOR_LOOP","conditionType":"LOOP_FOR","action":"inner",)"
      R"("stepOrder":3,"forLoopConditionsEntity":{"startIndex":1,"endIndex":2},)"
      R"("iterationChildSteps":[{"id":6,"parentId":5,"action":"inner body","stepOrder":1}]}]})",
      R"({"id":7,"conditionType":"CONDITION_IF","action":"if x","stepOrder":3,"testCaseSteps":[)"
      R"({"id":8,"parentId":7,"action":"in if","stepOrder":1}]})",
      R"({"id":9,"conditionType":"CONDITION_ELSE_IF","parentId":7,"action":"else if y",)"
      R"("stepOrder":4,"testCaseSteps":[{"id":10,"parentId":9,"action":"in else if"}]})",
      R"({"id":11,"conditionType":"CONDITION_ELSE","parentId":9,"action":"else","stepOrder":5,)"
      R"("testCaseSteps":[{"id":12,"parentId":11,"action":"in else"}]})",
      R"({"id":13,"type":"BLOCK","action":"block","stepOrder":6,"iterationChildSteps":[)"
      R"({"id":14,"parentId":13,"action":"member 1","type":"NLP_TEXT"},)"
      R"({"id":15,"parentId":13,"action":"member 2","type":"NLP_TEXT"}]})",
      R"({"id":16,"type":"WHILE_LOOP","action":"while","stepOrder":7,"loopWhileConditionStep":)"
      R"({"id":17,"parentId":16,"conditionType":"LOOP_WHILE","action":"while next",)"
      R"("maxIterations":3,"iterationChildSteps":[)"
      R"({"id":18,"parentId":17,"action":"w1","stepOrder":1},)"
      R"({"id":19,"parentId":17,"action":"w2","stepOrder":2}]}})",
      R"({"id":20,"action":"needs first","stepOrder":8,"preRequisite":1})",
      R"({"id":21,"action":"not here","stepOrder":9})",
      R"({"id":22,"action":"last","priority":"MINOR","stepOrder":10})",
  };
  // Containers are in the list as well as plain steps, so loops, blocks and conditions receive
  // events of their own.
  const std::vector<int64_t> steps = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11,
                                      12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22};
  // Step 21 is also among the steps that events are drawn from, so a step marked as skipped on the
  // platform can still receive a row.
  const std::set<int64_t> skipped = {21};
  // Each seed starts with an empty book and empty buffers, so a failure can be repeated from its
  // seed alone.
  for (uint32_t seed = 1; seed <= 8; ++seed) {
    SCOPED_TRACE(fmt::format("seed {}", seed));
    BookOfSteps b(raw);
    ResultBook& book = b.book;
    b.ctx.platform_skipped = &skipped;
    b.ctx.resolved_app_type = "ANDROID";
    RenderOverAndFresh render(b);
    std::mt19937 rng(seed);
    // Gives 0 to n-1, and n must not be 0, which is why the branches that pick a row first check
    // that there is one. The standard fixes the output of mt19937 but not that of its
    // distributions; taking the remainder keeps a seed's run the same everywhere.
    auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
    for (int event = 0; event < 100; ++event) {
      const int64_t step = steps[pick(steps.size())];
      // Of ten values, 0 to 3 start a step and 4 to 7 finish one. Value 8 starts a dataset
      // iteration one time in three and otherwise changes a message, and 9 drops a row. With an
      // empty book, the last two do nothing and the render is simply repeated.
      const size_t what = pick(10);
      if (what < 4) {
        auto ev = NodeEvent(btagent::EVENT_TYPE_NODE_STARTED, step, "RUNNING");
        // One start in four carries a retry attempt, 1 or 2; the others leave the field unset.
        if (pick(4) == 0) ev.mutable_data()->set_retry_attempt(static_cast<int32_t>(1 + pick(2)));
        book.Apply(ev);
      } else if (what < 8) {
        // One finish in three is a failure. The step is drawn independently of earlier events, so
        // it may finish without having started or finish twice.
        const bool fail = pick(3) == 0;
        auto ev =
            NodeEvent(fail ? btagent::EVENT_TYPE_NODE_FAILED : btagent::EVENT_TYPE_NODE_COMPLETED,
                      step, fail ? "FAILURE" : "SUCCESS");
        book.Apply(ev);
      } else if (what == 8 && pick(3) == 0) {
        btagent::ExecutionEvent ev;
        ev.set_type(btagent::EVENT_TYPE_DATASET_ITERATION_START);
        // The index is 0, 1 or 2 and is drawn anew each time, so datasets can repeat or go
        // backwards.
        const auto set = static_cast<int32_t>(pick(3));
        ev.mutable_data()->set_dataset_index(set);
        ev.mutable_data()->set_dataset_name(fmt::format("set {}", set));
        book.Apply(ev);
      } else if (what == 8 && !book.rows().empty()) {
        auto& r = book.mutable_rows()[pick(book.rows().size())];
        // Both directions are covered: a text that disappears and one too long for a short
        // string's own buffer.
        r.message = pick(2) == 0 ? "" : "a message longer than a short string holds";
      } else if (!book.rows().empty()) {
        auto& rows = book.mutable_rows();
        // Dropping from the middle shifts the later rows by one, so they are rendered over a
        // neighbour's old content.
        rows.erase(rows.begin() + static_cast<std::ptrdiff_t>(pick(rows.size())));
      }
      // The step is drawn even for kinds that do not use it, so for dataset, message and drop
      // events its number in the trace says nothing about the change.
      SCOPED_TRACE(fmt::format("event {} (step {}, kind {})", event, step, what));
      const auto [over, fresh] = render.Render();
      ASSERT_EQ(over, fresh);
    }
  }
}

// The uuid counter and the clock both move on between renders, so only the memo can keep a
// placeholder's uuid and time the same.
TEST(PlaceholderTest, LivePlaceholdersKeepTheirUuidAndTimeFromRenderToRender) {
  std::vector<std::string> raw = {
      R"({"id":1,"action":"A","type":"NLP_TEXT","stepOrder":1})",
      R"({"id":2,"action":"B","type":"NLP_TEXT","stepOrder":2})",
      R"({"id":3,"action":"C","type":"NLP_TEXT","stepOrder":3})",
  };
  ParsedSteps parsed = ParseStepEntities(raw);
  int uuids = 0;
  int64_t clock_s = 1000;
  // Both functions capture by reference, so a later assignment to clock_s changes the time that
  // this Env reports.
  Env env{[&] { return fmt::format("p{}", ++uuids); },
          [&] { return std::chrono::system_clock::time_point(std::chrono::seconds(clock_s)); }};
  PlaceholderMemo memo;
  RenderContext ctx;
  ctx.entities = &parsed.entities;
  ctx.step_order = &parsed.order;
  ctx.env = &env;
  ctx.placeholder_memo = &memo;
  auto row = [](int64_t step, const char* uuid) {
    TestCaseStepResult r;
    r.step_id = step;
    r.uuid = uuid;
    r.result = "SUCCESS";
    return r;
  };
  // Returns a copy, and an empty record when the step has no row. The size checks come before the
  // comparisons because two empty records would compare as equal.
  auto find = [](const Rows& rows, int64_t step) {
    for (const auto& r : rows) {
      if (r.GetStepID() == step) return r;
    }
    return TestCaseStepResult{};
  };
  Rows first = RenderMainDocument({row(1, "r1")}, ctx);
  // By the second render step 2 has a real row and the clock shows 2000 s. Step 3 is still pending
  // and must keep the time of the first render: 1000 s, or 1,000,000 ms.
  clock_s = 2000;
  Rows second = RenderMainDocument({row(1, "r1"), row(2, "r2")}, ctx);
  ASSERT_EQ(first.size(), 3u);
  ASSERT_EQ(second.size(), 3u);
  EXPECT_EQ(find(second, 3).uuid, find(first, 3).uuid);
  EXPECT_EQ(find(second, 3).start_time, find(first, 3).start_time);
  EXPECT_EQ(find(second, 3).start_time->Millis(), 1'000'000);
  EXPECT_EQ(MarshalRecord(find(second, 3)).value(), MarshalRecord(find(first, 3)).value())
      << "the placeholder's record is unchanged, so its page need not be sent again";
  // The final document makes its own.
  ctx.final_mode = true;
  // The memo is still set in the context, so a different uuid shows that final mode does not take
  // its placeholders from it.
  Rows final_doc = RenderMainDocument({row(1, "r1"), row(2, "r2")}, ctx);
  EXPECT_NE(find(final_doc, 3).uuid, find(first, 3).uuid);
}

// Live placeholders reuse what they made from their definition only while the skip message is
// the same: a pending step whose IF turns out false must say that it was skipped, and why.
TEST(PlaceholderTest, LivePlaceholderPartsFollowTheSkipDecision) {
  std::vector<std::string> raw = {
      R"({"id":1,"conditionType":"CONDITION_IF","action":"if x","stepOrder":1,)"
      R"("testCaseSteps":[{"id":2,"parentId":1,"action":"inside","stepOrder":1}]})",
      R"({"id":3,"action":"after","type":"NLP_TEXT","stepOrder":2})",
  };
  ParsedSteps parsed = ParseStepEntities(raw);
  Fixed fixed;
  PlaceholderMemo memo;
  RenderContext ctx;
  ctx.entities = &parsed.entities;
  ctx.step_order = &parsed.order;
  ctx.env = &fixed.env;
  ctx.placeholder_memo = &memo;
  // The IF itself ran successfully while its condition was false: result and is_condition_success
  // are separate, and it is the latter that skips the step inside.
  TestCaseStepResult cond;
  cond.step_id = 1;
  cond.uuid = "r1";
  cond.result = "SUCCESS";
  cond.indent = 0;
  cond.is_condition_success = false;
  auto inside = [](const Rows& rows) {
    for (const auto& r : rows) {
      if (r.GetStepID() == 2) return r;
    }
    return TestCaseStepResult{};
  };
  // The first render puts parts without a skip message into the memo. The second must replace them
  // once the condition is known to be false, and the third, with nothing changed, must give the
  // same record again.
  Rows pending = RenderMainDocument({}, ctx);
  Rows skipped = RenderMainDocument({cond}, ctx);
  Rows again = RenderMainDocument({cond}, ctx);
  ASSERT_TRUE(inside(pending).metadata && inside(pending).metadata->test_step);
  EXPECT_FALSE(inside(pending).metadata->test_step->skip_step_execution);
  ASSERT_TRUE(inside(skipped).metadata && inside(skipped).metadata->test_step);
  EXPECT_EQ(inside(skipped).result, "NOT_EXECUTED");
  EXPECT_EQ(inside(skipped).metadata->test_step->skip_step_execution, true);
  EXPECT_EQ(inside(skipped).metadata->test_step->skip_step_message, kMsgCondition);
  EXPECT_EQ(MarshalRecord(inside(again)).value(), MarshalRecord(inside(skipped)).value());
  // The same step's placeholder as a render without the memo makes it (the uuid and time aside).
  ctx.placeholder_memo = nullptr;
  // The uuid and the times are copied over because a render without the memo generates its own;
  // what is left must match, so reused parts equal newly built ones.
  TestCaseStepResult fresh = inside(RenderMainDocument({cond}, ctx));
  fresh.uuid = inside(skipped).uuid;
  fresh.start_time = inside(skipped).start_time;
  fresh.end_time = inside(skipped).end_time;
  EXPECT_EQ(MarshalRecord(fresh).value(), MarshalRecord(inside(skipped)).value());
}

// An unset member is normally left out of the record, but these eleven keys are written even then,
// ten as null and stepGroupMajorStepFailure as false. The comparison is exact, so the spelling
// isElgibleForHighlight is part of the format.
TEST(RecordTest, EmptyRecordHoldsOnlyTheAlwaysWrittenKeys) {
  EXPECT_EQ(MarshalRecord(TestCaseStepResult{}).value(),
            R"({"skipExe":null,"isConditionSuccess":null,"stepGroupMajorStepFailure":false,)"
            R"("isBreakLoop":null,"isContinueLoop":null,"skipDebug":null,"isSkipOverStep":null,)"
            R"("retryCount":null,"isEligibleForDebug":null,"elementPositions":null,)"
            R"("isElgibleForHighlight":null})");
}

TEST(RecordTest, EpochMillisFloorsAndRefusesNonIntegers) {
  using std::chrono::microseconds;
  // 2900 microseconds are 2.9 ms and give 2. The negative case tells flooring from truncation:
  // -0.5 ms becomes -1, where truncation would give 0.
  EXPECT_EQ(EpochMillis(EpochMillis::TimePoint(microseconds(2900))).MarshalJSON(), "2");
  EXPECT_EQ(EpochMillis(EpochMillis::TimePoint(microseconds(-500))).MarshalJSON(), "-1");
  EXPECT_EQ(EpochMillis::UnmarshalJSON("12.9").value().Millis(), 12);
  // Digits inside a JSON string are still a string and are refused, with the offending text quoted
  // in the message.
  auto bad = EpochMillis::UnmarshalJSON(R"("12")");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), R"(EpochMillis: expected integer, got "12")");
}

// A non-empty status counts whatever it says, even "FAILED" on an element. An empty status does
// not count by itself, so the second case is resolved by its healed locator; an element with only
// an id is not enough, and neither is metadata that is not an object.
TEST(RecordTest, AutoHealMetadataIsResolvedByAStatusOrAHealedElement) {
  struct Case {
    const char* json;
    bool resolved;
  } cases[] = {
      {R"({"status":"HEALED"})", true},
      {R"({"status":"","healedElements":{"ui":{"healedLocatorValue":"//x"}}})", true},
      {R"({"healedElements":{"ui":{"status":"FAILED"}}})", true},
      {R"({"healedElements":{"ui":{"elementId":3}}})", false},
      {R"([{"status":"HEALED"}])", false},
      {R"("HEALED")", false},
      {R"({"stepResultUuid":"u"})", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AutoHealMetaResolved(nlohmann::json::parse(c.json)), c.resolved) << c.json;
  }
}

// The letter case of the name, the separator before the number and a prefix ending in a colon are
// flexible. Letters directly before "Step" or after the digits are refused, and so is a number too
// large for int64_t, which gives no id and not a wrapped one.
TEST(EntityTest, StepIDFromNodeName) {
  struct Case {
    const char* name;
    std::optional<int64_t> want;
  } cases[] = {{"Step_n42", 42},
               {"step_N42", 42},
               {"tree-7:Step 42", 42},
               {"Step42", 42},
               {"MyStep_n42", {}},
               {"Step_n42a", {}},
               {"Step_n99999999999999999999", {}}};
  for (const auto& c : cases) EXPECT_EQ(ExtractStepID(c.name), c.want) << c.name;
}

// The ELSE takes a number of its own, 2, at the level of its IF. The block has 4 and its members
// count from there as 4 and 5, but they do not advance the outer count, so the step after the
// block is 5 too.
TEST(TreeTest, FlattenNumbersIfElseAndBlocks) {
  auto parsed = ParseStepEntities({
      R"({"id":1,"conditionType":"CONDITION_IF","testCaseSteps":[{"id":2,"parentId":1}]})",
      R"({"id":3,"conditionType":"CONDITION_ELSE","parentId":1})",
      R"({"id":4})",
      R"({"id":5,"type":"BLOCK","iterationChildSteps":[{"id":6,"parentId":5},{"id":7,"parentId":5}]})",
      R"({"id":8})",
  });
  std::vector<std::string> numbers;
  std::vector<int64_t> indents;
  for (int64_t id : parsed.order) {
    numbers.push_back(parsed.entities.at(id)->flat_step_number);
    indents.push_back(parsed.entities.at(id)->flat_indent);
  }
  EXPECT_EQ(parsed.order, (std::vector<int64_t>{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(numbers, (std::vector<std::string>{"1", "1.1", "2", "3", "4", "4", "5", "5"}));
  EXPECT_EQ(indents, (std::vector<int64_t>{0, 1, 0, 0, 0, 1, 1, 0}));
}

TEST(TreeTest, StepNumbersByDepthBlocksAndRetries) {
  auto row = [](std::string uuid, int64_t indent, std::string type = "", std::string parent = "") {
    TestCaseStepResult r;
    r.uuid = std::move(uuid);
    r.indent = indent;
    r.result_type = std::move(type);
    r.parent_result_uuid = std::move(parent);
    return r;
  };
  Rows rows = {row("a", 0),
               row("b", 0),
               row("c", 1),
               row("d", 0),
               row("blk", 0, "BLOCK"),
               row("m1", 1, "", "blk"),
               row("m2", 1, "", "blk"),
               row("m3", 1, "", "blk"),
               row("e", 0)};
  // Index 3 is d. Its retry d2 is inserted directly behind it, one level deeper and with d as
  // parent, so that it can be told from an ordinary child.
  rows[3].retry_count = 1;
  rows.insert(rows.begin() + 4, row("d2", 1, "", "d"));
  // Takes the rows by value, so one list can be numbered both ways: with the uuid index that the
  // reorder leaves behind, or with an empty one that ComputeStepNumbers has to fill.
  auto numbers = [](Rows rows, bool indexed) {
    RowUuids uuids;
    if (indexed) {
      // The reorder hands on the uuid index it made when the rows are in order already, as
      // here (no row has a step of the order).
      rows = ReorderByStepHierarchy(std::move(rows), {999}, nullptr, &uuids);
      EXPECT_TRUE(uuids.For(rows));
    }
    ComputeStepNumbers(rows, &uuids);
    std::vector<std::string> got;
    for (const auto& r : rows) got.push_back(r.step_number);
    return got;
  };
  // c is a child of b and gets 2.1, whereas the retry d2 repeats d's 3 and does not become 3.1.
  // The block shows the range of its three members, "4 ... 6", and unlike in the flattened
  // definition these do advance the count, so e is 7.
  EXPECT_EQ(numbers(rows, false),
            (std::vector<std::string>{"1", "2", "2.1", "3", "3", "4 ... 6", "4", "5", "6", "7"}));
  EXPECT_EQ(numbers(rows, true), numbers(rows, false));
  // Rows without a uuid share what is known of "no uuid"; a uuid met twice is one row's.
  rows.push_back(row("", 0));
  rows.push_back(row("", 1, "", "e"));
  rows.push_back(row("c", 1, "", "b"));
  rows.push_back(row("f", 1, "", "c"));
  // No fixed numbers are expected for the odd rows, only that both ways of looking up a parent
  // agree on them.
  EXPECT_EQ(numbers(rows, true), numbers(rows, false));
}

TEST(RegistryTest, LookupAndHostInfo) {
  auto reg = NewStepGroupInfoMap();
  EXPECT_EQ(reg->Len(), 0u);
  auto entities = std::make_shared<EntityMap>();
  auto e = std::make_shared<StepEntityLite>();
  e->id = 900;
  (*entities)[900] = e;
  auto info = std::make_shared<StepGroupExecInfo>();
  info->tree_id = "stepgroup-12";
  info->host_step_id = 5;
  info->step_entities = entities;
  reg->Put("stepgroup-12", info);
  // A group registered without entities, so that a lookup directed at it has to find the step
  // elsewhere.
  reg->Put("stepgroup-13", std::make_shared<StepGroupExecInfo>());
  // The tree id does not limit the search: step 900 belongs to "stepgroup-12" but is found when
  // asked for under "stepgroup-13" or with no tree at all. An id that no group has gives null.
  EXPECT_EQ(reg->LookupEntity(900, "stepgroup-13"), e);
  EXPECT_EQ(reg->LookupEntity(900, ""), e);
  EXPECT_EQ(reg->LookupEntity(901, ""), nullptr);
  TestCaseStepResult host;
  host.step_id = 5;
  host.step_group_instance_id = "stepgroup-12";
  // The row's step id and group instance id both match the registered info here; with the step id
  // set to 0 the same instance id no longer finds it.
  EXPECT_EQ(StepGroupInfoMap::HostInfoFor(reg.get(), host, nullptr), info);
  host.step_id = 0;
  EXPECT_EQ(StepGroupInfoMap::HostInfoFor(reg.get(), host, nullptr), nullptr);
}

}  // namespace
}  // namespace corvalt::agent::stepresult
