#include "corvalt-client/internal/wda/ports.h"

#include "corvalt-client/internal/wda/mapfile.h"
#include "foundation/json/json.h"
#include "foundation/net/rawconn.h"

namespace corvalt::client::wda {

namespace fs = std::filesystem;

PortMgr::PortMgr(const fs::path& data_dir) : path_(data_dir / kPortsFile) {
  auto j = LoadObject(path_);
  if (!j) return;
  for (const auto& [udid, v] : j->items()) {
    // Only what can be a TCP port; anything else is as if it had never been written.
    if (v.is_number_integer() && v.get<int64_t>() > 0 && v.get<int64_t>() <= 65535) {
      by_udid_[udid] = v.get<int>();
    }
  }
}

bool PortMgr::Bindable(int port) {
  if (port <= 0 || port > 65535) return false;
  auto l = net::TcpListener::Listen("127.0.0.1", port);
  if (!l) return false;
  (*l)->Close();
  return true;
}

Result<int> PortMgr::FreeLoopbackPort() {
  auto l = net::TcpListener::Listen("127.0.0.1", 0);
  if (!l) return Fail(l.error());
  int port = (*l)->Port();
  (*l)->Close();
  return port;
}

Result<PortChoice> PortMgr::PortFor(const std::string& udid) {
  std::lock_guard lock(mu_);
  if (auto it = by_udid_.find(udid); it != by_udid_.end() && Bindable(it->second)) {
    return PortChoice{it->second, Ok()};
  }
  auto port = FreeLoopbackPort();
  if (!port) return Fail(port.error());
  by_udid_[udid] = *port;
  PortChoice c{*port, Ok()};
  if (auto st = Save(); !st) c.persisted = Fail(Error::Wrap(st.error(), "persist port map"));
  return c;
}

Status PortMgr::Save() {
  json::Writer w;
  w.SortedObject(by_udid_, [](json::Writer& jw, int port) { jw.Int(port); });
  auto text = w.Finish();
  if (!text) return Fail(text.error());
  return WriteIndented(path_, *text);
}

}  // namespace corvalt::client::wda
