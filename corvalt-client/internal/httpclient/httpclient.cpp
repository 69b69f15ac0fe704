/*
 * Sends the client's HTTP calls, with repeats for short calls and uploads, a validated disk cache
 * for downloads, and single-shot probes. The JSON helpers and PutFile hand a request builder to
 * Impl::Send, which calls SendOnce for each attempt, waits between attempts and reports one
 * outcome at the end. DownloadFile calls SendOnce directly, so it has neither repeats nor an
 * outcome report. Prober has a transport of its own and shares only the transport options and the
 * proxy choice with the client.
 */
#include "corvalt-client/internal/httpclient/httpclient.h"

#include <openssl/evp.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "foundation/base/backoff.h"
#include "foundation/json/json.h"
#include "foundation/json/nlohmann.h"
#include "foundation/net/envproxy.h"
#include "foundation/os/file.h"

namespace corvalt::client::httpclient {

namespace fs = std::filesystem;

// The message is formatted before the body is moved into the payload; the other way round it would
// print an empty body. The payload is what lets IsStatus find the code again.
Error StatusError::Make(int code, std::string body) {
  std::string message = fmt::format("http {}: {}", code, body);
  return Error::New(std::move(message), std::make_shared<StatusError>(code, std::move(body)));
}

// False for errors that carry no StatusError, such as a failed connect.
bool IsStatus(const Error& err, int code) {
  const auto* s = err.As<StatusError>();
  return s != nullptr && s->code == code;
}

// The decoder keeps a reference, so `out` must live until the call has ended. A body that does not
// parse leaves `out` as it was.
BodyDecoder IntoJSON(nlohmann::json& out) {
  return [&out](std::string_view body) -> Status {
    auto parsed = json::Parse(body);
    if (!parsed) return Fail(parsed.error());
    out = std::move(*parsed);
    return Ok();
  };
}

namespace {

// Only these three are repeated by Send. Other replies, 500 and 429 among them, go back to the
// caller at the first attempt.
bool IsRetryableStatus(int status) { return status == 502 || status == 503 || status == 504; }
bool Is2xx(int status) { return status >= 200 && status <= 299; }

// Sets each identifying header that has a value and that the request does not carry yet.
void ApplyCommonHeaders(const Headers& h, net::Headers& out) {
  const std::pair<const char*, const std::string*> fields[] = {
      {"X-Agent-Version", &h.agent_version},
      {"X-Agent-Type", &h.agent_type},
      {"X-Agent-Hostname", &h.agent_hostname},
      {"User-Agent", &h.user_agent},
  };
  for (const auto& [name, value] : fields) {
    if (!value->empty() && !out.Has(name)) out.Set(name, *value);
  }
}

// The connect limit is the smaller of the time-out and 30 seconds: 6 seconds gives 6, ten minutes
// gives 30 seconds, and a time-out of zero also gives 30 seconds.
net::ClientOptions TransportOptions(std::chrono::milliseconds timeout,
                                    const std::optional<TLSConfig>& tls) {
  net::ClientOptions o;
  o.timeout = timeout;
  // A stalled connect must not eat a short probe's whole budget, nor outlast a long call's.
  o.connect_timeout = timeout.count() > 0
                          ? std::min<std::chrono::milliseconds>(timeout, std::chrono::seconds(30))
                          : std::chrono::seconds(30);
  // Given TLS settings win over the environment variable, and a variable that is set but empty
  // counts as unset.
  if (tls) {
    o.ca_file = tls->ca_file;
  } else if (const char* file = std::getenv("SSL_CERT_FILE"); file != nullptr && *file != '\0') {
    // The machine's roots, where the user pointed them: the standard variable replaces the
    // system bundle, as it does for the platform's other programs.
    o.ca_file = file;
  }
  return o;
}

// The process's proxy variables, as the platform's default transport would read them.
ProxyFunc EnvironmentProxy() {
  net::ProxyFunc env = net::ProxyFromEnvironment();
  return [env](std::string_view url) -> Result<std::optional<std::string>> {
    std::string p = env(url);
    // The environment lookup says "no proxy" with an empty string, a ProxyFunc says it with
    // nullopt.
    if (p.empty()) return std::nullopt;
    return p;
  };
}

// Puts the proxy decision into the request; an error of the proxy function fails the attempt.
Status ChooseProxy(const ProxyFunc& proxy, net::ClientRequest& req) {
  if (!proxy) {
    req.proxy = "";
    return Ok();
  }
  auto p = proxy(req.url);
  // Send sees this error as a failed attempt like any other transport error: it is repeated and
  // can count as a transport failure.
  if (!p) return Fail(Error::Wrap(p.error(), "proxyconnect"));
  req.proxy = p->value_or("");
  return Ok();
}

std::string Hex(const unsigned char* data, size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    // High half first, so the byte 0xAF becomes "af".
    out.push_back(kDigits[data[i] >> 4]);
    out.push_back(kDigits[data[i] & 0xF]);
  }
  return out;
}

std::string RandomSuffix() {
  // One generator for each thread, so concurrent downloads draw suffixes without a lock.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  uint64_t v = rng();
  return fmt::format("{:016x}", v);
}

}  // namespace

