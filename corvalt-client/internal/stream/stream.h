// The execution push stream: while the web application wants push dispatch, one long-lived
// Connect server stream from the platform's push gateway brings dispatched executions the moment
// they are assigned. The heartbeat switches it on and off; it reconnects with a doubling back-off,
// resumes after the last event the gateway confirmed, and hands every pushed execution to the
// dispatcher like a polled one, without trace headers.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "corvalt-client/internal/dispatch/sink.h"
#include "corvalt-client/internal/identity/view.h"
#include "corvalt-client/internal/lifecycle/tasks.h"
#include "corvalt-client/internal/module/module.h"
#include "corvalt-client/internal/webapp/webapp.h"
#include "foundation/base/backoff.h"
#include "foundation/base/context.h"
#include "foundation/base/duration.h"
#include "foundation/log/log.h"
#include "foundation/net/envproxy.h"
#include "foundation/net/h2client.h"

namespace corvalt::client::stream {

// What the stream reads besides the dispatcher.
struct StreamDeps {
  log::Logger log;
  std::shared_ptr<webapp::Client> web;
  // The agent's UUID and token; an unregistered identity when absent.
  std::shared_ptr<identity::View> identity;
  // The web application's address: a cleartext gateway elsewhere is refused unless the web
  // application itself is spoken to in cleartext.
  std::string app_server_url;
};

struct Options {
  // The back-off's waits and the clock that measures how long a connection lived; the real ones
  // by default. `sleep` returns false when its context ended first.
  Wait sleep = SleepWait;
  std::function<SteadyTime()> now = SteadyClock::now;
  // The process environment when unset (HTTPS_PROXY, NO_PROXY and the like).
  net::EnvLookup env;
  // Trusted roots and the health check's waits of the stream connection; the proxy is chosen
  // here from the environment.
  net::H2ClientOptions http;
};

inline constexpr auto kMinBackoff = std::chrono::seconds(1);
inline constexpr auto kMaxBackoff = std::chrono::seconds(30);
// A connection that lived this long counts as healthy: its failure waits the shortest back-off.
inline constexpr auto kHealthyLife = std::chrono::seconds(300);
// The largest pushed message taken; a larger one ends the stream with an error (and a back-off)
// before its bytes are gathered. An execution document is a few hundred kilobytes at most.
inline constexpr size_t kMaxMessageBytes = 16u << 20;

class Subscriber final : public module::Module {
 public:
  Subscriber(std::shared_ptr<dispatch::Sink> dispatcher, StreamDeps deps, Options options = {});
  ~Subscriber() override;

  bool Enabled(const config::Config& cfg, const module::Capabilities& caps) const override;
  std::string Name() const override { return "execution-stream"; }
  Status Start(const Context& ctx) override;
  Status Stop(const Context& ctx) override;

  // The latest wish wins and the caller never waits: a value not yet taken is replaced.
  void SetEnabled(bool on);
  // Whether a connection loop is running (for tests and diagnostics).
  bool Streaming() const;

 private:
  // Hands Apply to a worker of the shared timer (SetEnabled never waits).
  void Schedule();
  // Acts on the latest wish, and on the end of the module's context, until none is left. One
  // at a time: a call while another runs leaves the work to that one.
  void Apply();
  void StopLoop();
  void ConnectionLoop(Context ctx);
  Status ConnectOnce(const Context& ctx);
  void Handle(const Context& ctx, const std::string& raw);
  Status CheckCleartext(const std::string& gateway) const;
  bool Sleep(const Context& ctx, Duration d) const;
  SteadyTime Now() const;

  std::shared_ptr<dispatch::Sink> dispatcher_;
  Options options_;
  const log::Logger log_;
  const std::shared_ptr<webapp::Client> web_;
  const std::shared_ptr<identity::View> identity_;
  const std::string app_server_url_;

  // Used only by the one connection task that runs at a time.
  std::shared_ptr<net::H2Client> http_;
  std::string last_id_;
  // The pushed executions being dispatched, each on a task of its own.
  lifecycle::TaskGroup dispatches_;

  std::function<void()> cancel_;
  std::unique_ptr<Context::Callback> on_cancel_;
  // Used by the one Apply that runs at a time.
  std::thread loop_;
  std::function<void()> cancel_loop_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::optional<bool> wish_;             // the one-slot enable queue
  std::optional<bool> applied_;          // the latest wish Apply took
  Context ctx_ = Context::Background();  // the module's, once started
  bool started_ = false;
  bool applying_ = false;
  int scheduled_ = 0;  // Apply calls handed to the timer and not yet ended
  bool streaming_ = false;
  bool done_ = false;
};

}  // namespace corvalt::client::stream
