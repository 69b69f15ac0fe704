/*
 * Runs server.mjs under Node as a child process and controls it through /__admin requests on the
 * same plain HTTP port that serves the code under test. Start waits for a JSON line with the ports
 * before it creates the client, so the other calls need a finished Start. Most of them build a
 * JSON text and hand it to Admin, which turns a status other than 200 into an error. StoredObject
 * sends its own request because 404 is a normal answer there. Recorded bodies arrive in base64 and
 * are decoded here.
 */
#include "testing/fakes/webapp/fake_webapp.h"

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>

#include <fmt/format.h>

#include "foundation/base/context.h"
#include "foundation/json/nlohmann.h"
#include "foundation/net/client.h"
#include "foundation/os/process.h"

namespace corvalt::fakes {
namespace {

constexpr auto kStartTimeout = std::chrono::seconds(30);
constexpr auto kAdminTimeout = std::chrono::seconds(10);
// 256 << 20 is 268435456 bytes. The cap applies to one whole reply, and the request log carries
// its bodies in base64, which takes four characters for three bytes.
constexpr size_t kAdminReplyLimit = 256 << 20;

// Accepts the standard alphabet only: a space, line break, '-' or '_' fails the whole decode.
// Decoding ends at the first '=', and an empty input gives an empty string.
Result<std::string> DecodeBase64(std::string_view in) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  out.reserve(in.size() / 4 * 3);
  // `bits` counts the bits in `acc` not yet written out. For "TWE=" the values are 19, 22 and 4:
  // after two of them acc is 1238 with 12 bits, and 1238 >> 4 gives 77, 'M'. The third makes acc
  // 79236 with 10 bits, and 79236 >> 2, masked, gives 97, 'a'. The 2 bits left over are dropped.
  uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    if (c == '=') break;
    int v = value(c);
    if (v < 0) return Failf("fake webapp: bad base64 in request log");
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      // The mask removes bits of bytes already written, which stay in `acc`. They are shifted out
      // at the top in time, which is well defined because the type is unsigned.
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return out;
}

}  // namespace

std::string FakeWebApp::Dir() {
  // The variable wins over the path fixed at build time, and an empty value counts as unset. It is
  // read on each call.
  if (const char* src = std::getenv("CORVALT_SOURCE_DIR"); src != nullptr && *src != '\0') {
    return std::string(src) + "/testing/fakes/webapp";
  }
  return CORVALT_FAKE_WEBAPP_DIR;
}

Result<std::unique_ptr<FakeWebApp>> FakeWebApp::Start(FakeWebAppOptions options) {
  std::unique_ptr<FakeWebApp> fake(new FakeWebApp());
  const std::string dir = Dir();
  os::ProcessOptions popts;
  popts.program = "node";
  fake->host_ = options.host;
  popts.args = {dir + "/server.mjs", "--host", options.host};
  // Each path falls back to its bundled file separately, so a custom pair needs both fields set.
  // Without `https` both are ignored and CertFile() stays empty.
  if (options.https) {
    fake->cert_file_ =
        options.cert_file.empty() ? dir + "/testdata/localhost-cert.pem" : options.cert_file;
    std::string key =
        options.key_file.empty() ? dir + "/testdata/localhost-key.pem" : options.key_file;
    popts.args.insert(popts.args.end(), {"--cert", fake->cert_file_, "--key", key});
  }
  // The fake exits when its stdin closes: even a test that crashes leaves nothing behind.
  popts.stdin_mode = os::Stdio::kPipe;
  popts.stdout_mode = os::Stdio::kPipe;
  popts.stderr_mode = os::Stdio::kInherit;
  auto process = os::Process::Start(popts);
  if (!process) return Fail(Error::Wrap(process.error(), "start fake webapp"));
  fake->process_ = std::move(*process);

  // The first line announces the ports. Read it on a helper thread so that a fake that never
  // speaks is killed after the start time-out rather than hanging the test.
  std::promise<Result<std::optional<std::string>>> first_line;
  auto line_future = first_line.get_future();
  std::thread reader([&first_line, out = fake->process_->Stdout()] {
    os::LineReader lines(*out, 4096);
    first_line.set_value(lines.Next());
  });
  // The kill must precede the join, since the reader may still be blocked on the child's output
  // and ends only when that closes. Each path joins before `first_line` goes out of scope, because
  // the thread writes to it by reference.
  if (line_future.wait_for(kStartTimeout) != std::future_status::ready) {
    (void)fake->process_->Kill();
    reader.join();
    return Failf("start fake webapp: no port announcement within {} s", kStartTimeout.count());
  }
  reader.join();
  auto line = line_future.get();
  if (!line || !*line) {
    (void)fake->process_->Kill();
    return Failf("start fake webapp: it ended before announcing its ports");
  }
  try {
    auto ports = nlohmann::json::parse(**line);
    fake->http_port_ = ports.at("http").get<int>();
    // The "https" key has to be present even when nothing listens there. Null leaves https_port_
    // at 0, which HttpsURL reads as no HTTPS.
    if (!ports.at("https").is_null()) fake->https_port_ = ports.at("https").get<int>();
  } catch (const nlohmann::json::exception& e) {
    (void)fake->process_->Kill();
    return Failf("start fake webapp: bad announcement {}: {}", **line, e.what());
  }

  net::ClientOptions copts;
  copts.timeout = kAdminTimeout;
  fake->client_ = std::make_unique<net::Client>(std::move(copts));
  return fake;
}

