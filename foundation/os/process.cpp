#include "foundation/os/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <shared_mutex>
#include <sstream>
#include <thread>
#include <unordered_set>

#include "foundation/os/descriptors.h"
#include "foundation/os/reason.h"

extern char** environ;

namespace corvalt::os {

const Error kErrLineTooLong = Error::New("token too long");
const Error kErrReadCanceled = Error::New("read canceled");
const Error kErrAccessDenied = Error::New("access denied");
const Error kErrOutputTooLarge = Error::New("output too large");

namespace {

// The children started through Process and not reaped yet. Never destroyed: a detached child's
// waiting thread forgets its child whenever the child ends, which may be while the process exits
// and its statics go.
std::mutex& StartedMu() {
  static auto* mu = new std::mutex;
  return *mu;
}
// A spawn holds the gate shared until its child is in the set, and whoever tells adopted
// children from ours by the set holds it alone, so the reaping of adopted children never takes
// one of ours for an orphan. Spawns do not wait for one another: each waits in the spawn until
// its child has executed the program, which a loaded machine may take a while to schedule.
std::shared_mutex& SpawnGate() {
  static std::shared_mutex mu;
  return mu;
}
std::unordered_set<int>& Started() {
  static auto* pids = new std::unordered_set<int>;
  return *pids;
}
// The watcher of our end. Children must not outlive us, and no code of ours runs once we are
// killed (SIGKILL), nor can a child tell by itself: PR_SET_PDEATHSIG follows the thread that
// started the child, not the process, and our threads come and go. So the first start forks a
// small watcher process that holds one end of a socket pair whose other end only this process
// holds (close-on-exec, and no child of ours inherits it). We tell it the process group of each
// child we start and of each we reap; when our end closes (we are gone, however we went) it
// sends SIGTERM to every group still listed, SIGKILL to what is left after a grace period, and
// exits. The watcher is a fork of a process with threads, so it runs nothing but system calls:
// no allocation, no lock, no library.
struct Guardian {
  int fd = -1;          // our end; -1 while no watcher runs
  int pid = 0;          // the watcher's id, 0 while none runs
  bool failed = false;  // it could not be started: children go unwatched
};
// Guarded by StartedMu(): the watcher and the groups it was told of (to tell a new watcher).
Guardian& TheGuardian() {
  static Guardian g;
  return g;
}
std::unordered_set<int>& Guarded() {
  static auto* pids = new std::unordered_set<int>;  // never destroyed, as the started set
  return *pids;
}

constexpr size_t kGuardianMaxGroups = 16384;
// The watcher's own table; its copy of this storage is written only in the watcher.
int g_guardian_groups[kGuardianMaxGroups];
constexpr int kGuardianFd = 3;
constexpr long kGuardianGraceNs = 2'000'000'000;

long GuardianNow() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1'000'000'000L + ts.tv_nsec;
}

// The watcher: async-signal-safe calls only (see above).
[[noreturn]] void GuardianMain(int fd) {
  // Away from the terminal's and our group's signals, with nothing of ours but its socket.
  ::setpgid(0, 0);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    struct sigaction sa {};
    sa.sa_handler = (sig == SIGINT || sig == SIGHUP || sig == SIGQUIT || sig == SIGTSTP ||
                     sig == SIGTTIN || sig == SIGTTOU || sig == SIGPIPE)
                        ? SIG_IGN
                        : SIG_DFL;
    ::sigaction(sig, &sa, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  if (fd != kGuardianFd) {
    ::dup2(fd, kGuardianFd);
  }
  if (int null = ::open("/dev/null", O_RDWR); null >= 0) {
    for (int i = 0; i < 3; ++i) ::dup2(null, i);
    if (null > kGuardianFd) ::close(null);
  }
#ifdef SYS_close_range
  if (::syscall(SYS_close_range, kGuardianFd + 1, ~0U, 0) != 0)
#endif
  {
    for (int i = kGuardianFd + 1; i < 65536; ++i) ::close(i);
  }
#ifdef __linux__
  ::prctl(PR_SET_NAME, "corvalt-watch", 0, 0, 0);
#endif
  size_t count = 0;
  for (;;) {
    int32_t msg = 0;
    const ssize_t n = ::recv(kGuardianFd, &msg, sizeof msg, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // our end closed: the program is gone
    if (n != sizeof msg || msg == 0) continue;
    if (msg > 0) {
      if (count < kGuardianMaxGroups) g_guardian_groups[count++] = msg;
    } else {
      for (size_t i = 0; i < count; ++i) {
        if (g_guardian_groups[i] == -msg) {
          g_guardian_groups[i] = g_guardian_groups[--count];
          break;
        }
      }
    }
  }
  for (size_t i = 0; i < count; ++i) ::kill(-g_guardian_groups[i], SIGTERM);
  const long deadline = GuardianNow() + kGuardianGraceNs;
  for (;;) {
    bool left = false;
    for (size_t i = 0; i < count && !left; ++i) left = ::kill(-g_guardian_groups[i], 0) == 0;
    if (!left || GuardianNow() >= deadline) break;
    timespec pause{0, 20'000'000};
    ::nanosleep(&pause, nullptr);
  }
  for (size_t i = 0; i < count; ++i) ::kill(-g_guardian_groups[i], SIGKILL);
  ::_exit(0);
}

// Tells the watcher; a watcher that went away is replaced at the next start. Caller holds
// StartedMu().
void TellGuardianLocked(int32_t msg) {
  Guardian& g = TheGuardian();
  if (g.fd < 0) return;
  ssize_t r;
  do {
    r = ::send(g.fd, &msg, sizeof msg, MSG_NOSIGNAL);
  } while (r < 0 && errno == EINTR);
  if (r < 0) {
    ::close(g.fd);
    g.fd = -1;
  }
}

// Starts the watcher unless one runs (a new one is told every group still listed). Caller
// holds StartedMu().
void EnsureGuardianLocked() {
  Guardian& g = TheGuardian();
  if (g.fd >= 0 || g.failed) return;
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) {
    g.failed = true;
    return;
  }
  const pid_t pid = ::fork();
  if (pid == 0) GuardianMain(sv[1]);
  ::close(sv[1]);
  if (pid < 0) {
    ::close(sv[0]);
    g.failed = true;
    return;
  }
  // Its own group from here on, whether or not it has run yet: a kill of our group (a program
  // killed with its group, as a supervisor does) must not take it along before it moved itself,
  // which a loaded machine may not let it do for a while.
  (void)::setpgid(pid, pid);
  if (g.pid > 0) Started().erase(g.pid);  // the one that went away is an orphan to reap now
  g.fd = sv[0];
  g.pid = pid;
  // Ours for good: never taken for an adopted orphan, never reaped by a sweep.
  Started().insert(pid);
  for (int guarded : Guarded()) TellGuardianLocked(guarded);
}

void ForgetStarted(int pid) {
  std::lock_guard lock(StartedMu());
  Started().erase(pid);
  if (Guarded().erase(pid) > 0) TellGuardianLocked(-pid);
}

// One reap of adopted children or one sweep at a time: a sweep signals process groups by the
// ids of children it has not reaped yet, which a reap must not take from under it.
std::mutex& AdoptedMu() {
  static std::mutex mu;
  return mu;
}

// Whether `pid` (our unreaped child) has ended, without reaping it.
bool ChildHasEnded(int pid) {
  siginfo_t info{};
  int r;
  do {
    r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
  } while (r < 0 && errno == EINTR);
  return r < 0 || info.si_pid != 0;
}

// The parent id and state letter of `pid` from /proc, or nothing when it is gone.
std::optional<std::pair<int, char>> ParentAndState(int pid) {
  const int fd = ::open(fmt::format("/proc/{}/stat", pid).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buf[1024];
  ssize_t n;
  do {
    n = ::read(fd, buf, sizeof buf - 1);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  std::string_view stat(buf, static_cast<size_t>(n));
  auto close = stat.rfind(')');
  if (close == std::string_view::npos || close + 4 > stat.size()) return std::nullopt;
  char state = stat[close + 2];
  int ppid = 0;
  for (size_t i = close + 4; i < stat.size() && stat[i] >= '0' && stat[i] <= '9'; ++i) {
    ppid = ppid * 10 + (stat[i] - '0');
  }
  return std::make_pair(ppid, state);
}

// Children of this process that were not started through Process (`ended_only`: only those
// that have ended and wait to be reaped).
std::vector<int> ListAdopted(bool ended_only) {
  std::vector<int> out;
  const int me = ::getpid();
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return out;
  while (dirent* e = ::readdir(proc)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0' || pid <= 0) continue;
    auto ps = ParentAndState(static_cast<int>(pid));
    if (!ps || ps->first != me) continue;
    if (ended_only && ps->second != 'Z') continue;
    out.push_back(static_cast<int>(pid));
  }
  ::closedir(proc);
  std::unique_lock gate(SpawnGate());
  std::lock_guard lock(StartedMu());
  std::erase_if(out, [](int pid) { return Started().contains(pid); });
  return out;
}

std::string SignalName(int sig) {
  switch (sig) {
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    case SIGKILL:
      return "killed";
    case SIGHUP:
      return "hangup";
    case SIGQUIT:
      return "quit";
    case SIGABRT:
      return "aborted";
    case SIGSEGV:
      return "segmentation fault";
    case SIGPIPE:
      return "broken pipe";
    default:
      return fmt::format("signal {}", sig);
  }
}

}  // namespace

bool IsSecretEnvName(std::string_view name) {
  if (name.substr(0, 3) != "CV_") return false;
  for (std::string_view word : {"PASSWORD", "PASSWD", "TOKEN", "SECRET", "JWT", "CREDENTIAL"}) {
    if (name.find(word) != std::string_view::npos) return true;
  }
  constexpr std::string_view kKey = "_KEY";
  if (name.size() < kKey.size() || name.substr(name.size() - kKey.size()) != kKey) return false;
  return name.find("PUBLIC") == std::string_view::npos &&
         name.find("PUBLISHER") == std::string_view::npos;
}

namespace {

// The parent's environment without its secrets, followed by `extra`; for a repeated key the last
// entry wins and takes the place of the first one, so the order stays stable.
std::vector<std::string> BuildEnv(const ProcessOptions& opts) {
  std::vector<std::string> all;
  if (!opts.clear_env) {
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
      std::string_view entry(*e);
      if (IsSecretEnvName(entry.substr(0, entry.find('=')))) continue;
      all.emplace_back(entry);
    }
  }
  all.insert(all.end(), opts.env.begin(), opts.env.end());
  auto key_of = [](const std::string& entry) {
    auto eq = entry.find('=');
    return eq == std::string::npos ? entry : entry.substr(0, eq);
  };
  std::vector<std::string> out;
  std::vector<std::string> keys;
  for (auto& entry : all) {
    std::string key = key_of(entry);
    bool replaced = false;
    for (size_t i = 0; i < keys.size(); ++i) {
      if (keys[i] == key) {
        out[i] = entry;
        replaced = true;
        break;
      }
    }
    if (!replaced) {
      keys.push_back(std::move(key));
      out.push_back(entry);
    }
  }
  return out;
}

std::vector<char*> CStrings(std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

void CloseFd(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

// What a child does between its creation and the exec of its program, all of it worked out
// beforehand (ChildMain may not allocate).
struct ChildPlan {
  const char* program = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* dir = nullptr;  // the working directory; nullptr keeps ours
  // The descriptor each standard stream becomes; -1 keeps ours.
  int stdio[3] = {-1, -1, -1};
  // Standard error goes wherever standard output went.
  bool stderr_follows_stdout = false;
  bool new_session = false;
  // The soft limit of open files to give back (DescriptorLimitForChildren); never a raise.
  std::optional<uint64_t> files_soft;
  // Close-on-exec: the exec closes it, so the parent reads nothing there once the program runs;
  // a step that failed writes its errno.
  int report_fd = -1;
};

[[noreturn]] void ChildFails(int report_fd, int err) {
  ssize_t r;
  do {
    r = ::write(report_fd, &err, sizeof err);
  } while (r < 0 && errno == EINTR);
  ::_exit(127);
}

// The child, from vfork to exec. It runs in our memory, on the stack of the thread that starts
// it while that thread waits, beside our other threads: it makes system calls and writes nothing
// but its own locals and errno (the waiting thread's). Every signal is blocked on entry, so no
// handler of ours runs here.
[[noreturn]] __attribute__((noinline)) void ChildMain(const ChildPlan& plan) {
  int report = plan.report_fd;
  // Numbers among the standard ones would be overwritten before their turn: moved above.
  if (report < 3) {
    report = ::fcntl(report, F_DUPFD_CLOEXEC, 3);
    if (report < 0) ::_exit(127);
  }
  // The default for every signal, also one we ignore (an exec keeps that): none of our signal
  // handling leaks into the child. The C library's own signals refuse, which changes nothing.
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    (void)::sigaction(sig, &dfl, nullptr);
  }
  // A group of its own (a session makes the child the leader of a new group as well), so that
  // it can be stopped together with everything it starts.
  if (plan.new_session ? ::setsid() < 0 : ::setpgid(0, 0) != 0) ChildFails(report, errno);
  int from[3];
  for (int i = 0; i < 3; ++i) {
    from[i] = plan.stdio[i];
    if (from[i] >= 0 && from[i] < 3) {
      from[i] = ::fcntl(from[i], F_DUPFD_CLOEXEC, 3);
      if (from[i] < 0) ChildFails(report, errno);
    }
  }
  for (int i = 0; i < 3; ++i) {
    if (from[i] >= 0 && ::dup2(from[i], i) < 0) ChildFails(report, errno);
  }
  // Standard output is in place: one pipe or file then carries both, in the order written.
  if (plan.stderr_follows_stdout && ::dup2(1, 2) < 0) ChildFails(report, errno);
  // After the standard streams, everything above them goes but the report (at 3 until the
  // exec): descriptors that some library opened without close-on-exec (or that another thread's
  // start has not marked yet) must not keep our listening sockets, files or pipes alive in a
  // child that outlives us.
  if (report != 3) {
    if (::dup3(report, 3, O_CLOEXEC) < 0) ChildFails(report, errno);
    report = 3;
  }
  ::closefrom(4);
  if (plan.dir != nullptr && ::chdir(plan.dir) != 0) ChildFails(report, errno);
  // The soft limit of open files we were started with, if we raised ours: the child may wait
  // with select() or close every number below its limit as it starts. Never above ours (one we
  // lowered since stays), the hard limit as it is.
  if (plan.files_soft) {
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) != 0) ChildFails(report, errno);
    if (files.rlim_cur > *plan.files_soft) {
      files.rlim_cur = *plan.files_soft;
      if (::setrlimit(RLIMIT_NOFILE, &files) != 0) ChildFails(report, errno);
    }
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(plan.program, plan.argv, plan.envp);
  ChildFails(report, errno);
}

// Starts the child that follows `plan`. vfork, as posix_spawn does: no copy of our memory for a
// child that only sets itself up and execs, and this thread goes on once the child has executed
// its program or failed to. (posix_spawn itself has no way to set a limit.)
__attribute__((noinline)) pid_t SpawnChild(const ChildPlan& plan) {
  const pid_t pid = ::vfork();
  if (pid == 0) ChildMain(plan);
  return pid;
}

}  // namespace

std::string ExitStatus::String() const {
  if (signal != 0) return "signal: " + SignalName(signal);
  return fmt::format("exit status {}", code);
}

PipeReader::PipeReader(int fd) : fd_(fd), cancel_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

PipeReader::~PipeReader() {
  Close();
  CloseFd(cancel_fd_);
}

Result<size_t> PipeReader::Read(char* buf, size_t n) {
  if (fd_ < 0) return Failf("read pipe: file already closed");
  for (;;) {
    if (cancel_fd_ >= 0) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {cancel_fd_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return Failf("read pipe: {}", Reason(errno));
      }
      if (fds[1].revents & POLLIN) return Fail(Error::Wrap(kErrReadCanceled, "read pipe"));
    }
    ssize_t r = ::read(fd_, buf, n);
    if (r >= 0) return static_cast<size_t>(r);
    if (errno == EINTR) continue;
    return Failf("read pipe: {}", Reason(errno));
  }
}

void PipeReader::Cancel() {
  if (cancel_fd_ < 0) return;
  uint64_t one = 1;
  // Only fails when the counter would overflow, and then it is readable already.
  (void)!::write(cancel_fd_, &one, sizeof one);
}

void PipeReader::Close() { CloseFd(fd_); }

PipeWriter::~PipeWriter() { Close(); }

Status PipeWriter::Write(std::string_view data) {
  if (fd_ < 0) return Failf("write pipe: file already closed");
  // A child that went away must show up as an error of this write, not as SIGPIPE ending the
  // whole program: the signal is blocked on this thread while writing, and one that our write
  // raised is taken back before the mask is restored.
  sigset_t pipe_set;
  sigset_t old_set;
  sigset_t pending;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
  Status result = Ok();
  while (!data.empty()) {
    ssize_t r = ::write(fd_, data.data(), data.size());
    if (r < 0) {
      const int err = errno;
      if (err == EINTR) continue;
      if (err == EPIPE && !was_pending) {
        const timespec no_wait{0, 0};
        while (sigtimedwait(&pipe_set, nullptr, &no_wait) < 0 && errno == EINTR) {
        }
      }
      result = Failf("write pipe: {}", Reason(err));
      break;
    }
    data.remove_prefix(static_cast<size_t>(r));
  }
  pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
  return result;
}

void PipeWriter::Close() { CloseFd(fd_); }

Result<std::optional<std::string>> LineReader::Next() {
  for (;;) {
    auto nl = buf_.find('\n', scanned_);
    if (nl != std::string::npos) {
      std::string line = buf_.substr(0, nl);
      buf_.erase(0, nl + 1);
      scanned_ = 0;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return std::optional<std::string>(std::move(line));
    }
    scanned_ = buf_.size();
    if (eof_) {
      if (buf_.empty()) return std::optional<std::string>();
      std::string line = std::move(buf_);
      buf_.clear();
      scanned_ = 0;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return std::optional<std::string>(std::move(line));
    }
    if (buf_.size() >= max_line_) return Fail(kErrLineTooLong);
    char chunk[16384];
    size_t want = std::min(sizeof chunk, max_line_ - buf_.size());
    auto n = in_.Read(chunk, want);
    if (!n) return Fail(n.error());
    if (*n == 0) {
      eof_ = true;
    } else {
      buf_.append(chunk, *n);
    }
  }
}

void LineSplitter::Write(std::string_view data) {
  while (!data.empty()) {
    auto nl = data.find('\n');
    std::string_view piece = data.substr(0, nl);
    if (skipping_) {
      // The rest of a line that was already handed on cut.
      if (nl == std::string_view::npos) return;
      skipping_ = false;
      data.remove_prefix(nl + 1);
      continue;
    }
    size_t room = max_line_ - std::min(max_line_, pending_.size());
    // A "\r" that ends the line is not part of it, so it does not count against the bound.
    size_t used = piece.size();
    if (nl != std::string_view::npos && used > 0 && piece.back() == '\r') --used;
    if (used > room) {
      pending_.append(piece.substr(0, room));
      emit_(pending_, true);
      pending_.clear();
      skipping_ = nl == std::string_view::npos;
      if (skipping_) return;
      data.remove_prefix(nl + 1);
      continue;
    }
    pending_.append(piece);
    if (nl == std::string_view::npos) return;
    std::string_view line = pending_;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    emit_(line, false);
    pending_.clear();
    data.remove_prefix(nl + 1);
  }
}

void LineSplitter::Finish() {
  if (!pending_.empty()) {
    std::string_view line = pending_;
    if (line.back() == '\r') line.remove_suffix(1);
    emit_(line, false);
  }
  pending_.clear();
  skipping_ = false;
}

Status CopyLines(PipeReader& in, LineSplitter& lines) {
  char chunk[16384];
  for (;;) {
    auto n = in.Read(chunk, sizeof chunk);
    if (!n || *n == 0) {
      lines.Finish();
      if (!n) return Fail(n.error());
      return Ok();
    }
    lines.Write(std::string_view(chunk, *n));
  }
}

Status ReadOutput(PipeReader& in, size_t max, std::string& out) {
  char chunk[16384];
  for (;;) {
    auto n = in.Read(chunk, sizeof chunk);
    if (!n) return Fail(n.error());
    if (*n == 0) return Ok();
    if (*n > max - std::min(max, out.size())) {
      out.append(chunk, max - std::min(max, out.size()));
      return Fail(Error::WrapWithMessage(kErrOutputTooLarge,
                                         fmt::format("output too large: more than {} bytes", max)));
    }
    out.append(chunk, *n);
  }
}

Result<std::unique_ptr<Process>> Process::Start(const ProcessOptions& opts) {
  if (opts.program.empty()) return Failf("start process: no program given");

  // Parent ends of the pipes: index 0..2 = stdin, stdout, stderr.
  int parent_end[3] = {-1, -1, -1};
  int child_end[3] = {-1, -1, -1};
  auto close_all = [&] {
    for (int i = 0; i < 3; ++i) {
      CloseFd(parent_end[i]);
      CloseFd(child_end[i]);
    }
  };
  const Stdio modes[3] = {opts.stdin_mode, opts.stdout_mode, opts.stderr_mode};
  if (modes[0] == Stdio::kStdout || modes[1] == Stdio::kStdout) {
    return Failf("start {}: only standard error can follow standard output", opts.program);
  }
  if (modes[0] == Stdio::kFile ||
      ((modes[1] == Stdio::kFile || modes[2] == Stdio::kFile) && opts.output_file == nullptr)) {
    return Failf("start {}: no output file for the child's output", opts.program);
  }
  ChildPlan plan;
  for (int i = 0; i < 3; ++i) {
    switch (modes[i]) {
      case Stdio::kNull:
        child_end[i] = ::open("/dev/null", (i == 0 ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
        if (child_end[i] < 0) {
          const int err = errno;
          close_all();
          return Failf("start {}: open /dev/null: {}", opts.program, Reason(err));
        }
        break;
      case Stdio::kPipe: {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) {
          const int err = errno;
          close_all();
          return Failf("start {}: pipe: {}", opts.program, Reason(err));
        }
        // fds[0] reads, fds[1] writes; the child reads its stdin and writes stdout/stderr.
        parent_end[i] = i == 0 ? fds[1] : fds[0];
        child_end[i] = i == 0 ? fds[0] : fds[1];
        break;
      }
      case Stdio::kFile:
        plan.stdio[i] = ::fileno(opts.output_file);
        break;
      case Stdio::kStdout:
        plan.stderr_follows_stdout = true;
        break;
      case Stdio::kInherit:
        break;
    }
    if (child_end[i] >= 0) plan.stdio[i] = child_end[i];
  }

  std::vector<std::string> argv_s;
  argv_s.push_back(opts.program);
  argv_s.insert(argv_s.end(), opts.args.begin(), opts.args.end());
  std::vector<std::string> env_s = BuildEnv(opts);
  auto argv = CStrings(argv_s);
  auto envp = CStrings(env_s);

  // A bare name runs as the program LookPath finds, by its absolute path: a search at the exec
  // (execvp, posix_spawnp) would also search empty and relative PATH folders (the folder we
  // happen to run in).
  std::string program = opts.program;
  if (program.find('/') == std::string::npos) {
    program = LookPath(opts.program);
    if (program.empty()) {
      close_all();
      return Failf("start {}: {}", opts.program, Reason(ENOENT));
    }
  }
  plan.program = program.c_str();
  plan.argv = argv.data();
  plan.envp = envp.data();
  if (!opts.dir.empty()) plan.dir = opts.dir.c_str();
  plan.new_session = opts.new_session;
  plan.files_soft = DescriptorLimitForChildren();

  pid_t pid = -1;
  int rc = 0;
  {
    std::shared_lock gate(SpawnGate());
    if (!opts.outlives_us) {
      std::lock_guard lock(StartedMu());
      EnsureGuardianLocked();
    }
    // Made once the watcher runs: a fork of ours that never executes a program would hold the
    // child's end, and with it this start, until it has closed its descriptors.
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
      rc = errno;
    } else {
      plan.report_fd = report[1];
      // All blocked from before the child exists until it has emptied its mask: a handler of
      // ours must not run in the child, which shares our memory until it executes.
      sigset_t all;
      sigset_t old;
      sigfillset(&all);
      ::pthread_sigmask(SIG_SETMASK, &all, &old);
      pid = SpawnChild(plan);
      const int spawn_err = errno;
      ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
      ::close(report[1]);
      if (pid < 0) {
        rc = spawn_err;
      } else {
        // Nothing comes once the program is executed (the exec closed the child's end); a
        // failed step's errno otherwise, and the child has exited.
        int err = 0;
        ssize_t n;
        do {
          n = ::read(report[0], &err, sizeof err);
        } while (n < 0 && errno == EINTR);
        if (n == sizeof err) {
          rc = err != 0 ? err : EINVAL;
          int st = 0;
          while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
          }
        }
      }
      ::close(report[0]);
    }
    if (rc == 0) {
      std::lock_guard lock(StartedMu());
      Started().insert(pid);
      if (!opts.outlives_us) {
        Guarded().insert(pid);
        TellGuardianLocked(pid);
      }
    }
  }
  for (int i = 0; i < 3; ++i) CloseFd(child_end[i]);
  if (rc != 0) {
    close_all();
    if (rc == EACCES || rc == EPERM) {
      return Fail(Error::Wrap(kErrAccessDenied, fmt::format("start {}", opts.program)));
    }
    if (!opts.dir.empty() && rc == ENOENT) {
      return Failf("start {} in {}: {}", opts.program, opts.dir, Reason(rc));
    }
    return Failf("start {}: {}", opts.program, Reason(rc));
  }

  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) ::fcntl(pidfd, F_SETFD, FD_CLOEXEC);
  std::unique_ptr<Process> p(new Process(pid, pidfd));
  p->start_time_ = ProcessStartTime(pid);
  if (parent_end[0] >= 0) p->stdin_ = std::make_unique<PipeWriter>(parent_end[0]);
  if (parent_end[1] >= 0) p->stdout_ = std::make_unique<PipeReader>(parent_end[1]);
  if (parent_end[2] >= 0) p->stderr_ = std::make_unique<PipeReader>(parent_end[2]);
  return p;
}

