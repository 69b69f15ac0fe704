// The sample run that the stand-in platform pushes (scripts/run and the end-to-end tests): one
// suite with the three-step case of the step-result fixtures, the fake BT Runner's script for it
// and the fake web application's routes that the execution agent calls while it runs.
#pragma once

#include <cstdint>
#include <memory>

#include "foundation/json/nlohmann.h"
#include "testing/fakes/btrunner/fake_btrunner.h"
#include "testing/fakes/webapp/fake_webapp.h"

namespace corvalt::standin {

inline constexpr int64_t kSampleCaseID = 501;
inline constexpr int64_t kSampleCaseResultID = 1001;
inline constexpr int64_t kSampleEnvResultID = 3003;
inline constexpr char kSampleFixture[] = "plain_three_steps";

// The environment as the platform dispatches it.
nlohmann::json SampleEnvironment();

// Declares the run's routes on `web` and prepares the fake BT Runner with the case's events.
Result<std::unique_ptr<fakes::FakeBTRunner>> PrepareSampleRun(fakes::FakeWebApp& web);

// The case's step-result document as the agent left it in the fake's storage (pages joined).
nlohmann::json SampleDocument(fakes::FakeWebApp& web);

// The result the agent last posted for the case; a null value when none.
nlohmann::json SampleResult(fakes::FakeWebApp& web);

}  // namespace corvalt::standin