FakeWebApp::~FakeWebApp() {
  client_.reset();
  // process_ is null when Start failed to launch the child. In Start's later failures this
  // destructor does the waiting that the kill there leaves open.
  if (process_) {
    (void)process_->Kill();
    (void)process_->Wait();
  }
}

int FakeWebApp::Pid() const { return process_->Pid(); }

std::string FakeWebApp::URL() const { return fmt::format("http://{}:{}", host_, http_port_); }

std::string FakeWebApp::HttpsURL() const {
  if (https_port_ == 0) return {};
  return fmt::format("https://localhost:{}", https_port_);
}

Result<std::string> FakeWebApp::Admin(std::string_view method, std::string_view path,
                                      std::string body) {
  net::ClientRequest req;
  req.method = std::string(method);
  req.url = URL() + std::string(path);
  // An empty body means no body and no Content-Type header, as the GET and DELETE calls use it.
  if (!body.empty()) {
    req.headers.Set("Content-Type", "application/json");
    req.body = net::RequestBody::Bytes(std::move(body));
  }
  auto resp = client_->DoBuffered(Context::Background(), std::move(req), kAdminReplyLimit);
  if (!resp) return Fail(Error::Wrap(resp.error(), fmt::format("fake webapp {} {}", method, path)));
  // The reply's text goes into the error, so a failing test shows what the fake objected to.
  if (resp->status != 200) {
    return Failf("fake webapp {} {}: status {}: {}", method, path, resp->status, resp->body);
  }
  return std::move(resp->body);
}

Status FakeWebApp::AddRoute(const FakeRoute& route) {
  nlohmann::json spec = {
      {"method", route.method},    {"path", route.path},
      {"match", route.match},      {"status", route.status},
      {"delayMs", route.delay_ms}, {"times", route.times},
      {"close", route.close},      {"passThrough", route.pass_through},
  };
  nlohmann::json headers = nlohmann::json::object();
  // A JSON object keeps one value for each name, so when a header is listed twice the later value
  // replaces the earlier one.
  for (const auto& [name, value] : route.headers) headers[name] = value;
  if (route.json) {
    // The text is stored as a JSON string, not parsed, so its spacing and key order survive and
    // even malformed JSON can be served. A `json` that is set but empty still takes precedence
    // over `body`.
    spec["body"] = *route.json;
    // The lookup is case-sensitive: a route that wants another type has to spell the name exactly
    // this way.
    if (!headers.contains("Content-Type")) headers["Content-Type"] = "application/json";
  } else {
    spec["body"] = route.body;
  }
  spec["headers"] = std::move(headers);
  auto reply = Admin("POST", "/__admin/routes", spec.dump());
  if (!reply) return Fail(reply.error());
  return Ok();
}

Status FakeWebApp::AddStream(const FakeStream& stream) {
  nlohmann::json headers = nlohmann::json::object();
  for (const auto& [name, value] : stream.headers) headers[name] = value;
  nlohmann::json spec = {{"method", stream.method},
                         {"path", stream.path},
                         {"status", stream.status},
                         {"headers", std::move(headers)},
                         {"first", stream.first}};
  auto reply = Admin("POST", "/__admin/streams", spec.dump());
  if (!reply) return Fail(reply.error());
  return Ok();
}

Result<int> FakeWebApp::ReleaseStream(std::string_view path, std::string_view rest) {
  nlohmann::json spec = {{"path", path}, {"rest", rest}};
  auto reply = Admin("POST", "/__admin/streams/release", spec.dump());
  if (!reply) return Fail(reply.error());
  // With exceptions turned off, unreadable text yields a discarded value. That is not an object,
  // so it takes the same failure return as a reply without "released".
  auto v = nlohmann::json::parse(*reply, nullptr, false);
  if (!v.is_object() || !v.contains("released")) return Failf("fake webapp: bad release reply");
  return v["released"].get<int>();
}

Status FakeWebApp::ClearRoutes() {
  if (auto r = Admin("DELETE", "/__admin/routes"); !r) return Fail(r.error());
  return Ok();
}

