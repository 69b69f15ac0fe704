/*
 * Checks how ffmpeg is found, which arguments it gets, and how both recorder kinds start, finish
 * and force an end to it. Tests that judge the finished MP4 run the real ffmpeg and probe its
 * output; tests of failures and shutdown put a small shell script in its place, which ignores
 * signals, leaves a helper behind, floods its error output or exits early. Recorders work on
 * background threads, so a test polls a log entry, a flag or the file size with Eventually before
 * it calls Stop. Log entries are compared by their exact message, so rewording one in the
 * recorders breaks these tests.
 */
#include "corvalt-agent/internal/video/ffmpeg/ffmpeg.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>

#include "corvalt-agent/internal/video/testing/media_testing.h"
#include "foundation/net/server.h"
#include "testing/support/ports.h"

namespace corvalt::agent::video::ffmpeg {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::CapturedLog;
using testing::Eventually;
using testing::TempDir;

// Joins with single spaces and no quoting, so one argument holding a space would look the same as
// two arguments.
std::string Joined(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) out += (out.empty() ? "" : " ") + a;
  return out;
}

// Gives -1 while the file cannot be read, so a poll such as FileSize(out) > 256 * 1024 is simply
// false until ffmpeg has created it.
int64_t FileSize(const std::string& path) {
  std::error_code ec;
  auto n = fs::file_size(path, ec);
  return ec ? -1 : static_cast<int64_t>(n);
}

TEST(CommandLineTest, EachSourceHasItsInputPartAndTheCommonOutputPart) {
  // Written out in full instead of being taken from ScaleFilter(), so that a change to the filter
  // has to be made here on purpose.
  const std::string filter =
      "scale=w='if(gt(iw,ih),min(1920,iw),min(1080,iw))':h='if(gt(iw,ih),min(1080,ih),"
      "min(1920,ih))':force_original_aspect_ratio=decrease,scale=trunc(iw/2)*2:trunc(ih/2)*2,"
      "format=yuv420p";
  EXPECT_EQ(ScaleFilter(), filter);
  const std::string tail =
      " -c:v libx264 -preset ultrafast -crf 23 -vf " + filter + " -movflags +faststart -y out.mp4";
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  // The position of an option matters, because ffmpeg applies it to the next input or output
  // named. The display and the screencast have their rate before -i, which sets the input's rate;
  // the MJPEG case has -r 15 after -i, which sets the rate of the output.
  const Case cases[] = {
      {CaptureArgs(DesktopTarget(":7"), "out.mp4"),
       "-loglevel error -nostats -f x11grab -framerate 15 -i :7" + tail},
      {CaptureArgs(MJPEGTarget(8100), "out.mp4"),
       "-loglevel error -nostats -f mjpeg -use_wallclock_as_timestamps 1 -reconnect 1 "
       "-reconnect_streamed 1 -reconnect_on_network_error 1 -reconnect_delay_max 30 "
       "-i http://127.0.0.1:8100 -r 15" +
           tail},
      {ScreencastArgs("out.mp4"),
       "-loglevel error -nostats -f image2pipe -framerate 15 -i -" + tail},
  };
  for (const auto& c : cases) EXPECT_EQ(Joined(c.args), c.want);
  // The probe address has no scheme because it is used for a plain connection, while the -i value
  // for the same port is a full URL.
  EXPECT_EQ(MJPEGTarget(8100).dial_address, "127.0.0.1:8100");
  EXPECT_TRUE(MJPEGTarget(8100).http_stream);
  EXPECT_FALSE(DesktopTarget(":7").http_stream);
}

