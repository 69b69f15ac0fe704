#include "corvalt-client/internal/stream/stream.h"

#include <google/protobuf/empty.pb.h>

#include <pthread.h>

#include "agent/ExecutionDispatchService.pb.h"
#include "corvalt-client/internal/identity/identity.h"
#include "corvalt-client/internal/lifecycle/timer.h"
#include "corvalt-client/internal/mode/mode.h"
#include "foundation/base/backoff.h"
#include "foundation/base/strings.h"
#include "foundation/net/loopback.h"
#include "foundation/rpc/client.h"
#include "foundation/rpc/error.h"
#include "foundation/rpc/h2transport.h"

namespace corvalt::client::stream {

namespace {

constexpr std::string_view kProcedure = "/proto.ExecutionDispatchService/subscribeExecutions";

// The scheme and host of a URL, lower-cased; empty when it has none.
std::pair<std::string, std::string> SchemeHost(std::string_view url) {
  auto sep = url.find("://");
  if (sep == std::string_view::npos) return {};
  std::string scheme = ToLower(url.substr(0, sep));
  std::string_view rest = url.substr(sep + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  std::string host;
  if (!rest.empty() && rest[0] == '[') {
    host = std::string(rest.substr(1, rest.find(']') - 1));
  } else {
    host = std::string(rest.substr(0, rest.rfind(':')));
  }
  return {scheme, ToLower(host)};
}

}  // namespace

Subscriber::Subscriber(std::shared_ptr<dispatch::Sink> dispatcher, StreamDeps deps, Options options)
    : dispatcher_(std::move(dispatcher)),
      options_(std::move(options)),
      log_(std::move(deps.log)),
      web_(std::move(deps.web)),
      identity_(deps.identity ? std::move(deps.identity) : identity::New()),
      app_server_url_(std::move(deps.app_server_url)) {}

Subscriber::~Subscriber() {
  if (cancel_) cancel_();
  on_cancel_.reset();
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return (done_ || !started_) && scheduled_ == 0; });
}

bool Subscriber::Enabled(const config::Config& cfg, const module::Capabilities&) const {
  auto m = mode::Parse(cfg.ExecutionMode);
  return m && m->StarterOwnsCommon();
}

Status Subscriber::Start(const Context& ctx) {
  auto [mctx, cancel] = ctx.WithCancel();
  cancel_ = cancel;
  {
    std::lock_guard lock(mu_);
    ctx_ = mctx;
    started_ = true;
  }
  on_cancel_ = mctx.OnCancel([this] { Schedule(); });
  Schedule();  // a wish from before the start
  return Ok();
}

