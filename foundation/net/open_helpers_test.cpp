/*
 * Runs the warning for root and for two other uids against a logger that writes to memory, and
 * checks both the number of lines and their JSON text.
 */
#include "foundation/net/open_helpers.h"

#include <gtest/gtest.h>

#include "foundation/log/log.h"

namespace corvalt::net {
namespace {

TEST(OpenHelpersWarning, OnlyUnderRoot) {
  struct Case {
    uint32_t uid;
    size_t lines;
  };
  for (const Case c : {Case{0, 1}, Case{1000, 0}, Case{65534, 0}}) {
    // A new sink for each uid, so lines from one case cannot count for the next.
    auto sink = std::make_shared<log::MemorySink>();
    log::Logger logger(
        log::LoggerOptions{.outputs = {{.encoder = log::NewJsonEncoder(),
                                        .sink = sink,
                                        .level = log::AtomicLevel(log::Level::kInfo)}}});
    WarnOpenHelpersUnderRoot(logger, c.uid, {"API-step sidecar", "BT Runner"});
    auto lines = sink->Lines();
    ASSERT_EQ(lines.size(), c.lines) << c.uid;
    // The size check above ends the test on a mismatch, so lines[0] exists past this point.
    if (c.lines == 0) continue;
    EXPECT_NE(lines[0].find(R"("level":"warn")"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(R"("helpers":["API-step sidecar","BT Runner"])"), std::string::npos)
        << lines[0];
    EXPECT_NE(lines[0].find("CV_ALLOWED_LOCAL_USERS"), std::string::npos) << lines[0];
  }
}

}  // namespace
}  // namespace corvalt::net