TEST(LocatorTest, InstallRootFirstThenSearchPathAnswerKept) {
  TempDir dir;
  fs::create_directories(dir.Join("root/ffmpeg"));
  fs::create_directories(dir.Join("bin"));
  fs::create_directories(dir.Join("other"));
  ASSERT_TRUE(testing::WriteScript(dir.Join("bin/ffmpeg"), "exit 0"));
  // Not executable: skipped on the search path.
  { std::ofstream(dir.Join("other/ffmpeg")) << "not a program"; }
  // Three entries must be passed over before the match in the last one: a relative folder, the
  // empty entry between the two colons, and a folder whose ffmpeg has no execute permission.
  const std::string path_list = "relative/dir::" + dir.Join("other") + ":" + dir.Join("bin");

  Locator on_path(dir.Join("root"), path_list);
  EXPECT_EQ(on_path.Locate(), dir.Join("bin/ffmpeg"));

  // A folder named like the executable under the install root is ignored.
  fs::create_directories(dir.Join("root/ffmpeg/ffmpeg"));
  // Each step needs a new Locator, since the earlier one would repeat its first answer whatever
  // has changed on disk.
  Locator folder(dir.Join("root"), path_list);
  EXPECT_EQ(folder.Locate(), dir.Join("bin/ffmpeg"));
  fs::remove(dir.Join("root/ffmpeg/ffmpeg"));

  { std::ofstream(dir.Join("root/ffmpeg/ffmpeg")) << "bundled"; }
  // This file was written without execute permission and is still chosen, so the install root asks
  // for less than the search path, where such a file is skipped.
  Locator bundled(dir.Join("root"), path_list);
  EXPECT_EQ(bundled.Locate(), dir.Join("root/ffmpeg/ffmpeg"));

  Locator none("", dir.Join("other"));
  EXPECT_EQ(none.Locate(), "");
  // The first answer holds for the locator's life.
  ASSERT_TRUE(testing::WriteScript(dir.Join("other/ffmpeg"), "exit 0"));
  EXPECT_EQ(none.Locate(), "");
  // A new Locator finds the script in the same folder, which proves that the empty answer above
  // was remembered and not worked out again.
  EXPECT_EQ(Locator("", dir.Join("other")).Locate(), dir.Join("other/ffmpeg"));
}

TEST(BoundedBufferTest, KeepsOnlyTheFirstEightKiB) {
  BoundedBuffer b;
  // These three white space bytes use up part of the limit although String() trims them, hence the
  // 3 taken off the expected size.
  b.Write("  \n");
  // After eight writes the buffer holds 3 + 8000 = 8003 bytes, so the ninth is cut to the 189 that
  // still fit and the rest are dropped whole. String() then returns 8000 + 189 = 8189 bytes.
  for (int i = 0; i < 100; ++i) b.Write(std::string(1000, static_cast<char>('a' + i % 26)));
  std::string kept = b.String();
  EXPECT_EQ(kept.size(), BoundedBuffer::kLimit - 3);
  EXPECT_EQ(kept.substr(0, 3), "aaa");
}

// Frames handed out from memory; with `endless` the last frame repeats until the stream is
// cancelled.
class MemoryFrames final : public FrameSource {
 public:
  explicit MemoryFrames(std::vector<std::string> frames, bool endless = false)
      : frames_(std::move(frames)), endless_(endless) {}

  Result<std::unique_ptr<FrameStream>> Open(const Context& ctx) override {
    // An empty list stands for a screencast that cannot be opened. It also keeps Receive from
    // computing size() - 1 on an empty list.
    if (frames_.empty()) return Failf("screencast unavailable");
    return std::unique_ptr<FrameStream>(new Stream(this, ctx));
  }
  // Set when the reader asks for another frame after the last one, not when the last one is handed
  // out. Atomic because the recorder's piping thread sets it while the test thread polls it.
  std::atomic<bool> delivered_all{false};
  std::atomic<bool> closed{false};

 private:
  class Stream final : public FrameStream {
   public:
    // Holds a bare pointer to the source, so the source must outlive its streams; the tests and
    // the recorder share ownership of it.
    Stream(MemoryFrames* owner, Context ctx) : owner_(owner), ctx_(std::move(ctx)) {}
    bool Receive() override {
      // Checked before the position, because cancellation is the only thing that ends an endless
      // stream.
      if (ctx_.Done()) return false;
      if (next_ >= owner_->frames_.size()) {
        owner_->delivered_all = true;
        if (!owner_->endless_) return false;
        // Steps back to the last frame. With one frame, next_ goes from 1 to 0, current_ becomes 0
        // and next_ is 1 again, so each later call passes through here and repeats frame 0.
        next_ = owner_->frames_.size() - 1;
      }
      current_ = next_++;
      return true;
    }
    // The view points into the source's own strings, which do not change after construction, so it
    // stays valid after the next Receive.
    std::string_view Frame() const override { return owner_->frames_[current_]; }
    // Running out of frames is not an error here; what is reported comes from the context alone.
    std::optional<Error> Err() const override { return ctx_.Err(); }
    void Close() override { owner_->closed = true; }

