// The execution-log uploader: once a run's child has exited, its execution log goes to the
// platform's object storage in the background (a presigned address from the web application, then
// a PUT of the file), through a queue of 32 and 4 workers. An upload never delays or fails a run:
// a full queue drops the log with a warning.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "foundation/base/context.h"
#include "foundation/log/log.h"

namespace corvalt::client::httpclient {
class Client;
}
namespace corvalt::client::webapp {
class Client;
}
namespace corvalt::client::identity {
class Service;
}

namespace corvalt::client::dispatch::execlog {

struct Item {
  std::string EnvResultID;  // the execution UUID
  std::string Path;         // the execution log file
};

inline constexpr size_t kQueueSize = 32;
inline constexpr int kWorkers = 4;
inline constexpr auto kItemTimeout = std::chrono::seconds(300);

// What the uploader uses of the client.
struct UploaderDeps {
  std::shared_ptr<webapp::Client> web;
  std::shared_ptr<httpclient::Client> http;  // the cloud HTTP client
  std::shared_ptr<identity::Service> identity;
  log::Logger log;
};

class Uploader {
 public:
  // Cancels the uploads still running (after a drain that timed out) and waits for their
  // workers; the items still queued are not sent.
  ~Uploader();
  Uploader(const Uploader&) = delete;
  Uploader& operator=(const Uploader&) = delete;

  // Queues the item without waiting; ignored when a field is empty or after Drain; dropped with
  // "executor log dropped; upload queue full" when 32 items wait.
  void Enqueue(Item item);
  // Takes no more items and waits for the queued ones until the context ends ("executor log
  // uploads unfinished at shutdown" then).
  void Drain(const Context& ctx);

  struct State;

 private:
  friend std::shared_ptr<Uploader> New(UploaderDeps deps);
  explicit Uploader(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

// Starts the 4 workers at once.
std::shared_ptr<Uploader> New(UploaderDeps deps);

}  // namespace corvalt::client::dispatch::execlog