namespace {

// What the system searches when PATH is not set at all.
constexpr std::string_view kDefaultSearchPath = "/bin:/usr/bin";

bool IsExecutableFile(const std::filesystem::path& p) {
  std::error_code ec;
  const auto st = std::filesystem::status(p, ec);
  if (ec || !std::filesystem::is_regular_file(st)) return false;
  using std::filesystem::perms;
  return (st.permissions() & (perms::owner_exec | perms::group_exec | perms::others_exec)) !=
         perms::none;
}

}  // namespace

std::vector<std::string> SearchFolders(std::string_view path_list) {
  std::vector<std::string> out;
  while (true) {
    const size_t sep = path_list.find(':');
    const std::string_view dir = path_list.substr(0, sep);
    if (!dir.empty() && dir.front() == '/') out.emplace_back(dir);
    if (sep == std::string_view::npos) return out;
    path_list.remove_prefix(sep + 1);
  }
}

std::string LookPath(std::string_view name, std::string_view path_list) {
  if (name.empty()) return {};
  if (name.find('/') != std::string_view::npos) {
    if (!IsExecutableFile(name)) return {};
    std::error_code ec;
    const auto absolute = std::filesystem::absolute(name, ec);
    return ec ? std::string() : absolute.lexically_normal().string();
  }
  for (const auto& dir : SearchFolders(path_list)) {
    std::filesystem::path candidate = std::filesystem::path(dir) / name;
    if (IsExecutableFile(candidate)) return candidate.string();
  }
  return {};
}

