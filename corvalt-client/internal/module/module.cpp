#include "corvalt-client/internal/module/module.h"

namespace corvalt::client::module {

void Registry::Register(std::shared_ptr<Module> module) {
  registered_.push_back(std::move(module));
}

Status Registry::StartEnabled(const Context& ctx, const config::Config& cfg,
                              const log::Logger& logger) {
  const Capabilities caps;
  for (const auto& m : registered_) {
    std::string name = m->Name();
    if (!m->Enabled(cfg, caps)) {
      logger.Debug("module disabled", log::String("module", name));
      continue;
    }
    logger.Info("starting module", log::String("module", name));
    if (auto st = m->Start(ctx); !st) {
      StopAll(ctx, logger);
      return Fail(Error::Wrap(st.error(), "start " + name));
    }
    started_.push_back(m);
  }
  return Ok();
}

void Registry::StopAll(const Context& ctx, const log::Logger& logger) {
  // Taken first, so that a Stop that reaches back into the registry finds nothing to stop twice.
  auto started = std::move(started_);
  started_.clear();
  for (auto it = started.rbegin(); it != started.rend(); ++it) {
    if (auto st = (*it)->Stop(ctx); !st) {
      logger.Warn("module stop failed", log::String("module", (*it)->Name()), log::Err(st.error()));
    } else {
      logger.Debug("module stopped", log::String("module", (*it)->Name()));
    }
  }
}

std::unique_ptr<Registry> NewRegistry() { return std::make_unique<Registry>(); }

}  // namespace corvalt::client::module
