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

// The locator callbacks.
// "/agent/backup-locators/{elementId}" (GET): backup locators, with the saved healed locator.
net::HandlerFunc BackupLocatorsHandler(std::shared_ptr<const Frame> frame);
// "/agent/heal-screenshot-context/{elementId}" (GET): recorder screenshots, other platform.
net::HandlerFunc ScreenshotContextHandler(std::shared_ptr<const Frame> frame);
// "/agent/learned-locator" (POST JSON): persists a learned locator.
net::HandlerFunc LearnedLocatorHandler(std::shared_ptr<const Frame> frame);
// "/agent/replace-element" (POST JSON): persists a learned locator as a replaced element.
net::HandlerFunc ReplaceElementHandler(std::shared_ptr<const Frame> frame);
// "/agent/failed-step-locator-tree" (POST JSON): the failed step's page source.
net::HandlerFunc FailedStepLocatorTreeHandler(std::shared_ptr<const Frame> frame);
// "/agent/locator-tier-results" (POST JSON): per-element outcome of the locator tiers.
net::HandlerFunc LocatorTierResultsHandler(std::shared_ptr<const Frame> frame);
// "/agent/backup-locators/execution-results" (POST JSON): passed on as it came.
net::HandlerFunc BackupExecutionResultsHandler(std::shared_ptr<const Frame> frame);
// "/agent/autoheal-analytics-presigned-urls" (GET): upload addresses of healing analytics.
net::HandlerFunc AnalyticsPresignedURLsHandler(std::shared_ptr<const Frame> frame);
// "/agent/autoheal-started" (POST JSON): marks the step's running result as healing.
net::HandlerFunc StartedHandler(std::shared_ptr<const Frame> frame);

// Puts the handlers above into their members, sharing one frame.
void InstallHandlers(callback::BTRunnerCallbacks& callbacks,
                     std::shared_ptr<const subtree::Registry> registry, const log::Logger& logger,
                     Options options = {});

}  // namespace corvalt::agent::autoheal
