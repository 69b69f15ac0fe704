#include "corvalt-agent/internal/planhook/planhook.h"

#include <charconv>

#include <fmt/format.h>

#include "corvalt-agent/internal/btaddon/downloader.h"
#include "corvalt-agent/internal/btrunner/process.h"
#include "corvalt-agent/internal/btrunner/runtime.h"
#include "corvalt-agent/internal/btrunner/session_spec.h"
#include "corvalt-agent/internal/result/reporter.h"
#include "corvalt-agent/internal/webapp/client.h"
#include "corvalt-agent/internal/webapp/urls.h"
#include "foundation/json/json.h"
#include "foundation/json/nlohmann.h"
#include "foundation/json/number.h"

namespace corvalt::agent::planhook {
namespace {

using nlohmann::json;

// ---- decoding of the web application's replies (a member of the wrong type fails the decode,
// a missing or null one keeps its zero value) ----

Status ReadString(const json& o, const char* key, std::string& out) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return Ok();
  if (!it->is_string()) return Failf("json: cannot read {} as a string", key);
  out = it->get<std::string>();
  return Ok();
}

Status ReadInt(const json& o, const char* key, std::optional<int64_t>& out) {
  auto v = ::corvalt::json::ReadIntMember(o, key);
  if (!v) return Fail(v.error());
  if (*v) out = **v;
  return Ok();
}

Status ReadStrings(const json& o, const char* key,
                   google::protobuf::RepeatedPtrField<std::string>* out) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return Ok();
  if (!it->is_array()) return Failf("json: cannot read {} as a list", key);
  for (const auto& v : *it) {
    if (!v.is_string()) return Failf("json: cannot read {} as a list of texts", key);
    out->Add(v.get<std::string>());
  }
  return Ok();
}

Status RequireObject(const json& v) {
  if (!v.is_object()) return Failf("json: expected an object");
  return Ok();
}

struct Descriptor {
  std::optional<int64_t> id;
  std::string fqn;
  std::string class_path;
  std::string modified_hash;
  std::vector<std::pair<std::string, std::optional<std::string>>> data;
  std::optional<btagent::Permissions> permissions;
};

Status Decode(const json& v, Descriptor& d) {
  if (auto st = RequireObject(v); !st) return st;
  if (auto st = ReadInt(v, "id", d.id); !st) return st;
  if (auto st = ReadString(v, "fullyQualifiedName", d.fqn); !st) return st;
  if (auto st = ReadString(v, "classPath", d.class_path); !st) return st;
  if (auto st = ReadString(v, "modifiedHash", d.modified_hash); !st) return st;
  if (auto it = v.find("data"); it != v.end() && !it->is_null()) {
    if (!it->is_array()) return Failf("json: cannot read data as a list");
    for (const auto& e : *it) {
      if (auto st = RequireObject(e); !st) return st;
      std::string name;
      if (auto st = ReadString(e, "name", name); !st) return st;
      std::optional<std::string> value;
      if (auto vit = e.find("value"); vit != e.end() && !vit->is_null()) {
        if (!vit->is_string()) return Failf("json: cannot read value as a string");
        value = vit->get<std::string>();
      }
      d.data.emplace_back(std::move(name), std::move(value));
    }
  }
  if (auto it = v.find("permissions"); it != v.end() && !it->is_null()) {
    if (auto st = RequireObject(*it); !st) return st;
    btagent::Permissions p;
    if (auto st = ReadStrings(*it, "fs", p.mutable_fs()); !st) return st;
    if (auto st = ReadStrings(*it, "net", p.mutable_net()); !st) return st;
    if (auto st = ReadStrings(*it, "env", p.mutable_env()); !st) return st;
    if (auto sit = it->find("spawn"); sit != it->end() && !sit->is_null()) {
      if (!sit->is_boolean()) return Failf("json: cannot read spawn as a boolean");
      p.set_spawn(sit->get<bool>());
    }
    d.permissions = std::move(p);
  }
  return Ok();
}

struct Credentials {
  std::string url, username, password, execution_name, output_upload_url;  // password: secret
  std::optional<int64_t> integration_id;
};

