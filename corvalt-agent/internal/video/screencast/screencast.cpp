/*
 * Adapts the BT Runner client's frame streaming to the frame source interface of the ffmpeg
 * recorder. The source only remembers the client and the session id; nothing is asked of the
 * runner until Open, which requests the stream with the header's quality and size limits and wraps
 * it in an adapter that owns it and forwards the calls.
 */
#include "corvalt-agent/internal/video/screencast/screencast.h"

#include <utility>

#include "corvalt-agent/internal/btrunner/client.h"

namespace corvalt::agent::video {
namespace {

class RunnerFrames final : public ffmpeg::FrameStream {
 public:
  explicit RunnerFrames(std::unique_ptr<btrunner::ScreencastStream> stream)
      : stream_(std::move(stream)) {}
  bool Receive() override { return stream_->Receive(); }
  std::string_view Frame() const override { return stream_->Frame(); }
  std::optional<Error> Err() const override { return stream_->Err(); }
  // The interface returns nothing from Close, so the stream's own result is dropped here.
  void Close() override { (void)stream_->Close(); }

 private:
  std::unique_ptr<btrunner::ScreencastStream> stream_;
};

class ScreencastSource final : public ffmpeg::FrameSource {
 public:
  ScreencastSource(const btrunner::Client& client, std::string session_id)
      : client_(client), session_id_(std::move(session_id)) {}

  Result<std::unique_ptr<ffmpeg::FrameStream>> Open(const Context& ctx) override {
    auto stream = client_.StreamFrames(ctx, session_id_, kScreencastQuality, kScreencastMaxWidth,
                                       kScreencastMaxHeight);
    if (!stream) return Fail(stream.error());
    return std::unique_ptr<ffmpeg::FrameStream>(new RunnerFrames(std::move(*stream)));
  }

 private:
  const btrunner::Client& client_;
  // An own copy, because Open may run after the caller's string is gone.
  const std::string session_id_;
};

}  // namespace

std::shared_ptr<ffmpeg::FrameSource> NewScreencastSource(const btrunner::Client& client,
                                                         std::string session_id) {
  return std::make_shared<ScreencastSource>(client, std::move(session_id));
}

}  // namespace corvalt::agent::video
