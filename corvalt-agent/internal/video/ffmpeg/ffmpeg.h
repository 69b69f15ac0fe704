// Video capture with ffmpeg: finding the executable, and the two recorder kinds. `Recorder`
// lets ffmpeg read its input itself (the X display, or a mobile device's MJPEG screen broadcast
// on a loopback port); `ScreencastRecorder` feeds ffmpeg JPEG frames of a browser screencast on
// its standard input. Every recording is one H.264 MP4 with the same encoder settings and
// scaling rule. ffmpeg is stopped so that the file is finished ("q", or the end of its input);
// one that does not end within the grace period gets the termination signal, and its process
// group is killed when that does not end it either: no wait on ffmpeg is unbounded, and nothing
// ffmpeg started outlives it.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "corvalt-agent/internal/video/recorder.h"
#include "foundation/base/context.h"
#include "foundation/base/error.h"
#include "foundation/log/log.h"

namespace corvalt::agent::video::ffmpeg {

// Finds ffmpeg once: the install root's "ffmpeg" folder first, then the search path.
class Locator {
 public:
  // `search_path` replaces the PATH variable (tests); nullopt reads the environment.
  explicit Locator(std::string root_dir, std::optional<std::string> search_path = std::nullopt);

  // The ffmpeg path, or "" when there is none. The first call decides for the Locator's life.
  std::string Locate();

 private:
  const std::string root_dir_;
  const std::optional<std::string> search_path_;
  std::once_flag once_;
  std::string path_;
};

// One screencast's frames, read by one task.
class FrameStream {
 public:
  virtual ~FrameStream() = default;
  // Advances to the next frame; false at the end or on error.
  virtual bool Receive() = 0;
  // The current frame's image bytes (a JPEG).
  virtual std::string_view Frame() const = 0;
  // What ended the stream; nullopt at a clean end.
  virtual std::optional<Error> Err() const = 0;
  virtual void Close() = 0;
};

class FrameSource {
 public:
  virtual ~FrameSource() = default;
  // The stream ends when `ctx` is cancelled.
  virtual Result<std::unique_ptr<FrameStream>> Open(const Context& ctx) = 0;
};

// Keeps the first `limit` bytes written to it and drops the rest, so ffmpeg's error output can
// never grow without bound, and writing never blocks or fails.
class BoundedBuffer {
 public:
  static constexpr size_t kLimit = 8192;
  void Write(std::string_view data);
  // The kept text without surrounding white space.
  std::string String() const;

 private:
  mutable std::mutex mu_;
  std::string buf_;
};

// The "-vf" value: fit into 1920x1080 (landscape) or 1080x1920 (portrait) without enlarging,
// round both sides down to even numbers, convert to yuv420p.
const std::string& ScaleFilter();

// What a `Recorder` asks ffmpeg to read.
struct CaptureTarget {
  std::string grabber;             // "-f" value
  std::string input;               // "-i" value
  std::string input_pixel_format;  // "-pixel_format" value; empty for every target here
  bool http_stream = false;        // the input is an HTTP stream that must be up first
  std::string dial_address;        // host:port probed before ffmpeg starts
};

// The X display named by `display` (e.g. ":0"); empty uses $DISPLAY, else ":0".
CaptureTarget DesktopTarget(std::string display = {});
CaptureTarget MJPEGTarget(int port);

// ffmpeg's arguments (without the program) for a target and for screencast frames.
std::vector<std::string> CaptureArgs(const CaptureTarget& target, const std::string& output);
std::vector<std::string> ScreencastArgs(const std::string& output);

// The waits of a recording; the defaults are the production ones, tests shorten them.
struct Timing {
  // From the request to finish until ffmpeg is stopped by signal.
  std::chrono::milliseconds grace = std::chrono::seconds(15);
  // From that termination signal (to ffmpeg's whole process group) until the group is killed.
  std::chrono::milliseconds term_grace = std::chrono::seconds(5);
  // How long an MJPEG recording waits for the device broadcast to accept connections.
  std::chrono::milliseconds broadcast_wait = std::chrono::minutes(5);
  std::chrono::milliseconds dial_timeout = std::chrono::seconds(1);
  std::chrono::milliseconds dial_retry = std::chrono::milliseconds(250);
};

class Encoder;  // one running ffmpeg (ffmpeg.cpp)

// Desktop or MJPEG capture.
class Recorder final : public video::Recorder {
 public:
  Recorder(std::string binary, CaptureTarget target, log::Logger logger, Timing timing = {});
  // Stops a recording still running.
  ~Recorder() override;

  // Desktop: ffmpeg runs when Start returns. MJPEG: Start returns at once and ffmpeg starts once
  // the broadcast accepts a connection (or never, when it does not within the wait).
  Status Start(const Context& ctx, const std::string& output_path) override;
  // "q" to ffmpeg, at most the grace period for it to finish, then the termination signal and,
  // after `term_grace`, a kill.
  Status Stop(const Context& ctx) override;

 private:
  void AwaitBroadcast(Context ctx);
  Status SpawnLocked();
  void OnExit(const Encoder* encoder);

  const std::string binary_;
  const CaptureTarget target_;
  const log::Logger logger_;
  const Timing timing_;
  std::mutex mu_;
  std::shared_ptr<Encoder> cmd_;
  std::string output_;
  bool started_ = false;
  std::function<void()> cancel_;  // ends the broadcast wait
  std::thread waiter_;            // the broadcast wait; joined by Stop
};

std::unique_ptr<Recorder> NewMJPEGRecorder(std::string binary, int port, log::Logger logger,
                                           Timing timing = {});
std::unique_ptr<Recorder> NewDesktopRecorder(std::string binary, log::Logger logger,
                                             Timing timing = {});

// Browser screencast frames piped into ffmpeg.
class ScreencastRecorder final : public video::Recorder {
 public:
  ScreencastRecorder(std::string binary, std::shared_ptr<FrameSource> source, log::Logger logger,
                     Timing timing = {});
  ~ScreencastRecorder() override;

  Status Start(const Context& ctx, const std::string& output_path) override;
  // Ends the frame stream, closes ffmpeg's input and waits for it to finish the file (stopping
  // it by signal after the grace period, as Recorder does).
  Status Stop(const Context& ctx) override;

 private:
  struct Piping;
  void PipeFrames(Context ctx, std::shared_ptr<Encoder> encoder, std::shared_ptr<Piping> piping);

  const std::string binary_;
  const std::shared_ptr<FrameSource> source_;
  const log::Logger logger_;
  const Timing timing_;
  std::mutex mu_;
  std::shared_ptr<Encoder> cmd_;
  std::function<void()> cancel_;
  std::shared_ptr<Piping> piping_;
  std::thread piper_;
};

}  // namespace corvalt::agent::video::ffmpeg
