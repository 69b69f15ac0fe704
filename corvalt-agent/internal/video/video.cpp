/*
 * Records a test session to a local MP4 and uploads it in the background. The run's settings first
 * decide whether to capture at all; then, for each session, a backend is chosen from what the host
 * and session offer, and a recorder is started. At most one recording is active per service.
 * Stopping it hands the finished file to an upload thread, which mints a URL, sends the file with
 * retries and deletes it. One mutex guards the active recording and another the upload
 * bookkeeping, and capture failures are logged rather than returned to the run.
 */
#include "corvalt-agent/internal/video/video.h"

#include <fmt/format.h>

#include <array>
#include <condition_variable>
#include <system_error>
#include <thread>
#include <utility>

#include "corvalt-agent/internal/models/models.h"
#include "corvalt-agent/internal/webapp/client.h"
#include "corvalt-agent/pkg/util/util.h"
#include "foundation/base/strings.h"

namespace corvalt::agent::video {
namespace fs = std::filesystem;

namespace {

constexpr int kUploadAttempts = 3;
constexpr std::string_view kVideoContentType = "video/mp4";

bool IsMobileType(std::string_view type) {
  static constexpr std::array<std::string_view, 6> kMobile = {
      "IOSWeb", "IOSHybrid", "IOSNative", "MobileWeb", "AndroidHybrid", "AndroidNative"};
  // The match is exact and case-sensitive, so "Unified" is not mobile until it has been replaced
  // by its resolved type.
  for (auto t : kMobile) {
    if (t == type) return true;
  }
  return false;
}

// Creates the folder and its missing parents, each private to the agent's user and group.
Status MakeVideosDir(const fs::path& dir) {
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return Ok();
  fs::path current;
  // Walks the path from its root, so /a/b is checked as /, /a and /a/b. Folders that already exist
  // are skipped and keep their permissions.
  for (const auto& part : dir) {
    current /= part;
    if (fs::is_directory(current, ec)) continue;
    // create_directory also returns false, with no error, when the folder has appeared since the
    // check above; only a set error code is a failure.
    if (!fs::create_directory(current, ec) && ec) {
      return Fail(Error::Wrap(Error::New(ec.message()), "creating videos directory"));
    }
    // Set explicitly because the mode given at creation is subject to the process umask.
    fs::permissions(current, fs::perms(0750), ec);
  }
  return Ok();
}

// Cleanup must not fail the run, so a problem is only logged, and a file that is already gone is
// no problem.
void RemoveVideo(const std::string& path, const log::Logger& logger) {
  std::error_code ec;
  fs::remove(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    logger.Warn("Failed to remove local execution video", log::String("path", path),
                log::Err(Error::New(ec.message())));
  }
}

class WebappUploader final : public FileUploader {
 public:
  explicit WebappUploader(std::shared_ptr<const webapp::Client> client)
      : client_(std::move(client)) {}
  Result<Reply> PutFile(const Context& ctx, std::string_view url, std::string_view content_type,
                        const fs::path& path) override {
    auto r = client_->PutFile(ctx, url, content_type, path);
    if (!r) return Fail(r.error());
    return Reply{r->status_code, std::move(r->body)};
  }