   private:
    MemoryFrames* owner_;
    Context ctx_;
    size_t next_ = 0;
    size_t current_ = 0;
  };

  std::vector<std::string> frames_;
  bool endless_;
};

TEST(ScreencastRecorderTest, FramesBecomeAnMP4ScaledToEvenSidesWithinFullHD) {
  struct Case {
    int width, height;
    int want_width, want_height;
  };
  // For 1170x2532 the filter's box is 1080x1920. Keeping the aspect ratio gives a width of 1170 *
  // 1920 / 2532, about 887, which is rounded down to 886. For 1365x769 the box is the frame's own
  // size, so only the rounding to 1364x768 acts.
  const Case cases[] = {
      {1170, 2532, 886, 1920},   // portrait fits 1080x1920
      {2560, 1440, 1920, 1080},  // landscape fits 1920x1080
      {1365, 769, 1364, 768},    // small enough: only rounded down to even sides
  };
  constexpr int kFrames = 4;
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}x{}", c.width, c.height));
    auto frames = testing::MakeJpegFrames(c.width, c.height, kFrames);
    ASSERT_TRUE(frames) << frames.error().Message();
    TempDir dir;
    CapturedLog log;
    auto source = std::make_shared<MemoryFrames>(*frames);
    ScreencastRecorder rec("ffmpeg", source, log.logger);
    ASSERT_TRUE(rec.Start(Context::Background(), dir.Join("cast.mp4")));
    // Stop ends the frame stream, so calling it earlier could cut off frames not yet read and the
    // exact frame count below would fail.
    ASSERT_TRUE(Eventually([&] { return source->delivered_all.load(); }));
    ASSERT_TRUE(rec.Stop(Context::Background()));
    EXPECT_TRUE(source->closed);

    auto facts = testing::Probe(dir.Join("cast.mp4"));
    ASSERT_TRUE(facts) << facts.error().Message();
    EXPECT_EQ(facts->codec, "h264");
    EXPECT_EQ(facts->pix_fmt, "yuv420p");
    EXPECT_EQ(facts->width, c.want_width);
    EXPECT_EQ(facts->height, c.want_height);
    EXPECT_EQ(facts->frames, kFrames);
    EXPECT_EQ(log.Count("Starting screencast video encode"), 1u);
    EXPECT_EQ(log.Count("ffmpeg exited with an error while encoding screencast frames"), 0u);
  }
}

TEST(ScreencastRecorderTest, StartTwiceStopUnstartedAndAStreamThatNeverOpens) {
  TempDir dir;
  CapturedLog log;
  auto source = std::make_shared<MemoryFrames>(std::vector<std::string>{});
  ScreencastRecorder rec("ffmpeg", source, log.logger);
  auto not_started = rec.Stop(Context::Background());
  ASSERT_FALSE(not_started);
  EXPECT_EQ(not_started.error().Message(), "recorder was not started");

  // Start succeeds although the source cannot be opened: that failure is only logged, and ffmpeg
  // is left running without frames until Stop.
  ASSERT_TRUE(rec.Start(Context::Background(), dir.Join("a.mp4")));
  auto twice = rec.Start(Context::Background(), dir.Join("b.mp4"));
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().Message(), "recorder already started");
  ASSERT_TRUE(Eventually([&] { return log.Count("Failed to open the screencast stream") == 1; }));
  // ffmpeg still waits for input; closing it ends ffmpeg (with an error: it saw no frame).
  ASSERT_TRUE(rec.Stop(Context::Background()));
  EXPECT_EQ(log.Count("ffmpeg exited with an error while encoding screencast frames"), 1u);
  EXPECT_FALSE(fs::exists(dir.Join("b.mp4")));
}

