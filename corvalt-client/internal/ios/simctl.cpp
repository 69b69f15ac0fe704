#include "corvalt-client/internal/ios/simctl.h"

#include <algorithm>
#include <charconv>

#include "corvalt-client/internal/ios/cli.h"
#include "corvalt-client/internal/mode/mode.h"
#include "foundation/base/strings.h"
#include "foundation/json/json.h"
#include "foundation/json/nlohmann.h"

namespace corvalt::client::ios {

const Error kErrSimctlUnavailable = Error::New("xcrun simctl unavailable");

namespace {

std::string StringOf(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The decimal integer after the line's last "=", or nothing.
std::optional<int64_t> IntAfterEquals(std::string_view line) {
  auto eq = line.rfind('=');
  if (eq == std::string_view::npos) return std::nullopt;
  std::string_view v = TrimSpace(line.substr(eq + 1));
  int64_t n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || end != v.data() + v.size() || v.empty()) return std::nullopt;
  return n;
}

}  // namespace

Result<std::shared_ptr<Simctl>> NewSimctl() { return Fail(kErrSimctlUnavailable); }

Result<std::string> Simctl::Run(const Context& ctx, const std::vector<std::string>& args) const {
  std::vector<std::string> full{"simctl"};
  full.insert(full.end(), args.begin(), args.end());
  auto r = RunProgram(ctx, kSimctlTimeout, {.program = xcrun_, .args = full}, Capture::kStdout);
  if (!r.status) return Fail(Error::Wrap(r.status.error(), "xcrun simctl " + JoinArgs(args)));
  return std::move(r.output);
}

Result<std::vector<BootedDevice>> ParseBootedDevices(std::string_view text) {
  auto j = json::Parse(text);
  if (!j) return Fail(j.error());
  if (!j->is_object())
    return Failf("json: cannot unmarshal {} into a device list", json::TypeName(*j));
  std::vector<BootedDevice> out;
  auto devs = j->find("devices");
  if (devs == j->end() || devs->is_null()) return out;
  if (!devs->is_object())
    return Failf("json: cannot unmarshal {} into devices", json::TypeName(*devs));
  for (const auto& [runtime, list] : devs->items()) {
    if (list.is_null()) continue;
    if (!list.is_array())
      return Failf("json: cannot unmarshal {} into devices of {}", json::TypeName(list), runtime);
    for (const auto& d : list) {
      if (!d.is_object())
        return Failf("json: cannot unmarshal {} into a device", json::TypeName(d));
      if (StringOf(d, "state") != "Booted") continue;
      out.push_back({StringOf(d, "udid"), StringOf(d, "name"), StringOf(d, "state"),
                     StringOf(d, "deviceTypeIdentifier"), runtime});
    }
  }
  return out;
}

std::map<std::string, std::string> ParseDeviceTypes(std::string_view text) {
  std::map<std::string, std::string> out;
  auto j = json::Parse(text);
  if (!j || !j->is_object()) return out;
  auto types = j->find("devicetypes");
  if (types == j->end() || !types->is_array()) return out;
  for (const auto& t : *types) {
    if (t.is_object()) out[StringOf(t, "identifier")] = StringOf(t, "name");
  }
  return out;
}

std::pair<int64_t, int64_t> ParseScreenSize(std::string_view text) {
  int64_t width = 0, height = 0;
  bool in_surface = false;
  size_t start = 0;
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line = TrimSpace(text.substr(start, nl - start));
    start = nl + 1;
    if (line.find("IOSurface port:") != std::string_view::npos) {
      in_surface = true;
      continue;
    }
    if (!in_surface) continue;
    if (line.starts_with("Port:")) break;
    // Only a positive number is a size.
    if (line.starts_with("width ")) {
      if (auto v = IntAfterEquals(line); v && *v > 0) width = *v;
    } else if (line.starts_with("height ")) {
      if (auto v = IntAfterEquals(line); v && *v > 0) height = *v;
    }
    if (width > 0 && height > 0) break;
  }
  return {width, height};
}