 private:
  std::shared_ptr<const webapp::Client> client_;
};

}  // namespace

std::shared_ptr<FileUploader> WebappFileUploader(std::shared_ptr<const webapp::Client> client) {
  return std::make_shared<WebappUploader>(std::move(client));
}

// Without a payload, a config or environment settings the decision keeps its default values.
CaptureDecision DecideCapture(const models::EnvironmentEntity* payload, const Config* config) {
  CaptureDecision d;
  if (payload == nullptr || config == nullptr || !payload->env_settings) return d;
  const auto& env = *payload->env_settings;
  // The mode wins over the older-style flag whenever it is set: "BROWSER_BASED" records even if
  // the flag is false, and "OFF" does not record even if it is true. With neither set, capture is
  // wanted.
  const bool wanted = env.execution_video_mode ? *env.execution_video_mode != "OFF"
                                               : env.capture_execution_video.value_or(true);
  const bool recordable_host = payload->execution_lab_type == "Hybrid" || config->host_docker;
  d.capture_on = wanted && recordable_host;
  // The payload's own headless value, even false, overrides the one in the environment settings.
  d.run_headless = payload->is_headless ? *payload->is_headless : env.is_headless.value_or(false);
  std::string_view type = payload->application_type;
  // A "Unified" run resolved to "AndroidNative" counts as mobile; with no resolved type it stays
  // "Unified" and does not.
  if (type == "Unified" && !payload->resolved_app_type.empty()) type = payload->resolved_app_type;
  d.mobile = IsMobileType(type);
  d.browser_level = env.execution_video_mode && *env.execution_video_mode == "BROWSER_BASED";
  return d;
}

// The order of the checks is the priority. Missing ffmpeg beats even a forced type, and a forced
// type skips all checks of the session. For example, a non-mobile run with a desktop,
// browser_level set and a frame source passes over the desktop grab and gets the screencast.
RecorderChoice ChooseRecorderType(const ChoiceInputs& in) {
  if (!in.ffmpeg_found) {
    return {std::string(RecorderType::kNone), "ffmpeg not found under the agent root or on PATH"};
  }
  if (!in.forced_type.empty()) return {in.forced_type, "forced by configuration"};
  if (in.mobile) {
    if (in.broadcast_port != 0) {
      return {std::string(RecorderType::kMJPEG),
              "mobile run, recording the device screen broadcast"};
    }
    return {std::string(RecorderType::kNone), "mobile session has no device screen broadcast"};
  }
  if (!in.headless && !in.browser_level) {
    return {std::string(RecorderType::kFFmpeg), "the run has a desktop to grab"};
  }
  if (!in.has_frame_source) {
    return {std::string(RecorderType::kNone), "the session offers no screencast to record"};
  }
  if (in.browser_level) {
    return {std::string(RecorderType::kCDPScreencast),
            "the plan asked for a browser level capture"};
  }
  return {std::string(RecorderType::kCDPScreencast),
          "the run is headless, recording over CDP screencast"};
}

// Checks again what the chosen type needs, because a forced type arrives here without the session
// having been looked at: a forced MJPEG recorder with port 0 ends in an error, as does a type not
// known here.
Result<std::unique_ptr<Recorder>> BuildRecorder(std::string_view type, const std::string& ffmpeg,
                                                const SessionInfo& info, const log::Logger& logger,
                                                const ffmpeg::Timing& timing) {
  using Out = std::unique_ptr<Recorder>;
  if (ffmpeg.empty()) return Failf("ffmpeg binary not found");
  if (type == RecorderType::kNone) return Failf("no capture backend available");
  if (type == RecorderType::kMJPEG) {
    if (info.broadcast_port == 0) return Failf("mjpeg recorder needs a broadcast port");
    return Out(ffmpeg::NewMJPEGRecorder(ffmpeg, info.broadcast_port, logger, timing));
  }
  if (type == RecorderType::kFFmpeg) return Out(ffmpeg::NewDesktopRecorder(ffmpeg, logger, timing));
  if (type == RecorderType::kCDPScreencast) {
    if (!info.frame_source) return Failf("screencast recorder needs a frame source");
    return Out(
        std::make_unique<ffmpeg::ScreencastRecorder>(ffmpeg, info.frame_source, logger, timing));
  }
  return Failf("unsupported recorder type {}", Quote(type));
}

// The upload side, shared with the upload tasks. A task outlives the run that gave up waiting
// for it, never the service: the service's end cancels what still runs and joins it.
struct Service::Uploads {
  std::shared_ptr<URLMinter> minter;
  std::shared_ptr<FileUploader> uploader;
  std::string token;
  log::Logger logger;
  Waits waits;
  // Parent of each task's time budget, so cancelling it reaches every upload still running.
  Context::WithCancelResult stop = Context::Background().WithCancel();

  std::mutex mu;
  std::condition_variable cv;
  // Uploads queued and not yet finished, guarded by mu. QueueUpload raises it, the end of Run
  // lowers it, and Drain waits for zero.
  int pending = 0;
  std::vector<std::thread> tasks;  // guarded by mu

  // One full try, with a newly minted URL each time, so a retry does not depend on the URL of the
  // failed one.
  Status Attempt(const Context& ctx, const std::string& path, const std::string& type, int64_t id) {
    if (!minter || !uploader) return Failf("minting upload URL: no web application client");
    auto url = minter->GetExecutionVideoUploadURL(ctx, token, type, id);
    if (!url) return Fail(Error::Wrap(url.error(), "minting upload URL"));
    if (url->upload_url.empty()) return Failf("minting upload URL: webapp returned no URL");
    auto reply = uploader->PutFile(ctx, url->upload_url, kVideoContentType, path);
    if (!reply) return Fail(Error::Wrap(reply.error(), "uploading video"));
    // Only 2xx counts as stored: 204 passes, 302 and 403 fail.
    if (reply->status_code < 200 || reply->status_code > 299) {
      return Failf("uploading video: storage returned {}", reply->status_code);
    }
    return Ok();
  }

