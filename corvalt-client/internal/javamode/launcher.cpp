#include "corvalt-client/internal/javamode/launcher.h"

#include <algorithm>
#include <filesystem>

#include "corvalt-client/internal/egress/egress.h"
#include "corvalt-client/internal/egress/startup.h"
#include "corvalt-client/internal/javamode/javamode.h"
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

}  // namespace corvalt::client::javamode