TEST(ScreencastRecorderTest, AnEncoderThatStopsReadingIsKilledAfterTheGracePeriod) {
  TempDir dir;
  CapturedLog log;
  // Never reads its input: once the pipe is full, frame writes block.
  ASSERT_TRUE(testing::WriteScript(dir.Join("ffmpeg"), "exec sleep 600"));
  // A frame is 64 << 10 = 65536 bytes, the default capacity of a Linux pipe. The first can fill
  // it, and the repeated one then finds no reader to make room. The bytes need not be a JPEG, as
  // nothing decodes them.
  auto source = std::make_shared<MemoryFrames>(std::vector<std::string>{std::string(64 << 10, 'j')},
                                               /*endless=*/true);
  // The long term_grace tells the two ways of ending apart: Stop can only return in under 30
  // seconds if the termination signal was enough and the kill was not waited for.
  ScreencastRecorder rec(dir.Join("ffmpeg"), source, log.logger,
                         Timing{.grace = 200ms, .term_grace = 30s});
  ASSERT_TRUE(rec.Start(Context::Background(), dir.Join("x.mp4")));
  ASSERT_TRUE(Eventually([&] { return source->delivered_all.load(); }));
  auto begun = SteadyClock::now();
  // The blocked write fails once ffmpeg is gone; the program itself must not be ended by it.
  ASSERT_TRUE(rec.Stop(Context::Background()));
  EXPECT_LT(SteadyClock::now() - begun, 30s);
  EXPECT_EQ(log.Count("Screencast frames did not stop within the grace period, killing ffmpeg"),
            1u);
  EXPECT_EQ(log.Count("Stopped piping screencast frames"), 1u);
  auto failed = log.Entries("ffmpeg exited with an error while encoding screencast frames");
  ASSERT_EQ(failed.size(), 1u);
  // Asked to end by the termination signal first, which was enough here.
  EXPECT_EQ(failed[0]["error"], "signal: terminated");
}

TEST(RecorderTest, DesktopRecordingOfAnXDisplayIsAPlayableMP4) {
  auto x = testing::XServer::Start(1280, 720);
  ASSERT_TRUE(x) << x.error().Message();
  // Changing pixels make the encoder's output large enough to be seen growing on disk.
  ASSERT_TRUE((*x)->ShowNoise());
  TempDir dir;
  CapturedLog log;
  Recorder rec("ffmpeg", DesktopTarget((*x)->Display()), log.logger);
  const std::string out = dir.Join("desktop.mp4");
  ASSERT_TRUE(rec.Start(Context::Background(), out));
  // ffmpeg writes the file in large pieces: this size takes a few seconds of recording.
  ASSERT_TRUE(Eventually([&] { return FileSize(out) > 256 * 1024; }));
  ASSERT_TRUE(rec.Stop(Context::Background()));
  // With both counts at zero, ffmpeg neither failed early nor needed a signal, so it closed the
  // file itself after the quit request.
  EXPECT_EQ(log.Count("ffmpeg did not exit within the grace period, killing it"), 0u);
  EXPECT_EQ(log.Count("ffmpeg exited before the capture was stopped"), 0u);

  auto facts = testing::Probe(out);
  ASSERT_TRUE(facts) << facts.error().Message();
  EXPECT_EQ(facts->codec, "h264");
  EXPECT_EQ(facts->pix_fmt, "yuv420p");
  // 1280x720 already fits the landscape box and has even sides, so the filter leaves it as it is.
  EXPECT_EQ(facts->width, 1280);
  EXPECT_EQ(facts->height, 720);
  EXPECT_GT(facts->frames, 1);
}