std::string LookPath(std::string_view name) {
  const char* path = std::getenv("PATH");
  return LookPath(name, path == nullptr ? kDefaultSearchPath : path);
}

Status CheckProgram(const std::string& program, const std::string& dir) {
  const auto missing = [&](int e) { return Failf("start {}: {}", program, Reason(e)); };
  if (program.empty()) return missing(ENOENT);
  if (program.find('/') != std::string::npos) {
    // A relative path is looked up in the child's working folder: Start finds out.
    if (program[0] != '/' && !dir.empty()) return Ok();
    struct stat st;
    if (::stat(program.c_str(), &st) == 0) return Ok();
    const int err = errno;
    return err != ENOENT && err != ENOTDIR ? Ok() : missing(err);
  }
  // The search Start does.
  return LookPath(program).empty() ? missing(ENOENT) : Ok();
}

Result<int> StartDetached(ProcessOptions opts) {
  opts.new_session = true;
  opts.outlives_us = true;
  auto started = Process::Start(opts);
  if (!started) return Fail(started.error());
  std::shared_ptr<Process> child = std::move(*started);
  const int pid = child->Pid();
  // Waiting reaps the child; once reaped, the destructor signals nothing, so the child's end is
  // its own.
  std::thread([child] { (void)child->Wait(); }).detach();
  return pid;
}

