/*
 * Answers POST requests below "/agent/platform/" by calling the web application with the token of
 * the run they belong to. Route checks the service name against a fixed list, then finds the run
 * through the `worktreePath` query value, and only then lets anything go out. Listed services with
 * a URL builder are relayed by Forward; image search goes through FindImageSteps, which obtains an
 * upload URL, uploads the screenshot and asks for the coordinates, in that order. Requests share
 * the registry, logger and options, which the handling methods only read.
 */
#include "corvalt-agent/internal/platformproxy/platformproxy.h"

#include <charconv>
#include <chrono>
#include <cmath>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "corvalt-agent/internal/httpx/httpx.h"
#include "corvalt-agent/internal/webapp/client.h"
#include "corvalt-agent/internal/webapp/urls.h"
#include "foundation/json/json.h"
#include "foundation/json/nlohmann.h"
#include "foundation/net/envproxy.h"
#include "foundation/net/multipart.h"
#include "foundation/net/router.h"

namespace corvalt::agent::platformproxy {

namespace {

constexpr std::string_view kFindImage = "ocr/find-image";

using URLBuilder = std::string (*)(std::string_view base);

// The services a test step may call, by the exact name after "/agent/platform/". Image search
// has no builder: it is a sequence of its own.
const std::map<std::string, URLBuilder, std::less<>>& AllowList() {
  // A null builder is the mark for image search. Route tests for it before calling the builder, so
  // any further entry with null would run the image search as well.
  static const std::map<std::string, URLBuilder, std::less<>> kList = {
      {"ai/generate", &webapp::OlvioGenerateURL},
      {"ocr/text-points", &webapp::OCRTextPointsURL},
      {std::string(kFindImage), nullptr},
  };
  return kList;
}

// Form values as an image search reads them: a decimal integer, else the default.
int64_t IntOr(const std::optional<std::string>& text, int64_t fallback) {
  if (!text || text->empty()) return fallback;
  std::string_view s = *text;
  // from_chars takes a minus sign but no plus, so one plus is removed first. A digit must then
  // follow, or "+-5" would pass as -5.
  if (s.starts_with('+')) {
    s.remove_prefix(1);
    if (s.empty() || s.front() < '0' || s.front() > '9') return fallback;
  }
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text has to be used up: "40px" parses as 40 but stops at the "p", so the default is
  // returned. A number too large for 64 bits sets `ec` and ends the same way.
  if (ec != std::errc() || end != s.data() + s.size()) return fallback;
  return v;
}

// A floating-point number, else the default. Infinities and NaN count as unreadable: JSON has
// no way to carry them.
double FloatOr(const std::optional<std::string>& text, double fallback) {
  if (!text || text->empty()) return fallback;
  std::string_view s = *text;
  if (s.starts_with('+')) s.remove_prefix(1);
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars reads "inf" and "nan" without an error, so they need the explicit test.
  if (ec != std::errc() || end != s.data() + s.size() || !std::isfinite(v)) return fallback;
  return v;
}

// The constructor fills in the options left empty, so the other methods use them without a check.
// The route's callback holds `this`, so the object must stay at its address; NewHandler creates it
// in place on the heap.
class PlatformHandler final : public net::Handler {
 public:
  PlatformHandler(std::shared_ptr<const subtree::Registry> registry, log::Logger logger,
                  Options options)
      : registry_(std::move(registry)), logger_(std::move(logger)), options_(std::move(options)) {
    // Forward is the user of this client; image search sends through the client of the run's
    // context instead.
    if (!options_.http) {
      // No time-out of its own: each request's deadline bounds it.
      net::ClientOptions o;
      o.proxy = net::ProxyFromEnvironment();
      options_.http = std::make_shared<net::Client>(std::move(o));
    }
    if (!options_.now_ns) {
      options_.now_ns = [] {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
      };
    }
    (void)mux_.HandleFunc("POST /agent/platform/{service...}",
                          [this](net::Request& req, net::ResponseWriter& w) { Route(req, w); });
  }

  void Serve(net::Request& req, net::ResponseWriter& w) override { mux_.Serve(req, w); }