Status Decode(const json& v, Credentials& c) {
  if (auto st = RequireObject(v); !st) return st;
  for (auto [key, field] :
       {std::pair{"url", &c.url}, std::pair{"username", &c.username},
        std::pair{"password", &c.password}, std::pair{"cicdExecutionName", &c.execution_name},
        std::pair{"addonOutputUploadUrl", &c.output_upload_url}}) {
    if (auto st = ReadString(v, key, *field); !st) return st;
  }
  return ReadInt(v, "cicdIntegrationId", c.integration_id);
}

Status Decode(const json& v, PlanRunResult& r) {
  if (auto st = RequireObject(v); !st) return st;
  std::optional<int64_t> id;
  if (auto st = ReadInt(v, "id", id); !st) return st;
  r.id = id.value_or(0);
  // The two times stay raw: the web application sends epoch milliseconds or a text.
  if (auto it = v.find("startTime"); it != v.end()) r.start_time = it->dump();
  if (auto it = v.find("endTime"); it != v.end()) r.end_time = it->dump();
  if (auto st = ReadInt(v, "duration", r.duration); !st) return st;
  if (auto st = ReadString(v, "result", r.result); !st) return st;
  return ReadInt(v, "reRunParentId", r.re_run_parent_id);
}

Status Decode(const json& v, std::map<std::string, std::string>& m) {
  if (auto st = RequireObject(v); !st) return st;
  for (const auto& [k, val] : v.items()) {
    if (val.is_null()) {
      m[k] = "";
    } else if (val.is_string()) {
      m[k] = val.get<std::string>();
    } else {
      return Failf("json: cannot read runtime variable {} as a text", k);
    }
  }
  return Ok();
}

template <typename T>
webapp::BodyDecoder Into(T& out) {
  return [&out](std::string_view body) -> Status {
    auto parsed = ::corvalt::json::Parse(body);
    if (!parsed) return Fail(parsed.error());
    return Decode(*parsed, out);
  };
}

// A fetch that raised no error, decoded its body and answered 2xx.
template <typename T>
bool Fetched(const webapp::Client& client, const Context& ctx, const std::string& url,
             std::string_view token, T& out) {
  auto resp = client.Get(ctx, url, token, Into(out));
  return resp && resp->IsSuccess();
}

std::optional<int64_t> ParseRunID(std::string_view rest) {
  if (rest.empty()) return std::nullopt;
  std::string_view digits = rest;
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty() || digits.front() == '+') return std::nullopt;
  int64_t id = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return id;
}

std::string ExcerptOf(std::string_view s) {
  constexpr size_t kMax = 200;
  return std::string(s.substr(0, kMax));
}

}  // namespace

// ---- Registry ----

void Registry::Register(int64_t run_id, std::shared_ptr<const webapp::Client> client,
                        std::string token) {
  std::lock_guard lock(mu_);
  entries_[run_id] = Entry{std::move(client), std::move(token)};
}

void Registry::Deregister(int64_t run_id) {
  std::lock_guard lock(mu_);
  entries_.erase(run_id);
}

std::optional<Registry::Entry> Registry::Lookup(int64_t run_id) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(run_id);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

// ---- JUnit proxy ----

net::HandlerFunc JunitHandler(std::shared_ptr<Registry> registry, const log::Logger& logger) {
  return [registry = std::move(registry), log = logger.Named("junit-proxy")](
             net::Request& req, net::ResponseWriter& w) {
    // The runner only reads the report; nothing else may be done through this route.
    if (req.method != "GET") {
      w.Header().Set("Allow", "GET");
      net::WriteError(w, "method not allowed", 405);
      return;
    }
    std::string_view rest = req.path;
    std::optional<int64_t> id;
    if (rest.starts_with(kJunitRoutePrefix)) {
      rest.remove_prefix(kJunitRoutePrefix.size());
      id = ParseRunID(rest);
    }
    if (!id) {
      net::WriteError(w, "invalid testPlanResultId", 400);
      return;
    }
    auto entry = registry ? registry->Lookup(*id) : std::nullopt;
    if (!entry || !entry->client) {
      net::WriteError(w, "no plan hook in flight for this run", 404);
      return;
    }
    auto resp = entry->client->GetXML(
        req.ctx, webapp::JunitReportURL(entry->client->BaseURL(), *id), entry->token);
    if (!resp) {
      log.Warn("Junit fetch from webapp failed", log::Int("testPlanResultId", *id),
               log::Err(resp.error()));
      net::WriteError(w, fmt::format("junit fetch failed: {}", resp.error().Message()), 502);
      return;
    }
    w.Header().Set("Content-Type", "application/xml");
    w.WriteHeader(resp->status_code);
    (void)w.Write(resp->body);
  };
}

