#include "corvalt-client/internal/dispatch/result/result.h"

#include <charconv>

#include "corvalt-client/internal/webapp/webapp.h"

namespace corvalt::client::dispatch::result {
namespace {

class Web final : public Failer {
 public:
  explicit Web(std::shared_ptr<webapp::Client> web) : web_(std::move(web)) {}
  Status FailEnvironmentResult(const Context& ctx, int64_t id, std::string_view token,
                               std::string_view message) override {
    return web_->FailEnvironmentResult(ctx, id, token, message);
  }
  Status StopEnvironmentResult(const Context& ctx, int64_t id, std::string_view token,
                               std::string_view message) override {
    return web_->StopEnvironmentResult(ctx, id, token, message);
  }

 private:
  std::shared_ptr<webapp::Client> web_;
};

std::optional<int64_t> ParseID(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

enum class Kind { kFailure, kStopped };

void Post(Failer* failer, std::string_view token, const std::string& exec_uuid, Kind kind,
          std::string_view message, const log::Logger& logger) {
  if (failer == nullptr || token.empty()) return;
  auto id = ParseID(exec_uuid);
  if (!id) {
    logger.Warn("backstop: exec uuid is not an environment-result id",
                log::String("exec_uuid", exec_uuid));
    return;
  }
  auto [ctx, cancel] = Context::Background().WithTimeout(kPostTimeout);
  Status st = kind == Kind::kFailure ? failer->FailEnvironmentResult(ctx, *id, token, message)
                                     : failer->StopEnvironmentResult(ctx, *id, token, message);
  cancel();
  if (!st) {
    logger.Warn("backstop: could not post result", log::String("exec_uuid", exec_uuid),
                log::Err(st.error()));
    return;
  }
  if (kind == Kind::kFailure) {
    logger.Info("backstop: posted failure result", log::String("exec_uuid", exec_uuid));
  } else {
    logger.Info("backstop: posted debug-stop result", log::String("exec_uuid", exec_uuid));
  }
}

}  // namespace

std::shared_ptr<Failer> WebFailer(std::shared_ptr<webapp::Client> web) {
  if (!web) return nullptr;
  return std::make_shared<Web>(std::move(web));
}

void PostExecutorFailure(Failer* failer, std::string_view token, const std::string& exec_uuid,
                         const std::optional<Error>& cause, const log::Logger& logger) {
  std::string message(kExitedWithoutResult);
  if (cause) message += ": " + cause->Message();
  Post(failer, token, exec_uuid, Kind::kFailure, message, logger);
}

void PostAbort(Failer* failer, std::string_view token, const std::string& exec_uuid,
               std::string_view message, const log::Logger& logger) {
  Post(failer, token, exec_uuid, Kind::kFailure, message, logger);
}

void PostDebugStop(Failer* failer, std::string_view token, const std::string& exec_uuid,
                   const log::Logger& logger) {
  Post(failer, token, exec_uuid, Kind::kStopped, kDebugStopped, logger);
}

}  // namespace corvalt::client::dispatch::result