  void Run(const std::string& path, const std::string& type, int64_t id) {
    // One budget covers all attempts and the pauses between them; it ends by timeout or when the
    // service is destroyed.
    auto budget = stop.ctx.WithTimeout(waits.upload_budget);
    std::optional<Error> failure;
    for (int attempt = 1; attempt <= kUploadAttempts; ++attempt) {
      auto s = Attempt(budget.ctx, path, type, id);
      if (s) {
        failure.reset();
        break;
      }
      failure = s.error();
      logger.Warn("Execution video upload attempt failed", log::Int("attempt", attempt),
                  log::Int("resultEntityId", id), log::Err(s.error()));
      // The pause grows with the attempt, one second after the first and two after the second. A
      // false result ends the retries, and the last failure is still the one reported.
      if (!waits.retry_pause(budget.ctx, std::chrono::seconds(attempt))) break;
    }
    budget.cancel();
    if (failure) {
      logger.Error("Execution video upload failed", log::String("resultEntityType", type),
                   log::Int("resultEntityId", id), log::Err(*failure));
    } else {
      logger.Info("Execution video uploaded", log::String("resultEntityType", type),
                  log::Int("resultEntityId", id));
    }
    // The local file goes whether or not the upload worked. This happens before the count drops,
    // so a drain that has seen zero finds no task still using its file.
    RemoveVideo(path, logger);
    {
      std::lock_guard lock(mu);
      --pending;
    }
    // Notified after the lock is released, so a woken Drain can take the mutex at once.
    cv.notify_all();
  }
};

// When capture is off, the service is returned without a locator or upload state, and its public
// calls do nothing. The options are read before they are moved into the service, so the order of
// the assignments matters.
std::shared_ptr<Service> Service::New(Config config, ServiceOptions options) {
  std::shared_ptr<Service> s(new Service());
  s->logger_ = options.logger.Named("execution-video");
  if (!options.capture_on) {
    s->logger_.Debug("Execution video capture is disabled for this run");
    return s;
  }
  s->enabled_ = true;
  s->headless_ = options.run_headless || config.host_headless;
  s->locator_ = std::make_unique<ffmpeg::Locator>(config.root_dir, options.ffmpeg_search_path);
  s->uploads_ = std::make_shared<Uploads>();
  s->uploads_->minter = options.minter;
  s->uploads_->uploader = options.uploader;
  s->uploads_->token = options.token;
  s->uploads_->logger = s->logger_;
  s->uploads_->waits = options.waits;
  s->config_ = std::move(config);
  s->options_ = std::move(options);
  s->options_.token.clear();  // kept only where it is used
  return s;
}

// Cancels first so that running uploads give up early, then joins them. A service with capture off
// has no upload state and nothing to end.
Service::~Service() {
  if (!uploads_) return;
  uploads_->stop.cancel();
  std::vector<std::thread> tasks;
  {
    std::lock_guard lock(uploads_->mu);
    // The threads are taken out under the lock but joined outside it: each task needs the same
    // mutex to lower the count, so joining with it held would deadlock.
    tasks.swap(uploads_->tasks);
  }
  for (auto& t : tasks) t.join();
}

std::string Service::ChooseType(const SessionInfo& info) {
  auto choice = ChooseRecorderType(ChoiceInputs{
      .ffmpeg_found = !locator_->Locate().empty(),
      .forced_type = config_.recorder_type,
      .mobile = options_.mobile,
      .broadcast_port = info.broadcast_port,
      .headless = headless_,
      .browser_level = options_.browser_level,
      .has_frame_source = info.frame_source != nullptr,
  });
  // Logged for the first session only. Later sessions of this service are chosen afresh but
  // silently, even if the outcome differs.
  std::call_once(choice_logged_, [&] {
    if (choice.type == RecorderType::kNone) {
      logger_.Warn("Execution video capture is unavailable", log::String("reason", choice.reason));
    } else {
      logger_.Info("Execution video capture backend selected",
                   log::String("recorderType", choice.type), log::String("reason", choice.reason));
    }
  });
  return choice.type;
}

void Service::StartSession(const Context& ctx, const SessionInfo& info) {
  if (!enabled_) return;
  std::string type = ChooseType(info);
  if (type == RecorderType::kNone) return;

  // Held through the whole start, so two sessions starting together cannot both find the slot
  // empty.
  std::lock_guard lock(mu_);
  if (active_) {
    logger_.Debug("Execution video capture already running, not starting another",
                  log::Int("resultEntityId", info.result_entity_id));
    return;
  }
  if (auto s = StartLocked(ctx, info, type); !s) {
    logger_.Error("Failed to start execution video capture",
                  log::String("resultEntityType", info.result_entity_type),
                  log::Int("resultEntityId", info.result_entity_id), log::Err(s.error()));
    return;
  }
  logger_.Info("Execution video capture started", log::String("recorderType", type),
               log::String("resultEntityType", info.result_entity_type),
               log::Int("resultEntityId", info.result_entity_id));
}

Status Service::StartLocked(const Context& ctx, const SessionInfo& info, std::string_view type) {
  if (auto s = MakeVideosDir(config_.videos_dir); !s) return s;
  const std::string ffmpeg_path = locator_->Locate();
  // A factory in the options replaces the built-in recorders altogether, including their checks of
  // port and frame source.
  auto recorder = options_.recorder_factory
                      ? options_.recorder_factory(type, ffmpeg_path, info)
                      : BuildRecorder(type, ffmpeg_path, info, logger_, options_.waits.recorder);
  if (!recorder) return Fail(recorder.error());
  // The UUID keeps repeated recordings of the same result apart; the name reads
  // TEST_CASE_RESULT-1-, then the UUID, then .mp4.
  std::string path = (fs::path(config_.videos_dir) /
                      fmt::format("{}-{}-{}{}", info.result_entity_type, info.result_entity_id,
                                  util::GenerateUUID(), ".mp4"))
                         .string();
  if (auto s = (*recorder)->Start(ctx, path); !s) return s;
  // Set only after Start has succeeded, so a failed start leaves the slot free for the next
  // session.
  active_ = Recording{std::move(*recorder), std::move(path), info.result_entity_type,
                      info.result_entity_id};
  return Ok();
}

void Service::StopSession(const Context& ctx) {
  if (!enabled_) return;
  std::optional<Recording> rec;
  {
    std::lock_guard lock(mu_);
    // Taking the recording out under the lock means that of two concurrent stops only one handles
    // it. The stop itself, which may take long, then runs without the lock.
    rec.swap(active_);
  }
  if (!rec) return;

  if (auto s = rec->recorder->Stop(ctx); !s) {
    logger_.Error("Failed to stop execution video capture",
                  log::Int("resultEntityId", rec->entity_id), log::Err(s.error()));
    // A recording that was not stopped properly may be incomplete, so it is dropped instead of
    // uploaded.
    RemoveVideo(rec->output_path, logger_);
    return;
  }
  // The recorder is released before its output is examined and passed on.
  rec->recorder.reset();
  std::error_code ec;
  auto size = fs::file_size(rec->output_path, ec);
  if (ec) {
    logger_.Warn("Execution video file was not produced", log::String("path", rec->output_path),
                 log::Err(Error::New(ec.message())));
    return;
  }
  if (size == 0) {
    logger_.Warn("Execution video file is empty, nothing was captured",
                 log::String("path", rec->output_path));
    RemoveVideo(rec->output_path, logger_);
    return;
  }
  QueueUpload(std::move(*rec));
}

void Service::QueueUpload(Recording rec) {
  std::lock_guard lock(uploads_->mu);
  // Counted before the thread exists, so a Drain that follows cannot miss the new upload.
  ++uploads_->pending;
  // The task shares ownership of the upload state and owns its path and type, so it needs nothing
  // from the service object itself.
  uploads_->tasks.emplace_back([uploads = uploads_, path = std::move(rec.output_path),
                                type = std::move(rec.entity_type), id = rec.entity_id] {
    uploads->Run(path, type, id);
  });
}

void Service::Drain(const Context& ctx) {
  if (!enabled_) return;
  StopSession(ctx);
  std::unique_lock lock(uploads_->mu);
  // The wait gives up the mutex while it sleeps, which lets finishing tasks lower the count. After
  // a timeout the uploads go on; they are cancelled only by the service's destructor.
  if (!uploads_->cv.wait_for(lock, options_.waits.drain_limit,
                             [&] { return uploads_->pending == 0; })) {
    logger_.Warn("Timed out draining execution video uploads");
  }
}

int Service::PendingUploads() const {
  if (!uploads_) return 0;
  std::lock_guard lock(uploads_->mu);
  return uploads_->pending;
}

}  // namespace corvalt::agent::video
