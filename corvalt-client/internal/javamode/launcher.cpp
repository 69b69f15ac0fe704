#include "corvalt-client/internal/javamode/launcher.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "corvalt-client/internal/appcontrol/appcontrol.h"
#include "corvalt-client/internal/datadir/datadir.h"
#include "corvalt-client/internal/egress/egress.h"
#include "corvalt-client/internal/egress/startup.h"
#include "corvalt-client/internal/javamode/javamode.h"
#include "foundation/base/strings.h"
#include "foundation/os/write_file.h"

namespace corvalt::client::javamode {

namespace fs = std::filesystem;

namespace {

// The words of `text`, split at runs of white space; quotes mean nothing.
std::vector<std::string> Words(std::string_view text) {
  std::vector<std::string> out;
  size_t i = 0;
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  while ((i = text.find_first_not_of(kSpace, i)) != std::string_view::npos) {
    size_t end = text.find_first_of(kSpace, i);
    if (end == std::string_view::npos) end = text.size();
    out.emplace_back(text.substr(i, end - i));
    i = end;
  }
  return out;
}

}  // namespace

std::string JavaBin(const config::Config& cfg) {
  if (cfg.JavaHome.empty()) return "java";
  return (fs::path(cfg.JavaHome) / "bin" / "java").string();
}

std::string Classpath(const config::Config& cfg) {
  return JarPath(cfg) + ":" + (fs::path(cfg.RootDir) / "lib" / "*").string();
}

std::vector<std::string> JVMArgs(const config::Config& cfg, const std::string& logs_dir) {
  std::vector<std::string> out;
  if (!cfg.MinMemory.empty()) out.push_back("-Xms" + cfg.MinMemory);
  if (!cfg.MaxMemory.empty()) out.push_back("-Xmx" + cfg.MaxMemory);
  if (cfg.EnableHeapDump) out.push_back("-XX:+HeapDumpOnOutOfMemoryError");
  if (cfg.EnableGCLog) {
    out.push_back("-Xlog:gc*:file=" + (fs::path(logs_dir) / "gc.log").string() + ":time");
  }
  for (auto& a : egress::JVMArgsFromFlags(cfg.TrustStoreType, egress::FlagsFromConfig(cfg))) {
    out.push_back(std::move(a));
  }
  for (auto& word : Words(cfg.AdditionalJVMArgs)) out.push_back(std::move(word));
  return out;
}

std::vector<std::string> SystemProperties(const config::Config& cfg) {
  std::vector<std::string> out;
  for (const auto& entry : config::EnvWithBootstrapSecrets(cfg)) out.push_back("-D" + entry);
  std::sort(out.begin(), out.end());
  return out;
}

std::string ArgumentFileText(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) {
    out += '"';
    for (char c : a) {
      switch (c) {
        case '\\':
          out += "\\\\";
          break;
        case '"':
          out += "\\\"";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\f':
          out += "\\f";
          break;
        default:
          out += c;
      }
    }
    out += "\"\n";
  }
  return out;
}

Result<Command> BuildCommand(const config::Config& cfg, const std::string& logs_dir,
                             const std::string& argument_file) {
  if (auto st = os::WriteFileAtomic(argument_file, ArgumentFileText(SystemProperties(cfg)),
                                    fs::perms::owner_read | fs::perms::owner_write);
      !st) {
    return Fail(st.error());
  }
  Command cmd;
  cmd.program = JavaBin(cfg);
  cmd.args = JVMArgs(cfg, logs_dir);
  cmd.args.push_back("@" + argument_file);
  cmd.args.push_back("-cp");
  cmd.args.push_back(Classpath(cfg));
  cmd.args.emplace_back(kAgentMainClass);
  return cmd;
}

Status Launcher::Preflight() const {
  std::string jar = JarPath(cfg_);
  std::error_code ec;
  if (fs::is_regular_file(jar, ec)) return Ok();
  if (!ec) ec = std::make_error_code(std::errc::no_such_file_or_directory);
  return Fail(Error::WrapWithMessage(
      Error::New("stat " + jar + ": " + ec.message()),
      fmt::format("agent jar not found at {}: stat {}: {}", Quote(jar), jar, ec.message())));
}

Status Launcher::Launch(const Context& ctx, CommandChannel& ctrl,
                        const std::function<void(SupervisorOptions&)>& tune) const {
  datadir::Layout layout = datadir::Resolve(cfg_.DataDir);
  if (auto st = layout.EnsureExists(); !st) return Fail(Error::Wrap(st.error(), "data dir"));
  datadir::Setup(cfg_.RootDir, cfg_.DataDir, cfg_.AgentVersion, log_);
  auto pid_file = datadir::CreatePidFile(layout.AgentStarterPidFile, log_);
  if (!pid_file) return Fail(pid_file.error());
  const std::string arg_file = (fs::path(layout.Root) / "agent-jvm.args").string();
  struct Cleanup {
    const Launcher* l;
    const std::string& pid_file;
    const std::string& arg_file;
    ~Cleanup() {
      std::error_code ec;
      fs::remove(arg_file, ec);
      datadir::DeletePidFile(pid_file, l->log_);
    }
  } cleanup{this, layout.AgentStarterPidFile, arg_file};

  auto cmd = BuildCommand(cfg_, layout.LogsDir, arg_file);
  if (!cmd) return Fail(cmd.error());
  log_.Info("java mode: launching Java agent", log::String("jar", JarPath(cfg_)),
            log::String("java", cmd->program));

  SupervisorOptions opts;
  opts.process.program = cmd->program;
  opts.process.args = cmd->args;
  opts.process.dir = cfg_.RootDir;
  // The agent registers the machine: it alone gets the bootstrap secrets, through its
  // environment.
  opts.process.env = config::EnvWithBootstrapSecrets(cfg_);
  opts.wrap_start_error = [program = cmd->program](const Error& err) {
    return appcontrol::Wrap(err, program);
  };
  if (tune) tune(opts);
  Supervise(ctx, opts, ctrl, log_);
  return Ok();
}

}  // namespace corvalt::client::javamode
