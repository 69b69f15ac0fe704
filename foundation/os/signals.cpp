/*
 * Turns asynchronous stop signals into ordinary callback calls, or holds them back for a while.
 * For a subscription, the handler puts the signal number into a pipe, and a watch loop polls that
 * pipe together with a second one that tells it to quit, then runs the callback outside signal
 * context. The loop runs on the object's own thread until WatchHere moves it to the caller's. Held
 * signals bypass the handler: they stay pending under the thread's mask until taken or unblocked.
 */
#include "foundation/os/signals.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

namespace corvalt::os {

namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

// The write end of the active subscription's pipe; the handler only writes one byte to it,
// which is all a signal handler may safely do.
std::atomic<int> g_signal_pipe{-1};

extern "C" void OnStopSignal(int sig) {
  int saved = errno;
  int fd = g_signal_pipe.load();
  if (fd >= 0) {
    char b = static_cast<char>(sig);
    [[maybe_unused]] ssize_t n = ::write(fd, &b, 1);
  }
  // The interrupted code may be about to read errno, which write can change.
  errno = saved;
}

std::string_view Name(int sig) {
  switch (sig) {
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    default:
      return "hangup";
  }
}

class StopSignalsImpl final : public StopSignals {
 public:
  StopSignalsImpl(int sig_read, int sig_write, int quit_read, int quit_write, Callback cb)
      : sig_read_(sig_read),
        sig_write_(sig_write),
        quit_read_(quit_read),
        quit_write_(quit_write),
        cb_(std::move(cb)) {
    // Started once the descriptors and the callback are set, since the loop uses them at once.
    watcher_ = std::thread([this] { Watch(cb_); });
  }

  Status Install() {
    struct sigaction sa {};
    sa.sa_handler = OnStopSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (size_t i = 0; i < std::size(kSignals); ++i) {
      if (::sigaction(kSignals[i], &sa, &previous_[i]) != 0) {
        return Failf("subscribe to signals: {}", std::strerror(errno));
      }
      // Counts the handlers replaced so far: if the second sigaction fails this is 1, and the
      // destructor restores SIGINT alone.
      installed_ = i + 1;
    }
    // Signals blocked by this thread (inherited masks) would never reach the handler.
    sigset_t set;
    sigemptyset(&set);
    for (int s : kSignals) sigaddset(&set, s);
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    return Ok();
  }

  ~StopSignalsImpl() override {
    for (size_t i = 0; i < installed_; ++i) ::sigaction(kSignals[i], &previous_[i], nullptr);
    g_signal_pipe.store(-1);
    // The watcher must be joined before the descriptors it polls are closed.
    EndWatcher();
    for (int fd : {sig_read_, sig_write_, quit_read_, quit_write_}) ::close(fd);
  }

  void WatchHere(std::stop_token stop) override {
    EndWatcher();
    // The quit byte that ended the thread is taken back, so it does not end this watch too.
    char b;
    while (::read(quit_read_, &b, 1) == 1) {
    }
    // Registered after the emptying above, which could otherwise swallow this stop's byte and
    // leave the watch running. If stop was already requested, Quit runs right here and the first
    // poll returns.
    std::stop_callback wake(stop, [this] { Quit(); });
    Watch(cb_);
  }

 private:
  void Quit() {
    char b = 0;
    [[maybe_unused]] ssize_t n = ::write(quit_write_, &b, 1);
  }

  void EndWatcher() {
    if (!watcher_.joinable()) return;
    Quit();
    watcher_.join();
  }

  void Watch(const Callback& cb) {
    pollfd fds[2] = {{sig_read_, POLLIN, 0}, {quit_read_, POLLIN, 0}};
    for (;;) {
      if (::poll(fds, 2, -1) < 0) {
        // SA_RESTART does not cover poll, so a handler running on this thread ends it with EINTR.
        if (errno == EINTR) continue;
        return;
      }
      // Checked before the signal pipe: a signal byte waiting alongside the quit byte stays
      // unread, for WatchHere to deliver after it takes over.
      if (fds[1].revents != 0) return;
      if (fds[0].revents & POLLIN) {
        char b;
        if (::read(sig_read_, &b, 1) == 1) cb(Name(static_cast<unsigned char>(b)));
      }
    }
  }

  int sig_read_, sig_write_, quit_read_, quit_write_;
  struct sigaction previous_[std::size(kSignals)]{};
  size_t installed_ = 0;
  const Callback cb_;
  std::thread watcher_;
};

}  // namespace

Status IgnoreBrokenPipe() {
  struct sigaction sa {};
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  if (::sigaction(SIGPIPE, &sa, nullptr) != 0) {
    return Failf("ignore broken pipe signal: {}", std::strerror(errno));
  }
  return Ok();
}

namespace {

sigset_t StopSet() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : kSignals) sigaddset(&set, s);
  return set;
}

}  // namespace

HeldStopSignals::HeldStopSignals() {
  const sigset_t set = StopSet();
  held_ = ::pthread_sigmask(SIG_BLOCK, &set, &previous_) == 0;
}

HeldStopSignals::~HeldStopSignals() {
  // Puts the whole mask back rather than unblocking the three, so a signal the caller had already
  // blocked stays blocked.
  if (held_) ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

bool HeldStopSignals::Pending() const {
  sigset_t pending;
  sigemptyset(&pending);
  if (::sigpending(&pending) != 0) return false;
  for (int s : kSignals) {
    if (sigismember(&pending, s) == 1) return true;
  }
  return false;
}

std::string_view HeldStopSignals::Take() {
  if (!held_) return {};
  const sigset_t set = StopSet();
  const timespec now{0, 0};
  std::string_view first;
  for (;;) {
    // The zero timeout makes this a poll. With SIGINT (2) and SIGTERM (15) waiting, the first pass
    // takes 2 and names it, the second discards 15, and the third ends with EAGAIN.
    const int sig = ::sigtimedwait(&set, nullptr, &now);
    if (sig < 0) {
      if (errno == EINTR) continue;
      return first;  // EAGAIN: nothing (more) waiting
    }
    if (first.empty()) first = Name(sig);
  }
}

Result<std::unique_ptr<StopSignals>> StopSignals::Subscribe(Callback on_signal) {
  int sig_pipe[2];
  int quit_pipe[2];
  if (::pipe2(sig_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    return Failf("subscribe to signals: {}", std::strerror(errno));
  }
  // Non-blocking: a watch taking over from the thread empties it.
  if (::pipe2(quit_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    int err = errno;
    ::close(sig_pipe[0]);
    ::close(sig_pipe[1]);
    return Failf("subscribe to signals: {}", std::strerror(err));
  }
  int expected = -1;
  // Claims the single slot only if it is still -1, and before Install, so the handler has a pipe
  // from its first call.
  if (!g_signal_pipe.compare_exchange_strong(expected, sig_pipe[1])) {
    for (int fd : {sig_pipe[0], sig_pipe[1], quit_pipe[0], quit_pipe[1]}) ::close(fd);
    return Failf("subscribe to signals: another subscription is active");
  }
  // The read end blocks in poll only; reads happen after poll says there is a byte.
  auto impl = std::make_unique<StopSignalsImpl>(sig_pipe[0], sig_pipe[1], quit_pipe[0],
                                                quit_pipe[1], std::move(on_signal));
  // On failure the destructor of impl undoes everything, the slot included.
  if (auto st = impl->Install(); !st) return Fail(st.error());
  return std::unique_ptr<StopSignals>(std::move(impl));
}

}  // namespace corvalt::os
