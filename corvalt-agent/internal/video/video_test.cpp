/*
 * Checks how an execution video is decided on, recorded, uploaded and deleted, from pure decision
 * tables up to one run with a real ffmpeg and HTTP requests. The first tables call the free
 * functions directly; the service tests then drive StartSession, StopSession and Drain over fakes
 * for the recorder, the URL minter and the uploader. Control passes from the test thread, which
 * starts and stops recordings, to upload tasks that call the minter, the uploader and the pause
 * hook. The fakes share state across those threads, so tests wait for PendingUploads to reach
 * zero, or for Drain, before reading what the fakes collected. Failures are observed through log
 * entries, as the service's calls return nothing.
 */
#include "corvalt-agent/internal/video/video.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <future>
#include <regex>

#include "corvalt-agent/internal/models/models.h"
#include "corvalt-agent/internal/video/testing/media_testing.h"
#include "corvalt-agent/internal/webapp/client.h"
#include "testing/fakes/webapp/fake_webapp.h"

namespace corvalt::agent::video {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::CapturedLog;
using testing::Eventually;
using testing::TempDir;

TEST(DecideCaptureTest, Table) {
  struct Case {
    const char* name;
    std::string payload;
    bool docker;
    CaptureDecision want;
  };
  // Rows name just the fields that differ from a default CaptureDecision, so an empty want means
  // no capture and no other flag set. The last row meets both the lab and the container condition,
  // yet expects no capture because the payload has no envSettings.
  const Case cases[] = {
      {"hybrid lab records by default",
       R"({"executionLabType":"Hybrid","envSettings":{}})",
       false,
       {.capture_on = true}},
      {"plain local run does not record",
       R"({"executionLabType":"CorvaltLab","envSettings":{}})",
       false,
       {}},
      {"container records", R"({"envSettings":{}})", true, {.capture_on = true}},
      {"mode OFF wins over the flag",
       R"({"executionLabType":"Hybrid","envSettings":{"executionVideoMode":"OFF",)"
       R"("captureExecutionVideo":true}})",
       false,
       {}},
      {"flag false without a mode",
       R"({"executionLabType":"Hybrid","envSettings":{"captureExecutionVideo":false}})",
       false,
       {}},
      {"a mode other than OFF overrides a false flag",
       R"({"executionLabType":"Hybrid","envSettings":{"executionVideoMode":"BROWSER_BASED",)"
       R"("captureExecutionVideo":false}})",
       false,
       {.capture_on = true, .browser_level = true}},
      {"top-level headless wins",
       R"({"executionLabType":"Hybrid","isHeadless":false,"envSettings":{"isHeadless":true}})",
       false,
       {.capture_on = true}},
      {"settings headless",
       R"({"executionLabType":"Hybrid","envSettings":{"isHeadless":true}})",
       false,
       {.capture_on = true, .run_headless = true}},
      {"mobile web",
       R"({"executionLabType":"Hybrid","applicationType":"MobileWeb","envSettings":{}})",
       false,
       {.capture_on = true, .mobile = true}},
      {"unified resolved to android",
       R"({"executionLabType":"Hybrid","applicationType":"Unified",)"
       R"("resolvedAppType":"AndroidNative","envSettings":{}})",
       false,
       {.capture_on = true, .mobile = true}},
      {"no settings", R"({"executionLabType":"Hybrid"})", true, {}},
  };
  for (const auto& c : cases) {
    auto payload = models::Decode<models::EnvironmentEntity>(c.payload);
    ASSERT_TRUE(payload) << c.name << ": " << payload.error().Message();
    // The container case comes from the host's configuration, not from the payload; the other
    // Config fields stay at their defaults.
    Config config{.host_docker = c.docker};
    auto got = DecideCapture(&*payload, &config);
    EXPECT_EQ(got.capture_on, c.want.capture_on) << c.name;
    EXPECT_EQ(got.run_headless, c.want.run_headless) << c.name;
    EXPECT_EQ(got.mobile, c.want.mobile) << c.name;
    EXPECT_EQ(got.browser_level, c.want.browser_level) << c.name;
  }
  // A run may have neither payload nor configuration; null for both must be accepted and must mean
  // no capture.
  EXPECT_FALSE(DecideCapture(nullptr, nullptr).capture_on);
}

TEST(ChooseRecorderTypeTest, FirstMatchingRuleWins) {
  struct Case {
    ChoiceInputs in;
    std::string type;
    std::string reason;
  };
  // Several rows satisfy more than one rule, which is what pins the order. In the fourth, a mobile
  // run is headless and has a frame source, so the screencast rule would match, but the mobile
  // rule comes first and ends in NONE for want of a broadcast port. In the first, a forced type
  // loses to the missing ffmpeg.
  const Case cases[] = {
      {{.ffmpeg_found = false, .forced_type = "FFMPEG"},
       "NONE",
       "ffmpeg not found under the agent root or on PATH"},
      {{.ffmpeg_found = true, .forced_type = "mjpeg", .mobile = true, .broadcast_port = 9},
       "mjpeg",
       "forced by configuration"},
      {{.ffmpeg_found = true, .mobile = true, .broadcast_port = 9},
       "MJPEG",
       "mobile run, recording the device screen broadcast"},
      {{.ffmpeg_found = true, .mobile = true, .headless = true, .has_frame_source = true},
       "NONE",
       "mobile session has no device screen broadcast"},
      {{.ffmpeg_found = true, .has_frame_source = true}, "FFMPEG", "the run has a desktop to grab"},
      {{.ffmpeg_found = true, .headless = true},
       "NONE",
       "the session offers no screencast to record"},
      {{.ffmpeg_found = true, .browser_level = true, .has_frame_source = true},
       "CDP_SCREENCAST",
       "the plan asked for a browser level capture"},
      {{.ffmpeg_found = true, .headless = true, .has_frame_source = true},
       "CDP_SCREENCAST",
       "the run is headless, recording over CDP screencast"},
  };
  for (const auto& c : cases) {
    auto got = ChooseRecorderType(c.in);
    // The expected reason serves as the row's label here, since the rows have no name.
    EXPECT_EQ(got.type, c.type) << c.reason;
    EXPECT_EQ(got.reason, c.reason);
  }
}

class NoFrames final : public ffmpeg::FrameSource {
 public:
  // Open fails on purpose: the CDP_SCREENCAST row still expects a recorder, so building one may
  // require a frame source but must not depend on opening it. That belongs to starting the
  // recording.
  Result<std::unique_ptr<ffmpeg::FrameStream>> Open(const Context&) override {
    return Failf("no screencast");
  }
};

TEST(BuildRecorderTest, Table) {
  struct Case {
    std::string type;
    std::string ffmpeg;
    SessionInfo info;
    std::string error;  // empty: a recorder
  };
  // Type names match by exact case: with the same port 9, "MJPEG" gives a recorder and "mjpeg" is
  // refused as unsupported. ChooseRecorderType passes a forced name through unchanged, so this is
  // where a misspelt setting comes to light.
  const Case cases[] = {
      {"FFMPEG", "", {}, "ffmpeg binary not found"},
      {"NONE", "ffmpeg", {}, "no capture backend available"},
      {"MJPEG", "ffmpeg", {}, "mjpeg recorder needs a broadcast port"},
      {"MJPEG", "ffmpeg", {.broadcast_port = 9}, ""},
      {"FFMPEG", "ffmpeg", {}, ""},
      {"CDP_SCREENCAST", "ffmpeg", {}, "screencast recorder needs a frame source"},
      {"CDP_SCREENCAST", "ffmpeg", {.frame_source = std::make_shared<NoFrames>()}, ""},
      {"mjpeg", "ffmpeg", {.broadcast_port = 9}, "unsupported recorder type \"mjpeg\""},
      {"VNC", "ffmpeg", {}, "unsupported recorder type \"VNC\""},
  };
  for (const auto& c : cases) {
    auto r = BuildRecorder(c.type, c.ffmpeg, c.info, log::Logger());
    if (c.error.empty()) {
      // ASSERT rather than EXPECT, because the next line dereferences the result and an error
      // holds no recorder.
      ASSERT_TRUE(r) << c.type << ": " << r.error().Message();
      EXPECT_NE(r->get(), nullptr);
    } else {
      ASSERT_FALSE(r) << c.type;
      EXPECT_EQ(r.error().Message(), c.error);
    }
  }
}

// A recorder that writes `content` into its file when stopped.
class FakeRecorder final : public Recorder {
 public:
  struct Script {
    std::string content = "video bytes";
    bool fail_start = false;
    bool fail_stop = false;
  };
  explicit FakeRecorder(Script script) : script_(std::move(script)) {}
  Status Start(const Context&, const std::string& path) override {
    if (script_.fail_start) return Failf("starting ffmpeg: refused");
    path_ = path;
    // Leaves a file on disk from the start, as a running recorder would, so tests can check its
    // name and directory before the stop. The temporary stream is closed at the end of the
    // statement, so the bytes are there when Start returns.
    std::ofstream(path_) << "partial";
    return Ok();
  }
  Status Stop(const Context&) override {
    // Truncating drops the "partial" text; an empty script content therefore leaves a zero-byte
    // file. The write comes before the fail_stop check, so a failed stop leaves a file with bytes
    // in it, and its deletion can't be put down to emptiness.
    std::ofstream(path_, std::ios::trunc) << script_.content;
    if (script_.fail_stop) return Failf("recorder was not started");
    return Ok();
  }

