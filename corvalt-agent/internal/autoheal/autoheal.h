// The BT Runner's healing and AI callbacks: locator healing by generation and by computer use,
// generic agentic generation, locator chains and failure-analysis validation. Each handler finds
// its running test case by the runner's worktree path, enriches the runner's request with what
// the agent knows of the step and its recorded element, and forwards it to the web application
// with the run's token under its own deadline.
#pragma once

#include <memory>

#include "corvalt-agent/internal/autoheal/frame.h"
#include "corvalt-agent/internal/callback/callback.h"
#include "foundation/net/http.h"

namespace corvalt::agent::autoheal {

// "/agent/gen-ai-heal" (multipart): a new locator from the platform's generation endpoint.
net::HandlerFunc GenAIHealHandler(std::shared_ptr<const Frame> frame);
// "/agent/agentic-test-generate" (multipart): any generation action, passed through.
net::HandlerFunc AgenticTestGenerateHandler(std::shared_ptr<const Frame> frame);
// "/agent/computer-use-heal" (multipart): an action on the screen for a failed step.
net::HandlerFunc ComputerUseHealHandler(std::shared_ptr<const Frame> frame);
// "/agent/computer-use-chain" (JSON): locators that reproduce a computer-use action.
net::HandlerFunc ComputerUseChainHandler(std::shared_ptr<const Frame> frame);
// "/agent/failure-analysis-validate" (JSON): is the healed element the recorded one.
net::HandlerFunc FailureAnalysisValidateHandler(std::shared_ptr<const Frame> frame);

// Puts the five handlers above into their members, sharing one frame.
void InstallHandlers(callback::BTRunnerCallbacks& callbacks,
                     std::shared_ptr<const subtree::Registry> registry, const log::Logger& logger,
                     Options options = {});

}  // namespace corvalt::agent::autoheal
