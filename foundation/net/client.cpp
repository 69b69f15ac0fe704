/*
 * Sends HTTP requests through libcurl and hands back each response as soon as its header is
 * complete, with the body still to be read. Do builds a Transfer, which takes a curl handle from
 * the client's pool, configures it and drives it until the final header block is in; body reads
 * then drive the same transfer further. Curl's callbacks run inside that driving, on the caller's
 * own thread, and leave header fields, body bytes and errors in the Transfer. Finish returns the
 * handle to the pool at the end of the body, on a read error or on destruction, whichever comes
 * first. DNS answers and TLS sessions are shared between handles under locks, while open
 * connections belong to one handle.
 */
#include "foundation/net/client.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <deque>
#include <fstream>
#include <mutex>
#include <system_error>

#include "foundation/base/strings.h"
#include "foundation/net/internal/sockets.h"
#include "foundation/os/file.h"

namespace corvalt::net {

// The cause wrapped by TransferError when a connect fails with ECONNREFUSED, so that callers can
// test for it without comparing message texts.
const Error kErrConnectionRefused = Error::New("connection refused");
// Wraps kErrDeadlineExceeded, so a client timeout also counts as an exceeded deadline. It is built
// on the first call, which keeps it independent of the order in which globals of different files
// are initialised.
const Error& ErrClientTimeout() {
  static const Error err =
      Error::WrapWithMessage(kErrDeadlineExceeded, "context deadline exceeded (client timeout)");
  return err;
}

namespace {

constexpr long kMaxRedirects = 10;
// The longest single wait for socket activity; cancellation wakes the wait earlier.
constexpr auto kMaxPollWait = std::chrono::seconds(1);

// curl_global_init has to come before the handles are made and is not thread-safe in every
// libcurl, so clients created at the same time on several threads go through one call_once.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Accepts the visible ASCII characters except separators, and at least one of them. Bytes from
// 0x80 up fail whether char is signed or not: they are either negative or above 0x7f. Request
// methods are checked with it too, so "GET /x" is refused for its space and slash.
bool ValidHeaderName(std::string_view s) {
  static constexpr std::string_view kSeparators = "()<>@,;:\\\"/[]?={} \t";
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return c > 0x20 && c < 0x7f && kSeparators.find(c) == std::string_view::npos;
  });
}

