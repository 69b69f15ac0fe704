/*
 * Writes a process's id and start time as one line of text, reads that line back, and ends the
 * process it names. The start time is what ties an id to one process: an id reused later does not
 * match the record. EndRecordedGroup makes that check before SIGTERM, on each poll during the
 * grace period and again before SIGKILL.
 */
#include "foundation/os/recorded.h"

#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <thread>

#include <fmt/format.h>

#include "foundation/os/file.h"
#include "foundation/os/process.h"

namespace corvalt::os {

namespace {

// Whether the process is a zombie: it has ended and only waits for its parent.
bool Ended(int pid) {
  auto stat = ReadFile(fmt::format("/proc/{}/stat", pid), 4096);
  if (!stat) return true;
  // The name in parentheses may itself hold ')' or spaces, so the last ')' counts: in "42 (a) b) Z
  // 1" the state is the Z two characters after it.
  auto close = stat->rfind(')');
  return close == std::string::npos || close + 2 >= stat->size() || (*stat)[close + 2] == 'Z' ||
         (*stat)[close + 2] == 'X';
}

bool Alive(const ProcessRecord& r) { return ProcessExists(r.pid, r.start_time) && !Ended(r.pid); }

Status Signal(const ProcessRecord& r, int sig) {
  // The group only while the recorded process still leads it; otherwise the process alone.
  const int target = ::getpgid(r.pid) == r.pid ? -r.pid : r.pid;
  // ESRCH means the process went away after the caller's check, which is the result wanted.
  if (::kill(target, sig) != 0 && errno != ESRCH) {
    return Failf("signal process {}: errno {}", r.pid, errno);
  }
  return Ok();
}

}  // namespace

std::string FormatProcessRecord(int pid, uint64_t start_time) {
  return fmt::format("{} {}\n", pid, start_time);
}

Result<ProcessRecord> ParseProcessRecord(std::string_view text) {
  ProcessRecord r;
  auto trim = [](std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\n' || s.front() == '\r'))
      s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\n' || s.back() == '\r'))
      s.remove_suffix(1);
    return s;
  };
  text = trim(text);
  auto space = text.find(' ');
  if (space == std::string_view::npos) return Failf("malformed process record");
  auto pid_text = text.substr(0, space);
  auto start_text = trim(text.substr(space + 1));
  auto [p1, e1] = std::from_chars(pid_text.data(), pid_text.data() + pid_text.size(), r.pid);
  auto [p2, e2] =
      std::from_chars(start_text.data(), start_text.data() + start_text.size(), r.start_time);
  // Both numbers must use up their text, so "12x 34" is refused. A pid of 1 would be negated to -1
  // as a group, and kill(-1) signals every process we may signal.
  if (e1 != std::errc() || p1 != pid_text.data() + pid_text.size() || e2 != std::errc() ||
      p2 != start_text.data() + start_text.size() || r.pid <= 1) {
    return Failf("malformed process record");
  }
  return r;
}

Result<bool> EndRecordedGroup(const ProcessRecord& record, std::chrono::milliseconds grace) {
  if (record.pid <= 1 || !Alive(record)) return false;
  if (auto st = Signal(record, SIGTERM); !st) return Fail(st.error());
  const auto until = std::chrono::steady_clock::now() + grace;
  // With a grace of zero the loop is skipped and SIGKILL follows at once if the process is still
  // alive.
  while (Alive(record) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (Alive(record)) {
    if (auto st = Signal(record, SIGKILL); !st) return Fail(st.error());
  }
  return true;
}

}  // namespace corvalt::os
