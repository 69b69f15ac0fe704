#include "corvalt-agent/internal/subtree/subtree.h"

#include <mutex>

#include "corvalt-agent/internal/btaddon/downloader.h"
#include "corvalt-agent/internal/httpx/httpx.h"
#include "foundation/json/nlohmann.h"

namespace corvalt::agent::subtree {

StepGroupGuard::Turn::Turn(const StepGroupGuard& g) : g_(g) {
  std::unique_lock lock(g_.turn_mu_);
  g_.turn_cv_.wait(lock, [&] { return !g_.loading_; });
  g_.loading_ = true;
}

StepGroupGuard::Turn::~Turn() {
  {
    std::lock_guard lock(g_.turn_mu_);
    g_.loading_ = false;
  }
  g_.turn_cv_.notify_one();
}

void Registry::Register(const std::string& worktree_path, std::shared_ptr<Context> context) {
  if (worktree_path.empty()) return;
  std::unique_lock lock(mu_);
  entries_[worktree_path] = std::move(context);
}

void Registry::Unregister(const std::string& worktree_path) {
  std::unique_lock lock(mu_);
  entries_.erase(worktree_path);
}

std::shared_ptr<Context> Registry::Lookup(const std::string& worktree_path) const {
  std::shared_lock lock(mu_);
  auto it = entries_.find(worktree_path);
  return it == entries_.end() ? nullptr : it->second;
}

std::vector<std::string> Registry::Keys() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> out;
  out.reserve(entries_.size());
  for (const auto& [path, _] : entries_) out.push_back(path);
  return out;
}

std::shared_ptr<Context> Registry::RequireContext(net::ResponseWriter& w,
                                                  const std::string& worktree_path) const {
  if (worktree_path.empty()) {
    net::WriteError(w, "worktreePath query param is required", 400);
    return nullptr;
  }
  auto ctx = Lookup(worktree_path);
  if (!ctx) net::WriteError(w, "no active execution for worktree", 404);
  return ctx;
}

namespace {

// Bodies of the runner's resolve calls are a few hundred bytes.
constexpr size_t kMaxResolveBody = 1 << 20;

struct ResolveAddonRequest {
  std::string worktree_path;
  std::string classes_path;
  std::string modified_hash;
  std::string name;
};

// Absent and null members stay empty; a member of another type fails the body.
std::optional<ResolveAddonRequest> DecodeResolve(std::string_view text) {
  auto v = nlohmann::json::parse(text, nullptr, false);
  if (v.is_discarded() || !(v.is_object() || v.is_null())) return std::nullopt;
  ResolveAddonRequest r;
  if (v.is_null()) return r;
  for (auto [key, out] :
       {std::pair{"worktreePath", &r.worktree_path}, std::pair{"classesPath", &r.classes_path},
        std::pair{"modifiedHash", &r.modified_hash}, std::pair{"name", &r.name}}) {
    auto it = v.find(key);
    if (it == v.end() || it->is_null()) continue;
    if (!it->is_string()) return std::nullopt;
    *out = it->get<std::string>();
  }
  return r;
}

}  // namespace

net::HandlerFunc ResolveAddonHandler(std::shared_ptr<const Registry> registry,
                                     const log::Logger& logger, ResolveAddonOptions options) {
  return [registry, logger, options](net::Request& req, net::ResponseWriter& w) {
    if (!httpx::RequireMethod(w, req, "POST")) return;
    auto body = httpx::ReadFirstJSONValue(req, kMaxResolveBody);
    std::optional<ResolveAddonRequest> in;
    if (body) in = DecodeResolve(*body);
    if (!in) {
      net::WriteError(w, "invalid request body", 400);
      return;
    }
    if (in->worktree_path.empty() || in->classes_path.empty() || in->modified_hash.empty()) {
      net::WriteError(w, "worktreePath, classesPath and modifiedHash are required", 400);
      return;
    }
    auto ctx = registry->Lookup(in->worktree_path);
    if (!ctx || !ctx->AddonDownloader) {
      logger.Warn("resolve-addon: no active execution for worktree", log::String("name", in->name),
                  log::Bool("contextFound", ctx != nullptr),
                  log::String("requestedWorktreePath", in->worktree_path),
                  log::Strings("registeredWorktreePaths", registry->Keys()));
      net::WriteError(w, "no active execution for worktree", 404);
      return;
    }
    btaddon::Entry entry;
    entry.name = in->name;
    entry.classes_path = in->classes_path;
    entry.modified_hash = in->modified_hash;
    // A runner that gives up waiting must not abort a download other cases may share.
    auto fetch_ctx = ::corvalt::Context::Background().WithTimeout(options.fetch_budget);
    auto path = ctx->AddonDownloader->Fetch(fetch_ctx.ctx, entry);
    fetch_ctx.cancel();
    if (!path) {
      ctx->Logger.Warn("resolve-addon failed", log::String("name", in->name),
                       log::Err(path.error()));
      net::WriteError(w, path.error().Message(), 502);
      return;
    }
    httpx::WriteJSON(w, 200, [&](json::Writer& jw) {
      jw.BeginObject().Member("bundlePath", *path).EndObject();
    });
  };
}

}  // namespace corvalt::agent::subtree