Status Subscriber::Stop(const Context& ctx) {
  if (!cancel_) return Ok();
  cancel_();
  auto cb = ctx.OnCancel([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  {
    std::unique_lock lock(mu_);
    auto finished = [&] { return done_ || ctx.Done(); };
    if (auto deadline = ctx.Deadline()) {
      cv_.wait_until(lock, *deadline, finished);
    } else {
      cv_.wait(lock, finished);
    }
  }
  // The connection's context has ended with the module's: dispatches in flight wind down.
  dispatches_.Wait(ctx);
  return Ok();
}

void Subscriber::SetEnabled(bool on) {
  {
    std::lock_guard lock(mu_);
    // Every heartbeat says it again: a wish that changes nothing costs no call on the timer.
    if (wish_ ? *wish_ == on : applied_ == on) return;
    wish_ = on;
  }
  Schedule();
}

void Subscriber::Schedule() {
  {
    std::lock_guard lock(mu_);
    ++scheduled_;
  }
  lifecycle::SharedTimer()->Post([this] {
    Apply();
    std::lock_guard lock(mu_);
    --scheduled_;
    cv_.notify_all();
  });
}

bool Subscriber::Streaming() const {
  std::lock_guard lock(mu_);
  return streaming_;
}

void Subscriber::StopLoop() {
  if (!loop_.joinable()) return;
  cancel_loop_();
  loop_.join();
  std::lock_guard lock(mu_);
  streaming_ = false;
}

void Subscriber::Apply() {
  {
    std::lock_guard lock(mu_);
    if (applying_ || !started_ || done_) return;
    applying_ = true;
  }
  for (;;) {
    bool on = false;
    bool end = false;
    {
      std::lock_guard lock(mu_);
      if (ctx_.Done()) {
        end = true;
      } else if (wish_) {
        on = *wish_;
        applied_ = on;
        wish_.reset();
      } else {
        applying_ = false;  // under the same lock as the look: a later wish schedules anew
        return;
      }
    }
    if (end) {
      StopLoop();
      std::lock_guard lock(mu_);
      done_ = true;
      applying_ = false;
      cv_.notify_all();
      return;
    }
    if (!on) {
      StopLoop();
      continue;
    }
    if (loop_.joinable()) continue;
    Context mctx = Context::Background();
    {
      std::lock_guard lock(mu_);
      mctx = ctx_;
      streaming_ = true;
    }
    auto [lctx, cancel] = mctx.WithCancel();
    cancel_loop_ = cancel;
    loop_ = std::thread([this, lctx = lctx] {
#if defined(__linux__)
      pthread_setname_np(pthread_self(), "exec-stream");
#endif
      ConnectionLoop(lctx);
    });
  }
}

bool Subscriber::Sleep(const Context& ctx, Duration d) const {
  return options_.sleep(ctx, d);
}

SteadyTime Subscriber::Now() const { return options_.now(); }

void Subscriber::ConnectionLoop(Context ctx) {
  Backoff backoff(kMinBackoff, kMaxBackoff, kHealthyLife);
  bool unregistered = false;
  while (!ctx.Done()) {
    // A machine the web application deleted (or never registered) has no id to ask a streaming
    // token for: the stream waits its back-off without a call until the identity is back.
    if (identity_->UUID().empty()) {
      if (!unregistered) {
        log_.Warn(
            "execution stream paused: this machine is not registered with the web "
            "application; it resumes once the machine is registered again");
        unregistered = true;
      }
      if (!Sleep(ctx, backoff.Next())) return;
      continue;
    }
    if (unregistered) {
      log_.Info("execution stream resumes: this machine is registered again");
      unregistered = false;
    }
    SteadyTime began = Now();
    Status st = ConnectOnce(ctx);
    if (ctx.Done()) return;
    Duration lived = Now() - began;
    backoff.Lived(lived);
    if (st) backoff.Reset();
    if (st) continue;
    const Error& err = st.error();
    if (rpc::CodeOf(err) == rpc::Code::kResourceExhausted) {
      if (http_) http_->CloseIdleConnections();
      http_.reset();
      log_.Warn("execution stream rejected: gateway at capacity; re-dialing on a fresh connection",
                log::Duration("in", backoff.Peek()));
    } else if (lived < kHealthyLife) {
      log_.Warn("execution stream error; reconnecting", log::Err(err),
                log::Duration("in", backoff.Peek()));
    } else {
      log_.Debug("execution stream idle; reconnecting", log::Err(err),
                 log::Duration("lived", lived), log::Duration("in", backoff.Peek()));
    }
    if (!Sleep(ctx, backoff.Next())) return;
  }
}

Status Subscriber::CheckCleartext(const std::string& gateway) const {
  auto [scheme, host] = SchemeHost(gateway);
  if (scheme != "http") return Ok();
  // The streaming token is a bearer credential: it goes over cleartext only to this machine or
  // when the web application itself is spoken to in cleartext (a test or lab set-up).
  if (net::IsLoopbackHost(host) || SchemeHost(app_server_url_).first == "http") return Ok();
  return Fail(Error::New("refusing cleartext push gateway " + gateway));
}

Status Subscriber::ConnectOnce(const Context& ctx) {
  if (!web_) return Fail(Error::New("streaming token: no web-application client"));
  auto token = web_->FetchStreamingToken(ctx, identity_->UUID(), identity_->JWT());
  if (!token) return Fail(Error::Wrap(token.error(), "streaming token"));
  const std::string& gateway = token->GatewayURL;
  if (auto st = CheckCleartext(gateway); !st) return st;

  if (!http_) {
    net::H2ClientOptions opts = options_.http;
    // The stream never takes the egress selector's proxy: only the standard variables, and
    // only for TLS gateways (cleartext ones are dialled directly).
    opts.proxy = net::ProxyFromEnvironment(options_.env ? options_.env : net::LookupProcessEnv);
    http_ = net::NewH2Client(std::move(opts));
  }
  rpc::ClientConn conn(rpc::NewH2Transport(http_), gateway,
                       rpc::ClientOptions{.read_max_bytes = kMaxMessageBytes});
  rpc::CallOptions call;
  call.headers.Add("Authorization", "Bearer " + token->Token);
  if (!last_id_.empty()) call.headers.Add("Last-Event-Id", last_id_);

  log_.Debug("subscribing to execution stream", log::String("gateway", gateway));
  google::protobuf::Empty empty;
  auto stream = conn.CallServerStream(ctx, kProcedure, empty, call);
  if (!stream) return Fail(Error::Wrap(stream.error(), "open stream"));

  Status result = Ok();
  proto::ExecutionDispatch msg;
  for (;;) {
    msg.Clear();
    auto got = (*stream)->Receive(msg);
    if (!got) {
      result = Fail(got.error());
      // Our own limit, not the gateway's word: an ordinary stream error, not "at capacity".
      if (const auto* rpc_err = rpc::AsRpcError(got.error());
          rpc_err != nullptr && rpc_err->code == rpc::Code::kResourceExhausted &&
          rpc_err->message == rpc::kErrMessageTooLarge) {
        result = Failf("pushed message larger than {} bytes", kMaxMessageBytes);
      }
      break;
    }
    if (!*got) break;
    Handle(ctx, msg.environment());
  }
  if (auto id = (*stream)->ResponseTrailers().Get("Event-Id"); id && !id->empty()) {
    last_id_ = *id;
  }
  (*stream)->Close();
  if (ctx.Done()) return Ok();
  return result;
}

void Subscriber::Handle(const Context& ctx, const std::string& raw) {
  auto env = webapp::DecodeEnvironment(raw);
  if (!env) {
    log_.Warn("dropping malformed pushed execution", log::Err(env.error()));
    return;
  }
  log_.Info("execution received over stream", log::Int("env_result_id", env->EnvironmentResultID),
            log::String("name", env->Name));
  // On a task of its own: the next pushed execution is not kept waiting for this one's
  // preparation (a desktop driver may take more than a minute to come up).
  dispatches_.Go([this, ctx, env = std::move(*env)] {
    if (auto st = dispatcher_->Dispatch(ctx, env, webapp::TraceHeaders{}); !st) {
      log_.Error("push dispatch failed", log::Int("env_result_id", env.EnvironmentResultID),
                 log::Err(st.error()));
    }
  });
}

}  // namespace corvalt::client::stream
