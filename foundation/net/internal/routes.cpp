#include "foundation/net/internal/routes.h"

#include <cerrno>
#include <cstring>
#include <functional>
#include <string_view>

#include "foundation/os/netlink.h"

#ifdef __linux__
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#endif

namespace corvalt::net::internal {

#ifdef __linux__

namespace {

// The kernel's route to `to` through `device` (0: wherever it would send it), as the reply's
// routing message is handed to `take`; `flags` go into the request (RTM_F_FIB_MATCH).
Status AskRoute(const SocketEnd& to, uint32_t device, unsigned flags, std::string_view what,
                const std::function<Result<bool>(const nlmsghdr&)>& take) {
  struct {
    nlmsghdr nlh;
    rtmsg rt;
    alignas(RTA_ALIGNTO) unsigned char attr[RTA_SPACE(16) + RTA_SPACE(sizeof(uint32_t))];
  } msg{};
  const size_t addr_len = to.v6 ? 16 : 4;
  msg.nlh.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg)) + RTA_SPACE(addr_len);
  msg.nlh.nlmsg_type = RTM_GETROUTE;
  msg.nlh.nlmsg_flags = NLM_F_REQUEST;
  msg.rt.rtm_family = to.v6 ? AF_INET6 : AF_INET;
  msg.rt.rtm_dst_len = static_cast<unsigned char>(addr_len * 8);
  msg.rt.rtm_flags = flags;
  auto* rta = reinterpret_cast<rtattr*>(msg.attr);
  rta->rta_type = RTA_DST;
  rta->rta_len = static_cast<unsigned short>(RTA_LENGTH(addr_len));
  std::memcpy(RTA_DATA(rta), to.addr.data(), addr_len);
  if (device != 0) {
    auto* oif = reinterpret_cast<rtattr*>(msg.attr + RTA_SPACE(addr_len));
    oif->rta_type = RTA_OIF;
    oif->rta_len = static_cast<unsigned short>(RTA_LENGTH(sizeof device));
    std::memcpy(RTA_DATA(oif), &device, sizeof device);
    msg.nlh.nlmsg_len += RTA_SPACE(sizeof device);
  }
  return os::AskNetlink(NETLINK_ROUTE, &msg.nlh, what, take);
}

// The output device of a routing message (RTA_OIF); 0 when it names none.
uint32_t RouteDevice(const nlmsghdr& h) {
  const auto* rt = static_cast<const rtmsg*>(NLMSG_DATA(&h));
  int left = static_cast<int>(RTM_PAYLOAD(&h));
  uint32_t device = 0;
  for (auto* a = RTM_RTA(rt); RTA_OK(a, left); a = RTA_NEXT(a, left)) {
    if (a->rta_type == RTA_OIF && RTA_PAYLOAD(a) >= sizeof(uint32_t)) {
      std::memcpy(&device, RTA_DATA(a), sizeof device);
    }
  }
  return device;
}

// Whether the device with index `index` is a loopback one, as the kernel's link table says.
Result<bool> DeviceIsLoopback(uint32_t index) {
  struct {
    nlmsghdr nlh;
    ifinfomsg ifi;
  } msg{};
  msg.nlh.nlmsg_len = sizeof msg;
  msg.nlh.nlmsg_type = RTM_GETLINK;
  msg.nlh.nlmsg_flags = NLM_F_REQUEST;
  msg.ifi.ifi_family = AF_UNSPEC;
  msg.ifi.ifi_index = static_cast<int>(index);
  bool loopback = false;
  auto asked =
      os::AskNetlink(NETLINK_ROUTE, &msg.nlh, "link", [&](const nlmsghdr& h) -> Result<bool> {
        if (h.nlmsg_type == NLMSG_ERROR) {
          return Failf("link {}: {}", index, std::strerror(-os::NetlinkError(h)));
        }
        if (h.nlmsg_type != RTM_NEWLINK) return false;
        if (h.nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg))) return Failf("link: short reply");
        loopback = (static_cast<const ifinfomsg*>(NLMSG_DATA(&h))->ifi_flags & IFF_LOOPBACK) != 0;
        return true;
      });
  if (!asked) return Fail(asked.error());
  return loopback;
}

