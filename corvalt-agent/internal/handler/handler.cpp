/*
 * Serves the agent's HTTP routes and turns each accepted run into a detached thread. A request
 * passes the local guard, then the interceptor, which puts the trace ids into its context and
 * counts its body, then the mux, which picks the handler. RunEnvironment and RunAPIStep draw on
 * one shared memory budget while reading their JSON; the first answers 202 and leaves the engine
 * running, the second waits for the step and answers with its outcome. The counter behind active_
 * links the run threads to CanStop. Settings belong in place before Routes, which builds the guard
 * and interceptor from them.
 */
#include "corvalt-agent/internal/handler/handler.h"

#include <functional>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "corvalt-agent/internal/httpx/httpx.h"
#include "corvalt-agent/pkg/util/util.h"
#include "foundation/json/json.h"
#include "foundation/json/nlohmann.h"
#include "foundation/net/guard.h"
#include "foundation/net/peer.h"
#include "foundation/net/router.h"
#include "foundation/os/host.h"
#include "foundation/os/memory.h"

namespace corvalt::agent::handler {

namespace {

// Writes an object with one member, such as {"message":"api-executor not configured on this
// agent"}. RunAPIStep uses the key "message" for refusals and errors and "error" for a step that
// ran and failed, so a caller can tell them apart.
void WriteMessage(net::ResponseWriter& w, int status, std::string_view key, std::string_view text) {
  httpx::WriteJSON(w, status,
                   [&](json::Writer& jw) { jw.BeginObject().Member(key, text).EndObject(); });
}

constexpr std::string_view kBusyMessage = "too many request bodies in progress; retry later";

// Call it before the status and body are written, as headers leave with them.
void SetRetryAfter(net::ResponseWriter& w) {
  w.Header().Set("Retry-After", std::to_string(httpx::kBodyBudgetRetryAfterSeconds));
}

// Counts the bytes a handler reads of the request body.
class CountingBody final : public net::BodyReader {
 public:
  // Borrows `inner`, which must outlive the wrapper.
  explicit CountingBody(net::BodyReader* inner) : inner_(inner) {}
  Result<size_t> Read(char* buf, size_t n) override {
    auto got = inner_->Read(buf, n);
    // A failed read adds nothing, so the count is what the handler really received, whatever
    // Content-Length announced.
    if (got) count_ += *got;
    return got;
  }
  net::BodyReader* Inner() const { return inner_; }
  size_t Count() const { return count_; }

 private:
  net::BodyReader* inner_;
  size_t count_ = 0;
};

// The request interceptor: a new request id for every request (an incoming one is not trusted),
// the caller's trace ids carried in the request context. After a request whose handler read a
// large body (a callback's upload, a run), the free heap goes back to the system: the allocator
// would otherwise keep what a burst of such bodies used.
class Interceptor final : public net::Handler {
 public:
  Interceptor(std::shared_ptr<net::Handler> next, log::Logger log,
              std::function<void()> release_memory)
      : next_(std::move(next)), log_(std::move(log)), release_memory_(std::move(release_memory)) {}

  void Serve(net::Request& req, net::ResponseWriter& w) override {
    std::string request_id = util::GenerateRequestID();
    std::string origin = req.headers.GetOr("X-Origin-Request-Id");
    std::string tenant = req.headers.GetOr("X-Tenant-Schema");
    w.Header().Set("X-Request-Id", request_id);
    w.Header().Set("X-XSS-Protection", "1; mode=block");
    // Handlers further down read the ids back with ExecutionContextFromContext, so the context has
    // to be replaced before next_ is called.
    req.ctx = NewContextWithExecution(req.ctx, request_id, origin, tenant);
    log_.Debug("Request", log::String("method", req.method), log::String("path", req.path),
               log::String("requestId", request_id), log::String("originRequestId", origin),
               log::String("tenantSchema", tenant));
    // Stays empty for a request without a body; otherwise it lives on this stack frame and stands
    // in for the body while next_ runs.
    std::optional<CountingBody> counted;
    if (req.body != nullptr) {
      counted.emplace(req.body);
      req.body = &*counted;
    }
    next_->Serve(req, w);
    if (!counted) return;
    // The wrapper dies when this function returns, so the request gets its own reader back and is
    // not left with a dangling pointer.
    req.body = counted->Inner();
    // Goes by bytes read, not announced: a large body that was refused unread triggers no heap
    // walk. An empty release_memory_ turns the step off.
    if (counted->Count() >= httpx::BodyBudget::kReleaseMemoryFrom && release_memory_) {
      release_memory_();
    }
  }

