// Test pieces of the debugger: an in-process runner debug service with scripted control replies
// and debug events, a recording web application for the debug-point persistence, and a logger
// whose entries the test reads back.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "btagent/BTAgentDebugService.rpc.h"
#include "corvalt-agent/internal/btrunner/client.h"
#include "corvalt-agent/internal/webapp/client.h"
#include "foundation/json/nlohmann.h"
#include "foundation/log/log.h"
#include "foundation/net/router.h"
#include "foundation/net/server.h"
#include "foundation/rpc/error.h"
#include "testing/support/eventually.h"

namespace corvalt::agent::debugger::testutil {

struct TestLog {
  std::shared_ptr<log::MemorySink> sink = std::make_shared<log::MemorySink>();
  log::Logger logger{
      log::LoggerOptions{.outputs = {log::Output{log::NewJsonEncoder({.caller = false}), sink,
                                                 log::AtomicLevel(log::Level::kDebug)}}}};

  std::vector<nlohmann::json> Entries(std::string_view msg = "") const {
    std::vector<nlohmann::json> out;
    for (const auto& line : sink->Lines()) {
      auto e = nlohmann::json::parse(line, nullptr, false);
      if (e.is_object() && (msg.empty() || e.value("msg", "") == msg)) out.push_back(e);
    }
    return out;
  }
  size_t Count(std::string_view msg) const { return Entries(msg).size(); }
};

// The shared wait for what other threads and processes do, for these tests' callers.
using ::corvalt::testing::Eventually;

// The runner's debug service: Control answers from a script (the last entry repeating; ok with
// an empty message when empty); StreamDebugEvents sends `events` and ends.
class FakeDebugService final : public btagent::UnimplementedBTAgentDebugServiceHandler {
 public:
  struct Reply {
    bool ok = true;
    std::string message;
    bool transport_error = false;
  };

  void Script(std::vector<Reply> replies) {
    std::lock_guard lock(mu_);
    replies_.assign(replies.begin(), replies.end());
  }
  void SetEvents(std::vector<btagent::DebugEvent> events) {
    std::lock_guard lock(mu_);
    events_ = std::move(events);
  }
  std::vector<btagent::DebugControlRequest> Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

  Result<btagent::DebugControlResponse> Control(rpc::ServerCall&,
                                                const btagent::DebugControlRequest& req) override {
    Reply r;
    {
      std::lock_guard lock(mu_);
      requests_.push_back(req);
      if (!replies_.empty()) {
        r = replies_.front();
        if (replies_.size() > 1) replies_.pop_front();
      }
    }
    if (r.transport_error) return Fail(rpc::NewError(rpc::Code::kUnavailable, r.message));
    btagent::DebugControlResponse out;
    out.set_ok(r.ok);
    out.set_message(r.message);
    return out;
  }

  Status StreamDebugEvents(rpc::ServerCall&, const btagent::StreamDebugRequest&,
                           rpc::ServerStream<btagent::DebugEvent>& s) override {
    std::vector<btagent::DebugEvent> events;
    {
      std::lock_guard lock(mu_);
      events = events_;
    }
    for (const auto& e : events) {
      if (auto st = s.Send(e); !st) return st;
    }
    return Ok();
  }

 private:
  mutable std::mutex mu_;
  std::deque<Reply> replies_;
  std::vector<btagent::DebugControlRequest> requests_;
  std::vector<btagent::DebugEvent> events_;
};

// A plain HTTP server on loopback with the fake debug service and a recording web application
// route for the debug-point update; `webapp_status` is its reply status.
class FakePeers {
 public:
  FakePeers() {
    auto mux = std::make_shared<net::ServeMux>();
    auto [path, handler] = btagent::NewBTAgentDebugServiceHandler(debug);
    (void)mux->Handle(path, handler);
    (void)mux->HandleFunc("/", [this](net::Request& req, net::ResponseWriter& w) {
      auto body = req.body->ReadAll(1 << 20);
      int status = 200;
      {
        std::lock_guard lock(mu_);
        webapp_requests_.push_back({req.method, req.path, body ? *body : std::string()});
        status = webapp_status;
      }
      w.WriteHeader(status);
    });
    net::ServerOptions opts;
    opts.handler = mux;
    server_ = std::make_unique<net::Server>(std::move(opts));
    (void)server_->Start();
    base_ = "http://127.0.0.1:" + std::to_string(server_->Port());
  }
  ~FakePeers() { (void)server_->Shutdown(std::chrono::seconds(5)); }

  std::shared_ptr<btrunner::Client> Runner(const log::Logger& logger) const {
    return std::make_shared<btrunner::Client>(base_, logger);
  }
  std::shared_ptr<webapp::Client> WebApp(const log::Logger& logger) const {
    webapp::ClientOptions o;
    o.hostname = "test-host";
    return webapp::Client::New(base_, "1.0.0", "agent", logger, o);
  }

  struct WebRequest {
    std::string method, path, body;
  };
  std::vector<WebRequest> WebRequests() const {
    std::lock_guard lock(mu_);
    return webapp_requests_;
  }
  // The step ids of each debug-point update, sorted.
  std::vector<std::vector<int64_t>> PersistedSets() const {
    std::vector<std::vector<int64_t>> out;
    for (const auto& r : WebRequests()) {
      if (r.path.find("update_debug_points") == std::string::npos) continue;
      auto j = nlohmann::json::parse(r.body, nullptr, false);
      std::vector<int64_t> ids;
      if (j.is_object()) {
        for (const auto& [k, v] : j.items()) {
          if (v.is_array()) ids = v.get<std::vector<int64_t>>();
        }
      }
      std::sort(ids.begin(), ids.end());
      out.push_back(ids);
    }
    return out;
  }

  std::shared_ptr<FakeDebugService> debug = std::make_shared<FakeDebugService>();
  int webapp_status = 200;

 private:
  mutable std::mutex mu_;
  std::vector<WebRequest> webapp_requests_;
  std::unique_ptr<net::Server> server_;
  std::string base_;
};

}  // namespace corvalt::agent::debugger::testutil