 private:
  Script script_;
  std::string path_;
};

// Mints "<storage>/<n>.mp4" addresses; can fail, or hold callers until released.
class FakeMinter final : public URLMinter {
 public:
  Result<ExecutionVideoUploadURL> GetExecutionVideoUploadURL(const Context& ctx,
                                                             std::string_view token,
                                                             std::string_view type,
                                                             int64_t id) override {
    // A held call ends with its context, as a real request does.
    auto wake = ctx.OnCancel([this] {
      // Taking the mutex before notifying closes the gap between the waiter's check and its sleep;
      // without it the wake-up could be lost and a cancelled call would stay held.
      std::lock_guard lock(mu);
      cv.notify_all();
    });
    // Declared after the cancel hook, so the lock is released first on return, and a callback that
    // is still waiting for the mutex can finish.
    std::unique_lock lock(mu);
    // Recorded before the wait, so a held call is already in the list.
    calls.push_back(fmt::format("{} {} {}", token, type, id));
    cv.wait(lock, [&] { return !hold || ctx.Done(); });
    // Cancellation wins even if the call was released in the meantime, so a cancelled upload can't
    // get an address.
    if (ctx.Done()) return Fail(*ctx.Err());
    return ExecutionVideoUploadURL{url};
  }
  void Release() {
    std::lock_guard lock(mu);
    hold = false;
    cv.notify_all();
  }
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> calls;
  std::string url = "http://storage.invalid/v.mp4";
  bool hold = false;
};

// Answers PUTs with the statuses given in turn (the last one repeats) and keeps what it got.
class FakeUploader final : public FileUploader {
 public:
  // Needs at least one status: PutFile uses size() - 1 as the highest index.
  explicit FakeUploader(std::vector<int> statuses) : statuses_(std::move(statuses)) {}
  Result<Reply> PutFile(const Context&, std::string_view url, std::string_view content_type,
                        const fs::path& path) override {
    std::lock_guard lock(mu_);
    // The file is read during the call because the service deletes it once the upload has ended; a
    // body kept here shows that the file was still present at the PUT.
    std::ifstream in(path);
    bodies.emplace_back((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(content_type, "video/mp4");
    EXPECT_EQ(url, "http://storage.invalid/v.mp4");
    // The index stops at the last entry. With {500, 200}, calls 0, 1 and 2 answer 500, 200 and
    // 200; with {403}, each call answers 403.
    int status = statuses_[std::min(calls_++, statuses_.size() - 1)];
    return Reply{status, ""};
  }
  // Written under the mutex but read by tests without it, which is sound once no upload is
  // pending.
  std::vector<std::string> bodies;

 private:
  std::mutex mu_;
  std::vector<int> statuses_;
  size_t calls_ = 0;
};

// A service over fake collaborators with the waits recorded instead of slept.
struct ServiceFixture {
  TempDir dir;
  CapturedLog log;
  std::shared_ptr<FakeMinter> minter = std::make_shared<FakeMinter>();
  std::shared_ptr<FakeUploader> uploader;
  // The pause hook runs on an upload task, not on the test thread, so its list needs a lock.
  std::mutex pauses_mu;
  std::vector<std::chrono::seconds> pauses;
  FakeRecorder::Script script;
  std::vector<std::string> built_types;
  // Declared last so that it is destroyed first: its end cancels and joins running uploads, whose
  // hooks use the list, the mutex and the directory above.
  std::shared_ptr<Service> service;

  explicit ServiceFixture(std::vector<int> statuses = {200}, bool ffmpeg_present = true,
                          std::string forced = "", bool capture_on = true) {
    uploader = std::make_shared<FakeUploader>(std::move(statuses));
    // The script merely has to exist under the name ffmpeg, since the recorder factory below
    // replaces the real recorders. The search path is this directory alone, so an ffmpeg installed
    // on the host can't change the outcome when the script is left out.
    if (ffmpeg_present) {
      EXPECT_TRUE(testing::WriteScript(dir.Join("ffmpeg"), "exit 0"));
    }
    ServiceOptions opts{.minter = minter,
                        .uploader = uploader,
                        .token = "run-token",
                        .capture_on = capture_on,
                        .logger = log.logger,
                        .ffmpeg_search_path = dir.path()};
    opts.waits.retry_pause = [this](const Context& ctx, std::chrono::seconds pause) {
      std::lock_guard lock(pauses_mu);
      pauses.push_back(pause);
      // Keeps the hook's contract without sleeping: false tells the service that the context ended
      // and it should not try again.
      return !ctx.Done();
    };
    // Reads the script through this at the time of the call, so a test may change it after
    // construction and before StartSession.
    opts.recorder_factory = [this](std::string_view type, const std::string&,
                                   const SessionInfo&) -> Result<std::unique_ptr<Recorder>> {
      built_types.emplace_back(type);
      return std::unique_ptr<Recorder>(new FakeRecorder(script));
    };
    // The nested videos directory is not created here; the service has to make it when it records.
    service =
        Service::New(Config{.videos_dir = dir.Join("data/temp/videos"), .recorder_type = forced},
                     std::move(opts));
  }

  std::vector<std::string> Videos() {
    std::vector<std::string> out;
    std::error_code ec;
    // With an error code, a directory that doesn't exist gives an empty list instead of an
    // exception, which suits runs that recorded nothing.
    for (const auto& e : fs::directory_iterator(dir.Join("data/temp/videos"), ec)) {
      out.push_back(e.path().filename().string());
    }
    return out;
  }
  bool UploadsDone() { return service->PendingUploads() == 0; }
};

// Has neither a frame source nor a broadcast port, so with the fixture's default flags the desktop
// rule chooses FFMPEG.
SessionInfo Session(int64_t id, std::string type = "TEST_CASE_RESULT") {
  return SessionInfo{.result_entity_type = std::move(type), .result_entity_id = id};
}

TEST(ServiceTest, InertWhenCaptureIsOff) {
  // ffmpeg is present and a factory is set, so the capture flag is the one thing that can keep the
  // recorder from being built.
  ServiceFixture f({200}, true, "", /*capture_on=*/false);
  EXPECT_FALSE(f.service->Enabled());
  f.service->StartSession(Context::Background(), Session(1));
  f.service->StopSession(Context::Background());
  f.service->Drain(Context::Background());
  EXPECT_TRUE(f.built_types.empty());

  // A run without any service behaves the same through every operation.
  Service* missing = nullptr;
  EXPECT_FALSE(Enabled(missing));
  StartSession(missing, Context::Background(), Session(1));
  StopSession(missing, Context::Background());
  Drain(missing, Context::Background());
  EXPECT_FALSE(Enabled(f.service.get()));
  StartSession(f.service.get(), Context::Background(), Session(2));
  Drain(f.service.get(), Context::Background());
  EXPECT_TRUE(f.built_types.empty());
  auto lines = f.log.sink->Lines();
  // One line in total for construction and for all the calls above, including both sets of starts
  // and drains: an inert service says once that it is disabled and then stays quiet.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(lines[0])["msg"],
            "Execution video capture is disabled for this run");
  EXPECT_EQ(nlohmann::json::parse(lines[0])["logger"], "execution-video");
}

TEST(ServiceTest, MissingFfmpegRecordsNothingEvenWhenForced) {
  ServiceFixture f({200}, /*ffmpeg_present=*/false, "FFMPEG");
  // Enabled reports the run's capture setting, not whether a backend was found, so it stays true
  // here.
  EXPECT_TRUE(f.service->Enabled());
  f.service->StartSession(Context::Background(), Session(1));
  f.service->StartSession(Context::Background(), Session(2));
  EXPECT_TRUE(f.built_types.empty());
  auto warn = f.log.Entries("Execution video capture is unavailable");
  // Two starts but one warning: the choice is reported once per service. It also does not count as
  // a failed start, as the last check shows.
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0]["reason"], "ffmpeg not found under the agent root or on PATH");
  EXPECT_EQ(f.log.Count("Failed to start execution video capture"), 0u);
}