 private:
  std::shared_ptr<net::Handler> next_;
  log::Logger log_;
  std::function<void()> release_memory_;
};

struct MockDataItem {
  std::string variableName;
  std::string variableValue;
  std::string dataType;
};

// Turns the mockData text into items in their original order. A JSON null gives an empty list, and
// a null item gives an item with three empty strings, which BuildExecutionSettings then files as a
// profile because its dataType is empty. A wrong type fails the whole list, and the error names
// the place, as in "mockData[0].variableValue".
Result<std::vector<MockDataItem>> DecodeMockData(std::string_view raw) {
  auto parsed = json::Parse(raw);
  if (!parsed) return Fail(Error::Wrap(parsed.error(), "mockData"));
  const nlohmann::json& v = *parsed;
  if (v.is_null()) return std::vector<MockDataItem>{};
  if (!v.is_array()) return Failf("mockData: expected an array, got {}", json::TypeName(v));
  std::vector<MockDataItem> items;
  for (size_t i = 0; i < v.size(); ++i) {
    const auto& item = v[i];
    MockDataItem out;
    if (item.is_null()) {
      items.push_back(out);
      continue;
    }
    if (!item.is_object()) {
      return Failf("mockData[{}]: expected an object, got {}", i, json::TypeName(item));
    }
    // Each key is paired with the address of its field in `out`, so one loop body handles the
    // three.
    for (auto [key, field] :
         {std::pair{"variableName", &out.variableName},
          std::pair{"variableValue", &out.variableValue}, std::pair{"dataType", &out.dataType}}) {
      auto it = item.find(key);
      // A missing or null field stays an empty string; it is no error.
      if (it == item.end() || it->is_null()) continue;
      if (!it->is_string()) {
        return Failf("mockData[{}].{}: expected a string, got {}", i, key, json::TypeName(*it));
      }
      *field = it->get<std::string>();
    }
    items.push_back(std::move(out));
  }
  return items;
}

}  // namespace

Context NewContextWithExecution(const Context& ctx, std::string request_id,
                                std::string origin_request_id, std::string tenant_schema) {
  // The result is a new context, and `ctx` itself is left as it was.
  return ctx.WithValues(
      RequestValues{std::move(request_id), std::move(origin_request_id), std::move(tenant_schema)});
}

ExecutionContext ExecutionContextFromContext(const Context& ctx) {
  const RequestValues& v = ctx.Values();
  return {v.request_id, v.origin_request_id, v.tenant_schema};
}

std::shared_ptr<Handler> Handler::New(log::Logger logger, std::shared_ptr<Executor> engine,
                                      std::shared_ptr<apiexecutor::Executor> api_executor,
                                      callback::BTRunnerCallbacks callbacks) {
  // A failed lookup is not fatal: the name stays empty and the agent still starts. Run replies
  // carry it in X-Agent-Hostname, and the guard takes it as one of the machine's names.
  auto host = os::Hostname();
  // The constructor is private, so make_shared cannot reach it. The object must be owned by a
  // shared_ptr from the start because Routes calls shared_from_this.
  return std::shared_ptr<Handler>(new Handler(std::move(logger), std::move(engine),
                                              std::move(api_executor), std::move(callbacks),
                                              host ? *host : std::string()));
}

Handler::Handler(log::Logger logger, std::shared_ptr<Executor> engine,
                 std::shared_ptr<apiexecutor::Executor> api_executor,
                 callback::BTRunnerCallbacks callbacks, std::string hostname)
    : log_(std::move(logger)),
      hostname_(std::move(hostname)),
      active_(std::make_shared<std::atomic<int32_t>>(0)),
      engine_(std::move(engine)),
      callbacks_(std::move(callbacks)),
      api_executor_(std::move(api_executor)) {}

// Reads mode_, listen_host_, local_users_ and release_memory_ once, so changing them later has no
// effect on a router already returned. The first route that cannot be registered ends the call
// with its error.
Result<std::shared_ptr<net::Handler>> Handler::Routes() {
  auto mux = std::make_shared<net::ServeMux>();
  // The bound functions hold this pointer, so the router keeps the handler alive even if its
  // creator lets go of it.
  auto self = shared_from_this();
  auto bind = [self](void (Handler::*fn)(net::Request&, net::ResponseWriter&)) {
    return [self, fn](net::Request& req, net::ResponseWriter& w) { ((*self).*fn)(req, w); };
  };
  struct Route {
    const char* pattern;
    void (Handler::*fn)(net::Request&, net::ResponseWriter&);
  };
  // A pattern ending in "/" also takes the paths below it: ".../run/" receives ".../run/123".
  std::vector<Route> routes = {{"/agent/health", &Handler::Health}};
  if (mode_ != "executor") {
    routes.push_back({"/agent/can-stop", &Handler::CanStop});
    routes.push_back({"/agent/api/v1/agent/run/", &Handler::RunEnvironment});
    routes.push_back({"/agent/api/v1/api_step/run_step", &Handler::RunAPIStep});
  }
  for (const auto& r : routes) {
    if (auto st = mux->HandleFunc(r.pattern, bind(r.fn)); !st) return Fail(st.error());
  }
  if (auto st = callback::Mount(*mux, callbacks_); !st) return Fail(st.error());

  // These routes take JSON bodies, so the guard checks their content type. Health and can-stop are
  // left out because they read no body. A new route that reads JSON has to be added here as well
  // as to the table above.
  std::vector<std::string> json = callback::JSONPatterns();
  if (mode_ != "executor") {
    json.emplace_back("/agent/api/v1/agent/run/");
    json.emplace_back("/agent/api/v1/api_step/run_step");
  }
  auto json_route = net::JSONRoutes(json);
  if (!json_route) return Fail(json_route.error());
  net::LocalGuardOptions guard;
  net::HoldToLocalUsers(guard, log_, local_users_,
                        mode_ == "executor" ? "callback server" : "http");
  guard.json_route = std::move(*json_route);
  guard.local_hosts = {hostname_};
  if (listen_host_) {
    guard.local_hosts.push_back(*listen_host_);
    guard.any_address = !net::IsLoopbackHost(*listen_host_);
  }
  // The guard is the outer layer: a request it turns away reaches neither the interceptor nor a
  // handler, and so gets no request id.
  return net::GuardLocal(std::make_shared<Interceptor>(mux, log_, release_memory_),
                         std::move(guard));
}

// There is no method check, so a probe may use GET, HEAD or POST.
void Handler::Health(net::Request&, net::ResponseWriter& w) {
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  (void)w.Write(R"({"status":"ok"})");
}

// Answers from the run counter: 0 gives 200, and one run in progress gives 423 (Locked). The value
// is a snapshot; a run may be accepted right after it was read.
void Handler::CanStop(net::Request&, net::ResponseWriter& w) {
  w.Header().Set("Content-Type", "application/json");
  int32_t active = active_->load();
  if (active <= 0) {
    log_.Info("Agent can be stopped - no active executions");
    w.WriteHeader(200);
    (void)w.Write(R"({"canStop":true})");
    return;
  }
  log_.Info("Agent cannot be stopped - active executions in progress",
            log::Int("active_executions", active));
  w.WriteHeader(423);
  (void)w.Write(R"({"canStop":false})");
}

// Checks go from cheap to costly: method, then id, then body. The engine is looked at after
// decoding, so a malformed body gets 400 even on an agent without an engine.
void Handler::RunEnvironment(net::Request& req, net::ResponseWriter& w) {
  if (!httpx::RequireMethod(w, req, "POST")) return;
  std::string_view path = req.path;
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  // The id is the last path segment: ".../run/123/" loses its slash and gives "123", and
  // ".../run/123/x" gives "x". Without any slash rfind returns npos, and npos + 1 is 0, so the
  // whole text is taken.
  std::string id(path.substr(path.rfind('/') + 1));
  // ".../run/" with no id is trimmed to ".../run", whose last segment is "run". That word
  // therefore cannot serve as an id.
  if (id.empty() || id == "run") {
    net::WriteError(w, "Missing environmentResultId in path", 400);
    return;
  }

  // Declared first so that it is given back last, after the body and its decoding are freed.
  auto hold = bodies_->Start();
  // Called on the spot, so that read and decode errors arrive in one Result. The JSON value is
  // local to the lambda and is gone before the run starts.
  auto entity = [&]() -> Result<models::EnvironmentEntity> {
    auto value = httpx::ReadFirstJSONValue(req, kMaxRunBody, &hold);
    if (!value) return Fail(value.error());
    // A run without envSettings has no token or tenant: refuse it here rather than fail later
    // inside the engine, after the caller was told it was accepted.
    return models::DecodeRunPayload(*value);
  }();
  // Tested before the general error because it is temporary: the caller gets 503 and a time to
  // retry, while a body that cannot be decoded gets 400.
  if (!entity && entity.error().Is(httpx::kErrBodyBudget)) {
    log_.Warn("Run request refused: request bodies over the memory budget",
              log::String("environmentResultId", id),
              log::Int("contentLength", req.content_length));
    SetRetryAfter(w);
    net::WriteError(w, kBusyMessage, 503);
    return;
  }
  if (!entity) {
    log_.Error("Failed to decode EnvironmentEntity", log::String("environmentResultId", id),
               log::Err(entity.error()));
    net::WriteError(w, "Invalid request body", 400);
    return;
  }
  if (!engine_) {
    net::WriteError(w, "run executor not configured on this agent", 503);
    return;
  }

  ExecutionContext ec = ExecutionContextFromContext(req.ctx);
  log_.Info("Execution accepted", log::String("environmentResultId", id),
            log::String("name", entity->name), log::String("requestId", ec.RequestID),
            log::String("originRequestId", ec.OriginRequestID),
            log::String("tenantSchema", ec.TenantSchema));

  // Raised before the thread exists. If the thread did it, can-stop could answer true between the
  // 202 and the thread's first step.
  active_->fetch_add(1);
  // The run outlives the request: it gets a fresh background context, and nothing here waits
  // for it. The thread holds what it uses, so it may outlive the handler too.
  const bool large = hold.Size() >= httpx::BodyBudget::kReleaseMemoryFrom;
  // `hold` ends with this request, so its size was turned into a plain flag that the thread can
  // copy.
  try {
    std::thread([engine = engine_, active = active_, ec, id, large,
                 entity =
                     std::make_shared<models::EnvironmentEntity>(std::move(*entity))]() mutable {
      // The background context keeps the run going when the caller disconnects.
      engine->Execute(Context::Background(), ec, id, *entity);
      // A large payload's memory goes back to the system with the run, not with the next burst.
      entity.reset();
      if (large) os::ReleaseFreeMemory();
      // Comes last, so can-stop stays at false until the payload has been freed as well.
      active->fetch_sub(1);
    }).detach();
  } catch (const std::exception& e) {
    // The system refused a thread (its limit, or memory): the run was not accepted, and the
    // caller is told so instead of the request's task ending with the exception.
    active_->fetch_sub(1);
    log_.Error("Run request refused: the run could not be started",
               log::String("environmentResultId", id), log::String("error", e.what()));
    SetRetryAfter(w);
    net::WriteError(w, fmt::format("run could not be started: {}", e.what()), 503);
    return;
  }

  w.Header().Set("X-Agent-Hostname", hostname_);
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(202);
}

// Runs one step while the caller waits. Unlike RunEnvironment it looks for its executor before
// reading the body, so an agent without one answers 503 whatever was sent.
void Handler::RunAPIStep(net::Request& req, net::ResponseWriter& w) {
  if (!httpx::RequireMethod(w, req, "POST")) return;
  if (!api_executor_) {
    WriteMessage(w, 503, "message", "api-executor not configured on this agent");
    return;
  }
  // Stays in scope until the reply is written, so it outlives the body and the step's run.
  auto hold = bodies_->Start();
  auto entity = httpx::ReadFirstJSONValue(req, kMaxAPIStepBody, &hold);
  if (!entity && entity.error().Is(httpx::kErrBodyBudget)) {
    SetRetryAfter(w);
    WriteMessage(w, 503, "message", kBusyMessage);
    return;
  }
  if (!entity) {
    WriteMessage(w, 400, "message", "invalid APIStepEntity JSON: " + entity.error().Message());
    return;
  }
  auto settings = BuildExecutionSettings(*entity);
  if (!settings) {
    WriteMessage(w, 400, "message", "invalid APIStepEntity: " + settings.error().Message());
    return;
  }

  // Derived from the request's context, so the step also keeps the trace ids.
  auto step_ctx = req.ctx.WithTimeout(kAPIStepTimeout);
  auto out = api_executor_->Run(step_ctx.ctx, apiexecutor::Envelope{*entity, *settings});
  // Cancelled as soon as the step returns, so the timeout does not stay pending for the rest of
  // the 120 seconds.
  step_ctx.cancel();
  // The error is tested before the result. An outcome that has both, such as a "FAILURE" result
  // with a sidecar error, is reported as 500 and not as 422.
  if (out.error) {
    if (out.error->Is(apiexecutor::ErrNotConfigured)) {
      WriteMessage(w, 503, "message", out.error->Message());
      return;
    }
    log_.Error("api-executor subprocess failed", log::Err(*out.error));
    WriteMessage(w, 500, "message", "api-executor failed: " + out.error->Message());
    return;
  }
  // The step ran and its own checks failed: 422 sets this apart from a failure of the executor.
  if (out.result && out.result->result == "FAILURE") {
    WriteMessage(w, 422, "error", out.result->message);
    return;
  }
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  // Both a missing result and an empty DTO are sent as "{}", so the body is valid JSON in these
  // cases too. The reference extends the life of the temporary string.
  const std::string& dto = out.result ? out.result->apiStepResultDTO : std::string();
  (void)w.Write(dto.empty() ? "{}" : dto);
}

// Splits the entity into its top-level members and uses just two of them. Mock items are sorted by
// dataType into three groups, and each group that has items becomes one section, in a fixed order:
// environment, profiles, runtime, Salesforce. With nothing to write the result is "{}".
Result<std::string> BuildExecutionSettings(std::string_view api_step_entity) {
  auto members = json::SplitObject(api_step_entity);
  if (!members) return Fail(members.error());
  std::vector<MockDataItem> mock;
  std::string salesforce;
  for (const auto& m : *members) {
    if (m.key == "mockData") {
      auto items = DecodeMockData(m.value);
      if (!items) return Fail(items.error());
      mock = std::move(*items);
    } else if (m.key == "salesforceExecutionMetadata") {
      salesforce = m.value;
    }
  }

  // Both lists point into `mock`, which must not grow or be moved from until the writer is done.
  std::vector<const MockDataItem*> env_vars;
  std::vector<const MockDataItem*> profiles;
  std::map<std::string, std::string> runtime;  // a later item with the same name wins
  for (const auto& item : mock) {
    if (item.dataType == "RUNTIME_VARIABLE") {
      runtime[item.variableName] = item.variableValue;
    } else if (item.dataType == "ENVIRONMENT_VARIABLE") {
      env_vars.push_back(&item);
    } else {
      // Anything that is neither a runtime nor an environment variable lands here, including an
      // empty or unknown dataType.
      profiles.push_back(&item);
    }
  }

  json::Writer w;
  w.BeginObject();
  if (!env_vars.empty()) {
    w.Key("environmentTestDataEntity").BeginObject();
    w.Member("environmentProfileName", "DefaultProfile");
    w.Key("variables").BeginArray();
    for (const auto* v : env_vars) {
      w.BeginObject()
          .Member("key", v->variableName)
          .Member("value", v->variableValue)
          .Member("isEncrypted", false)
          .EndObject();
    }
    w.EndArray().EndObject();
  }
  if (!profiles.empty()) {
    w.Key("testDataProfileEntityList").BeginArray();
    // Two items x=1 and y=2 give two entries, each with one data set holding one variable. Index
    // and names are the same in both, so the entries differ in their data alone.
    for (const auto* p : profiles) {
      w.BeginObject().Member("testDataIndex", 0).Key("testDataProfileEntity").BeginObject();
      w.Member("name", "TestDataProfile").Key("testDataSets").BeginArray();
      w.BeginObject()
          .Member("name", "TestDataSet")
          .Member("position", 0)
          .Member("expectedToFail", false)
          .Key("data")
          .BeginObject()
          .Member(p->variableName, p->variableValue)
          .EndObject()
          .EndObject();
      w.EndArray().Key("passwords").BeginArray().EndArray();
      w.EndObject().EndObject();
    }
    w.EndArray();
  }
  if (!runtime.empty()) {
    // Keys come out in sorted order, so the same variables give the same text in whatever order
    // they were sent.
    w.Key("runtimeTestData").SortedObject(runtime, [](json::Writer& jw, const std::string& v) {
      jw.String(v);
    });
  }
  // Passed on as JSON text and not rebuilt from parsed values, so a number sent as 1.50 stays
  // 1.50.
  if (!salesforce.empty()) w.Key("salesforceExecutionMetadata").Raw(salesforce);
  w.EndObject();
  return w.Finish();
}

}  // namespace corvalt::agent::handler