std::string OSVersion(std::string_view runtime) {
  auto dot = runtime.rfind('.');
  std::string last(dot == std::string_view::npos ? runtime : runtime.substr(dot + 1));
  std::replace(last.begin(), last.end(), '-', '.');
  auto first = last.find('.');
  if (first != std::string::npos) return last.substr(first + 1);
  return last;
}

Result<std::vector<BootedDevice>> Simctl::ListBooted(const Context& ctx) {
  auto out = Run(ctx, {"list", "devices", "available", "--json"});
  if (!out) return Fail(out.error());
  auto devices = ParseBootedDevices(*out);
  if (!devices) return Fail(Error::Wrap(devices.error(), "parse simctl devices"));
  return devices;
}

std::string Simctl::Model(const Context& ctx, const std::string& device_type) {
  if (auto it = models_.find(device_type); it != models_.end()) return it->second;
  auto out = Run(ctx, {"list", "devicetypes", "--json"});
  if (!out) return {};
  for (auto& [id, name] : ParseDeviceTypes(*out)) models_[id] = name;
  auto it = models_.find(device_type);
  return it != models_.end() ? it->second : std::string();
}

std::pair<int64_t, int64_t> Simctl::ScreenSize(const Context& ctx, const std::string& udid) {
  auto out = Run(ctx, {"io", udid, "enumerate"});
  if (!out) return {0, 0};
  return ParseScreenSize(*out);
}

SimListener::SimListener(std::shared_ptr<Simctl> simctl,
                         std::shared_ptr<devices::Registry> registry, log::Logger logger,
                         Options options)
    : simctl_(std::move(simctl)),
      options_(std::move(options)),
      log_(std::move(logger)),
      registry_(registry ? std::move(registry) : devices::NewRegistry()) {
  if (!options_.wait) options_.wait = SleepWait;
}

bool SimListener::Enabled(const config::Config& cfg, const module::Capabilities&) const {
  auto m = mode::Parse(cfg.ExecutionMode);
  return m && m->StarterOwnsCommon() && !cfg.IsMobileDisabled && simctl_ != nullptr;
}

Status SimListener::Start(const Context& ctx) {
  auto self = shared_from_this();
  task_.Start(ctx, [self](const Context& task_ctx) { self->Loop(task_ctx); });
  return Ok();
}

Status SimListener::Stop(const Context& ctx) {
  task_.Stop(ctx);
  return Ok();
}

devices::Device SimListener::Describe(const Context& ctx, const BootedDevice& b) {
  devices::Device d;
  d.UniqueID = b.udid;
  d.Name = b.name;
  d.OSName = "IOS";
  d.OSVersion = OSVersion(b.runtime);
  d.APILevel = d.OSVersion;
  d.ProductModel = simctl_->Model(ctx, b.device_type_identifier);
  d.IsEmulator = true;
  d.IsOnline = true;
  d.IsInitialised = true;
  auto [w, h] = simctl_->ScreenSize(ctx, b.udid);
  d.ScreenWidth = w;
  d.ScreenHeight = h;
  return d;
}

void SimListener::Loop(const Context& ctx) {
  std::optional<std::map<std::string, BootedDevice>> previous;
  for (;;) {
    auto booted = simctl_->ListBooted(ctx);
    if (!booted) {
      if (!ctx.Done()) log_.Warn("simctl list failed", log::Err(booted.error()));
    } else {
      std::map<std::string, BootedDevice> view;
      for (auto& b : *booted) view.emplace(b.udid, std::move(b));
      if (previous) {
        for (const auto& [udid, b] : *previous) {
          if (view.count(udid) == 0) {
            registry_->Remove(udid);
            log_.Info("ios simulator removed", log::String("udid", udid));
          }
        }
      }
      for (const auto& [udid, b] : view) {
        if (registry_->Get(udid)) continue;
        registry_->Upsert(Describe(ctx, b));
        log_.Info("ios simulator upserted", log::String("udid", udid), log::String("name", b.name));
      }
      previous = std::move(view);
    }
    if (!options_.wait(ctx, kSimPollInterval)) return;
  }
}

}  // namespace corvalt::client::ios