TEST(ServiceTest, ForcedTypesThatCannotRecordFailEveryStart) {
  struct Case {
    std::string forced;
    std::string error;
  };
  const Case cases[] = {
      {"mjpeg", "unsupported recorder type \"mjpeg\""},
      {"MJPEG", "mjpeg recorder needs a broadcast port"},
      {"CDP_SCREENCAST", "screencast recorder needs a frame source"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    CapturedLog log;
    ASSERT_TRUE(testing::WriteScript(dir.Join("ffmpeg"), "exit 0"));
    // No recorder factory is given, so the real BuildRecorder refuses these types. No minter or
    // uploader is given either, since nothing gets as far as an upload.
    auto service = Service::New(
        Config{.videos_dir = dir.Join("videos"), .recorder_type = c.forced},
        ServiceOptions{.capture_on = true, .logger = log.logger, .ffmpeg_search_path = dir.path()});
    service->StartSession(Context::Background(), Session(7));
    service->StartSession(Context::Background(), Session(8));
    auto failed = log.Entries("Failed to start execution video capture");
    // Two entries show that the first failure did not occupy the single recording slot; otherwise
    // the second start would have been turned away as already running.
    ASSERT_EQ(failed.size(), 2u) << c.forced;
    EXPECT_EQ(failed[0]["error"], c.error);
    EXPECT_EQ(failed[0]["resultEntityId"], 7);
    // Nothing stays active: stopping has nothing to do.
    service->StopSession(Context::Background());
    EXPECT_EQ(log.Count("Failed to stop execution video capture"), 0u);
  }
}

TEST(ServiceTest, RecordsOneSessionAtATimeNamesItAndUploadsThenDeletes) {
  ServiceFixture f;
  f.service->StartSession(Context::Background(), Session(42, "TEST_SUITE_RESULT"));
  // The second session is dropped, not queued: the factory has been called once, and the file
  // keeps the name of session 42.
  f.service->StartSession(Context::Background(), Session(43));
  EXPECT_EQ(f.log.Count("Execution video capture already running, not starting another"), 1u);
  ASSERT_EQ(f.built_types, std::vector<std::string>{"FFMPEG"});

  auto videos = f.Videos();
  ASSERT_EQ(videos.size(), 1u);
  // The name is entity type, entity id and a random version 4 UUID, hence the fixed 4 and the
  // [89ab] digit. The random part keeps two recordings of the same result from sharing a path.
  EXPECT_TRUE(std::regex_match(
      videos[0], std::regex("TEST_SUITE_RESULT-42-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-"
                            "[89ab][0-9a-f]{3}-[0-9a-f]{12}\\.mp4")))
      << videos[0];
  EXPECT_EQ(fs::status(f.dir.Join("data/temp/videos")).permissions() & fs::perms::all,
            fs::perms(0750));
  auto started = f.log.Entries("Execution video capture started");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0]["recorderType"], "FFMPEG");

  f.service->StopSession(Context::Background());
  // StopSession only queues the upload, so its end has to be polled for.
  ASSERT_TRUE(Eventually([&] { return f.UploadsDone(); }));
  EXPECT_EQ(f.uploader->bodies, std::vector<std::string>{"video bytes"});
  EXPECT_EQ(f.minter->calls, std::vector<std::string>{"run-token TEST_SUITE_RESULT 42"});
  // Checked as soon as nothing is pending, so the task must delete the file before it counts as
  // ended.
  EXPECT_TRUE(f.Videos().empty());
  EXPECT_EQ(f.log.Count("Execution video uploaded"), 1u);
  EXPECT_TRUE(f.pauses.empty());
  // The token never reaches the log.
  EXPECT_EQ(f.log.sink->Text().find("run-token"), std::string::npos);

  // The next session records again; the backend line was written once.
  f.service->StartSession(Context::Background(), Session(44));
  // There is no StopSession before this; Drain stops the running recording itself, then waits for
  // its upload.
  f.service->Drain(Context::Background());
  EXPECT_EQ(f.uploader->bodies.size(), 2u);
  EXPECT_EQ(f.log.Count("Execution video capture backend selected"), 1u);
}

