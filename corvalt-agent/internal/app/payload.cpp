#include "corvalt-agent/internal/app/payload.h"

#include "foundation/os/file.h"

namespace corvalt::agent::app {

// Payloads carry whole suites with their steps; far beyond any real one, small enough that a
// wrong file cannot exhaust memory.
constexpr size_t kMaxPayloadFile = size_t{1} << 30;

Result<models::EnvironmentEntity> ReadEnvironmentEntity(const std::string& path) {
  auto data = os::ReadFile(path, kMaxPayloadFile);
  if (!data) return Fail(Error::Wrap(data.error(), fmt::format("reading file {}", path)));
  auto entity = models::Decode<models::EnvironmentEntity>(*data);
  if (!entity) return Fail(Error::Wrap(entity.error(), "parsing environment entity JSON"));
  return entity;
}

}  // namespace corvalt::agent::app