// The key is the SHA-256 of the URL in hex, 64 characters that are valid in a file name whatever
// the URL holds. DownloadFile, InvalidateCache and CachedValidator must all go through here to
// meet at the same files.
Result<std::string> CacheKey(std::string_view url) {
  // The URL must at least be one the transport could send: an absolute address without
  // control characters or blanks.
  for (char c : url) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed, and would be
    // refused as control characters.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return Fail(Error::New(fmt::format(
          "httpclient: parse url: parse {:?}: net/url: invalid control character in URL", url)));
    }
  }
  // The fragment is not part of what a server is asked for, so "a.zip#x" and "a.zip" share one
  // entry. The query stays in the key.
  if (size_t hash = url.find('#'); hash != std::string_view::npos) url = url.substr(0, hash);
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int len = 0;
  if (EVP_Digest(url.data(), url.size(), md.data(), &len, EVP_sha256(), nullptr) != 1) {
    return Fail(Error::New("httpclient: sha256 failed"));
  }
  return Hex(md.data(), len);
}

// ---------------------------------------------------------------------------------------------
// Client

struct Client::Impl {
  Options options;
  std::unique_ptr<net::Client> inner;
  int retries = kDefaultRetries;
  std::chrono::milliseconds backoff = kDefaultBackoff;
  ProxyFunc proxy;

  // One call with repeats. `build` makes each attempt's request; `untimed` lifts the client's
  // time-out for transfers whose length the caller bounds.
  Result<net::ClientResponse> Send(const Context& ctx, const RequestBuilder& build,
                                   bool untimed) const;
  // One attempt without repeats or outcome (downloads).
  Result<net::ClientResponse> SendOnce(const Context& ctx, net::ClientRequest req,
                                       bool untimed) const;
};

Client::Client(Options options) : impl_(std::make_unique<Impl>()) {
  Impl& i = *impl_;
  // Zero and negative values select the defaults, so a max_retries of 0 means kDefaultRetries, not
  // a single attempt.
  if (options.timeout.count() <= 0) options.timeout = kDefaultTimeout;
  if (options.max_retries <= 0) options.max_retries = kDefaultRetries;
  if (options.retry_delay.count() <= 0) options.retry_delay = kDefaultBackoff;
  if (!options.wait) options.wait = SleepWait;
  i.retries = options.max_retries;
  i.backoff = options.retry_delay;
  // The options are read here and for the transport before they are moved into Impl at the end;
  // moving them earlier would leave these lines with emptied values.
  i.proxy = options.proxy ? options.proxy : EnvironmentProxy();
  i.inner = std::make_unique<net::Client>(TransportOptions(options.timeout, options.tls));
  i.options = std::move(options);
}

// Defined here because the unique_ptr to Impl needs the complete type to delete it.
Client::~Client() = default;