// A line break in a value would start a new header line: "a\r\nX: b" would go out as two fields. A
// NUL would cut the value short in curl's C strings. The explicit length 3 is needed because the
// literal would otherwise end at its own NUL.
bool ValidHeaderValue(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// 304 is not in the list, so OnHeader takes a 304 block as the final response even when it carries
// a Location.
bool IsRedirect(long code) {
  return code == 300 || code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

struct UrlParts {
  std::string scheme, host, port, path;
};

// Splits a URL with curl's own parser, so that what we log and report is what curl used.
bool SplitUrl(std::string_view url, UrlParts* out, bool default_port) {
  // The handle and the strings got from it belong to curl: each part is copied and freed with
  // curl_free, and the handle is cleaned up on success and failure alike.
  CURLU* u = curl_url();
  if (!u) return false;
  // Schemes that curl does not support still parse, which lets Start name the scheme it refuses
  // instead of calling the URL invalid.
  bool ok = curl_url_set(u, CURLUPART_URL, std::string(url).c_str(),
                         CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS) == CURLUE_OK;
  auto get = [&](CURLUPart part, std::string* dst, unsigned flags) {
    char* v = nullptr;
    if (curl_url_get(u, part, &v, flags) == CURLUE_OK && v) {
      *dst = v;
      curl_free(v);
    }
  };
  if (ok) {
    get(CURLUPART_SCHEME, &out->scheme, 0);
    get(CURLUPART_HOST, &out->host, 0);
    get(CURLUPART_PORT, &out->port, default_port ? CURLU_DEFAULT_PORT : 0);
    get(CURLUPART_PATH, &out->path, 0);
  }
  curl_url_cleanup(u);
  return ok && !out->host.empty();
}

// version_num holds major, minor and patch in one byte each, so 0x080000 is 8.0.0. The library
// loaded at run time is asked, which may differ from the headers compiled against.
bool PriorKnowledgeReuseWorks() {
  static const bool works = curl_version_info(CURLVERSION_NOW)->version_num >= 0x080000;
  return works;
}

// Fits system messages into the middle of an error text: "Network is unreachable" becomes "network
// is unreachable". The cast matters because tolower is undefined for negative char values.
std::string LowerFirst(std::string s) {
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

}  // namespace

std::string RedactURL(std::string_view url) {
  UrlParts p;
  if (SplitUrl(url, &p, false)) {
    std::string out = p.scheme + "://" + p.host;
    if (!p.port.empty()) out += ":" + p.port;
    return out + p.path;
  }
  // For what curl cannot parse, the text is cut at the first "?" or "#", and what stands before an
  // "@" in the host part is removed. An "@" after the first slash belongs to the path and stays;
  // with no slash at all, npos compares greater than any position.
  std::string_view cut = url.substr(0, url.find_first_of("?#"));
  size_t sep = cut.find("://");
  if (sep != std::string_view::npos) {
    size_t at = cut.find('@', sep + 3);
    size_t slash = cut.find('/', sep + 3);
    if (at != std::string_view::npos && at < slash) {
      return std::string(cut.substr(0, sep + 3)) + std::string(cut.substr(at + 1));
    }
  }
  return std::string(cut);
}

// ---------------------------------------------------------------------------------------------
// Request bodies

RequestBody RequestBody::Bytes(std::string data) {
  RequestBody b;
  b.kind_ = Kind::kBytes;
  b.length_ = static_cast<int64_t>(data.size());
  b.data_ = std::move(data);
  return b;
}

RequestBody RequestBody::Stream(std::shared_ptr<BodyReader> reader, int64_t length) {
  RequestBody b;
  b.kind_ = Kind::kStream;
  b.reader_ = std::move(reader);
  // Any negative length is stored as -1, meaning unknown; Configure then sends the body without a
  // declared size.
  b.length_ = length < 0 ? -1 : length;
  return b;
}

namespace {

class FileReader final : public BodyReader {
 public:
  explicit FileReader(os::File in) : in_(std::move(in)) {}
  Result<size_t> Read(char* buf, size_t n) override {
    // A short count before an error is handed out as data; the error is reported by a later call
    // that gets nothing, since the stream's error flag stays set. Zero without that flag is the
    // end of the file.
    size_t got = std::fread(buf, 1, n, in_.get());
    if (got == 0 && std::ferror(in_.get())) {
      return Failf("read file: {}", std::generic_category().message(errno));
    }
    return got;
  }

 private:
  os::File in_;
};

}  // namespace

// The file's size becomes the declared length of the body. The result is a stream, so Rewind
// refuses it, and a redirect that needs the body again, such as a 307, fails.
Result<RequestBody> RequestBody::File(const std::filesystem::path& path) {
  auto in = os::OpenFile(path, "rb");
  if (!in) return Fail(in.error());
  std::error_code ec;
  auto size = std::filesystem::file_size(path, ec);
  if (ec) return Failf("stat {}: {}", path.string(), ec.message());
  return Stream(std::make_shared<FileReader>(std::move(*in)), static_cast<int64_t>(size));
}

Result<size_t> RequestBody::Read(char* buf, size_t n) {
  switch (kind_) {
    case Kind::kNone:
      return 0;
    case Kind::kBytes: {
      // With 10 bytes held and offset_ at 8, a read of 4 gives 2 and the next gives 0, which tells
      // curl that the body has ended.
      size_t k = std::min(n, data_.size() - offset_);
      std::memcpy(buf, data_.data() + offset_, k);
      offset_ += k;
      return k;
    }
    case Kind::kStream:
      return reader_->Read(buf, n);
  }
  return 0;
}

// Only a body held in memory, or none, can be sent twice; a reader has no way back to its start.
bool RequestBody::Rewind() {
  if (kind_ == Kind::kStream) return false;
  offset_ = 0;
  return true;
}

// ---------------------------------------------------------------------------------------------
// The client: a pool of transfer handles that share DNS answers and TLS sessions.

namespace {

// One easy handle driven by its own multi handle; the multi handle keeps the connections, so
// a handle taken from the pool for the same origin finds its connection still open.
struct Handle {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  std::string origin;

  Handle() : easy(curl_easy_init()) {
    // The multi handle makes a socket pair of its own to wake its waits, which no option
    // makes close-on-exec.
    internal::MarkNewSocketsCloseOnExec([this] { multi = curl_multi_init(); });
    // The limit is per handle, so a pool of 10 idle handles can keep up to 40 connections open.
    if (multi) curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, 4L);
  }
  // Finish has taken the easy handle off the multi handle before a Handle gets back to the pool,
  // so the two can be cleaned up one after the other here. Either may be null when creation
  // failed.
  ~Handle() {
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
};

}  // namespace

class Client::Impl {
 public:
  explicit Impl(ClientOptions options) : options_(std::move(options)) {
    GlobalInit();
    share_ = curl_share_init();
    // Transfers on different threads use the share at once, so the lock functions and their user
    // data are set before any data is shared. Without a share, requests still run, each handle
    // with its own DNS answers and sessions.
    if (share_) {
      curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &Impl::Lock);
      curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &Impl::Unlock);
      curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
      curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
      curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }
  }

  // Each Transfer holds a shared_ptr to this object, so by now none is running and every handle
  // still alive is in idle_.
  ~Impl() {
    idle_.clear();  // easy handles go before the share they use
    if (share_) curl_share_cleanup(share_);
  }

  const ClientOptions& options() const { return options_; }
  CURLSH* share() const { return share_; }

  std::unique_ptr<Handle> Acquire(const std::string& origin) {
    {
      std::lock_guard lock(pool_mu_);
      // Prefer the most recently used handle that talked to this origin.
      for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
        if ((*it)->origin == origin) {
          auto h = std::move(*it);
          // A reverse iterator's base() points one element past the one it refers to, so the
          // iterator is advanced first to erase the element just moved from, not its neighbour.
          idle_.erase(std::next(it).base());
          return h;
        }
      }
      // No handle has talked to this origin: the latest idle one is used rather than a new one. It
      // keeps its connections to other origins, and Start relabels it with the new origin.
      if (!idle_.empty()) {
        auto h = std::move(idle_.back());
        idle_.pop_back();
        return h;
      }
    }
    auto h = std::make_unique<Handle>();
    if (!h->multi || !h->easy) return nullptr;
    return h;
  }

  void Release(std::unique_ptr<Handle> h) {
    // Declared before the lock, so it is destroyed after the lock is released: closing the evicted
    // handle's connections does not hold up other threads at the pool.
    std::unique_ptr<Handle> evicted;
    std::lock_guard lock(pool_mu_);
    idle_.push_back(std::move(h));
    // The oldest handle leaves first: with a limit of 2, releasing a third evicts the front one. A
    // limit of 0 still keeps one handle.
    if (idle_.size() > std::max<size_t>(options_.max_idle_transfers, 1)) {
      evicted = std::move(idle_.front());
      idle_.pop_front();
    }
  }

 private:
  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* userptr) {
    // Each kind of shared data has its own mutex, so a DNS lookup does not wait for the TLS
    // session cache. Shared and exclusive access are both taken as exclusive.
    static_cast<Impl*>(userptr)->share_mu_[data % kLocks].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* userptr) {
    static_cast<Impl*>(userptr)->share_mu_[data % kLocks].unlock();
  }

  static constexpr int kLocks = CURL_LOCK_DATA_LAST;
  ClientOptions options_;
  CURLSH* share_ = nullptr;
  std::array<std::mutex, kLocks> share_mu_;
  std::mutex pool_mu_;
  std::deque<std::unique_ptr<Handle>> idle_;
};