TEST(ServiceTest, EmptyOrFailedRecordingsAreDeletedNotUploaded) {
  struct Case {
    FakeRecorder::Script script;
    std::string message;
  };
  // The first script stops without error but leaves zero bytes; the second leaves "video bytes"
  // but reports a failed stop. Either one alone is enough to discard the recording.
  const Case cases[] = {
      {{.content = ""}, "Execution video file is empty, nothing was captured"},
      {{.fail_stop = true}, "Failed to stop execution video capture"},
  };
  for (const auto& c : cases) {
    ServiceFixture f;
    f.script = c.script;
    f.service->StartSession(Context::Background(), Session(5));
    ASSERT_EQ(f.Videos().size(), 1u);
    f.service->StopSession(Context::Background());
    // No waiting is needed: the file is judged and deleted inside StopSession, before any upload
    // task would be queued, so the count is zero at once and no address is minted.
    EXPECT_EQ(f.log.Count(c.message), 1u) << c.message;
    EXPECT_TRUE(f.Videos().empty()) << c.message;
    EXPECT_EQ(f.service->PendingUploads(), 0);
    EXPECT_TRUE(f.minter->calls.empty());
  }
}

TEST(ServiceTest, UploadRetriesWithGrowingPausesThenGivesUp) {
  struct Case {
    std::vector<int> statuses;
    std::vector<std::chrono::seconds> pauses;
    size_t warnings;
    bool uploaded;
  };
  // Pauses grow by a second per failed attempt. With {500, 502, 200}, attempt 1 warns and pauses 1
  // s, attempt 2 warns and pauses 2 s, and attempt 3 succeeds. A 403 is retried like a server
  // error; after the third pause the final failure gets its own message, so there are three
  // warnings, not four.
  const Case cases[] = {
      {{500, 200}, {1s}, 1, true},
      {{500, 502, 200}, {1s, 2s}, 2, true},
      {{403}, {1s, 2s, 3s}, 3, false},
  };
  for (const auto& c : cases) {
    ServiceFixture f(c.statuses);
    f.service->StartSession(Context::Background(), Session(9));
    f.service->Drain(Context::Background());
    // Drain has returned with the uploads ended, so the list can be read without its lock.
    EXPECT_EQ(f.pauses, c.pauses);
    auto attempts = f.log.Entries("Execution video upload attempt failed");
    ASSERT_EQ(attempts.size(), c.warnings);
    for (size_t i = 0; i < attempts.size(); ++i) EXPECT_EQ(attempts[i]["attempt"], i + 1);
    EXPECT_EQ(f.log.Count("Execution video uploaded"), c.uploaded ? 1u : 0u);
    if (!c.uploaded) {
      auto failed = f.log.Entries("Execution video upload failed");
      ASSERT_EQ(failed.size(), 1u);
      EXPECT_EQ(failed[0]["error"], "uploading video: storage returned 403");
    }
    // The local file goes even when the upload gave up, so failed uploads don't fill the disk.
    EXPECT_TRUE(f.Videos().empty());
  }
}