Result<net::ClientResponse> Client::Impl::SendOnce(const Context& ctx, net::ClientRequest req,
                                                   bool untimed) const {
  ApplyCommonHeaders(options.headers, req.headers);
  if (auto st = ChooseProxy(proxy, req); !st) return Fail(st.error());
  // Zero lifts the time-out for this request alone; the context still ends it.
  if (untimed) req.timeout = std::chrono::milliseconds(0);
  return inner->Do(ctx, std::move(req));
}

Result<net::ClientResponse> Client::Impl::Send(const Context& ctx, const RequestBuilder& build,
                                               bool untimed) const {
  // The last attempt alone decides the error and the reported outcome. A failed connect followed
  // by a final 503 reports false, since a reply did arrive; a 503 followed by a final failed
  // connect reports true.
  std::optional<Error> last;
  bool transport_failure = false;
  // Doubling without a ceiling: the number of repeats bounds it.
  Backoff pause(backoff, Backoff::Duration::max());
  // `retries` counts the repeats after the first attempt: a value of 3 gives up to 4 attempts with
  // 3 waits between them.
  for (int attempt = 0; attempt <= retries; ++attempt) {
    // Built anew each time because SendOnce consumes the request. A builder error ends the call
    // without repeats and without an outcome.
    auto req = build();
    if (!req) return Fail(req.error());
    auto resp = SendOnce(ctx, std::move(*req), untimed);
    if (!resp) {
      last = resp.error();
      transport_failure = true;
    } else if (IsRetryableStatus(resp->status)) {
      // Dropped unread: the connection is closed rather than drained.
      last = Error::New(fmt::format("retryable status {}", resp->status));
      transport_failure = false;
    } else {
      // Reached for each reply that is not repeated, so a 404 also reports that the transport
      // worked.
      if (options.on_result) options.on_result(false);
      return std::move(*resp);
    }
    if (attempt == retries) break;
    // A wait cut short returns the context's error and skips the outcome report, so giving up
    // during a pause does not count as a transport failure.
    if (!options.wait(ctx, pause.Next())) {
      return Fail(ctx.Err().value_or(kErrCanceled));
    }
  }
  if (options.on_result) options.on_result(transport_failure);
  return Fail(*last);
}

Result<net::ClientResponse> Client::Do(const Context& ctx, net::ClientRequest req) const {
  // The builder returns a copy of `req`, so a repeat starts from the caller's request and not from
  // one already moved away.
  return impl_->Send(
      ctx, [&req]() -> Result<net::ClientRequest> { return req; }, false);
}

Status Client::DoJSON(const Context& ctx, const RequestBuilder& build, const BodyDecoder& out,
                      JSONResponse* resp) const {
  auto reply = impl_->Send(ctx, build, false);
  if (!reply) return Fail(reply.error());
  // Filled before the status is judged, so the caller sees the status and headers of an error
  // reply too. When no reply came, `resp` is left untouched.
  if (resp != nullptr) *resp = JSONResponse{reply->status, reply->headers};
  const int status = reply->status;
  if (!Is2xx(status)) {
    auto body = reply->ReadBody(kMaxJSONBodyBytes);
    // If the error body cannot be read, the caller gets the read error and not a StatusError, so
    // IsStatus does not match it.
    if (!body) return Fail(body.error());
    return Fail(StatusError::Make(status, std::move(*body)));
  }
  if (!out) {
    // Read to the end so that the connection can serve the next call.
    std::array<char, 16 << 10> buf;
    for (;;) {
      auto n = reply->Body().Read(buf.data(), buf.size());
      // A read error here is ignored: the 2xx status has already settled the call, and the body is
      // not wanted.
      if (!n || *n == 0) break;
    }
    return Ok();
  }
  auto body = reply->ReadBody(kMaxJSONBodyBytes);
  if (!body) return Fail(body.error());
  return out(*body);
}