Process::Process(int pid, int pidfd) : pid_(pid), pidfd_(pidfd) {}

Process::~Process() {
  {
    std::lock_guard lock(mu_);
    if (!status_) {
      // Not reaped yet, so the group id is still ours even if the child itself has ended.
      ::kill(-pid_, SIGKILL);
      int st = 0;
      while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
      }
      status_ = ExitStatus{};
      ForgetStarted(pid_);
    }
  }
  CloseFd(pidfd_);
}

std::optional<ExitStatus> Process::TryReapLocked() {
  if (status_) return status_;
  int st = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &st, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == 0) return std::nullopt;
  ExitStatus es;
  if (r == pid_) {
    if (WIFEXITED(st)) es.code = WEXITSTATUS(st);
    if (WIFSIGNALED(st)) es.signal = WTERMSIG(st);
  }
  // r < 0 (ECHILD): someone reaped it behind our back; it has ended all the same.
  status_ = es;
  ForgetStarted(pid_);
  return status_;
}

Result<std::optional<ExitStatus>> Process::WaitFor(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (auto st = TryReapLocked()) return std::optional<ExitStatus>(*st);
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::optional<ExitStatus>();
    if (pidfd_ >= 0) {
      // The pidfd turns readable once the child has ended; it stays so until it is closed.
      pollfd pfd{pidfd_, POLLIN, 0};
      int wait_ms = static_cast<int>(std::min<int64_t>(left.count() + 1, 60'000));
      if (::poll(&pfd, 1, wait_ms) < 0 && errno != EINTR) {
        return Failf("wait for process {}: {}", pid_, Reason(errno));
      }
    } else {
      std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(10)));
    }
  }
}

