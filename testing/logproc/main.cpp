// Appends numbered JSON lines to a shared rotating log file, as the client and the execution
// agent both do with "agent.log": corvalt-logproc <path> <id> <count> <max-size-bytes>.
// Exits with status 1 when any write failed.
#include <atomic>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "foundation/log/log.h"
#include "foundation/log/rotating_file.h"

namespace {

// Counts reported write errors and passes them on to standard error.
class CountingSink final : public corvalt::log::Sink {
 public:
  corvalt::Status Write(std::string_view line) override {
    ++count;
    return corvalt::log::StderrSink()->Write(line);
  }
  corvalt::Status Sync() override { return corvalt::Ok(); }
  std::atomic<int> count = 0;
};

}  // namespace

int main(int argc, char** argv) {
  namespace log = corvalt::log;
  if (argc != 5) {
    fmt::print(stderr, "usage: corvalt-logproc <path> <id> <count> <max-size-bytes>\n");
    return 2;
  }
  const std::string id = argv[2];
  const long count = std::strtol(argv[3], nullptr, 10);
  auto file = std::make_shared<log::RotatingFile>(
      log::RotatingFileOptions{.path = argv[1], .max_size = std::strtoull(argv[4], nullptr, 10)});
  auto errors = std::make_shared<CountingSink>();
  log::Logger logger(log::LoggerOptions{
      .outputs = {{log::NewJsonEncoder(), file, log::AtomicLevel(log::Level::kDebug)}},
      .error_output = errors,
  });
  const std::string pad(40, '.');
  for (long i = 0; i < count; ++i) {
    logger.Info("line", log::String("proc", id), log::Int("seq", i), log::String("pad", pad));
  }
  return errors->count == 0 ? 0 : 1;
}