// ---- run result ----

std::string TimestampString(
    std::string_view raw,
    const std::function<std::chrono::seconds(std::chrono::system_clock::time_point)>& zone_offset) {
  if (raw.empty()) return "";
  auto v = ::corvalt::json::Parse(raw);
  if (!v) return "";
  if (v->is_string()) return v->get<std::string>();
  // Milliseconds since the epoch, within what the clock holds (about 292 years either way).
  constexpr int64_t kMaxMillis = std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::system_clock::duration::max())
                                     .count();
  auto ms = ::corvalt::json::ReadInt(*v, {.min = -kMaxMillis, .max = kMaxMillis});
  if (!ms) return "";
  const auto t = std::chrono::system_clock::time_point(std::chrono::milliseconds(*ms));
  return log::FormatTime(t, log::TimeLayout::kRfc3339, zone_offset);
}

btagent::RunResultProto ToProto(const PlanRunResult& r, int64_t run_id,
                                int64_t environment_result_id) {
  btagent::RunResultProto p;
  p.set_id(r.id);
  p.set_start_time(TimestampString(r.start_time));
  p.set_result(r.result.empty() ? "RUNNING" : r.result);
  p.set_test_plan_result_id(run_id);
  p.set_environment_result_id(environment_result_id);
  if (r.re_run_parent_id) p.set_re_run_parent_id(*r.re_run_parent_id);
  if (auto end = TimestampString(r.end_time); !end.empty()) p.set_end_time(end);
  if (r.duration) p.set_duration(*r.duration);
  return p;
}

// ---- the hook run ----