Result<ExitStatus> Process::Wait() {
  for (;;) {
    auto r = WaitFor(std::chrono::hours(1));
    if (!r) return Fail(r.error());
    if (*r) return **r;
  }
}

bool Process::Alive() {
  std::lock_guard lock(mu_);
  return !TryReapLocked().has_value();
}

bool Process::Exited() {
  std::lock_guard lock(mu_);
  // ECHILD: reaped behind our back; it has ended all the same.
  return status_ || ChildHasEnded(pid_);
}

Result<bool> Process::WaitExitedFor(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (Exited()) return true;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    if (pidfd_ >= 0) {
      pollfd pfd{pidfd_, POLLIN, 0};
      int wait_ms = static_cast<int>(std::min<int64_t>(left.count() + 1, 60'000));
      if (::poll(&pfd, 1, wait_ms) < 0 && errno != EINTR) {
        return Failf("wait for process {}: {}", pid_, Reason(errno));
      }
    } else {
      std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(10)));
    }
  }
}

Result<bool> Process::ReadUntilExited(std::chrono::milliseconds timeout, const OutputSink& out) {
  return ReadOutputUntil(std::chrono::steady_clock::now() + timeout, true, out);
}

Result<bool> Process::ReadToEnd(std::chrono::milliseconds timeout, const OutputSink& out) {
  auto ended = ReadOutputUntil(std::chrono::steady_clock::now() + timeout, false, out);
  for (auto* pipe : {stdout_.get(), stderr_.get()}) {
    if (pipe != nullptr) pipe->Close();
  }
  return ended;
}