// A service whose uploads wait at the URL minter until it is released.
struct HeldUploads {
  explicit HeldUploads(std::chrono::milliseconds drain_limit) {
    EXPECT_TRUE(testing::WriteScript(dir.Join("ffmpeg"), "exit 0"));
    // Set before the service exists, when no other thread can see the minter, so it needs no lock.
    // The members declared below are already initialized when this body runs.
    minter->hold = true;
    ServiceOptions opts{.minter = minter,
                        .uploader = uploader,
                        .capture_on = true,
                        .logger = log.logger,
                        .ffmpeg_search_path = dir.path()};
    opts.waits.drain_limit = drain_limit;
    opts.recorder_factory = [](std::string_view, const std::string&,
                               const SessionInfo&) -> Result<std::unique_ptr<Recorder>> {
      return std::unique_ptr<Recorder>(new FakeRecorder({}));
    };
    service = Service::New(Config{.videos_dir = dir.Join("videos")}, std::move(opts));
  }
  TempDir dir;
  CapturedLog log;
  std::shared_ptr<FakeMinter> minter = std::make_shared<FakeMinter>();
  std::shared_ptr<FakeUploader> uploader = std::make_shared<FakeUploader>(std::vector<int>{200});
  // Last in the list so that it is destroyed first, while the minter and uploader it works with
  // are still there.
  std::shared_ptr<Service> service;
};