TEST(RecorderTest, StartTwiceAndStopUnstarted) {
  TempDir dir;
  // The read returns on a line or at the end of input, so the fake exits as soon as Stop asks it
  // to quit. It ignores its arguments, so display :9 need not exist.
  ASSERT_TRUE(testing::WriteScript(dir.Join("ffmpeg"), "read line; exit 0"));
  Recorder rec(dir.Join("ffmpeg"), DesktopTarget(":9"), log::Logger());
  EXPECT_EQ(rec.Stop(Context::Background()).error().Message(), "recorder was not started");
  ASSERT_TRUE(rec.Start(Context::Background(), dir.Join("a.mp4")));
  EXPECT_EQ(rec.Start(Context::Background(), dir.Join("a.mp4")).error().Message(),
            "recorder already started");
  ASSERT_TRUE(rec.Stop(Context::Background()));
  // Stopped, it can record again.
  ASSERT_TRUE(rec.Start(Context::Background(), dir.Join("b.mp4")));
  ASSERT_TRUE(rec.Stop(Context::Background()));

  // A desktop recorder launches ffmpeg inside Start, so a missing program is returned to the
  // caller and not just logged.
  Recorder missing(dir.Join("no-such-ffmpeg"), DesktopTarget(":9"), log::Logger());
  auto s = missing.Start(Context::Background(), dir.Join("c.mp4"));
  ASSERT_FALSE(s);
  // rfind with position 0 tests for a prefix; the system's own reason after it is left open.
  EXPECT_EQ(s.error().Message().rfind("starting ffmpeg: ", 0), 0u) << s.error().Message();
}

TEST(RecorderTest, AnFfmpegIgnoringQuitIsKilledAfterTheGracePeriod) {
  TempDir dir;
  CapturedLog log;
  // A signal ignored with an empty trap stays ignored across exec, so the sleep inherits this and
  // only SIGKILL ends it. It does not read its input either, so the quit request has no effect.
  ASSERT_TRUE(testing::WriteScript(dir.Join("ffmpeg"), "trap '' INT TERM; exec sleep 600"));
  Recorder rec(dir.Join("ffmpeg"), DesktopTarget(":9"), log.logger,
               Timing{.grace = 200ms, .term_grace = 200ms});
  ASSERT_TRUE(rec.Start(Context::Background(), dir.Join("a.mp4")));
  ASSERT_TRUE(rec.Stop(Context::Background()));
  auto killed = log.Entries("ffmpeg did not exit within the grace period, killing it");
  ASSERT_EQ(killed.size(), 1u);
  // The log gives the grace period in seconds, so 200 ms appears as 0.2.
  EXPECT_DOUBLE_EQ(killed[0]["grace"].get<double>(), 0.2);
}

// A process that has ended, or a zombie nobody will reap (strays of a group are reparented).
bool Gone(int pid) {
  // The entry under /proc disappears once the process has been reaped.
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  if (!in) return true;
  // Through getline: a read of an exiting process fails (ESRCH), and a raw stream-buffer read
  // would throw that out of the caller.
  std::string stat;
  // The text holds no zero byte, so this delimiter makes getline take the whole file, even if the
  // process name contains a line break.
  std::getline(in, stat, '\0');
  if (in.bad()) return true;
  // The name stands in parentheses and may itself contain one, so the last is searched for. In
  // "123 (sleep) Z 1" the state letter is two places after it.
  auto close = stat.rfind(')');
  return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] == 'Z';
}

// The first process id written to a file by a fake ffmpeg, once it is there.
int WrittenPid(const std::string& path) {
  // Stays 0 when no number turns up in time, which callers must check. The shell creates the file
  // before echo fills it, so an empty file just means another try.
  int pid = 0;
  Eventually([&] {
    std::ifstream in(path);
    return static_cast<bool>(in >> pid);
  });
  return pid;
}