Result<bool> Process::ReadOutputUntil(std::chrono::steady_clock::time_point deadline,
                                      bool until_exited, const OutputSink& out) {
  PipeReader* const pipes[2] = {stdout_.get(), stderr_.get()};
  char buf[32 * 1024];
  // Looked at first, then whenever the pidfd says so (or without one, at every turn).
  bool look_for_exit = until_exited;
  for (;;) {
    if (look_for_exit && Exited()) return true;
    look_for_exit = until_exited && pidfd_ < 0;
    // Each open pipe with its cancel event, then the child's end.
    pollfd fds[5];
    PipeReader* owner[5];
    nfds_t n = 0;
    for (PipeReader* pipe : pipes) {
      if (pipe == nullptr || pipe->fd_ < 0) continue;
      fds[n] = {pipe->fd_, POLLIN, 0};
      owner[n++] = pipe;
      if (pipe->cancel_fd_ >= 0) {
        fds[n] = {pipe->cancel_fd_, POLLIN, 0};
        owner[n++] = pipe;
      }
    }
    if (n == 0 && !until_exited) return true;
    if (until_exited && pidfd_ >= 0) {
      fds[n] = {pidfd_, POLLIN, 0};
      owner[n++] = nullptr;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    auto wait = std::min<std::chrono::milliseconds>(left + std::chrono::milliseconds(1),
                                                    std::chrono::seconds(60));
    // Without a pidfd the child's end is looked for every 10 ms.
    if (until_exited && pidfd_ < 0) wait = std::min(wait, std::chrono::milliseconds(10));
    if (n == 0) {
      std::this_thread::sleep_for(wait);
      continue;
    }
    if (::poll(fds, n, static_cast<int>(wait.count())) < 0) {
      if (errno == EINTR) continue;
      return Failf("read output of process {}: {}", pid_, Reason(errno));
    }
    for (nfds_t i = 0; i < n; ++i) {
      PipeReader* pipe = owner[i];
      if (fds[i].revents == 0) continue;
      if (pipe == nullptr) {
        look_for_exit = true;
        continue;
      }
      if (pipe->fd_ < 0) continue;
      if (fds[i].fd == pipe->cancel_fd_) {
        pipe->Close();
        continue;
      }
      const ssize_t got = ::read(pipe->fd_, buf, sizeof buf);
      if (got > 0) {
        if (out) out(std::string_view(buf, static_cast<size_t>(got)));
      } else if (got == 0 || errno != EINTR) {
        pipe->Close();  // its end, or a failure: nothing more comes from it
      }
    }
  }
}

Status Process::KillGroup() {
  std::lock_guard lock(mu_);
  if (status_) return Ok();
  // The unreaped child keeps its id, so the group id cannot name anyone else's processes. ESRCH
  // only means nothing is left to signal.
  if (::kill(-pid_, SIGKILL) != 0 && errno != ESRCH) {
    return Failf("kill process group {}: {}", pid_, Reason(errno));
  }
  int st = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &st, 0);
  } while (r < 0 && errno == EINTR);
  ExitStatus es;
  if (r == pid_) {
    if (WIFEXITED(st)) es.code = WEXITSTATUS(st);
    if (WIFSIGNALED(st)) es.signal = WTERMSIG(st);
  }
  status_ = es;
  ForgetStarted(pid_);
  return Ok();
}