TEST(ServiceTest, DrainIsBoundedAndUploadsOutliveARunThatGaveUp) {
  ServiceFixture idle;
  auto begun = SteadyClock::now();
  idle.service->Drain(Context::Background());
  // The idle service keeps the default drain limit of five minutes, so finishing within 5 s shows
  // that Drain returns when nothing is pending instead of sitting out the limit.
  EXPECT_LT(SteadyClock::now() - begun, 5s);
  EXPECT_EQ(idle.log.Count("Timed out draining execution video uploads"), 0u);

  HeldUploads held(100ms);
  auto& log = held.log;
  auto& minter = held.minter;
  auto& uploader = held.uploader;
  auto& service = held.service;
  // A cancelled run still delivers its video.
  auto run = Context::Background().WithCancel();
  service->StartSession(run.ctx, Session(3));
  // Cancelled before Drain stops the recording and queues the upload. If the upload used the run's
  // context, the held minter call would fail at once and the pending count below would be 0
  // instead of 1.
  run.cancel();
  service->Drain(run.ctx);
  EXPECT_EQ(log.Count("Timed out draining execution video uploads"), 1u);
  EXPECT_EQ(service->PendingUploads(), 1);
  minter->Release();
  ASSERT_TRUE(Eventually([&] { return service->PendingUploads() == 0; }));
  EXPECT_EQ(uploader->bodies.size(), 1u);
  EXPECT_EQ(log.Count("Execution video uploaded"), 1u);
}