namespace {

// The URL and the token are copied, but `body` is only a pointer: the string must live until
// DoJSON returns, as the local `compact` of PostJSON and PutJSON does. A null `body` means a
// request without one, which asks for JSON with Accept; an empty string would still be sent as a
// body.
RequestBuilder JSONRequest(std::string method, std::string_view url, std::string_view bearer,
                           const std::string* body) {
  return [method = std::move(method), url = std::string(url), bearer = std::string(bearer),
          body]() -> Result<net::ClientRequest> {
    net::ClientRequest req;
    req.method = method;
    req.url = url;
    if (body == nullptr) {
      req.headers.Set("Accept", "application/json");
    } else {
      req.headers.Set("Content-Type", "application/json");
      req.body = net::RequestBody::Bytes(*body);
    }
    if (!bearer.empty()) req.headers.Set("Authorization", "Bearer " + bearer);
    return req;
  };
}

}  // namespace

Status Client::GetJSON(const Context& ctx, std::string_view url, std::string_view bearer,
                       const BodyDecoder& out) const {
  return DoJSON(ctx, JSONRequest("GET", url, bearer, nullptr), out);
}

Status Client::PostJSON(const Context& ctx, std::string_view url, std::string_view bearer,
                        std::string_view body, const BodyDecoder& out) const {
  std::string compact;
  // A body that cannot be compacted as JSON fails here, before any request goes out.
  if (auto st = json::AppendCompact(compact, body, false); !st) return st;
  return DoJSON(ctx, JSONRequest("POST", url, bearer, &compact), out);
}

Status Client::PutJSON(const Context& ctx, std::string_view url, std::string_view bearer,
                       std::string_view body, const BodyDecoder& out) const {
  std::string compact;
  if (auto st = json::AppendCompact(compact, body, false); !st) return st;
  return DoJSON(ctx, JSONRequest("PUT", url, bearer, &compact), out);
}

Status Client::PutFile(const Context& ctx, std::string_view url, const std::string& path,
                       std::string_view content_type) const {
  // Every attempt opens the file afresh and sends it from its start; an open or size error ends
  // the call at once, without an outcome report.
  auto build = [&]() -> Result<net::ClientRequest> {
    auto body = net::RequestBody::File(path);
    if (!body) return Fail(body.error());
    net::ClientRequest req;
    req.method = "PUT";
    req.url = std::string(url);
    // The transport sends "Content-Length" from the body's size.
    req.headers.Set("Content-Type", std::string(content_type));
    req.body = std::move(*body);
    return req;
  };
  auto reply = impl_->Send(ctx, build, true);
  if (!reply) return Fail(reply.error());
  if (Is2xx(reply->status)) return Ok();
  std::string body;
  std::array<char, 4096> buf;
  // Keeps at most kMaxErrBodyBytes of the error text; each read is limited to the room left, so
  // the cap holds exactly. A read error ends the loop and the part received so far still goes into
  // the StatusError.
  while (body.size() < kMaxErrBodyBytes) {
    auto n = reply->Body().Read(buf.data(), std::min(buf.size(), kMaxErrBodyBytes - body.size()));
    if (!n || *n == 0) break;
    body.append(buf.data(), *n);
  }
  return Fail(StatusError::Make(reply->status, std::move(body)));
}

// Any reply that Send hands back counts as success, so a 404 passes. 502, 503 and 504 are repeated
// and become an error if they persist.
Status Client::Ping(const Context& ctx, std::string_view url) const {
  net::ClientRequest req;
  req.method = "HEAD";
  req.url = std::string(url);
  auto reply = Do(ctx, std::move(req));
  if (!reply) return Fail(reply.error());
  return Ok();
}

// ---------------------------------------------------------------------------------------------
// Download cache

namespace {

constexpr size_t kMaxETagBytes = 1024;
constexpr size_t kMaxLastModifiedBytes = 256;
constexpr size_t kMaxMetaBytes = 64 << 10;

// Validators come from a file or a server and go into a request header, where a line break would
// end the header early. An empty or overlong value is not sent.
bool IsValidHeaderValue(const std::string& v, size_t max) {
  return !v.empty() && v.size() <= max && v.find_first_of("\r\n") == std::string::npos;
}

Status RemoveIfExists(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return Fail(Error::New(fmt::format("remove {}: {}", p.string(), ec.message())));
  }
  return Ok();
}

