/*
 * Runs gateway.mjs under Node as a child process and steers it over HTTP. Start launches the
 * child, takes its three ports from one JSON line on standard output, and only then creates the
 * client that the control calls depend on. Script, Release, Freeze and Log all pass through Admin,
 * which uses the admin port, while URL and RelayURL build the addresses meant for the code under
 * test. The destructor kills the child and reaps it.
 */
#include "testing/fakes/pushgw/fake_pushgw.h"

#include <fmt/format.h>

#include <chrono>
#include <future>
#include <thread>

#include "foundation/base/context.h"
#include "foundation/json/nlohmann.h"
#include "foundation/net/client.h"
#include "foundation/os/process.h"

namespace corvalt::fakes {

namespace {
constexpr auto kStartTimeout = std::chrono::seconds(30);
constexpr auto kAdminTimeout = std::chrono::seconds(10);
}  // namespace

std::string FakePushGateway::Dir() { return CORVALT_FAKE_PUSHGW_DIR; }

Result<std::unique_ptr<FakePushGateway>> FakePushGateway::Start(FakePushGatewayOptions options) {
  std::unique_ptr<FakePushGateway> fake(new FakePushGateway());
  os::ProcessOptions popts;
  popts.program = "node";
  popts.args = {Dir() + "/gateway.mjs", "--descriptor-set", options.descriptor_set, "--host",
                options.host};
  // cert_file alone decides on TLS; a key_file without it is ignored. The scheme below uses the
  // same test, so the URLs match what the child was told to serve.
  if (!options.cert_file.empty()) {
    popts.args.insert(popts.args.end(), {"--cert", options.cert_file, "--key", options.key_file});
  }
  fake->scheme_ = options.cert_file.empty() ? "http" : "https";
  fake->url_host_ = options.url_host.empty() ? options.host : options.url_host;
  // The fake exits when its stdin closes.
  popts.stdin_mode = os::Stdio::kPipe;
  popts.stdout_mode = os::Stdio::kPipe;
  popts.stderr_mode = os::Stdio::kInherit;
  auto process = os::Process::Start(popts);
  if (!process) return Fail(Error::Wrap(process.error(), "start fake push gateway"));
  // From here on every early return destroys `fake`, whose destructor kills the child again and
  // waits for it, so the failure paths need no Wait of their own.
  fake->process_ = std::move(*process);

  std::promise<Result<std::optional<std::string>>> first_line;
  auto line_future = first_line.get_future();
  std::thread reader([&first_line, out = fake->process_->Stdout()] {
    os::LineReader lines(*out, 4096);
    first_line.set_value(lines.Next());
  });
  // Next() blocks without a limit, so the time-out sits on the future. On expiry the kill has to
  // come before the join: it closes the pipe's writing end and lets the reader finish. The join
  // cannot be skipped, as the thread holds a reference to the local promise.
  if (line_future.wait_for(kStartTimeout) != std::future_status::ready) {
    (void)fake->process_->Kill();
    reader.join();
    return Failf("start fake push gateway: no port announcement");
  }
  reader.join();
  auto line = line_future.get();
  // Two cases end here: the read itself failed, or it succeeded with no line to give.
  if (!line || !*line) {
    (void)fake->process_->Kill();
    return Failf("start fake push gateway: it ended before announcing its ports");
  }
  try {
    auto ports = nlohmann::json::parse(**line);
    fake->port_ = ports.at("gateway").get<int>();
    fake->relay_port_ = ports.at("relay").get<int>();
    fake->admin_port_ = ports.at("admin").get<int>();
  } catch (const nlohmann::json::exception& e) {
    (void)fake->process_->Kill();
    return Failf("start fake push gateway: bad announcement {}: {}", **line, e.what());
  }
  net::ClientOptions copts;
  copts.timeout = kAdminTimeout;
  fake->client_ = std::make_unique<net::Client>(std::move(copts));
  return fake;
}

FakePushGateway::~FakePushGateway() {
  client_.reset();
  if (process_) {
    (void)process_->Kill();
    (void)process_->Wait();
  }
}

std::string FakePushGateway::URL() const {
  return fmt::format("{}://{}:{}", scheme_, url_host_, port_);
}
std::string FakePushGateway::RelayURL() const {
  return fmt::format("{}://{}:{}", scheme_, url_host_, relay_port_);
}

Result<std::string> FakePushGateway::Admin(std::string_view method, std::string_view path,
                                           std::string body) {
  net::ClientRequest req;
  req.method = std::string(method);
  req.url = fmt::format("http://127.0.0.1:{}{}", admin_port_, path);
  if (!body.empty()) {
    req.headers.Set("Content-Type", "application/json");
    req.body = net::RequestBody::Bytes(std::move(body));
  }
  auto resp = client_->DoBuffered(Context::Background(), std::move(req), 64 << 20);
  if (!resp) return Fail(Error::Wrap(resp.error(), fmt::format("fake gateway {}", path)));
  if (resp->status != 200) return Failf("fake gateway {}: status {}", path, resp->status);
  return std::move(resp->body);
}

Status FakePushGateway::Script(std::string_view steps_json) {
  // The doubled braces are fmt escapes. The steps are pasted in unparsed, so [{"push": "x"}] is
  // sent as {"steps": [{"push": "x"}]}.
  auto r = Admin("POST", "/script", fmt::format(R"({{"steps": {}}})", steps_json));
  if (!r) return Fail(r.error());
  return Ok();
}

Status FakePushGateway::Release() {
  auto r = Admin("POST", "/release", "{}");
  if (!r) return Fail(r.error());
  return Ok();
}

Status FakePushGateway::Freeze(bool frozen) {
  auto r = Admin("POST", "/freeze", frozen ? R"({"frozen": true})" : R"({"frozen": false})");
  if (!r) return Fail(r.error());
  return Ok();
}

Result<PushLog> FakePushGateway::Log() {
  auto r = Admin("GET", "/log");
  if (!r) return Fail(r.error());
  PushLog log;
  // A missing key or a value of another type throws, and the whole log is then given up rather
  // than returned in part.
  try {
    auto j = nlohmann::json::parse(*r);
    for (const auto& q : j.at("requests")) {
      PushRequest pr;
      pr.conn = q.at("conn").get<int>();
      for (const auto& [k, v] : q.at("headers").items()) pr.headers.Add(k, v.get<std::string>());
      log.requests.push_back(std::move(pr));
    }
    log.connections = j.at("connections").get<int>();
    for (const auto& c : j.at("ended")) log.ended.push_back(c.get<int>());
  } catch (const nlohmann::json::exception& e) {
    return Failf("fake gateway log: {}", e.what());
  }
  return log;
}

}  // namespace corvalt::fakes
