#include "foundation/os/procinfo.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "foundation/os/file.h"
#include "foundation/os/process.h"

namespace corvalt::os {

std::optional<std::string> ProcessExecutable(int pid) {
  if (pid <= 0) return std::nullopt;
  std::error_code ec;
  auto target = std::filesystem::read_symlink(fmt::format("/proc/{}/exe", pid), ec);
  if (ec) return std::nullopt;
  return target.string();
}

std::optional<std::chrono::system_clock::time_point> ProcessStartedAt(int pid) {
  if (pid <= 0) return std::nullopt;
  // The start time counts clock ticks since boot and the uptime seconds since boot, on the same
  // clock: their difference is the process's age, which the wall clock turns into a moment.
  const auto ticks = ProcessStartTime(pid);
  const auto uptime_text = ReadFile("/proc/uptime", 256);
  const long hz = ::sysconf(_SC_CLK_TCK);
  if (!ticks || !uptime_text || hz <= 0) return std::nullopt;
  double uptime = 0;
  try {
    uptime = std::stod(*uptime_text);
  } catch (...) {
    return std::nullopt;
  }
  const double age = uptime - static_cast<double>(*ticks) / static_cast<double>(hz);
  const auto now = std::chrono::system_clock::now();
  if (age <= 0) return now;
  return now - std::chrono::duration_cast<std::chrono::system_clock::duration>(
                   std::chrono::duration<double>(age));
}

namespace {

// The inodes of the TCP sockets in the listening state on `port` whose local address takes
// connections to 127.0.0.1, from the kernel's socket tables (addresses as the kernel prints them:
// 32-bit words in host order).
std::set<uint64_t> LoopbackListenerInodes(int port) {
  static constexpr std::string_view kListen = "0A";
  const std::string want_port = fmt::format(":{:04X}", port);
  const std::set<std::string, std::less<>> addresses = {
      fmt::format("{:08X}", ::htonl(0x7F000001u)),  // 127.0.0.1
      "00000000",                                   // 0.0.0.0
      "00000000000000000000000000000000",           // ::
      fmt::format("0000000000000000{:08X}{:08X}", ::htonl(0x0000FFFFu),
                  ::htonl(0x7F000001u)),  // ::ffff:127.0.0.1
  };
  std::set<uint64_t> inodes;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
            timeout >> inode)) {
        continue;
      }
      if (state != kListen || local.size() <= want_port.size()) continue;
      const size_t colon = local.size() - want_port.size();
      if (local.compare(colon, std::string::npos, want_port) != 0) continue;
      if (!addresses.contains(std::string_view(local).substr(0, colon))) continue;
      try {
        inodes.insert(std::stoull(inode));
      } catch (...) {
      }
    }
  }
  return inodes;
}

struct StatIds {
  int ppid = 0;
  int pgrp = 0;
};

std::optional<StatIds> ReadStatIds(int pid) {
  auto stat = ReadFile(fmt::format("/proc/{}/stat", pid), 4096);
  if (!stat) return std::nullopt;
  // "pid (comm) state ppid pgrp ...": the command may hold blanks and parentheses.
  const auto close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(stat->substr(close + 1));
  std::string state;
  StatIds ids;
  if (!(rest >> state >> ids.ppid >> ids.pgrp)) return std::nullopt;
  return ids;
}

// `pid`, its descendants and, when it leads a process group, the group's members.
std::vector<int> ProcessTree(int pid) {
  auto root = ReadStatIds(pid);
  if (!root) return {};
  std::multimap<int, int> children;
  std::vector<int> tree = {pid};
  // Processes come and go while /proc is read: an entry that vanished is skipped, never thrown.
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    int other = 0;
    try {
      other = std::stoi(name);
    } catch (...) {
      continue;
    }
    if (other == pid) continue;
    auto ids = ReadStatIds(other);
    if (!ids) continue;
    if (root->pgrp == pid && ids->pgrp == pid) {
      tree.push_back(other);
    } else {
      children.emplace(ids->ppid, other);
    }
  }
  for (size_t i = 0; i < tree.size(); ++i) {
    auto [from, to] = children.equal_range(tree[i]);
    for (auto it = from; it != to; ++it) tree.push_back(it->second);
    children.erase(from, to);
  }
  return tree;
}

}  // namespace

bool ProcessTreeListensOn(int pid, int port) {
  if (pid <= 0 || port <= 0 || port > 65535) return false;
  const auto inodes = LoopbackListenerInodes(port);
  if (inodes.empty()) return false;
  for (int member : ProcessTree(pid)) {
    std::error_code ec;
    for (std::filesystem::directory_iterator it(fmt::format("/proc/{}/fd", member), ec), end;
         !ec && it != end; it.increment(ec)) {
      std::error_code link_ec;
      const std::string target = std::filesystem::read_symlink(it->path(), link_ec).string();
      if (link_ec || target.rfind("socket:[", 0) != 0 || target.back() != ']') continue;
      try {
        if (inodes.contains(std::stoull(target.substr(8, target.size() - 9)))) return true;
      } catch (...) {
      }
    }
  }
  return false;
}

std::optional<int> ProcessThreads(int pid) {
  if (pid <= 0) return std::nullopt;
  const auto status = ReadFile(fmt::format("/proc/{}/status", pid), 64 << 10);
  if (!status) return std::nullopt;
  constexpr std::string_view kField = "\nThreads:";
  const auto at = status->find(kField);
  if (at == std::string::npos) return std::nullopt;
  size_t i = at + kField.size();
  while (i < status->size() && ((*status)[i] == ' ' || (*status)[i] == '\t')) ++i;
  int n = 0;
  bool digits = false;
  for (; i < status->size() && (*status)[i] >= '0' && (*status)[i] <= '9' && n < 1'000'000; ++i) {
    n = n * 10 + ((*status)[i] - '0');
    digits = true;
  }
  if (!digits) return std::nullopt;
  return n;
}

}  // namespace corvalt::os