struct CacheMeta {
  std::string etag;
  std::string last_modified;
};

// The recorded validators; nullopt when the file is missing or unreadable. `invalid` is set when
// the text is not a metadata object.
std::optional<CacheMeta> ReadMeta(const fs::path& path, bool* invalid) {
  auto text = os::ReadFile(path, kMaxMetaBytes);
  if (!text) return std::nullopt;
  auto parsed = json::Parse(*text);
  if (!parsed || !parsed->is_object()) {
    // Tells damaged text apart from a missing file, so that DownloadFile deletes only the former.
    if (invalid != nullptr) *invalid = true;
    return std::nullopt;
  }
  CacheMeta m;
  // A member that is missing or not a string leaves its field empty, which DownloadFile treats as
  // a validator it cannot send.
  if (auto it = parsed->find("etag"); it != parsed->end() && it->is_string()) {
    m.etag = it->get<std::string>();
  }
  if (auto it = parsed->find("last_modified"); it != parsed->end() && it->is_string()) {
    m.last_modified = it->get<std::string>();
  }
  return m;
}

// A file written in full under a temporary name beside `target` and then moved over it, so that
// no reader ever sees it half-written. The temporary file is removed on every failure.
class AtomicFile {
 public:
  static Result<AtomicFile> Create(const fs::path& target, fs::perms mode) {
    AtomicFile f;
    f.target_ = target;
    f.tmp_ = target;
    // The temporary file lies in the target's directory, so the rename stays within one file
    // system; the random suffix keeps concurrent writers of one target apart.
    f.tmp_ += ".tmp-" + RandomSuffix();
    // The "x" makes the open fail when the name already exists, so another writer's file is not
    // truncated.
    auto file = os::OpenFile(f.tmp_, "wbx");
    if (!file) return Fail(file.error());
    f.file_ = std::move(*file);
    std::error_code ec;
    fs::permissions(f.tmp_, mode, fs::perm_options::replace, ec);
    if (ec) {
      f.file_.reset();
      f.Discard();
      return Failf("chmod {}: {}", f.tmp_.string(), ec.message());
    }
    return f;
  }
  AtomicFile() = default;
  // A moved-from file owns nothing left to clean up.
  AtomicFile(AtomicFile&& other) noexcept
      : target_(std::move(other.target_)),
        tmp_(std::exchange(other.tmp_, {})),
        file_(std::move(other.file_)),
        committed_(std::exchange(other.committed_, true)) {}
  AtomicFile& operator=(AtomicFile&&) = delete;
  ~AtomicFile() {
    // Covers the early returns of the callers: a file dropped without Commit is closed and its
    // temporary name removed. A committed or moved-from file has no handle and committed_ set, so
    // nothing is touched.
    if (file_ || !committed_) Discard();
  }

  Status Write(const char* data, size_t n) {
    if (std::fwrite(data, 1, n, file_.get()) != n) {
      return Failf("write {}: {}", tmp_.string(), std::strerror(errno));
    }
    return Ok();
  }

  Status Commit() {
    // Released first, because fclose ends the stream even when it fails and the handle must not
    // close it twice. fclose also flushes the last buffered bytes, so a full disk may show only
    // here; that is why it is checked before the rename.
    std::FILE* raw = file_.release();
    if (std::fclose(raw) != 0) {
      Discard();
      return Failf("close {}: {}", tmp_.string(), std::strerror(errno));
    }
    std::error_code ec;
    fs::rename(tmp_, target_, ec);
    if (ec) {
      Discard();
      return Failf("rename {} {}: {}", tmp_.string(), target_.string(), ec.message());
    }
    committed_ = true;
    return Ok();
  }

