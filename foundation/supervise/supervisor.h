// The one supervisor of outside programs (a sidecar, a driver daemon, a browser agent, a tunnel):
// it keeps one child running, reads its output into a bounded tail, asks the owner's probe whether
// the child is ready, stops it politely (SIGTERM to its process group, SIGKILL after a grace) and
// starts it again after a pause that doubles while lives keep failing. An ended child's whole
// process group goes with it, so nothing it started outlives it.
//
// The supervision keeps no thread between lives: a life runs in a call of a timer and the pause
// after it is a call due later on the same timer, so a program that is backing off costs nothing
// but an entry in the timer. Tests give it a timer on a manual clock and step the very same loop.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/base/backoff.h"
#include "foundation/base/context.h"
#include "foundation/base/error.h"
#include "foundation/log/log.h"
#include "foundation/supervise/tail.h"
#include "foundation/supervise/timer.h"

namespace corvalt::os {
class Process;
}

namespace corvalt::supervise {

enum class Stream { kStdout, kStderr };

// Where a supervised program stands.
enum class Phase { kStopped, kStarting, kRunning, kReady, kBackingOff };
// "stopped", "starting", "running", "ready", "backing-off".
std::string_view PhaseName(Phase phase);

// What a supervisor shows of its program (for a status page).
struct Snapshot {
  std::string name;
  Phase phase = Phase::kStopped;
  int pid = 0;                    // 0 while no child lives
  int64_t restarts = 0;           // lives that ended with an error
  std::string last_error;         // why the latest failed life ended; "" while none has
  std::vector<std::string> tail;  // the latest life's last output lines, oldest first
};

// The program and what its owner does at each point of a life. Every hook may be left empty.
struct Program {
  // Names the program in the supervisor's own log lines ("stopping sidecar: ...").
  std::string name;
  // Starts one child in a process group of its own, with piped output when its lines are wanted.
  // An error is a failed life.
  std::function<Result<std::unique_ptr<os::Process>>(const Context& ctx)> launch;
  // Each output line, without surrounding white space; blank lines are skipped. `index` counts
  // the lines of that stream in this life, from 0.
  std::function<void(Stream stream, std::string_view line, size_t index)> on_line;
  // A stream could no longer be read as lines (a line past the limit); the rest is drained.
  std::function<void(Stream stream, const Error& err)> on_read_error;
  // Waits until the started child is ready (a marker file, a status route...); an error ends the
  // life as a failed one, and the child's group is stopped. Runs before the first probe.
  std::function<Status(const Context& ctx, os::Process& proc)> await_ready;
  // A life that got ready brings the back-off back to its first pause.
  bool reset_when_ready = false;
  // Tells whether the living child is ready (an HTTP check, a port...); with an error text when
  // it is not. Asked `first_probe` after the start (or after await_ready), then every
  // `probe_every`; never while `probe_every` is zero.
  std::function<bool(const Context& ctx, os::Process& proc, std::string* error)> probe;
  std::chrono::milliseconds first_probe{500};
  std::chrono::milliseconds probe_every{0};
  // The probe's answer changed.
  std::function<void(bool ready, const std::string& error)> on_ready;
  // The child ended or is being stopped: what it offered is gone. Called again once its output
  // has been read to the end, so that a line read late cannot bring that back.
  std::function<void()> on_down;
  // The child's group has been ended, after its exit or a stop.
  std::function<void(const os::Process& proc)> on_ended;
  // A life ended (not by a stop), why in `end`, and the next starts after `wait`; `restarts`
  // counts the failed lives so far.
  std::function<void(const Status& end, std::chrono::milliseconds wait, int64_t restarts)>
      on_restart;
  // Asked after each life that was not stopped: false ends the supervision, without a restart.
  std::function<bool()> again;
  // Asked after each life: a pause to take instead of the back-off (which stays where it was), such
  // as the long one while the program is not installed. Recheck cuts it short.
  std::function<std::optional<std::chrono::milliseconds>()> hold_off;
  Backoff backoff{std::chrono::milliseconds(500), std::chrono::seconds(15)};
  // At a stop the child's group gets SIGTERM, and SIGKILL when the child is still up after this.
  std::chrono::milliseconds stop_grace{5000};
  // Whether the supervisor logs its own lines about stopping the child and its group.
  bool say_stops = true;
  // How many output lines of a life the snapshot keeps (see TailBuffer).
  size_t tail_lines = 50;
  // Where lives and pauses run; none: the process's shared timer.
  std::shared_ptr<Timer> timer;
};

class Supervisor {
 public:
  Supervisor(Program program, log::Logger logger);
  // Stops the supervision if it still runs.
  ~Supervisor();
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  // Starts the first life at once; later calls do nothing. Ending `ctx` stops the child and ends
  // the supervision as Stop() does.
  void Start(const Context& ctx);
  // Stops the running child (SIGTERM, then SIGKILL after the grace), drops a waiting restart and
  // waits until the supervision has ended. Safe to call more than once, and before Start (then
  // it only prevents a later Start).
  void Stop() { (void)Stop(Context::Background()); }
  // The same, but waits only until `ctx` ends; false when the supervision had not ended then (it
  // still ends the child on its own).
  bool Stop(const Context& ctx);
  // Ends when the supervision has ended.
  const Context& Done() const { return done_; }
  // A pause that hold_off asked for ends now.
  void Recheck();
  // The back-off starts over at its first pause: a pause being waited (of either kind) ends now,
  // and a running child goes on, its end followed by the first pause.
  void ResetBackoff();

  Snapshot State() const;
  // Whether the living child is ready. False once its life is over (it ended, or a stop began),
  // before on_down or on_ended hears of that.
  bool Ready() const { return ready_.load(); }
  int64_t Restarts() const { return restarts_.load(); }

 private:
  // One life and the pause after it, as a call of the timer; then the next is scheduled.
  void Step();
  void ScheduleStep(std::chrono::milliseconds d);
  // Drops the waiting call; true when it had not run yet.
  bool DropPending();
  // Marks the supervision ended and wakes Stop; the last thing a step does with this object.
  void FinishLoop();
  // Runs one child until it ends; the error is why it ended (none after a stop or status 0).
  Status RunLife(const Context& ctx);
  void Read(os::Process& proc, Stream stream, TailBuffer& tail);
  void Probe(const Context& ctx, os::Process& proc);
  void SetPhase(Phase phase, int pid);

  Program p_;
  log::Logger log_;
  std::shared_ptr<Timer> timer_;

  std::mutex mu_;  // guards the members below it
  bool started_ = false;
  bool stopped_ = false;
  bool loop_done_ = false;
  std::condition_variable loop_done_cv_;
  std::function<void()> cancel_loop_;
  std::optional<Context> loop_ctx_;  // set once by Start
  Context done_ = Context::Background();
  std::function<void()> close_done_;

  std::mutex step_mu_;     // guards the members below it
  Timer::Id pending_ = 0;  // the waiting call; 0 while none
  bool held_ = false;      // the waiting call is a pause hold_off asked for

  mutable std::mutex state_mu_;  // guards the members below it
  Phase phase_ = Phase::kStopped;
  int pid_ = 0;
  std::string last_error_;
  std::shared_ptr<TailBuffer> tail_;  // the latest life's

  std::atomic<int64_t> restarts_{0};
  std::atomic<bool> ready_{false};
  std::atomic<bool> reset_backoff_{false};  // ResetBackoff asked; the next pause is the first
  // Last: goes first, so it never runs on a half-destroyed supervisor.
  std::unique_ptr<Context::Callback> on_cancel_;
};

}  // namespace corvalt::supervise
