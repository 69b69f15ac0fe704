// Helpers for tests of video capture: temporary folders, JPEG frames made with ffmpeg, reading a
// recording's stream facts with ffprobe, a private X server, and stand-in programs.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "foundation/base/error.h"
#include "foundation/json/nlohmann.h"
#include "foundation/log/log.h"
#include "testing/support/captured_log.h"
#include "testing/support/eventually.h"
#include "testing/support/run_program.h"

namespace corvalt::os {
class Process;
}

namespace corvalt::agent::video::testing {

using ::corvalt::testing::TempDir;

// `count` JPEG images of that size: a moving test pattern, or random noise (which keeps an
// encoder's output large, so a recording's file grows visibly while it runs).
Result<std::vector<std::string>> MakeJpegFrames(int width, int height, int count,
                                                bool noise = false);

struct VideoFacts {
  std::string codec;
  int width = 0;
  int height = 0;
  std::string pix_fmt;
  int frames = 0;  // decoded frames, counted by ffprobe
};
// The first video stream of a file, as ffprobe reads it.
Result<VideoFacts> Probe(const std::string& path);

// An Xvfb server on a display number it picks itself; stopped when the object goes away.
class XServer {
 public:
  static Result<std::unique_ptr<XServer>> Start(int width, int height);
  ~XServer();
  const std::string& Display() const { return display_; }
  // Shows a window of changing noise on the display until the server is stopped.
  Status ShowNoise();

 private:
  XServer() = default;
  std::unique_ptr<os::Process> process_;
  std::unique_ptr<os::Process> player_;
  std::string display_;
};

using ::corvalt::testing::CapturedLog;

// Writes an executable shell script.
Status WriteScript(const std::string& path, const std::string& body);

// Runs a program to its end with a bounded wait; its standard output is returned.
Result<std::string> RunToEnd(const std::string& program, const std::vector<std::string>& args,
                             std::chrono::seconds limit = std::chrono::seconds(60));

// Waits for `cond` with a generous upper bound, polling briefly; false when the bound passed.
using ::corvalt::testing::Eventually;

}  // namespace corvalt::agent::video::testing