 private:
  void Discard() {
    file_.reset();
    if (!tmp_.empty()) {
      std::error_code ec;
      fs::remove(tmp_, ec);
    }
    committed_ = true;  // nothing left to clean up
  }

  fs::path target_;
  fs::path tmp_;
  os::File file_;
  // Also set once there is nothing left to remove, not only after a successful rename.
  bool committed_ = false;
};

// The cached body is for the owner alone (0600), while the metadata and the delivered copy can be
// read by everyone (0644).
constexpr auto kDataMode = fs::perms::owner_read | fs::perms::owner_write;
constexpr auto kPublicMode =
    fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read;

Status SaveBodyToCache(net::ClientResponse& reply, const fs::path& data_path, std::string_view url,
                       uint64_t max_bytes) {
  auto f = AtomicFile::Create(data_path, kDataMode);
  if (!f) return Fail(f.error());
  std::vector<char> buf(256 << 10);
  uint64_t total = 0;
  for (;;) {
    auto n = reply.Body().Read(buf.data(), buf.size());
    // On this and the other early returns, `f` goes out of scope and removes the partial file, so
    // a body cached earlier stays whole.
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    total += *n;
    // Checked before the write, so no more than max_bytes reach the disk. With a limit of 100,
    // reads of 60 and 40 bytes pass and one further byte fails the download.
    if (total > max_bytes) {
      return Failf("httpclient: download {}: body passes the limit of {} bytes",
                   net::RedactURL(url), max_bytes);
    }
    if (auto st = f->Write(buf.data(), *n); !st) return st;
  }
  return f->Commit();
}

// The kernel copies (sendfile), so a large body does not pass through this process again.
Status CopyFile(const fs::path& src, const fs::path& dst) {
  fs::path tmp = dst;
  tmp += ".tmp-" + RandomSuffix();
  std::error_code ec;
  auto discard = [&tmp] {
    std::error_code ignored;
    fs::remove(tmp, ignored);
  };
  if (!fs::copy_file(src, tmp, fs::copy_options::none, ec) || ec) {
    discard();
    return Failf("copy {} {}: {}", src.string(), tmp.string(), ec.message());
  }
  // The copy takes over the 0600 mode of the cached body. Widening it before the rename means the
  // destination never appears with the narrow mode.
  fs::permissions(tmp, kPublicMode, fs::perm_options::replace, ec);
  if (ec) {
    discard();
    return Failf("chmod {}: {}", tmp.string(), ec.message());
  }
  fs::rename(tmp, dst, ec);
  if (ec) {
    discard();
    return Failf("rename {} {}: {}", tmp.string(), dst.string(), ec.message());
  }
  return Ok();
}

Status SaveMeta(const fs::path& meta_path, const CacheMeta& meta) {
  json::Writer w;
  w.BeginObject();
  // Empty validators are left out; ReadMeta gives them back as empty strings.
  if (!meta.etag.empty()) w.Member("etag", meta.etag);
  if (!meta.last_modified.empty()) w.Member("last_modified", meta.last_modified);
  w.EndObject();
  auto text = w.Finish();
  if (!text) return Fail(text.error());
  auto f = AtomicFile::Create(meta_path, kPublicMode);
  if (!f) return Fail(f.error());
  if (auto st = f->Write(text->data(), text->size()); !st) return st;
  return f->Commit();
}

Status EnsureDir(const fs::path& dir, std::string_view what) {
  // A destination without a directory part, such as "app.bin", has an empty parent path; there is
  // nothing to create, and create_directories would fail on it.
  if (dir.empty()) return Ok();
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Failf("httpclient: ensure {} dir: mkdir {}: {}", what, dir.string(), ec.message());
  return Ok();
}

}  // namespace

