/*
 * Turns each agent-side call into a protobuf request, sends it through one of five generated
 * service clients that share one HTTP transport, and puts a fixed prefix on an error that comes
 * back. Calls that pass their answer on unread go through Wrapped; those that log or check it
 * first handle the error by hand. Event streams are handed out as they come, while screencast
 * frames are decoded from base64 one at a time as the caller reads. WaitForReady is the only call
 * that repeats: it runs HealthCheck on a fixed tick until a deadline. The session id from
 * CreateSession ties later calls together, as the client itself keeps no record of sessions.
 */
#include "corvalt-agent/internal/btrunner/client.h"

#include <algorithm>

#include "btagent/BTAgentDebugService.rpc.h"
#include "btagent/BTAgentEventService.rpc.h"
#include "btagent/BTAgentHealthService.rpc.h"
#include "btagent/BTAgentScreencastService.rpc.h"
#include "btagent/BTAgentSessionService.rpc.h"
#include "corvalt-agent/internal/btrunner/session_spec.h"
#include "foundation/base/strings.h"
#include "foundation/net/client.h"
#include "foundation/rpc/transport.h"
#include "foundation/rpc/wire.h"
#include "proto-models/support/enum_names.h"

namespace corvalt::agent::btrunner {

namespace {

constexpr char kHealthService[] = "bt-runner";

// Takes the result by value and returns it by move, so move-only payloads such as the stream
// pointers pass through. With the prefix "health check", the error "unavailable: boom" becomes
// "health check: unavailable: boom", and its RPC code can still be read from the wrapped error.
template <typename T>
Result<T> Wrapped(Result<T> r, std::string_view prefix) {
  if (!r) return Fail(Error::Wrap(r.error(), prefix));
  return r;
}

void CopyMap(const StringMap& from, google::protobuf::Map<std::string, std::string>* to) {
  for (const auto& [k, v] : from) (*to)[k] = v;
}

}  // namespace

// Splits the time into units by division and remainder: 5,025,500 ms gives h = 1, m = 83 % 60 =
// 23, s = 5025 % 60 = 45 and frac = 500, so the text is "1h23m45.5s".
std::string DurationText(std::chrono::milliseconds d) {
  int64_t ms = d.count();
  // Zero needs its own case, because the branch below one second would print "0ms".
  if (ms == 0) return "0s";
  // The sign is taken off first, as C++ division and remainder would otherwise give a negative
  // number in each unit. -1500 ms becomes "-1.5s".
  std::string sign = ms < 0 ? "-" : "";
  ms = std::abs(ms);
  if (ms < 1000) return fmt::format("{}{}ms", sign, ms);
  int64_t h = ms / 3'600'000;
  int64_t m = ms / 60'000 % 60;
  int64_t s = ms / 1000 % 60;
  int64_t frac = ms % 1000;
  std::string secs = std::to_string(s);
  if (frac != 0) {
    // Padding to three digits keeps the place value: 1050 ms has frac = 50, which becomes "050",
    // then "05", and prints as "1.05s". The trimming loop must end, since frac is not zero here
    // and so has a digit other than '0'.
    std::string f = fmt::format("{:03d}", frac);
    while (f.back() == '0') f.pop_back();
    secs += "." + f;
  }
  std::string out = sign;
  // Once there are hours, minutes are printed even when they are zero, and seconds are always
  // added: 3,600,000 ms gives "1h0m0s" and 60,000 ms gives "1m0s".
  if (h > 0)
    out += fmt::format("{}h{}m", h, m);
  else if (m > 0)
    out += fmt::format("{}m", m);
  return out + secs + "s";
}

ScreencastStream::ScreencastStream(
    std::unique_ptr<rpc::ClientStream<btagent::ScreencastFrame>> stream)
    : stream_(std::move(stream)) {}

// The end of the stream and a failure both return false, so a reader has to look at Err() after
// its loop. frame_ changes only on success and still holds the last good frame after a false.
bool ScreencastStream::Receive() {
  // A failure is final: later calls stop here without touching the stream, so the first error
  // stays in Err().
  if (err_) return false;
  for (;;) {
    btagent::ScreencastFrame msg;
    // Two answers in one: the outer result tells whether the read worked, the inner bool whether a
    // message arrived or the stream ended.
    auto more = stream_->Receive(msg);
    if (!more) {
      err_ = more.error();
      return false;
    }
    if (!*more) return false;
    auto bytes = rpc::Base64Decode(msg.base64_data());
    // One frame that is not valid base64 ends the reading for good, even if the runner has more to
    // send.
    if (!bytes) {
      err_ = Error::Wrap(bytes.error(), "decoding screencast frame");
      return false;
    }
    if (bytes->empty()) continue;
    // Replaces the string that Frame() refers to, so a caller that wants to keep a frame must copy
    // it before the next Receive().
    frame_ = std::move(*bytes);
    return true;
  }
}

// Reports Ok whatever happened while reading; a failed read shows only in Err().
Status ScreencastStream::Close() {
  stream_->Close();
  return Ok();
}

Client::Client(std::string base_url, const log::Logger& logger)
    : base_url_(std::move(base_url)), logger_(logger.Named("btrunner-client")) {
  // One plain HTTP/1.1 client for the five services: loopback only, no overall time-out (the
  // caller's context bounds every call, and streams last as long as a run).
  auto http = std::make_shared<net::Client>(net::ClientOptions{
      .timeout = std::chrono::milliseconds(0), .version = net::HttpVersion::kHttp1});
  auto transport = rpc::NewHttpTransport(http);
  // Uses the member and not the parameter, which the initializer list has already moved from.
  session_ = btagent::NewBTAgentSessionServiceClient(transport, base_url_);
  health_ = btagent::NewBTAgentHealthServiceClient(transport, base_url_);
  event_ = btagent::NewBTAgentEventServiceClient(transport, base_url_);
  debug_ = btagent::NewBTAgentDebugServiceClient(transport, base_url_);
  screencast_ = btagent::NewBTAgentScreencastServiceClient(transport, base_url_);
}

// Defined here because the unique_ptr members need the complete service client types to delete
// them, and the header only declares those types.
Client::~Client() = default;

// Success means only that something answered. Whether it is serving is in the response's status,
// which WaitForReady judges.
Result<btagent::HealthCheckResponse> Client::HealthCheck(const Context& ctx) const {
  btagent::HealthCheckRequest req;
  req.set_service(kHealthService);
  return Wrapped(health_->Check(ctx, req), "health check");
}

// Fields that the spec leaves unset stay out of the request altogether, so a bare spec sends just
// the project directory and the platform.
Result<btagent::CreateSessionResponse> Client::CreateSession(const Context& ctx,
                                                             const SessionSpec& spec) const {
  btagent::CreateSessionRequest req;
  req.set_project_dir(spec.ProjectDir);
  req.set_platform(spec.Platform);
  // The check has to come before mutable_browser_config(), since that call alone marks the field
  // as present and would send an empty message. The same holds for the three lines that follow.
  if (spec.BrowserConfig) *req.mutable_browser_config() = *spec.BrowserConfig;
  if (spec.AppiumConfig) *req.mutable_appium_config() = *spec.AppiumConfig;
  if (spec.ExecutionMetadata) *req.mutable_execution_metadata() = *spec.ExecutionMetadata;
  if (spec.EnvironmentTestData) *req.mutable_environment_test_data() = *spec.EnvironmentTestData;
  if (!spec.WorktreeBaseDir.empty()) req.set_worktree_base_dir(spec.WorktreeBaseDir);
  // The encryption keys go into the request only; the log lines below name neither of them.
  if (!spec.TestDataEncryptionKey.empty()) {
    req.set_test_data_encryption_key(spec.TestDataEncryptionKey);
  }
  if (!spec.RawTestDataEncryptionKey.empty()) {
    req.set_raw_data_encryption_key(spec.RawTestDataEncryptionKey);
  }
  logger_.Debug("Creating BT Runner session", log::String("projectDir", spec.ProjectDir),
                log::String("platform", wire::EnumName(spec.Platform)));
  auto resp = session_->CreateSession(ctx, req);
  if (!resp) return Fail(Error::Wrap(resp.error(), "create session"));
  logger_.Info("BT Runner session created", log::String("sessionId", resp->session_id()),
               log::String("worktreePath", resp->worktree_path()));
  return resp;
}

// The answer is the result of the whole run, so progress has to be read on another thread, through
// StreamExecutionProgress, while this call waits.
Result<btagent::ExecuteSessionResponse> Client::ExecuteSession(const Context& ctx,
                                                               std::string_view session_id,
                                                               std::string_view test_file) const {
  btagent::ExecuteSessionRequest req;
  req.set_session_id(std::string(session_id));
  req.set_test_file(std::string(test_file));
  logger_.Debug("Executing BT Runner session", log::String("sessionId", session_id),
                log::String("testFile", test_file));
  auto resp = session_->ExecuteSession(ctx, req);
  if (!resp) return Fail(Error::Wrap(resp.error(), "execute session"));
  // A successful call says that the runner answered; how the run itself went is in status().
  logger_.Info("BT Runner execution completed", log::String("sessionId", session_id),
               log::String("status", wire::EnumName(resp->status())),
               log::Int("durationMs", resp->duration_ms()),
               log::Int("tickCount", resp->tick_count()));
  return resp;
}

// Payload and bundles are passed on as text and not parsed, so malformed JSON is not caught here.
Result<btagent::ImportTestCaseResponse> Client::ImportTestCase(
    const Context& ctx, std::string_view session_id, int64_t id, std::string_view payload,
    std::string_view bundles_json, btagent::ImportPayloadType type) const {
  btagent::ImportTestCaseRequest req;
  req.set_session_id(std::string(session_id));
  req.set_id(id);
  req.set_payload_json(std::string(payload));
  req.set_type(type);
  if (!bundles_json.empty()) req.set_bundles_json(std::string(bundles_json));
  auto resp = session_->ImportTestCase(ctx, req);
  if (!resp) return Fail(Error::Wrap(resp.error(), "import test case"));
  logger_.Info("Imported test case in-process", log::String("sessionId", session_id),
               log::Int("id", id), log::String("file", resp->file()),
               log::Int("steps", resp->steps()));
  return resp;
}

// Ok means that the runner answered, not that the session existed. For an unknown id both the
// warning and the "destroyed" line are logged.
Status Client::DestroySession(const Context& ctx, std::string_view session_id) const {
  btagent::DestroySessionRequest req;
  req.set_session_id(std::string(session_id));
  logger_.Debug("Destroying BT Runner session", log::String("sessionId", session_id));
  auto resp = session_->DestroySession(ctx, req);
  if (!resp) return Fail(Error::Wrap(resp.error(), "destroy session"));
  if (!resp->destroyed()) {
    logger_.Warn("BT Runner session destroy returned false", log::String("sessionId", session_id));
  }
  logger_.Info("BT Runner session destroyed", log::String("sessionId", session_id));
  return Ok();
}

// The runner may answer this request only with its first event, so opening the stream can block
// until a run produces one. Don't wait for it on the thread that is to start that run.
Result<std::unique_ptr<EventStream>> Client::StreamExecutionProgress(
    const Context& ctx, std::string_view session_id) const {
  btagent::StreamEventsRequest req;
  req.set_session_id(std::string(session_id));
  logger_.Debug("Opening execution event stream", log::String("sessionId", session_id));
  return Wrapped(event_->StreamExecutionProgress(ctx, req), "stream execution progress");
}

Result<btagent::StartDebugResponse> Client::StartDebug(
    const Context& ctx, const btagent::StartDebugRequest& request) const {
  logger_.Debug("Starting BT Runner debug session", log::String("sessionId", request.session_id()));
  return Wrapped(debug_->StartDebug(ctx, request), "start debug");
}

Result<std::unique_ptr<DebugEventStream>> Client::StreamDebugEvents(
    const Context& ctx, std::string_view session_id) const {
  btagent::StreamDebugRequest req;
  req.set_session_id(std::string(session_id));
  logger_.Debug("Opening debug event stream", log::String("sessionId", session_id));
  return Wrapped(debug_->StreamDebugEvents(ctx, req), "stream debug events");
}

// The caller builds the whole request, session id included; nothing is checked or filled in here.
Result<btagent::DebugControlResponse> Client::Control(
    const Context& ctx, const btagent::DebugControlRequest& request) const {
  logger_.Debug("Sending debug control", log::String("sessionId", request.session_id()),
                log::String("action", wire::EnumName(request.action())));
  return Wrapped(debug_->Control(ctx, request), "debug control");
}

Result<btagent::GetArtifactResponse> Client::GetArtifact(
    const Context& ctx, const btagent::GetArtifactRequest& request) const {
  return Wrapped(session_->GetArtifact(ctx, request), "get artifact");
}

// Asks for an ordinary artifact under the step id "live". It calls the service directly and not
// through GetArtifact, so an error carries the single prefix "live screenshot".
Result<std::string> Client::GetLiveScreenshot(const Context& ctx,
                                              std::string_view session_id) const {
  btagent::GetArtifactRequest req;
  req.set_session_id(std::string(session_id));
  req.set_step_id("live");
  req.set_artifact_type(btagent::ARTIFACT_CONTENT_TYPE_SCREENSHOT);
  auto resp = session_->GetArtifact(ctx, req);
  if (!resp) return Fail(Error::Wrap(resp.error(), "live screenshot"));
  // Tests presence, not content: data that is present but empty is a success with "". Testing for
  // empty text would merge that case with having no page.
  if (!resp->has_data()) return Failf("live screenshot: no page available");
  return resp->base64_data();
}

Result<btagent::GetDeviceCapabilitiesResponse> Client::GetDeviceCapabilities(
    const Context& ctx, std::string_view session_id) const {
  btagent::GetDeviceCapabilitiesRequest req;
  req.set_session_id(std::string(session_id));
  return Wrapped(session_->GetDeviceCapabilities(ctx, req), "get device capabilities");
}

Result<btagent::GetMobileSessionInfoResponse> Client::GetMobileSessionInfo(
    const Context& ctx, std::string_view session_id) const {
  btagent::GetMobileSessionInfoRequest req;
  req.set_session_id(std::string(session_id));
  return Wrapped(session_->GetMobileSessionInfo(ctx, req), "get mobile session info");
}

Result<btagent::InvokeHookResponse> Client::InvokeHook(const Context& ctx,
                                                       const HookInvocation& hook) const {
  btagent::InvokeHookRequest req;
  req.set_fully_qualified_name(hook.FullyQualifiedName);
  req.set_hook_type(hook.HookType);
  // Maps need no check as the fields below do: a protobuf map has no presence, so an empty one is
  // the same as one never set.
  CopyMap(hook.TestData, req.mutable_test_data());
  CopyMap(hook.Environment, req.mutable_environment());
  CopyMap(hook.RuntimeVariables, req.mutable_runtime_variables());
  if (hook.ExecutionMetadata) *req.mutable_execution_metadata() = *hook.ExecutionMetadata;
  if (hook.Permissions) *req.mutable_permissions() = *hook.Permissions;
  if (hook.RunResult) *req.mutable_run_result() = *hook.RunResult;
  if (hook.CICDCredentials) *req.mutable_cicd_credentials() = *hook.CICDCredentials;
  if (!hook.BundlePath.empty()) req.set_bundle_path(hook.BundlePath);
  if (!hook.JunitFetchURL.empty()) req.set_junit_fetch_url(hook.JunitFetchURL);
  if (!hook.SessionID.empty()) req.set_session_id(hook.SessionID);
  auto resp = session_->InvokeHook(ctx, req);
  if (!resp) {
    // The prefix contains the hook's name, so it is formatted only on failure; Wrapped would need
    // it built for each call.
    return Fail(
        Error::Wrap(resp.error(), fmt::format("invoke hook {}", Quote(hook.FullyQualifiedName))));
  }
  return resp;
}

Result<std::unique_ptr<ScreencastStream>> Client::StreamFrames(const Context& ctx,
                                                               std::string_view session_id,
                                                               int32_t quality, int32_t max_width,
                                                               int32_t max_height) const {
  btagent::StartScreencastRequest req;
  req.set_session_id(std::string(session_id));
  req.set_quality(quality);
  req.set_max_width(max_width);
  req.set_max_height(max_height);
  auto stream = screencast_->StreamFrames(ctx, req);
  if (!stream) return Fail(Error::Wrap(stream.error(), "starting screencast"));
  // The raw stream moves into the wrapper, which the caller then owns. Frames are read from it
  // only as the caller asks for them with Receive().
  return std::make_unique<ScreencastStream>(std::move(*stream));
}

// Sleeps and checks in turn on the calling thread. With a timeout of 1 s and an interval of 100
// ms, checks are due at 100 ms, 200 ms and so on up to 900 ms, and at 1 s the wait fails.
Status Client::WaitForReady(const Context& ctx, std::chrono::milliseconds timeout,
                            std::chrono::milliseconds interval,
                            const std::function<bool()>& holds_port) const {
  const auto start = SteadyClock::now();
  const auto deadline = start + timeout;
  // An interval of zero or less would keep the catch-up loop at the end from ever passing the
  // present time.
  interval = std::max(interval, std::chrono::milliseconds(1));
  auto next_tick = start + interval;
  auto not_ready = [&] { return Failf("BT Runner not ready after {}", DurationText(timeout)); };
  bool foreign_answer = false;
  for (;;) {
    // On a tie the deadline wins, so a timeout no longer than the interval fails without a single
    // check: 50 ms against 1 s gives up at 50 ms.
    const bool timer_first = deadline <= next_tick;
    const auto until = timer_first ? deadline : next_tick;
    // The chosen time may already have passed after a slow check, so the sleep is held at zero or
    // more. A false answer is taken to mean that the caller's context has ended.
    if (!ctx.SleepFor(std::max(until - SteadyClock::now(), SteadyClock::duration::zero()))) {
      return Fail(*ctx.Err());
    }
    if (timer_first) return not_ready();

    // A check that hangs must not outlast the start-up limit, so it runs under that deadline.
    auto check_ctx = ctx.WithDeadline(deadline);
    auto resp = HealthCheck(check_ctx.ctx);
    check_ctx.cancel();
    // Looks at the caller's context before the response, so that a cancelled wait returns the
    // context's error and is not logged as one more failed check. If only the check's own deadline
    // ran out, the next round reports the timeout.
    if (ctx.Done()) return Fail(*ctx.Err());
    if (!resp) {
      logger_.Debug("BT Runner not yet ready", log::Err(resp.error()));
    } else if (resp->status() == btagent::SERVING_STATUS_SERVING && holds_port && !holds_port()) {
      // Polling goes on after a foreign answer, as the runner may still get the port; the flag
      // keeps the warning to one per wait.
      if (!foreign_answer) {
        logger_.Warn("BT Runner port answered by another program; waiting for the runner itself",
                     log::String("version", resp->version()));
        foreign_answer = true;
      }
    } else if (resp->status() == btagent::SERVING_STATUS_SERVING) {
      logger_.Info("BT Runner is ready", log::String("version", resp->version()));
      // Compared only after the answer has been accepted, so the version of another program on the
      // port is never held against the pinned one.
      if (!expected_version_.empty() && resp->version() != expected_version_) {
        logger_.Warn("BT Runner version differs from the pinned bundle version",
                     log::String("version", resp->version()),
                     log::String("expected", expected_version_));
      }
      return Ok();
    } else {
      logger_.Debug("BT Runner health check returned non-serving status",
                    log::String("status", wire::EnumName(resp->status())));
    }
    // Ticks that fell due during a slow check are dropped, as a ticker drops them.
    const auto now = SteadyClock::now();
    while (next_tick <= now) next_tick += interval;
  }
}

}  // namespace corvalt::agent::btrunner