// ---------------------------------------------------------------------------------------------
// One exchange: set up, driven until the header arrives, then driven by body reads.

class ClientResponse::Transfer final : public BodyReader {
 public:
  Transfer(std::shared_ptr<Client::Impl> client, Context ctx, ClientRequest req)
      : client_(std::move(client)), ctx_(std::move(ctx)), req_(std::move(req)) {
    // TransferError takes an empty buffer as a sign that curl gave no detail and uses the generic
    // text for the code instead.
    errbuf_[0] = '\0';
  }

  ~Transfer() override { Finish(); }

  Status Start();
  Result<size_t> Read(char* buf, size_t n) override;

  int status = 0;
  std::string proto;
  std::string url;
  Headers headers;
  Headers trailers;

 private:
  Status Configure();
  Status Drive(bool (Transfer::*ready)() const);
  // done_ is part of both conditions, because a transfer that ends early would otherwise keep
  // Drive waiting for a header or bytes that never come.
  bool HeaderReady() const { return header_done_ || done_; }
  bool BodyReady() const { return buf_off_ < buf_.size() || done_; }
  Error TransferError(CURLcode code) const;
  void Finish();

  static size_t OnHeader(char* data, size_t size, size_t n, void* self);
  static size_t OnWrite(char* data, size_t size, size_t n, void* self);
  static size_t OnRead(char* data, size_t size, size_t n, void* self);
  static int OnSeek(void* self, curl_off_t offset, int origin);

  // Keeps the pool and the share alive for a response that outlives its Client.
  std::shared_ptr<Client::Impl> client_;
  Context ctx_;
  ClientRequest req_;
  // Set from Start until Finish; null means that there is nothing left to give back.
  std::unique_ptr<Handle> handle_;
  bool added_ = false;
  // Curl does not copy these lists, so they must live as long as the transfer uses them; Finish
  // takes them off the handle before freeing them.
  curl_slist* header_list_ = nullptr;
  curl_slist* connect_to_list_ = nullptr;
  std::unique_ptr<Context::Callback> wake_on_cancel_;
  // Covers the whole exchange from Start, body reads included, not just the wait for the header.
  std::optional<SteadyTime> timeout_at_;
  bool follow_ = true;
  char errbuf_[CURL_ERROR_SIZE];

  Headers block_;  // header block being received
  bool block_is_redirect_ = false;
  // Rewinds of the request body that followed redirects may make; every other rewind is curl
  // resending the request on a fresh connection after a reused one died without a reply, which
  // a write must never do behind the caller's back (it may have reached the server).
  int redirect_rewinds_ = 0;
  // Tells TransferError which of two causes lies behind the same curl code: a resend refused by
  // OnSeek, or a redirect whose body could not be rewound.
  bool resend_refused_ = false;
  bool header_done_ = false;  // the final response's header block is complete
  std::string buf_;           // body bytes received and not yet read
  size_t buf_off_ = 0;
  bool done_ = false;
  CURLcode result_ = CURLE_OK;
  std::optional<Error> body_error_;  // the request body failed to read
  std::optional<Error> error_;       // sticky failure of this exchange
};