Status Process::SignalGroupLocked(int sig) {
  // While the leader is unreaped its id (and so the group id) cannot be reused, so the group is
  // still ours to signal even after the leader itself has ended: that is how members it left
  // behind are reached. ESRCH only means nothing is left to signal.
  if (status_) return Ok();
  if (::kill(-pid_, sig) != 0 && errno != ESRCH) {
    return Failf("signal process group {}: {}", pid_, Reason(errno));
  }
  return Ok();
}

Status Process::SignalGroup(int sig) {
  std::lock_guard lock(mu_);
  return SignalGroupLocked(sig);
}

Result<bool> Process::TerminateGroup(std::chrono::milliseconds grace) {
  {
    std::lock_guard lock(mu_);
    if (status_) return true;
    if (auto st = SignalGroupLocked(SIGTERM); !st) return Fail(st.error());
  }
  auto ended = WaitExitedFor(grace);
  // A failed wait still ends in the kill: the stop must not be left half done.
  auto killed = KillGroup();
  if (!ended) return Fail(ended.error());
  if (!killed) return Fail(killed.error());
  return *ended;
}

Status Process::Interrupt() { return SignalGroup(SIGINT); }
Status Process::Terminate() { return SignalGroup(SIGTERM); }
Status Process::Kill() { return SignalGroup(SIGKILL); }

