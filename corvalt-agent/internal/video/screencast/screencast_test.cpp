#include "corvalt-agent/internal/video/screencast/screencast.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "corvalt-agent/internal/btrunner/client.h"
#include "corvalt-agent/internal/btrunner/process.h"
#include "corvalt-agent/internal/video/testing/media_testing.h"
#include "corvalt-agent/internal/video/video.h"
#include "testing/fakes/btrunner/fake_btrunner.h"

namespace corvalt::agent::video {
namespace {

namespace fs = std::filesystem;
using testing::CapturedLog;
using testing::Eventually;
using testing::TempDir;

// Packs three bytes into 24 bits and emits them as four 6-bit indexes into the alphabet; a rest of
// one or two bytes is padded with '=' to four characters. "Man" gives "TWFu", "Ma" gives "TWE=",
// "M" gives "TQ==", and empty input gives an empty string.
std::string Base64(std::string_view in) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    // The casts matter because char may be signed: a byte such as 0xFF, which starts a JPEG, would
    // otherwise widen to a negative number and overwrite the bits of its neighbours.
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    for (int s : {18, 12, 6, 0}) out += kAlphabet[(v >> s) & 63];
  }
  if (i + 1 == in.size()) {
    uint32_t v = uint8_t(in[i]) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
    for (int s : {18, 12, 6}) out += kAlphabet[(v >> s) & 63];
    out += '=';
  }
  return out;
}

class KeepFiles final : public FileUploader {
 public:
  explicit KeepFiles(std::string dir) : dir_(std::move(dir)) {}
  Result<Reply> PutFile(const Context&, std::string_view, std::string_view,
                        const fs::path& path) override {
    // The service removes its local recording when the upload task ends, so this copy is what
    // remains to be probed.
    fs::copy_file(path, dir_ + "/uploaded.mp4", fs::copy_options::overwrite_existing);
    return Reply{200, ""};
  }

 private:
  std::string dir_;
};

class FixedURL final : public URLMinter {
 public:
  Result<ExecutionVideoUploadURL> GetExecutionVideoUploadURL(const Context&, std::string_view,
                                                             std::string_view, int64_t) override {
    // Must not be empty: the service counts an empty URL as a failed attempt and would not call
    // the uploader.
    return ExecutionVideoUploadURL{"http://storage.invalid/v.mp4"};
  }
};

// The runner's screencast of a headless session, recorded by the video service with real ffmpeg.
TEST(ScreencastSourceTest, RunnerFramesBecomeTheSessionVideo) {
  auto frames = testing::MakeJpegFrames(800, 600, 5);
  ASSERT_TRUE(frames) << frames.error().Message();
  nlohmann::json list = nlohmann::json::array();
  list.push_back("");  // the runner may send empty frames; they are skipped
  for (const auto& f : *frames) list.push_back(Base64(f));
  auto fake = fakes::FakeBTRunner::Prepare(nlohmann::json{{"frames", {{"list", list}}}}.dump());
  ASSERT_TRUE(fake) << fake.error().Message();

  CapturedLog log;
  btrunner::ProcessConfig cfg;
  cfg.NodePath = "node";
  cfg.BTAgentPath = (*fake)->EntryPath();
  cfg.StartupTimeout = std::chrono::seconds(60);
  auto runner = btrunner::Spawn(Context::Background(), log.logger, cfg);
  ASSERT_TRUE(runner) << runner.error().Message();

  TempDir dir;
  auto service = Service::New(Config{.videos_dir = dir.Join("videos")},
                              ServiceOptions{.minter = std::make_shared<FixedURL>(),
                                             .uploader = std::make_shared<KeepFiles>(dir.path()),
                                             .capture_on = true,
                                             .run_headless = true,
                                             .logger = log.logger});
  service->StartSession(
      Context::Background(),
      SessionInfo{.result_entity_type = "TEST_CASE_RESULT",
                  .result_entity_id = 1,
                  .frame_source = NewScreencastSource((*runner)->RunnerClient(), "session-1")});
  // Drain stops the recording, so the test first waits for the stream to run out; stopping earlier
  // could cut off frames still on their way.
  ASSERT_TRUE(Eventually([&] { return log.Count("Screencast stream ended") == 1; }));
  // The list holds six entries, and the empty one is not counted.
  EXPECT_EQ(log.Entries("Screencast stream ended")[0]["frames"], 5);
  // Returns once the upload task is done, so uploaded.mp4 is in place for the probe below. It also
  // ends the recording while the runner it streams from is still up.
  service->Drain(Context::Background());
  (void)(*runner)->Stop();

  auto calls = (*fake)->RpcCalls("StreamFrames");
  ASSERT_TRUE(calls);
  ASSERT_EQ(calls->size(), 1u);
  EXPECT_EQ(
      (*calls)[0]["request"],
      (nlohmann::json{
          {"sessionId", "session-1"}, {"quality", 80}, {"maxWidth", 1920}, {"maxHeight", 1080}}));
  auto facts = testing::Probe(dir.Join("uploaded.mp4"));
  ASSERT_TRUE(facts) << facts.error().Message();
  EXPECT_EQ(facts->width, 800);
  EXPECT_EQ(facts->height, 600);
  EXPECT_EQ(facts->pix_fmt, "yuv420p");
  EXPECT_EQ(facts->frames, 5);
}

}  // namespace
}  // namespace corvalt::agent::video
