// The BT Runner's callback routes: the handler set the application fills in, the table of routes
// they are served on, and their mounting on a router for loopback peers only (the BT Runner is a
// child process of this agent on the same machine; nobody else may call these routes).
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/base/error.h"
#include "foundation/net/http.h"
#include "foundation/net/router.h"

namespace corvalt::agent::callback {

// One handler per runner callback; an absent (empty) member mounts no route.
struct BTRunnerCallbacks {
  net::HandlerFunc LoadSubtree;
  net::HandlerFunc ResolveAddon;
  net::HandlerFunc BackupLocators;
  net::HandlerFunc HealScreenshotContext;
  net::HandlerFunc GenAIHeal;
  net::HandlerFunc ComputerUseHeal;
  net::HandlerFunc ComputerUseChain;
  net::HandlerFunc AgenticTestGenerate;
  net::HandlerFunc AutohealStarted;
  net::HandlerFunc AutohealAnalyticsPresigned;
  net::HandlerFunc BackupExecutionResults;
  net::HandlerFunc FailureAnalysisValidate;
  net::HandlerFunc LearnedLocator;
  net::HandlerFunc ReplaceElement;
  net::HandlerFunc FailedStepLocatorTree;
  net::HandlerFunc LocatorTierResults;
  net::HandlerFunc UpdateTestData;
  net::HandlerFunc PlanHookJunit;
  // Routers of their own: they route the request again by the same patterns.
  std::shared_ptr<net::Handler> MailboxProxy;
  std::shared_ptr<net::Handler> PlatformProxy;
};

// A route served by one of the function members.
struct FuncRoute {
  std::string_view pattern;
  net::HandlerFunc BTRunnerCallbacks::*member;
  // Mounted only when this member is present too (the three healing routes follow GenAIHeal).
  net::HandlerFunc BTRunnerCallbacks::*requires_member;
  // The route reads a JSON body itself (the listener's guard refuses other bodies). The mailbox
  // and platform proxies pass bodies on as they come and are not held to it.
  bool json = false;
};

// A route served by one of the two router members.
struct RouterRoute {
  std::string_view pattern;
  std::shared_ptr<net::Handler> BTRunnerCallbacks::*member;
  bool json = false;
};

std::span<const FuncRoute> FuncRoutes();
std::span<const RouterRoute> RouterRoutes();
// The patterns of the routes above that read a JSON body.
std::vector<std::string> JSONPatterns();

// Mounts every present member on its routes behind the loopback-peer check (403 otherwise).
Status Mount(net::ServeMux& mux, const BTRunnerCallbacks& callbacks);

// A stand-in for a callback whose handler has not been built yet: 501 with a message naming it.
net::HandlerFunc NotImplemented(std::string_view name);
std::shared_ptr<net::Handler> NotImplementedRouter(std::string_view name);

// Every member filled with its stand-in, so each route exists and answers clearly until the
// application puts the real handler in its place.
BTRunnerCallbacks Placeholders();

}  // namespace corvalt::agent::callback