namespace {

// curl's connections are opened close-on-exec, so that a program started meanwhile does not
// inherit them.
curl_socket_t OpenCloseOnExecSocket(void*, curlsocktype purpose, curl_sockaddr* address) {
  // Returning CURL_SOCKET_BAD makes curl give up this connection attempt, both for an unexpected
  // purpose and when the socket cannot be opened.
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKET_BAD;
  boost::system::error_code ec;
  auto fd = internal::OpenSocket(address->family, address->socktype, address->protocol, ec);
  return ec ? CURL_SOCKET_BAD : static_cast<curl_socket_t>(fd);
}

}  // namespace

Status ClientResponse::Transfer::Configure() {
  const ClientOptions& o = client_->options();
  CURL* e = handle_->easy;
  // A pooled handle still has the options of its last request. The reset drops them but keeps live
  // connections, which is what the pool is for.
  curl_easy_reset(e);
  // curl_easy_setopt is variadic and converts nothing, so callers must pass exactly the type an
  // option expects: long for numbers and flags, curl_off_t for the _LARGE ones. A plain int would
  // be read wrongly where long is wider.
  auto set = [&](CURLoption opt, auto value) -> Status {
    CURLcode rc = curl_easy_setopt(e, opt, value);
    if (rc != CURLE_OK) return Failf("configure request: {}", curl_easy_strerror(rc));
    return Ok();
  };
  // Names, values and the method are copied into the request as they are, so they are checked
  // before any option is set.
  for (const auto& h : req_.headers) {
    if (!ValidHeaderName(h.name)) return Failf("invalid header field name {}", Quote(h.name));
    if (!ValidHeaderValue(h.value)) return Failf("invalid header field value for {}", h.name);
  }
  if (!ValidHeaderName(req_.method)) return Failf("invalid method {}", Quote(req_.method));

  Status st = Ok();
  // Remembers the first failure only; later options are still applied, but Start gives up on the
  // returned status before anything is sent.
  auto chain = [&](Status s) {
    if (st && !s) st = s;
  };
  chain(set(CURLOPT_URL, req_.url.c_str()));
  chain(set(CURLOPT_ERRORBUFFER, errbuf_));
  chain(set(CURLOPT_NOSIGNAL, 1L));
  chain(set(CURLOPT_SHARE, client_->share()));
  chain(set(CURLOPT_OPENSOCKETFUNCTION, &OpenCloseOnExecSocket));
  chain(set(CURLOPT_PROTOCOLS_STR, "http,https"));
  // A request can narrow what redirects may lead to, for example to "https", so that it is not
  // carried on over plain http.
  chain(set(CURLOPT_REDIR_PROTOCOLS_STR,
            req_.redirect_protocols ? req_.redirect_protocols->c_str() : "http,https"));
  // Kept in a field because OnHeader needs it: a 302 is passed over when redirects are followed,
  // and is the final response when they are not.
  follow_ = req_.follow_redirects.value_or(o.follow_redirects);
  chain(set(CURLOPT_FOLLOWLOCATION, follow_ ? 1L : 0L));
  chain(set(CURLOPT_MAXREDIRS, kMaxRedirects));
  chain(set(CURLOPT_PATH_AS_IS, 1L));
  // The body is delivered as the server encoded it, so it still matches the Content-Encoding and
  // Content-Length fields that the caller sees.
  chain(set(CURLOPT_HTTP_CONTENT_DECODING, 0L));
  // Otherwise a proxy's "200" reply to CONNECT would reach OnHeader and be taken for the final
  // response.
  chain(set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L));
  chain(set(CURLOPT_TCP_KEEPALIVE, 1L));
  chain(set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(o.connect_timeout.count())));
  chain(set(CURLOPT_MAXAGE_CONN, static_cast<long>(o.idle_timeout.count())));
  // Proxies come only from the caller: "" also stops curl from reading proxy variables.
  std::string proxy = req_.proxy ? *req_.proxy : (o.proxy ? o.proxy(req_.url) : std::string());
  chain(set(CURLOPT_PROXY, proxy.c_str()));
  chain(set(CURLOPT_NOPROXY, ""));
  if (!o.ca_file.empty()) chain(set(CURLOPT_CAINFO, o.ca_file.c_str()));
  if (!o.connect_to.empty()) {
    for (const auto& e : o.connect_to) {
      curl_slist* l = curl_slist_append(connect_to_list_, e.c_str());
      if (l) connect_to_list_ = l;
    }
    chain(set(CURLOPT_CONNECT_TO, connect_to_list_));
  }
  if (o.insecure_skip_verify) {
    chain(set(CURLOPT_SSL_VERIFYPEER, 0L));
    chain(set(CURLOPT_SSL_VERIFYHOST, 0L));
    chain(set(CURLOPT_PROXY_SSL_VERIFYPEER, 0L));
    chain(set(CURLOPT_PROXY_SSL_VERIFYHOST, 0L));
  }
  switch (req_.version.value_or(o.version)) {
    case HttpVersion::kAuto:
      // HTTP/2 is negotiated over TLS only; plain http stays with HTTP/1.1.
      chain(set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS)));
      break;
    case HttpVersion::kHttp1:
      chain(set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1)));
      break;
    case HttpVersion::kHttp2PriorKnowledge:
      chain(set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE)));
      if (!PriorKnowledgeReuseWorks()) {
        // Before 8.0 libcurl broke a reused prior-knowledge connection ("Error in the HTTP2
        // framing layer" on the second request), so each such request gets its own.
        chain(set(CURLOPT_FRESH_CONNECT, 1L));
        chain(set(CURLOPT_FORBID_REUSE, 1L));
      }
      break;
  }
  chain(set(CURLOPT_HEADERFUNCTION, &Transfer::OnHeader));
  chain(set(CURLOPT_HEADERDATA, this));
  chain(set(CURLOPT_WRITEFUNCTION, &Transfer::OnWrite));
  chain(set(CURLOPT_WRITEDATA, this));

  // Method and body. POST goes through curl's POST so that 301/302/303 turn it into a GET as
  // browsers and other clients do; other methods with a body are uploads under their name.
  const std::string& m = req_.method;
  bool has_body = !req_.body.Empty();
  bool chunked_post = false;
  if (m == "HEAD") {
    // Also tells curl not to wait for a body, though the reply may declare a Content-Length.
    chain(set(CURLOPT_NOBODY, 1L));
  } else if (!has_body && m == "GET") {
    chain(set(CURLOPT_HTTPGET, 1L));
  } else if (!has_body && (m == "POST" || m == "PUT" || m == "PATCH")) {
    // An empty POST of size 0 makes curl send "Content-Length: 0", which servers may expect for
    // these methods. PUT and PATCH borrow it and put their own name on it.
    chain(set(CURLOPT_POSTFIELDS, ""));
    chain(set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0)));
    if (m != "POST") chain(set(CURLOPT_CUSTOMREQUEST, m.c_str()));
  } else if (!has_body) {
    chain(set(CURLOPT_CUSTOMREQUEST, m.c_str()));
  } else {
    chain(set(CURLOPT_READFUNCTION, &Transfer::OnRead));
    chain(set(CURLOPT_READDATA, this));
    chain(set(CURLOPT_SEEKFUNCTION, &Transfer::OnSeek));
    chain(set(CURLOPT_SEEKDATA, this));
    int64_t len = req_.body.Length();
    if (m == "POST") {
      chain(set(CURLOPT_POST, 1L));
      chain(set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(len)));
      // A POST of unknown length gets its Transfer-Encoding field below. For an upload the size is
      // simply left unset, and curl picks the framing itself.
      chunked_post = len < 0;
    } else {
      chain(set(CURLOPT_UPLOAD, 1L));
      if (len >= 0) chain(set(CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(len)));
      if (m != "PUT") chain(set(CURLOPT_CUSTOMREQUEST, m.c_str()));
    }
  }

  // Header fields. curl computes the framing itself; "Expect:" and "Accept:" switch off the
  // fields it would otherwise add on its own.
  auto add = [&](const std::string& line) {
    curl_slist* l = curl_slist_append(header_list_, line.c_str());
    if (l) header_list_ = l;
  };
  for (const auto& h : req_.headers) {
    // A caller's own framing fields could contradict the body that is really sent, so they are
    // dropped without an error.
    if (EqualFold(h.name, "Content-Length") || EqualFold(h.name, "Transfer-Encoding") ||
        EqualFold(h.name, "Expect")) {
      continue;
    }
    // To curl, "X-A:" means removing the field, while "X-A;" sends it with an empty value.
    add(h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
  }
  add("Expect:");
  if (!req_.headers.Has("Accept")) add("Accept:");
  if (chunked_post) add("Transfer-Encoding: chunked");
  // curl would label a POST as a form; a request without a type goes without one.
  if (m == "POST" && !req_.headers.Has("Content-Type")) add("Content-Type:");
  if (!req_.headers.Has("User-Agent") && !o.user_agent.empty()) {
    chain(set(CURLOPT_USERAGENT, o.user_agent.c_str()));
  }
  chain(set(CURLOPT_HTTPHEADER, header_list_));
  return st;
}