std::optional<uint64_t> ProcessStartTime(int pid) {
  // Opened close-on-exec, like every descriptor of ours, so a child started meanwhile by another
  // thread cannot inherit it.
  const int fd = ::open(fmt::format("/proc/{}/stat", pid).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string stat;
  char buf[1024];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    stat.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  // The command name may hold spaces and parentheses; the fields resume after the last ')'.
  auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(close + 1));
  std::string field;
  // Field 3 (state) is the first after the name; the start time is field 22.
  for (int i = 3; i <= 22; ++i) {
    if (!(fields >> field)) return std::nullopt;
  }
  try {
    return std::stoull(field);
  } catch (...) {
    return std::nullopt;
  }
}

bool ProcessExists(int pid, std::optional<uint64_t> start_time) {
  if (pid <= 0) return false;
  if (::kill(pid, 0) != 0 && errno != EPERM) return false;
  if (!start_time) return true;
  auto actual = ProcessStartTime(pid);
  return actual && *actual == *start_time;
}

std::vector<int> AdoptedChildren() { return ListAdopted(false); }

std::vector<int> ReapEndedAdoptedChildren() {
  std::lock_guard adopted(AdoptedMu());
  std::vector<int> reaped;
  for (int pid : ListAdopted(true)) {
    // Under the gate: a child of ours started meanwhile under a reused id is in the set.
    std::unique_lock gate(SpawnGate());
    std::lock_guard lock(StartedMu());
    if (Started().contains(pid)) continue;
    int st = 0;
    pid_t r;
    do {
      r = ::waitpid(pid, &st, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == pid) reaped.push_back(pid);
  }
  return reaped;
}

Status BecomeSubreaper() {
#ifdef __linux__
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) {
    return Failf("become subreaper: {}", Reason(errno));
  }
  return Ok();
#else
  return Fail(Error::New("become subreaper: not supported on this platform"));
#endif
}

std::string ExecutableName(int pid) {
  std::error_code ec;
  auto target = std::filesystem::read_symlink(fmt::format("/proc/{}/exe", pid), ec);
  if (ec) return "";
  std::string name = target.filename().string();
  constexpr std::string_view kDeleted = " (deleted)";
  if (name.ends_with(kDeleted)) name.resize(name.size() - kDeleted.size());
  return name;
}

std::vector<int> EndAdoptedChildren(std::chrono::milliseconds grace,
                                    const std::function<bool(int pid)>& filter) {
  std::lock_guard adopted(AdoptedMu());
  struct Target {
    int pid;
    bool leader;  // leads its own process group
  };
  std::vector<Target> targets;
  for (int pid : ListAdopted(false)) {
    if (filter && !filter(pid)) continue;
    const bool leader = ::getpgid(pid) == pid;
    // Unreaped, the id (and a group it leads) stays ours: nobody else's process is hit.
    ::kill(leader ? -pid : pid, SIGTERM);
    targets.push_back({pid, leader});
  }
  if (targets.empty()) return {};
  auto all_ended = [&] {
    return std::all_of(targets.begin(), targets.end(),
                       [](const Target& t) { return ChildHasEnded(t.pid); });
  };
  // Other processes' state: nothing to wait on but a short poll.
  auto wait_until = [&](std::chrono::steady_clock::time_point deadline) {
    while (!all_ended() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  };
  wait_until(std::chrono::steady_clock::now() + grace);
  // What is left of a group (also members that outlived its leader) goes by force.
  for (const auto& t : targets) ::kill(t.leader ? -t.pid : t.pid, SIGKILL);
  // A kill takes effect at once unless the process is stuck in the kernel: nobody waits for
  // such a one for ever (a later reap, or init after us, takes it).
  wait_until(std::chrono::steady_clock::now() + std::chrono::seconds(5));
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

}  // namespace corvalt::os