Status FakeWebApp::ClearRequests() {
  if (auto r = Admin("DELETE", "/__admin/requests"); !r) return Fail(r.error());
  return Ok();
}

Status FakeWebApp::Reset() {
  if (auto r = Admin("POST", "/__admin/reset"); !r) return Fail(r.error());
  return Ok();
}

Result<std::vector<RecordedRequest>> FakeWebApp::Requests() {
  auto text = Admin("GET", "/__admin/requests");
  if (!text) return Fail(text.error());
  std::vector<RecordedRequest> out;
  try {
    for (const auto& item : nlohmann::json::parse(*text)) {
      RecordedRequest r;
      r.seq = item.at("seq").get<int64_t>();
      r.scheme = item.at("scheme").get<std::string>();
      r.method = item.at("method").get<std::string>();
      r.path = item.at("path").get<std::string>();
      r.query = item.at("query").get<std::string>();
      r.target = item.at("target").get<std::string>();
      // Headers come as an array of pairs, not an object, which keeps their order and repeats:
      // [["A","1"],["A","2"]] becomes two entries.
      for (const auto& pair : item.at("headers")) {
        r.headers.Add(pair.at(0).get<std::string>(), pair.at(1).get<std::string>());
      }
      auto body = DecodeBase64(item.at("bodyBase64").get<std::string>());
      if (!body) return Fail(body.error());
      r.body = std::move(*body);
      // The size and hash are the fake's own figures and must not be recomputed from r.body, which
      // may be cut short. A 3 MiB upload gives a body of 1048576 bytes and a body_size of 3145728.
      r.body_size = item.at("bodySize").get<int64_t>();
      r.body_sha256 = item.at("bodySha256").get<std::string>();
      out.push_back(std::move(r));
    }
  } catch (const nlohmann::json::exception& e) {
    return Failf("fake webapp: bad request log: {}", e.what());
  }
  return out;
}

Status FakeWebApp::SetClientScenario(std::string_view scenario_json) {
  // The scenario is forwarded unparsed, so a syntax error in it shows up only through the fake's
  // reply.
  if (auto r = Admin("POST", "/__admin/client", std::string(scenario_json)); !r) {
    return Fail(r.error());
  }
  return Ok();
}

Status FakeWebApp::QueueEnvironments(
    const std::vector<std::string>& items,
    const std::vector<std::pair<std::string, std::string>>& headers) {
  // Each item travels as a JSON string, so {"id": 1} is sent as "{\"id\": 1}" and its exact bytes
  // are kept. Parsing the items here would lose their spacing. "headers" starts as an empty object
  // so that the key is sent even without headers.
  nlohmann::json spec = {{"items", items}, {"headers", nlohmann::json::object()}};
  for (const auto& [name, value] : headers) spec["headers"][name] = value;
  if (auto r = Admin("POST", "/__admin/client/environments", spec.dump()); !r) {
    return Fail(r.error());
  }
  return Ok();
}

Result<std::string> FakeWebApp::ClientState() { return Admin("GET", "/__admin/client"); }

Status FakeWebApp::DeleteAgent(std::string_view uuid) {
  std::string escaped;
  // The loop variable is unsigned because std::isalnum is undefined for negative values, which
  // bytes above 127 can be as plain char. A slash is escaped too: "a/b" becomes "a%2Fb" and stays
  // one path segment.
  for (unsigned char c : uuid) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      escaped += static_cast<char>(c);
    } else {
      escaped += fmt::format("%{:02X}", c);
    }
  }
  if (auto r = Admin("DELETE", "/__admin/client/agents/" + escaped); !r) return Fail(r.error());
  return Ok();
}

Result<std::optional<std::string>> FakeWebApp::StoredObject(std::string_view key) {
  net::ClientRequest req;
  // The key goes into the path escaped, so keys with spaces or '%' read back as stored.
  std::string escaped;
  for (unsigned char c : key) {
    // Unlike in DeleteAgent, '/' passes through, so a key keeps its folders: "a b/50%" becomes
    // "a%20b/50%25".
    if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
      escaped += static_cast<char>(c);
    } else {
      escaped += fmt::format("%{:02X}", c);
    }
  }
  req.url = fmt::format("{}/__admin/storage/{}", URL(), escaped);
  auto resp = client_->DoBuffered(Context::Background(), std::move(req), kAdminReplyLimit);
  if (!resp) return Fail(Error::Wrap(resp.error(), "fake webapp storage"));
  // A missing object is a success holding nullopt, which a test can tell from a failed request and
  // from a stored object of zero bytes, which holds an empty string.
  if (resp->status == 404) return std::optional<std::string>();
  if (resp->status != 200) return Failf("fake webapp storage: status {}", resp->status);
  return std::optional<std::string>(std::move(resp->body));
}

}  // namespace corvalt::fakes
