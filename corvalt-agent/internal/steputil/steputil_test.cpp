#include "corvalt-agent/internal/steputil/steputil.h"

#include <gtest/gtest.h>

namespace corvalt::agent::steputil {
namespace {

using Steps = std::vector<std::string>;

struct Case {
  const char* name;
  const char* app_type;
  const char* resolved;
  Steps in;
  Steps want;
  std::optional<std::set<int64_t>> skipped;
};

// The case's name stands for it in test listings (a bytewise dump would show heap addresses,
// which change from run to run).
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class FilterTest : public ::testing::TestWithParam<Case> {};

TEST_P(FilterTest, KeepsWhatAppliesToThePlatform) {
  const Case& c = GetParam();
  auto got = FilterStepsForPlatformWithSkipped(c.in, c.app_type, c.resolved, log::Logger());
  EXPECT_EQ(got.steps, c.want);
  EXPECT_EQ(got.skipped, c.skipped);
}

const char* kIosOff = R"({"id":1,"isApplicableForIos":false})";
const char* kAndroidOff = R"({"id":2,"isApplicableForAndroid":false})";
const char* kNoFlags = R"({"id":3, "action":"x"})";

INSTANTIATE_TEST_SUITE_P(
    Table, FilterTest,
    ::testing::Values(
        Case{"NotUnified",
             "WebApplication",
             "IOSNative",
             {kIosOff, kAndroidOff},
             {kIosOff, kAndroidOff},
             std::nullopt},
        Case{"IosRule",
             "Unified",
             "IOSNative",
             {kIosOff, kAndroidOff, kNoFlags},
             {kAndroidOff, kNoFlags},
             std::set<int64_t>{1}},
        Case{"AndroidRule",
             "Unified",
             "AndroidNative",
             {kIosOff, kAndroidOff, kNoFlags},
             {kIosOff, kNoFlags},
             std::set<int64_t>{2}},
        Case{"EmptyResolvedUsesIos", "Unified", "", {kIosOff}, {}, std::set<int64_t>{1}},
        // Dropped for its parent even though its own flags say applicable; the child's id joins
        // the set, so a grandchild goes too. A parent dropped later does not count.
        Case{"ParentDroppedEarlier",
             "Unified",
             "IOSNative",
             {kIosOff, R"({"id":5,"parentId":1})", R"({"id":6,"parentId":5})",
              R"({"id":7,"parentId":8})", R"({"id":8,"isApplicableForIos":false})"},
             {R"({"id":7,"parentId":8})"},
             std::set<int64_t>{1, 5, 6, 8}},
        // Nested children leave with a dropped step without joining the set.
        Case{"NestedOfDroppedNotVisited",
             "Unified",
             "IOSNative",
             {R"({"id":1,"isApplicableForIos":false,"testCaseSteps":[{"id":9}]})"},
             {},
             std::set<int64_t>{1}},
        // A lost child re-encodes the step: keys sorted, other members unchanged.
        Case{
            "NestedChildRemoved",
            "Unified",
            "IOSNative",
            {R"({"z":1.50,"id":1,"testCaseSteps":[{"id":2,"isApplicableForIos":false},{"id":3}]})"},
            {R"({"id":1,"testCaseSteps":[{"id":3}],"z":1.50})"},
            std::set<int64_t>{2}},
        Case{"NestedNothingRemovedKeepsBytes",
             "Unified",
             "IOSNative",
             {R"({ "id": 1, "iterationChildSteps": [ {"id": 2} ] })"},
             {R"({ "id": 1, "iterationChildSteps": [ {"id": 2} ] })"},
             std::set<int64_t>{}},
        Case{"BadTopLevelKeptWhole",
             "Unified",
             "IOSNative",
             {R"({"id":"x","testCaseSteps":[{"id":2,"isApplicableForIos":false}]})"},
             {R"({"id":"x","testCaseSteps":[{"id":2,"isApplicableForIos":false}]})"},
             std::set<int64_t>{}},
        // A nested child that cannot be read is kept, but its own lists are still filtered.
        Case{
            "BadNestedChildStillFiltered",
            "Unified",
            "IOSNative",
            {R"({"id":1,"testCaseSteps":[{"id":"x","testCaseSteps":[{"id":4,"isApplicableForIos":false}]}]})"},
            {R"({"id":1,"testCaseSteps":[{"id":"x","testCaseSteps":[]}]})"},
            std::set<int64_t>{4}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FilterLog, OnlyTopLevelChangesAreReported) {
  auto sink = std::make_shared<log::MemorySink>();
  log::Logger logger(
      log::LoggerOptions{.outputs = {log::Output{log::NewJsonEncoder({.caller = false}), sink,
                                                 log::AtomicLevel(log::Level::kDebug)}}});
  FilterStepsForPlatformWithSkipped(
      {R"({"id":1,"testCaseSteps":[{"id":2,"isApplicableForIos":false}]})"}, "Unified", "IOSNative",
      logger);
  std::string all;
  for (const auto& l : sink->Lines()) all += l;
  EXPECT_NE(all.find("Skipping nested step: not applicable for platform"), std::string::npos);
  EXPECT_EQ(all.find("Filtered steps for Unified platform"), std::string::npos);
}

}  // namespace
}  // namespace corvalt::agent::steputil
