// Recorder mode: the back end of one interactive mobile recording session. It starts the BT
// Runner and the recording front before it, announces the front to corvalt-client, writes
// "ready", and serves until a stop signal; then the front stops before the runner.
#pragma once

#include <memory>

#include "corvalt-agent/internal/config/config.h"
#include "corvalt-agent/internal/models/models.h"
#include "foundation/base/error.h"

namespace corvalt::agent::app {

// Reads the session payload (none when the configuration names no payload file) and fills the
// Appium URL, the web-application token and the agent UUID from it where the environment left
// them empty. Errors: "reading recorder payload: ...", and "recorder mode requires an Appium
// URL (...)" when neither gives one.
Result<std::shared_ptr<const models::EnvironmentEntity>> LoadRecorderPayload(
    config::Config& config);

}  // namespace corvalt::agent::app
