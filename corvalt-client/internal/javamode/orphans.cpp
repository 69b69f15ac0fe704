#include "corvalt-client/internal/javamode/orphans.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "foundation/os/process.h"

namespace corvalt::client::javamode {

namespace {

// One pass of reaping or one sweep at a time: the sweep signals process groups by the ids of
// children it has not reaped yet, which the reaper must not reap under it.
std::mutex& SweepMu() {
  static std::mutex mu;
  return mu;
}

// Whether `pid` (our unreaped child) has ended, without reaping it.
bool Ended(int pid) {
  siginfo_t info{};
  int r;
  do {
    r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
  } while (r < 0 && errno == EINTR);
  return r < 0 || info.si_pid != 0;
}

}  // namespace

Status BecomeSubreaper() {
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) {
    return Failf("become subreaper: {}", std::strerror(errno));
  }
  return Ok();
}

std::string ExecutableName(int pid) {
  std::error_code ec;
  auto target = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  if (ec) return "";
  std::string name = target.filename().string();
  constexpr std::string_view kDeleted = " (deleted)";
  if (name.ends_with(kDeleted)) name.resize(name.size() - kDeleted.size());
  return name;
}

OrphanReaper::OrphanReaper(const Context& ctx, std::chrono::milliseconds period)
    : thread_([ctx, period] {
        for (;;) {
          const bool go_on = ctx.SleepFor(period);
          {
            std::lock_guard lock(SweepMu());
            (void)os::ReapEndedAdoptedChildren();
          }
          if (!go_on) return;
        }
      }) {}

OrphanReaper::~OrphanReaper() {
  if (thread_.joinable()) thread_.join();
}

std::vector<int> CleanupOrphans(const log::Logger& logger, std::chrono::milliseconds grace) {
  logger.Info("cleaning up orphaned automation processes");
  std::lock_guard lock(SweepMu());
  struct Target {
    int pid;
    bool leader;  // leads its own process group
  };
  std::vector<Target> targets;
  for (int pid : os::AdoptedChildren()) {
    const std::string image = ExecutableName(pid);
    if (std::find(kOrphanImages.begin(), kOrphanImages.end(), image) == kOrphanImages.end()) {
      continue;
    }
    const bool leader = ::getpgid(pid) == pid;
    logger.Info("ending orphaned automation process", log::Int("pid", pid),
                log::String("image", image));
    // Unreaped, the id (and a group it leads) stays ours: nobody else's process is hit.
    ::kill(leader ? -pid : pid, SIGTERM);
    targets.push_back({pid, leader});
  }
  const auto deadline = SteadyClock::now() + grace;
  auto all_ended = [&] {
    return std::all_of(targets.begin(), targets.end(),
                       [](const Target& t) { return Ended(t.pid); });
  };
  while (!all_ended() && SteadyClock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // other processes' state
  }
  // What is left of a group (also members that outlived its leader) goes by force.
  for (const auto& t : targets) ::kill(t.leader ? -t.pid : t.pid, SIGKILL);
  // A kill takes effect at once unless the process is stuck in the kernel: the end of the mode
  // does not wait for such a one for ever (the reaper, or init after us, reaps it).
  const auto kill_deadline = SteadyClock::now() + std::chrono::seconds(5);
  while (!all_ended() && SteadyClock::now() < kill_deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::vector<int> ended;
  for (const auto& t : targets) {
    int st = 0;
    pid_t r;
    do {
      r = ::waitpid(t.pid, &st, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == t.pid) ended.push_back(t.pid);
  }
  return ended;
}

}  // namespace corvalt::client::javamode
