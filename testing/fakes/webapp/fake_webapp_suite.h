// A test fixture base that holds one fake web application for a whole test suite: starting it
// costs a Node process, so the suite starts it once and each test resets it in its SetUp
// (ASSERT_NE(web_, nullptr); ASSERT_TRUE(web_->Reset());). Test programs that include it link
// corvalt_fake_webapp.
#pragma once

#include <gtest/gtest.h>

#include "testing/fakes/webapp/fake_webapp.h"

namespace corvalt::fakes {

class FakeWebAppSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto fake = FakeWebApp::Start();
    ASSERT_TRUE(fake) << fake.error().Message();
    web_ = fake->release();
  }
  static void TearDownTestSuite() {
    delete web_;
    web_ = nullptr;
  }

  // Null when the suite could not start it (its SetUpTestSuite failed).
  static inline FakeWebApp* web_ = nullptr;
};

}  // namespace corvalt::fakes
