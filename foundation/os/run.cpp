#include "foundation/os/run.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>

namespace corvalt::os {

const Error kErrRelativeProgram = Error::New("program path is not absolute");

namespace {

// How long output may still arrive after the program and its group have ended, from something
// that left the group with the pipe, before the reading is cut off.
constexpr auto kOutputDrain = std::chrono::seconds(2);

// Reads the pipe to its end, keeping the first `max` bytes in `out`: past them the rest is read
// away in pieces, so that the program never waits on a full pipe.
Status ReadKeepingHead(PipeReader& in, size_t max, std::string& out) {
  Status st = ReadOutput(in, max, out);
  std::string rest;
  while (!st && st.error().Is(kErrOutputTooLarge)) {
    rest.clear();
    st = ReadOutput(in, 1 << 16, rest);
  }
  return st;
}

struct Stream {
  PipeReader* pipe;
  std::string* into;
  Status read;
};

}  // namespace

Status RunWithLimit(const Context& ctx, const RunOptions& opts, RunOutput& output) {
  output = RunOutput{};
  if (auto st = ctx.Check(); !st) return st;
  const std::string& program = opts.process.program;
  if (program.find('/') != std::string::npos && program.front() != '/') {
    return Fail(Error::WrapWithMessage(
        kErrRelativeProgram, fmt::format("start {}: {}", program, kErrRelativeProgram.Message())));
  }
  ProcessOptions po = opts.process;
  po.stdin_mode = Stdio::kNull;
  po.stdout_mode = Stdio::kPipe;
  auto started = Process::Start(po);
  if (!started) return Fail(started.error());
  Process& p = **started;

  Stream streams[] = {{p.Stdout(), &output.out, Ok()}, {p.Stderr(), &output.err, Ok()}};
  std::mutex mu;
  std::condition_variable read_done;
  // Counted before the first reader starts: one done at once counts itself out under the lock.
  int reading = 0;
  for (const Stream& s : streams) reading += s.pipe != nullptr ? 1 : 0;
  std::vector<std::thread> readers;
  for (Stream& s : streams) {
    if (s.pipe == nullptr) continue;
    readers.emplace_back([&, stream = &s] {
      Status st = opts.keep_cut ? ReadKeepingHead(*stream->pipe, opts.max_output, *stream->into)
                                : ReadOutput(*stream->pipe, opts.max_output, *stream->into);
      // Nobody reads past the bound: the program stops now, not at its time limit.
      if (!st && st.error().Is(kErrOutputTooLarge)) (void)p.Kill();
      std::lock_guard lock(mu);
      stream->read = std::move(st);
      --reading;
      read_done.notify_all();
    });
  }

  auto run = ctx.WithTimeout(opts.limit);
  std::atomic<bool> stopped{false};
  // A cancelled caller ends the program at once, not at the next look at the clock.
  auto on_cancel = run.ctx.OnCancel([&] {
    stopped = true;
    (void)p.Kill();
  });
  Status wait_status = Ok();
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(
        run.ctx.Remaining().value_or(SteadyClock::duration::zero()));
    auto ended = p.WaitExitedFor(left);
    if (!ended) {
      wait_status = Fail(ended.error());
      break;
    }
    if (*ended) break;
    if (run.ctx.Done()) {
      stopped = true;
      break;
    }
  }
  // Whatever the program left running in its group goes too (and the program itself when its
  // time is up), so the pipes close.
  (void)p.KillGroup();
  bool cut_off = false;
  {
    std::unique_lock lock(mu);
    cut_off = !read_done.wait_for(lock, kOutputDrain, [&] { return reading == 0; });
  }
  if (cut_off) {
    for (Stream& s : streams) {
      if (s.pipe != nullptr) s.pipe->Cancel();
    }
  }
  for (auto& t : readers) t.join();
  on_cancel.reset();
  const std::optional<Error> cause = run.ctx.Err();
  run.cancel();
  auto status = p.Wait();
  if (status) output.status = *status;

  for (const Stream& s : streams) {
    if (!s.read && s.read.error().Is(kErrOutputTooLarge)) return Fail(s.read.error());
  }
  if (stopped) return Fail(cause.value_or(kErrCanceled));
  if (!wait_status) return wait_status;
  if (!status) return Fail(status.error());
  for (const Stream& s : streams) {
    // Output still held open by a process outside the group was read as far as it came.
    if (!s.read && !(cut_off && s.read.error().Is(kErrReadCanceled))) return Fail(s.read.error());
  }
  return Ok();
}

}  // namespace corvalt::os