// An upload still running when the service goes is cancelled and waited for: none outlives the
// service (and the process that ends after it).
TEST(ServiceTest, TheServicesEndCancelsAndJoinsItsUploads) {
  HeldUploads held(1ms);
  auto& log = held.log;
  auto& minter = held.minter;
  auto& uploader = held.uploader;
  auto& service = held.service;
  service->StartSession(Context::Background(), Session(4));
  service->Drain(Context::Background());
  ASSERT_EQ(service->PendingUploads(), 1);
  // Destroying the service blocks until its uploads have ended, so it is done on another thread,
  // where a hang can be noticed.
  auto gone = std::async(std::launch::async, [&] { service.reset(); });
  // The limit is well under the default upload budget of five minutes, so an upload that merely
  // ran out of budget can't pass for one that was cancelled.
  const bool ended = gone.wait_for(20s) == std::future_status::ready;
  // Whatever happened, the held call is let go before the test ends.
  const size_t failed = log.Count("Execution video upload failed");
  minter->Release();
  gone.get();
  EXPECT_TRUE(ended);
  // Counted before the minter was released, so the failure comes from the cancellation and not
  // from the release. No PUT was made, as the upload ended while waiting for its address.
  EXPECT_EQ(failed, 1u);
  EXPECT_TRUE(uploader->bodies.empty());
}

// Frames from memory, ending after the last one.
class Frames final : public ffmpeg::FrameSource {
 public:
  explicit Frames(std::vector<std::string> frames) : frames_(std::move(frames)) {}
  Result<std::unique_ptr<ffmpeg::FrameStream>> Open(const Context&) override {
    // The stream keeps a plain pointer to its source, so the source must outlive it; the test
    // holds a shared pointer to it throughout.
    return std::unique_ptr<ffmpeg::FrameStream>(new Stream(this));
  }
  // Atomic because it is set wherever the recorder reads frames and polled by the test thread.
  std::atomic<bool> delivered{false};

 private:
  class Stream final : public ffmpeg::FrameStream {
   public:
    explicit Stream(Frames* f) : f_(f) {}
    bool Receive() override {
      // With six frames, calls 1 to 6 return true and the seventh sets the flag and returns false.
      // The flag thus means that the reader came back after taking the last frame, not just that
      // the last frame was handed out.
      if (i_ >= f_->frames_.size()) {
        f_->delivered = true;
        return false;
      }
      ++i_;
      return true;
    }
    // The index is the number of frames received so far, so Receive must have returned true first.
    std::string_view Frame() const override { return f_->frames_[i_ - 1]; }
    std::optional<Error> Err() const override { return std::nullopt; }
    void Close() override {}

   private:
    Frames* f_;
    size_t i_ = 0;
  };
  std::vector<std::string> frames_;
};

// The web application's minting route, through the agent's own client.
class WebappMinter final : public URLMinter {
 public:
  explicit WebappMinter(std::shared_ptr<webapp::Client> client) : client_(std::move(client)) {}
  Result<ExecutionVideoUploadURL> GetExecutionVideoUploadURL(const Context& ctx,
                                                             std::string_view token,
                                                             std::string_view type,
                                                             int64_t id) override {
    nlohmann::json reply;
    auto body = nlohmann::json{{"resultEntityType", type}, {"resultEntityId", id}}.dump();
    // Sends the run's token with the minting request; the checks at the end of the test look for
    // it as a bearer header there and for no such header on the PUTs.
    auto r = client_->Post(ctx, client_->BaseURL() + "/api/agents/executions/video/upload-url",
                           token, body, webapp::IntoJSON(reply));
    if (!r) return Fail(r.error());
    return ExecutionVideoUploadURL{reply.value("uploadUrl", "")};
  }

 private:
  std::shared_ptr<webapp::Client> client_;
};