void RunPlanHook(const HookInputs& in, std::optional<btagent::ExecutionMetadata> metadata,
                 const log::Logger& runner_logger, HookRunOptions options) {
  if (!options.wait) {
    options.wait = [](const Context& ctx, std::chrono::milliseconds d) { return ctx.SleepFor(d); };
  }
  auto* runtime = in.runtime;
  if (runtime == nullptr || !in.environment_result_id || !in.test_plan_hook_id ||
      !in.execution_run_id || !in.webapp_client || !in.reporter) {
    return;
  }
  const int64_t run_id = *in.execution_run_id;
  const int64_t env_result_id = *in.environment_result_id;
  const log::Logger log = runner_logger.Named("plan-hook");
  const Context& ctx = in.ctx;
  const auto& client = *in.webapp_client;
  const std::string& base = client.BaseURL();
  const std::string& token = in.auth_token;

  // Only the agent that finishes the run's last environment runs the hook.
  auto last = in.reporter->IsLastEnvironmentCompleted(ctx, token, env_result_id);
  if (!last) {
    log.Warn("Skipping plan hook: last-environment check failed", log::Err(last.error()));
    return;
  }
  if (!*last) {
    // Another environment may be finishing at this moment: ask once more a little later.
    if (!options.wait(ctx, options.recheck_delay)) return;
    last = in.reporter->IsLastEnvironmentCompleted(ctx, token, env_result_id);
    if (!last) {
      log.Warn("Skipping plan hook: last-environment recheck failed", log::Err(last.error()));
      return;
    }
    if (!*last) return;
  }

  Descriptor d;
  auto resp = client.Get(ctx, webapp::TestPlanHookLoadURL(base, run_id), token, Into(d));
  int status = resp ? resp->status_code : 0;
  if (!resp) {
    if (const auto* undecoded = resp.error().As<webapp::UndecodedResponse>()) {
      status = undecoded->response.status_code;
    }
  }
  if (status == 404) {
    log.Debug("No BT post-plan hook for this run");
    return;
  }
  if (!resp) {
    log.Warn("Skipping plan hook: descriptor load failed", log::Err(resp.error()));
    return;
  }
  if (!resp->IsSuccess() || d.fqn.empty() || d.class_path.empty()) {
    log.Warn("Skipping plan hook: unusable descriptor", log::Int("status", status),
             log::String("fqn", ExcerptOf(d.fqn)));
    return;
  }

  auto* downloader = runtime->AddonDownloader();
  btaddon::Entry entry;
  entry.name = d.fqn;
  entry.classes_path = d.class_path;
  entry.modified_hash = d.modified_hash;
  auto bundle = downloader != nullptr
                    ? downloader->Fetch(ctx, entry)
                    : Result<std::string>(Fail(Error::New("no add-on downloader")));
  if (!bundle) {
    log.Warn("Skipping plan hook: bundle fetch failed", log::String("hook", d.fqn),
             log::Err(bundle.error()));
    return;
  }

  Credentials creds;
  std::optional<Credentials> credentials;
  if (Fetched(client, ctx, webapp::CICDCredentialsURL(base, run_id), token, creds) &&
      !creds.url.empty()) {
    credentials = std::move(creds);
  } else {
    log.Debug("Plan hook runs without cicdCredentials");
  }
  const std::string session_id = runtime->SessionID();
  log.Info("Running plan hook", log::String("hook", d.fqn), log::String("sessionId", session_id));

  btrunner::HookInvocation hook;
  hook.FullyQualifiedName = d.fqn;
  hook.BundlePath = *bundle;
  hook.HookType = btagent::HOOK_TYPE_AFTER;
  for (const auto& [name, value] : d.data) {
    if (!name.empty() && value) hook.TestData[name] = *value;
  }
  hook.ExecutionMetadata = std::move(metadata);
  std::map<std::string, std::string> snapshot;
  if (Fetched(client, ctx, webapp::RunTimeDataSnapshotURL(base, env_result_id), token, snapshot)) {
    hook.RuntimeVariables = std::move(snapshot);
  } else {
    log.Debug("Plan hook runs without runtime variables");
  }
  hook.Permissions = d.permissions;
  PlanRunResult run_result;
  if (Fetched(client, ctx, webapp::PlanRunResultURL(base, run_id), token, run_result)) {
    hook.RunResult = ToProto(run_result, run_id, env_result_id);
  } else {
    log.Warn("Plan hook runs without runResult: fetch failed");
  }
  if (credentials) {
    btagent::CICDCredentialsProto c;
    c.set_url(credentials->url);
    c.set_username(credentials->username);
    c.set_password(credentials->password);
    c.set_execution_name(credentials->execution_name);
    c.set_output_upload_url(credentials->output_upload_url);
    hook.CICDCredentials = std::move(c);
  }
  const bool proxied = in.junit_registry && !in.agent_base_url.empty();
  if (proxied) {
    in.junit_registry->Register(run_id, in.webapp_client, token);
    hook.JunitFetchURL = fmt::format("{}/agent/junit-report/{}", in.agent_base_url, run_id);
  }
  hook.SessionID = session_id;

  std::string outcome;
  std::string message;
  auto* process = runtime->RunnerProcess();
  Result<btagent::InvokeHookResponse> reply = Fail(Error::New("BT Runner client not available"));
  if (process != nullptr) {
    auto call = ctx.WithTimeout(options.invoke_budget);
    reply = process->RunnerClient().InvokeHook(call.ctx, hook);
    call.cancel();
  }
  if (!reply) {
    log.Warn("Plan hook invocation failed", log::String("hook", d.fqn), log::Err(reply.error()));
    outcome = "FAILURE";
    message = reply.error().Message();
  } else {
    message = reply->message();
    if (!reply->success() && !reply->error_message().empty()) message = reply->error_message();
    log.Info("Plan hook finished", log::Bool("success", reply->success()),
             log::String("message", ExcerptOf(message)));
    outcome = reply->success() ? "SUCCESS" : "FAILURE";
  }

  ::corvalt::json::Writer w;
  w.BeginObject()
      .Member("executionResultId", run_id)
      .Member("hookId", d.id.value_or(0))
      .Member("result", outcome)
      .Member("message", message);
  if (credentials && credentials->integration_id) {
    w.Member("cicdIntegrationId", *credentials->integration_id);
  }
  w.EndObject();
  auto body = w.Finish();
  auto posted = body ? client.Post(ctx, webapp::TestPlanHookResultURL(base), token, *body)
                     : Result<webapp::Response>(Fail(body.error()));
  if (!posted) log.Error("Failed to post plan hook result", log::Err(posted.error()));
  if (proxied) in.junit_registry->Deregister(run_id);
}

}  // namespace corvalt::agent::planhook
