// The BT Runner's screencast of a runner session as a frame source of the screencast recorder:
// the runner encodes the page as JPEGs of at most 1920x1080 at quality 80 and streams them.
#pragma once

#include <memory>
#include <string>

#include "corvalt-agent/internal/video/ffmpeg/ffmpeg.h"

namespace corvalt::agent::btrunner {
class Client;
}

namespace corvalt::agent::video {

inline constexpr int kScreencastQuality = 80;
inline constexpr int kScreencastMaxWidth = 1920;
inline constexpr int kScreencastMaxHeight = 1080;

// `client` belongs to the run's runner runtime, which outlives every recording of its sessions.
std::shared_ptr<ffmpeg::FrameSource> NewScreencastSource(const btrunner::Client& client,
                                                         std::string session_id);

}  // namespace corvalt::agent::video