Route::Kind RouteKindOf(unsigned char type) {
  using Kind = Route::Kind;
  switch (type) {
    case RTN_UNICAST:
      return Kind::kUnicast;
    case RTN_LOCAL:
      return Kind::kLocal;
    case RTN_ANYCAST:
      return Kind::kAnycast;
    case RTN_BROADCAST:
      return Kind::kBroadcast;
    case RTN_MULTICAST:
      return Kind::kMulticast;
    case RTN_UNREACHABLE:
    case RTN_BLACKHOLE:
    case RTN_PROHIBIT:
    case RTN_THROW:
      return Kind::kUnreachable;
    default:
      return Kind::kOther;
  }
}

// A route that leads nowhere may be answered with the error a packet on it would meet (IPv4
// always, IPv6 for some): none or an unreachable one (ENETUNREACH, EHOSTUNREACH), prohibit
// (EACCES), blackhole (EINVAL).
bool RouteErrorMeansNowhere(int error) {
  return error == -ENETUNREACH || error == -EHOSTUNREACH || error == -EACCES || error == -EINVAL;
}

}  // namespace

Result<Route> RouteTo(const SocketEnd& to, uint32_t device) {
  Route route;
  uint32_t route_device = 0;
  auto asked = AskRoute(to, device, 0, "route", [&](const nlmsghdr& h) -> Result<bool> {
    if (h.nlmsg_type == NLMSG_ERROR) {
      // Nothing leaves the machine for such an address.
      if (RouteErrorMeansNowhere(os::NetlinkError(h))) {
        route.kind = Route::Kind::kUnreachable;
        return true;
      }
      return Failf("route: {}", std::strerror(-os::NetlinkError(h)));
    }
    if (h.nlmsg_type != RTM_NEWROUTE) return false;
    if (h.nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) return Failf("route: short reply");
    route.kind = RouteKindOf(static_cast<const rtmsg*>(NLMSG_DATA(&h))->rtm_type);
    route_device = RouteDevice(h);
    return true;
  });
  if (!asked) return Fail(asked.error());
  // Only a unicast route says more through its device: one through loopback ends here.
  if (route.kind == Route::Kind::kUnicast) {
    if (route_device == 0) return Failf("route to {}: no device", to.AddressText());
    auto loopback = DeviceIsLoopback(route_device);
    if (!loopback) return Fail(loopback.error());
    route.through_loopback = *loopback;
  }
  return route;
}

Result<uint32_t> DeviceHolding(const SocketEnd& end) {
  // The routing entry that matches the address rather than the route a packet would take: for an
  // address of this machine's, its local route, on the interface that holds it (a packet to it
  // would go through loopback).
  uint32_t device = 0;
  auto asked =
      AskRoute(end, 0, RTM_F_FIB_MATCH, "route entry", [&](const nlmsghdr& h) -> Result<bool> {
        if (h.nlmsg_type == NLMSG_ERROR) {
          if (RouteErrorMeansNowhere(os::NetlinkError(h))) return true;
          return Failf("route entry: {}", std::strerror(-os::NetlinkError(h)));
        }
        if (h.nlmsg_type != RTM_NEWROUTE) return false;
        if (h.nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) return Failf("route entry: short reply");
        if (static_cast<const rtmsg*>(NLMSG_DATA(&h))->rtm_type == RTN_LOCAL) {
          device = RouteDevice(h);
        }
        return true;
      });
  if (!asked) return Fail(asked.error());
  return device;
}

#else  // !__linux__

Result<Route> RouteTo(const SocketEnd&, uint32_t) {
  return Failf("this system's routes are not known");
}

Result<uint32_t> DeviceHolding(const SocketEnd&) {
  return Failf("this system's routes are not known");
}

#endif

}  // namespace corvalt::net::internal
