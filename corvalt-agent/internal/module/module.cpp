#include "corvalt-agent/internal/module/module.h"

#include "foundation/base/strings.h"

namespace corvalt::agent::module {

void Registry::Register(std::shared_ptr<Module> module) {
  if (!module) return;
  if (!module->Enabled()) {
    log_.Debug("module disabled, skipping", log::String("module", module->Name()));
    return;
  }
  mods_.push_back(std::move(module));
}

Status Registry::StartAll(const Context& ctx) {
  for (const auto& m : mods_) {
    std::string name = m->Name();
    log_.Debug("starting module", log::String("module", name));
    auto st = m->Start(ctx);
    if (!st) {
      log_.Error("module start failed, rolling back", log::String("module", name),
                 log::Err(st.error()));
      StopAll(ctx);
      return Fail(Error::Wrap(st.error(), fmt::format("starting module {}", Quote(name))));
    }
    started_.push_back(m);
  }
  return Ok();
}

void Registry::StopAll(const Context& ctx) {
  for (auto it = started_.rbegin(); it != started_.rend(); ++it) {
    std::string name = (*it)->Name();
    log_.Debug("stopping module", log::String("module", name));
    if (auto st = (*it)->Stop(ctx); !st) {
      log_.Warn("module stop failed", log::String("module", name), log::Err(st.error()));
    }
  }
  started_.clear();
}

}  // namespace corvalt::agent::module
