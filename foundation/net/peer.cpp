#include "foundation/net/peer.h"

#include <charconv>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "fmt/format.h"
#include "foundation/base/strings.h"
#include "foundation/net/internal/peer_lookup_testing.h"

#ifdef __linux__
#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>
#endif

namespace corvalt::net {

std::shared_ptr<Handler> RequireLoopback(std::shared_ptr<Handler> next) {
  return MakeHandler([next = std::move(next)](Request& req, ResponseWriter& w) {
    if (!IsLoopbackPeer(req)) {
      WriteError(w, "forbidden", 403);
      return;
    }
    next->Serve(req, w);
  });
}

namespace internal {

PeerLookup::PeerLookup(Options options)
    : options_(std::move(options)),
      tables_(std::make_unique<SharedReadings>(
          options_.read_tables,
          SharedReadings::Pace{options_.now, options_.sleep_until, options_.interval})) {}

PeerLookup::~PeerLookup() = default;

PendingJudgement PeerLookup::Begin(const SocketEnd& local, const SocketEnd& remote,
                                   SteadyTime since, Arrival arrival) {
  PendingJudgement pending;
  pending.local_ = local;
  pending.remote_ = remote;
  pending.since_ = since;
  pending.arrival_ = arrival;
  // Where netlink sees sockets, the exact look-up on the connection's link first: some
  // microseconds, and it finds every caller whose socket is bound to no device or to that link.
  if (netlink_.load(std::memory_order_acquire) != kBlind) {
    pending.on_link_ = FindOnItsLink(local, remote);
  }
  return pending;
}

std::variant<PeerAnswer, PendingJudgement> PeerLookup::JudgeAtOnce(const SocketEnd& local,
                                                                   const SocketEnd& remote,
                                                                   SteadyTime since,
                                                                   Arrival arrival) {
  PendingJudgement pending = Begin(local, remote, since, arrival);
  if (auto found = Search(pending, false)) return Verdict(pending, *found);
  return pending;
}

PeerAnswer PeerLookup::Finish(const PendingJudgement& pending) {
  return Verdict(pending, *Search(pending, true));
}

PeerAnswer PeerLookup::Judge(const SocketEnd& local, const SocketEnd& remote, SteadyTime since,
                             Arrival arrival) {
  return Finish(Begin(local, remote, since, arrival));
}

Result<std::optional<uint32_t>> PeerLookup::Uid(const SocketEnd& local, const SocketEnd& remote,
                                                SteadyTime since) {
  auto found = *Search(Begin(local, remote, since, {}), true);
  if (!found) return Fail(found.error());
  return found->Uid();
}

std::optional<Result<SocketOwner>> PeerLookup::Search(const PendingJudgement& pending, bool wait) {
  const SocketEnd& ours = pending.local_;
  const SocketEnd& theirs = pending.remote_;
  // Why netlink did not tell, for when the tables cannot either.
  std::optional<Error> netlink_failed;
  if (pending.on_link_) {
    const Result<SocketOwner>& on_link = *pending.on_link_;
    if (on_link && on_link->Found()) {
      int unknown = kUnknown;
      netlink_.compare_exchange_strong(unknown, kSees, std::memory_order_acq_rel);
      return BesideReadingAtHand(pending, *on_link);
    }
    if (!on_link) {
      netlink_failed = on_link.error();
    } else {
      // Not on its link: a socket bound to another device, or none (the caller is gone, or
      // elsewhere), or a kernel whose netlink sees no TCP socket at all. One dump of the
      // sockets bound to a device and connected to our port tells, shared by the connections
      // to that port that ask meanwhile; the exact look-up is not asked again (a socket that
      // appeared at the caller's ends since is not the caller).
      auto sees = NetlinkSeesTcp(wait);
      if (!sees) return std::nullopt;
      if (!*sees) {
        netlink_failed = sees->error();
      } else if (**sees) {
        auto bound = BoundReadings(ours.port)->Since(pending.since_, wait);
        if (!bound) return std::nullopt;
        if (bound->table) return bound->table->Find(ours, theirs);
        netlink_failed = bound->table.error();
      }
    }
  }
  auto tables = tables_->Since(pending.since_, wait);
  if (!tables) return std::nullopt;
  if (!tables->table) {
    return Fail(Error::Wrap(tables->table.error(), netlink_failed ? netlink_failed->Message()
                                                                  : "netlink sees no TCP sockets"));
  }
  return tables->table->Find(ours, theirs);
}

Result<SocketOwner> PeerLookup::BesideReadingAtHand(const PendingJudgement& pending,
                                                    const SocketOwner& found) {
  // A reading of the sockets bound to a device, taken since the accept for the callers that
  // waited for one: a socket there at the caller's ends of another owner makes two, whichever
  // look-up found each. None is made for this caller, who would wait for it.
  std::shared_ptr<SharedReadings> readings;
  {
    std::lock_guard lock(bound_mu_);
    if (auto it = bound_.find(pending.local_.port); it != bound_.end()) readings = it->second;
  }
  auto reading = readings ? readings->Since(pending.since_, false) : nullptr;
  if (!reading || !reading->table) return found;
  return reading->table->FindBeside(pending.local_, pending.remote_, found);
}

PeerAnswer PeerLookup::Verdict(const PendingJudgement& pending, const Result<SocketOwner>& found) {
  const SocketEnd& local = pending.local_;
  const SocketEnd& remote = pending.remote_;
  PeerAnswer answer;
  // Asked after the look-ups, and only once: what our end has taken from the caller stays taken.
  const EndState state = options_.state(pending.arrival_.socket);
  if (state == EndState::kEnded) {
    // Reset: a socket that takes the caller's two ends while the connection waits to be accepted
    // (a narrow or spent range of ports makes a connect pick them) meets it with its SYN, and its
    // answer to the connection's challenge resets it; the look-ups then find that socket at the
    // ends of this connection, whose request is still the first caller's. Still in its
    // handshake: data that came with a SYN (Fast Open) from whoever could put it on a link, the
    // handshake never completed. Closing: nobody to answer.
    answer.close_unread = true;
    answer.error = "the connection was reset, is closing or never completed before its caller "
                   "was judged";
    return answer;
  }
  // A look-up that failed, or two sockets of two owners at the caller's ends: the caller cannot
  // be told, and is refused as a local caller of no known user.
  if (!found) {
    answer.error = found.error().Message();
    return answer;
  }
  switch (found->state) {
    case SocketOwner::State::kOwned:
      // A live socket of this machine at the other end settles it, whatever its address.
      answer.uid = found->uid;
      return answer;
    case SocketOwner::State::kReleased:
      // Found, so on this machine, whatever its address and wherever its route now leads (an
      // address removed since the caller sent); its program closed it and no owner is left.
      answer.error = "the caller's socket is gone: its program closed it";
      return answer;
    case SocketOwner::State::kAbsent:
      break;
  }
  // No socket at the caller's ends.
  switch (state) {
    case EndState::kOpen:
      // Its socket cannot have gone before its FIN or reset reached our end, unless that was lost
      // on its way. One whose SYN came through the loopback device was sent by a program of this
      // machine all the same.
      if (pending.arrival_.syn == SynPath::kLoopback) {
        answer.error = "the caller's socket is gone (it came through loopback)";
        return answer;
      }
      break;
    case EndState::kCallerClosed:
      // Its socket may be gone (dropped as it closed) and its address with it: only what came
      // with its SYN places it.
      if (auto why = CameFromThisMachine(pending.arrival_)) {
        answer.error = "the caller's socket is gone (" + *why + ")";
        return answer;
      }
      break;
    case EndState::kUnknown:
    case EndState::kEnded:
      answer.error = "the caller's socket is gone, and the connection's state cannot be read";
      return answer;
  }
  // Otherwise only an address that every route the kernel gives takes off the machine is another
  // machine's. Why the caller could not be placed, when its route is not known either.
  std::string unplaced;
  if (!local.IsLoopback() && !remote.IsLoopback()) {
    // Wherever the kernel would send the address (an address that any interface of this machine
    // holds is local there, whatever link the connection came in on), and for a caller with a
    // zone, on that link too.
    auto anywhere = options_.route_to(remote, 0);
    if (anywhere && anywhere->LeavesThisMachine() && remote.zone != 0) {
      anywhere = options_.route_to(remote, remote.zone);
    }
    if (anywhere && anywhere->LeavesThisMachine()) {
      answer.local = false;
      return answer;
    }
    if (!anywhere) unplaced = anywhere.error().Message();
  }
  answer.error = unplaced.empty()
                     ? std::string("the caller's socket is gone")
                     : fmt::format(
                           "the caller is not found, and whether it is on this machine "
                           "could not be told: {}",
                           unplaced);
  return answer;
}

std::optional<std::string> PeerLookup::CameFromThisMachine(const Arrival& arrival) {
  switch (arrival.syn) {
    case SynPath::kNotKept:
      // SYN cookies (a full queue of half-open connections, which any user can bring about), an
      // older kernel, a failed allocation: nothing tells where it came from.
      return "it closed, and its SYN was not kept";
    case SynPath::kLoopback:
      return "it came through loopback";
    case SynPath::kDevice:
      break;
  }
  if (!arrival.syn_source) return "it closed, and its SYN's link header could not be read";
  // A device without link addresses (a TUN device, a tunnel) sends from none of ours.
  if (arrival.syn_source->empty()) return std::nullopt;
  auto ours = OurLinkAddresses();
  if (!ours) return "it closed, and this machine's link addresses could not be read: " +
                    ours.error().Message();
  for (const LinkAddress& a : *ours) {
    if (a == *arrival.syn_source) return "it came by the wire from an interface of this machine";
  }
  return std::nullopt;
}

Result<std::vector<LinkAddress>> PeerLookup::OurLinkAddresses() {
  std::lock_guard lock(links_mu_);
  const SteadyTime now = options_.now();
  if (!links_ || now >= links_->first + options_.links_interval || now < links_->first) {
    links_.emplace(now, options_.link_addresses());
  }
  return links_->second;
}

Result<SocketOwner> PeerLookup::FindOnItsLink(const SocketEnd& ours, const SocketEnd& theirs) {
  // The kernel binds our end of a connection from a link-local address to the link it came in
  // on, and both ends carry that link as their zone; any other connection has none, and the
  // look-up on no device finds every socket bound to none.
  const uint32_t zone = theirs.zone != 0 ? theirs.zone : ours.zone;
  if (zone != 0 || !ours.IsLinkLocal()) return options_.find_socket(ours, theirs, zone);
  // Our link-local address called from an address of wider scope: our end is bound to no link,
  // but the caller's socket is bound to the one it dialled, as a rule the link of the interface
  // that holds our address. That interface is kept, as a guess the look-up itself checks.
  const std::string key(reinterpret_cast<const char*>(ours.addr.data()), ours.addr.size());
  uint32_t guess = 0;
  {
    std::lock_guard lock(devices_mu_);
    if (auto it = devices_.find(key); it != devices_.end()) guess = it->second;
  }
  if (guess != 0) {
    auto found = options_.find_socket(ours, theirs, guess);
    if (!found || found->Found()) return found;
  }
  auto holder = options_.device_holding(ours);
  if (!holder) return options_.find_socket(ours, theirs, 0);
  if (*holder != guess) {
    std::lock_guard lock(devices_mu_);
    // Our own addresses, a few per interface: the bound only guards against a surprise.
    if (devices_.size() >= 256) devices_.clear();
    devices_[key] = *holder;
  } else if (guess != 0) {
    return SocketOwner::Absent();  // asked there already
  }
  return options_.find_socket(ours, theirs, *holder);
}

std::optional<Result<bool>> PeerLookup::NetlinkSeesTcp(bool wait) {
  auto known = [&]() -> std::optional<Result<bool>> {
    const int state = netlink_.load(std::memory_order_acquire);
    if (state == kUnknown) return std::nullopt;
    return state == kSees;
  };
  if (auto state = known()) return state;
  // The probe makes a connection and asks about it: not for a thread that serves.
  if (!wait) return std::nullopt;
  std::lock_guard lock(probe_mu_);
  if (auto state = known()) return state;
  if (probe_failed_ && options_.now() < probe_failed_->at + options_.probe_retry) {
    return Fail(probe_failed_->why);
  }
  auto sees = options_.probe(options_);
  if (!sees) {
    probe_failed_ = ProbeFailure{options_.now(), Error::Wrap(sees.error(), "netlink probe")};
    return Fail(probe_failed_->why);
  }
  probe_failed_.reset();
  netlink_.store(*sees ? kSees : kBlind, std::memory_order_release);
  return *sees;
}

std::shared_ptr<SharedReadings> PeerLookup::BoundReadings(uint16_t port) {
  std::lock_guard lock(bound_mu_);
  auto& readings = bound_[port];
  if (readings == nullptr) {
    // The ports of our listeners, a handful; readings of ports not asked about for a while are
    // let go of past that.
    if (bound_.size() > 64) {
      const SteadyTime stale = options_.now() - 100 * options_.interval;
      std::erase_if(bound_, [&](const auto& entry) {
        return entry.second != nullptr && entry.second->IdleSince(stale);
      });
    }
    readings = std::make_shared<SharedReadings>(
        [read = options_.read_bound, port] { return read(port); },
        SharedReadings::Pace{options_.now, options_.sleep_until, options_.interval});
  }
  return readings;
}

namespace {

// A test's look-ups in place of the system's; null when none.
std::atomic<PeerLookup*> test_lookup{nullptr};

}  // namespace

PeerLookup& SystemPeerLookup() {
  if (PeerLookup* test = test_lookup.load(std::memory_order_acquire)) return *test;
  // Never destroyed: I/O threads may still ask while the process exits.
  static auto* lookup = new PeerLookup(PeerLookup::Options{});
  return *lookup;
}

PeerLookup* SwapSystemPeerLookup(PeerLookup* lookup) {
  return test_lookup.exchange(lookup, std::memory_order_acq_rel);
}

}  // namespace internal

Result<std::optional<uint32_t>> PeerUid(const SocketEnd& local, const SocketEnd& remote,
                                        SteadyTime since) {
  return internal::SystemPeerLookup().Uid(local, remote, since);
}

PeerAnswer JudgePeer(const std::optional<SocketEnd>& local, const std::optional<SocketEnd>& remote,
                     SteadyTime since, Arrival arrival) {
  if (!remote) return PeerAnswer{.error = "the caller's address cannot be read"};
  if (!local) return PeerAnswer{.error = "this end of the connection cannot be read"};
  return internal::SystemPeerLookup().Judge(*local, *remote, since, arrival);
}

std::variant<PeerAnswer, PendingJudgement> JudgePeerAtOnce(const std::optional<SocketEnd>& local,
                                                           const std::optional<SocketEnd>& remote,
                                                           SteadyTime since, Arrival arrival) {
  if (!local || !remote) return JudgePeer(local, remote, since, arrival);
  return internal::SystemPeerLookup().JudgeAtOnce(*local, *remote, since, arrival);
}

PeerAnswer FinishJudgement(const PendingJudgement& pending) {
  return internal::SystemPeerLookup().Finish(pending);
}

#ifdef __linux__

Result<std::vector<uint32_t>> ParseLocalUsers(std::string_view list) {
  std::vector<uint32_t> out;
  size_t i = 0;
  while (i < list.size()) {
    while (i < list.size() && (list[i] == ',' || list[i] == ' ' || list[i] == '\t')) ++i;
    size_t start = i;
    while (i < list.size() && list[i] != ',' && list[i] != ' ' && list[i] != '\t') ++i;
    if (i == start) break;
    std::string name(list.substr(start, i - start));
    uint32_t uid = 0;
    auto [ptr, ec] = std::from_chars(name.data(), name.data() + name.size(), uid);
    if (ec == std::errc() && ptr == name.data() + name.size()) {
      out.push_back(uid);
      continue;
    }
    passwd pw{};
    passwd* found = nullptr;
    std::vector<char> buf(16384);
    int rc = ::getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found);
    if (rc != 0 || found == nullptr) return Failf("no such user {:?}", name);
    out.push_back(static_cast<uint32_t>(pw.pw_uid));
  }
  return out;
}