// Stop must come back, and leave nothing of ffmpeg's group running.
TEST(RecorderTest, StopEndsTheGroupOfAnFfmpegThatLeavesAHelperBehind) {
  struct Case {
    const char* name;
    std::string script;  // writes the helper's id to $1 once its signal handling is set up
    bool terminated;     // the fake saw the termination signal
  };
  // In the first case the shell sits in wait, which a trapped signal interrupts at once, while its
  // helper ignores that signal and falls only to a kill of the group. In the second the shell
  // exits normally, but the helper has inherited the error output, so a reader waiting for its end
  // would be held for 600 seconds.
  const Case cases[] = {
      {"it ignores the quit request and ends on the termination signal; its helper does not",
       "trap 'echo terminated > \"$MARKS\"; exit 0' TERM\n"
       "(trap '' TERM; exec sleep 600) & echo $! > \"$PIDS\"\n"
       "wait",
       true},
      {"it ends on the quit request; its helper keeps the error output open",
       "sleep 600 & echo $! > \"$PIDS\"\nread line\nexit 0", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    CapturedLog log;
    ASSERT_TRUE(testing::WriteScript(dir.Join("ffmpeg"), "PIDS=" + dir.Join("pids") + "\nMARKS=" +
                                                             dir.Join("marks") + "\n" + c.script));
    // term_grace equals the 30 seconds allowed for Stop below, so Stop must not sit out that whole
    // period on account of the surviving helper.
    Recorder rec(dir.Join("ffmpeg"), DesktopTarget(":9"), log.logger,
                 Timing{.grace = 200ms, .term_grace = 30s});
    ASSERT_TRUE(rec.Start(Context::Background(), dir.Join("a.mp4")));
    const int helper = WrittenPid(dir.Join("pids"));
    ASSERT_GT(helper, 0);

    // Runs on its own thread so that a hang becomes a failed check. Both get() and the future's
    // destructor wait for the call to end, which is why the helper is killed by hand after a
    // timeout.
    auto stopped = std::async(std::launch::async, [&] { return rec.Stop(Context::Background()); });
    const bool returned = stopped.wait_for(30s) == std::future_status::ready;
    if (!returned) ::kill(helper, SIGKILL);  // lets a hung stop end
    EXPECT_TRUE(returned);
    EXPECT_TRUE(stopped.get());
    EXPECT_TRUE(Eventually([&] { return Gone(helper); }));
    // If the script never wrote the file, the read fails and leaves mark empty, which is what the
    // second case expects.
    std::ifstream marks(dir.Join("marks"));
    std::string mark;
    std::getline(marks, mark);
    EXPECT_EQ(mark, c.terminated ? "terminated" : "");
  }
}

TEST(RecorderTest, ErrorOutputIsKeptToEightKiBAndAnEarlyExitIsReported) {
  TempDir dir;
  CapturedLog log;
  // Writes 100 KiB to the error output before reading the quit request. The recorder must go on
  // draining after its 8 KiB are full, or the script would block on a full pipe and never reach
  // the read.
  ASSERT_TRUE(testing::WriteScript(
      dir.Join("noisy"), "head -c 102400 /dev/zero | tr '\\000' e >&2; read line; exit 0"));
  Recorder noisy(dir.Join("noisy"), DesktopTarget(":9"), log.logger);
  ASSERT_TRUE(noisy.Start(Context::Background(), dir.Join("a.mp4")));
  ASSERT_TRUE(noisy.Stop(Context::Background()));
  auto errors = log.Entries("ffmpeg reported errors during capture");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0]["stderr"], std::string(8192, 'e'));

  ASSERT_TRUE(testing::WriteScript(dir.Join("dies"), "echo 'no display' >&2; exit 1"));
  Recorder dies(dir.Join("dies"), DesktopTarget(":9"), log.logger);
  ASSERT_TRUE(dies.Start(Context::Background(), dir.Join("b.mp4")));
  ASSERT_TRUE(
      Eventually([&] { return log.Count("ffmpeg exited before the capture was stopped") == 1; }));
  EXPECT_EQ(log.Entries("ffmpeg exited before the capture was stopped")[0]["stderr"], "no display");
  // The process is already gone: Stop finds nothing to wait for and still succeeds.
  ASSERT_TRUE(dies.Stop(Context::Background()));
}

// Serves JPEGs in turn as an endless multipart stream, the way device screen broadcasts do.
std::shared_ptr<net::Handler> MJPEGBroadcast(std::vector<std::string> jpegs) {
  // The handler keeps its own copy of the images because it runs after this function has returned.
  // The list must not be empty, since the index is taken modulo its size.
  return net::MakeHandler([jpegs](net::Request& req, net::ResponseWriter& w) {
    w.Header().Set("Content-Type", "multipart/x-mixed-replace; boundary=--frame");
    w.WriteHeader(200);
    size_t i = 0;
    do {
      const std::string& jpeg = jpegs[i++ % jpegs.size()];
      std::string part = fmt::format(
          "--frame\r\nContent-Type: image/jpeg\r\nContent-Length: {}\r\n\r\n", jpeg.size());
      // A failed write means the client has gone and ends the handler. The flush sends each frame
      // at once instead of leaving it in a buffer.
      if (!w.Write(part) || !w.Write(jpeg) || !w.Write("\r\n") || !w.Flush()) return;
    } while (req.ctx.SleepFor(50ms));  // the broadcast's own frame rate
  });
}