Status ClientResponse::Transfer::Start() {
  if (auto err = ctx_.Err()) return Fail(*err);
  UrlParts parts;
  if (!SplitUrl(req_.url, &parts, true)) {
    return Failf("parse url {}: invalid URL", Quote(RedactURL(req_.url)));
  }
  if (parts.scheme != "http" && parts.scheme != "https") {
    return Failf("unsupported protocol scheme {}", Quote(parts.scheme));
  }
  // From here on any early return is cleaned up by the destructor, whose Finish gives the handle
  // back.
  handle_ = client_->Acquire(parts.scheme + "://" + parts.host + ":" + parts.port);
  if (!handle_) return Failf("create transfer: out of memory");
  handle_->origin = parts.scheme + "://" + parts.host + ":" + parts.port;
  if (auto st = Configure(); !st) return st;
  auto timeout = req_.timeout.value_or(client_->options().timeout);
  // Zero or a negative timeout means no limit of its own; the context's deadline still applies.
  if (timeout.count() > 0) timeout_at_ = SteadyClock::now() + timeout;
  CURLM* multi = handle_->multi;
  // curl_multi_wakeup may be called from another thread. If no wait is in progress the next one
  // returns at once, so a cancellation between Drive's check and its poll is not lost.
  wake_on_cancel_ = ctx_.OnCancel([multi] { curl_multi_wakeup(multi); });
  if (curl_multi_add_handle(multi, handle_->easy) != CURLM_OK) {
    return Failf("start request: cannot add transfer");
  }
  added_ = true;
  if (auto st = Drive(&Transfer::HeaderReady); !st) return st;
  // A failure after the header arrived belongs to the body: the caller sees the response and
  // the error on reading.
  if (done_ && result_ != CURLE_OK && !header_done_) return Fail(TransferError(result_));

  CURL* e = handle_->easy;
  long code = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &code);
  status = static_cast<int>(code);
  long version = 0;
  curl_easy_getinfo(e, CURLINFO_HTTP_VERSION, &version);
  proto = version == CURL_HTTP_VERSION_2_0   ? "HTTP/2.0"
          : version == CURL_HTTP_VERSION_1_0 ? "HTTP/1.0"
          : version == CURL_HTTP_VERSION_3   ? "HTTP/3.0"
                                             : "HTTP/1.1";
  char* effective = nullptr;
  curl_easy_getinfo(e, CURLINFO_EFFECTIVE_URL, &effective);
  // The effective URL is the one reached after redirects. Its memory belongs to curl, hence the
  // copy.
  url = effective ? effective : req_.url;
  headers = block_;
  return Ok();
}

