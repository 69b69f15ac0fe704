/*
 * Drives ffmpeg, ffprobe, ffplay and Xvfb as child processes, to make input for capture tests and
 * to measure what was recorded. Tools that finish by themselves go through one bounded runner that
 * collects their output, while the X server and the noise player run on until the server object is
 * destroyed. Failures come back as errors rather than test assertions, so the caller decides how
 * to report them.
 */
#include "corvalt-agent/internal/video/testing/media_testing.h"

#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "foundation/json/nlohmann.h"
#include "foundation/os/process.h"

namespace corvalt::agent::video::testing {
namespace fs = std::filesystem;

Result<std::string> RunToEnd(const std::string& program, const std::vector<std::string>& args,
                             std::chrono::seconds limit) {
  auto proc = os::Process::Start(os::ProcessOptions{.program = program,
                                                    .args = args,
                                                    .stdout_mode = os::Stdio::kPipe,
                                                    .stderr_mode = os::Stdio::kInherit});
  if (!proc) return Fail(proc.error());
  std::string out;
  // The pipe is drained while the program runs. Without this thread a program that writes more
  // than the pipe holds would block, never exit and run into the limit.
  std::thread reader([&] {
    char buf[4096];
    while (true) {
      auto n = (*proc)->Stdout()->Read(buf, sizeof buf);
      if (!n || *n == 0) return;
      out.append(buf, *n);
    }
  });
  auto status = (*proc)->WaitFor(limit);
  // Covers both a failed wait and a program still running at the limit. The kill comes before the
  // join because the reader returns only when the pipe ends or fails.
  if (!status || !*status) {
    (void)(*proc)->Kill();
    (void)(*proc)->Wait();
    reader.join();
    return Failf("{} did not finish within {}s", program, limit.count());
  }
  // After the join no other thread touches `out`, and all output up to the end of the pipe is in
  // it.
  reader.join();
  if (!(*status)->Success()) return Failf("{}: {}", program, (*status)->String());
  return out;
}

// Random brightness with both colour planes at the neutral 128 gives grey noise at 15 frames a
// second. The source has no end, so the user must limit the frame count or kill the player.
std::string NoiseGraph(int width, int height) {
  return fmt::format("nullsrc=s={}x{}:r=15,geq=random(1)*255:128:128", width, height);
}

Result<std::vector<std::string>> MakeJpegFrames(int width, int height, int count, bool noise) {
  TempDir dir;
  std::string graph =
      noise ? NoiseGraph(width, height) : fmt::format("testsrc=size={}x{}:rate=15", width, height);
  auto r = RunToEnd("ffmpeg",
                    {"-loglevel", "error", "-f", "lavfi", "-i", graph, "-frames:v",
                     std::to_string(count), "-q:v", "5", "-f", "image2", dir.Join("f%04d.jpg")});
  if (!r) return Fail(r.error());
  std::vector<std::string> frames;
  // The image2 muxer numbers its files from 1, so the first frame is f0001.jpg. The frames are
  // read into memory because the folder is local to this function.
  for (int i = 1; i <= count; ++i) {
    std::ifstream in(dir.Join(fmt::format("f{:04d}.jpg", i)), std::ios::binary);
    if (!in) return Failf("frame {} missing", i);
    std::stringstream ss;
    ss << in.rdbuf();
    frames.push_back(ss.str());
  }
  return frames;
}

Result<VideoFacts> Probe(const std::string& path) {
  auto out = RunToEnd(
      "ffprobe", {"-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                  "stream=codec_name,width,height,pix_fmt,nb_read_frames", "-of", "json", path});
  if (!out) return Fail(out.error());
  // With exceptions turned off, bad JSON yields a discarded value, which is not an object and so
  // takes the error path below.
  auto j = nlohmann::json::parse(*out, nullptr, false);
  if (!j.is_object() || !j.contains("streams") || j["streams"].empty()) {
    return Failf("ffprobe found no video stream in {}: {}", path, *out);
  }
  const auto& s = j["streams"][0];
  VideoFacts f;
  f.codec = s.value("codec_name", "");
  f.width = s.value("width", 0);
  f.height = s.value("height", 0);
  f.pix_fmt = s.value("pix_fmt", "");
  // ffprobe prints this count as a JSON string, unlike width and height, hence the conversion; a
  // missing count becomes 0.
  f.frames = std::atoi(s.value("nb_read_frames", "0").c_str());
  return f;
}

Result<std::unique_ptr<XServer>> XServer::Start(int width, int height) {
  // -displayfd lets the server take the first free display number and tell us which.
  auto proc = os::Process::Start(
      os::ProcessOptions{.program = "Xvfb",
                         .args = {"-displayfd", "1", "-screen", "0",
                                  fmt::format("{}x{}x24", width, height), "-nolisten", "tcp"},
                         .stdout_mode = os::Stdio::kPipe,
                         .stderr_mode = os::Stdio::kNull});
  if (!proc) return Fail(proc.error());
  os::LineReader lines(*(*proc)->Stdout(), 64);
  // Blocks until Xvfb writes its display number, which it does once it is ready for connections. A
  // line of "99" becomes the display ":99".
  auto line = lines.Next();
  if (!line || !*line || (*line)->empty()) return Failf("Xvfb did not report its display");
  std::unique_ptr<XServer> x(new XServer());
  x->display_ = ":" + **line;
  x->process_ = std::move(*proc);
  return x;
}

Status XServer::ShowNoise() {
  auto player = os::Process::Start(os::ProcessOptions{
      .program = "ffplay",
      .args = {"-loglevel", "error", "-an", "-f", "lavfi", "-i", NoiseGraph(320, 240)},
      .env = {"DISPLAY=" + display_, "SDL_AUDIODRIVER=dummy"},
      .stdout_mode = os::Stdio::kNull,
      .stderr_mode = os::Stdio::kNull});
  if (!player) return Fail(player.error());
  player_ = std::move(*player);
  return Ok();
}

XServer::~XServer() {
  // The player is a client of the display, so it goes first. It is null when ShowNoise was not
  // called.
  if (player_) {
    (void)player_->Kill();
    (void)player_->Wait();
  }
  if (process_) {
    (void)process_->Terminate();
    // Xvfb gets ten seconds to shut down by itself before it is killed.
    if (auto s = process_->WaitFor(std::chrono::seconds(10)); !s || !*s) (void)process_->Kill();
  }
}

// The inner block closes the file before the script can be run; Linux refuses to execute a file
// that is still open for writing.
Status WriteScript(const std::string& path, const std::string& body) {
  {
    std::ofstream out(path);
    out << "#!/bin/sh\n" << body << "\n";
    if (!out) return Failf("write {}", path);
  }
  std::error_code ec;
  fs::permissions(path, fs::perms::owner_all, ec);
  if (ec) return Failf("chmod {}: {}", path, ec.message());
  return Ok();
}

}  // namespace corvalt::agent::video::testing