TEST(RecorderTest, MJPEGWaitsForTheBroadcastThenRecordsIt) {
  // Noise compresses badly, so the recording soon passes the size polled for below.
  auto frames = testing::MakeJpegFrames(480, 320, 8, /*noise=*/true);
  ASSERT_TRUE(frames) << frames.error().Message();
  // Told to the recorder before anything listens there: a port no other test takes meanwhile.
  const int port = corvalt::testing::UnusedFixedPort();
  ASSERT_NE(port, 0);
  TempDir dir;
  CapturedLog log;
  auto rec = NewMJPEGRecorder("ffmpeg", port, log.logger, Timing{.dial_retry = 20ms});
  const std::string out = dir.Join("device.mp4");
  ASSERT_TRUE(rec->Start(Context::Background(), out));
  EXPECT_EQ(log.Count("Starting execution video capture"), 0u);  // nothing listens yet

  net::Server broadcast(net::ServerOptions{.handler = MJPEGBroadcast(*frames), .port = port});
  ASSERT_TRUE(broadcast.Start());
  ASSERT_TRUE(Eventually([&] { return FileSize(out) > 256 * 1024; }));
  // Stopped while the broadcast still runs, so ffmpeg ends by request and not by losing an input
  // it is told to reconnect to.
  ASSERT_TRUE(rec->Stop(Context::Background()));
  broadcast.Close();
  EXPECT_EQ(log.Count("Starting execution video capture"), 1u);

  auto facts = testing::Probe(out);
  ASSERT_TRUE(facts) << facts.error().Message();
  EXPECT_EQ(facts->codec, "h264");
  EXPECT_EQ(facts->pix_fmt, "yuv420p");
  EXPECT_EQ(facts->width, 480);
  EXPECT_EQ(facts->height, 320);
  EXPECT_GT(facts->frames, 1);
}

TEST(RecorderTest, MJPEGBroadcastThatNeverAnswers) {
  // Told to the recorder before anything listens there: a port no other test takes meanwhile.
  const int port = corvalt::testing::UnusedFixedPort();
  ASSERT_NE(port, 0);
  CapturedLog log;
  // Leaves room for about fifteen probes, 300 ms at 20 ms apart, before the recorder gives up.
  auto rec = NewMJPEGRecorder("ffmpeg", port, log.logger,
                              Timing{.broadcast_wait = 300ms, .dial_retry = 20ms});
  ASSERT_TRUE(rec->Start(Context::Background(), "/nonexistent/never.mp4"));
  ASSERT_TRUE(Eventually(
      [&] { return log.Count("The device screen broadcast never became reachable") == 1; }));
  auto warn = log.Entries("The device screen broadcast never became reachable")[0];
  EXPECT_EQ(warn["address"], fmt::format("127.0.0.1:{}", port));
  // Start succeeded, but ffmpeg was never launched, so Stop answers as it does for a recorder that
  // was not started.
  EXPECT_EQ(rec->Stop(Context::Background()).error().Message(), "recorder was not started");

  // Stop during the (default, five-minute) wait ends it at once.
  auto waiting = NewMJPEGRecorder("ffmpeg", port, log.logger);
  ASSERT_TRUE(waiting->Start(Context::Background(), "/nonexistent/never.mp4"));
  auto begun = SteadyClock::now();
  EXPECT_EQ(waiting->Stop(Context::Background()).error().Message(), "recorder was not started");
  // Far below the five-minute default, so passing means that Stop cut the wait short.
  EXPECT_LT(SteadyClock::now() - begun, 30s);
  // Both recorders write to this log, so the count covers the one that timed out and the one that
  // was stopped.
  EXPECT_EQ(log.Count("Starting execution video capture"), 0u);
}

}  // namespace
}  // namespace corvalt::agent::video::ffmpeg