uint32_t ProcessUid() { return static_cast<uint32_t>(::geteuid()); }

#else  // !__linux__

Result<std::vector<uint32_t>> ParseLocalUsers(std::string_view list) {
  if (TrimSpace(list).empty()) return std::vector<uint32_t>();
  return Failf("local users are not known on this system");
}

uint32_t ProcessUid() { return 0; }

#endif

namespace {

// A descriptor of our own for the connection `socket`, which its owner may close meanwhile (the
// number then names another file): -1 when none was given or none could be had.
std::intptr_t HoldSocket(std::intptr_t socket) {
#ifdef __linux__
  if (socket < 0) return -1;
  return ::fcntl(static_cast<int>(socket), F_DUPFD_CLOEXEC, 0);
#else
  (void)socket;
  return -1;
#endif
}

void Release(std::intptr_t socket) {
#ifdef __linux__
  if (socket >= 0) ::close(static_cast<int>(socket));
#else
  (void)socket;
#endif
}

}  // namespace

PeerOwner::PeerOwner(std::optional<SocketEnd> local, std::optional<SocketEnd> remote,
                     Arrival arrival)
    : local_(local), remote_(remote), arrival_(arrival), created_(SteadyClock::now()) {
  // Without a descriptor of its own, the judgement cannot read our end's state: a caller not
  // found is then this machine's.
  arrival_.socket = HoldSocket(arrival.socket);
}

PeerOwner::PeerOwner(std::optional<SocketEnd> local, std::optional<SocketEnd> remote, Answer answer)
    : local_(local), remote_(remote), created_(SteadyClock::now()) {
  std::call_once(once_, [&] { answer_ = std::move(answer); });
}

PeerOwner::~PeerOwner() { Release(arrival_.socket); }

const PeerOwner::Answer& PeerOwner::Get() const {
  std::call_once(once_, [this] {
    answer_ = JudgePeer(local_, remote_, created_, arrival_);
    Release(std::exchange(arrival_.socket, -1));
  });
  return answer_;
}

bool LocalUserPolicy::Allows(const PeerOwner::Answer& answer) const {
  if (answer.close_unread) return false;
  if (!answer.local) return true;
  if (!answer.uid) return false;
  uint32_t uid = *answer.uid;
  if (uid == 0 || uid == self.value_or(ProcessUid())) return true;
  for (uint32_t a : allowed) {
    if (a == uid) return true;
  }
  return false;
}

}  // namespace corvalt::net