// Asks the server with the validators stored for the URL. On 304 the cached body is copied to
// `dst`; on 2xx the new body replaces the cached one first and is then copied. The cache is thus
// written in full before the destination changes, and a failure in between leaves `dst` as it was.
// Other statuses fail at once, apart from one second request without validators.
Status Client::DownloadFile(const Context& parent, std::string_view url, const std::string& dst,
                            const std::string& cache_dir, uint64_t max_bytes) const {
  if (url.empty()) return Fail(Error::New("httpclient: empty url"));
  if (dst.empty()) return Fail(Error::New("httpclient: empty destination"));
  if (auto st = EnsureDir(cache_dir, "cache"); !st) return st;
  const fs::path dst_path(dst);
  if (auto st = EnsureDir(dst_path.parent_path(), "dest"); !st) return st;
  auto key = CacheKey(url);
  if (!key) return Fail(key.error());
  const fs::path data_path = fs::path(cache_dir) / (*key + ".data");
  const fs::path meta_path = fs::path(cache_dir) / (*key + ".meta");

  // SendOnce lifts the client's own time-out for downloads, so this deadline bounds the whole
  // call, including the body and a second request.
  auto scoped = parent.WithTimeout(kDownloadDefault);
  const Context& ctx = scoped.ctx;
  // Runs on every way out, since the function returns from many places.
  struct CancelAtEnd {
    std::function<void()> fn;
    ~CancelAtEnd() { fn(); }
  } cancel_at_end{scoped.cancel};

  // At most two rounds: both `continue` lines need sent_validators, and the second round sends
  // none.
  for (bool first_try = true;; first_try = false) {
    net::ClientRequest req;
    req.url = std::string(url);
    bool sent_validators = false;
    if (first_try) {
      bool invalid = false;
      auto meta = ReadMeta(meta_path, &invalid);
      if (invalid) (void)RemoveIfExists(meta_path);
      if (meta) {
        if (IsValidHeaderValue(meta->etag, kMaxETagBytes)) {
          req.headers.Set("If-None-Match", meta->etag);
          sent_validators = true;
        }
        if (IsValidHeaderValue(meta->last_modified, kMaxLastModifiedBytes)) {
          req.headers.Set("If-Modified-Since", meta->last_modified);
          sent_validators = true;
        }
        // Validators we cannot send must not linger beside a body they no longer describe.
        if (!sent_validators) (void)RemoveIfExists(meta_path);
      }
    }
    auto reply = impl_->SendOnce(ctx, std::move(req), true);
    if (!reply) return Fail(reply.error());
    const int status = reply->status;

    if (status == 304) {
      std::error_code ec;
      // fs::file_size gives the largest possible value on failure, so `ec` is looked at as well;
      // an unreadable size is then left to CopyFile to report.
      if (fs::exists(data_path, ec)) {
        // Kept under another bound, maybe: this call's bound holds for it too.
        if (fs::file_size(data_path, ec) > max_bytes && !ec) {
          return Failf("httpclient: download {}: cached body passes the limit of {} bytes",
                       net::RedactURL(url), max_bytes);
        }
        return CopyFile(data_path, dst_path);
      }
      if (sent_validators) {
        (void)RemoveIfExists(meta_path);
        // The metadata outlived its body, so the 304 is of no use; the next round asks for the
        // full body.
        continue;
      }
      return Failf("httpclient: 304 but cached file missing at {}", data_path.string());
    }
    if (Is2xx(status)) {
      // Refuses an oversized body before any of it is read: an announced 5000 against a limit of
      // 1000 fails here, and so does a number too large for 64 bits. A missing or non-numeric
      // length passes, and the count kept by SaveBodyToCache decides.
      const std::string announced = reply->headers.GetOr("Content-Length");
      uint64_t length = 0;
      const auto parsed =
          std::from_chars(announced.data(), announced.data() + announced.size(), length);
      if (!announced.empty() && (parsed.ec == std::errc::result_out_of_range ||
                                 (parsed.ec == std::errc() && length > max_bytes))) {
        return Failf(
            "httpclient: download {}: announced size {} bytes passes the limit of {} bytes",
            net::RedactURL(url), announced, max_bytes);
      }
      CacheMeta meta{reply->headers.GetOr("ETag"), reply->headers.GetOr("Last-Modified")};
      // The old validators describe the old body: drop them before it is replaced, so that a
      // failure half-way never pairs new data with old validators.
      if (auto st = RemoveIfExists(meta_path); !st) return st;
      if (auto st = SaveBodyToCache(*reply, data_path, url, max_bytes); !st) return st;
      // Written last, so metadata stands only beside a complete body. If the server sent no
      // validators none is stored, and the next call fetches the whole body again.
      if (!meta.etag.empty() || !meta.last_modified.empty()) {
        if (auto st = SaveMeta(meta_path, meta); !st) return st;
      }
      return CopyFile(data_path, dst_path);
    }
    // A server may answer 400 because of the stored validators themselves, so they are dropped and
    // the request is made once without them. A 400 to a plain request is final.
    if (status == 400 && sent_validators) {
      (void)RemoveIfExists(meta_path);
      continue;
    }
    return Failf("httpclient: download {}: status {}", net::RedactURL(url), status);
  }
}