// Alternates between letting curl work and waiting for its sockets until the given condition
// holds. Cancellation and the timeout are checked on each round, but not when the condition
// already holds: bytes in the buffer can be read after the deadline.
Status ClientResponse::Transfer::Drive(bool (Transfer::*ready)() const) {
  CURLM* multi = handle_->multi;
  while (!(this->*ready)()) {
    if (auto err = ctx_.Err()) return Fail(*err);
    if (timeout_at_ && SteadyClock::now() >= *timeout_at_) return Fail(ErrClientTimeout());
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi, &running);
    if (mc != CURLM_OK) return Failf("drive request: {}", curl_multi_strerror(mc));
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
      if (msg->msg == CURLMSG_DONE) {
        done_ = true;
        result_ = msg->data.result;
      }
    }
    // Checked again before waiting, because the work just done may have brought what was needed,
    // and the poll could then block for up to a second for nothing.
    if ((this->*ready)()) break;
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(kMaxPollWait);
    auto now = SteadyClock::now();
    if (auto left = ctx_.Remaining()) {
      // Rounding up avoids a busy loop: 0.4 ms left becomes a wait of 1 ms, not of 0. A time
      // already past gives a negative wait, which is raised to 0 below so that the next round
      // reports it.
      wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(*left));
    }
    if (timeout_at_) {
      wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(*timeout_at_ - now));
    }
    wait = std::max(wait, std::chrono::milliseconds(0));
    mc = curl_multi_poll(multi, nullptr, 0, static_cast<int>(wait.count()), nullptr);
    if (mc != CURLM_OK) return Failf("drive request: {}", curl_multi_strerror(mc));
  }
  return Ok();
}

Result<size_t> ClientResponse::Transfer::Read(char* buf, size_t n) {
  // Once a read has failed, each later one returns the same error, as the handle is already gone.
  if (error_) return Fail(*error_);
  if (n == 0) return 0;
  if (buf_off_ >= buf_.size() && !done_) {
    if (auto st = Drive(&Transfer::BodyReady); !st) {
      error_ = st.error();
      Finish();
      return Fail(*error_);
    }
  }
  // Received bytes are handed out before the transfer's result is looked at, so a connection that
  // breaks midway still yields what came before the break.
  if (buf_off_ < buf_.size()) {
    size_t k = std::min(n, buf_.size() - buf_off_);
    std::memcpy(buf, buf_.data() + buf_off_, k);
    buf_off_ += k;
    if (buf_off_ == buf_.size()) {
      buf_.clear();
      buf_off_ = 0;
    }
    return k;
  }
  if (result_ != CURLE_OK) {
    // Built before Finish, because TransferError reads the system's error number from the handle.
    error_ = TransferError(result_);
    Finish();
    return Fail(*error_);
  }
  // The end of the body frees the handle for the next request without waiting for the response to
  // be destroyed. Further reads find done_ set and return 0 again.
  Finish();
  return 0;
}

