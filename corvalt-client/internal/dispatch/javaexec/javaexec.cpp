#include "corvalt-client/internal/dispatch/javaexec/javaexec.h"

#include <filesystem>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

#include "foundation/json/json.h"
#include "foundation/json/nlohmann.h"
#include "foundation/os/host.h"

namespace corvalt::client::dispatch::javaexec {

namespace fs = std::filesystem;

namespace {

std::vector<std::string> Words(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string w; in >> w;) out.push_back(std::move(w));
  return out;
}

}  // namespace

std::string JavaBin(const config::Config& cfg) {
  if (cfg.JavaHome.empty()) return "java";
  return (fs::path(cfg.JavaHome) / "bin" / "java").string();
}

std::vector<std::string> LeadingJVMArgs(const config::Config& cfg) {
  std::vector<std::string> args = {"-XX:TieredStopAtLevel=1"};
  for (auto& w : Words(cfg.JavaExecutorJVMArgs)) args.push_back(std::move(w));
  for (auto& w : Words(cfg.AdditionalJVMArgs)) args.push_back(std::move(w));
  return args;
}

std::vector<std::string> Arguments(const config::Config& cfg,
                                   const std::optional<egress::Strategy>& strategy) {
  auto args = LeadingJVMArgs(cfg);
  if (strategy) {
    for (auto& a : egress::JVMArgs(*strategy, cfg.NonProxyHosts, cfg.TrustStoreType)) {
      args.push_back(std::move(a));
    }
  }
  args.push_back("-cp");
  // Every jar of the install's lib folder after the engine's own.
  args.push_back(cfg.JavaExecutorJar + ":" + (fs::path(cfg.RootDir) / "lib" / "*").string());
  args.push_back(kMainClass);
  return args;
}

std::vector<std::string> LaunchEnv(const goexec::LaunchInputs& in, const std::string& local_host) {
  std::vector<std::string> env = in.config_env;
  env.push_back("CV_TEST_ENGINE_MODE=executor");
  env.push_back("CV_AGENT_MODE=executor");
  env.push_back("CV_PAYLOAD_PATH=" + in.payload_path);
  env.push_back("CV_LOCAL_EXECUTION=true");
  env.push_back("CV_STARTER_CALLBACK=" + in.callback_url);
  env.push_back("CV_EXEC_UUID=" + in.exec_uuid);
  env.push_back("CV_TENANT_SCHEMA=" + in.trace.TenantSchema);
  env.push_back("CV_TRACE_REQUEST_ID=" + in.trace.RequestID);
  env.push_back("CV_TRACE_ORIGIN_REQUEST_ID=" + in.trace.OriginRequestID);
  env.push_back("CV_LOCALHOST_NAME=" + local_host);
  // No proxy variables: the proxy reaches the engine through its command line only.
  env.insert(env.end(), in.debugger_env.begin(), in.debugger_env.end());
  return env;
}

goexec::Flavor NewFlavor(std::string local_host) {
  goexec::Flavor f;
  f.name = "java test engine launch";
  f.what = "java executor";
  f.label = kLabel;
  f.for_agent = false;
  f.program = [](const config::Config& cfg) -> Result<std::string> {
    const std::string& jar = cfg.JavaExecutorJar;
    std::error_code ec;
    if (!fs::exists(jar, ec)) {
      if (!ec) ec = std::make_error_code(std::errc::no_such_file_or_directory);
      return Failf("java executor jar not found at \"{}\": stat {}: {}", jar, jar, ec.message());
    }
    return JavaBin(cfg);
  };
  f.command = [local_host = std::move(local_host)](const config::Config& cfg,
                                                   const goexec::LaunchInputs& in,
                                                   os::ProcessOptions& opts) {
    opts.args = Arguments(cfg, in.strategy);
    opts.dir = cfg.RootDir;
    opts.env = LaunchEnv(in, local_host);
  };
  // The Windows advanced type's driver is prepared by the client: when that fails, nothing else
  // would ever end the run on the platform.
  f.backstop_failed_preparation = [](const Environment& env) {
    auto j = json::Parse(env.Raw);
    if (!j || !j->is_object()) return false;
    auto it = j->find("applicationType");
    return it != j->end() && it->is_string() && it->get<std::string>() == "WINDOWS_ADVANCED";
  };
  return f;
}

std::shared_ptr<goexec::Backend> NewBackend(std::shared_ptr<egress::Selector> proxy_sel,
                                            std::shared_ptr<session::SharedResources> shared,
                                            goexec::Options options) {
  options.flavor = NewFlavor(os::Hostname().value_or(""));
  return std::make_shared<goexec::Backend>(std::move(proxy_sel), std::move(shared),
                                           std::move(options));
}

}  // namespace corvalt::client::dispatch::javaexec