Status InvalidateCache(const std::string& cache_dir, std::string_view url) {
  auto key = CacheKey(url);
  if (!key) return Fail(key.error());
  // The body goes first. If removing the metadata then fails, a later 304 finds no body, and
  // DownloadFile drops the metadata and fetches again.
  for (const char* ext : {".data", ".meta"}) {
    const fs::path p = fs::path(cache_dir) / (*key + ext);
    std::error_code ec;
    fs::remove(p, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) {
      return Failf("httpclient: invalidate {}: {}", p.string(), ec.message());
    }
  }
  return Ok();
}

// Prefers the ETag and falls back to the modification date; the result is empty when no metadata
// can be read. Damaged metadata is left in place here.
Result<std::string> CachedValidator(const std::string& cache_dir, std::string_view url) {
  auto key = CacheKey(url);
  if (!key) return Fail(key.error());
  auto meta = ReadMeta(fs::path(cache_dir) / (*key + ".meta"), nullptr);
  if (!meta) return std::string();
  return meta->etag.empty() ? meta->last_modified : meta->etag;
}

// ---------------------------------------------------------------------------------------------
// Prober

Prober::Prober(std::unique_ptr<net::Client> inner, ProxyFunc proxy)
    : inner_(std::move(inner)), proxy_(std::move(proxy)) {}

// An empty `proxy` stays empty, unlike in the Client constructor, which falls back to the
// environment's proxy; a probe must test exactly the path it was given.
std::unique_ptr<Prober> Prober::NewProbe(std::chrono::milliseconds timeout, ProxyFunc proxy,
                                         std::optional<TLSConfig> tls) {
  // A transport of its own: no connection of one probe is reused by a probe of another path.
  return std::unique_ptr<Prober>(
      new Prober(std::make_unique<net::Client>(TransportOptions(timeout, tls)), std::move(proxy)));
}

std::unique_ptr<Prober> Prober::NewProber(std::chrono::milliseconds timeout) {
  return std::unique_ptr<Prober>(new Prober(
      std::make_unique<net::Client>(TransportOptions(timeout, std::nullopt)), EnvironmentProxy()));
}

// A single attempt without the client's identifying headers, so a failing path shows at once and
// is not hidden by repeats.
Result<net::ClientResponse> Prober::Get(const Context& ctx, std::string_view url) const {
  net::ClientRequest req;
  req.url = std::string(url);
  if (auto st = ChooseProxy(proxy_, req); !st) return Fail(st.error());
  return inner_->Do(ctx, std::move(req));
}

// Only the arrival of a reply matters: a 500 counts as reachable, and so does a body that breaks
// off while being read. A failing proxy function counts as unreachable.
bool Prober::Reachable(const Context& ctx, std::string_view url) const {
  auto reply = Get(ctx, url);
  if (!reply) return false;
  std::array<char, 16 << 10> buf;
  for (;;) {
    auto n = reply->Body().Read(buf.data(), buf.size());
    if (!n || *n == 0) break;
  }
  return true;
}

}  // namespace corvalt::client::httpclient
