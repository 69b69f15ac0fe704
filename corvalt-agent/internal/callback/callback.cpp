/*
 * Connects callback handlers to HTTP routes through two constant tables, each row pairing a
 * pattern with a pointer to the member that serves it. Mount walks both tables and registers the
 * rows whose members are filled, and JSONPatterns reads the same rows, so a route is described in
 * one place. Placeholders fills a whole handler set with 501 answers; real handlers have to
 * replace them before Mount runs, because Mount looks at the members once.
 */
#include "corvalt-agent/internal/callback/callback.h"

#include <array>
#include <string>

#include "foundation/net/peer.h"

namespace corvalt::agent::callback {

namespace {

using B = BTRunnerCallbacks;

constexpr std::array kFuncRoutes = {
    FuncRoute{"/agent/load-subtree", &B::LoadSubtree, nullptr, true},
    FuncRoute{"/agent/resolve-addon", &B::ResolveAddon, nullptr, true},
    FuncRoute{"/agent/backup-locators/", &B::BackupLocators, nullptr, false},
    FuncRoute{"/agent/heal-screenshot-context/", &B::HealScreenshotContext, nullptr, false},
    FuncRoute{"/agent/gen-ai-heal", &B::GenAIHeal, nullptr, false},
    FuncRoute{"/agent/computer-use-heal", &B::ComputerUseHeal, &B::GenAIHeal, false},
    FuncRoute{"/agent/computer-use-chain", &B::ComputerUseChain, &B::GenAIHeal, true},
    FuncRoute{"/agent/agentic-test-generate", &B::AgenticTestGenerate, nullptr, false},
    FuncRoute{"/agent/autoheal-started", &B::AutohealStarted, nullptr, true},
    FuncRoute{"/agent/autoheal-analytics-presigned-urls", &B::AutohealAnalyticsPresigned, nullptr,
              false},
    FuncRoute{"/agent/failure-analysis-validate", &B::FailureAnalysisValidate, nullptr, true},
    FuncRoute{"/agent/backup-locators/execution-results", &B::BackupExecutionResults, nullptr,
              true},
    FuncRoute{"/agent/learned-locator", &B::LearnedLocator, nullptr, true},
    FuncRoute{"/agent/replace-element", &B::ReplaceElement, nullptr, true},
    FuncRoute{"/agent/failed-step-locator-tree", &B::FailedStepLocatorTree, nullptr, true},
    FuncRoute{"/agent/locator-tier-results", &B::LocatorTierResults, nullptr, true},
    FuncRoute{"/agent/update-test-data", &B::UpdateTestData, nullptr, true},
    FuncRoute{"/agent/junit-report/", &B::PlanHookJunit, nullptr, false},
};

// Several patterns share one member, so a single handler object receives all the mailbox and phone
// requests. Only the listed combinations of method and path are mounted for it.
constexpr std::array kRouterRoutes = {
    RouterRoute{"GET /agent/mailbox/{id}/latest-message", &B::MailboxProxy, false},
    RouterRoute{"GET /agent/mailbox-alias/{email}/latest-message", &B::MailboxProxy, false},
    RouterRoute{"POST /agent/mailbox-alias/generate/{mailboxId}", &B::MailboxProxy, false},
    RouterRoute{"GET /agent/phone/{id}/latest-message", &B::MailboxProxy, false},
    RouterRoute{"PUT /agent/mailbox/{id}", &B::MailboxProxy, false},
    RouterRoute{"PUT /agent/phone/{id}", &B::MailboxProxy, false},
    RouterRoute{"PUT /agent/mailbox-alias/{email}", &B::MailboxProxy, false},
    RouterRoute{"PUT /agent/mailbox/{id}/message/{messageId}", &B::MailboxProxy, false},
    RouterRoute{"POST /agent/platform/{service...}", &B::PlatformProxy, false},
};

}  // namespace

// The spans view constant tables with static storage, so callers may keep them for the life of the
// program.
std::span<const FuncRoute> FuncRoutes() { return kFuncRoutes; }
std::span<const RouterRoute> RouterRoutes() { return kRouterRoutes; }

// Lists patterns from the tables alone, whether or not a handler is mounted for them. The texts
// are copied, so the result belongs to the caller.
std::vector<std::string> JSONPatterns() {
  std::vector<std::string> out;
  for (const auto& r : kFuncRoutes) {
    if (r.json) out.emplace_back(r.pattern);
  }
  // No router row sets the flag at present, so this loop adds nothing; it makes the flag count
  // once a row sets it.
  for (const auto& r : kRouterRoutes) {
    if (r.json) out.emplace_back(r.pattern);
  }
  return out;
}

// Stops at the first pattern the router refuses and returns an error naming it; routes registered
// before that are not taken back.
Status Mount(net::ServeMux& mux, const BTRunnerCallbacks& callbacks) {
  for (const auto& route : kFuncRoutes) {
    const auto& fn = callbacks.*(route.member);
    if (!fn) continue;
    // The null test has to come first, since most rows have no required member and a null member
    // pointer must not be followed. With ComputerUseHeal filled but GenAIHeal empty, the
    // computer-use-heal route is skipped without an error.
    if (route.requires_member != nullptr && !(callbacks.*(route.requires_member))) continue;
    // The loopback check wraps each handler separately, so it covers these routes and leaves
    // others on the same router alone.
    auto st = mux.Handle(route.pattern, net::RequireLoopback(net::MakeHandler(fn)));
    if (!st) return Fail(Error::Wrap(st.error(), fmt::format("mount {}", route.pattern)));
  }
  for (const auto& route : kRouterRoutes) {
    const auto& handler = callbacks.*(route.member);
    if (!handler) continue;
    // The member is already a handler, so it is wrapped directly and shared between its patterns.
    auto st = mux.Handle(route.pattern, net::RequireLoopback(handler));
    if (!st) return Fail(Error::Wrap(st.error(), fmt::format("mount {}", route.pattern)));
  }
  return Ok();
}

net::HandlerFunc NotImplemented(std::string_view name) {
  // The message is formatted once and owned by the closure, so the name need not outlive this
  // call.
  return [message = fmt::format("{} callback is not available in this build", name)](
             net::Request&, net::ResponseWriter& w) { net::WriteError(w, message, 501); };
}

std::shared_ptr<net::Handler> NotImplementedRouter(std::string_view name) {
  return net::MakeHandler(NotImplemented(name));
}

// Members are filled by hand: one forgotten here stays empty, and Mount then skips its routes
// silently instead of answering 501.
BTRunnerCallbacks Placeholders() {
  BTRunnerCallbacks c;
  c.LoadSubtree = NotImplemented("load-subtree");
  c.ResolveAddon = NotImplemented("resolve-addon");
  c.BackupLocators = NotImplemented("backup-locators");
  c.HealScreenshotContext = NotImplemented("heal-screenshot-context");
  c.GenAIHeal = NotImplemented("gen-ai-heal");
  c.ComputerUseHeal = NotImplemented("computer-use-heal");
  c.ComputerUseChain = NotImplemented("computer-use-chain");
  c.AgenticTestGenerate = NotImplemented("agentic-test-generate");
  c.AutohealStarted = NotImplemented("autoheal-started");
  c.AutohealAnalyticsPresigned = NotImplemented("autoheal-analytics-presigned-urls");
  c.BackupExecutionResults = NotImplemented("backup-execution-results");
  c.FailureAnalysisValidate = NotImplemented("failure-analysis-validate");
  c.LearnedLocator = NotImplemented("learned-locator");
  c.ReplaceElement = NotImplemented("replace-element");
  c.FailedStepLocatorTree = NotImplemented("failed-step-locator-tree");
  c.LocatorTierResults = NotImplemented("locator-tier-results");
  c.UpdateTestData = NotImplemented("update-test-data");
  c.PlanHookJunit = NotImplemented("junit-report");
  c.MailboxProxy = NotImplementedRouter("mailbox");
  c.PlatformProxy = NotImplementedRouter("platform");
  return c;
}

}  // namespace corvalt::agent::callback
