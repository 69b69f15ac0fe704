/*
 * Checks that wrapping changes an error's text but not what it can be recognised by: the sentinel
 * and the attached detail must still be found through the chain. The last test covers the two ways
 * a function fills a Result.
 */
#include "foundation/base/error.h"

#include <gtest/gtest.h>

namespace corvalt {
namespace {

const Error kErrSentinel = Error::New("agent deleted on webapp");

struct StatusDetail : ErrorDetail {
  explicit StatusDetail(int s) : status(s) {}
  int status;
};

TEST(ErrorTest, WrapKeepsContextAndIdentity) {
  Error e = Error::Wrap(Error::Wrap(kErrSentinel, "heartbeat"), "scheduler");
  EXPECT_EQ(e.Message(), "scheduler: heartbeat: agent deleted on webapp");
  EXPECT_TRUE(e.Is(kErrSentinel));
  // Same text, different identity.
  EXPECT_FALSE(Error::New("agent deleted on webapp").Is(kErrSentinel));
  // Is() looks only from wrapper to cause, never back.
  EXPECT_FALSE(kErrSentinel.Is(e));
  EXPECT_EQ(fmt::format("{}", e), e.Message());
}

TEST(ErrorTest, CustomMessageKeepsCauseAndDetail) {
  Error root = Error::New("status 500", std::make_shared<StatusDetail>(500));
  Error e = Error::WrapWithMessage(root, "starter callback: status 500 (retrying)");
  EXPECT_EQ(e.Message(), "starter callback: status 500 (retrying)");
  // The wrapper carries no detail of its own, so this must reach the root's.
  ASSERT_NE(e.As<StatusDetail>(), nullptr);
  EXPECT_EQ(e.As<StatusDetail>()->status, 500);
  ASSERT_TRUE(e.Cause().has_value());
  EXPECT_EQ(*e.Cause(), root);
  EXPECT_FALSE(root.Cause().has_value());
}

TEST(ErrorTest, ResultCarriesError) {
  // The explicit return type lets both the Failf value and the plain int convert to Result<int>.
  auto f = [](bool ok) -> Result<int> {
    if (!ok) return Failf("bad value {}", 7);
    return 3;
  };
  EXPECT_EQ(*f(true), 3);
  EXPECT_EQ(f(false).error().Message(), "bad value 7");
}

}  // namespace
}  // namespace corvalt