 private:
  void Route(net::Request& req, net::ResponseWriter& w) const {
    // The name is the whole rest of the path, slashes included, as "ocr/find-image" needs.
    const std::string service = req.PathValue("service");
    auto it = AllowList().find(service);
    if (it == AllowList().end()) {
      // The name comes from the caller and may be long, so at most 200 bytes of it are logged.
      logger_.Warn("platform proxy: service not allowlisted",
                   log::String("service", service.substr(0, 200)));
      net::WriteError(w, "unknown platform service", 404);
      return;
    }
    // A missing `worktreePath` is looked up as an empty text. RequireContext receives `w`, and
    // nothing is written here when it yields no context, so a second answer cannot follow its own.
    auto run = registry_->RequireContext(w, req.QueryValue("worktreePath").value_or(""));
    if (!run) return;
    if (it->second == nullptr) {
      FindImage(req, w, *run);
      return;
    }
    Forward(req, w, *run, it->second(run->WebappBaseURL));
  }

  void Forward(net::Request& req, net::ResponseWriter& w, const subtree::Context& run,
               const std::string& url) const {
    httpx::PassThrough call;
    call.method = "POST";
    call.url = url;
    // Body and content type go on unchanged and belong together: for a multipart body the type
    // carries the boundary, without which the parts cannot be separated.
    call.body = req.body;
    call.content_type = req.headers.GetOr("Content-Type");
    call.auth_token = run.AuthToken;
    call.skip_empty_reply_type = true;
    call.deadline = options_.deadline;
    call.create_failed_message = "platform proxy: failed to create request";
    call.request_failed_message = "platform proxy: request failed";
    // The callback refers to locals of this method, which is fine as long as it runs within
    // ForwardToWebapp below.
    call.before_send = [&] {
      logger_.Info("platform proxy: forwarding", log::String("url", url),
                   log::String("contentType", call.content_type),
                   log::Int("contentLength", req.content_length));
    };
    auto sent = httpx::ForwardToWebapp(*options_.http, logger_, call, w);
    // The reply has gone to the caller through `w` by now, so this only adds a log entry: a 404
    // gets one, a 302 does not.
    if (sent.answered && sent.status > 399) {
      logger_.Warn("platform proxy: upstream error", log::String("url", url),
                   log::Int("status", sent.status),
                   log::String("upstreamContentType", sent.content_type),
                   log::Int("bodyBytes", sent.copied.bytes));
    }
  }

  void FindImage(net::Request& req, net::ResponseWriter& w, const subtree::Context& run) const {
    // One deadline covers the whole search: time spent on the upload is no longer there for the
    // steps after it.
    auto deadline = Context::Background().WithTimeout(options_.deadline);
    Answer answer = FindImageSteps(deadline.ctx, req, run);
    deadline.cancel();
    if (answer.plain) {
      net::WriteError(w, answer.body, answer.status);
      return;
    }
    w.Header().Set("Content-Type", "application/json");
    w.WriteHeader(answer.status);
    (void)w.Write(answer.body);
  }

  // Since `plain` defaults to true, the short form {status, text} is an error of the agent's own.
  // The last return of FindImageSteps sets it to false to pass on the web application's JSON.
  struct Answer {
    int status = 0;
    std::string body;
    bool plain = true;  // an error text of the agent's own
  };

