/*
 * Runs a child program with both outputs piped, a thread draining each while the caller waits for
 * exit or timeout. The path helpers take their roots from the environment and throw when one is
 * unset. The process check reads the state letter from /proc.
 */
#include "testing/support/run_program.h"

#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "foundation/os/file.h"

namespace corvalt::testing {

namespace {

void Drain(os::PipeReader* pipe, std::string& into) {
  if (pipe == nullptr) return;
  char buf[8192];
  for (;;) {
    auto n = pipe->Read(buf, sizeof buf);
    if (!n || *n == 0) return;
    into.append(buf, *n);
  }
}

std::string FromEnv(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) throw std::runtime_error(std::string(name) + " is not set (run under CTest)");
  return v;
}

}  // namespace

Result<ProgramOutput> RunProgram(os::ProcessOptions options, std::chrono::milliseconds timeout) {
  options.stdout_mode = os::Stdio::kPipe;
  options.stderr_mode = os::Stdio::kPipe;
  auto proc = os::Process::Start(options);
  if (!proc) return Fail(proc.error());
  ProgramOutput result;
  // Each pipe has its own reader, started before the wait: a child blocked on a full pipe would
  // never exit.
  std::thread out_reader([&] { Drain((*proc)->Stdout(), result.out); });
  std::thread err_reader([&] { Drain((*proc)->Stderr(), result.err); });
  auto status = (*proc)->WaitFor(timeout);
  bool timed_out = status && !status->has_value();
  // Without the kill, the Wait below would last as long as the child.
  if (timed_out) (void)(*proc)->Kill();
  auto final_status = (*proc)->Wait();
  out_reader.join();
  err_reader.join();
  if (timed_out) return Failf("{} still running after {} ms", options.program, timeout.count());
  if (!final_status) return Fail(final_status.error());
  result.status = *final_status;
  return result;
}

std::string BuildPath(const std::string& relative) {
  return FromEnv("CORVALT_BINARY_DIR") + "/" + relative;
}

std::string SourcePath(const std::string& relative) {
  return FromEnv("CORVALT_SOURCE_DIR") + "/" + relative;
}

bool ProcessGone(int pid) {
  // A process reaped between the open and the read fails the read (ESRCH): gone as well.
  auto stat = os::ReadFile("/proc/" + std::to_string(pid) + "/stat", 1 << 16);
  if (!stat) return true;
  // The name may itself hold ')', so the last one counts: in "7 (a) b) Z 1" it is at 7, the state
  // at 9.
  auto close = stat->rfind(')');
  return close != std::string::npos && stat->size() > close + 2 && (*stat)[close + 2] == 'Z';
}

}  // namespace corvalt::testing
