// The execution video of a run: one recording per runner session, made with the ffmpeg
// recorders, and uploaded when the session ends through a presigned storage address that the
// web application mints for the session's result. Video is side work: nothing here fails a run
// or a session; every failure is logged and the run goes on. Uploads run on tasks of their own
// under their own budget, so a cancelled run still delivers its videos.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "corvalt-agent/internal/video/ffmpeg/ffmpeg.h"
#include "corvalt-agent/internal/video/recorder.h"
#include "foundation/base/context.h"
#include "foundation/base/error.h"
#include "foundation/log/log.h"

namespace corvalt::agent::models {
struct EnvironmentEntity;
}
namespace corvalt::agent::webapp {
class Client;
}

namespace corvalt::agent::video {

// Names of the capture backends.
struct RecorderType {
  static constexpr std::string_view kNone = "NONE";
  static constexpr std::string_view kFFmpeg = "FFMPEG";
  static constexpr std::string_view kMJPEG = "MJPEG";
  static constexpr std::string_view kCDPScreencast = "CDP_SCREENCAST";
};

// Built once per process from the configuration.
struct Config {
  std::string root_dir;       // install root; ffmpeg is looked for under it first
  std::string videos_dir;     // <data>/temp/videos
  std::string recorder_type;  // CV_VIDEO_RECORDER_TYPE as configured; empty: automatic
  bool host_headless = false;
  bool host_docker = false;
};

struct ExecutionVideoUploadURL {
  std::string upload_url;
};

// Mints the storage address of a session's video (the run's result reporter).
class URLMinter {
 public:
  virtual ~URLMinter() = default;
  virtual Result<ExecutionVideoUploadURL> GetExecutionVideoUploadURL(
      const Context& ctx, std::string_view token, std::string_view result_entity_type,
      int64_t result_entity_id) = 0;
};

// A PUT of a file to a presigned address; any HTTP status is a reply.
class FileUploader {
 public:
  virtual ~FileUploader() = default;
  struct Reply {
    int status_code = 0;
    std::string body;
  };
  virtual Result<Reply> PutFile(const Context& ctx, std::string_view url,
                                std::string_view content_type,
                                const std::filesystem::path& path) = 0;
};

// The web-application client as the file uploader.
std::shared_ptr<FileUploader> WebappFileUploader(std::shared_ptr<const webapp::Client> client);

// Whether and how a run records, derived from its payload.
struct CaptureDecision {
  bool capture_on = false;
  bool run_headless = false;
  bool mobile = false;
  bool browser_level = false;
};
// Capture is on when the payload's video mode (or, without one, its capture flag) does not turn
// it off and the run is on the hybrid lab or in a container.
CaptureDecision DecideCapture(const models::EnvironmentEntity* payload, const Config* config);

// The waits of the service; the defaults are the production ones.
struct Waits {
  // Budget of one upload task, from its start, independent of the run.
  std::chrono::milliseconds upload_budget = std::chrono::minutes(5);
  // How long Drain waits for pending uploads.
  std::chrono::milliseconds drain_limit = std::chrono::minutes(5);
  // The pause after failed attempt `attempt` (1, 2, 3 s); false when `ctx` ended it early.
  std::function<bool(const Context& ctx, std::chrono::seconds pause)> retry_pause =
      [](const Context& ctx, std::chrono::seconds pause) { return ctx.SleepFor(pause); };
  // Waits of the recorders (stop grace period, broadcast wait).
  ffmpeg::Timing recorder;
};

// One runner session to record.
struct SessionInfo {
  std::string result_entity_type;  // "ENVIRONMENT_RESULT", "TEST_SUITE_RESULT", "TEST_CASE_RESULT"
  int64_t result_entity_id = 0;
  std::shared_ptr<ffmpeg::FrameSource> frame_source;  // the session's screencast, if any
  int broadcast_port = 0;  // loopback port of the device screen broadcast; 0 for none
};

// Builds the recorder of a chosen type with the located ffmpeg.
using RecorderFactory = std::function<Result<std::unique_ptr<Recorder>>(
    std::string_view type, const std::string& ffmpeg, const SessionInfo& info)>;

struct ServiceOptions {
  std::shared_ptr<URLMinter> minter;
  std::shared_ptr<FileUploader> uploader;
  std::string token;  // the run's bearer token, for the minter; never logged
  bool capture_on = false;
  bool run_headless = false;
  bool mobile = false;
  bool browser_level = false;
  log::Logger logger;
  Waits waits;
  // Replaces PATH when looking for ffmpeg (tests); nullopt reads the environment.
  std::optional<std::string> ffmpeg_search_path;
  // Replaces the ffmpeg recorders (tests); empty uses BuildRecorder.
  RecorderFactory recorder_factory;
};

// The backend for a session and why: the first rule that holds wins.
struct RecorderChoice {
  std::string type;
  std::string reason;
};
struct ChoiceInputs {
  bool ffmpeg_found = false;
  std::string forced_type;
  bool mobile = false;
  int broadcast_port = 0;
  bool headless = false;
  bool browser_level = false;
  bool has_frame_source = false;
};
RecorderChoice ChooseRecorderType(const ChoiceInputs& in);

// The ffmpeg recorder for a type; errors for types that cannot record this session.
Result<std::unique_ptr<Recorder>> BuildRecorder(std::string_view type, const std::string& ffmpeg,
                                                const SessionInfo& info, const log::Logger& logger,
                                                const ffmpeg::Timing& timing = {});

class Service {
 public:
  // An inert service (everything does nothing) when capture is off for the run.
  static std::shared_ptr<Service> New(Config config, ServiceOptions options);
  ~Service();

  bool Enabled() const { return enabled_; }

  // Starts recording the session unless capture is off, no backend fits or a recording is
  // already running.
  void StartSession(const Context& ctx, const SessionInfo& info);
  // Stops the running recording, if any, and queues its upload.
  void StopSession(const Context& ctx);
  // StopSession, then waits for every queued upload, at most the drain limit.
  void Drain(const Context& ctx);

  // Uploads not yet ended (tests).
  int PendingUploads() const;

  struct Uploads;

 private:
  Service() = default;
  struct Recording {
    std::unique_ptr<Recorder> recorder;
    std::string output_path;
    std::string entity_type;
    int64_t entity_id = 0;
  };
  std::string ChooseType(const SessionInfo& info);
  Status StartLocked(const Context& ctx, const SessionInfo& info, std::string_view type);
  void QueueUpload(Recording rec);

  Config config_;
  ServiceOptions options_;
  log::Logger logger_;
  bool enabled_ = false;
  bool headless_ = false;
  std::unique_ptr<ffmpeg::Locator> locator_;
  std::once_flag choice_logged_;
  std::mutex mu_;
  std::optional<Recording> active_;
  std::shared_ptr<Uploads> uploads_;
};

// The operations as the run's bookkeeping calls them: a run may have no service at all (no video
// configuration), which behaves like one whose capture is off.
// False for a missing service as for one whose capture is off.
inline bool Enabled(const Service* s) { return s != nullptr && s->Enabled(); }
inline void StartSession(Service* s, const Context& ctx, const SessionInfo& info) {
  if (s != nullptr) s->StartSession(ctx, info);
}
inline void StopSession(Service* s, const Context& ctx) {
  if (s != nullptr) s->StopSession(ctx);
}
inline void Drain(Service* s, const Context& ctx) {
  if (s != nullptr) s->Drain(ctx);
}

}  // namespace corvalt::agent::video
