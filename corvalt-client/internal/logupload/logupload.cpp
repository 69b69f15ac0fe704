#include "corvalt-client/internal/logupload/logupload.h"

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "corvalt-client/internal/httpclient/httpclient.h"
#include "corvalt-client/internal/identity/identity.h"
#include "corvalt-client/internal/mode/mode.h"
#include "corvalt-client/internal/webapp/webapp.h"

namespace corvalt::client::logupload {

namespace fs = std::filesystem;

const Error kErrNoPresigned = Error::New("presigned upload unavailable");
const Error kErrTooLarge = Error::New("upload rejected: body too large");

namespace {

Error Wrapf(const Error& sentinel, const std::string& detail) {
  return Error::WrapWithMessage(sentinel, fmt::format("{}: {}", sentinel.Message(), detail));
}

}  // namespace

Error Classify(const Error& err, bool limit_ran_out) {
  const auto too_large = [&] { return Wrapf(kErrTooLarge, err.Message()); };
  if (err.Is(webapp::kErrUnauthorized) || httpclient::IsStatus(err, 403)) return err;
  if (httpclient::IsStatus(err, 404)) return err;
  if (httpclient::IsStatus(err, 413) || httpclient::IsStatus(err, 502) ||
      httpclient::IsStatus(err, 504)) {
    return too_large();
  }
  if (limit_ran_out || err.Is(kErrDeadlineExceeded)) return too_large();
  if (err.As<httpclient::StatusError>() == nullptr) return too_large();
  return err;
}

namespace {

Options WithDefaults(Options options) {
  if (!options.now) options.now = [] { return std::chrono::system_clock::now(); };
  return options;
}

}  // namespace

Module::Module(ModuleDeps deps, Options options)
    : opts_(WithDefaults(std::move(options))),
      log_(std::move(deps.log)),
      logs_dir_(datadir::Resolve(deps.cfg.DataDir).LogsDir),
      collector_(std::make_unique<Collector>(deps.cfg, log_, datadir::Resolve(deps.cfg.DataDir),
                                             opts_.now)),
      web_(std::move(deps.web)),
      http_(web_ ? web_->HTTP() : nullptr),
      // Without an identity the machine stays unregistered.
      identity_(deps.identity ? std::move(deps.identity) : identity::New()),
      trigger_(std::move(deps.trigger)) {}

Module::~Module() = default;

bool Module::Enabled(const config::Config& cfg, const module::Capabilities&) const {
  auto m = mode::Parse(cfg.ExecutionMode);
  return m && m->StarterOwnsCommon();
}

Status Module::Start(const Context& ctx) {
  // A bundle goes out each time the trigger fires; without a trigger there is nothing to wait for.
  if (trigger_) {
    task_.Start(
        ctx,
        [this](const Context& c) -> std::optional<lifecycle::TimerLoop::Duration> {
          RunOnce(c);
          return lifecycle::TimerLoop::kForever;
        },
        lifecycle::TimerLoop::kForever, trigger_);
  }
  return Ok();
}

Status Module::Stop(const Context& ctx) {
  task_.Stop(ctx);
  return Ok();
}

void Module::RunOnce(const Context& ctx) {
  if (!identity_->IsRegistered()) {
    log_.Debug("log bundle skipped (unregistered)");
    return;
  }
  const SysTime now = opts_.now();
  if (have_last_ && now - last_ < kCooldown) {
    log_.Debug("log bundle skipped (cooldown)");
    return;
  }
  last_ = now;
  have_last_ = true;
  const BundlePlan plan = Plan(logs_dir_, now);

  std::vector<int64_t> caps = {kSmallCap};
  if (!downgraded_) caps = {kFullCap, kSmallCap};
  for (int64_t cap : caps) {
    auto sent = SendAt(ctx, plan, cap);
    if (sent) return;
    if (sent.error().Is(kErrNoPresigned)) {
      SendOverMultipart(ctx, plan);
      return;
    }
    if (!sent.error().Is(kErrTooLarge)) {
      log_.Warn("log bundle upload failed", log::Err(sent.error()));
      return;
    }
    log_.Info("log bundle rejected as too large; rebuilding smaller", log::Int("cap", cap));
    downgraded_ = true;
  }
  log_.Warn("log bundle upload failed at every cap");
}

Result<BundleResult> Module::Build(const BundlePlan& plan, int64_t cap) const {
  BundleRequest req{
      .now_unix =
          std::chrono::duration_cast<std::chrono::seconds>(opts_.now().time_since_epoch()).count(),
      .cap = cap,
      .planned = plan.planned,
      .skipped = plan.skipped,
  };
  return collector_->BuildAt(req);
}

void Module::Discard(const std::string& path) const {
  std::error_code ec;
  fs::remove(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    log_.Debug("temp bundle not removed", log::String("path", path),
               log::String("error", ec.message()));
  }
}

Status Module::SendAt(const Context& ctx, const BundlePlan& plan, int64_t cap) {
  auto bundle = Build(plan, cap);
  if (!bundle) return Fail(bundle.error());
  struct Discarder {
    const Module* m;
    std::string path;
    ~Discarder() { m->Discard(path); }
  } discard{this, bundle->path};

  auto [up, cancel] = ctx.WithTimeout(kUploadLimit);
  struct Cancel {
    std::function<void()> fn;
    ~Cancel() { fn(); }
  } cancel_guard{cancel};
  const std::string uuid = identity_->UUID();
  const std::string jwt = identity_->JWT();

  auto urls = web_->LogUploadURLs(up, uuid, jwt);
  if (!urls) return Fail(Wrapf(kErrNoPresigned, urls.error().Message()));
  if (urls->WriteAccessURL.empty()) {
    return Fail(Wrapf(kErrNoPresigned, "the server returned no write url"));
  }
  if (auto put = http_->PutFile(up, urls->WriteAccessURL, bundle->path, "application/zip"); !put) {
    // The stop of the whole module is no size rejection.
    if (ctx.Done()) return Fail(put.error());
    return Fail(Classify(put.error(), up.Done()));
  }
  webapp::BundleNotice notice{
      .ReadURL = urls->ReadAccessURL, .SizeBytes = bundle->bytes, .Truncated = bundle->truncated};
  if (auto st = web_->NotifyLogBundle(up, uuid, jwt, notice); !st) {
    log_.Info("bundle stored but not reported; falling back", log::Err(st.error()));
    return Fail(Wrapf(kErrNoPresigned, "notify failed: " + st.error().Message()));
  }
  log_.Info("log bundle uploaded", log::Int("bytes", bundle->bytes),
            log::Bool("truncated", bundle->truncated));
  return Ok();
}

void Module::SendOverMultipart(const Context& ctx, const BundlePlan& plan) {
  auto bundle = Build(plan, kMultipartCap);
  if (!bundle) {
    log_.Warn("log bundle rebuild failed", log::Err(bundle.error()));
    return;
  }
  struct Discarder {
    const Module* m;
    std::string path;
    ~Discarder() { m->Discard(path); }
  } discard{this, bundle->path};

  auto [up, cancel] = ctx.WithTimeout(kUploadLimit);
  struct Cancel {
    std::function<void()> fn;
    ~Cancel() { fn(); }
  } cancel_guard{cancel};
  auto st = web_->UploadLogBundle(
      up, webapp::BundleUploadRequest{
              .AgentUUID = identity_->UUID(), .JWT = identity_->JWT(), .Path = bundle->path});
  if (!st) {
    Error err = ctx.Done() ? st.error() : Classify(st.error(), up.Done());
    log_.Warn("log bundle upload failed", log::Err(err));
    return;
  }
  log_.Info("log bundle uploaded over the multipart endpoint", log::Int("bytes", bundle->bytes));
}

std::shared_ptr<Module> NewModule(ModuleDeps deps, Options options) {
  return std::make_shared<Module>(std::move(deps), std::move(options));
}

}  // namespace corvalt::client::logupload
