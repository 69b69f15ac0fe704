#include "testing/fakes/announce/fake_announce.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "foundation/net/http.h"
#include "foundation/net/peer.h"
#include "foundation/net/server.h"
#include "foundation/net/testing/test_certs.h"
#include "testing/support/run_program.h"

namespace corvalt::fakes {

namespace {

// Announcements are a few hundred bytes.
constexpr size_t kMaxBody = 1 << 20;

// What the client's route answers: status and plain-text message (204 has none).
std::pair<int, std::string> Judge(const ReceivedAnnouncement& r, bool loopback) {
  if (r.method != "POST") return {405, "method not allowed"};
  if (!loopback) return {403, "forbidden"};
  if (r.json.is_discarded() || !r.json.is_object()) return {400, "bad request"};
  auto exec = r.json.find("exec_uuid");
  auto pid = r.json.find("pid");
  bool has_exec = exec != r.json.end() && exec->is_string() && !exec->get<std::string>().empty();
  bool has_pid = pid != r.json.end() && pid->is_number_integer() && pid->get<int64_t>() != 0;
  if (!has_exec || !has_pid) return {400, "missing fields"};
  return {204, ""};
}

// A loopback TCP port that is bound but never listens: the fd and the port.
Result<std::pair<int, int>> BindWithoutListening() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Failf("socket: {}", std::strerror(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    int err = errno;
    ::close(fd);
    return Failf("bind: {}", std::strerror(err));
  }
  return std::pair{fd, static_cast<int>(ntohs(addr.sin_port))};
}

}  // namespace

Result<std::unique_ptr<FakeAnnounce>> FakeAnnounce::Start() {
  std::unique_ptr<FakeAnnounce> f(new FakeAnnounce());
  auto refusing = BindWithoutListening();
  if (!refusing) return Fail(Error::Wrap(refusing.error(), "fake announce refusing port"));
  std::tie(f->refusing_fd_, f->refusing_port_) = *refusing;
  f->dir_ = std::make_unique<testing::TempDir>();
  auto certs = net::testing::GenerateTestCerts();
  if (!certs) return Fail(Error::Wrap(certs.error(), "fake announce certificates"));
  auto files = certs->WriteFiles(f->dir_->path());
  if (!files) return Fail(Error::Wrap(files.error(), "fake announce certificates"));
  f->ca_file_ = files->ca;

  net::ServerOptions so;
  so.address = "127.0.0.1";
  so.tls = certs->ServerConfig();
  so.error_log = [](std::string_view) {};  // refused handshakes are part of some tests
  FakeAnnounce* self = f.get();
  so.handler = net::MakeHandler([self](net::Request& req, net::ResponseWriter& w) {
    ReceivedAnnouncement r;
    r.method = req.method;
    r.target = req.target;
    r.content_type = req.headers.GetOr("Content-Type");
    r.remote_addr = req.remote_addr;
    r.body = req.body->ReadAll(kMaxBody).value_or("");
    r.json = nlohmann::json::parse(r.body, nullptr, false);

    Mode mode;
    size_t index;
    {
      std::lock_guard lock(self->mu_);
      mode = self->mode_;
      index = self->received_.size();
      self->received_.push_back(r);
    }
    self->cv_.notify_all();

    int status = 0;
    std::string message;
    if (mode == Mode::kHang) {
      // Until the caller gives up or the fake goes away, both of which cancel the request.
      while (!req.ctx.Done()) req.ctx.SleepFor(std::chrono::hours(1));
      return;
    } else if (mode == Mode::kFail500) {
      status = 500;
      message = "internal error";
    } else {
      std::tie(status, message) = Judge(r, net::IsLoopbackPeer(req));
    }
    {
      std::lock_guard lock(self->mu_);
      self->received_[index].status = status;
    }
    if (status == 204) {
      w.WriteHeader(204);
    } else {
      net::WriteError(w, message, status);
    }
  });
  f->server_ = std::make_unique<net::Server>(std::move(so));
  if (auto st = f->server_->Start(); !st) return Fail(Error::Wrap(st.error(), "fake announce"));
  f->port_ = f->server_->Port();
  return f;
}

FakeAnnounce::~FakeAnnounce() {
  if (server_) server_->Close();
  server_.reset();
  if (refusing_fd_ >= 0) ::close(refusing_fd_);
}

std::string FakeAnnounce::URL() const {
  std::lock_guard lock(mu_);
  int port = mode_ == Mode::kRefuse ? refusing_port_ : port_;
  return fmt::format("https://localhost:{}{}", port, kAnnouncePath);
}

void FakeAnnounce::SetMode(Mode mode) {
  std::lock_guard lock(mu_);
  mode_ = mode;
}

std::vector<ReceivedAnnouncement> FakeAnnounce::Received() const {
  std::lock_guard lock(mu_);
  return received_;
}

bool FakeAnnounce::WaitFor(size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return received_.size() >= n; });
}

}  // namespace corvalt::fakes