void ClientResponse::Transfer::Finish() {
  // Makes repeated calls harmless: Read may have finished the exchange before the destructor does.
  if (!handle_) return;
  // The callback holds a bare pointer to the multi handle, so it goes before the handle returns to
  // the pool, where another request may take it or an eviction destroy it.
  wake_on_cancel_.reset();
  // Removing a transfer that has not completed aborts it and closes its connection.
  if (added_) curl_multi_remove_handle(handle_->multi, handle_->easy);
  added_ = false;
  curl_easy_setopt(handle_->easy, CURLOPT_HTTPHEADER, nullptr);
  curl_slist_free_all(header_list_);
  header_list_ = nullptr;
  if (connect_to_list_) {
    curl_easy_setopt(handle_->easy, CURLOPT_CONNECT_TO, nullptr);
    curl_slist_free_all(connect_to_list_);
    connect_to_list_ = nullptr;
  }
  client_->Release(std::move(handle_));
}

Error ClientResponse::Transfer::TransferError(CURLcode code) const {
  // Comes first because curl's own code would only say that a callback aborted the transfer, not
  // why the body could not be read.
  if (body_error_) return Error::Wrap(*body_error_, "read request body");
  std::string detail = errbuf_[0] ? std::string(errbuf_) : curl_easy_strerror(code);
  UrlParts parts;
  SplitUrl(req_.url, &parts, true);
  std::string hostport = parts.host + ":" + parts.port;
  long os_errno = 0;
  if (handle_) curl_easy_getinfo(handle_->easy, CURLINFO_OS_ERRNO, &os_errno);
  switch (code) {
    case CURLE_COULDNT_CONNECT:
      if (os_errno == ECONNREFUSED) {
        return Error::WrapWithMessage(
            kErrConnectionRefused,
            fmt::format("dial tcp {}: connect: connection refused", hostport));
      }
      if (os_errno != 0) {
        return Error::New(
            fmt::format("dial tcp {}: connect: {}", hostport,
                        LowerFirst(std::generic_category().message(static_cast<int>(os_errno)))));
      }
      return Error::New(fmt::format("dial tcp {}: {}", hostport, LowerFirst(detail)));
    case CURLE_COULDNT_RESOLVE_HOST:
      return Error::New(fmt::format("dial tcp: lookup {}: no such host", parts.host));
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_PROXY:
      return Error::New(fmt::format("proxyconnect tcp: {}", LowerFirst(detail)));
    // No total timeout is set on the curl handle, only one for connecting, so this is reported as
    // a failed dial. It wraps ErrClientTimeout, like the timeout found by Drive.
    case CURLE_OPERATION_TIMEDOUT:
      return Error::WrapWithMessage(ErrClientTimeout(),
                                    fmt::format("dial tcp {}: i/o timeout", hostport));
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
      return Error::New(fmt::format("tls: failed to verify certificate: {}", detail));
    case CURLE_SSL_CONNECT_ERROR:
      return Error::New(fmt::format("tls handshake: {}", detail));
    case CURLE_TOO_MANY_REDIRECTS:
      return Error::New(fmt::format("stopped after {} redirects", kMaxRedirects));
    case CURLE_GOT_NOTHING:
      return Error::New("EOF: server closed the connection without a response");
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
    case CURLE_HTTP2_STREAM:
    case CURLE_HTTP2:
      return Error::New(fmt::format("unexpected EOF: {}", detail));
    case CURLE_SEND_FAIL_REWIND:
      if (resend_refused_) {
        return Error::New(
            "EOF: server closed a reused connection without a response (request not resent)");
      }
      return Error::New("redirect needs the request body again, but it was a stream");
    default:
      return Error::New(detail);
  }
}

// Curl calls this once per header line, for every response of the exchange: interim ones,
// redirects, the final one and its trailers. Returning less than the full size would abort the
// transfer.
size_t ClientResponse::Transfer::OnHeader(char* data, size_t size, size_t n, void* self_ptr) {
  auto* self = static_cast<Transfer*>(self_ptr);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (self->header_done_) {
    // Fields after the final header block are trailers.
    size_t colon = line.find(':');
    if (colon != std::string_view::npos && colon > 0) {
      self->trailers.Add(std::string(line.substr(0, colon)),
                         std::string(TrimSpace(line.substr(colon + 1))));
    }
    return size * n;
  }
  // A status line starts a new response, so fields of an earlier 1xx or redirect do not leak into
  // the next one.
  if (line.substr(0, 5) == "HTTP/") {
    self->block_.Clear();
    return size * n;
  }
  // The blank line ends a block and decides what it was. In the sequence 100, 302 with Location,
  // 200, the 100 is below 200 and the 302 is followed, so only the 200 sets header_done_. If
  // redirects are not followed, the 302 does.
  if (line.empty()) {
    long code = 0;
    curl_easy_getinfo(self->handle_->easy, CURLINFO_RESPONSE_CODE, &code);
    self->block_is_redirect_ = self->follow_ && IsRedirect(code) && self->block_.Has("Location");
    if (self->block_is_redirect_) ++self->redirect_rewinds_;
    if (code >= 200 && !self->block_is_redirect_) self->header_done_ = true;
    return size * n;
  }
  // Tested before the search for a colon, since a continuation may contain one. After "X-A: one",
  // the line "  two" turns the last field into "one two".
  if ((line.front() == ' ' || line.front() == '\t') && !self->block_.Empty()) {
    // An obsolete folded line continues the previous field.
    auto fields = self->block_.Fields();
    Headers rebuilt;
    for (size_t i = 0; i + 1 < fields.size(); ++i) rebuilt.Add(fields[i].name, fields[i].value);
    rebuilt.Add(fields.back().name, fields.back().value + " " + std::string(TrimSpace(line)));
    self->block_ = std::move(rebuilt);
    return size * n;
  }
  size_t colon = line.find(':');
  if (colon != std::string_view::npos && colon > 0) {
    self->block_.Add(std::string(line.substr(0, colon)),
                     std::string(TrimSpace(line.substr(colon + 1))));
  }
  return size * n;
}

