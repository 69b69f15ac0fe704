// The registry of announced execution agents: runs of local debug executions (their debugger
// endpoint) and recorder-mode children of interactive sessions (their recording endpoint). Only
// one agent may hold the debugger endpoint; a newer announcer evicts the older holders and the
// eviction callback (the dispatcher's stop of that run) is told.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace corvalt::client::executors {

inline constexpr char kDebuggerGRPC[] = "debugger-grpc";

using EndpointMap = std::map<std::string, int64_t>;

struct ExecutorState {
  std::string ExecUUID;
  int64_t PID = 0;
  // Shared with the registry's own copy; readers only read it.
  std::shared_ptr<const EndpointMap> Endpoints;
};

// The announcement handler and the dispatcher reach the registry through this.
class ExecutorSink {
 public:
  virtual ~ExecutorSink() = default;
  virtual void Announce(const std::string& id, int64_t pid, EndpointMap endpoints) = 0;
  virtual void Clear(const std::string& id) = 0;
};

// Who may announce: only a child process this client started. The run trackers and the session
// host answer whether `exec_uuid` names a tracked run or an open session whose child has the
// process id `pid`.
class ChildLookup {
 public:
  virtual ~ChildLookup() = default;
  virtual bool IsOwnChild(const std::string& exec_uuid, int64_t pid) const = 0;
};

class Executors final : public ExecutorSink {
 public:
  // Stores the entry (replacing one of the same id); a positive debugger endpoint evicts every
  // other holder of one. The eviction callback runs after the lock is released, once per id.
  void Announce(const std::string& id, int64_t pid, EndpointMap endpoints) override;
  void Clear(const std::string& id) override;
  std::optional<ExecutorState> Get(const std::string& id) const;
  // A copy of every entry, in no fixed order.
  std::vector<ExecutorState> All() const;
  struct Endpoint {
    std::string id;
    int64_t port = 0;
  };
  std::optional<Endpoint> EndpointOf(const std::string& kind) const;
  // Replaces an earlier callback.
  void SetOnEvict(std::function<void(const std::string& id)> fn);

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, ExecutorState> entries_;
  std::function<void(const std::string&)> on_evict_;
};

std::shared_ptr<Executors> NewExecutors();

}  // namespace corvalt::client::executors
