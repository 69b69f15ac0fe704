// What the execution video service needs of a capture backend: start recording into a file, and
// stop so that the file is complete. The ffmpeg recorders implement it; tests substitute their own.
#pragma once

#include <string>

#include "foundation/base/context.h"
#include "foundation/base/error.h"

namespace corvalt::agent::video {

class Recorder {
 public:
  virtual ~Recorder() = default;
  // Begins a recording into `output_path`. The recording runs on until Stop, whatever becomes of
  // `ctx` afterwards.
  virtual Status Start(const Context& ctx, const std::string& output_path) = 0;
  // Ends the recording and returns once the file is finished (or the encoder was given up on).
  virtual Status Stop(const Context& ctx) = 0;
};

}  // namespace corvalt::agent::video