  // Stops at the first step that fails. Faults of the form give 400 or 413 before anything is
  // sent, and a failed exchange with the web application or the storage gives 502.
  Answer FindImageSteps(const Context& ctx, net::Request& req, const subtree::Context& run) const {
    net::MultipartLimits limits;
    limits.max_memory = options_.multipart_memory;
    limits.max_total = options_.multipart_max_body;
    limits.temp_dir = options_.temp_root;
    // The form removes its temporary files when it goes out of scope, on every path.
    auto form = net::ReadMultipartForm(req, limits);
    if (!form) {
      const int status = form.error().Is(net::kErrMultipartTooLarge) ? 413 : 400;
      return {status, "invalid multipart body: " + form.error().Message()};
    }
    auto value = [&](std::string_view name) -> std::optional<std::string> {
      // A value in the query hides the form field of the same name.
      if (auto q = req.QueryValue(name)) return q;
      return form->Value(name);
    };
    const std::string ref_image = value("refImage").value_or("");
    if (ref_image.empty()) return {400, "missing 'refImage' in multipart request"};
    const net::FormFile* file = form->File("ocrImageFile");
    if (file == nullptr)
      return {400, "missing 'ocrImageFile' (base screenshot) in multipart request"};
    auto screenshot = file->ReadAll();
    if (!screenshot) return {400, "reading base screenshot: " + screenshot.error().Message()};

    // The clock value sets repeated searches of one test case result apart. Tenant "acme", result
    // 12 and clock 5 give "acme/executions/12/ocr-base-5.png".
    const std::string storage_path = fmt::format("{}/executions/{}/ocr-base-{}.png", run.TenantID,
                                                 run.TestCaseResultID, options_.now_ns());
    constexpr std::string_view kPresignFailed = "ocr find-image: presigned-url fetch failed";
    if (!run.WebappClient) {
      logger_.Error(std::string(kPresignFailed));
      return {502, std::string(kPresignFailed)};
    }
    json::Writer list;
    // The request is a list even for one file, [{"path":"..."}], and the answer is a list too, of
    // which the first entry is used.
    list.BeginArray().BeginObject().Member("path", storage_path).EndObject().EndArray();
    nlohmann::json entries;
    auto presigned =
        run.WebappClient->Post(ctx, webapp::PresignedURL(run.WebappBaseURL), run.AuthToken,
                               list.Buffer(), webapp::IntoJSON(entries));
    // Stays empty on a transport error, an unsuccessful status or an answer of another shape, so
    // one test below covers them all. The checks run from left to right: entries[0] is touched
    // only once `entries` is known to be an array with something in it.
    std::string upload_url;
    if (presigned && presigned->IsSuccess() && entries.is_array() && !entries.empty() &&
        entries[0].is_object()) {
      auto u = entries[0].find("preSignedUrl");
      if (u != entries[0].end() && u->is_string()) upload_url = u->get<std::string>();
    }
    if (upload_url.empty()) {
      if (!presigned) {
        logger_.Error(std::string(kPresignFailed), log::Err(presigned.error()));
      } else {
        logger_.Error(std::string(kPresignFailed), log::Int("status", presigned->status_code));
      }
      return {502, std::string(kPresignFailed)};
    }
    std::string base_image_path;
    // A non-empty upload URL proves that entries[0] is an object. The search gets the path the web
    // application returned, not the one asked for; if it is missing, the text stays empty.
    if (auto p = entries[0].find("path"); p != entries[0].end() && p->is_string()) {
      base_image_path = p->get<std::string>();
    }

    constexpr std::string_view kUploadFailed = "ocr find-image: base screenshot upload failed";
    // The upload has to succeed before the search, which refers to the image by its path. The
    // bytes are moved out, so `screenshot` must not be used afterwards. The run's token is not
    // passed to this call.
    auto put = run.WebappClient->PutRaw(ctx, upload_url, "image/png", std::move(*screenshot));
    if (!put || !put->IsSuccess()) {
      if (!put) {
        logger_.Error(std::string(kUploadFailed), log::Err(put.error()));
      } else {
        logger_.Error(std::string(kUploadFailed), log::Int("status", put->status_code));
      }
      return {502, std::string(kUploadFailed)};
    }

    // An unreadable number falls back silently instead of failing the request: occurrence "two" is
    // sent as 1, threshold "nan" as 0.8.
    json::Writer body;
    body.BeginObject()
        .Member("baseImagePath", base_image_path)
        .Member("occurrence", IntOr(value("occurrence"), 1))
        .Member("refImage", ref_image)
        .Member("scale", IntOr(value("scale"), 40))
        .Member("testCaseResultId", run.TestCaseResultID)
        .Member("threshold", FloatOr(value("threshold"), 0.8))
        .EndObject();
    auto reply = run.WebappClient->Post(ctx, webapp::OCRFindImageURL(run.WebappBaseURL),
                                        run.AuthToken, body.Buffer());
    if (!reply) {
      logger_.Error("ocr find-image: find-image-coordinates request failed",
                    log::Err(reply.error()));
      return {502, "ocr find-image: upstream request failed"};
    }
    // Any reply is handed on with its own status, a 500 included; only the lack of a reply becomes
    // 502.
    return {reply->status_code, std::move(reply->body), false};
  }

  std::shared_ptr<const subtree::Registry> registry_;
  log::Logger logger_;
  Options options_;
  net::ServeMux mux_;
};

}  // namespace

std::shared_ptr<net::Handler> NewHandler(std::shared_ptr<const subtree::Registry> registry,
                                         const log::Logger& logger, Options options) {
  return std::make_shared<PlatformHandler>(std::move(registry), logger, std::move(options));
}

}  // namespace corvalt::agent::platformproxy
