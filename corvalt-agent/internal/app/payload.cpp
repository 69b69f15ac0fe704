#include "corvalt-agent/internal/app/payload.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

namespace corvalt::agent::app {

namespace {

Result<std::string> ReadWholeFile(const std::string& path) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!f) return Failf("open {}: {}", path, std::strerror(errno));
  std::string data;
  char buf[64 * 1024];
  for (;;) {
    size_t n = std::fread(buf, 1, sizeof buf, f.get());
    data.append(buf, n);
    if (n < sizeof buf) break;
  }
  if (std::ferror(f.get())) return Failf("read {}: {}", path, std::strerror(errno));
  return data;
}

}  // namespace

Result<models::EnvironmentEntity> ReadEnvironmentEntity(const std::string& path) {
  auto data = ReadWholeFile(path);
  if (!data) return Fail(Error::Wrap(data.error(), fmt::format("reading file {}", path)));
  auto entity = models::Decode<models::EnvironmentEntity>(*data);
  if (!entity) return Fail(Error::Wrap(entity.error(), "parsing environment entity JSON"));
  return entity;
}

}  // namespace corvalt::agent::app
