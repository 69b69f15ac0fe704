// The iOS device tool: where it lies, how its commands run (with a time limit, one of three ways
// of taking their output), and the reading of a device's identity from its replies. Every iOS
// component goes through here; nothing else starts the tool.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "corvalt-client/internal/devices/devices.h"
#include "foundation/base/context.h"
#include "foundation/base/error.h"
#include "foundation/log/log.h"
#include "foundation/os/process.h"
#include "foundation/supervise/supervisor.h"

namespace corvalt::client::ios {

extern const Error kErrCLINotFound;  // "go-ios binary not found"

inline constexpr auto kRunTimeout = std::chrono::seconds(30);
inline constexpr auto kInfoTimeout = std::chrono::seconds(10);
// Output kept of one run (its replies are small); a tool that writes more is stopped and the run
// fails with os::kErrOutputTooLarge.
inline constexpr size_t kMaxRunOutput = 16 << 20;

// What one finished run left: its output and, on failure, the cause.
struct RunOutcome {
  std::string output;
  Status status;
};

// How the output of a run is taken.
enum class Capture {
  kStdout,    // standard output only; standard error is dropped
  kCombined,  // both, interleaved as written
};

// Runs `opts` to its end in a process group of its own. The group is killed when `ctx` ends or
// `timeout` passes first, and the run then fails. A non-zero exit fails with "exit status N".
RunOutcome RunProgram(const Context& ctx, std::chrono::milliseconds timeout,
                      os::ProcessOptions opts, Capture capture);

// A long-running command whose both outputs come through one pipe. Its group is killed when the
// context it was started under ends.
class Running {
 public:
  ~Running();
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;

  int Pid() const { return process_->Pid(); }
  // Both outputs in the order written; the end of the stream comes when the program and
  // everything holding the pipe have ended (or the context ended).
  os::PipeReader& Output() { return *process_->Stdout(); }
  // Waits for the program's end; whatever it left in its group is killed.
  Result<os::ExitStatus> Wait();
  // Kills the group now and ends any read waiting on the output.
  void Kill();

 private:
  friend class CLI;
  explicit Running(std::unique_ptr<os::Process> p) : process_(std::move(p)) {}
  std::unique_ptr<os::Process> process_;
  std::unique_ptr<Context::Callback> on_cancel_;
};

class CLI {
 public:
  CLI(std::string binary, std::string image_mounter)
      : binary_(std::move(binary)), image_mounter_(std::move(image_mounter)) {}

  const std::string& Binary() const { return binary_; }
  const std::string& ImageMounter() const { return image_mounter_; }

  // RunWithTimeout with kRunTimeout.
  Result<std::string> Run(const Context& ctx, const std::vector<std::string>& args) const;
  // Standard output of a successful run; on any failure "" and "ios <args>: <cause>".
  Result<std::string> RunWithTimeout(const Context& ctx, std::chrono::milliseconds timeout,
                                     const std::vector<std::string>& args) const;
  // Both outputs, kept also on failure; the status carries the bare cause.
  RunOutcome RunCombined(const Context& ctx, std::chrono::milliseconds timeout,
                         const std::vector<std::string>& args) const;
  // Starts a long-running command bound to `ctx` ("start ios <args>: <cause>" when it cannot).
  Result<std::unique_ptr<Running>> Stream(const Context& ctx,
                                          const std::vector<std::string>& args) const;
  // Starts a long-running command in a process group of its own with both outputs on its
  // standard output pipe, for its owner to end ("start ios <args>: <cause>" when it cannot).
  Result<std::unique_ptr<os::Process>> StartLong(const Context& ctx,
                                                 const std::vector<std::string>& args) const;

 private:
  std::string binary_;
  std::string image_mounter_;
};

// The tool at <root>/ios/ios ("go-ios binary not found at <path>" when no executable file is
// there) and the image mounter at <root>/ios/libimobiledevice/ideviceimagemounter when present.
Result<std::shared_ptr<CLI>> NewCLI(const std::string& root_dir);

// The identity and screen size of one device. The record is returned also with an error, so the
// caller can register the device with the reason.
struct ProbeResult {
  devices::Device device;
  Status status;
};
ProbeResult Probe(const Context& ctx, const CLI& cli, const std::string& udid);

// The supervision of a long-running command of the tool (the tunnel, the device listener) with
// their restart log lines: "<what> failed to start" when `start` could not start it, and "<what>
// exited; restarting" with the pause before every restart, whatever ended the life. The owner adds
// what it makes of the output and when the back-off starts over.
supervise::Program ToolProgram(
    std::string what, log::Logger logger, Backoff backoff,
    std::function<Result<std::unique_ptr<os::Process>>(const Context& ctx)> start);

// Arguments joined by single blanks, as error texts show a command.
std::string JoinArgs(const std::vector<std::string>& args);

}  // namespace corvalt::client::ios