size_t ClientResponse::Transfer::OnWrite(char* data, size_t size, size_t n, void* self_ptr) {
  auto* self = static_cast<Transfer*>(self_ptr);
  // The bytes are reported as consumed although they are dropped; any other count would make curl
  // fail the transfer.
  if (!self->header_done_ && self->block_is_redirect_) return size * n;  // body of a redirect
  self->header_done_ = true;
  self->buf_.append(data, size * n);
  return size * n;
}

size_t ClientResponse::Transfer::OnRead(char* data, size_t size, size_t n, void* self_ptr) {
  auto* self = static_cast<Transfer*>(self_ptr);
  auto got = self->req_.body.Read(data, size * n);
  if (!got) {
    self->body_error_ = got.error();
    // Makes curl stop the transfer instead of sending a shortened body as if it were complete.
    return CURL_READFUNC_ABORT;
  }
  return *got;
}

int ClientResponse::Transfer::OnSeek(void* self_ptr, curl_off_t offset, int origin) {
  auto* self = static_cast<Transfer*>(self_ptr);
  // For a 307 to a POST, OnHeader has raised the count to 1, so the rewind is allowed and uses it
  // up. When a reused connection dies before any reply the count is still 0, and the resend is
  // refused.
  if (self->redirect_rewinds_ == 0) {
    self->resend_refused_ = true;
    return CURL_SEEKFUNC_FAIL;
  }
  --self->redirect_rewinds_;
  // Only a return to the very start can be served, and only by a body that Rewind accepts.
  if (offset == 0 && origin == SEEK_SET && self->req_.body.Rewind()) return CURL_SEEKFUNC_OK;
  return CURL_SEEKFUNC_CANTSEEK;
}

// ---------------------------------------------------------------------------------------------

ClientResponse::ClientResponse(std::unique_ptr<Transfer> transfer)
    : transfer_(std::move(transfer)) {
  // Copied once, as these are settled when Start returns. Trailers are not: they arrive after the
  // body.
  status = transfer_->status;
  proto = transfer_->proto;
  headers = transfer_->headers;
  url = transfer_->url;
}

ClientResponse::ClientResponse(ClientResponse&&) noexcept = default;
ClientResponse& ClientResponse::operator=(ClientResponse&&) noexcept = default;
ClientResponse::~ClientResponse() = default;

// The reader lives in the Transfer on the heap, so the reference stays valid when the response is
// moved, but not after it is destroyed.
BodyReader& ClientResponse::Body() { return *transfer_; }

Result<std::string> ClientResponse::ReadBody(size_t limit) {
  auto body = transfer_->ReadAll(limit);
  // Only the message changes, to name the limit; the original error stays wrapped, and other
  // errors pass through as they are.
  if (!body && body.error().Is(kErrBodyTooLarge)) {
    return Fail(Error::WrapWithMessage(
        body.error(), fmt::format("http: response body larger than {} bytes", limit)));
  }
  return body;
}

// Complete only once the body has been read to its end; before that it may be empty.
const Headers& ClientResponse::Trailers() const { return transfer_->trailers; }

Client::Client(ClientOptions options) : impl_(std::make_shared<Impl>(std::move(options))) {}
Client::~Client() = default;

const ClientOptions& Client::Options() const { return impl_->options(); }

Result<ClientResponse> Client::Do(const Context& ctx, ClientRequest req) {
  auto t = std::make_unique<ClientResponse::Transfer>(impl_, ctx, std::move(req));
  // On failure the Transfer is destroyed here, which returns its handle to the pool.
  if (auto st = t->Start(); !st) return Fail(st.error());
  return ClientResponse(std::move(t));
}

// Reads the whole body before returning, so the handle is back in the pool by then. A body over
// the limit is given up: destroying the response aborts a transfer that has not completed and
// closes its connection.
Result<Client::Buffered> Client::DoBuffered(const Context& ctx, ClientRequest req, size_t limit) {
  auto resp = Do(ctx, std::move(req));
  if (!resp) return Fail(resp.error());
  auto body = resp->ReadBody(limit);
  if (!body) return Fail(Error::Wrap(body.error(), "read response body"));
  return Buffered{resp->status, resp->proto, resp->headers, std::move(*body)};
}

}  // namespace corvalt::net