// End to end: a headless session's screencast encoded by real ffmpeg reaches presigned storage,
// after the storage failed twice.
TEST(ServiceIntegrationTest, ScreencastVideoReachesStorageOnTheThirdAttempt) {
  auto fake = fakes::FakeWebApp::Start();
  ASSERT_TRUE(fake) << fake.error().Message();
  auto& web = **fake;
  std::string storage = web.URL() + "/storage/session-9.mp4?X-Signature=abc";
  ASSERT_TRUE(web.AddRoute({.method = "POST",
                            .path = "/api/agents/executions/video/upload-url",
                            .json = nlohmann::json{{"uploadUrl", storage}}.dump()}));
  // The route answers the first two PUTs with 503 and then no longer applies, so the third reaches
  // the fake's own storage. Its path leaves out the query string that the minted address carries.
  ASSERT_TRUE(
      web.AddRoute({.method = "PUT", .path = "/storage/session-9.mp4", .status = 503, .times = 2}));

  auto client = webapp::Client::New(web.URL(), "1.0.0", "GO", log::Logger(),
                                    webapp::ClientOptions{.hostname = "test-host"});
  auto frames = testing::MakeJpegFrames(640, 360, 6);
  ASSERT_TRUE(frames) << frames.error().Message();
  auto source = std::make_shared<Frames>(*frames);

  TempDir dir;
  CapturedLog log;
  std::vector<std::chrono::seconds> pauses;
  // Neither a search path nor a recorder factory is set, so ffmpeg is looked for in the real
  // environment and the real recorder is built.
  ServiceOptions opts{.minter = std::make_shared<WebappMinter>(client),
                      .uploader = WebappFileUploader(client),
                      .token = "secret-run-token",
                      .capture_on = true,
                      .run_headless = true,
                      .logger = log.logger};
  opts.waits.retry_pause = [&](const Context&, std::chrono::seconds p) {
    pauses.push_back(p);
    return true;
  };
  auto service = Service::New(Config{.videos_dir = dir.Join("temp/videos")}, std::move(opts));
  service->StartSession(Context::Background(), SessionInfo{.result_entity_type = "TEST_CASE_RESULT",
                                                           .result_entity_id = 9,
                                                           .frame_source = source});
  auto chosen = log.Entries("Execution video capture backend selected");
  ASSERT_EQ(chosen.size(), 1u);
  EXPECT_EQ(chosen[0]["recorderType"], "CDP_SCREENCAST");
  // Stopping before the screencast has been read to its end could cut the video short and break
  // the frame count below.
  ASSERT_TRUE(Eventually([&] { return source->delivered.load(); }));
  service->Drain(Context::Background());

  EXPECT_EQ(pauses, (std::vector<std::chrono::seconds>{1s, 2s}));
  EXPECT_EQ(log.Count("Execution video uploaded"), 1u);
  auto stored = web.StoredObject("session-9.mp4");
  ASSERT_TRUE(stored);
  // Two layers: the first check is that the lookup worked, the second that an object was stored
  // under that name.
  ASSERT_TRUE(stored->has_value());
  std::string copy = dir.Join("stored.mp4");
  // The temporary stream is closed at the end of the statement, so the probe sees the complete
  // file.
  std::ofstream(copy, std::ios::binary) << **stored;
  auto facts = testing::Probe(copy);
  ASSERT_TRUE(facts) << facts.error().Message();
  EXPECT_EQ(facts->width, 640);
  EXPECT_EQ(facts->height, 360);
  EXPECT_EQ(facts->pix_fmt, "yuv420p");
  // Six frames in and six out: none dropped and none repeated by the encoder.
  EXPECT_EQ(facts->frames, 6);

  auto requests = web.Requests();
  ASSERT_TRUE(requests);
  int puts = 0;
  for (const auto& r : *requests) {
    if (r.method == "PUT") {
      ++puts;
      EXPECT_EQ(r.headers.GetOr("Content-Type"), "video/mp4");
      // The presigned address carries its own signature in the query, so the run's token must not
      // be sent to storage.
      EXPECT_FALSE(r.headers.Has("Authorization"));
    } else {
      // Anything that isn't a PUT has to be the minting call, with the token and with the entity
      // that was given to StartSession.
      EXPECT_EQ(r.headers.GetOr("Authorization"), "Bearer secret-run-token");
      EXPECT_EQ(nlohmann::json::parse(r.body),
                (nlohmann::json{{"resultEntityType", "TEST_CASE_RESULT"}, {"resultEntityId", 9}}));
    }
  }
  // Two attempts answered with 503 and one that was stored, matching the two pauses above.
  EXPECT_EQ(puts, 3);
  // The local file is gone once uploaded.
  EXPECT_TRUE(fs::is_empty(dir.Join("temp/videos")));
}

}  // namespace
}  // namespace corvalt::agent::video
